// A hostile server: a stream that never lets a request time out, and
// mutated replies (fixed seed, bounded rounds) fed to the decoders of the
// negotiation, the transaction parts, AndX chains, the login and the tree
// connect.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "smbcli/cli_state.h"
#include "smbcli/negprot.h"
#include "smbcli/nmblib.h"
#include "smbcli/nterr.h"
#include "smbcli/request.h"
#include "smbcli/smb_packet.h"
#include "smbcli/trans.h"
#include "smbcli/transport.h"
#include "tests/smbcli/smbcore_util.h"

using namespace smbcore_test;

namespace {

// The dialects in the order the library offers them, so that the builders'
// dialect index is the one the decoder expects.
const std::vector<std::string> our_dialects = {
    "PC NETWORK PROGRAM 1.0", "MICROSOFT NETWORKS 1.03", "MICROSOFT NETWORKS 3.0", "LANMAN1.0",
    "LM1.2X002",              "LANMAN2.1",               "NT LM 0.12"};

// ---- A server that keeps the socket busy ----

struct flood_case {
    const char* name;
    bool keepalives;  // keep-alive frames, else replies with another mid
};

void PrintTo(const flood_case& c, std::ostream* os) { *os << c.name; }

class SmbcoreFlood : public ::testing::TestWithParam<flood_case> {};

// Frames that are never the awaited reply, sent without pause: the request
// still ends at its time-out, closes the link and reports "not connected".
TEST_P(SmbcoreFlood, EndlessForeignFramesStillTimeOut) {
    const flood_case& c = GetParam();
    paired_cli p;
    ASSERT_TRUE(p.cli);
    p.cli->timeout_ms = 300;
    std::atomic<bool> stop{false};
    std::thread server([&] {
        rt::bytes req = p.read();
        if (req.empty()) return;
        rt::bytes frame;
        if (c.keepalives) {
            frame = rt::nb_frame(rt::NB_KEEPALIVE, {});
        } else {
            rt::smb_header h = rt::reply_header(req);
            h.mid = static_cast<uint16_t>(rt::smb_mid(req) + 1);
            frame = rt::smb_message(h, {}, {});
        }
        rt::bytes burst;
        for (int i = 0; i < 64; ++i) burst.insert(burst.end(), frame.begin(), frame.end());
        // Bounded: a client that never gives up fails the time check below.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(6);
        while (!stop && std::chrono::steady_clock::now() < until)
            if (!rt::write_all(p.peer, burst)) break;
    });
    smb_out o;
    smb_out_start(o, *p.cli, SMBtdis);
    smb_reply r;
    auto start = std::chrono::steady_clock::now();
    bool ok = cli_request(p.cli.get(), o, r);
    auto took = std::chrono::steady_clock::now() - start;
    stop = true;
    server.join();
    EXPECT_FALSE(ok);
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_EQ(p.cli->fd, -1);
    EXPECT_EQ(p.cli->rw_error, SMB_RW_TIMEOUT);
    EXPECT_EQ(cli_errno(p.cli.get()), ENOTCONN);
}

INSTANTIATE_TEST_SUITE_P(Streams, SmbcoreFlood,
                         ::testing::Values(flood_case{"OtherMids", false},
                                           flood_case{"KeepAlives", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Mutated replies ----

using rng_t = std::mt19937;

// A copy of `frame` (NetBIOS header first) with its SMB message changed:
// a few bytes overwritten (often with 0x00 or 0xFF, the values that make
// counts and offsets extreme), cut short, or grown by junk. The NetBIOS
// length follows the new size.
rt::bytes mutate(const rt::bytes& frame, rng_t& rng) {
    std::vector<uint8_t> smb = smb_of(frame);
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    switch (pick(4)) {
        case 0:
        case 1: {
            size_t flips = 1 + pick(4);
            for (size_t i = 0; i < flips && !smb.empty(); ++i) {
                size_t at = pick(smb.size());
                switch (pick(3)) {
                    case 0: smb[at] = 0xFF; break;
                    case 1: smb[at] = 0x00; break;
                    default: smb[at] = static_cast<uint8_t>(pick(256)); break;
                }
            }
            break;
        }
        case 2:
            if (!smb.empty()) smb.resize(pick(smb.size()));
            break;
        default: {
            size_t n = 1 + pick(64);
            for (size_t i = 0; i < n; ++i) smb.push_back(static_cast<uint8_t>(pick(256)));
            break;
        }
    }
    // Keep it an SMB reply often enough to reach the decoders.
    if (smb.size() >= 4 && pick(4) != 0) {
        smb[0] = 0xFF;
        smb[1] = 'S';
        smb[2] = 'M';
        smb[3] = 'B';
    }
    return frame_of(smb);
}

TEST(SmbcoreFuzz, NegotiateRepliesNeverReadOutside) {
    const rt::bytes req = rt::negotiate_request(our_dialects);
    rt::nt1_negotiate plain;
    rt::nt1_negotiate ext;
    ext.extended_security = true;
    ext.security_blob = rt::bytes(40, 0x60);
    const rt::bytes seeds[] = {
        rt::negotiate_nt1_reply(req, plain),
        rt::negotiate_nt1_reply(req, ext),
        rt::negotiate_lanman_reply(req),
        rt::negotiate_core_reply(req),
    };
    rng_t rng(20261221);
    size_t decoded = 0;
    for (int round = 0; round < 4000; ++round) {
        const rt::bytes& seed = seeds[round % 4];
        rt::bytes f = mutate(seed, rng);
        std::vector<uint8_t> smb = smb_of(f);
        smb_reply r;
        if (!smb_parse(smb.data(), smb.size(), r)) continue;
        cli_state cli;
        cli_store_reply_error(&cli, r.hdr);
        if (!cli_negprot_decode(&cli, r)) continue;
        ++decoded;
        EXPECT_NE(cli.protocol, PROTOCOL_NONE);
        EXPECT_LE(cli.max_xmit, 0xFFFFu);
        EXPECT_LE(cli.challenge.size(), r.first.bcc);
        EXPECT_LE(cli.secblob.size(), r.first.bcc);
    }
    EXPECT_GT(decoded, 0u);  // the mutations left some replies whole
}

TEST(SmbcoreFuzz, AndxChainsEndOrAreRefused) {
    // A tree-connect reply chained behind a session-setup reply.
    rt::bytes req = rt::smb_request(SMBsesssetupX, {}, {});
    rt::smb_header h = rt::reply_header(req);
    rt::bytes words1 = {SMBtconX, 0, 0, 0, 0, 0};
    rt::bytes data1 = {'U', 'n', 'i', 'x', 0};
    rt::bytes first = rt::smb_message(h, words1, data1);
    std::vector<uint8_t> smb = smb_of(first);
    size_t second_at = smb.size();
    smb.push_back(3);  // wct
    smb.insert(smb.end(), {0xFF, 0, 0, 0, 1, 0});
    smb.insert(smb.end(), {3, 0, 'A', ':', 0});
    set_le16(&smb[32 + 1 + 2], static_cast<uint16_t>(second_at));
    const rt::bytes seed = frame_of(smb);

    rng_t rng(77);
    for (int round = 0; round < 4000; ++round) {
        std::vector<uint8_t> m = smb_of(round == 0 ? seed : mutate(seed, rng));
        smb_reply r;
        if (!smb_parse(m.data(), m.size(), r)) continue;
        smb_block cur = r.first;
        size_t steps = 0;
        for (;;) {
            smb_block next;
            andx_next k = smb_next_andx(r, cur, next);
            if (k != andx_next::next) break;
            ASSERT_GT(next.offset, cur.offset);
            ASSERT_LE(next.bytes_offset + next.bcc, m.size());
            cur = next;
            ASSERT_LT(++steps, m.size()) << "the chain does not move forward";
        }
        if (round == 0) {
            EXPECT_EQ(steps, 1u);
        }
    }
}

TEST(SmbcoreFuzz, TransactionPartsStayInsideTheirTotals) {
    // A two-part TRANS2 reply: 12 parameter and 40 data bytes.
    auto part = [](uint16_t pcount, uint16_t pdisp, uint16_t dcount, uint16_t ddisp) {
        rt::smb_header h;
        h.command = SMBtrans2;
        h.flags2 = rt::FLAGS2_NT_STATUS;
        const size_t bytes_at = 32 + 1 + 20 + 2;
        const size_t poff = (bytes_at + 3) & ~size_t(3);
        const size_t doff = (poff + pcount + 3) & ~size_t(3);
        rt::bytes words;
        for (uint16_t w : {uint16_t(12), uint16_t(40), uint16_t(0), pcount, uint16_t(poff), pdisp,
                           dcount, uint16_t(doff), ddisp})
            rt::put16(words, w);
        rt::put16(words, 0);  // setup count, reserved
        rt::bytes data(doff + dcount - bytes_at, 0x5A);
        return rt::smb_message(h, words, data);
    };
    const rt::bytes parts[] = {part(12, 0, 16, 0), part(0, 0, 24, 16)};
    rng_t rng(4242);
    for (int round = 0; round < 2000; ++round) {
        trans_reassembly t;
        // A bounded number of messages, as the receive loop would take them.
        for (int i = 0; i < 6 && !trans_complete(t); ++i) {
            std::vector<uint8_t> m = smb_of(mutate(parts[i % 2], rng));
            if (!trans_add_part(t, m.data(), m.size())) break;
            ASSERT_LE(t.total_param, t.param.size());
            ASSERT_LE(t.total_data, t.data.size());
        }
    }
}

// Mutated replies to the login and the tree connect over a real exchange:
// whatever comes back, the calls return and every failure of the link
// leaves the connection "not connected".
TEST(SmbcoreFuzz, LoginAndTreeRepliesOverTheWire) {
    rng_t rng(99);
    int logged_in = 0;
    for (int round = 0; round < 200; ++round) {
        paired_cli p;
        ASSERT_TRUE(p.cli);
        p.cli->timeout_ms = 3000;  // the untouched negotiation
        const bool mutate_login = round % 2 == 0;
        const unsigned salt = static_cast<unsigned>(rng());
        std::thread server([&] {
            rng_t local(salt);
            rt::bytes req = p.read();
            if (req.empty()) return;
            p.write(rt::negotiate_nt1_reply(req));
            req = p.read();
            if (req.empty()) return;
            rt::bytes setup = rt::session_setup_reply(req);
            p.write(mutate_login ? mutate(setup, local) : setup);
            req = p.read();
            if (req.empty()) return;
            rt::tree_connect t;
            t.word_count = round % 3 == 0 ? 7 : 3;
            rt::bytes tree = rt::tree_connect_reply(req, t);
            p.write(mutate_login ? tree : mutate(tree, local));
        });
        bool negotiated = cli_negprot(p.cli.get());
        EXPECT_TRUE(negotiated);
        // A mutated reply that is not ours is waited for until the time-out.
        p.cli->timeout_ms = 300;
        NTSTATUS st = NT_STATUS_ACCESS_DENIED;
        bool tree = false;
        if (negotiated) {
            st = cli_session_setup(p.cli.get(), "alice", "Fuzz-Pw-1", 9, "Fuzz-Pw-1", 9, "ROVADWG");
            if (st == NT_STATUS_OK) ++logged_in;
            tree = p.cli->fd >= 0 && cli_send_tconX(p.cli.get(), "share", "?????", "", 1);
        }
        if (tree) {
            EXPECT_LE(p.cli->dev.size(), 255u);
        }
        if (p.cli->fd < 0) {
            EXPECT_EQ(cli_errno(p.cli.get()), ENOTCONN);
        }
        EXPECT_EQ(cli_errstr(p.cli.get()).find("Fuzz-Pw-1"), std::string::npos);
        cli_close_link(p.cli.get(), SMB_RW_OK);  // the server's next read ends
        server.join();
    }
    EXPECT_GT(logged_in, 0);
}

// ---- A name service responder ----

// A positive name query response for `name` carrying `count` addresses
// from `first` on.
std::vector<uint8_t> positive_reply(uint16_t trn_id, const nmb_name& name, uint32_t first,
                                    unsigned count) {
    std::vector<uint8_t> p = {static_cast<uint8_t>(trn_id >> 8), static_cast<uint8_t>(trn_id),
                              0x85, 0x00, 0, 0, 0, 1, 0, 0, 0, 0};
    EXPECT_TRUE(nmb_encode_name(name, p));
    const size_t rdlen = 6u * count;
    const uint8_t rr[] = {0x00, 0x20, 0x00, 0x01, 0, 0, 0x01, 0x2C,
                          static_cast<uint8_t>(rdlen >> 8), static_cast<uint8_t>(rdlen)};
    p.insert(p.end(), rr, rr + sizeof rr);
    for (unsigned i = 0; i < count; ++i) {
        uint32_t ip = first + i;
        p.insert(p.end(), {0x00, 0x00, static_cast<uint8_t>(ip >> 24), static_cast<uint8_t>(ip >> 16),
                           static_cast<uint8_t>(ip >> 8), static_cast<uint8_t>(ip)});
    }
    return p;
}

// Replies full of distinct addresses, as many as a flood brings within one
// wait: the collected list stays bounded.
TEST(SmbcoreHostileNames, FloodOfAddressesIsBounded) {
    nmb_name asked;
    make_nmb_name(&asked, "FILESERVER", 0x20);
    std::vector<struct in_addr> addrs;
    for (unsigned k = 0; k < 200; ++k) {
        std::vector<uint8_t> pkt = positive_reply(0x1234, asked, 0x0A000001u + 200u * k, 200);
        ASSERT_LE(pkt.size(), 1500u);
        nmb_reply r = nmb_parse_name_query_reply(pkt.data(), pkt.size(), 0x1234, asked, addrs);
        ASSERT_TRUE(r == nmb_reply::positive);
    }
    EXPECT_EQ(addrs.size(), NMB_MAX_ADDRESSES);
    EXPECT_EQ(ntohl(addrs.front().s_addr), 0x0A000001u);  // the first ones are kept
}

}  // namespace
