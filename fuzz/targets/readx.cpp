// READ_ANDX replies: RQ_READ's operation on a server byte stream (several
// requests in flight, each reply's data received into its place in the
// client's buffer, an allocation of exactly the count asked for), and the
// reply decoder on its own. Input: a 24-bit count (at most 1 MiB), a byte
// whose bit 0 drops CAP_LARGE_READX, then the stream; the requests go out
// from mid 0x11 on.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "fuzz/fuzz_support.h"
#include "smbcli/fileops.h"
#include "smbwrp/smbwrp.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::init_process();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const int32_t count = int32_t((data[0] | (data[1] << 8) | (data[2] << 16)) & 0xFFFFF);
    const bool small = data[3] & 1;
    {
        fuzz::server_stream stream(data + 4, size - 4);
        cli_handle cli = fuzz::stream_cli(stream);
        cli->protocol = PROTOCOL_NT1;
        cli->capabilities = CAP_NT_SMBS | CAP_UNICODE | CAP_STATUS32 | CAP_LARGE_FILES;
        if (!small) cli->capabilities |= CAP_LARGE_READX;
        cli->unicode = true;
        cli->max_xmit = 16644;
        cli->max_mux = 50;
        cli->vuid = 100;
        cli->tid = 1;
        cli->mid = 0x10;
        remote_file f{};
        f.fnum = 0x1234;
        f.offset = 0;
        std::unique_ptr<uint8_t[]> buf(new uint8_t[count ? count : 1]);
        uint32_t done = 0;
        if (wrp_read(cli.get(), &f, buf.get(), count, &done) == 0 &&
            (done > uint32_t(count) || f.offset != done)) {
            std::fprintf(stderr, "readx fuzz: %u bytes done of %d, offset %llu\n", done, count,
                         static_cast<unsigned long long>(f.offset));
            std::abort();
        }
    }
    // Each frame of the stream through the decoder.
    size_t off = 4;
    while (size - off >= 4) {
        size_t len = (size_t(data[off + 1]) << 16) | (size_t(data[off + 2]) << 8) | data[off + 3];
        off += 4;
        size_t have = len < size - off ? len : size - off;
        readx_data rd;
        if (readx_reply_data(data + off, have, len, rd) && (rd.offset > len || rd.len > len - rd.offset)) {
            std::fprintf(stderr, "readx fuzz: data %zu+%zu outside a %zu-byte message\n", rd.offset,
                         rd.len, len);
            std::abort();
        }
        off += have;
    }
    return 0;
}
