// Kerberos through GSS-API without a reachable KDC: every failure comes
// back as a null context or false with an error text, and the ticket
// attempt never touches the default credential cache.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "smbcli/krb5_gss.h"
#include "tests/servers/proc_util.h"
#include "tests/smbcli/auth_env.h"

namespace {

namespace fs = std::filesystem;

// Points the Kerberos library at a private configuration for each test. Members are initialised in
// declaration order, so dir can use tmp and ccache can use dir. env comes last and is therefore
// destroyed first, while the directory its variables name still exists.
struct AuthKrb5BadKdc : ::testing::Test {
    rovad_test::temp_dir tmp{"rovad-krb5"};
    rovad_test::port_lease kdc_port;  // nobody listens on it
    fs::path dir = tmp.path();
    fs::path ccache = dir / "default_cc";
    auth_test::scoped_env env;
    void SetUp() override {
        std::ofstream conf(dir / "krb5.conf");
        conf << "[libdefaults]\n"
                " default_realm = BAD.TEST\n"
                " dns_lookup_kdc = false\n"
                " dns_lookup_realm = false\n"
                " dns_canonicalize_hostname = false\n"
                " rdns = false\n"
                "[realms]\n"
                " BAD.TEST = {\n"
                "  kdc = 127.0.0.1:" << kdc_port.port() << "\n"
                " }\n";
        // Closing flushes the text to disk before a test body makes the library read the file.
        conf.close();
        env.set("KRB5_CONFIG", (dir / "krb5.conf").string());
        env.set("KRB5CCNAME", "FILE:" + ccache.string());
        env.set("KRB5_KTNAME", std::nullopt);
        env.set("KRB5_CLIENT_KTNAME", std::nullopt);
    }
};

TEST_F(AuthKrb5BadKdc, TicketFromPasswordFailsWithText) {
    std::string error;
    krb5_gss_handle h = krb5_gss_start("cifs/server.bad.test@BAD.TEST", "alice", "secret", error);
    EXPECT_EQ(h, nullptr);
    EXPECT_NE(error.find("krb5_get_init_creds_password"), std::string::npos) << error;
    // Text must follow the prefix, so an error that holds only the function name fails here.
    EXPECT_GT(error.size(), std::string("krb5_get_init_creds_password: ").size()) << error;
    EXPECT_EQ(error.find("secret"), std::string::npos) << "the password showed in the error";
    EXPECT_FALSE(fs::exists(ccache)) << "the default cache was written";
}

TEST_F(AuthKrb5BadKdc, WithoutPasswordTheDefaultCacheIsUsedAndFound) {
    std::string error;
    // An empty password selects the default cache. That file was never created, yet the start
    // succeeds; the failure shows up only at the first step.
    krb5_gss_handle h = krb5_gss_start("cifs/server.bad.test@BAD.TEST", "alice", "", error);
    ASSERT_NE(h, nullptr) << error;
    // out and done start with the opposite of what is expected, so the step has to reset both even
    // though it fails.
    std::vector<uint8_t> out{1};
    bool done = true;
    EXPECT_FALSE(krb5_gss_step(h.get(), {}, out, done, error));
    EXPECT_FALSE(done);
    EXPECT_TRUE(out.empty());
    EXPECT_NE(error.find("gss_init_sec_context"), std::string::npos) << error;
    EXPECT_GT(error.size(), std::string("gss_init_sec_context: ").size());
    EXPECT_TRUE(krb5_gss_session_key(h.get()).empty());
}

TEST_F(AuthKrb5BadKdc, RefusesMissingArguments) {
    std::string error;
    EXPECT_EQ(krb5_gss_start("", "alice", "secret", error), nullptr);
    EXPECT_FALSE(error.empty());
    error.clear();
    EXPECT_EQ(krb5_gss_start("cifs/server@BAD.TEST", "", "secret", error), nullptr);
    EXPECT_FALSE(error.empty());
    error.clear();
    // Here the user is present but has several @ signs, so the refusal must come from the name's
    // form and not from an empty argument as in the two calls above.
    EXPECT_EQ(krb5_gss_start("cifs/server@BAD.TEST", "bad@@name@", "secret", error), nullptr);
    EXPECT_FALSE(error.empty());

    std::vector<uint8_t> out;
    bool done = true;
    // A null handle gives false and still resets done; asking it for a key gives an empty one.
    EXPECT_FALSE(krb5_gss_step(nullptr, {}, out, done, error));
    EXPECT_FALSE(done);
    EXPECT_TRUE(krb5_gss_session_key(nullptr).empty());
}

}  // namespace
