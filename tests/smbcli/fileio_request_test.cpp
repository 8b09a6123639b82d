// Several requests in flight on one connection: replies matched to their
// own mid and the others kept, READ_ANDX data received straight into its
// place (signed or not), data sent gathered behind its header, and the
// READ_ANDX reply decoder on hostile words.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "smbcli/fileops.h"
#include "smbcli/request.h"
#include "smbcli/signing.h"
#include "tests/servers/builders_files.h"
#include "tests/smbcli/smbcore_util.h"

using namespace smbcore_test;

namespace {

// Sends a request and takes it off the wire at the peer's end. The returned frame is what the
// reply builders answer, so a reply carries the mid the client really chose, and pend keeps what
// is needed to receive it.
rt::bytes send_tdis(paired_cli& p, smb_pending& pend) {
    smb_out o;
    smb_out_start(o, *p.cli, SMBtdis);
    EXPECT_TRUE(cli_send_smb(p.cli.get(), o, &pend));
    return p.read();
}

// Asks for `want` bytes at offset 0 of file id 1. The count goes in twice, as the largest and the
// smallest amount, and the six zero bytes fill the remaining words of the request.
rt::bytes send_read(paired_cli& p, smb_pending& pend, uint16_t want) {
    smb_out o;
    smb_out_start(o, *p.cli, SMBreadX);
    smb_out_andx_words(o);
    out_u16(o.buf, 1);
    out_u32(o.buf, 0);
    out_u16(o.buf, want);
    out_u16(o.buf, want);
    out_zeros(o.buf, 6);
    EXPECT_TRUE(cli_send_smb(p.cli.get(), o, &pend));
    return p.read();
}

// Sign a reply frame for `seq` with the connection's key.
rt::bytes signed_frame(const paired_cli& p, rt::bytes frame, uint32_t seq) {
    // The signature covers the SMB message without its transport header, so the frame is
    // unwrapped, signed and wrapped again. `seq` has to be the reply_seq of the request being
    // answered, or the client refuses the frame.
    std::vector<uint8_t> smb = smb_of(frame);
    smb_sign_message(*p.cli->signing, smb.data(), smb.size(), seq);
    return frame_of(smb);
}

TEST(SmbcoreInFlight, RepliesOutOfOrderGoToTheirOwnReceivers) {
    paired_cli p;
    smb_pending a, b, c;
    rt::bytes ra = send_tdis(p, a), rb = send_tdis(p, b), rc = send_tdis(p, c);
    ASSERT_EQ(p.cli->outstanding.size(), 3u);
    // c, then a stray reply to nothing outstanding, then b, then a.
    p.write(rt::smb_error_reply(rc, rt::NT_STATUS_ACCESS_DENIED));
    // The header is a valid reply header except for the mid, so the mid alone decides that the
    // frame is dropped.
    rt::smb_header stray = rt::reply_header(ra);
    stray.mid = 0x7777;
    p.write(rt::smb_message(stray, {}, {}));
    p.write(rt::empty_reply(rb));
    p.write(rt::smb_error_reply(ra, rt::NT_STATUS_OBJECT_NAME_NOT_FOUND));

    smb_reply r;
    // The reply to a was written last, so this call has to read past the other three frames,
    // keeping those for c and b on the way.
    ASSERT_TRUE(cli_receive_smb(p.cli.get(), a, r));
    EXPECT_EQ(r.hdr.mid, a.mid);
    EXPECT_EQ(cli_nt_error(p.cli.get()), NT_STATUS_OBJECT_NAME_NOT_FOUND);
    // b and c were kept; the peer sends nothing more.
    p.close_peer();
    ASSERT_TRUE(cli_receive_smb(p.cli.get(), b, r));
    EXPECT_EQ(r.hdr.mid, b.mid);
    // The error state follows the reply just delivered; the failure reported for a must not
    // linger.
    EXPECT_FALSE(cli_is_error(p.cli.get()));
    // This call names no request and hands out whichever outstanding reply is there, which by now
    // can only be the one for c.
    ASSERT_TRUE(cli_receive_next(p.cli.get(), cli_reply_deadline(p.cli.get()), r));
    EXPECT_EQ(r.hdr.mid, c.mid);
    EXPECT_EQ(cli_nt_error(p.cli.get()), NT_STATUS_ACCESS_DENIED);
    EXPECT_TRUE(p.cli->outstanding.empty());
    EXPECT_FALSE(cli_receive_next(p.cli.get(), cli_reply_deadline(p.cli.get()), r))
        << "nothing outstanding, nothing to wait for";
}

TEST(SmbcoreInFlight, AFloodOfRepliesForAnotherRequestEndsTheLink) {
    paired_cli p;
    smb_pending a, b;
    send_tdis(p, a);
    rt::bytes rb = send_tdis(p, b);
    rt::bytes flood;
    // No receiver takes b's replies while the client waits for a, so they pile up; 300 is meant to
    // exceed what the client will keep.
    for (int i = 0; i < 300; ++i) {
        rt::bytes one = rt::empty_reply(rb);
        flood.insert(flood.end(), one.begin(), one.end());
    }
    // The write needs its own thread, since it may block on a full socket buffer until the client
    // reads or closes the link. The lambda holds flood by reference, so the join must come before
    // the end of the test.
    std::thread writer([&] { p.write(flood); });
    smb_reply r;
    EXPECT_FALSE(cli_receive_smb(p.cli.get(), a, r));
    writer.join();
    EXPECT_LT(p.cli->fd, 0);
    EXPECT_EQ(p.cli->rw_error, SMB_RW_BAD_FRAME);
    // Ending the link gives up all the requests in flight, including b, whose replies did arrive.
    EXPECT_TRUE(p.cli->outstanding.empty());
}

TEST(SmbcoreInFlight, MidsInFlightAreNeverReused) {
    paired_cli p;
    smb_pending first;
    send_tdis(p, first);
    // The next step of the counter would land on first.mid, which still awaits its reply, so the
    // client has to skip one further. The casts keep the sums within 16 bits when the mid is at
    // either end of its range.
    p.cli->mid = static_cast<uint16_t>(first.mid - 1);  // the counter comes round
    smb_pending next;
    send_tdis(p, next);
    EXPECT_NE(next.mid, first.mid);
    EXPECT_EQ(next.mid, static_cast<uint16_t>(first.mid + 1));
}

// `placed` tells whether the data should land directly in the sink or come through the reply
// buffer.
struct sink_case {
    const char* name;
    size_t data;      // bytes in the reply
    size_t sink;      // room in the sink
    bool placed;
};

class SmbcoreSink : public ::testing::TestWithParam<sink_case> {};

TEST_P(SmbcoreSink, DataGoesIntoPlaceOrThroughTheReplyBuffer) {
    const sink_case& c = GetParam();
    paired_cli p;
    smb_pending pend;
    rt::bytes req = send_read(p, pend, static_cast<uint16_t>(c.sink));
    // The eight extra bytes guard the end: sink[c.sink] must still hold 0xEE afterwards.
    std::vector<uint8_t> sink(c.sink + 8, 0xEE);
    // The sink is tied to a mid, so it can be set only after the send has assigned one, and it
    // must be set before the reply is read.
    cli_set_reply_sink(p.cli.get(), pend.mid, sink.data(), c.sink);
    rt::bytes data(c.data);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i + 1);
    p.write(rt::read_andx_reply(req, data));

    smb_reply r;
    ASSERT_TRUE(cli_receive_next(p.cli.get(), cli_reply_deadline(p.cli.get()), r));
    EXPECT_EQ(p.cli->inbuf_placed, c.placed ? c.data : 0u);
    readx_data d;
    // The decoder gets the bytes present in the buffer and the full length of the message
    // separately. For the case Fits the two differ by the 3000 bytes that went to the sink, and
    // the length found must be the same on either path.
    ASSERT_TRUE(readx_reply_data(p.cli->inbuf.data(), p.cli->inbuf.size(),
                                 p.cli->inbuf.size() + p.cli->inbuf_placed, d));
    EXPECT_EQ(d.len, c.data);
    if (c.placed) {
        EXPECT_EQ(p.cli->inbuf.size(), d.offset) << "the reply buffer ends at the data";
        EXPECT_EQ(std::memcmp(sink.data(), data.data(), c.data), 0);
    } else {
        EXPECT_EQ(p.cli->inbuf.size(), d.offset + c.data);
    }
    EXPECT_EQ(sink[c.sink], 0xEE) << "nothing past the sink";
    EXPECT_GE(p.cli->fd, 0);
}

// Data is placed whole or not at all: 4001 bytes for a sink of 4000 go entirely through the reply
// buffer. An empty reply has nothing to place.
const sink_case sink_cases[] = {
    {"Fits", 3000, 4000, true},
    {"ExactlyFull", 4000, 4000, true},
    {"MoreThanAsked", 4001, 4000, false},
    {"Empty", 0, 4000, false},
};
INSTANTIATE_TEST_SUITE_P(Cases, SmbcoreSink, ::testing::ValuesIn(sink_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SmbcoreInFlight, PlacedDataIsCoveredByTheSignature) {
    for (bool good : {true, false}) {
        SCOPED_TRACE(good ? "good signature" : "spoiled data");
        paired_cli p;
        const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        // Signing has to be active before the request is sent, so that pend.reply_seq holds the
        // number the reply is signed with.
        smb_signing_activate(*p.cli->signing, key, sizeof key, nullptr, 0);
        smb_pending pend;
        rt::bytes req = send_read(p, pend, 1000);
        std::vector<uint8_t> sink(1000);
        cli_set_reply_sink(p.cli.get(), pend.mid, sink.data(), sink.size());
        rt::bytes reply = signed_frame(p, rt::read_andx_reply(req, rt::bytes(700, 0x42)), pend.reply_seq);
        // The data ends the frame, so the flipped bit lies in the part that goes to the sink. A
        // check over the reply buffer alone would miss it.
        if (!good) reply[reply.size() - 1] ^= 1;  // a data byte after signing
        p.write(reply);
        smb_reply r;
        EXPECT_EQ(cli_receive_next(p.cli.get(), cli_reply_deadline(p.cli.get()), r), good);
        if (good) {
            EXPECT_EQ(p.cli->inbuf_placed, 700u);
        } else {
            EXPECT_LT(p.cli->fd, 0);
            EXPECT_EQ(p.cli->rw_error, SMB_RW_BAD_SIG);
        }
    }
}

TEST(SmbcoreInFlight, WriteDataIsSentBehindItsHeader) {
    paired_cli p;
    const uint8_t key[16] = {9};
    smb_signing_activate(*p.cli->signing, key, sizeof key, nullptr, 0);
    smb_out o;
    smb_out_start(o, *p.cli, SMBwriteX);
    out_u16(o.buf, 0xABCD);
    smb_out_bytes(o);
    out_u8(o.buf, 0);  // pad
    std::vector<uint8_t> data(70000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13);
    smb_pending pend;
    ASSERT_TRUE(cli_send_smb_data(p.cli.get(), o, data.data(), data.size(), &pend));
    rt::bytes f = p.read();
    std::vector<uint8_t> smb = smb_of(f);
    // Behind the header come one byte for the word count, two for the single word, two for
    // ByteCount, one pad byte and then the data, which puts ByteCount at +3 and the data at +6.
    ASSERT_EQ(smb.size(), SMB_HDR_SIZE + 1 + 2 + 2 + 1 + data.size());
    // ByteCount has 16 bits, and 70001 does not fit: its low half is 70001 - 65536 = 4465.
    EXPECT_EQ(get_le16(&smb[SMB_HDR_SIZE + 3]), (1 + data.size()) & 0xFFFF) << "ByteCount's low half";
    EXPECT_EQ(std::memcmp(&smb[SMB_HDR_SIZE + 6], data.data(), data.size()), 0);
    // A request and its reply take consecutive sequence numbers, so the request was signed with
    // the one before reply_seq.
    EXPECT_TRUE(smb_check_message(*p.cli->signing, smb.data(), smb.size(), pend.reply_seq - 1))
        << "the signature covers the data";

    // A frame past the transport's limit is not sent at all.
    smb_out big;
    smb_out_start(big, *p.cli, SMBwriteX);
    smb_out_bytes(big);
    // The data alone already has the size of the limit, so any header takes the frame past it. The
    // refusal must leave the link open.
    std::vector<uint8_t> huge(SMB_MAX_FRAME);
    EXPECT_FALSE(cli_send_smb_data(p.cli.get(), big, huge.data(), huge.size(), &pend));
    EXPECT_GE(p.cli->fd, 0);
}

// A READ_ANDX reply's SMB message with the given words 5 to 7.
std::vector<uint8_t> readx_message(uint8_t wct, uint16_t len, uint16_t offset, uint16_t high,
                                   size_t total) {
    // The buffer has room for all the words and ByteCount even when `total` is smaller. With
    // twelve words that is 32 + 1 + 24 + 2 = 59 bytes, the smallest offset the cases below use for
    // data.
    std::vector<uint8_t> m(std::max<size_t>(total, SMB_HDR_SIZE + 1 + 2 * wct + 2), 0);
    m[0] = 0xFF;
    m[1] = 'S';
    m[2] = 'M';
    m[3] = 'B';
    m[SMB_OFF_COMMAND] = SMBreadX;
    m[SMB_HDR_SIZE] = wct;
    uint8_t* w = &m[SMB_HDR_SIZE + 1];
    // Words 5 to 7 lie at bytes 10 to 15 of the words, so a message with fewer than eight words
    // has no place for them.
    if (wct >= 8) {
        set_le16(w + 10, len);
        set_le16(w + 12, offset);
        set_le16(w + 14, high);
    }
    return m;
}

TEST(SmbcoreReadxDecoder, DataMustLieBehindTheWordsInsideTheMessage) {
    struct decode_case {
        const char* what;
        uint8_t wct;
        uint16_t len, offset, high;
        size_t total;
        bool ok;
        size_t want_len;
    };
    // The length is the high word times 65536 plus the low one: 1 and 0x0010 give 0x10010. Offset
    // plus length may reach the end of the message but not pass it, so 60 + 100 fits in 160 and 60
    // + 101 does not. An empty range has to lie inside as well, which is why offset 161 fails with
    // length 0.
    const decode_case cases[] = {
        {"plain", 12, 100, 60, 0, 160, true, 100},
        {"high half", 12, 0x0010, 60, 1, 60 + 0x10010, true, 0x10010},
        {"empty at the end", 12, 0, 59, 0, 59, true, 0},
        {"one byte past the end", 12, 101, 60, 0, 160, false, 0},
        {"high half past the end", 12, 100, 60, 1, 160, false, 0},
        {"offset inside the words", 12, 10, 40, 0, 160, false, 0},
        {"offset past the end", 12, 0, 161, 0, 160, false, 0},
        {"too few words", 11, 10, 60, 0, 160, false, 0},
        {"offset at the largest value", 12, 0xFFFF, 0xFFFF, 0xFFFF, 200, false, 0},
    };
    for (const decode_case& c : cases) {
        std::vector<uint8_t> m = readx_message(c.wct, c.len, c.offset, c.high, c.total);
        readx_data d;
        EXPECT_EQ(readx_reply_data(m.data(), m.size(), m.size(), d), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(d.len, c.want_len) << c.what;
        }
    }
    // Only the words present: a header cut short fails.
    std::vector<uint8_t> m = readx_message(12, 0, 59, 0, 59);
    readx_data d;
    // Twelve words end at byte 57, so 50 bytes stop in the middle of them although the stated
    // length of 59 would do.
    EXPECT_FALSE(readx_reply_data(m.data(), 50, 59, d));
    EXPECT_FALSE(readx_reply_data(m.data(), 59, 58, d)) << "more present than the message holds";
    // The same bytes were accepted as a READ_ANDX reply in the table, so the changed command alone
    // makes the decoder refuse them.
    m[SMB_OFF_COMMAND] = SMBwriteX;
    EXPECT_FALSE(readx_reply_data(m.data(), m.size(), m.size(), d));
}

TEST(SmbcoreOpen, AccessModeAndOpenFunction) {
    struct open_case {
        int flags, share;
        uint16_t access, function;
    };
    // The share value goes into the second hex digit and the mode into the lowest, with mode 3
    // giving 0 there; 0x80 adds 0x4000. Share 7 overrides all of that with 0xFF. For the function,
    // 0x200 adds 0x10, while 0x400 changes the low digit from 1 to 2 and 0x800 makes it 0, winning
    // when both are given.
    const open_case cases[] = {
        {0, 4, 0x40, 0x01},
        {1, 1, 0x11, 0x01},
        {2, 2, 0x22, 0x01},
        {3, 3, 0x30, 0x01},
        {2 | 0x80, 4, 0x4042, 0x01},
        {2 | 0x200, 4, 0x42, 0x11},
        {2 | 0x200 | 0x400, 4, 0x42, 0x12},
        {2 | 0x200 | 0x800, 4, 0x42, 0x10},
        {2 | 0x400 | 0x800, 4, 0x42, 0x00},
        {2 | 0x400, 0, 0x02, 0x02},
        {1, 7, 0xFF, 0x01},
        {1 | 0x80, 7, 0xFF, 0x01},
        {0, 5, 0x50, 0x01},
    };
    for (const open_case& c : cases) {
        EXPECT_EQ(cli_open_access_mode(c.flags, c.share), c.access) << c.flags << "/" << c.share;
        EXPECT_EQ(cli_open_function(c.flags), c.function) << c.flags;
    }
}

TEST(SmbcoreFileInfo, AllInfoNeedsSixtyEightBytes) {
    std::vector<uint8_t> block(68, 0);
    set_le32(&block[32], 0x00010027);
    // Setting the first and last of the eight size bytes shows that the whole field is read, low
    // byte first.
    block[48] = 0x34;
    block[55] = 0x12;
    file_all_info fi;
    // Both fields checked here end by byte 55, yet 67 bytes are refused: the block is taken
    // complete or not at all.
    EXPECT_FALSE(decode_file_all_info(block.data(), 67, fi));
    ASSERT_TRUE(decode_file_all_info(block.data(), 68, fi));
    EXPECT_EQ(fi.attributes, 0x00010027u);
    EXPECT_EQ(fi.end_of_file, 0x1200000000000034ULL);
    // A null block fails even when the length given would be enough.
    EXPECT_FALSE(decode_file_all_info(nullptr, 100, fi));
}

}  // namespace
