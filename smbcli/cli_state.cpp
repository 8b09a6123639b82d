/*
 * Creates and tears down a connection; the handle's deleter runs cli_shutdown, so dropping a
 * handle also disconnects its tree.
 */
#include "smbcli/cli_state.h"

#include <unistd.h>

#include <algorithm>
#include <new>

#include "smbcli/signing.h"
#include "smbcli/transport.h"

cli_state::cli_state() : signing(std::make_unique<smb_signing_state>()) {
    // Keeps the low 16 bits: process 70000 becomes 4464.
    pid = static_cast<uint16_t>(::getpid());
}

cli_state::~cli_state() {
    if (fd >= 0) ::close(fd);
}

void cli_state_deleter::operator()(cli_state* cli) const { cli_shutdown(cli); }

cli_handle cli_initialise() {
    try {
        return cli_handle(new cli_state());
    } catch (const std::bad_alloc&) {
        // Also reached when the constructor fails to allocate the signing state.
        return cli_handle();
    }
}

void cli_shutdown(cli_state* cli) {
    if (!cli) return;
    if (cli->fd >= 0 && cli->tid != 0xFFFF) {
        // A hung server must not hold the shutdown for the whole time-out.
        cli->timeout_ms = std::min(cli->timeout_ms, 5000u);
        cli_tdis(cli);
    }
    cli_close_link(cli, SMB_RW_OK);
    delete cli;
}
