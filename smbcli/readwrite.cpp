// SMB_COM_READ_ANDX and SMB_COM_WRITE_ANDX: one call moves a whole client
// request with as many requests as the negotiated sizes need, several of
// them in flight at once. File data never passes through the connection's
// reply buffer: read data is received into the caller's buffer at its
// place, write data is sent from it behind each request's header.
#include <algorithm>
#include <cstring>
#include <vector>

#include "smbcli/cli_state.h"
#include "smbcli/fileops.h"
#include "smbcli/nterr.h"
#include "smbcli/request.h"
#include "smbcli/signing.h"
#include "smbcli/smb_packet.h"

namespace {

// A large request: what a frame of the 17-bit NetBIOS length holds behind
// the header, words and pad of either command.
constexpr size_t LARGE_CHUNK = SMB_MAX_FRAME - 64;
// The header, 14 words, the ByteCount and a pad byte of WRITE_ANDX.
constexpr size_t WRITEX_HEADER = SMB_HDR_SIZE + 1 + 2 * 14 + 2 + 1;
// In flight at most, whatever the server allows.
constexpr size_t MAX_IN_FLIGHT = 32;
constexpr uint16_t ERRmoredata = 234;

// What a buffer of max_xmit bytes leaves for data behind `header` bytes,
// in whole KiB where it can.
size_t buffer_chunk(const cli_state* cli, size_t header) {
    size_t xmit = cli->max_xmit;
    if (xmit <= header + 1) return 1;
    size_t room = xmit - header;
    return room >= 1024 ? room & ~size_t{1023} : room;
}

// One request of a run and what became of it.
struct piece {
    size_t at = 0;     // offset in the caller's buffer
    size_t want = 0;
    size_t got = 0;
    uint16_t mid = 0;
    bool sent = false;
    bool answered = false;
    bool failed = false;
    // The error of its reply (or of its send), put back into the
    // connection when it decides the call's result.
    NTSTATUS status = NT_STATUS_OK;
    uint8_t eclass = 0;
    uint16_t ecode = 0;
    bool dos = false;

    void keep_error(const cli_state* cli) {
        status = cli->status;
        eclass = cli->eclass;
        ecode = cli->ecode;
        dos = cli->last_was_dos;
    }
    void restore_error(cli_state* cli) const {
        cli->status = status;
        cli->eclass = eclass;
        cli->ecode = ecode;
        cli->last_was_dos = dos;
    }
};

// Pieces of at most `chunk` bytes, as even as whole 512-byte units allow:
// every request costs the server the same, so a small last one is waste.
std::vector<piece> split(size_t size, size_t chunk) {
    const size_t n = (size + chunk - 1) / chunk;
    size_t each = (size + n - 1) / n;
    const size_t rounded = (each + 511) & ~size_t{511};
    if (rounded <= chunk) each = rounded;
    std::vector<piece> v;
    for (size_t at = 0; at < size; at += each) {
        piece p;
        p.at = at;
        p.want = std::min(each, size - at);
        v.push_back(p);
    }
    return v;
}

piece* by_mid(std::vector<piece>& v, uint16_t mid) {
    for (piece& p : v)
        if (p.sent && !p.answered && p.mid == mid) return &p;
    return nullptr;
}

bool moredata_warning(const cli_state* cli) {
    return cli->last_was_dos && cli->eclass == ERRDOS && cli->ecode == ERRmoredata;
}

// The start of the READ_ANDX or WRITE_ANDX request of a piece at file
// offset `pos`: AndX words, file number, the offset's low half. False
// (nothing built) when the offset needs the large form the server lacks.
bool start_andx(cli_state* cli, uint8_t command, uint16_t fnum, uint64_t pos, smb_out& o) {
    if (!(cli->capabilities & CAP_LARGE_FILES) && (pos >> 32) != 0) {
        cli->status = NT_STATUS_INVALID_PARAMETER;
        cli->last_was_dos = false;
        return false;
    }
    smb_out_start(o, *cli, command);
    smb_out_andx_words(o);
    out_u16(o.buf, fnum);
    out_u32(o.buf, static_cast<uint32_t>(pos));
    return true;
}

// Send pieces until `limit` are in flight or none is left. False when a
// request could not be sent: that piece is failed and answered.
template <typename Send>
bool fill(cli_state* cli, std::vector<piece>& v, size_t& next, size_t& in_flight, size_t limit,
          Send send) {
    while (in_flight < limit && next < v.size()) {
        piece& p = v[next++];
        p.sent = true;
        if (!send(p)) {
            p.answered = true;
            p.failed = true;
            p.keep_error(cli);
            return false;
        }
        ++in_flight;
    }
    return true;
}

bool send_read(cli_state* cli, uint16_t fnum, uint8_t* buf, uint64_t offset, piece& p) {
    const uint64_t pos = offset + p.at;
    smb_out o;
    if (!start_andx(cli, SMBreadX, fnum, pos, o)) return false;
    const bool wide = (cli->capabilities & CAP_LARGE_FILES) != 0;
    out_u16(o.buf, static_cast<uint16_t>(p.want));        // MaxCount
    out_u16(o.buf, static_cast<uint16_t>(p.want));        // MinCount
    out_u16(o.buf, static_cast<uint16_t>(p.want >> 16));  // MaxCountHigh
    out_u16(o.buf, 0);
    out_u16(o.buf, 0);  // remaining
    if (wide) out_u32(o.buf, static_cast<uint32_t>(pos >> 32));
    smb_pending pend;
    if (!cli_send_smb(cli, o, &pend)) return false;
    p.mid = pend.mid;
    cli_set_reply_sink(cli, pend.mid, buf + p.at, p.want);
    return true;
}

// Take the reply now in cli->inbuf for piece p.
void take_read_reply(cli_state* cli, const smb_reply& r, uint8_t* buf, piece& p) {
    p.answered = true;
    p.keep_error(cli);
    if (r.hdr.command != SMBreadX || (cli_is_error(cli) && !moredata_warning(cli))) {
        p.failed = true;
        return;
    }
    if (cli->inbuf_placed) {
        p.got = cli->inbuf_placed;  // never more than the sink holds
        return;
    }
    readx_data d;
    if (!readx_reply_data(cli->inbuf.data(), cli->inbuf.size(), cli->inbuf.size(), d) ||
        d.len > p.want) {
        p.failed = true;
        return;
    }
    if (d.len) std::memcpy(buf + p.at, cli->inbuf.data() + d.offset, d.len);
    p.got = d.len;
}

bool send_write(cli_state* cli, uint16_t fnum, uint16_t mode, const uint8_t* buf,
                uint64_t offset, piece& p) {
    const uint64_t pos = offset + p.at;
    smb_out o;
    if (!start_andx(cli, SMBwriteX, fnum, pos, o)) return false;
    const bool wide = (cli->capabilities & CAP_LARGE_FILES) != 0;
    out_u32(o.buf, 0);  // timeout
    out_u16(o.buf, mode);
    out_u16(o.buf, (mode & 0x0008) ? static_cast<uint16_t>(p.want) : 0);  // remaining
    out_u16(o.buf, static_cast<uint16_t>(p.want >> 16));                 // DataLengthHigh
    out_u16(o.buf, static_cast<uint16_t>(p.want));                       // DataLength
    const size_t data_offset_at = o.buf.size();
    out_u16(o.buf, 0);  // DataOffset, below
    if (wide) out_u32(o.buf, static_cast<uint32_t>(pos >> 32));
    smb_out_bytes(o);
    out_u8(o.buf, 0);  // pad: the data starts on an even offset
    set_le16(&o.buf[data_offset_at], static_cast<uint16_t>(smb_out_offset(o)));
    smb_pending pend;
    if (!cli_send_smb_data(cli, o, buf + p.at, p.want, &pend)) return false;
    p.mid = pend.mid;
    return true;
}

void take_write_reply(cli_state* cli, const smb_reply& r, piece& p) {
    p.answered = true;
    p.keep_error(cli);
    if (r.hdr.command != SMBwriteX || cli_is_error(cli) || r.first.wct < 6) {
        p.failed = true;
        return;
    }
    size_t count = smb_word(r.first, 2);
    // The high half only where it was asked for: some servers leave it
    // undefined otherwise.
    if (p.want > 0xFFFF) count |= static_cast<size_t>(smb_word(r.first, 4)) << 16;
    if (count > p.want) {
        p.failed = true;
        return;
    }
    p.got = count;
}

// Send the pieces, several in flight, and take their replies as they come,
// in any order. No piece is sent after one failed or came back short; the
// replies of those in flight are still drained. False when the link
// failed (the pieces without a reply stay unanswered).
//
// Every wait ends within the connection's time-out, and the whole run
// within one time-out per piece: as long as the same requests would take
// one after the other, and no longer however the server spreads its
// replies.
template <typename Send, typename Take>
bool run(cli_state* cli, std::vector<piece>& v, Send send, Take take) {
    const uint64_t total_ms = uint64_t{cli->timeout_ms} * v.size();
    cli_deadline_scope whole(cli, static_cast<unsigned>(std::min<uint64_t>(total_ms, 0x7FFFFFFF)));
    const size_t limit = cli_max_in_flight(cli);
    size_t next = 0, in_flight = 0;
    bool stop = false;
    for (;;) {
        if (!stop && !fill(cli, v, next, in_flight, limit, send)) stop = true;
        if (cli->fd < 0) return false;
        if (in_flight == 0) return true;
        smb_reply r;
        if (!cli_receive_next(cli, cli_reply_deadline(cli), r)) return false;
        piece* p = by_mid(v, r.hdr.mid);
        if (!p) continue;  // no request of this run
        --in_flight;
        take(r, *p);
        if (p->failed || p->got < p->want) stop = true;
    }
}

}  // namespace

bool readx_reply_data(const uint8_t* smb, size_t have, size_t msg_len, readx_data& out) {
    smb_hdr h;
    if (!smb || have > msg_len || !smb_parse_header(smb, have, h) || h.command != SMBreadX)
        return false;
    const size_t wct = smb[SMB_HDR_SIZE];
    if (wct < 12) return false;
    const size_t words_end = SMB_HDR_SIZE + 1 + 2 * wct + 2;
    if (have < words_end) return false;
    const uint8_t* w = smb + SMB_HDR_SIZE + 1;
    const size_t len = get_le16(w + 2 * 5) | (static_cast<size_t>(get_le16(w + 2 * 7)) << 16);
    const size_t offset = get_le16(w + 2 * 6);
    if (offset < words_end || offset > msg_len || len > msg_len - offset) return false;
    out.offset = offset;
    out.len = len;
    return true;
}

size_t cli_read_chunk(const cli_state* cli) {
    if (cli->capabilities & CAP_LARGE_READX) return LARGE_CHUNK;
    return buffer_chunk(cli, READX_WORDS_END + 1);
}

size_t cli_write_chunk(const cli_state* cli) {
    const bool signing = cli->signing && cli->signing->active;
    if ((cli->capabilities & CAP_LARGE_WRITEX) && !signing) return LARGE_CHUNK;
    return buffer_chunk(cli, WRITEX_HEADER);
}

size_t cli_max_in_flight(const cli_state* cli) {
    return std::clamp<size_t>(cli->max_mux, 1, MAX_IN_FLIGHT);
}

ssize_t cli_read(cli_state* cli, uint16_t fnum, uint8_t* buf, uint64_t offset, size_t size) {
    if (size == 0) return 0;
    if (!cli || !buf || cli->fd < 0) return -1;
    std::vector<piece> v = split(size, cli_read_chunk(cli));
    bool ok = run(
        cli, v, [&](piece& p) { return send_read(cli, fnum, buf, offset, p); },
        [&](const smb_reply& r, piece& p) { take_read_reply(cli, r, buf, p); });
    if (!ok) return -1;
    // In order of position, up to the first short reply; a failure before
    // it fails the read.
    size_t total = 0;
    for (const piece& p : v) {
        if (!p.sent) break;
        if (p.failed) {
            p.restore_error(cli);
            return -1;
        }
        total += p.got;
        if (p.got < p.want) break;
    }
    return static_cast<ssize_t>(total);
}

ssize_t cli_write(cli_state* cli, uint16_t fnum, uint16_t write_mode, const uint8_t* buf,
                  uint64_t offset, size_t size) {
    if (size == 0) return 0;
    if (!cli || !buf || cli->fd < 0) return -1;
    std::vector<piece> v = split(size, cli_write_chunk(cli));
    run(
        cli, v, [&](piece& p) { return send_write(cli, fnum, write_mode, buf, offset, p); },
        [&](const smb_reply& r, piece& p) { take_write_reply(cli, r, p); });
    // What the server acknowledged in order; a request it refused, left
    // unanswered or acknowledged short ends the count.
    size_t total = 0;
    for (const piece& p : v) {
        if (!p.answered || p.failed) {
            if (total == 0) {
                if (p.answered) p.restore_error(cli);
                return -1;
            }
            break;
        }
        total += p.got;
        if (p.got < p.want) break;
    }
    return static_cast<ssize_t>(total);
}
