// Reply builders and request parsers of the file and path calls for the
// scripted server: OPEN_ANDX, CLOSE, READ_ANDX, WRITE_ANDX, the path
// operations, SET/QUERY_INFORMATION(2) (TRANS2 requests and replies are
// smb_builders.h's); and a responder that serves one in-memory file and
// hands chosen commands to the test.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/servers/scripted_server.h"
#include "tests/servers/smb_builders.h"

namespace rovad_test {

constexpr uint8_t SMB_COM_CREATE_DIRECTORY = 0x00;
constexpr uint8_t SMB_COM_DELETE_DIRECTORY = 0x01;
constexpr uint8_t SMB_COM_DELETE = 0x06;
constexpr uint8_t SMB_COM_RENAME = 0x07;
constexpr uint8_t SMB_COM_QUERY_INFORMATION = 0x08;
constexpr uint8_t SMB_COM_SET_INFORMATION = 0x09;
constexpr uint8_t SMB_COM_QUERY_INFORMATION2 = 0x23;
constexpr uint8_t SMB_COM_OPEN_ANDX = 0x2D;
constexpr uint8_t SMB_COM_WRITE_ANDX = 0x2F;

constexpr uint32_t NT_STATUS_DISK_FULL = 0xC000007F;
constexpr uint32_t NT_STATUS_INVALID_LEVEL = 0xC0000148;

// Little-endian word i of a request's parameter words (0 past the end).
uint16_t req_word(const bytes& request, size_t i);
uint32_t req_dword(const bytes& request, size_t i);  // words i and i+1

// The fields of the requests the tests look at.
struct open_request {
    uint16_t access = 0, search = 0, attributes = 0, function = 0;
    std::string path;  // ASCII or UTF-16 (ASCII characters only)
};
bool parse_open(const bytes& request, open_request* out);

struct read_request {
    uint16_t fid = 0;
    uint64_t offset = 0;
    uint32_t max_count = 0;  // with MaxCountHigh
};
bool parse_read(const bytes& request, read_request* out);

struct write_request {
    uint16_t fid = 0;
    uint16_t mode = 0;
    uint64_t offset = 0;
    bytes data;  // from DataOffset, DataLength with DataLengthHigh
};
bool parse_write(const bytes& request, write_request* out);

struct setatr_request {
    uint16_t attributes = 0;
    uint32_t time = 0;
    std::string path;
};
bool parse_setatr(const bytes& request, setatr_request* out);

// The paths of a request whose data is a run of buffer-format (0x04)
// strings (RENAME, DELETE, the directory calls, QUERY/SET_INFORMATION).
std::vector<std::string> request_paths(const bytes& request);

// Replies.
bytes open_andx_reply(const bytes& request, uint16_t fid, uint32_t size = 0);
bytes read_andx_reply(const bytes& request, const bytes& data);
bytes write_andx_reply(const bytes& request, uint32_t count);
// A success without words or data (CLOSE, the path calls, SET_INFORMATION).
bytes empty_reply(const bytes& request);
// QUERY_INFORMATION: attributes, a UTIME last-write time, the size.
bytes getatr_reply(const bytes& request, uint16_t attributes, uint32_t utime, uint32_t size);
// QUERY_INFORMATION2: DOS date/time pairs (date word first) of creation,
// access and write, the data size and attributes.
struct dos_stamp {
    uint16_t date = 0, time = 0;
};
bytes getattre_reply(const bytes& request, dos_stamp create, dos_stamp access, dos_stamp write,
                     uint32_t size, uint16_t attributes);

// The data block of SMB_QUERY_FILE_ALL_INFO, `len` bytes (the fields at
// their offsets, zeros behind them).
struct all_info {
    uint64_t create = 0, access = 0, write = 0, change = 0;  // NT times
    uint32_t attributes = 0;
    uint64_t end_of_file = 0;
};
bytes file_all_info_block(const all_info& info, size_t len = 100);
// Unix seconds as an NT time.
uint64_t nt_time_of(int64_t unix_seconds, uint32_t hundred_ns = 0);

// Serves a plain session (basic_responder) and one in-memory file under
// every name: OPEN_ANDX gives `fid`, READ_ANDX and WRITE_ANDX move bytes of
// `content`, CLOSE and the path calls succeed. A handler registered for a
// command answers it instead (its result is sent as it is; empty sends
// nothing). Thread-safe: the test may read `content` while it serves.
class file_responder {
public:
    basic_responder session;
    uint16_t fid = 0x4001;

    file_responder();
    void set_content(bytes b);
    bytes content() const;
    void on(uint8_t command, reply_fn fn);
    // For script_step::serve.
    reply_fn fn();
    bytes answer(const bytes& request);

private:
    mutable std::mutex mu_;
    bytes content_;
    std::map<uint8_t, reply_fn> handlers_;
};

}  // namespace rovad_test
