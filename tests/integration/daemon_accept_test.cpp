// The accept loop of the real rovad under clients that come and go at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/testclient/test_client.h"

namespace {

// Clients that hang up right after connecting must never leave the pipe
// without a listening instance: every other client's open and first
// request keep working meanwhile.
TEST(DaemonAccept, ClientsThatLeaveAtOnceNeverTakeThePipeAway) {
    rovad_test::daemon_process d;
    ASSERT_TRUE(d.start(ROVAD_BINARY, {"-q"})) << d.read_stdout();
    const std::string path = d.pipe_path();

    std::atomic<bool> stop{false};
    std::vector<std::thread> leavers;
    for (int t = 0; t < 3; ++t) {
        leavers.emplace_back([&] {
            for (int i = 0; i < 300 && !stop; ++i) {
                rovad_test::pipe_client c;
                c.open(path);
            }
        });
    }
    int failed_opens = 0, failed_hellos = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int i = 0; i < 400 && std::chrono::steady_clock::now() < deadline; ++i) {
        rovad_test::pipe_client c;
        c.set_timeout_ms(5000);
        if (!c.open(path)) {
            ++failed_opens;
            continue;
        }
        if (!c.hello().ok()) ++failed_hellos;
    }
    stop = true;
    for (auto& t : leavers) t.join();
    EXPECT_EQ(failed_opens, 0);
    EXPECT_EQ(failed_hellos, 0);
    EXPECT_TRUE(d.running());
}

}  // namespace
