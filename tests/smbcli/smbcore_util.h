// Shared bits of the smbcli core tests: a connection over a socket pair
// whose other end the test drives frame by frame.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "smbcli/cli_state.h"
#include "tests/servers/smb_builders.h"

namespace smbcore_test {

namespace rt = rovad_test;

// A connection whose socket is one end of a stream pair; `peer` is the
// server's end. The connection closes its own end; the peer is closed here.
struct paired_cli {
    cli_handle cli;
    int peer = -1;

    paired_cli() {
        int sv[2] = {-1, -1};
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
        cli = cli_initialise();
        cli->fd = sv[0];
        cli->timeout_ms = 3000;
        peer = sv[1];
    }
    ~paired_cli() {
        if (cli) cli->tid = 0xFFFF;  // no tree disconnect on the way out
        cli.reset();
        if (peer >= 0) ::close(peer);
    }
    paired_cli(const paired_cli&) = delete;
    paired_cli& operator=(const paired_cli&) = delete;

    // The next frame the client sent, or empty.
    rt::bytes read(int timeout_ms = 3000) const {
        rt::bytes f;
        if (!rt::read_frame(peer, &f, timeout_ms)) f.clear();
        return f;
    }
    void write(const rt::bytes& b) const { rt::write_all(peer, b); }
    void close_peer() {
        if (peer >= 0) ::close(peer);
        peer = -1;
    }
};

// A NetBIOS session message around an SMB message.
inline rt::bytes frame_of(const std::vector<uint8_t>& smb) {
    return rt::nb_frame(rt::NB_SESSION_MESSAGE, smb);
}
// The SMB message of a frame.
inline std::vector<uint8_t> smb_of(const rt::bytes& frame) {
    if (frame.size() < 4) return {};
    return std::vector<uint8_t>(frame.begin() + 4, frame.end());
}

}  // namespace smbcore_test
