// The share list over DCE/RPC: the NetShareEnumAll response stub (NDR),
// the response fragments as read from the pipe, and the bind_ack. Input:
// a kind byte (0 stub, 1 fragments of call 2, 2 bind_ack of call 1), then
// the bytes.
#include <talloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "smbcli/dcerpc.h"
#include "smbcli/srvsvc.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::init_process();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t kind = data[0] % 3;
    const uint8_t* p = data + 1;
    const size_t len = size - 1;
    if (kind == 0) {
        TALLOC_CTX* ctx = talloc_init("srvsvc fuzz");
        srv_share_ctr_1 ctr;
        uint32_t werror = 0, resume = 0;
        if (srvsvc_decode_share_enum_all(ctx, p, len, &ctr, &werror, &resume)) {
            for (uint32_t i = 0; i < ctr.count; ++i) {
                // Every text is terminated and came from the stub (UTF-16
                // there: at most 3 bytes of UTF-8 for each 2 bytes).
                if (std::strlen(ctr.info[i].name) > 2 * len || std::strlen(ctr.info[i].comment) > 2 * len) {
                    std::fprintf(stderr, "srvsvc fuzz: text longer than the stub\n");
                    std::abort();
                }
            }
        }
        talloc_free(ctx);
    } else if (kind == 1) {
        std::vector<uint8_t> stub;
        bool done = false;
        size_t used = 0;
        rpc_take_response(p, len, 2, stub, &done, &used);
        if (used > len) {
            std::fprintf(stderr, "srvsvc fuzz: took %zu of %zu bytes\n", used, len);
            std::abort();
        }
    } else {
        uint16_t xmit = 4280, recv = 4280;
        rpc_check_bind_ack(p, len, 1, &xmit, &recv);
    }
    return 0;
}
