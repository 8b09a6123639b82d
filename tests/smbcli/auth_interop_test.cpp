// The authentication pieces against real Samba servers, driven by hand-made
// SMB1 frames: SPNEGO with NTLMSSP (NTLMv2 only) against smbd, and with
// Kerberos against a Samba domain controller. The signing key that each
// login yields must verify the server's signatures and sign our next
// request so that a server demanding signatures accepts it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>
#include <krb5/krb5.h>

#include "smbcli/krb5_gss.h"
#include "smbcli/ntlmssp.h"
#include "smbcli/smb_crypt.h"
#include "smbcli/spnego.h"
#include "tests/smbcli/auth_env.h"
#include "tests/servers/samba_dc.h"
#include "tests/servers/proc_util.h"
#include "tests/servers/smb_builders.h"
#include "tests/servers/smbd_server.h"

namespace {

using rovad_test::bytes;

// Owns one descriptor, with -1 for none. smb_link holds one of these and is passed by reference: a
// copy would close the same descriptor a second time.
struct fd_closer {
    int fd = -1;
    ~fd_closer() {
        if (fd >= 0) close(fd);
    }
};

// Both offsets count from the start of the frame, so they include what precedes the SMB header;
// inside the header the signature is at byte 14 and the user id at byte 28.
constexpr size_t sig_at = rovad_test::SMB_HDR_OFFSET + 14;
constexpr size_t uid_at = rovad_test::SMB_HDR_OFFSET + 28;

// MD5 over the key and the message with the sequence number in place of
// the signature; the first 8 bytes are the signature.
bytes mac(const bytes& frame, const std::vector<uint8_t>& key, uint32_t seq) {
    // Signing covers the message from the SMB header on, without the transport prefix. The frame
    // must reach past the signature field, as the loop below writes there unchecked.
    bytes m(frame.begin() + rovad_test::SMB_HDR_OFFSET, frame.end());
    // The sequence number goes in low byte first and the upper four bytes are zero: sequence 2
    // becomes 02 00 00 00 00 00 00 00. Whatever the field held before has no effect on the result.
    for (int i = 0; i < 8; ++i) m[14 + static_cast<size_t>(i)] = i < 4 ? static_cast<uint8_t>(seq >> (8 * i)) : 0;
    bytes all(key.begin(), key.end());
    all.insert(all.end(), m.begin(), m.end());
    hash16 h = md5_hash(all.data(), all.size());
    return bytes(h.begin(), h.begin() + 8);
}
bool signature_ok(const bytes& frame, const std::vector<uint8_t>& key, uint32_t seq) {
    // The length test has to come first: it keeps mac and the comparison from running off a short
    // frame, which simply counts as badly signed.
    return frame.size() >= sig_at + 8 && mac(frame, key, seq) == bytes(frame.begin() + sig_at, frame.begin() + sig_at + 8);
}
// Must be the last change to a frame, since a later write to any signed byte, the user id
// included, makes the signature wrong.
void sign(bytes& frame, const std::vector<uint8_t>& key, uint32_t seq) {
    bytes s = mac(frame, key, seq);
    std::copy(s.begin(), s.end(), frame.begin() + sig_at);
}

// Shared by all requests here. Extended security makes the server answer negotiate with a SPNEGO
// blob, and NT status makes replies carry the 32-bit codes the tests compare.
constexpr uint16_t flags2_base = rovad_test::FLAGS2_LONG_NAMES | rovad_test::FLAGS2_NT_STATUS |
                                 rovad_test::FLAGS2_UNICODE | rovad_test::FLAGS2_EXTENDED_SECURITY |
                                 rovad_test::FLAGS2_SIGNATURES;

// One connection with one request outstanding at a time. Call negotiate first, then session_setup
// until the login is done, then signed_tree_connect; uid and mid carry over from call to call, so
// a separate login needs its own link.
struct smb_link {
    fd_closer sock;
    uint16_t uid = 0;
    uint16_t mid = 1;
    bytes secblob;  // SPNEGO hint of the negotiate reply

    bool exchange(const bytes& req, bytes& reply) {
        return rovad_test::write_all(sock.fd, req) && rovad_test::read_frame(sock.fd, &reply, 15000);
    }
    // Negotiate NT LM 0.12 with extended security; false when that fails.
    bool negotiate(uint16_t port) {
        sock.fd = rovad_test::connect_loopback(port, 0);
        if (sock.fd < 0) return false;
        bytes reply;
        if (!exchange(rovad_test::negotiate_request({"NT LM 0.12"}, flags2_base), reply)) return false;
        bytes words = rovad_test::smb_words(reply), data = rovad_test::smb_data(reply);
        // The extended security reply has 17 parameter words, 34 bytes, and its data starts with a
        // 16-byte GUID. Checking both sizes keeps the assign below in range; exactly 16 data bytes
        // pass and leave an empty blob.
        if (words.size() != 34 || data.size() < 16) return false;
        secblob.assign(data.begin() + 16, data.end());  // after the server GUID
        return true;
    }
    // One session setup round with a security blob.
    bool session_setup(const bytes& blob, bytes& reply) {
        bytes w;
        rovad_test::put8(w, 0xFF);  // no AndX
        rovad_test::put8(w, 0);
        rovad_test::put16(w, 0);
        rovad_test::put16(w, 16644);  // max buffer
        rovad_test::put16(w, 2);      // max mpx
        rovad_test::put16(w, 0);      // VC
        rovad_test::put32(w, 0);      // session key
        // The length field has 16 bits, so a blob of 65536 bytes or more would be announced with
        // the wrong size.
        rovad_test::put16(w, static_cast<uint16_t>(blob.size()));
        rovad_test::put32(w, 0);
        rovad_test::put32(w, rovad_test::CAP_UNICODE | rovad_test::CAP_NT_SMBS | rovad_test::CAP_STATUS32 |
                                 rovad_test::CAP_EXTENDED_SECURITY);
        bytes req = rovad_test::smb_request(rovad_test::SMB_COM_SESSION_SETUP_ANDX, w, blob, flags2_base, mid++);
        // The user id is patched into the finished frame, low byte first. It is 0 in the first
        // round; the second must repeat the id from the first reply, by which the server ties the
        // rounds together.
        req[uid_at] = static_cast<uint8_t>(uid);
        req[uid_at + 1] = static_cast<uint8_t>(uid >> 8);
        if (!exchange(req, reply)) return false;
        // Taken over whatever the status says, because the first NTLMSSP round ends with a "more
        // processing" status and its id is needed all the same. The caller checks the status.
        uid = rovad_test::smb_uid(reply);
        return true;
    }
    // The security blob of a session setup reply.
    static bytes reply_blob(const bytes& reply) {
        // After four bytes of AndX fields come the action at 4 and the blob length at 6, low byte
        // first. A reply too short for the length, or a length beyond the data, gives an empty
        // blob.
        bytes words = rovad_test::smb_words(reply), data = rovad_test::smb_data(reply);
        if (words.size() < 8) return {};
        size_t len = words[6] | (words[7] << 8);
        if (len > data.size()) return {};
        return bytes(data.begin(), data.begin() + static_cast<long>(len));
    }
    static uint16_t action(const bytes& reply) {
        bytes words = rovad_test::smb_words(reply);
        // The fallback has bit 0 set, so a truncated reply fails the tests' "not a guest" check
        // instead of passing it.
        return words.size() >= 6 ? static_cast<uint16_t>(words[4] | (words[5] << 8)) : 0xFFFF;
    }
    // A signed tree connect to IPC$ with sequence number `seq`; the reply's
    // status, and whether its signature (seq + 1) verified.
    uint32_t signed_tree_connect(const std::vector<uint8_t>& key, uint32_t seq, bool& reply_signed_ok) {
        bytes w;
        rovad_test::put8(w, 0xFF);
        rovad_test::put8(w, 0);
        rovad_test::put16(w, 0);
        rovad_test::put16(w, 0);  // flags
        rovad_test::put16(w, 1);  // password length
        bytes d{0};
        // The UTF-16 path must start at an even offset from the SMB header. Header, word count
        // byte, words, byte count and password give 32 + 1 + 8 + 2 + 1 = 44, so no padding is
        // added now; the test keeps this right if the fields change.
        if ((rovad_test::SMB_HDR_SIZE + 1 + w.size() + 2 + d.size()) % 2) d.push_back(0);
        rovad_test::put_utf16(d, "\\\\127.0.0.1\\IPC$");
        // The service name stays ASCII even in a Unicode request; five question marks accept any
        // kind of share.
        rovad_test::put_ascii(d, "?????");
        bytes req = rovad_test::smb_request(rovad_test::SMB_COM_TREE_CONNECT_ANDX, w, d, flags2_base, mid++);
        req[uid_at] = static_cast<uint8_t>(uid);
        req[uid_at + 1] = static_cast<uint8_t>(uid >> 8);
        // Signed after the user id is in place, because the signature covers it.
        sign(req, key, seq);
        bytes reply;
        reply_signed_ok = false;
        // Without a reply the status is all ones, which no test takes for success, and
        // reply_signed_ok stays false.
        if (!exchange(req, reply)) return 0xFFFFFFFF;
        // A request and its reply take two consecutive sequence numbers, so the next request would
        // use seq + 2.
        reply_signed_ok = signature_ok(reply, key, seq + 1);
        return rovad_test::smb_status(reply);
    }
};

// The defaults mean "no reply seen". The status is that of the last reply read, so a login that
// breaks off between the rounds still shows the first round's status.
struct login_result {
    uint32_t status = 0xFFFFFFFF;
    uint16_t action = 0xFFFF;
    bytes final_reply;
    std::vector<uint8_t> key;
};

// SPNEGO/NTLMSSP login in two rounds.
login_result ntlmssp_login(smb_link& link, const std::string& user, const std::string& domain,
                           const std::string& password) {
    login_result r;
    spnego_init_hint hint;
    if (!spnego_parse_init_hint(link.secblob, hint)) return r;
    ntlmssp_client c;
    c.user = user;
    c.domain = domain;
    c.password = password;
    c.workstation = "ROVADCLIENT";
    bytes reply;
    if (!link.session_setup(spnego_gen_init(OID_NTLMSSP, ntlmssp_negotiate(c)), reply)) return r;
    r.status = rovad_test::smb_status(reply);
    // Any other status means the server has already decided, and it is returned as the result
    // without a second round.
    if (r.status != rovad_test::NT_STATUS_MORE_PROCESSING_REQUIRED) return r;
    int state = -1;
    bytes challenge, auth;
    // State 1 is SPNEGO's "accept incomplete": the server expects another token, here the answer
    // to its challenge.
    if (!spnego_parse_resp(smb_link::reply_blob(reply), state, challenge) || state != 1) return r;
    if (!ntlmssp_authenticate(c, challenge, auth)) return r;
    if (!link.session_setup(spnego_gen_resp(auth), reply)) return r;
    r.status = rovad_test::smb_status(reply);
    r.action = smb_link::action(reply);
    r.final_reply = reply;
    // The key is copied once the second reply is in, even if that reply refuses the login, so
    // callers check the status before they rely on it.
    r.key = c.session_key;
    return r;
}

// "Never" makes Samba refuse a bad login outright; mapped to guest it would come back as a success
// and hide a wrong response.
rovad_test::smbd_options ntlmv2_only(const std::string& signing) {
    rovad_test::smbd_options o;
    o.ntlm_auth = "ntlmv2-only";
    o.map_to_guest = "Never";
    o.server_signing = signing;
    return o;
}

TEST(AuthInterop, NtlmsspLoginWithMandatorySigning) {
    rovad_test::smbd_server srv(ntlmv2_only("mandatory"));
    smb_link link;
    ASSERT_TRUE(link.negotiate(srv.port()));
    spnego_init_hint hint;
    ASSERT_TRUE(spnego_parse_init_hint(link.secblob, hint));
    EXPECT_NE(std::find(hint.mechs.begin(), hint.mechs.end(), OID_NTLMSSP), hint.mechs.end());

    login_result r = ntlmssp_login(link, srv.user(), srv.workgroup(), srv.password());
    ASSERT_EQ(r.status, rovad_test::NT_STATUS_OK) << srv.log_tail();
    // Bit 0 of the action word marks a guest login, which a success status alone would not reveal.
    EXPECT_EQ(r.action & 1, 0) << "logged in as guest";
    ASSERT_EQ(r.key.size(), 16u);
    // The server signed its final reply with the exported key (sequence 1).
    EXPECT_TRUE(signature_ok(r.final_reply, r.key, 1));
    bool reply_ok = false;
    // The final session setup and its reply used sequence numbers 0 and 1, so this request is 2
    // and its reply is checked against 3. With signing mandatory, an OK status also shows that the
    // server accepted our signature.
    EXPECT_EQ(link.signed_tree_connect(r.key, 2, reply_ok), rovad_test::NT_STATUS_OK);
    EXPECT_TRUE(reply_ok);
}

TEST(AuthInterop, NtlmsspWrongPasswordAndUnknownUser) {
    rovad_test::smbd_server srv(ntlmv2_only("default"));
    {
        smb_link link;
        ASSERT_TRUE(link.negotiate(srv.port()));
        EXPECT_EQ(ntlmssp_login(link, srv.user(), srv.workgroup(), "wrong-password").status,
                  rovad_test::NT_STATUS_LOGON_FAILURE);
    }
    {
        smb_link link;
        ASSERT_TRUE(link.negotiate(srv.port()));
        // The password is a valid one for another account, so the unknown name is what gets
        // refused, with the same status as a wrong password.
        EXPECT_EQ(ntlmssp_login(link, "nosuchuser", srv.workgroup(), srv.password()).status,
                  rovad_test::NT_STATUS_LOGON_FAILURE);
    }
    {
        // The user name is not case sensitive, the domain is not checked
        // by a standalone server.
        smb_link link;
        ASSERT_TRUE(link.negotiate(srv.port()));
        login_result r = ntlmssp_login(link, "ROVADTEST", "", srv.password());
        EXPECT_EQ(r.status, rovad_test::NT_STATUS_OK) << srv.log_tail();
    }
}

TEST(AuthInterop, NtlmsspAnonymous) {
    rovad_test::smbd_options o = ntlmv2_only("default");
    // Replaces the helper's "Never": with "Bad User" Samba turns a login under an unknown name
    // into a guest login.
    o.map_to_guest = "Bad User";
    rovad_test::smbd_server srv(o);
    smb_link link;
    ASSERT_TRUE(link.negotiate(srv.port()));
    login_result r = ntlmssp_login(link, "", "", "");
    EXPECT_EQ(r.status, rovad_test::NT_STATUS_OK) << srv.log_tail();
    // An anonymous login yields no session key, so there is nothing to check signatures with and
    // the status alone decides.
    EXPECT_TRUE(r.key.empty());
}

// Kerberos: the client's environment names the DC's krb5.conf and a
// default cache that does not exist, so only the context's own cache can
// carry the ticket.
struct AuthInteropKerberos : ::testing::Test {
    // Null until start has run; principal and logs dereference it, so each test calls start first.
    std::unique_ptr<rovad_test::samba_dc> dc;
    std::string default_cache;
    // Declared after dc and therefore destroyed before it: the old environment is back before the
    // domain controller object goes away.
    auth_test::scoped_env env;
    void start(const std::string& signing) {
        rovad_test::samba_dc_options o;
        o.server_signing = signing;
        o.global_lines = {"log level = 3"};
        dc = std::make_unique<rovad_test::samba_dc>(o);
        default_cache = dc->dir() + "/default_ccache";
        // Must be set before the first Kerberos call of the test, and while no other thread runs,
        // because setenv is not safe against concurrent reads of the environment.
        env.set("KRB5_CONFIG", dc->krb5_conf_path());
        env.set("KRB5CCNAME", "FILE:" + default_cache);
    }
    std::string principal() const { return "cifs/" + dc->dns_name() + "@" + dc->realm(); }
    // The ends of the DC's log files, for failure messages.
    std::string logs() const {
        std::string out;
        std::error_code ec;
        // With the error code, a log directory that cannot be opened gives an empty loop instead
        // of an exception that would hide the real failure.
        for (const auto& e : std::filesystem::directory_iterator(dc->dir() + "/log", ec))
            out += "== " + e.path().filename().string() + "\n" + rovad_test::file_tail(e.path().string(), 3000);
        return out;
    }
};

TEST_F(AuthInteropKerberos, LoginWithMandatorySigning) {
    start("mandatory");
    smb_link link;
    ASSERT_TRUE(link.negotiate(dc->port()));
    spnego_init_hint hint;
    ASSERT_TRUE(spnego_parse_init_hint(link.secblob, hint));
    EXPECT_NE(std::find(hint.mechs.begin(), hint.mechs.end(), OID_KERBEROS5), hint.mechs.end());
    // The hint names no principal, which is why the tests build it from the DC's host name and
    // realm.
    EXPECT_TRUE(hint.principal.empty()) << hint.principal;

    std::string error;
    krb5_gss_handle k = krb5_gss_start(principal(), dc->user(), dc->password(), error);
    ASSERT_NE(k, nullptr) << error;
    bytes token;
    // Starts as true so that the check below proves the step itself cleared it.
    bool done = true;
    ASSERT_TRUE(krb5_gss_step(k.get(), {}, token, done, error)) << error;
    EXPECT_FALSE(done) << "mutual authentication waits for the server's reply";
    ASSERT_FALSE(token.empty());
    EXPECT_TRUE(krb5_gss_session_key(k.get()).empty());

    bytes reply;
    ASSERT_TRUE(link.session_setup(spnego_gen_init(OID_KERBEROS5, token), reply));
    // Kerberos needs a single round: the server accepts at once and sends its proof along in the
    // same reply, where NTLMSSP gets "more processing" first.
    ASSERT_EQ(rovad_test::smb_status(reply), rovad_test::NT_STATUS_OK) << logs();
    EXPECT_EQ(smb_link::action(reply) & 1, 0);
    int state = -1;
    bytes ap_rep;
    ASSERT_TRUE(spnego_parse_resp(smb_link::reply_blob(reply), state, ap_rep));
    // State 0 is "accept completed". The token still has to go through the second step, which ends
    // mutual authentication on the client side.
    EXPECT_EQ(state, 0);
    ASSERT_FALSE(ap_rep.empty());
    bytes none;
    ASSERT_TRUE(krb5_gss_step(k.get(), ap_rep, none, done, error)) << error;
    EXPECT_TRUE(done);
    EXPECT_TRUE(none.empty());

    std::vector<uint8_t> key = krb5_gss_session_key(k.get());
    // A lower bound and not an exact size, because the key length depends on the encryption type;
    // mac takes the whole key.
    ASSERT_GE(key.size(), 16u);
    // This reply arrived before the key was available, so its signature can be checked only now
    // that the second step is done.
    EXPECT_TRUE(signature_ok(reply, key, 1));
    bool reply_ok = false;
    EXPECT_EQ(link.signed_tree_connect(key, 2, reply_ok), rovad_test::NT_STATUS_OK);
    EXPECT_TRUE(reply_ok);
    // The ticket obtained with the password must have stayed in the context's own cache; a file
    // here would mean it leaked into the default one.
    EXPECT_FALSE(std::filesystem::exists(default_cache));
}

TEST_F(AuthInteropKerberos, WrongPasswordAndParallelContextsStayApart) {
    start("default");
    std::string error;
    // A wrong password already fails here, with a null handle, because the start fetches the
    // user's initial ticket.
    EXPECT_EQ(krb5_gss_start(principal(), dc->user(), "wrong-password", error), nullptr);
    EXPECT_NE(error.find("krb5_get_init_creds_password"), std::string::npos) << error;
    // Error texts may end up in logs, so the password must not appear in them.
    EXPECT_EQ(error.find("wrong-password"), std::string::npos);

    // Good and bad passwords at the same time on several threads: each
    // context gets exactly its own outcome.
    constexpr int n = 6;
    // Each thread writes just the slots of its own index in ok and errors, so no lock is needed;
    // the results are read after the joins.
    bool ok[n] = {};
    std::string errors[n];
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
        threads.emplace_back([&, i] {
            bool good = i % 2 == 0;
            krb5_gss_handle k = krb5_gss_start(principal(), dc->user(), good ? dc->password() : "nope", errors[i]);
            bytes token;
            bool done = false;
            // The handle is tested first, since a refused password leaves it null. Of the six
            // threads 0, 2 and 4 must end up true, and 1, 3 and 5 false.
            ok[i] = k && krb5_gss_step(k.get(), {}, token, done, errors[i]) && !token.empty();
        });
    for (auto& t : threads) t.join();
    for (int i = 0; i < n; ++i) EXPECT_EQ(ok[i], i % 2 == 0) << i << ": " << errors[i];
    EXPECT_FALSE(std::filesystem::exists(default_cache));
}

TEST_F(AuthInteropKerberos, UnknownServicePrincipalFails) {
    start("default");
    std::string error;
    // The start succeeds because user and password are good. The service ticket is requested in
    // the first step, so the unknown host shows up there.
    krb5_gss_handle k = krb5_gss_start("cifs/nosuchhost.rovad.test@" + dc->realm(), dc->user(), dc->password(), error);
    ASSERT_NE(k, nullptr) << error;
    bytes token;
    // Set to true beforehand, so the check below shows that a failing step clears it too.
    bool done = true;
    EXPECT_FALSE(krb5_gss_step(k.get(), {}, token, done, error));
    EXPECT_FALSE(done);
    EXPECT_NE(error.find("gss_init_sec_context"), std::string::npos) << error;
}

// The server side in this process: the DC's keys for the service exported
// into a keytab, and a GSS-API acceptor over it. Mutual authentication
// completes and both sides hold the same session key.
TEST_F(AuthInteropKerberos, AcceptorAgreesOnTheSessionKey) {
    start("default");
    const std::string keytab = dc->dir() + "/service.keytab";
    std::string out;
    ASSERT_EQ(rovad_test::run_command({"samba-tool", "domain", "exportkeytab", keytab,
                                       "--principal=cifs/" + dc->dns_name(), "-s", dc->config_path()},
                                      "", &out),
              0)
        << out;

    krb5_context kctx = nullptr;
    // Comes after start, so that this library context reads the DC's krb5.conf through
    // KRB5_CONFIG.
    ASSERT_EQ(krb5_init_context(&kctx), 0);
    krb5_keytab kt = nullptr;
    ASSERT_EQ(krb5_kt_resolve(kctx, ("FILE:" + keytab).c_str(), &kt), 0);
    OM_uint32 minor = 0;
    gss_cred_id_t acceptor = GSS_C_NO_CREDENTIAL;
    // Neither a credential cache nor a principal is given, so the credential rests on the keytab
    // alone and serves for accepting.
    ASSERT_FALSE(GSS_ERROR(gss_krb5_import_cred(&minor, nullptr, nullptr, kt, &acceptor)));
    gss_ctx_id_t actx = GSS_C_NO_CONTEXT;

    std::string error;
    krb5_gss_handle k = krb5_gss_start(principal(), dc->user(), dc->password(), error);
    ASSERT_NE(k, nullptr) << error;
    bytes token;
    bool done = true;
    ASSERT_TRUE(krb5_gss_step(k.get(), {}, token, done, error)) << error;
    EXPECT_FALSE(done);

    // Points into token without copying, so token must stay unchanged until the accept call
    // returns.
    gss_buffer_desc in{token.size(), token.data()};
    gss_buffer_desc reply = GSS_C_EMPTY_BUFFER;
    OM_uint32 major = gss_accept_sec_context(&minor, &actx, acceptor, &in, GSS_C_NO_CHANNEL_BINDINGS, nullptr,
                                             nullptr, &reply, nullptr, nullptr, nullptr);
    // The acceptor is complete after one token, while the client still waits for the reply made
    // here.
    ASSERT_EQ(major, GSS_S_COMPLETE) << "acceptor minor " << minor;
    // Copied before the release below frees the library's buffer.
    bytes ap_rep(static_cast<uint8_t*>(reply.value), static_cast<uint8_t*>(reply.value) + reply.length);
    gss_release_buffer(&minor, &reply);
    ASSERT_FALSE(ap_rep.empty()) << "no mutual authentication reply";

    // The reply is bound to its own context: another context of the same
    // user for the same service refuses it.
    {
        krb5_gss_handle k2 = krb5_gss_start(principal(), dc->user(), dc->password(), error);
        ASSERT_NE(k2, nullptr) << error;
        bytes t2, none;
        ASSERT_TRUE(krb5_gss_step(k2.get(), {}, t2, done, error)) << error;
        // k2 has its own exchange under way, so a reply made for k's token cannot complete it. The
        // refusal must leave an error text and no session key.
        EXPECT_FALSE(krb5_gss_step(k2.get(), ap_rep, none, done, error));
        EXPECT_FALSE(done);
        EXPECT_FALSE(error.empty());
        EXPECT_TRUE(krb5_gss_session_key(k2.get()).empty());
    }

    bytes none;
    // The original context still takes its reply, so the refused attempt in k2 did not disturb it.
    ASSERT_TRUE(krb5_gss_step(k.get(), ap_rep, none, done, error)) << error;
    EXPECT_TRUE(done);

    gss_buffer_set_t set = GSS_C_NO_BUFFER_SET;
    ASSERT_FALSE(GSS_ERROR(gss_inquire_sec_context_by_oid(&minor, actx, GSS_C_INQ_SSPI_SESSION_KEY, &set)));
    // Guards the access to element 0, which holds the session key; the key is copied out before
    // the set is released.
    ASSERT_TRUE(set && set->count >= 1);
    std::vector<uint8_t> server_key(static_cast<uint8_t*>(set->elements[0].value),
                                    static_cast<uint8_t*>(set->elements[0].value) + set->elements[0].length);
    gss_release_buffer_set(&minor, &set);
    // Without this, two empty keys would compare equal and the test would pass with no key at all.
    EXPECT_FALSE(server_key.empty());
    EXPECT_EQ(krb5_gss_session_key(k.get()), server_key);

    // The order matters: the security context and the credential go before the keytab, and closing
    // the keytab still needs the krb5 context, which is freed last.
    gss_delete_sec_context(&minor, &actx, GSS_C_NO_BUFFER);
    gss_release_cred(&minor, &acceptor);
    krb5_kt_close(kctx, kt);
    krb5_free_context(kctx);
}

}  // namespace
