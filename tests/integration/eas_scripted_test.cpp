// The EA and disk-space operations against the scripted SMB server: what
// goes on the wire, malformed and refused replies, names that grow past 255
// bytes once converted, and the scaling of allocation units.
#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "tests/integration/connect_env.h"
#include "tests/integration/eas_env.h"
#include "tests/servers/builders_eas.h"
#include "tests/servers/scripted_server.h"

using namespace connect_test;
using namespace eas_test;
using namespace rovad_test;
using rovad_test::eas::fea;
using rovad_test::eas::fea_bytes;
using rovad_test::eas::fealist;

namespace {

// Filler for output buffers and records: a byte that still holds 0xCC after a call was not
// written. Read as a length it gives 0xCCCCCCCC, which cannot be mistaken for the 0 of a failed
// query or the 4 of an empty list.
constexpr uint8_t SENTINEL = 0xCC;

// Answers the session like basic_responder, TRANS2 requests through
// `trans2` and the disk query through `dskattr` (NOT_SUPPORTED for either
// when unset).
struct ea_responder {
    std::function<bytes(const bytes&, const trans2_request&)> trans2;
    std::function<bytes(const bytes&)> dskattr;

    // A hook that is unset leaves its command to basic_responder, which also answers the session
    // setup.
    bytes operator()(const bytes& r) const {
        const int cmd = smb_command(r);
        if (cmd == SMB_COM_TRANSACTION2 && trans2) {
            trans2_request t;
            // A request that does not parse is refused here, so a hook can rely on the fields of
            // the trans2_request it gets.
            if (!parse_trans2(r, &t)) return smb_error_reply(r, rovad_test::NT_STATUS_NOT_SUPPORTED);
            return trans2(r, t);
        }
        if (cmd == eas::SMB_COM_QUERY_INFORMATION_DISK && dskattr) return dskattr(r);
        return basic_responder{}(r);
    }
};

// Every TRANS2 list query answered with `data` (OK status).
ea_responder list_reply(const bytes& data) {
    ea_responder e;
    // `data` is captured by copy because the responder runs long after the temporary passed to
    // list_reply is gone.
    e.trans2 = [data](const bytes& r, const trans2_request&) {
        return trans_reply(r, {0, 0}, data);
    };
    return e;
}
// Sets both hooks, so the same responder serves the tests that refuse a list query and those that
// refuse the disk query.
ea_responder status_reply(uint32_t status) {
    ea_responder e;
    e.trans2 = [status](const bytes& r, const trans2_request&) { return smb_error_reply(r, status); };
    e.dskattr = [status](const bytes& r) { return smb_error_reply(r, status); };
    return e;
}

class eas_scripted_test : public library_test {
protected:
    // A connection to a scripted server that answers with `responder`.
    void start(ea_responder responder, bool drop_after_tree = false) {
        // `responder` is not used in this case. The script holds three replies and then closes,
        // enough for connect_share to succeed and for the operations after it to meet a dead link.
        if (drop_after_tree) {
            srv_.add_connection({script_step::reply(basic_responder{}), script_step::reply(basic_responder{}),
                                 script_step::reply(basic_responder{}), script_step::close_after()});
        } else {
            srv_.add_connection({script_step::serve(std::move(responder))});
        }
        cli_ = connect_share(srv_.port(), "share", "user", "pw");
        // A fatal assertion leaves start() but not the test that called it, so callers wrap the
        // call in ASSERT_NO_FATAL_FAILURE. The log is cleared last so that later checks see
        // nothing of the connect.
        ASSERT_TRUE(cli_);
        clear_log();
    }

    // The TRANS2 requests the server received, in order.
    std::vector<trans2_request> trans2_sent() const {
        // Goes through the frames of every connection and keeps those that parse as TRANS2. The
        // session setup frames drop out, and index i is the i-th TRANS2 request of a test with one
        // connection.
        std::vector<trans2_request> out;
        for (const auto& c : srv_.connections())
            for (const bytes& f : c.frames) {
                trans2_request t;
                if (parse_trans2(f, &t)) out.push_back(t);
            }
        return out;
    }
    // Compares the command alone and parses nothing else, so a TRANS2 message that carries just a
    // part of its data is counted too.
    size_t commands_sent(int command) const {
        size_t n = 0;
        for (const auto& c : srv_.connections())
            for (const bytes& f : c.frames) n += smb_command(f) == command ? 1 : 0;
        return n;
    }

    // Declared before cli_: members are destroyed in reverse order, so the client handle is
    // released while the server still exists.
    scripted_server srv_;
    cli_handle cli_;
};

bytes utf16z(const std::string& ascii) {
    bytes b;
    put_utf16(b, ascii);
    return b;
}
// The first part is taken by value, so it can be a braced list and the caller's bytes stay as they
// were.
bytes cat(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(eas_scripted_test, GetListRequestsByPathAndByFile) {
    ASSERT_NO_FATAL_FAILURE(start(list_reply(fealist({}))));
    uint8_t buf[64];
    ASSERT_EQ(wrp_get_path_eas(cli_.get(), "dir\\file.txt", buf, sizeof buf), 0);
    remote_file open = file_record(0x51234, "dir\\file.txt");  // only the low 16 bits go out
    ASSERT_EQ(wrp_get_file_eas(cli_.get(), &open, buf, sizeof buf), 0);
    remote_file closed = file_record(-1, "closed.txt");
    ASSERT_EQ(wrp_get_file_eas(cli_.get(), &closed, buf, sizeof buf), 0);

    // By path the parameters are the 16-bit level 4, low byte first, four zero bytes and the path
    // in UTF-16. By file the 16-bit file number comes first, then the level and two zero bytes:
    // 0x51234 goes out as 34 12. The record with -1 is not refused locally but sent as FF FF,
    // which leaves the verdict to the server.
    auto sent = trans2_sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].setup, eas::TRANS2_QUERY_PATH_INFORMATION);
    EXPECT_EQ(sent[0].params, cat({4, 0, 0, 0, 0, 0}, utf16z("dir\\file.txt")));
    EXPECT_EQ(sent[1].setup, eas::TRANS2_QUERY_FILE_INFORMATION);
    EXPECT_EQ(sent[1].params, (bytes{0x34, 0x12, 4, 0, 0, 0}));
    EXPECT_EQ(sent[2].params, (bytes{0xFF, 0xFF, 4, 0, 0, 0}));
    for (const auto& t : sent) EXPECT_TRUE(t.data.empty());

    auto b = bodies();
    // The log shows the whole file number, 0x51234 = 332340, although the wire carried its low 16
    // bits. An empty list still has its 4 length bytes, hence "ret size = 4".
    EXPECT_EQ(count_lines(b, "EALIst for <dir\\file.txt>"), 1u) << log_text();
    EXPECT_EQ(count_lines(b, "FEALIst for <dir\\file.txt>/332340"), 1u);
    EXPECT_EQ(count_lines(b, "FEALIst for <closed.txt>/-1"), 1u);
    EXPECT_EQ(count_lines(b, "num_eas = 0"), 3u);
    EXPECT_EQ(count_lines(b, "ret size = 4"), 3u);
}

struct set_case {
    const char* what;
    bool by_file;
    std::string name;
    bytes value;
    bytes data;  // the FEALIST that must go out
};

TEST_F(eas_scripted_test, SetRequestsCarryOneEntryOrAnEmptyList) {
    ASSERT_NO_FATAL_FAILURE(start([] {
        ea_responder e;
        e.trans2 = [](const bytes& r, const trans2_request&) { return trans_reply(r, {0, 0}, {}); };
        return e;
    }()));
    // An entry is a flag byte, the name length, a 16-bit value length, the name with its zero, and
    // the value. For NAME and "v1" that is 1 + 1 + 2 + 5 + 2 = 11 bytes, and cbList adds its own 4
    // to give 15. A removal is the same entry with value length 0 and nothing behind the zero.
    const set_case cases[] = {
        {"a value by path", false, "NAME", text_bytes("v1"),
         {11 + 4, 0, 0, 0, 0, 4, 2, 0, 'N', 'A', 'M', 'E', 0, 'v', '1'}},
        {"a value by file", true, "N", {0, 1, 2},
         {13, 0, 0, 0, 0, 1, 3, 0, 'N', 0, 0, 1, 2}},
        {"no value removes", false, "GONE", {},
         {13, 0, 0, 0, 0, 4, 0, 0, 'G', 'O', 'N', 'E', 0}},
        {"the name goes out unconverted", true, "\x82t\xC3\xA9", text_bytes("x"),
         {14, 0, 0, 0, 0, 4, 1, 0, 0x82, 't', 0xC3, 0xA9, 0, 'x'}},
        {"an empty name without a value is an empty list", false, "", {}, {4, 0, 0, 0}},
    };
    remote_file file = file_record(0x0777, "f");
    for (const set_case& c : cases) {
        // Null is passed explicitly for an empty value, because data() of an empty vector may or
        // may not be null.
        const uint8_t* value = c.value.empty() ? nullptr : c.value.data();
        const auto len = static_cast<uint16_t>(c.value.size());
        EXPECT_EQ(c.by_file ? wrp_set_file_ea(cli_.get(), &file, c.name.c_str(), value, len)
                            : wrp_set_path_ea(cli_.get(), "a\\b", c.name.c_str(), value, len),
                  0)
            << c.what;
    }
    auto sent = trans2_sent();
    // Requests are matched to cases by position, so the counts must agree before sent[i] and
    // cases[i] are compared.
    ASSERT_EQ(sent.size(), std::size(cases));
    for (size_t i = 0; i < sent.size(); ++i) {
        const set_case& c = cases[i];
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sent[i].data, c.data);
        if (c.by_file) {
            EXPECT_EQ(sent[i].setup, eas::TRANS2_SET_FILE_INFORMATION);
            // File number 0x0777 low byte first, then level 2 where the list queries use 4.
            EXPECT_EQ(sent[i].params, (bytes{0x77, 0x07, 2, 0, 0, 0}));
        } else {
            EXPECT_EQ(sent[i].setup, eas::TRANS2_SET_PATH_INFORMATION);
            EXPECT_EQ(sent[i].params, cat({2, 0, 0, 0, 0, 0}, utf16z("a\\b")));
        }
    }
    EXPECT_EQ(log_text(), "") << "setting an EA logs nothing";
}

TEST_F(eas_scripted_test, RefusedSetGivesTheServersError) {
    struct refusal {
        const char* what;
        // A plain function pointer is enough, since the reply lambdas below capture nothing.
        bytes (*reply)(const bytes&);
        int rc;
    };
    const refusal cases[] = {
        {"access denied",
         [](const bytes& r) { return smb_error_reply(r, rovad_test::NT_STATUS_ACCESS_DENIED); }, EACCES},
        // Warnings, in a reply that is otherwise whole: the EA was not set.
        {"invalid EA name",
         [](const bytes& r) { return eas::with_status(trans_reply(r, {0, 0}, {}), 0x80000013); },
         EINVAL},
        {"inconsistent list",
         [](const bytes& r) { return eas::with_status(trans_reply(r, {0, 0}, {}), 0x80000014); },
         EINVAL},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.what);
        ea_responder e;
        // The responder refers to an entry of `cases`, so the array has to stay in scope for as
        // long as requests are made on this connection.
        e.trans2 = [&c](const bytes& r, const trans2_request&) { return c.reply(r); };
        // Each case scripts a connection of its own and opens it right away, so the responder and
        // the client of one iteration belong together.
        srv_.add_connection({script_step::serve(e)});
        cli_handle cli = connect_share(srv_.port(), "share", "user", "pw");
        ASSERT_TRUE(cli);
        clear_log();
        EXPECT_EQ(wrp_set_path_ea(cli.get(), "p", "N", reinterpret_cast<const uint8_t*>("v"), 1), c.rc);
        remote_file file = file_record(3, "p");
        // A removal by file on the same connection must give the same error as the set by path. It
        // also shows that a refusal leaves the link usable, because otherwise this call would
        // return ENOTCONN.
        EXPECT_EQ(wrp_set_file_ea(cli.get(), &file, "N", nullptr, 0), c.rc);
        EXPECT_EQ(log_text(), "");
    }
}

TEST_F(eas_scripted_test, EntriesTooLargeForOneRequestAreRefusedUnsent) {
    ASSERT_NO_FATAL_FAILURE(start(list_reply(fealist({}))));
    // The list of name "N" and its value must fit the 65535 data bytes of
    // one TRANS2 request: 9 + 1 + value.
    const bytes value(65535, 'v');
    // The list would take 4 + 4 + 2 + 65526 = 65536 bytes, one more than fits. The 65525 further
    // down give exactly 65535.
    EXPECT_EQ(wrp_set_path_ea(cli_.get(), "p", "N", value.data(), 65526), EINVAL);
    // The name length travels in one byte, so 255 is the longest name an entry can describe.
    const std::string long_name(256, 'n');
    EXPECT_EQ(wrp_set_path_ea(cli_.get(), "p", long_name.c_str(), nullptr, 0), EINVAL);
    // Checked before the request that fits is made, so a zero here proves that both refusals came
    // without any traffic.
    EXPECT_EQ(commands_sent(SMB_COM_TRANSACTION2), 0u);
    // One byte less goes out (in several messages, which this server does
    // not take: what it answers does not matter here).
    wrp_set_path_ea(cli_.get(), "p", "N", value.data(), 65525);
    EXPECT_EQ(commands_sent(SMB_COM_TRANSACTION2), 1u);
}

TEST_F(eas_scripted_test, MissingArgumentsSendAndWriteNothing) {
    ASSERT_NO_FATAL_FAILURE(start(list_reply(fealist({}))));
    uint8_t buf[16];
    std::memset(buf, SENTINEL, sizeof buf);
    remote_file file = file_record(1, "f");
    FSALLOCATE alloc;
    std::memset(&alloc, SENTINEL, sizeof alloc);
    cli_state* c = cli_.get();
    const uint8_t v = 'v';
    // The calls run while the array is initialised, in the order written, so the "call i" of a
    // failure message is the position in this list. Each call spoils one argument and keeps the
    // others valid.
    const int results[] = {
        wrp_set_path_ea(nullptr, "p", "N", &v, 1),
        wrp_set_path_ea(c, nullptr, "N", &v, 1),
        wrp_set_path_ea(c, "p", nullptr, &v, 1),
        wrp_set_file_ea(nullptr, &file, "N", &v, 1),
        wrp_set_file_ea(c, nullptr, "N", &v, 1),
        wrp_set_file_ea(c, &file, nullptr, &v, 1),
        wrp_set_path_ea(c, "p", "N", nullptr, 1),  // a length without a value
        wrp_get_path_eas(nullptr, "p", buf, sizeof buf),
        wrp_get_path_eas(c, nullptr, buf, sizeof buf),
        wrp_get_path_eas(c, "p", nullptr, sizeof buf),
        wrp_get_file_eas(nullptr, &file, buf, sizeof buf),
        wrp_get_file_eas(c, nullptr, buf, sizeof buf),
        wrp_get_file_eas(c, &file, nullptr, sizeof buf),
        wrp_get_path_eas(c, "p", buf, 3),  // no room for cbList
        wrp_disk_attr(nullptr, &alloc),
        wrp_disk_attr(c, nullptr),
    };
    for (size_t i = 0; i < std::size(results); ++i) EXPECT_EQ(results[i], EINVAL) << "call " << i;
    EXPECT_TRUE(trans2_sent().empty());
    EXPECT_EQ(commands_sent(eas::SMB_COM_QUERY_INFORMATION_DISK), 0u);
    // Rejected arguments leave the buffer alone completely, unlike a query that fails later, which
    // sets cbList to 0.
    for (uint8_t byte : buf) EXPECT_EQ(byte, SENTINEL);
    EXPECT_EQ(log_text(), "");
}

TEST_F(eas_scripted_test, ListIsWrittenWithFlagsClearedAndOverlongNamesSkipped) {
    // 200 CP850 e-acutes: 200 bytes on the wire, 400 once converted.
    const bytes accented(200, 0x82);
    std::string accented_utf8;
    for (int i = 0; i < 200; ++i) accented_utf8 += "\xC3\xA9";
    // Two entries carry nonzero flags, to show that these do not reach the buffer. The second has
    // a name that is legal on the wire but passes 255 bytes when converted to UTF-8.
    ASSERT_NO_FATAL_FAILURE(start(list_reply(fealist({{0x80, fea_bytes("FIRST"), fea_bytes("one")},
                                                      {0x00, accented, fea_bytes("long")},
                                                      {0x40, {'C', 'a', 'f', 0x82}, {}},
                                                      {0x00, fea_bytes("LAST"), fea_bytes("22")}}))));
    uint8_t buf[200];
    std::memset(buf, SENTINEL, sizeof buf);
    ASSERT_EQ(wrp_get_path_eas(cli_.get(), "x", buf, sizeof buf), 0);

    const std::vector<written_ea> want = {{0, "FIRST", text_bytes("one")},
                                          {0, "Caf\xC3\xA9", {}},
                                          {0, "LAST", text_bytes("22")}};
    // 4 for cbList, 13 for FIRST, 10 for Café without a value and 11 for LAST make 38. The name
    // length of Café is its converted one, 5 bytes, not the 4 received.
    uint32_t need = 4;
    for (const auto& e : want) need += entry_size(e);
    EXPECT_EQ(load_le<uint32_t>(buf), need) << "the skipped EA is not counted";
    size_t end = 0;
    EXPECT_EQ(read_fealist(buf, sizeof buf, &end), want);
    EXPECT_EQ(end, need);
    for (size_t i = end; i < sizeof buf; ++i) ASSERT_EQ(buf[i], SENTINEL) << "byte " << i;

    auto b = bodies();
    // num_eas counts what the server sent, including the entry that is skipped. "Gross" is the
    // size before the entry is added: 4, then 4 + 13 = 17 for entry 1, still 17 for entry 2
    // because the skipped one added nothing, and 17 + 10 = 27 for entry 3.
    EXPECT_EQ(count_lines(b, "num_eas = 4"), 1u) << log_text();
    EXPECT_EQ(count_lines(b, "0 Got EA <FIRST> with namelen 5, size 3. Gross 4. Buf 200"), 1u);
    EXPECT_EQ(count_lines(b, "1 Got EA <" + accented_utf8 + "> with namelen 400, size 4. Gross 17. Buf 200"), 1u);
    EXPECT_EQ(count_lines(b, "Skip EA <" + accented_utf8 + "> with namelen 400, size 4"), 1u);
    EXPECT_EQ(count_lines(b, "2 Got EA <Caf\xC3\xA9> with namelen 5, size 0. Gross 17. Buf 200"), 1u);
    EXPECT_EQ(count_lines(b, "3 Got EA <LAST> with namelen 4, size 2. Gross 27. Buf 200"), 1u);
    EXPECT_EQ(count_lines(b, "ret size = " + std::to_string(need)), 1u);
}

struct failing_reply {
    const char* what;
    ea_responder responder;
    int rc;
    std::string error_text;  // what the failure line names
};

TEST_F(eas_scripted_test, FailedListQueriesLeaveAnEmptyLength) {
    const bytes good = fealist({{0, fea_bytes("AB"), fea_bytes("xyz")}});  // 14 bytes
    // cbList claims 15 bytes where 14 arrived.
    bytes past_block = good;
    past_block[0] = 15;
    // cbList says 13 while its single entry ends at 14, so the entry sticks out of the list
    // although its bytes are all there.
    bytes past_list = good;
    past_list[0] = 13;
    // 4 bytes of cbList, 4 of entry header and the 2 of "AB" are left. cbList is corrected to 10,
    // so the list matches the block and the fault lies in the entry alone.
    bytes no_zero = bytes(good.begin(), good.begin() + 10);
    no_zero[0] = 10;
    // A malformed list comes with an OK status, so the failure line names NT_STATUS_OK although
    // the call returns EINVAL. For a refusal the line names the server's status.
    const failing_reply cases[] = {
        {"cbList past the block", list_reply(past_block), EINVAL, "NT_STATUS_OK"},
        {"an entry past cbList", list_reply(past_list), EINVAL, "NT_STATUS_OK"},
        {"a name without room for its zero", list_reply(no_zero), EINVAL, "NT_STATUS_OK"},
        {"no data at all", list_reply({}), EINVAL, "NT_STATUS_OK"},
        {"access denied", status_reply(rovad_test::NT_STATUS_ACCESS_DENIED), EACCES, "NT_STATUS_ACCESS_DENIED"},
        {"no such file", status_reply(rovad_test::NT_STATUS_OBJECT_NAME_NOT_FOUND), ENOENT,
         "NT_STATUS_OBJECT_NAME_NOT_FOUND"},
    };
    for (const failing_reply& c : cases) {
        SCOPED_TRACE(c.what);
        srv_.add_connection({script_step::serve(c.responder)});
        cli_handle cli = connect_share(srv_.port(), "share", "user", "pw");
        ASSERT_TRUE(cli);
        // Both forms use one connection, so the second pass also needs the link to have survived
        // the first failure.
        for (bool by_file : {false, true}) {
            clear_log();
            uint8_t buf[64];
            std::memset(buf, SENTINEL, sizeof buf);
            remote_file file = file_record(9, "f");
            const int rc = by_file ? wrp_get_file_eas(cli.get(), &file, buf, sizeof buf)
                                   : wrp_get_path_eas(cli.get(), "f", buf, sizeof buf);
            EXPECT_EQ(rc, c.rc) << (by_file ? "by file" : "by path");
            // 0 marks a failure and differs from a valid empty list, whose cbList is 4. Nothing
            // behind these four bytes is written.
            EXPECT_EQ(load_le<uint32_t>(buf), 0u);
            for (size_t i = 4; i < sizeof buf; ++i) ASSERT_EQ(buf[i], SENTINEL) << "byte " << i;
            auto b = bodies();
            const std::string line = std::string(by_file ? "ea_get_fnum" : "ea_get_file") +
                                     " list failed - " + c.error_text;
            EXPECT_EQ(count_lines(b, line), 1u) << log_text();
            // The count line must be absent, so a list has to be found sound before any of it is
            // logged.
            EXPECT_EQ(count_containing(b, "num_eas"), 0u);
            EXPECT_GE(cli->fd, 0) << "a malformed list is no reason to drop the link";
        }
    }
}

TEST_F(eas_scripted_test, DroppedLinkIsNotConnected) {
    ASSERT_NO_FATAL_FAILURE(start({}, true));
    uint8_t buf[16];
    std::memset(buf, SENTINEL, sizeof buf);
    EXPECT_EQ(wrp_get_path_eas(cli_.get(), "f", buf, sizeof buf), ENOTCONN);
    // A lost link leaves the buffer as a refused query does, with cbList 0. The disk query below
    // differs: its record stays untouched on failure.
    EXPECT_EQ(load_le<uint32_t>(buf), 0u);
    EXPECT_EQ(wrp_set_path_ea(cli_.get(), "f", "N", nullptr, 0), ENOTCONN);
    FSALLOCATE alloc;
    std::memset(&alloc, SENTINEL, sizeof alloc);
    EXPECT_EQ(wrp_disk_attr(cli_.get(), &alloc), ENOTCONN);
    for (size_t i = 0; i < sizeof alloc; ++i)
        EXPECT_EQ(reinterpret_cast<const uint8_t*>(&alloc)[i], SENTINEL);
}

// The first row of fields is what the server replies, the rest what the record must hold. A unit
// is blocks_per_unit * block_size bytes, and cbsector has just 16 bits for it.
struct disk_case {
    const char* what;
    uint16_t blocks_per_unit, block_size, total, free_units;
    uint32_t cunit, cunit_avail;
    uint16_t cbsector;
};

TEST_F(eas_scripted_test, DiskSpaceIsScaledIntoTheRecord) {
    // A unit of up to 65535 bytes is passed on as it is. A larger one is divided by 1024, rounded
    // down, and the counts are multiplied by 1024: 200 * 500 = 100000 gives 97, and 7 units become
    // 7168. From 2^26 bytes 1024 is too little, as 2^26 / 1024 = 65536 does not fit, so the factor
    // is 2048 there. The largest unit, 65535 * 65535, needs 65536, and its counts still fit 32
    // bits.
    const disk_case cases[] = {
        {"8 blocks of 512", 8, 512, 1000, 250, 1000, 250, 4096},
        {"a unit of 65535 bytes stays", 1, 65535, 10, 5, 10, 5, 65535},
        {"a unit of 65536 bytes", 128, 512, 3, 2, 3 * 1024, 2 * 1024, 64},
        {"a unit of 100000 bytes", 200, 500, 7, 1, 7 * 1024, 1024, 97},
        {"65535 units of 64 KiB fit", 128, 512, 65535, 65535, 67107840, 67107840, 64},
        {"the largest unit below 2^26", 65535, 1024, 2, 1, 2 * 1024, 1024, 65535},
        {"a unit of 2^26 bytes", 2048, 32768, 100, 50, 100 * 2048, 50 * 2048, 32768},
        {"the largest unit the reply can give", 65535, 65535, 65535, 65535, 65535u * 65536u,
         65535u * 65536u, 65534},
        {"no free units", 4, 512, 9, 0, 9, 0, 2048},
    };
    // Serves as loop counter and tells the responder which case to answer, so one connection
    // handles all cases. It is atomic because the server side reads it while the test changes it.
    std::atomic<size_t> index{0};
    ea_responder e;
    e.dskattr = [&cases, &index](const bytes& r) {
        const disk_case& c = cases[index];
        // The reply builder takes the total first, an order that differs from the fields of
        // disk_case.
        return eas::dskattr_reply(r, c.total, c.blocks_per_unit, c.block_size, c.free_units);
    };
    ASSERT_NO_FATAL_FAILURE(start(e));
    for (; index < std::size(cases); ++index) {
        const disk_case& c = cases[index];
        SCOPED_TRACE(c.what);
        FSALLOCATE a;
        std::memset(&a, SENTINEL, sizeof a);
        // The caller's id has to survive the call, which fills in the other fields.
        a.idFileSystem = 0x0DDBA11;
        ASSERT_EQ(wrp_disk_attr(cli_.get(), &a), 0);
        const fsalloc_values v = values_of(a);
        EXPECT_EQ(v.id, 0x0DDBA11u);
        EXPECT_EQ(v.sectors, 1u);
        EXPECT_EQ(v.units, c.cunit);
        EXPECT_EQ(v.avail, c.cunit_avail);
        EXPECT_EQ(v.sector, c.cbsector);
        // Units of 2^26 bytes and more: the size reported stays within
        // 1/32768 of the server's.
        const uint64_t unit = uint64_t{c.blocks_per_unit} * c.block_size;
        const uint64_t real = c.total * unit;
        const uint64_t reported = uint64_t{v.units} * v.sector;
        // The unit is rounded down, so the disk may be reported smaller than it is but not larger.
        // In the case of 100000 bytes, 97 * 1024 = 99328 stands for each unit.
        EXPECT_LE(reported, real);
        // Here cbsector is at least 32768, so dropping its fraction loses at most one part in
        // 32768. Smaller units can lose more, as 97 for 97.66 does, and are checked through their
        // exact values above.
        if (unit >= (uint64_t{1} << 26)) {
            EXPECT_LE(real - reported, real / 32768);
        }
    }
    // The line of the first case, where 8 blocks of 512 make the 4096.
    EXPECT_NE(log_text().find("\n\t\t1000 blocks of size 4096. 250 blocks available\n"), std::string::npos)
        << log_text();
}

TEST_F(eas_scripted_test, FailedDiskQueryLeavesTheRecord) {
    struct disk_failure {
        const char* what;
        ea_responder responder;
        int rc;
        std::string line;
    };
    ea_responder short_reply;
    // The last argument cuts the reply to three words, too few for the four figures, while its
    // status stays OK.
    short_reply.dskattr = [](const bytes& r) { return eas::dskattr_reply(r, 1, 1, 512, 1, 3); };
    const disk_failure cases[] = {
        {"refused", status_reply(rovad_test::NT_STATUS_ACCESS_DENIED), EACCES,
         "Error in dskattr: NT_STATUS_ACCESS_DENIED"},
        {"three words", short_reply, EINVAL, "Error in dskattr: NT_STATUS_OK"},
    };
    for (const disk_failure& c : cases) {
        SCOPED_TRACE(c.what);
        srv_.add_connection({script_step::serve(c.responder)});
        cli_handle cli = connect_share(srv_.port(), "share", "user", "pw");
        ASSERT_TRUE(cli);
        clear_log();
        FSALLOCATE a;
        std::memset(&a, SENTINEL, sizeof a);
        EXPECT_EQ(wrp_disk_attr(cli.get(), &a), c.rc);
        // The whole record is compared, so even a partly filled one would fail the test.
        for (size_t i = 0; i < sizeof a; ++i)
            EXPECT_EQ(reinterpret_cast<const uint8_t*>(&a)[i], SENTINEL);
        EXPECT_EQ(count_lines(bodies(), c.line), 1u) << log_text();
    }
}

}  // namespace
