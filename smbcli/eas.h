// OS/2 extended attributes over TRANS2: the whole EA list of a path or of an
// open file (information level 4, SMB_INFO_QUERY_ALL_EAS), and setting or
// removing one EA (information level 2, SMB_INFO_SET_EAS).
//
// On the wire an EA list is an FEALIST: a 32-bit total length (its own 4
// bytes included), then entries of a flag byte, a name-length byte, a
// 16-bit value length, the name in the DOS code page with a zero byte, and
// the value.
//
//     TALLOC_CTX* ctx = talloc_init("ealist");
//     size_t n = 0;
//     ea_struct* eas = nullptr;
//     if (cli_get_ea_list_path(cli, "dir\\file", ctx, &n, &eas)) ...
//     talloc_free(ctx);  // the array and every name and value with it
#pragma once

#include <talloc.h>

#include <cstddef>
#include <cstdint>

struct cli_state;

// One EA as a list query returns it. Everything hangs off the talloc
// context the caller gave.
struct ea_struct {
    uint8_t flags = 0;             // the entry's flag byte as the server sent it
    char* name = nullptr;          // zero-terminated, in the daemon's set (UTF-8)
    uint8_t* value = nullptr;      // value_length bytes, unconverted (null when 0)
    uint32_t value_length = 0;
};

// Decode an FEALIST of `len` bytes. True for a well-formed list: its total
// length at least 4 and within `len` (bytes behind it are ignored), and
// every entry (head, name, its zero byte and value) within that total. The
// names are converted from the DOS code page and may come out longer than
// on the wire. On success *num_eas and *eas (null for an empty list) are
// set, allocated in `ctx`; on failure both are 0/null and nothing is left
// allocated in `ctx`.
bool parse_ea_list(TALLOC_CTX* ctx, const uint8_t* data, size_t len, size_t* num_eas,
                   ea_struct** eas);

// Fetch all EAs of a path (TRANS2_QUERY_PATH_INFORMATION) or of an open
// file (TRANS2_QUERY_FILE_INFORMATION, the low 16 bits of fnum). False when
// the request fails, the reply is an error (kept in cli), or the reply's
// data is no well-formed list (cli then holds the reply's own status).
bool cli_get_ea_list_path(cli_state* cli, const char* path, TALLOC_CTX* ctx, size_t* num_eas,
                          ea_struct** eas);
bool cli_get_ea_list_fnum(cli_state* cli, int fnum, TALLOC_CTX* ctx, size_t* num_eas,
                          ea_struct** eas);

// Set one EA of a path (TRANS2_SET_PATH_INFORMATION) or an open file
// (TRANS2_SET_FILE_INFORMATION) to `value`; a length of 0 removes it. The
// name (up to its first zero, at most 255 bytes) goes out as given, without
// conversion. An empty name with length 0 sends an empty list. False when
// the request fails or is refused, also by the warnings
// STATUS_INVALID_EA_NAME and STATUS_EA_LIST_INCONSISTENT (kept in cli). A
// name over 255 bytes, an entry whose list would pass the 65535 bytes of a
// TRANS2 request's data, or a value that is absent while its length is not
// 0 is refused here with NT_STATUS_INVALID_PARAMETER and nothing is sent.
bool cli_set_ea_path(cli_state* cli, const char* path, const char* name, const uint8_t* value,
                     size_t value_length);
bool cli_set_ea_fnum(cli_state* cli, int fnum, const char* name, const uint8_t* value,
                     size_t value_length);
