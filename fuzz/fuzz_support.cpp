#include "fuzz/fuzz_support.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <thread>

#include "daemon/log.h"
#include "daemon/operations.h"
#include "smbwrp/smbwrp.h"

namespace fuzz {

void init_process() {
    static bool done = false;
    if (done) return;
    done = true;
    signal(SIGPIPE, SIG_IGN);
    // Nothing a target does may reach beyond this machine: name queries
    // and interfaces stay on loopback, and the SMB ports point at a port
    // nobody listens on.
    setenv("SMBCLI_INTERFACES", "127.0.0.1/8", 1);
    setenv("SMBCLI_PORTS", "1:direct", 1);
    setenv("SMBCLI_NMB_PORT", "1", 1);
    setenv("ETC", "/nonexistent", 1);
    // Every message is formatted (hostile texts reach the log escaping)
    // and thrown away.
    debuglevel = 9;
    logfile = "/dev/null";
    if (log_mutex == 0) DosCreateMutexSem(nullptr, &log_mutex, 0, false);
    wrp_init();
}

namespace {

// Reports a full read of zeros, so the caller never sees a short read or an error.
APIRET ack_read(HFILE, PVOID buf, ULONG len, ULONG* actual) {
    std::memset(buf, 0, len);
    *actual = len;
    return 0;
}

APIRET batch_write(HFILE, const void*, ULONG len, ULONG* actual) {
    *actual = len;
    return 0;
}

// One copy given out, with its place in the lent block counted from LENT_BASE. The shared pointer
// keeps the bytes alive after the receiver drops its own reference.
struct handed_out {
    std::shared_ptr<uint8_t[]> copy;
    uint32_t offset;
    uint32_t size;
};
// Not owned: the vector must outlive its use here and must not shrink before return_areas() writes
// into it.
std::vector<uint8_t>* lent = nullptr;
std::vector<handed_out> areas;

}  // namespace

void acknowledge_batches() {
    pipe_ops.read = ack_read;
    pipe_ops.write = batch_write;
}

// Copies still outstanding from an earlier block are dropped without being written back.
void lend_block(std::vector<uint8_t>* block) {
    lent = block;
    areas.clear();
}

os2_area lent_area(HPIPE, ULONG addr, ULONG len) {
    // The sum is made in 64 bits because a 32-bit one could wrap: 0xFFFFFFFF + 2 would become 1
    // and pass the check.
    if (lent == nullptr || addr < LENT_BASE || uint64_t{addr} + len > LENT_BASE + lent->size())
        return {};
    const uint32_t off = addr - LENT_BASE;
    // A zero length still allocates one byte, so an accepted empty area has a non-null pointer.
    std::shared_ptr<uint8_t[]> copy(new uint8_t[len ? len : 1]);
    if (len) std::memcpy(copy.get(), lent->data() + off, len);
    areas.push_back({copy, off, len});
    os2_area a;
    a.data = copy.get();
    a.size = len;
    a.keep = copy;
    return a;
}

// Copies go back in the order they were handed out, so where two overlap the later one wins.
void return_areas() {
    for (const auto& a : areas)
        if (a.size) std::memcpy(lent->data() + a.offset, a.copy.get(), a.size);
    areas.clear();
}

// With no area outstanding, size is left unset. The pointer holds only until the list is cleared,
// unless someone else shares the copy.
const uint8_t* last_area(uint32_t* size) {
    if (areas.empty()) return nullptr;
    *size = areas.back().size;
    return areas.back().copy.get();
}

namespace {

void make_big_buffers(int fd) {
    int size = 4 * 1024 * 1024;
    // Root may pass the system limits; others get what the limits allow.
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// A stream socket pair with big buffers: the library's end and the server's.
void big_socket_pair(int* client, int* peer) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    *client = sv[0];
    *peer = sv[1];
    make_big_buffers(*client);
    make_big_buffers(*peer);
}

}  // namespace

server_stream::server_stream(const uint8_t* data, size_t size) {
    big_socket_pair(&client_, &peer_);
    if (size > MAX_STREAM) size = MAX_STREAM;
    // Never block: what the buffers cannot take is cut off (the limit
    // above keeps that from happening with the buffers we asked for).
    fcntl(peer_, F_SETFL, fcntl(peer_, F_GETFL) | O_NONBLOCK);
    size_t off = 0;
    while (off < size) {
        ssize_t n = ::send(peer_, data + off, size - off, MSG_NOSIGNAL);
        // A full buffer ends the loop here too, as the socket is non-blocking.
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        off += static_cast<size_t>(n);
    }
    // The client reads the queued bytes and then end of stream, while its own writes still find an
    // open peer.
    shutdown(peer_, SHUT_WR);
}

server_stream::~server_stream() {
    if (client_ >= 0) ::close(client_);
    if (peer_ >= 0) ::close(peer_);
}

// Ownership passes to the caller; the -1 keeps the destructor from closing the descriptor, and a
// second call returns -1.
int server_stream::take_client_fd() {
    int fd = client_;
    client_ = -1;
    return fd;
}

cli_handle stream_cli(server_stream& stream) { return stream_cli(stream.take_client_fd()); }

// Fills in by hand the fields of a connected handle, so no connect is needed.
cli_handle stream_cli(int fd) {
    cli_handle cli = cli_initialise();
    if (!cli) std::abort();
    cli->fd = fd;
    cli->port = 445;
    cli->timeout_ms = 2000;
    struct in_addr lo {};
    lo.s_addr = htonl(INADDR_LOOPBACK);
    cli->dest_ip = lo;
    cli->desthost = "127.0.0.1";
    return cli;
}

// Each frame keeps its 4-byte header, whose first byte is not examined. A length beyond the input
// is clamped: 00 00 00 05 CC gives one 5-byte frame, header included. One to three bytes left at
// the end are dropped.
std::vector<std::vector<uint8_t>> split_frames(const uint8_t* data, size_t size) {
    std::vector<std::vector<uint8_t>> out;
    size_t off = 0;
    while (size - off >= 4) {
        size_t len = (size_t(data[off + 1]) << 16) | (size_t(data[off + 2]) << 8) | data[off + 3];
        size_t end = off + 4 + len;
        if (end > size) end = size;
        out.emplace_back(data + off, data + end);
        off = end;
    }
    return out;
}

reply_server::reply_server(std::vector<std::vector<uint8_t>> replies) : replies_(std::move(replies)) {
    big_socket_pair(&client_, &peer_);
    // Started last, since run() uses peer_ and the replies at once.
    thread_ = new std::thread([this] { run(); });
}

// The shutdown wakes a thread blocked in recv or send so that the join can finish. Closing peer_
// waits until after the join, or the thread could use a descriptor number that has been reused.
reply_server::~reply_server() {
    if (client_ >= 0) ::close(client_);
    if (peer_ >= 0) shutdown(peer_, SHUT_RDWR);
    join();
    if (peer_ >= 0) ::close(peer_);
}

int reply_server::take_client_fd() {
    int fd = client_;
    client_ = -1;
    return fd;
}

// Clearing the pointer makes a repeated call harmless.
void reply_server::join() {
    auto* t = static_cast<std::thread*>(thread_);
    if (t && t->joinable()) t->join();
    delete t;
    thread_ = nullptr;
}

namespace {

bool recv_all(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

bool send_all(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

}  // namespace

// Requests are read whole, and each one that expects an answer uses up the next reply, whatever it
// asked for.
void reply_server::run() {
    size_t next = 0;
    std::vector<uint8_t> req;
    for (;;) {
        uint8_t h[4];
        if (!recv_all(peer_, h, 4)) return;
        const size_t len = (size_t(h[1]) << 16) | (size_t(h[2]) << 8) | h[3];
        req.resize(len);
        if (len && !recv_all(peer_, req.data(), len)) return;
        // Transaction secondaries are never answered.
        if (len >= 36 && (req[4] == 0x26 || req[4] == 0x33)) continue;
        if (next >= replies_.size()) {
            shutdown(peer_, SHUT_WR);
            // Take what else comes until the library closes.
            while (::recv(peer_, req.data(), req.size() ? req.size() : 1, 0) > 0) {
            }
            return;
        }
        // The two bytes at offset 30 of the SMB header are the multiplex id, copied so that the
        // reply matches its request. Replies keep their 4-byte frame header and req does not,
        // hence the extra 4.
        std::vector<uint8_t>& r = replies_[next++];
        if (r.size() >= 4 + 32 && len >= 32) {
            r[4 + 30] = req[30];
            r[4 + 31] = req[31];
        }
        if (!send_all(peer_, r.data(), r.size())) return;
        ++answered_;
        // A frame cut short is the end of the stream: the library must see
        // the end, not wait for the rest.
        if (r.size() < 4 || r.size() - 4 < ((size_t(r[1]) << 16) | (size_t(r[2]) << 8) | r[3])) {
            // Marking the replies as used up sends the next answerable request into the draining
            // branch above, so nothing more is sent after the shutdown.
            next = replies_.size();
            shutdown(peer_, SHUT_WR);
        }
    }
}

}  // namespace fuzz

