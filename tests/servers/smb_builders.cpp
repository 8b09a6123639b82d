/*
 * Turns C++ values into wire-ready NetBIOS session frames and SMB1 messages, and takes received
 * frames apart again. A typical reply starts from the request: reply_header copies its identifying
 * fields, the specific builder fills a block of parameter words and a block of data bytes,
 * smb_message joins them behind the 32-byte header, and nb_frame adds the length prefix. The
 * parsers work on the same whole frames, so SMB offsets are shifted by the 4-byte prefix
 * throughout. Malformed input makes a parser return false, zero, -1 or an empty result, while
 * block sizes that a length field cannot hold make the framing functions throw. Nothing is kept
 * between calls; only the socket helpers read_frame and write_all do I/O.
 */
#include "tests/servers/smb_builders.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace rovad_test {

// ---------------------------------------------------------------- NetBIOS

bytes nb_frame(uint8_t type, const bytes& payload) {
    // The length field has 17 bits: one in the second byte, sixteen in the next two, high byte
    // first. A payload of 70000 bytes (0x11170) gives the header bytes type, 01, 11, 70.
    if (payload.size() > 0x1FFFF) throw std::length_error("NetBIOS frame too long");
    bytes f;
    f.reserve(payload.size() + 4);
    f.push_back(type);
    f.push_back(static_cast<uint8_t>((payload.size() >> 16) & 0x01));
    f.push_back(static_cast<uint8_t>((payload.size() >> 8) & 0xFF));
    f.push_back(static_cast<uint8_t>(payload.size() & 0xFF));
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

bytes nb_positive_response() { return nb_frame(NB_POSITIVE_RESPONSE, {}); }

// The payload is the single error byte, so the frame is 5 bytes long.
bytes nb_negative_response(uint8_t error) { return nb_frame(NB_NEGATIVE_RESPONSE, {error}); }

// The 6-byte payload is the address followed by the port, both in network order; port 445 (0x01BD)
// is sent as 01 BD. Throws when `ip` is not a dotted IPv4 address.
bytes nb_retarget_response(const std::string& ip, uint16_t port) {
    in_addr a{};
    if (inet_pton(AF_INET, ip.c_str(), &a) != 1) throw std::invalid_argument("bad IPv4 address " + ip);
    bytes p(6);
    std::memcpy(p.data(), &a.s_addr, 4);  // network order already
    p[4] = static_cast<uint8_t>(port >> 8);
    p[5] = static_cast<uint8_t>(port & 0xFF);
    return nb_frame(NB_RETARGET_RESPONSE, p);
}

bytes nb_keepalive() { return nb_frame(NB_KEEPALIVE, {}); }

// Splits each of the 16 bytes into two nibbles and sends each as a letter from 'A' to 'P'. 'H'
// (0x48) becomes "EI" and a padding space (0x20) becomes "CA". The case of the name is kept, so a
// caller that needs upper case must pass it.
bytes nb_encode_name(const std::string& name, uint8_t type) {
    // Longer names are cut to 15 characters so that the type byte always lands in position 16.
    std::string n = name.substr(0, 15);
    n.resize(15, ' ');
    n.push_back(static_cast<char>(type));
    bytes out;
    out.push_back(32);
    for (unsigned char c : n) {
        out.push_back(static_cast<uint8_t>('A' + (c >> 4)));
        out.push_back(static_cast<uint8_t>('A' + (c & 0x0F)));
    }
    out.push_back(0);  // empty scope
    return out;
}

bytes nb_session_request(const std::string& called, const std::string& calling, uint8_t called_type,
                         uint8_t calling_type) {
    bytes p = nb_encode_name(called, called_type);
    bytes c = nb_encode_name(calling, calling_type);
    p.insert(p.end(), c.begin(), c.end());
    return nb_frame(NB_SESSION_REQUEST, p);
}

// The outputs are written only on success, but `off` may already have moved past the 32 letters
// when the scope turns out to be malformed. Callers should not go on from `off` after a false
// return.
bool nb_decode_name(const bytes& f, size_t& off, std::string* name, uint8_t* type) {
    // 33 is the length byte plus the 32 letters. The zero byte that ends the scope is checked
    // separately below.
    if (off >= f.size() || f[off] != 32 || off + 33 > f.size()) return false;
    std::string raw;
    for (size_t i = 0; i < 16; ++i) {
        uint8_t hi = f[off + 1 + 2 * i], lo = f[off + 2 + 2 * i];
        // Also guarantees that both differences in the next line fit in a nibble: "EI" gives 4 and
        // 8, hence 0x48.
        if (hi < 'A' || hi > 'P' || lo < 'A' || lo > 'P') return false;
        raw.push_back(static_cast<char>(((hi - 'A') << 4) | (lo - 'A')));
    }
    off += 33;
    // Scope labels.
    while (off < f.size() && f[off] != 0) {
        size_t len = f[off];
        // A label has at most 63 bytes; larger length bytes, which include compression pointers
        // (0xC0 and up), are refused.
        if (len > 63 || off + 1 + len > f.size()) return false;
        off += 1 + len;
    }
    // The scope ran to the end of the frame without its closing zero byte.
    if (off >= f.size()) return false;
    ++off;
    *type = static_cast<uint8_t>(raw[15]);
    // Drops the type byte first, so that a type of 0x20 is not taken for one more padding space.
    raw.resize(15);
    while (!raw.empty() && raw.back() == ' ') raw.pop_back();
    *name = raw;
    return true;
}

// Decodes into a local copy and assigns it at the end, so `out` is unchanged on failure. Bytes
// after the calling name are ignored.
bool parse_session_request(const bytes& frame, nb_session_names* out) {
    if (frame.size() < 4 || frame[0] != NB_SESSION_REQUEST) return false;
    size_t off = 4;
    nb_session_names n;
    if (!nb_decode_name(frame, off, &n.called, &n.called_type)) return false;
    // Starts where the first decode left `off`, right after the called name's closing zero byte.
    if (!nb_decode_name(frame, off, &n.calling, &n.calling_type)) return false;
    *out = n;
    return true;
}

namespace {

// Loops until exactly `n` bytes have arrived, since a stream socket may hand over a frame in
// pieces. The time-out covers each wait for more data, not the whole read, so a peer that sends
// slowly can take longer than `timeout_ms` in total.
bool read_exact(int fd, uint8_t* buf, size_t n, int timeout_ms) {
    size_t got = 0;
    while (got < n) {
        if (timeout_ms >= 0) {
            pollfd p{fd, POLLIN, 0};
            int r = poll(&p, 1, timeout_ms);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
        }
        ssize_t k = recv(fd, buf + got, n - got, 0);
        if (k < 0 && errno == EINTR) continue;
        // Zero means the peer closed its side; bytes already read for this call do not count as
        // success.
        if (k <= 0) return false;
        got += static_cast<size_t>(k);
    }
    return true;
}

}  // namespace

// Returns frames of any type, keepalives included. After a failure `frame` is untouched, but part
// of the frame may have been consumed, so the stream is no longer known to be at a frame boundary.
bool read_frame(int fd, bytes* frame, int timeout_ms) {
    uint8_t hdr[4];
    if (!read_exact(fd, hdr, 4, timeout_ms)) return false;
    // Takes the same 17 bits that nb_frame writes, which bounds the payload at 131071 bytes; the
    // other bits of the second byte are ignored.
    size_t len = (static_cast<size_t>(hdr[1] & 0x01) << 16) | (static_cast<size_t>(hdr[2]) << 8) | hdr[3];
    bytes f(hdr, hdr + 4);
    f.resize(4 + len);
    if (len > 0 && !read_exact(fd, f.data() + 4, len, timeout_ms)) return false;
    *frame = std::move(f);
    return true;
}

// Continues after short sends until everything is handed to the kernel. On false, part of the data
// may already have gone out.
bool write_all(int fd, const bytes& data) {
    size_t off = 0;
    while (off < data.size()) {
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE
        // and by default end the test process; with it, send fails with EPIPE.
        ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// ---------------------------------------------------------------- SMB1 parsing

namespace {

// Reads little-endian and gives 0 when the field does not lie wholly inside the buffer, so callers
// that must tell a missing field from a zero one have to check the size themselves.
uint16_t get16(const bytes& b, size_t off) {
    return off + 2 <= b.size() ? static_cast<uint16_t>(b[off] | (b[off + 1] << 8)) : 0;
}
uint32_t get32(const bytes& b, size_t off) {
    return off + 4 <= b.size() ? static_cast<uint32_t>(get16(b, off)) | (static_cast<uint32_t>(get16(b, off + 2)) << 16)
                               : 0;
}

constexpr size_t H = SMB_HDR_OFFSET;

}  // namespace

bool is_smb(const bytes& f) {
    return f.size() >= H + SMB_HDR_SIZE && f[0] == NB_SESSION_MESSAGE && f[H] == 0xFF && f[H + 1] == 'S' &&
           f[H + 2] == 'M' && f[H + 3] == 'B';
}

// The fields sit at fixed places after the 4-byte magic: command at 4, status at 5, flags at 9,
// flags2 at 10, the high PID half at 12, then TID, PID, UID and MID from 24. Apart from the
// command's -1, a foreign frame reads as 0, the same as a real zero.
int smb_command(const bytes& f) { return is_smb(f) ? f[H + 4] : -1; }
uint32_t smb_status(const bytes& f) { return is_smb(f) ? get32(f, H + 5) : 0; }
uint8_t smb_flags(const bytes& f) { return is_smb(f) ? f[H + 9] : 0; }
uint16_t smb_flags2(const bytes& f) { return is_smb(f) ? get16(f, H + 10) : 0; }
uint16_t smb_tid(const bytes& f) { return is_smb(f) ? get16(f, H + 24) : 0; }
uint16_t smb_pid(const bytes& f) { return is_smb(f) ? get16(f, H + 26) : 0; }
uint16_t smb_uid(const bytes& f) { return is_smb(f) ? get16(f, H + 28) : 0; }
uint16_t smb_mid(const bytes& f) { return is_smb(f) ? get16(f, H + 30) : 0; }

// The count byte after the header counts 16-bit words, so the block returned has twice that many
// bytes. An empty result can mean either no words or a bad frame.
bytes smb_words(const bytes& f) {
    if (!is_smb(f) || f.size() < H + SMB_HDR_SIZE + 1) return {};
    size_t wc = f[H + SMB_HDR_SIZE];
    size_t start = H + SMB_HDR_SIZE + 1;
    if (start + 2 * wc > f.size()) return {};
    return bytes(f.begin() + static_cast<long>(start), f.begin() + static_cast<long>(start + 2 * wc));
}

bytes smb_data(const bytes& f) {
    if (!is_smb(f) || f.size() < H + SMB_HDR_SIZE + 1) return {};
    size_t wc = f[H + SMB_HDR_SIZE];
    // The byte count follows the words, so its place depends on the word count: with 17 words it
    // is at 4 + 32 + 1 + 34 = 71 in the frame.
    size_t bc_off = H + SMB_HDR_SIZE + 1 + 2 * wc;
    if (bc_off + 2 > f.size()) return {};
    size_t bc = get16(f, bc_off);
    if (bc_off + 2 + bc > f.size()) return {};
    return bytes(f.begin() + static_cast<long>(bc_off + 2), f.begin() + static_cast<long>(bc_off + 2 + bc));
}

// Each entry is a 0x02 byte and a zero-terminated string. Parsing stops at the first entry that
// breaks this form and keeps those before it, so positions in the result match the dialect indexes
// a reply refers to.
std::vector<std::string> negotiate_dialects(const bytes& f) {
    std::vector<std::string> out;
    if (smb_command(f) != SMB_COM_NEGOTIATE) return out;
    bytes d = smb_data(f);
    size_t i = 0;
    while (i < d.size()) {
        if (d[i] != 0x02) break;  // buffer format: dialect string
        size_t j = i + 1;
        while (j < d.size() && d[j] != 0) ++j;
        if (j >= d.size()) break;  // unterminated
        out.emplace_back(reinterpret_cast<const char*>(d.data() + i + 1), j - i - 1);
        i = j + 1;
    }
    return out;
}

// ---------------------------------------------------------------- SMB1 building

void put8(bytes& b, uint8_t v) { b.push_back(v); }
void put16(bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v & 0xFF));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(bytes& b, uint32_t v) {
    put16(b, static_cast<uint16_t>(v & 0xFFFF));
    put16(b, static_cast<uint16_t>(v >> 16));
}
void put64(bytes& b, uint64_t v) {
    put32(b, static_cast<uint32_t>(v & 0xFFFFFFFFu));
    put32(b, static_cast<uint32_t>(v >> 32));
}
void put_ascii(bytes& b, const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
}
// Widens each byte to one 16-bit unit, so 'A' becomes 41 00. The unsigned loop variable keeps
// bytes above 0x7F from being sign-extended.
void put_utf16(bytes& b, const std::string& s) {
    for (unsigned char c : s) put16(b, c);
    put16(b, 0);
}

// Status stays at success and flags at the reply default; builders override what they need. A
// request that is not SMB gives command 0 and zero IDs instead of an error.
smb_header reply_header(const bytes& request) {
    smb_header h;
    h.command = static_cast<uint8_t>(smb_command(request) < 0 ? 0 : smb_command(request));
    h.flags2 = smb_flags2(request) &
               (FLAGS2_LONG_NAMES | FLAGS2_EAS | FLAGS2_EXTENDED_SECURITY | FLAGS2_NT_STATUS | FLAGS2_UNICODE);
    h.tid = smb_tid(request);
    h.pid = smb_pid(request);
    h.uid = smb_uid(request);
    h.mid = smb_mid(request);
    // Needs its own check because get16 only tests the buffer size and would read from a foreign
    // frame that is long enough.
    if (is_smb(request)) h.pid_high = get16(request, H + 12);
    return h;
}

bytes smb_message(const smb_header& h, const bytes& words, const bytes& data) {
    // The word count is one byte, so 255 words (510 bytes) is the limit; an odd size could not be
    // expressed in words at all.
    if (words.size() % 2 != 0 || words.size() > 510) throw std::invalid_argument("bad SMB word block");
    // The byte count has 16 bits. With both limits kept, the message is at most 66080 bytes, well
    // within what nb_frame accepts.
    if (data.size() > 0xFFFF) throw std::invalid_argument("SMB data too long");
    bytes m;
    m.insert(m.end(), {0xFF, 'S', 'M', 'B'});
    put8(m, h.command);
    put32(m, h.status);
    put8(m, h.flags);
    put16(m, h.flags2);
    put16(m, h.pid_high);
    m.insert(m.end(), h.signature, h.signature + 8);
    put16(m, 0);  // reserved
    put16(m, h.tid);
    put16(m, h.pid);
    put16(m, h.uid);
    put16(m, h.mid);
    put8(m, static_cast<uint8_t>(words.size() / 2));
    m.insert(m.end(), words.begin(), words.end());
    put16(m, static_cast<uint16_t>(data.size()));
    m.insert(m.end(), data.begin(), data.end());
    return nb_frame(NB_SESSION_MESSAGE, m);
}

bytes smb_request(uint8_t command, const bytes& words, const bytes& data, uint16_t flags2, uint16_t mid) {
    smb_header h;
    h.command = command;
    // The default reply flags (0x98) without the 0x80 bit that marks a reply.
    h.flags = 0x18;
    h.flags2 = flags2;
    h.pid = static_cast<uint16_t>(getpid() & 0xFFFF);
    h.mid = mid;
    return smb_message(h, words, data);
}

// Works on the bytes present and has nb_frame write a new length, while the counts inside the
// message stay as they were. A `smb_len` beyond the end cuts nothing.
bytes truncate_smb(const bytes& frame, size_t smb_len) {
    if (frame.size() < 4) return frame;
    size_t have = frame.size() - 4;
    bytes payload(frame.begin() + 4, frame.begin() + 4 + static_cast<long>(std::min(have, smb_len)));
    return nb_frame(frame[0], payload);
}

bytes negotiate_request(const std::vector<std::string>& dialects, uint16_t flags2) {
    bytes data;
    for (const auto& d : dialects) {
        data.push_back(0x02);
        put_ascii(data, d);
    }
    return smb_request(SMB_COM_NEGOTIATE, {}, data, flags2);
}

namespace {

// The order of `wanted` decides, not the order of the request. If "LANMAN1.0" is offered at 0 and
// "LANMAN2.1" at 1, a list that names "LANMAN2.1" first gives 1.
int find_dialect(const bytes& request, const std::vector<std::string>& wanted) {
    auto offered = negotiate_dialects(request);
    for (const auto& w : wanted)
        for (size_t i = 0; i < offered.size(); ++i)
            if (offered[i] == w) return static_cast<int>(i);
    return 0xFFFF;
}

// NT time counts 100 ns units from 1601; 11644473600 is the number of seconds from then to the
// Unix epoch.
uint64_t nt_time_now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return (static_cast<uint64_t>(ts.tv_sec) + 11644473600ull) * 10000000ull +
           static_cast<uint64_t>(ts.tv_nsec) / 100;
}

// Appends a string in the reply's encoding; Unicode strings start at an
// even offset from the SMB header (`base` = SMB offset of data[0]).
void put_string(bytes& data, size_t base, bool unicode, const std::string& s) {
    if (unicode) {
        // With three words the data starts at SMB offset 32 + 1 + 6 + 2 = 41, which is odd, so a
        // string placed first gets one pad byte and starts at 42.
        if ((base + data.size()) % 2 != 0) data.push_back(0);
        put_utf16(data, s);
    } else {
        put_ascii(data, s);
    }
}

// SMB offset of the first data byte for a reply with `wc` words.
size_t data_base(size_t wc) { return SMB_HDR_SIZE + 1 + 2 * wc + 2; }

}  // namespace

bytes negotiate_nt1_reply(const bytes& request, const nt1_negotiate& p) {
    smb_header h = reply_header(request);
    h.command = SMB_COM_NEGOTIATE;
    uint32_t caps = p.capabilities | (p.extended_security ? CAP_EXTENDED_SECURITY : 0);
    const bool unicode = (caps & CAP_UNICODE) != 0;
    // Built from what this reply offers, not from the request's bits that reply_header kept, so
    // the string encoding below and the Unicode flag cannot disagree.
    h.flags2 = FLAGS2_LONG_NAMES | (unicode ? FLAGS2_UNICODE : 0) | ((caps & CAP_STATUS32) ? FLAGS2_NT_STATUS : 0) |
               (p.extended_security ? FLAGS2_EXTENDED_SECURITY : 0);
    int index = p.dialect_index >= 0 ? p.dialect_index : find_dialect(request, {"NT LM 0.12"});
    bytes w;
    put16(w, static_cast<uint16_t>(index));
    put8(w, p.security_mode);
    put16(w, p.max_mpx);
    put16(w, p.max_vcs);
    put32(w, p.max_buffer);
    put32(w, p.max_raw);
    put32(w, p.session_key);
    put32(w, caps);
    put64(w, p.system_time ? p.system_time : nt_time_now());
    put16(w, static_cast<uint16_t>(p.time_zone));
    // This byte is the challenge length. In the extended form it is 0, because the data then holds
    // the GUID and the blob instead of a challenge.
    put8(w, static_cast<uint8_t>(p.extended_security ? 0 : p.challenge.size()));
    // 34 bytes: 17 words.
    bytes d;
    if (p.extended_security) {
        d.insert(d.end(), p.guid.begin(), p.guid.end());
        d.insert(d.end(), p.security_blob.begin(), p.security_blob.end());
    } else {
        d.insert(d.end(), p.challenge.begin(), p.challenge.end());
        // Strings of the negotiate reply are not aligned.
        if (unicode) put_utf16(d, p.domain); else put_ascii(d, p.domain);
        if (!p.server.empty()) {
            if (unicode) put_utf16(d, p.server); else put_ascii(d, p.server);
        }
    }
    return smb_message(h, w, d);
}

bytes negotiate_lanman_reply(const bytes& request, const lanman_negotiate& p) {
    smb_header h = reply_header(request);
    h.command = SMB_COM_NEGOTIATE;
    h.flags2 = FLAGS2_LONG_NAMES;
    int index = p.dialect_index >= 0
                    ? p.dialect_index
                    : find_dialect(request, {"LANMAN2.1", "LM1.2X002", "DOS LM1.2X002", "LANMAN1.0",
                                             "DOS LANMAN2.1", "Samba"});
    time_t utc = p.server_time ? static_cast<time_t>(p.server_time) : time(nullptr);
    // `time_zone` counts minutes west of UTC, so it is subtracted: 60 puts the local time one hour
    // behind UTC.
    time_t local = utc - static_cast<time_t>(p.time_zone) * 60;
    tm t{};
    // The zone offset is already applied, so the UTC conversion is the right one; localtime_r
    // would add the host's own zone on top.
    gmtime_r(&local, &t);
    // DOS time packs hours, minutes and two-second units: 13:45:30 becomes 13, 45 and 15, or
    // 0x6DAF. An odd second is rounded down.
    uint16_t dos_time = static_cast<uint16_t>((t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec / 2));
    // DOS years count from 1980 and tm_year from 1900, hence the 80; tm_mon starts at 0 and the
    // DOS month at 1. 5 March 2024 packs 44, 3 and 5 into 0x5865.
    uint16_t dos_date = static_cast<uint16_t>(((t.tm_year - 80) << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday);
    bytes w;
    put16(w, static_cast<uint16_t>(index));
    put16(w, p.security_mode);
    put16(w, p.max_buffer);
    put16(w, p.max_mpx);
    put16(w, p.max_vcs);
    put16(w, p.raw_mode);
    put32(w, p.session_key);
    put16(w, dos_time);
    put16(w, dos_date);
    put16(w, static_cast<uint16_t>(p.time_zone));
    put16(w, static_cast<uint16_t>(p.challenge.size()));
    put16(w, 0);  // reserved
    bytes d(p.challenge.begin(), p.challenge.end());
    put_ascii(d, p.domain);
    return smb_message(h, w, d);
}

bytes negotiate_core_reply(const bytes& request, int dialect_index) {
    smb_header h = reply_header(request);
    h.command = SMB_COM_NEGOTIATE;
    h.flags2 = 0;
    bytes w;
    put16(w, static_cast<uint16_t>(dialect_index >= 0 ? dialect_index
                                                      : find_dialect(request, {"PC NETWORK PROGRAM 1.0"})));
    return smb_message(h, w, {});
}

// 0xFFFF is not negative, so it is used as the index as it stands and the request's dialects are
// not searched.
bytes negotiate_no_dialect_reply(const bytes& request) { return negotiate_core_reply(request, 0xFFFF); }

bytes negotiate_truncated_reply(const bytes& request) {
    // Keeps 32 + 1 + 10 = 43 bytes of SMB message. The word count still says 17, while the NetBIOS
    // length matches the shortened payload, so a client reads a whole frame and meets the damage
    // only when it parses the words.
    return truncate_smb(negotiate_nt1_reply(request), SMB_HDR_SIZE + 1 + 10);
}

bytes session_setup_reply(const bytes& request, const session_setup& s) {
    smb_header h = reply_header(request);
    h.command = SMB_COM_SESSION_SETUP_ANDX;
    h.status = s.status;
    // Set even if the request did not have it, because `status` is always an NT status here.
    h.flags2 |= FLAGS2_NT_STATUS;
    h.uid = s.uid;
    if (s.status != NT_STATUS_OK && s.status != NT_STATUS_MORE_PROCESSING_REQUIRED) {
        // No session was granted, so the UID goes back to the one the request carried.
        h.uid = smb_uid(request);
        return smb_message(h, {}, {});
    }
    const bool unicode = (h.flags2 & FLAGS2_UNICODE) != 0;
    bytes w;
    put8(w, 0xFF);  // no further command
    put8(w, 0);
    put16(w, 0);
    put16(w, s.action);
    if (s.extended) put16(w, static_cast<uint16_t>(s.security_blob.size()));
    bytes d;
    // Must come after the last word is added: the blob length word moves the data from offset 41
    // to 43, and the alignment of the strings is computed from this.
    const size_t base = data_base(w.size() / 2);
    if (s.extended) d.insert(d.end(), s.security_blob.begin(), s.security_blob.end());
    put_string(d, base, unicode, s.native_os);
    put_string(d, base, unicode, s.native_lm);
    if (!s.extended) put_string(d, base, unicode, s.domain);
    return smb_message(h, w, d);
}

bytes tree_connect_reply(const bytes& request, const tree_connect& t) {
    smb_header h = reply_header(request);
    h.command = SMB_COM_TREE_CONNECT_ANDX;
    h.status = t.status;
    h.flags2 |= FLAGS2_NT_STATUS;
    if (t.status != NT_STATUS_OK) return smb_message(h, {}, {});
    h.tid = t.tid;
    bytes w;
    put8(w, 0xFF);
    put8(w, 0);
    put16(w, 0);
    put16(w, t.optional_support);
    // Three words are in place already; these two 32-bit masks add four more. Any `word_count`
    // other than 7 gives the 3-word form.
    if (t.word_count == 7) {
        put32(w, 0x001F01FF);  // maximal share access
        put32(w, 0x001F01FF);  // guest maximal share access
    }
    bytes d;
    put_ascii(d, t.service);  // the service text is always OEM
    // The service text comes first and shifts the alignment. With three words, "A:" ends at offset
    // 44 and needs no pad, while "IPC" ends at 45, so a Unicode file system name gets one.
    if (!t.service_only) put_string(d, data_base(w.size() / 2), (h.flags2 & FLAGS2_UNICODE) != 0, t.native_fs);
    return smb_message(h, w, d);
}

bytes smb_error_reply(const bytes& request, uint32_t nt_status) {
    smb_header h = reply_header(request);
    h.status = nt_status;
    h.flags2 |= FLAGS2_NT_STATUS;
    return smb_message(h, {}, {});
}

bytes smb_dos_error_reply(const bytes& request, uint8_t error_class, uint16_t error_code) {
    smb_header h = reply_header(request);
    // The class goes in the low byte and the code in the high word: class 2 with code 5 is
    // 0x00050002.
    h.status = static_cast<uint32_t>(error_class) | (static_cast<uint32_t>(error_code) << 16);
    // This flag tells the client how to read the status field; left set, the class and code would
    // be taken for an NT status.
    h.flags2 &= static_cast<uint16_t>(~FLAGS2_NT_STATUS);
    return smb_message(h, {}, {});
}

bytes trans_reply(const bytes& request, const bytes& params, const bytes& data, uint32_t status,
                  bool dos) {
    smb_header h = reply_header(request);
    h.status = status;
    if (dos)
        h.flags2 &= static_cast<uint16_t>(~FLAGS2_NT_STATUS);
    else
        h.flags2 |= FLAGS2_NT_STATUS;
    // Header, WordCount, 10 words, ByteCount: the bytes start at 55.
    const size_t bytes_at = SMB_HDR_SIZE + 1 + 20 + 2;
    // Rounds 55 up to 56, so one pad byte precedes the parameters. With 10 parameter bytes the
    // data offset below is 56 + 10 rounded up to 68.
    const size_t poff = (bytes_at + 3) & ~size_t(3);
    const size_t doff = (poff + params.size() + 3) & ~size_t(3);
    bytes w;
    // Total counts come first, then the counts of this part further down. They are equal, and both
    // displacements are 0, because everything is sent in one message.
    put16(w, static_cast<uint16_t>(params.size()));
    put16(w, static_cast<uint16_t>(data.size()));
    put16(w, 0);
    put16(w, static_cast<uint16_t>(params.size()));
    put16(w, static_cast<uint16_t>(poff));
    put16(w, 0);
    put16(w, static_cast<uint16_t>(data.size()));
    put16(w, static_cast<uint16_t>(doff));
    put16(w, 0);
    put8(w, 0);  // no setup words
    put8(w, 0);
    // The block begins at offset 55, so offsets become positions by subtracting `bytes_at`.
    // Filling with zeros first supplies the pad bytes before the parameters and the data.
    bytes d(doff - bytes_at + data.size(), 0);
    std::copy(params.begin(), params.end(), d.begin() + static_cast<long>(poff - bytes_at));
    std::copy(data.begin(), data.end(), d.begin() + static_cast<long>(doff - bytes_at));
    return smb_message(h, w, d);
}

// All checks come before the first write to `out`, so a false return leaves it unchanged.
bool parse_trans2(const bytes& frame, trans2_request* out) {
    if (smb_command(frame) != SMB_COM_TRANSACTION2) return false;
    const bytes w = smb_words(frame);
    if (w.size() < 30) return false;  // 14 words and one setup word
    const uint16_t total_param = get16(w, 0), total_data = get16(w, 2);
    const uint16_t pcount = get16(w, 18), poff = get16(w, 20);
    const uint16_t dcount = get16(w, 22), doff = get16(w, 24);
    // Counts that differ from the totals mean that the rest would follow in secondary requests,
    // which are not handled here.
    if (w[26] < 1 || pcount != total_param || dcount != total_data) return false;
    // Offsets in the request count from the SMB header, not from the frame, so the NetBIOS prefix
    // is taken off for the bounds check and added back when copying.
    const size_t smb_len = frame.size() - H;
    if (size_t{poff} + pcount > smb_len || size_t{doff} + dcount > smb_len) return false;
    out->setup = get16(w, 28);
    out->max_param = get16(w, 4);
    out->max_data = get16(w, 6);
    out->max_setup = w[8];
    out->params.assign(frame.begin() + static_cast<long>(H + poff),
                       frame.begin() + static_cast<long>(H + poff + pcount));
    out->data.assign(frame.begin() + static_cast<long>(H + doff),
                     frame.begin() + static_cast<long>(H + doff + dcount));
    return true;
}

}  // namespace rovad_test
