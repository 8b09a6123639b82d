// SPNEGO tokens: the server's negotiation hint as servers send it, the
// client's tokens byte for byte, the server's replies, and malformed input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/smbcli/hex_util.h"
#include "smbcli/spnego.h"

namespace {

using bytes = std::vector<uint8_t>;

using test_hex::unhex;
using test_hex::hex;
// Hand-made DER element (short lengths, or two-byte long form).
bytes tlv(uint8_t tag, const bytes& v) {
    // Lengths below 128 fit in one byte. Longer ones get 0x82 and two bytes, so 3000 becomes 82 0b
    // b8. That also covers 128 to 255, and the limit is 65535 because higher length bits are cut
    // off.
    bytes out{tag};
    if (v.size() < 128) {
        out.push_back(static_cast<uint8_t>(v.size()));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<uint8_t>(v.size() >> 8));
        out.push_back(static_cast<uint8_t>(v.size()));
    }
    out.insert(out.end(), v.begin(), v.end());
    return out;
}
// Joins finished elements without a wrapper, as the content of a sequence.
bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
bytes str(const std::string& s) { return bytes(s.begin(), s.end()); }

const bytes oid_spnego = unhex("06062b0601050502");
const bytes oid_ms_krb5 = unhex("06092a864882f712010202");
const bytes oid_krb5 = unhex("06092a864886f712010202");
const bytes oid_ntlmssp = unhex("060a2b06010401823702020a");

// Builds the outer 0x60 token: the SPNEGO oid, then a negTokenInit (a0) holding a sequence with
// the mechanism list in its own a0 field. mechs is a run of encoded oids; extra is placed behind
// the list as further fields of the sequence and may be empty.
bytes hint_blob(const bytes& mechs, const bytes& extra) {
    return tlv(0x60, cat({oid_spnego, tlv(0xa0, tlv(0x30, cat({tlv(0xa0, tlv(0x30, mechs)), extra})))}));
}

TEST(AuthSpnego, ParsesHintWithMechsAndPrincipal) {
    bytes blob = hint_blob(cat({oid_ms_krb5, oid_krb5, oid_ntlmssp}),
                           tlv(0xa3, tlv(0x30, tlv(0xa0, tlv(0x1b, str("cifs/srv.example.com@EXAMPLE.COM"))))));
    spnego_init_hint h;
    ASSERT_TRUE(spnego_parse_init_hint(blob, h));
    ASSERT_EQ(h.mechs.size(), 3u);
    // The order of the mechanisms is kept, since it expresses the server's preference.
    EXPECT_EQ(h.mechs[0], OID_KERBEROS5_OLD);
    EXPECT_EQ(h.mechs[1], OID_KERBEROS5);
    EXPECT_EQ(h.mechs[2], OID_NTLMSSP);
    EXPECT_EQ(h.principal, "cifs/srv.example.com@EXAMPLE.COM");
}

TEST(AuthSpnego, HintVariants) {
    spnego_init_hint h;
    // The placeholder principal of newer servers means none.
    ASSERT_TRUE(spnego_parse_init_hint(
        hint_blob(oid_ntlmssp, tlv(0xa3, tlv(0x30, tlv(0xa0, tlv(0x1b, str("not_defined_in_RFC4178@please_ignore")))))),
        h));
    EXPECT_EQ(h.mechs, std::vector<std::string>{OID_NTLMSSP});
    EXPECT_TRUE(h.principal.empty());
    // No hints at all, a reqFlags field, and a hint with an address too.
    ASSERT_TRUE(spnego_parse_init_hint(hint_blob(oid_ntlmssp, tlv(0xa1, unhex("03020000"))), h));
    EXPECT_TRUE(h.principal.empty());
    ASSERT_TRUE(spnego_parse_init_hint(
        hint_blob(oid_krb5, tlv(0xa3, tlv(0x30, cat({tlv(0xa0, tlv(0x1b, str("host$@R"))), tlv(0xa1, tlv(0x04, str("x")))})))),
        h));
    EXPECT_EQ(h.principal, "host$@R");
    // An old-style octet-string mechListMIC in the same place is skipped.
    ASSERT_TRUE(spnego_parse_init_hint(hint_blob(oid_krb5, tlv(0xa3, tlv(0x04, str("mic")))), h));
    // h still held "host$@R" from the parse before, so the principal has to be cleared by each
    // call.
    EXPECT_TRUE(h.principal.empty());
    // Bytes after the token are not part of it.
    bytes padded = hint_blob(oid_ntlmssp, {});
    // This byte lies behind the outer element. Extra bytes inside that element are refused in the
    // malformed cases.
    padded.push_back(0);
    EXPECT_TRUE(spnego_parse_init_hint(padded, h));
}

TEST(AuthSpnego, RefusesMalformedHints) {
    bytes good = hint_blob(cat({oid_krb5, oid_ntlmssp}),
                           tlv(0xa3, tlv(0x30, tlv(0xa0, tlv(0x1b, str("cifs/a@B"))))));
    spnego_init_hint h;
    ASSERT_TRUE(spnego_parse_init_hint(good, h));
    // Every truncation is refused.
    for (size_t n = 0; n < good.size(); ++n) {
        // The outer length always claims the full token, so a shorter buffer can never satisfy it;
        // n = 0 covers the empty buffer.
        bytes cut(good.begin(), good.begin() + static_cast<long>(n));
        EXPECT_FALSE(spnego_parse_init_hint(cut, h)) << "cut at " << n;
    }
    // Lengths are consistent in the rows built with tlv, so these are refused for a wrong tag, oid
    // or order. The spare bytes of the sixth row are counted in the 0x60 length, which makes them
    // part of the token.
    struct row {
        const char* why;
        bytes blob;
    } rows[] = {
        {"not the SPNEGO oid", tlv(0x60, cat({oid_krb5, tlv(0xa0, tlv(0x30, {}))}))},
        {"negTokenResp where negTokenInit belongs", tlv(0x60, cat({oid_spnego, tlv(0xa1, tlv(0x30, {}))}))},
        {"mech list of a non-oid", hint_blob(tlv(0x04, str("x")), {})},
        {"unknown field", hint_blob(oid_ntlmssp, tlv(0xa7, {}))},
        {"principal not a GeneralString", hint_blob(oid_ntlmssp, tlv(0xa3, tlv(0x30, tlv(0xa0, tlv(0x04, str("p"))))))},
        {"bytes after the negTokenInit", tlv(0x60, cat({oid_spnego, tlv(0xa0, tlv(0x30, {})), unhex("0000")}))},
        {"raw NTLMSSP", str("NTLMSSP")},
    };
    for (const auto& r : rows) EXPECT_FALSE(spnego_parse_init_hint(r.blob, h)) << r.why;
    // Damage at every byte: parsed or refused, never read out of bounds.
    for (size_t i = 0; i < good.size(); ++i)
        for (uint8_t v : {0x00, 0x7f, 0x80, 0x84, 0xff}) {
            bytes b = good;
            // The values strike tags, lengths and contents alike. As a length, 0x80 is the
            // indefinite form, 0x7f is the longest short form, and 0x84 announces four length
            // bytes.
            b[i] = v;
            spnego_parse_init_hint(b, h);
        }
}

TEST(AuthSpnego, GeneratesInitAndResp) {
    // Lengths add up from the inside: the token field takes 7 bytes and the mechanism list 16, so
    // the sequence holds 23 (17 hex). With its header that is 25 (19 hex), and the 8-byte oid
    // brings the outer length to 35 (23 hex).
    EXPECT_EQ(hex(spnego_gen_init(OID_NTLMSSP, {1, 2, 3})),
              "6023" "06062b0601050502" "a019" "3017" "a00e" "300c" "060a2b06010401823702020a" "a205" "0403010203");
    // A client reply has no outer oid and no state, only the token in field a2.
    EXPECT_EQ(hex(spnego_gen_resp({1, 2, 3})), "a109" "3007" "a205" "0403010203");
    // An oid that is not in dotted number form gives an empty result instead of a token.
    EXPECT_TRUE(spnego_gen_init("not.an.oid", {1}).empty());

    // A large token uses long lengths and reads back through the hint parser
    // (same outer structure) and the response parser.
    bytes big(3000, 0x5a);
    spnego_init_hint h;
    ASSERT_TRUE(spnego_parse_init_hint(spnego_gen_init(OID_KERBEROS5, big), h));
    EXPECT_EQ(h.mechs, std::vector<std::string>{OID_KERBEROS5});
    // 9 is no valid state, so the check below proves that the parser wrote its own value.
    int state = 9;
    bytes tok;
    ASSERT_TRUE(spnego_parse_resp(spnego_gen_resp(big), state, tok));
    // Generated replies have no negState, and -1 reports that it is absent.
    EXPECT_EQ(state, -1);
    EXPECT_EQ(tok, big);
}

TEST(AuthSpnego, ParsesServerResponses) {
    // state is the value of the ENUMERATED element: 0a 01 01 gives 1, incomplete; 0 is accepted
    // and 2 rejected. An empty token means the reply had none, and a MIC is not returned as one.
    struct row {
        const char* why;
        bytes blob;
        int state;
        bytes token;
    } rows[] = {
        {"challenge", tlv(0xa1, tlv(0x30, cat({tlv(0xa0, unhex("0a0101")), tlv(0xa1, oid_ntlmssp), tlv(0xa2, tlv(0x04, str("CHAL")))}))), 1, str("CHAL")},
        {"accepted", tlv(0xa1, tlv(0x30, tlv(0xa0, unhex("0a0100")))), 0, {}},
        {"accepted with mic", tlv(0xa1, tlv(0x30, cat({tlv(0xa0, unhex("0a0100")), tlv(0xa3, tlv(0x04, str("mic")))}))), 0, {}},
        {"rejected", tlv(0xa1, tlv(0x30, tlv(0xa0, unhex("0a0102")))), 2, {}},
        {"krb5 reply", tlv(0xa1, tlv(0x30, cat({tlv(0xa0, unhex("0a0100")), tlv(0xa1, oid_ms_krb5), tlv(0xa2, tlv(0x04, str("AP-REP")))}))), 0, str("AP-REP")},
    };
    for (const auto& r : rows) {
        int state = 9;
        // A leftover byte shows that a reply without a token clears the output.
        bytes tok{7};
        ASSERT_TRUE(spnego_parse_resp(r.blob, state, tok)) << r.why;
        EXPECT_EQ(state, r.state) << r.why;
        EXPECT_EQ(tok, r.token) << r.why;
    }
}

TEST(AuthSpnego, RefusesMalformedResponses) {
    bytes good = tlv(0xa1, tlv(0x30, cat({tlv(0xa0, unhex("0a0101")), tlv(0xa1, oid_ntlmssp), tlv(0xa2, tlv(0x04, str("CHAL")))})));
    // Left unset because it is only an output here; its value is never looked at.
    int state;
    bytes tok;
    for (size_t n = 0; n < good.size(); ++n) {
        bytes cut(good.begin(), good.begin() + static_cast<long>(n));
        EXPECT_FALSE(spnego_parse_resp(cut, state, tok)) << "cut at " << n;
    }
    // In the last row the lengths present do fit one inside the other, but the innermost content
    // is a lone 0a tag with no length byte behind it. The third row reuses the string tag of the
    // hint principal, which is not accepted for a token.
    struct row {
        const char* why;
        bytes blob;
    } rows[] = {
        {"negState out of range", tlv(0xa1, tlv(0x30, tlv(0xa0, unhex("0a0105"))))},
        {"negState not enumerated", tlv(0xa1, tlv(0x30, tlv(0xa0, unhex("020100"))))},
        {"token not an octet string", tlv(0xa1, tlv(0x30, tlv(0xa2, tlv(0x1b, str("x")))))},
        {"unknown field", tlv(0xa1, tlv(0x30, tlv(0xa5, {})))},
        {"negTokenInit", tlv(0xa0, tlv(0x30, {}))},
        {"length beyond the buffer", unhex("a1053003a0010a")},
    };
    for (const auto& r : rows) EXPECT_FALSE(spnego_parse_resp(r.blob, state, tok)) << r.why;
    for (size_t i = 0; i < good.size(); ++i)
        for (uint8_t v : {0x00, 0x7f, 0x80, 0x84, 0xff}) {
            bytes b = good;
            b[i] = v;
            // The result may be either, so it is not checked; the call only has to return.
            spnego_parse_resp(b, state, tok);
        }
}

}  // namespace
