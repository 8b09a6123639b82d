// Named pipes over Unix SOCK_SEQPACKET sockets.
//
// A name that this process serves has one listener: the listening socket
// and the flock on "<socket path>.lock" that keeps a second process from
// serving the name too. The listener counts the live server instances of
// the name; the last one to close removes the socket file and gives the lock
// up. Each server instance accepts one client at a time; its connection is a
// shared object, so that a read or write in progress on one thread keeps its
// descriptor while another thread disconnects (shutdown wakes it, the close
// waits for the last user). A client open (DosOpen) is a handle of the same
// kind with a connection from the start.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "os2/os2_internal.h"

using os2_detail::process_key;
using os2_detail::unique_fd;

namespace {

// Instances of a name beyond this count are never allowed, whatever the
// caller asks: 255 stands for "unlimited" in the OS/2 API.
constexpr ULONG max_instances_unlimited = 255;

// Descriptors taken from one message; more are closed.
constexpr int max_rights = 8;

struct listener {
    std::string path;
    unique_fd sock;   // listening, non-blocking
    unique_fd lock;   // exclusive flock while the name is served
    dev_t dev = 0;    // the socket file as bound, to remove only our own
    ino_t ino = 0;
    ULONG instances = 0;
};

struct connection {
    explicit connection(int fd) : fd(fd) {}
    unique_fd fd;
};

struct pipe_object {
    bool server = false;
    std::shared_ptr<listener> lst;  // server instances
    unique_fd wake;                 // server instances: signalled by DosClose

    std::mutex mutex;  // guards everything below
    std::shared_ptr<connection> conn;
    unique_fd pending;              // descriptor of the last message read
    bool has_peer = false;          // server: conn came from peer
    process_key peer;
    bool connecting = false;
    bool closed = false;
};

os2_detail::handle_table<pipe_object>& pipes() {
    static os2_detail::handle_table<pipe_object> table(65535);
    return table;
}

// The listeners of the names this process serves, by socket path.
std::mutex names_mutex;
std::map<std::string, std::shared_ptr<listener>>& names() {
    static std::map<std::string, std::shared_ptr<listener>> map;
    return map;
}

bool fill_address(const std::string& path, sockaddr_un* addr) {
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    if (path.size() >= sizeof addr->sun_path) return false;
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Start serving `path`: lock, clear a stale socket file, bind and listen.
APIRET open_listener(const std::string& path, std::shared_ptr<listener>* out) {
    sockaddr_un addr{};
    if (!fill_address(path, &addr)) return OS2_ERROR_FILENAME_EXCED_RANGE;

    auto lst = std::make_shared<listener>();
    lst->path = path;
    std::string lock_path = path + ".lock";
    lst->lock.reset(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lst->lock)
        return errno == EMFILE || errno == ENFILE ? OS2_ERROR_TOO_MANY_OPEN_FILES
                                                  : OS2_ERROR_ACCESS_DENIED;
    while (flock(lst->lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        return errno == EWOULDBLOCK ? OS2_ERROR_PIPE_BUSY : OS2_ERROR_ACCESS_DENIED;
    }

    // We hold the lock, so a socket file here is left by a process that
    // served the name before and is gone.
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return OS2_ERROR_ACCESS_DENIED;
        if (unlink(path.c_str()) != 0 && errno != ENOENT) return OS2_ERROR_ACCESS_DENIED;
    }

    lst->sock.reset(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!lst->sock) return OS2_ERROR_TOO_MANY_OPEN_FILES;
    if (bind(lst->sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return OS2_ERROR_ACCESS_DENIED;
    chmod(path.c_str(), 0600);
    if (lstat(path.c_str(), &st) == 0) {
        lst->dev = st.st_dev;
        lst->ino = st.st_ino;
    }
    if (listen(lst->sock.get(), SOMAXCONN) != 0) {
        unlink(path.c_str());
        return OS2_ERROR_ACCESS_DENIED;
    }
    *out = std::move(lst);
    return OS2_NO_ERROR;
}

// The name has no instance left: stop serving it. Called under names_mutex.
void release_listener(const std::shared_ptr<listener>& lst) {
    names().erase(lst->path);
    struct stat st {};
    if (lstat(lst->path.c_str(), &st) == 0 && st.st_dev == lst->dev && st.st_ino == lst->ino)
        unlink(lst->path.c_str());
    // The listening descriptor closes with the last instance object; the
    // lock goes now, so that another process may serve the name at once.
    shutdown(lst->sock.get(), SHUT_RDWR);
    lst->lock.reset();
}

// Drop the client of `obj`. Called with obj->mutex held.
void disconnect_locked(pipe_object& obj) {
    if (obj.conn) {
        shutdown(obj.conn->fd.get(), SHUT_RDWR);
        obj.conn.reset();
    }
    obj.pending.reset();
    if (obj.has_peer) {
        obj.has_peer = false;
        os2_detail::shm_detach(obj.peer);
    }
}

bool peer_credentials(int fd, ucred* cred) {
    socklen_t len = sizeof *cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, cred, &len) == 0 && len == sizeof *cred;
}

bool trusted_uid(uid_t uid) { return uid == geteuid() || uid == 0; }

APIRET errno_to_pipe_error(int err) {
    switch (err) {
        case EPIPE:
        case ECONNRESET:
        case ENOTCONN:
        case ESHUTDOWN:
            return OS2_ERROR_BROKEN_PIPE;
        case EINTR:
            return OS2_ERROR_INTERRUPT;
        case EMSGSIZE:
        case EINVAL:
        case EFAULT:
            return OS2_ERROR_INVALID_PARAMETER;
        case ENOMEM:
        case ENOBUFS:
            return OS2_ERROR_NOT_ENOUGH_MEMORY;
        case EBADF:
        case ENOTSOCK:
            return OS2_ERROR_INVALID_HANDLE;
        default:
            return OS2_ERROR_BROKEN_PIPE;
    }
}

// The connection of `h` for one read or write.
APIRET connection_of(HFILE h, std::shared_ptr<pipe_object>* obj,
                     std::shared_ptr<connection>* conn) {
    *obj = pipes().find(h);
    if (!*obj) return OS2_ERROR_INVALID_HANDLE;
    std::lock_guard<std::mutex> lock((*obj)->mutex);
    if ((*obj)->closed) return OS2_ERROR_INVALID_HANDLE;
    *conn = (*obj)->conn;
    if (!*conn) return (*obj)->server ? OS2_ERROR_PIPE_NOT_CONNECTED : OS2_ERROR_BROKEN_PIPE;
    return OS2_NO_ERROR;
}

}  // namespace

namespace os2_detail {

process_key process_key_of(pid_t pid) {
    process_key key;
    key.pid = pid;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return key;
    // The command name may hold spaces and parentheses: count the fields
    // from the last ')'. The start time is field 22; the state (field 3)
    // follows the parenthesis.
    size_t pos = line.rfind(')');
    if (pos == std::string::npos) return key;
    const char* p = line.c_str() + pos + 1;
    for (int field = 3; field < 22; ++field) {
        while (*p == ' ') ++p;
        while (*p != ' ' && *p != '\0') ++p;
    }
    key.start_time = std::strtoull(p, nullptr, 10);
    return key;
}

bool pipe_client_process(HPIPE h, process_key* key) {
    auto obj = pipes().find(h);
    if (!obj || !obj->server) return false;
    std::lock_guard<std::mutex> lock(obj->mutex);
    if (obj->closed || !obj->has_peer) return false;
    *key = obj->peer;
    return true;
}

APIRET pipe_take_descriptor(HPIPE h, unique_fd* fd, process_key* key) {
    auto obj = pipes().find(h);
    if (!obj || !obj->server) return OS2_ERROR_INVALID_HANDLE;
    std::lock_guard<std::mutex> lock(obj->mutex);
    if (obj->closed) return OS2_ERROR_INVALID_HANDLE;
    if (!obj->has_peer) return OS2_ERROR_PIPE_NOT_CONNECTED;
    *fd = std::move(obj->pending);
    *key = obj->peer;
    return OS2_NO_ERROR;
}

}  // namespace os2_detail

APIRET DosCreateNPipe(const char* name, HPIPE* hpipe, ULONG /*openmode*/, ULONG /*pipemode*/,
                      ULONG instances, ULONG /*outbuf*/, ULONG /*inbuf*/, ULONG /*timeout*/) {
    if (name == nullptr || hpipe == nullptr || instances == 0 ||
        instances > max_instances_unlimited)
        return OS2_ERROR_INVALID_PARAMETER;
    *hpipe = 0;
    std::string path;
    if (APIRET rc = os2_detail::make_pipe_dirs(name, &path)) return rc;

    auto obj = std::make_shared<pipe_object>();
    obj->server = true;
    obj->wake.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!obj->wake) return OS2_ERROR_TOO_MANY_OPEN_FILES;

    std::lock_guard<std::mutex> lock(names_mutex);
    auto it = names().find(path);
    std::shared_ptr<listener> lst;
    if (it != names().end()) {
        lst = it->second;
        if (instances != max_instances_unlimited && lst->instances >= instances)
            return OS2_ERROR_PIPE_BUSY;
    } else {
        if (APIRET rc = open_listener(path, &lst)) return rc;
        names().emplace(path, lst);
    }
    obj->lst = lst;
    HPIPE h = pipes().insert(obj);
    if (h == 0) {
        if (lst->instances == 0) release_listener(lst);
        return OS2_ERROR_TOO_MANY_OPEN_FILES;
    }
    ++lst->instances;
    *hpipe = h;
    return OS2_NO_ERROR;
}

APIRET DosConnectNPipe(HPIPE hpipe) {
    auto obj = pipes().find(hpipe);
    if (!obj || !obj->server) return OS2_ERROR_INVALID_HANDLE;
    {
        std::lock_guard<std::mutex> lock(obj->mutex);
        if (obj->closed) return OS2_ERROR_INVALID_HANDLE;
        if (obj->conn) return OS2_NO_ERROR;
        if (obj->connecting) return OS2_ERROR_PIPE_BUSY;
        obj->connecting = true;
    }

    APIRET rc = OS2_NO_ERROR;
    for (;;) {
        pollfd fds[2] = {{obj->lst->sock.get(), POLLIN, 0}, {obj->wake.get(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            rc = errno == EINTR ? OS2_ERROR_INTERRUPT : OS2_ERROR_NOT_ENOUGH_MEMORY;
            break;
        }
        if (fds[1].revents != 0) {
            rc = OS2_ERROR_INVALID_HANDLE;
            break;
        }
        int fd = accept4(obj->lst->sock.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED ||
                errno == EPROTO || errno == EINTR)
                continue;
            if (errno == EMFILE || errno == ENFILE) {
                rc = OS2_ERROR_TOO_MANY_OPEN_FILES;
            } else if (errno == ENOMEM || errno == ENOBUFS) {
                rc = OS2_ERROR_NOT_ENOUGH_MEMORY;
            } else {
                // The listener was shut down (its last instance closed).
                rc = OS2_ERROR_BROKEN_PIPE;
            }
            break;
        }
        auto conn = std::make_shared<connection>(fd);
        ucred cred{};
        if (!peer_credentials(fd, &cred) || !trusted_uid(cred.uid)) continue;  // closes it

        process_key key;
        if (cred.pid > 0) {
            key = os2_detail::process_key_of(cred.pid);
        } else {
            // A peer in another pid namespace shows no pid: it gets a key
            // of its own, so that such peers never share blocks.
            static std::atomic<uint64_t> unknown{0};
            key.start_time = ++unknown;
        }
        std::lock_guard<std::mutex> lock(obj->mutex);
        if (obj->closed) {
            rc = OS2_ERROR_INVALID_HANDLE;
            break;
        }
        obj->conn = std::move(conn);
        obj->pending.reset();
        obj->peer = key;
        obj->has_peer = true;
        os2_detail::shm_attach(key);
        break;
    }
    std::lock_guard<std::mutex> lock(obj->mutex);
    obj->connecting = false;
    return rc;
}

APIRET DosDisConnectNPipe(HPIPE hpipe) {
    auto obj = pipes().find(hpipe);
    if (!obj || !obj->server) return OS2_ERROR_INVALID_HANDLE;
    std::lock_guard<std::mutex> lock(obj->mutex);
    if (obj->closed) return OS2_ERROR_INVALID_HANDLE;
    disconnect_locked(*obj);
    return OS2_NO_ERROR;
}

APIRET DosClose(HFILE h) {
    auto obj = pipes().remove(h);
    if (!obj) return OS2_ERROR_INVALID_HANDLE;
    {
        std::lock_guard<std::mutex> lock(obj->mutex);
        obj->closed = true;
        disconnect_locked(*obj);
    }
    if (obj->server) {
        uint64_t one = 1;
        ssize_t ignored = write(obj->wake.get(), &one, sizeof one);
        (void)ignored;
        std::lock_guard<std::mutex> lock(names_mutex);
        if (--obj->lst->instances == 0) release_listener(obj->lst);
    }
    return OS2_NO_ERROR;
}

APIRET DosOpen(const char* name, HFILE* h, ULONG* action, ULONG /*size*/, ULONG /*attr*/,
               ULONG /*openflag*/, ULONG /*openmode*/, PVOID /*eabuf*/) {
    if (name == nullptr || h == nullptr) return OS2_ERROR_INVALID_PARAMETER;
    *h = 0;
    std::string path = os2_pipe_path(name);
    if (path.empty()) return OS2_ERROR_PATH_NOT_FOUND;
    sockaddr_un addr{};
    if (!fill_address(path, &addr)) return OS2_ERROR_FILENAME_EXCED_RANGE;

    unique_fd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd) return OS2_ERROR_TOO_MANY_OPEN_FILES;
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        switch (errno) {
            case ENOTDIR:
                return OS2_ERROR_PATH_NOT_FOUND;
            case EACCES:
            case EPERM:
                return OS2_ERROR_ACCESS_DENIED;
            case EAGAIN:
                return OS2_ERROR_PIPE_BUSY;
            case EINTR:
                return OS2_ERROR_INTERRUPT;
            default:  // ENOENT, ECONNREFUSED (nobody listens), ...
                return OS2_ERROR_FILE_NOT_FOUND;
        }
    }
    ucred cred{};
    if (!peer_credentials(fd.get(), &cred) || !trusted_uid(cred.uid))
        return OS2_ERROR_ACCESS_DENIED;

    auto obj = std::make_shared<pipe_object>();
    obj->conn = std::make_shared<connection>(fd.release());
    HFILE handle = pipes().insert(obj);
    if (handle == 0) return OS2_ERROR_TOO_MANY_OPEN_FILES;
    *h = handle;
    if (action != nullptr) *action = 1;  // FILE_EXISTED
    return OS2_NO_ERROR;
}

APIRET DosRead(HFILE h, PVOID buf, ULONG len, ULONG* actual) {
    if (actual != nullptr) *actual = 0;
    if (actual == nullptr || (buf == nullptr && len != 0)) return OS2_ERROR_INVALID_PARAMETER;
    std::shared_ptr<pipe_object> obj;
    std::shared_ptr<connection> conn;
    if (APIRET rc = connection_of(h, &obj, &conn)) return rc;

    iovec iov{buf, len};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * max_rights)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = recvmsg(conn->fd.get(), &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno_to_pipe_error(errno);

    std::vector<unique_fd> fds;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        const unsigned char* data = CMSG_DATA(c);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, data + i * sizeof(int), sizeof fd);
            fds.emplace_back(fd);
        }
    }
    // Cut control data: some descriptors were lost, so none is trusted.
    if ((msg.msg_flags & MSG_CTRUNC) != 0) fds.clear();

    {
        std::lock_guard<std::mutex> lock(obj->mutex);
        if (obj->conn == conn) obj->pending = fds.empty() ? unique_fd() : std::move(fds.front());
    }
    *actual = static_cast<ULONG>(n);
    return (msg.msg_flags & MSG_TRUNC) != 0 ? OS2_ERROR_MORE_DATA : OS2_NO_ERROR;
}

APIRET DosWrite(HFILE h, const void* buf, ULONG len, ULONG* actual) {
    if (actual != nullptr) *actual = 0;
    if (actual == nullptr || (buf == nullptr && len != 0)) return OS2_ERROR_INVALID_PARAMETER;
    std::shared_ptr<pipe_object> obj;
    std::shared_ptr<connection> conn;
    if (APIRET rc = connection_of(h, &obj, &conn)) return rc;
    ssize_t n;
    // Linux raises no SIGPIPE for SOCK_SEQPACKET today; MSG_NOSIGNAL makes
    // sure of it.
    do {
        n = send(conn->fd.get(), buf, len, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno_to_pipe_error(errno);
    *actual = static_cast<ULONG>(n);
    return OS2_NO_ERROR;
}
