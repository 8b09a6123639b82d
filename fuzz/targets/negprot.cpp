// Negotiation replies of every dialect: the input is the server's byte
// stream, read by cli_negprot over a socket as on a real link.
#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "smbcli/cli_state.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::init_process();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::server_stream stream(data, size);
    cli_handle cli = fuzz::stream_cli(stream);
    if (cli_negprot(cli.get())) {
        // What the decoder accepted is a dialect of ours, with a buffer
        // size the request builders can work with.
        if (cli->protocol < PROTOCOL_CORE || cli->protocol > PROTOCOL_NT1 || cli->max_xmit == 0 ||
            cli->max_xmit > 0xFFFF || (cli->use_spnego && cli->protocol != PROTOCOL_NT1)) {
            std::fprintf(stderr, "negprot fuzz: accepted protocol %d max_xmit %u\n", cli->protocol,
                         cli->max_xmit);
            std::abort();
        }
    }
    return 0;
}
