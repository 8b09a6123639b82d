// TRANS/TRANS2: secondary requests and multi-part replies reassembled by
// displacement, with hostile counts, offsets and totals.
#include <gtest/gtest.h>

#include <numeric>
#include <thread>

#include "smbcli/cli_state.h"
#include "smbcli/nterr.h"
#include "smbcli/smb_packet.h"
#include "smbcli/trans.h"
#include "tests/smbcli/smbcore_util.h"

using namespace smbcore_test;

namespace {

// Byte i is seed + 7 * i modulo 256. As 7 is odd, a value comes back only after 256 bytes, so a
// piece stored at a wrong displacement shows up in a comparison unless it is off by a multiple of
// 256.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

// Totals and displacements are free values, while the counts are taken from the vectors' sizes, so
// a case lies by giving a total or displacement its bytes do not fit. The tests fill this by
// position, so a new member belongs at the end.
struct part {
    uint16_t total_param, total_data;
    std::vector<uint8_t> param;
    uint16_t pdisp;
    std::vector<uint8_t> data;
    uint16_t ddisp;
    uint32_t status = 0;
    int poff_fix = -1;  // >= 0: put this ParameterOffset instead of the true one
    int doff_fix = -1;
    uint8_t setup_count = 0;
};

// A TRANS2 reply frame for `req` (header copied from it) carrying one part.
rt::bytes reply_part(const rt::bytes& req, const part& p, uint8_t command = SMBtrans2) {
    rt::smb_header h = req.empty() ? rt::smb_header{} : rt::reply_header(req);
    h.command = command;
    h.status = p.status;
    h.flags2 |= rt::FLAGS2_NT_STATUS;
    const size_t wct = 10 + p.setup_count;
    // Offsets count from the SMB header, without the frame's 4-byte prefix: 32 header bytes, the
    // word count byte, the words and the 2-byte byte count. Ten words give 55, so poff becomes 56,
    // and 8 parameter bytes put doff at 64.
    const size_t bytes_at = 32 + 1 + 2 * wct + 2;
    // Parameters at the next multiple of 4, data behind them at the next one.
    size_t poff = (bytes_at + 3) & ~size_t(3);
    size_t doff = (poff + p.param.size() + 3) & ~size_t(3);
    rt::bytes words;
    rt::put16(words, p.total_param);
    rt::put16(words, p.total_data);
    rt::put16(words, 0);
    rt::put16(words, static_cast<uint16_t>(p.param.size()));
    // A fix replaces only the offset word. The bytes themselves stay at their true place, so the
    // rest of the frame is the same as in a valid one.
    rt::put16(words, static_cast<uint16_t>(p.poff_fix >= 0 ? p.poff_fix : poff));
    rt::put16(words, p.pdisp);
    rt::put16(words, static_cast<uint16_t>(p.data.size()));
    rt::put16(words, static_cast<uint16_t>(p.doff_fix >= 0 ? p.doff_fix : doff));
    rt::put16(words, p.ddisp);
    rt::put8(words, p.setup_count);
    rt::put8(words, 0);
    for (unsigned i = 0; i < p.setup_count; ++i) rt::put16(words, static_cast<uint16_t>(0x100 + i));
    // The byte area begins at bytes_at, so both offsets are rebased by it, and the alignment gaps
    // stay zero. With 8 parameter and 64 data bytes it is 64 + 64 - 55 = 73 bytes long.
    rt::bytes data(doff + p.data.size() - bytes_at, 0);
    std::copy(p.param.begin(), p.param.end(), data.begin() + (poff - bytes_at));
    std::copy(p.data.begin(), p.data.end(), data.begin() + (doff - bytes_at));
    return rt::smb_message(h, words, data);
}

// The frame prefix has to come off first, because the offsets inside the part count from the SMB
// header.
bool add(trans_reassembly& t, const rt::bytes& frame) {
    auto m = smb_of(frame);
    return trans_add_part(t, m.data(), m.size());
}

TEST(SmbcoreTransReassembly, PartsInAnyOrderGiveTheWhole) {
    auto P = pattern(30, 1), D = pattern(1000, 50);
    trans_reassembly t;
    // Data in three pieces, the last first; parameters in two.
    ASSERT_TRUE(add(t, reply_part({}, {30, 1000, {P.begin() + 10, P.end()}, 10,
                                       {D.begin() + 600, D.end()}, 600, 0, -1, -1, 2})));
    EXPECT_FALSE(trans_complete(t));
    // This part and the next state no setup words, so the two that came with the first part must
    // outlive them.
    ASSERT_TRUE(add(t, reply_part({}, {30, 1000, {P.begin(), P.begin() + 10}, 0,
                                       {D.begin(), D.begin() + 300}, 0})));
    // The parameters are whole by now, but only 400 + 300 of the 1000 data bytes are in.
    // Completion needs both totals to be met.
    EXPECT_FALSE(trans_complete(t));
    ASSERT_TRUE(add(t, reply_part({}, {30, 1000, {}, 0, {D.begin() + 300, D.begin() + 600}, 300})));
    EXPECT_TRUE(trans_complete(t));
    EXPECT_EQ(t.param, P);
    EXPECT_EQ(t.data, D);
    EXPECT_EQ(t.setup, (std::vector<uint16_t>{0x100, 0x101}));
}

TEST(SmbcoreTransReassembly, TotalsMayShrinkButNotGrow) {
    auto D = pattern(100, 3);
    trans_reassembly t;
    ASSERT_TRUE(add(t, reply_part({}, {0, 200, {}, 0, {D.begin(), D.begin() + 50}, 0})));
    // The first part promised 200 bytes. This one lowers the total to 100 and brings bytes 50 to
    // 99, which makes the data complete at the smaller total.
    ASSERT_TRUE(add(t, reply_part({}, {0, 100, {}, 0, {D.begin() + 50, D.end()}, 50})));
    EXPECT_TRUE(trans_complete(t));
    EXPECT_EQ(t.total_data, 100u);

    trans_reassembly g;
    ASSERT_TRUE(add(g, reply_part({}, {0, 100, {}, 0, {D.begin(), D.begin() + 50}, 0})));
    // Bytes 50 to 99 would fit a total of 100 as well as 150, so the raised total is the ground
    // for the refusal.
    EXPECT_FALSE(add(g, reply_part({}, {0, 150, {}, 0, {D.begin() + 50, D.end()}, 50})));
}

TEST(SmbcoreTransReassembly, HostilePartsAreRejected) {
    auto P = pattern(8, 9), D = pattern(64, 1);
    // Unaltered, the 8 and 64 byte frame is a 128-byte message with parameters at 56 and data at
    // 64. Displacement 1 then ends at 1 + 64 = 65, past the total of 64, and data offset 100 ends
    // at 100 + 64 = 164, past the message although it starts inside.
    struct c {
        const char* what;
        part p;
    } cases[] = {
        {"data displacement past the total", {8, 64, P, 0, D, 1}},
        {"parameter displacement past the total", {8, 64, P, 1, D, 0}},
        {"count larger than the total", {4, 64, P, 0, D, 0}},
        {"data offset past the message", {8, 64, P, 0, D, 0, 0, -1, 4000}},
        {"parameter offset past the message", {8, 64, P, 0, D, 0, 0, 0xFFF0, -1}},
        {"data offset into the header but running past the end", {8, 64, P, 0, D, 0, 0, -1, 100}},
        {"nothing brought while bytes are missing", {8, 64, {}, 0, {}, 0}},
    };
    for (auto& k : cases) {
        // Each case gets a fresh reassembly, since totals and bytes kept from an earlier part
        // would change what the next one is checked against.
        trans_reassembly t;
        rt::bytes f = reply_part({}, k.p);
        EXPECT_FALSE(add(t, f)) << k.what;
    }
    {
        // Claims 3 setup words behind its 10 words, carries none.
        rt::bytes f = reply_part({}, {8, 64, P, 0, D, 0});
        // The index skips the frame prefix, the header, the word count byte and nine words, which
        // is where reply_part puts the setup count. The word count itself still says 10.
        f[4 + 32 + 1 + 18] = 3;
        trans_reassembly t;
        EXPECT_FALSE(add(t, f)) << "setup count beyond the words";
    }
    {
        // Nine words only: the data displacement is missing.
        rt::bytes words(18, 0);
        rt::bytes f = rt::smb_message(rt::smb_header{}, words, {});
        trans_reassembly t;
        EXPECT_FALSE(add(t, f)) << "too few words";
    }
}

// ---- Over a socket pair ----

TEST(SmbcoreTrans, MultiPartReplyIsCollected) {
    paired_cli p;
    auto P = pattern(10, 4), D = pattern(3000, 8);
    std::thread server([&] {
        rt::bytes req = p.read();
        EXPECT_EQ(rt::smb_command(req), SMBtrans2);
        // Copying the request's header into each part ties it to the request. The parameters are
        // whole after this part, and the later ones must add data without disturbing them.
        p.write(reply_part(req, {10, 3000, P, 0, {D.begin(), D.begin() + 1000}, 0}));
        p.write(reply_part(req, {10, 3000, {}, 0, {D.begin() + 1000, D.begin() + 2000}, 1000}));
        p.write(reply_part(req, {10, 3000, {}, 0, {D.begin() + 2000, D.end()}, 2000}));
    });
    trans_request t;
    t.command = SMBtrans2;
    t.setup = {1};
    t.param = pattern(12, 0);
    t.max_param = 10;
    t.max_data = 0xFFFF;
    ASSERT_TRUE(cli_send_trans(p.cli.get(), t));
    std::vector<uint8_t> rp, rd;
    ASSERT_TRUE(cli_receive_trans(p.cli.get(), SMBtrans2, rp, rd));
    server.join();
    EXPECT_EQ(rp, P);
    EXPECT_EQ(rd, D);
    EXPECT_FALSE(cli_is_error(p.cli.get()));
}

TEST(SmbcoreTrans, ErrorRepliesFailTheReceive) {
    struct c {
        const char* what;
        bool dos;
        uint32_t status;   // NT status, or class | code << 16
        bool want_error;   // cli_is_error afterwards
    } cases[] = {
        {"NT error", false, NT_STATUS_ACCESS_DENIED, true},
        {"end of a search", false, STATUS_NO_MORE_FILES, false},
        {"DOS error", true, ERRSRV | (1u << 16), true},
    };
    for (const auto& k : cases) {
        paired_cli p;
        std::thread server([&] {
            rt::bytes req = p.read();
            // The DOS case packs the class in the low byte and the code in the upper 16 bits, so
            // ERRSRV | (1u << 16) unpacks to class ERRSRV, code 1.
            p.write(k.dos ? rt::smb_dos_error_reply(req, k.status & 0xFF, k.status >> 16)
                          : reply_part(req, {0, 0, {}, 0, {}, 0, k.status}));
        });
        trans_request t;
        t.command = SMBtrans2;
        t.setup = {1};
        ASSERT_TRUE(cli_send_trans(p.cli.get(), t)) << k.what;
        // Both vectors start filled, so finding them empty afterwards proves that the failed
        // receive cleared them.
        std::vector<uint8_t> rp{1}, rd{2};
        EXPECT_FALSE(cli_receive_trans(p.cli.get(), SMBtrans2, rp, rd)) << k.what;
        server.join();
        EXPECT_TRUE(rp.empty() && rd.empty()) << k.what;
        // The end of a search fails the receive like the other two but does not count as an error,
        // so a false return alone does not tell the caller which it was.
        EXPECT_EQ(cli_is_error(p.cli.get()), k.want_error) << k.what;
        EXPECT_EQ(cli_is_dos_error(p.cli.get()), k.dos) << k.what;
        EXPECT_GE(p.cli->fd, 0) << k.what;  // an error reply is no broken link
    }
}

TEST(SmbcoreTrans, MoreDataWarningIsNoError) {
    paired_cli p;
    auto D = pattern(40, 2);
    std::thread server([&] {
        rt::bytes req = p.read();
        rt::bytes f = reply_part(req, {0, 40, {}, 0, D, 0}, SMBtrans);
        // DOS form: ERRDOS / ERRmoredata (234).
        f[4 + 5] = ERRDOS;
        f[4 + 6] = 0;
        f[4 + 7] = 234;
        f[4 + 8] = 0;
        // reply_part marked the status as a 32-bit one. With that flag left set, the four bytes
        // would not be taken as a class and a code.
        set_le16(&f[4 + 10], get_le16(&f[4 + 10]) & ~FLAGS2_32BIT_STATUS);
        p.write(f);
    });
    trans_request t;
    t.command = SMBtrans;
    t.name = "\\PIPE\\";
    t.setup = {0x26, 0x4000};
    ASSERT_TRUE(cli_send_trans(p.cli.get(), t));
    std::vector<uint8_t> rp, rd;
    EXPECT_TRUE(cli_receive_trans(p.cli.get(), SMBtrans, rp, rd));
    server.join();
    EXPECT_EQ(rd, D);
}

TEST(SmbcoreTrans, MalformedPartClosesTheLink) {
    paired_cli p;
    std::thread server([&] {
        rt::bytes req = p.read();
        // Data offset 60000 lies far beyond the 128 bytes of this message, while totals, counts
        // and displacements all agree.
        p.write(reply_part(req, {8, 64, pattern(8, 0), 0, pattern(64, 0), 0, 0, -1, 60000}));
    });
    trans_request t;
    t.command = SMBtrans2;
    t.setup = {1};
    ASSERT_TRUE(cli_send_trans(p.cli.get(), t));
    std::vector<uint8_t> rp, rd;
    EXPECT_FALSE(cli_receive_trans(p.cli.get(), SMBtrans2, rp, rd));
    server.join();
    // Unlike an error reply, which leaves the connection usable, a part that cannot be placed ends
    // it.
    EXPECT_EQ(p.cli->fd, -1);
}

// Words of a TRANS2 primary (14 + setup) or secondary (9) request.
struct seen_part {
    uint16_t total_p, total_d, pcount, poff, pdisp, dcount, doff, ddisp;
};

TEST(SmbcoreTrans, LargeRequestGoesOutInSecondaries) {
    paired_cli p;
    p.cli->max_xmit = 300;
    auto P = pattern(200, 1), D = pattern(900, 77);
    std::vector<uint8_t> got_p(P.size()), got_d(D.size());
    std::vector<int> commands;
    std::vector<uint16_t> mids;
    std::vector<size_t> sizes;
    std::thread server([&] {
        size_t have_p = 0, have_d = 0;
        rt::bytes req;
        // The limit of 20 ends the loop even if the client keeps sending parts that bring nothing.
        for (int i = 0; i < 20 && (i == 0 || have_p < P.size() || have_d < D.size()); ++i) {
            rt::bytes f = p.read();
            if (f.empty()) return;
            if (i == 0) req = f;
            commands.push_back(rt::smb_command(f));
            mids.push_back(rt::smb_mid(f));
            // max_xmit is held against the SMB message alone, so the frame prefix is left out.
            sizes.push_back(f.size() - 4);
            auto m = smb_of(f);
            smb_reply r;
            if (!smb_parse(m.data(), m.size(), r)) return;
            const bool primary = i == 0;
            seen_part s{};
            s.total_p = smb_word(r.first, 0);
            s.total_d = smb_word(r.first, 1);
            // A primary has its counts and offsets from word 9 on and no displacements, as its
            // bytes start at 0. A secondary has them from word 2 on, with a displacement behind
            // each count and offset pair.
            s.pcount = smb_word(r.first, primary ? 9 : 2);
            s.poff = smb_word(r.first, primary ? 10 : 3);
            s.pdisp = primary ? 0 : smb_word(r.first, 4);
            s.dcount = smb_word(r.first, primary ? 11 : 5);
            s.doff = smb_word(r.first, primary ? 12 : 6);
            s.ddisp = primary ? 0 : smb_word(r.first, 7);
            const uint8_t* ps = smb_slice(r, s.poff, s.pcount);
            const uint8_t* ds = smb_slice(r, s.doff, s.dcount);
            // These numbers come from the client under test, so they are checked before the copies
            // write into got_p and got_d. The 16-bit values are added as int and cannot wrap.
            if (!ps || !ds || s.pdisp + s.pcount > got_p.size() || s.ddisp + s.dcount > got_d.size())
                return;
            std::copy(ps, ps + s.pcount, got_p.begin() + s.pdisp);
            std::copy(ds, ds + s.dcount, got_d.begin() + s.ddisp);
            have_p += s.pcount;
            have_d += s.dcount;
            // Only the primary is answered here, with a reply of no words and no bytes. The client
            // waits for it before it sends the secondaries.
            if (primary) p.write(rt::smb_message(rt::reply_header(f), {}, {}));  // interim: go on
        }
        // The final reply takes its header from the primary, which is why that frame was kept in
        // req.
        p.write(reply_part(req, {2, 0, {0xAA, 0xBB}, 0, {}, 0}));
    });
    trans_request t;
    t.command = SMBtrans2;
    t.setup = {8};
    t.param = P;
    t.data = D;
    t.max_param = 2;
    ASSERT_TRUE(cli_send_trans(p.cli.get(), t));
    std::vector<uint8_t> rp, rd;
    ASSERT_TRUE(cli_receive_trans(p.cli.get(), SMBtrans2, rp, rd));
    server.join();
    EXPECT_EQ(rp, (std::vector<uint8_t>{0xAA, 0xBB}));
    EXPECT_EQ(got_p, P);
    EXPECT_EQ(got_d, D);
    // Even without headers three messages hold only 900 bytes, so 1100 need at least four.
    ASSERT_GE(commands.size(), 4u);  // 1100 bytes in messages of at most 300
    EXPECT_EQ(commands[0], SMBtrans2);
    for (size_t i = 1; i < commands.size(); ++i) {
        EXPECT_EQ(commands[i], SMBtranss2);
        // Secondaries carry the primary's mid, which is what joins them to one transaction.
        EXPECT_EQ(mids[i], mids[0]);
    }
    for (size_t s : sizes) EXPECT_LE(s, 300u);
}

TEST(SmbcoreTrans, RefusedInterimStopsTheSecondaries) {
    paired_cli p;
    p.cli->max_xmit = 300;
    int frames = 0;
    std::thread server([&] {
        rt::bytes f = p.read();
        ++frames;
        p.write(rt::smb_error_reply(f, rt::NT_STATUS_ACCESS_DENIED));
        // 300 ms of silence counts as proof that no secondary followed the refusal. The 2000 data
        // bytes exceed max_xmit, so the client did have more to send.
        rt::bytes more = p.read(300);
        if (!more.empty()) ++frames;
    });
    trans_request t;
    t.command = SMBtrans2;
    t.setup = {8};
    t.data = pattern(2000, 0);
    EXPECT_FALSE(cli_send_trans(p.cli.get(), t));
    server.join();
    EXPECT_EQ(frames, 1);
    EXPECT_EQ(cli_nt_error(p.cli.get()), NT_STATUS_ACCESS_DENIED);
}

}  // namespace
