// SMB framing: request layout and AndX chains, reply parsing with hostile
// counts and offsets, the receive loop and what a broken link leaves behind.
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <string>
#include <thread>

#include "smbcli/cli_state.h"
#include "smbcli/nterr.h"
#include "smbcli/request.h"
#include "smbcli/smb_packet.h"
#include "smbcli/transport.h"
#include "tests/smbcli/smbcore_util.h"

using namespace smbcore_test;

namespace {

// An SMB message (no NetBIOS header) built from raw parts.
std::vector<uint8_t> raw_smb(uint8_t cmd, const std::vector<uint8_t>& words,
                             const std::vector<uint8_t>& bytes, uint16_t mid = 1) {
    rt::smb_header h;
    h.command = cmd;
    h.mid = mid;
    h.flags2 = rt::FLAGS2_NT_STATUS;
    // The builder returns a whole frame; smb_of takes the NetBIOS header off, so the offsets in
    // these tests count from the SMB header.
    return smb_of(rt::smb_message(h, words, bytes));
}

TEST(SmbcoreFraming, RequestWithAndxChainRoundTrips) {
    cli_handle cli = cli_initialise();
    cli->tid = 7;
    cli->vuid = 9;
    smb_out o;
    smb_out_start(o, *cli, SMBsesssetupX);
    // Reserves the two AndX words, so the value added next is word 2 and the block's word count
    // becomes 3.
    smb_out_andx_words(o);
    out_u16(o.buf, 0x1234);
    smb_out_bytes(o);
    out_bytes(o.buf, "ab", 2);
    smb_out_next(o, SMBtconX);
    smb_out_andx_words(o);
    out_u16(o.buf, 0x5678);
    smb_out_bytes(o);
    out_bytes(o.buf, "xyz", 3);
    smb_out_finish(o);

    // The buffer starts with the 4-byte NetBIOS header. Its big-endian length field counts only
    // what follows, so the parser is given the buffer from byte 4.
    const size_t smb_len = o.buf.size() - 4;
    EXPECT_EQ(o.buf[0], 0);
    EXPECT_EQ((o.buf[1] << 16) | (o.buf[2] << 8) | o.buf[3], static_cast<int>(smb_len));

    smb_reply r;
    ASSERT_TRUE(smb_parse(o.buf.data() + 4, smb_len, r));
    EXPECT_EQ(r.hdr.command, SMBsesssetupX);
    EXPECT_EQ(r.hdr.tid, 7);
    EXPECT_EQ(r.hdr.uid, 9);
    EXPECT_EQ(r.first.wct, 3);
    EXPECT_EQ(smb_word(r.first, 2), 0x1234);
    ASSERT_EQ(r.first.bcc, 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.first.bytes), 2), "ab");

    smb_block second;
    ASSERT_EQ(smb_next_andx(r, r.first, second), andx_next::next);
    EXPECT_EQ(second.command, SMBtconX);
    // The next block starts right behind the two data bytes "ab", with no padding in between.
    EXPECT_EQ(second.offset, r.first.bytes_offset + 2);
    EXPECT_EQ(smb_word(second, 2), 0x5678);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(second.bytes), second.bcc), "xyz");
    smb_block third;
    // Nothing above closes the chain by hand; the last block has to carry the end marker by
    // itself.
    EXPECT_EQ(smb_next_andx(r, second, third), andx_next::end);
}

TEST(SmbcoreFraming, UnicodeStringsStartAtEvenOffsets) {
    cli_handle cli = cli_initialise();
    smb_out o;
    smb_out_start(o, *cli, SMBtconX);
    smb_out_bytes(o);  // header 32 + wct 1 + bcc 2: data starts at odd 35
    // The pad byte appears only at an odd offset, so this condition is asserted before the string
    // is written.
    ASSERT_EQ(smb_out_offset(o) % 2, 1u);
    ASSERT_TRUE(smb_out_string(o, "AB", true));
    // pad, 'A' 0, 'B' 0, 0 0
    const std::vector<uint8_t> want = {0, 'A', 0, 'B', 0, 0, 0};
    // One pad byte, two characters and a terminator make 7 bytes. They move the offset from 35 to
    // 42, so the next string starts even and takes 4 bytes.
    EXPECT_EQ(std::vector<uint8_t>(o.buf.end() - 7, o.buf.end()), want);
    // Even offset: no pad.
    ASSERT_TRUE(smb_out_string(o, "C", true));
    EXPECT_EQ(std::vector<uint8_t>(o.buf.end() - 4, o.buf.end()), (std::vector<uint8_t>{'C', 0, 0, 0}));
}

struct hostile_block {
    const char* what;
    std::vector<uint8_t> smb;
};

TEST(SmbcoreFraming, BlocksThatDoNotFitAreRejected) {
    std::vector<hostile_block> cases;
    // 41 bytes: the word count at 32, two words from 33, the byte count at 37 and the data at 39.
    // Each case below changes one thing, and the untouched message must parse at the end.
    auto good = raw_smb(SMBtdis, {1, 0, 2, 0}, {'x', 'y'});
    {
        auto m = good;
        // 60 words would need 120 bytes, far more than the message holds.
        m[32] = 60;  // wct far past the end
        cases.push_back({"word count past the end", m});
    }
    {
        auto m = good;
        set_le16(&m[32 + 1 + 4], 3);  // bcc one more than present
        cases.push_back({"byte count past the end", m});
    }
    {
        auto m = good;
        // Leaves the word count of 2 but just one byte of the words, so the message ends before
        // the byte count.
        m.resize(34);
        cases.push_back({"no byte count", m});
    }
    {
        auto m = good;
        m[0] = 0xFE;
        cases.push_back({"SMB2 magic", m});
    }
    // Nothing may be read here, not even the magic: the parser has to look at the size first.
    cases.push_back({"empty", {}});
    for (const auto& c : cases) {
        smb_reply r;
        EXPECT_FALSE(smb_parse(c.smb.data(), c.smb.size(), r)) << c.what;
    }
    smb_reply r;
    EXPECT_TRUE(smb_parse(good.data(), good.size(), r));
}

TEST(SmbcoreFraming, AndxOffsetsMustPointForwardInsideTheMessage) {
    // First block: AndX words with offset patched per case; behind it a
    // valid second block at offset 32 + 1 + 4 + 2 = 39.
    auto build = [](uint8_t next_cmd, uint16_t off) {
        std::vector<uint8_t> words = {next_cmd, 0, 0, 0};
        set_le16(&words[2], off);
        auto m = raw_smb(SMBsesssetupX, words, {});
        // These three bytes are the smallest possible block. They fill 39 to 41, so the message is
        // 42 bytes long and a block at 41 would have a single byte left.
        m.push_back(0);  // second block: wct 0
        m.push_back(0);  // bcc 0
        m.push_back(0);
        return m;
    };
    struct c {
        const char* what;
        uint8_t cmd;
        uint16_t off;
        andx_next want;
    } cases[] = {
        {"valid", SMBtconX, 39, andx_next::next},
        {"end of chain", SMB_NO_ANDX, 0, andx_next::end},
        {"points at itself", SMBtconX, 32, andx_next::malformed},
        {"points into the header", SMBtconX, 4, andx_next::malformed},
        {"points into its own words", SMBtconX, 35, andx_next::malformed},
        {"past the end", SMBtconX, 200, andx_next::malformed},
        {"block at the very end does not fit", SMBtconX, 41, andx_next::malformed},
    };
    for (const auto& k : cases) {
        auto m = build(k.cmd, k.off);
        smb_reply r;
        // A bad AndX offset does not fail the parse; it shows up only when the chain is followed.
        ASSERT_TRUE(smb_parse(m.data(), m.size(), r)) << k.what;
        smb_block next;
        EXPECT_EQ(smb_next_andx(r, r.first, next), k.want) << k.what;
    }
}

TEST(SmbcoreFraming, ReaderAndSlicesStayInside) {
    const uint8_t data[3] = {1, 2, 3};
    byte_reader rd = make_reader(data, 3);
    EXPECT_EQ(rd_u16(rd), 0x0201);
    // One byte is left and four are wanted: the read gives 0 and clears `ok` instead of returning
    // part of a value.
    EXPECT_EQ(rd_u32(rd), 0u);
    EXPECT_FALSE(rd.ok);
    // The third byte is still unread, yet a failed reader keeps returning 0. Callers can thus read
    // several fields and test `ok` once at the end.
    EXPECT_EQ(rd_u8(rd), 0);  // stays failed

    auto m = raw_smb(SMBtdis, {}, {'a', 'b', 'c'});
    smb_reply r;
    ASSERT_TRUE(smb_parse(m.data(), m.size(), r));
    EXPECT_NE(smb_slice(r, r.first.bytes_offset, 3), nullptr);
    EXPECT_EQ(smb_slice(r, r.first.bytes_offset, 4), nullptr);
    // The sum of offset and length wraps around to 2 here, so a plain `offset + length <= size`
    // test would let it through.
    EXPECT_EQ(smb_slice(r, SIZE_MAX - 1, 4), nullptr);
    // An empty slice at the very end is valid and not null. Null means that the range does not
    // fit, so it must not be taken for "no data".
    EXPECT_NE(smb_slice(r, m.size(), 0), nullptr);
    EXPECT_EQ(smb_slice(r, m.size() + 1, 0), nullptr);
}

// ---- The receive loop over a socket pair ----

// Send a tree disconnect from the client; return the request the peer saw.
rt::bytes send_request(paired_cli& p, smb_pending& pend) {
    smb_out o;
    smb_out_start(o, *p.cli, SMBtdis);
    EXPECT_TRUE(cli_send_smb(p.cli.get(), o, &pend));
    // The peer's copy of the request is what the tests build replies from, because reply_header
    // takes the mid and command from it.
    return p.read();
}

TEST(SmbcoreReceive, SkipsKeepalivesForeignMidsAndServerRequests) {
    paired_cli p;
    smb_pending pend;
    rt::bytes req = send_request(p, pend);
    ASSERT_FALSE(req.empty());

    // Three frames that must be skipped come before the real answer. Only that last one carries
    // ACCESS_DENIED, so the error checks below show which frame was accepted.
    p.write(rt::nb_keepalive());
    rt::smb_header other = rt::reply_header(req);
    other.mid = static_cast<uint16_t>(pend.mid + 1);
    p.write(rt::smb_message(other, {}, {}));
    rt::smb_header oplock = rt::reply_header(req);
    oplock.flags = 0x08;  // a request from the server, not a reply
    // The mid matches the waiting request, so the missing reply bit in the flags is all that sets
    // this frame apart.
    oplock.mid = pend.mid;
    p.write(rt::smb_message(oplock, {}, {}));
    p.write(rt::smb_error_reply(req, rt::NT_STATUS_ACCESS_DENIED));

    smb_reply r;
    ASSERT_TRUE(cli_receive_smb(p.cli.get(), pend, r));
    EXPECT_EQ(r.hdr.mid, pend.mid);
    EXPECT_TRUE(cli_is_error(p.cli.get()));
    EXPECT_FALSE(cli_is_dos_error(p.cli.get()));
    EXPECT_EQ(cli_nt_error(p.cli.get()), NT_STATUS_ACCESS_DENIED);
    EXPECT_EQ(cli_errno(p.cli.get()), EACCES);
    EXPECT_EQ(cli_errstr(p.cli.get()), "NT_STATUS_ACCESS_DENIED");
    // An error status in a well-formed reply is an ordinary result and leaves the connection open.
    EXPECT_GE(p.cli->fd, 0);
}

TEST(SmbcoreReceive, DosErrorsAreKeptAndTranslated) {
    paired_cli p;
    smb_pending pend;
    rt::bytes req = send_request(p, pend);
    p.write(rt::smb_dos_error_reply(req, rt::ERRDOS, 2));  // ERRbadfile
    smb_reply r;
    ASSERT_TRUE(cli_receive_smb(p.cli.get(), pend, r));
    EXPECT_TRUE(cli_is_error(p.cli.get()));
    EXPECT_TRUE(cli_is_dos_error(p.cli.get()));
    uint8_t ec = 0;
    uint16_t code = 0;
    cli_dos_error(p.cli.get(), &ec, &code);
    EXPECT_EQ(ec, ERRDOS);
    EXPECT_EQ(code, 2);
    // The DOS pair is kept as received, and asking for an NT status translates it on the way out.
    EXPECT_EQ(cli_nt_error(p.cli.get()), dos_to_ntstatus(ERRDOS, 2));
    EXPECT_EQ(cli_errno(p.cli.get()), ENOENT);
    EXPECT_FALSE(cli_errstr(p.cli.get()).empty());
}

TEST(SmbcoreReceive, SuccessClearsTheEarlierError) {
    paired_cli p;
    smb_pending pend;
    rt::bytes req = send_request(p, pend);
    p.write(rt::smb_error_reply(req, rt::NT_STATUS_ACCESS_DENIED));
    smb_reply r;
    ASSERT_TRUE(cli_receive_smb(p.cli.get(), pend, r));
    // A new request is needed: it gets its own mid, and a reply built from the old one would be
    // skipped as foreign.
    req = send_request(p, pend);
    p.write(rt::smb_message(rt::reply_header(req), {}, {}));
    ASSERT_TRUE(cli_receive_smb(p.cli.get(), pend, r));
    EXPECT_FALSE(cli_is_error(p.cli.get()));
    EXPECT_EQ(cli_errno(p.cli.get()), EINVAL);  // no error to map
}

// One way for a reply to go wrong and the link error it must leave. `make` is a plain function
// pointer, so its lambdas cannot capture anything.
struct broken_reply {
    const char* what;
    int want_rw_error;
    // Bytes to send once the request (first argument) was read; `close`
    // afterwards when set.
    rt::bytes (*make)(const rt::bytes& req);
    // Separates end of stream from a time-out: the last two cases both send nothing and differ
    // only in this flag.
    bool close;
};

// Writes the request's mid into bytes 30 and 31 of the header, so that the frame is taken as the
// awaited reply and rejected for its damage, not skipped as foreign. Input shorter than a header
// is framed unchanged.
rt::bytes with_mid(const rt::bytes& req, std::vector<uint8_t> smb) {
    if (smb.size() >= 32) set_le16(&smb[30], rt::smb_mid(req));
    return frame_of(smb);
}

// The first entry announces 0x020000 = 131072 bytes, one more than the 17-bit length of a NetBIOS
// session frame can express. The limit must be applied to the header alone, since no body follows.
const broken_reply broken_replies[] = {
    {"length over the frame limit", SMB_RW_BAD_FRAME,
     [](const rt::bytes&) { return rt::bytes{0x00, 0x02, 0x00, 0x00}; }, false},
    {"24-bit length far over the limit", SMB_RW_BAD_FRAME,
     [](const rt::bytes&) { return rt::bytes{0x00, 0xFF, 0xFF, 0xFF}; }, false},
    {"keep-alive with a body", SMB_RW_BAD_FRAME,
     [](const rt::bytes&) { return rt::bytes{0x85, 0x00, 0x00, 0x01, 0x00}; }, false},
    {"session response where a message belongs", SMB_RW_BAD_FRAME,
     [](const rt::bytes&) { return rt::nb_positive_response(); }, false},
    {"frame cut short, then EOF", SMB_RW_EOF,
     [](const rt::bytes&) { return rt::bytes{0x00, 0x00, 0x00, 100, 0xFF, 'S', 'M', 'B'}; }, true},
    {"header cut short", SMB_RW_BAD_FRAME,
     [](const rt::bytes&) { return frame_of({0xFF, 'S', 'M', 'B', 0x71, 0, 0, 0}); }, false},
    {"not SMB1", SMB_RW_BAD_FRAME,
     [](const rt::bytes& req) {
         auto m = smb_of(rt::smb_message(rt::reply_header(req), {}, {}));
         m[0] = 0xFE;
         return frame_of(m);
     },
     false},
    {"word count past the end", SMB_RW_BAD_FRAME,
     [](const rt::bytes& req) {
         auto m = smb_of(rt::smb_message(rt::reply_header(req), {}, {}));
         // 40 words need 80 bytes, but only the two bytes of the byte count follow.
         m[32] = 40;
         return with_mid(req, m);
     },
     false},
    {"byte count past the end", SMB_RW_BAD_FRAME,
     [](const rt::bytes& req) {
         auto m = smb_of(rt::smb_message(rt::reply_header(req), {}, {1, 2}));
         // With no words in this message the byte count sits directly behind the word count, at
         // offset 33.
         set_le16(&m[33], 500);
         return with_mid(req, m);
     },
     false},
    {"reply for another command", SMB_RW_BAD_FRAME,
     [](const rt::bytes& req) {
         // The mid stays correct and only the command differs, so the frame cannot be skipped as
         // foreign and must end the link.
         rt::smb_header h = rt::reply_header(req);
         h.command = SMBnegprot;
         return rt::smb_message(h, {}, {});
     },
     false},
    {"connection closed", SMB_RW_EOF, [](const rt::bytes&) { return rt::bytes{}; }, true},
    {"silence", SMB_RW_TIMEOUT, [](const rt::bytes&) { return rt::bytes{}; }, false},
};

class SmbcoreBrokenReply : public ::testing::TestWithParam<broken_reply> {};

TEST_P(SmbcoreBrokenReply, ClosesTheSocketAndReportsNotConnected) {
    const broken_reply& c = GetParam();
    paired_cli p;
    // Bounds the silent case, which has to wait out the whole time-out.
    p.cli->timeout_ms = 300;
    // The peer needs its own thread because cli_request blocks until the reply arrives or fails.
    std::thread server([&] {
        rt::bytes req = p.read();
        rt::bytes out = c.make(req);
        if (!out.empty()) p.write(out);
        // Closing comes after the request was read, so the failure is met while receiving and not
        // while sending.
        if (c.close) p.close_peer();
    });
    smb_out o;
    smb_out_start(o, *p.cli, SMBtdis);
    smb_reply r;
    bool ok = cli_request(p.cli.get(), o, r);
    // The thread uses `p` and `c` by reference, so it must end before they go out of scope and
    // before the client's state is checked.
    server.join();
    EXPECT_FALSE(ok);
    // After a damaged frame the start of the next one is unknown, so the connection cannot be used
    // again.
    EXPECT_EQ(p.cli->fd, -1);
    EXPECT_EQ(p.cli->rw_error, c.want_rw_error);
    EXPECT_TRUE(cli_is_error(p.cli.get()));
    EXPECT_TRUE(cli_is_dos_error(p.cli.get()));  // a failed link counts as one
    uint8_t ec = 0;
    uint16_t code = 0;
    cli_dos_error(p.cli.get(), &ec, &code);
    EXPECT_NE(ec, ERRSRV);  // never the "try again" error
    EXPECT_EQ(cli_errno(p.cli.get()), ENOTCONN);
    EXPECT_FALSE(cli_errstr(p.cli.get()).empty());
    // Later calls fail at once.
    smb_out again;
    smb_out_start(again, *p.cli, SMBtdis);
    // The socket is already gone, so this call has nothing to wait for.
    EXPECT_FALSE(cli_request(p.cli.get(), again, r));
}

INSTANTIATE_TEST_SUITE_P(Cases, SmbcoreBrokenReply, ::testing::ValuesIn(broken_replies),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, so "not
                             // SMB1" becomes "not_SMB1". Two descriptions that differ only in
                             // punctuation would collide. The cast is needed because isalnum is
                             // undefined for negative char values.
                             std::string n;
                             for (const char* s = info.param.what; *s; ++s)
                                 n += std::isalnum(static_cast<unsigned char>(*s)) ? *s : '_';
                             return n;
                         });

TEST(SmbcoreReceive, SendOnAClosedPeerClosesTheSocket) {
    paired_cli p;
    // The peer is gone before the first byte is sent, so the failure arises in the sending half. A
    // SIGPIPE let through there would kill the whole test program.
    p.close_peer();
    smb_out o;
    smb_out_start(o, *p.cli, SMBtdis);
    smb_reply r;
    EXPECT_FALSE(cli_request(p.cli.get(), o, r));
    EXPECT_EQ(p.cli->fd, -1);
    EXPECT_EQ(cli_errno(p.cli.get()), ENOTCONN);
}

TEST(SmbcoreReceive, MidsAreFreshAndNeverTheOplockMid) {
    paired_cli p;
    // Starts just below the wrap: the first mid is 0xFFFE, then 0xFFFF, the oplock mid, and 0 are
    // both passed over and counting goes on at 1.
    p.cli->mid = 0xFFFD;
    std::vector<uint16_t> mids;
    for (int i = 0; i < 3; ++i) {
        smb_out o;
        smb_out_start(o, *p.cli, SMBtdis);
        smb_pending pend;
        ASSERT_TRUE(cli_send_smb(p.cli.get(), o, &pend));
        rt::bytes req = p.read();
        // The mid kept for matching must be the one that really went out, or the reply would be
        // skipped.
        EXPECT_EQ(rt::smb_mid(req), pend.mid);
        mids.push_back(pend.mid);
    }
    EXPECT_EQ(mids, (std::vector<uint16_t>{0xFFFE, 1, 2}));
}

}  // namespace

namespace {

TEST(SmbcoreFraming, OversizedRequestIsRefusedUnsent) {
    paired_cli p;
    smb_out o;
    smb_out_start(o, *p.cli, SMBwriteX);
    smb_out_bytes(o);
    out_zeros(o.buf, 0x10000);  // one more than a ByteCount can hold
    smb_pending pend;
    EXPECT_FALSE(cli_send_smb(p.cli.get(), o, &pend));
    // The request is refused before any of it reaches the socket, so the stream is still in step
    // and the connection stays usable, unlike after a link failure.
    EXPECT_GE(p.cli->fd, 0);
    // The short wait is enough to show that the peer received nothing, not even a frame header.
    EXPECT_TRUE(p.read(100).empty());
}

}  // namespace
