/*
 * Decodes file and path requests from raw SMB frames, builds the matching replies, and serves one
 * byte buffer as a file. The parsers read fields by word index through req_word, which yields 0
 * past the word block, and take strings or payload from the bytes behind it. file_responder joins
 * the two halves: fn() wraps answer(), which tries a registered handler first, then its own file
 * calls, then the session. One mutex guards the buffer and the handler table.
 */
#include "tests/servers/builders_files.h"

#include <algorithm>

namespace rovad_test {

namespace {

constexpr size_t H = SMB_HDR_OFFSET;

size_t word_count(const bytes& f) { return is_smb(f) && f.size() > H + SMB_HDR_SIZE ? f[H + SMB_HDR_SIZE] : 0; }

uint16_t get16(const bytes& b, size_t off) {
    return off + 2 <= b.size() ? static_cast<uint16_t>(b[off] | (b[off + 1] << 8)) : 0;
}

// The SMB offset of the first data byte of a frame.
size_t data_base(const bytes& f) { return SMB_HDR_SIZE + 1 + 2 * word_count(f) + 2; }

bool unicode_request(const bytes& f) { return (smb_flags2(f) & FLAGS2_UNICODE) != 0; }

// A string of the data bytes at index i (SMB offset base + i); advances i
// past its terminator. UTF-16 strings start at an even SMB offset and are
// read as ASCII (their low bytes).
std::string pull_string(const bytes& d, size_t base, bool unicode, size_t& i) {
    std::string s;
    if (unicode) {
        // Alignment counts from the SMB header, not from the data bytes: with 15 words the data
        // starts at 32 + 1 + 30 + 2 = 65, so a string at i = 0 has a pad byte to skip.
        if ((base + i) % 2) ++i;
        while (i + 1 < d.size()) {
            uint16_t c = static_cast<uint16_t>(d[i] | (d[i + 1] << 8));
            i += 2;
            if (c == 0) break;
            s.push_back(static_cast<char>(c & 0x7F));
        }
    } else {
        while (i < d.size()) {
            uint8_t c = d[i++];
            if (c == 0) break;
            s.push_back(static_cast<char>(c));
        }
    }
    return s;
}

// The two AndX words: 0xFF says no command follows. They make the first real field word 2 of the
// reply.
bytes andx_head() { return {0xFF, 0, 0, 0}; }

}  // namespace

uint16_t req_word(const bytes& request, size_t i) {
    if (i >= word_count(request)) return 0;
    return get16(request, H + SMB_HDR_SIZE + 1 + 2 * i);
}

// The low word comes first: words 0x5678, 0x1234 give 0x12345678.
uint32_t req_dword(const bytes& request, size_t i) {
    return static_cast<uint32_t>(req_word(request, i)) | (static_cast<uint32_t>(req_word(request, i + 1)) << 16);
}

bool parse_open(const bytes& r, open_request* out) {
    if (smb_command(r) != SMB_COM_OPEN_ANDX || word_count(r) < 15) return false;
    out->access = req_word(r, 3);
    out->search = req_word(r, 4);
    out->attributes = req_word(r, 5);
    out->function = req_word(r, 8);
    bytes d = smb_data(r);
    size_t i = 0;
    out->path = pull_string(d, data_base(r), unicode_request(r), i);
    return true;
}

// The 12-word form adds the upper half of a 64-bit offset in words 10 and 11; other word counts
// are refused before `out` is touched.
bool parse_read(const bytes& r, read_request* out) {
    const size_t wc = word_count(r);
    if (smb_command(r) != SMB_COM_READ_ANDX || (wc != 10 && wc != 12)) return false;
    out->fid = req_word(r, 2);
    out->offset = req_dword(r, 3);
    if (wc == 12) out->offset |= static_cast<uint64_t>(req_dword(r, 10)) << 32;
    // Word 7 holds the high 16 bits, so word 5 = 0 with word 7 = 1 asks for 65536 bytes.
    out->max_count = req_word(r, 5) | (static_cast<uint32_t>(req_word(r, 7)) << 16);
    return true;
}

// Takes the 12-word form or the 14-word form with a 64-bit offset. When the payload range fails
// its check, the fields before `data` have already been set, so use `out` only after true.
bool parse_write(const bytes& r, write_request* out) {
    const size_t wc = word_count(r);
    if (smb_command(r) != SMB_COM_WRITE_ANDX || (wc != 12 && wc != 14)) return false;
    out->fid = req_word(r, 2);
    out->offset = req_dword(r, 3);
    if (wc == 14) out->offset |= static_cast<uint64_t>(req_dword(r, 12)) << 32;
    out->mode = req_word(r, 7);
    const size_t len = req_word(r, 10) | (static_cast<size_t>(req_word(r, 9)) << 16);
    // DataOffset counts from the SMB header; H moves it to an index into the whole frame.
    const size_t at = H + req_word(r, 11);
    // The start is checked first so that the subtraction cannot wrap below zero.
    if (at > r.size() || len > r.size() - at) return false;
    out->data.assign(r.begin() + static_cast<long>(at), r.begin() + static_cast<long>(at + len));
    return true;
}

std::vector<std::string> request_paths(const bytes& r) {
    std::vector<std::string> out;
    bytes d = smb_data(r);
    const size_t base = data_base(r);
    size_t i = 0;
    // Stops at the first byte that is not 0x04, so a request without such strings gives an empty
    // list. The format byte is skipped before pull_string works out the alignment: with one
    // parameter word the data starts at 37 and the string at 38, without a pad.
    while (i < d.size() && d[i] == 0x04) {
        ++i;
        out.push_back(pull_string(d, base, unicode_request(r), i));
    }
    return out;
}

bool parse_setatr(const bytes& r, setatr_request* out) {
    if (smb_command(r) != SMB_COM_SET_INFORMATION || word_count(r) < 8) return false;
    out->attributes = req_word(r, 0);
    out->time = req_dword(r, 1);
    auto paths = request_paths(r);
    out->path = paths.empty() ? std::string() : paths.front();
    return true;
}

bytes open_andx_reply(const bytes& request, uint16_t fid, uint32_t size) {
    smb_header h = reply_header(request);
    bytes w = andx_head();
    put16(w, fid);
    put16(w, 0x20);  // attributes
    put32(w, 0);     // last write
    put32(w, size);
    // Keeps the low three bits of the requested access, the access mode without the sharing bits:
    // 0x0042 is granted as 2.
    put16(w, req_word(request, 3) & 0x7);  // granted access
    put16(w, 0);                            // disk file
    put16(w, 0);                            // state
    put16(w, 1);                            // action: opened
    put32(w, 0);
    put16(w, 0);
    return smb_message(h, w, {});
}

bytes read_andx_reply(const bytes& request, const bytes& data) {
    smb_header h = reply_header(request);
    bytes w = andx_head();
    put16(w, 0xFFFF);  // available
    put16(w, 0);
    put16(w, 0);
    // The length is split over two words: 70000 (0x11170) goes out as 0x1170 here and 1 in the
    // high word below.
    put16(w, static_cast<uint16_t>(data.size() & 0xFFFF));
    // 32 + 1 + 24 + 2 + 1 = 60; the 24 is the size of the 12 words built here, so a change in
    // their number must change this sum and the pad byte in `d`.
    put16(w, static_cast<uint16_t>(SMB_HDR_SIZE + 1 + 24 + 2 + 1));  // behind one pad byte
    put16(w, static_cast<uint16_t>(data.size() >> 16));
    for (int i = 0; i < 4; ++i) put16(w, 0);
    bytes d(1 + data.size(), 0);  // the pad byte, then the data
    std::copy(data.begin(), data.end(), d.begin() + 1);
    return smb_message(h, w, d);
}

bytes write_andx_reply(const bytes& request, uint32_t count) {
    smb_header h = reply_header(request);
    bytes w = andx_head();
    put16(w, static_cast<uint16_t>(count & 0xFFFF));
    put16(w, 0xFFFF);
    put16(w, static_cast<uint16_t>(count >> 16));
    put16(w, 0);
    return smb_message(h, w, {});
}

bytes empty_reply(const bytes& request) { return smb_message(reply_header(request), {}, {}); }

bytes getatr_reply(const bytes& request, uint16_t attributes, uint32_t utime, uint32_t size) {
    bytes w;
    put16(w, attributes);
    put32(w, utime);
    put32(w, size);
    for (int i = 0; i < 5; ++i) put16(w, 0);
    return smb_message(reply_header(request), w, {});
}

bytes getattre_reply(const bytes& request, dos_stamp create, dos_stamp access, dos_stamp write,
                     uint32_t size, uint16_t attributes) {
    bytes w;
    for (const dos_stamp& s : {create, access, write}) {
        put16(w, s.date);
        put16(w, s.time);
    }
    put32(w, size);
    // Allocation is the size rounded up to 4096: 1 gives 4096, 4096 stays, 0 stays 0.
    put32(w, (size + 4095) & ~4095u);
    put16(w, attributes);
    return smb_message(reply_header(request), w, {});
}

bytes file_all_info_block(const all_info& info, size_t len) {
    bytes b;
    put64(b, info.create);
    put64(b, info.access);
    put64(b, info.write);
    put64(b, info.change);
    put32(b, info.attributes);
    put32(b, 0);
    put64(b, (info.end_of_file + 4095) & ~uint64_t{4095});  // allocation
    put64(b, info.end_of_file);
    // The fields take 56 bytes. A larger `len` pads with zeros (100 adds 44); a smaller one cuts,
    // so 40 drops the allocation and the end of file.
    b.resize(std::max(b.size(), len));
    b.resize(len);
    return b;
}

uint64_t nt_time_of(int64_t unix_seconds, uint32_t hundred_ns) {
    // 11644473600 is the number of seconds from 1601 to 1970, and NT time counts 100 ns units, so
    // Unix time 0 becomes 116444736000000000.
    return static_cast<uint64_t>(unix_seconds + 11644473600LL) * 10000000ULL + hundred_ns;
}

file_responder::file_responder() = default;

void file_responder::set_content(bytes b) {
    std::lock_guard<std::mutex> lock(mu_);
    content_ = std::move(b);
}

// Returns a copy made under the lock, so the caller's bytes do not change while serving goes on.
bytes file_responder::content() const {
    std::lock_guard<std::mutex> lock(mu_);
    return content_;
}

void file_responder::on(uint8_t command, reply_fn fn) {
    std::lock_guard<std::mutex> lock(mu_);
    handlers_[command] = std::move(fn);
}

// The returned function holds a bare `this`, so the responder must outlive each copy of it.
reply_fn file_responder::fn() {
    return [this](const bytes& r) { return answer(r); };
}

bytes file_responder::answer(const bytes& r) {
    const int cmd = smb_command(r);
    reply_fn handler;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // A negative command skips the lookup; cast to a byte, -1 would find a handler registered
        // for 0xFF.
        auto it = cmd >= 0 ? handlers_.find(static_cast<uint8_t>(cmd)) : handlers_.end();
        if (it != handlers_.end()) handler = it->second;
    }
    // The handler is a copy and runs after the lock is released. Under the lock, a handler that
    // called content(), set_content() or on() would lock the same non-recursive mutex again.
    if (handler) return handler(r);
    switch (cmd) {
    case SMB_COM_OPEN_ANDX: {
        std::lock_guard<std::mutex> lock(mu_);
        return open_andx_reply(r, fid, static_cast<uint32_t>(content_.size()));
    }
    case SMB_COM_READ_ANDX: {
        read_request rq;
        if (!parse_read(r, &rq)) return smb_error_reply(r, NT_STATUS_NOT_SUPPORTED);
        std::lock_guard<std::mutex> lock(mu_);
        bytes out;
        // A read at or past the end is a success with no data; otherwise it is cut at the end: 10
        // bytes of content, offset 8 and a count of 100 give 2 bytes.
        if (rq.offset < content_.size()) {
            size_t n = std::min<size_t>(rq.max_count, content_.size() - rq.offset);
            out.assign(content_.begin() + static_cast<long>(rq.offset),
                       content_.begin() + static_cast<long>(rq.offset + n));
        }
        return read_andx_reply(r, out);
    }
    case SMB_COM_WRITE_ANDX: {
        write_request rq;
        if (!parse_write(r, &rq)) return smb_error_reply(r, NT_STATUS_NOT_SUPPORTED);
        std::lock_guard<std::mutex> lock(mu_);
        // A write past the end grows the buffer with zeros: 4 bytes at offset 10 of an empty file
        // leave 14 bytes, the first 10 zero.
        if (content_.size() < rq.offset + rq.data.size()) content_.resize(rq.offset + rq.data.size());
        std::copy(rq.data.begin(), rq.data.end(), content_.begin() + static_cast<long>(rq.offset));
        return write_andx_reply(r, static_cast<uint32_t>(rq.data.size()));
    }
    // These succeed without touching the buffer, so the content can still be read after a delete
    // or rename.
    case SMB_COM_CLOSE:
    case SMB_COM_CREATE_DIRECTORY:
    case SMB_COM_DELETE_DIRECTORY:
    case SMB_COM_DELETE:
    case SMB_COM_RENAME:
    case SMB_COM_SET_INFORMATION:
        return empty_reply(r);
    default:
        return session(r);
    }
}

}  // namespace rovad_test
