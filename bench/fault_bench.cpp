// The fault-recovery run: streaming clients of one daemon (files written
// in chunks and read back) while smbd's session processes are killed under
// them, at least 100 times; then one session process stopped (SIGSTOP)
// while the others stream on.
//
//   build/bench/fault_bench [clients [kills]]      (as root; 16 and 120)
//
// Checks that every kill is one 233 to its session and the request behind
// it reconnects, that every acknowledged byte is on the server's disk as
// written, that the stopped server holds up its own session for at most
// the library's time-out (20 s) and nobody else's. Prints the figures;
// exits 1 on any fault.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "tests/integration/soak_env.h"

int main(int argc, char** argv) {
    const unsigned clients = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 16;
    const unsigned kills = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 120;
    if (clients < 2 || clients > 249) {
        std::fprintf(stderr, "usage: fault_bench [clients (2-249) [kills]]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    soak::rig r;
    if (!r.start(ROVAD_BINARY, {"-q"})) {
        std::fprintf(stderr, "fault: the daemon did not start\n");
        return 1;
    }
    soak::faults f;
    soak::streamers s(r, clients, 60000, f, std::chrono::milliseconds(2));
    const std::vector<soak::stream_stats>& stats = s.stats;
    std::vector<soak::progress>& prog = s.prog;
    if (!r.srv->wait_client_count(clients, std::chrono::seconds(30))) {
        std::fprintf(stderr, "fault: the clients did not all connect\n");
        return 1;
    }

    // Phase 1: kills.
    auto t0 = soak::clock::now();
    const unsigned killed = soak::kill_sessions(*r.srv, kills, std::chrono::milliseconds(150), s.stop);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double kill_s = std::chrono::duration<double>(soak::clock::now() - t0).count();
    uint64_t seen_233 = 0;
    for (const auto& st : stats) seen_233 += st.not_connected;

    // Phase 2: one server stopped.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const pid_t victim = r.srv->client_pids().front();
    std::vector<uint64_t> before(clients);
    for (unsigned i = 0; i < clients; ++i) {
        prog[i].max_wait_ms = 0;
        before[i] = prog[i].completed;
    }
    kill(victim, SIGSTOP);
    const int64_t stopped_at = soak::now_ms();
    int stalled = -1;
    while (stalled < 0 && soak::now_ms() - stopped_at < 40000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (unsigned i = 0; i < clients; ++i)
            if (prog[i].last_233_ms >= stopped_at) stalled = static_cast<int>(i);
    }
    const int64_t stall_ms = stalled >= 0 ? prog[stalled].last_233_ms - stopped_at : -1;
    kill(victim, SIGKILL);
    int64_t others_max = 0;
    uint64_t others_done = 0;
    for (unsigned i = 0; i < clients; ++i) {
        if (static_cast<int>(i) == stalled) continue;
        others_max = std::max<int64_t>(others_max, prog[i].max_wait_ms);
        others_done += prog[i].completed - before[i];
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    s.stop_all();

    uint64_t total_233 = 0, written = 0, read = 0, requests = 0, files = 0, short_writes = 0;
    for (const auto& st : stats) {
        total_233 += st.not_connected;
        written += st.bytes_written;
        read += st.bytes_read;
        requests += st.requests;
        files += st.files_done;
        short_writes += st.short_writes;
        soak::verify_on_disk(r.t, st.files, f);
        soak::verify_prefix_on_disk(r.t, st, f);
    }
    if (killed < kills) f.add("only " + std::to_string(killed) + " kills");
    if (seen_233 != killed)
        f.add(std::to_string(seen_233) + " answers 233 for " + std::to_string(killed) + " kills");
    if (stalled < 0) f.add("the stopped server's session never answered 233");
    else if (stall_ms > 23000) f.add("the stopped server held its session " + std::to_string(stall_ms) + " ms");
    if (others_max >= 5000) f.add("another session waited " + std::to_string(others_max) + " ms");
    if (others_done == 0) f.add("no other session went on while one server was stopped");

    std::printf("fault: %u clients, %u session processes killed in %.1f s, %llu answers 233 then\n",
                clients, killed, kill_s, static_cast<unsigned long long>(seen_233));
    std::printf("fault: %llu requests, %.1f MiB written, %.1f MiB read, %llu files of 1 MiB verified, "
                "%llu writes acknowledged in part\n",
                static_cast<unsigned long long>(requests), written / 1048576.0, read / 1048576.0,
                static_cast<unsigned long long>(files), static_cast<unsigned long long>(short_writes));
    std::printf("fault: stopped server: its session answered 233 after %lld ms; the other %u sessions "
                "made %llu requests meanwhile, the longest %lld ms\n",
                static_cast<long long>(stall_ms), clients - 1, static_cast<unsigned long long>(others_done),
                static_cast<long long>(others_max));
    std::printf("fault: 233 answers in all %llu, faults %zu\n", static_cast<unsigned long long>(total_233),
                f.count());
    for (const std::string& t : f.texts()) std::printf("fault: %s\n", t.c_str());
    return f.count() == 0 ? 0 : 1;
}
