// Process, port and temporary-directory helpers shared by the test servers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace rovad_test {

// A fresh private directory under $TMPDIR (or /tmp), removed with its
// contents when the object goes away.
class temp_dir {
public:
    explicit temp_dir(const std::string& prefix = "rovad-test");
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    const std::string& path() const { return path_; }
    std::string sub(const std::string& name) const { return path_ + "/" + name; }
    // Keep the directory after the object goes away (debugging aid).
    void keep() { keep_ = true; }

private:
    std::string path_;
    bool keep_ = false;
};

void remove_tree(const std::string& path);
void make_dirs(const std::string& path, unsigned mode = 0755);
void write_file(const std::string& path, const std::string& content, unsigned mode = 0644);
std::string read_file(const std::string& path);
// Last `max_bytes` of a file (for error messages with log tails).
std::string file_tail(const std::string& path, size_t max_bytes = 4000);

// A TCP port on 127.0.0.1 reserved for this process: nobody listens on it
// when it is handed out, and no other test of this machine that uses
// port_lease gets the same port while the lease lives. Ports come from
// 20000-32767, below the kernel's ephemeral range.
class port_lease {
public:
    port_lease();
    ~port_lease();
    port_lease(port_lease&& other) noexcept;
    port_lease& operator=(port_lease&& other) noexcept;
    port_lease(const port_lease&) = delete;
    port_lease& operator=(const port_lease&) = delete;

    uint16_t port() const { return port_; }

private:
    void release();
    uint16_t port_ = 0;
    int lock_fd_ = -1;
};

// An exclusive flock on a file, waited for in the constructor and held for
// the life of the object (close-on-exec, so children do not keep it).
class file_lock {
public:
    explicit file_lock(const std::string& path);
    ~file_lock();
    file_lock(const file_lock&) = delete;
    file_lock& operator=(const file_lock&) = delete;

private:
    int fd_ = -1;
};

// True when something accepts TCP connections on 127.0.0.1:port.
bool tcp_port_accepts(uint16_t port);

// A child process started in its own session (and so its own process
// group), stdin from /dev/null, stdout and stderr appended to `log_path`.
// The destructor stops the whole group, and with it every descendant that
// left the group (samba-dcerpcd calls setsid): those are found by the
// environment variable ROVAD_TEST_SERVER_TAG, set to a value unique to
// this object, and by `marker` in their command line when it is not empty
// (e.g. the server's private directory). With `stdin_pipe` the child's
// stdin is a pipe whose other end this object holds (close-on-exec), so a
// server that ends on EOF on stdin (samba) ends with the test process even
// when the test crashes. A detached watchdog shell ends the group and the
// tagged processes when the test process dies without stopping them.
class process_group {
public:
    process_group() = default;
    process_group(const std::vector<std::string>& argv, const std::string& log_path,
                  const std::map<std::string, std::string>& extra_env = {},
                  const std::string& marker = {}, bool stdin_pipe = false);
    ~process_group();
    process_group(process_group&& other) noexcept;
    process_group& operator=(process_group&& other) noexcept;
    process_group(const process_group&) = delete;
    process_group& operator=(const process_group&) = delete;

    pid_t pid() const { return pid_; }      // also the process group id
    const std::string& tag() const { return tag_; }
    // Live processes of this server: the group, the session, and the
    // descendants found by tag or marker.
    std::vector<pid_t> members() const;
    bool running() const { return pid_ > 0; }
    // True while the leader has not exited (reaps it when it has).
    bool leader_alive();
    int exit_status() const { return status_; }  // waitpid status once exited
    // SIGTERM to the group (and to everything in its session), wait up to
    // `grace`, then SIGKILL what is left and wait for it to vanish.
    void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(5000));

private:
    pid_t pid_ = -1;
    int status_ = 0;
    bool reaped_ = false;
    std::string tag_;
    std::string marker_;
    int stdin_fd_ = -1;
    int watchdog_fd_ = -1;
    void start_watchdog();
};

// Runs a command to its end with `input` on its stdin; returns its exit
// code (-1 when it could not run or was killed) and its stdout and stderr
// in `output`.
int run_command(const std::vector<std::string>& argv, const std::string& input, std::string* output,
                const std::map<std::string, std::string>& extra_env = {});
// run_command that must succeed: returns the output, throws with the
// command line, exit code and output when the command does not exit 0.
std::string run_checked(const std::vector<std::string>& argv, const std::string& input = {},
                        const std::map<std::string, std::string>& extra_env = {});

// Live (non-zombie) processes whose process group or session is `pgid`.
std::vector<pid_t> group_members(pid_t pgid);
// Live processes whose environment holds ROVAD_TEST_SERVER_TAG=`tag`, or
// (when `marker` is not empty) whose command line contains `marker`.
std::vector<pid_t> tagged_processes(const std::string& tag, const std::string& marker = {});

struct proc_info {
    pid_t pid = 0;
    pid_t ppid = 0;
    pid_t pgid = 0;
    pid_t sid = 0;
    char state = '?';
    unsigned long long start_time = 0;  // clock ticks after boot
    std::string comm;
};
// Reads /proc/<pid>/stat; false when the process is gone.
bool read_proc_info(pid_t pid, proc_info* out);
std::vector<proc_info> all_processes();

// Socket inodes of the TCP sockets on 127.0.0.1 in /proc/net/tcp.
// Listening socket on `port`: 0 when none.
unsigned long listening_socket_inode(uint16_t port);
// The connected socket whose local port is `local_port` and remote port
// `remote_port`: 0 when none.
unsigned long connected_socket_inode(uint16_t local_port, uint16_t remote_port);
// Whether process `pid` holds the socket with inode `inode`.
bool process_holds_socket(pid_t pid, unsigned long inode);

// A TCP connection to 127.0.0.1:port with a receive time-out of
// `timeout_s` seconds (0: none); -1 when it cannot be made.
int connect_loopback(uint16_t port, int timeout_s = 10);

}  // namespace rovad_test
