// Signing: the sequence numbers of requests, replies, multi-part replies and
// transaction secondaries, and replies that do not verify.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "smbcli/cli_state.h"
#include "smbcli/request.h"
#include "smbcli/signing.h"
#include "smbcli/smb_crypt.h"
#include "smbcli/smb_packet.h"
#include "smbcli/trans.h"
#include "tests/smbcli/smbcore_util.h"

using namespace smbcore_test;

namespace {

// Both sides use these bytes: activate() gives them to the client, and expected_mac() puts them in
// front of the message. The tests only mean something as long as the two agree.
const uint8_t KEY[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t RESP[4] = {0xA1, 0xA2, 0xA3, 0xA4};

// The MAC as the protocol defines it, computed here from MD5 directly.
std::vector<uint8_t> expected_mac(const rt::bytes& frame, uint32_t seq) {
    // The hash covers the 16 key bytes, the 4 response bytes and the message without its 4-byte
    // transport header. It works on a copy, so a received frame can be checked with its signature
    // still in place.
    std::vector<uint8_t> in(KEY, KEY + 16);
    in.insert(in.end(), RESP, RESP + 4);
    size_t at = in.size();
    in.insert(in.end(), frame.begin() + 4, frame.end());
    // The signature field at offset 14 is hashed with the sequence number in it: four bytes, low
    // byte first, then four zeros. For number 3 it reads 03 00 00 00 00 00 00 00.
    for (int i = 0; i < 8; ++i) in[at + 14 + i] = i < 4 ? static_cast<uint8_t>(seq >> (8 * i)) : 0;
    hash16 h = md5_hash(in.data(), in.size());
    return std::vector<uint8_t>(h.begin(), h.begin() + 8);
}

// 4 bytes of transport header and 14 into the message: the signature is bytes 18 to 25 of the
// frame.
std::vector<uint8_t> mac_of(const rt::bytes& frame) {
    return std::vector<uint8_t>(frame.begin() + 4 + 14, frame.begin() + 4 + 22);
}

// What the field held before does not matter, as the calculation overwrites it. This must be the
// last change to a frame, because a later one would no longer match.
void sign_frame(rt::bytes& frame, uint32_t seq) {
    std::vector<uint8_t> m = expected_mac(frame, seq);
    std::copy(m.begin(), m.end(), frame.begin() + 4 + 14);
}

void activate(cli_state* cli) { smb_signing_activate(*cli->signing, KEY, 16, RESP, 4); }

TEST(SmbcoreSigning, RequestsCarryEvenNumbersAndRepliesAreChecked) {
    paired_cli p;
    activate(p.cli.get());
    for (uint32_t round = 0; round < 3; ++round) {
        // The server side needs a thread of its own because cli_request blocks until the reply is
        // there.
        std::thread server([&] {
            rt::bytes req = p.read();
            EXPECT_TRUE(rt::smb_flags2(req) & rt::FLAGS2_SIGNATURES);
            // Requests take 2, 4 and 6, and their replies 3, 5 and 7, so after three rounds the
            // next number is 8.
            EXPECT_EQ(mac_of(req), expected_mac(req, 2 + 2 * round)) << round;
            rt::bytes rep = rt::smb_message(rt::reply_header(req), {}, {});
            sign_frame(rep, 3 + 2 * round);
            p.write(rep);
        });
        smb_out o;
        smb_out_start(o, *p.cli, SMBtdis);
        smb_reply r;
        EXPECT_TRUE(cli_request(p.cli.get(), o, r)) << round;
        server.join();
    }
    EXPECT_EQ(p.cli->signing->seqnum, 8u);
}

TEST(SmbcoreSigning, ReplyWithAWrongMacClosesTheLink) {
    struct c {
        const char* what;
        int seq_delta;  // relative to the right reply number
        bool unsigned_reply;
    } cases[] = {
        {"number of the request", -1, false},
        {"number of the next reply", 2, false},
        {"no signature at all", 0, true},
    };
    for (const auto& k : cases) {
        paired_cli p;
        activate(p.cli.get());
        std::thread server([&] {
            rt::bytes req = p.read();
            rt::bytes rep = rt::smb_message(rt::reply_header(req), {}, {});
            // The right number is 3: a delta of -1 signs with 2, the request's own, and a delta of
            // 2 signs with 5.
            if (!k.unsigned_reply) sign_frame(rep, static_cast<uint32_t>(3 + k.seq_delta));
            p.write(rep);
        });
        smb_out o;
        smb_out_start(o, *p.cli, SMBtdis);
        smb_reply r;
        EXPECT_FALSE(cli_request(p.cli.get(), o, r)) << k.what;
        server.join();
        EXPECT_EQ(p.cli->fd, -1) << k.what;
        EXPECT_EQ(p.cli->rw_error, SMB_RW_BAD_SIG) << k.what;
    }
}

TEST(SmbcoreSigning, SecondariesUseOneNumberEachAndAllReplyPartsThePrimarys) {
    paired_cli p;
    // A small limit forces the 700 data bytes below to be split over several messages.
    p.cli->max_xmit = 300;
    activate(p.cli.get());
    // Filled by the server thread and read only after the join, so it needs no lock.
    std::vector<uint32_t> bad;
    std::thread server([&] {
        rt::bytes primary = p.read();
        if (mac_of(primary) != expected_mac(primary, 2)) bad.push_back(2);
        // The empty interim reply is what lets the client go on with its secondaries; it counts as
        // a reply to the primary and so takes number 3.
        rt::bytes interim = rt::smb_message(rt::reply_header(primary), {}, {});
        sign_frame(interim, 3);
        p.write(interim);
        // 700 data bytes in messages of at most 300: two secondaries.
        for (uint32_t seq = 4; seq <= 5; ++seq) {
            rt::bytes s = p.read();
            if (rt::smb_command(s) != SMBtranss2 || mac_of(s) != expected_mac(s, seq)) bad.push_back(seq);
        }
        // The reply in two parts, both numbered as the primary's reply.
        for (int part = 0; part < 2; ++part) {
            rt::smb_header h = rt::reply_header(primary);
            rt::bytes words;
            rt::put16(words, 0);               // total param
            rt::put16(words, 2);               // total data
            rt::put16(words, 0);
            rt::put16(words, 0);               // param count
            rt::put16(words, 0);
            rt::put16(words, 0);
            rt::put16(words, 1);               // data count
            // Counted from the start of the message: 32 header bytes, 1 for the word count, 20 for
            // ten words and 2 for the byte count, 55 in all.
            rt::put16(words, 32 + 1 + 20 + 2); // data offset: first data byte
            // The displacement places each part in the whole: the byte 0x50 goes to position 0 and
            // 0x51 to position 1, which fills the total of 2.
            rt::put16(words, static_cast<uint16_t>(part));
            rt::put16(words, 0);               // setup count, reserved
            rt::bytes rep = rt::smb_message(h, words, {static_cast<uint8_t>(0x50 + part)});
            sign_frame(rep, 3);
            p.write(rep);
        }
    });
    trans_request t;
    t.command = SMBtrans2;
    t.setup = {8};
    t.data = std::vector<uint8_t>(700, 0x5A);
    ASSERT_TRUE(cli_send_trans(p.cli.get(), t));
    std::vector<uint8_t> rp, rd;
    EXPECT_TRUE(cli_receive_trans(p.cli.get(), SMBtrans2, rp, rd));
    server.join();
    EXPECT_TRUE(bad.empty());
    EXPECT_EQ(rd, (std::vector<uint8_t>{0x50, 0x51}));
    // Primary 2 (and its replies 3), secondaries 4 and 5: the next is 6.
    EXPECT_EQ(p.cli->signing->seqnum, 6u);
}

TEST(SmbcoreSigning, OffUntilActivated) {
    paired_cli p;
    smb_out o;
    smb_out_start(o, *p.cli, SMBtdis);
    // Sending and receiving are separate calls here, so one thread can play both sides; pend ties
    // the later receive to this request.
    smb_pending pend;
    ASSERT_TRUE(cli_send_smb(p.cli.get(), o, &pend));
    rt::bytes req = p.read();
    EXPECT_FALSE(rt::smb_flags2(req) & rt::FLAGS2_SIGNATURES);
    EXPECT_EQ(mac_of(req), std::vector<uint8_t>(8, 0));
    // An unsigned reply is fine then.
    p.write(rt::smb_message(rt::reply_header(req), {}, {}));
    smb_reply r;
    EXPECT_TRUE(cli_receive_smb(p.cli.get(), pend, r));
}

}  // namespace
