// What a session's connection serves, from the server and share it was
// made for (the texts read from its saved connection record) and the
// device type the tree connect gave.
#pragma once

#include <strings.h>

#include <string>

#include "smbcli/cli_state.h"

enum class share_kind {
    browse,   // no server: workgroups, or the servers of one
    ipc,      // the inter-process share (or none named): the server's shares
    printer,  // a print queue
    disk,
};

inline share_kind share_kind_of(const cli_state* cli, const std::string& server,
                                const std::string& share) {
    if (server.empty()) return share_kind::browse;
    if (cli->dev == "IPC" || share.empty() || strcasecmp(share.c_str(), "IPC$") == 0)
        return share_kind::ipc;
    if (cli->dev.compare(0, 3, "LPT") == 0) return share_kind::printer;
    return share_kind::disk;
}
