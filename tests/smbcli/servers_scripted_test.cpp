// Self-tests of the scripted SMB server and its frame builders.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/servers/proc_util.h"
#include "tests/servers/scripted_server.h"

namespace {

using namespace rovad_test;

// Sends one frame and reads one frame back, waiting up to 5 s. The result of read_frame is not
// checked: `reply` starts empty, and callers notice a missing answer by looking at the returned
// bytes.
bytes round_trip(int fd, const bytes& request) {
    bytes reply;
    if (!write_all(fd, request)) return {};
    read_frame(fd, &reply, 5000);
    return reply;
}

TEST(ServersScripted, RefusedThenAcceptedSessionRequestIsRecorded) {
    scripted_server srv;
    // Scripts are used up in the order they are added: the first connection is refused, the second
    // goes on to negotiate.
    srv.add_connection({script_step::reply(nb_negative_response())});
    srv.add_connection({script_step::reply(nb_positive_response()),
                        script_step::reply([](const bytes& r) { return negotiate_nt1_reply(r); }),
                        script_step::close_after()});

    int a = rovad_test::connect_loopback(srv.port(), 0);
    ASSERT_GE(a, 0);
    bytes r1 = round_trip(a, nb_session_request("FILESRV", "CLIENT"));
    // The header's last byte gives the payload length 1, followed by the one error byte.
    EXPECT_EQ(r1, (bytes{0x83, 0, 0, 1, 0x82}));
    char c;
    EXPECT_EQ(read(a, &c, 1), 0) << "the script ends: the connection is closed";
    close(a);

    int b = rovad_test::connect_loopback(srv.port(), 0);
    ASSERT_GE(b, 0);
    EXPECT_EQ(round_trip(b, nb_session_request("*SMBSERVER", "CLIENT")), nb_positive_response());
    bytes neg = round_trip(b, negotiate_request({"PC NETWORK PROGRAM 1.0", "LANMAN1.0", "NT LM 0.12"}));
    ASSERT_TRUE(is_smb(neg));
    bytes w = smb_words(neg);
    // The helper returns bytes, not words: 17 words are 34 bytes.
    ASSERT_EQ(w.size(), 34u);
    EXPECT_EQ(w[0], 2) << "index of NT LM 0.12";
    // 8 challenge bytes, then 7 and 8 characters at two bytes each with their terminators: 8 + 16
    // + 18 = 42.
    EXPECT_EQ(smb_data(neg).size(), 8u + 2 * (7 + 1) + 2 * (8 + 1)) << "challenge, Unicode domain and server";
    // The reply is dropped because the script closes after this frame. It is sent so that the
    // command list checked below has something after the negotiate.
    round_trip(b, smb_request(SMB_COM_ECHO, {}, {}));
    close(b);

    // The records are read once both scripts are over, so that they are complete.
    ASSERT_TRUE(srv.wait_finished());
    EXPECT_EQ(srv.called_names(), (std::vector<std::string>{"FILESRV", "*SMBSERVER"}));
    ASSERT_EQ(srv.dialect_lists().size(), 1u);
    EXPECT_EQ(srv.dialect_lists()[0].back(), "NT LM 0.12");
    // Index 1 is the second connection. Its session request carries no SMB command and is listed
    // as -1.
    EXPECT_EQ(srv.commands(1), (std::vector<int>{-1, SMB_COM_NEGOTIATE, SMB_COM_ECHO}));

    // No script left: the next connection is closed at once.
    int d = rovad_test::connect_loopback(srv.port(), 0);
    ASSERT_GE(d, 0);
    EXPECT_EQ(read(d, &c, 1), 0);
    close(d);
}

TEST(ServersScripted, TwoListenersAndStallInterruptedByStop) {
    auto srv = std::make_unique<scripted_server>(2);
    ASSERT_NE(srv->port(0), srv->port(1));
    basic_responder old_server;
    old_server.tree.service_only = true;
    // The five frames are the session request, negotiate, session setup, tree connect and create
    // below; the echo after them meets close_now. The last argument picks the listener.
    srv->add_connection({script_step::serve(old_server, 5), script_step::close_now()}, 1);
    srv->add_connection({script_step::stall()}, 0);

    int s = rovad_test::connect_loopback(srv->port(0), 0);
    ASSERT_GE(s, 0);
    bytes neg = negotiate_request({"NT LM 0.12"});
    // Only written, not a round trip: the script on this listener stalls, so waiting for a reply
    // would cost the full 5 s.
    ASSERT_TRUE(write_all(s, neg));

    int f = rovad_test::connect_loopback(srv->port(1), 0);
    ASSERT_GE(f, 0);
    EXPECT_EQ(round_trip(f, nb_session_request("X", "Y")), nb_positive_response());
    EXPECT_EQ(smb_command(round_trip(f, negotiate_request({"NT LM 0.12"}))), SMB_COM_NEGOTIATE);
    // Parentheses matter: bytes(26, 0) is 26 zero bytes, or 13 words, while braces would make the
    // two bytes 26 and 0.
    bytes setup = round_trip(f, smb_request(SMB_COM_SESSION_SETUP_ANDX, bytes(26, 0), {}));
    EXPECT_EQ(smb_status(setup), 0u);
    EXPECT_EQ(smb_uid(setup), 100);
    bytes tcon = round_trip(f, smb_request(SMB_COM_TREE_CONNECT_ANDX, bytes(8, 0), {}));
    EXPECT_EQ(smb_data(tcon), (bytes{'A', ':', 0})) << "old server: exactly 3 data bytes";
    bytes other = round_trip(f, smb_request(SMB_COM_NT_CREATE_ANDX, {}, {}));
    EXPECT_EQ(smb_status(other), NT_STATUS_NOT_SUPPORTED);
    // Five frames served, then the link drops.
    EXPECT_TRUE(round_trip(f, smb_request(SMB_COM_ECHO, {}, {})).empty());
    close(f);

    // The stalled connection got its frame recorded and no answer; stop()
    // must not hang on it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (srv->dialect_lists().size() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(srv->dialect_lists().size(), 2u);
    // Destroying the server here, with `s` still open, is the point of the heap allocation: the
    // read below must then see the end of the stream.
    srv.reset();
    char c;
    EXPECT_EQ(read(s, &c, 1), 0);
    close(s);
}

TEST(ServersScripted, BuildersProduceWellFormedReplies) {
    bytes req = negotiate_request({"PC NETWORK PROGRAM 1.0", "LANMAN1.0", "LM1.2X002", "NT LM 0.12"});
    nt1_negotiate ext;
    ext.extended_security = true;
    ext.capabilities = CAP_DEFAULT_NT & ~CAP_NT_SMBS;
    ext.time_zone = -60;
    ext.security_blob = {0x60, 0x00};
    bytes r = negotiate_nt1_reply(req, ext);
    bytes w = smb_words(r);
    ASSERT_EQ(w.size(), 34u);
    // The capabilities are four little-endian bytes from offset 19. The top byte is widened to
    // uint32_t first, since a shift by 24 in int could reach the sign bit.
    uint32_t caps = w[19] | (w[20] << 8) | (w[21] << 16) | (uint32_t(w[22]) << 24);
    EXPECT_EQ(caps & CAP_NT_SMBS, 0u);
    EXPECT_NE(caps & CAP_EXTENDED_SECURITY, 0u);
    // -60 travels as 0xFFC4, so w[31] is 0xC4 and w[32] is 0xFF. Without the cast the sum would
    // read 65476.
    EXPECT_EQ(int16_t(w[31] | (w[32] << 8)), -60);
    // 16 GUID bytes plus the 2 blob bytes set above.
    EXPECT_EQ(smb_data(r).size(), 18u) << "GUID and blob";
    EXPECT_NE(smb_flags2(r) & FLAGS2_EXTENDED_SECURITY, 0);

    bytes lm = negotiate_lanman_reply(req);
    EXPECT_EQ(smb_words(lm).size(), 26u);
    EXPECT_EQ(smb_words(lm)[0], 2) << "LM1.2X002 preferred over LANMAN1.0";
    EXPECT_EQ(smb_words(negotiate_core_reply(req))[0], 0);
    EXPECT_EQ(smb_words(negotiate_no_dialect_reply(req)), (bytes{0xFF, 0xFF}));
    bytes cut = negotiate_truncated_reply(req);
    EXPECT_TRUE(is_smb(cut));
    EXPECT_TRUE(smb_words(cut).empty()) << "word count runs past the end";

    bytes dos = smb_dos_error_reply(req, ERRSRV, 2);
    // A DOS error keeps its class in the low byte and its code in the upper 16 bits: class 2 and
    // code 2 give 0x00020002.
    EXPECT_EQ(smb_status(dos), 0x00020002u);
    EXPECT_EQ(smb_flags2(dos) & FLAGS2_NT_STATUS, 0);
    EXPECT_EQ(smb_status(smb_error_reply(req, NT_STATUS_ACCESS_DENIED)), NT_STATUS_ACCESS_DENIED);

    bytes ret = nb_retarget_response("127.0.0.1", 1139);
    // The length 6 covers four address bytes and two port bytes; 1139 = 4 * 256 + 115, sent
    // big-endian as 0x04 0x73.
    EXPECT_EQ(ret, (bytes{0x84, 0, 0, 6, 127, 0, 0, 1, 0x04, 0x73}));

    nb_session_names n;
    ASSERT_TRUE(parse_session_request(nb_session_request("*smbserver", "ME", 0x20, 0), &n));
    EXPECT_EQ(n.called, "*smbserver");
    EXPECT_EQ(n.called_type, 0x20);
    EXPECT_EQ(n.calling, "ME");
    bytes bad = nb_session_request("A", "B");
    // Leaves 16 bytes after the 4-byte header, less than the 32 characters one encoded name takes.
    bad.resize(20);
    EXPECT_FALSE(parse_session_request(bad, &n));
}

}  // namespace
