// The file and path calls of the library: open and close, reads and writes
// with several requests in flight, the path operations and the older
// attribute calls, and the TRANS2 information levels the daemon uses.
//
// Every call sends its request(s) on the connected tree and leaves the
// error of the last reply in the connection for cli_errno; a reply that is
// well framed but too short for what is read from it fails the call with
// the reply's own status left there.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "smbcli/smb_packet.h"
#include "smbcli/trans.h"

struct cli_state;

// ---- SMB_COM_OPEN_ANDX, SMB_COM_CLOSE (openclose.cpp) ----

// Open flags as the client gives them: access in the low two bits.
inline constexpr int OPEN_ACCESS_MASK = 0x0003;
inline constexpr int OPEN_WRONLY = 0x0001;
inline constexpr int OPEN_RDWR = 0x0002;
inline constexpr int OPEN_SYNC = 0x0080;   // write-through
inline constexpr int OPEN_CREAT = 0x0200;
inline constexpr int OPEN_TRUNC = 0x0400;
inline constexpr int OPEN_EXCL = 0x0800;
// The share mode whose access mode is the whole 0xFF (the FCB form).
inline constexpr int DENY_FCB = 7;

// The access mode and open function of SMB_COM_OPEN_ANDX for these flags
// and share mode (exposed for tests).
uint16_t cli_open_access_mode(int flags, int share_mode);
uint16_t cli_open_function(int flags);
// Open `fname` (hidden and system files included, no attributes given);
// the 16-bit file number, or -1 when the request cannot be sent, no reply
// comes or the reply is an error.
int cli_open(cli_state* cli, const char* fname, int flags, int share_mode);
// SMB_COM_CLOSE of `fnum`; sets no time.
bool cli_close(cli_state* cli, uint16_t fnum);

// ---- SMB_COM_READ_ANDX, SMB_COM_WRITE_ANDX (readwrite.cpp) ----

// Where the header and the twelve words of a READ_ANDX reply end (its
// ByteCount included), counted from the SMB header.
inline constexpr size_t READX_WORDS_END = SMB_HDR_SIZE + 1 + 2 * 12 + 2;

struct readx_data {
    size_t offset = 0;  // of the data, from the SMB header
    size_t len = 0;     // DataLength with DataLengthHigh
};
// The data a READ_ANDX reply says it carries. `smb` holds the first `have`
// bytes of an SMB message of `msg_len` bytes (at least its header and
// words). False when it is no READ_ANDX reply with at least 12 words, or
// its data does not lie in the message behind the words.
bool readx_reply_data(const uint8_t* smb, size_t have, size_t msg_len, readx_data& out);

// The largest data block of one READ_ANDX / WRITE_ANDX request on this
// connection: large when the server offers CAP_LARGE_READX / CAP_LARGE_WRITEX
// (writes not while signing), else what its buffer size allows.
size_t cli_read_chunk(const cli_state* cli);
size_t cli_write_chunk(const cli_state* cli);
// How many of them may be in flight at once (the server's multiplex count).
size_t cli_max_in_flight(const cli_state* cli);

// Read `size` bytes at `offset` into buf, with as many READ_ANDX requests
// as the sizes need, several in flight, each reply's data received
// straight into its place in buf. The total read; it ends at the first
// reply that carries fewer bytes than asked (end of file), and replies to
// requests already sent behind it are drained. 0 at once for size 0. -1
// when a request cannot be sent, a reply does not come, is an error (other
// than the more-data warnings) or claims more bytes than asked; the data
// of the others may then be in buf, uncounted, and the failing reply's
// error is left in cli.
ssize_t cli_read(cli_state* cli, uint16_t fnum, uint8_t* buf, uint64_t offset, size_t size);
// Write `size` bytes of buf at `offset` with WRITE_ANDX requests, several
// in flight, the data sent straight from buf. The bytes the server
// acknowledged in order: the count ends at the first request that is
// refused, unanswered or acknowledged short. -1 when nothing was
// acknowledged because the first request could not be sent or was
// refused or unanswered (its error left in cli). 0 at once for size 0.
ssize_t cli_write(cli_state* cli, uint16_t fnum, uint16_t write_mode, const uint8_t* buf,
                  uint64_t offset, size_t size);

// ---- Path operations and the older attribute calls (pathops.cpp) ----

inline constexpr uint16_t SEARCH_ATTR_RENAME = 0x16;  // hidden, system, directories
inline constexpr uint16_t SEARCH_ATTR_DELETE = 0x06;  // hidden, system

bool cli_rename(cli_state* cli, const char* from, const char* to);
bool cli_unlink(cli_state* cli, const char* path);
bool cli_mkdir(cli_state* cli, const char* path);
bool cli_rmdir(cli_state* cli, const char* path);
// SMB_COM_SET_INFORMATION: attributes and the last-write time t (UTC
// seconds; sent as the server's clock reading, 0 and -1 unchanged).
bool cli_setatr(cli_state* cli, const char* path, uint16_t attr, time_t t);
// SMB_COM_QUERY_INFORMATION: attributes, the 32-bit size and the
// last-write time (the server's reading plus its zone offset).
bool cli_getatr(cli_state* cli, const char* path, uint16_t* attr, uint32_t* size, time_t* mtime);
// SMB_COM_QUERY_INFORMATION2 of an open file: attributes, the 32-bit data
// size and the three times (the server's readings plus its zone offset).
bool cli_getattrE(cli_state* cli, uint16_t fnum, uint16_t* attr, uint32_t* size, time_t* ctime,
                  time_t* atime, time_t* mtime);

// ---- TRANS2 information levels (fileinfo.cpp) ----

inline constexpr uint16_t SMB_QUERY_FILE_ALL_INFO = 0x107;
inline constexpr uint16_t SMB_SET_FILE_END_OF_FILE_INFO = 0x104;
// The shortest data block of a SMB_QUERY_FILE_ALL_INFO reply that is used.
inline constexpr size_t FILE_ALL_INFO_MIN = 68;
// The longest encoded path of a path query (its parameters are 1024 bytes).
inline constexpr size_t QPATHINFO_MAX_PATH = 1018;

struct file_all_info {
    uint64_t create_time = 0;  // NT times as sent
    uint64_t access_time = 0;
    uint64_t write_time = 0;
    uint64_t change_time = 0;
    uint32_t attributes = 0;
    uint64_t end_of_file = 0;
};
// Decode the data block of a SMB_QUERY_FILE_ALL_INFO reply; false when it
// is shorter than FILE_ALL_INFO_MIN.
bool decode_file_all_info(const uint8_t* data, size_t len, file_all_info& out);
// TRANS2_QUERY_PATH_INFORMATION / TRANS2_QUERY_FILE_INFORMATION at level
// 0x107. False when the request cannot be sent, the reply is an error or
// its data block is missing or short.
bool cli_qpathinfo_all(cli_state* cli, const char* path, file_all_info& out);
bool cli_qfileinfo_all(cli_state* cli, uint16_t fnum, file_all_info& out);
// TRANS2_SET_FILE_INFORMATION at level 0x104: the new end of file.
bool cli_set_end_of_file(cli_state* cli, uint16_t fnum, uint64_t size);
