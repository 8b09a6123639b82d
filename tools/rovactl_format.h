// rovactl's text side: OS/2 error names, the listing table, times, sizes,
// the progress line, and the OS/2 EA list (FEALIST) it sends and reads
// back. Nothing here talks to the daemon.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "rovad/records.h"

namespace rovactl {

// The name of an OS/2 error code ("ERROR_FILE_NOT_FOUND"); null for a code
// without a name here.
const char* os2_error_name(uint32_t rc);

// "rc 2 ERROR_FILE_NOT_FOUND"; a code without a name is "rc N", and the
// daemon's code for an errno value it has no OS/2 code for (40000 + the
// value) names that value ("rc 40095 (errno 95 EOPNOTSUPP)").
std::string rc_text(uint32_t rc);

// The DOS attribute bits as five letters in fixed places, '-' where a bit
// is clear: R read-only, H hidden, S system, D directory, A archive.
std::string attr_letters(uint32_t attr);

// A record time (local seconds since 1970, already shifted to the local
// clock) as "YYYY-MM-DD HH:MM:SS"; 0 is "-".
std::string format_time(uint32_t local_seconds);

// A byte count for people: "512 B", "1.5 KiB", "3.2 GiB".
std::string format_bytes(uint64_t bytes);

// "12.0 MiB of 40.0 MiB (30%), 8.1 MiB/s" (`total` 0: unknown, no share).
std::string progress_text(uint64_t done, uint64_t total, double seconds);

// Columns padded to their widest cell; a column whose `right_align` entry
// is true is aligned right. The first row is the header. No trailing
// blanks; every line ends with '\n'.
std::string format_table(const std::vector<std::vector<std::string>>& rows,
                         const std::vector<bool>& right_align);

// What an RQ_LIST table shows.
enum class listing_kind {
    files,  // NAME SIZE ATTR MODIFIED
    names,  // one column: shares, servers, workgroups
    jobs,   // DOCUMENT SIZE SUBMITTED, in queue order
};

// The table of a listing: "." and ".." left out; files and names sorted by
// name (case ignored), jobs kept in the order the queue gave them. An empty
// listing gives an empty string. `heading` names the single column of the
// names kind ("SHARE", "SERVER", "WORKGROUP").
std::string listing_table(std::vector<remote_fileinfo> entries, listing_kind kind,
                          const std::string& heading = "NAME");

// One extended attribute.
struct ea {
    std::string name;
    std::string value;  // raw bytes
};

// An FEALIST holding one entry, as RQ_SET_PATH_EAS carries it: an empty
// value removes the EA. False when the name is empty or longer than 255
// bytes, holds a zero byte, or the value is longer than 65535 bytes.
bool encode_fealist(const std::string& name, const std::string& value, std::vector<uint8_t>* out);

struct fealist_view {
    uint32_t cb_list = 0;       // the size the complete list needs
    std::vector<ea> entries;    // the entries that lie whole in the buffer
    bool truncated = false;     // cb_list is larger than the buffer
    bool malformed = false;     // an entry runs past cb_list or the buffer
};

// Reads the FEALIST at the start of a buffer of `size` bytes: the entries
// up to cbList or the end of the buffer, whichever comes first, never a
// byte past either. For a list larger than the buffer the daemon writes
// only the leading entries that fit and leaves the bytes behind them: the
// buffer must have been cleared before the request, and the first
// nameless entry ends the list.
fealist_view decode_fealist(const uint8_t* buf, size_t size);

// An EA value for a terminal: the text when every byte is printable ASCII,
// else "0x" and the bytes in hex.
std::string printable_value(const std::string& value);

}  // namespace rovactl
