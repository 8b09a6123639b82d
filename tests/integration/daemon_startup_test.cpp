// The real rovad binary: command line, start-up, single instance, the
// client limit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/testclient/test_client.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Runs the daemon with different command lines and judges it by its exit status, its stdout and
// its log files. The expected texts are compared literally, so a message changed in the daemon
// must be changed here too. Output appears while the daemon runs, so tests of a live daemon poll
// for a line with eventually_contains before they check the rest. Refused command lines and a
// second instance end with status 1, running out of pipe instances with 0.
const std::string priority_line = "Daemon priority set to PRTYC_FOREGROUNDSERVER\n";
const std::string usage_line =
    "Usage: rovad [-d/--debug <debuglevel>] [-q/--quiet] [-l/--logfile <logfile>] "
    "[-k/--kerberos]\n";

std::string slurp(const std::string& path) {
    // A file that is missing or cannot be opened reads as an empty string, just like an empty one.
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Wait until `text()` holds `part`.
template <typename F>
bool eventually_contains(F text, const std::string& part, int ms = 10000) {
    // One look every 10 ms, so the default gives 1000 tries; the time spent in text() comes on
    // top.
    for (int i = 0; i < ms / 10; ++i) {
        if (text().find(part) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(DaemonStartup, OptionFaultsPrintTheirMessageAndTheUsageLine) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // 0 and 11 lie just outside the accepted levels, 1 to 10. An option after -d is taken as its
    // value, so -q is reported as wrong, while a -d at the end has no value at all.
    const Case cases[] = {
        {{"-d", "0"}, "Wrong value <0> for parameter <-d>\n"},
        {{"-d", "11"}, "Wrong value <11> for parameter <-d>\n"},
        {{"-d", "-q"}, "Wrong value <-q> for parameter <-d>\n"},
        {{"-q", "-d"}, "Parameter missing after <-d>\n"},
        {{"--debug=5"}, "Unknown parameter <--debug=5>\n"},
        {{"-l", "/nonexistent-rovad-dir/log"}, "Cant open log file </nonexistent-rovad-dir/log>\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        rovad_test::daemon_process d;
        ASSERT_TRUE(d.start(ROVAD_BINARY, c.args, false));
        auto st = d.wait_exit(20000);
        ASSERT_TRUE(st.has_value());
        EXPECT_TRUE(st->exited);
        EXPECT_EQ(st->code, 1);
        // Compared as a whole: nothing else may be printed, and a preceding -q does not silence
        // the message.
        EXPECT_EQ(d.read_stdout(), priority_line + c.message + usage_line);
        struct stat sb;
        EXPECT_NE(stat(d.pipe_path().c_str(), &sb), 0) << "no pipe for a refused command line";
    }
}

TEST(DaemonStartup, SummaryShowsTheLevelAndAClientComesAndGoes) {
    rovad_test::daemon_process d;
    ASSERT_TRUE(d.start(ROVAD_BINARY, {"-d", "10", "-k"})) << d.read_stdout();
    auto out = [&] { return d.read_stdout(); };
    ASSERT_TRUE(eventually_contains(out, "Client state size "));
    EXPECT_EQ(out().rfind(priority_line, 0), 0u);
    EXPECT_THAT(out(), HasSubstr(": 1 "));
    // Level 10, the highest accepted, is shown as 9.
    EXPECT_THAT(out(), HasSubstr(". My debuglevel is 9. "));
    EXPECT_THAT(out(), HasSubstr("My pid is " + std::to_string(d.pid()) + ". "));
    EXPECT_THAT(out(), Not(HasSubstr("Entering main()")));
    {
        // The end of this block ends the connection; the daemon then logs the failed read and the
        // closing of the pipe.
        rovad_test::pipe_client c = d.connect();
        ASSERT_TRUE(c.is_open());
        ASSERT_TRUE(c.hello().ok());
    }
    EXPECT_TRUE(eventually_contains(out, "closing client pipe "));
    EXPECT_THAT(out(), HasSubstr("New client connected 0 to pipe "));
    EXPECT_THAT(out(), HasSubstr("opening client pipe "));
    EXPECT_THAT(out(), HasSubstr("Failed to read from pipe "));
    EXPECT_TRUE(d.running());
}

TEST(DaemonStartup, SecondDaemonIsRefusedWhileTheFirstSeesAClientComeAndGo) {
    rovad_test::daemon_process first;
    ASSERT_TRUE(first.start(ROVAD_BINARY, {"-d", "1"})) << first.read_stdout();
    rovad_test::daemon_process second;
    // Sharing the pipe root makes both daemons want the same pipe; with a root of its own the
    // second would meet no rival.
    ASSERT_TRUE(second.start(ROVAD_BINARY, {"-d", "1"}, false, 20000,
                             {{"OS2_PIPE_ROOT", first.pipe_root()}}));
    auto st = second.wait_exit(20000);
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(st->exited);
    EXPECT_EQ(st->code, 1);
    EXPECT_THAT(second.read_stdout(),
                HasSubstr(": 0 " ));
    EXPECT_THAT(second.read_stdout(),
                HasSubstr("Pipe \\PIPE\\TOLAN\\ROVAD already exists. May be duplicate rovad is "
                          "running\n"));
    auto out = [&] { return first.read_stdout(); };
    // The test has not called connect() on the first daemon yet, so this client is the second
    // daemon, which reached the existing pipe and went away.
    ASSERT_TRUE(eventually_contains(out, "closing client pipe "));
    const std::string log = out();
    size_t connected = log.find("New client connected 0 to pipe ");
    size_t failed = log.find("Failed to read from pipe ");
    ASSERT_NE(connected, std::string::npos);
    ASSERT_NE(failed, std::string::npos);
    EXPECT_LT(connected, failed);
    EXPECT_TRUE(first.running());
    rovad_test::pipe_client c = first.connect();
    EXPECT_TRUE(c.hello().ok()) << "the first daemon still serves";
}

TEST(DaemonStartup, QuietWritesNoLogAtAllAndTheLastLogfileWins) {
    char tmpl[] = "/tmp/rovad-logs-XXXXXX";
    // mkdtemp writes the chosen name into tmpl itself, so the paths can be built only after it.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string a = std::string(tmpl) + "/a.log", b = std::string(tmpl) + "/b.log";
    {
        rovad_test::daemon_process d;
        ASSERT_TRUE(d.start(ROVAD_BINARY, {"-l", a, "-d", "9", "--logfile", b}));
        rovad_test::pipe_client c = d.connect();
        ASSERT_TRUE(c.hello().ok());
        c.close();
        EXPECT_TRUE(eventually_contains([&] { return slurp(b); }, "closing client pipe "));
        // Holds whether a.log was left empty or never created; the log lines went to the later
        // --logfile.
        EXPECT_EQ(slurp(a), "");
        // The priority line goes to stdout even when a log file is given, and below even with -q.
        EXPECT_EQ(d.read_stdout(), priority_line);
    }
    const std::string q = std::string(tmpl) + "/q.log";
    {
        rovad_test::daemon_process d;
        ASSERT_TRUE(d.start(ROVAD_BINARY, {"-d", "9", "-q", "-l", q}));
        rovad_test::pipe_client c = d.connect();
        ASSERT_TRUE(c.hello().ok());
        c.close();
        // There is no line to wait for, so a fixed pause gives an unwanted one time to appear.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(slurp(q), "");
        EXPECT_EQ(d.read_stdout(), priority_line);
    }
    std::string cmd = std::string("rm -rf '") + tmpl + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

// 249 clients are served at once; accepting one more leaves no instance to
// wait on, and the daemon ends with status 0.
TEST(DaemonStartup, TheTwoHundredFiftiethClientEndsTheDaemon) {
    rovad_test::daemon_process d;
    ASSERT_TRUE(d.start(ROVAD_BINARY, {"-d", "1"})) << d.read_stdout();
    std::vector<rovad_test::pipe_client> clients;
    for (int i = 0; i < 249; ++i) {
        clients.push_back(d.connect());
        ASSERT_TRUE(clients.back().is_open()) << i;
    }
    // Every one of them has a thread of its own: all answer, in any order.
    for (auto& c : clients) {
        // All requests go out before the first response is read, so no client depends on another
        // being finished; the parameter is 1 because zero closes the pipe.
        pipe_request rq{RQ_HELLO, 1, 0, 0};
        ASSERT_TRUE(c.send_raw(&rq, sizeof rq));
    }
    for (size_t i = 0; i < clients.size(); ++i) {
        rovad_test::exchange ex = clients[i].receive_response();
        ASSERT_TRUE(ex.ok()) << i;
        // The low half comes from the pid, so only the tag in the upper half is compared.
        EXPECT_EQ(ex.response.value & 0xFFFF0000u, ROVAD_HELLO_TAG);
    }
    EXPECT_TRUE(d.running());
    rovad_test::pipe_client last = d.connect();
    ASSERT_TRUE(last.is_open());
    auto st = d.wait_exit(20000);
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(st->exited);
    EXPECT_EQ(st->code, 0);
    EXPECT_THAT(d.read_stdout(), HasSubstr("Cant create new named pipe "));
}

}  // namespace
