// The real rovad under a descriptor limit far below what its clients need:
// it serves the clients that fit, keeps the others queued without burning
// CPU, serves them once others leave, and never ends over it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/servers/proc_util.h"
#include "tests/testclient/test_client.h"

namespace {

// CPU time (user and system) the process used so far, in seconds.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return -1;
    size_t at = line.rfind(')');
    if (at == std::string::npos) return -1;
    std::istringstream fields(line.substr(at + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    // Fields 3 to 13, then utime (14) and stime (15).
    for (int i = 3; i <= 13; ++i) fields >> f;
    fields >> utime >> stime;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

size_t count_lines_with(const std::string& text, const std::string& part) {
    size_t n = 0;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) n += line.find(part) != std::string::npos ? 1 : 0;
    return n;
}

// The soft limit of the running daemon, from /proc.
std::string soft_limit_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Max open files", 0) != 0) continue;
        std::istringstream f(line.substr(std::string("Max open files").size()));
        std::string soft;
        f >> soft;
        return soft;
    }
    return {};
}

// At start-up the soft limit is raised to what 249 clients need, as far as
// the hard limit allows, and a higher one is left alone; a hard limit too
// low for it is logged.
TEST(DaemonDescriptors, StartUpRaisesTheSoftLimit) {
    struct Case {
        const char* limits;  // soft:hard given to the daemon
        const char* soft;    // the daemon's soft limit afterwards
        bool logged;
    } cases[] = {{"256:10000", "4096", false}, {"8000:10000", "8000", false}, {"64:1000", "1000", true}};
    for (const Case& c : cases) {
        rovad_test::temp_dir dir{"rovad-fds"};
        const std::string log = dir.sub("rovad.log");
        rovad_test::daemon_process d;
        ASSERT_TRUE(d.start("/usr/bin/prlimit", {std::string("--nofile=") + c.limits, "--", ROVAD_BINARY,
                                                 "-d", "1", "-l", log}))
            << c.limits << d.read_stdout() << d.read_stderr();
        EXPECT_EQ(soft_limit_of(d.pid()), c.soft) << c.limits;
        EXPECT_EQ(count_lines_with(rovad_test::read_file(log),
                                   std::string(": 0 ") + std::to_string(d.pid()) + ": Open file limit " +
                                       c.soft + " is below the 4096 that 249 clients need"),
                  c.logged ? 1u : 0u)
            << c.limits;
    }
}

TEST(DaemonDescriptors, LowLimitQueuesClientsAndServesThemOnceOthersLeave) {
    rovad_test::temp_dir dir{"rovad-fds"};
    const std::string log = dir.sub("rovad.log");

    // The daemon starts with a hard limit of 64 descriptors: too few to raise.
    rovad_test::daemon_process d;
    ASSERT_TRUE(d.start("/usr/bin/prlimit", {"--nofile=64:64", "--", ROVAD_BINARY, "-d", "1", "-l", log}))
        << d.read_stdout() << d.read_stderr();
    EXPECT_EQ(count_lines_with(rovad_test::read_file(log),
                               ": 0 " + std::to_string(d.pid()) + ": Open file limit 64 is below "
                               "the 4096 that 249 clients need"),
              1u)
        << rovad_test::read_file(log);

    // Clients until one is no longer answered: it waits in the queue.
    std::vector<rovad_test::pipe_client> served;
    rovad_test::pipe_client queued;
    for (int i = 0; i < 64; ++i) {
        rovad_test::pipe_client c;
        c.set_timeout_ms(1500);
        ASSERT_TRUE(c.open(d.pipe_path())) << i;
        if (!c.hello().ok()) {
            queued = std::move(c);
            break;
        }
        served.push_back(std::move(c));
    }
    ASSERT_TRUE(queued.is_open()) << "64 descriptors served " << served.size() << " clients";
    EXPECT_GE(served.size(), 10u);
    // Two more wait behind it.
    std::vector<rovad_test::pipe_client> later(2);
    for (auto& c : later) {
        ASSERT_TRUE(c.open(d.pipe_path()));
        c.set_timeout_ms(200);
        EXPECT_FALSE(c.hello().ok());
    }

    // Waiting costs next to nothing (a loop that retried at once would use
    // a whole CPU).
    const double before = cpu_seconds(d.pid());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double used = cpu_seconds(d.pid()) - before;
    EXPECT_GE(before, 0);
    EXPECT_LT(used, 0.5) << "CPU seconds in 2 s of waiting";
    EXPECT_TRUE(d.running());
    for (auto& c : served) EXPECT_TRUE(c.hello().ok()) << "the clients served go on";

    // Three leave: the three waiting are served, their hellos answered.
    for (int i = 0; i < 3; ++i) served.pop_back();
    queued.set_timeout_ms(15000);
    EXPECT_TRUE(queued.receive_response().ok());
    for (auto& c : later) {
        c.set_timeout_ms(15000);
        EXPECT_TRUE(c.receive_response().ok());
        EXPECT_TRUE(c.hello().ok());
    }

    // Everyone leaves; the daemon stays and serves the next client.
    served.clear();
    later.clear();
    queued.close();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(d.running());
    rovad_test::pipe_client next = d.connect();
    EXPECT_TRUE(next.hello().ok());

    const std::string text = rovad_test::read_file(log);
    EXPECT_GE(count_lines_with(text, ": 0 " + std::to_string(d.pid()) +
                                         ": Out of file descriptors: new clients wait until "
                                         "others leave"),
              1u)
        << text;
    EXPECT_EQ(count_lines_with(text, "Cant create new named pipe"), 0u);
}

}  // namespace
