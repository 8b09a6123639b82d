#include "smbcli/cli_state.h"

#include <unistd.h>

#include <new>

struct smb_signing_state {};  // replaced by signing.h

cli_state::cli_state() = default;
cli_state::~cli_state() {
    if (fd >= 0) ::close(fd);
}

void cli_state_deleter::operator()(cli_state* cli) const { cli_shutdown(cli); }

cli_handle cli_initialise() { return cli_handle(new (std::nothrow) cli_state()); }

void cli_shutdown(cli_state* cli) { delete cli; }
