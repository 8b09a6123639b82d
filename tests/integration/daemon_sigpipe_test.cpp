// The daemon's standard output is a pipe nobody reads any more: its log
// lines and the start-up line fail to be written, and it serves its clients
// all the same.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/servers/proc_util.h"
#include "tests/testclient/test_client.h"

// Spawns the daemon with the write end of a dead pipe as its stdout, waits until its socket
// listens, then sends requests over three successive connections and checks that the process is
// still there. A pipe root in a temporary directory gives this daemon its own socket path, and the
// process is killed and reaped at the end.
extern char** environ;

namespace {

TEST(DaemonSigpipe, LoggingIntoAClosedPipeNeitherKillsNorStopsTheDaemon) {
    rovad_test::temp_dir tmp("rovad-sigpipe");
    const std::string dir = tmp.path();
    const std::string root = dir + "/root";

    // The read end must be closed before the spawn: a copy inherited by the child would keep a
    // reader alive, and writes would not fail.
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    ::close(out[0]);  // nobody will ever read what the daemon prints

    std::vector<std::string> env_s;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::string(*e).rfind("OS2_PIPE_ROOT=", 0) != 0) env_s.push_back(*e);
    env_s.push_back("OS2_PIPE_ROOT=" + root);
    // The pointers are taken only once env_s is complete, as a growing vector would move its
    // strings and leave them dangling.
    std::vector<char*> envp;
    for (auto& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string binary = ROVAD_BINARY, d = "-d", level = "1";
    char* argv[] = {binary.data(), d.data(), level.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, (dir + "/stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);

    const std::string path = rovad_test::daemon_pipe_path(root);
    bool listening = false;
    int status = 0;
    bool exited = false;
    // Waits about 10 seconds at most and stops early if the daemon ends; waitpid with WNOHANG
    // gives 0 while it runs and reaps it once it has ended.
    for (int i = 0; i < 1000 && !listening && !exited; ++i) {
        listening = rovad_test::socket_listening(path);
        exited = waitpid(pid, &status, WNOHANG) == pid;
        if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(exited) << (WIFSIGNALED(status) ? "killed by signal " : "exit status ")
                         << (WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
    EXPECT_TRUE(listening);
    if (listening) {
        // Every request writes trace lines into the dead pipe.
        for (int i = 0; i < 3; ++i) {
            rovad_test::pipe_client c;
            c.set_timeout_ms(5000);
            ASSERT_TRUE(c.open(path));
            EXPECT_TRUE(c.hello().ok());
            // The parameter is 1 because a zero one closes the pipe without an answer; 25 is an
            // unknown request code.
            EXPECT_EQ(c.request(25, 1, 0, 0).response.rc, ERROR_INVALID_FUNCTION);
        }
        EXPECT_NE(waitpid(pid, &status, WNOHANG), pid);
    }
    // Once the polling loop has reaped the process, its pid is no longer ours to signal.
    if (!exited) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
}

}  // namespace
