// Self-tests of the smbd fixture: it really serves SMB1 on its own port,
// two can run side by side, and stopping one leaves no process behind.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/servers/proc_util.h"
#include "tests/servers/smb_builders.h"
#include "tests/servers/smbd_server.h"

namespace {

using rovad_test::bytes;

// Returns the client's own port in host byte order. The server sees the same number as its peer's
// port, which is how the child serving this connection is looked up. If getsockname fails, the
// zeroed address gives 0.
uint16_t local_port(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

// Sends an SMB1 negotiate offering "NT LM 0.12" and returns the reply frame.
bytes negotiate(int fd) {
    // With two dialects on offer the wanted one has index 1, so a reply that is merely zeroed
    // cannot pass for the right choice.
    bytes req = rovad_test::negotiate_request({"PC NETWORK PROGRAM 1.0", "NT LM 0.12"});
    // A short write counts as a failure; the empty frame then trips the caller's size check.
    if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return {};
    bytes frame;
    rovad_test::read_frame(fd, &frame, 10000);
    return frame;
}

TEST(ServersSmbd, NegotiatesNt1AndStopsWholeGroup) {
    // These outlive the inner block because the checks at the end need them after the fixture is
    // destroyed.
    pid_t group;
    std::string tag, dir;
    {
        rovad_test::smbd_server srv;
        group = srv.main_pid();
        tag = srv.process_tag();
        dir = srv.dir();
        ASSERT_GT(group, 0);
        EXPECT_EQ(srv.address(), "127.0.0.1");
        EXPECT_TRUE(srv.client_pids().empty()) << "no child left from the start-up probe";

        int fd = rovad_test::connect_loopback(srv.port());
        ASSERT_GE(fd, 0);
        bytes reply = negotiate(fd);
        // 4 bytes of NetBIOS header, 32 of SMB header and 3 for the word count and dialect index.
        // The last byte read below is reply[38], so 39 bytes are enough.
        ASSERT_GE(reply.size(), 4u + 32u + 3u) << srv.log_tail();
        EXPECT_EQ(rovad_test::smb_command(reply), 0x72);
        EXPECT_EQ(rovad_test::smb_status(reply), 0u);
        // Word count 17 and dialect index 1: NT LM 0.12 was chosen.
        EXPECT_EQ(reply[4 + 32], 17);
        EXPECT_EQ(reply[4 + 33] | (reply[4 + 34] << 8), 1);

        // The child serving this connection is found and can be killed;
        // the client then sees its connection closed.
        ASSERT_TRUE(srv.wait_client_count(1));
        // The lookup uses the client's port, so `fd` must still be open here.
        pid_t child = srv.client_pid_for_port(local_port(fd));
        ASSERT_GT(child, 0);
        // The wait above left one client, so the last entry has to be the child found by port.
        EXPECT_EQ(srv.client_pids().back(), child);
        EXPECT_TRUE(srv.kill_client(child));
        char b;
        // Blocks until the killed child's end of the connection is gone, then returns 0 for end of
        // stream.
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
    // The destructor has run by now. Processes are looked for by group and by tag, because one
    // that moved to another group would escape the first check.
    EXPECT_TRUE(rovad_test::group_members(group).empty());
    EXPECT_TRUE(rovad_test::tagged_processes(tag, dir).empty());
    EXPECT_FALSE(std::filesystem::exists(dir));
}

bytes round_trip(int fd, const bytes& req) {
    bytes frame;
    if (!rovad_test::write_all(fd, req)) return {};
    rovad_test::read_frame(fd, &frame, 15000);
    return frame;
}

// Negotiate, anonymous login and a tree connect to IPC$ on `fd`; returns
// the header to send further requests with (UID and TID set), or a header
// with command 0 when a step failed.
rovad_test::smb_header anonymous_ipc(int fd, const std::string& share = "IPC$",
                                     std::string* service = nullptr) {
    using namespace rovad_test;
    smb_header h;
    h.flags = 0x18;
    // The Unicode flag is left out, so the strings below go out as single bytes without alignment
    // padding. The status flag asks for 32-bit NT codes.
    h.flags2 = FLAGS2_LONG_NAMES | FLAGS2_NT_STATUS;
    if (smb_status(round_trip(fd, negotiate_request({"NT LM 0.12"}, h.flags2))) != 0) return h;
    bytes w, d;
    // 0xFF in the AndX command means that no further block follows, so the offset behind it stays
    // 0.
    put8(w, 0xFF); put8(w, 0); put16(w, 0);
    put16(w, 16644); put16(w, 1); put16(w, 0); put32(w, 0);
    // The first two values are the password lengths. Both are 0, so the data starts directly with
    // the strings. All the words come to 26 bytes, which is 13 words.
    put16(w, 0); put16(w, 0); put32(w, 0); put32(w, CAP_NT_SMBS | CAP_STATUS32);
    put_ascii(d, ""); put_ascii(d, ""); put_ascii(d, "Unix"); put_ascii(d, "rovad");
    bytes setup = round_trip(fd, smb_request(SMB_COM_SESSION_SETUP_ANDX, w, d, h.flags2, 2));
    // The command is compared as well as the status, so that a frame of another kind does not pass
    // as a login.
    if (smb_command(setup) != SMB_COM_SESSION_SETUP_ANDX || smb_status(setup) != 0) return h;
    h.command = SMB_COM_TREE_CONNECT_ANDX;
    // Later requests must carry the UID the server just assigned; the tree ID joins it further
    // down.
    h.uid = smb_uid(setup);
    h.mid = 3;
    w.clear(); d.clear();
    // The closing 1 is the password length; the single zero byte put into `d` next is that
    // password. The two must agree, or the server would read the share path from the wrong place.
    put8(w, 0xFF); put8(w, 0); put16(w, 0); put16(w, 0); put16(w, 1);
    put8(d, 0); put_ascii(d, "\\\\127.0.0.1\\" + share); put_ascii(d, "?????");
    bytes tcon = round_trip(fd, smb_message(h, w, d));
    if (smb_command(tcon) != SMB_COM_TREE_CONNECT_ANDX || smb_status(tcon) != 0) {
        // `h.command` was already set for the request, so it has to be reset for callers to notice
        // the failure.
        h.command = 0;
        return h;
    }
    if (service) {
        // The service is the first string of the reply data, with more possibly behind it. strnlen
        // stops at its terminator, or at the end of the data if there is none.
        bytes data = smb_data(tcon);
        *service = std::string(reinterpret_cast<const char*>(data.data()),
                               strnlen(reinterpret_cast<const char*>(data.data()), data.size()));
    }
    h.tid = smb_tid(tcon);
    h.mid = 4;
    return h;
}

// Anonymous login, IPC$ and an open of the srvsvc pipe: smbd starts
// samba-dcerpcd for it, which leaves smbd's session. Stopping the fixture
// must end it as well.
TEST(ServersSmbd, StopEndsRpcHelpersThatLeftTheGroup) {
    using namespace rovad_test;
    std::string tag, dir;
    pid_t group;
    {
        smbd_server srv;
        tag = srv.process_tag();
        dir = srv.dir();
        group = srv.main_pid();
        int fd = rovad_test::connect_loopback(srv.port());
        ASSERT_GE(fd, 0);
        smb_header h = anonymous_ipc(fd);
        ASSERT_EQ(h.command, SMB_COM_TREE_CONNECT_ANDX) << srv.log_tail();

        h.command = SMB_COM_NT_CREATE_ANDX;
        const std::string pipe_name = "\\srvsvc";
        bytes w, d;
        put8(w, 0xFF); put8(w, 0); put16(w, 0); put8(w, 0);
        // The name length is 7 and leaves out the terminator that put_ascii appends.
        put16(w, static_cast<uint16_t>(pipe_name.size()));
        // These fields are packed without padding and sit at odd offsets after the single byte
        // above. The words must total 48 bytes, or 24 words; changing one width shifts every field
        // behind it.
        put32(w, 0); put32(w, 0); put32(w, 0x0002019F); put64(w, 0); put32(w, 0);
        put32(w, 3); put32(w, 1); put32(w, 0); put32(w, 2); put8(w, 0);
        put_ascii(d, pipe_name);
        bytes open = round_trip(fd, smb_message(h, w, d));
        EXPECT_EQ(smb_status(open), 0u) << srv.log_tail();

        bool helper_seen = false;
        // A process may end between being listed and being read, so a failed read_proc_info is
        // skipped and not treated as an error.
        for (pid_t p : srv.processes()) {
            proc_info info;
            if (read_proc_info(p, &info) && info.pgid != group) helper_seen = true;
        }
        EXPECT_TRUE(helper_seen) << "samba-dcerpcd runs outside smbd's process group";
        close(fd);
    }
    // The tag check is the one that matters for the helper: it runs in another process group, so
    // group_members(group) would not list it.
    EXPECT_TRUE(rovad_test::tagged_processes(tag, dir).empty());
    EXPECT_TRUE(rovad_test::group_members(group).empty());
}

// A printable share connects as a printer ("LPT1:"); the guest share as a
// disk.
TEST(ServersSmbd, PrintableShareHasPrinterDeviceType) {
    using namespace rovad_test;
    smbd_options opts;
    opts.shares = {{"public", true}, {"printer", true, false, true}};
    smbd_server srv(opts);
    for (auto [share, want] : {std::pair<std::string, std::string>{"printer", "LPT1:"}, {"public", "A:"}}) {
        // Each share gets a new connection, because anonymous_ipc starts with a negotiate and that
        // may happen only once per connection.
        int fd = rovad_test::connect_loopback(srv.port());
        ASSERT_GE(fd, 0);
        std::string service;
        EXPECT_EQ(anonymous_ipc(fd, share, &service).command, SMB_COM_TREE_CONNECT_ANDX) << srv.log_tail();
        EXPECT_EQ(service, want);
        close(fd);
    }
}

// The browse list set by the fixture is what a RAP NetServerEnum2 gets.
TEST(ServersSmbd, BrowseListAnswersNetServerEnum2) {
    using namespace rovad_test;
    smbd_server srv;
    srv.set_browse_list({
        {"ROVADSRV", SV_TYPE_SERVER | SV_TYPE_WORKSTATION | SV_TYPE_NT, "the test server", "ROVADWG"},
        {"OTHERBOX", SV_TYPE_SERVER | SV_TYPE_WORKSTATION, "another one", "ROVADWG"},
        {"ROVADWG", SV_TYPE_DOMAIN_ENUM | SV_TYPE_NT, "ROVADSRV", "ROVADWG"},
    });
    int fd = rovad_test::connect_loopback(srv.port());
    ASSERT_GE(fd, 0);
    smb_header h = anonymous_ipc(fd);
    ASSERT_EQ(h.command, SMB_COM_TREE_CONNECT_ANDX) << srv.log_tail();

    auto enum_servers = [&](uint32_t type) {
        // The block is positional. After the function number come two descriptor strings, and the
        // values that follow must keep the order and widths the first one declares: level, buffer
        // size, type mask, domain.
        bytes params;
        put16(params, 104);  // NetServerEnum2
        put_ascii(params, "WrLehDz");
        put_ascii(params, "B16BBDz");
        put16(params, 1);       // level
        put16(params, 0xFFFF);  // receive buffer
        put32(params, type);
        put_ascii(params, "ROVADWG");
        const std::string name = "\\PIPE\\LANMAN";
        // Offsets count from the SMB header, without the 4-byte NetBIOS header: 32 + 1 word count
        // + 28 bytes of words + 2 byte count = 63. The 28 must match what is put into `w` below.
        const size_t data_off = SMB_HDR_SIZE + 1 + 28 + 2;
        bytes w;
        put16(w, static_cast<uint16_t>(params.size()));
        put16(w, 0);
        put16(w, 1024);
        put16(w, 0xFFFF);
        put8(w, 0); put8(w, 0); put16(w, 0); put32(w, 5000); put16(w, 0);
        put16(w, static_cast<uint16_t>(params.size()));
        // The pipe name takes 12 characters and a terminator, so the parameters start at 63 + 13 =
        // 76. They are 34 bytes long, which puts the empty data part at 110.
        put16(w, static_cast<uint16_t>(data_off + name.size() + 1));
        put16(w, 0);
        put16(w, static_cast<uint16_t>(data_off + name.size() + 1 + params.size()));
        put8(w, 0); put8(w, 0);
        bytes d;
        put_ascii(d, name);
        // Copied raw, because the block contains zero bytes and must not gain another terminator.
        d.insert(d.end(), params.begin(), params.end());
        smb_header t = h;
        t.command = SMB_COM_TRANSACTION;
        // `t` is a copy, so both calls use the same mid, 5. That works because each reply is read
        // before the next request goes out.
        t.mid++;
        bytes reply = round_trip(fd, smb_message(t, w, d));
        EXPECT_EQ(smb_status(reply), 0u);
        bytes data = smb_data(reply);
        // Built from the range, not as a C string, since the records contain zero bytes and the
        // searches below must reach past them.
        return std::string(data.begin(), data.end());
    };
    std::string servers = enum_servers(SV_TYPE_SERVER);
    EXPECT_NE(servers.find("OTHERBOX"), std::string::npos);
    EXPECT_NE(servers.find("another one"), std::string::npos);
    std::string groups = enum_servers(SV_TYPE_DOMAIN_ENUM);
    EXPECT_NE(groups.find("ROVADWG"), std::string::npos);
    // OTHERBOX lacks the domain type bit, so its absence shows that the type mask filters the
    // list.
    EXPECT_EQ(groups.find("OTHERBOX"), std::string::npos);
    close(fd);
}

TEST(ServersSmbd, TwoServersRunSideBySide) {
    rovad_test::smbd_options opts;
    opts.server_signing = "mandatory";
    rovad_test::smbd_server a;
    rovad_test::smbd_server b(opts);
    EXPECT_NE(a.port(), b.port());
    EXPECT_NE(a.dir(), b.dir());
    for (auto* s : {&a, &b}) {
        int fd = rovad_test::connect_loopback(s->port());
        ASSERT_GE(fd, 0);
        bytes reply = negotiate(fd);
        close(fd);
        // One byte more than in the first test, since reply[39] is read below.
        ASSERT_GE(reply.size(), 4u + 32u + 4u) << s->log_tail();
        EXPECT_EQ(rovad_test::smb_status(reply), 0u);
        // Behind the headers come the word count at 32 and the dialect index at 33 and 34, so the
        // security mode is at 35.
        uint8_t security_mode = reply[4 + 35];
        // Signing required (0x08) only where the option asked for it.
        EXPECT_EQ((security_mode & 0x08) != 0, s == &b) << int(security_mode);
    }
    pid_t group_a = a.main_pid();
    // Only `a` is stopped, with `b` still up, to show that stopping one fixture leaves the other's
    // processes alone. The group was saved first because it is needed after the stop.
    a.stop();
    EXPECT_TRUE(rovad_test::group_members(group_a).empty());
    EXPECT_TRUE(b.running());
}

}  // namespace
