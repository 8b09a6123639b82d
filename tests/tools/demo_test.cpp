// tools/demo end to end: its own smbd and rovad, every step through
// rovactl, and nothing of it left behind, whether it ends by itself or by
// Ctrl-C.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/servers/proc_util.h"

namespace {

using namespace std::chrono_literals;

// One run of tools/demo in a process group of its own (as a shell gives a
// command it runs in the foreground), its temporary directory under a
// directory of the test's, and every process it starts carrying a tag of
// the test's in its environment.
class demo_run {
public:
    demo_run() : tmp_("rovad-demo-test") {
        std::random_device rd;
        tag_ = "demo-" + std::to_string(getpid()) + "-" + std::to_string(rd());
        out_path_ = tmp_.sub("out.txt");
        demo_tmp_ = tmp_.sub("tmp");
        rovad_test::make_dirs(demo_tmp_, 0700);
    }
    ~demo_run() {
        if (pid_ > 0) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (pid_t p : leftovers()) kill(p, SIGKILL);
    }

    void start() {
        const std::string demo = std::string(ROVAD_SOURCE_DIR) + "/tools/demo";
        const std::string build = ROVAD_BUILD_DIR;
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            setpgid(0, 0);
            int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int in = open("/dev/null", O_RDONLY);
            if (out < 0 || in < 0) _exit(127);
            dup2(in, 0);
            dup2(out, 1);
            dup2(out, 2);
            setenv("TMPDIR", demo_tmp_.c_str(), 1);
            setenv("ROVAD_TEST_SERVER_TAG", tag_.c_str(), 1);
            execl("/bin/bash", "bash", demo.c_str(), build.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        setpgid(pid_, pid_);
    }

    // The exit status, or nothing when the demo is still running then.
    std::optional<int> wait_exit(std::chrono::seconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int status = 0;
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(50ms);
        }
    }

    // Ctrl-C: SIGINT to the whole foreground group.
    void interrupt() { kill(-pid_, SIGINT); }

    std::string output() const { return rovad_test::read_file(out_path_); }

    // Processes the demo started that are still alive: by the tag every
    // child inherits, and by the demo's directory in a command line.
    std::vector<pid_t> leftovers() const { return rovad_test::tagged_processes(tag_, demo_tmp_ + "/"); }

    // Whatever the demo left in its temporary directory's parent.
    std::vector<std::string> files_left() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(demo_tmp_)) out.push_back(e.path());
        return out;
    }

    bool wait_output(const std::string& text, std::chrono::seconds limit) const {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (output().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

private:
    rovad_test::temp_dir tmp_;
    std::string tag_, out_path_, demo_tmp_;
    pid_t pid_ = -1;
};

std::string pids_text(const std::vector<pid_t>& pids) {
    std::string out;
    for (pid_t p : pids) {
        rovad_test::proc_info info;
        out += std::to_string(p) + (rovad_test::read_proc_info(p, &info) ? " " + info.comm : "") + "; ";
    }
    return out;
}

TEST(Demo, EveryStepWorksAndNothingStaysBehind) {
    demo_run run;
    run.start();
    std::optional<int> status = run.wait_exit(300s);
    ASSERT_TRUE(status.has_value()) << "still running after 300 s:\n" << run.output();
    const std::string out = run.output();
    EXPECT_EQ(*status, 0) << out;
    EXPECT_NE(out.find("demo: all 16 steps worked"), std::string::npos) << out;
    // Each kind of request showed its output.
    for (const char* seen : {"hello: rc 0", "SHARE", "WARPBOX", "OS2LAN", "made directory docs",
                             "ok: the server holds the same bytes", "sample.bin", "ok: checksums equal",
                             "written through rovad", "quarterly-report.txt", "total", "removed directory docs"})
        EXPECT_NE(out.find(seen), std::string::npos) << seen << "\n" << out;
    EXPECT_EQ(run.leftovers(), std::vector<pid_t>{}) << pids_text(run.leftovers());
    EXPECT_EQ(run.files_left(), std::vector<std::string>{});
}

TEST(Demo, CtrlCStopsEverythingAndNamesTheStep) {
    demo_run run;
    run.start();
    // Both servers are up once the first requests are under way.
    ASSERT_TRUE(run.wait_output("[3/16]", 120s)) << run.output();
    std::set<std::string> names_running;
    for (pid_t p : run.leftovers()) {
        rovad_test::proc_info info;
        if (rovad_test::read_proc_info(p, &info)) names_running.insert(info.comm);
    }
    run.interrupt();
    std::optional<int> status = run.wait_exit(60s);
    ASSERT_TRUE(status.has_value()) << "still running 60 s after SIGINT:\n" << run.output();
    const std::string out = run.output();
    EXPECT_NE(*status, 0) << out;
    EXPECT_NE(out.find("demo: interrupted during step "), std::string::npos) << out;
    // smbd and rovad were there, and are gone.
    EXPECT_TRUE(names_running.count("smbd")) << out;
    EXPECT_TRUE(names_running.count("rovad")) << out;
    EXPECT_EQ(run.leftovers(), std::vector<pid_t>{}) << pids_text(run.leftovers());
    EXPECT_EQ(run.files_left(), std::vector<std::string>{});
}

}  // namespace
