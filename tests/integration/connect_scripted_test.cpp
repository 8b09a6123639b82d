// wrp_connect against the scripted SMB1 server: the "*SMBSERVER" retry, the
// Kerberos switch, refused logins and malformed replies at every step.
#include <functional>
#include <string>
#include <vector>

#include "smbcli/names.h"
#include "tests/integration/connect_env.h"
#include "tests/servers/scripted_server.h"

using namespace connect_test;
using namespace rovad_test;

namespace {

// Runs wrp_connect inside the test process against a server that plays a prepared script for each
// connection, then compares both ends: return code, handle and log on this side, connections,
// called names and commands on the other. Small helpers build single script steps, a table strings
// them into cases, and one parameterized test plays every row. The return code tells where a
// connect stopped: 4 at the session request, 5 at negotiation, 6 at the login, 7 at the tree
// connect. Tests with a server disconnect first, wait for it to finish and only then read what it
// recorded. The last test needs no server and checks that a repeated wrp_init keeps the
// interfaces.
script_step refuse_session() { return script_step::reply(nb_negative_response()); }
// Answers the requests that are left with the default responder, so a script can steer its first
// steps and end with this one.
script_step serve_all() { return script_step::serve(basic_responder{}); }
// The reply is made from the request when it arrives, hence a function and not ready bytes.
script_step negotiate_ok() {
    return script_step::reply([](const bytes& r) { return negotiate_nt1_reply(r); });
}
script_step setup_status(uint32_t status) {
    return script_step::reply([status](const bytes& r) {
        session_setup s;
        s.status = status;
        return session_setup_reply(r, s);
    });
}
script_step tree_status(uint32_t status) {
    return script_step::reply([status](const bytes& r) {
        tree_connect t;
        t.status = status;
        return tree_connect_reply(r, t);
    });
}
// A success reply whose word and byte counts run past its end.
script_step setup_truncated() {
    return script_step::reply([](const bytes& r) { return truncate_smb(session_setup_reply(r), 36); });
}
// The tree connect counterpart of the cut above. Its case expects 7, the same code as for a tree
// the server refuses.
script_step tree_truncated() {
    return script_step::reply([](const bytes& r) { return truncate_smb(tree_connect_reply(r), 37); });
}

struct scripted_case {
    const char* name;
    bool nbt;                            // the port makes NetBIOS session requests
    std::string host = "127.0.0.1";      // server field of the record
    // Handed to wrp_connect as it is; only 1 switches Kerberos on, and the row with 2 expects it
    // to stay off.
    int kerberos = 0;
    // One script for each connection, in the order the connections come in. A row may hold more
    // than the client should use, so that an attempt too many gets served and shows up in the
    // counts.
    std::vector<connection_script> scripts = {};
    int rc = 0;
    size_t connections = 1;              // TCP connections the server saw
    std::vector<std::string> called = {};  // called names of the session requests
    // The line is logged once for each attempt, so a connect that retries as *SMBSERVER with
    // Kerberos on logs it twice.
    size_t kerberos_lines = 0;
    bool anonymous_failed = false;       // "Anonymous login failed" logged
    bool user_failed = false;            // "<user>/<mask> login failed" logged
};

// gtest calls this to show the parameter of a failed test; without it the struct would be printed
// as raw bytes.
void PrintTo(const scripted_case& c, std::ostream* os) { *os << c.name; }

// A refused session request is repeated once under *SMBSERVER on a new connection: refused then
// served gives 0, refused twice gives 4. A host already called *smbserver gets no second try, so
// one connection is expected although a second script would accept it. A failed user login is
// followed by an anonymous one on the same connection, so 6 takes two failures, while one refusal
// followed by serve_all gives 0. Where serve_all follows an expected failure, a client that
// wrongly carried on would succeed and miss its expected code.
const scripted_case cases[] = {
    {.name = "SmbserverRetrySucceeds",
     .nbt = true,
     .kerberos = 1,
     .scripts = {{refuse_session()}, {serve_all()}},
     .rc = 0,
     .connections = 2,
     .called = {"127.0.0.1", "*SMBSERVER"},
     .kerberos_lines = 2},
    {.name = "SmbserverRefusedToo",
     .nbt = true,
     .scripts = {{refuse_session()}, {refuse_session()}, {serve_all()}},
     .rc = 4,
     .connections = 2,
     .called = {"127.0.0.1", "*SMBSERVER"}},
    {.name = "SmbserverHostRefusedAtOnce",
     .nbt = true,
     .host = "*smbserver",
     .kerberos = 1,
     .scripts = {{refuse_session()}, {serve_all()}},
     .rc = 4,
     .connections = 1,
     .called = {"*SMBSERVER"},
     .kerberos_lines = 1},
    {.name = "NbtSessionAccepted",
     .nbt = true,
     .scripts = {{serve_all()}},
     .rc = 0,
     .called = {"127.0.0.1"}},
    {.name = "KerberosOneSwitchesOn",
     .nbt = false,
     .kerberos = 1,
     .scripts = {{serve_all()}},
     .rc = 0,
     .kerberos_lines = 1},
    {.name = "KerberosTwoStaysOff",
     .nbt = false,
     .kerberos = 2,
     .scripts = {{serve_all()}},
     .rc = 0},
    {.name = "NegotiateTruncated",
     .nbt = false,
     .scripts = {{script_step::reply([](const bytes& r) { return negotiate_truncated_reply(r); })}},
     .rc = 5},
    {.name = "NegotiateNoDialect",
     .nbt = false,
     .scripts = {{script_step::reply([](const bytes& r) { return negotiate_no_dialect_reply(r); })}},
     .rc = 5},
    {.name = "NegotiateNotSmb",
     .nbt = false,
     .scripts = {{script_step::reply(nb_frame(NB_SESSION_MESSAGE, bytes{1, 2, 3, 4, 5}))}},
     .rc = 5},
    {.name = "NegotiateLinkClosed",
     .nbt = false,
     .scripts = {{script_step::close_after()}},
     .rc = 5},
    {.name = "BothLoginsRefused",
     .nbt = false,
     .scripts = {{negotiate_ok(), setup_status(rovad_test::NT_STATUS_LOGON_FAILURE),
                  setup_status(rovad_test::NT_STATUS_ACCESS_DENIED), serve_all()}},
     .rc = 6,
     .anonymous_failed = true,
     .user_failed = true},
    {.name = "BothLoginRepliesMalformed",
     .nbt = false,
     .scripts = {{negotiate_ok(), setup_truncated(), setup_truncated(), serve_all()}},
     .rc = 6,
     .anonymous_failed = true,
     .user_failed = true},
    {.name = "LinkClosedAfterUserLogin",
     .nbt = false,
     .scripts = {{negotiate_ok(), setup_status(rovad_test::NT_STATUS_LOGON_FAILURE), script_step::close_now()}},
     .rc = 6,
     .anonymous_failed = true,
     .user_failed = true},
    {.name = "AnonymousLoginAccepted",
     .nbt = false,
     .scripts = {{negotiate_ok(), setup_status(rovad_test::NT_STATUS_LOGON_FAILURE), serve_all()}},
     .rc = 0,
     .user_failed = true},
    {.name = "TreeRefused",
     .nbt = false,
     .scripts = {{negotiate_ok(), setup_status(rovad_test::NT_STATUS_OK),
                  tree_status(rovad_test::NT_STATUS_BAD_NETWORK_NAME), serve_all()}},
     .rc = 7},
    {.name = "TreeReplyMalformed",
     .nbt = false,
     .scripts = {{negotiate_ok(), setup_status(rovad_test::NT_STATUS_OK), tree_truncated(), serve_all()}},
     .rc = 7},
};

class scripted_connect_test : public library_test,
                              public ::testing::WithParamInterface<scripted_case> {};

TEST_P(scripted_connect_test, Connect) {
    const scripted_case& c = GetParam();
    scripted_server srv;
    // The server must exist before this line, as its port goes into the list. The suffix decides
    // whether the connect begins with a NetBIOS session request.
    USE_PORTS_OR_SKIP(std::to_string(srv.port()) + (c.nbt ? ":nbt" : ":direct"));
    for (const auto& s : c.scripts) srv.add_connection(s);
    // A host that is no address needs a name entry, or the connect would not reach the scripted
    // server. It has to be in place before wrp_connect looks the name up.
    if (c.host != "127.0.0.1") write_lmhosts(etc(), "127.0.0.1 " + c.host + "\n");

    connection_params p = make_connection_params(c.host, "share", "alice", "Scripted-Pw-41");
    // With the server field filled in, the connect must leave the caller's record untouched,
    // whether it succeeds or fails.
    const connection_params before = p;
    cli_handle slot;
    const int rc = wrp_connect(&p, &slot, c.kerberos);
    EXPECT_EQ(rc, c.rc) << log_text();
    EXPECT_EQ(static_cast<bool>(slot), rc == 0);
    if (rc == 0) {
        EXPECT_GE(slot->fd, 0);
        EXPECT_EQ(slot->use_kerberos, c.kerberos == 1);
        EXPECT_EQ(slot->dev, "A:");
    }
    EXPECT_EQ(std::memcmp(&p, &before, sizeof p), 0);
    // Also called after a failed connect, when the slot is empty.
    wrp_disconnect(&slot);

    ASSERT_TRUE(srv.wait_finished());
    EXPECT_EQ(srv.connection_count(), c.connections);
    EXPECT_EQ(srv.called_names(), c.called);
    for (const auto& conn : srv.connections()) EXPECT_TRUE(conn.peer_closed || conn.finished);

    auto b = bodies();
    EXPECT_EQ(count_lines(b, "Kerberos support enabled"), c.kerberos_lines) << log_text();
    EXPECT_EQ(count_lines(b, "alice/******** login failed"), c.user_failed ? 1u : 0u) << log_text();
    EXPECT_EQ(count_lines(b, "Anonymous login failed"), c.anonymous_failed ? 1u : 0u);
    // Expected once for direct ports too, and for connects that fail later with 5, 6 or 7. In a
    // successful *SMBSERVER retry only the second attempt logs it.
    EXPECT_EQ(count_lines(b, " session request ok"), c.rc == 4 || c.rc == 3 ? 0u : 1u);
    EXPECT_EQ(log_text().find("Scripted-Pw-41"), std::string::npos);
}

// The row names become test names, so they must differ from each other and hold no spaces or
// dashes.
INSTANTIATE_TEST_SUITE_P(Scripts, scripted_connect_test, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The server's view of the two session setups after a refused user login:
// the second is anonymous (no user name), on the same connection.
class connect_library_test : public library_test {};

TEST_F(connect_library_test, AnonymousFallbackUsesTheSameConnection) {
    scripted_server srv;
    USE_PORTS_OR_SKIP(std::to_string(srv.port()) + ":direct");
    srv.add_connection({negotiate_ok(), setup_status(rovad_test::NT_STATUS_LOGON_FAILURE), serve_all()});
    connection_params p = make_connection_params("127.0.0.1", "", "alice", "Scripted-Pw-41");
    cli_handle slot;
    ASSERT_EQ(wrp_connect(&p, &slot, 0), 0);
    EXPECT_EQ(slot->dev, "A:");  // basic_responder's tree, for the IPC$ request
    wrp_disconnect(&slot);
    ASSERT_TRUE(srv.wait_finished());
    // A single connection shows that the fallback did not reconnect; it also has to hold before
    // index 0 is used below.
    ASSERT_EQ(srv.connection_count(), 1u);
    std::vector<int> cmds = srv.commands(0);
    std::vector<int> setups;
    for (int cmd : cmds)
        if (cmd == SMB_COM_SESSION_SETUP_ANDX) setups.push_back(cmd);
    // One setup for alice, which the script refuses, and one for the anonymous login, which
    // serve_all answers.
    EXPECT_EQ(setups.size(), 2u);
    // The tree connect named IPC$.
    bool saw_ipc = false;
    // Held in a local so that the frames stay alive throughout the loop.
    const std::vector<connection_record> conns = srv.connections();
    for (const bytes& f : conns[0].frames) {
        if (smb_command(f) != SMB_COM_TREE_CONNECT_ANDX) continue;
        std::string text;
        // Dropping the zero bytes turns UTF-16 text in the ASCII range into plain characters: 5C
        // 00 49 00 becomes "\I". Terminators vanish as well, which does no harm to a substring
        // search.
        for (uint8_t ch : smb_data(f))
            if (ch != 0) text += static_cast<char>(ch);  // ASCII or UTF-16 alike
        saw_ipc = text.find("\\IPC$") != std::string::npos;
    }
    EXPECT_TRUE(saw_ipc);
}

}  // namespace

namespace {

// A second wrp_init sets nothing up again: the interfaces stay those of the
// first call even when their source changed in between.
TEST_F(connect_library_test, InitTwiceDoesNothing) {
    const std::vector<interface_info> before = get_interfaces();
    ASSERT_FALSE(before.empty());
    setenv("SMBCLI_INTERFACES", "127.11.12.13/32", 1);  // loopback even if set up again
    EXPECT_EQ(wrp_init(), 0);
    // Put back before the checks, because the fixture sets this variable only once per process and
    // later tests there rely on it.
    setenv("SMBCLI_INTERFACES", "127.0.0.1/8", 1);
    const std::vector<interface_info> after = get_interfaces();
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].ip.s_addr, before[i].ip.s_addr);
    // The size the library reports for its connection state has to agree with cli_state as this
    // test was compiled with it.
    EXPECT_EQ(wrp_conn_state_size(), static_cast<int>(sizeof(cli_state)));
}

}  // namespace
