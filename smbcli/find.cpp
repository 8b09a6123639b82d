/*
 * Builds directory search requests and decodes what comes back from them. A search sends its first
 * request, takes the handle, count and end mark from the reply's parameter block, then walks the
 * data block entry by entry, moving on by each entry's `step`. Later requests pass the handle and
 * the name to continue from. The decoders keep no state between calls, so the position in the
 * block and the handle belong to the caller.
 */
#include "smbcli/find.h"

#include <cstring>
#include <string>
#include <vector>

#include "smbcli/charset.h"
#include "smbcli/cli_state.h"
#include "smbcli/smb_packet.h"
#include "smbcli/time.h"
#include "smbcli/trans.h"

bool cli_find_send(cli_state* cli, bool first, uint16_t handle, uint16_t attributes,
                   uint16_t level, std::string_view name) {
    if (!cli) return false;
    trans_request t;
    t.command = SMBtrans2;
    t.setup = {first ? TRANSACT2_FINDFIRST : TRANSACT2_FINDNEXT};
    t.max_param = 10;
    t.max_data = trans2_max_data(cli);
    std::vector<uint8_t>& p = t.param;
    // The two forms order their words differently, but both put 12 bytes in front of the name.
    // With the name capped at 1012 bytes the parameter block stays within 1024.
    if (first) {
        out_u16(p, attributes);
        out_u16(p, FIND_MAX_ENTRIES);
        out_u16(p, FIND_FLAGS);
        out_u16(p, level);
        out_u32(p, 0);  // search storage type
    } else {
        out_u16(p, handle);
        out_u16(p, FIND_MAX_ENTRIES);
        out_u16(p, level);
        out_u32(p, 0);  // resume key: the name below says where to go on
        out_u16(p, FIND_FLAGS);
    }
    size_t appended = 0;
    if (!try_push_wire_string(p, name, cli->unicode, true, &appended) || appended > FIND_NAME_MAX)
        return false;
    return cli_send_trans(cli, t);
}

bool find_parse_params(bool first, const uint8_t* param, size_t len, find_reply_params* out) {
    // The first reply has the search handle in front, which moves the count and the end mark back
    // by one word; a later reply does not repeat the handle, and `out->handle` is then left as it
    // was.
    if (!param || !out || len < (first ? 6u : 4u)) return false;
    if (first) {
        out->handle = get_le16(param);
        out->count = get_le16(param + 2);
        out->eos = get_le16(param + 4);
    } else {
        out->count = get_le16(param);
        out->eos = get_le16(param + 2);
    }
    return true;
}

namespace {

// The name of `n` bytes at p into the entry, cut to 260 bytes.
void take_name(find_entry* out, const uint8_t* p, size_t n, bool unicode, size_t* consumed) {
    std::string s = pull_wire_string(p, n, unicode, consumed);
    size_t keep = s.size() < sizeof out->name - 1 ? s.size() : sizeof out->name - 1;
    std::memcpy(out->name, s.data(), keep);
    // Clearing the whole tail terminates the name and leaves nothing of an earlier one when the
    // caller reuses the entry.
    std::memset(out->name + keep, 0, sizeof out->name - keep);
    out->name_len = keep;
}

// Level 1 and 2: the fields both share, behind the resume key.
void standard_fields(const uint8_t* e, int zone, find_entry* out) {
    out->ctime = make_unix_date2(e + 4, zone);
    out->atime = make_unix_date2(e + 8, zone);
    out->mtime = make_unix_date2(e + 12, zone);
    out->size = get_le32(e + 16);
    out->attr = e[24];
}

}  // namespace

bool find_decode_entry(uint16_t level, const uint8_t* block, size_t len, size_t pos,
                       bool unicode, int zone, find_entry* out) {
    if (!block || !out || pos >= len) return false;
    const uint8_t* e = block + pos;
    const size_t avail = len - pos;
    switch (level) {
    case SMB_FIND_INFO_STANDARD: {
        // 27 bytes are the resume key (4), three times (12), two sizes (8), the attributes (2) and
        // the name length (1).
        if (avail < 27) return false;
        standard_fields(e, zone, out);
        out->easize = 0xFFFFFFFF;
        const size_t l = e[26];
        size_t at = 27;
        // Parity is taken from the block's start, not the entry's: at pos 0 the name would begin
        // at 27 and moves to 28, while at pos 31 it would begin at 58 and stays.
        if (unicode && ((pos + at) % 2)) ++at;
        if (at + l > avail) return false;
        // At most L + 2 bytes (an even number in UCS-2), up to the first
        // zero among them, never past the block.
        size_t n = l + 2;
        if (unicode) n &= ~size_t(1);
        if (n > avail - at) n = avail - at;
        size_t used = 0;
        take_name(out, e + at, n, unicode, &used);
        // The extent follows the bytes really consumed, terminator included, because this layout
        // has no next-entry offset and the next entry starts right there.
        out->extent = static_cast<uint32_t>(at + used);
        out->step = out->extent;
        return true;
    }
    case SMB_FIND_EA_SIZE: {
        if (avail < 31) return false;
        standard_fields(e, zone, out);
        out->easize = get_le32(e + 26);
        size_t n = e[30];
        if (unicode) n &= ~size_t(1);
        // The name and the zero behind it.
        if (31 + n + 1 > avail) return false;
        take_name(out, e + 31, n, unicode, nullptr);
        // For a name of 8 bytes this is 31 + 8 + 1 = 40, a single zero byte being counted also
        // after a UCS-2 name.
        out->extent = static_cast<uint32_t>(31 + n + 1);
        out->step = out->extent;
        return true;
    }
    case SMB_FIND_FILE_BOTH_DIRECTORY_INFO: {
        if (avail < 94) return false;
        const uint32_t next = get_le32(e);
        out->atime = interpret_long_date(e + 16);
        out->mtime = interpret_long_date(e + 24);
        out->ctime = interpret_long_date(e + 32);
        out->size = get_le64(e + 40);
        out->attr = e[56];
        out->easize = get_le32(e + 64);
        const size_t l = get_le32(e + 60);
        // `avail` is at least 94 here, so the subtraction cannot wrap, whereas adding 94 to a
        // 32-bit length from the wire could where size_t is 32 bits.
        if (l > avail - 94) return false;
        take_name(out, e + 94, unicode ? l & ~size_t(1) : l, unicode, nullptr);
        out->extent = static_cast<uint32_t>(94 + l);
        // The server's offset is passed on unchecked and is 0 in the last entry, so a loop that
        // merely adds it would stop advancing.
        out->step = next;
        return true;
    }
    default: return false;
    }
}
