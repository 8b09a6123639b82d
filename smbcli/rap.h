// Remote administration (RAP) calls: TRANS over "\PIPE\LANMAN" with an
// opcode, a parameter and a data descriptor. The server, share and
// print-job enumerations at the levels the listings use.
//
// The reply decoders work on the two blocks of a reply as byte buffers and
// check every count, converter and string offset against them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

struct cli_state;

inline constexpr uint16_t RAP_WshareEnum = 0;
inline constexpr uint16_t RAP_WPrintJobEnum = 76;
inline constexpr uint16_t RAP_NetServerEnum2 = 104;

inline constexpr uint32_t SV_TYPE_ALL = 0xFFFFFFFF;
inline constexpr uint32_t SV_TYPE_DOMAIN_ENUM = 0x80000000;

// The RAP status of "more data than the buffer held": the entries that came
// are good.
inline constexpr int RAP_ERROR_MORE_DATA = 234;

// One name of a share or server enumeration.
struct rap_name {
    std::string name;
    uint32_t type = 0;
    std::string comment;
};

// One print job (level 2).
struct print_job_info {
    uint16_t id = 0;
    uint16_t priority = 0;
    std::string user;
    uint16_t position = 0;
    uint16_t status = 0;
    time_t t = 0;        // submission time as the server sent it
    uint32_t size = 0;
    std::string comment;
    std::string name;    // the document, at most 255 characters
};

// Decoders of a reply: false when the parameter block is short or the RAP
// status is an error other than RAP_ERROR_MORE_DATA (`status` receives it).
// Only the entries that lie wholly inside the data block are taken; a
// string whose offset lies outside it is empty, and one without its zero
// ends at the block's end.
bool rap_decode_share_enum(const uint8_t* param, size_t plen, const uint8_t* data, size_t dlen,
                           std::vector<rap_name>& out, int* status);
bool rap_decode_server_enum(const uint8_t* param, size_t plen, const uint8_t* data, size_t dlen,
                            std::vector<rap_name>& out, int* status);
bool rap_decode_print_jobs(const uint8_t* param, size_t plen, const uint8_t* data, size_t dlen,
                           std::vector<print_job_info>& out, int* status);

using rap_name_fn = void (*)(const char* name, uint32_t type, const char* comment, void* state);
using print_job_fn = void (*)(const print_job_info* job, void* state);

// NetServerEnum2 at level 1 for `domain` (sent in upper case) and the
// server-type mask `stype`: `fn` once per name. True when the server
// answered with a usable reply.
bool cli_NetServerEnum(cli_state* cli, const char* domain, uint32_t stype, rap_name_fn fn,
                       void* state);
// NetShareEnum at level 1: `fn` once per share. The number of shares, or -1.
int cli_RNetShareEnum(cli_state* cli, rap_name_fn fn, void* state);
// DosPrintJobEnum at level 2 of the queue named by the connected share:
// `fn` once per job. The number of jobs, or -1.
int cli_print_queue_state(cli_state* cli, print_job_fn fn, void* state);
