// RQ_CONNECT and RQ_DISCONNECT through the real rovad against a real smbd.
#include <algorithm>
#include <chrono>
#include <thread>

#include "tests/integration/connect_env.h"
#include "tests/servers/smbd_server.h"

using namespace connect_test;
using rovad_test::make_connection_params;

namespace {

// Drives a running rovad through its client pipe with connect and disconnect requests and checks
// the outcome from several sides: the return code, the record in the shared block, the smbd's
// client processes and the daemon's log. The fixture gives each test its own smbd and a daemon
// pointed at that server's port. Server processes come and go with a delay, so a test waits for
// the expected number of them before it takes a pid from the list.
const char* const DISTINCT_PASSWORD = "Qv8-Distinct-Passphrase";

class daemon_connect_test : public ::testing::Test {
protected:
    void SetUp() override {
        rovad_test::smbd_options o;
        o.users = {{"rovadtest", DISTINCT_PASSWORD}};
        srv_ = std::make_unique<rovad_test::smbd_server>(o);
        // The server has to exist first, because its port goes into the daemon's environment when
        // the daemon starts.
        ASSERT_TRUE(d_.start(std::to_string(srv_->port())))
            << d_.daemon.read_stdout() << d_.daemon.read_stderr();
    }

    connection_params params(const std::string& share, const std::string& password) const {
        return make_connection_params(srv_->address(), share, srv_->user(), password);
    }

    // Polls up to 200 times with 50 ms between, so it gives up after about 10 s. The count must
    // match exactly: a connection left over fails the wait just as a missing one does.
    bool wait_children(size_t n) const {
        for (int i = 0; i < 200; ++i) {
            if (srv_->client_pids().size() == n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Declared before d_ and so destroyed after it: the daemon goes away while its server still
    // exists.
    std::unique_ptr<rovad_test::smbd_server> srv_;
    daemon_session d_;
};

TEST_F(daemon_connect_test, ConnectThenDisconnectTwice) {
    // disconnect() gives ~0u when the exchange itself fails, so 0 also shows that the daemon
    // answered.
    EXPECT_EQ(d_.disconnect(), 0u) << "no connection yet";
    ASSERT_EQ(d_.connect(params("private", DISTINCT_PASSWORD)), 0u) << d_.log_text();
    ASSERT_TRUE(wait_children(1));
    // Taken while the connection is up, since the list no longer names the process once it has
    // gone.
    const pid_t child = srv_->client_pids().front();
    EXPECT_EQ(d_.disconnect(), 0u);
    EXPECT_TRUE(srv_->wait_client_gone(child)) << "the connection must be shut down";
    EXPECT_EQ(d_.disconnect(), 0u);
    EXPECT_TRUE(d_.client.hello().ok()) << "the session goes on";
    EXPECT_TRUE(d_.daemon.running());
}

TEST_F(daemon_connect_test, SecondConnectReplacesTheFirst) {
    ASSERT_EQ(d_.connect(params("private", DISTINCT_PASSWORD)), 0u) << d_.log_text();
    ASSERT_TRUE(wait_children(1));
    const pid_t first = srv_->client_pids().front();

    // A refused connect leaves the first connection alone.
    EXPECT_EQ(d_.connect(params("nosuchshare", DISTINCT_PASSWORD)), uint32_t{ERROR_ACCESS_DENIED});
    // Gives a wrongly closed first connection time to drop out of the list; checked at once, a
    // process still on its way out would pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto pids = srv_->client_pids();
    // Looks for the pid instead of counting, as the refused attempt's own server process may still
    // be listed.
    EXPECT_NE(std::find(pids.begin(), pids.end(), first), pids.end());

    ASSERT_EQ(d_.connect(params("public", DISTINCT_PASSWORD)), 0u);
    EXPECT_TRUE(srv_->wait_client_gone(first)) << "the first connection's socket must be closed";
    EXPECT_TRUE(wait_children(1));
}

TEST_F(daemon_connect_test, MasterRewrittenInTheClientsRecord) {
    write_lmhosts(d_.etc(), "127.0.0.1 ROVADWG#1D\n");
    connection_params p =
        make_connection_params("", "nosuchshare", "rovadtest", DISTINCT_PASSWORD, "", "ROVADWG", 7);
    EXPECT_EQ(d_.connect(p), uint32_t{ERROR_ACCESS_DENIED});
    EXPECT_EQ(field_text(d_.record()->master), "127.0.0.1");
    EXPECT_EQ(d_.record()->mastertype, 0);

    // Not found: the record is left as it was.
    p = make_connection_params("", "private", "rovadtest", DISTINCT_PASSWORD, "", "NOWG", 7);
    EXPECT_EQ(d_.connect(p), uint32_t{ERROR_ACCESS_DENIED});
    // connect() copied p into the record byte for byte, so comparing the whole struct catches a
    // change in any field.
    EXPECT_EQ(std::memcmp(d_.record(), &p, sizeof p), 0);

    // Now ROVADWG is given as the domain and the master arguments keep their defaults; the same
    // lmhosts line still leads to the server.
    p = make_connection_params("", "private", "rovadtest", DISTINCT_PASSWORD, "ROVADWG");
    EXPECT_EQ(d_.connect(p), 0u) << d_.log_text();
}

TEST_F(daemon_connect_test, PasswordNeverInTheLog) {
    ASSERT_EQ(d_.connect(params("private", DISTINCT_PASSWORD)), 0u) << d_.log_text();
    // The user login fails with this password and with the empty one below, but "public" lets the
    // anonymous login in, so both connects return 0.
    ASSERT_EQ(d_.connect(params("public", "Other-Distinct-Pw-55xyz")), 0u);
    ASSERT_EQ(d_.connect(params("public", "")), 0u);
    std::string text = d_.log_text();
    EXPECT_EQ(text.find(DISTINCT_PASSWORD), std::string::npos) << text;
    EXPECT_EQ(text.find("Other-Distinct-Pw-55xyz"), std::string::npos) << text;

    // Every place for the password or its length holds the same mask.
    auto b = log_bodies(text);
    // The text stops before the share name, so the connects to both shares match. The empty
    // password gets the same eight asterisks as the others.
    EXPECT_EQ(count_containing(b, "Connecting to \\\\rovadtest:********@:127.0.0.1\\"), 3u) << text;
    EXPECT_EQ(count_containing(b, " session setuping for <rovadtest>/<********> 0 in <> "), 3u);
    EXPECT_EQ(count_lines(b, "rovadtest/******** login failed"), 2u);
    EXPECT_EQ(count_lines(b, " session setup ok. Sending tconx <private> <********> 0"), 1u);
    EXPECT_EQ(count_lines(b, " session setup ok. Sending tconx <public> <********> 0"), 2u);
}

// Client threads connect at the same time, each its own connection.
TEST_F(daemon_connect_test, ClientsConnectAtOnce) {
    constexpr int n = 8;
    std::vector<std::thread> threads;
    // A thread that gives up before its first response leaves ~0u here, which matches neither
    // expected result. Each thread writes only its own element, and the elements are read after
    // the joins.
    std::vector<uint32_t> rcs(n, ~0u);
    for (int i = 0; i < n; ++i) {
        threads.emplace_back([this, i, &rcs] {
            rovad_test::pipe_client c = d_.daemon.connect();
            if (!c.is_open()) return;
            // Bases lie 0x100000 apart and the blocks are 0x1000 long, so they cannot overlap:
            // client 3 gets 0x30300000. The session's own block sits lower, at 0x20000000.
            const uint32_t base = 0x30000000u + static_cast<uint32_t>(i) * 0x100000u;
            auto block = rovad_test::shared_block::create(0x1000, base);
            if (!block || !c.lend(*block).ok()) return;
            // Odd clients use "public", and multiples of 3 send the wrong password. Clients 0 and
            // 6 are therefore refused on "private", while client 3 gets into "public" anonymously.
            connection_params p = params(i % 2 ? "public" : "private",
                                         i % 3 ? DISTINCT_PASSWORD : "wrong-one");
            std::memcpy(block->record<connection_params>(base), &p, sizeof p);
            for (int round = 0; round < 3; ++round) {
                auto ex = c.request(RQ_CONNECT, base, int32_t{sizeof p}, int32_t{sizeof p});
                if (!ex.ok()) return;
                rcs[i] = ex.response.rc;
                // An unexpected error ends the client's rounds, so that a later success cannot
                // overwrite it. Clients 0 and 6 expect their refusal and go on.
                if (rcs[i] != 0 && !(i % 3 == 0 && i % 2 == 0)) return;
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < n; ++i) {
        // A wrong password on the share without guests is refused; every
        // other connect succeeds.
        const uint32_t want = (i % 3 == 0 && i % 2 == 0) ? uint32_t{ERROR_ACCESS_DENIED} : 0u;
        EXPECT_EQ(rcs[i], want) << "client " << i;
    }
    EXPECT_TRUE(d_.daemon.running());
    EXPECT_EQ(d_.log_text().find(DISTINCT_PASSWORD), std::string::npos);
}

TEST_F(daemon_connect_test, KilledServerProcessThenConnectAgain) {
    ASSERT_EQ(d_.connect(params("private", DISTINCT_PASSWORD)), 0u) << d_.log_text();
    ASSERT_TRUE(wait_children(1));
    ASSERT_TRUE(srv_->kill_client(srv_->client_pids().front()));

    // Shutting the dropped connection down and connecting again both work.
    EXPECT_TRUE(d_.client.hello().ok());
    EXPECT_EQ(d_.connect(params("private", DISTINCT_PASSWORD)), 0u) << d_.log_text();
    // One child means that the killed process has left the list and the new one is in it, so
    // front() below is the new connection's.
    EXPECT_TRUE(wait_children(1));
    ASSERT_TRUE(srv_->kill_client(srv_->client_pids().front()));
    // The first disconnect meets a connection whose server process was killed, the second finds
    // nothing connected; both must return 0.
    EXPECT_EQ(d_.disconnect(), 0u);
    EXPECT_EQ(d_.disconnect(), 0u);
    EXPECT_TRUE(d_.daemon.running());
}

}  // namespace
