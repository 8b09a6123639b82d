/*
 * Speaks the daemon's pipe protocol from the test's side and runs the daemon it speaks to. A test
 * starts the process, waits until its socket listens, connects, lends a shared memfd block and
 * then exchanges fixed-size records over SOCK_SEQPACKET. Bulk data, such as the entries of a
 * listing, travels through the lent block, while the socket carries headers, responses and
 * acknowledgements. Block, client and process each own their descriptor, mapping or child and
 * release it in the destructor. Failures come back as null, false or a status rather than as
 * exceptions of this code's own.
 */
#include "tests/testclient/test_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "os2/os2.h"

extern char** environ;

namespace rovad_test {

namespace {

using clock_type = std::chrono::steady_clock;

// Rounds down to whole milliseconds and never goes below 0, so 0.9 ms left already counts as
// expired. The polling loops below test for exactly 0.
int remaining_ms(clock_type::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Takes the raw status from waitpid. At most one of the two flags gets set; an exit with code 3
// gives exited and code 3, a death by SIGKILL gives signaled and signal 9.
exit_status decode_status(int status) {
    exit_status st;
    if (WIFEXITED(status)) {
        st.exited = true;
        st.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        st.signaled = true;
        st.signal = WTERMSIG(status);
    }
    return st;
}

}  // namespace

std::string daemon_pipe_path(const std::string& root) {
    return root.empty() ? os2_pipe_path(pipe_name) : os2_pipe_path_in(root, pipe_name);
}

const char* to_string(io_status s) {
    switch (s) {
        case io_status::ok:
            return "ok";
        case io_status::closed:
            return "pipe closed";
        case io_status::timeout:
            return "timed out";
        case io_status::error:
            return "error";
    }
    // Reached only by a value outside the enumeration. The switch has no default, so a compiler
    // can warn when a new enumerator lacks its case.
    return "?";
}

// shared_block -------------------------------------------------------------

std::unique_ptr<shared_block> shared_block::create(size_t size, uint32_t base, bool seal) {
    if (size == 0) return nullptr;
    // Without MFD_ALLOW_SEALING the kernel refuses F_ADD_SEALS later on. MFD_CLOEXEC keeps the
    // descriptor out of spawned programs, so a daemon gets it only through SCM_RIGHTS.
    int fd = memfd_create("rovad-block", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return nullptr;
    if (ftruncate(fd, static_cast<off_t>(size)) != 0 ||
        (seal && fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK) != 0)) {
        ::close(fd);
        return nullptr;
    }
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        ::close(fd);
        return nullptr;
    }
    // The constructor is private, which rules out std::make_unique. From here on the block owns
    // both the mapping and the descriptor.
    std::unique_ptr<shared_block> block(new shared_block());
    block->data_ = static_cast<uint8_t*>(p);
    block->size_ = size;
    block->base_ = base;
    block->fd_ = fd;
    return block;
}

shared_block::~shared_block() {
    if (data_ != nullptr) munmap(data_, size_);
    if (fd_ >= 0) ::close(fd_);
}

// The length is compared with what is left behind the offset, so no sum can overflow. With base
// 0x10000 and size 0x100, address 0x100F0 has offset 0xF0 and 0x10 bytes left: len 0x10 fits, len
// 0x11 gives null.
uint8_t* shared_block::at(uint32_t addr, size_t len) const {
    if (addr < base_) return nullptr;
    uint64_t off = addr - base_;
    if (off > size_ || len > size_ - off) return nullptr;
    return data_ + off;
}

// pipe_client --------------------------------------------------------------

pipe_client::~pipe_client() { close(); }

pipe_client::pipe_client(pipe_client&& other) noexcept
    : fd_(other.fd_), timeout_ms_(other.timeout_ms_) {
    // The moved-from client must forget the descriptor, or its destructor would close the one now
    // owned here.
    other.fd_ = -1;
}

pipe_client& pipe_client::operator=(pipe_client&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.fd_;
        timeout_ms_ = other.timeout_ms_;
        other.fd_ = -1;
    }
    return *this;
}

// Any earlier connection is closed first, so after a failure the client is closed and not still on
// the old socket.
bool pipe_client::open(const std::string& path_in) {
    close();
    std::string path = path_in.empty() ? daemon_pipe_path() : path_in;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating NUL has to fit too. On Linux sun_path holds 108 bytes, so a path of 107
    // passes and one of 108 is refused.
    if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

void pipe_client::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool pipe_client::send_raw(const void* data, size_t len, const std::vector<int>& fds) {
    if (fd_ < 0) return false;
    iovec iov{const_cast<void*>(data), len};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    std::vector<char> control;
    if (!fds.empty()) {
        // CMSG_SPACE counts the padding behind the data and sizes the buffer; CMSG_LEN below
        // leaves it out. For one descriptor on 64-bit Linux that is 24 bytes against 20.
        control.assign(CMSG_SPACE(sizeof(int) * fds.size()), 0);
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    ssize_t n;
    do {
        // MSG_NOSIGNAL turns a vanished peer into EPIPE; a plain send would raise SIGPIPE and end
        // the whole test program.
        n = sendmsg(fd_, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n >= 0 && static_cast<size_t>(n) == len;
}

io_status pipe_client::recv_raw(std::vector<uint8_t>* out, size_t max) {
    out->clear();
    if (fd_ < 0) return io_status::error;
    pollfd p{fd_, POLLIN, 0};
    int r;
    do {
        // An interrupted poll starts again with the full time-out, so signals can stretch the
        // wait. A hang-up also wakes the poll and is then told apart by recv.
        r = poll(&p, 1, timeout_ms_);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return io_status::error;
    if (r == 0) return io_status::timeout;
    // A message longer than max is cut by the kernel and its tail is lost, yet the status is still
    // ok. Callers that care about the size must pass a max above what they expect.
    out->resize(max);
    ssize_t n;
    do {
        n = recv(fd_, out->data(), max, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        out->clear();
        return errno == ECONNRESET || errno == EPIPE ? io_status::closed : io_status::error;
    }
    out->resize(static_cast<size_t>(n));
    // SOCK_SEQPACKET: 0 is the end of the peer (the daemon sends no empty
    // messages).
    return n == 0 ? io_status::closed : io_status::ok;
}

exchange pipe_client::receive_response() {
    exchange ex;
    std::vector<uint8_t> msg;
    ex.status = recv_raw(&msg);
    ex.bytes = msg.size();
    if (ex.status != io_status::ok) return ex;
    // Only the exact size is copied into the response. For any other size the record stays zeroed
    // and bytes tells how much arrived.
    if (msg.size() != sizeof(pipe_response)) {
        ex.status = io_status::error;
        return ex;
    }
    std::memcpy(&ex.response, msg.data(), sizeof ex.response);
    return ex;
}

exchange pipe_client::request(const pipe_request& rq) {
    // Every failed send is reported as closed, whatever errno says, and so is a request on a
    // client that was never opened.
    if (!send_raw(&rq, sizeof rq)) {
        exchange ex;
        ex.status = io_status::closed;
        return ex;
    }
    return receive_response();
}

exchange pipe_client::request(uint32_t code, uint32_t param, int32_t paramlen, int32_t len) {
    return request(pipe_request{code, param, paramlen, len});
}

exchange pipe_client::hello() { return request(RQ_HELLO, 1, 0, 0); }

exchange pipe_client::lend(const shared_block& block, bool with_descriptor) {
    return lend_at(block.base(), with_descriptor ? block.fd() : -1);
}

// The kernel puts its own reference to the descriptor into the message, so the caller still owns
// fd and closes it as before.
exchange pipe_client::lend_at(uint32_t base, int fd) {
    pipe_request rq{RQ_MAP_SHARED_MEMORY, base, 0, 0};
    std::vector<int> fds;
    if (fd >= 0) fds.push_back(fd);
    if (!send_raw(&rq, sizeof rq, fds)) {
        exchange ex;
        ex.status = io_status::closed;
        return ex;
    }
    return receive_response();
}

listing pipe_client::list(const shared_block& block, uint32_t addr, int32_t paramlen, int32_t len,
                          const ack_hook& ack, unsigned max_batches) {
    listing out;
    exchange ex = request(RQ_LIST, addr, paramlen, len);
    // The entry buffer is what len leaves behind the parameters: paramlen 1804 and len 4694 give
    // 2890 bytes, room for ten entries of 289. A len not above paramlen gives 0, not a wrapped
    // difference.
    uint32_t capacity = len > paramlen ? static_cast<uint32_t>(len - paramlen) : 0;
    const uint8_t* buffer =
        paramlen >= 0 ? block.at(addr + static_cast<uint32_t>(paramlen), capacity) : nullptr;

    // The length comes from the daemon, so it is checked before anything is read. A bad batch adds
    // no entries and sets malformed, but the exchange goes on to its end. Entries are copied with
    // memcpy because at 289 bytes apart they are not aligned.
    auto take = [&](uint32_t length) {
        if (length % sizeof(remote_fileinfo) != 0 || length > capacity || buffer == nullptr) {
            out.malformed = true;
            return;
        }
        for (uint32_t off = 0; off < length; off += sizeof(remote_fileinfo)) {
            remote_fileinfo e;
            std::memcpy(&e, buffer + off, sizeof e);
            out.entries.push_back(e);
        }
    };

    unsigned batch = 0;
    while (ex.ok() && ex.response.rc == ERROR_MORE_DATA) {
        // With max_batches 2, two interim responses are answered and the third ends the call
        // unacknowledged. The entries gathered so far stay in the result.
        if (batch >= max_batches) {
            out.status = io_status::error;
            return out;
        }
        out.interim_lengths.push_back(ex.response.length);
        // Each batch starts at the same place in the buffer, so its entries must be copied out
        // before the acknowledgement allows the next one.
        take(ex.response.length);
        std::vector<uint8_t> reply = ack ? ack(batch, ex.response) : std::vector<uint8_t>(16, 0);
        ++batch;
        if (!send_raw(reply.data(), reply.size())) {
            out.status = io_status::closed;
            return out;
        }
        ex = receive_response();
    }
    out.status = ex.status;
    // On a failed receive the batches taken so far are kept and final_response stays zeroed. After
    // a good one the last length is taken whatever its rc says.
    if (!ex.ok()) return out;
    out.final_response = ex.response;
    take(ex.response.length);
    return out;
}

connection_params make_connection_params(const std::string& server, const std::string& share,
                                         const std::string& user, const std::string& password,
                                         const std::string& workgroup, const std::string& master,
                                         int32_t mastertype) {
    connection_params p{};
    set_field_text(p.server, server);
    set_field_text(p.share, share);
    set_field_text(p.user, user);
    set_field_text(p.password, password);
    set_field_text(p.workgroup, workgroup);
    set_field_text(p.master, master);
    p.mastertype = mastertype;
    return p;
}

bool put_list_area(const shared_block& block, uint32_t addr, const connection_params& params,
                   const std::string& path, uint32_t data_size, int32_t* paramlen, int32_t* len) {
    constexpr uint32_t params_size = LIST_PATH_OFFSET + CCHMAXPATH;
    // The sum is made in 64 bits. In 32 bits a huge data_size would wrap to a small number and
    // pass the bounds check.
    uint8_t* area = block.at(addr, uint64_t{params_size} + data_size);
    if (area == nullptr) return false;
    std::memcpy(area, &params, sizeof params);
    char field[CCHMAXPATH];
    // The whole field is cleared and copied, so a longer path from an earlier request in the same
    // block leaves no bytes behind.
    std::memset(field, 0, sizeof field);
    set_field_text(field, path);
    std::memcpy(area + LIST_PATH_OFFSET, field, sizeof field);
    *paramlen = static_cast<int32_t>(params_size);
    *len = static_cast<int32_t>(params_size + data_size);
    return true;
}

// daemon_process -----------------------------------------------------------

bool socket_listening(const std::string& path) {
    std::ifstream in("/proc/net/unix");
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string num, refs, proto, flags, type, state, inode, p;
        // A line like "0000: 00000002 00000000 00010000 0005 01 4711 /tmp/p" yields flags
        // 00010000, the listening bit. The path is read as the rest of the line because it may
        // contain blanks; unnamed sockets have none and are skipped.
        if (!(fields >> num >> refs >> proto >> flags >> type >> state >> inode)) continue;
        std::getline(fields, p);
        size_t start = p.find_first_not_of(' ');
        if (start == std::string::npos) continue;
        p = p.substr(start);
        // __SO_ACCEPTCON marks a listening socket.
        if (p == path && (std::strtoul(flags.c_str(), nullptr, 16) & 0x10000u) != 0) return true;
    }
    return false;
}

daemon_process::~daemon_process() {
    // Once status_ is set the process has been reaped and its number may belong to another one, so
    // no signal may be sent to it.
    if (pid_ > 0 && !status_) stop(2000);
    if (!dir_.empty() && std::getenv("ROVAD_KEEP_TEST_DIRS") == nullptr) {
        std::error_code ec;
        // With the error code, a failed removal is ignored; the other overload would throw out of
        // a destructor.
        std::filesystem::remove_all(dir_, ec);
    }
}

bool daemon_process::make_dir() {
    // /tmp keeps the socket path short enough for sun_path.
    char tmpl[] = "/tmp/rovad-test-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    dir_ = tmpl;
    // This only names the pipe root; the directory itself is not created here.
    root_ = dir_ + "/pipes";
    stdout_path_ = dir_ + "/stdout.txt";
    stderr_path_ = dir_ + "/stderr.txt";
    return true;
}

bool daemon_process::start(const std::string& binary, const std::vector<std::string>& args,
                           bool wait, int timeout_ms,
                           const std::map<std::string, std::string>& env) {
    // One object runs one process: pid_ keeps its value after the exit, so a second start is
    // refused.
    if (pid_ > 0 || !make_dir()) return false;

    std::vector<std::string> argv_s{binary};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::map<std::string, std::string> env_map;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string kv = *e;
        size_t eq = kv.find('=');
        if (eq != std::string::npos) env_map[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // Set after the inherited variables so that it replaces theirs, and before env so that the
    // caller has the last word. A caller who changes the root here does not change pipe_path().
    env_map["OS2_PIPE_ROOT"] = root_;
    for (const auto& kv : env) env_map[kv.first] = kv.second;
    std::vector<std::string> env_s;
    for (const auto& kv : env_map) env_s.push_back(kv.first + "=" + kv.second);

    std::vector<char*> argv, envp;
    // The pointers refer into argv_s and env_s, which therefore must be complete by now and must
    // outlive the spawn.
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, stdout_path_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    pid_ = pid;
    status_.reset();
    // When the wait fails the child stays with this object, so its output can still be read and
    // the destructor still stops it.
    return wait ? wait_ready(timeout_ms) : true;
}

bool daemon_process::running() {
    if (pid_ <= 0 || status_) return false;
    int status = 0;
    // Finding the child ended also reaps it, which works only once. The status is stored for
    // wait_exit and stop, and later calls return before reaching waitpid.
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        status_ = decode_status(status);
        return false;
    }
    return true;
}

bool daemon_process::wait_ready(int timeout_ms) {
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    std::string path = pipe_path();
    // Without /proc/net/unix the only test left is a connection, which the
    // daemon sees as a client that leaves at once.
    bool probe_by_connect = !std::ifstream("/proc/net/unix");
    for (;;) {
        // Checked on every round so that a daemon dying at startup ends the wait at once. The
        // deadline comes after the probe, so even a time-out of 0 probes once.
        if (!running()) return false;
        if (probe_by_connect ? pipe_client().open(path) : socket_listening(path)) return true;
        if (remaining_ms(deadline) == 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::optional<exit_status> daemon_process::wait_exit(int timeout_ms) {
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // An empty result means still running at the deadline, or never started.
        if (!running()) return status_;
        if (remaining_ms(deadline) == 0) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

exit_status daemon_process::stop(int grace_ms) {
    if (pid_ <= 0) return {};
    if (running()) {
        kill(pid_, SIGTERM);
        if (!wait_exit(grace_ms)) {
            kill(pid_, SIGKILL);
            int status = 0;
            // SIGKILL cannot be caught, so this wait may block without a limit of its own; it is
            // repeated only when a signal interrupts it.
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            status_ = decode_status(status);
        }
    }
    return status_ ? *status_ : exit_status{};
}

std::string daemon_process::read_stdout() const { return read_file(stdout_path_); }
std::string daemon_process::read_stderr() const { return read_file(stderr_path_); }

pipe_client daemon_process::connect(int timeout_ms) const {
    pipe_client c;
    c.set_timeout_ms(timeout_ms);
    c.open(pipe_path());
    return c;
}

}  // namespace rovad_test
