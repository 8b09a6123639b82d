/*
 * Runs a private Samba server for the tests. The constructor checks the options, builds a
 * directory tree, makes the Unix accounts, writes smb.conf, registers the users and launches smbd,
 * trying again on a new port when a start fails. The configuration has to exist before users are
 * registered, because smbpasswd reads it. Afterwards client connections are not tracked: each
 * query scans the process table and socket inodes afresh, so an answer is only a snapshot. Waiting
 * is done by polling against a steady-clock deadline.
 */
#include "tests/servers/smbd_server.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace rovad_test {

namespace {

// smb.conf holds one parameter per line, so a line break inside a value would start a parameter of
// its own. The same test guards passwords, which smbpasswd reads line by line, and the fields of
// the browse list.
bool valid_conf_value(const std::string& s) {
    return s.find('\n') == std::string::npos && s.find('\r') == std::string::npos;
}

}  // namespace

void ensure_unix_user(const std::string& name) {
    if (getpwnam(name.c_str())) return;
    // useradd takes its own lock on /etc/passwd and fails instead of
    // waiting when another one holds it: serialise our own callers.
    file_lock lock("/tmp/rovad-test-useradd.lock");
    std::string out;
    int rc = 0;
    // The name is looked up again now that the lock is held, since another test process may have
    // created the account while this one waited. Ten tries with 200 ms pauses give a useradd run
    // by someone else about two seconds to let go of its own lock.
    for (int attempt = 0; attempt < 10 && !getpwnam(name.c_str()); ++attempt) {
        rc = run_command({"useradd", "-M", "-N", "-r", "-s", "/usr/sbin/nologin", name}, "", &out);
        if (rc == 0 || getpwnam(name.c_str())) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // The lookup decides, not rc: rc is still 0 when the loop body never ran, and a failed useradd
    // does no harm if the account exists by now.
    if (!getpwnam(name.c_str()))
        throw std::runtime_error("cannot create Unix user " + name + " (useradd rc " +
                                 std::to_string(rc) + "): " + out);
}

// port_ is default-constructed here, so the first attempt already has a port. When this
// constructor throws, the destructor does not run; members built so far are released by their own
// destructors.
smbd_server::smbd_server(smbd_options opts) : opts_(std::move(opts)), dir_("rovad-smbd") {
    if (opts_.users.empty()) throw std::invalid_argument("smbd_server: at least one user");
    if (opts_.shares.empty()) {
        smbd_share pub;
        pub.name = "public";
        pub.guest_ok = true;
        smbd_share priv;
        priv.name = "private";
        opts_.shares = {pub, priv};
    }
    // A ']' would close the [name] section header early.
    for (const auto& sh : opts_.shares)
        if (sh.name.empty() || !valid_conf_value(sh.name) || sh.name.find(']') != std::string::npos)
            throw std::invalid_argument("smbd_server: bad share name");
    // An empty password is accepted, an empty name is not.
    for (const auto& u : opts_.users)
        if (u.name.empty() || !valid_conf_value(u.name) || !valid_conf_value(u.password))
            throw std::invalid_argument("smbd_server: bad user");

    for (const char* d : {"private", "state", "cache", "lock", "pid", "ncalrpc", "log", "spool"})
        make_dirs(dir_.sub(d), 0755);
    // chmod is not subject to the umask, so the spool directory really gets 01777: every session
    // user can write there, and the sticky bit keeps users from deleting each other's files.
    chmod(dir_.sub("spool").c_str(), 01777);
    make_dirs(dir_.sub("shares"), 0755);
    for (const auto& sh : opts_.shares) make_dirs(share_path(sh.name), 0777);
    for (const auto& u : opts_.users) ensure_unix_user(u.name);

    std::string last_error;
    for (int attempt = 0; attempt < 4; ++attempt) {
        // The first attempt uses the port leased at construction, later ones a fresh lease. The
        // port is written into smb.conf, hence the new file for each attempt.
        if (attempt > 0) port_ = port_lease();
        write_config();
        // Once is enough: the password database lies in the private directory, which outlives a
        // failed attempt. The call stands outside the try block, so an exception from it ends
        // construction without another attempt.
        if (attempt == 0) add_users();
        try {
            start_once();
            return;
        } catch (const std::exception& e) {
            last_error = e.what();
            // What is left of the failed server is stopped before the next round replaces the port
            // and the configuration it was started with.
            proc_.stop();
        }
    }
    throw std::runtime_error("smbd did not start: " + last_error);
}

// Members are destroyed after this body in reverse order of declaration: process, port, directory.
// The directory therefore goes only after smbd has been stopped.
smbd_server::~smbd_server() { stop(); }

std::string smbd_server::share_path(const std::string& share) const {
    for (const auto& sh : opts_.shares)
        if (sh.name == share) return dir_.sub("shares/" + sh.name);
    throw std::invalid_argument("smbd_server: no share " + share);
}

void smbd_server::write_config() {
    const std::string d = dir_.path();
    std::ostringstream c;
    c << "[global]\n"
      << "  workgroup = " << opts_.workgroup << "\n"
      << "  netbios name = " << opts_.netbios_name << "\n"
      << "  server role = standalone server\n"
      << "  server min protocol = " << opts_.min_protocol << "\n"
      << "  interfaces = 127.0.0.1\n"
      << "  bind interfaces only = yes\n"
      << "  smb ports = " << port_.port() << "\n"
      << "  disable netbios = yes\n"
      << "  private dir = " << d << "/private\n"
      << "  state directory = " << d << "/state\n"
      << "  cache directory = " << d << "/cache\n"
      << "  lock directory = " << d << "/lock\n"
      << "  pid directory = " << d << "/pid\n"
      << "  ncalrpc dir = " << d << "/ncalrpc\n"
      << "  log file = " << d << "/log/log.%m\n"
      << "  max log size = 0\n"
      << "  passdb backend = tdbsam\n"
      << "  security = user\n"
      << "  map to guest = " << opts_.map_to_guest << "\n"
      << "  guest account = nobody\n"
      << "  ntlm auth = " << opts_.ntlm_auth << "\n"
      << "  server signing = " << opts_.server_signing << "\n"
      << "  load printers = no\n"
      << "  printing = bsd\n"
      << "  printcap name = /dev/null\n"
      << "  disable spoolss = yes\n"
      << "  usershare path =\n"
      << "  registry shares = no\n"
      << "  dns proxy = no\n"
      << "  smb encrypt = default\n";
    // The defaults, ea_support on and native_xattrs off, take this branch. With ea_support off,
    // native_xattrs has no effect.
    if (opts_.ea_support && !opts_.native_xattrs) {
        c << "  ea support = yes\n"
          << "  vfs objects = xattr_tdb\n"
          << "  xattr_tdb:file = " << d << "/state/xattr.tdb\n";
    } else if (opts_.ea_support) {
        c << "  ea support = yes\n";
    } else {
        c << "  ea support = no\n";
    }
    for (const auto& line : opts_.global_lines) c << "  " << line << "\n";
    for (const auto& sh : opts_.shares) {
        c << "\n[" << sh.name << "]\n"
          << "  path = " << share_path(sh.name) << "\n"
          << "  guest ok = " << (sh.guest_ok ? "yes" : "no") << "\n"
          << "  read only = " << (sh.read_only ? "yes" : "no") << "\n"
          << "  browseable = yes\n";
        // The last value of a repeated parameter counts, so this path replaces the share directory
        // above. Jobs are deleted instead of printed, and the queue commands do nothing and report
        // success.
        if (sh.printable) {
            c << "  printable = yes\n"
              << "  path = " << d << "/spool\n"
              << "  print command = rm -f %s\n"
              << "  lpq command = /bin/true\n"
              << "  lprm command = /bin/true\n";
        }
        for (const auto& line : sh.lines) c << "  " << line << "\n";
    }
    write_file(config_path(), c.str());
}

// With -s smbpasswd reads the new password and its repetition from standard input, hence the two
// equal lines. -a adds a passdb entry, which needs the Unix account made earlier by the
// constructor.
void smbd_server::add_users() {
    for (const auto& u : opts_.users)
        run_checked({"smbpasswd", "-c", config_path(), "-a", "-s", u.name}, u.password + "\n" + u.password + "\n");
}

void smbd_server::start_once() {
    proc_ = process_group({"smbd", "--foreground", "--no-process-group", "--debug-stdout", "-d", "1",
                           "-s", config_path()},
                          // A standalone server needs no winbindd; keep it
                          // from talking to a DC fixture's one.
                          log_path(), {{"_NO_WINBINDD", "1"}}, dir_.path());
    auto deadline = std::chrono::steady_clock::now() + opts_.start_timeout;
    for (;;) {
        // Checked first in each round, so an smbd that dies at once is reported with its exit
        // status and log right away, not after the whole start_timeout.
        if (!proc_.leader_alive()) {
            int st = proc_.exit_status();
            std::string how = WIFEXITED(st) ? "exited with " + std::to_string(WEXITSTATUS(st))
                              : WIFSIGNALED(st) ? "killed by signal " + std::to_string(WTERMSIG(st))
                                                : "ended";
            throw std::runtime_error("smbd " + how + " before accepting on port " +
                                     std::to_string(port()) + "; log:\n" + log_tail());
        }
        // The port must be served by our smbd, not by anything else that
        // happened to take it.
        unsigned long inode = listening_socket_inode(port());
        // The order matters: the connecting probe comes last, so it is made only once our own smbd
        // is known to listen. Running out of the settle time below is no error; the server still
        // counts as started.
        if (inode != 0 && process_holds_socket(proc_.pid(), inode) && tcp_port_accepts(port())) {
            // The probe connection got a child of its own; let it go, so
            // that client_pids() shows the tests' connections only.
            auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            while (!client_pids().empty() && std::chrono::steady_clock::now() < settle)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            throw std::runtime_error("smbd did not accept on 127.0.0.1:" + std::to_string(port()) +
                                     " within " + std::to_string(opts_.start_timeout.count()) +
                                     " ms; log:\n" + log_tail());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool smbd_server::running() { return proc_.running() && proc_.leader_alive(); }

std::vector<pid_t> smbd_server::client_pids() const {
    std::vector<proc_info> kids;
    const pid_t main = proc_.pid();
    if (main <= 0) return {};
    // An exited child stays in the process table as a zombie (Z) until smbd reaps it; it serves
    // nobody, so it is left out.
    for (const auto& p : all_processes())
        if (p.ppid == main && p.comm == "smbd" && p.state != 'Z' && p.state != 'X') kids.push_back(p);
    std::sort(kids.begin(), kids.end(), [](const proc_info& a, const proc_info& b) {
        // Pids wrap around, so the start time gives the age; the pid only breaks ties and keeps
        // the order the same from call to call.
        return a.start_time != b.start_time ? a.start_time < b.start_time : a.pid < b.pid;
    });
    std::vector<pid_t> out;
    for (const auto& k : kids) out.push_back(k.pid);
    return out;
}

pid_t smbd_server::client_pid_for_port(uint16_t client_port) const {
    unsigned long inode = connected_socket_inode(port(), client_port);
    // Zero means no such connection. The -1 at the end covers a connection whose socket no listed
    // child holds, as between the accept in the main smbd and its fork.
    if (inode == 0) return -1;
    for (pid_t p : client_pids())
        if (process_holds_socket(p, inode)) return p;
    return -1;
}

bool smbd_server::wait_client_count(size_t n, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // More than n children also satisfy the wait. The count is taken before the deadline is
        // tested, so a zero timeout still gets one look.
        if (client_pids().size() >= n) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool smbd_server::wait_client_gone(pid_t pid, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto kids = client_pids();
        // A pid that never was a client child counts as gone at once, and so does a zombie.
        if (std::find(kids.begin(), kids.end(), pid) == kids.end()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool smbd_server::kill_client(pid_t pid) {
    auto kids = client_pids();
    // Only a current client child may be signalled, never the main smbd or a stranger. Zero and
    // negative values would make kill address whole process groups.
    if (pid <= 0 || std::find(kids.begin(), kids.end(), pid) == kids.end()) return false;
    if (kill(pid, SIGKILL) != 0) return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        proc_info info;
        // A zombie has already closed its sockets, so there is no need to wait until smbd reaps
        // it. After five seconds without this the result is false, although the signal was sent.
        if (!read_proc_info(pid, &info) || info.state == 'Z' || info.state == 'X') return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void smbd_server::set_browse_list(const std::vector<browse_entry>& entries) {
    std::ostringstream out;
    for (const auto& e : entries) {
        // The fields are written between quotes without escaping, so a quote would end one early.
        // All entries are checked before the file is touched; a throw leaves the old list in
        // place.
        for (const std::string* f : {&e.name, &e.comment, &e.workgroup})
            if (f->find('"') != std::string::npos || !valid_conf_value(*f))
                throw std::invalid_argument("browse entry with a quote or line break");
        // Eight hex digits and the terminating NUL: SV_TYPE_SERVER | SV_TYPE_NT gives 00001002.
        char type[9];
        snprintf(type, sizeof type, "%08x", e.type);
        out << '"' << e.name << "\" \"" << type << "\" \"" << e.comment << "\" \"" << e.workgroup << "\"\n";
    }
    // Written beside and renamed, so smbd never reads half a list.
    const std::string path = dir_.sub("cache/browse.dat");
    write_file(path + ".new", out.str());
    if (rename((path + ".new").c_str(), path.c_str()) != 0)
        throw std::runtime_error("cannot write " + path);
}

// Configuration, log and share directories stay readable after this until the object is destroyed.
// After an early stop the destructor calls it a second time.
void smbd_server::stop() { proc_.stop(); }

}  // namespace rovad_test
