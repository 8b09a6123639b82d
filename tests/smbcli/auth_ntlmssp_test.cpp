// NTLMSSP client messages: the NEGOTIATE, the CHALLENGE parser against
// well-formed and hostile input, and the AUTHENTICATE checked the way a
// server checks it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/smbcli/hex_util.h"
#include "smbcli/ntlmssp.h"

namespace {

using bytes = std::vector<uint8_t>;

using test_hex::unhex;
// Reads little-endian through at(), so an offset past the end throws and fails the test instead of
// reading stray memory.
uint16_t get16(const bytes& b, size_t at) { return static_cast<uint16_t>(b.at(at) | (b.at(at + 1) << 8)); }
uint32_t get32(const bytes& b, size_t at) { return get16(b, at) | (static_cast<uint32_t>(get16(b, at + 2)) << 16); }
// Stores only the low 16 bits of v; put32 relies on this when it passes the whole value first and
// the shifted upper half second.
void put16(bytes& b, size_t at, uint32_t v) {
    b.at(at) = static_cast<uint8_t>(v);
    b.at(at + 1) = static_cast<uint8_t>(v >> 8);
}
void put32(bytes& b, size_t at, uint32_t v) {
    put16(b, at, v);
    put16(b, at + 2, v >> 16);
}

// The CHALLENGE of the protocol documentation's NTLMv2 example: target
// "Server", flags e28a8233, challenge 0123456789abcdef, target info with
// the NetBIOS domain "Domain" and computer "Server", a version field.
const bytes doc_challenge = unhex(
    "4e544c4d53535000020000000c000c003800000033828ae20123456789abcdef"
    "00000000000000002400240044000000060070170000000f5300650072007600"
    "6500720002000c0044006f006d00610069006e0001000c005300650072007600"
    "6500720000000000");

// A challenge of our own making: target name and info after a 48-byte header.
bytes make_challenge(uint32_t flags, const bytes& target_name, const bytes& target_info) {
    // Fixed header: signature at 0, message type at 8, target name field at 12, flags at 20,
    // server challenge at 24, target info field at 40. Each field is a length, a maximum length
    // and a 32-bit offset. Bytes 32 to 39 stay zero.
    bytes m(48, 0);
    // Eight bytes take the seven letters and the terminating zero, which belongs to the signature.
    std::memcpy(m.data(), "NTLMSSP", 8);
    put32(m, 8, 2);
    put16(m, 12, static_cast<uint32_t>(target_name.size()));
    put16(m, 14, static_cast<uint32_t>(target_name.size()));
    put32(m, 16, 48);
    put32(m, 20, flags);
    // The server challenge becomes 11 22 33 44 55 66 77 88, a fixed value that tests read back at
    // offset 24.
    for (int i = 0; i < 8; ++i) m[24 + static_cast<size_t>(i)] = static_cast<uint8_t>(0x11 * (i + 1));
    put16(m, 40, static_cast<uint32_t>(target_info.size()));
    put16(m, 42, static_cast<uint32_t>(target_info.size()));
    // The info follows the name directly: a 3-byte name puts it at 51, an empty name at 48.
    put32(m, 44, static_cast<uint32_t>(48 + target_name.size()));
    m.insert(m.end(), target_name.begin(), target_name.end());
    m.insert(m.end(), target_info.begin(), target_info.end());
    return m;
}

// One target info attribute: a 16-bit id, a 16-bit length, then the value. An empty value gives
// just the 4-byte header, which is how eol is built.
bytes av(uint16_t id, const bytes& value) {
    bytes out(4);
    put16(out, 0, id);
    put16(out, 2, static_cast<uint32_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
    return out;
}
// Joins attributes into a list. The left side is taken by value, so the named constants stay
// unchanged.
bytes operator+(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
const bytes eol = av(MSV_AV_EOL, {});

TEST(AuthNtlmssp, NegotiateMessage) {
    ntlmssp_client c;
    bytes m = ntlmssp_negotiate(c);
    // 8 bytes of signature, 4 of type, 4 of flags and two 8-byte fields for domain and workstation
    // make 32.
    ASSERT_EQ(m.size(), 32u);
    EXPECT_EQ(std::memcmp(m.data(), "NTLMSSP\0", 8), 0);
    EXPECT_EQ(get32(m, 8), 1u);
    uint32_t f = get32(m, 12);
    // The client keeps the flags it sent, so the state and the message have to agree.
    EXPECT_EQ(f, c.neg_flags);
    for (uint32_t want : {NTLMSSP_NEGOTIATE_UNICODE, NTLMSSP_NEGOTIATE_NTLM, NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY,
                          NTLMSSP_NEGOTIATE_128, NTLMSSP_NEGOTIATE_KEY_EXCH, NTLMSSP_NEGOTIATE_ALWAYS_SIGN,
                          NTLMSSP_NEGOTIATE_SIGN, NTLMSSP_REQUEST_TARGET})
        EXPECT_TRUE(f & want) << std::hex << want;
    EXPECT_FALSE(f & NTLMSSP_NEGOTIATE_LM_KEY);
    // Empty domain and workstation fields that point inside the message.
    EXPECT_EQ(get16(m, 16), 0u);
    // Lengths sit at 16 and 24, and their offsets at 20 and 28.
    EXPECT_EQ(get16(m, 24), 0u);
    EXPECT_LE(get32(m, 20), m.size());
    EXPECT_LE(get32(m, 28), m.size());
}

TEST(AuthNtlmssp, ParsesTheDocumentedChallenge) {
    ntlmssp_challenge ch;
    ASSERT_TRUE(ntlmssp_parse_challenge(doc_challenge, ch));
    EXPECT_EQ(ch.flags, 0xe28a8233u);
    EXPECT_EQ(std::memcmp(ch.server_challenge, unhex("0123456789abcdef").data(), 8), 0);
    EXPECT_EQ(ch.target_name, unhex("530065007200760065007200"));
    // The name takes 12 bytes from 0x38 and the info 0x24 bytes from 0x44, which ends exactly at
    // the message size of 104.
    EXPECT_EQ(ch.target_info.size(), 0x24u);
    EXPECT_FALSE(ch.has_timestamp);

    bytes ts = unhex("0090d336b734c301");
    ASSERT_TRUE(ntlmssp_parse_challenge(make_challenge(0x00808201, {}, av(MSV_AV_TIMESTAMP, ts) + eol), ch));
    EXPECT_TRUE(ch.has_timestamp);
    // The eight bytes are little-endian: 00 90 d3 36 b7 34 c3 01 reads as 0x01c334b736d39000.
    EXPECT_EQ(ch.timestamp, 0x01c334b736d39000ULL);
    // An old 32-byte challenge has no target info fields at all.
    bytes old = make_challenge(0x201, {}, {});
    // Cuts off everything from offset 32 on. The empty target name still has offset 48, past the
    // new end, and must be accepted because its length is 0. ch still holds the info of the
    // previous parse, so the parser also has to clear it.
    old.resize(32);
    ASSERT_TRUE(ntlmssp_parse_challenge(old, ch));
    EXPECT_TRUE(ch.target_info.empty());
}

TEST(AuthNtlmssp, RefusesMalformedChallenges) {
    ntlmssp_challenge ch;
    // No shorter prefix can pass, because the target info ends on the last byte of the message.
    // The cut at 32 bytes fails too, unlike the old form above, since its 12-byte name lies at 56.
    for (size_t n = 0; n < doc_challenge.size(); ++n) {
        bytes cut(doc_challenge.begin(), doc_challenge.begin() + static_cast<long>(n));
        EXPECT_FALSE(ntlmssp_parse_challenge(cut, ch)) << "cut at " << n;
    }
    // Returns a copy of the documented challenge with one 2-byte or 4-byte field overwritten, so
    // each row differs from a valid message in a single place.
    auto with = [](size_t at, uint32_t v, int width) {
        bytes m = doc_challenge;
        if (width == 2)
            put16(m, at, v);
        else
            put32(m, at, v);
        return m;
    };
    bytes long_attribute = make_challenge(0x201, {}, av(MSV_AV_NB_DOMAIN_NAME, {'D', 0}) + eol);
    // With an empty target name the info starts at 48, so 48 + 2 is the length of the first
    // attribute. Only 6 bytes follow that header.
    put16(long_attribute, 48 + 2, 40);  // the attribute claims 40 bytes
    bytes bad_sig = doc_challenge;
    bad_sig[0] = 'n';
    // The message is 104 bytes long. A name at 100 would end at 112, and info of 0x25 bytes at
    // 0x44 would end at 105, one too many. The offsets 0xFFFFFFF8 and 0xFFFFFFFF test overflow:
    // 0xFFFFFFF8 + 12 is 4 in 32 bits, so a bounds check on a wrapped sum would let it through.
    struct row {
        const char* why;
        bytes msg;
    } rows[] = {
        {"signature", bad_sig},
        {"message type 3", with(8, 3, 4)},
        {"target name past the end", with(16, 100, 4)},
        {"target name offset wraps", with(16, 0xFFFFFFF8u, 4)},
        {"target name too long", with(12, 0x60, 2)},
        {"target info past the end", with(44, 0x50, 4)},
        {"target info too long", with(40, 0x25, 2)},
        {"target info offset huge", with(44, 0xFFFFFFFFu, 4)},
        {"attribute runs past the list", long_attribute},
        {"no end marker", make_challenge(0x201, {}, av(MSV_AV_NB_DOMAIN_NAME, {'D', 0}))},
        {"half an attribute header", make_challenge(0x201, {}, bytes{2, 0})},
        {"timestamp of 4 bytes", make_challenge(0x201, {}, av(MSV_AV_TIMESTAMP, {1, 2, 3, 4}) + eol)},
    };
    for (const auto& r : rows) EXPECT_FALSE(ntlmssp_parse_challenge(r.msg, ch)) << r.why;

    ntlmssp_client c;
    // With a user and password set the client is not anonymous, and the bad challenge is what
    // causes the refusal.
    c.user = "u";
    c.password = "p";
    ntlmssp_negotiate(c);
    // Starts non-empty to prove that a refused challenge clears the output.
    bytes out{1};
    EXPECT_FALSE(ntlmssp_authenticate(c, with(16, 100, 4), out));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(c.session_key.empty());
    // Damage anywhere: parsed or refused, never out of bounds.
    for (size_t i = 0; i < doc_challenge.size(); ++i)
        for (uint8_t v : {0x00, 0x7f, 0x80, 0xff}) {
            bytes m = doc_challenge;
            m[i] = v;
            // The result is ignored, because some changes still leave a valid message. The loop
            // only requires that the call returns normally.
            ntlmssp_authenticate(c, m, out);
        }
}

// A field of the AUTHENTICATE, checked to lie inside the message.
bytes field(const bytes& m, size_t at) {
    // Reads the length at the given position, the maximum length 2 bytes on and the offset 4 bytes
    // on.
    uint16_t len = get16(m, at);
    EXPECT_EQ(get16(m, at + 2), len);
    uint32_t off = get32(m, at + 4);
    // The header runs to 64, with the flags in its last four bytes, so no payload may start
    // earlier.
    EXPECT_GE(off, 64u);
    EXPECT_LE(off + len, m.size());
    // EXPECT_LE records a failure but carries on, so this return keeps the iterators below from
    // passing the end.
    if (off + len > m.size()) return {};
    return bytes(m.begin() + off, m.begin() + off + len);
}
std::string utf16(const bytes& b) { return utf16le_to_utf8(b.data(), b.size()); }

// Gives each test a client with fixed credentials that has already sent its NEGOTIATE.
// ntlmssp_authenticate then works on the same client and updates its flags, target name and
// session key.
struct AuthNtlmsspAuthenticate : ::testing::Test {
    ntlmssp_client c;
    bytes msg;
    void SetUp() override {
        c.user = "User";
        c.domain = "Domain";
        c.password = "Password";
        c.workstation = "COMPUTER";
        ntlmssp_negotiate(c);
    }
    // Derives the NTLMv2 key apart from the client, as a server would. The literals must match the
    // values in SetUp, or the response checks fail.
    hash16 v2() const { return ntv2_owf(nt_owf("Password"), "User", "Domain"); }
};

TEST_F(AuthNtlmsspAuthenticate, DocumentedChallengeGivesCheckableResponses) {
    ASSERT_TRUE(ntlmssp_authenticate(c, doc_challenge, msg));
    ASSERT_GE(msg.size(), 64u);
    EXPECT_EQ(std::memcmp(msg.data(), "NTLMSSP\0", 8), 0);
    EXPECT_EQ(get32(msg, 8), 3u);
    EXPECT_EQ(c.target_name, "Server");

    EXPECT_EQ(utf16(field(msg, 28)), "Domain");
    EXPECT_EQ(utf16(field(msg, 36)), "User");
    EXPECT_EQ(utf16(field(msg, 44)), "COMPUTER");

    const uint8_t* chal = doc_challenge.data() + 24;
    // LMv2: HMAC over both challenges, then the client challenge.
    bytes lm = field(msg, 12);
    // 16 bytes of HMAC and the 8-byte client challenge.
    ASSERT_EQ(lm.size(), 24u);
    // The client challenge is taken from the response itself at offset 16, and the whole response
    // is recomputed from it.
    EXPECT_EQ(lmv2_response(v2(), chal, lm.data() + 16), lm);

    // NTLMv2: the proof verifies over the blob, which carries the server's
    // target info and a current time.
    bytes nt = field(msg, 20);
    // 16 bytes of proof, 28 of fixed blob header, 36 of target info and 4 closing bytes make 84.
    ASSERT_EQ(nt.size(), 16u + 28u + 0x24u + 4u);
    bytes blob(nt.begin() + 16, nt.end());
    EXPECT_EQ(blob[0], 1);
    EXPECT_EQ(blob[1], 1);
    // Without its 28-byte header and 4 closing bytes, the blob must repeat the server's info
    // unchanged, from 0x44 to the end of the challenge.
    EXPECT_TRUE(std::equal(blob.begin() + 28, blob.end() - 4, doc_challenge.begin() + 0x44));
    uint64_t t = 0;
    // The time lies little-endian at blob offset 8, so the loop starts at the highest byte.
    for (int i = 7; i >= 0; --i) t = (t << 8) | blob[8 + static_cast<size_t>(i)];
    // Time counts in units of 100 ns, so 600e7 units allow ten minutes of difference. This
    // challenge has no timestamp attribute, so the client uses its own clock.
    EXPECT_NEAR(static_cast<double>(t), static_cast<double>(nt_time_now()), 600e7);
    // One client challenge serves both responses.
    EXPECT_EQ(std::memcmp(lm.data() + 16, blob.data() + 16, 8), 0);
    // Recomputing the response also yields the session base key, which the key exchange check
    // below needs.
    hash16 base{};
    EXPECT_EQ(ntlmv2_response(v2(), chal, blob, &base), nt);

    // Key exchange: the message carries the exported key under RC4 of the
    // session base key.
    bytes enc = field(msg, 52);
    ASSERT_EQ(enc.size(), 16u);
    // RC4 is its own inverse, so the same call that encrypts turns enc back into the exported key,
    // in place.
    rc4_crypt(base.data(), base.size(), enc.data(), enc.size());
    EXPECT_EQ(enc, c.session_key);
    // With key exchange the exported key must be a separate one, not the base key itself.
    EXPECT_NE(bytes(base.begin(), base.end()), c.session_key);

    uint32_t f = get32(msg, 60);
    // After the call neg_flags holds the flags sent in this message, which can be fewer than the
    // NEGOTIATE asked for.
    EXPECT_EQ(f, c.neg_flags);
    for (uint32_t want : {NTLMSSP_NEGOTIATE_UNICODE, NTLMSSP_NEGOTIATE_NTLM, NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY,
                          NTLMSSP_NEGOTIATE_KEY_EXCH, NTLMSSP_NEGOTIATE_128, NTLMSSP_NEGOTIATE_SIGN,
                          NTLMSSP_NEGOTIATE_ALWAYS_SIGN})
        EXPECT_TRUE(f & want) << std::hex << want;
    // Offered by the server but not asked for: not taken.
    EXPECT_FALSE(f & NTLMSSP_NEGOTIATE_SEAL);
    EXPECT_FALSE(f & NTLMSSP_NEGOTIATE_VERSION);
    // The server offers both character sets; Unicode is taken and OEM is dropped.
    EXPECT_FALSE(f & NTLMSSP_NEGOTIATE_OEM);
    EXPECT_FALSE(f & NTLMSSP_ANONYMOUS);
}

TEST_F(AuthNtlmsspAuthenticate, TimestampOfTheServerIsUsedAndLmIsZero) {
    bytes ts = unhex("0090d336b734c301");
    bytes info = av(MSV_AV_NB_DOMAIN_NAME, unhex("44006f006d00")) + av(MSV_AV_TIMESTAMP, ts) + eol;
    bytes ch = make_challenge(0x628a8215, {}, info);
    ASSERT_TRUE(ntlmssp_authenticate(c, ch, msg));
    // A server timestamp makes the LM field 24 zero bytes. It keeps its full length and is not
    // left empty.
    EXPECT_EQ(field(msg, 12), bytes(24, 0));
    bytes nt = field(msg, 20);
    ASSERT_GT(nt.size(), 16u + 16u);
    // Skips the 16-byte proof and the first 8 bytes of the blob to reach the time.
    EXPECT_EQ(bytes(nt.begin() + 16 + 8, nt.begin() + 16 + 16), ts);
    bytes blob(nt.begin() + 16, nt.end());
    EXPECT_EQ(ntlmv2_response(v2(), ch.data() + 24, blob, nullptr), nt);
}

TEST_F(AuthNtlmsspAuthenticate, WithoutKeyExchangeTheBaseKeyIsExported) {
    // Leaves NTLMSSP_NEGOTIATE_KEY_EXCH out of the offer, so the client has to give it up although
    // its NEGOTIATE asked for it.
    bytes ch = make_challenge(NTLMSSP_NEGOTIATE_UNICODE | NTLMSSP_NEGOTIATE_NTLM | NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY,
                              {}, {});
    ASSERT_TRUE(ntlmssp_authenticate(c, ch, msg));
    EXPECT_TRUE(field(msg, 52).empty());
    EXPECT_FALSE(c.neg_flags & NTLMSSP_NEGOTIATE_KEY_EXCH);
    bytes nt = field(msg, 20);
    ASSERT_EQ(nt.size(), 16u + 28u + 4u + 4u);  // an empty target info becomes the end marker
    bytes blob(nt.begin() + 16, nt.end());
    hash16 base{};
    EXPECT_EQ(ntlmv2_response(v2(), ch.data() + 24, blob, &base), nt);
    // With no exchanged key, both sides use the base key directly.
    EXPECT_EQ(c.session_key, bytes(base.begin(), base.end()));
}

TEST_F(AuthNtlmsspAuthenticate, OemServerGetsOemStrings) {
    // Only OEM is offered, so strings use one byte per character: the name is three bytes here,
    // and "User" comes back as four bytes, not eight.
    ASSERT_TRUE(ntlmssp_authenticate(c, make_challenge(NTLMSSP_NEGOTIATE_OEM | NTLMSSP_NEGOTIATE_NTLM, {'S', 'R', 'V'}, {}), msg));
    EXPECT_EQ(c.target_name, "SRV");
    bytes user = field(msg, 36);
    EXPECT_EQ(std::string(user.begin(), user.end()), "User");
    EXPECT_TRUE(get32(msg, 60) & NTLMSSP_NEGOTIATE_OEM);
    EXPECT_FALSE(get32(msg, 60) & NTLMSSP_NEGOTIATE_UNICODE);
}

TEST_F(AuthNtlmsspAuthenticate, AnonymousSendsNoResponsesAndNoKey) {
    // An empty user and password make the login anonymous; domain and workstation stay set.
    c.user.clear();
    c.password.clear();
    ASSERT_TRUE(ntlmssp_authenticate(c, doc_challenge, msg));
    // The anonymous LM response is a single zero byte, while the NT response is empty.
    EXPECT_EQ(field(msg, 12), bytes(1, 0));
    EXPECT_TRUE(field(msg, 20).empty());
    EXPECT_TRUE(field(msg, 52).empty());
    EXPECT_TRUE(field(msg, 36).empty());
    uint32_t f = get32(msg, 60);
    EXPECT_TRUE(f & NTLMSSP_ANONYMOUS);
    // The server offers key exchange, but an anonymous login has no key to protect, so the flag
    // has to go.
    EXPECT_FALSE(f & NTLMSSP_NEGOTIATE_KEY_EXCH);
    EXPECT_TRUE(c.session_key.empty());
}

TEST_F(AuthNtlmsspAuthenticate, FreshClientChallengeEachTime) {
    bytes a, b;
    ASSERT_TRUE(ntlmssp_authenticate(c, doc_challenge, a));
    bytes key_a = c.session_key;
    // Begins a new exchange, because the first authenticate may have narrowed the flags kept in
    // the client.
    ntlmssp_negotiate(c);
    ASSERT_TRUE(ntlmssp_authenticate(c, doc_challenge, b));
    // Server challenge and credentials are the same both times, so the difference has to come from
    // the client's side.
    EXPECT_NE(field(a, 20), field(b, 20));
    EXPECT_NE(key_a, c.session_key);
}

}  // namespace
