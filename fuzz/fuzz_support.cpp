#include "fuzz/fuzz_support.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "daemon/log.h"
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
    debuglevel = -10;
    if (log_mutex == 0) DosCreateMutexSem(nullptr, &log_mutex, 0, false);
    wrp_init();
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

}  // namespace

server_stream::server_stream(const uint8_t* data, size_t size) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    client_ = sv[0];
    peer_ = sv[1];
    make_big_buffers(client_);
    make_big_buffers(peer_);
    if (size > MAX_STREAM) size = MAX_STREAM;
    // Never block: what the buffers cannot take is cut off (the limit
    // above keeps that from happening with the buffers we asked for).
    fcntl(peer_, F_SETFL, fcntl(peer_, F_GETFL) | O_NONBLOCK);
    size_t off = 0;
    while (off < size) {
        ssize_t n = ::send(peer_, data + off, size - off, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        off += static_cast<size_t>(n);
    }
    shutdown(peer_, SHUT_WR);
}

server_stream::~server_stream() {
    if (client_ >= 0) ::close(client_);
    if (peer_ >= 0) ::close(peer_);
}

int server_stream::take_client_fd() {
    int fd = client_;
    client_ = -1;
    return fd;
}

cli_handle stream_cli(server_stream& stream) {
    cli_handle cli = cli_initialise();
    if (!cli) std::abort();
    cli->fd = stream.take_client_fd();
    cli->port = 445;
    cli->timeout_ms = 2000;
    struct in_addr lo {};
    lo.s_addr = htonl(INADDR_LOOPBACK);
    cli->dest_ip = lo;
    cli->desthost = "127.0.0.1";
    return cli;
}

}  // namespace fuzz

