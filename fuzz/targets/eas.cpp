// EA lists: the FEALIST decoder on its own, and RQ_GET_PATH_EAS's
// operation on a server byte stream (TRANS2 query at level 4, the list
// decoded and written into the client's buffer, which is an allocation of
// exactly its size). Input: a 16-bit buffer size (4 at least), then the
// stream; the query goes out as mid 0x11.
#include <talloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz/fuzz_support.h"
#include "smbcli/eas.h"
#include "smbcli/smb_packet.h"
#include "smbwrp/smbwrp.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::init_process();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint32_t bufsize = 4 + (data[0] | (data[1] << 8));
    {
        fuzz::server_stream stream(data + 2, size - 2);
        cli_handle cli = fuzz::stream_cli(stream);
        cli->protocol = PROTOCOL_NT1;
        cli->capabilities = CAP_NT_SMBS | CAP_UNICODE | CAP_STATUS32 | CAP_LARGE_FILES;
        cli->unicode = true;
        cli->max_xmit = 16644;
        cli->vuid = 100;
        cli->tid = 1;
        cli->mid = 0x10;
        std::unique_ptr<uint8_t[]> buf(new uint8_t[bufsize]);
        if (wrp_get_path_eas(cli.get(), "\\file.txt", buf.get(), bufsize) == 0) {
            // The written entries lie inside the buffer and add up to
            // cbList when it fits (else the dispatcher answers 111).
            uint32_t cblist;
            std::memcpy(&cblist, buf.get(), 4);
            if (cblist < 4) {
                std::fprintf(stderr, "eas fuzz: cbList %u\n", cblist);
                std::abort();
            }
            if (cblist <= bufsize) {
                uint32_t off = 4;
                while (off < cblist) {
                    if (cblist - off < 5) std::abort();
                    const uint8_t* e = buf.get() + off;
                    const uint32_t next = off + 4 + e[1] + 1 + uint32_t(e[2] | (e[3] << 8));
                    if (next > cblist || e[4 + e[1]] != 0) {
                        std::fprintf(stderr, "eas fuzz: entry at %u runs past cbList %u\n", off, cblist);
                        std::abort();
                    }
                    off = next;
                }
            }
        }
    }
    // The decoder on the stream's bytes as if they were a list.
    TALLOC_CTX* ctx = talloc_init("eas fuzz");
    size_t n = 0;
    ea_struct* eas = nullptr;
    if (parse_ea_list(ctx, data + 2, size - 2, &n, &eas)) {
        for (size_t i = 0; i < n; ++i)
            if (!eas[i].name || (eas[i].value_length && !eas[i].value)) std::abort();
    } else if (n != 0 || eas != nullptr) {
        std::abort();
    }
    talloc_free(ctx);
    return 0;
}
