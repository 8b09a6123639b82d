/*
 * Builds NetBIOS name query datagrams and judges the datagrams that come back. The query side
 * writes a 12-byte header and has nmb_encode_name append the question name; the reply side walks
 * the questions and then the answer records with nmb_decode_name, which moves the read offset past
 * each name. Both sides reduce names to the same 16 raw bytes through raw_name, so a name from the
 * wire can be compared with the one asked for. Nothing is kept between calls: the caller carries
 * the transaction id, the name and the address list.
 */
#include "smbcli/nmblib.h"

#include <cstring>
#include <string>

namespace {

constexpr uint16_t type_nb = 0x0020;
constexpr uint16_t class_in = 0x0001;
constexpr size_t header_len = 12;
constexpr int max_pointer_hops = 8;

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
void put16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x >> 8));
    v.push_back(static_cast<uint8_t>(x));
}

bool is_wildcard(const nmb_name& n) { return n.name[0] == '*' && n.name[1] == '\0'; }

// The 16 raw bytes of a name: padded name and type.
void raw_name(const nmb_name& n, uint8_t raw[16]) {
    // The wildcard is padded with zeros, so "*" becomes 0x2A and fourteen zero bytes before the
    // type.
    uint8_t pad = is_wildcard(n) ? 0 : ' ';
    size_t len = strnlen(n.name, 15);
    for (size_t i = 0; i < 15; ++i) raw[i] = i < len ? static_cast<uint8_t>(n.name[i]) : pad;
    raw[15] = n.name_type;
}

uint8_t ascii_upper(uint8_t c) { return (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 32) : c; }

}  // namespace

bool nmb_encode_name(const nmb_name& n, std::vector<uint8_t>& out) {
    // Built apart from `out`, so that a scope refused halfway leaves nothing behind in the
    // caller's packet.
    std::vector<uint8_t> enc;
    enc.push_back(32);
    uint8_t raw[16];
    raw_name(n, raw);
    for (uint8_t c : raw) {
        enc.push_back(static_cast<uint8_t>('A' + (c >> 4)));
        enc.push_back(static_cast<uint8_t>('A' + (c & 0x0F)));
    }
    if (!n.scope.empty()) {
        size_t start = 0;
        // The <= catches a trailing dot: for "a." the second round starts at 2, equal to the size,
        // finds an empty label and fails.
        while (start <= n.scope.size()) {
            size_t dot = n.scope.find('.', start);
            if (dot == std::string::npos) dot = n.scope.size();
            size_t label = dot - start;
            if (label == 0 || label > 63) return false;
            enc.push_back(static_cast<uint8_t>(label));
            enc.insert(enc.end(), n.scope.begin() + static_cast<std::ptrdiff_t>(start),
                       n.scope.begin() + static_cast<std::ptrdiff_t>(dot));
            start = dot + 1;
        }
    }
    enc.push_back(0);
    if (enc.size() > 255) return false;
    out.insert(out.end(), enc.begin(), enc.end());
    return true;
}

bool nmb_decode_name(const uint8_t* pkt, size_t len, size_t off, nmb_name* n, size_t* next) {
    if (!pkt || !n) return false;
    size_t pos = off;
    size_t end_of_first = 0;  // where the name ends in place (0: not yet known)
    int hops = 0;
    bool first_label = true;
    std::string scope;
    uint8_t raw[16] = {};
    size_t total = 0;
    for (;;) {
        if (pos >= len) return false;
        uint8_t l = pkt[pos];
        if ((l & 0xC0) == 0xC0) {
            // A pointer may lead forward or back to itself; the hop limit ends such a loop at the
            // ninth pointer. The low 14 bits are the offset: C0 0C leads to 12, the first byte
            // behind the header.
            if (pos + 1 >= len || ++hops > max_pointer_hops) return false;
            size_t target = static_cast<size_t>(((l & 0x3F) << 8) | pkt[pos + 1]);
            // Only the first pointer decides where the caller reads on; what follows a jump lies
            // elsewhere in the packet.
            if (!end_of_first) end_of_first = pos + 2;
            pos = target;
            continue;
        }
        if (l & 0xC0) return false;  // reserved label types
        if (l == 0) {
            if (first_label) return false;
            if (!end_of_first) end_of_first = pos + 1;
            break;
        }
        // pos is below len here, so the subtraction cannot wrap.
        if (len - pos - 1 < l) return false;
        const uint8_t* lab = pkt + pos + 1;
        total += 1u + l;
        if (total > 255) return false;
        if (first_label) {
            if (l != 32) return false;
            for (size_t i = 0; i < 16; ++i) {
                uint8_t hi = lab[2 * i], lo = lab[2 * i + 1];
                if (hi < 'A' || hi > 'P' || lo < 'A' || lo > 'P') return false;
                // 'E' and 'I' give 4 and 8, together 0x48, which is 'H'.
                raw[i] = static_cast<uint8_t>(((hi - 'A') << 4) | (lo - 'A'));
            }
            first_label = false;
        } else {
            if (!scope.empty()) scope += '.';
            scope.append(reinterpret_cast<const char*>(lab), l);
        }
        pos += 1u + l;
    }
    // Strip the padding (spaces, or zeros of the wildcard).
    size_t nlen = 15;
    while (nlen > 0 && (raw[nlen - 1] == ' ' || raw[nlen - 1] == 0)) --nlen;
    std::memset(n->name, 0, sizeof n->name);
    std::memcpy(n->name, raw, nlen);
    n->name_type = raw[15];
    n->scope = std::move(scope);
    if (next) *next = end_of_first;
    return true;
}

std::vector<uint8_t> nmb_name_query_packet(uint16_t trn_id, const nmb_name& n, bool broadcast) {
    std::vector<uint8_t> p;
    put16(p, trn_id);
    uint16_t flags = 0x0100;  // opcode query, recursion desired
    if (broadcast) flags |= 0x0010;
    put16(p, flags);
    put16(p, 1);  // questions
    put16(p, 0);
    put16(p, 0);
    put16(p, 0);
    // A scope that cannot be encoded is dropped and the name asked without it. The failed call
    // added nothing to p, and a name without scope takes 34 bytes, so the second call succeeds.
    if (!nmb_encode_name(n, p)) {
        nmb_name plain = n;
        plain.scope.clear();
        nmb_encode_name(plain, p);
    }
    put16(p, type_nb);
    put16(p, class_in);
    return p;
}

nmb_reply nmb_parse_name_query_reply(const uint8_t* pkt, size_t len, uint16_t trn_id,
                                     const nmb_name& asked, std::vector<struct in_addr>& addrs) {
    if (!pkt || len < header_len) return nmb_reply::malformed;
    if (get16(pkt) != trn_id) return nmb_reply::not_ours;
    uint16_t flags = get16(pkt + 2);
    if (!(flags & 0x8000)) return nmb_reply::not_ours;        // a request
    if (((flags >> 11) & 0x0F) != 0) return nmb_reply::not_ours;  // not a query (e.g. WACK)
    unsigned rcode = flags & 0x0F;
    unsigned qdcount = get16(pkt + 4), ancount = get16(pkt + 6);
    size_t pos = header_len;
    for (unsigned i = 0; i < qdcount; ++i) {
        nmb_name q;
        if (!nmb_decode_name(pkt, len, pos, &q, &pos)) return nmb_reply::malformed;
        // A successful decode leaves pos no greater than len, so this cannot wrap. The 4 bytes are
        // the question's type and class.
        if (len - pos < 4) return nmb_reply::malformed;
        pos += 4;
    }
    uint8_t want[16];
    raw_name(asked, want);
    bool any_answer = false;
    std::vector<struct in_addr> found;  // taken only when the whole packet is sound
    for (unsigned i = 0; i < ancount; ++i) {
        nmb_name a;
        if (!nmb_decode_name(pkt, len, pos, &a, &pos)) return nmb_reply::malformed;
        if (len - pos < 10) return nmb_reply::malformed;
        uint16_t type = get16(pkt + pos), cls = get16(pkt + pos + 2);
        size_t rdlen = get16(pkt + pos + 8);
        pos += 10;
        if (len - pos < rdlen) return nmb_reply::malformed;
        const uint8_t* rd = pkt + pos;
        pos += rdlen;
        uint8_t got[16];
        raw_name(a, got);
        bool same = a.scope == asked.scope;
        for (size_t k = 0; k < 16 && same; ++k) same = ascii_upper(got[k]) == ascii_upper(want[k]);
        if (!same) continue;
        any_answer = true;
        // any_answer is already set, so a record for our name with an error code or another type
        // counts towards a negative reply.
        if (rcode != 0 || type != type_nb || cls != class_in) continue;
        // Each entry is 2 flag bytes and a 4-byte address: 12 bytes of data give addresses at
        // offsets 2 and 8.
        if (rdlen % 6 != 0) return nmb_reply::malformed;
        for (size_t k = 0; k + 6 <= rdlen; k += 6) {
            struct in_addr ip;
            std::memcpy(&ip.s_addr, rd + k + 2, 4);
            if (ip.s_addr == INADDR_ANY || ip.s_addr == INADDR_BROADCAST) continue;
            found.push_back(ip);
        }
    }
    for (const struct in_addr& ip : found) {
        if (addrs.size() >= NMB_MAX_ADDRESSES) break;
        bool dup = false;
        for (const auto& x : addrs) dup = dup || x.s_addr == ip.s_addr;
        if (!dup) addrs.push_back(ip);
    }
    // Judged by `found` and not by `addrs`, so a reply that brings only known addresses, or meets
    // a full list, is still positive.
    if (!found.empty()) return nmb_reply::positive;
    // An answer for our name without addresses, or an error with no answer
    // records at all, says the name is not there.
    if (any_answer || (rcode != 0 && ancount == 0)) return nmb_reply::negative;
    return nmb_reply::not_ours;
}
