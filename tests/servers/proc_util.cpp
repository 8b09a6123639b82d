/*
 * Provides tests with temporary files, leased TCP ports, child processes and lookups in /proc. A
 * port lease is a file lock in a shared directory, held for as long as its descriptor stays open.
 * A server runs in its own session with a unique tag in its environment; stopping it scans /proc
 * for the group, the session, the tag or a command-line marker, and a watchdog shell does similar
 * work if the test process dies first. The socket lookups tie a TCP port to a process through the
 * socket's inode number.
 */
#include "tests/servers/proc_util.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace rovad_test {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- files

temp_dir::temp_dir(const std::string& prefix) {
    // An empty TMPDIR counts as unset. mkdtemp overwrites the X characters in place, so it gets a
    // writable, null-terminated copy.
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp " + tmpl + ": " + strerror(errno));
    path_ = buf.data();
    // Server processes switch to other users; let them reach their files.
    chmod(path_.c_str(), 0755);
}

temp_dir::~temp_dir() {
    if (!keep_) remove_tree(path_);
}

// Errors end up in ec and are dropped, so a missing path is no failure and temp_dir's destructor
// does not throw on one.
void remove_tree(const std::string& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

// An existing directory is accepted. The mode is applied to the last component only; parents
// created on the way keep the default.
void make_dirs(const std::string& path, unsigned mode) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) throw std::runtime_error("mkdir " + path + ": " + ec.message());
    chmod(path.c_str(), mode);
}

void write_file(const std::string& path, const std::string& content, unsigned mode) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out << content;
    // Closing flushes the buffer, so an error that appears only then, such as a full disk, is
    // caught by the test after it.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path);
    chmod(path.c_str(), mode);
}

// A file that cannot be opened reads as empty, which read_proc_info takes to mean that the process
// is gone.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The mark comes on top of the limit: ten bytes with max_bytes 4 give "..." and the last four,
// seven characters.
std::string file_tail(const std::string& path, size_t max_bytes) {
    std::string all = read_file(path);
    if (all.size() > max_bytes) all = "..." + all.substr(all.size() - max_bytes);
    return all;
}

// ---------------------------------------------------------------- ports

namespace {

sockaddr_in loopback_address(uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
}

// SO_REUSEADDR keeps old connections in TIME_WAIT from making a port look taken; a listening
// socket still does. The socket is closed at once, so the result holds only for that moment.
bool can_bind(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa = loopback_address(port);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(fd);
    return ok;
}

// The directory is shared by all users of the machine, and the sticky bit stops them from deleting
// each other's lock files. A failing mkdir is the normal case once it exists.
std::string port_lock_dir() {
    std::string dir = "/tmp/rovad-test-ports";
    if (mkdir(dir.c_str(), 01777) == 0) chmod(dir.c_str(), 01777);  // past the umask
    return dir;
}

}  // namespace

// Draws random ports below 32768, where Linux by default starts the range for outgoing
// connections, so such a connection is unlikely to take a leased port.
port_lease::port_lease() {
    static thread_local std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(getpid()));
    std::uniform_int_distribution<int> dist(20000, 32767);
    const std::string dir = port_lock_dir();
    for (int attempt = 0; attempt < 500; ++attempt) {
        uint16_t p = static_cast<uint16_t>(dist(rng));
        std::string lock = dir + "/" + std::to_string(p);
        // The lock marks a port as taken, not the file, which stays behind after release.
        // Close-on-exec matters: a started server that inherited the descriptor would keep the
        // lock after the lease ends.
        int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) continue;
        // Locks from separate open() calls conflict even within one process, so two leases in the
        // same test also get different ports.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            close(fd);
            continue;
        }
        if (!can_bind(p) || tcp_port_accepts(p)) {
            close(fd);
            continue;
        }
        port_ = p;
        lock_fd_ = fd;
        return;
    }
    throw std::runtime_error("no free TCP port on 127.0.0.1");
}

port_lease::~port_lease() { release(); }

// Closing the descriptor drops the lock. Repeated calls and moved-from leases are harmless because
// lock_fd_ is then -1.
void port_lease::release() {
    if (lock_fd_ >= 0) close(lock_fd_);
    lock_fd_ = -1;
    port_ = 0;
}

// The source is emptied so that only one object closes the descriptor.
port_lease::port_lease(port_lease&& other) noexcept
    : port_(other.port_), lock_fd_(other.lock_fd_) {
    other.port_ = 0;
    other.lock_fd_ = -1;
}

port_lease& port_lease::operator=(port_lease&& other) noexcept {
    // Without this test a self-assignment would release the lease and then copy the cleared
    // values.
    if (this != &other) {
        release();
        port_ = other.port_;
        lock_fd_ = other.lock_fd_;
        other.port_ = 0;
        other.lock_fd_ = -1;
    }
    return *this;
}

// Blocks until the lock is free, retrying when a signal interrupts the wait. The destructor
// unlocks by closing.
file_lock::file_lock(const std::string& path) {
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) throw std::runtime_error("cannot open lock file " + path + ": " + strerror(errno));
    while (flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
            close(fd_);
            throw std::runtime_error("cannot lock " + path + ": " + strerror(errno));
        }
    }
}

file_lock::~file_lock() { close(fd_); }

bool tcp_port_accepts(uint16_t port) {
    int fd = connect_loopback(port, 0);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// ---------------------------------------------------------------- processes

bool read_proc_info(pid_t pid, proc_info* out) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) return false;
    // pid (comm) state ppid pgrp session ... field 22 starttime
    size_t open = stat.find('(');
    // The command name may itself hold spaces and parentheses, so it runs from the first "(" to
    // the last ")": "12 (a) b) S 1" gives "a) b". Splitting the whole line on blanks would shift
    // the fields.
    size_t close_paren = stat.rfind(')');
    if (open == std::string::npos || close_paren == std::string::npos || close_paren < open)
        return false;
    proc_info info;
    info.pid = pid;
    info.comm = stat.substr(open + 1, close_paren - open - 1);
    std::istringstream rest(stat.substr(close_paren + 1));
    std::vector<std::string> f;
    std::string tok;
    while (rest >> tok) f.push_back(tok);
    // f[0] = state (field 3), f[1] = ppid, f[2] = pgrp, f[3] = session,
    // f[19] = starttime (field 22)
    if (f.size() < 20) return false;
    info.state = f[0].empty() ? '?' : f[0][0];
    info.ppid = static_cast<pid_t>(std::atoi(f[1].c_str()));
    info.pgid = static_cast<pid_t>(std::atoi(f[2].c_str()));
    info.sid = static_cast<pid_t>(std::atoi(f[3].c_str()));
    // Counted in clock ticks since boot; together with the pid it tells a process from a later one
    // that reuses the number.
    info.start_time = std::strtoull(f[19].c_str(), nullptr, 10);
    *out = info;
    return true;
}

// The result is no atomic snapshot: a process that ends between the directory read and the read of
// its stat file is left out.
std::vector<proc_info> all_processes() {
    std::vector<proc_info> result;
    DIR* d = opendir("/proc");
    if (!d) return result;
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        // Keeps purely numeric names: "42" is consumed to its end, while "self" stops at the first
        // letter.
        if (!end || *end != '\0' || pid <= 0) continue;
        proc_info info;
        if (read_proc_info(static_cast<pid_t>(pid), &info)) result.push_back(info);
    }
    closedir(d);
    return result;
}

namespace {

// A zombie stays in /proc until it is reaped and no signal removes it, so counting it would keep
// stop() waiting for nothing.
bool is_live(const proc_info& p) { return p.state != 'Z' && p.state != 'X'; }

// The session is compared too, which catches a job-control child: with pgid 500, a process in
// group 600 of session 500 matches. Zero or a negative id matches nothing.
bool in_group(const proc_info& p, pid_t pgid) { return pgid > 0 && (p.pgid == pgid || p.sid == pgid); }

// Whether `p` (not this process) carries ROVAD_TEST_SERVER_TAG=`tag` in its
// environment or `marker` in its command line.
bool is_tagged(const proc_info& p, const std::string& tag, const std::string& marker) {
    // The test's own command line could contain the marker, and stop() sends signals to whatever
    // matches.
    if (p.pid == getpid()) return false;
    const std::string base = "/proc/" + std::to_string(p.pid);
    if (!tag.empty()) {
        const std::string want = "ROVAD_TEST_SERVER_TAG=" + tag;
        std::string env = read_file(base + "/environ");
        // Entries are separated by null bytes and compared whole, so tag "7-1-9" does not match a
        // process tagged "7-1-95".
        size_t pos = 0;
        while (pos < env.size()) {
            size_t end = env.find('\0', pos);
            if (end == std::string::npos) end = env.size();
            if (env.compare(pos, end - pos, want) == 0) return true;
            pos = end + 1;
        }
    }
    // An empty marker would be found in every command line, hence the check. Arguments are
    // separated by null bytes here, so a marker with a space matches only inside a single
    // argument.
    return !marker.empty() && read_file(base + "/cmdline").find(marker) != std::string::npos;
}

// The environment for a child: this process's, with `extra` set over
// variables of the same name.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string s = *e;
        auto eq = s.find('=');
        // Inherited variables that extra replaces are left out, since with duplicates getenv would
        // normally find the inherited one first.
        if (extra.count(eq == std::string::npos ? s : s.substr(0, eq))) continue;
        env.push_back(std::move(s));
    }
    for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
    return env;
}

// exec-style pointers into `strings`, null-terminated; valid while
// `strings` is neither changed nor destroyed.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

std::vector<pid_t> group_members(pid_t pgid) {
    std::vector<pid_t> result;
    if (pgid <= 0) return result;
    for (const auto& p : all_processes())
        if (is_live(p) && in_group(p, pgid)) result.push_back(p.pid);
    return result;
}

std::vector<pid_t> tagged_processes(const std::string& tag, const std::string& marker) {
    std::vector<pid_t> result;
    for (const auto& p : all_processes())
        if (is_live(p) && is_tagged(p, tag, marker)) result.push_back(p.pid);
    return result;
}

// One pass over /proc: stop() asks for this every few milliseconds.
std::vector<pid_t> process_group::members() const {
    std::vector<pid_t> m;
    for (const auto& p : all_processes())
        if (is_live(p) && (in_group(p, pid_) || is_tagged(p, tag_, marker_))) m.push_back(p.pid);
    return m;
}

// Returns as soon as the child is forked. A command that cannot be executed is not reported here:
// the child writes "exec failed" to the log and exits with 127.
process_group::process_group(const std::vector<std::string>& argv, const std::string& log_path,
                             const std::map<std::string, std::string>& extra_env, const std::string& marker,
                             bool stdin_pipe)
    : marker_(marker) {
    if (argv.empty()) throw std::invalid_argument("process_group: empty argv");
    static std::atomic<unsigned> counter{0};
    // The pid separates test processes running at once, the counter separates servers within one,
    // and the random number covers a pid that is reused later.
    tag_ = std::to_string(getpid()) + "-" + std::to_string(++counter) + "-" +
           std::to_string(std::random_device{}());
    // Everything the child needs is prepared before fork: the child of a
    // threaded process may only make async-signal-safe calls.
    std::map<std::string, std::string> env = extra_env;
    env["ROVAD_TEST_SERVER_TAG"] = tag_;
    std::vector<std::string> env_strings = child_environment(env);
    std::vector<char*> envp = c_strings(env_strings);
    std::vector<std::string> args = argv;
    std::vector<char*> cargv = c_strings(args);

    int logfd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (logfd < 0) throw std::runtime_error("cannot open " + log_path + ": " + strerror(errno));
    // nullfd becomes the child's stdin, whether /dev/null or the read end of a pipe. holdfd is the
    // write end, kept open here so that the child sees no EOF before stop().
    int nullfd = -1;
    int holdfd = -1;
    if (stdin_pipe) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) == 0) {
            nullfd = p[0];
            holdfd = p[1];
        }
    } else {
        nullfd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    if (nullfd < 0) {
        close(logfd);
        throw std::runtime_error("cannot open the child's stdin");
    }

    pid_t pid = fork();
    if (pid < 0) {
        int err = errno;
        close(logfd);
        close(nullfd);
        if (holdfd >= 0) close(holdfd);
        throw std::runtime_error(std::string("fork: ") + strerror(err));
    }
    if (pid == 0) {
        // Makes the child leader of a new session and group whose id is its pid, so stop() can
        // signal -pid_ without touching the test's own group.
        setsid();
        // dup2 does not copy the close-on-exec flag, so descriptors 0 to 2 survive the exec while
        // the originals do not.
        dup2(nullfd, 0);
        dup2(logfd, 1);
        dup2(logfd, 2);
        // Reset signal dispositions and mask inherited from the test.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // An ignored signal stays ignored across exec, so a test that ignores SIGPIPE would
        // otherwise pass that on to the server.
        signal(SIGPIPE, SIG_DFL);
        // Must follow the dup2 calls, as it closes the originals along with whatever the test had
        // opened without close-on-exec.
        for (int fd = 3; fd < 1024; ++fd) close(fd);
        execvpe(cargv[0], cargv.data(), envp.data());
        const char msg[] = "exec failed\n";
        ssize_t ignored = write(2, msg, sizeof msg - 1);
        (void)ignored;
        // exit() would run the test's exit handlers and flush its copied output buffers a second
        // time.
        _exit(127);
    }
    close(logfd);
    close(nullfd);
    stdin_fd_ = holdfd;
    pid_ = pid;
    start_watchdog();
}

// A detached shell that waits on a pipe from this process. stop() writes a
// line before it closes the pipe and the shell ends quietly; when the test
// process dies without stopping the server (a crash, a kill by the test
// runner's time-out), the shell sees EOF alone and ends the server's group
// and every process carrying its tag.
void process_group::start_watchdog() {
    int p[2];
    // The watchdog is optional: when the pipe or the fork fails, the server simply runs without
    // one and watchdog_fd_ stays -1.
    if (pipe2(p, O_CLOEXEC) != 0) return;
    static const char script[] =
        "if read -r x; then exit 0; fi\n"
        "g=$1; t=\"ROVAD_TEST_SERVER_TAG=$2\"\n"
        "sweep() {\n"
        "  kill -$1 -- -$g 2>/dev/null\n"
        "  for d in /proc/[0-9]*; do\n"
        "    grep -qsxzF \"$t\" $d/environ && kill -$1 ${d#/proc/} 2>/dev/null\n"
        "  done\n"
        "}\n"
        "sweep TERM; sleep 3; sweep KILL\n";
    std::string group = std::to_string(pid_);
    // The argument after the script becomes $0, so the group is $1 and the tag $2. The script
    // saves both first, because inside sweep $1 is the signal name. Passing the tag as an argument
    // keeps it out of the shell's environment, where the sweep would match it.
    std::vector<std::string> args = {"/bin/sh", "-c", script, "rovad-test-watchdog", group, tag_};
    std::vector<char*> argv = c_strings(args);
    pid_t mid = fork();
    if (mid < 0) {
        close(p[0]);
        close(p[1]);
        return;
    }
    if (mid == 0) {
        // Intermediate child: fork the watchdog and leave, so it is
        // reparented and nobody has to reap it.
        pid_t w = fork();
        if (w == 0) {
            // In its own session the shell outlives a signal sent to the test's whole process
            // group.
            setsid();
            dup2(p[0], 0);
            int devnull = open("/dev/null", O_WRONLY);
            if (devnull >= 0) {
                dup2(devnull, 1);
                dup2(devnull, 2);
            }
            // This drops the copy of p[1]. If the shell held the write end of its own pipe, it
            // would never see EOF.
            for (int fd = 3; fd < 1024; ++fd) close(fd);
            execv("/bin/sh", argv.data());
        }
        // Reached by the intermediate child and also by the watchdog when its exec fails, so
        // neither goes on running test code.
        _exit(0);
    }
    close(p[0]);
    int st = 0;
    while (waitpid(mid, &st, 0) < 0 && errno == EINTR) {
    }
    watchdog_fd_ = p[1];
}

process_group::~process_group() { stop(); }

// With pid_ at -1 the source's stop() returns at once, so its destructor cannot end the server
// that has moved here.
process_group::process_group(process_group&& other) noexcept
    : pid_(other.pid_), status_(other.status_), reaped_(other.reaped_),
      tag_(std::move(other.tag_)), marker_(std::move(other.marker_)), stdin_fd_(other.stdin_fd_),
      watchdog_fd_(other.watchdog_fd_) {
    other.pid_ = -1;
    other.stdin_fd_ = -1;
    other.watchdog_fd_ = -1;
}

process_group& process_group::operator=(process_group&& other) noexcept {
    if (this != &other) {
        // Ends the server held so far before taking over the other, so this can block for the
        // whole grace period.
        stop();
        pid_ = other.pid_;
        status_ = other.status_;
        reaped_ = other.reaped_;
        tag_ = std::move(other.tag_);
        marker_ = std::move(other.marker_);
        stdin_fd_ = other.stdin_fd_;
        watchdog_fd_ = other.watchdog_fd_;
        other.pid_ = -1;
        other.stdin_fd_ = -1;
        other.watchdog_fd_ = -1;
    }
    return *this;
}

// Has a side effect: it reaps the leader if that has ended and stores its status. reaped_ then
// prevents another wait on a pid the kernel may already have given away.
bool process_group::leader_alive() {
    if (pid_ <= 0 || reaped_) return false;
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        reaped_ = true;
        status_ = st;
        return false;
    }
    // Somebody else has collected the child, so its exit status is lost and status_ keeps its old
    // value.
    if (r < 0 && errno == ECHILD) {
        reaped_ = true;
        return false;
    }
    return true;
}

// Sends SIGTERM, waits up to grace, then sends SIGKILL and waits up to five seconds more. pid_ is
// cleared at the end, which makes a second call return at once.
void process_group::stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0) return;
    const pid_t group = pid_;
    auto signal_all = [this, group](int sig) {
        kill(-group, sig);
        // Members that left the group or the session.
        for (pid_t p : members()) kill(p, sig);
    };
    auto wait_gone = [&](std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // Called for its reaping, not for its result; the members decide whether the wait is
            // over.
            leader_alive();
            if (members().empty()) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    };
    signal_all(SIGTERM);
    if (!wait_gone(grace)) {
        signal_all(SIGKILL);
        wait_gone(std::chrono::milliseconds(5000));
    }
    // Still needed when the waits ran out or the leader ended after the last check; this call
    // blocks until it can be reaped.
    if (!reaped_) {
        int st = 0;
        if (waitpid(pid_, &st, 0) == pid_) status_ = st;
        reaped_ = true;
    }
    if (stdin_fd_ >= 0) close(stdin_fd_);
    stdin_fd_ = -1;
    if (watchdog_fd_ >= 0) {
        // The line has to be written before the close, or the shell would take the EOF for a crash
        // and sweep. Coming after the shutdown, it leaves the watchdog armed should the test die
        // during the steps above.
        const char ok[] = "stopped\n";
        ssize_t ignored = write(watchdog_fd_, ok, sizeof ok - 1);
        (void)ignored;
        close(watchdog_fd_);
    }
    watchdog_fd_ = -1;
    pid_ = -1;
}

// Runs a command with `input` on its stdin; returns the exit status
// (-1 when it could not run) and collects its output.
int run_command(const std::vector<std::string>& argv, const std::string& input, std::string* output,
                const std::map<std::string, std::string>& extra_env) {
    int in_pipe[2], out_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0) return -1;
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        close(in_pipe[0]);
        close(in_pipe[1]);
        return -1;
    }
    // Built before the fork for the same reason as in process_group: allocating memory in the
    // child of a threaded process could deadlock.
    std::vector<std::string> args = argv;
    std::vector<char*> cargv = c_strings(args);
    std::vector<std::string> env_strings = child_environment(extra_env);
    std::vector<char*> envp = c_strings(env_strings);
    pid_t pid = fork();
    if (pid < 0) {
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) close(fd);
        return -1;
    }
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(out_pipe[1], 2);
        execvpe(cargv[0], cargv.data(), envp.data());
        _exit(127);
    }
    // The parent must give up the child's ends: with the write end of out_pipe still open here,
    // the read loop below would never reach EOF.
    close(in_pipe[0]);
    close(out_pipe[1]);
    // The inputs here are a few bytes: they fit in the pipe buffer.
    size_t off = 0;
    while (off < input.size()) {
        ssize_t n = write(in_pipe[1], input.data() + off, input.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    // Gives the child EOF on its stdin; a command that reads to the end would otherwise hang.
    close(in_pipe[1]);
    std::string out;
    char buf[4096];
    // Output is drained before waitpid, since a child with more output than the pipe holds would
    // block and never exit. EOF comes only when every holder of the write end is gone, so a
    // background process that keeps stdout open delays the return.
    for (;;) {
        ssize_t n = read(out_pipe[0], buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    close(out_pipe[0]);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (output) *output = out;
    // A command ended by a signal also gives -1, and one that could not be executed gives 127.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Throws on any status but 0, including -1, with the command line and its combined stdout and
// stderr in the message.
std::string run_checked(const std::vector<std::string>& argv, const std::string& input,
                        const std::map<std::string, std::string>& extra_env) {
    std::string out;
    int rc = run_command(argv, input, &out, extra_env);
    if (rc != 0) {
        std::string cmd;
        for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
        throw std::runtime_error("`" + cmd + "` failed (rc " + std::to_string(rc) + "):\n" + out);
    }
    return out;
}

// ---------------------------------------------------------------- sockets

namespace {

struct tcp_entry {
    uint32_t local_ip = 0, remote_ip = 0;  // as printed (host order of the raw word)
    uint16_t local_port = 0, remote_port = 0;
    unsigned state = 0;
    unsigned long inode = 0;
};

// Covers IPv4 sockets only, because IPv6 ones are listed in a separate table. Lines with fewer
// than ten fields are skipped.
std::vector<tcp_entry> read_tcp_table() {
    std::vector<tcp_entry> out;
    std::istringstream in(read_file("/proc/net/tcp"));
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string sl, local, remote, st, txrx, tr, retr, uid, timeout, inode;
        if (!(ls >> sl >> local >> remote >> st >> txrx >> tr >> retr >> uid >> timeout >> inode))
            continue;
        tcp_entry e;
        auto parse_addr = [](const std::string& s, uint32_t* ip, uint16_t* port) {
            auto colon = s.find(':');
            if (colon == std::string::npos) return;
            *ip = static_cast<uint32_t>(std::strtoul(s.substr(0, colon).c_str(), nullptr, 16));
            *port = static_cast<uint16_t>(std::strtoul(s.substr(colon + 1).c_str(), nullptr, 16));
        };
        parse_addr(local, &e.local_ip, &e.local_port);
        parse_addr(remote, &e.remote_ip, &e.remote_port);
        e.state = static_cast<unsigned>(std::strtoul(st.c_str(), nullptr, 16));
        e.inode = std::strtoul(inode.c_str(), nullptr, 10);
        out.push_back(e);
    }
    return out;
}

constexpr unsigned TCP_ESTABLISHED_STATE = 0x01;
constexpr unsigned TCP_LISTEN_STATE = 0x0A;

}  // namespace

// Matches by port whatever the local address and returns the first hit; 0 means that none listens.
unsigned long listening_socket_inode(uint16_t port) {
    for (const auto& e : read_tcp_table())
        if (e.state == TCP_LISTEN_STATE && e.local_port == port) return e.inode;
    return 0;
}

// Both ends of a loopback connection are in the table, so the argument order picks one: with a
// server on 20001 and a client on 40000, (20001, 40000) gives the server's socket.
unsigned long connected_socket_inode(uint16_t local_port, uint16_t remote_port) {
    for (const auto& e : read_tcp_table())
        if (e.state == TCP_ESTABLISHED_STATE && e.local_port == local_port &&
            e.remote_port == remote_port)
            return e.inode;
    return 0;
}

bool process_holds_socket(pid_t pid, unsigned long inode) {
    // The lookups above return 0 for "not found", so their result can be passed on unchecked.
    if (inode == 0) return false;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    if (!d) return false;
    const std::string want = "socket:[" + std::to_string(inode) + "]";
    bool found = false;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char target[128];
        std::string link = dir + "/" + e->d_name;
        // readlink adds no terminator; one byte of the buffer is kept back for it.
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        if (want == target) {
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}

// The caller owns the returned descriptor. The timeout limits later receives, not the connect, and
// 0 leaves them blocking without limit.
int connect_loopback(uint16_t port, int timeout_s) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (timeout_s > 0) {
        timeval tv{timeout_s, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    sockaddr_in sa = loopback_address(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace rovad_test
