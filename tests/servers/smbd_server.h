// A real Samba smbd on 127.0.0.1 for the tests: configuration, users,
// shares, state and log all in a private temporary directory. SMB1 (NT1)
// is allowed. The server runs in its own session and process group; the
// destructor stops every process of that group and removes the directory.
//
//   rovad_test::smbd_server srv;               // defaults: see smbd_options
//   connect to srv.address():srv.port(), user srv.user()/srv.password(),
//   shares srv.public_share() (guests allowed) and srv.private_share();
//   files behind the server's back in srv.share_path(srv.private_share()).
//
// Needs root (smbd switches to the share user; the Unix account of the
// test user is created with useradd when it is missing).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/servers/proc_util.h"

namespace rovad_test {

struct smbd_user {
    std::string name;      // also the Unix account (created when missing)
    std::string password;
};

struct smbd_share {
    std::string name;
    bool guest_ok = false;
    bool read_only = false;
    bool printable = false;                // a print queue ("printer" device type)
    std::vector<std::string> lines = {};   // extra "key = value" lines for this share
};

// One line of smbd's browse list (what NetServerEnum2 answers from).
struct browse_entry {
    std::string name;       // server or workgroup name
    uint32_t type = 0;      // SV_TYPE_* bits
    std::string comment;    // for a workgroup: the name of its master browser
    std::string workgroup;
};
constexpr uint32_t SV_TYPE_WORKSTATION = 0x00000001;
constexpr uint32_t SV_TYPE_SERVER = 0x00000002;
constexpr uint32_t SV_TYPE_PRINTQ_SERVER = 0x00000200;
constexpr uint32_t SV_TYPE_SERVER_UNIX = 0x00000800;
constexpr uint32_t SV_TYPE_NT = 0x00001000;
constexpr uint32_t SV_TYPE_POTENTIAL_BROWSER = 0x00010000;
constexpr uint32_t SV_TYPE_MASTER_BROWSER = 0x00040000;
constexpr uint32_t SV_TYPE_LOCAL_LIST_ONLY = 0x40000000;
constexpr uint32_t SV_TYPE_DOMAIN_ENUM = 0x80000000;

struct smbd_options {
    // First user is the default one (user()/password()).
    std::vector<smbd_user> users = {{"rovadtest", "Rovad-Secret-1"}};
    // Shares; their directories are created world-writable under
    // <dir>/shares/<name>. Empty: the two defaults "public" (guest ok) and
    // "private" (no guests).
    std::vector<smbd_share> shares;
    std::string workgroup = "ROVADWG";
    std::string netbios_name = "ROVADSRV";
    std::string server_signing = "default";      // "default", "mandatory", "disabled"
    // "Bad User": an unknown user name logs in as guest, a known user with
    // a wrong password is refused; "Bad Password": that one becomes guest
    // too; "Never".
    std::string map_to_guest = "Bad User";
    std::string ntlm_auth = "yes";               // smbd's default is "ntlmv2-only"
    std::string min_protocol = "NT1";            // "LANMAN1", "LANMAN2", "NT1"
    bool ea_support = true;
    // Where smbd keeps EAs: false: in an xattr_tdb database inside the temp
    // dir; true: as the file system's own extended attributes, an EA named
    // N being the xattr "user.N" of the file (so a test can set or read
    // EAs behind the server's back with setxattr/getxattr).
    bool native_xattrs = false;
    // Extra [global] lines, written after the fixture's own ones (so they win).
    std::vector<std::string> global_lines;
    std::chrono::milliseconds start_timeout = std::chrono::seconds(20);
};

class smbd_server {
public:
    smbd_server() : smbd_server(smbd_options{}) {}
    explicit smbd_server(smbd_options opts);
    ~smbd_server();
    smbd_server(const smbd_server&) = delete;
    smbd_server& operator=(const smbd_server&) = delete;

    // Connection data.
    std::string address() const { return "127.0.0.1"; }
    uint16_t port() const { return port_.port(); }
    const std::string& user() const { return opts_.users.front().name; }
    const std::string& password() const { return opts_.users.front().password; }
    const std::vector<smbd_user>& users() const { return opts_.users; }
    const std::string& workgroup() const { return opts_.workgroup; }
    const std::string& netbios_name() const { return opts_.netbios_name; }

    // Shares.
    std::string public_share() const { return "public"; }    // guest ok (default set)
    std::string private_share() const { return "private"; }  // no guests (default set)
    const std::vector<smbd_share>& shares() const { return opts_.shares; }
    // Directory served by the share (throws for an unknown share).
    std::string share_path(const std::string& share) const;

    // Files of the fixture.
    const std::string& dir() const { return dir_.path(); }
    std::string config_path() const { return dir_.sub("smb.conf"); }
    std::string log_path() const { return dir_.sub("log/smbd.out"); }
    std::string log_tail(size_t max_bytes = 4000) const { return file_tail(log_path(), max_bytes); }

    // Processes.
    pid_t main_pid() const { return proc_.pid(); }  // also the process group
    // Every live process of this server: its group, and the helpers that
    // left it (samba-dcerpcd and its rpcd_* workers start a session of
    // their own); found by an environment tag and by the fixture's
    // directory in their command line.
    std::vector<pid_t> processes() const { return proc_.members(); }
    const std::string& process_tag() const { return proc_.tag(); }
    bool running();
    // smbd children that serve one client connection each (children of the
    // main smbd whose name is "smbd"; the helper children are named
    // differently), oldest first. A child exists from the TCP accept on.
    std::vector<pid_t> client_pids() const;
    // The child serving the TCP connection whose client side uses local
    // port `client_port` (from getsockname on the client socket); -1 when
    // none.
    pid_t client_pid_for_port(uint16_t client_port) const;
    // Waits until `n` client children exist (true) or the timeout passes.
    bool wait_client_count(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits until `pid` is no client child any more (true) or the timeout
    // passes.
    bool wait_client_gone(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // SIGKILL one client child and wait until it is gone: the client sees
    // its connection dropped. False when `pid` is no client child of this
    // server.
    bool kill_client(pid_t pid);

    // Replaces smbd's browse list (<cache dir>/browse.dat, which nmbd
    // would write): the servers and workgroups that a RAP NetServerEnum2
    // on this server returns. Takes effect for the next request.
    void set_browse_list(const std::vector<browse_entry>& entries);

    // Stop the server early (the destructor does it too).
    void stop();

private:
    void write_config();
    void add_users();
    void start_once();

    smbd_options opts_;
    temp_dir dir_;
    port_lease port_;
    process_group proc_;
};

// Make sure a Unix account exists (useradd -M -N -r, serialised between
// processes with a lock file). Throws when it cannot be created.
void ensure_unix_user(const std::string& name);

}  // namespace rovad_test
