// A Samba AD domain controller on 127.0.0.1 for Kerberos tests: a KDC for
// the realm ROVAD.TEST and the DC's own smbd (SMB1 allowed) with a share
// "data", all on ports of their own (krb5 port, kpasswd port, smb ports).
// Only the services "s3fs" (smbd), "kdc" and "winbindd" (which the DC's
// smbd needs to map the user to a Unix id) run: no LDAP, DNS, NetBIOS or
// RPC endpoint mapper on fixed ports. The DC's smbd reaches its winbindd
// only at the fixed socket /run/samba/winbindd/pipe, so one DC runs at a
// time on a machine: the constructor waits on a lock file
// (/tmp/rovad-dc.lock) held until the destructor has stopped the DC.
//
// Provisioning a domain takes about 13 s; it is done once per machine into
// a template directory (/tmp/rovad-dc-template-<samba version>, guarded by
// a lock file) that every fixture copies (well under a second), so only
// the first DC of a test run pays for it.
//
//   rovad_test::samba_dc dc;
//   env: KRB5_CONFIG=dc.krb5_conf_path(), ETC=dc.etc_dir() (its
//   samba/lmhosts maps the DC's NetBIOS name to 127.0.0.1),
//   SMBCLI_PORTS=<dc.port()>; connect to server dc.host_name() (or
//   127.0.0.1: the SPN cifs/127.0.0.1 exists too), share "data",
//   user dc.user()/dc.password(), workgroup dc.domain().
//
// Needs root. The DC's negotiate reply carries the SPNEGO hint
// "not_defined_in_RFC4178@please_ignore" rather than a real principal, as
// current Windows and Samba servers do: a client derives the service
// principal ("cifs/<host>@REALM") from the host name it connected to.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/servers/proc_util.h"
#include "tests/servers/smbd_server.h"

namespace rovad_test {

struct samba_dc_options {
    // Users created in the domain; the first is user()/password().
    std::vector<smbd_user> users = {{"rovaduser", "User-Pass-1234"}};
    // "default" on a DC means signing is required; "auto" offers it only.
    std::string server_signing = "default";
    std::string ntlm_auth = "yes";
    std::vector<std::string> global_lines;  // extra [global] lines
    std::chrono::milliseconds start_timeout = std::chrono::seconds(60);
};

class samba_dc {
public:
    samba_dc() : samba_dc(samba_dc_options{}) {}
    explicit samba_dc(samba_dc_options opts);
    ~samba_dc();
    samba_dc(const samba_dc&) = delete;
    samba_dc& operator=(const samba_dc&) = delete;

    std::string address() const { return "127.0.0.1"; }
    uint16_t port() const { return smb_port_.port(); }      // the DC's smbd
    uint16_t kdc_port() const { return kdc_port_.port(); }  // TCP and UDP
    uint16_t kpasswd_port() const { return kpasswd_port_.port(); }
    std::string realm() const { return "ROVAD.TEST"; }
    std::string domain() const { return "ROVAD"; }         // NetBIOS domain (workgroup)
    std::string host_name() const { return "ROVADDC"; }    // NetBIOS name of the DC
    std::string dns_name() const { return "rovaddc.rovad.test"; }
    const std::string& user() const { return opts_.users.front().name; }
    const std::string& password() const { return opts_.users.front().password; }
    std::string user_principal() const { return user() + "@" + realm(); }
    std::string share() const { return "data"; }
    std::string share_path() const { return dir_.sub("share"); }

    const std::string& dir() const { return dir_.path(); }
    std::string config_path() const { return dir_.sub("dc/etc/smb.conf"); }
    // krb5.conf for clients: the realm with its KDC at 127.0.0.1:kdc_port(),
    // no DNS lookups, no reverse lookups.
    std::string krb5_conf_path() const { return dir_.sub("krb5.conf"); }
    // A directory for the ETC variable: <etc_dir>/samba/lmhosts names the
    // DC (ROVADDC and its DNS name) at 127.0.0.1.
    std::string etc_dir() const { return dir_.sub("etc"); }
    // KRB5_CONFIG and ETC as above.
    std::map<std::string, std::string> client_environment() const;
    std::string log_path() const { return dir_.sub("log/samba.out"); }
    std::string log_tail(size_t max_bytes = 4000) const { return file_tail(log_path(), max_bytes); }

    // Gets a ticket for `principal` into the credential cache `ccache`
    // (e.g. "FILE:/tmp/x") with kinit; returns kinit's exit code and its
    // output in `output`.
    int kinit(const std::string& principal, const std::string& password, const std::string& ccache,
              std::string* output = nullptr) const;

    pid_t main_pid() const { return proc_.pid(); }
    std::vector<pid_t> processes() const { return proc_.members(); }
    const std::string& process_tag() const { return proc_.tag(); }
    bool running();
    void stop();

    // How long the fixture's construction took, and whether it had to
    // provision the template itself.
    std::chrono::milliseconds setup_time() const { return setup_time_; }
    bool provisioned_template() const { return provisioned_template_; }

private:
    void write_config();
    void write_krb5_conf();
    void start();

    file_lock machine_lock_;  // one DC at a time; released after everything else
    samba_dc_options opts_;
    temp_dir dir_;
    port_lease smb_port_, kdc_port_, kpasswd_port_;
    process_group proc_;
    std::chrono::milliseconds setup_time_{0};
    bool provisioned_template_ = false;
};

// Makes sure the provisioned template exists; returns its directory.
// `provisioned` tells whether this call provisioned it. Throws with the
// output of samba-tool on failure.
std::string samba_dc_template(bool* provisioned = nullptr);

}  // namespace rovad_test
