// The error of a connection's last reply, or of its failed link.
#include <cerrno>
#include <cstdio>

#include "smbcli/cli_state.h"
#include "smbcli/nterr.h"

namespace {

// Needs a non-null cli. A closed descriptor alone is not a failed link; an error must also have
// been recorded.
bool link_failed(const cli_state* cli) { return cli->fd < 0 && cli->rw_error != SMB_RW_OK; }

// Meant for a failed link only. Read and write errors fall to the default, a connection reset.
NTSTATUS link_status(const cli_state* cli) {
    switch (cli->rw_error) {
        case SMB_RW_TIMEOUT: return NT_STATUS_IO_TIMEOUT;
        case SMB_RW_EOF: return NT_STATUS_CONNECTION_DISCONNECTED;
        case SMB_RW_BAD_FRAME:
        case SMB_RW_BAD_SIG: return NT_STATUS_INVALID_NETWORK_RESPONSE;
        default: return NT_STATUS_CONNECTION_RESET;
    }
}

}  // namespace

// The link is checked before the reply fields, so a failed link counts as an error whatever the
// last reply said.
bool cli_is_error(const cli_state* cli) {
    if (!cli) return true;
    if (link_failed(cli)) return true;
    if (cli->last_was_dos) return cli->eclass != 0;
    return nt_status_is_err(cli->status);
}

// A failed link counts as a DOS error too, matching cli_dos_error, which has a class and code for
// it.
bool cli_is_dos_error(const cli_state* cli) {
    if (!cli) return false;
    if (link_failed(cli)) return true;
    return cli->last_was_dos && cli->eclass != 0;
}

// Either output may be null. Class and code are both 0 when cli is null or the last reply carried
// no DOS error.
void cli_dos_error(const cli_state* cli, uint8_t* eclass, uint16_t* ecode) {
    uint8_t c = 0;
    uint16_t e = 0;
    if (cli && link_failed(cli)) {
        c = ERRHRD;
        e = 31;  // ERRgeneral
    } else if (cli && cli->last_was_dos) {
        c = cli->eclass;
        e = cli->ecode;
    }
    if (eclass) *eclass = c;
    if (ecode) *ecode = e;
}

NTSTATUS cli_nt_error(const cli_state* cli) {
    if (!cli) return NT_STATUS_INVALID_PARAMETER;
    if (link_failed(cli)) return link_status(cli);
    return cli->status;
}

// Unlike the other calls, this one looks at the descriptor alone, so a closed connection with no
// recorded link error also gives ENOTCONN.
int cli_errno(const cli_state* cli) {
    if (!cli) return EINVAL;
    if (cli->fd < 0) return ENOTCONN;
    return map_errno_from_nt_status(cli->status);
}

// The first source that applies wins: the failed link, then the RAP code, then the DOS or NT
// status of the last reply.
std::string cli_errstr(const cli_state* cli) {
    if (!cli) return "no connection";
    if (link_failed(cli)) {
        char buf[128];
        switch (cli->rw_error) {
            case SMB_RW_TIMEOUT:
                std::snprintf(buf, sizeof buf,
                              "Call timed out: server did not respond after %u milliseconds",
                              cli->timeout_ms);
                return buf;
            case SMB_RW_EOF: return "Call returned zero bytes (EOF)";
            case SMB_RW_READ_ERROR: return "Read error";
            case SMB_RW_WRITE_ERROR: return "Write error";
            case SMB_RW_BAD_SIG: return "Server packet had invalid SMB signature!";
            case SMB_RW_BAD_FRAME: return "Invalid packet from server";
            default: return "Unknown link error";
        }
    }
    if (cli->rap_error) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "RAP code %d", cli->rap_error);
        return buf;
    }
    if (cli->last_was_dos) return smb_dos_errstr(cli->eclass, cli->ecode);
    return nt_errstr(cli->status);
}
