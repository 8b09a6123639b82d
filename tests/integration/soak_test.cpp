// Small versions of the soak and fault-recovery runs (bench/soak_bench and
// bench/fault_bench are the full ones): a few clients of one daemon against
// one smbd, with mixed requests; smbd session processes killed under
// streaming clients; one session process stopped while the others go on.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>
#include <vector>

#include "tests/integration/soak_env.h"

namespace {

std::string fault_texts(const soak::faults& f) {
    std::string s;
    for (const std::string& t : f.texts()) s += t + "\n";
    return s;
}

// A few clients, some hundred mixed requests each: every answer right,
// every file on the server's disk as written, and the daemon's threads
// and descriptors back where they were after a first wave of clients.
TEST(Soak, MixedRequestsOfSeveralClientsAllRightAndNothingLeftBehind) {
    soak::rig r;
    ASSERT_TRUE(r.start(ROVAD_BINARY, {"-q"}));
    constexpr unsigned clients = 4;
    soak::faults f;
    // Each wave in directories of its own: ids from `first`.
    auto wave = [&](unsigned first, unsigned requests, std::vector<soak::soak_stats>& stats) {
        std::vector<std::thread> threads;
        for (unsigned i = 0; i < clients; ++i)
            threads.emplace_back([&, i] {
                soak::soak_client(r.daemon, r.t, first + i, requests, 60000, f, &stats[i]);
            });
        for (auto& t : threads) t.join();
    };
    std::vector<soak::soak_stats> warm(clients), stats(clients);
    wave(100, 20, warm);
    ASSERT_EQ(f.count(), 0u) << fault_texts(f);
    // The client threads end after their pipes close.
    auto settle = [&](int threads) {
        for (int i = 0; i < 100 && soak::usage_of(r.daemon.pid()).threads != threads; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return soak::usage_of(r.daemon.pid());
    };
    const soak::usage base = settle(1);
    wave(0, 150, stats);
    EXPECT_EQ(f.count(), 0u) << fault_texts(f);
    size_t checked = 0;
    for (const auto& st : stats) {
        EXPECT_GE(st.requests, 150u);
        checked += soak::verify_on_disk(r.t, st.files, f);
    }
    EXPECT_GT(checked, 0u);
    EXPECT_EQ(f.count(), 0u) << fault_texts(f);
    const soak::usage after = settle(base.threads);
    EXPECT_EQ(after.threads, base.threads);
    EXPECT_EQ(after.fds, base.fds) << soak::to_string(base) << " before, " << soak::to_string(after) << " after";
    EXPECT_LE(after.maps, base.maps + 8) << soak::to_string(base) << " before, " << soak::to_string(after) << " after";
}

// Streaming clients while smbd's session processes are killed: each kill
// is one 233 to its session, the request behind it reconnects, and every
// acknowledged byte is on the server's disk.
TEST(Soak, KilledSessionsAnswer233OnceAndLoseNoAcknowledgedWrite) {
    soak::rig r;
    ASSERT_TRUE(r.start(ROVAD_BINARY, {"-q"}));
    constexpr unsigned clients = 3;
    soak::faults f;
    soak::streamers s(r, clients, 60000, f);
    ASSERT_TRUE(r.srv->wait_client_count(clients));
    const unsigned killed = soak::kill_sessions(*r.srv, 5, std::chrono::milliseconds(300), s.stop);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    s.stop_all();
    EXPECT_EQ(killed, 5u);
    uint64_t seen_233 = 0, done = 0;
    for (const auto& st : s.stats) {
        seen_233 += st.not_connected;
        done += st.files_done;
        soak::verify_on_disk(r.t, st.files, f);
        soak::verify_prefix_on_disk(r.t, st, f);
    }
    EXPECT_EQ(f.count(), 0u) << fault_texts(f);
    EXPECT_EQ(seen_233, killed);
    EXPECT_GT(done, 0u);
}

// One session process stopped: its client waits at most the library's
// time-out (20 s) and gets 233, the others go on meanwhile.
TEST(Soak, StoppedServerDelaysOnlyItsOwnSession) {
    soak::rig r;
    ASSERT_TRUE(r.start(ROVAD_BINARY, {"-q"}));
    constexpr unsigned clients = 3;
    soak::faults f;
    soak::streamers s(r, clients, 60000, f, std::chrono::milliseconds(5));
    std::vector<soak::progress>& prog = s.prog;
    ASSERT_TRUE(r.srv->wait_client_count(clients));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const pid_t victim = r.srv->client_pids().front();
    ASSERT_EQ(kill(victim, SIGSTOP), 0);
    const int64_t stopped_at = soak::now_ms();
    std::vector<uint64_t> before(clients);
    for (unsigned i = 0; i < clients; ++i) {
        prog[i].max_wait_ms = 0;
        before[i] = prog[i].completed;
    }
    // Wait for the stalled client's 233 (at most the time-out and a margin).
    int stalled = -1;
    while (stalled < 0 && soak::now_ms() - stopped_at < 30000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (unsigned i = 0; i < clients; ++i)
            if (prog[i].last_233_ms >= stopped_at) stalled = static_cast<int>(i);
    }
    kill(victim, SIGKILL);
    std::vector<uint64_t> completed(clients);
    for (unsigned i = 0; i < clients; ++i) completed[i] = prog[i].completed - before[i];
    s.stop_all();
    ASSERT_GE(stalled, 0) << "no session answered 233 within 30 s";
    const int64_t waited = prog[stalled].last_233_ms - stopped_at;
    EXPECT_LE(waited, 20000 + 3000);
    for (unsigned i = 0; i < clients; ++i) {
        if (static_cast<int>(i) == stalled) continue;
        EXPECT_LT(prog[i].max_wait_ms, 5000) << "client " << i << " was held up too";
        EXPECT_GT(completed[i], 20u) << "client " << i << " did not go on meanwhile";
    }
    for (const auto& st : s.stats) soak::verify_on_disk(r.t, st.files, f);
    EXPECT_EQ(f.count(), 0u) << fault_texts(f);
}

}  // namespace
