// The test client's daemon runner, against this test binary started as a
// small stand-in daemon (ROVAD_FAKE_DAEMON set): it serves one client on
// the os2 layer, answers RQ_HELLO and exits with status 7 when the client
// hangs up; with ROVAD_FAKE_DAEMON=hang it ignores everything until killed.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/os2/os2_fixture.h"

using rovad_test::daemon_process;
using rovad_test::io_status;

namespace {

[[noreturn]] void fake_daemon(const char* mode) {
    std::printf("fake daemon %d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
    HPIPE h = 0;
    if (DosCreateNPipe(test_pipe, &h, NP_ACCESS_DUPLEX, NP_TYPE_MESSAGE | NP_READMODE_MESSAGE,
                       250, 600, 600, 1000) != 0)
        _exit(3);
    if (std::strcmp(mode, "hang") == 0) {
        signal(SIGTERM, SIG_IGN);
        for (;;) pause();
    }
    if (DosConnectNPipe(h) != 0) _exit(4);
    for (;;) {
        pipe_request rq{};
        ULONG actual = 0;
        if (DosRead(h, &rq, sizeof rq, &actual) != 0 || actual != sizeof rq) break;
        pipe_response resp{0, ROVAD_HELLO_TAG | (static_cast<uint32_t>(getpid()) & 0xFFFFu), 0, 0};
        DosWrite(h, &resp, sizeof resp, &actual);
    }
    std::printf("client gone\n");
    std::fflush(stdout);
    _exit(7);
}

// Runs before the tests when this binary is started as the stand-in.
const bool fake_daemon_started = [] {
    if (const char* mode = std::getenv("ROVAD_FAKE_DAEMON")) fake_daemon(mode);
    return false;
}();

std::string self_path() {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    buf[n] = '\0';
    return buf;
}

}  // namespace

TEST(DaemonProcess, StartsServesAndReportsTheExit) {
    daemon_process d;
    ASSERT_TRUE(d.start(self_path(), {}, true, 20000, {{"ROVAD_FAKE_DAEMON", "1"}}))
        << d.read_stdout() << d.read_stderr();
    EXPECT_TRUE(d.running());
    EXPECT_EQ(d.pipe_path(), d.pipe_root() + "/PIPE/TOLAN/ROVAD");
    EXPECT_EQ(d.pipe_path().rfind(d.dir(), 0), 0u);  // under its private directory

    auto client = d.connect();
    ASSERT_TRUE(client.is_open());
    auto ex = client.hello();
    ASSERT_EQ(ex.status, io_status::ok);
    EXPECT_EQ(ex.response.value, ROVAD_HELLO_TAG | (static_cast<uint32_t>(d.pid()) & 0xFFFFu));
    client.close();

    auto st = d.wait_exit(20000);
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(st->exited);
    EXPECT_EQ(st->code, 7);
    EXPECT_NE(d.read_stdout().find("fake daemon " + std::to_string(d.pid()) + "\nclient gone\n"),
              std::string::npos)
        << d.read_stdout();
}

TEST(DaemonProcess, StopKillsWhatIgnoresTheRequest) {
    daemon_process d;
    ASSERT_TRUE(d.start(self_path(), {}, true, 20000, {{"ROVAD_FAKE_DAEMON", "hang"}}));
    EXPECT_FALSE(d.wait_exit(50).has_value());
    auto st = d.stop(200);
    EXPECT_TRUE(st.signaled);
    EXPECT_EQ(st.signal, SIGKILL);
    EXPECT_FALSE(d.running());
}

TEST(DaemonProcess, EarlyExitIsNotReady) {
    daemon_process d;
    // The stand-in cannot create its pipe under a root that is a file.
    EXPECT_FALSE(d.start(self_path(), {}, true, 20000,
                         {{"ROVAD_FAKE_DAEMON", "1"}, {"OS2_PIPE_ROOT", "/dev/null"}}));
    auto st = d.wait_exit(20000);
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(st->exited);
    EXPECT_EQ(st->code, 3);
}
