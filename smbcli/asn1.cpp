/*
 * Reads and writes tag-length-value elements over byte buffers. The typed readers go through
 * asn1_read_tlv, which checks the length, returns the contents as a view into the caller's buffer
 * and moves the input span on; reading from that view in turn opens a nested element. Decoders
 * then turn contents into text or numbers. The writers append to a byte vector, and since a length
 * precedes its contents, nested elements are built from the inside out. No state is kept between
 * calls.
 */
#include "smbcli/asn1.h"

#include <charconv>

bool asn1_peek_tag(const asn1_span& in, uint8_t& tag) {
    if (in.len == 0) return false;
    tag = in.p[0];
    return true;
}

// The value span borrows the bytes of in and is good only as long as that buffer. It must be a
// different object from in, which is still read and moved after value is set.
bool asn1_read_tlv(asn1_span& in, uint8_t& tag, asn1_span& value) {
    if (in.len < 2) return false;
    uint8_t t = in.p[0];
    if ((t & 0x1F) == 0x1F) return false;  // high tag number form: not used here
    size_t pos = 1;
    uint8_t first = in.p[pos++];
    size_t len;
    if (first < 0x80) {
        len = first;
    } else {
        size_t nbytes = first & 0x7F;
        if (nbytes == 0 || nbytes > 4) return false;  // indefinite, or absurdly long
        if (in.len - pos < nbytes) return false;
        len = 0;
        // The length bytes are big-endian: 82 01 2C gives nbytes 2 and len 0x012C, which is 300.
        for (size_t i = 0; i < nbytes; ++i) len = (len << 8) | in.p[pos++];
    }
    // Comparing with what is left, instead of adding len to pos, keeps a huge length from wrapping
    // past the check.
    if (len > in.len - pos) return false;
    tag = t;
    value.p = in.p + pos;
    value.len = len;
    in.p += pos + len;
    in.len -= pos + len;
    return true;
}

// A wrong tag puts the span back, so a caller can try another tag for an optional element. By then
// value has already been overwritten.
bool asn1_read_expect(asn1_span& in, uint8_t tag, asn1_span& value) {
    asn1_span save = in;
    uint8_t t;
    if (!asn1_read_tlv(in, t, value)) return false;
    if (t != tag) {
        in = save;
        return false;
    }
    return true;
}

// Each subidentifier holds 7 bits per byte, with the high bit set on all but its last. The text is
// built aside, so dotted changes only on success.
bool asn1_decode_oid(asn1_span v, std::string& dotted) {
    if (v.len == 0) return false;
    std::string out;
    bool first = true;
    size_t i = 0;
    while (i < v.len) {
        if (v.p[i] == 0x80) return false;  // non-minimal subidentifier
        uint64_t arc = 0;
        bool ended = false;
        while (i < v.len) {
            uint8_t b = v.p[i++];
            // Tested before the shift, which would otherwise drop the top bits of an arc beyond 64
            // bits.
            if (arc > (UINT64_MAX >> 7)) return false;
            arc = (arc << 7) | (b & 0x7F);
            if (!(b & 0x80)) {
                ended = true;
                break;
            }
        }
        if (!ended) return false;  // last subidentifier runs off the end
        if (first) {
            // The first subidentifier packs two arcs as a0 * 40 + a1. So 2B (43) gives 1.3, and 55
            // (85) gives 2.5; from 80 up the first arc is 2, whose second arc may exceed 39.
            uint64_t a0 = arc < 40 ? 0 : arc < 80 ? 1 : 2;
            out += std::to_string(a0);
            out += '.';
            out += std::to_string(arc - a0 * 40);
            first = false;
        } else {
            out += '.';
            out += std::to_string(arc);
        }
    }
    dotted = std::move(out);
    return true;
}

bool asn1_decode_int(asn1_span v, int32_t& out) {
    if (v.len == 0 || v.len > 4) return false;
    // Starting from all ones for a negative number extends its sign: 80 gives -128, while 00 80
    // gives 128.
    int64_t x = (v.p[0] & 0x80) ? -1 : 0;
    for (size_t i = 0; i < v.len; ++i) x = static_cast<int64_t>((static_cast<uint64_t>(x) << 8) | v.p[i]);
    out = static_cast<int32_t>(x);
    return true;
}

bool asn1_read_oid(asn1_span& in, std::string& dotted) {
    asn1_span save = in, v;
    // The rewind matters for an element with the right tag but bad contents, which
    // asn1_read_expect has already stepped over.
    if (!asn1_read_expect(in, ASN1_OID, v) || !asn1_decode_oid(v, dotted)) {
        in = save;
        return false;
    }
    return true;
}

bool asn1_read_octet_string(asn1_span& in, std::vector<uint8_t>& out) {
    asn1_span v;
    if (!asn1_read_expect(in, ASN1_OCTET_STRING, v)) return false;
    out.assign(v.p, v.p + v.len);
    return true;
}

bool asn1_read_enumerated(asn1_span& in, int32_t& val) {
    asn1_span save = in, v;
    if (!asn1_read_expect(in, ASN1_ENUMERATED, v) || !asn1_decode_int(v, val)) {
        in = save;
        return false;
    }
    return true;
}

bool asn1_read_general_string(asn1_span& in, std::string& out) {
    asn1_span v;
    if (!asn1_read_expect(in, ASN1_GENERAL_STRING, v)) return false;
    out.assign(reinterpret_cast<const char*>(v.p), v.len);
    return true;
}

// The value must not point into out, because appending can move its storage. It may be null when
// len is 0.
void asn1_push_tlv(std::vector<uint8_t>& out, uint8_t tag, const uint8_t* value, size_t len) {
    out.push_back(tag);
    if (len < 0x80) {
        out.push_back(static_cast<uint8_t>(len));
    } else {
        uint8_t buf[sizeof(size_t)];
        size_t n = 0;
        // Collects the length low byte first and then writes it reversed: 300 becomes 82 01 2C.
        for (size_t l = len; l; l >>= 8) buf[n++] = static_cast<uint8_t>(l & 0xFF);
        out.push_back(static_cast<uint8_t>(0x80 | n));
        while (n) out.push_back(buf[--n]);
    }
    if (len) out.insert(out.end(), value, value + len);
}

std::vector<uint8_t> asn1_tlv(uint8_t tag, const std::vector<uint8_t>& value) {
    std::vector<uint8_t> out;
    // Room for the tag, the form byte and four length bytes; a longer length only makes the vector
    // grow.
    out.reserve(value.size() + 6);
    asn1_push_tlv(out, tag, value);
    return out;
}

bool asn1_encode_oid(std::string_view dotted, std::vector<uint8_t>& out) {
    std::vector<uint64_t> arcs;
    const char* p = dotted.data();
    const char* end = p + dotted.size();
    while (true) {
        uint64_t a = 0;
        auto r = std::from_chars(p, end, a);
        // An empty arc, as in "1..3" or after a trailing dot, fails in from_chars, and that test
        // comes first so that p is not read at the end of the text.
        if (r.ec != std::errc() || r.ptr == p || *p == '+' || *p == '-') return false;
        arcs.push_back(a);
        p = r.ptr;
        if (p == end) break;
        if (*p != '.') return false;
        ++p;
    }
    if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40)) return false;
    // The first two arcs are joined below as arcs[0] * 40 + arcs[1], which adds at most 80; this
    // keeps the sum within 64 bits.
    if (arcs[1] > UINT64_MAX - 80) return false;
    std::vector<uint8_t> enc;
    auto push_arc = [&](uint64_t a) {
        // Ten groups of 7 bits are enough for 64 bits. Groups are taken lowest first and written
        // in reverse: 311 becomes 82 37.
        uint8_t buf[10];
        size_t n = 0;
        do {
            buf[n++] = static_cast<uint8_t>(a & 0x7F);
            a >>= 7;
        } while (a);
        while (n > 1) enc.push_back(static_cast<uint8_t>(buf[--n] | 0x80));
        enc.push_back(buf[0]);
    };
    push_arc(arcs[0] * 40 + arcs[1]);
    for (size_t i = 2; i < arcs.size(); ++i) push_arc(arcs[i]);
    out = std::move(enc);
    return true;
}

bool asn1_push_oid(std::vector<uint8_t>& out, std::string_view dotted) {
    std::vector<uint8_t> enc;
    if (!asn1_encode_oid(dotted, enc)) return false;
    asn1_push_tlv(out, ASN1_OID, enc);
    return true;
}

void asn1_push_enumerated(std::vector<uint8_t>& out, int32_t v) {
    uint8_t buf[4];
    uint32_t u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) buf[i] = static_cast<uint8_t>(u >> (24 - 8 * i));
    // Minimal two's complement: drop leading bytes that only repeat the sign.
    size_t start = 0;
    // At least one byte stays. A byte whose removal would flip the sign is kept, so 128 is written
    // as 00 80 and -1 as FF.
    while (start < 3 && ((buf[start] == 0x00 && !(buf[start + 1] & 0x80)) ||
                         (buf[start] == 0xFF && (buf[start + 1] & 0x80))))
        ++start;
    asn1_push_tlv(out, ASN1_ENUMERATED, buf + start, 4 - start);
}
