// The core against a real smbd: negotiation, NTLMSSP and NTLMv2 logins,
// anonymous and guest logins, tree connects, signing, a dropped link.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>
#include <string>

#include "smbcli/cli_state.h"
#include "smbcli/nterr.h"
#include "smbcli/request.h"
#include "smbcli/signing.h"
#include "smbcli/smb_packet.h"
#include "smbcli/trans.h"
#include "tests/servers/smbd_server.h"

namespace {

using rovad_test::smbd_options;
using rovad_test::smbd_server;

// A connection to the fixture, negotiated; null (with a failure) otherwise.
cli_handle connect_negotiated(const smbd_server& srv, bool extended_security = true) {
    cli_handle cli = cli_initialise();
    cli->ports = {{srv.port(), false}};
    // Must be set before the negotiation, which decides whether the server answers with a SPNEGO
    // blob or with a plain challenge.
    cli->offer_spnego = extended_security;
    struct in_addr ip {};
    NTSTATUS st = cli_connect(cli.get(), srv.address().c_str(), &ip);
    EXPECT_EQ(st, NT_STATUS_OK);
    if (st != NT_STATUS_OK) return nullptr;
    nmb_name calling, called;
    make_nmb_name(&calling, "ROVADCLI", 0x00);
    make_nmb_name(&called, srv.netbios_name().c_str(), 0x20);
    // The port is direct, so this sends nothing, but the call keeps the usual order and has to
    // succeed.
    EXPECT_TRUE(cli_session_request(cli.get(), &calling, &called));
    EXPECT_TRUE(cli_negprot(cli.get()));
    EXPECT_EQ(cli->protocol, PROTOCOL_NT1);
    // Returns null on another dialect, and callers assert on the handle, so no test goes on with a
    // protocol it was not written for.
    if (cli->protocol != PROTOCOL_NT1) return nullptr;
    EXPECT_EQ(cli->use_spnego, extended_security);
    return cli;
}

// The same password serves both password arguments. Its length leaves out the closing zero,
// whereas tcon() below counts it.
NTSTATUS login(cli_state* cli, const std::string& user, const std::string& pass,
               const std::string& dom) {
    return cli_session_setup(cli, user.c_str(), pass.c_str(), static_cast<int>(pass.size()),
                             pass.c_str(), static_cast<int>(pass.size()), dom.c_str());
}

bool tcon(cli_state* cli, const std::string& share, const std::string& pass = "") {
    return cli_send_tconX(cli, share.c_str(), "?????", pass.c_str(), static_cast<int>(pass.size()) + 1);
}

// A TRANS2 QUERY_FS_INFORMATION (volume info): a round trip that needs a
// tree, for checking that a session really works (and is signed right).
bool query_fs(cli_state* cli) {
    trans_request t;
    t.command = SMBtrans2;
    t.setup = {0x0003};
    out_u16(t.param, 0x0102);  // SMB_QUERY_FS_VOLUME_INFO
    t.max_param = 2;
    // The field has 16 bits, so a larger transmit size is cut to 0xFFFF instead of wrapping to a
    // small number.
    t.max_data = static_cast<uint16_t>(std::min<uint32_t>(cli->max_xmit, 0xFFFF));
    if (!cli_send_trans(cli, t)) return false;
    std::vector<uint8_t> rp, rd;
    // 18 bytes is the fixed part of the volume information: 8 for the creation time, 4 for the
    // serial number, 4 for the label length and 2 more before the label.
    return cli_receive_trans(cli, SMBtrans2, rp, rd) && rd.size() >= 18;
}

// The whole path with extended security: negotiation, login, tree, one transaction on the tree,
// and the disconnect.
TEST(SmbcoreSmbd, NtlmsspLoginAndTreeConnect) {
    smbd_server srv;
    cli_handle cli = connect_negotiated(srv);
    ASSERT_TRUE(cli);
    EXPECT_TRUE(cli->use_spnego);
    EXPECT_TRUE(cli->capabilities & CAP_EXTENDED_SECURITY);
    EXPECT_GE(cli->max_xmit, 1024u);
    EXPECT_TRUE(cli->unicode);
    ASSERT_EQ(login(cli.get(), srv.user(), srv.password(), srv.workgroup()), NT_STATUS_OK);
    EXPECT_NE(cli->vuid, 0);
    EXPECT_FALSE(cli->guest);
    ASSERT_TRUE(tcon(cli.get(), srv.private_share()));
    EXPECT_EQ(cli->dev, "A:");
    EXPECT_EQ(cli->share, srv.private_share());
    EXPECT_NE(cli->tid, 0xFFFF);
    EXPECT_FALSE(cli->win95);
    EXPECT_TRUE(query_fs(cli.get()));
    EXPECT_TRUE(cli_tdis(cli.get()));
}

// smbd takes NTLMv2 outside NTLMSSP only when told to.
smbd_options raw_ntlmv2() {
    smbd_options o;
    o.global_lines = {"raw NTLMv2 auth = yes"};
    return o;
}

TEST(SmbcoreSmbd, Ntlmv2LoginWithoutExtendedSecurity) {
    smbd_server srv(raw_ntlmv2());
    cli_handle cli = connect_negotiated(srv, false);
    ASSERT_TRUE(cli);
    // Without extended security the negotiate reply brings an 8-byte challenge, and the login
    // answers it directly in one step.
    EXPECT_EQ(cli->challenge.size(), 8u);
    ASSERT_EQ(login(cli.get(), srv.user(), srv.password(), srv.workgroup()), NT_STATUS_OK);
    EXPECT_FALSE(cli->guest);
    ASSERT_TRUE(tcon(cli.get(), srv.private_share()));
    EXPECT_TRUE(query_fs(cli.get()));
}

TEST(SmbcoreSmbd, Ntlmv2WrongPasswordWithoutExtendedSecurity) {
    smbd_options o = raw_ntlmv2();
    // Otherwise smbd might turn a failed login into a guest session, and the wrong password would
    // appear to work.
    o.map_to_guest = "Never";
    smbd_server srv(o);
    cli_handle cli = connect_negotiated(srv, false);
    ASSERT_TRUE(cli);
    EXPECT_EQ(login(cli.get(), srv.user(), "wrong", srv.workgroup()), NT_STATUS_LOGON_FAILURE);
}

TEST(SmbcoreSmbd, IpcShareReportsItsDeviceType) {
    smbd_server srv;
    cli_handle cli = connect_negotiated(srv);
    ASSERT_TRUE(cli);
    ASSERT_EQ(login(cli.get(), srv.user(), srv.password(), srv.workgroup()), NT_STATUS_OK);
    ASSERT_TRUE(tcon(cli.get(), "IPC$"));
    EXPECT_EQ(cli->dev, "IPC");
}

TEST(SmbcoreSmbd, WrongPasswordIsALogonFailure) {
    smbd_options o;
    o.map_to_guest = "Never";
    smbd_server srv(o);
    cli_handle cli = connect_negotiated(srv);
    ASSERT_TRUE(cli);
    NTSTATUS st = login(cli.get(), srv.user(), "not-the-password", srv.workgroup());
    EXPECT_EQ(st, NT_STATUS_LOGON_FAILURE);
    EXPECT_EQ(cli_nt_error(cli.get()), NT_STATUS_LOGON_FAILURE);
    EXPECT_EQ(cli->vuid, 0);
    // The refusal was a normal reply, so the link is still open, and the next login on it must not
    // be disturbed by what the failed one left behind.
    EXPECT_GE(cli->fd, 0);
    // The same connection still takes the right password.
    EXPECT_EQ(login(cli.get(), srv.user(), srv.password(), srv.workgroup()), NT_STATUS_OK);
}

// The session has no user behind it, so the transaction at the end shows that the guest share
// really serves it.
TEST(SmbcoreSmbd, AnonymousLoginOnAGuestShare) {
    smbd_server srv;
    cli_handle cli = connect_negotiated(srv);
    ASSERT_TRUE(cli);
    ASSERT_EQ(cli_session_setup(cli.get(), "", "", 1, "", 0, srv.workgroup().c_str()), NT_STATUS_OK);
    ASSERT_TRUE(tcon(cli.get(), srv.public_share()));
    EXPECT_EQ(cli->dev, "A:");
    EXPECT_TRUE(query_fs(cli.get()));
}

// The anonymous login itself succeeds; the refusal comes only at the tree connect, as an access
// error.
TEST(SmbcoreSmbd, AnonymousIsRefusedOnAPrivateShare) {
    smbd_server srv;
    cli_handle cli = connect_negotiated(srv);
    ASSERT_TRUE(cli);
    ASSERT_EQ(cli_session_setup(cli.get(), "", "", 1, "", 0, srv.workgroup().c_str()), NT_STATUS_OK);
    EXPECT_FALSE(tcon(cli.get(), srv.private_share()));
    EXPECT_TRUE(cli_is_error(cli.get()));
    EXPECT_EQ(cli_errno(cli.get()), EACCES);
}

TEST(SmbcoreSmbd, UnknownShareIsRefused) {
    smbd_server srv;
    cli_handle cli = connect_negotiated(srv);
    ASSERT_TRUE(cli);
    ASSERT_EQ(login(cli.get(), srv.user(), srv.password(), srv.workgroup()), NT_STATUS_OK);
    // The server answers with a status, so the caller gets the exact reason and the link stays up.
    EXPECT_FALSE(tcon(cli.get(), "nosuchshare"));
    EXPECT_EQ(cli_nt_error(cli.get()), NT_STATUS_BAD_NETWORK_NAME);
    EXPECT_GE(cli->fd, 0);
}

TEST(SmbcoreSmbd, MandatorySigningIsSpokenAndChecked) {
    smbd_options o;
    o.server_signing = "mandatory";
    smbd_server srv(o);
    cli_handle cli = connect_negotiated(srv);
    ASSERT_TRUE(cli);
    EXPECT_TRUE(cli->sec_mode & NEGOTIATE_SECURITY_SIGNATURES_REQUIRED);
    ASSERT_EQ(login(cli.get(), srv.user(), srv.password(), srv.workgroup()), NT_STATUS_OK);
    // Signing is switched on by the login, so this can be checked only from here on; the
    // negotiation merely announced that the server requires it.
    EXPECT_TRUE(cli->signing->active);
    ASSERT_TRUE(tcon(cli.get(), srv.private_share()));
    // Several signed round trips, one of them a transaction.
    EXPECT_TRUE(query_fs(cli.get()));
    // A second transaction fails if the first one left the two sides at different sequence
    // numbers.
    EXPECT_TRUE(query_fs(cli.get()));
    EXPECT_TRUE(cli_tdis(cli.get()));
    // A reply that did not verify would have closed the link and left -1 here.
    EXPECT_GE(cli->fd, 0);
}

TEST(SmbcoreSmbd, ForgedSignatureOnAReplyDropsTheLink) {
    smbd_options o;
    o.server_signing = "mandatory";
    smbd_server srv(o);
    cli_handle cli = connect_negotiated(srv);
    ASSERT_TRUE(cli);
    ASSERT_EQ(login(cli.get(), srv.user(), srv.password(), srv.workgroup()), NT_STATUS_OK);
    // Has to stop the test: with signing off, changing the key would have no effect.
    ASSERT_TRUE(cli->signing->active);
    // Our idea of the key goes wrong: the server's next reply no longer
    // verifies (and the server refuses our request as well).
    cli->signing->mac_key[0] ^= 0xFF;
    // Fails on the signature, not on the server's status: the link is closed, so the error is
    // ENOTCONN.
    EXPECT_FALSE(tcon(cli.get(), srv.private_share()));
    EXPECT_EQ(cli->fd, -1);
    EXPECT_EQ(cli_errno(cli.get()), ENOTCONN);
}

TEST(SmbcoreSmbd, KilledServerProcessLeavesTheConnectionNotConnected) {
    smbd_server srv;
    cli_handle cli = connect_negotiated(srv);
    ASSERT_TRUE(cli);
    ASSERT_EQ(login(cli.get(), srv.user(), srv.password(), srv.workgroup()), NT_STATUS_OK);
    ASSERT_TRUE(tcon(cli.get(), srv.private_share()));
    struct sockaddr_in sa {};
    socklen_t len = sizeof sa;
    ASSERT_EQ(getsockname(cli->fd, reinterpret_cast<struct sockaddr*>(&sa), &len), 0);
    // smbd runs a process for each client. The local port of our socket is the one the server sees
    // as the peer, so it leads to the process that serves this connection, and only that one is
    // killed.
    ASSERT_TRUE(srv.kill_client(srv.client_pid_for_port(ntohs(sa.sin_port))));
    EXPECT_FALSE(query_fs(cli.get()));
    EXPECT_EQ(cli->fd, -1);
    EXPECT_TRUE(cli_is_error(cli.get()));
    EXPECT_EQ(cli_errno(cli.get()), ENOTCONN);
}

// Six clients run the full sequence side by side, each with its own handle, so state shared
// between handles inside the client code would show up as failures.
TEST(SmbcoreSmbd, ThreadsConnectAtTheSameTime) {
    smbd_server srv;
    constexpr int N = 6;
    std::vector<std::thread> threads;
    // Each thread writes only its own element, which needs no lock. With a vector of bool,
    // neighbours would share a byte and the writes could collide.
    std::vector<int> ok(N, 0);
    for (int i = 0; i < N; ++i) {
        // i is captured by value because the loop goes on changing it while the thread runs.
        threads.emplace_back([&, i] {
            cli_handle cli = cli_initialise();
            cli->ports = {{srv.port(), false}};
            struct in_addr ip {};
            // A thread that fails at any step returns and leaves its 0 in place, so the count
            // after the joins comes out below N.
            if (cli_connect(cli.get(), srv.address().c_str(), &ip) != NT_STATUS_OK) return;
            if (!cli_negprot(cli.get())) return;
            if (login(cli.get(), srv.user(), srv.password(), srv.workgroup()) != NT_STATUS_OK) return;
            if (!tcon(cli.get(), srv.private_share())) return;
            ok[i] = query_fs(cli.get()) ? 1 : 0;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::count(ok.begin(), ok.end(), 1), N);
}

}  // namespace

namespace {

TEST(SmbcoreSmbd, LanmanDialectLoginWithLmv2) {
    smbd_options o;
    // Together with the maximum in the next line, this makes smbd settle on the older dialect.
    o.min_protocol = "LANMAN1";
    o.global_lines = {"server max protocol = LANMAN2", "raw NTLMv2 auth = yes", "lanman auth = yes"};
    smbd_server srv(o);
    // connect_negotiated() insists on the NT1 dialect and would return null here, so the
    // connection is made by hand.
    cli_handle cli = cli_initialise();
    cli->ports = {{srv.port(), false}};
    struct in_addr ip {};
    ASSERT_EQ(cli_connect(cli.get(), srv.address().c_str(), &ip), NT_STATUS_OK);
    ASSERT_TRUE(cli_negprot(cli.get()));
    EXPECT_EQ(cli->protocol, PROTOCOL_LANMAN2);
    // A LANMAN negotiate reply has no capabilities field, so this value is filled in by the client
    // itself.
    EXPECT_EQ(cli->capabilities, 0x1044u);
    ASSERT_EQ(login(cli.get(), srv.user(), srv.password(), srv.workgroup()), NT_STATUS_OK);
    ASSERT_TRUE(tcon(cli.get(), srv.private_share()));
    EXPECT_EQ(cli->dev, "A:");
}

}  // namespace
