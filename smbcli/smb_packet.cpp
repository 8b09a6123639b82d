/*
 * Builds SMB1 requests in a growing buffer and takes replies apart without copying them. A request
 * starts with smb_out_start, gets its words, then smb_out_bytes and its data; smb_out_next may
 * chain further commands, and one of the finish functions closes it. The positions block, bcc and
 * andx in smb_out carry the state between these calls. Replies go through smb_parse, whose blocks
 * point into the caller's buffer, and every later access is checked against the lengths found
 * there.
 */
#include "smbcli/smb_packet.h"

#include <cstring>

#include "smbcli/charset.h"
#include "smbcli/cli_state.h"
#include "smbcli/transport.h"

void out_u8(std::vector<uint8_t>& b, uint8_t v) { b.push_back(v); }
void out_u16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void out_u32(std::vector<uint8_t>& b, uint32_t v) {
    // Least significant byte first: 0x01020304 is appended as 04 03 02 01.
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void out_u64(std::vector<uint8_t>& b, uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void out_bytes(std::vector<uint8_t>& b, const void* p, size_t n) {
    if (n == 0) return;
    const auto* c = static_cast<const uint8_t*>(p);
    b.insert(b.end(), c, c + n);
}
void out_zeros(std::vector<uint8_t>& b, size_t n) { b.insert(b.end(), n, 0); }

byte_reader make_reader(const uint8_t* p, size_t len) {
    byte_reader r;
    r.p = p;
    // A null pointer gets length 0, so reads from it fail as at the end of data.
    r.len = p ? len : 0;
    return r;
}

const uint8_t* rd_bytes(byte_reader& r, size_t n) {
    // Failure is sticky: once a read does not fit, later ones fail too, even if shorter. A caller
    // can read several fields and test r.ok once at the end; until then a zero from rd_u8 and the
    // others may mean either a real zero or a failed read.
    if (!r.ok || n > rd_left(r)) {
        r.ok = false;
        r.pos = r.len;
        return nullptr;
    }
    const uint8_t* p = r.p + r.pos;
    r.pos += n;
    return p;
}
void rd_skip(byte_reader& r, size_t n) { (void)rd_bytes(r, n); }
uint8_t rd_u8(byte_reader& r) {
    const uint8_t* p = rd_bytes(r, 1);
    return p ? p[0] : 0;
}
uint16_t rd_u16(byte_reader& r) {
    const uint8_t* p = rd_bytes(r, 2);
    return p ? get_le16(p) : 0;
}
uint32_t rd_u32(byte_reader& r) {
    const uint8_t* p = rd_bytes(r, 4);
    return p ? get_le32(p) : 0;
}
uint64_t rd_u64(byte_reader& r) {
    const uint8_t* p = rd_bytes(r, 8);
    return p ? get_le64(p) : 0;
}

// ---- Requests ----

namespace {

uint16_t request_flags2(const cli_state& cli) {
    uint16_t f = FLAGS2_LONG_PATH_COMPONENTS | FLAGS2_EXTENDED_ATTRIBUTES | FLAGS2_IS_LONG_NAME;
    // Before the negotiation we ask for NT statuses; afterwards only when the
    // server said it sends them.
    if (cli.protocol == PROTOCOL_NONE ||
        (cli.protocol >= PROTOCOL_NT1 && (cli.capabilities & CAP_STATUS32)))
        f |= FLAGS2_32BIT_STATUS;
    if (cli.unicode) f |= FLAGS2_UNICODE_STRINGS;
    if (cli.use_spnego) f |= FLAGS2_EXTENDED_SECURITY;
    if (cli.protocol >= PROTOCOL_NT1 && (cli.capabilities & CAP_DFS) && cli.dfsroot)
        f |= FLAGS2_DFS_PATHNAMES;
    return f;
}

void close_block(smb_out& o) {
    if (o.block == 0) return;
    // A block whose ByteCount was never opened gets one now, since every block needs the field
    // even when it has no data.
    if (o.bcc == 0) smb_out_bytes(o);
    // The count leaves out the two bytes of the ByteCount field itself.
    size_t n = o.buf.size() - (o.bcc + 2);
    if (n > 0xFFFF) {
        o.overflow = true;  // no ByteCount can say this; cli_send_smb refuses it
        n = 0xFFFF;
    }
    set_le16(&o.buf[o.bcc], static_cast<uint16_t>(n));
}

}  // namespace

void smb_out_start(smb_out& o, const cli_state& cli, uint8_t command) {
    o.buf.clear();
    o.buf.reserve(256);
    o.overflow = false;
    out_zeros(o.buf, 4);  // NetBIOS session message header, set by finish
    out_u8(o.buf, 0xFF);
    out_bytes(o.buf, "SMB", 3);
    out_u8(o.buf, command);
    out_u32(o.buf, 0);  // status
    out_u8(o.buf, cli.protocol > PROTOCOL_CORE ? FLAG_CASELESS_PATHNAMES : 0);
    out_u16(o.buf, cli.protocol > PROTOCOL_CORE || cli.protocol == PROTOCOL_NONE
                       ? request_flags2(cli)
                       : 0);
    out_u16(o.buf, 0);  // pid high
    out_zeros(o.buf, 8);  // signature
    out_u16(o.buf, 0);  // reserved
    out_u16(o.buf, cli.tid);
    out_u16(o.buf, cli.pid);
    out_u16(o.buf, cli.vuid);
    out_u16(o.buf, 0);  // mid, set when sent
    // WordCount sits at buffer position 36, behind the 4-byte NetBIOS header and the 32-byte SMB
    // header. Positions are never 0 in a started message, so 0 in bcc and andx can mean "not there
    // yet".
    o.block = o.buf.size();
    o.bcc = 0;
    o.andx = 0;
    out_u8(o.buf, 0);  // WordCount
}

void smb_out_andx_words(smb_out& o) {
    // These must be the first two words of the block, where smb_next_andx looks for them. The
    // position is kept so that smb_out_next can fill in the command and offset; without this call
    // the block stays unlinked.
    o.andx = o.buf.size();
    out_u8(o.buf, SMB_NO_ANDX);
    out_u8(o.buf, 0);
    out_u16(o.buf, 0);
}

void smb_out_bytes(smb_out& o) {
    if (o.bcc != 0) return;
    // The count starts behind the WordCount byte: with the block at 36 and 41 bytes in the buffer,
    // 4 bytes are left, or 2 words. No words may be added after this call, because the count is
    // now fixed.
    size_t words = o.buf.size() - o.block - 1;
    if (words % 2) out_u8(o.buf, 0), ++words;  // a stray byte becomes half a word
    o.buf[o.block] = static_cast<uint8_t>(words / 2);
    o.bcc = o.buf.size();
    out_u16(o.buf, 0);
}

void smb_out_next(smb_out& o, uint8_t command) {
    // The old block must be closed before the size is taken, as closing may still append its
    // ByteCount and the new block starts behind that.
    close_block(o);
    size_t prev_andx = o.andx;
    size_t here = o.buf.size();
    if (prev_andx != 0) {
        o.buf[prev_andx] = command;
        // AndX offsets count from the SMB header, not from the NetBIOS header: a block at buffer
        // position 80 is linked as 76.
        set_le16(&o.buf[prev_andx + 2], static_cast<uint16_t>(here - 4));
    }
    o.block = here;
    o.bcc = 0;
    o.andx = 0;
    out_u8(o.buf, 0);
}

void smb_out_finish(smb_out& o) {
    close_block(o);
    nbt_put_header(o.buf.data(), NBT_SESSION_MESSAGE, o.buf.size() - 4);
    o.trailing = 0;
}

void smb_out_finish_trailing(smb_out& o, size_t trailing) {
    close_block(o);
    const size_t inside = o.buf.size() - (o.bcc + 2);
    // Unlike close_block, this lets the count wrap: 1 byte inside and 0x10000 trailing give a
    // ByteCount of 1. The full length is carried by the NetBIOS header below.
    set_le16(&o.buf[o.bcc], static_cast<uint16_t>((inside + trailing) & 0xFFFF));
    o.trailing = trailing;
    const size_t total = o.buf.size() - 4 + trailing;
    if (total > SMB_MAX_FRAME) {
        o.overflow = true;
        return;
    }
    nbt_put_header(o.buf.data(), NBT_SESSION_MESSAGE, total);
}

bool smb_out_string(smb_out& o, std::string_view s, bool unicode) {
    // The size is taken before the pad byte, so a string that cannot be converted leaves neither
    // the pad nor a partial text behind.
    size_t before = o.buf.size();
    if (unicode && (smb_out_offset(o) % 2)) out_u8(o.buf, 0);
    if (!try_push_wire_string(o.buf, s, unicode, true)) {
        o.buf.resize(before);
        return false;
    }
    return true;
}

void smb_out_align(smb_out& o, size_t align) {
    // Alignments 0 and 1 need no padding, and 0 must not reach the modulo below.
    if (align < 2) return;
    while (smb_out_offset(o) % align) out_u8(o.buf, 0);
}

void smb_out_flags2(smb_out& o, uint16_t set, uint16_t clear) {
    uint8_t* f = &o.buf[4 + SMB_OFF_FLAGS2];
    // A bit given in both set and clear ends up cleared. The header must already exist, so
    // smb_out_start comes first.
    set_le16(f, static_cast<uint16_t>((get_le16(f) | set) & ~clear));
}

// ---- Replies ----

bool smb_parse_header(const uint8_t* smb, size_t len, smb_hdr& h) {
    if (!smb || len < SMB_MIN_SIZE) return false;
    if (smb[0] != 0xFF || smb[1] != 'S' || smb[2] != 'M' || smb[3] != 'B') return false;
    h.command = smb[SMB_OFF_COMMAND];
    h.status = get_le32(smb + SMB_OFF_STATUS);
    // The same four status bytes are also read as a DOS error, with the class in the first byte
    // and the code in the last two: 01 00 02 00 is class 1, code 2.
    h.eclass = smb[SMB_OFF_STATUS];
    h.ecode = get_le16(smb + SMB_OFF_STATUS + 2);
    h.flags = smb[SMB_OFF_FLAGS];
    h.flags2 = get_le16(smb + SMB_OFF_FLAGS2);
    h.tid = get_le16(smb + SMB_OFF_TID);
    h.pid = get_le16(smb + SMB_OFF_PID);
    h.uid = get_le16(smb + SMB_OFF_UID);
    h.mid = get_le16(smb + SMB_OFF_MID);
    return true;
}

bool smb_parse_block(const uint8_t* smb, size_t len, size_t offset, uint8_t command, smb_block& b) {
    if (!smb || offset >= len) return false;
    size_t wct = smb[offset];
    size_t words_at = offset + 1;
    // With offset 32 and two words, the words start at 33, the ByteCount at 37 and the data at 39.
    size_t bcc_at = words_at + 2 * wct;
    if (bcc_at + 2 > len) return false;
    size_t bcc = get_le16(smb + bcc_at);
    size_t bytes_at = bcc_at + 2;
    // The check above ensures that bytes_at is at most len, so this subtraction cannot wrap. The
    // block is written only after all checks, so a failure leaves b as it was.
    if (bcc > len - bytes_at) return false;
    b.command = command;
    b.wct = static_cast<uint8_t>(wct);
    b.words = smb + words_at;
    b.bcc = static_cast<uint16_t>(bcc);
    b.bytes = smb + bytes_at;
    b.offset = offset;
    b.bytes_offset = bytes_at;
    return true;
}

bool smb_parse(const uint8_t* smb, size_t len, smb_reply& r) {
    r = smb_reply{};
    if (!smb_parse_header(smb, len, r.hdr)) return false;
    if (!smb_parse_block(smb, len, SMB_HDR_SIZE, r.hdr.command, r.first)) return false;
    r.smb = smb;
    r.len = len;
    return true;
}

andx_next smb_next_andx(const smb_reply& r, const smb_block& cur, smb_block& next) {
    // A block with fewer than two words has no room for a link and ends the chain. Any longer
    // block is read as if it began with one, so call this only for commands that have AndX words.
    if (cur.wct < 2) return andx_next::end;
    uint8_t cmd = cur.words[0];
    if (cmd == SMB_NO_ANDX) return andx_next::end;
    size_t off = get_le16(cur.words + 2);
    // Strictly forward, behind the current block's words and ByteCount: a
    // chain can neither loop nor overlap the words it came from.
    if (off < cur.bytes_offset) return andx_next::malformed;
    if (!smb_parse_block(r.smb, r.len, off, cmd, next)) return andx_next::malformed;
    return andx_next::next;
}

uint16_t smb_word(const smb_block& b, unsigned i) {
    if (!b.words || i >= b.wct) return 0;
    return get_le16(b.words + 2 * i);
}

uint32_t smb_dword(const smb_block& b, unsigned i) {
    // The index counts words, not dwords, and the value takes words i and i + 1: with three words,
    // 1 is the last usable index.
    if (!b.words || i + 1 >= b.wct) return 0;
    return get_le32(b.words + 2 * i);
}

byte_reader smb_words_reader(const smb_block& b) { return make_reader(b.words, 2u * b.wct); }
byte_reader smb_bytes_reader(const smb_block& b) { return make_reader(b.bytes, b.bcc); }

const uint8_t* smb_slice(const smb_reply& r, size_t offset, size_t count) {
    // Comparing count with the remaining length avoids a sum that could overflow. A count of 0 at
    // the very end is allowed and gives a non-null pointer.
    if (!r.smb || offset > r.len || count > r.len - offset) return nullptr;
    return r.smb + offset;
}

std::string smb_pull_string(const smb_reply& r, size_t offset, size_t end, bool unicode,
                            size_t* next) {
    if (end > r.len) end = r.len;
    // Unicode strings start at an even offset from the SMB header, so the pad byte is skipped
    // here.
    if (unicode && (offset % 2)) ++offset;
    if (!r.smb || offset >= end) {
        // With nothing to read, next becomes the clamped end, which can lie before the offset
        // passed in.
        if (next) *next = end;
        return std::string();
    }
    size_t used = 0;
    std::string s = pull_wire_string(r.smb + offset, end - offset, unicode, &used);
    // This keeps next from passing end, whatever length the conversion reports as used.
    if (used > end - offset) used = end - offset;
    if (next) *next = offset + used;
    return s;
}
