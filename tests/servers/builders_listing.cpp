/*
 * Reads the parameter, data and name parts out of TRANS and TRANS2 requests and builds the bytes
 * that listing replies carry: search entries, RAP tables with their strings, and DCE/RPC PDUs
 * around a share enumeration. The request helpers share req_word and req_slice, which give 0 or an
 * empty result for values outside the frame. The RPC builders start with rpc_header and end with
 * rpc_finish, which fills in the length. listing_responder picks a handler by command and leaves
 * other requests to its base session.
 */
#include "tests/servers/builders_listing.h"

namespace rovad_test {

namespace {

constexpr size_t H = SMB_HDR_OFFSET;

uint16_t le16(const bytes& b, size_t at) {
    return at + 2 <= b.size() ? static_cast<uint16_t>(b[at] | (b[at + 1] << 8)) : 0;
}
uint32_t le32(const bytes& b, size_t at) {
    return at + 4 <= b.size() ? static_cast<uint32_t>(le16(b, at) | (uint32_t{le16(b, at + 2)} << 16)) : 0;
}
// Overwrites four bytes that must already be in the buffer; it does not grow it.
void set32(bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// Aligns from the start of `b`, so a structure must be built in its own buffer for its padding to
// come out right.
void pad_to(bytes& b, size_t align) {
    while (b.size() % align) b.push_back(0);
}
void put_utf16_raw(bytes& b, const std::string& s) {
    for (unsigned char c : s) {
        b.push_back(c);
        b.push_back(0);
    }
}

// A request word (from the SMB header's word block); 0 past its end.
uint16_t req_word(const bytes& frame, unsigned i) {
    // 33 is the 32-byte header plus the word-count byte; the words start right behind it.
    if (!is_smb(frame) || frame.size() < H + 33) return 0;
    const unsigned wct = frame[H + 32];
    return i < wct ? le16(frame, H + 33 + 2 * i) : 0;
}

// Both arguments are word indexes, not values. The offset read there counts from the SMB header,
// hence the H; a range that runs past the frame gives an empty result, the same as a count of 0.
bytes req_slice(const bytes& frame, unsigned count_word, unsigned offset_word) {
    const size_t n = req_word(frame, count_word), off = req_word(frame, offset_word);
    if (H + off + n > frame.size()) return {};
    return bytes(frame.begin() + static_cast<long>(H + off), frame.begin() + static_cast<long>(H + off + n));
}

std::string ascii_of(const bytes& b, size_t at, bool unicode) {
    std::string s;
    if (unicode) {
        for (size_t i = at; i + 1 < b.size(); i += 2) {
            if (b[i] == 0 && b[i + 1] == 0) break;
            s.push_back(static_cast<char>(b[i]));
        }
    } else {
        for (size_t i = at; i < b.size() && b[i]; ++i) s.push_back(static_cast<char>(b[i]));
    }
    return s;
}

// Writes the 16-byte common header. 0x10 marks little-endian data, and the zero word after it is
// the fragment length, which rpc_finish sets.
void rpc_header(bytes& b, uint8_t ptype, uint8_t flags, uint32_t call_id) {
    put8(b, 5);
    put8(b, 0);
    put8(b, ptype);
    put8(b, flags);
    put32(b, 0x10);
    put16(b, 0);
    put16(b, 0);
    put32(b, call_id);
}
// Must come last: bytes added after it are not in the fragment length at offsets 8 and 9.
void rpc_finish(bytes& b) {
    b[8] = static_cast<uint8_t>(b.size());
    b[9] = static_cast<uint8_t>(b.size() >> 8);
}

// Writes maximum count, offset and actual count, then the characters. The counts are in characters
// and include the zero: "IPC$" gives 5, then 10 bytes of text, and 22 bytes are padded to 24 so
// that the next count is aligned.
void ndr_string(bytes& b, const std::string& s) {
    const uint32_t n = static_cast<uint32_t>(s.size() + 1);
    put32(b, n);
    put32(b, 0);
    put32(b, n);
    put_utf16_raw(b, s);
    put16(b, 0);
    pad_to(b, 4);
}

}  // namespace

// Words 9 and 10 are the parameter count and offset, words 11 and 12 those of the data; TRANS and
// TRANS2 requests share this layout.
bytes trans_request_params(const bytes& frame) { return req_slice(frame, 9, 10); }
bytes trans_request_data(const bytes& frame) { return req_slice(frame, 11, 12); }

std::string trans_request_name(const bytes& frame) {
    bytes data = smb_data(frame);
    const bool unicode = smb_flags2(frame) & FLAGS2_UNICODE;
    // The name starts the data bytes (after a pad byte in UCS-2 at an odd offset).
    if (!is_smb(frame) || frame.size() < H + 33) return {};
    // With 16 words the data starts at 32 + 1 + 32 + 2 = 67, which is odd, so a UCS-2 name begins
    // one byte later.
    const size_t data_at = 32 + 1 + 2 * frame[H + 32] + 2;
    size_t at = 0;
    if (unicode && data_at % 2) at = 1;
    return ascii_of(data, at, unicode);
}

// Check `valid` before using the fields: a short parameter block or another subcommand returns
// early with `sub` already set.
find_request parse_find_request(const bytes& frame) {
    find_request r;
    if (smb_command(frame) != SMB_COM_TRANSACTION2) return r;
    // Word 14 is the first setup word, which holds the TRANS2 subcommand.
    r.sub = req_word(frame, 14);
    bytes p = trans_request_params(frame);
    const bool unicode = smb_flags2(frame) & FLAGS2_UNICODE;
    // Both search forms have 12 fixed bytes before the name, though their fields lie in a
    // different order.
    if (p.size() < 12) return r;
    if (r.sub == 1) {
        r.attributes = le16(p, 0);
        r.max_count = le16(p, 2);
        r.flags = le16(p, 4);
        r.level = le16(p, 6);
        r.storage = le32(p, 8);
    } else if (r.sub == 2) {
        r.handle = le16(p, 0);
        r.max_count = le16(p, 2);
        r.level = le16(p, 4);
        r.resume_key = le32(p, 6);
        r.flags = le16(p, 10);
    } else {
        return r;
    }
    r.name = ascii_of(p, 12, unicode);
    r.valid = true;
    return r;
}

bytes find_first_params(uint16_t handle, uint16_t count, uint16_t eos) {
    bytes p;
    put16(p, handle);
    put16(p, count);
    put16(p, eos);
    put16(p, 0);
    put16(p, 0);
    return p;
}

// Unlike the first reply, this one has no handle, so the count comes first.
bytes find_next_params(uint16_t count, uint16_t eos) {
    bytes p;
    put16(p, count);
    put16(p, eos);
    put16(p, 0);
    put16(p, 0);
    return p;
}

bytes find_entries(uint16_t level, const std::vector<find_file>& files, bool unicode) {
    bytes b;
    for (size_t i = 0; i < files.size(); ++i) {
        const find_file& f = files[i];
        bytes name;
        if (unicode)
            put_utf16_raw(name, f.name);
        else
            name.assign(f.name.begin(), f.name.end());
        const size_t start = b.size();
        if (level == 260) {
            put32(b, 0);  // next entry, set below
            put32(b, static_cast<uint32_t>(i));
            for (int t = 0; t < 4; ++t) put64(b, f.nt_write);
            put64(b, f.size);
            put64(b, (f.size + 4095) & ~uint64_t(4095));
            put32(b, f.attr);
            // The name length is in bytes, so a UCS-2 name counts twice its characters; no
            // terminator follows the name at this level.
            put32(b, static_cast<uint32_t>(name.size()));
            put32(b, f.easize);
            put8(b, 0);
            put8(b, 0);
            b.insert(b.end(), 24, 0);
            b.insert(b.end(), name.begin(), name.end());
            // The distance to the next entry is known only after padding: 94 fixed bytes and a
            // 5-byte name make 99, padded to 104. The last entry gets neither padding nor an
            // offset.
            if (i + 1 < files.size()) {
                pad_to(b, 8);
                set32(b, start, static_cast<uint32_t>(b.size() - start));
            }
        } else {
            put32(b, static_cast<uint32_t>(i + 1));  // resume key
            for (int t = 0; t < 3; ++t) put32(b, f.dos_write);
            put32(b, static_cast<uint32_t>(f.size));
            put32(b, static_cast<uint32_t>((f.size + 4095) & ~uint64_t(4095)));
            put16(b, static_cast<uint16_t>(f.attr));
            if (level == 2) put32(b, f.easize);
            // Counts the name's bytes without the pad or the terminator.
            put8(b, static_cast<uint8_t>(name.size()));
            // The fixed part of a level 1 entry is 27 bytes, so the first UCS-2 name gets a pad
            // byte. Parity is taken from the start of this block. Level 2 gets no pad and a single
            // zero byte as terminator.
            if (level == 1 && unicode && (b.size() % 2)) put8(b, 0);
            b.insert(b.end(), name.begin(), name.end());
            put8(b, 0);
            if (level == 1 && unicode) put8(b, 0);
        }
    }
    return b;
}

bytes rap_params(uint16_t status, uint16_t converter, uint16_t count, uint16_t available) {
    bytes p;
    put16(p, status);
    put16(p, converter);
    put16(p, count);
    put16(p, available);
    return p;
}

bytes rap_share_data(const std::vector<rap_share_entry>& shares, uint16_t converter) {
    bytes b(20 * shares.size(), 0), strings;
    for (size_t i = 0; i < shares.size(); ++i) {
        const size_t e = 20 * i;
        // Stops at 12 characters so that byte 12 stays zero and ends the name; the type follows at
        // offset 14.
        for (size_t k = 0; k < shares[i].name.size() && k < 12; ++k) b[e + k] = static_cast<uint8_t>(shares[i].name[k]);
        b[e + 14] = static_cast<uint8_t>(shares[i].type);
        b[e + 15] = static_cast<uint8_t>(shares[i].type >> 8);
        // `b` keeps its full table size during the loop, so this points to where the comment will
        // land, plus the converter that the client subtracts: two shares and converter 256 put the
        // first comment at 256 + 40 = 296.
        set32(b, e + 16, static_cast<uint32_t>(converter + b.size() + strings.size()));
        put_ascii(strings, shares[i].comment);
    }
    b.insert(b.end(), strings.begin(), strings.end());
    return b;
}

bytes rap_job_data(const std::vector<rap_job_entry>& jobs, uint16_t converter) {
    // The table size is worked out up front because `b` is still growing when the string pointers
    // are written; each entry below must stay 28 bytes long.
    const size_t fixed = 28 * jobs.size();
    bytes b, strings;
    auto str = [&](const std::string& s) {
        // The position is taken before the string is appended, so it marks the string's first
        // byte.
        uint32_t at = static_cast<uint32_t>(converter + fixed + strings.size());
        put_ascii(strings, s);
        return at;
    };
    for (const auto& j : jobs) {
        put16(b, j.id);
        put16(b, 1);
        put32(b, str(j.user));
        put16(b, 1);
        put16(b, 0);
        put32(b, j.submitted);
        put32(b, j.size);
        put32(b, str(""));
        put32(b, str(j.document));
    }
    b.insert(b.end(), strings.begin(), strings.end());
    return b;
}

// The fields add up to 68 bytes, or 34 words. Single-byte fields leave the fid at the odd offset
// 5, so the block cannot be built from whole words.
bytes nt_create_reply(const bytes& request, uint16_t fid) {
    smb_header h = reply_header(request);
    bytes w;
    put8(w, 0xFF);
    put8(w, 0);
    put16(w, 0);
    put8(w, 0);    // oplock
    put16(w, fid);
    put32(w, 1);   // opened
    for (int i = 0; i < 4; ++i) put64(w, 0);
    put32(w, 0x80);
    put64(w, 4096);
    put64(w, 0);
    put16(w, 2);   // message-mode pipe
    put16(w, 0x05FF);
    put8(w, 0);
    return smb_message(h, w, {});
}

bytes rpc_bind_ack(uint32_t call_id, uint16_t result) {
    bytes b;
    rpc_header(b, 12, 0x03, call_id);
    put16(b, 4280);
    put16(b, 4280);
    put32(b, 0x1234);
    const std::string addr = "\\PIPE\\srvsvc";
    put16(b, static_cast<uint16_t>(addr.size() + 1));
    put_ascii(b, addr);
    // The secondary address has a variable length; padding from the start of the PDU puts the
    // result list at offset 40.
    pad_to(b, 4);
    put8(b, 1);
    put8(b, 0);
    put16(b, 0);
    put16(b, result);
    // A reason goes only with a refusal; an accepted bind (result 0) carries 0.
    put16(b, result ? 2 : 0);
    static const uint8_t ndr[16] = {0x04, 0x5d, 0x88, 0x8a, 0xeb, 0x1c, 0xc9, 0x11,
                                    0x9f, 0xe8, 0x08, 0x00, 0x2b, 0x10, 0x48, 0x60};
    b.insert(b.end(), ndr, ndr + 16);
    put32(b, 2);
    rpc_finish(b);
    return b;
}

// The default flags 0x03 mark a PDU that is both first and last fragment; pass 0x01 or 0x02 to
// send a stub in pieces.
bytes rpc_response(uint32_t call_id, const bytes& stub, uint8_t flags) {
    bytes b;
    rpc_header(b, 2, flags, call_id);
    put32(b, static_cast<uint32_t>(stub.size()));
    put16(b, 0);
    put8(b, 0);
    put8(b, 0);
    b.insert(b.end(), stub.begin(), stub.end());
    rpc_finish(b);
    return b;
}

bytes rpc_fault(uint32_t call_id, uint32_t status) {
    bytes b;
    rpc_header(b, 3, 0x03, call_id);
    put32(b, 0);
    put16(b, 0);
    put8(b, 0);
    put8(b, 0);
    put32(b, status);
    put32(b, 0);
    rpc_finish(b);
    return b;
}

// The call id is at bytes 12 to 15 of the PDU; replies must repeat it to match the call.
uint32_t rpc_call_id(const bytes& trans_request) { return le32(trans_request_data(trans_request), 12); }

uint8_t rpc_ptype(const bytes& trans_request) {
    bytes d = trans_request_data(trans_request);
    return d.size() > 2 ? d[2] : 0xFF;
}

bytes srvsvc_share_enum_stub(const std::vector<srvsvc_share>& shares, uint32_t werror) {
    bytes b;
    put32(b, 1);
    put32(b, 1);
    put32(b, 0x20000);
    put32(b, static_cast<uint32_t>(shares.size()));
    // No shares means a null array pointer, and then the array itself must be left out as well.
    put32(b, shares.empty() ? 0 : 0x20004);
    if (!shares.empty()) {
        put32(b, static_cast<uint32_t>(shares.size()));
        // Referent ids just have to be non-zero and distinct, so counting up by one is enough.
        uint32_t ref = 0x20008;
        for (const auto& s : shares) {
            put32(b, ref++);
            put32(b, s.type);
            put32(b, ref++);
        }
        // NDR puts the strings behind the whole array, name before comment for each share, in the
        // order of the pointers above. Writing them inside the first loop would break the layout.
        for (const auto& s : shares) {
            ndr_string(b, s.name);
            ndr_string(b, s.comment);
        }
    }
    put32(b, static_cast<uint32_t>(shares.size()));
    put32(b, 0x30000);
    put32(b, 0);
    put32(b, werror);
    return b;
}

bytes listing_responder::operator()(const bytes& request) const {
    // A pointer avoids copying the std::function, and lets one check below cover the four commands
    // that need a handler.
    const std::function<bytes(const bytes&)>* handler = nullptr;
    switch (smb_command(request)) {
    case SMB_COM_TRANSACTION2: handler = &trans2; break;
    case SMB_COM_TRANSACTION: handler = &trans; break;
    case SMB_COM_NT_CREATE_ANDX: handler = &create; break;
    case SMB_COM_READ_ANDX: handler = &read; break;
    case SMB_COM_CLOSE:
        // Close is the exception: without a handler it succeeds, so a test need not script it.
        if (close) return close(request);
        return smb_message(reply_header(request), {}, {});
    default: return base(request);
    }
    if (*handler) return (*handler)(request);
    return smb_error_reply(request, NT_STATUS_NOT_SUPPORTED);
}

}  // namespace rovad_test
