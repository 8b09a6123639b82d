// The whole login as wrp_connect runs it, on one server byte stream:
// negotiation, session setup (without extended security, or SPNEGO with
// the NTLMSSP challenge inside it), tree connect and tree disconnect. The
// first input byte picks the account (anonymous or a user) and whether
// extended security is asked for; the rest is the stream.
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "smbcli/cli_state.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::init_process();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    fuzz::server_stream stream(data + 1, size - 1);
    cli_handle cli = fuzz::stream_cli(stream);
    cli->offer_spnego = (mode & 2) == 0;
    if (!cli_negprot(cli.get())) return 0;
    const bool anonymous = (mode & 1) != 0;
    const char* user = anonymous ? "" : "rovadtest";
    const char* pass = anonymous ? "" : "Rovad-Secret-1";
    int len = static_cast<int>(std::strlen(pass));
    if (cli_session_setup(cli.get(), user, pass, len, pass, len, "ROVADWG") != NT_STATUS_OK)
        return 0;
    if (!cli_send_tconX(cli.get(), "public", "?????", "", 1)) return 0;
    cli_tdis(cli.get());
    return 0;
}
