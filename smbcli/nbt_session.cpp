// The NetBIOS session request (RFC 1002 4.3.2) on ports of the NetBIOS kind.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "smbcli/cli_state.h"
#include "smbcli/nmblib.h"
#include "smbcli/transport.h"

namespace {

// A server may send us elsewhere; a few hops are plenty, more is a loop.
constexpr int MAX_RETARGETS = 3;

}  // namespace

bool cli_session_request(cli_state* cli, const nmb_name* calling, const nmb_name* called) {
    if (!cli || !calling || !called || cli->fd < 0) return false;
    // Direct-hosted SMB has no NetBIOS session to set up.
    if (!cli->nbt) return true;

    std::vector<uint8_t> names;
    if (!nmb_encode_name(*called, names) || !nmb_encode_name(*calling, names)) return false;
    if (names.size() > SMB_MAX_FRAME) return false;

    std::vector<uint8_t> frame(4 + names.size());
    nbt_put_header(frame.data(), NBT_SESSION_REQUEST, names.size());
    std::copy(names.begin(), names.end(), frame.begin() + 4);

    for (int hop = 0;; ++hop) {
        if (!cli_transport_send(cli, frame.data(), frame.size())) return false;

        uint8_t type = 0;
        std::vector<uint8_t> body;
        if (!cli_transport_read_frame(cli, cli_wait_deadline(cli, cli->timeout_ms), 64, type, body))
            return false;
        if (type == NBT_POSITIVE_RESPONSE) return true;
        if (type == NBT_NEGATIVE_RESPONSE) return false;  // the socket stays; the caller drops it
        if (type != NBT_RETARGET_RESPONSE || body.size() != 6 || hop >= MAX_RETARGETS) {
            cli_close_link(cli, SMB_RW_BAD_FRAME);
            return false;
        }
        // Retarget: the address and port to ask again.
        struct in_addr ip {};
        std::memcpy(&ip.s_addr, body.data(), 4);  // network order already
        uint16_t port = static_cast<uint16_t>((body[4] << 8) | body[5]);
        cli_close_link(cli, SMB_RW_OK);
        if (port == 0) return false;
        int fd = open_socket_out(ip, port, cli_wait_ms(cli, cli->connect_timeout_ms));
        if (fd < 0) return false;
        cli->fd = fd;
        cli->dest_ip = ip;
        cli->port = port;
        cli->nbt = true;
        cli->rw_error = SMB_RW_OK;
    }
}
