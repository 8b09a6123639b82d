// State of one client, owned by its client thread.
#pragma once

#include "rovad/records.h"
#include "smbwrp/smbwrp.h"

enum reconnect_state : int {
    RECONNECT_NONE = 0,
    RECONNECT_ENABLED = 1,
    RECONNECT_NEEDED = 2,
};

struct client_session {
    cli_handle cli;                       // the session's SMB connection, or none
    reconnect_state reconnect = RECONNECT_NONE;
    connection_params saved_params{};     // record of the last successful connect
};
