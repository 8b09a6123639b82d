// The real rovad against clients that send whatever they like: headers with
// lengths at the edges of 32 bits, areas around and across their blocks,
// lists whose lengths change while the daemon reads them, blocks lent again
// and again. The daemon must answer every valid header, close the pipe on
// an invalid one, and keep neither threads nor descriptors of clients that
// have gone. No request here reaches the network: the sessions never
// connect, RQ_CONNECT is not sent and RQ_LIST only with an area that its
// size checks refuse.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/testclient/test_client.h"

namespace {

constexpr size_t BLOCK = 0x10000;

int entries_of(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d) return -1;
    int n = 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

// Poll until `count()` is at most `limit`; the last count.
template <typename F>
int settle(F count, int limit) {
    int n = count();
    for (int i = 0; i < 500 && n > limit; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        n = count();
    }
    return n;
}

const int32_t edge_lengths[] = {INT32_MIN, INT32_MIN + 1, -1,   0,    1,    3,    4,    17,
                                18,        260,           261,  268,  269,  288,  289,  549,
                                550,       557,           558,  561,  562,  838,  839,  1543,
                                1544,      1804,          1805, 2374, 2375, 4096, 65535, 65536,
                                65537,     INT32_MAX - 4, INT32_MAX - 1, INT32_MAX};

struct client_run {
    int answered = 0;
    int closed_as_expected = 0;
    std::vector<std::string> faults;
};

// One hostile client: `rounds` random requests from `seed` against its own
// block at `base`, while another thread keeps rewriting the list lengths
// and entry heads in that block.
client_run hostile_client(const rovad_test::daemon_process& d, uint32_t base, unsigned seed,
                          int rounds) {
    client_run run;
    auto fault = [&](const std::string& what) {
        if (run.faults.size() < 20) run.faults.push_back(what);
    };
    auto block = rovad_test::shared_block::create(BLOCK, base);
    if (!block) {
        fault("no block");
        return run;
    }
    std::mt19937 rng(seed);
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    for (size_t i = 0; i < BLOCK; ++i) block->data()[i] = static_cast<uint8_t>(rng());

    std::atomic<bool> stop{false};
    std::thread mutator([&, seed] {
        std::mt19937 r(seed ^ 0x5A5A5A5Au);
        const uint32_t lists[] = {PATH_EAS_LIST_OFFSET, FILE_EAS_LIST_OFFSET};
        const uint32_t values[] = {0, 4, 5, 8, 39, 300, 0x7FFFFFFF, 0xFFFFFFFF, 0xFFFFFFFC};
        while (!stop) {
            // Areas start anywhere in the block: spray lengths over it.
            uint32_t at = r() % (BLOCK - 1024);
            uint8_t* p = block->data() + at;
            store_le<uint32_t>(p + lists[r() % 2], values[r() % 9]);
            store_le<uint32_t>(p + lists[r() % 2] + 4, r());
            p[r() % 1024] = static_cast<uint8_t>(r());
        }
    });

    rovad_test::pipe_client c = d.connect(5000);
    auto lend = [&](bool with_fd) {
        rovad_test::exchange ex = c.lend(*block, with_fd);
        if (!ex.ok()) fault("lend not answered");
    };
    if (!c.is_open()) fault("no connection");
    lend(true);

    const uint32_t codes[] = {0,  1,  2,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13,
                              14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 0xFFFFFFFFu};
    const size_t n_edges = sizeof edge_lengths / sizeof edge_lengths[0];
    for (int i = 0; i < rounds && c.is_open(); ++i) {
        pipe_request rq{};
        rq.code = codes[pick(sizeof codes / sizeof codes[0])];
        switch (pick(6)) {
        case 0: rq.param = base + pick(64); break;
        case 1: rq.param = base + BLOCK - 1 - pick(2048); break;
        case 2: rq.param = base - 1 - pick(64); break;
        case 3: rq.param = static_cast<uint32_t>(rng()); break;
        case 4: rq.param = pick(50) == 0 ? 0 : base + pick(BLOCK); break;
        default: rq.param = 0xFFFFFFFFu - pick(4096); break;
        }
        rq.paramlen = pick(3) ? edge_lengths[pick(n_edges)] : static_cast<int32_t>(rng());
        rq.len = pick(3) ? edge_lengths[pick(n_edges)]
                         : static_cast<int32_t>(static_cast<uint32_t>(rq.paramlen) + pick(70000));
        if (pick(10) == 0) rq.len = rq.paramlen;

        const bool invalid = rq.param == 0 || rq.paramlen > rq.len;
        if (rq.code == RQ_LIST && !invalid) {
            // Only the shapes the size checks refuse: a listing could browse.
            const int64_t data = int64_t{rq.len} - rq.paramlen;
            if (rq.paramlen >= 1805 && data >= 570) rq.paramlen = 1804;
        }
        if (rq.code == RQ_MAP_SHARED_MEMORY) {
            lend(pick(4) != 0);
            continue;
        }

        rovad_test::exchange ex = c.request(rq);
        const std::string what = "code " + std::to_string(rq.code) + " param " +
                                 std::to_string(rq.param) + " paramlen " +
                                 std::to_string(rq.paramlen) + " len " + std::to_string(rq.len);
        if (invalid) {
            if (ex.status == rovad_test::io_status::closed) {
                ++run.closed_as_expected;
            } else {
                fault("invalid header answered: " + what);
            }
            c = d.connect(5000);
            if (!c.is_open()) fault("no new connection");
            lend(true);
            continue;
        }
        if (!ex.ok()) {
            fault(std::string("no answer (") + rovad_test::to_string(ex.status) + "): " + what);
            break;
        }
        ++run.answered;
        const pipe_response& r = ex.response;
        const bool known = r.rc == 0 || r.rc == ERROR_INVALID_FUNCTION ||
                           r.rc == ERROR_INVALID_PARAMETER || r.rc == ERROR_BUFFER_OVERFLOW;
        if (!known) fault("rc " + std::to_string(r.rc) + ": " + what);
        if (rq.code != RQ_HELLO && r.value != 0) fault("value set: " + what);
        if (r.reserved != 0 || r.length != 0) fault("reserved or length set: " + what);
    }
    stop = true;
    mutator.join();
    c.close();
    return run;
}

TEST(DaemonHostile, RandomHeadersAndChangingListsNeitherCrashNorLeak) {
    rovad_test::daemon_process d;
    ASSERT_TRUE(d.start(ROVAD_BINARY, {"-d", "1"})) << d.read_stdout();
    const std::string proc = "/proc/" + std::to_string(d.pid());
    // One client comes and goes first, so that whatever the process starts
    // once on its first client (or a runtime's own helper thread) is in the
    // counts to come back to.
    {
        rovad_test::pipe_client first = d.connect();
        ASSERT_TRUE(first.is_open());
        ASSERT_TRUE(first.hello().ok());
    }
    settle([&] { return entries_of(proc + "/task"); }, 1);
    const int threads_before = entries_of(proc + "/task");
    const int fds_before = entries_of(proc + "/fd");
    ASSERT_GT(threads_before, 0);
    ASSERT_GT(fds_before, 0);

    constexpr int clients = 4;
    std::vector<client_run> runs(clients);
    std::vector<std::thread> workers;
    for (int i = 0; i < clients; ++i) {
        workers.emplace_back([&, i] {
            // Clients come in pairs lending their blocks at the same base:
            // each lend replaces the other's block (one client process)
            // while the other's requests run.
            runs[i] = hostile_client(d, 0x10000000u + static_cast<uint32_t>(i / 2) * 0x01000000u,
                                     1234u + static_cast<unsigned>(i), 1500);
        });
    }
    for (auto& w : workers) w.join();

    int answered = 0;
    for (int i = 0; i < clients; ++i) {
        SCOPED_TRACE(i);
        EXPECT_THAT(runs[i].faults, ::testing::IsEmpty());
        answered += runs[i].answered;
    }
    EXPECT_GT(answered, 1000);
    ASSERT_TRUE(d.running());
    rovad_test::pipe_client c = d.connect();
    ASSERT_TRUE(c.is_open());
    EXPECT_TRUE(c.hello().ok());
    c.close();

    // Every client has gone: their threads end, their pipes and blocks go.
    EXPECT_EQ(settle([&] { return entries_of(proc + "/task"); }, threads_before),
              threads_before);
    EXPECT_EQ(settle([&] { return entries_of(proc + "/fd"); }, fds_before), fds_before);
    int mappings = 0;
    for (int i = 0; i < 500; ++i) {
        std::ifstream in(proc + "/maps");
        std::stringstream ss;
        ss << in.rdbuf();
        const std::string maps = ss.str();
        mappings = 0;
        for (size_t at = maps.find("memfd:"); at != std::string::npos;
             at = maps.find("memfd:", at + 1))
            ++mappings;
        if (mappings == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(mappings, 0);
}

}  // namespace
