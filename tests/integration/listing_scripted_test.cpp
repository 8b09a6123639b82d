// wrp_list and list_files against the scripted server: the information
// level and its fallback, repeated requests after rovad_test::ERRSRV/ERRerror and the
// loop guard, the repeat-name stop, the ends of a search, replies that lie
// about their entries, a dirlist that cannot grow, and browsing through
// srvsvc, RAP and the print queue.
#include <algorithm>
#include <memory>
#include <mutex>

#include "smbcli/debug.h"
#include "smbcli/time.h"
#include "smbwrp/dirsearch.h"
#include "tests/integration/listing_env.h"
#include "tests/servers/builders_listing.h"

using namespace connect_test;
using namespace listing_test;
using namespace rovad_test;

namespace {

using step_fn = std::function<bytes(const bytes& request, const find_request& f)>;

bool unicode_of(const bytes& request) { return smb_flags2(request) & FLAGS2_UNICODE; }

// A FIND_FIRST2 / FIND_NEXT2 reply with `files` at the request's level.
step_fn reply_files(std::vector<std::string> names, uint16_t eos, uint16_t handle = 7) {
    // Everything is captured by value because a step is kept in the log and may answer more than
    // one request. Entry i gets size 100 + i and a time i seconds after the base, as 10000000
    // units of 100 ns make one second, so the tests can tell what an entry should hold from its
    // place in the reply.
    return [names, eos, handle](const bytes& r, const find_request& f) {
        std::vector<find_file> files;
        for (size_t i = 0; i < names.size(); ++i)
            files.push_back({names[i], 100 + i, 0x20, 131000000000000000ull + i * 10000000ull,
                             0x54210000u | static_cast<uint32_t>(i), 7});
        bytes data = find_entries(f.level, files, unicode_of(r));
        const uint16_t n = static_cast<uint16_t>(names.size());
        return trans_reply(r, f.sub == 1 ? find_first_params(handle, n, eos) : find_next_params(n, eos), data);
    };
}
step_fn reply_raw(bytes data, uint16_t count, uint16_t eos) {
    return [data, count, eos](const bytes& r, const find_request& f) {
        return trans_reply(r, f.sub == 1 ? find_first_params(7, count, eos) : find_next_params(count, eos), data);
    };
}
step_fn reply_nt(uint32_t status) {
    return [status](const bytes& r, const find_request&) { return smb_error_reply(r, status); };
}
// The level fallback depends on the form of an error: an NT status at level 2 leads to level 1,
// while the same search refused with an error class and code ends there.
step_fn reply_dos(uint8_t eclass, uint16_t ecode) {
    return [eclass, ecode](const bytes& r, const find_request&) { return smb_dos_error_reply(r, eclass, ecode); };
}

// The searches a server saw, and the steps it answers them with in order
// (the last one repeated once the list is used up).
struct find_log {
    std::mutex mu;
    std::vector<find_request> requests;
    std::vector<step_fn> steps;
};

// Each test follows one path: serve() stores the steps in the log, queues a scripted session and
// connects to it, list() runs wrp_list in this thread with a collecting callback, and requests()
// returns what the server was asked. share_ goes into both the connect and the listing, so a test
// that needs another share sets it before serve().
class listing_scripted_test : public library_test {
protected:
    void SetUp() override {
        library_test::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        USE_PORTS_OR_SKIP(std::to_string(srv_.port()));
        // The loop guard lets 200 requests through; with the 100 ms that TearDown restores between
        // attempts, that test alone would take about 20 seconds.
        list_files_retry_wait = std::chrono::milliseconds(1);
    }
    void TearDown() override {
        // These are globals of the library and outlive the fixture. Restoring them here rather
        // than in the tests also covers a test that an ASSERT ended early.
        list_files_retry_wait = std::chrono::milliseconds(100);
        list_files_dirlist_limit = SIZE_MAX;
        library_test::TearDown();
    }

    // Serve one session whose searches take `steps`; connect to it.
    cli_handle serve(std::vector<step_fn> steps, listing_responder r = {}) {
        log_->steps = std::move(steps);
        // The callback keeps its own reference to the log. A table test puts a new log in log_ for
        // each case, and a session from an earlier case then still writes to the old one instead
        // of disturbing the new counts.
        std::shared_ptr<find_log> log = log_;
        if (!r.trans2) {
            r.trans2 = [log](const bytes& req) {
                find_request f = parse_find_request(req);
                std::lock_guard<std::mutex> g(log->mu);
                log->requests.push_back(f);
                // The request just recorded counts, so with four steps the first request gets
                // index 0 and the fifth gets min(5, 4) - 1 = 3, the last step again. With no steps
                // the subtraction wraps around, but the next line tests for an empty list before
                // it uses the index.
                size_t i = std::min(log->requests.size(), log->steps.size()) - 1;
                return log->steps.empty() ? smb_error_reply(req, rovad_test::NT_STATUS_NOT_SUPPORTED) : log->steps[i](req, f);
            };
        }
        srv_.add_connection({script_step::serve(r)});
        connection_params p = make_connection_params("127.0.0.1", share_, "u", "pw");
        cli_handle cli;
        EXPECT_EQ(wrp_connect(&p, &cli, 0), 0);
        return cli;
    }

    std::vector<find_request> requests() {
        std::lock_guard<std::mutex> g(log_->mu);
        return log_->requests;
    }

    int list(cli_state* cli, collected* out, const std::string& path = "dir\\*") {
        return list_here(make_connection_params("127.0.0.1", share_, "u", "pw"), cli, path, out);
    }

    static listing_responder without_nt_smbs() {
        listing_responder r;
        r.base.negotiate.capabilities = CAP_DEFAULT_NT & ~CAP_NT_SMBS;
        return r;
    }

    scripted_server srv_;
    std::string share_ = "files";
    std::shared_ptr<find_log> log_ = std::make_shared<find_log>();
};

struct level_case {
    const char* name;
    bool nt_smbs;
    std::vector<step_fn> steps;
    std::vector<uint16_t> levels;  // of the requests sent, all FIND_FIRST2
    int rc;                        // errno of wrp_list
    size_t entries;
    bool fallback_logged;
};

TEST_F(listing_scripted_test, LevelByCapabilityAndTheOneFallback) {
    // The level is chosen once from the server's capabilities. Level 2 gives way to level 1 on an
    // NT error status or a reply without a data block, and only once: if level 1 is refused as
    // well, the listing fails with an errno, here EOPNOTSUPP.
    const level_case cases[] = {
        {"NT server: 260 from the start", true, {reply_files({"a", "b"}, 1)}, {260}, 0, 2, false},
        {"NT server: a failing 260 search does not fall back", true,
         {reply_nt(rovad_test::NT_STATUS_ACCESS_DENIED)}, {260}, EACCES, 0, false},
        {"no NT SMBs: level 2", false, {reply_files({"a"}, 1)}, {2}, 0, 1, false},
        {"level 2 refused with an NT status: level 1", false,
         {reply_nt(rovad_test::NT_STATUS_NOT_SUPPORTED), reply_files({"a", "b", "c"}, 1)}, {2, 1}, 0, 3, true},
        {"level 2 without a data block: level 1", false,
         {reply_raw({}, 0, 1), reply_files({"a"}, 1)}, {2, 1}, 0, 1, true},
        {"both levels refused", false,
         {reply_nt(rovad_test::NT_STATUS_NOT_SUPPORTED), reply_nt(rovad_test::NT_STATUS_NOT_SUPPORTED)}, {2, 1}, EOPNOTSUPP, 0, true},
        {"a DOS error at level 2 does not fall back", false, {reply_dos(rovad_test::ERRDOS, 2)}, {2}, ENOENT, 0, false},
    };
    for (const level_case& c : cases) {
        SCOPED_TRACE(c.name);
        log_ = std::make_shared<find_log>();
        clear_log();
        cli_handle cli = serve(c.steps, c.nt_smbs ? listing_responder{} : without_nt_smbs());
        ASSERT_TRUE(cli);
        collected got;
        EXPECT_EQ(list(cli.get(), &got), c.rc);
        EXPECT_EQ(got.entries.size(), c.entries);
        std::vector<uint16_t> levels;
        for (const auto& r : requests()) {
            EXPECT_EQ(r.sub, 1);
            levels.push_back(r.level);
        }
        EXPECT_EQ(levels, c.levels);
        EXPECT_EQ(count_lines(bodies(), "list_files fallback to level 1"), c.fallback_logged ? 1u : 0u);
        // Level 1 has no EA size and the entry then holds 0xFFFFFFFF; the other levels deliver the
        // 7 that reply_files put in. The level of the last request is the one that produced the
        // entries.
        for (const auto& e : got.entries) EXPECT_EQ(+e.easize, levels.back() == 1 ? 0xFFFFFFFFu : 7u);
    }
}

TEST_F(listing_scripted_test, SearchGoesOnFromTheLastNameAndDeliversAfterTheLastReply) {
    // The handle 0x4242 appears in the first reply only. Seeing it in both FIND_NEXT2 requests
    // shows that it was kept from there for the whole search.
    cli_handle cli = serve({reply_files({".", "..", "a1", "a2"}, 0, 0x4242), reply_files({"b1", "b2"}, 0),
                            reply_files({"c1"}, 1)});
    ASSERT_TRUE(cli);
    collected got;
    ASSERT_EQ(list(cli.get(), &got), 0);
    EXPECT_EQ(got.names(), (std::vector<std::string>{".", "..", "a1", "a2", "b1", "b2", "c1"}));
    auto rq = requests();
    ASSERT_EQ(rq.size(), 3u);
    EXPECT_EQ(rq[0].sub, 1);
    EXPECT_EQ(rq[0].name, "dir\\*");
    EXPECT_EQ(rq[0].attributes, 0x16);
    EXPECT_EQ(rq[0].max_count, 1366);
    EXPECT_EQ(rq[0].flags, 6);
    // The search is continued by name: the resume key stays 0, and the name is the last one of the
    // reply before, a2 and then b2.
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(rq[i].sub, 2);
        EXPECT_EQ(rq[i].handle, 0x4242);
        EXPECT_EQ(rq[i].resume_key, 0u);
        EXPECT_EQ(rq[i].flags, 6);
        EXPECT_EQ(rq[i].max_count, 1366);
    }
    EXPECT_EQ(rq[1].name, "a2");
    EXPECT_EQ(rq[2].name, "b2");
    // Times: NT time less the server's zone offset (0 here); sizes as sent.
    const remote_fileinfo* b1 = got.find("b1");
    ASSERT_TRUE(b1);
    EXPECT_EQ(+b1->size, 100u);
    EXPECT_EQ(+b1->mtime, static_cast<uint32_t>(nt_time_to_unix(131000000000000000ull)));
    EXPECT_EQ(count_lines(bodies(), "received 4 entries (eos=0)"), 1u);
    EXPECT_EQ(count_lines(bodies(), "received 1 entries (eos=1)"), 1u);
}

TEST_F(listing_scripted_test, RetriesAfterErrsrvErrerrorAndTheLoopGuard) {
    {
        cli_handle cli = serve({reply_dos(rovad_test::ERRSRV, 1), reply_dos(rovad_test::ERRSRV, 1), reply_dos(rovad_test::ERRSRV, 1),
                                reply_files({"a", "b"}, 1)});
        ASSERT_TRUE(cli);
        collected got;
        EXPECT_EQ(list(cli.get(), &got), 0);
        EXPECT_EQ(got.names(), (std::vector<std::string>{"a", "b"}));
        auto rq = requests();
        ASSERT_EQ(rq.size(), 4u);
        for (const auto& r : rq) EXPECT_EQ(r.sub, 1) << "the same FIND_FIRST2 again";
    }
    log_ = std::make_shared<find_log>();
    clear_log();
    // The only step is used for every request, so the error never stops and the guard has to end
    // the listing, which it does at the 200th request.
    cli_handle cli = serve({reply_dos(rovad_test::ERRSRV, 1)});
    ASSERT_TRUE(cli);
    collected got;
    EXPECT_NE(list(cli.get(), &got), 0);
    EXPECT_TRUE(got.entries.empty());
    EXPECT_EQ(requests().size(), 200u);
    EXPECT_EQ(count_lines(bodies(), "Error: Looping in FIND_NEXT??"), 1u);
}

TEST_F(listing_scripted_test, RepeatedNameEndsTheSearchAndItsReplyIsDelivered) {
    // The second reply repeats b, which ends the search although its end-of-search flag is 0. The
    // reply is still delivered whole, so b comes out twice and c is kept, while the third step is
    // never asked for.
    cli_handle cli = serve({reply_files({"a", "b"}, 0), reply_files({"b", "c"}, 0), reply_files({"d"}, 1)});
    ASSERT_TRUE(cli);
    collected got;
    EXPECT_EQ(list(cli.get(), &got), 0);
    EXPECT_EQ(got.names(), (std::vector<std::string>{"a", "b", "b", "c"}));
    EXPECT_EQ(requests().size(), 2u);
    EXPECT_EQ(count_lines(bodies(), "Error: Looping in FIND_NEXT as name b has already been seen?"), 1u);
}

struct end_case {
    const char* name;
    step_fn second;  // the answer to the FIND_NEXT2
    int rc;
    size_t entries;
};

TEST_F(listing_scripted_test, WaysASearchEnds) {
    // Entries reach the callback only when the search has ended well. A count of 0 or
    // STATUS_NO_MORE_FILES is a normal end and keeps x and y from the first reply; an error in the
    // second reply loses them, and ERRDOS code 18 counts as an error.
    const end_case cases[] = {
        {"count 0 after entries", reply_raw({}, 0, 0), 0, 2},
        {"count 0 with a data block", reply_raw(bytes(8, 0), 0, 0), 0, 2},
        {"STATUS_NO_MORE_FILES", reply_nt(0x80000006), 0, 2},
        {"ERRDOS/ERRnofiles fails the listing", reply_dos(rovad_test::ERRDOS, 18), EINVAL, 0},
        {"an NT error fails the listing", reply_nt(rovad_test::NT_STATUS_ACCESS_DENIED), EACCES, 0},
    };
    for (const end_case& c : cases) {
        SCOPED_TRACE(c.name);
        log_ = std::make_shared<find_log>();
        cli_handle cli = serve({reply_files({"x", "y"}, 0), c.second});
        ASSERT_TRUE(cli);
        collected got;
        EXPECT_EQ(list(cli.get(), &got), c.rc);
        EXPECT_EQ(got.entries.size(), c.entries);
        EXPECT_EQ(requests().size(), 2u);
    }
}

// Level-260 entries "a", "b", "c" with one field of one entry made to lie.
bytes lying_block(bool unicode, size_t entry, size_t field, uint32_t value) {
    std::vector<find_file> files = {{"a"}, {"b"}, {"c"}};
    bytes b = find_entries(260, files, unicode);
    size_t pos = 0;
    // Each level-260 entry starts with the offset to the next one. The low 16 bits are enough to
    // walk this small block to the entry to be changed.
    for (size_t i = 0; i < entry; ++i) pos += b[pos] | (b[pos + 1] << 8);
    // The value is stored little-endian over four bytes: 5000, which is 0x1388, becomes 88 13 00
    // 00. Field 0 is the next-entry offset and field 60 the name length in bytes.
    for (int k = 0; k < 4; ++k) b[pos + field + k] = static_cast<uint8_t>(value >> (8 * k));
    return b;
}

struct lie_case {
    const char* name;
    std::function<bytes(bool unicode)> data;
    uint16_t count;
    std::vector<std::string> names;
};

TEST_F(listing_scripted_test, RepliesThatPointPastTheirBlock) {
    // What survives is each entry up to the first one that cannot be read: a bad name length loses
    // its own entry, a bad next-entry offset only those after it. In the first case the length
    // written is the true one for a, 2 bytes in Unicode and 1 otherwise, so only the count of 9 is
    // wrong.
    const lie_case cases[] = {
        {"count beyond the entries", [](bool u) { return lying_block(u, 0, 60, u ? 2 : 1); }, 9, {"a", "b", "c"}},
        {"name length past the block", [](bool u) { return lying_block(u, 1, 60, 5000); }, 3, {"a"}},
        {"next-entry offset 0", [](bool u) { return lying_block(u, 0, 0, 0); }, 3, {"a"}},
        {"next-entry offset into the entry itself", [](bool u) { return lying_block(u, 0, 0, 8); }, 3, {"a"}},
        {"next-entry offset past the block", [](bool u) { return lying_block(u, 1, 0, 0x7FFFFFFF); }, 3, {"a", "b"}},
        {"a block shorter than one entry", [](bool) { return bytes(40, 0); }, 1, {}},
    };
    for (const lie_case& c : cases) {
        SCOPED_TRACE(c.name);
        log_ = std::make_shared<find_log>();
        auto data = c.data;
        const uint16_t count = c.count;
        // The end-of-search flag is 0, so a search that went on would fetch the second step and
        // send a second request.
        cli_handle cli = serve({[data, count](const bytes& r, const find_request&) {
                                    return trans_reply(r, find_first_params(7, count, 0), data(unicode_of(r)));
                                },
                                reply_files({"never"}, 1)});
        ASSERT_TRUE(cli);
        collected got;
        EXPECT_EQ(list(cli.get(), &got), 0);
        EXPECT_EQ(got.names(), c.names);
        EXPECT_EQ(requests().size(), 1u) << "the search ends with the lying reply";
    }
}

TEST_F(listing_scripted_test, LevelOneNameLengthPastTheBlock) {
    cli_handle cli = serve({[](const bytes& r, const find_request& f) {
                               bytes d = find_entries(f.level, {{"good"}, {"bad"}}, unicode_of(r));
                               d.resize(d.size() - 4);  // the last name is cut
                               return trans_reply(r, find_first_params(7, 2, 1), d);
                           }},
                           without_nt_smbs());
    ASSERT_TRUE(cli);
    // This has to happen before list() sends the first search. The step index follows the number
    // of requests seen, still 0 after the connect, so the refusal answers level 2 and the cut
    // block answers the level 1 request.
    log_->steps.insert(log_->steps.begin(), reply_nt(rovad_test::NT_STATUS_NOT_SUPPORTED));  // level 2 refused
    collected got;
    EXPECT_EQ(list(cli.get(), &got), 0);
    EXPECT_EQ(got.names(), (std::vector<std::string>{"good"}));
}

TEST_F(listing_scripted_test, DirlistThatCannotGrowFailsForWantOfMemory) {
    // Running out of room fails the listing as a whole: none of the four entries reaches the
    // callback. TearDown lifts the limit again.
    list_files_dirlist_limit = 300;
    cli_handle cli = serve({reply_files({"first", "second"}, 0), reply_files({"third", "fourth"}, 1)});
    ASSERT_TRUE(cli);
    collected got;
    EXPECT_EQ(list(cli.get(), &got), ENOMEM);
    EXPECT_TRUE(got.entries.empty());
    EXPECT_EQ(count_lines(bodies(), "cli_list_new: Failed to expand dirlist"), 1u);
}

TEST_F(listing_scripted_test, DfsShareSearchesTheFullPath) {
    listing_responder r;
    r.base.tree.optional_support = 0x0003;
    cli_handle cli = serve({reply_files({"a"}, 1)}, r);
    ASSERT_TRUE(cli);
    ASSERT_TRUE(cli->dfsroot);
    collected got;
    EXPECT_EQ(list(cli.get(), &got, "sub\\file"), 0);
    ASSERT_EQ(requests().size(), 1u);
    // The last component of the path is replaced by the wildcard, and server and share are put in
    // front, so sub\file is searched as sub\* below those two names.
    EXPECT_EQ(requests()[0].name, "\\127.0.0.1\\files\\sub\\*");
}

TEST(ListingReplyPass, LastEntryOffsetReachesTheEndOfItsBlock) {
    cli_state cli;
    bytes data = find_entries(260, {{"one"}, {"two"}, {"three"}}, false);
    data.insert(data.end(), 13, 0xEE);  // slack after the last entry
    dir_reply_result r = dir_reply_pass(&cli, 260, data, false, 3, nullptr);
    EXPECT_EQ(r.accepted, 3u);
    EXPECT_FALSE(r.cut);
    EXPECT_EQ(r.last_name, "three");
    size_t pos = 0;
    for (int i = 0; i < 2; ++i) pos += data[pos] | (data[pos + 1] << 8);
    // The pass changes the block in place: the last entry's offset now spans its own bytes and the
    // 13 slack bytes. The builder could not have written that value, as the slack was added after
    // it ran.
    EXPECT_EQ(data[pos] | (data[pos + 1] << 8), static_cast<int>(data.size() - pos));
}

// ---- browsing

listing_responder browse_responder(std::function<bytes(const bytes&)> create,
                                   std::function<bytes(const bytes&)> trans) {
    listing_responder r;
    // An IPC tree turns a listing into browsing. trans2 stays unset, so serve() puts the scripted
    // one in; with no steps it would refuse any file search.
    r.base.tree.service = "IPC";
    r.create = std::move(create);
    r.trans = std::move(trans);
    return r;
}

bytes rap_shares_reply(const bytes& req) {
    // The two spellings test the filter: IPC$ of type 3 is left out of the listing, while ipc$ of
    // type 0 is kept.
    return trans_reply(req, rap_params(0, 0, 3, 3),
                       rap_share_data({{"IPC$", 3, "IPC"}, {"ipc$", 0, "lower"}, {"docs", 0, "Documents"}}, 0));
}

// srvsvc over the pipe: bind, then one share enumeration.
bytes srvsvc_trans(const bytes& req, std::vector<srvsvc_share> shares) {
    if (trans_request_name(req) == "\\PIPE\\LANMAN") return smb_error_reply(req, rovad_test::NT_STATUS_ACCESS_DENIED);
    const uint32_t id = rpc_call_id(req);
    // Packet type 11 is the bind; whatever else arrives is answered as the enumeration. Both
    // replies repeat the call id of the request they answer.
    if (rpc_ptype(req) == 11) return trans_reply(req, {}, rpc_bind_ack(id));
    return trans_reply(req, {}, rpc_response(id, srvsvc_share_enum_stub(shares)));
}

std::vector<std::string> debug_lines;
void debug_sink(int level, const char* file, const char* function, const std::string& text) {
    debug_lines.push_back(std::to_string(level) + " " + file + " " + function + " " + text);
}

TEST_F(listing_scripted_test, SharesThroughSrvsvc) {
    share_ = "";
    cli_handle cli = serve({}, browse_responder([](const bytes& r) { return nt_create_reply(r, 0x4001); },
                                                [](const bytes& r) {
                                                    return srvsvc_trans(r, {{"IPC$", 3, "IPC"},
                                                                            {"data", 0, "Data"},
                                                                            {"printer", 1, "P"}});
                                                }));
    ASSERT_TRUE(cli);
    collected got;
    EXPECT_EQ(list(cli.get(), &got, ""), 0);
    EXPECT_EQ(got.names(), (std::vector<std::string>{".", "..", "data", "printer"}));
}

struct share_fallback_case {
    const char* name;
    std::function<bytes(const bytes&)> create, trans;
    int rc;
    std::vector<std::string> names;
};

TEST_F(listing_scripted_test, SharesFallBackToRap) {
    auto refuse = [](const bytes& r) { return smb_error_reply(r, rovad_test::NT_STATUS_OBJECT_NAME_NOT_FOUND); };
    auto rap_only = [](const bytes& r) {
        return trans_request_name(r) == "\\PIPE\\LANMAN" ? rap_shares_reply(r)
                                                          : smb_error_reply(r, rovad_test::NT_STATUS_ACCESS_DENIED);
    };
    // The RPC path fails at a different stage in the first three cases: opening the pipe, the
    // bind, or the call after an accepted bind. Each time RAP is tried next and supplies the
    // names. If RAP fails too, the listing returns an error, yet the two dot entries are still
    // delivered.
    const share_fallback_case cases[] = {
        {"no srvsvc pipe", refuse, rap_only, 0, {".", "..", "ipc$", "docs"}},
        {"bind refused", [](const bytes& r) { return nt_create_reply(r, 9); },
         [rap_only](const bytes& r) {
             if (trans_request_name(r) == "\\PIPE\\") return trans_reply(r, {}, rpc_bind_ack(rpc_call_id(r), 2));
             return rap_only(r);
         },
         0, {".", "..", "ipc$", "docs"}},
        {"rpc fault", [](const bytes& r) { return nt_create_reply(r, 9); },
         [rap_only](const bytes& r) {
             if (trans_request_name(r) != "\\PIPE\\") return rap_only(r);
             if (rpc_ptype(r) == 11) return trans_reply(r, {}, rpc_bind_ack(rpc_call_id(r)));
             return trans_reply(r, {}, rpc_fault(rpc_call_id(r), 0x1C010002));
         },
         0, {".", "..", "ipc$", "docs"}},
        {"both refused", refuse, [](const bytes& r) { return smb_error_reply(r, rovad_test::NT_STATUS_ACCESS_DENIED); },
         EACCES, {".", ".."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        share_ = "ipc$";
        debug_lines.clear();
        smb_debug_set_sink(debug_sink, 10);
        clear_log();
        cli_handle cli = serve({}, browse_responder(c.create, c.trans));
        ASSERT_TRUE(cli);
        collected got;
        EXPECT_EQ(list(cli.get(), &got), c.rc);
        EXPECT_EQ(got.names(), c.names);
        smb_debug_set_sink(nullptr, 0);
        if (std::string(c.name) == "no srvsvc pipe" || std::string(c.name) == "both refused") {
            EXPECT_EQ(debug_lines, (std::vector<std::string>{
                                       "1 smbwrp net_share_enum_rpc net_share_enum_rpc pipe open fail!\n"}));
            EXPECT_EQ(count_containing(bodies(), "pipe open fail"), 0u) << "not in the daemon's log";
        }
    }
}

TEST_F(listing_scripted_test, PrintJobsOfAPrinterShare) {
    share_ = "laser";
    std::shared_ptr<std::vector<bytes>> seen = std::make_shared<std::vector<bytes>>();
    const uint32_t t1 = 1700000000, t2 = 1700003600;
    listing_responder r;
    r.base.tree.service = "LPT1:";
    r.trans = [seen, t1, t2](const bytes& req) {
        seen->push_back(trans_request_params(req));
        return trans_reply(req, rap_params(0, 0, 2, 2),
                           rap_job_data({{17, "ann", "report.txt", t1, 1234}, {18, "bob", "summary.doc", t2, 56789}}, 0));
    };
    cli_handle cli = serve({}, r);
    ASSERT_TRUE(cli);
    collected got;
    ASSERT_EQ(list(cli.get(), &got), 0);
    ASSERT_EQ(got.names(), (std::vector<std::string>{".", "..", "report.txt", "summary.doc"}));
    const remote_fileinfo* a = got.find("report.txt");
    EXPECT_EQ(+a->size, 1234u);
    EXPECT_EQ(+a->attr, 0x01u);
    // The job times are UTC and the entry holds local time, so the zone offset in force at that
    // time is subtracted. A job has just this one time, and ctime stays 0.
    EXPECT_EQ(+a->mtime, static_cast<uint32_t>(t1 - get_time_zone(t1)));
    EXPECT_EQ(+a->ctime, 0u);
    EXPECT_EQ(+got.find("summary.doc")->mtime, static_cast<uint32_t>(t2 - get_time_zone(t2)));
    ASSERT_EQ(seen->size(), 1u);
    const bytes& p = (*seen)[0];
    ASSERT_GE(p.size(), 2u);
    EXPECT_EQ(p[0] | (p[1] << 8), 76);
    const std::string text(p.begin() + 2, p.end());
    // The length is given because the string contains zero bytes, at which the plain constructor
    // would stop. The 24 bytes are 6 + 1, 9 + 1 and 5 + 1 for three terminated strings, and one
    // for the byte 2.
    EXPECT_NE(text.find(std::string("zWrLeh\0WWzWWDDzz\0laser\0\x02\0", 24)), std::string::npos);
}

TEST_F(listing_scripted_test, EmptyPrintQueueAndAFailingOne) {
    share_ = "laser";
    listing_responder r;
    r.base.tree.service = "LPT1:";
    r.trans = [](const bytes& req) { return trans_reply(req, rap_params(0, 0, 0, 0), {}); };
    cli_handle cli = serve({}, r);
    ASSERT_TRUE(cli);
    collected got;
    EXPECT_EQ(list(cli.get(), &got), 0);
    EXPECT_EQ(got.names(), (std::vector<std::string>{".", ".."}));

    listing_responder bad;
    bad.base.tree.service = "LPT1:";
    bad.trans = [](const bytes& req) { return smb_error_reply(req, rovad_test::NT_STATUS_ACCESS_DENIED); };
    cli_handle cli2 = serve({}, bad);
    ASSERT_TRUE(cli2);
    collected got2;
    EXPECT_EQ(list(cli2.get(), &got2), EACCES);
    // An empty queue and a refused one deliver the same two entries; only the return value tells
    // them apart.
    EXPECT_EQ(got2.names(), (std::vector<std::string>{".", ".."}));
}

TEST_F(listing_scripted_test, WorkgroupListIsDotsOnlyWhenTheBrowserFails) {
    listing_responder r;
    r.base.tree.service = "IPC";
    r.trans = [](const bytes& req) { return smb_error_reply(req, rovad_test::NT_STATUS_ACCESS_DENIED); };
    share_ = "";
    cli_handle cli = serve({}, r);
    ASSERT_TRUE(cli);
    collected got;
    // list() would name the server and share, so list_here is called directly with just the sixth
    // argument set, which asks for the workgroups. Unlike a refused share listing, which gives
    // EACCES, this one returns 0.
    EXPECT_EQ(list_here(make_connection_params("", "", "", "", "", "wg"), cli.get(), "\\*", &got), 0);
    EXPECT_EQ(got.names(), (std::vector<std::string>{".", ".."}));
}

}  // namespace
