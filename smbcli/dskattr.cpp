// SMB_COM_QUERY_INFORMATION_DISK (no words, no bytes). The reply's words:
// total units, blocks per unit, bytes per block, free units, reserved.
#include "smbcli/dskattr.h"

#include "smbcli/cli_state.h"
#include "smbcli/request.h"
#include "smbcli/smb_packet.h"

bool cli_dskattr(cli_state* cli, uint32_t* unit_size, uint32_t* total, uint32_t* avail) {
    if (!cli || !unit_size || !total || !avail || cli->fd < 0) return false;
    smb_out o;
    smb_out_start(o, *cli, SMBdskattr);
    smb_reply r;
    if (!cli_request(cli, o, r) || cli_is_error(cli)) return false;
    if (r.first.wct < 4) return false;
    *total = smb_word(r.first, 0);
    *unit_size = uint32_t{smb_word(r.first, 1)} * uint32_t{smb_word(r.first, 2)};
    *avail = smb_word(r.first, 3);
    return true;
}
