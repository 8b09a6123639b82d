// The file and path operations against the scripted server, for what a
// real server does not do on demand: refused requests, old servers, short
// and reordered replies, a link dropped in the middle of a read.
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "smbcli/fileops.h"
#include "smbcli/time.h"
#include "tests/integration/connect_env.h"
#include "tests/integration/files_env.h"
#include "tests/servers/builders_files.h"
#include "tests/servers/scripted_server.h"

using namespace connect_test;
using namespace rovad_test;
namespace rt = rovad_test;

namespace {

// A field of a packed record by value (a reference to it may be misaligned).
template <typename T>
T val(T v) {
    return v;
}

constexpr uint32_t SOME_TIME = 1234567890;

// A server whose buffers hold 4 KiB of data per request and that offers
// no large reads or writes, so that a few KiB take several requests.
nt1_negotiate small_buffers() {
    nt1_negotiate n;
    // A 20000-byte transfer then splits into four blocks of 4096 bytes and one of 3616, which are
    // the five requests the read tests below count on.
    n.max_buffer = 4096 + 260;
    n.capabilities &= ~(rt::CAP_LARGE_READX | rt::CAP_LARGE_WRITEX);
    return n;
}

class files_scripted_test : public library_test {
protected:
    void SetUp() override {
        library_test::SetUp();
        // A fatal failure or a skip in the base SetUp only returns from that function, so it has
        // to be checked here before this one goes on.
        if (HasFatalFailure() || IsSkipped()) return;
        USE_PORTS_OR_SKIP(std::to_string(srv_.port()) + ":direct");
    }

    // Connect to the responder (with the given script steps after it has
    // answered `serve_count` frames, when that is not 0).
    void connect(connection_script tail = {}, size_t serve_count = 0) {
        // The responder step always comes first and the tail follows it. A tail step is reached
        // only once the responder has used up its frame count, as in the dropped link test, which
        // serves 6 frames and then closes.
        connection_script s = {script_step::serve(fr_.fn(), serve_count)};
        s.insert(s.end(), tail.begin(), tail.end());
        srv_.add_connection(s);
        // Kept in a member because the path queries take the same parameters again after the
        // connect.
        saved_ = make_connection_params("127.0.0.1", "share", "alice", "Scripted-Pw-41");
        ASSERT_EQ(wrp_connect(&saved_, &slot_, 0), 0) << log_text();
    }
    cli_state* cli() const { return slot_.get(); }

    // The frames the server received with this command, in order.
    std::vector<bytes> frames(int command) const {
        // The result covers every connection since the test began and grows from call to call. A
        // test that sends in rounds has to remember how many frames it has already looked at.
        std::vector<bytes> out;
        for (const auto& c : srv_.connections())
            for (const auto& f : c.frames)
                if (smb_command(f) == command) out.push_back(f);
        return out;
    }
    std::vector<int> commands_after_login() const {
        std::vector<int> out;
        bool tree = false;
        // Only the first connection is looked at, and at() throws when there is none. The local
        // copy keeps the frames alive while the loop refers to them.
        const auto all = srv_.connections();
        for (const auto& f : all.at(0).frames) {
            // The flag is tested before it is set, so the tree connect itself is left out and the
            // list starts with the frame after it.
            if (tree) out.push_back(smb_command(f));
            if (smb_command(f) == SMB_COM_TREE_CONNECT_ANDX) tree = true;
        }
        return out;
    }

    remote_file open_record(const char* path, int32_t mode) {
        remote_file f{};
        // -1 marks a record that is not open. The open replaces it with the server's number.
        f.fnum = -1;
        f.openmode = mode;
        f.denymode = 4;
        set_field_text(f.fullname, path);
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_EQ(wrp_open(cli(), &f), 0);
        return f;
    }

    // Tests replace handlers and settings of this object after connect() and the running script
    // follows them, so the script refers back to it. It is declared before srv_ and so destroyed
    // after it; slot_ comes last and goes first.
    file_responder fr_;
    scripted_server srv_;
    connection_params saved_{};
    cli_handle slot_;
};

// A refused request that carried a time is sent once more with time 0, and the result of that
// second request is the one returned. The handler counts refusals down while the frames show what
// each attempt carried.
TEST_F(files_scripted_test, SetPathAttrTriesAgainWithoutTheTime) {
    struct set_case {
        const char* name;
        uint32_t mtime;
        int refusals;  // SET_INFORMATION replies refused before one is accepted
        int rc;
        size_t requests;
    };
    const set_case cases[] = {
        {"accepted at once", SOME_TIME, 0, 0, 1},
        {"time refused", SOME_TIME, 1, 0, 2},
        {"both refused", SOME_TIME, 2, EACCES, 2},
        {"no time, refused: the same again", 0, 2, EACCES, 2},
    };
    connect();
    // Frames pile up over the four cases, so each case checks only those from this index on.
    size_t seen = 0;
    for (const set_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter is shared because the handler keeps its own copy of the pointer. With 1
        // refusal the first request sees 1 and is refused, the second sees 0 and is accepted.
        auto left = std::make_shared<int>(c.refusals);
        fr_.on(SMB_COM_SET_INFORMATION, [left](const bytes& r) {
            if ((*left)-- > 0) return smb_error_reply(r, rt::NT_STATUS_ACCESS_DENIED);
            return empty_reply(r);
        });
        remote_fileinfo fi{};
        fi.attr = 0x10021;
        fi.mtime = c.mtime;
        set_field_text(fi.name, "dir\\file.txt");
        EXPECT_EQ(wrp_set_path_attr(cli(), &fi), c.rc);
        auto sent = frames(SMB_COM_SET_INFORMATION);
        ASSERT_EQ(sent.size(), seen + c.requests);
        for (size_t i = seen; i < sent.size(); ++i) {
            setatr_request rq;
            ASSERT_TRUE(parse_setatr(sent[i], &rq));
            EXPECT_EQ(rq.attributes, 0x0021) << "the low 16 bits only";
            EXPECT_EQ(rq.path, "dir\\file.txt");
            // Only the first request of a case may carry a time, moved from local seconds to UTC
            // by adding the zone. A zero time means "leave it" and must stay 0, so no zone is
            // added to it.
            const uint32_t want = (i == seen && c.mtime) ? c.mtime + get_time_zone(c.mtime) : 0;
            EXPECT_EQ(rq.time, want) << "request " << i - seen;
        }
        seen = sent.size();
    }
}

// Without the NT capability, a refused path query falls back to the older call and the connection
// remembers that in GETATTR_FALLBACK. The second round must therefore go to the older call
// directly.
TEST_F(files_scripted_test, OlderCallAnswersAndIsTheOnlyOneAfterwards) {
    fr_.session.negotiate.capabilities &= ~rt::CAP_NT_SMBS;
    fr_.on(SMB_COM_TRANSACTION2, [](const bytes& r) { return smb_error_reply(r, rt::NT_STATUS_NOT_SUPPORTED); });
    fr_.on(SMB_COM_QUERY_INFORMATION,
           [](const bytes& r) { return getatr_reply(r, 0x21, SOME_TIME, 4321); });
    connect();
    // The flag is learned from a refusal and not from the negotiation, so it has to be clear at
    // this point.
    ASSERT_EQ(cli()->capabilities & GETATTR_FALLBACK, 0u);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        remote_fileinfo fi{};
        // Each field starts with a value of its own, so the checks below can tell which ones the
        // older reply fills and which it leaves alone.
        fi.attr = 0xABCD0000u;
        fi.ctime = 11;
        fi.atime = 22;
        fi.easize = 33;
        // All 64 bits are set beforehand. A call that stored only the low 32 bits of the size
        // would leave the upper half behind and fail the check for 4321.
        fi.size = ~uint64_t{0};
        set_field_text(fi.name, "old.txt");
        // Emptied in each round, so that the count below sees the line of this round only.
        clear_log();
        ASSERT_EQ(wrp_get_path_attr(cli(), &saved_, &fi), 0);
        EXPECT_EQ(val(fi.attr), 0xABCD0021u) << "upper half kept, no mask";
        EXPECT_EQ(val(fi.size), 4321u);
        const time_t utc = SOME_TIME;  // the server's zone offset is 0
        // Reading subtracts the zone to get local seconds, the reverse of what setting a time
        // does.
        EXPECT_EQ(val(fi.mtime), static_cast<uint32_t>(utc - get_time_zone(utc)));
        EXPECT_EQ(val(fi.ctime), 11u);
        EXPECT_EQ(val(fi.atime), 22u);
        EXPECT_EQ(val(fi.easize), 33u);
        EXPECT_NE(cli()->capabilities & GETATTR_FALLBACK, 0u);
        // The first number is taken before the query goes out: still 0 in the round that learns
        // the flag, 16777216 (0x01000000) in the next.
        const std::string line = round == 0 ? "getattr 0 0 <old.txt>" : "getattr 16777216 0 <old.txt>";
        EXPECT_EQ(count_lines(bodies(), line), 1u) << log_text();
    }
    // The query went out once, for the first request only.
    EXPECT_EQ(commands_after_login(),
              (std::vector<int>{SMB_COM_TRANSACTION2, SMB_COM_QUERY_INFORMATION, SMB_COM_QUERY_INFORMATION}));
    trans2_request q;
    ASSERT_TRUE(parse_trans2(frames(SMB_COM_TRANSACTION2).at(0), &q));
    EXPECT_EQ(q.setup, TRANSACT2_QPATHINFO);
    EXPECT_EQ(q.max_param, 10);
    // Two bytes for each character: "old.txt" and its terminator make 16 bytes, 22 with the six in
    // front.
    EXPECT_EQ(q.params.size(), 6u + 2 * (std::strlen("old.txt") + 1)) << "level, reserved, path";
    // The level is little-endian, so 07 01 reads as 0x0107.
    EXPECT_EQ(q.params[0], 0x07);
    EXPECT_EQ(q.params[1], 0x01);
}

TEST_F(files_scripted_test, QueryReplyNeedsSixtyEightBytes) {
    // Shared with the handler, so the test can lengthen the reply between two calls without
    // installing another handler.
    auto len = std::make_shared<size_t>(67);
    all_info info;
    info.create = nt_time_of(SOME_TIME, 9999999);  // the fraction is dropped
    info.access = 0;
    // The write time is the largest 64-bit value and the access time is 0. They must end up as the
    // two limits of the 32-bit field, 0xFFFFFFFF and 0, and not as a wrapped date.
    info.write = ~uint64_t{0};
    info.attributes = 0x80;
    // Needs more than 32 bits, so losing either half of the size would show.
    info.end_of_file = 0x123456789ULL;
    fr_.on(SMB_COM_TRANSACTION2, [len, info](const bytes& r) {
        return trans_reply(r, {0, 0}, file_all_info_block(info, *len));
    });
    connect();
    remote_fileinfo fi{};
    fi.attr = 0xFFFF0000u;
    set_field_text(fi.name, "short.txt");
    // On a server with the NT calls a failed query is final: 22 becomes 20.
    EXPECT_EQ(wrp_get_path_attr(cli(), &saved_, &fi), ENOTDIR);
    EXPECT_EQ(val(fi.attr), 0xFFFF0000u) << "nothing written";
    EXPECT_EQ(wrp_check_dir(cli(), &saved_, "short.txt"), EINVAL)
        << "the check answers wrp_errno, not the 20";

    *len = 68;
    ASSERT_EQ(wrp_get_path_attr(cli(), &saved_, &fi), 0);
    EXPECT_EQ(val(fi.attr), 0u) << "0x80 masked away";
    EXPECT_EQ(val(fi.size), 0x123456789ULL);
    EXPECT_EQ(val(fi.ctime), SOME_TIME);
    EXPECT_EQ(val(fi.atime), 0u);
    EXPECT_EQ(val(fi.mtime), 0xFFFFFFFFu);
    // The query now succeeds, but its attributes lack the directory bit, so this ENOTDIR is the
    // answer of the check itself and not of a failed query.
    EXPECT_EQ(wrp_check_dir(cli(), &saved_, "short.txt"), ENOTDIR);
    // Two attribute queries and two directory checks, one request each, whether the reply was long
    // enough or not.
    EXPECT_EQ(commands_after_login().size(), 4u) << "no older call on an NT server";
}

TEST_F(files_scripted_test, QueryInformation2WhenTheFileQueryIsRefused) {
    fr_.session.negotiate.time_zone = 0;
    fr_.on(SMB_COM_TRANSACTION2, [](const bytes& r) { return smb_error_reply(r, rt::NT_STATUS_INVALID_LEVEL); });
    // 2001-02-03 04:05:06, 2002-..., 2003-... as the server's clock.
    const dos_stamp c{static_cast<uint16_t>((21 << 9) | (2 << 5) | 3), static_cast<uint16_t>((4 << 11) | (5 << 5) | 3)};
    // The top seven bits of the date count years from 1980, so 22 is 2002; month and day follow.
    // The time word counts seconds in pairs, which is why the 3 in the first stamp means 06.
    const dos_stamp a{static_cast<uint16_t>((22 << 9) | (2 << 5) | 3), 0};
    const dos_stamp w{static_cast<uint16_t>((23 << 9) | (2 << 5) | 3), 0};
    fr_.on(SMB_COM_QUERY_INFORMATION2, [c, a, w](const bytes& r) { return getattre_reply(r, c, a, w, 77777, 0x21); });
    connect();
    remote_file f = open_record("q2.bin", 0);
    f.offset = 5;
    // Seeking from the end has to ask the server for the size: 77777 - 7 is 77770. The old offset
    // of 5 plays no part.
    EXPECT_EQ(wrp_seek(cli(), &f, 2, -7), 0);
    EXPECT_EQ(val(f.offset), 77770u);

    remote_fileinfo fi{};
    fi.attr = 0x12340000u;
    ASSERT_EQ(wrp_get_file_attr(cli(), &f, &fi), 0);
    EXPECT_EQ(val(fi.attr), 0x12340021u);
    EXPECT_EQ(val(fi.size), 77777u);
    const time_t ct = 981173106;  // 2001-02-03 04:05:06 UTC
    EXPECT_EQ(val(fi.ctime), static_cast<uint32_t>(ct - get_time_zone(ct)));
    EXPECT_EQ(field_text(fi.name), "q2.bin");
    auto q2 = frames(SMB_COM_QUERY_INFORMATION2);
    // One request comes from the seek and one from the attribute call.
    ASSERT_EQ(q2.size(), 2u);
    EXPECT_EQ(req_word(q2[0], 0), fr_.fid);
    // Both calls tried the file query first, so its refusal is not remembered on the connection,
    // unlike that of the path query on a server without the NT calls.
    EXPECT_EQ(frames(SMB_COM_TRANSACTION2).size(), 2u);
}

TEST_F(files_scripted_test, OldServerIsNotAskedTheFileQuery) {
    fr_.session.tree.service_only = true;  // a 3-byte tree connect reply
    fr_.on(SMB_COM_QUERY_INFORMATION2,
           [](const bytes& r) { return getattre_reply(r, {}, {}, {}, 10, 0x20); });
    connect();
    ASSERT_TRUE(cli()->win95);
    remote_file f = open_record("w95.txt", 0);
    remote_fileinfo fi{};
    ASSERT_EQ(wrp_get_file_attr(cli(), &f, &fi), 0);
    EXPECT_EQ(val(fi.size), 10u);
    // The zone is still subtracted from the 0, in unsigned arithmetic. With a zone of 3600 the
    // field holds 4294963696, so a plain 0 is right only where the zone is 0.
    EXPECT_EQ(val(fi.ctime), 0u - static_cast<uint32_t>(get_time_zone(0))) << "a zero stamp gives 0";
    ASSERT_EQ(wrp_seek(cli(), &f, 2, 0), 0);
    EXPECT_EQ(val(f.offset), 10u);
    // Neither the attribute call nor the seek may try the newer query on a server marked win95.
    EXPECT_TRUE(frames(SMB_COM_TRANSACTION2).empty());
}

// When the server refuses to set the end of file, size 0 can still be reached by closing the file
// and opening it again with truncation. Any other size has no such way round and must fail without
// touching the record.
TEST_F(files_scripted_test, RefusedEndOfFile) {
    fr_.on(SMB_COM_TRANSACTION2, [](const bytes& r) { return smb_error_reply(r, rt::NT_STATUS_INVALID_LEVEL); });
    connect();
    // The responder hands out this number at the next open. Changing it between opens shows which
    // handle a later request names.
    fr_.fid = 0x4002;
    remote_file f = open_record("eof.bin", 0x200 | 0x800 | 2);
    f.offset = 99;
    f.openattr = 0x20;
    f.mtime = SOME_TIME;
    f.denymode = 7;  // taken as it stands by the reopen

    // Size 1000: an error, nothing else sent, the record as it was.
    const remote_file before = f;
    EXPECT_EQ(cli_setnewfileszie(cli(), &f, 1000), EINVAL);
    // Comparing the whole record catches a change in any field, including those not checked by
    // name.
    EXPECT_EQ(std::memcmp(&f, &before, sizeof f), 0);
    EXPECT_TRUE(frames(SMB_COM_CLOSE).empty());
    trans2_request s;
    ASSERT_TRUE(parse_trans2(frames(SMB_COM_TRANSACTION2).at(0), &s));
    EXPECT_EQ(s.setup, TRANSACT2_SETFILEINFO);
    // The file number 0x4002 in little-endian order, then the level 0x0104, then two zero bytes.
    EXPECT_EQ(s.params, (bytes{0x02, 0x40, 0x04, 0x01, 0, 0}));
    // 1000 is 0x3E8, sent as eight little-endian bytes.
    EXPECT_EQ(s.data, (bytes{0xE8, 0x03, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(s.max_param, 2);

    // Size 0: closed and opened again, truncating.
    fr_.fid = 0x4003;
    ASSERT_EQ(cli_setnewfileszie(cli(), &f, 0), 0);
    EXPECT_EQ(val(f.fnum), 0x4003);
    EXPECT_EQ(val(f.offset), 0u);
    // The two create flags of the first open are gone and the truncate flag has taken their place.
    // Keeping "fail when it exists" would make the reopen of an existing file fail.
    EXPECT_EQ(val(f.openmode), 0x400 | 2);
    EXPECT_EQ(val(f.openattr), 0x20) << "pending values wait for the close";
    EXPECT_EQ(val(f.mtime), SOME_TIME);
    EXPECT_EQ(val(f.denymode), 7);
    auto closes = frames(SMB_COM_CLOSE);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(req_word(closes[0], 0), 0x4002);
    auto opens = frames(SMB_COM_OPEN_ANDX);
    ASSERT_EQ(opens.size(), 2u);
    open_request first, reopen;
    ASSERT_TRUE(parse_open(opens[0], &first));
    ASSERT_TRUE(parse_open(opens[1], &reopen));
    EXPECT_EQ(first.access, 0x42) << "deny none (4 << 4), read-write";
    EXPECT_EQ(first.function, 0x10) << "create, fail when it exists";
    EXPECT_EQ(first.search, 0x06);
    EXPECT_EQ(reopen.access, 0xFF) << "share mode 7 is the FCB form";
    EXPECT_EQ(reopen.function, 0x02) << "truncate, fail when missing";
    EXPECT_EQ(reopen.path, "eof.bin");

    // A reopen the server refuses leaves the record closed.
    fr_.on(SMB_COM_OPEN_ANDX, [](const bytes& r) { return smb_error_reply(r, rt::NT_STATUS_ACCESS_DENIED); });
    EXPECT_EQ(cli_setnewfileszie(cli(), &f, 0), EACCES);
    // The old handle was given up before the reopen was tried, so there is no number to go back
    // to.
    EXPECT_EQ(val(f.fnum), -1);
    EXPECT_EQ(val(f.offset), 0u);
}

TEST_F(files_scripted_test, PipelinedReadsTakeRepliesInAnyOrder) {
    fr_.session.negotiate = small_buffers();
    const bytes content = [] {
        bytes b(20000);
        // i * 7 alone repeats every 256 bytes, which would make all blocks of 4096 alike and hide
        // a swap. The second term differs between blocks: byte 0 is 0, byte 4096 is 16.
        for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7 + i / 251);
        return b;
    }();
    fr_.set_content(content);
    // Hold the replies until all five requests are in, then send them last
    // first.
    auto held = std::make_shared<std::vector<bytes>>();
    fr_.on(SMB_COM_READ_ANDX, [held, content](const bytes& r) {
        read_request rq;
        parse_read(r, &rq);
        const size_t n = std::min<size_t>(rq.max_count, content.size() - rq.offset);
        held->push_back(read_andx_reply(r, bytes(content.begin() + static_cast<long>(rq.offset),
                                                 content.begin() + static_cast<long>(rq.offset + n))));
        // An empty result sends nothing. A client that waited for each reply before its next
        // request would never send the fifth, so the test also shows that the requests go out
        // ahead of the replies.
        if (held->size() < 5) return bytes{};
        bytes all;
        for (auto it = held->rbegin(); it != held->rend(); ++it) all.insert(all.end(), it->begin(), it->end());
        held->clear();
        return all;
    });
    connect();
    remote_file f = open_record("big.bin", 0);
    std::vector<uint8_t> buf(20000);
    uint32_t done = 0;
    ASSERT_EQ(wrp_read(cli(), &f, buf.data(), 20000, &done), 0) << log_text();
    EXPECT_EQ(done, 20000u);
    EXPECT_EQ(val(f.offset), 20000u);
    EXPECT_EQ(buf, std::vector<uint8_t>(content.begin(), content.end()));
    auto reads = frames(SMB_COM_READ_ANDX);
    ASSERT_EQ(reads.size(), 5u);
    uint64_t at = 0;
    for (const auto& r : reads) {
        read_request rq;
        ASSERT_TRUE(parse_read(r, &rq));
        // The replies are reversed, but the requests themselves must leave in file order, without
        // gaps or overlaps.
        EXPECT_EQ(rq.offset, at);
        EXPECT_LE(rq.max_count, 4096u);
        at += rq.max_count;
    }
    EXPECT_EQ(at, 20000u);
}

TEST_F(files_scripted_test, ShortReplyInTheMiddleEndsTheRead) {
    fr_.session.negotiate = small_buffers();
    bytes content(20000, 0x5A);
    fr_.set_content(content);
    fr_.on(SMB_COM_READ_ANDX, [content](const bytes& r) {
        read_request rq;
        parse_read(r, &rq);
        size_t n = std::min<size_t>(rq.max_count, content.size() - rq.offset);
        // The requests for the fourth and fifth pieces are answered in full. Their data lies
        // behind a gap and must not count, so the read ends at 4096 + 4096 + 100 = 8292.
        if (rq.offset == 8192) n = 100;  // the third piece comes back short
        return read_andx_reply(r, bytes(n, 0x5A));
    });
    connect();
    remote_file f = open_record("short.bin", 0);
    std::vector<uint8_t> buf(20000);
    uint32_t done = 0;
    ASSERT_EQ(wrp_read(cli(), &f, buf.data(), 20000, &done), 0);
    EXPECT_EQ(done, 8192u + 100u);
    EXPECT_EQ(val(f.offset), 8292u);
    // Every reply of the run was taken off the link: the next request gets
    // its own answer.
    EXPECT_EQ(wrp_close(cli(), &f), 0);
    EXPECT_EQ(val(f.fnum), -1);
    EXPECT_TRUE(cli()->outstanding.empty());

    // A reply claiming more than was asked fails the read.
    fr_.on(SMB_COM_READ_ANDX, [](const bytes& r) {
        read_request rq;
        parse_read(r, &rq);
        return read_andx_reply(r, bytes(rq.max_count + 1, 1));
    });
    f = open_record("short.bin", 0);
    // A leftover value, to show that a failed read sets the count to 0.
    done = 77;
    EXPECT_EQ(wrp_read(cli(), &f, buf.data(), 1000, &done), EINVAL);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(val(f.offset), 0u);
    EXPECT_GE(cli()->fd, 0) << "a well framed reply leaves the link up";
}

TEST_F(files_scripted_test, DroppedLinkInTheMiddleOfARead) {
    fr_.session.negotiate = small_buffers();
    fr_.set_content(bytes(20000, 1));
    // Negotiate, login, tree, open, then two of the five reads, then gone.
    connect({script_step::close_now()}, 6);
    remote_file f = open_record("drop.bin", 0);
    std::vector<uint8_t> buf(20000);
    uint32_t done = 0;
    EXPECT_EQ(wrp_read(cli(), &f, buf.data(), 20000, &done), ENOTCONN);
    // Two pieces had been served before the link went, yet nothing is reported. A lost link fails
    // the whole read, while a short reply ends it with success.
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(val(f.offset), 0u);
    // A negative descriptor is how the connection state shows that its link is closed.
    EXPECT_LT(cli()->fd, 0);
    EXPECT_EQ(wrp_errno(cli()), ENOTCONN);
}

// The same drop through the daemon: the client sees 233 for the read, and
// its next request connects again and is served.
TEST(FilesScriptedDaemon, DroppedLinkMidReadAnswers233) {
    file_responder fr;
    fr.session.negotiate = small_buffers();
    fr.set_content(bytes(20000, 1));
    scripted_server srv;
    // Six frames are again the four up to the open and two reads. The server takes its scripts in
    // the order they were added, so the reconnect meets the second one.
    srv.add_connection({script_step::serve(fr.fn(), 6), script_step::close_now()});
    srv.add_connection({script_step::serve(fr.fn())});
    files_test::file_session s;
    ASSERT_TRUE(s.start(std::to_string(srv.port()) + ":direct"));
    ASSERT_EQ(s.connect(make_connection_params("127.0.0.1", "share", "alice", "pw")), 0u) << s.log_text();
    s.new_file("drop.bin", 0);
    ASSERT_EQ(s.open(), 0u);
    files_test::answer a = s.read(20000);
    EXPECT_EQ(a.rc, uint32_t{ERROR_PIPE_NOT_CONNECTED});
    EXPECT_EQ(a.value, 0u);
    EXPECT_EQ(val(s.file()->offset), 0u);
    // Reconnected to the second script, and served there.
    s.new_file("drop.bin", 0);
    // The file number of the first open belonged to the lost connection, so the file must be
    // opened anew before it is read.
    ASSERT_EQ(s.open(), 0u) << s.log_text();
    a = s.read(20000);
    EXPECT_EQ(a.rc, 0u);
    EXPECT_EQ(a.value, 20000u);
    EXPECT_EQ(srv.connection_count(), 2u);
}

TEST_F(files_scripted_test, RefusedWritesAreErrorsOrShortCounts) {
    fr_.session.negotiate = small_buffers();
    // Refuse the write at this offset (all others succeed).
    auto refuse_at = std::make_shared<uint64_t>(0);
    fr_.on(SMB_COM_WRITE_ANDX, [refuse_at](const bytes& r) {
        write_request rq;
        parse_write(r, &rq);
        if (rq.offset == *refuse_at) return smb_error_reply(r, rt::NT_STATUS_DISK_FULL);
        return write_andx_reply(r, static_cast<uint32_t>(rq.data.size()));
    });
    connect();
    remote_file f = open_record("w.bin", 2);
    const std::vector<uint8_t> data(20000, 0xC3);
    uint32_t done = 99;

    // The first block refused: an error, nothing moved.
    f.offset = 0;
    // The handler accepts the blocks after the first. They do not count, since the result covers
    // only the unbroken run from the start.
    EXPECT_EQ(wrp_write(cli(), &f, data.data(), 20000, &done), ENOSPC);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(val(f.offset), 0u);

    // A later block refused: success with the bytes acknowledged before it.
    *refuse_at = 10000 + 8192;
    f.offset = 10000;
    // Offset 18192 is where the third block starts, so two blocks of 4096 are acknowledged before
    // the refusal.
    EXPECT_EQ(wrp_write(cli(), &f, data.data(), 20000, &done), 0);
    EXPECT_EQ(done, 8192u);
    EXPECT_EQ(val(f.offset), 10000u + 8192u);

    // The data went out as written, each block behind its own header.
    auto writes = frames(SMB_COM_WRITE_ANDX);
    ASSERT_GE(writes.size(), 6u);
    write_request w;
    ASSERT_TRUE(parse_write(writes.back(), &w));
    EXPECT_EQ(w.mode, 0);
    EXPECT_EQ(w.data, bytes(w.data.size(), 0xC3));
    EXPECT_LE(w.data.size(), 4096u);
    EXPECT_TRUE(cli()->outstanding.empty());

    // Nothing to write sends nothing.
    const size_t before = frames(SMB_COM_WRITE_ANDX).size();
    EXPECT_EQ(wrp_write(cli(), &f, data.data(), 0, &done), 0);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(frames(SMB_COM_WRITE_ANDX).size(), before);
}

TEST_F(files_scripted_test, PathRequestsCarryTheirSearchAttributes) {
    connect();
    EXPECT_EQ(wrp_rename(cli(), "a.txt", "b.txt"), 0);
    EXPECT_EQ(wrp_unlink(cli(), ""), 0) << "an empty path goes to the server";
    EXPECT_EQ(wrp_mkdir(cli(), "d"), 0);
    EXPECT_EQ(wrp_rmdir(cli(), "d"), 0);
    auto mv = frames(SMB_COM_RENAME);
    ASSERT_EQ(mv.size(), 1u);
    // Hidden (0x02), system (0x04) and directory (0x10), so that a rename reaches directories too.
    // The delete below leaves out the directory bit.
    EXPECT_EQ(req_word(mv[0], 0), 0x16);
    EXPECT_EQ(request_paths(mv[0]), (std::vector<std::string>{"a.txt", "b.txt"}));
    auto del = frames(SMB_COM_DELETE);
    ASSERT_EQ(del.size(), 1u);
    EXPECT_EQ(req_word(del[0], 0), 0x06);
    EXPECT_EQ(request_paths(del[0]), (std::vector<std::string>{""}));
    EXPECT_EQ(request_paths(frames(SMB_COM_CREATE_DIRECTORY).at(0)), (std::vector<std::string>{"d"}));
    EXPECT_EQ(request_paths(frames(SMB_COM_DELETE_DIRECTORY).at(0)), (std::vector<std::string>{"d"}));
    EXPECT_EQ(count_lines(bodies(), "Rename <a.txt> -> <b.txt>"), 1u);

    fr_.on(SMB_COM_RENAME, [](const bytes& r) { return smb_error_reply(r, rt::NT_STATUS_OBJECT_NAME_NOT_FOUND); });
    EXPECT_EQ(wrp_rename(cli(), "x", "y"), ENOENT);
}

TEST_F(files_scripted_test, PathFieldsWithoutTheirZeroAreCut) {
    connect();
    // 261 bytes and no zero: the path used is the first 260.
    remote_file f{};
    f.fnum = -1;
    f.denymode = 4;
    // Fills the terminator's place as well, so a copy that looked for the zero would run on into
    // the next fields.
    std::memset(f.fullname, 'p', sizeof f.fullname);
    ASSERT_EQ(wrp_open(cli(), &f), 0);
    open_request rq;
    ASSERT_TRUE(parse_open(frames(SMB_COM_OPEN_ANDX).at(0), &rq));
    EXPECT_EQ(rq.path, std::string(260, 'p'));

    remote_fileinfo fi;
    // Filled with a byte other than zero, so the terminator checked below must have been written
    // by the call. The name is set even though the call fails.
    std::memset(&fi, 0x33, sizeof fi);
    ASSERT_NE(wrp_get_file_attr(cli(), &f, &fi), 0) << "neither query is answered here";
    EXPECT_EQ(std::string(fi.name, 260), std::string(260, 'p'));
    EXPECT_EQ(fi.name[260], '\0');

    remote_fileinfo pi{};
    std::memset(pi.name, 'q', sizeof pi.name);
    fr_.on(SMB_COM_TRANSACTION2, [](const bytes& r) {
        // 100 bytes, comfortably above the 68 that the query needs.
        return trans_reply(r, {0, 0}, file_all_info_block(all_info{}, 100));
    });
    ASSERT_EQ(wrp_get_path_attr(cli(), &saved_, &pi), 0);
    trans2_request q;
    ASSERT_TRUE(parse_trans2(frames(SMB_COM_TRANSACTION2).back(), &q));
    EXPECT_EQ(q.params.size(), 6u + 2 * 261) << "260 characters and the terminator";
}

TEST(FilesNoConnection, EveryOperationAnswersEinval) {
    remote_file f{};
    f.fnum = -1;
    set_field_text(f.fullname, "x");
    remote_fileinfo fi{};
    set_field_text(fi.name, "x");
    connection_params saved{};
    uint8_t buf[4];
    // A call without a connection returns before it touches its output, so the 5 survives. A read
    // that fails on a live connection sets the count to 0 instead.
    uint32_t done = 5;
    EXPECT_EQ(wrp_open(nullptr, &f), EINVAL);
    EXPECT_EQ(wrp_close(nullptr, &f), EINVAL);
    EXPECT_EQ(wrp_read(nullptr, &f, buf, 4, &done), EINVAL);
    EXPECT_EQ(done, 5u);
    EXPECT_EQ(wrp_write(nullptr, &f, buf, 4, &done), EINVAL);
    EXPECT_EQ(wrp_seek(nullptr, &f, 0, 0), EINVAL);
    EXPECT_EQ(cli_setnewfileszie(nullptr, &f, 0), EINVAL);
    EXPECT_EQ(wrp_set_path_attr(nullptr, &fi), EINVAL);
    EXPECT_EQ(wrp_get_path_attr(nullptr, &saved, &fi), EINVAL);
    EXPECT_EQ(wrp_get_file_attr(nullptr, &f, &fi), EINVAL);
    EXPECT_EQ(wrp_rename(nullptr, "a", "b"), EINVAL);
    EXPECT_EQ(wrp_unlink(nullptr, "a"), EINVAL);
    EXPECT_EQ(wrp_mkdir(nullptr, "a"), EINVAL);
    EXPECT_EQ(wrp_rmdir(nullptr, "a"), EINVAL);
    EXPECT_EQ(wrp_check_dir(nullptr, &saved, "a"), EINVAL);
    EXPECT_EQ(val(f.fnum), -1);
}

}  // namespace
