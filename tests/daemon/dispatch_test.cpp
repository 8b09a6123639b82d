/*
 * Calls dispatch_request directly, without a thread or pipe traffic. A test places arguments in
 * the fake lent block, run() builds the header, and the checks compare four things: the return
 * value, the response, the calls that reached the fake SMB layer, and the log. The return value
 * tells the caller about the session, while rsp.rc is what the client is told. The session lasts
 * for the whole test, so a connect or a lost link in one run() affects the next, and settings of
 * the fake stay until changed.
 */
#include "daemon/dispatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "fake_platform.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

constexpr ULONG A = fake::block_base + 0x100;  // the area used by most cases

class Dispatch : public fake::Fixture {
protected:
    // Clears the response first, so a field the request does not set reads 0 and not the answer of
    // the run before. The session is kept.
    int run(uint32_t code, ULONG param, int32_t paramlen, int32_t len) {
        pipe_request rq{code, param, paramlen, len};
        rsp = pipe_response{};
        return dispatch_request(server, &session, &rq, &rsp);
    }
    // Gives the session a connection to "srv", then clears the recorded calls so that a test sees
    // only what follows. A failed ASSERT leaves this helper only, not the calling test.
    void connect() {
        set_field_text(reinterpret_cast<connection_params*>(fake::at(A))->server, "srv");
        ASSERT_EQ(run(RQ_CONNECT, A, 1544, 1544), 0);
        ASSERT_EQ(rsp.rc, 0u);
        smb.calls.clear();
    }
    // Put an FEALIST at `list` with the given entries (name, value).
    static uint32_t put_list(uint8_t* list, std::vector<std::pair<std::string, std::string>> eas) {
        // Entries start after the 4-byte length field. Each has a flag byte, a name length byte, a
        // 16-bit value length, the name with its zero, and the value. The entry ("OK", "y") takes
        // 5 + 2 + 1 = 8 bytes, so the next one starts at 12.
        uint32_t off = 4;
        for (auto& [name, value] : eas) {
            list[off] = 0;
            list[off + 1] = static_cast<uint8_t>(name.size());
            store_le<uint16_t>(list + off + 2, static_cast<uint16_t>(value.size()));
            // Copies the terminating zero too, which the name length does not count; the value
            // therefore starts at 5 + name length.
            std::memcpy(list + off + 4, name.c_str(), name.size() + 1);
            std::memcpy(list + off + 5 + name.size(), value.data(), value.size());
            off += static_cast<uint32_t>(5 + name.size() + value.size());
        }
        // The length counts its own 4 bytes, so an empty list has length 4.
        store_le<uint32_t>(list, off);
        return off;
    }

    client_session session;
    pipe_response rsp{};
    fake::smb_state& smb = fake::smb;
};

TEST_F(Dispatch, InvalidHeadersEndTheSessionUnanswered) {
    struct Case {
        uint32_t code;
        ULONG param;
        int32_t paramlen, len;
    };
    // The first three have no area address, even where the request needs no area. In the last two
    // paramlen is above len: 551 against 550, and 0 against -1.
    for (Case c : {Case{RQ_HELLO, 0, 0, 0}, Case{RQ_DISCONNECT, 0, 0, 16},
                   Case{RQ_OPEN, 0, 550, 550}, Case{RQ_OPEN, A, 551, 550},
                   Case{RQ_HELLO, A, 0, -1}}) {
        EXPECT_EQ(run(c.code, c.param, c.paramlen, c.len), DISPATCH_INVALID_HEADER)
            << c.code << " " << c.param << " " << c.paramlen << " " << c.len;
    }
    EXPECT_THAT(smb.calls, IsEmpty());
    EXPECT_THAT(log(), HasSubstr(": 0 "));
    EXPECT_THAT(log(), HasSubstr("invalid structures\n"));
    // The header is refused before the trace line for the request is written.
    EXPECT_THAT(log(), Not(HasSubstr("Client request")));
}

// The comparison with the minimum must be signed: taken as unsigned, -1 would be 4294967295 and
// pass the 550.
TEST_F(Dispatch, NegativeParamlenFailsTheMinimumAndTheSessionGoesOn) {
    EXPECT_EQ(run(RQ_OPEN, A, -1, 600), 0);
    EXPECT_EQ(rsp.rc, ERROR_INVALID_PARAMETER);
    EXPECT_THAT(smb.calls, IsEmpty());
    EXPECT_THAT(log(), HasSubstr("Not enough data in request -1 of 550\n"));
    EXPECT_EQ(run(RQ_HELLO, A, 0, 0), 0);
    EXPECT_EQ(rsp.rc, 0u);
}

TEST_F(Dispatch, CodesOutsideTheTableAreInvalidFunctions) {
    // 0xFFFFFFFF would be -1 as a signed number and slip under a check of the upper bound alone.
    for (uint32_t code : {0u, 25u, 0xFFFFFFFFu}) {
        EXPECT_EQ(run(code, A, 0, 0), 0);
        EXPECT_EQ(rsp.rc, ERROR_INVALID_FUNCTION) << code;
    }
    EXPECT_THAT(log(), HasSubstr("Unknown request 25\n"));
    EXPECT_THAT(log(), HasSubstr("Unknown request 0\n"));
}

// Tries each row one byte below its minimum, which must be refused without an SMB call, and then
// exactly at it, which must succeed.
TEST_F(Dispatch, EveryMinimumOfTheRequestTable) {
    struct Row {
        uint32_t code;
        int32_t minimum;
        // True where the minimum applies to len, the whole area, and not to paramlen.
        bool on_len;
        int32_t data;  // data part added to the area
        // Start of the expected call, or null where the request succeeds without one.
        const char* call;
    };
    // The minimums add up from the fields: a rename has two paths of 261 bytes, 522 in all; a seek
    // has 550 bytes, a 4-byte and an 8-byte number, 562 in all; a new file size adds 8 bytes to
    // 550, giving 558.
    const Row rows[] = {
        {RQ_CONNECT, 1544, false, 0, "connect"},
        {RQ_OPEN, 550, false, 0, "open"},
        {RQ_CLOSE, 550, false, 0, "close"},
        {RQ_READ, 550, false, 10, "read 10"},
        {RQ_WRITE, 550, false, 10, "write 10"},
        {RQ_SEEK, 562, false, 0, "seek"},
        {RQ_SET_PATH_ATTR, 289, false, 0, "set_path_attr"},
        {RQ_GET_PATH_ATTR, 289, true, 0, "get_path_attr"},
        {RQ_GET_FILE_ATTR, 839, true, 0, "get_file_attr"},
        {RQ_LIST, 1805, false, 570, "list"},
        {RQ_RENAME, 522, false, 0, "rename"},
        {RQ_UNLINK, 261, false, 0, "unlink"},
        {RQ_MKDIR, 261, false, 0, "mkdir"},
        {RQ_RMDIR, 261, false, 0, "rmdir"},
        {RQ_CHECK_DIR, 261, false, 0, "check_dir"},
        {RQ_SET_FILE_SIZE, 558, false, 0, "set_file_size"},
        {RQ_SET_PATH_EAS, 269, false, 0, nullptr},
        {RQ_SET_FILE_EAS, 558, false, 0, nullptr},
        {RQ_GET_PATH_EAS, 261, false, 8, "get_path_eas"},
        {RQ_GET_FILE_EAS, 550, false, 8, "get_file_eas"},
        {RQ_DISK_ATTR, 18, false, 0, "disk_attr"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.code);
        smb.calls.clear();
        // Removes what earlier rows left in the area. It also makes the set-EA lists empty, which
        // is why those two rows expect no call.
        std::fill(fake::block.begin(), fake::block.end(), 0);
        // len drops together with paramlen below, so the data part keeps its size and only the
        // parameter minimum is missed.
        const int32_t below = r.minimum - 1;
        if (r.on_len)
            run(r.code, A, 0, below);
        else
            run(r.code, A, below, below + r.data);
        EXPECT_EQ(rsp.rc, ERROR_INVALID_PARAMETER);
        EXPECT_THAT(smb.calls, IsEmpty());
        EXPECT_THAT(log(), HasSubstr("Not enough data in request " + std::to_string(below) +
                                     " of " + std::to_string(r.minimum) + "\n"));
        if (r.on_len)
            run(r.code, A, 0, r.minimum);
        else
            run(r.code, A, r.minimum, r.minimum + r.data);
        EXPECT_EQ(rsp.rc, 0u);
        if (r.call) {
            ASSERT_EQ(smb.calls.size(), 1u);
            // rfind with position 0 matches only at the start, so arguments that the fake adds
            // after the name do not matter.
            EXPECT_EQ(smb.calls[0].rfind(r.call, 0), 0u) << smb.calls[0];
        }
    }
}

// paramlen plays no part for this request: 0, 100 and 289 all pass with a len of 289. The refused
// run must leave the count of calls at 3.
TEST_F(Dispatch, GetPathAttrChecksTheWholeArea) {
    for (int32_t paramlen : {0, 100, 289}) {
        run(RQ_GET_PATH_ATTR, A, paramlen, 289);
        EXPECT_EQ(rsp.rc, 0u) << paramlen;
    }
    EXPECT_EQ(smb.calls.size(), 3u);
    run(RQ_GET_PATH_ATTR, A, 0, 288);
    EXPECT_EQ(rsp.rc, ERROR_INVALID_PARAMETER);
    EXPECT_EQ(smb.calls.size(), 3u);
}

// The data part is len minus paramlen, here 569 and then 570. Too small a buffer gets its own
// error code, unlike parameters that are too short.
TEST_F(Dispatch, ListNeedsABufferOf570Bytes) {
    run(RQ_LIST, A, 1805, 1805 + 569);
    EXPECT_EQ(rsp.rc, ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(rsp.length, 0u);
    EXPECT_THAT(smb.calls, IsEmpty());
    EXPECT_THAT(log(), HasSubstr("Not enough buffer to hold data 569\n"));
    run(RQ_LIST, A, 1805, 1805 + 570);
    EXPECT_EQ(rsp.rc, 0u);
    // The area is all zero, so the server name between the two blanks is empty and the mask of an
    // empty path is \*.
    EXPECT_THAT(smb.calls, ElementsAre("list  \\*"));
}

// The last part of the path gives way to the wildcard: dir\sub\file is listed as dir\sub\*.
TEST_F(Dispatch, ListPassesTheMaskAndReportsTheLastBatch) {
    std::strcpy(reinterpret_cast<char*>(fake::at(A) + LIST_PATH_OFFSET), "dir\\sub\\file");
    set_field_text(reinterpret_cast<connection_params*>(fake::at(A))->server, "host");
    remote_fileinfo e{};
    set_field_text(e.name, "a");
    smb.entries = {e, e};
    smb.result = ENOENT;  // a listing that fails after entries: both reported
    run(RQ_LIST, A, 1805, 1805 + 600);
    EXPECT_THAT(smb.calls, ElementsAre("list host dir\\sub\\*"));
    EXPECT_EQ(rsp.rc, 2u);
    // Two entries of 289 bytes fit into the 600 and go out as one batch; the second starts 289
    // bytes into the data part, where the name is checked below.
    EXPECT_EQ(rsp.length, 578u);
    EXPECT_EQ(field_text(reinterpret_cast<remote_fileinfo*>(fake::at(A) + 1805 + 289)->name),
              "a");
}

TEST_F(Dispatch, SetEaListMustLieInTheParameters) {
    uint8_t* list = fake::at(A) + PATH_EAS_LIST_OFFSET;
    // The list starts at 261, so 40 bytes need a paramlen of 301, one more than the 300 given. The
    // 39 bytes tried next end exactly at 300.
    store_le<uint32_t>(list, 40);
    run(RQ_SET_PATH_EAS, A, 300, 300);
    EXPECT_EQ(rsp.rc, ERROR_INVALID_PARAMETER);
    EXPECT_THAT(log(), HasSubstr("Not enough data in request 300 of 301\n"));
    EXPECT_THAT(smb.calls, IsEmpty());

    // 39 bytes: the length field and one entry of 35 bytes.
    std::strcpy(reinterpret_cast<char*>(fake::at(A)), "some\\path");
    ASSERT_EQ(put_list(list, {{"0123456789", std::string(20, 'v')}}), 39u);
    run(RQ_SET_PATH_EAS, A, 300, 300);
    EXPECT_EQ(rsp.rc, 0u);
    EXPECT_THAT(smb.calls,
                ElementsAre("set_path_ea some\\path 0123456789 " + fake::hex(
                    reinterpret_cast<const uint8_t*>(std::string(20, 'v').data()), 20)));

    store_le<uint32_t>(list, 0xFFFFFFFFu);  // no overflow in paramlen >= 261 + cbList
    smb.calls.clear();
    run(RQ_SET_PATH_EAS, A, 300, 300);
    EXPECT_EQ(rsp.rc, ERROR_INVALID_PARAMETER);
    EXPECT_THAT(smb.calls, IsEmpty());
}

TEST_F(Dispatch, SetEaListOfNoEntrySetsNothing) {
    uint8_t* list = fake::at(A) + PATH_EAS_LIST_OFFSET;
    // 0 and 3 are shorter than the length field itself and 4 is just that field. All count as a
    // list without entries and succeed.
    for (uint32_t cb : {0u, 3u, 4u}) {
        store_le<uint32_t>(list, cb);
        run(RQ_SET_PATH_EAS, A, 269, 269);
        EXPECT_EQ(rsp.rc, 0u) << cb;
    }
    EXPECT_THAT(smb.calls, IsEmpty());
}

TEST_F(Dispatch, SetEaWalkSetsInOrderAndStopsAtTheFirstFailure) {
    uint8_t* list = fake::at(A) + FILE_EAS_LIST_OFFSET;
    // The entries take 7, 8 and 8 bytes, so the list is 27 bytes long and a paramlen of 577 ends
    // exactly with it. The fake shows an empty value as "-".
    uint32_t cb = put_list(list, {{"A", "x"}, {"DEL", ""}, {"C", "zz"}});
    run(RQ_SET_FILE_EAS, A, 550 + static_cast<int32_t>(cb), 2000);
    EXPECT_EQ(rsp.rc, 0u);
    EXPECT_THAT(smb.calls, ElementsAre("set_file_ea A 78", "set_file_ea DEL -", "set_file_ea C 7a7a"));

    smb.calls.clear();
    // One result for each call in turn. EACCES reaches the client as 5; the third result is not
    // used, because the walk stops, and the entry already set is not undone.
    smb.ea_results = {0, EACCES, 0};
    run(RQ_SET_FILE_EAS, A, 550 + static_cast<int32_t>(cb), 2000);
    EXPECT_EQ(rsp.rc, 5u);
    EXPECT_THAT(smb.calls, ElementsAre("set_file_ea A 78", "set_file_ea DEL -"));
}

TEST_F(Dispatch, SetEaEntryReachingPastTheListIsRefusedUnread) {
    uint8_t* list = fake::at(A) + PATH_EAS_LIST_OFFSET;
    struct Case {
        const char* what;
        uint32_t cblist;
        uint8_t cbname;
        uint16_t cbvalue;
    };
    // The first entry ("OK", 1 byte: 8 bytes) fits; the second starts at 12.
    const Case cases[] = {
        {"head cut", 14, 1, 1},    // 2 bytes of a 4-byte head
        {"name past", 18, 9, 0},   // name would end at 25
        {"zero past", 17, 1, 0},   // zero at byte 17
        {"value past", 20, 1, 4},  // value would end at 22
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        smb.calls.clear();
        // Fills the space with a byte that is not zero, so that no terminator is found by chance
        // and nothing of the previous case remains.
        std::memset(list, 'N', 64);
        put_list(list, {{"OK", "y"}});
        list[12] = 0;
        list[13] = c.cbname;
        store_le<uint16_t>(list + 14, c.cbvalue);
        // Has to follow put_list, which wrote the length 12 for its single entry; the case's own
        // length makes the walk go on to the second.
        store_le<uint32_t>(list, c.cblist);
        run(RQ_SET_PATH_EAS, A, 400, 400);
        EXPECT_EQ(rsp.rc, ERROR_INVALID_PARAMETER);
        // Entries are checked one by one during the walk, so the good first entry has already been
        // set when the second is refused.
        EXPECT_THAT(smb.calls, ElementsAre("set_path_ea  OK 79"));
    }
    EXPECT_THAT(log(), HasSubstr("Malformed EA list at offset 12 of 14\n"));
}

TEST_F(Dispatch, GetEaListLargerThanTheDataPartOverflows) {
    struct Case {
        uint32_t cblist;
        int result;
        uint32_t rc;
    };
    // The data part has 650 - 550 = 100 bytes: a list of 120 overflows, while 100 just fits. In
    // the last case the operation itself fails, and its error takes precedence over the overflow.
    for (Case c : {Case{120, 0, ERROR_BUFFER_OVERFLOW}, Case{100, 0, 0}, Case{4, 0, 0},
                   Case{120, ENOENT, 2}}) {
        smb.eas_cblist = c.cblist;
        smb.result = c.result;
        run(RQ_GET_FILE_EAS, A, 550, 650);
        EXPECT_EQ(rsp.rc, c.rc) << c.cblist;
    }
    EXPECT_EQ(smb.calls.back(), "get_file_eas 100");
    // The length stays in the area although the request failed with an error.
    EXPECT_EQ(load_le<uint32_t>(fake::at(A) + 550), 120u);

    smb.calls.clear();
    run(RQ_GET_PATH_EAS, A, 261, 264);  // no room for the length field
    EXPECT_EQ(rsp.rc, ERROR_INVALID_PARAMETER);
    EXPECT_THAT(smb.calls, IsEmpty());
}

TEST_F(Dispatch, HelloAnswersTheTagAndTheLowPidBits) {
    // The parameter only has to be nonzero to pass the header check; 1 is no address in the lent
    // block.
    run(RQ_HELLO, 1, 0, 0);  // needs no lent block
    EXPECT_EQ(rsp.rc, 0u);
    EXPECT_EQ(rsp.value, ROVAD_HELLO_TAG | (static_cast<uint32_t>(getpid()) & 0xFFFFu));
    EXPECT_EQ(rsp.value & 0xFFFF0000u, ROVAD_HELLO_TAG);
    uint32_t first = rsp.value;
    run(RQ_HELLO, 1, 0, 0);
    EXPECT_EQ(rsp.value, first);
    EXPECT_EQ(rsp.reserved, 0u);
    EXPECT_EQ(rsp.length, 0u);
}

TEST_F(Dispatch, MapSharedMemory) {
    fake::shared_mem_rc = OS2_ERROR_INVALID_ADDRESS;
    // The request fails in both ways: the return value names the failure for the caller, and
    // rsp.rc carries the system's code 487 for the client. The trace line shows them as rc and
    // resprc.
    EXPECT_EQ(run(RQ_MAP_SHARED_MEMORY, 0x20000000u, 0, 0), DISPATCH_SHAREDMEM_FAILED);
    EXPECT_EQ(rsp.rc, 487u);
    EXPECT_THAT(log(), HasSubstr("Cant get sharedmem of 20000000 : 487\n"));
    EXPECT_THAT(log(), HasSubstr("Client request 2 rc 1 resprc 487 resplength 0\n"));
    fake::shared_mem_rc = 0;
    EXPECT_EQ(run(RQ_MAP_SHARED_MEMORY, 0x20000000u, 0, 0), 0);
    EXPECT_EQ(rsp.rc, 0u);
    // Only the second attempt is listed, so the failed one lent nothing.
    EXPECT_THAT(fake::lent, ElementsAre(0x20000000u));
}

TEST_F(Dispatch, AreasOutsideTheLentBlockAreRefused) {
    // First address past the block; an area may end here but not go beyond.
    const ULONG end = fake::block_base + static_cast<ULONG>(fake::block.size());
    struct Case {
        uint32_t code;
        ULONG param;
        int32_t paramlen, len;
    };
    // The unlink at end - 260 is one byte too long. For the read and the list the parameters fit,
    // but the area up to len does not. The connect address plus 1544 passes 2^32 and would wrap to
    // a small number. The last case shows that len counts even when paramlen is negative.
    for (Case c : {Case{RQ_UNLINK, 0x1000, 261, 261}, Case{RQ_UNLINK, end - 260, 261, 261},
                   Case{RQ_READ, end - 600, 550, 1000}, Case{RQ_CONNECT, 0xFFFFFF00u, 1544, 1544},
                   Case{RQ_LIST, end - 2000, 1805, 4000},
                   Case{RQ_SET_PATH_EAS, end - 100, 300, 300},
                   Case{RQ_GET_PATH_ATTR, end - 1, -5, 289}}) {
        EXPECT_EQ(run(c.code, c.param, c.paramlen, c.len), 0);
        EXPECT_EQ(rsp.rc, ERROR_INVALID_PARAMETER) << c.code;
    }
    EXPECT_THAT(smb.calls, IsEmpty());
    char line[80];
    std::snprintf(line, sizeof line, "Area %x len 261 outside shared memory\n", end - 260);
    EXPECT_THAT(log(), HasSubstr(line));
    run(RQ_UNLINK, end - 261, 261, 261);  // the last bytes of the block
    EXPECT_EQ(rsp.rc, 0u);
}

TEST_F(Dispatch, ConnectKeepsTheRecordOfTheLastSuccess) {
    // A global switch, passed on to the fake as the final 1 in "connect other 1". It is set back
    // at the end, as later tests expect 0 there.
    kerberos_enabled = 1;
    connect();
    EXPECT_EQ(session.reconnect, RECONNECT_ENABLED);
    EXPECT_EQ(field_text(session.saved_params.server), "srv");
    EXPECT_NE(connection_id(&session), 0u);
    // Kept to show that a failed connect leaves the very same connection in place and does not
    // open it anew.
    cli_state* first = session.cli.get();

    set_field_text(reinterpret_cast<connection_params*>(fake::at(A))->server, "other");
    smb.connect_result = 3;
    run(RQ_CONNECT, A, 1544, 1544);
    EXPECT_EQ(rsp.rc, ERROR_ACCESS_DENIED);
    EXPECT_THAT(smb.calls, ElementsAre("connect other 1"));
    EXPECT_EQ(session.cli.get(), first);
    EXPECT_EQ(field_text(session.saved_params.server), "srv");
    EXPECT_EQ(session.reconnect, RECONNECT_ENABLED);
    kerberos_enabled = 0;
}

TEST_F(Dispatch, ConnectWritesAResolvedMasterBack) {
    // Stands in for a connect that looks up the master and changes the record it was given. The
    // change must reach both the client's area and the copy that the session saves for
    // reconnecting.
    smb_ops.connect = [](connection_params* p, cli_handle* slot, int) {
        set_field_text(p->master, "127.0.0.1");
        p->mastertype = 0;
        *slot = cli_initialise();
        return 0;
    };
    auto* rec = reinterpret_cast<connection_params*>(fake::at(A));
    set_field_text(rec->master, "WORKGROUP");
    rec->mastertype = 1;
    run(RQ_CONNECT, A, 1544, 1544);
    EXPECT_EQ(rsp.rc, 0u);
    EXPECT_EQ(field_text(rec->master), "127.0.0.1");
    EXPECT_EQ(rec->mastertype, 0);
    EXPECT_EQ(field_text(session.saved_params.master), "127.0.0.1");
}

TEST_F(Dispatch, DisconnectWithoutConnectionAnswersZero) {
    run(RQ_DISCONNECT, A, 0, 0);
    EXPECT_EQ(rsp.rc, 0u);
    connect();
    run(RQ_DISCONNECT, A, 0, 0);
    EXPECT_EQ(rsp.rc, 0u);
    EXPECT_EQ(session.cli.get(), nullptr);
    // A disconnect drops the connection but leaves the reconnect state as the connect set it.
    EXPECT_EQ(session.reconnect, RECONNECT_ENABLED);
}

TEST_F(Dispatch, LostLinkReconnectsBeforeTheNextRequest) {
    connect();
    // The request that finds the link lost is answered with an error and not repeated; it only
    // moves the state from enabled to needed. The next request connects first, with the saved
    // record.
    smb.result = ENOTCONN;
    run(RQ_UNLINK, A, 261, 261);
    EXPECT_EQ(rsp.rc, ERROR_PIPE_NOT_CONNECTED);
    EXPECT_EQ(session.reconnect, RECONNECT_NEEDED);
    EXPECT_THAT(log(), HasSubstr("Setting reconnect flag\n"));

    smb.result = 0;
    smb.calls.clear();
    // Even a hello, which makes no SMB call of its own, brings the connection back first.
    EXPECT_EQ(run(RQ_HELLO, A, 0, 0), 0);
    EXPECT_THAT(smb.calls, ElementsAre("connect srv 0"));
    EXPECT_EQ(session.reconnect, RECONNECT_ENABLED);
    EXPECT_THAT(log(), HasSubstr("Reconnecting to last server requested\n"));

    smb.result = ENOTCONN;
    run(RQ_UNLINK, A, 261, 261);
    smb.connect_result = 7;
    smb.calls.clear();
    EXPECT_EQ(run(RQ_DISCONNECT, A, 0, 0), DISPATCH_RECONNECT_FAILED);
    EXPECT_THAT(smb.calls, ElementsAre("connect srv 0"));  // the disconnect is not served
    EXPECT_THAT(log(), HasSubstr("Client reconnect resprc 7\n"));
}

// Without a successful connect there is no saved record to reconnect with, so the state stays at
// none and the next request makes no call.
TEST_F(Dispatch, LostLinkBeforeAnyConnectArmsNothing) {
    smb.result = ENOTCONN;
    run(RQ_UNLINK, A, 261, 261);
    EXPECT_EQ(rsp.rc, ERROR_PIPE_NOT_CONNECTED);
    EXPECT_EQ(session.reconnect, RECONNECT_NONE);
    smb.calls.clear();
    run(RQ_HELLO, A, 0, 0);
    EXPECT_THAT(smb.calls, IsEmpty());
}

TEST_F(Dispatch, ArgumentsComeFromTheirPlacesInTheArea) {
    uint8_t* a = fake::at(A);
    store_le<int32_t>(a + 550, 2);
    store_le<int64_t>(a + 554, -77);
    run(RQ_SEEK, A, 562, 562);
    // Overwrites the seek arguments, which use the same place. The value needs more than 32 bits,
    // so a size cut to 32 bits would show as another number.
    store_le<uint64_t>(a + 550, 0x123456789ull);
    run(RQ_SET_FILE_SIZE, A, 558, 558);
    std::strcpy(reinterpret_cast<char*>(a), "old");
    std::strcpy(reinterpret_cast<char*>(a + 261), "new");
    run(RQ_RENAME, A, 522, 522);
    // The field has 261 bytes and its last one is kept for the zero, so 260 characters remain; the
    // bytes after the field must not be taken.
    std::memset(a, 'p', 300);  // no zero in the field: 260 characters go on
    run(RQ_MKDIR, A, 261, 261);
    EXPECT_THAT(smb.calls, ElementsAre("seek 2 -77", "set_file_size 4886718345", "rename old new",
                                       "mkdir " + std::string(260, 'p')));
}

TEST_F(Dispatch, ReadAndWriteMoveTheDataPart) {
    run(RQ_READ, A, 550, 560);
    EXPECT_EQ(rsp.value, 10u);
    EXPECT_EQ(fake::at(A)[559], 'r');
    // The 10 bytes fill offsets 550 to 559, and the byte after them must stay untouched.
    EXPECT_EQ(fake::at(A)[560], 0);
    run(RQ_READ, A, 550, 550);  // empty data part
    EXPECT_EQ(rsp.value, 0u);
    // The data part starts at paramlen, not at the minimum of 550, so 1000 - 600 = 400 bytes are
    // written.
    run(RQ_WRITE, A, 600, 1000);
    EXPECT_EQ(rsp.value, 400u);
    EXPECT_THAT(smb.calls, ElementsAre("read 10", "read 0", "write 400"));
}

TEST_F(Dispatch, DiskAttrLengthIsLenOnSuccessOnly) {
    run(RQ_DISK_ATTR, A, 18, 40);
    EXPECT_EQ(rsp.rc, 0u);
    EXPECT_EQ(rsp.length, 40u);
    EXPECT_EQ(load_le<uint32_t>(fake::at(A) + 8), 1234u);
    // The same request now fails: the error reaches the client as 30, and the length must be 0
    // although len is still 40.
    smb.result = EIO;
    run(RQ_DISK_ATTR, A, 18, 40);
    EXPECT_EQ(rsp.rc, 30u);
    EXPECT_EQ(rsp.length, 0u);
}

// The session has never connected, so both the reconnect state and the connection id in the trace
// are zero.
TEST_F(Dispatch, TraceLinesShowTheRequestAndItsResult) {
    run(RQ_UNLINK, A, 261, 300);
    EXPECT_THAT(log(), HasSubstr("Client request 15 paramlen 261 len 300, reconnect 0. State 00000000\n"));
    EXPECT_THAT(log(), HasSubstr("Client request 15 rc 0 resprc 0 resplength 0\n"));
}

}  // namespace
