/*
 * Exercises the pipe calls of the os2 layer over real Unix sockets: how names map to paths, which
 * directories are accepted, how messages travel, how waits end and which process may serve a name.
 * Apart from the PipePath tests, which only compare path strings, the tests run under the
 * fixture's temporary root, found through OS2_PIPE_ROOT. The usual path is to create an instance,
 * open a client on its socket path, take that client with DosConnectNPipe, exchange messages and
 * close the handle. Blocking calls run on a second thread so that the test can disturb them, and
 * rivalry between processes is played by forked children that report single letters over ordinary
 * pipes.
 */
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "tests/os2/os2_fixture.h"

using rovad_test::io_status;
using rovad_test::pipe_client;

namespace {

// lstat, not stat, so a symlink is reported as itself and not as its target. A failed lookup gives
// 0, which no S_IS... test matches, so callers also use 0 to mean that nothing is there.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode;
}

// Write one byte to a pipe; read one byte from a pipe (child/parent signals).
void signal_fd(int fd, char c = 'x') { ASSERT_EQ(write(fd, &c, 1), 1); }
// Blocks until a byte comes or the last write end is closed. End of file and errors both give 0,
// so closing a pipe can release several waiting children at once.
char wait_fd(int fd) {
    char c = 0;
    if (read(fd, &c, 1) != 1) return 0;
    return c;
}

// Reaps the child as well. -1 stands for a child that ended by a signal or could not be waited
// for, so it never equals a real exit status.
int child_exit_code(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace

// Pipe names and roots --------------------------------------------------------

TEST(PipePath, NamesBecomeDirectoriesUnderTheRoot) {
    // An empty path means the name is refused. A slash at the end of the root is not doubled:
    // "/r/" and "/r" give the same result.
    struct {
        const char* root;
        const char* name;
        const char* path;
    } cases[] = {
        {"/r", "\\PIPE\\TOLAN\\ROVAD", "/r/PIPE/TOLAN/ROVAD"},
        {"/r/", "\\PIPE\\TOLAN\\ROVAD", "/r/PIPE/TOLAN/ROVAD"},
        {"/r", "\\PIPE\\X", "/r/PIPE/X"},
        {"/r", "/PIPE/X", "/r/PIPE/X"},
        {"/r", "PIPE\\X", ""},          // no leading separator
        {"/r", "\\PIPE\\..\\X", ""},    // no way out of the root
        {"/r", "\\PIPE\\.\\X", ""},
        {"/r", "\\PIPE\\\\X", ""},      // empty component
        {"/r", "\\PIPE\\X\\", ""},
        {"/r", "\\", ""},
        {"/r", "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(os2_pipe_path_in(c.root, c.name), c.path) << c.root << " " << c.name;
    EXPECT_EQ(os2_pipe_path_in("/r", nullptr), "");
}

// The order of choice is OS2_PIPE_ROOT as it stands, then XDG_RUNTIME_DIR with "/os2" added, then
// a directory in /tmp named after the effective user id, for example /tmp/os2-1000 for user 1000.
// This is a plain TEST without the fixture, so it has to put the environment back itself.
TEST(PipePath, RootComesFromTheEnvironment) {
    // Copied into strings because the pointers from getenv may go stale once setenv or unsetenv
    // changes the variable.
    std::string saved_root = getenv("OS2_PIPE_ROOT") ? getenv("OS2_PIPE_ROOT") : "";
    std::string saved_xdg = getenv("XDG_RUNTIME_DIR") ? getenv("XDG_RUNTIME_DIR") : "";

    setenv("OS2_PIPE_ROOT", "/a/b", 1);
    setenv("XDG_RUNTIME_DIR", "/run/user/7", 1);
    EXPECT_EQ(os2_pipe_path(test_pipe), "/a/b/PIPE/TOLAN/ROVAD");
    unsetenv("OS2_PIPE_ROOT");
    EXPECT_EQ(os2_pipe_path(test_pipe), "/run/user/7/os2/PIPE/TOLAN/ROVAD");
    setenv("OS2_PIPE_ROOT", "", 1);  // empty counts as unset
    EXPECT_EQ(os2_pipe_root(), "/run/user/7/os2");
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(os2_pipe_root(), "/tmp/os2-" + std::to_string(geteuid()));

    if (!saved_root.empty()) setenv("OS2_PIPE_ROOT", saved_root.c_str(), 1);
    else unsetenv("OS2_PIPE_ROOT");
    // No else is needed: the variable was removed above, so one that was unset at the start stays
    // unset.
    if (!saved_xdg.empty()) setenv("XDG_RUNTIME_DIR", saved_xdg.c_str(), 1);
}

using PipeDirs = os2_fixture;

// The fixture only makes dir_; root_ is just a path at this point, so all three directories
// checked here come from creating the instance.
TEST_F(PipeDirs, CreatedPrivate) {
    HPIPE h = create_instance();
    ASSERT_NE(h, 0u);
    for (const std::string& d : {root_, root_ + "/PIPE", root_ + "/PIPE/TOLAN"}) {
        EXPECT_TRUE(S_ISDIR(mode_of(d))) << d;
        EXPECT_EQ(mode_of(d) & 0777, 0700u) << d;
    }
    std::string sock = root_ + "/PIPE/TOLAN/ROVAD";
    EXPECT_TRUE(S_ISSOCK(mode_of(sock)));
    // No permission bit for group or others may be set; the owner's bits are left open.
    EXPECT_EQ(mode_of(sock) & 0077, 0u);
    EXPECT_EQ(DosClose(h), 0u);
    // The last instance removes its socket file.
    EXPECT_EQ(mode_of(sock), 0u);
}

// Each case spoils one thing and expects the same refusal, with the handle left at 0. The modes
// are set by chmod after mkdir because mkdir's own mode is cut by the umask: with umask 022, a
// requested 0777 would arrive as 0755 and the case would test nothing.
TEST_F(PipeDirs, UnsafeDirectoriesRefused) {
    struct {
        const char* what;
        std::function<void(const std::string& root)> prepare;
    } cases[] = {
        {"world-writable root", [](const std::string& r) { mkdir(r.c_str(), 0700); chmod(r.c_str(), 0777); }},
        {"group-writable root", [](const std::string& r) { mkdir(r.c_str(), 0700); chmod(r.c_str(), 0770); }},
        {"symlinked root", [](const std::string& r) {
             // The target is a private directory of the right owner, so the symlink alone can be
             // the reason for the refusal.
             std::string real = r + "-real";
             mkdir(real.c_str(), 0700);
             ASSERT_EQ(symlink(real.c_str(), r.c_str()), 0);
         }},
        {"root is a file", [](const std::string& r) { std::ofstream(r).put('x'); }},
        {"world-writable component", [](const std::string& r) {
             mkdir(r.c_str(), 0700);
             // The root itself stays at 0700 here; only the directory below it is open to others,
             // which shows that components are checked too and not just the root.
             std::string p = r + "/PIPE";
             mkdir(p.c_str(), 0700);
             chmod(p.c_str(), 0777);
         }},
    };
    int i = 0;
    for (const auto& c : cases) {
        // A fresh root for each case, so nothing prepared for one can influence the next. All lie
        // under dir_ and go away in TearDown.
        std::string root = dir_ + "/case" + std::to_string(i++);
        c.prepare(root);
        setenv("OS2_PIPE_ROOT", root.c_str(), 1);
        HPIPE h = 0;
        APIRET rc = DosCreateNPipe(test_pipe, &h, NP_ACCESS_DUPLEX, NP_TYPE_MESSAGE, 250, 600, 600, 1000);
        EXPECT_EQ(rc, OS2_ERROR_ACCESS_DENIED) << c.what;
        EXPECT_EQ(h, 0u) << c.what;
        if (rc == 0) DosClose(h);
    }
}

TEST_F(PipeDirs, RootOfAnotherUserRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the directory away";
    // Mode 0700 is what the layer itself would use, so only the owner is wrong.
    ASSERT_EQ(mkdir(root_.c_str(), 0700), 0);
    ASSERT_EQ(chown(root_.c_str(), 65534, 65534), 0);
    APIRET rc = 0;
    EXPECT_EQ(create_instance(&rc), 0u);
    EXPECT_EQ(rc, OS2_ERROR_ACCESS_DENIED);
}

TEST_F(PipeDirs, SomethingElseAtTheSocketPathIsLeftAlone) {
    // Creating and closing an instance builds the directories and leaves the socket path free, so
    // the regular file can then be put exactly there.
    HPIPE h = create_instance();
    ASSERT_NE(h, 0u);
    DosClose(h);
    std::string sock = root_ + "/PIPE/TOLAN/ROVAD";
    std::ofstream(sock) << "keep";
    APIRET rc = 0;
    EXPECT_EQ(create_instance(&rc), 0u);
    EXPECT_EQ(rc, OS2_ERROR_ACCESS_DENIED);
    EXPECT_TRUE(S_ISREG(mode_of(sock)));
}

// Messages --------------------------------------------------------------------

using Pipe = os2_fixture;

// All four messages are queued before the first read. On a byte stream the first read could return
// 16 + 1 + 600 + 16 = 633 bytes at once, since the buffer holds 1000; here it has to return 16.
TEST_F(Pipe, MessagesKeepTheirBoundaries) {
    pipe_client client;
    HPIPE h = connected_instance(&client);
    ASSERT_NE(h, 0u);

    std::vector<std::vector<uint8_t>> sent = {std::vector<uint8_t>(16, 1), std::vector<uint8_t>(1, 2),
                                              std::vector<uint8_t>(600, 3), std::vector<uint8_t>(16, 4)};
    for (auto& m : sent) ASSERT_TRUE(client.send_raw(m.data(), m.size()));
    for (auto& m : sent) {
        std::vector<uint8_t> buf(1000, 0xEE);
        // Preset to a value that is none of the sizes sent, so a count that was never written is
        // noticed.
        ULONG actual = 99;
        ASSERT_EQ(DosRead(h, buf.data(), buf.size(), &actual), 0u);
        ASSERT_EQ(actual, m.size());
        EXPECT_TRUE(std::equal(m.begin(), m.end(), buf.begin()));
    }

    // And back: each DosWrite is one message of its size.
    for (ULONG n : {16u, 3u, 600u}) {
        // The fill byte is the size cut to eight bits: 600 becomes 600 - 512 = 88. Each message
        // thus differs from the others in content as well as in length.
        std::vector<uint8_t> out(n, static_cast<uint8_t>(n));
        ULONG actual = 0;
        ASSERT_EQ(DosWrite(h, out.data(), n, &actual), 0u);
        EXPECT_EQ(actual, n);
        std::vector<uint8_t> got;
        ASSERT_EQ(client.recv_raw(&got), io_status::ok);
        EXPECT_EQ(got, out);
    }
    EXPECT_EQ(DosClose(h), 0u);
}

// A 100-byte message read into 16 bytes gives its first 16 and loses the other 84. The next read
// must therefore start at the following message and return its 4 bytes, not bytes 16 to 31 of the
// long one.
TEST_F(Pipe, LongMessageGivesMoreDataAndDropsItsRest) {
    pipe_client client;
    HPIPE h = connected_instance(&client);
    ASSERT_NE(h, 0u);
    std::vector<uint8_t> big(100);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
    ASSERT_TRUE(client.send_raw(big.data(), big.size()));
    uint8_t small[4] = {9, 9, 9, 9};
    ASSERT_TRUE(client.send_raw(small, sizeof small));

    uint8_t buf[16];
    ULONG actual = 0;
    EXPECT_EQ(DosRead(h, buf, sizeof buf, &actual), OS2_ERROR_MORE_DATA);
    EXPECT_EQ(actual, 16u);
    EXPECT_EQ(std::memcmp(buf, big.data(), 16), 0);
    EXPECT_EQ(DosRead(h, buf, sizeof buf, &actual), 0u);
    EXPECT_EQ(actual, 4u);
    EXPECT_EQ(std::memcmp(buf, small, 4), 0);
    DosClose(h);
}

TEST_F(Pipe, ClientSideOpenReadsAndWrites) {
    HPIPE server = create_instance();
    ASSERT_NE(server, 0u);
    HFILE client = 0;
    ULONG action = 0;
    // The open succeeds before the server side waits for a client, which lets one thread play both
    // ends without blocking.
    ASSERT_EQ(DosOpen(test_pipe, &client, &action, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS,
                      OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, nullptr),
              0u);
    EXPECT_NE(client, 0u);
    EXPECT_NE(client, server);
    ASSERT_EQ(DosConnectNPipe(server), 0u);

    pipe_request rq{RQ_HELLO, 1, 0, 0};
    ULONG actual = 0;
    ASSERT_EQ(DosWrite(client, &rq, sizeof rq, &actual), 0u);
    pipe_request got{};
    ASSERT_EQ(DosRead(server, &got, sizeof got, &actual), 0u);
    EXPECT_EQ(actual, 16u);
    EXPECT_EQ(got.code, RQ_HELLO);
    pipe_response resp{0, 0x524F1234, 0, 0};
    ASSERT_EQ(DosWrite(server, &resp, sizeof resp, &actual), 0u);
    pipe_response back{};
    ASSERT_EQ(DosRead(client, &back, sizeof back, &actual), 0u);
    EXPECT_EQ(back.value, 0x524F1234u);

    // The server side goes away: the client reads the end.
    EXPECT_EQ(DosDisConnectNPipe(server), 0u);
    // The end of the connection is not an error code: the read returns 0 with a count of 0, so
    // callers have to look at the count.
    EXPECT_EQ(DosRead(client, &back, sizeof back, &actual), 0u);
    EXPECT_EQ(actual, 0u);
    EXPECT_EQ(DosClose(client), 0u);
    EXPECT_EQ(DosClose(server), 0u);
}

TEST_F(Pipe, PeerGoneReadsZeroBytes) {
    pipe_client client;
    HPIPE h = connected_instance(&client);
    ASSERT_NE(h, 0u);
    client.close();
    uint8_t buf[16];
    // Preset to a value other than 0, so the test only passes if the read really stores the zero.
    ULONG actual = 7;
    EXPECT_EQ(DosRead(h, buf, sizeof buf, &actual), 0u);
    EXPECT_EQ(actual, 0u);
    DosClose(h);
}

TEST_F(Pipe, HangupWhileWritingIsAnErrorNotASignal) {
    pipe_client client;
    HPIPE h = connected_instance(&client);
    ASSERT_NE(h, 0u);
    signal(SIGPIPE, SIG_DFL);  // a SIGPIPE would end this test process

    // A writer that fills the client's queue and blocks in the send.
    std::atomic<APIRET> last{0};
    std::atomic<int> written{0};
    std::thread writer([&] {
        pipe_response resp{};
        // The bound only keeps the thread from running forever if no write ever fails; the
        // expected way out is the error return.
        for (int i = 0; i < 1000000; ++i) {
            ULONG actual = 0;
            APIRET rc = DosWrite(h, &resp, sizeof resp, &actual);
            if (rc != 0) {
                last = rc;
                return;
            }
            ++written;
        }
    });
    while (written < 10 && last == 0u) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Ten writes show that the writer is running. The client never reads, so the pause gives the
    // queue time to fill and the close then meets a writer that is blocked in its send.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    client.close();
    writer.join();
    EXPECT_EQ(last.load(), OS2_ERROR_BROKEN_PIPE);

    pipe_response resp{};
    // A write after the hangup must fail in the same way and also reset the count, here from 5 to
    // 0.
    ULONG actual = 5;
    EXPECT_EQ(DosWrite(h, &resp, sizeof resp, &actual), OS2_ERROR_BROKEN_PIPE);
    EXPECT_EQ(actual, 0u);
    DosClose(h);
}

TEST_F(Pipe, BadHandlesAndStates) {
    uint8_t buf[16];
    ULONG actual = 0;
    EXPECT_EQ(DosRead(0, buf, sizeof buf, &actual), OS2_ERROR_INVALID_HANDLE);
    EXPECT_EQ(DosWrite(12345, buf, sizeof buf, &actual), OS2_ERROR_INVALID_HANDLE);
    EXPECT_EQ(DosClose(0), OS2_ERROR_INVALID_HANDLE);
    EXPECT_EQ(DosConnectNPipe(0), OS2_ERROR_INVALID_HANDLE);

    HPIPE h = create_instance();
    ASSERT_NE(h, 0u);
    EXPECT_EQ(DosRead(h, buf, sizeof buf, &actual), OS2_ERROR_PIPE_NOT_CONNECTED);
    EXPECT_EQ(DosWrite(h, buf, sizeof buf, &actual), OS2_ERROR_PIPE_NOT_CONNECTED);
    // The instance is still unconnected, yet the missing count pointer is what gets reported: the
    // parameter check comes before the state check.
    EXPECT_EQ(DosRead(h, buf, sizeof buf, nullptr), OS2_ERROR_INVALID_PARAMETER);
    // Disconnecting an instance that never had a client is not an error.
    EXPECT_EQ(DosDisConnectNPipe(h), 0u);
    EXPECT_EQ(DosClose(h), 0u);
    EXPECT_EQ(DosClose(h), OS2_ERROR_INVALID_HANDLE);
    EXPECT_EQ(DosRead(h, buf, sizeof buf, &actual), OS2_ERROR_INVALID_HANDLE);
    HPIPE none = 77;
    // Room for 0 instances is refused as a parameter, while the name without a leading separator
    // in the next call is refused as a path.
    EXPECT_EQ(DosCreateNPipe(test_pipe, &none, 0, 0, 0, 600, 600, 1000), OS2_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosCreateNPipe("PIPE\\X", &none, 0, 0, 250, 600, 600, 1000), OS2_ERROR_PATH_NOT_FOUND);
}

TEST_F(Pipe, DisconnectedInstanceTakesTheNextClient) {
    pipe_client first;
    HPIPE h = connected_instance(&first);
    ASSERT_NE(h, 0u);
    std::atomic<bool> done{false};
    // These two need no atomics: the reader writes them and the test looks at them only after
    // join. The flag is atomic because it is read while the thread still runs.
    APIRET read_rc = 99;
    ULONG actual = 99;
    std::thread reader([&] {
        uint8_t buf[16];
        read_rc = DosRead(h, buf, sizeof buf, &actual);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load());
    EXPECT_EQ(DosDisConnectNPipe(h), 0u);  // wakes the blocked read
    reader.join();
    EXPECT_EQ(actual, 0u);

    // The first client sees its end; a second client is served.
    std::vector<uint8_t> msg;
    EXPECT_EQ(first.recv_raw(&msg), io_status::closed);
    pipe_client second;
    // The name stays open to clients while its only instance is disconnected, so this open
    // succeeds before the instance waits again.
    ASSERT_TRUE(second.open(os2_pipe_path(test_pipe)));
    ASSERT_EQ(DosConnectNPipe(h), 0u);
    uint8_t m[16] = {42};
    ASSERT_TRUE(second.send_raw(m, sizeof m));
    uint8_t buf[16];
    ASSERT_EQ(DosRead(h, buf, sizeof buf, &actual), 0u);
    EXPECT_EQ(buf[0], 42);
    DosClose(h);
}

// Waiting for clients -----------------------------------------------------------

namespace {
// Empty on purpose: a handler must be installed for the signal to interrupt a blocking call.
// Ignoring it would not wake the thread, and the default action would end the process.
void on_usr1(int) {}
}  // namespace

TEST_F(Pipe, SignalInterruptsTheWait) {
    HPIPE h = create_instance();
    ASSERT_NE(h, 0u);
    struct sigaction sa {};
    // With SA_RESTART the kernel could resume the blocked call by itself, and the waiter would
    // never see the interruption.
    sa.sa_handler = on_usr1;  // no SA_RESTART
    sigemptyset(&sa.sa_mask);
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

    // 12345 means that the wait has not returned yet; the loop below stops when it changes.
    std::atomic<APIRET> rc{12345};
    std::atomic<bool> started{false};
    std::thread waiter([&] {
        started = true;
        rc = DosConnectNPipe(h);
    });
    while (!started) std::this_thread::yield();
    // Keep signalling until the waiter has come back (it may not have
    // entered the wait at the first signal).
    for (int i = 0; i < 500 && rc == 12345u; ++i) {
        // Aimed at the waiting thread, since a signal to the whole process could be taken by any
        // thread. The handle stays valid even if the waiter has already finished, because it is
        // joined only after the loop.
        pthread_kill(waiter.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    waiter.join();
    EXPECT_EQ(rc.load(), OS2_ERROR_INTERRUPT);
    sigaction(SIGUSR1, &old, nullptr);

    // The wait can be taken up again.
    pipe_client client;
    ASSERT_TRUE(client.open(os2_pipe_path(test_pipe)));
    EXPECT_EQ(DosConnectNPipe(h), 0u);
    DosClose(h);
}

TEST_F(Pipe, CloseEndsAWaitOnAnotherThread) {
    HPIPE h = create_instance();
    ASSERT_NE(h, 0u);
    std::atomic<APIRET> rc{12345};
    std::thread waiter([&] { rc = DosConnectNPipe(h); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Still the preset value, so the waiter has not come back by itself before the close.
    EXPECT_EQ(rc.load(), 12345u);
    EXPECT_EQ(DosClose(h), 0u);
    waiter.join();
    EXPECT_EQ(rc.load(), OS2_ERROR_INVALID_HANDLE);
}

TEST_F(Pipe, InstancesShareOneListenerAndServeClientsInTurn) {
    HPIPE a = create_instance();
    HPIPE b = create_instance();
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_NE(a, b);
    pipe_client c1, c2;
    ASSERT_TRUE(c1.open(os2_pipe_path(test_pipe)));
    ASSERT_TRUE(c2.open(os2_pipe_path(test_pipe)));
    // Clients are handed out in the order they connected, whichever instance asks: c1 goes to a
    // and c2 to b, and the bytes 1 and 2 below prove the pairing.
    ASSERT_EQ(DosConnectNPipe(a), 0u);
    ASSERT_EQ(DosConnectNPipe(b), 0u);
    uint8_t m1 = 1, m2 = 2;
    ASSERT_TRUE(c1.send_raw(&m1, 1));
    ASSERT_TRUE(c2.send_raw(&m2, 1));
    uint8_t got = 0;
    ULONG actual = 0;
    ASSERT_EQ(DosRead(a, &got, 1, &actual), 0u);
    EXPECT_EQ(got, 1);
    ASSERT_EQ(DosRead(b, &got, 1, &actual), 0u);
    EXPECT_EQ(got, 2);
    // Closing one instance leaves the name served.
    DosClose(a);
    pipe_client c3;
    EXPECT_TRUE(c3.open(os2_pipe_path(test_pipe)));
    DosClose(b);
    pipe_client c4;
    // The last instance is gone, and the name with it.
    EXPECT_FALSE(c4.open(os2_pipe_path(test_pipe)));
}

// create_instance asks for room for 250, so the 251st must be refused as busy.
TEST_F(Pipe, InstanceLimit) {
    std::vector<HPIPE> hs;
    for (int i = 0; i < 250; ++i) {
        APIRET rc = 0;
        HPIPE h = create_instance(&rc);
        ASSERT_EQ(rc, 0u) << "instance " << i;
        hs.push_back(h);
    }
    APIRET rc = 0;
    EXPECT_EQ(create_instance(&rc), 0u);
    EXPECT_EQ(rc, OS2_ERROR_PIPE_BUSY);
    // A freed instance can be created again.
    EXPECT_EQ(DosClose(hs.back()), 0u);
    hs.back() = create_instance(&rc);
    EXPECT_EQ(rc, 0u);
    for (HPIPE h : hs) DosClose(h);

    // The count asked for is the limit.
    HPIPE a = 0, b = 0, c = 0;
    // The loop above closed every instance, so the new count of 2 starts from an empty name: two
    // fit, the third is busy.
    EXPECT_EQ(DosCreateNPipe(test_pipe, &a, NP_ACCESS_DUPLEX, NP_TYPE_MESSAGE, 2, 600, 600, 1000), 0u);
    EXPECT_EQ(DosCreateNPipe(test_pipe, &b, NP_ACCESS_DUPLEX, NP_TYPE_MESSAGE, 2, 600, 600, 1000), 0u);
    EXPECT_EQ(DosCreateNPipe(test_pipe, &c, NP_ACCESS_DUPLEX, NP_TYPE_MESSAGE, 2, 600, 600, 1000),
              OS2_ERROR_PIPE_BUSY);
    DosClose(a);
    DosClose(b);
}

// Who serves a name -------------------------------------------------------------

TEST_F(Pipe, OpenSucceedsOnlyWhileSomeoneListens) {
    HFILE f = 0;
    ULONG action = 0;
    EXPECT_NE(DosOpen(test_pipe, &f, &action, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS, 0x42, nullptr), 0u);
    EXPECT_EQ(f, 0u);
    HPIPE h = create_instance();
    ASSERT_NE(h, 0u);
    ASSERT_EQ(DosOpen(test_pipe, &f, &action, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS, 0x42, nullptr), 0u);
    DosClose(f);
    DosClose(h);
    EXPECT_NE(DosOpen(test_pipe, &f, &action, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS, 0x42, nullptr), 0u);
}

TEST_F(Pipe, StaleSocketFileIsReplaced) {
    // What a killed daemon leaves: a bound socket file nobody listens on.
    HPIPE first = create_instance();
    ASSERT_NE(first, 0u);
    // This leaves the directories in place but no socket file, so the bind below finds its path
    // free.
    DosClose(first);
    std::string path = os2_pipe_path(test_pipe);
    int s = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Closing a bound Unix socket does not remove its file, which is how the stale one comes
    // about.
    close(s);
    ASSERT_TRUE(S_ISSOCK(mode_of(path)));

    HFILE f = 0;
    ULONG action = 0;
    EXPECT_EQ(DosOpen(test_pipe, &f, &action, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS, 0x42, nullptr),
              OS2_ERROR_FILE_NOT_FOUND);
    HPIPE h = create_instance();
    ASSERT_NE(h, 0u);
    EXPECT_EQ(DosOpen(test_pipe, &f, &action, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS, 0x42, nullptr), 0u);
    DosClose(f);
    DosClose(h);
}

// The child holds the name until it is told to go. Meanwhile this process can open the name as a
// client but cannot create an instance of it.
TEST_F(Pipe, SecondProcessCannotServeTheName) {
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        HPIPE h = 0;
        APIRET rc = DosCreateNPipe(test_pipe, &h, NP_ACCESS_DUPLEX, NP_TYPE_MESSAGE, 250, 600, 600, 1000);
        char c = rc == 0 ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1) _exit(3);
        // Keeps the child alive, and with it its hold on the name, while the parent makes its
        // checks.
        wait_fd(go[0]);
        _exit(0);  // dies holding the instance: socket file and lock left behind
    }
    ASSERT_EQ(wait_fd(ready[0]), 'y');

    APIRET rc = 0;
    EXPECT_EQ(create_instance(&rc), 0u);
    EXPECT_EQ(rc, OS2_ERROR_PIPE_BUSY);
    HFILE f = 0;
    ULONG action = 0;
    EXPECT_EQ(DosOpen(test_pipe, &f, &action, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS, 0x42, nullptr), 0u);
    DosClose(f);

    signal_fd(go[1]);
    // Waiting for the exit comes before the next create: only once the child is gone is its lock
    // certain to be released.
    EXPECT_EQ(child_exit_code(child), 0);
    // Its socket file stayed; its lock went with it.
    EXPECT_TRUE(S_ISSOCK(mode_of(os2_pipe_path(test_pipe))));
    HPIPE h = create_instance(&rc);
    EXPECT_EQ(rc, 0u);
    DosClose(h);
    for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
}

TEST_F(Pipe, SimultaneousStartsLeaveOneServer) {
    constexpr int n = 6;
    int start[2], results[2], done[2];
    ASSERT_EQ(pipe(start), 0);
    ASSERT_EQ(pipe(results), 0);
    ASSERT_EQ(pipe(done), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < n; ++i) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Each child closes its copies of the write ends. The waits below end at end of file,
            // which comes only when no process holds a write end any more, so a child keeping its
            // own copy would wait forever.
            close(start[1]);
            close(done[1]);
            wait_fd(start[0]);  // released all at once when the parent closes it
            HPIPE h = 0;
            APIRET rc = DosCreateNPipe(test_pipe, &h, NP_ACCESS_DUPLEX, NP_TYPE_MESSAGE, 250, 600, 600, 1000);
            // 'e' stands for any other error. It is counted as neither served nor busy, so the
            // sums below would fall short of 1 and 5.
            char c = rc == 0 ? 'y' : rc == OS2_ERROR_PIPE_BUSY ? 'b' : 'e';
            if (write(results[1], &c, 1) != 1) _exit(3);
            // The winner has to live until all results are counted. If it left early, its hold on
            // the name would end and a slower child could succeed too.
            wait_fd(done[0]);
            _exit(0);
        }
        children.push_back(child);
    }
    close(start[0]);
    close(start[1]);
    int served = 0, busy = 0;
    for (int i = 0; i < n; ++i) {
        char c = wait_fd(results[0]);
        served += c == 'y';
        busy += c == 'b';
    }
    EXPECT_EQ(served, 1);
    EXPECT_EQ(busy, n - 1);
    close(done[1]);
    for (pid_t c : children) EXPECT_EQ(child_exit_code(c), 0);
    for (int fd : {results[0], results[1], done[0]}) close(fd);
}

TEST_F(Pipe, PeersOfOtherUsersAreRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    HPIPE h = create_instance();
    ASSERT_NE(h, 0u);
    std::string path = os2_pipe_path(test_pipe);
    // Let the other user reach the socket at all.
    for (const std::string& d : {dir_, root_, root_ + "/PIPE", root_ + "/PIPE/TOLAN"})
        chmod(d.c_str(), 0711);
    chmod(path.c_str(), 0666);

    int connected[2], result[2];
    ASSERT_EQ(pipe(connected), 0);
    ASSERT_EQ(pipe(result), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first: once the user id is given up, the process may no longer change its
        // group.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        pipe_client intruder;
        // Connecting works even for a refused user, because the kernel queues the connection
        // before the server looks at who it is. The refusal shows up later as a closed connection.
        char c = intruder.open(path) ? 'c' : 'f';
        if (write(connected[1], &c, 1) != 1) _exit(3);
        std::vector<uint8_t> msg;
        intruder.set_timeout_ms(20000);
        c = intruder.recv_raw(&msg) == io_status::closed ? 'x' : 'o';
        if (write(result[1], &c, 1) != 1) _exit(3);
        _exit(0);
    }
    // Waiting for this letter makes sure the other user's connection is queued before the friendly
    // one is opened.
    ASSERT_EQ(wait_fd(connected[0]), 'c');
    pipe_client friendly;
    ASSERT_TRUE(friendly.open(path));
    // The intruder is first in the queue: it is closed, and the wait goes
    // on to the next client.
    ASSERT_EQ(DosConnectNPipe(h), 0u);
    EXPECT_EQ(wait_fd(result[0]), 'x');
    uint8_t m = 5;
    ASSERT_TRUE(friendly.send_raw(&m, 1));
    uint8_t got = 0;
    ULONG actual = 0;
    // Reading the friendly client's 5 shows that the instance is attached to the second connection
    // in the queue.
    ASSERT_EQ(DosRead(h, &got, 1, &actual), 0u);
    EXPECT_EQ(got, 5);
    EXPECT_EQ(child_exit_code(child), 0);
    DosClose(h);
    for (int fd : {connected[0], connected[1], result[0], result[1]}) close(fd);
}
