#include "smbcli/request.h"

#include "smbcli/cli_state.h"
#include "smbcli/nterr.h"
#include "smbcli/signing.h"
#include "smbcli/transport.h"

namespace {

uint16_t next_mid(cli_state* cli) {
    do {
        ++cli->mid;
    } while (cli->mid == 0 || cli->mid == 0xFFFF);
    return cli->mid;
}

}  // namespace

void cli_store_reply_error(cli_state* cli, const smb_hdr& h) {
    if (h.flags2 & FLAGS2_32BIT_STATUS) {
        cli->status = h.status;
        cli->eclass = 0;
        cli->ecode = 0;
        cli->last_was_dos = false;
    } else {
        cli->eclass = h.eclass;
        cli->ecode = h.ecode;
        cli->status = h.eclass == 0 ? NT_STATUS_OK : dos_to_ntstatus(h.eclass, h.ecode);
        cli->last_was_dos = true;
    }
}

bool cli_send_smb(cli_state* cli, smb_out& o, smb_pending* pending, bool oneway) {
    if (!cli || cli->fd < 0) return false;
    smb_out_finish(o);
    // A request that cannot be framed is refused before anything is sent;
    // the link stays as it is.
    if (o.overflow || o.buf.size() < 4 + SMB_HDR_SIZE || o.buf.size() - 4 > SMB_MAX_FRAME)
        return false;
    if (o.mid == 0) o.mid = next_mid(cli);
    uint8_t* smb = o.buf.data() + 4;
    size_t len = o.buf.size() - 4;
    set_le16(smb + SMB_OFF_MID, o.mid);
    uint32_t seq = 0;
    if (cli->signing && cli->signing->active) {
        seq = smb_signing_next_seqnum(*cli->signing, oneway);
        smb_sign_message(*cli->signing, smb, len, seq);
    }
    if (pending) {
        pending->mid = o.mid;
        pending->reply_seq = seq + 1;
    }
    return cli_transport_send(cli, o.buf.data(), o.buf.size());
}

bool cli_receive_smb(cli_state* cli, const smb_pending& p, smb_reply& reply) {
    if (!cli || cli->fd < 0) return false;
    // The time-out runs from here; an operation deadline (a whole request,
    // a transaction, a connect) may end the wait sooner.
    smb_clock::time_point deadline = cli_wait_deadline(cli, cli->timeout_ms);
    std::vector<uint8_t> msg;
    for (;;) {
        if (!cli_transport_receive(cli, deadline, msg)) return false;
        smb_hdr h;
        if (!smb_parse_header(msg.data(), msg.size(), h)) {
            cli_close_link(cli, SMB_RW_BAD_FRAME);
            return false;
        }
        if (!(h.flags & FLAG_REPLY) || h.mid != p.mid) continue;  // not ours
        if (cli->signing && cli->signing->active &&
            !smb_check_message(*cli->signing, msg.data(), msg.size(), p.reply_seq)) {
            cli_close_link(cli, SMB_RW_BAD_SIG);
            return false;
        }
        cli->inbuf.swap(msg);
        if (!smb_parse(cli->inbuf.data(), cli->inbuf.size(), reply)) {
            cli->inbuf.clear();
            cli_close_link(cli, SMB_RW_BAD_FRAME);
            return false;
        }
        cli_store_reply_error(cli, reply.hdr);
        return true;
    }
}

bool cli_receive_reply(cli_state* cli, const smb_pending& p, uint8_t command, smb_reply& reply) {
    if (!cli_receive_smb(cli, p, reply)) return false;
    if (reply.hdr.command != command) {
        cli_close_link(cli, SMB_RW_BAD_FRAME);
        return false;
    }
    return true;
}

bool cli_request(cli_state* cli, smb_out& o, smb_reply& reply) {
    // One deadline for the request and its reply together.
    cli_deadline_scope whole(cli, cli ? cli->timeout_ms : 0u);
    smb_pending p;
    if (!cli_send_smb(cli, o, &p)) return false;
    return cli_receive_reply(cli, p, o.buf[4 + SMB_OFF_COMMAND], reply);
}
