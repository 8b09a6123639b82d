// RAP replies of the three enumerations the listings use: shares (level
// 1), servers and workgroups (NetServerEnum2, level 1) and print jobs
// (level 2). Input: a kind byte, a 16-bit parameter block length, the
// parameter block, and the data block (the rest).
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "smbcli/rap.h"

namespace {

// A text taken from at most `max` bytes of the block: converted to UTF-8,
// each byte is at most three.
void check_text(const std::string& s, size_t max, const char* what) {
    if (s.size() > 3 * max || s.find('\0') != std::string::npos) {
        std::fprintf(stderr, "rap fuzz: %s of %zu bytes\n", what, s.size());
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::init_process();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::input in(data, size);
    const uint8_t kind = in.u8() % 3;
    const std::vector<uint8_t> param = in.piece();
    const std::vector<uint8_t> block = in.rest();
    int status = 0;
    if (kind == 2) {
        std::vector<print_job_info> jobs;
        rap_decode_print_jobs(param.data(), param.size(), block.data(), block.size(), jobs, &status);
        for (const print_job_info& j : jobs) {
            check_text(j.user, block.size(), "user");
            check_text(j.comment, block.size(), "comment");
            check_text(j.name, 255, "document name");  // 255 characters at most
        }
        return 0;
    }
    std::vector<rap_name> names;
    if (kind == 0)
        rap_decode_share_enum(param.data(), param.size(), block.data(), block.size(), names, &status);
    else
        rap_decode_server_enum(param.data(), param.size(), block.data(), block.size(), names, &status);
    for (const rap_name& n : names) {
        check_text(n.name, block.size(), "name");
        check_text(n.comment, block.size(), "comment");
    }
    return 0;
}
