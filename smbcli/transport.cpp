/*
 * Moves SMB frames over a TCP socket under absolute deadlines, and opens that socket. cli_connect
 * tries the configured ports in order and stores the winning descriptor in the cli_state, where
 * the cli_transport_* functions use it until cli_close_link sets it to -1. Those functions wrap
 * loops that know only a descriptor and a deadline, and turn a failure into a closed link with the
 * reason in rw_error. The op_deadline in the cli_state caps the waits; cli_deadline_scope tightens
 * it for a stretch of work. A frame read in two steps needs cli_transport_read_header first, then
 * cli_transport_read_exact for the length it gave.
 */
#include "smbcli/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "smbcli/cli_state.h"
#include "smbcli/names.h"

namespace {

// Rounded up, so that a wait that times out has reached its deadline.
int remaining_ms(smb_clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - smb_clock::now());
    if (left.count() <= 0) return 0;
    // poll takes its wait as an int, so a far deadline such as time_point::max() is cut to the
    // largest one.
    if (left.count() > 0x7FFFFFFF) return 0x7FFFFFFF;
    return static_cast<int>(left.count());
}

// Wait until fd is ready for `events`; false on time-out (errno ETIMEDOUT)
// or error. A passed deadline is a time-out even when the socket is ready:
// a peer that keeps sending (frames for other requests, keep-alives) must
// not hold a caller past its deadline.
bool wait_fd(int fd, short events, smb_clock::time_point deadline) {
    for (;;) {
        if (smb_clock::now() >= deadline) {
            errno = ETIMEDOUT;
            return false;
        }
        struct pollfd p {};
        p.fd = fd;
        p.events = events;
        int ms = remaining_ms(deadline);
        int n = ::poll(&p, 1, ms);
        // Hang-up and error conditions also count as ready here; the caller's next socket call
        // then reports what happened.
        if (n > 0) return true;
        if (n == 0) {
            errno = ETIMEDOUT;
            return false;
        }
        // A signal only restarts the loop, and the wait is computed afresh from the deadline, so
        // repeated signals cannot stretch it.
        if (errno != EINTR) return false;
    }
}

}  // namespace

// Scopes nest: a later deadline than the current one is ignored, so an inner scope can shorten the
// time allowed by an outer one but not extend it.
cli_deadline_scope::cli_deadline_scope(cli_state* cli, smb_clock::time_point until)
    : cli_(cli), saved_(cli ? cli->op_deadline : smb_clock::time_point::max()) {
    if (cli_ && until < cli_->op_deadline) cli_->op_deadline = until;
}

cli_deadline_scope::~cli_deadline_scope() {
    // Puts back the value found on entry, which is right only if nested scopes end in reverse
    // order of their creation, as local variables do.
    if (cli_) cli_->op_deadline = saved_;
}

// Turns a relative time-out into a point in time, taking the earlier of now + ms and the
// operation's deadline. A null cli leaves just the time-out.
smb_clock::time_point cli_wait_deadline(const cli_state* cli, unsigned ms) {
    smb_clock::time_point own = deadline_after(ms);
    return cli && cli->op_deadline < own ? cli->op_deadline : own;
}

// The same cap as cli_wait_deadline, but as a duration for calls that take milliseconds. With ms =
// 5000 and 1200.3 ms left it gives 1201; with 8000 ms left it gives 5000; past the deadline it
// gives 0, which open_socket_out reports as a time-out.
unsigned cli_wait_ms(const cli_state* cli, unsigned ms) {
    if (!cli || cli->op_deadline == smb_clock::time_point::max()) return ms;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(cli->op_deadline - smb_clock::now());
    if (left.count() <= 0) return 0;
    return left.count() < ms ? static_cast<unsigned>(left.count()) : ms;
}

// Returns a connected, blocking descriptor that the caller owns, or -1 with errno telling why. The
// socket starts non-blocking so that connect returns at once and the wait can be bounded by
// timeout_ms.
int open_socket_out(const struct in_addr& ip, uint16_t port, unsigned timeout_ms) {
    if (timeout_ms == 0) {
        errno = ETIMEDOUT;
        return -1;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr = ip;
    int rc = ::connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa);
    // An interrupted connect carries on in the background just like one in progress, so both go on
    // to the wait below.
    if (rc != 0 && errno != EINPROGRESS && errno != EINTR) {
        // close may change errno, and cli_connect picks its status from it, so it is saved across
        // the call.
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    if (rc != 0) {
        if (!wait_fd(fd, POLLOUT, deadline_after(timeout_ms))) {
            int e = errno;
            ::close(fd);
            errno = e;
            return -1;
        }
        // Writability only says that the attempt has ended; SO_ERROR tells whether it succeeded.
        int err = 0;
        socklen_t elen = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0 || err != 0) {
            ::close(fd);
            errno = err ? err : ECONNREFUSED;
            return -1;
        }
    }
    int flags = ::fcntl(fd, F_GETFL);
    // Back to blocking mode. The send and receive loops do not depend on it, since they pass
    // MSG_DONTWAIT on each call.
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    return fd;
}

// The send and receive loops (cli_transport_sendv and this one) try the
// socket first and wait only when it has no room or no data: on a busy link
// the bytes are mostly there already, and the wait would cost a system call
// for nothing. The deadline is checked on every round all the same, so a
// peer that keeps the socket busy cannot hold a caller past it.
nbt_result read_exact(int fd, uint8_t* p, size_t n, smb_clock::time_point deadline) {
    // A count of 0 succeeds without looking at the deadline. On failure part of the bytes may
    // already be consumed, so the stream position is lost; the cli_transport_* callers therefore
    // close the link even after a mere time-out.
    while (n > 0) {
        if (smb_clock::now() >= deadline) return nbt_result::timeout;
        ssize_t r = ::recv(fd, p, n, MSG_DONTWAIT);
        if (r == 0) return nbt_result::eof;
        if (r < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return nbt_result::error;
            if (!wait_fd(fd, POLLIN, deadline))
                return errno == ETIMEDOUT ? nbt_result::timeout : nbt_result::error;
            continue;
        }
        p += r;
        n -= static_cast<size_t>(r);
    }
    return nbt_result::ok;
}

nbt_result nbt_read_header(int fd, smb_clock::time_point deadline, size_t max_len, uint8_t& type,
                           size_t& len) {
    // Skips keep-alives until another frame type arrives. They all share one deadline, so a stream
    // of them does not renew the wait.
    for (;;) {
        uint8_t h[4];
        nbt_result rc = read_exact(fd, h, 4, deadline);
        if (rc != nbt_result::ok) return rc;
        type = h[0];
        // Port 139 carries a 17-bit length (flags byte bit 0); port 445 a
        // 24-bit one. Read both as 24 bits; the limit rejects the rest.
        len = (static_cast<size_t>(h[1]) << 16) | (static_cast<size_t>(h[2]) << 8) | h[3];
        if (type == NBT_KEEPALIVE) {
            // Keep-alives carry nothing; one that claims a body is malformed.
            if (len != 0) return nbt_result::bad_frame;
            continue;
        }
        // Checked before anyone allocates or reads the body, so a length announced by the peer
        // cannot make nbt_read_frame allocate more than max_len.
        if (len > max_len) return nbt_result::bad_frame;
        return nbt_result::ok;
    }
}

nbt_result nbt_read_frame(int fd, smb_clock::time_point deadline, size_t max_len, uint8_t& type,
                          std::vector<uint8_t>& payload) {
    size_t len = 0;
    nbt_result rc = nbt_read_header(fd, deadline, max_len, type, len);
    if (rc != nbt_result::ok) return rc;
    payload.assign(len, 0);
    if (len == 0) return nbt_result::ok;
    return read_exact(fd, payload.data(), len, deadline);
}

// Can be called on a link already closed: the descriptor is not closed twice, but rw_error is
// overwritten with the new reason.
void cli_close_link(cli_state* cli, int why) {
    if (!cli) return;
    if (cli->fd >= 0) ::close(cli->fd);
    cli->fd = -1;
    cli->rw_error = why;
    // No reply can come any more.
    cli->outstanding.clear();
}

namespace {

// Why a failed receive ends the link.
int rw_error_of(nbt_result r) {
    switch (r) {
        case nbt_result::ok: return SMB_RW_OK;
        case nbt_result::timeout: return SMB_RW_TIMEOUT;
        case nbt_result::eof: return SMB_RW_EOF;
        case nbt_result::bad_frame: return SMB_RW_BAD_FRAME;
        case nbt_result::error: break;
    }
    return SMB_RW_READ_ERROR;
}

}  // namespace

bool cli_transport_send(cli_state* cli, const uint8_t* frame, size_t len) {
    struct iovec v {};
    v.iov_base = const_cast<uint8_t*>(frame);
    v.iov_len = len;
    return cli_transport_sendv(cli, &v, 1);
}

// Sends the pieces in order as one byte stream, without joining them in a buffer first. A failed
// send closes the link, because the peer may hold half a frame and nothing sent later would be
// read in step. A null or closed cli, or more than 8 pieces, is refused before anything is sent.
bool cli_transport_sendv(cli_state* cli, const struct iovec* iov, size_t n) {
    if (!cli || cli->fd < 0) return false;
    const smb_clock::time_point deadline = cli_wait_deadline(cli, cli->timeout_ms);
    // A private copy that can be advanced past what was sent.
    constexpr size_t MAX_PIECES = 8;
    if (n > MAX_PIECES) return false;
    struct iovec v[MAX_PIECES];
    size_t first = 0;
    for (size_t i = 0; i < n; ++i) v[i] = iov[i];
    for (;;) {
        while (first < n && v[first].iov_len == 0) ++first;
        if (first == n) return true;
        if (smb_clock::now() >= deadline) {
            cli_close_link(cli, SMB_RW_TIMEOUT);
            return false;
        }
        struct msghdr m {};
        m.msg_iov = v + first;
        m.msg_iovlen = n - first;
        ssize_t w = ::sendmsg(cli->fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0) {
            if (errno == EINTR) continue;
            if ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait_fd(cli->fd, POLLOUT, deadline)) {
                cli_close_link(cli, errno == ETIMEDOUT ? SMB_RW_TIMEOUT : SMB_RW_WRITE_ERROR);
                return false;
            }
            continue;
        }
        size_t done = static_cast<size_t>(w);
        // The kernel may take less than offered, ending inside a piece. With pieces of 4 and 100
        // bytes and 10 taken, the first is used up and the second moves on by 6, leaving 94 for
        // the next round.
        while (done > 0 && first < n) {
            size_t step = std::min(done, v[first].iov_len);
            v[first].iov_base = static_cast<uint8_t*>(v[first].iov_base) + step;
            v[first].iov_len -= step;
            done -= step;
            if (v[first].iov_len == 0) ++first;
        }
    }
}

// On success the next len bytes of the stream are the message body and must be read before another
// header is.
bool cli_transport_read_header(cli_state* cli, smb_clock::time_point deadline, size_t& len) {
    if (!cli || cli->fd < 0) return false;
    if (cli->op_deadline < deadline) deadline = cli->op_deadline;
    uint8_t type = 0;
    nbt_result r = nbt_read_header(cli->fd, deadline, SMB_MAX_FRAME, type, len);
    if (r != nbt_result::ok) {
        cli_close_link(cli, rw_error_of(r));
        return false;
    }
    if (type != NBT_SESSION_MESSAGE) {
        cli_close_link(cli, SMB_RW_BAD_FRAME);
        return false;
    }
    return true;
}

bool cli_transport_read_exact(cli_state* cli, smb_clock::time_point deadline, uint8_t* p,
                              size_t n) {
    if (!cli || cli->fd < 0) return false;
    if (cli->op_deadline < deadline) deadline = cli->op_deadline;
    nbt_result r = read_exact(cli->fd, p, n, deadline);
    if (r != nbt_result::ok) {
        cli_close_link(cli, rw_error_of(r));
        return false;
    }
    return true;
}

bool cli_transport_read_frame(cli_state* cli, smb_clock::time_point deadline, size_t max_len,
                              uint8_t& type, std::vector<uint8_t>& payload) {
    if (!cli || cli->fd < 0) return false;
    // Whatever the caller asked for, the operation's deadline comes first.
    if (cli->op_deadline < deadline) deadline = cli->op_deadline;
    nbt_result r = nbt_read_frame(cli->fd, deadline, max_len, type, payload);
    if (r != nbt_result::ok) {
        // A read that broke off leaves the buffer at full length, partly zero-filled; it is
        // emptied so that no partial frame is taken for a message.
        payload.clear();
        cli_close_link(cli, rw_error_of(r));
        return false;
    }
    return true;
}

// ---- Ports and the TCP connect ----

bool smbcli_parse_ports(const char* text, std::vector<smbcli_port>& out) {
    // Reads a list such as "445 139:nbt", split at blanks, tabs or commas, into ports in the order
    // given. One bad item empties the whole list and fails, as does a text with no items.
    out.clear();
    if (!text) return false;
    std::string s(text);
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == ',' || s[i] == '\t')) ++i;
        if (i >= s.size()) break;
        size_t j = i;
        while (j < s.size() && s[j] != ' ' && s[j] != ',' && s[j] != '\t') ++j;
        std::string item = s.substr(i, j - i);
        i = j;
        std::string num = item, kind;
        size_t colon = item.find(':');
        if (colon != std::string::npos) {
            num = item.substr(0, colon);
            kind = item.substr(colon + 1);
        }
        // At most five digits keeps strtoul far from overflow; values such as 70000 still pass
        // here and fall to the range check.
        if (num.empty() || num.size() > 5 || num.find_first_not_of("0123456789") != std::string::npos) {
            out.clear();
            return false;
        }
        unsigned long v = std::strtoul(num.c_str(), nullptr, 10);
        if (v == 0 || v > 65535) {
            out.clear();
            return false;
        }
        smbcli_port p;
        p.port = static_cast<uint16_t>(v);
        if (kind.empty()) {
            // Without a kind, or with nothing after the colon, only port 139 gets nbt framing.
            p.nbt = (v == 139);
        } else if (kind == "nbt") {
            p.nbt = true;
        } else if (kind == "direct") {
            p.nbt = false;
        } else {
            out.clear();
            return false;
        }
        out.push_back(p);
    }
    return !out.empty();
}

const std::vector<smbcli_port>& smbcli_default_ports() {
    // Built on the first call and kept for the life of the process, so later changes to
    // SMBCLI_PORTS have no effect. An unset or malformed value gives the built-in list.
    static const std::vector<smbcli_port> ports = [] {
        std::vector<smbcli_port> v;
        const char* env = std::getenv("SMBCLI_PORTS");
        if (env && smbcli_parse_ports(env, v)) return v;
        smbcli_parse_ports("445 139:nbt", v);
        return v;
    }();
    return ports;
}

NTSTATUS cli_connect(cli_state* cli, const char* host, struct in_addr* ip) {
    if (!cli || !host || !ip) return NT_STATUS_INVALID_PARAMETER;
    if (cli->fd >= 0) cli_close_link(cli, SMB_RW_OK);
    std::string h(host, strnlen(host, 255));
    cli->desthost = h;
    // The any-address stands for "not known yet": the name is resolved and the result is also
    // handed back through ip. Any other address is used as given, and host then only serves as the
    // name.
    if (ip->s_addr == htonl(INADDR_ANY)) {
        if (!resolve_name(h.c_str(), ip, 0x20)) return NT_STATUS_BAD_NETWORK_NAME;
    }
    cli->dest_ip = *ip;
    const std::vector<smbcli_port>& ports = cli->ports.empty() ? smbcli_default_ports() : cli->ports;
    int last_errno = ECONNREFUSED;
    for (const smbcli_port& p : ports) {
        // Every port gets the full connect time-out unless the operation's deadline is nearer;
        // once that has passed, the remaining ports fail at once with ETIMEDOUT.
        int fd = open_socket_out(*ip, p.port, cli_wait_ms(cli, cli->connect_timeout_ms));
        if (fd >= 0) {
            cli->fd = fd;
            cli->port = p.port;
            cli->nbt = p.nbt;
            cli->rw_error = SMB_RW_OK;
            return NT_STATUS_OK;
        }
        // The last port tried decides the status: if 445 is refused and 139 then times out, the
        // caller sees NT_STATUS_IO_TIMEOUT.
        last_errno = errno;
    }
    switch (last_errno) {
        case ETIMEDOUT: return NT_STATUS_IO_TIMEOUT;
        case EHOSTUNREACH:
        case ENETUNREACH: return NT_STATUS_HOST_UNREACHABLE;
        default: return NT_STATUS_CONNECTION_REFUSED;
    }
}
