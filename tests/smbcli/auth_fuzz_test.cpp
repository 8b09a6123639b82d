// Mutated server tokens (fixed seed, so every run tries the same inputs):
// the parsers either refuse them or give results that stay inside what
// they were given; under the sanitizers any stray read fails the test.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/smbcli/hex_util.h"
#include "smbcli/asn1.h"
#include "smbcli/ntlmssp.h"
#include "smbcli/spnego.h"

namespace {

using bytes = std::vector<uint8_t>;

using test_hex::unhex;

// One to four random edits: overwrite, insert, delete, or cut the tail.
bytes mutate(const bytes& in, std::mt19937& rng) {
    bytes b = in;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
        // The position is drawn anew from the current length because earlier edits may have
        // changed it. An empty buffer gives 0, which avoids a modulo by zero and still lets the
        // insert case put a first byte in.
        size_t pos = b.empty() ? 0 : rng() % b.size();
        uint8_t v = static_cast<uint8_t>(rng());
        switch (rng() % 4) {
        case 0:
            if (!b.empty()) b[pos] = v;
            break;
        case 1:
            b.insert(b.begin() + static_cast<long>(pos), v);
            break;
        case 2:
            if (!b.empty()) b.erase(b.begin() + static_cast<long>(pos));
            break;
        default:
            // Since pos is below the size of a non-empty buffer, this shortens it by at least one
            // byte; pos 0 empties it.
            b.resize(pos);
        }
    }
    return b;
}

// Low byte first, with no bounds check: the caller must know that at + 1 is inside b. The bytes 35
// 82 read as 0x8235.
uint16_t get16(const bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }
uint32_t get32(const bytes& b, size_t at) { return get16(b, at) | (static_cast<uint32_t>(get16(b, at + 2)) << 16); }

// Takes 32 bits and keeps the low 16, so put32 can pass its value unmasked: 0xe28a8235 goes out as
// 35 82 8a e2.
void put16(bytes& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(bytes& b, uint32_t v) {
    put16(b, v);
    put16(b, v >> 16);
}
// Id, length in bytes, then the value; an empty value, as for the end marker, leaves just the four
// header bytes.
void av(bytes& b, uint16_t id, const bytes& v) {
    put16(b, id);
    put16(b, static_cast<uint32_t>(v.size()));
    b.insert(b.end(), v.begin(), v.end());
}

// A CHALLENGE with a target name and a target info of names, a timestamp
// and the end marker.
bytes make_challenge() {
    const bytes name = utf8_to_utf16le("Server");
    bytes info;
    av(info, MSV_AV_NB_DOMAIN_NAME, utf8_to_utf16le("Domain"));
    av(info, MSV_AV_NB_COMPUTER_NAME, utf8_to_utf16le("Server"));
    av(info, MSV_AV_TIMESTAMP, unhex("0090d336b734c301"));
    av(info, MSV_AV_EOL, {});
    bytes m = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
    put32(m, 2);
    put16(m, static_cast<uint32_t>(name.size()));
    put16(m, static_cast<uint32_t>(name.size()));
    // The name starts right after the fixed part: 8 signature, 4 type, 8 name fields, 4 flags, 8
    // challenge, 8 reserved and 8 info fields make 48.
    put32(m, 48);
    put32(m, 0xe28a8235);
    for (int i = 0; i < 8; ++i) m.push_back(static_cast<uint8_t>(i));
    m.insert(m.end(), 8, 0);
    put16(m, static_cast<uint32_t>(info.size()));
    put16(m, static_cast<uint32_t>(info.size()));
    // The info follows the name, so the two inserts below must keep this order. "Server" takes 12
    // bytes in UTF-16, which puts the info at 60.
    put32(m, static_cast<uint32_t>(48 + name.size()));
    m.insert(m.end(), name.begin(), name.end());
    m.insert(m.end(), info.begin(), info.end());
    return m;
}
const bytes challenge = make_challenge();

TEST(AuthFuzz, NtlmsspChallenges) {
    // The unchanged message has to parse first; otherwise the loop could pass merely because
    // everything is refused.
    ntlmssp_challenge probe;
    ASSERT_TRUE(ntlmssp_parse_challenge(challenge, probe));
    ASSERT_TRUE(probe.has_timestamp);
    std::mt19937 rng(20240601);
    ntlmssp_client c;
    c.user = "u";
    c.domain = "d";
    c.password = "p";
    for (int i = 0; i < 20000; ++i) {
        bytes m = mutate(challenge, rng);
        // One client object serves all rounds, so each authenticate is preceded by its own
        // negotiate.
        ntlmssp_negotiate(c);
        bytes out;
        if (!ntlmssp_authenticate(c, m, out)) {
            EXPECT_TRUE(out.empty());
            continue;
        }
        // Every field of what we built lies inside it.
        ASSERT_GE(out.size(), 64u);
        // Each field is a 16-bit length, a 16-bit maximum and a 32-bit offset, hence the offset at
        // f + 4. The last read ends at byte 60, which the size check above covers.
        for (size_t f : {12, 20, 28, 36, 44, 52}) {
            uint32_t len = get16(out, f), off = get32(out, f + 4);
            // The sum is made in 64 bits, so an offset near the 32-bit limit cannot wrap round and
            // look small.
            ASSERT_LE(static_cast<uint64_t>(off) + len, out.size()) << i;
        }
        ntlmssp_challenge ch;
        // Whatever authenticate accepted must also parse on its own.
        ASSERT_TRUE(ntlmssp_parse_challenge(m, ch));
        EXPECT_LE(ch.target_info.size(), m.size());
        EXPECT_LE(ch.target_name.size(), m.size());
    }
}

TEST(AuthFuzz, SpnegoTokens) {
    bytes mechs;
    for (const char* m : {OID_KERBEROS5_OLD, OID_KERBEROS5, OID_NTLMSSP}) asn1_push_oid(mechs, m);
    const std::string principal = "cifs/a@BCDE";
    // Built from the inside out, because each wrapper needs the finished length of its content:
    // the mechanism list under tag 0, the principal under tag 3, then the SPNEGO OID and the outer
    // application tag.
    bytes body = asn1_tlv(asn1_context(0), asn1_tlv(ASN1_SEQUENCE, mechs));
    asn1_push_tlv(body, asn1_context(3),
                  asn1_tlv(ASN1_SEQUENCE, asn1_tlv(asn1_context(0), asn1_tlv(ASN1_GENERAL_STRING,
                                                                             bytes(principal.begin(), principal.end())))));
    bytes app;
    asn1_push_oid(app, "1.3.6.1.5.5.2");
    asn1_push_tlv(app, asn1_context(0), asn1_tlv(ASN1_SEQUENCE, body));
    const bytes hint = asn1_tlv(asn1_application(0), app);

    bytes rbody;
    asn1_push_tlv(rbody, asn1_context(0), unhex("0a0101"));
    bytes oid;
    asn1_push_oid(oid, OID_NTLMSSP);
    asn1_push_tlv(rbody, asn1_context(1), oid);
    // The NTLMSSP message from above travels as the token, so edits to this reply can hit either
    // layer.
    asn1_push_tlv(rbody, asn1_context(2), asn1_tlv(ASN1_OCTET_STRING, challenge));
    const bytes resp = asn1_tlv(asn1_context(1), asn1_tlv(ASN1_SEQUENCE, rbody));
    spnego_init_hint h;
    ASSERT_TRUE(spnego_parse_init_hint(hint, h));
    ASSERT_EQ(h.mechs.size(), 3u);
    int state;
    bytes tok;
    ASSERT_TRUE(spnego_parse_resp(resp, state, tok));
    // Both mutations in the loop draw from this one generator, so a change to how the hint is
    // mutated also changes the reply inputs.
    std::mt19937 rng(777);
    for (int i = 0; i < 20000; ++i) {
        bytes a = mutate(hint, rng);
        if (spnego_parse_init_hint(a, h)) {
            EXPECT_LE(h.principal.size(), a.size());
            for (const auto& m : h.mechs) {
                std::vector<uint8_t> enc;
                EXPECT_TRUE(asn1_encode_oid(m, enc)) << m;  // what we read, we can write
            }
        }
        bytes b = mutate(resp, rng);
        // state and tok are reused between rounds and mean something only after a successful
        // parse, so they are looked at only inside this branch.
        if (spnego_parse_resp(b, state, tok)) {
            EXPECT_GE(state, -1);
            EXPECT_LE(state, 3);
            EXPECT_LE(tok.size(), b.size());
        }
    }
}

}  // namespace
