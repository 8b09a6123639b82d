// SMB_COM_OPEN_ANDX and SMB_COM_CLOSE.
#include <cstring>
#include <string>

#include "smbcli/cli_state.h"
#include "smbcli/fileops.h"
#include "smbcli/request.h"
#include "smbcli/smb_packet.h"

namespace {

constexpr uint16_t ACCESS_READ = 0;
constexpr uint16_t ACCESS_WRITE = 1;
constexpr uint16_t ACCESS_READ_WRITE = 2;
constexpr uint16_t ACCESS_WRITE_THROUGH = 0x4000;
constexpr uint16_t OPENFN_CREATE = 0x10;
constexpr uint16_t OPENFN_TRUNCATE = 0x02;
constexpr uint16_t OPENFN_OPEN = 0x01;
constexpr uint16_t SEARCH_HIDDEN_SYSTEM = 0x06;

}  // namespace

uint16_t cli_open_access_mode(int flags, int share_mode) {
    // The FCB form stands alone; every other share mode, in range or not,
    // goes to the share bits as it is.
    if (share_mode == DENY_FCB) return 0xFF;
    uint16_t mode = static_cast<uint16_t>(static_cast<unsigned>(share_mode) << 4);
    switch (flags & OPEN_ACCESS_MASK) {
    case OPEN_WRONLY: mode |= ACCESS_WRITE; break;
    case OPEN_RDWR: mode |= ACCESS_READ_WRITE; break;
    default: mode |= ACCESS_READ; break;
    }
    if (flags & OPEN_SYNC) mode |= ACCESS_WRITE_THROUGH;
    return mode;
}

uint16_t cli_open_function(int flags) {
    uint16_t fn = 0;
    if (flags & OPEN_CREAT) fn |= OPENFN_CREATE;
    if (!(flags & OPEN_EXCL)) fn |= (flags & OPEN_TRUNC) ? OPENFN_TRUNCATE : OPENFN_OPEN;
    return fn;
}

int cli_open(cli_state* cli, const char* fname, int flags, int share_mode) {
    if (!cli || !fname || cli->fd < 0) return -1;
    smb_out o;
    smb_out_start(o, *cli, SMBopenX);
    smb_out_andx_words(o);
    out_u16(o.buf, 0);  // flags: no additional information, no oplock
    out_u16(o.buf, cli_open_access_mode(flags, share_mode));
    out_u16(o.buf, SEARCH_HIDDEN_SYSTEM);
    out_u16(o.buf, 0);  // file attributes: given at close, not here
    out_u32(o.buf, 0);  // creation time
    out_u16(o.buf, cli_open_function(flags));
    out_u32(o.buf, 0);  // allocation size
    out_u32(o.buf, 0);  // timeout
    out_u32(o.buf, 0);  // reserved
    smb_out_bytes(o);
    if (!smb_out_string(o, std::string(fname, strnlen(fname, 1024)), cli->unicode)) return -1;
    smb_reply r;
    if (!cli_request(cli, o, r) || cli_is_error(cli)) return -1;
    if (r.first.wct < 3) return -1;
    return smb_word(r.first, 2);
}

bool cli_close(cli_state* cli, uint16_t fnum) {
    if (!cli || cli->fd < 0) return false;
    smb_out o;
    smb_out_start(o, *cli, SMBclose);
    out_u16(o.buf, fnum);
    out_u32(o.buf, 0xFFFFFFFFu);  // last write time: leave it
    smb_reply r;
    return cli_request(cli, o, r) && !cli_is_error(cli);
}
