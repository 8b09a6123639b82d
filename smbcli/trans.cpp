#include "smbcli/trans.h"

#include <algorithm>

#include "smbcli/charset.h"
#include "smbcli/cli_state.h"
#include "smbcli/nterr.h"
#include "smbcli/request.h"
#include "smbcli/smb_packet.h"
#include "smbcli/transport.h"

namespace {

constexpr uint16_t ERRmoredata = 234;

// What one message may carry: the server's buffer size, or our own frame
// limit when it named none.
size_t message_limit(const cli_state* cli) {
    size_t limit = cli->max_xmit ? cli->max_xmit : 0xFFFF;
    return std::min(limit, SMB_MAX_FRAME);
}

// Place `count` bytes of `src` from `disp` as the parameter or data part of
// a request whose words begin at words_at: count at +cnt_word, offset at
// +off_word (in words). Aligns to 4 first.
void put_part(smb_out& o, size_t words_at, unsigned cnt_word, unsigned off_word,
              const std::vector<uint8_t>& src, size_t disp, size_t count) {
    smb_out_align(o, 4);
    set_le16(&o.buf[words_at + 2 * cnt_word], static_cast<uint16_t>(count));
    set_le16(&o.buf[words_at + 2 * off_word], static_cast<uint16_t>(count ? smb_out_offset(o) : 0));
    if (count) out_bytes(o.buf, src.data() + disp, count);
}

// The room left in a message whose data bytes reach smb_out_offset(o) now,
// after up to 3 alignment bytes.
size_t room(const smb_out& o, size_t limit) {
    size_t used = smb_out_offset(o) + 3;
    return used >= limit ? 0 : limit - used;
}

}  // namespace

bool cli_send_trans(cli_state* cli, const trans_request& t) {
    if (!cli || cli->fd < 0) return false;
    if (t.command != SMBtrans && t.command != SMBtrans2) return false;
    if (t.setup.size() > 255 || t.param.size() > 0xFFFF || t.data.size() > 0xFFFF) return false;
    const size_t limit = message_limit(cli);
    // One deadline for the whole transaction: the primary, the interim
    // reply, the secondaries and every part of the reply (cli_receive_trans
    // takes it up from here).
    cli->trans_deadline = cli_wait_deadline(cli, cli->timeout_ms);
    cli_deadline_scope whole(cli, cli->trans_deadline);

    smb_out o;
    smb_out_start(o, *cli, t.command);
    const size_t words_at = o.buf.size();
    out_u16(o.buf, static_cast<uint16_t>(t.param.size()));
    out_u16(o.buf, static_cast<uint16_t>(t.data.size()));
    out_u16(o.buf, t.max_param);
    out_u16(o.buf, t.max_data);
    out_u8(o.buf, t.max_setup);
    out_u8(o.buf, 0);
    out_u16(o.buf, t.flags);
    out_u32(o.buf, t.timeout);
    out_u16(o.buf, 0);
    out_u16(o.buf, 0);  // ParameterCount   (word 9)
    out_u16(o.buf, 0);  // ParameterOffset  (word 10)
    out_u16(o.buf, 0);  // DataCount        (word 11)
    out_u16(o.buf, 0);  // DataOffset       (word 12)
    out_u8(o.buf, static_cast<uint8_t>(t.setup.size()));
    out_u8(o.buf, 0);
    for (uint16_t s : t.setup) out_u16(o.buf, s);
    smb_out_bytes(o);
    if (!smb_out_string(o, t.command == SMBtrans ? t.name : std::string(), cli->unicode))
        return false;

    size_t space = room(o, limit);
    if (space == 0 && (!t.param.empty() || !t.data.empty())) return false;
    size_t this_param = std::min(t.param.size(), space);
    put_part(o, words_at, 9, 10, t.param, 0, this_param);
    space = room(o, limit);
    size_t this_data = std::min(t.data.size(), space);
    put_part(o, words_at, 11, 12, t.data, 0, this_data);

    smb_pending p;
    if (!cli_send_smb(cli, o, &p)) return false;
    cli->trans_mid = p.mid;
    cli->trans_reply_seq = p.reply_seq;

    if (this_param == t.param.size() && this_data == t.data.size()) return true;

    // The server says go on (or no) before the secondaries. The final
    // reply follows this interim one: the request stays outstanding.
    smb_reply interim;
    if (!cli_receive_reply(cli, p, t.command, interim, true)) return false;
    if (cli_is_error(cli)) {
        cli_forget(cli, p.mid);
        return false;
    }

    size_t sent_param = this_param, sent_data = this_data;
    const uint8_t secondary = t.command == SMBtrans ? SMBtranss : SMBtranss2;
    while (sent_param < t.param.size() || sent_data < t.data.size()) {
        smb_out s;
        s.mid = p.mid;
        smb_out_start(s, *cli, secondary);
        const size_t sw = s.buf.size();
        out_u16(s.buf, static_cast<uint16_t>(t.param.size()));
        out_u16(s.buf, static_cast<uint16_t>(t.data.size()));
        out_u16(s.buf, 0);  // ParameterCount        (word 2)
        out_u16(s.buf, 0);  // ParameterOffset       (word 3)
        out_u16(s.buf, static_cast<uint16_t>(sent_param));  // ParameterDisplacement
        out_u16(s.buf, 0);  // DataCount             (word 5)
        out_u16(s.buf, 0);  // DataOffset            (word 6)
        out_u16(s.buf, static_cast<uint16_t>(sent_data));   // DataDisplacement
        if (secondary == SMBtranss2) out_u16(s.buf, 0xFFFF);  // FID
        smb_out_bytes(s);
        size_t sp = room(s, limit);
        size_t np = std::min(t.param.size() - sent_param, sp);
        put_part(s, sw, 2, 3, t.param, sent_param, np);
        sp = room(s, limit);
        size_t nd = std::min(t.data.size() - sent_data, sp);
        put_part(s, sw, 5, 6, t.data, sent_data, nd);
        if (np == 0 && nd == 0) {  // no room at all: cannot progress
            cli_forget(cli, p.mid);
            return false;
        }
        if (!cli_send_smb(cli, s, nullptr, true)) return false;
        sent_param += np;
        sent_data += nd;
    }
    return true;
}

namespace {

// trans_add_part for a message already parsed (cli_receive_smb did it).
bool add_reply(trans_reassembly& t, const smb_reply& r) {
    const smb_block& b = r.first;
    if (b.wct < 10) return false;
    uint8_t setup_count = static_cast<uint8_t>(smb_word(b, 9) & 0xFF);
    if (b.wct < 10u + setup_count) return false;

    uint32_t total_param = smb_word(b, 0);
    uint32_t total_data = smb_word(b, 1);
    uint32_t pcount = smb_word(b, 3), poff = smb_word(b, 4), pdisp = smb_word(b, 5);
    uint32_t dcount = smb_word(b, 6), doff = smb_word(b, 7), ddisp = smb_word(b, 8);

    if (!t.started) {
        t.started = true;
        t.total_param = total_param;
        t.total_data = total_data;
        t.param.assign(total_param, 0);
        t.data.assign(total_data, 0);
        for (unsigned i = 0; i < setup_count; ++i) t.setup.push_back(smb_word(b, 10 + i));
    } else {
        // Totals may shrink between parts, never grow.
        if (total_param > t.total_param || total_data > t.total_data) return false;
        t.total_param = total_param;
        t.total_data = total_data;
    }
    if (pdisp + pcount > t.total_param || ddisp + dcount > t.total_data) return false;
    const uint8_t* ps = smb_slice(r, poff, pcount);
    const uint8_t* ds = smb_slice(r, doff, dcount);
    if (!ps || !ds) return false;
    // A part that brings nothing while bytes are missing would loop forever.
    if (pcount == 0 && dcount == 0 &&
        (t.got_param < t.total_param || t.got_data < t.total_data))
        return false;
    std::copy(ps, ps + pcount, t.param.begin() + pdisp);
    std::copy(ds, ds + dcount, t.data.begin() + ddisp);
    t.got_param += pcount;
    t.got_data += dcount;
    return true;
}

}  // namespace

bool trans_add_part(trans_reassembly& t, const uint8_t* smb, size_t len) {
    smb_reply r;
    return smb_parse(smb, len, r) && add_reply(t, r);
}

bool trans_complete(const trans_reassembly& t) {
    return t.started && t.got_param >= t.total_param && t.got_data >= t.total_data;
}

bool cli_receive_trans(cli_state* cli, uint8_t command, std::vector<uint8_t>& param,
                       std::vector<uint8_t>& data) {
    param.clear();
    data.clear();
    if (!cli || cli->fd < 0) return false;
    smb_pending p;
    p.mid = cli->trans_mid;
    p.reply_seq = cli->trans_reply_seq;
    // The transaction's deadline bounds all parts together: a server that
    // sends the reply a byte at a time, each part just within the time-out,
    // is cut off there.
    cli_deadline_scope whole(cli, cli->trans_deadline);
    trans_reassembly t;
    for (;;) {
        // A reply may come in parts, all under the request's mid.
        smb_reply r;
        if (!cli_receive_reply(cli, p, command, r, true)) return false;
        // More data to come is no error; everything else is, and so is the
        // end of a directory search.
        bool moredata = cli->last_was_dos && cli->eclass == ERRDOS && cli->ecode == ERRmoredata;
        if ((cli_is_error(cli) && !moredata) || cli->status == STATUS_NO_MORE_FILES) {
            cli_forget(cli, p.mid);
            return false;
        }
        if (!add_reply(t, r)) {
            cli_close_link(cli, SMB_RW_BAD_FRAME);
            return false;
        }
        if (trans_complete(t)) break;
    }
    cli_forget(cli, p.mid);
    t.param.resize(t.total_param);
    t.data.resize(t.total_data);
    param.swap(t.param);
    data.swap(t.data);
    return true;
}

uint16_t trans2_max_data(const cli_state* cli) {
    return static_cast<uint16_t>(cli->max_xmit > 0xFFFF ? 0xFFFF : cli->max_xmit);
}

bool trans2_path_param(const cli_state* cli, uint16_t level, std::string_view path,
                       size_t max_path, std::vector<uint8_t>& param) {
    const size_t start = param.size();
    out_u16(param, level);
    out_u32(param, 0);
    size_t n = 0;
    if (!try_push_wire_string(param, path, cli->unicode, true, &n) || n > max_path) {
        param.resize(start);
        return false;
    }
    return true;
}

bool cli_trans2(cli_state* cli, uint16_t sub, std::vector<uint8_t> param,
                std::vector<uint8_t> data, uint16_t max_param, uint16_t max_data,
                std::vector<uint8_t>& rdata) {
    trans_request t;
    t.command = SMBtrans2;
    t.setup = {sub};
    t.param = std::move(param);
    t.data = std::move(data);
    t.max_param = max_param;
    t.max_data = max_data;
    if (!cli_send_trans(cli, t)) return false;
    std::vector<uint8_t> rparam;
    return cli_receive_trans(cli, SMBtrans2, rparam, rdata);
}
