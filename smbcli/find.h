// TRANS2 directory search: the FIND_FIRST2 and FIND_NEXT2 requests, their
// reply parameters, and the entry layouts of the information levels 1
// (standard), 2 (standard with EA size) and 260 (NT both-directory).
//
// The decoders work on a plain byte buffer (a reply's data block) and read
// nothing outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string_view>

#include "smbcli/trans.h"

struct cli_state;

inline constexpr uint16_t SMB_FIND_INFO_STANDARD = 1;
inline constexpr uint16_t SMB_FIND_EA_SIZE = 2;
inline constexpr uint16_t SMB_FIND_FILE_BOTH_DIRECTORY_INFO = 260;

// Entries asked for in every request.
inline constexpr uint16_t FIND_MAX_ENTRIES = 1366;
// 0x02 close the search at its end, 0x04 return resume keys.
inline constexpr uint16_t FIND_FLAGS = 0x0006;
// The most bytes the encoded search name may take, its terminator included.
inline constexpr size_t FIND_NAME_MAX = 1012;

// Send FIND_FIRST2 (`first`) or FIND_NEXT2 (with `handle` and resume key 0)
// for `name` at `level`. The data count asked for is the negotiated
// maximum transmit size. False when the name does not encode into
// FIND_NAME_MAX bytes or sending failed; collect the reply with
// cli_receive_trans(cli, SMBtrans2, ...).
bool cli_find_send(cli_state* cli, bool first, uint16_t handle, uint16_t attributes,
                   uint16_t level, std::string_view name);

// The words of a reply's parameter block.
struct find_reply_params {
    uint16_t handle = 0;  // FIND_FIRST2 only
    uint16_t count = 0;
    uint16_t eos = 0;
};
// False when the block is shorter than the words read (6 bytes after
// FIND_FIRST2, 4 after FIND_NEXT2).
bool find_parse_params(bool first, const uint8_t* param, size_t len, find_reply_params* out);

// One decoded entry. Times are as the library's conversions give them: a
// DOS date and time counted as UTC plus `zone` (levels 1 and 2), an NT time
// as seconds UTC (level 260). `ctime` is the creation time at levels 1 and
// 2 and the change time at level 260.
struct find_entry {
    uint64_t size = 0;
    uint32_t attr = 0;  // the low byte of the entry's attributes
    time_t ctime = 0, mtime = 0, atime = 0;
    uint32_t easize = 0xFFFFFFFF;  // level 1 carries none
    char name[261] = {};           // local character set, cut to 260 bytes
    size_t name_len = 0;
    uint32_t extent = 0;  // bytes the entry itself takes: fixed part, alignment, name
    uint32_t step = 0;    // bytes from the entry's start to the next entry
};

// Decode the entry at `pos` of a data block of `len` bytes whose names are
// UCS-2 when `unicode`. False when its fixed part or its name would reach
// past the block (nothing is read there; `out` is then unspecified).
// At level 1 the alignment byte before a UCS-2 name is counted from the
// start of the block, and the name's terminator is searched for within the
// block only. `step` is what the layout says; at level 260 the entry's own
// next-entry offset, which the caller must check against the block.
bool find_decode_entry(uint16_t level, const uint8_t* block, size_t len, size_t pos,
                       bool unicode, int zone, find_entry* out);
