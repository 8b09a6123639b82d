// Directory search entries at levels 1, 2 and 260, through the two passes
// of list_files: the reply pass over each reply's data block (with the
// resume name of the search after the first), then the end pass over all
// the collected blocks, every entry delivered checked for a terminated
// name. Input: a level byte (0: 1, 1: 2, else 260), a flags byte (bit 0:
// UCS-2 names), a zone byte (quarter hours west of UTC, signed), then up
// to eight replies, each a 16-bit entry count, a 16-bit length and the
// data block.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "smbcli/find.h"
#include "smbwrp/dirsearch.h"

namespace {

int delivered_entries = 0;

void check_entry(const char*, remote_fileinfo* r, const char*, void*) {
    if (strnlen(r->name, sizeof r->name) == sizeof r->name) {
        std::fprintf(stderr, "find fuzz: delivered name without its zero\n");
        std::abort();
    }
    ++delivered_entries;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::init_process();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::input in(data, size);
    const uint8_t lv = in.u8();
    const int level = lv == 0 ? SMB_FIND_INFO_STANDARD
                      : lv == 1 ? SMB_FIND_EA_SIZE
                                : SMB_FIND_FILE_BOTH_DIRECTORY_INFO;
    const bool unicode = in.u8() & 1;
    cli_handle cli = cli_initialise();
    cli->serverzone = static_cast<int8_t>(in.u8()) * 900;

    dir_collection col;
    std::string resume;
    uint32_t accepted = 0;
    for (int reply = 0; reply < 8 && in.left() >= 4; ++reply) {
        const uint16_t count = in.u16();
        std::vector<uint8_t> block = in.piece();
        dir_reply_result rr =
            dir_reply_pass(cli.get(), level, block, unicode, count, reply ? resume.c_str() : nullptr);
        if (rr.accepted > count) {
            std::fprintf(stderr, "find fuzz: %u of %u entries accepted\n", rr.accepted, count);
            std::abort();
        }
        if (rr.have_last) resume = rr.last_name;
        if (!dir_append(col, block, rr.accepted, unicode)) break;
        accepted += rr.accepted;
        if (rr.repeat || rr.cut) break;
    }
    delivered_entries = 0;
    dir_deliver(cli.get(), level, col, check_entry, "*", nullptr);
    if (uint32_t(delivered_entries) > accepted) {
        std::fprintf(stderr, "find fuzz: %d delivered of %u accepted\n", delivered_entries, accepted);
        std::abort();
    }
    return 0;
}
