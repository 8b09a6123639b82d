// Throughput of the listing batcher: entries placed into a client buffer,
// with an interim response and an acknowledgement over a SOCK_SEQPACKET
// pair each time the buffer is full. The buffer size decides how many
// round trips a listing needs.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "daemon/filelist.h"
#include "daemon/log.h"
#include "daemon/operations.h"

namespace {

APIRET pair_read(HFILE h, PVOID buf, ULONG len, ULONG* actual) {
    ssize_t n = recv(static_cast<int>(h), buf, len, 0);
    *actual = n > 0 ? static_cast<ULONG>(n) : 0;
    return n < 0 ? static_cast<APIRET>(OS2_ERROR_BROKEN_PIPE) : APIRET{0};
}

APIRET pair_write(HFILE h, const void* buf, ULONG len, ULONG* actual) {
    ssize_t n = send(static_cast<int>(h), buf, len, MSG_NOSIGNAL);
    *actual = n > 0 ? static_cast<ULONG>(n) : 0;
    return n < 0 ? static_cast<APIRET>(OS2_ERROR_BROKEN_PIPE) : APIRET{0};
}

// The client side: acknowledge every interim response until the socket closes.
void acknowledger(int fd) {
    uint8_t msg[16];
    while (recv(fd, msg, sizeof msg, 0) == 16) {
        if (send(fd, msg, sizeof msg, MSG_NOSIGNAL) != 16) break;
    }
}

void BM_add_dir_entry(benchmark::State& st) {
    const uint32_t buffer_size = static_cast<uint32_t>(st.range(0));
    const int entries = 10000;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0) {
        st.SkipWithError("socketpair");
        return;
    }
    pipe_ops.read = pair_read;
    pipe_ops.write = pair_write;
    debuglevel = -10;
    std::thread client(acknowledger, sv[1]);
    std::vector<uint8_t> buffer(buffer_size);

    for (auto _ : st) {
        filelist_state state{};
        filelist_init(&state, static_cast<HPIPE>(sv[0]), buffer.data(), buffer_size, "dir\\*");
        std::strcpy(state.entry.name, "some file name.txt");
        for (int i = 0; i < entries; ++i) {
            state.entry.size = static_cast<uint64_t>(i);
            state.callback(&state);
        }
        benchmark::DoNotOptimize(state.used);
    }
    st.SetItemsProcessed(st.iterations() * entries);

    shutdown(sv[0], SHUT_RDWR);
    client.join();
    close(sv[0]);
    close(sv[1]);
    pipe_ops = pipe_operations{};
}

}  // namespace

// One entry per batch, a small buffer, and the 64 KB block a client lends.
BENCHMARK(BM_add_dir_entry)->Arg(570)->Arg(4096)->Arg(65536)->UseRealTime();
