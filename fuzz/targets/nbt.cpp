// NetBIOS session frames: the answer to the session request (positive,
// negative, retarget, anything else) and the frames that carry the SMB
// messages behind it, keep-alives among them. The input is the server's
// byte stream on a port of the NetBIOS kind. A retarget cannot leave the
// process: the fuzz support refuses every outgoing connect.
#include "fuzz/fuzz_support.h"
#include "smbcli/cli_state.h"
#include "smbcli/nmblib.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::init_process();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::server_stream stream(data, size);
    cli_handle cli = fuzz::stream_cli(stream);
    cli->port = 139;
    cli->nbt = true;
    nmb_name calling, called;
    make_nmb_name(&calling, "FUZZ", 0x00);
    make_nmb_name(&called, "ROVADSRV", 0x20);
    if (!cli_session_request(cli.get(), &calling, &called)) return 0;
    cli_negprot(cli.get());
    return 0;
}
