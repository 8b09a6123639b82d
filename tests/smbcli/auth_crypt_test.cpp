// Hashes, ciphers and the NTLMv2 one-way functions against published
// vectors (RFC 1320, RFC 1321, RFC 2202, the NTLM protocol's own examples).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/smbcli/hex_util.h"
#include "smbcli/smb_crypt.h"

namespace {

using test_hex::unhex;
using test_hex::hex;
// Views the characters as bytes without copying. The length travels separately, and the
// terminating NUL is not part of the data.
const uint8_t* u8(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

// Both digests share one signature, so a function pointer lets one table drive them. The empty
// inputs test the padding alone; the 80 digits exceed the 64-byte block and so test carrying state
// from one block to the next.
TEST(AuthCrypt, DigestVectors) {
    struct row {
        const char* name;
        hash16 (*fn)(const uint8_t*, size_t);
        const char* in;
        const char* want;
    } rows[] = {
        {"md4 empty", md4_hash, "", "31d6cfe0d16ae931b73c59d7e0c089c0"},
        {"md4 abc", md4_hash, "abc", "a448017aaf21d8525fc10ae87aa6729d"},
        {"md4 alphabet", md4_hash, "abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
        {"md5 empty", md5_hash, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {"md5 abc", md5_hash, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"md5 digits", md5_hash,
         "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& r : rows) EXPECT_EQ(hex(r.fn(u8(r.in), std::strlen(r.in))), r.want) << r.name;
}

// MD5 works on 64-byte blocks. Keys of 4 and 16 bytes are padded with zeros to that size, while
// the 80-byte key must first be replaced by its own digest.
TEST(AuthCrypt, HmacMd5Vectors) {
    std::vector<uint8_t> k1(16, 0x0b), k3(16, 0xaa), k6(80, 0xaa);
    std::vector<uint8_t> d3(50, 0xdd);
    struct row {
        std::vector<uint8_t> key;
        std::vector<uint8_t> data;
        const char* want;
    } rows[] = {
        {k1, {'H', 'i', ' ', 'T', 'h', 'e', 'r', 'e'}, "9294727a3638bb1c13f48ef8158bfc9d"},
        {{'J', 'e', 'f', 'e'}, std::vector<uint8_t>(u8("what do ya want for nothing?"), u8("what do ya want for nothing?") + 28),
         "750c783e6ab0b503eaa86e310a5db738"},
        {k3, d3, "56be34521d144c88dbb8c733f0e8b3f6"},
        // Key longer than the block: hashed first.
        {k6, std::vector<uint8_t>(u8("Test Using Larger Than Block-Size Key - Hash Key First"),
                                  u8("Test Using Larger Than Block-Size Key - Hash Key First") + 54),
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(hex(hmac_md5(r.key.data(), r.key.size(), r.data.data(), r.data.size())), r.want);
}

TEST(AuthCrypt, Rc4VectorsAndInverse) {
    struct row {
        const char* key;
        const char* plain;
        const char* want;
    } rows[] = {
        {"Key", "Plaintext", "bbf316e8d940af0ad3"},
        {"Wiki", "pedia", "1021bf0420"},
        {"Secret", "Attack at dawn", "4543cb48deea40ac797757fb1333"},
    };
    for (const auto& r : rows) {
        std::vector<uint8_t> buf(u8(r.plain), u8(r.plain) + std::strlen(r.plain));
        rc4_crypt(u8(r.key), std::strlen(r.key), buf.data(), buf.size());
        EXPECT_EQ(hex(buf), r.want) << r.key;
        // RC4 XORs the data with a keystream that depends on the key alone. The second call works
        // only because each call starts the keystream anew, so the same bytes cancel out and the
        // plaintext returns.
        rc4_crypt(u8(r.key), std::strlen(r.key), buf.data(), buf.size());
        EXPECT_EQ(std::string(buf.begin(), buf.end()), r.plain);
    }
}

// The LM hash of "Password" is DES of "KGS!@#$%" under the two 7-byte
// halves of "PASSWORD" padded with zeros; it exercises the key spreading.
TEST(AuthCrypt, DesWithSevenByteKeys) {
    const uint8_t magic[8] = {'K', 'G', 'S', '!', '@', '#', '$', '%'};
    // The initialiser leaves the last six bytes zero, so the halves are "PASSWOR" and "D" followed
    // by six zeros.
    uint8_t pw[14] = {'P', 'A', 'S', 'S', 'W', 'O', 'R', 'D'};
    uint8_t out[16];
    // Each call encrypts the 8-byte block under 7 key bytes and fills 8 bytes of out. DES takes
    // its key as 8 bytes with 7 useful bits each, so the 56 bits have to be spread first; a
    // mistake there changes the result.
    smb_des_hash(out, magic, pw);
    smb_des_hash(out + 8, magic, pw + 7);
    EXPECT_EQ(hex(std::vector<uint8_t>(out, out + 16)), "e52cac67419a9a224a3b108f3fa6cb6d");
}

// U+1F600 less 0x10000 is 0xF600. Its upper ten bits, 0x3D, give D83D and its lower ten, 0x200,
// give DE00; with the low byte first this is 3dd800de. Invalid UTF-8 is never an error here: each
// stray byte becomes one character.
TEST(AuthCrypt, Utf16Conversion) {
    struct row {
        std::string utf8;
        const char* utf16le;
    } rows[] = {
        {"Ab", "41006200"},
        {"\xc3\xa9", "e900"},                      // e acute
        {"\xe2\x82\xac", "ac20"},                  // euro sign
        {"\xf0\x9f\x98\x80", "3dd800de"},          // U+1F600 as a surrogate pair
        {std::string("a\xff", 2), "6100ff00"},    // stray byte: its Latin-1 character
        {std::string("\xc3", 1), "c300"},          // truncated sequence
    };
    for (const auto& r : rows) {
        EXPECT_EQ(hex(utf8_to_utf16le(r.utf8)), r.utf16le) << r.utf16le;
    }
    std::vector<uint8_t> pair = unhex("3dd800de");
    EXPECT_EQ(utf16le_to_utf8(pair.data(), pair.size()), "\xf0\x9f\x98\x80");
    std::vector<uint8_t> lone = unhex("3dd84100");  // high surrogate, then 'A'
    // The lone surrogate turns into U+FFFD, and the unit after it must still be decoded, not
    // swallowed as the missing half. This differs from the other direction, which falls back to
    // Latin-1.
    EXPECT_EQ(utf16le_to_utf8(lone.data(), lone.size()), "\xef\xbf\xbd" "A");
    std::vector<uint8_t> odd = unhex("410042");  // odd trailing byte dropped
    EXPECT_EQ(utf16le_to_utf8(odd.data(), odd.size()), "A");
}

TEST(AuthCrypt, NtHash) {
    EXPECT_EQ(hex(nt_owf("Password")), "a46ecfd7d3e5be03630ec990b6f5164d");
    // The hash is MD4 over the password in UTF-16LE, so an empty password gives the digest of
    // empty input, as in DigestVectors.
    EXPECT_EQ(hex(nt_owf("")), "31d6cfe0d16ae931b73c59d7e0c089c0");
}

// The NTLMv2 example of the protocol documentation: user "User", domain
// "Domain", password "Password", time 0.
struct AuthNtlmv2Vector : ::testing::Test {
    // The test framework builds a new fixture for each test, so no test sees another's changes.
    // Both challenges are fixed, which makes every response below reproducible.
    const uint8_t server_challenge[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    const uint8_t client_challenge[8] = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};
    // MsvAvNbDomainName "Domain", MsvAvNbComputerName "Server", MsvAvEOL.
    std::vector<uint8_t> target_info = unhex(
        "02000c0044006f006d00610069006e0001000c005300650072007600650072000000"
        "0000");
    // The key for all NTLMv2 computations in these tests. It is derived from the NT hash, the user
    // and the domain, not from the password itself.
    hash16 v2 = ntv2_owf(nt_owf("Password"), "User", "Domain");
};

TEST_F(AuthNtlmv2Vector, OneWayFunction) {
    EXPECT_EQ(hex(v2), "0c868a403bfd7a93a3001ef22ef02e3f");
    // The user is upper-cased, the domain is not.
    EXPECT_EQ(hex(ntv2_owf(nt_owf("Password"), "USER", "Domain")), hex(v2));
    EXPECT_NE(hex(ntv2_owf(nt_owf("Password"), "User", "DOMAIN")), hex(v2));
}

TEST_F(AuthNtlmv2Vector, Lmv2Response) {
    // The result is a 16-byte HMAC-MD5 over both challenges followed by the client challenge in
    // the clear, 24 bytes together; the trailing aa bytes are that challenge.
    EXPECT_EQ(hex(lmv2_response(v2, server_challenge, client_challenge)),
              "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");
}

TEST_F(AuthNtlmv2Vector, BlobNtProofAndSessionKey) {
    std::vector<uint8_t> blob = ntlmv2_blob(0, client_challenge, target_info);
    // 28 fixed bytes, the target info and four zero bytes: 28 + 36 + 4 = 68 here. The fixed part
    // holds two version bytes and six zeros, the 8-byte time, the client challenge and four more
    // zeros.
    ASSERT_EQ(blob.size(), 28 + target_info.size() + 4);
    EXPECT_EQ(hex(std::vector<uint8_t>(blob.begin(), blob.begin() + 28)),
              "0101000000000000" "0000000000000000" "aaaaaaaaaaaaaaaa" "00000000");
    hash16 key{};
    std::vector<uint8_t> resp = ntlmv2_response(v2, server_challenge, blob, &key);
    // The proof takes 16 bytes and the blob follows unchanged, 84 bytes in all. The test must stop
    // here if the size is wrong, since the ranges below rely on it.
    ASSERT_EQ(resp.size(), 16 + blob.size());
    EXPECT_EQ(hex(std::vector<uint8_t>(resp.begin(), resp.begin() + 16)), "68cd0ab851e51c96aabc927bebef6a1c");
    EXPECT_TRUE(std::equal(blob.begin(), blob.end(), resp.begin() + 16));
    // The session key is an HMAC-MD5 of the proof under v2, so it depends on both challenges and
    // on the whole blob.
    EXPECT_EQ(hex(key), "8de40ccadbc14a82f15cb0ad0de95ca3");

    // The exported session key travels RC4-encrypted under the base key.
    std::vector<uint8_t> exported(16, 0x55);
    rc4_crypt(key.data(), key.size(), exported.data(), exported.size());
    EXPECT_EQ(hex(exported), "c5dad2544fc9799094ce1ce90bc9d03e");
}

TEST(AuthCrypt, PlainNtlmv2Responses) {
    const uint8_t chal[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ntlmv2_responses r;
    // The function picks its own client challenge and time, so the output cannot be compared with
    // fixed bytes. The test recomputes it from the values the responses carry.
    ASSERT_TRUE(ntlmv2_plain_responses("alice", "WG", "secret", chal, r));
    ASSERT_EQ(r.lm.size(), 24u);
    ASSERT_GT(r.nt.size(), 16u + 28u);
    hash16 v2 = ntv2_owf(nt_owf("secret"), "alice", "WG");
    // Both responses verify against the challenge as a server checks them.
    EXPECT_EQ(hex(lmv2_response(v2, chal, r.lm.data() + 16)), hex(r.lm));
    std::vector<uint8_t> blob(r.nt.begin() + 16, r.nt.end());
    hash16 key{};
    EXPECT_EQ(hex(ntlmv2_response(v2, chal, blob, &key)), hex(r.nt));
    EXPECT_EQ(hex(key), hex(r.session_key));
    // The blob names the domain: MsvAvNbDomainName "WG", then the end marker.
    EXPECT_EQ(hex(std::vector<uint8_t>(blob.begin() + 28, blob.end())), "0200040057004700" "00000000" "00000000");
    // The time is now, not zero.
    uint64_t t = 0;
    // The time is stored low byte first in bytes 8 to 15 of the blob, so the loop runs from the
    // highest byte down.
    for (int i = 7; i >= 0; --i) t = (t << 8) | blob[8 + static_cast<size_t>(i)];
    // The unit is 100 ns counted from the start of 1601; the limit is 13 billion seconds, about
    // 412 years later. A Unix time stored without conversion would fall far below it.
    EXPECT_GT(t, 130000000000000000ULL);

    // User and password are both empty here, so the row shows only that this combination is
    // refused.
    EXPECT_FALSE(ntlmv2_plain_responses("", "WG", "", chal, r));
}

TEST(AuthCrypt, RandomBuffersDiffer) {
    // Both buffers start out as zeros, so a generator that writes nothing fails the test. Two
    // random 16-byte values are equal by chance once in 2^128.
    uint8_t a[16] = {}, b[16] = {};
    generate_random_buffer(a, sizeof a);
    generate_random_buffer(b, sizeof b);
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}

}  // namespace
