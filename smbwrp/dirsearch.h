// The pieces of list_files, apart so that a test or a fuzz target can run
// the reply pass and the end pass over a byte buffer.
//
// A search keeps the data blocks of all accepted replies end to end in one
// block (`dirlist`); each reply's part of it is a segment that records how
// many entries of it were accepted and whether its names are UCS-2, so that
// the end pass decodes exactly the entries the reply pass accepted, with
// the same boundaries as in their own reply.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "smbwrp/smbwrp.h"

// Test seams: the wait before a request is repeated after ERRSRV/ERRerror,
// and the most bytes `dirlist` may grow to (SIZE_MAX: as memory allows).
extern std::chrono::milliseconds list_files_retry_wait;
extern size_t list_files_dirlist_limit;

// A reply's data block, or a segment of `dirlist`.
struct dir_block {
    const uint8_t* data = nullptr;
    size_t len = 0;
    bool unicode = false;  // names in UCS-2
};

// Decode the entry at `offset` of `block` at `level` into `record` (a
// scratch record when null) with the connection's server zone offset.
// Returns the step to the next entry (at level 260 the entry's own
// next-entry offset). `decoded` (optional) tells whether the entry lies
// inside the block; when it does not, nothing was read outside it, the
// record holds the defaults and the step is 0.
uint32_t wrp_parse_dir_entry(const cli_state* cli, int level, const dir_block& block,
                             size_t offset, remote_fileinfo* record, bool* decoded = nullptr);

struct dir_reply_result {
    uint32_t accepted = 0;  // entries that lie inside the block, from the first on
    bool repeat = false;    // an entry repeated the name the search resumed from
    bool cut = false;       // the count, a next-entry offset or a name pointed past the block
    bool have_last = false;
    std::string last_name;  // the last entry decoded (where the pass stopped, if it did)
};

// The reply pass over `count` entries of one reply's data block. At level
// 260 the next-entry offset of the count-th entry is set to the distance to
// the end of the block (unless the pass stopped before it). `resume_name`
// (null: no test) is compared with every decoded name.
dir_reply_result dir_reply_pass(const cli_state* cli, int level, std::vector<uint8_t>& data,
                                bool unicode, uint32_t count, const char* resume_name);

struct dir_segment {
    size_t offset = 0, len = 0;
    uint32_t count = 0;  // entries to decode from its start
    bool unicode = false;
};
struct dir_collection {
    std::vector<uint8_t> dirlist;
    std::vector<dir_segment> segments;
};

// Append a reply's whole data block with `count` accepted entries. False
// when `dirlist` cannot grow: everything collected is released then.
bool dir_append(dir_collection& col, const std::vector<uint8_t>& data, uint32_t count,
                bool unicode);

// The end pass: every accepted entry in order through `fn`. Returns the
// number delivered.
int dir_deliver(const cli_state* cli, int level, const dir_collection& col, list_entry_fn fn,
                const char* mask, void* state);
