// The soak run: 249 concurrent pipe clients of one daemon against one
// smbd, each running 1000 mixed requests (files created, written, read
// back and checked, re-read, renamed and deleted; listings; attributes;
// EAs; disk space), every answer checked and every file verified on the
// server's disk afterwards. A first, short wave of as many clients warms
// the daemon up (thread stacks, allocator arenas, library caches); its
// threads, descriptors, mappings and RSS after the second wave must be
// back at what they were after the first.
//
//   build/bench/soak_bench [clients [requests]]     (as root; 249 and 1000)
//
// Prints the figures; exits 1 on any wrong answer, lost byte or resource
// not given back.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "tests/integration/soak_env.h"

int main(int argc, char** argv) {
    const unsigned clients = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 249;
    const unsigned requests = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 1000;
    if (clients == 0 || clients > 249 || requests == 0) {
        std::fprintf(stderr, "usage: soak_bench [clients (1-249) [requests per client]]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    soak::rig r;
    if (!r.start(ROVAD_BINARY, {"-q"})) {
        std::fprintf(stderr, "soak: the daemon did not start\n");
        return 1;
    }
    soak::faults f;
    auto settle = [&](int threads) {
        for (int i = 0; i < 600 && soak::usage_of(r.daemon.pid()).threads > threads; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return soak::usage_of(r.daemon.pid());
    };
    auto wave = [&](unsigned first, unsigned n, std::vector<soak::soak_stats>& stats) {
        std::vector<std::thread> threads;
        for (unsigned i = 0; i < clients; ++i)
            threads.emplace_back([&, i] {
                soak::soak_client(r.daemon, r.t, first + i, n, 300000, f, &stats[i]);
            });
        for (auto& t : threads) t.join();
    };

    const soak::usage cold = soak::usage_of(r.daemon.pid());
    std::vector<soak::soak_stats> warm(clients), stats(clients);
    auto t0 = soak::clock::now();
    wave(1000, 20, warm);
    const double warm_s = std::chrono::duration<double>(soak::clock::now() - t0).count();
    const soak::usage base = settle(cold.threads);

    soak::usage peak;
    std::atomic<bool> done{false};
    std::thread sampler([&] {
        while (!done) {
            soak::usage u = soak::usage_of(r.daemon.pid());
            peak.threads = std::max(peak.threads, u.threads);
            peak.fds = std::max(peak.fds, u.fds);
            peak.maps = std::max(peak.maps, u.maps);
            peak.rss_kb = std::max(peak.rss_kb, u.rss_kb);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    t0 = soak::clock::now();
    wave(0, requests, stats);
    const double soak_s = std::chrono::duration<double>(soak::clock::now() - t0).count();
    done = true;
    sampler.join();
    const soak::usage after = settle(base.threads);

    uint64_t total = 0, written = 0, read = 0, listings = 0;
    size_t files = 0;
    const size_t wrong = f.count();
    for (const auto& st : stats) {
        total += st.requests;
        written += st.bytes_written;
        read += st.bytes_read;
        listings += st.listings;
        files += soak::verify_on_disk(r.t, st.files, f);
    }
    const size_t lost = f.count() - wrong;

    std::printf("soak: %u clients, %llu requests in %.1f s (%.0f requests/s), warm-up wave %.1f s\n",
                clients, static_cast<unsigned long long>(total), soak_s, total / soak_s, warm_s);
    std::printf("soak: %.1f MiB written, %.1f MiB read, %llu listings, %zu files verified on disk\n",
                written / 1048576.0, read / 1048576.0, static_cast<unsigned long long>(listings), files);
    std::printf("soak: wrong answers %zu, files not as written on disk %zu\n", wrong, lost);
    std::printf("soak: daemon at start:        %s\n", soak::to_string(cold).c_str());
    std::printf("soak: after the warm-up wave: %s\n", soak::to_string(base).c_str());
    std::printf("soak: peak during the soak:   %s\n", soak::to_string(peak).c_str());
    std::printf("soak: after the soak:         %s\n", soak::to_string(after).c_str());
    for (const std::string& t : f.texts()) std::printf("soak: fault: %s\n", t.c_str());

    // Mappings and RSS may move by what the allocator keeps; more than a
    // little is something not given back.
    const bool resources_back = after.threads == base.threads && after.fds == base.fds &&
                                after.maps <= base.maps + 16 &&
                                after.rss_kb <= base.rss_kb + base.rss_kb / 10 + 4096;
    std::printf("soak: resources back to the warm baseline: %s\n", resources_back ? "yes" : "NO");
    return f.count() == 0 && resources_back ? 0 : 1;
}
