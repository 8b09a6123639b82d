// Connection set-up against scripted servers: ports, the NetBIOS session
// request (refused, retargeted), the kinds of login, the tree connect and
// what the shutdown sends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "smbcli/cli_state.h"
#include "smbcli/nterr.h"
#include "smbcli/smb_packet.h"
#include "smbcli/spnego.h"
#include "tests/servers/proc_util.h"
#include "tests/servers/scripted_server.h"
#include "tests/smbcli/smbcore_util.h"

using namespace smbcore_test;
using rt::script_step;

namespace {

// Brings up the TCP link and nothing more: the session request and the negotiation are left to the
// caller. A failed connect is recorded by EXPECT, so the handle is handed back in that case too.
cli_handle connect_to(const std::vector<smbcli_port>& ports) {
    cli_handle cli = cli_initialise();
    cli->ports = ports;
    // Limits how long a test can hang on a server that stays silent; a test that wants a quick
    // timeout lowers it after the connect.
    cli->timeout_ms = 3000;
    struct in_addr ip {};
    EXPECT_EQ(cli_connect(cli.get(), "127.0.0.1", &ip), NT_STATUS_OK);
    return cli;
}

// Builds both names so that tests differ only in the called one. Types 0x00 and 0x20 are the
// NetBIOS suffixes for a workstation and for a file server.
bool session_request(cli_state* cli, const char* called = "SERVER") {
    nmb_name calling, c;
    make_nmb_name(&calling, "ROVADCLI", 0x00);
    make_nmb_name(&c, called, 0x20);
    return cli_session_request(cli, &calling, &c);
}

// A bare 139 means a NetBIOS session and any other bare number a direct one; a suffix overrides
// that, so 10139:nbt is NetBIOS and 139:direct is not. Blanks and commas both separate entries.
TEST(SmbcorePorts, ListsParse) {
    struct c {
        const char* text;
        bool ok;
        std::vector<std::pair<int, bool>> want;
    } cases[] = {
        {"445 139", true, {{445, false}, {139, true}}},
        {"10445 10139:nbt", true, {{10445, false}, {10139, true}}},
        {"10445,10139:nbt", true, {{10445, false}, {10139, true}}},
        {" 139:direct ", true, {{139, false}}},
        {"445:tcp", false, {}},
        {"0", false, {}},
        {"65536", false, {}},
        {"44x", false, {}},
        {"", false, {}},
        {":nbt", false, {}},
    };
    for (const auto& k : cases) {
        std::vector<smbcli_port> out;
        EXPECT_EQ(smbcli_parse_ports(k.text, out), k.ok) << k.text;
        // The ports are flattened into pairs so that they can be compared with the table in one
        // go. The comparison also runs for refused texts, whose wanted list is empty: a failed
        // parse must not leave ports in out.
        std::vector<std::pair<int, bool>> got;
        for (const auto& p : out) got.push_back({p.port, p.nbt});
        EXPECT_EQ(got, k.want) << k.text;
    }
    EXPECT_FALSE(smbcli_default_ports().empty());
}

// The first entry is refused by the closed port, so port and nbt must come from the entry that
// connected. If the flag were kept from the first entry, the session request would be skipped on a
// port that needs it.
TEST(SmbcorePorts, FallsBackToTheNextPort) {
    rt::scripted_server srv;
    srv.add_connection({script_step::reply(rt::nb_positive_response())});
    rt::port_lease closed;  // nobody listens on it
    cli_handle cli = connect_to({{closed.port(), false}, {srv.port(), true}});
    EXPECT_EQ(cli->port, srv.port());
    EXPECT_TRUE(cli->nbt);
    EXPECT_EQ(cli->desthost, "127.0.0.1");
    EXPECT_TRUE(session_request(cli.get()));
}

// After the last entry fails the descriptor must be -1, the value these tests take as "no link".
TEST(SmbcorePorts, NoPortAcceptsIsAFailure) {
    rt::port_lease closed_a, closed_b;  // nobody listens on them
    cli_handle cli = cli_initialise();
    cli->ports = {{closed_a.port(), false}, {closed_b.port(), true}};
    struct in_addr ip {};
    EXPECT_NE(cli_connect(cli.get(), "127.0.0.1", &ip), NT_STATUS_OK);
    EXPECT_EQ(cli->fd, -1);
}

// The name goes in with mixed case and must arrive in upper case. Each recorded frame starts with
// a 4-byte header, so the called name is bytes 4 to 37: one length byte, 32 encoded characters and
// a closing zero, 34 in all.
TEST(SmbcoreSessionRequest, PositiveResponseCarriesBothNames) {
    rt::scripted_server srv;
    srv.add_connection({script_step::reply(rt::nb_positive_response()), script_step::stall()});
    cli_handle cli = connect_to({{srv.port(), true}});
    EXPECT_TRUE(session_request(cli.get(), "FileServer"));
    cli.reset();
    srv.stop();
    // Read after the client has closed and the server has stopped, so that nothing can be added to
    // the record any more.
    auto conns = srv.connections();
    ASSERT_EQ(conns.size(), 1u);
    ASSERT_FALSE(conns[0].frames.empty());
    rt::nb_session_names n;
    ASSERT_TRUE(rt::parse_session_request(conns[0].frames[0], &n));
    EXPECT_EQ(n.called, "FILESERVER");
    EXPECT_EQ(n.called_type, 0x20);
    EXPECT_EQ(n.calling, "ROVADCLI");
    EXPECT_EQ(n.calling_type, 0x00);
    // First-level encoding, byte for byte (RFC 1001 14.1).
    EXPECT_EQ(rt::bytes(conns[0].frames[0].begin() + 4, conns[0].frames[0].begin() + 38),
              rt::nb_encode_name("FILESERVER", 0x20));
}

TEST(SmbcoreSessionRequest, NegativeResponseIsFalse) {
    rt::scripted_server srv;
    srv.add_connection({script_step::reply(rt::nb_negative_response())});
    cli_handle cli = connect_to({{srv.port(), true}});
    EXPECT_FALSE(session_request(cli.get()));
}

// The scripts are tied to the listening ports by index: port 0 answers with a retarget to port 1,
// and port 1 accepts. The client has to open a new link and repeat the session request there,
// which is why SERVER is recorded twice, once for each port.
TEST(SmbcoreSessionRequest, RetargetIsFollowed) {
    rt::scripted_server srv(2);
    srv.add_connection({script_step::reply(rt::nb_retarget_response("127.0.0.1", srv.port(1)))}, 0);
    srv.add_connection({script_step::reply(rt::nb_positive_response()), script_step::stall()}, 1);
    cli_handle cli = connect_to({{srv.port(0), true}});
    ASSERT_TRUE(session_request(cli.get()));
    EXPECT_EQ(cli->port, srv.port(1));
    EXPECT_GE(cli->fd, 0);
    cli.reset();
    srv.stop();
    EXPECT_EQ(srv.called_names(), (std::vector<std::string>{"SERVER", "SERVER"}));
}

// Each answer points back at the same port, so a client without a limit would go round for as long
// as scripts last. Ten are queued and at most five connections allowed, so a pass shows that the
// client stopped by itself and not because the server ran out.
TEST(SmbcoreSessionRequest, EndlessRetargetsGiveUp) {
    rt::scripted_server srv;
    for (int i = 0; i < 10; ++i)
        srv.add_connection({script_step::reply(rt::nb_retarget_response("127.0.0.1", srv.port()))});
    cli_handle cli = connect_to({{srv.port(), true}});
    EXPECT_FALSE(session_request(cli.get()));
    EXPECT_LE(srv.connection_count(), 5u);
}

// A retarget carries four address bytes and two port bytes, and three bytes cannot hold them. The
// client must give up the link instead of following a target put together from half a message.
TEST(SmbcoreSessionRequest, GarbageResponseClosesTheLink) {
    rt::scripted_server srv;
    srv.add_connection({script_step::reply(rt::nb_frame(0x84, {1, 2, 3}))});  // short retarget
    cli_handle cli = connect_to({{srv.port(), true}});
    EXPECT_FALSE(session_request(cli.get()));
    EXPECT_EQ(cli->fd, -1);
}

// Without NetBIOS there is no session request to make, so the call succeeds at once. Reading the
// other end of the pair shows that not one byte was written.
TEST(SmbcoreSessionRequest, DirectPortSendsNothing) {
    paired_cli p;
    p.cli->nbt = false;
    EXPECT_TRUE(session_request(p.cli.get()));
    EXPECT_TRUE(p.read(200).empty());
}

// The link is direct, so the session request sends nothing and the negotiation is the first
// message the server sees before it closes. The calls after that find no descriptor and must fail
// cleanly instead of writing to it.
TEST(SmbcoreLink, DroppedMidRequestLeavesNotConnected) {
    rt::scripted_server srv;
    srv.add_connection({script_step::close_after()});
    cli_handle cli = connect_to({{srv.port(), false}});
    ASSERT_TRUE(session_request(cli.get()));
    EXPECT_FALSE(cli_negprot(cli.get()));
    EXPECT_EQ(cli->fd, -1);
    // rw_error tells the causes apart (end of file here, a timeout in the next test), while
    // cli_errno gives ENOTCONN for both.
    EXPECT_EQ(cli->rw_error, SMB_RW_EOF);
    EXPECT_EQ(cli_errno(cli.get()), ENOTCONN);
    EXPECT_EQ(cli_session_setup(cli.get(), "u", "p", 1, "p", 1, "W") == NT_STATUS_OK, false);
    EXPECT_FALSE(cli_send_tconX(cli.get(), "share", "?????", "", 1));
}

TEST(SmbcoreLink, StalledServerTimesOut) {
    rt::scripted_server srv;
    srv.add_connection({script_step::stall()});
    cli_handle cli = connect_to({{srv.port(), false}});
    // Lowered only after the connect, so the short limit applies to the wait for the negotiate
    // reply and not to setting up the link.
    cli->timeout_ms = 200;
    EXPECT_FALSE(cli_negprot(cli.get()));
    EXPECT_EQ(cli->rw_error, SMB_RW_TIMEOUT);
    EXPECT_EQ(cli_errno(cli.get()), ENOTCONN);
}

// ---- Logins and trees against a responder ----

struct session_fixture {
    // Declared before cli and therefore destroyed after it: when a test ends without done(), the
    // client goes first, while the server object still exists.
    rt::scripted_server srv;
    cli_handle cli;

    // The responder is handed over here, so a test sets its fields before it builds the fixture.
    // The port is direct, which lets tests go straight to cli_negprot. Only one connection is
    // scripted.
    explicit session_fixture(const rt::basic_responder& r) {
        srv.add_connection({script_step::serve(r)});
        cli = connect_to({{srv.port(), false}});
    }
    // Frames of the given command the server saw.
    std::vector<rt::bytes> frames_of(int command) {
        // All recorded connections are searched, so a message sent over an unexpected second link
        // would show up in the counts too.
        std::vector<rt::bytes> out;
        for (const auto& c : srv.connections())
            for (const auto& f : c.frames)
                if (rt::smb_command(f) == command) out.push_back(f);
        return out;
    }
    // The client is closed first because its shutdown may still send a tree disconnect, which the
    // server has to record before it stops. Afterwards cli is null, so checks on client state
    // belong before this call and checks on frames after it.
    void done() {
        cli.reset();
        srv.stop();
    }
};

// Logs in with a password of 11 characters at user level with a challenge, then takes the one
// session setup apart to see that responses went out and the password did not, neither as ASCII
// nor as UTF-16.
TEST(SmbcoreLogin, Nt1ChallengeLoginSendsNtlmv2Responses) {
    rt::basic_responder r;
    session_fixture f(r);
    ASSERT_TRUE(cli_negprot(f.cli.get()));
    const std::string pw = "Secret-Pass";
    ASSERT_EQ(cli_session_setup(f.cli.get(), "alice", pw.c_str(), 11, pw.c_str(), 11, "WG"), NT_STATUS_OK);
    // The login id comes from the responder's reply; 100 is what it hands out when the test leaves
    // it alone.
    EXPECT_EQ(f.cli->vuid, 100);
    f.done();
    auto setups = f.frames_of(SMBsesssetupX);
    ASSERT_EQ(setups.size(), 1u);
    rt::bytes w = rt::smb_words(setups[0]);
    ASSERT_EQ(w.size(), 26u);  // 13 words
    // Word n starts at byte 2n, so the two response lengths in words 7 and 8 are at bytes 14 and
    // 16. The size check above has to stop the test, as these reads would otherwise run past the
    // end.
    uint16_t lmlen = get_le16(&w[14]), ntlen = get_le16(&w[16]);
    EXPECT_EQ(lmlen, 24);      // LMv2
    EXPECT_GT(ntlen, 24);      // NTLMv2: proof and blob
    rt::bytes d = rt::smb_data(setups[0]);
    std::string all(d.begin(), d.end());
    EXPECT_EQ(all.find(pw), std::string::npos);
    // Looks for the UTF-16 form of the first six letters. The length 11 (six letters, five zero
    // bytes between them) must be given, because a search by C string would end at the first zero
    // and look for a lone S.
    EXPECT_EQ(all.find("S\0e\0c\0r\0e\0t", 0, 11), std::string::npos);
}

// The first password is an empty string with its zero counted (length 1), the second has length 0.
// On the wire both response lengths must be 0, which is what marks a login as anonymous; a
// response computed from an empty password would be 24 bytes or more.
TEST(SmbcoreLogin, AnonymousSendsEmptyResponses) {
    rt::basic_responder r;
    session_fixture f(r);
    ASSERT_TRUE(cli_negprot(f.cli.get()));
    ASSERT_EQ(cli_session_setup(f.cli.get(), "", "", 1, "", 0, "WG"), NT_STATUS_OK);
    f.done();
    auto setups = f.frames_of(SMBsesssetupX);
    ASSERT_EQ(setups.size(), 1u);
    rt::bytes w = rt::smb_words(setups[0]);
    ASSERT_EQ(w.size(), 26u);
    EXPECT_EQ(get_le16(&w[14]), 0);
    EXPECT_EQ(get_le16(&w[16]), 0);
}

// With the user bit but not the encrypt bit, the server offers no challenge and a login would need
// the bare password. The refusal is made by the client itself: an error is set, nothing is sent,
// and the link stays open for the anonymous login that follows.
TEST(SmbcoreLogin, ServerWithoutChallengeResponseIsRefusedUnsent) {
    rt::basic_responder r;
    r.negotiate.security_mode = rt::SECMODE_USER;  // would take a clear-text password
    session_fixture f(r);
    ASSERT_TRUE(cli_negprot(f.cli.get()));
    EXPECT_NE(cli_session_setup(f.cli.get(), "alice", "pw", 2, "pw", 2, "WG"), NT_STATUS_OK);
    EXPECT_TRUE(cli_is_error(f.cli.get()));
    EXPECT_GE(f.cli->fd, 0);
    // The anonymous fallback still works there.
    EXPECT_EQ(cli_session_setup(f.cli.get(), "", "", 1, "", 0, "WG"), NT_STATUS_OK);
    f.done();
    auto setups = f.frames_of(SMBsesssetupX);
    ASSERT_EQ(setups.size(), 1u);  // only the anonymous one went out
}

// A refusal is an ordinary reply, so its status reaches the caller unchanged and maps to EACCES,
// not to ENOTCONN as a lost link does. The login id stays 0.
TEST(SmbcoreLogin, RefusedLoginReportsTheServerStatus) {
    rt::basic_responder r;
    r.setup.status = rt::NT_STATUS_LOGON_FAILURE;
    session_fixture f(r);
    ASSERT_TRUE(cli_negprot(f.cli.get()));
    EXPECT_EQ(cli_session_setup(f.cli.get(), "alice", "pw", 2, "pw", 2, "WG"), NT_STATUS_LOGON_FAILURE);
    EXPECT_EQ(f.cli->vuid, 0);
    EXPECT_EQ(cli_errno(f.cli.get()), EACCES);
}

// At share level there is no user login: session setup reports success without sending anything,
// and the password is used by the tree connect instead. It is passed as 9, eight letters and the
// zero.
TEST(SmbcoreLogin, ShareLevelNeedsNoLoginAndSendsOnlyAResponse) {
    rt::basic_responder r;
    r.negotiate.security_mode = rt::SECMODE_ENCRYPT;  // share level
    session_fixture f(r);
    ASSERT_TRUE(cli_negprot(f.cli.get()));
    EXPECT_EQ(cli_session_setup(f.cli.get(), "alice", "pw", 2, "pw", 2, "WG"), NT_STATUS_OK);
    ASSERT_TRUE(cli_send_tconX(f.cli.get(), "data", "?????", "share-pw", 9));
    f.done();
    EXPECT_TRUE(f.frames_of(SMBsesssetupX).empty());
    auto tcons = f.frames_of(SMBtconX);
    ASSERT_EQ(tcons.size(), 1u);
    rt::bytes w = rt::smb_words(tcons[0]);
    ASSERT_EQ(w.size(), 8u);
    // Word 3 holds the password length. 24 is the size of a challenge response; the bare password
    // would have shown up as 9.
    EXPECT_EQ(get_le16(&w[6]), 24);
    rt::bytes d = rt::smb_data(tcons[0]);
    EXPECT_EQ(std::string(d.begin(), d.end()).find("share-pw"), std::string::npos);
}

// The same share-level tree connect, but with no challenge to answer. The call must fail before
// anything is written, so the server sees no tree connect at all.
TEST(SmbcoreLogin, ShareLevelWithoutChallengeSendsNoPassword) {
    rt::basic_responder r;
    r.negotiate.security_mode = 0;  // share level, clear text
    session_fixture f(r);
    ASSERT_TRUE(cli_negprot(f.cli.get()));
    EXPECT_FALSE(cli_send_tconX(f.cli.get(), "data", "?????", "share-pw", 9));
    f.done();
    EXPECT_TRUE(f.frames_of(SMBtconX).empty());
}

TEST(SmbcoreLogin, LanmanSendsLmv2InThePasswordField) {
    rt::scripted_server srv;
    rt::basic_responder r;
    // The first step answers the negotiation in the older dialect and the responder takes over
    // from the login. session_fixture scripts only a responder, so this test sets up its server
    // and collects its frames by hand.
    srv.add_connection({script_step::reply([](const rt::bytes& q) { return rt::negotiate_lanman_reply(q); }),
                        script_step::serve(r)});
    cli_handle cli = connect_to({{srv.port(), false}});
    ASSERT_TRUE(cli_negprot(cli.get()));
    ASSERT_EQ(cli->protocol, PROTOCOL_LANMAN2);
    ASSERT_EQ(cli_session_setup(cli.get(), "alice", "Secret-Pass", 11, "Secret-Pass", 11, "WG"), NT_STATUS_OK);
    cli.reset();
    srv.stop();
    std::vector<rt::bytes> setups;
    const auto conns = srv.connections();
    ASSERT_EQ(conns.size(), 1u);
    for (const auto& f : conns[0].frames)
        if (rt::smb_command(f) == SMBsesssetupX) setups.push_back(f);
    ASSERT_EQ(setups.size(), 1u);
    rt::bytes w = rt::smb_words(setups[0]);
    // This form of the request has a single password field, with its length in word 7 (byte 14).
    // The LMv2 response of 24 bytes goes there.
    ASSERT_EQ(w.size(), 20u);  // 10 words
    EXPECT_EQ(get_le16(&w[14]), 24);
    rt::bytes d = rt::smb_data(setups[0]);
    EXPECT_EQ(std::string(d.begin(), d.end()).find("Secret-Pass"), std::string::npos);
    // The account name is expected in upper case and as plain ASCII, so a byte search finds it.
    EXPECT_NE(std::string(d.begin(), d.end()).find("ALICE"), std::string::npos);
}

// The server's SPNEGO hint: Kerberos offered, with a principal.
rt::bytes kerberos_hint(const std::string& principal) {
    // Wraps a body in an ASN.1 tag and length. Below 128 the length is one byte; from there on it
    // is 0x82 and two bytes, high byte first, so 300 becomes 82 01 2C. Two bytes limit a body to
    // 65535.
    auto tlv = [](uint8_t tag, const rt::bytes& body) {
        rt::bytes out{tag};
        if (body.size() < 128) {
            out.push_back(static_cast<uint8_t>(body.size()));
        } else {
            out.push_back(0x82);
            out.push_back(static_cast<uint8_t>(body.size() >> 8));
            out.push_back(static_cast<uint8_t>(body.size()));
        }
        out.insert(out.end(), body.begin(), body.end());
        return out;
    };
    // Both arrays already start with their own tag and length, so they are used as they are and
    // not passed through tlv().
    rt::bytes krb5_oid = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x02};
    rt::bytes spnego_oid = {0x06, 0x06, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x02};
    rt::bytes name(principal.begin(), principal.end());
    // The list of mechanisms is field 0 of the init token and the hint is field 3. The principal
    // sits innermost, as a general string (0x1B) in field 0 of the hint.
    rt::bytes mechs = tlv(0xA0, tlv(0x30, krb5_oid));
    rt::bytes hints = tlv(0xA3, tlv(0x30, tlv(0xA0, tlv(0x1B, name))));
    // The two fields share one sequence, so they are joined first and wrapped once; wrapping each
    // by itself would give two sequences and another structure.
    rt::bytes init = tlv(0xA0, tlv(0x30, [&] {
                              rt::bytes b = mechs;
                              b.insert(b.end(), hints.begin(), hints.end());
                              return b;
                          }()));
    rt::bytes body = spnego_oid;
    body.insert(body.end(), init.begin(), init.end());
    return tlv(0x60, body);
}

// Kerberos attempts: a realm whose only KDC is a closed loopback port, so
// every ticket request fails at once and no traffic leaves the machine.
class SmbcoreKerberos : public ::testing::Test {
protected:
    void SetUp() override {
        std::string conf = dir_.sub("krb5.conf");
        std::ofstream o(conf);
        // A udp_preference_limit of 1 makes the Kerberos library try TCP first for any message
        // over one byte. A closed TCP port refuses at once, where UDP could mean waiting for a
        // timeout. With the DNS lookups off, no KDC but the one listed here is found.
        o << "[libdefaults]\n default_realm = ROVAD.TEST\n dns_lookup_kdc = false\n"
             " dns_lookup_realm = false\n udp_preference_limit = 1\n"
             "[realms]\n ROVAD.TEST = {\n  kdc = 127.0.0.1:" << kdc_port_.port() << "\n }\n";
        // Closed by hand so that the text is in the file before the environment points the library
        // at it. The memory cache set below keeps tickets of the user who runs the tests out of
        // the result.
        o.close();
        ::setenv("KRB5_CONFIG", conf.c_str(), 1);
        ::setenv("KRB5CCNAME", "MEMORY:smbcore", 1);
    }
    // Log in with the Kerberos switch on against a server whose hint offers
    // Kerberos with `principal`, reached as `host`. Returns the session
    // setups the server saw; `st` the result.
    size_t attempt(const std::string& principal, const char* host, NTSTATUS* st) {
        // The hint is parsed here first, so that an attempt without a session setup cannot be
        // blamed on a malformed blob.
        rt::bytes hint = kerberos_hint(principal);
        spnego_init_hint parsed;
        EXPECT_TRUE(spnego_parse_init_hint(hint, parsed));
        // The placeholder names nobody; the parser drops it.
        EXPECT_EQ(parsed.principal,
                  principal == "not_defined_in_RFC4178@please_ignore" ? std::string() : principal);
        rt::basic_responder r;
        r.negotiate.extended_security = true;
        r.negotiate.security_blob = hint;
        rt::scripted_server srv;
        srv.add_connection({script_step::serve(r)});
        // connect_to() is not used because it fixes the host text to 127.0.0.1. Here the text
        // decides whether there is a name to build a principal from, while the address is loopback
        // either way.
        cli_handle cli = cli_initialise();
        cli->ports = {{srv.port(), false}};
        struct in_addr ip {};
        ip.s_addr = htonl(INADDR_LOOPBACK);  // no name lookup for the host text
        EXPECT_EQ(cli_connect(cli.get(), host, &ip), NT_STATUS_OK);
        EXPECT_TRUE(cli_negprot(cli.get()));
        EXPECT_TRUE(cli->use_spnego);
        // Must be on before session setup, the call that picks the kind of login.
        cli->use_kerberos = true;
        *st = cli_session_setup(cli.get(), "alice", "pw", 2, "pw", 2, "ROVAD");
        // Confirms that fallback is off without being asked for. With it on, a failed ticket could
        // be followed by NTLMSSP, and the tests that expect 0 session setups would lose their
        // meaning.
        EXPECT_FALSE(cli->fallback_after_kerberos);
        cli.reset();
        srv.stop();
        size_t n = 0;
        for (const auto& c : srv.connections())
            for (const auto& f : c.frames) n += rt::smb_command(f) == SMBsesssetupX;
        return n;
    }
    rovad_test::temp_dir dir_{"smbcore-krb5"};
    rovad_test::port_lease kdc_port_;  // nobody listens on it
};

// The principal a server names in its hint is not taken: reached by
// address there is no principal of our own and NTLMSSP goes out; reached by
// name, Kerberos for cifs/<name> fails at the closed KDC without fallback.
TEST_F(SmbcoreKerberos, NamedPrincipalIsNotTaken) {
    NTSTATUS st = 0;
    // At least one, because an NTLMSSP login can take more than one session setup.
    EXPECT_GE(attempt("cifs/server.rovad.test@ROVAD.TEST", "127.0.0.1", &st), 1u);
    // A Kerberos session setup has to carry the ticket, so when no ticket is granted there is
    // nothing to send and the count is 0.
    EXPECT_EQ(attempt("cifs/server.rovad.test@ROVAD.TEST", "fileserver", &st), 0u);
    EXPECT_NE(st, NT_STATUS_OK);
}

// A KDC stand-in on a loopback TCP port: counts the connections it gets and
// closes each at once, so the ticket request fails quickly.
class counting_kdc {
public:
    // The port in sa is left at 0, so the kernel picks a free one, and getsockname writes it back
    // into sa for port(). The thread starts last, when the socket is already listening and fd_ and
    // port_ no longer change.
    counting_kdc() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in sa {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa);
        ::listen(fd_, 8);
        socklen_t len = sizeof sa;
        ::getsockname(fd_, reinterpret_cast<struct sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this] {
            while (!stop_) {
                struct pollfd p {fd_, POLLIN, 0};
                // Waits at most 50 ms at a time so that stop_ is noticed soon. A plain blocking
                // accept would never return without a client, and the destructor's join would
                // hang.
                if (::poll(&p, 1, 50) <= 0) continue;
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) continue;
                // Counted before the close, so that by the time the client sees its connection
                // end, the number already includes it.
                ++count_;
                ::close(c);
            }
        });
    }
    // The order matters: the thread is told to stop and joined before the descriptor is closed,
    // because until then it may still be polling or accepting on it.
    ~counting_kdc() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    // The thread keeps a pointer to this object, and the destructor closes the descriptor, so
    // there must be only one owner at one fixed address. Deleting the copies also rules out an
    // implicit move.
    counting_kdc(const counting_kdc&) = delete;
    counting_kdc& operator=(const counting_kdc&) = delete;
    uint16_t port() const { return port_; }
    int count() const { return count_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    // Written by one thread and read by another, hence atomic, like the counter below.
    std::atomic<bool> stop_{false};
    std::atomic<int> count_{0};
    std::thread thread_;
};

// Two realms, each with its own KDC stand-in: the server's hint names a
// principal in the other realm, and the ticket for the user must still be
// asked for in our own.
class SmbcoreKerberosRealm : public SmbcoreKerberos {
protected:
    // Replaces the base class's set-up without calling it, so only the file with two realms is in
    // force. The separate cache name keeps tickets of the other tests apart.
    void SetUp() override {
        std::string conf = dir_.sub("krb5-realms.conf");
        std::ofstream o(conf);
        o << "[libdefaults]\n default_realm = ROVAD.TEST\n dns_lookup_kdc = false\n"
             " dns_lookup_realm = false\n udp_preference_limit = 1\n"
             "[realms]\n ROVAD.TEST = {\n  kdc = 127.0.0.1:" << own_.port() << "\n }\n"
             " EVIL.TEST = {\n  kdc = 127.0.0.1:" << other_.port() << "\n }\n";
        o.close();
        ::setenv("KRB5_CONFIG", conf.c_str(), 1);
        ::setenv("KRB5CCNAME", "MEMORY:smbcore-realms", 1);
    }
    // Both listen from construction on, so their ports are known when SetUp writes them into the
    // file. own_ serves the default realm, other_ the one the hint names.
    counting_kdc own_, other_;
};

TEST_F(SmbcoreKerberosRealm, HintRealmDoesNotSteerTheTicketRequest) {
    NTSTATUS st = 0;
    EXPECT_EQ(attempt("cifs/evil.host@EVIL.TEST", "fileserver", &st), 0u);
    EXPECT_NE(st, NT_STATUS_OK);
    // Needed beside the zero below: a client that asked no KDC at all would also leave other_ at
    // 0. More than one connection is allowed, since the library may try again.
    EXPECT_GE(own_.count(), 1);
    EXPECT_EQ(other_.count(), 0) << "the password's pre-authentication went to the server's realm";
}

// The parser turns the placeholder into an empty principal, so the name must come from the host
// text. That 0 session setups went out shows that Kerberos was tried with it and failed at the
// closed port; NTLMSSP would have sent at least one.
TEST_F(SmbcoreKerberos, PlaceholderPrincipalIsGuessedFromTheHostName) {
    NTSTATUS st = 0;
    EXPECT_EQ(attempt("not_defined_in_RFC4178@please_ignore", "fileserver", &st), 0u);
    EXPECT_NE(st, NT_STATUS_OK);
}

TEST_F(SmbcoreKerberos, PlaceholderPrincipalWithAnAddressUsesNtlmssp) {
    NTSTATUS st = 0;
    // No name to build a principal from: NTLMSSP goes out instead.
    EXPECT_GE(attempt("not_defined_in_RFC4178@please_ignore", "127.0.0.1", &st), 1u);
}

struct tree_case {
    const char* what;
    // What the server replies; the fields after it are what the client must have recorded from
    // that reply.
    rt::tree_connect tree;
    std::string dev;
    bool dfs;
    bool win95;
};

// Runs a full session for each kind of tree connect reply, with a new server each time, and checks
// first the client's fields and then the request that was sent.
TEST(SmbcoreTree, ReplyFieldsAreRecorded) {
    rt::tree_connect ipc;
    ipc.service = "IPC";
    rt::tree_connect printer;
    printer.service = "LPT1:";
    rt::tree_connect dfs;
    // Bit 0x0002 of the optional support field says that the share is in DFS. 0x0003 has another
    // bit set as well, so the client must test the bit and not compare the whole value.
    dfs.optional_support = 0x0003;
    rt::tree_connect old;
    // The reply then has only the service string in its data: "A:" and a zero, 3 bytes. The client
    // takes this as the sign of a win95 server.
    old.service_only = true;
    rt::tree_connect two_words;
    // The longer reply has 7 words, and the DFS bit must still be found in it.
    two_words.word_count = 7;
    two_words.optional_support = 0x0002;
    const tree_case cases[] = {
        {"disk", rt::tree_connect{}, "A:", false, false},
        {"ipc", ipc, "IPC", false, false},
        {"printer", printer, "LPT1:", false, false},
        {"dfs root", dfs, "A:", true, false},
        {"old server, 3 data bytes", old, "A:", false, true},
        {"extended reply", two_words, "A:", true, false},
    };
    for (const auto& c : cases) {
        rt::basic_responder r;
        r.tree = c.tree;
        r.tree.tid = 42;
        session_fixture f(r);
        ASSERT_TRUE(cli_negprot(f.cli.get())) << c.what;
        ASSERT_EQ(cli_session_setup(f.cli.get(), "", "", 1, "", 0, "WG"), NT_STATUS_OK) << c.what;
        ASSERT_TRUE(cli_send_tconX(f.cli.get(), "Share", "?????", "", 1)) << c.what;
        EXPECT_EQ(f.cli->tid, 42) << c.what;
        EXPECT_EQ(f.cli->share, "Share") << c.what;
        EXPECT_EQ(f.cli->dev, c.dev) << c.what;
        EXPECT_EQ(f.cli->dfsroot, c.dfs) << c.what;
        EXPECT_EQ(f.cli->win95, c.win95) << c.what;
        f.done();
        auto tcons = f.frames_of(SMBtconX);
        ASSERT_EQ(tcons.size(), 1u);
        rt::bytes d = rt::smb_data(tcons[0]);
        // Password: one zero byte (user level); then \\127.0.0.1\SHARE in
        // Unicode and the device "?????" in ASCII.
        EXPECT_EQ(get_le16(&rt::smb_words(tcons[0])[6]), 1) << c.what;
        // The request's data ends with the device name and its zero, 6 bytes. The expected string
        // is built with an explicit length so that the zero takes part in the comparison.
        std::string tail(d.end() - 6, d.end());
        EXPECT_EQ(tail, std::string("?????\0", 6)) << c.what;
        // The shutdown disconnected the tree.
        EXPECT_EQ(f.frames_of(SMBtdis).size(), 1u) << c.what;
    }
}

// The tree id stays at 0xFFFF, which stands for "no tree". The shutdown goes by it, so no
// disconnect is sent for a tree that never existed.
TEST(SmbcoreTree, RefusedTreeKeepsTheConnection) {
    rt::basic_responder r;
    r.tree.status = rt::NT_STATUS_BAD_NETWORK_NAME;
    session_fixture f(r);
    ASSERT_TRUE(cli_negprot(f.cli.get()));
    ASSERT_EQ(cli_session_setup(f.cli.get(), "", "", 1, "", 0, "WG"), NT_STATUS_OK);
    EXPECT_FALSE(cli_send_tconX(f.cli.get(), "nosuch", "?????", "", 1));
    EXPECT_EQ(cli_nt_error(f.cli.get()), NT_STATUS_BAD_NETWORK_NAME);
    EXPECT_EQ(f.cli->tid, 0xFFFF);
    EXPECT_GE(f.cli->fd, 0);
    f.done();
    EXPECT_TRUE(f.frames_of(SMBtdis).empty());  // no tree, no disconnect
}

}  // namespace

namespace {

TEST(SmbcoreTree, CoreDialectUsesThePlainTreeConnect) {
    rt::scripted_server srv;
    srv.add_connection(
        {script_step::reply([](const rt::bytes& q) { return rt::negotiate_core_reply(q); }),
         script_step::reply([](const rt::bytes& q) {
             // The reply of the plain tree connect is just two words, and the client has to take
             // the tree id from the second one.
             rt::bytes w;
             rt::put16(w, 1024);  // max transmit
             rt::put16(w, 77);    // tid
             return rt::smb_message(rt::reply_header(q), w, {});
         }),
         script_step::stall()});
    cli_handle cli = connect_to({{srv.port(), false}});
    ASSERT_TRUE(cli_negprot(cli.get()));
    ASSERT_EQ(cli->protocol, PROTOCOL_CORE);
    EXPECT_EQ(cli_session_setup(cli.get(), "alice", "pw", 2, "pw", 2, "WG"), NT_STATUS_OK);
    ASSERT_TRUE(cli_send_tconX(cli.get(), "data", "?????", "secret", 7));
    EXPECT_EQ(cli->tid, 77);
    // Set back to "no tree" by hand so that the shutdown does not send a tree disconnect, which
    // the stalled script would leave unanswered.
    cli->tid = 0xFFFF;
    cli.reset();
    srv.stop();
    const auto conns = srv.connections();
    ASSERT_EQ(conns.size(), 1u);
    ASSERT_GE(conns[0].frames.size(), 2u);
    // Frame 0 is the negotiation. That the tree connect comes right after it shows that the
    // successful session setup above sent nothing in this dialect.
    const rt::bytes& tcon = conns[0].frames[1];
    EXPECT_EQ(rt::smb_command(tcon), SMBtcon);
    rt::bytes d = rt::smb_data(tcon);
    std::string all(d.begin(), d.end());
    // The path goes out as ASCII in upper case, so the share "data" appears as DATA.
    EXPECT_NE(all.find("\\\\127.0.0.1\\DATA"), std::string::npos);
    EXPECT_EQ(all.find("secret"), std::string::npos);  // no clear-text password
}

}  // namespace
