// Self-test of the Samba AD DC fixture: its KDC issues tickets for the
// test user, its smbd offers Kerberos through SPNEGO over SMB1, and
// stopping it leaves no process behind.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "tests/servers/samba_dc.h"
#include "tests/servers/smb_builders.h"

namespace {

using namespace rovad_test;

TEST(ServersSambaDc, IssuesTicketsAndOffersKerberosOverSmb1) {
    std::string tag, dir;
    {
        samba_dc dc;
        tag = dc.process_tag();
        dir = dc.dir();
        RecordProperty("setup_ms", static_cast<int>(dc.setup_time().count()));
        RecordProperty("provisioned", dc.provisioned_template() ? 1 : 0);
        std::string out;
        const std::string cc = "FILE:" + dc.dir() + "/ccache";
        EXPECT_EQ(dc.kinit(dc.user_principal(), dc.password(), cc, &out), 0) << out << dc.log_tail();
        EXPECT_NE(dc.kinit(dc.user_principal(), "wrong-password", cc, &out), 0);

        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(dc.port());
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        bytes req = negotiate_request({"NT LM 0.12"}, FLAGS2_LONG_NAMES | FLAGS2_NT_STATUS | FLAGS2_UNICODE |
                                                          FLAGS2_EXTENDED_SECURITY);
        ASSERT_TRUE(write_all(fd, req));
        bytes reply;
        ASSERT_TRUE(read_frame(fd, &reply, 15000));
        close(fd);
        EXPECT_EQ(smb_status(reply), 0u);
        EXPECT_NE(smb_flags2(reply) & FLAGS2_EXTENDED_SECURITY, 0);
        bytes blob = smb_data(reply);
        // OID 1.2.840.113554.1.2.2 (Kerberos 5) in the SPNEGO hint.
        const bytes krb5_oid = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x02};
        EXPECT_NE(std::search(blob.begin(), blob.end(), krb5_oid.begin(), krb5_oid.end()), blob.end());

        EXPECT_TRUE(std::filesystem::exists(dc.etc_dir() + "/samba/lmhosts"));
        EXPECT_NE(read_file(dc.krb5_conf_path()).find("127.0.0.1:" + std::to_string(dc.kdc_port())),
                  std::string::npos);
    }
    EXPECT_TRUE(tagged_processes(tag, dir).empty());
}

}  // namespace
