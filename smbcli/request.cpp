#include "smbcli/request.h"

#include <algorithm>

#include "smbcli/cli_state.h"
#include "smbcli/nterr.h"
#include "smbcli/fileops.h"
#include "smbcli/signing.h"
#include "smbcli/transport.h"

namespace {

cli_outstanding* find_outstanding(cli_state* cli, uint16_t mid) {
    for (cli_outstanding& e : cli->outstanding)
        if (e.mid == mid) return &e;
    return nullptr;
}

uint16_t next_mid(cli_state* cli) {
    // Never 0 or 0xFFFF (the oplock break mid), never one still in flight.
    do {
        ++cli->mid;
    } while (cli->mid == 0 || cli->mid == 0xFFFF || find_outstanding(cli, cli->mid));
    return cli->mid;
}

bool is_signing(const cli_state* cli) { return cli->signing && cli->signing->active; }

// Sign and send a finished request (its NetBIOS header already set), with
// `data` behind it on the wire.
bool send_finished(cli_state* cli, smb_out& o, const uint8_t* data, size_t n,
                   smb_pending* pending, bool oneway) {
    if (o.overflow || o.buf.size() < 4 + SMB_HDR_SIZE || o.buf.size() - 4 + n > SMB_MAX_FRAME)
        return false;
    if (o.mid == 0) o.mid = next_mid(cli);
    uint8_t* smb = o.buf.data() + 4;
    size_t len = o.buf.size() - 4;
    set_le16(smb + SMB_OFF_MID, o.mid);
    uint32_t seq = 0;
    if (is_signing(cli)) {
        seq = smb_signing_next_seqnum(*cli->signing, oneway);
        uint16_t f2 = get_le16(smb + SMB_OFF_FLAGS2);
        set_le16(smb + SMB_OFF_FLAGS2, f2 | FLAGS2_SMB_SECURITY_SIGNATURES);
        const smb_piece more{data, n};
        smb_signing_mac_pieces(*cli->signing, smb, len, &more, n ? 1 : 0, seq,
                               smb + SMB_OFF_SIGNATURE);
    }
    if (pending) {
        pending->mid = o.mid;
        pending->reply_seq = seq + 1;
        if (!oneway) {
            cli_forget(cli, o.mid);
            cli_outstanding e;
            e.mid = o.mid;
            e.reply_seq = seq + 1;
            cli->outstanding.push_back(std::move(e));
        }
    }
    struct iovec iov[2];
    iov[0].iov_base = o.buf.data();
    iov[0].iov_len = o.buf.size();
    iov[1].iov_base = const_cast<uint8_t*>(data);
    iov[1].iov_len = n;
    return cli_transport_sendv(cli, iov, n ? 2 : 1);
}

// A frame's bytes go through `msg` (and for placed READ_ANDX data through
// the sink); one received reply to an outstanding request.
struct received {
    std::vector<uint8_t> msg;
    size_t placed = 0;
    uint16_t mid = 0;
};

bool fail(cli_state* cli, int why) {
    cli_close_link(cli, why);
    return false;
}

// Read the rest of a frame whose first msg.size() bytes are in msg.
bool read_rest(cli_state* cli, smb_clock::time_point deadline, std::vector<uint8_t>& msg,
               size_t len) {
    size_t have = msg.size();
    if (have >= len) return true;
    msg.resize(len);
    return cli_transport_read_exact(cli, deadline, msg.data() + have, len - have);
}

// A READ_ANDX reply whose data goes to the sink of `e`: the words are in
// msg (msg.size() bytes of the frame's len). False with the link closed on
// a failure of the link or of the signature; `placed` false (nothing read
// past the words) when the reply is not of that form or would not fit.
bool receive_placed(cli_state* cli, smb_clock::time_point deadline, cli_outstanding& e,
                    std::vector<uint8_t>& msg, size_t len, bool& placed, size_t& count) {
    placed = false;
    readx_data d;
    if (!readx_reply_data(msg.data(), msg.size(), len, d)) return true;
    if (d.len == 0 || d.len > e.sink_len || d.offset < msg.size()) return true;
    // The pad bytes before the data, then the data into place, then
    // whatever follows it in the frame.
    if (!read_rest(cli, deadline, msg, d.offset)) return false;
    if (!cli_transport_read_exact(cli, deadline, e.sink, d.len)) return false;
    std::vector<uint8_t> trailer(len - d.offset - d.len);
    if (!trailer.empty() &&
        !cli_transport_read_exact(cli, deadline, trailer.data(), trailer.size()))
        return false;
    if (is_signing(cli)) {
        const smb_piece more[2] = {{e.sink, d.len}, {trailer.data(), trailer.size()}};
        if (!smb_check_pieces(*cli->signing, msg.data(), msg.size(), more, 2, e.reply_seq))
            return fail(cli, SMB_RW_BAD_SIG);
    }
    // What stays in msg ends at the data: its ByteCount now covers the pad.
    const size_t bcc_at = SMB_HDR_SIZE + 1 + 2 * size_t{msg[SMB_HDR_SIZE]};
    set_le16(&msg[bcc_at], static_cast<uint16_t>(d.offset - (bcc_at + 2)));
    placed = true;
    count = d.len;
    return true;
}

// The next frame that replies to an outstanding request; frames for none
// are read and dropped.
bool receive_frame(cli_state* cli, smb_clock::time_point deadline, received& out) {
    for (;;) {
        size_t len = 0;
        if (!cli_transport_read_header(cli, deadline, len)) return false;
        // The header and the twelve words of a READ_ANDX reply first: where
        // its data goes is known only then.
        std::vector<uint8_t> msg(std::min(len, READX_WORDS_END));
        if (!cli_transport_read_exact(cli, deadline, msg.data(), msg.size())) return false;
        smb_hdr h;
        if (!smb_parse_header(msg.data(), msg.size(), h)) return fail(cli, SMB_RW_BAD_FRAME);
        cli_outstanding* e = (h.flags & FLAG_REPLY) ? find_outstanding(cli, h.mid) : nullptr;
        bool placed = false;
        size_t count = 0;
        if (e && e->sink && h.command == SMBreadX) {
            const size_t words_end = SMB_HDR_SIZE + 1 + 2 * size_t{msg[SMB_HDR_SIZE]} + 2;
            if (words_end > msg.size() && words_end <= len &&
                !read_rest(cli, deadline, msg, words_end))
                return false;
            if (!receive_placed(cli, deadline, *e, msg, len, placed, count)) return false;
        }
        if (!placed) {
            if (!read_rest(cli, deadline, msg, len)) return false;
            if (!e) continue;  // not ours
            if (is_signing(cli) &&
                !smb_check_message(*cli->signing, msg.data(), msg.size(), e->reply_seq))
                return fail(cli, SMB_RW_BAD_SIG);
        }
        out.msg.swap(msg);
        out.placed = count;
        out.mid = h.mid;
        return true;
    }
}

// Make `r` the connection's current reply.
bool deliver(cli_state* cli, received& r, smb_reply& reply) {
    cli->inbuf.swap(r.msg);
    cli->inbuf_placed = r.placed;
    if (!smb_parse(cli->inbuf.data(), cli->inbuf.size(), reply)) {
        cli->inbuf.clear();
        cli->inbuf_placed = 0;
        return fail(cli, SMB_RW_BAD_FRAME);
    }
    cli_store_reply_error(cli, reply.hdr);
    return true;
}

// Replies kept at most for requests other than the one awaited: more
// than a full window of pieces and the parts of a transaction would ever
// need. A server that sends more is flooding; the link is closed.
constexpr size_t MAX_KEPT = 256;

size_t kept_count(const cli_state* cli) {
    size_t n = 0;
    for (const cli_outstanding& e : cli->outstanding) n += e.kept.size();
    return n;
}

bool take_kept(cli_outstanding& e, received& r) {
    if (e.kept.empty()) return false;
    r.msg.swap(e.kept.front().msg);
    r.placed = e.kept.front().placed;
    r.mid = e.mid;
    e.kept.pop_front();
    return true;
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

smb_clock::time_point cli_reply_deadline(const cli_state* cli) {
    return cli_wait_deadline(cli, cli->timeout_ms);
}

bool cli_send_smb(cli_state* cli, smb_out& o, smb_pending* pending, bool oneway) {
    if (!cli || cli->fd < 0) return false;
    smb_out_finish(o);
    // A request that cannot be framed is refused before anything is sent;
    // the link stays as it is.
    return send_finished(cli, o, nullptr, 0, pending, oneway);
}

bool cli_send_smb_data(cli_state* cli, smb_out& o, const uint8_t* data, size_t n,
                       smb_pending* pending) {
    if (!cli || cli->fd < 0 || (n && !data)) return false;
    smb_out_finish_trailing(o, n);
    return send_finished(cli, o, data, n, pending, false);
}

void cli_set_reply_sink(cli_state* cli, uint16_t mid, uint8_t* dst, size_t len) {
    if (!cli) return;
    cli_outstanding* e = find_outstanding(cli, mid);
    if (!e) return;
    e->sink = dst;
    e->sink_len = dst ? len : 0;
}

void cli_forget(cli_state* cli, uint16_t mid) {
    if (!cli) return;
    auto& v = cli->outstanding;
    v.erase(std::remove_if(v.begin(), v.end(), [mid](const cli_outstanding& e) { return e.mid == mid; }),
            v.end());
}

bool cli_receive_smb(cli_state* cli, const smb_pending& p, smb_reply& reply, bool more) {
    if (!cli || cli->fd < 0) return false;
    if (!find_outstanding(cli, p.mid)) {
        // Awaited without having been sent through cli_send_smb with a
        // pending record (a transaction's later parts): outstanding now.
        cli_outstanding e;
        e.mid = p.mid;
        e.reply_seq = p.reply_seq;
        cli->outstanding.push_back(std::move(e));
    }
    // The time-out runs from here; an operation deadline (a whole request,
    // a transaction, a connect) may end the wait sooner.
    const smb_clock::time_point deadline = cli_reply_deadline(cli);
    received r;
    if (!take_kept(*find_outstanding(cli, p.mid), r)) {
        for (;;) {
            if (!receive_frame(cli, deadline, r)) return false;
            if (r.mid == p.mid) break;
            if (kept_count(cli) >= MAX_KEPT) return fail(cli, SMB_RW_BAD_FRAME);
            cli_outstanding* other = find_outstanding(cli, r.mid);
            smb_kept_reply k;
            k.msg.swap(r.msg);
            k.placed = r.placed;
            other->kept.push_back(std::move(k));
        }
    }
    if (!more) cli_forget(cli, p.mid);
    return deliver(cli, r, reply);
}

bool cli_receive_next(cli_state* cli, smb_clock::time_point deadline, smb_reply& reply) {
    if (!cli || cli->fd < 0 || cli->outstanding.empty()) return false;
    received r;
    bool have = false;
    for (cli_outstanding& e : cli->outstanding)
        if (take_kept(e, r)) {
            have = true;
            break;
        }
    if (!have && !receive_frame(cli, deadline, r)) return false;
    cli_forget(cli, r.mid);
    return deliver(cli, r, reply);
}

bool cli_receive_reply(cli_state* cli, const smb_pending& p, uint8_t command, smb_reply& reply,
                       bool more) {
    if (!cli_receive_smb(cli, p, reply, more)) return false;
    if (reply.hdr.command != command) {
        cli_close_link(cli, SMB_RW_BAD_FRAME);
        return false;
    }
    return true;
}

bool cli_request(cli_state* cli, smb_out& o, smb_reply& reply) {
    if (!cli) return false;
    // One deadline for the request and its reply together.
    cli_deadline_scope whole(cli, cli->timeout_ms);
    smb_pending p;
    if (!cli_send_smb(cli, o, &p)) return false;
    return cli_receive_reply(cli, p, o.buf[4 + SMB_OFF_COMMAND], reply);
}
