// The DER reader refuses every element it cannot read whole, and the
// writer's output reads back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/smbcli/hex_util.h"
#include "smbcli/asn1.h"

namespace {

using test_hex::unhex;

// asn1_read_tlv moves the input span past the element and sets v to its contents. For 0402abcdff
// that is tag 04, contents ab cd and one byte left in the input. Long forms of small lengths, such
// as 8102, must be accepted although strict DER would demand the short form.
TEST(AuthAsn1, ReadsShortAndLongLengths) {
    struct row {
        const char* in;
        uint8_t tag;
        size_t len;
        size_t rest;
    } rows[] = {
        {"0400", 0x04, 0, 0},
        {"0402abcd", 0x04, 2, 0},
        {"0402abcdff", 0x04, 2, 1},      // a following byte stays unread
        {"048102abcd", 0x04, 2, 0},      // long form, one length byte
        {"04820002abcd", 0x04, 2, 0},    // long form, two length bytes
        {"3084" "00000000", 0x30, 0, 0},  // four length bytes
    };
    for (const auto& r : rows) {
        std::vector<uint8_t> buf = unhex(r.in);
        asn1_span in = asn1_span_of(buf), v;
        uint8_t tag = 0;
        ASSERT_TRUE(asn1_read_tlv(in, tag, v)) << r.in;
        EXPECT_EQ(tag, r.tag) << r.in;
        EXPECT_EQ(v.len, r.len) << r.in;
        EXPECT_EQ(in.len, r.rest) << r.in;
        // Empty contents have no first byte to look at; in the other rows it is ab, which shows
        // that v starts after the whole length field.
        if (v.len) {
            EXPECT_EQ(v.p[0], 0xab) << r.in;
        }
    }
}

TEST(AuthAsn1, RefusesMalformedElements) {
    // Most rows stop the reader at a different point of the header or contents. 0484ffffffff
    // claims 4294967295 bytes: a bounds test that adds this to an offset could wrap in 32 bits,
    // while comparing it with the bytes left cannot. In 1f the low five tag bits are all set,
    // which announces further tag bytes.
    const char* rows[] = {
        "",                      // nothing
        "04",                    // tag without length
        "0401",                  // contents missing
        "0405abcd",              // length beyond the buffer
        "0481",                  // long form without its length byte
        "048203",                // long form cut short
        "0482ffff00",            // two-byte length far beyond the buffer
        "0480abcd0000",          // indefinite length
        "04850000000002abcd",    // five length bytes
        "0484ffffffff",          // length near 4 GB
        "1f0100",                // high tag number form
    };
    for (const char* r : rows) {
        std::vector<uint8_t> buf = unhex(r);
        asn1_span in = asn1_span_of(buf), v;
        uint8_t tag = 0;
        EXPECT_FALSE(asn1_read_tlv(in, tag, v)) << r;
        // A refused element must not be partly consumed, so a caller still has the input as it
        // was.
        EXPECT_EQ(in.len, buf.size()) << r << ": the span moved on failure";
    }
}

TEST(AuthAsn1, NestedLengthsAreCheckedAgainstTheParent) {
    // The outer sequence claims 4 bytes; the inner octet string claims 5.
    std::vector<uint8_t> buf = unhex("30040405abcdef01" "0203");
    asn1_span in = asn1_span_of(buf), seq, v;
    ASSERT_TRUE(asn1_read_expect(in, ASN1_SEQUENCE, seq));
    EXPECT_EQ(seq.len, 4u);
    std::vector<uint8_t> os;
    // Six bytes follow the inner header in the buffer, so a check against the buffer's end would
    // let the five pass. Only seq, with two bytes left after that header, shows the overrun.
    EXPECT_FALSE(asn1_read_octet_string(seq, os));
    // A wrong tag is refused and leaves the span where it was.
    asn1_span again = asn1_span_of(buf);
    EXPECT_FALSE(asn1_read_expect(again, ASN1_OCTET_STRING, v));
    EXPECT_EQ(again.len, buf.size());
}

// The first encoded number joins two arcs as 40 * first + second: 2b is 43, so 1.3, and 8837 is 8
// * 128 + 55 = 1079 = 80 + 999, so 2.999. The arcs 113554 and 48018 differ by exactly 65536; a
// decoder that kept only 16 bits would mix them up.
TEST(AuthAsn1, OidDecoding) {
    struct row {
        const char* contents;
        const char* dotted;  // null: refused
    } rows[] = {
        {"2b0601050502", "1.3.6.1.5.5.2"},
        {"2b06010401823702020a", "1.3.6.1.4.1.311.2.2.10"},
        {"2a864886f712010202", "1.2.840.113554.1.2.2"},
        {"2a864882f712010202", "1.2.840.48018.1.2.2"},
        {"8837", "2.999"},
        {"", nullptr},                     // empty
        {"2b86", nullptr},                 // last arc unterminated
        {"2b8001", nullptr},               // non-minimal arc
        {"2bffffffffffffffffff7f", nullptr},  // arc beyond 64 bits
    };
    for (const auto& r : rows) {
        std::vector<uint8_t> buf = unhex(r.contents);
        std::string got;
        bool ok = asn1_decode_oid({buf.data(), buf.size()}, got);
        if (r.dotted) {
            EXPECT_TRUE(ok) << r.contents;
            EXPECT_EQ(got, r.dotted);
        } else {
            EXPECT_FALSE(ok) << r.contents << " gave " << got;
        }
    }
}

TEST(AuthAsn1, OidEncodingRoundTrips) {
    // The arc 18446744073709551615 is the largest that fits 64 bits; the refused list below has
    // the next number. A second arc above 39 is allowed only under 2: 1.40 would encode as 80, the
    // same as 2.0.
    for (const char* oid : {"1.3.6.1.5.5.2", "1.3.6.1.4.1.311.2.2.10", "1.2.840.113554.1.2.2",
                            "1.2.840.48018.1.2.2", "2.999.18446744073709551615", "0.0"}) {
        std::vector<uint8_t> out;
        ASSERT_TRUE(asn1_push_oid(out, oid)) << oid;
        asn1_span in = asn1_span_of(out);
        std::string back;
        ASSERT_TRUE(asn1_read_oid(in, back)) << oid;
        EXPECT_EQ(back, oid);
        EXPECT_TRUE(in.empty());
    }
    for (const char* bad : {"", "1", "3.1", "1.40", "1..2", "1.2.", "a.b", "1.-2", "1.+2", "1.2 ",
                            "1.2.18446744073709551616"}) {
        std::vector<uint8_t> out;
        EXPECT_FALSE(asn1_push_oid(out, bad)) << bad;
        // A refusal must come before anything is appended, or the caller's message would keep a
        // fragment.
        EXPECT_TRUE(out.empty()) << bad;
    }
}

// Up to 127 the length is a single byte; from 128 on a count byte comes first. 70000 is 0x011170,
// so it takes 83 and three bytes.
TEST(AuthAsn1, WriterUsesMinimalLengths) {
    struct row {
        size_t len;
        const char* header;
    } rows[] = {{0, "0400"}, {127, "047f"}, {128, "048180"}, {255, "0481ff"}, {256, "04820100"}, {70000, "0483011170"}};
    for (const auto& r : rows) {
        std::vector<uint8_t> value(r.len, 0x11), out;
        asn1_push_tlv(out, ASN1_OCTET_STRING, value);
        std::vector<uint8_t> h = unhex(r.header);
        // This has to stop the test on failure, because std::equal below reads h.size() bytes from
        // out without a check.
        ASSERT_EQ(out.size(), h.size() + r.len);
        EXPECT_TRUE(std::equal(h.begin(), h.end(), out.begin())) << r.len;
        asn1_span in = asn1_span_of(out);
        std::vector<uint8_t> back;
        ASSERT_TRUE(asn1_read_octet_string(in, back));
        EXPECT_EQ(back, value);
    }
}

TEST(AuthAsn1, Enumerated) {
    // The values sit on both sides of the points where the two's complement form needs another
    // byte, up to both ends of int32_t.
    for (int32_t v : {0, 1, 2, 127, 128, 255, 256, -1, -128, -129, 0x7fffffff, INT32_MIN}) {
        std::vector<uint8_t> out;
        asn1_push_enumerated(out, v);
        asn1_span in = asn1_span_of(out);
        // 12345 is not among the values, so a reader that reports success without storing a result
        // is caught.
        int32_t back = 12345;
        ASSERT_TRUE(asn1_read_enumerated(in, back)) << v;
        EXPECT_EQ(back, v);
    }
    std::vector<uint8_t> one;
    asn1_push_enumerated(one, 1);
    EXPECT_EQ(one, unhex("0a0101"));
    std::vector<uint8_t> b128;
    // A lone 80 would read back as -128, so 128 needs a leading zero byte.
    asn1_push_enumerated(b128, 128);
    EXPECT_EQ(b128, unhex("0a020080"));
    // Empty contents hold no number. The second row has the value 1 but five content bytes, and is
    // refused for its length.
    for (const char* bad : {"0a00", "0a050000000001"}) {
        std::vector<uint8_t> buf = unhex(bad);
        asn1_span in = asn1_span_of(buf);
        int32_t v;
        EXPECT_FALSE(asn1_read_enumerated(in, v)) << bad;
    }
}

}  // namespace
