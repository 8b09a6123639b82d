// Self-tests of the smbd fixture: it really serves SMB1 on its own port,
// two can run side by side, and stopping one leaves no process behind.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/servers/proc_util.h"
#include "tests/servers/smb_builders.h"
#include "tests/servers/smbd_server.h"

namespace {

using rovad_test::bytes;

int connect_loopback(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

uint16_t local_port(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

// Sends an SMB1 negotiate offering "NT LM 0.12" and returns the reply frame.
bytes negotiate(int fd) {
    bytes req = rovad_test::negotiate_request({"PC NETWORK PROGRAM 1.0", "NT LM 0.12"});
    if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return {};
    bytes frame;
    rovad_test::read_frame(fd, &frame, 10000);
    return frame;
}

TEST(ServersSmbd, NegotiatesNt1AndStopsWholeGroup) {
    pid_t group;
    {
        rovad_test::smbd_server srv;
        group = srv.main_pid();
        ASSERT_GT(group, 0);
        EXPECT_EQ(srv.address(), "127.0.0.1");
        EXPECT_TRUE(rovad_test::tcp_port_accepts(srv.port()));

        int fd = connect_loopback(srv.port());
        ASSERT_GE(fd, 0);
        bytes reply = negotiate(fd);
        ASSERT_GE(reply.size(), 4u + 32u + 3u) << srv.log_tail();
        EXPECT_EQ(rovad_test::smb_command(reply), 0x72);
        EXPECT_EQ(rovad_test::smb_status(reply), 0u);
        // Word count 17 and dialect index 1: NT LM 0.12 was chosen.
        EXPECT_EQ(reply[4 + 32], 17);
        EXPECT_EQ(reply[4 + 33] | (reply[4 + 34] << 8), 1);

        // The child serving this connection is found and can be killed;
        // the client then sees its connection closed.
        ASSERT_TRUE(srv.wait_client_count(1));
        pid_t child = srv.client_pid_for_port(local_port(fd));
        ASSERT_GT(child, 0);
        EXPECT_EQ(srv.client_pids().back(), child);
        EXPECT_TRUE(srv.kill_client(child));
        char b;
        EXPECT_EQ(read(fd, &b, 1), 0);
        close(fd);
        EXPECT_TRUE(srv.running()) << "the main smbd survives a killed client child";
        EXPECT_TRUE(rovad_test::tcp_port_accepts(srv.port()));

        // The shares and users the tests rely on are in the configuration.
        std::string conf = rovad_test::read_file(srv.config_path());
        EXPECT_NE(conf.find("[public]"), std::string::npos);
        EXPECT_NE(conf.find("[private]"), std::string::npos);
        EXPECT_NE(conf.find("server min protocol = NT1"), std::string::npos);
        EXPECT_EQ(srv.share_path("public"), srv.dir() + "/shares/public");
    }
    EXPECT_TRUE(rovad_test::group_members(group).empty());
}

TEST(ServersSmbd, TwoServersRunSideBySide) {
    rovad_test::smbd_options opts;
    opts.server_signing = "mandatory";
    rovad_test::smbd_server a;
    rovad_test::smbd_server b(opts);
    EXPECT_NE(a.port(), b.port());
    EXPECT_NE(a.dir(), b.dir());
    for (auto* s : {&a, &b}) {
        int fd = connect_loopback(s->port());
        ASSERT_GE(fd, 0);
        bytes reply = negotiate(fd);
        close(fd);
        ASSERT_GE(reply.size(), 4u + 32u + 4u) << s->log_tail();
        EXPECT_EQ(rovad_test::smb_status(reply), 0u);
        uint8_t security_mode = reply[4 + 35];
        // Signing required (0x08) only where the option asked for it.
        EXPECT_EQ((security_mode & 0x08) != 0, s == &b) << int(security_mode);
    }
    pid_t group_a = a.main_pid();
    a.stop();
    EXPECT_TRUE(rovad_test::group_members(group_a).empty());
    EXPECT_TRUE(b.running());
}

}  // namespace
