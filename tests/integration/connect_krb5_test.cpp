// Kerberos logins of wrp_connect against a Samba AD DC on loopback: with
// the switch on the login takes a ticket (it succeeds where the DC refuses
// every NTLM login), with it off the same connect logs in with NTLMSSP.
//
// The DC fixture runs one DC per machine at a time (its smbd reaches
// winbindd only at the machine's fixed socket) and keeps the standalone
// smbd fixtures away from that winbindd, so these tests run with the rest.
// A DC that does not start is a failure.
#include <cstdlib>
#include <exception>
#include <memory>

#include "tests/integration/connect_env.h"
#include "tests/servers/samba_dc.h"

using namespace connect_test;
using rovad_test::make_connection_params;

namespace {

// The DC, or null with the reason when it could not be started.
std::unique_ptr<rovad_test::samba_dc> start_dc(const std::string& ntlm_auth, std::string* why) {
    rovad_test::samba_dc_options o;
    o.ntlm_auth = ntlm_auth;
    // The DC's smbd maps domain users to Unix ids through winbindd; without
    // it every login fails inside the server.
    o.global_lines.push_back("server services = s3fs, kdc, winbindd");
    try {
        return std::make_unique<rovad_test::samba_dc>(o);
    } catch (const std::exception& e) {
        *why = e.what();
        return nullptr;
    }
}

#define START_DC_OR_SKIP(var, ntlm)                                                      \
    std::string why_##var;                                                               \
    auto var = start_dc(ntlm, &why_##var);                                               \
    if (!var) FAIL() << "AD DC did not start: " << why_##var;

class krb5_connect_test : public library_test {
protected:
    // Points this process's library and Kerberos at the DC.
    bool use_dc(const rovad_test::samba_dc& dc) {
        for (const auto& [k, v] : dc.client_environment()) setenv(k.c_str(), v.c_str(), 1);
        setenv("KRB5CCNAME", ("FILE:" + dir_.sub("ccache")).c_str(), 1);
        return use_ports(std::to_string(dc.port()));
    }

    static connection_params dc_params(const rovad_test::samba_dc& dc) {
        return make_connection_params(dc.host_name(), dc.share(), dc.user(), dc.password(),
                                      dc.domain());
    }

    size_t user_login_failures(const rovad_test::samba_dc& dc) const {
        return count_lines(bodies(), dc.user() + "/******** login failed");
    }
};

TEST_F(krb5_connect_test, KerberosLogsInWhereNtlmIsRefused) {
    START_DC_OR_SKIP(dc, "disabled");
    if (!use_dc(*dc)) GTEST_SKIP() << "this process already uses another SMBCLI_PORTS list";

    connection_params p = dc_params(*dc);
    cli_handle slot;
    ASSERT_EQ(wrp_connect(&p, &slot, 1), 0) << log_text() << dc->log_tail();
    EXPECT_TRUE(slot->use_kerberos);
    EXPECT_EQ(slot->dev, "A:");
    EXPECT_EQ(user_login_failures(*dc), 0u) << log_text();
    EXPECT_EQ(count_lines(bodies(), "Kerberos support enabled"), 1u);
    EXPECT_EQ(log_text().find(dc->password()), std::string::npos);

    // The same record without the switch: the NTLM login is refused.
    clear_log();
    cli_handle other;
    connection_params q = dc_params(*dc);
    wrp_connect(&q, &other, 0);
    EXPECT_EQ(user_login_failures(*dc), 1u) << log_text();
    EXPECT_EQ(count_lines(bodies(), "Kerberos support enabled"), 0u);
}

TEST_F(krb5_connect_test, WithoutKerberosNtlmsspLogsIn) {
    START_DC_OR_SKIP(dc, "yes");
    if (!use_dc(*dc)) GTEST_SKIP() << "this process already uses another SMBCLI_PORTS list";

    connection_params p = dc_params(*dc);
    cli_handle slot;
    ASSERT_EQ(wrp_connect(&p, &slot, 0), 0) << log_text() << dc->log_tail();
    EXPECT_FALSE(slot->use_kerberos);
    EXPECT_EQ(user_login_failures(*dc), 0u) << log_text();
    EXPECT_EQ(count_lines(bodies(), "Kerberos support enabled"), 0u);

    // A wrong password fails for Kerberos as for NTLM; the connect falls
    // back to the anonymous login and never shows the password.
    clear_log();
    set_field_text(p.password, "Not-The-Dc-Pw-3");
    cli_handle other;
    wrp_connect(&p, &other, 1);
    EXPECT_EQ(user_login_failures(*dc), 1u) << log_text();
    EXPECT_EQ(log_text().find("Not-The-Dc-Pw-3"), std::string::npos);
}

TEST(krb5_daemon_connect_test, DaemonWithKerberosSwitch) {
    START_DC_OR_SKIP(dc, "disabled");
    const connection_params p = make_connection_params(dc->host_name(), dc->share(), dc->user(),
                                                       dc->password(), dc->domain());
    for (bool with_k : {true, false}) {
        SCOPED_TRACE(with_k ? "-k" : "no -k");
        daemon_session d;
        // The daemon's library reads lmhosts and krb5.conf through the DC's
        // environment; loopback_env's ETC is replaced by the DC's.
        rovad_test::make_dirs(d.etc());
        std::map<std::string, std::string> env = loopback_env(dc->etc_dir(), std::to_string(dc->port()));
        for (const auto& [k, v] : dc->client_environment()) env[k] = v;
        env["KRB5CCNAME"] = "FILE:" + d.dir.sub("ccache");
        std::vector<std::string> args = {"-d", "9", "-l", d.log_path()};
        if (with_k) args.push_back("-k");
        ASSERT_TRUE(d.daemon.start(ROVAD_BINARY, args, true, 20000, env));
        d.client = d.daemon.connect();
        ASSERT_TRUE(d.client.is_open());
        d.block = rovad_test::shared_block::create(0x10000, daemon_session::base);
        ASSERT_TRUE(d.block && d.client.lend(*d.block).ok());

        const uint32_t rc = d.connect(p);
        auto b = log_bodies(d.log_text());
        if (with_k) {
            EXPECT_EQ(rc, 0u) << d.log_text();
            EXPECT_EQ(count_lines(b, "Kerberos support enabled"), 1u);
            EXPECT_EQ(count_lines(b, dc->user() + "/******** login failed"), 0u);
        } else {
            EXPECT_EQ(count_lines(b, "Kerberos support enabled"), 0u);
            EXPECT_EQ(count_lines(b, dc->user() + "/******** login failed"), 1u) << d.log_text();
        }
        EXPECT_EQ(d.log_text().find(dc->password()), std::string::npos);
    }
}

}  // namespace
