// wrp_connect against servers that try to hold a connect or spoil its login:
// one deadline bounds the whole connect, and a login reply that fails its
// signature check ends it instead of falling back to an anonymous session.
#include <chrono>
#include <string>
#include <vector>

#include "tests/integration/connect_env.h"
#include "tests/servers/scripted_server.h"

using namespace connect_test;
using namespace rovad_test;
using rovad_test::make_connection_params;

namespace {

using std::chrono::milliseconds;

constexpr unsigned DEADLINE_MS = 1000;
// Each reply comes this long after its request: far within the per-step
// time-out (20 s), but a few of them add up past the whole connect's.
constexpr milliseconds SLOW{400};

class connect_hostile_test : public library_test {
protected:
    void SetUp() override {
        library_test::SetUp();
        saved_deadline_ = wrp_connect_deadline_ms;
    }
    void TearDown() override {
        wrp_connect_deadline_ms = saved_deadline_;
        library_test::TearDown();
    }

    // The levels of the log lines whose body is `body`.
    std::vector<int> levels_of(const std::string& body) const {
        std::vector<int> out;
        std::istringstream in(log_text());
        std::string line;
        while (std::getline(in, line)) {
            std::vector<std::string> b = log_bodies(line);
            if (b.size() != 1 || b[0] != body) continue;
            // "date time.hh: level id: body"
            size_t at = line.find(": ");
            out.push_back(at == std::string::npos ? -1 : std::atoi(line.c_str() + at + 2));
        }
        return out;
    }

    unsigned saved_deadline_ = 0;
};

script_step slow_negotiate() {
    return script_step::reply([](const bytes& r) { return negotiate_nt1_reply(r); }, SLOW);
}
script_step slow_setup(uint32_t status) {
    return script_step::reply(
        [status](const bytes& r) {
            session_setup s;
            s.status = status;
            return session_setup_reply(r, s);
        },
        SLOW);
}

struct deadline_case {
    const char* name;
    bool nbt;
    // Built once the server's port is known (retargets name it).
    std::function<std::vector<connection_script>(uint16_t port)> scripts;
    int rc;
    size_t max_connections;
};

void PrintTo(const deadline_case& c, std::ostream* os) { *os << c.name; }

const deadline_case deadline_cases[] = {
    // Negotiation, the refused user login and the anonymous one, each just
    // slow: without a deadline for the whole the connect would succeed.
    {"SlowStepsAddUp", false,
     [](uint16_t) {
         return std::vector<connection_script>{{slow_negotiate(),
                                                slow_setup(rovad_test::NT_STATUS_LOGON_FAILURE),
                                                slow_setup(rovad_test::NT_STATUS_OK),
                                                script_step::serve(basic_responder{})}};
     },
     6, 1},
    // Retargets to itself, then a refusal, each slow: the deadline ends the
    // session requests, and no attempt under *SMBSERVER follows.
    {"SlowRetargets", true,
     [](uint16_t port) {
         std::vector<connection_script> s;
         for (int i = 0; i < 3; ++i)
             s.push_back({script_step::reply(nb_retarget_response("127.0.0.1", port), SLOW)});
         s.push_back({script_step::reply(nb_negative_response(), SLOW)});
         for (int i = 0; i < 4; ++i) s.push_back({script_step::serve(basic_responder{})});
         return s;
     },
     4, 4},
};

class connect_deadline_test : public connect_hostile_test,
                              public ::testing::WithParamInterface<deadline_case> {};

TEST_P(connect_deadline_test, OneDeadlineEndsTheWholeConnect) {
    const deadline_case& c = GetParam();
    scripted_server srv;
    USE_PORTS_OR_SKIP(std::to_string(srv.port()) + (c.nbt ? ":nbt" : ":direct"));
    for (auto& s : c.scripts(srv.port())) srv.add_connection(s);
    wrp_connect_deadline_ms = DEADLINE_MS;

    connection_params p = make_connection_params("127.0.0.1", "share", "alice", "Scripted-Pw-41");
    cli_handle slot;
    EXPECT_EQ(wrp_connect(&p, &slot, 0), c.rc) << log_text();
    EXPECT_FALSE(slot);
    srv.stop();

    EXPECT_LE(srv.connection_count(), c.max_connections);
    for (const std::string& name : srv.called_names()) EXPECT_EQ(name, "127.0.0.1");
    const std::string line = "Connect to 127.0.0.1 gave up after " + std::to_string(DEADLINE_MS) + " ms";
    EXPECT_EQ(levels_of(line), std::vector<int>{0}) << log_text();
}

INSTANTIATE_TEST_SUITE_P(Servers, connect_deadline_test, ::testing::ValuesIn(deadline_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A connect that finishes in time logs no deadline.
TEST_F(connect_hostile_test, ConnectWithinTheDeadlineLogsNone) {
    scripted_server srv;
    USE_PORTS_OR_SKIP(std::to_string(srv.port()) + ":direct");
    srv.add_connection({script_step::serve(basic_responder{})});
    wrp_connect_deadline_ms = 20000;
    connection_params p = make_connection_params("127.0.0.1", "share", "alice", "Scripted-Pw-41");
    cli_handle slot;
    ASSERT_EQ(wrp_connect(&p, &slot, 0), 0) << log_text();
    // The session's requests are no longer bound by the connect's deadline.
    EXPECT_EQ(slot->op_deadline, smb_clock::time_point::max());
    wrp_disconnect(&slot);
    EXPECT_EQ(count_containing(bodies(), "gave up after"), 0u);
}

// The server requires signing. A reply that completes the user's login but
// fails its signature check ends the connect (6) with no anonymous login
// sent; a login the server refuses still falls back to the anonymous one.
struct signing_case {
    const char* name;
    bool refuse_user;
    int rc;
    size_t setups;  // session setups the server received
};

void PrintTo(const signing_case& c, std::ostream* os) { *os << c.name; }

const signing_case signing_cases[] = {
    {"ForgedLoginReplyEndsTheConnect", false, 6, 1},
    {"RefusedLoginFallsBackToAnonymous", true, 0, 2},
};

class connect_signing_test : public connect_hostile_test,
                             public ::testing::WithParamInterface<signing_case> {};

TEST_P(connect_signing_test, LoginReply) {
    const signing_case& c = GetParam();
    scripted_server srv;
    USE_PORTS_OR_SKIP(std::to_string(srv.port()) + ":direct");
    basic_responder server;
    server.negotiate.security_mode = SECMODE_USER | SECMODE_ENCRYPT | SECMODE_SIGNATURES_ENABLED |
                                     SECMODE_SIGNATURES_REQUIRED;
    srv.add_connection(
        {script_step::reply([server](const bytes& r) { return negotiate_nt1_reply(r, server.negotiate); }),
         script_step::reply([&c](const bytes& r) {
             session_setup s;
             if (c.refuse_user) s.status = rovad_test::NT_STATUS_LOGON_FAILURE;
             bytes f = session_setup_reply(r, s);
             // A signature that belongs to no key.
             for (size_t i = 0; i < 8; ++i) f[SMB_HDR_OFFSET + 14 + i] = 0x5A;
             return f;
         }),
         script_step::serve(basic_responder{})});
    connection_params p = make_connection_params("127.0.0.1", "share", "alice", "Scripted-Pw-41");
    cli_handle slot;
    EXPECT_EQ(wrp_connect(&p, &slot, 0), c.rc) << log_text();
    EXPECT_EQ(static_cast<bool>(slot), c.rc == 0);
    wrp_disconnect(&slot);
    ASSERT_TRUE(srv.wait_finished());
    ASSERT_EQ(srv.connection_count(), 1u);
    size_t setups = 0;
    for (int cmd : srv.commands(0)) setups += cmd == SMB_COM_SESSION_SETUP_ANDX ? 1 : 0;
    EXPECT_EQ(setups, c.setups);
    EXPECT_EQ(count_lines(bodies(), "alice/******** login failed"), 1u) << log_text();
}

INSTANTIATE_TEST_SUITE_P(Servers, connect_signing_test, ::testing::ValuesIn(signing_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A user name with a newline and a fake log header: the daemon's log keeps
// it on the one line of its connect message, escaped, and forges nothing.
TEST(ConnectLog, UserNameCannotForgeALogLine) {
    rovad_test::port_lease nobody;  // no server: the connect fails at the TCP step
    daemon_session d;
    ASSERT_TRUE(d.start(std::to_string(nobody.port()) + ":direct")) << d.daemon.read_stdout();
    const std::string forged = "2009/06/01 08:15:42.7: 1 3: Client request 3 rc 0 resprc 0 resplength 0";
    connection_params p = make_connection_params("127.0.0.1", "share", "bob\n" + forged, "pw");
    EXPECT_EQ(d.connect(p), uint32_t{ERROR_ACCESS_DENIED});
    EXPECT_TRUE(d.client.hello().ok());

    const std::vector<std::string> lines = log_bodies(d.log_text());
    EXPECT_EQ(count_containing(lines, forged), 1u) << d.log_text();
    EXPECT_EQ(count_lines(lines, "Connecting to \\\\bob\\x0a" + forged +
                                     ":********@:127.0.0.1\\share. Master :0"),
              1u)
        << d.log_text();
    EXPECT_EQ(count_lines(lines, "Client request 3 rc 0 resprc 0 resplength 0"), 0u);  // the forgery
}

}  // namespace
