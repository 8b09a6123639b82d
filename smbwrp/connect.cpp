// Temporary: connections are not made yet.
#include <cerrno>

#include "smbwrp/smbwrp.h"

int wrp_init() { return 0; }
int wrp_conn_state_size() { return static_cast<int>(sizeof(cli_state)); }
int wrp_connect(connection_params*, cli_handle*, int) { return 3; }
void wrp_disconnect(cli_handle* slot) {
    if (slot) slot->reset();
}
int wrp_errno(cli_state* cli) { return cli && cli->fd < 0 ? ENOTCONN : EINVAL; }
