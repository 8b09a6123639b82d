// Reply builders and request parsers of the scripted server for the EA and
// disk-space requests: TRANS2 requests and one-part replies, FEALISTs as a
// server sends them, and SMB_COM_QUERY_INFORMATION_DISK replies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/servers/smb_builders.h"

namespace rovad_test::eas {

constexpr uint8_t SMB_COM_QUERY_INFORMATION_DISK = 0x80;

constexpr uint16_t TRANS2_QUERY_PATH_INFORMATION = 0x0005;
constexpr uint16_t TRANS2_SET_PATH_INFORMATION = 0x0006;
constexpr uint16_t TRANS2_QUERY_FILE_INFORMATION = 0x0007;
constexpr uint16_t TRANS2_SET_FILE_INFORMATION = 0x0008;

// The parts of a primary TRANS2 request (everything in one message).
struct trans2_request {
    uint16_t subcommand = 0;
    uint16_t max_param = 0;
    uint16_t max_data = 0;
    bytes param;
    bytes data;
};
// False when `frame` is no TRANS2 request, or its counts and offsets run
// past the message or its totals exceed what it carries.
bool parse_trans2_request(const bytes& frame, trans2_request* out);

// A TRANS2 reply to `request` in one message: `param` and `data` at
// 4-byte aligned offsets. `total_data` (when >= 0) is announced in place of
// the data's real size.
bytes trans2_reply(const bytes& request, const bytes& param, const bytes& data,
                   long total_data = -1);

// `frame` (an SMB reply) with its 32-bit status replaced: e.g. a TRANS2
// reply with words and data that carries a warning.
bytes with_status(bytes frame, uint32_t status);

// One entry of an FEALIST as the wire carries it.
struct fea {
    uint8_t flags = 0;
    bytes name;    // bytes in the DOS code page, without the zero
    bytes value;
};
bytes fea_bytes(const std::string& text);  // ASCII text as bytes
// An FEALIST: cbList (the real size unless `cblist` >= 0), then each entry
// with its name, zero byte and value.
bytes fealist(const std::vector<fea>& entries, long cblist = -1);

// SMB_COM_QUERY_INFORMATION_DISK reply: total units, blocks per unit, bytes
// per block, free units and a reserved word; `words` cuts the word block.
bytes dskattr_reply(const bytes& request, uint16_t total, uint16_t blocks_per_unit,
                    uint16_t block_size, uint16_t free_units, unsigned words = 5);

}  // namespace rovad_test::eas
