/*
 * Checks NetBIOS names and name query packets at the byte level. Encoded names and requests are
 * compared with literal bytes. Replies are laid out by query_reply or by hand, apart from the
 * library's encoder, so a mistake shared by its encoder and decoder would still show. The reply
 * tests sort packets into positive, negative, not_ours and malformed, and the last ones damage a
 * good reply in chosen and then random ways.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "names_fake_nbns.h"
#include "names_test_env.h"
#include "smbcli/cli_state.h"
#include "smbcli/nmblib.h"

using names_test::dotted;
using names_test::query_reply;
using names_test::raw_name;

namespace {

nmb_name record(const char* name, int type) {
    nmb_name n;
    make_nmb_name(&n, name, type);
    return n;
}

std::string as_text(const std::vector<uint8_t>& v, size_t from, size_t len) {
    return std::string(reinterpret_cast<const char*>(v.data()) + from, len);
}

// Each byte becomes two letters, 'A' plus each half: F is 0x46, so E and G; a space is 0x20, so
// CA. With the length byte 32 in front and a zero behind, 16 bytes take 34.
TEST(nmb_encode, first_level_encoding_of_a_name) {
    std::vector<uint8_t> out;
    ASSERT_TRUE(nmb_encode_name(record("fred", 0x20), out));
    ASSERT_EQ(out.size(), 34u);
    EXPECT_EQ(out[0], 32);
    // "FRED" padded with spaces, type 0x20.
    EXPECT_EQ(as_text(out, 1, 32), "EGFCEFEECACACACACACACACACACACACA");
    EXPECT_EQ(out[33], 0);

    out.clear();
    ASSERT_TRUE(nmb_encode_name(record("WORKGROUP", 0x1D), out));
    EXPECT_EQ(as_text(out, 1, 32), "FHEPFCELEHFCEPFFFACACACACACACABN");
}

// * is 0x2A, so CK, and the 15 zero bytes after it, type included, give 30 times A.
TEST(nmb_encode, wildcard_is_padded_with_zeros) {
    std::vector<uint8_t> out;
    ASSERT_TRUE(nmb_encode_name(record("*", 0x00), out));
    EXPECT_EQ(as_text(out, 1, 32), "CKAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
}

TEST(nmb_encode, scope_labels) {
    nmb_name n = record("FRED", 0x20);
    n.scope = "network.net";
    std::vector<uint8_t> out;
    ASSERT_TRUE(nmb_encode_name(n, out));
    // Skips the length byte and the 32 letters; each part of the scope follows behind its own
    // length.
    std::vector<uint8_t> tail(out.begin() + 33, out.end());
    std::vector<uint8_t> expect = {7, 'n', 'e', 't', 'w', 'o', 'r', 'k', 3, 'n', 'e', 't', 0};
    EXPECT_EQ(tail, expect);

    // Refused are empty labels, a label over 63 bytes, since the top two bits of a length byte
    // mark other label types, and a name over 255 bytes: 33 + 4 * 61 + 1 = 278.
    for (std::string bad : {std::string("a..b"), std::string(".a"), std::string("a."), std::string(64, 'x'),
                            std::string(60, 'x') + "." + std::string(60, 'x') + "." +
                                std::string(60, 'x') + "." + std::string(60, 'x')}) {
        n.scope = bad;
        out.assign({9});
        EXPECT_FALSE(nmb_encode_name(n, out)) << bad;
        EXPECT_EQ(out.size(), 1u) << "output left unchanged";
    }
}

TEST(nmb_encode, encode_decode_round_trip) {
    for (std::string scope : {"", "a", "lab.example.com"}) {
        nmb_name n = record("Server-1", 0x1B);
        n.scope = scope;
        std::vector<uint8_t> out = {0xEE, 0xEE};  // decode from an offset
        // The encoder appends behind the two bytes, so decoding starts at 2 and next must land
        // just past the closing zero.
        ASSERT_TRUE(nmb_encode_name(n, out));
        nmb_name d;
        size_t next = 0;
        ASSERT_TRUE(nmb_decode_name(out.data(), out.size(), 2, &d, &next));
        EXPECT_STREQ(d.name, "SERVER-1");
        EXPECT_EQ(d.name_type, 0x1B);
        EXPECT_EQ(d.scope, scope);
        EXPECT_EQ(next, out.size());
    }
}

TEST(nmb_query, request_layout) {
    std::vector<uint8_t> p = nmb_name_query_packet(0xBEEF, record("fileserver", 0x20), true);
    ASSERT_EQ(p.size(), 12u + 34u + 4u);
    // Big-endian fields: the id, flags 0x0110 (recursion desired and broadcast), then one question
    // and no other records. The unicast query below lacks the broadcast bit 0x0010.
    const std::vector<uint8_t> header = {0xBE, 0xEF, 0x01, 0x10, 0, 1, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(p.begin(), p.begin() + 12), header);
    EXPECT_EQ(p[12], 32);
    std::string raw;
    for (int i = 0; i < 16; ++i) raw += static_cast<char>(((p[13 + 2 * i] - 'A') << 4) | (p[14 + 2 * i] - 'A'));
    EXPECT_EQ(raw, raw_name("FILESERVER", 0x20));
    EXPECT_EQ(p[45], 0);
    const std::vector<uint8_t> question = {0x00, 0x20, 0x00, 0x01};
    EXPECT_EQ(std::vector<uint8_t>(p.end() - 4, p.end()), question);

    std::vector<uint8_t> unicast = nmb_name_query_packet(1, record("X", 0x20), false);
    EXPECT_EQ(unicast[2], 0x01);
    EXPECT_EQ(unicast[3], 0x00);
}

class nmb_reply_parse : public ::testing::Test {
protected:
    // asked and raw are the same name in the library's form and as 16 raw bytes; change both
    // together.
    nmb_name asked = record("FILESERVER", 0x20);
    std::string raw = raw_name("FILESERVER", 0x20);
    std::vector<struct in_addr> addrs;
    nmb_reply parse(const std::vector<uint8_t>& p, uint16_t id = 0x1234) {
        return nmb_parse_name_query_reply(p.data(), p.size(), id, asked, addrs);
    }
};

TEST_F(nmb_reply_parse, positive_reply_with_several_addresses) {
    // The zero address, the all-ones address and the repeat are dropped; the rest keep their
    // order.
    auto p = query_reply(0x1234, raw, {"10.0.0.5", "0.0.0.0", "10.0.0.6", "10.0.0.5", "255.255.255.255"});
    EXPECT_EQ(parse(p), nmb_reply::positive);
    ASSERT_EQ(addrs.size(), 2u);
    EXPECT_EQ(dotted(addrs[0]), "10.0.0.5");
    EXPECT_EQ(dotted(addrs[1]), "10.0.0.6");
}

TEST_F(nmb_reply_parse, name_compared_without_case) {
    auto p = query_reply(0x1234, raw_name("fileserver", 0x20), {"10.0.0.5"});
    EXPECT_EQ(parse(p), nmb_reply::positive);
}

TEST_F(nmb_reply_parse, answer_with_compressed_name_and_question_section) {
    // Question echoed, answer name as a pointer to the question's name.
    std::vector<uint8_t> p;
    names_test::put16(p, 0x1234);
    names_test::put16(p, 0x8500);
    names_test::put16(p, 1);
    names_test::put16(p, 1);
    names_test::put16(p, 0);
    names_test::put16(p, 0);
    names_test::put_encoded_name(p, raw);
    names_test::put16(p, 0x20);
    names_test::put16(p, 1);
    // 0xC0 and 12 point to offset 12, right after the header, where the question's name starts.
    // The parser has to go on behind these two bytes, not behind the name they lead to.
    p.push_back(0xC0);
    p.push_back(12);
    names_test::put16(p, 0x20);
    names_test::put16(p, 1);
    names_test::put16(p, 0);
    names_test::put16(p, 60);
    names_test::put16(p, 6);
    const std::vector<uint8_t> entry = {0x00, 0x00, 127, 0, 0, 9};
    p.insert(p.end(), entry.begin(), entry.end());
    EXPECT_EQ(parse(p), nmb_reply::positive);
    ASSERT_EQ(addrs.size(), 1u);
    EXPECT_EQ(dotted(addrs[0]), "127.0.0.9");
}

TEST_F(nmb_reply_parse, replies_that_are_not_ours) {
    EXPECT_EQ(parse(query_reply(0x1235, raw, {"10.0.0.5"})), nmb_reply::not_ours);  // other id
    EXPECT_EQ(parse(query_reply(0x1234, raw_name("OTHER", 0x20), {"10.0.0.5"})), nmb_reply::not_ours);
    EXPECT_EQ(parse(query_reply(0x1234, raw_name("FILESERVER", 0x1D), {"10.0.0.5"})),
              nmb_reply::not_ours);  // other type
    auto request = query_reply(0x1234, raw, {"10.0.0.5"});
    request[2] &= 0x7F;  // not a response
    EXPECT_EQ(parse(request), nmb_reply::not_ours);
    auto wack = query_reply(0x1234, raw, {"10.0.0.5"});
    // Gives 0xB8, a response with opcode 7: it asks the client to keep waiting and settles nothing
    // yet.
    wack[2] = static_cast<uint8_t>(0x80 | (7 << 3));  // WACK
    EXPECT_EQ(parse(wack), nmb_reply::not_ours);
    EXPECT_TRUE(addrs.empty());
}

TEST_F(nmb_reply_parse, negative_reply) {
    EXPECT_EQ(parse(query_reply(0x1234, raw, {}, 3)), nmb_reply::negative);
    // The code 3 in the low bits of the flags decides, even with an address in the answer.
    EXPECT_EQ(parse(query_reply(0x1234, raw, {"10.0.0.5"}, 3)), nmb_reply::negative);
    EXPECT_TRUE(addrs.empty());
}

TEST_F(nmb_reply_parse, hostile_replies_are_refused) {
    auto good = query_reply(0x1234, raw, {"10.0.0.5"});
    struct edit {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> apply;
    };
    // The name takes 34 bytes from offset 12, then type, class and a four-byte lifetime take 8, so
    // the data length sits at offset 54 of 62 bytes.
    const size_t name_at = 12, rr_at = 12 + 34, rdlen_at = rr_at + 8;
    // A data length of 256 has 6 bytes behind it; 5 fits the shortened packet but is no multiple
    // of 6; the name's closing zero turned into 60 promises more than the 16 bytes left. The
    // pointer to 12 leads to itself, so the decoder needs its own way to stop.
    std::vector<edit> edits = {
        {"rdlength beyond the end", [&](auto& p) { p[rdlen_at] = 0x01; p[rdlen_at + 1] = 0x00; }},
        {"rdlength not a multiple of 6", [&](auto& p) { p[rdlen_at + 1] = 5; p.resize(p.size() - 1); }},
        {"name label not 32", [&](auto& p) { p[name_at] = 31; }},
        {"name label past the end", [&](auto& p) { p.resize(name_at + 10); }},
        {"name characters outside A-P", [&](auto& p) { p[name_at + 1] = 'Z'; }},
        {"reserved label type", [&](auto& p) { p[name_at] = 0x40; }},
        {"pointer past the end", [&](auto& p) { p[name_at] = 0xC0; p[name_at + 1] = 0xFF; }},
        {"pointer loop", [&](auto& p) { p[name_at] = 0xC0; p[name_at + 1] = 12; }},
        {"pointer cut", [&](auto& p) { p[name_at] = 0xC0; p.resize(name_at + 1); }},
        {"scope label past the end", [&](auto& p) { p[name_at + 33] = 60; }},
        {"answer count beyond the packet", [&](auto& p) { p[7] = 9; }},
        {"question count beyond the packet", [&](auto& p) { p[5] = 200; }},
        {"rr header cut", [&](auto& p) { p.resize(rr_at + 5); }},
        {"header only", [&](auto& p) { p.resize(12); p[7] = 1; }},
    };
    for (const edit& e : edits) {
        auto p = good;
        e.apply(p);
        addrs.clear();
        EXPECT_EQ(parse(p), nmb_reply::malformed) << e.what;
        EXPECT_TRUE(addrs.empty()) << e.what;
    }
    // No shorter prefix, down to zero bytes, may pass as an answer; which refusal it gets is left
    // open.
    for (size_t n = 0; n < good.size(); ++n) {
        std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
        addrs.clear();
        EXPECT_NE(parse(cut), nmb_reply::positive) << "cut at " << n;
    }
    EXPECT_EQ(nmb_parse_name_query_reply(nullptr, 0, 0x1234, asked, addrs), nmb_reply::malformed);
}

TEST_F(nmb_reply_parse, random_and_mutated_packets_never_crash) {
    // The fixed seed gives the same packets on each run, so a crash can be repeated.
    std::mt19937 rng(12345);
    auto good = query_reply(0x1234, raw, {"10.0.0.5", "10.0.0.6"});
    for (int round = 0; round < 20000; ++round) {
        std::vector<uint8_t> p;
        if (round % 2) {
            // Starting from a good reply lets the damage reach the deeper checks. The cut comes
            // after the changes, as rng() % p.size() needs a packet that is not empty.
            p = good;
            int flips = 1 + static_cast<int>(rng() % 6);
            for (int k = 0; k < flips; ++k) p[rng() % p.size()] = static_cast<uint8_t>(rng());
            if (rng() % 4 == 0) p.resize(rng() % (p.size() + 1));
        } else {
            p.resize(rng() % 600);
            for (auto& b : p) b = static_cast<uint8_t>(rng());
            // The expected id gets random bytes past the id check.
            if (p.size() >= 2) p[0] = 0x12, p[1] = 0x34;
        }
        addrs.clear();
        parse(p);
        nmb_name d;
        size_t next;
        // Decoding from each early offset also starts inside names, counts and addresses; the
        // results are ignored.
        for (size_t off = 0; off < p.size() && off < 64; ++off) nmb_decode_name(p.data(), p.size(), off, &d, &next);
    }
    SUCCEED();
}

}  // namespace
