/*
 * Runs a Samba AD domain controller from a private copy of a domain that is provisioned once and
 * kept in /tmp. The constructor copies the template, writes smb.conf, creates the users offline in
 * the copied database, and only then starts samba. Ports are written into both smb.conf and
 * krb5.conf, so a retry with new port leases rewrites both before it starts the server again. A
 * start counts as successful only when the SMB and KDC ports are served by processes of this
 * object.
 */
#include "tests/servers/samba_dc.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace rovad_test {

namespace fs = std::filesystem;

namespace {

// Used only while provisioning, so a changed value reaches only templates built afterwards; a
// template that is already ready keeps its password.
constexpr const char* ADMIN_PASSWORD = "Admin-Pass-1234";

// Keeps only characters that suit a single path component: output "Version 1.2.3\n" becomes
// "Version1.2.3". The exit code is not looked at; a run without usable output gives "unknown".
std::string samba_version_key() {
    std::string out;
    run_command({"samba", "--version"}, "", &out);
    std::string key;
    for (char c : out)
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-') key += c;
    return key.empty() ? "unknown" : key;
}

}  // namespace

std::string samba_dc_template(bool* provisioned) {
    if (provisioned) *provisioned = false;
    const std::string path = "/tmp/rovad-dc-template-" + samba_version_key();
    // Held until the function returns. A second caller waits here while the first one provisions,
    // then finds the ready marker and returns at once.
    file_lock lock(path + ".lock");
    if (fs::exists(path + "/ready")) return path;

    // Without the marker, whatever lies here was left by an unfinished run. It has to go, because
    // the rename below cannot replace a non-empty directory.
    remove_tree(path);
    const std::string work = path + ".work";
    remove_tree(work);
    make_dirs(work, 0755);
    const std::string target = work + "/dc";
    run_checked({"samba-tool", "domain", "provision", "--realm=ROVAD.TEST", "--domain=ROVAD",
                 "--server-role=dc", "--dns-backend=NONE", "--targetdir=" + target, "--host-ip=127.0.0.1",
                 "--host-name=rovaddc", "--adminpass=" + std::string(ADMIN_PASSWORD),
                 "--option=interfaces=127.0.0.1", "--option=bind interfaces only=yes",
                 "--option=server min protocol=NT1", "--option=disable netbios=yes"});
    const std::string conf = target + "/etc/smb.conf";
    const std::string sam = target + "/private/sam.ldb";
    // Test passwords: no complexity rules, no expiry.
    run_checked({"samba-tool", "domain", "passwordsettings", "set", "--complexity=off", "--min-pwd-age=0",
                 "--max-pwd-age=0", "--history-length=0", "--min-pwd-length=1", "-s", conf, "-H", sam});
    // Clients that connect by address ask for a ticket for cifs/127.0.0.1.
    run_checked({"samba-tool", "spn", "add", "cifs/127.0.0.1", "ROVADDC$", "-s", conf, "-H", sam});
    // The rename puts the complete tree in place in one step, and the marker follows it. A run
    // that dies between the two leaves a directory without a marker, which the next call removes
    // and builds again.
    fs::rename(work, path);
    write_file(path + "/ready", "ready\n");
    if (provisioned) *provisioned = true;
    return path;
}

// The DC's smbd finds its winbindd only at the fixed socket
// /run/samba/winbindd/pipe, so only one DC can run on a machine at a time:
// the lock (the first member) waits for the others.
samba_dc::samba_dc(samba_dc_options opts)
    : machine_lock_("/tmp/rovad-dc.lock"), opts_(std::move(opts)), dir_("rovad-dc") {
    // Taken after the member initializers, so setup_time() leaves out the wait for machine_lock_
    // but includes any provisioning.
    const auto t0 = std::chrono::steady_clock::now();
    // user() and password() call front() on this list, which is undefined on an empty vector.
    if (opts_.users.empty()) throw std::invalid_argument("samba_dc: at least one user");
    const std::string tmpl = samba_dc_template(&provisioned_template_);
    std::error_code ec;
    fs::copy(tmpl + "/dc", dir_.sub("dc"), fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) throw std::runtime_error("cannot copy the DC template: " + ec.message());
    for (const char* d : {"dc/pid", "dc/ncalrpc", "dc/cache", "log", "etc/samba"}) make_dirs(dir_.sub(d), 0755);
    make_dirs(share_path(), 0777);

    // Replaces the smb.conf copied from the template, so that the paths point into this copy. It
    // must come before the samba-tool calls, which read it through -s.
    write_config();
    for (const auto& u : opts_.users)
        run_checked({"samba-tool", "user", "create", u.name, u.password, "-s", config_path(), "-H",
                     dir_.sub("dc/private/sam.ldb")});

    write_file(etc_dir() + "/samba/lmhosts", "127.0.0.1 ROVADDC\n127.0.0.1 rovaddc.rovad.test\n");

    // Up to three attempts: the first uses the leases made with the object, later ones take fresh
    // ports in case another program grabbed one. The users are not created again, since the
    // database survives a failed start.
    std::string last_error;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0) {
            smb_port_ = port_lease();
            kdc_port_ = port_lease();
            kpasswd_port_ = port_lease();
            write_config();
        }
        write_krb5_conf();
        try {
            start();
            setup_time_ = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
            return;
        } catch (const std::exception& e) {
            last_error = e.what();
            // Ends the failed server before the next attempt replaces its ports and configuration.
            proc_.stop();
        }
    }
    // Leaving the constructor by exception means ~samba_dc does not run; the members' own
    // destructors clean up.
    throw std::runtime_error("samba AD DC did not start: " + last_error);
}

samba_dc::~samba_dc() { stop(); }

void samba_dc::write_krb5_conf() {
    std::ostringstream krb;
    krb << "[libdefaults]\n"
        << "\tdefault_realm = ROVAD.TEST\n"
        << "\tdns_lookup_realm = false\n"
        << "\tdns_lookup_kdc = false\n"
        << "\trdns = false\n"
        << "\tdns_canonicalize_hostname = false\n"
        << "\tudp_preference_limit = 1\n"
        << "[realms]\n"
        << "\tROVAD.TEST = {\n"
        << "\t\tkdc = 127.0.0.1:" << kdc_port() << "\n"
        << "\t\tkpasswd_server = 127.0.0.1:" << kpasswd_port() << "\n"
        << "\t}\n"
        << "[domain_realm]\n"
        << "\trovaddc = ROVAD.TEST\n"
        << "\t.rovad.test = ROVAD.TEST\n"
        << "\trovad.test = ROVAD.TEST\n"
        << "\t127.0.0.1 = ROVAD.TEST\n";
    write_file(krb5_conf_path(), krb.str());
}

void samba_dc::write_config() {
    const std::string d = dir_.sub("dc");
    std::ostringstream c;
    c << "[global]\n"
      << "\tnetbios name = ROVADDC\n"
      << "\trealm = ROVAD.TEST\n"
      << "\tworkgroup = ROVAD\n"
      << "\tserver role = active directory domain controller\n"
      << "\tserver services = s3fs, kdc, winbindd\n"

      << "\tinterfaces = 127.0.0.1\n"
      << "\tbind interfaces only = yes\n"
      << "\tdisable netbios = yes\n"
      << "\tserver min protocol = NT1\n"
      << "\tsmb ports = " << port() << "\n"
      << "\tkrb5 port = " << kdc_port() << "\n"
      << "\tkpasswd port = " << kpasswd_port() << "\n"
      << "\tprivate dir = " << d << "/private\n"
      << "\tstate directory = " << d << "/state\n"
      << "\tcache directory = " << d << "/cache\n"
      << "\tlock directory = " << d << "\n"
      << "\tbinddns dir = " << d << "/bind-dns\n"
      << "\tpid directory = " << d << "/pid\n"
      << "\tncalrpc dir = " << d << "/ncalrpc\n"
      << "\tlog file = " << dir_.sub("log") << "/log.%m\n"
      << "\tmax log size = 0\n"
      << "\ttls enabled = no\n"
      << "\tntlm auth = " << opts_.ntlm_auth << "\n"
      << "\tserver signing = " << opts_.server_signing << "\n"
      << "\tload printers = no\n"
      << "\tprinting = bsd\n"
      << "\tprintcap name = /dev/null\n"
      << "\tdisable spoolss = yes\n"
      << "\tdns proxy = no\n";
    // Placed after the fixed [global] settings, so a line that repeats one of those parameters
    // takes effect over it, and before the first share section, which would otherwise claim it.
    for (const auto& line : opts_.global_lines) c << "\t" << line << "\n";
    c << "\n[sysvol]\n\tpath = " << d << "/state/sysvol\n\tread only = no\n"
      << "\n[netlogon]\n\tpath = " << d << "/state/sysvol/rovad.test/scripts\n\tread only = no\n"
      << "\n[data]\n\tpath = " << share_path() << "\n\tread only = no\n";
    write_file(config_path(), c.str());
}

// Expects the configuration and the log directory to exist. Throws with the log's tail when samba
// exits early or misses the deadline; stopping what is left is up to the constructor's catch
// block.
void samba_dc::start() {
    proc_ = process_group({"samba", "-F", "--no-process-group", "--debug-stdout", "-d", "1", "--maximum-runtime=3600",
                           "-s", config_path()},
                          log_path(), {}, dir_.path(), /*stdin_pipe=*/true);
    auto deadline = std::chrono::steady_clock::now() + opts_.start_timeout;
    // Looks up the listener's socket inode and searches the given processes for it, so a foreign
    // program that listens on the same port is not mistaken for this DC.
    auto ours = [](uint16_t port, const std::vector<pid_t>& members) {
        unsigned long inode = listening_socket_inode(port);
        if (inode == 0) return false;
        for (pid_t p : members)
            if (process_holds_socket(p, inode)) return true;
        return false;
    };
    for (;;) {
        if (!proc_.leader_alive())
            throw std::runtime_error("samba ended before it served its ports; log:\n" + log_tail());
        // Read again in each round, because samba starts its service processes while this loop is
        // already running.
        const std::vector<pid_t> members = proc_.members();
        if (ours(port(), members) && ours(kdc_port(), members) && tcp_port_accepts(port()) &&
            tcp_port_accepts(kdc_port()))
            return;
        // Tested after the probe, so even a zero start_timeout gets one full check.
        if (std::chrono::steady_clock::now() >= deadline)
            throw std::runtime_error("samba did not serve 127.0.0.1:" + std::to_string(port()) + " and :" +
                                     std::to_string(kdc_port()) + " in time; log:\n" + log_tail());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::map<std::string, std::string> samba_dc::client_environment() const {
    return {{"KRB5_CONFIG", krb5_conf_path()}, {"ETC", etc_dir()}};
}

int samba_dc::kinit(const std::string& principal, const std::string& password, const std::string& ccache,
                    std::string* output) const {
    std::string out;
    // kinit reads the password from stdin, hence the added newline. A failed login is reported
    // through the return code, not by an exception.
    int rc = run_command({"kinit", "-c", ccache, principal}, password + "\n", &out,
                         {{"KRB5_CONFIG", krb5_conf_path()}, {"KRB5CCNAME", ccache}});
    if (output) *output = out;
    return rc;
}

bool samba_dc::running() { return proc_.running() && proc_.leader_alive(); }

void samba_dc::stop() { proc_.stop(); }

}  // namespace rovad_test
