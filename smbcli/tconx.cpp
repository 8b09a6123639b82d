// SMB_COM_TREE_CONNECT_ANDX (SMB_COM_TREE_CONNECT for the core dialects)
// and SMB_COM_TREE_DISCONNECT.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "smbcli/charset.h"
#include "smbcli/cli_state.h"
#include "smbcli/request.h"
#include "smbcli/smb_crypt.h"
#include "smbcli/smb_packet.h"

namespace {

// The 24-byte challenge response of a share password (DES of the NT hash,
// padded to 21 bytes, in three 7-byte keys over the challenge).
std::vector<uint8_t> share_response(const std::string& pass, const std::vector<uint8_t>& chal) {
    hash16 h = nt_owf(pass);
    uint8_t p21[21] = {};
    std::memcpy(p21, h.data(), 16);
    std::vector<uint8_t> out(24);
    for (int i = 0; i < 3; ++i) smb_des_hash(&out[8 * i], chal.data(), p21 + 7 * i);
    return out;
}

std::string unc_path(const cli_state* cli, const std::string& share) {
    return strupper_unix("\\\\" + cli->desthost + "\\" + share);
}

bool tcon_core(cli_state* cli, const std::string& share, const std::string& dev) {
    smb_out o;
    smb_out_start(o, *cli, SMBtcon);
    smb_out_bytes(o);
    out_u8(o.buf, 0x04);
    if (!smb_out_string(o, unc_path(cli, share), false)) return false;
    // No challenge exists in the core dialects, and a password would travel
    // in clear: none is sent.
    out_u8(o.buf, 0x04);
    out_u8(o.buf, 0);
    out_u8(o.buf, 0x04);
    if (!smb_out_string(o, dev, false)) return false;
    smb_reply r;
    if (!cli_request(cli, o, r) || cli_is_error(cli)) return false;
    if (r.first.wct < 2) return false;
    cli->tid = smb_word(r.first, 1);
    cli->share = share;
    cli->dev.clear();
    cli->dfsroot = false;
    cli->win95 = false;
    return true;
}

}  // namespace

bool cli_send_tconX(cli_state* cli, const char* share, const char* dev, const char* pass,
                    int passlen) {
    if (!cli || !share || cli->fd < 0) return false;
    std::string sh(share, strnlen(share, 1024));
    std::string device = dev ? std::string(dev, strnlen(dev, 64)) : std::string("?????");
    std::string pw = (pass && passlen > 0) ? std::string(pass, strnlen(pass, static_cast<size_t>(passlen)))
                                           : std::string();

    if (cli->protocol < PROTOCOL_LANMAN1) return tcon_core(cli, sh, device);

    std::vector<uint8_t> pwfield;
    if (!(cli->sec_mode & NEGOTIATE_SECURITY_USER_LEVEL) && !pw.empty()) {
        // Share-level security checks the password here; send it only as a
        // response to the challenge, never in clear.
        if (!(cli->sec_mode & NEGOTIATE_SECURITY_CHALLENGE_RESPONSE) || cli->challenge.size() != 8) {
            cli->status = NT_STATUS_NOT_SUPPORTED;
            cli->last_was_dos = false;
            return false;
        }
        pwfield = share_response(pw, cli->challenge);
    } else {
        pwfield.push_back(0);  // user-level: the login already proved who we are
    }

    smb_out o;
    smb_out_start(o, *cli, SMBtconX);
    smb_out_andx_words(o);
    out_u16(o.buf, 0);  // flags
    out_u16(o.buf, static_cast<uint16_t>(pwfield.size()));
    smb_out_bytes(o);
    out_bytes(o.buf, pwfield.data(), pwfield.size());
    if (!smb_out_string(o, unc_path(cli, sh), cli->unicode) ||
        !smb_out_string(o, device, false))  // the service is always in ASCII
        return false;
    smb_reply r;
    if (!cli_request(cli, o, r) || cli_is_error(cli)) return false;
    const smb_block& b = r.first;
    if (b.wct < 2) return false;
    cli->tid = r.hdr.tid;
    cli->share = sh;
    // The service text as the server returned it ("A:", "LPT1:", "IPC").
    size_t n = strnlen(reinterpret_cast<const char*>(b.bytes), b.bcc);
    cli->dev.assign(reinterpret_cast<const char*>(b.bytes), std::min<size_t>(n, 255));
    cli->dfsroot = b.wct >= 3 && (smb_word(b, 2) & 0x0002);
    cli->win95 = cli->protocol >= PROTOCOL_NT1 && b.bcc == 3;
    return true;
}

bool cli_tdis(cli_state* cli) {
    if (!cli || cli->fd < 0) return false;
    smb_out o;
    smb_out_start(o, *cli, SMBtdis);
    smb_reply r;
    bool ok = cli_request(cli, o, r) && !cli_is_error(cli);
    cli->tid = 0xFFFF;
    return ok;
}
