// TRANS and TRANS2 replies of several parts, reassembled by
// cli_receive_trans from the server's byte stream (parts of the awaited
// mid 1 and frames of other mids among them), and the same messages fed
// one by one to trans_add_part. The first input byte picks the command.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "smbcli/cli_state.h"
#include "smbcli/smb_packet.h"
#include "smbcli/trans.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::init_process();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t command = (data[0] & 1) ? SMBtrans : SMBtrans2;
    {
        fuzz::server_stream stream(data + 1, size - 1);
        cli_handle cli = fuzz::stream_cli(stream);
        cli->trans_mid = 1;
        cli->trans_reply_seq = 2;
        std::vector<uint8_t> param, data_out;
        if (cli_receive_trans(cli.get(), command, param, data_out) &&
            (param.size() > 0xFFFF || data_out.size() > 0xFFFF)) {
            std::fprintf(stderr, "trans fuzz: %zu/%zu bytes from 16-bit totals\n", param.size(),
                         data_out.size());
            std::abort();
        }
    }
    // The frames of the stream one at a time, as parts of one reply.
    trans_reassembly t;
    size_t off = 1;
    while (size - off >= 4) {
        size_t len = (size_t(data[off + 1]) << 16) | (size_t(data[off + 2]) << 8) | data[off + 3];
        off += 4;
        if (len > size - off) len = size - off;
        if (!trans_add_part(t, data + off, len)) break;
        if (t.param.size() < t.total_param || t.data.size() < t.total_data) std::abort();
        if (trans_complete(t)) break;
        off += len;
    }
    return 0;
}
