// Reply builders of the scripted server for the EA and disk-space requests
// (their TRANS2 requests and replies are smb_builders.h's): FEALISTs as a
// server sends them, statuses swapped into replies, and
// SMB_COM_QUERY_INFORMATION_DISK replies.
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
