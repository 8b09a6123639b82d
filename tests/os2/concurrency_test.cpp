// Many clients served at once, the way the daemon does it: one thread per
// connected instance, each client lending its own block and running
// requests whose areas the server side translates.
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "tests/os2/os2_fixture.h"

using rovad_test::pipe_client;
using rovad_test::shared_block;

namespace {

// Serve one client: map its block, then for every request write the
// request's code into its area and answer with the area's first word.
void serve(HPIPE h, std::atomic<int>* failures) {
    for (;;) {
        pipe_request rq{};
        ULONG actual = 0;
        if (DosRead(h, &rq, sizeof rq, &actual) != 0 || actual != sizeof rq) break;
        pipe_response resp{};
        if (rq.code == RQ_MAP_SHARED_MEMORY) {
            resp.rc = DosGetSharedMem(h, rq.param, PAG_READ | PAG_WRITE);
        } else {
            os2_area area = os2_shared_area(h, rq.param, static_cast<ULONG>(rq.len));
            if (!area) {
                ++*failures;
                resp.rc = ERROR_INVALID_PARAMETER;
            } else {
                resp.value = load_le<uint32_t>(area.data);
                store_le<uint32_t>(area.data + 4, rq.code);
            }
        }
        if (DosWrite(h, &resp, sizeof resp, &actual) != 0) break;
    }
    DosDisConnectNPipe(h);
    DosClose(h);
}

}  // namespace

using Concurrency = os2_fixture;

TEST_F(Concurrency, ManyClientsEachWithItsOwnBlock) {
    constexpr int clients = 24;
    constexpr int rounds = 200;
    std::atomic<int> server_failures{0};
    std::atomic<int> client_failures{0};

    // The accept loop: one instance waits, a connected one goes to a thread.
    std::vector<std::thread> servers;
    std::thread acceptor([&] {
        for (int i = 0; i < clients; ++i) {
            HPIPE h = create_instance();
            if (h == 0 || DosConnectNPipe(h) != 0) {
                ++server_failures;
                return;
            }
            servers.emplace_back(serve, h, &server_failures);
        }
    });

    std::vector<std::thread> users;
    for (int c = 0; c < clients; ++c)
        users.emplace_back([&, c] {
            // All clients are this one process, whose blocks are shared by
            // its instances: each client takes addresses of its own.
            uint32_t base = 0x100000u * static_cast<uint32_t>(c + 1);
            auto block = shared_block::create(0x1000, base);
            pipe_client client;
            for (int tries = 0; tries < 2000 && !client.open(os2_pipe_path(test_pipe)); ++tries)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (!block || !client.is_open() || client.lend(*block).response.rc != 0) {
                ++client_failures;
                return;
            }
            for (int r = 0; r < rounds; ++r) {
                uint32_t off = static_cast<uint32_t>((r * 8) % 0xF00);
                store_le<uint32_t>(block->data() + off, static_cast<uint32_t>(c * 1000 + r));
                auto ex = client.request(RQ_READ, block->addr(off), 0, 8);
                if (!ex.ok() || ex.response.rc != 0 ||
                    ex.response.value != static_cast<uint32_t>(c * 1000 + r) ||
                    load_le<uint32_t>(block->data() + off + 4) != RQ_READ) {
                    ++client_failures;
                    return;
                }
            }
        });
    for (auto& t : users) t.join();
    acceptor.join();
    for (auto& t : servers) t.join();
    EXPECT_EQ(server_failures.load(), 0);
    EXPECT_EQ(client_failures.load(), 0);
}
