// wrp_connect, wrp_disconnect and wrp_errno in this process against a real
// smbd on loopback.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "tests/integration/connect_env.h"
#include "tests/servers/smbd_server.h"

using namespace connect_test;
using rovad_test::make_connection_params;

namespace {

const char* const MASKED_USER_FAILED = "rovadtest/******** login failed";

// GoogleTest builds a new fixture object for each test, so each one runs against its own smbd, and
// neither connections nor children carry over between tests.
class smbd_connect_test : public library_test {
protected:
    void SetUp() override {
        library_test::SetUp();
        // A fatal failure or skip inside the base SetUp only returns from that function, so it has
        // to be checked here before a server is started.
        if (HasFatalFailure() || IsSkipped()) return;
        srv_ = std::make_unique<rovad_test::smbd_server>();
        USE_PORTS_OR_SKIP(std::to_string(srv_->port()));
    }

    connection_params params(const std::string& share, const std::string& password) const {
        return make_connection_params(srv_->address(), share, srv_->user(), password);
    }

    // Whether the smbd child serving the connection `cli` still exists.
    pid_t child_of(const cli_state* cli) const {
        // Finds the child by the client's own port number, so `cli` must still hold an open
        // socket. Tests therefore read the pid before they disconnect, replace or kill the
        // connection, and check that it is above 0 before relying on it.
        return srv_->client_pid_for_port(local_port(cli->fd));
    }

    // Created in SetUp, not in the constructor, so it stays null when the base set-up failed or
    // skipped.
    std::unique_ptr<rovad_test::smbd_server> srv_;
};

struct login_case {
    const char* name;
    // May differ from `tree`: an empty share here is expected in the log as IPC$.
    std::string share;      // as the record holds it
    bool right_password;
    int rc;
    std::string dev;        // device type of the connected tree
    std::string tree;       // share named in the log
    // Independent of `rc`: with a wrong password the anonymous login still gets into "public" (0)
    // but not into "private" (7).
    bool user_refused;      // the user login failed and the anonymous one was tried
};

TEST_F(smbd_connect_test, LoginsAndTreesGiveTheirResults) {
    const login_case cases[] = {
        {"disk share, right password", "private", true, 0, "A:", "private", false},
        {"empty share is IPC$", "", true, 0, "IPC", "IPC$", false},
        {"wrong password, guest share", "public", false, 0, "A:", "public", true},
        {"wrong password, share without guests", "private", false, 7, "", "private", true},
        {"unknown share", "nosuchshare", true, 7, "", "nosuchshare", false},
    };
    for (const login_case& c : cases) {
        SCOPED_TRACE(c.name);
        clear_log();
        connection_params p = params(c.share, c.right_password ? srv_->password() : "Not-The-Pw-77");
        const connection_params before = p;
        // Declared inside the loop so that each case starts with an empty slot; a failed connect
        // must then leave it empty.
        cli_handle slot;
        ASSERT_EQ(wrp_connect(&p, &slot, 0), c.rc) << srv_->log_tail();
        EXPECT_EQ(std::memcmp(&p, &before, sizeof p), 0) << "the record must not change";
        if (c.rc == 0) {
            ASSERT_TRUE(slot);
            EXPECT_GE(slot->fd, 0);
            EXPECT_EQ(slot->dev, c.dev);
        } else {
            EXPECT_FALSE(slot);
        }
        auto b = bodies();
        EXPECT_EQ(count_lines(b, "Connecting to \\\\rovadtest:********@:127.0.0.1\\" + c.tree +
                                     ". Master :0"),
                  1u)
            << log_text();
        EXPECT_EQ(count_lines(b, " session request ok"), 1u);
        EXPECT_EQ(count_lines(b, MASKED_USER_FAILED), c.user_refused ? 1u : 0u) << log_text();
        EXPECT_EQ(count_lines(b, "Anonymous login failed"), 0u);
        // Expected for the failing cases too, because the refusal comes at the tree connect, after
        // a session exists. For "private" with a wrong password, the user login fails once, the
        // anonymous one succeeds, this line is logged, no "tconx ok" follows and the result is 7.
        EXPECT_EQ(count_lines(b, " session setup ok. Sending tconx <" + c.tree + "> <********> 0"),
                  1u)
            << log_text();
        EXPECT_EQ(count_containing(b, " tconx ok. cli caps "), c.rc == 0 ? 1u : 0u);
        // Also runs after failed cases, where the slot is empty.
        wrp_disconnect(&slot);
    }
}

TEST_F(smbd_connect_test, HostTableAndMasterRewrite) {
    // Type 1D is the NetBIOS name of a workgroup's master browser, so this entry is what lets
    // ROVADWG be found at the loopback address.
    write_lmhosts(etc(), "127.0.0.1 ROVADWG#1D\n");
    const std::string pw = srv_->password();

    // Server wins over workgroup: an unknown workgroup plays no part.
    {
        connection_params p = make_connection_params("127.0.0.1", "private", "rovadtest", pw,
                                                     "NOSUCHWG");
        cli_handle slot;
        EXPECT_EQ(wrp_connect(&p, &slot, 0), 0);
    }
    // Workgroup through its master browser.
    {
        connection_params p = make_connection_params("", "private", "rovadtest", pw, "ROVADWG",
                                                     "NOSUCHMASTER", 3);
        const connection_params before = p;
        cli_handle slot;
        ASSERT_EQ(wrp_connect(&p, &slot, 0), 0);
        EXPECT_EQ(slot->desthost, "127.0.0.1");
        EXPECT_EQ(std::memcmp(&p, &before, sizeof p), 0) << "master is not looked at";
    }
    // Master naming a workgroup: rewritten to the browser's address.
    {
        connection_params p = make_connection_params("", "private", "rovadtest", pw, "",
                                                     "ROVADWG", 7);
        // Fills the unused bytes with a pattern, so that the comparison of the whole record below
        // also notices a connect that clears or overwrites them.
        std::memset(p.unused, 0x5A, sizeof p.unused);
        // Copied after the fill, then changed only in the two fields the rewrite may touch: the
        // master text becomes the address and its type goes from 7 to 0.
        connection_params expect = p;
        set_field_text(expect.master, "127.0.0.1");
        expect.mastertype = 0;
        cli_handle slot;
        ASSERT_EQ(wrp_connect(&p, &slot, 0), 0);
        EXPECT_EQ(std::memcmp(&p, &expect, sizeof p), 0)
            << "master " << field_text(p.master) << " type " << p.mastertype;
    }
    // The rewrite stays when the connect fails later, and the next connect
    // from the record goes straight to the address.
    {
        connection_params p = make_connection_params("", "nosuchshare", "rovadtest", pw, "",
                                                     "ROVADWG", -1);
        cli_handle slot;
        // Result 7 is the share being refused, so the master had already been resolved and
        // rewritten by then.
        EXPECT_EQ(wrp_connect(&p, &slot, 0), 7);
        EXPECT_EQ(field_text(p.master), "127.0.0.1");
        EXPECT_EQ(p.mastertype, 0);
        // With the table empty ROVADWG can no longer be looked up, so the success below can only
        // come from the address stored in the record.
        write_lmhosts(etc(), "");
        set_field_text(p.share, "private");
        EXPECT_EQ(wrp_connect(&p, &slot, 0), 0);
        write_lmhosts(etc(), "127.0.0.1 ROVADWG#1D\n");
    }
    // Master naming a server.
    {
        connection_params p = make_connection_params("", "private", "rovadtest", pw, "",
                                                     "127.0.0.1", 0);
        cli_handle slot;
        EXPECT_EQ(wrp_connect(&p, &slot, 0), 0);
    }
}

struct host_failure {
    const char* name;
    connection_params params;
    int rc;
};

TEST_F(smbd_connect_test, HostFailuresLeaveSlotAndRecord) {
    write_lmhosts(etc(), "127.0.0.1 ROVADWG#1D\n");
    cli_handle slot;
    connection_params good = params("private", srv_->password());
    ASSERT_EQ(wrp_connect(&good, &slot, 0), 0);
    // The slot keeps ownership; this pointer serves to show that failed connects leave the same
    // object in place.
    cli_state* held = slot.get();
    const pid_t child = child_of(held);
    ASSERT_GT(child, 0);

    // Each case fails at a different point of choosing the host, with its own code. In the third,
    // the master ROVADWG could be found in the table, yet the result is 1: a workgroup without a
    // browser does not fall back to the master. A master type without a master name changes
    // nothing, hence 10 again.
    const host_failure cases[] = {
        {"all empty", make_connection_params("", "private", "u", "p"), 10},
        {"all empty, master type set", make_connection_params("", "", "u", "p", "", "", 5), 10},
        {"workgroup without browser", make_connection_params("", "", "u", "p", "NOWG", "ROVADWG", 1),
         1},
        {"master workgroup without browser",
         make_connection_params("", "", "u", "p", "", "NOWG", 7), 11},
        // A label over 63 bytes: the resolver refuses the name itself, so
        // no query goes to a name server.
        {"server not resolved",
         make_connection_params(std::string(70, 'x') + ".invalid", "", "u", "p"), 3},
    };
    for (const host_failure& c : cases) {
        SCOPED_TRACE(c.name);
        clear_log();
        connection_params p = c.params;
        EXPECT_EQ(wrp_connect(&p, &slot, 0), c.rc);
        EXPECT_EQ(std::memcmp(&p, &c.params, sizeof p), 0) << "the record must not change";
        EXPECT_EQ(slot.get(), held);
        // This line is logged even when no host is found, while the session request is not
        // reached.
        EXPECT_EQ(count_containing(bodies(), "Connecting to \\\\u:********@"), 1u) << log_text();
        EXPECT_EQ(count_lines(bodies(), " session request ok"), 0u);
    }
    EXPECT_GE(held->fd, 0);
    EXPECT_EQ(child_of(held), child);
    // Comes last because it disconnects the tree; the socket and child checks above need the
    // connection untouched.
    EXPECT_TRUE(cli_tdis(held)) << "the held connection stays usable";
}

TEST_F(smbd_connect_test, UnterminatedFieldsAreCutTo255) {
    connection_params p = params("private", srv_->password());
    // Leaves no terminating zero in the field. The log must show exactly 255 letters, and the
    // lookup then fails with 3 because the name is one label far over 63 bytes.
    std::memset(p.server, 'a', sizeof p.server);
    cli_handle slot;
    EXPECT_EQ(wrp_connect(&p, &slot, 0), 3);
    EXPECT_EQ(count_lines(bodies(), "Connecting to \\\\rovadtest:********@:" + std::string(255, 'a') +
                                        "\\private. Master :0"),
              1u)
        << log_text();

    // A user name without a zero is cut the same way and the login simply
    // fails; the share, cut too, is refused.
    p = params("private", srv_->password());
    // The record was rebuilt, so the server address is valid again and the connect gets past the
    // host choice; the filled workgroup and master play no part.
    std::memset(p.user, 'b', sizeof p.user);
    std::memset(p.share, 'c', sizeof p.share);
    std::memset(p.workgroup, 'd', sizeof p.workgroup);
    std::memset(p.master, 'e', sizeof p.master);
    EXPECT_EQ(wrp_connect(&p, &slot, 0), 7);
    EXPECT_FALSE(slot);
}

TEST_F(smbd_connect_test, SecondConnectReplacesTheFirst) {
    cli_handle slot;
    connection_params p = params("private", srv_->password());
    ASSERT_EQ(wrp_connect(&p, &slot, 0), 0);
    cli_state* first = slot.get();
    // Read now, since `first` may not be dereferenced once a later connect has replaced it.
    const pid_t first_child = child_of(first);
    ASSERT_GT(first_child, 0);

    // A failed connect keeps the first connection in the slot, usable.
    connection_params bad = params("nosuchshare", srv_->password());
    EXPECT_EQ(wrp_connect(&bad, &slot, 0), 7);
    ASSERT_EQ(slot.get(), first);
    EXPECT_GE(first->fd, 0);

    connection_params q = params("public", srv_->password());
    ASSERT_EQ(wrp_connect(&q, &slot, 0), 0);
    ASSERT_TRUE(slot);
    // Compares addresses only. They differ because the old connection is kept until the new one
    // has succeeded, as the failed connect above shows.
    EXPECT_NE(slot.get(), first);
    EXPECT_EQ(slot->share, "public");
    // The child exits some time after its socket closes, so this waits instead of checking once.
    EXPECT_TRUE(srv_->wait_client_gone(first_child)) << "the first connection's socket must be closed";
    const pid_t second_child = child_of(slot.get());
    EXPECT_GT(second_child, 0);
    EXPECT_NE(second_child, first_child);
}

TEST_F(smbd_connect_test, DisconnectTwiceAndWithoutSlot) {
    cli_handle slot;
    connection_params p = params("public", srv_->password());
    ASSERT_EQ(wrp_connect(&p, &slot, 0), 0);
    const pid_t child = child_of(slot.get());
    ASSERT_GT(child, 0);
    wrp_disconnect(&slot);
    EXPECT_FALSE(slot);
    EXPECT_TRUE(srv_->wait_client_gone(child));
    // The slot is already empty here, and a second disconnect must accept that.
    wrp_disconnect(&slot);
    EXPECT_FALSE(slot);
    wrp_disconnect(nullptr);
}

TEST_F(smbd_connect_test, DroppedLinkGivesEnotconnAndSavedRecordReconnects) {
    cli_handle slot;
    connection_params p = params("private", srv_->password());
    ASSERT_EQ(wrp_connect(&p, &slot, 0), 0);
    const connection_params saved = p;
    EXPECT_NE(wrp_errno(slot.get()), ENOTCONN);

    const pid_t child = child_of(slot.get());
    ASSERT_GT(child, 0);
    ASSERT_TRUE(srv_->kill_client(child));

    // The first use of the socket after the kill is what discovers the loss: the call fails and
    // the descriptor turns negative, but the object stays in the slot so that wrp_errno can still
    // be asked.
    EXPECT_FALSE(cli_tdis(slot.get()));
    EXPECT_LT(slot->fd, 0);
    EXPECT_EQ(wrp_errno(slot.get()), ENOTCONN);
    EXPECT_EQ(wrp_errno(slot.get()), ENOTCONN) << "stays so until replaced";

    connection_params again = saved;
    cli_state* lost = slot.get();
    ASSERT_EQ(wrp_connect(&again, &slot, 0), 0);
    EXPECT_NE(slot.get(), lost);
    EXPECT_GE(slot->fd, 0);
    EXPECT_NE(wrp_errno(slot.get()), ENOTCONN);
    EXPECT_TRUE(cli_tdis(slot.get()));
}

TEST_F(smbd_connect_test, PasswordNeverInTheLog) {
    // Right, wrong, long and empty passwords: the log shows none of them,
    // and what it shows does not depend on them.
    const std::string right = srv_->password();
    cli_handle slot;
    // "public" admits guests, so wrong passwords still connect and the runs below follow the same
    // path to the end.
    connection_params p = params("public", right);
    // Also fills the slot before the loop, so each run, the first included, replaces a held
    // connection and their logs can be compared.
    ASSERT_EQ(wrp_connect(&p, &slot, 0), 0);
    std::string text = log_text();
    EXPECT_EQ(text.find(right), std::string::npos) << text;
    EXPECT_EQ(count_lines(bodies(), " session setup ok. Sending tconx <public> <********> 0"), 1u);

    std::vector<std::vector<std::string>> runs;
    for (const std::string pw : {"Zx", "Wrong-And-Much-Longer-Pw-9!", ""}) {
        clear_log();
        connection_params q = params("public", pw);
        ASSERT_EQ(wrp_connect(&q, &slot, 0), 0);
        text = log_text();
        // Searching for an empty string matches at position 0, so the check would fail for the
        // empty password.
        if (!pw.empty()) {
            EXPECT_EQ(text.find(pw), std::string::npos) << text;
        }
        std::vector<std::string> b = bodies();
        // Capability bits are the server's and do not vary; strip nothing.
        runs.push_back(b);
    }
    // Comparing whole logs for passwords of 2, 27 and 0 characters would expose a mask whose
    // length follows the password, which the text search alone would miss.
    EXPECT_EQ(runs[0], runs[1]);
    EXPECT_EQ(runs[0], runs[2]);
    EXPECT_EQ(count_lines(runs[0], MASKED_USER_FAILED), 1u);
    EXPECT_EQ(count_containing(runs[0], " session setuping for <rovadtest>/<********> 0 in <> "), 1u);
}

}  // namespace
