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

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>

#include "tests/servers/samba_dc.h"
#include "tests/servers/smb_builders.h"

namespace {

using namespace rovad_test;

// DER: tag, definite length, contents.
bytes der(uint8_t tag, const bytes& body) {
    // Lengths below 0x80 take one byte, those up to 0xFF follow 0x81, and larger ones follow 0x82
    // with the high byte first: 300 is written as 82 01 2C. The body must not exceed 65535 bytes,
    // as two length bytes are the most written here.
    bytes out;
    out.push_back(tag);
    size_t n = body.size();
    if (n >= 0x100) {
        out.push_back(0x82);
        out.push_back(static_cast<uint8_t>(n >> 8));
    } else if (n >= 0x80) {
        out.push_back(0x81);
    }
    out.push_back(static_cast<uint8_t>(n & 0xFF));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// SPNEGO NegTokenInit offering Kerberos 5 with its first token.
bytes spnego_init(const bytes& token) {
    // Built from the inside out, since each length must be known before its wrapper is written.
    // The result is tag 0x60 around the SPNEGO OID and element [0], which holds a sequence of the
    // mechanism list [0] and the token [2].
    const bytes spnego_oid = {0x06, 0x06, 0x2b, 0x06, 0x01, 0x05, 0x05, 0x02};
    const bytes krb5_oid = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x02};
    bytes mechs = der(0xa0, der(0x30, krb5_oid));
    bytes tok = der(0xa2, der(0x04, token));
    bytes seq = mechs;
    seq.insert(seq.end(), tok.begin(), tok.end());
    bytes inner = spnego_oid;
    bytes init = der(0xa0, der(0x30, seq));
    inner.insert(inner.end(), init.begin(), init.end());
    return der(0x60, inner);
}

// First Kerberos token for cifs/<host> from the credential cache in
// KRB5CCNAME; empty on failure (`error` says why).
bytes kerberos_token(const std::string& host, std::string* error) {
    OM_uint32 minor = 0;
    // GSS-API writes host based services as service@host; the Kerberos mechanism turns this into
    // the principal cifs/host.
    std::string svc = "cifs@" + host;
    gss_buffer_desc name_buf{svc.size(), const_cast<char*>(svc.data())};
    gss_name_t target = GSS_C_NO_NAME;
    if (gss_import_name(&minor, &name_buf, GSS_C_NT_HOSTBASED_SERVICE, &target) != GSS_S_COMPLETE) {
        *error = "gss_import_name failed";
        return {};
    }
    gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
    gss_buffer_desc out{0, nullptr};
    // No credential is named, so the default one is used, which comes from KRB5CCNAME. The caller
    // has to set that variable and KRB5_CONFIG first.
    OM_uint32 major = gss_init_sec_context(&minor, GSS_C_NO_CREDENTIAL, &ctx, target, gss_mech_krb5,
                                           GSS_C_MUTUAL_FLAG, 0, GSS_C_NO_CHANNEL_BINDINGS, GSS_C_NO_BUFFER,
                                           nullptr, &out, nullptr, nullptr);
    bytes token;
    // Mutual authentication makes a successful first call return "continue needed" instead of
    // "complete", so only the error bits are tested.
    if (GSS_ERROR(major)) {
        *error = "gss_init_sec_context failed: major " + std::to_string(major) + " minor " + std::to_string(minor);
    } else {
        // Copied before out is released below.
        token.assign(static_cast<uint8_t*>(out.value), static_cast<uint8_t*>(out.value) + out.length);
    }
    // Reached on success and failure alike. The error text is already built by then, as these
    // calls overwrite minor.
    gss_release_buffer(&minor, &out);
    gss_delete_sec_context(&minor, &ctx, GSS_C_NO_BUFFER);
    gss_release_name(&minor, &target);
    return token;
}

TEST(ServersSambaDc, IssuesTicketsAndServesKerberosLoginsOverSmb1) {
    // Declared outside the block because they are needed after the fixture is destroyed, to search
    // for processes left behind.
    std::string tag, dir;
    {
        samba_dc_options opts;
        opts.server_signing = "auto";  // the requests below are not signed
        samba_dc dc(opts);
        tag = dc.process_tag();
        dir = dc.dir();
        RecordProperty("setup_ms", static_cast<int>(dc.setup_time().count()));
        RecordProperty("provisioned", dc.provisioned_template() ? 1 : 0);
        std::string out;
        const std::string cc = "FILE:" + dc.dir() + "/ccache";
        EXPECT_EQ(dc.kinit(dc.user_principal(), dc.password(), cc, &out), 0) << out << dc.log_tail();
        // A wrong password must be refused, or the success above would prove nothing. The login
        // further down still uses the ticket from the first call.
        EXPECT_NE(dc.kinit(dc.user_principal(), "wrong-password", cc, &out), 0);

        int fd = connect_loopback(dc.port(), 0);
        ASSERT_GE(fd, 0);
        // This connection serves only to look at the negotiate reply. Extended security has to be
        // offered for the server to send its SPNEGO hint.
        bytes req = negotiate_request({"NT LM 0.12"}, FLAGS2_LONG_NAMES | FLAGS2_NT_STATUS | FLAGS2_UNICODE |
                                                          FLAGS2_EXTENDED_SECURITY);
        ASSERT_TRUE(write_all(fd, req));
        bytes reply;
        ASSERT_TRUE(read_frame(fd, &reply, 15000));
        close(fd);
        EXPECT_EQ(smb_status(reply), 0u);
        EXPECT_NE(smb_flags2(reply) & FLAGS2_EXTENDED_SECURITY, 0);
        bytes hint = smb_data(reply);
        // OID 1.2.840.113554.1.2.2 (Kerberos 5) in the SPNEGO hint.
        const bytes krb5_oid = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x02};
        EXPECT_NE(std::search(hint.begin(), hint.end(), krb5_oid.begin(), krb5_oid.end()), hint.end());

        // A Kerberos login over SMB1 and a tree connect to the share: the
        // DC maps the domain user to a Unix id and serves the tree.
        setenv("KRB5_CONFIG", dc.krb5_conf_path().c_str(), 1);
        setenv("KRB5CCNAME", cc.c_str(), 1);
        std::string why;
        // The variables above must be in place by now, as the ticket is read from that cache and
        // the KDC is found through that configuration.
        bytes token = kerberos_token("rovaddc", &why);
        ASSERT_FALSE(token.empty()) << why;
        fd = connect_loopback(dc.port(), 0);
        ASSERT_GE(fd, 0);
        // Without the Unicode flag the strings in the requests below are plain ASCII and need no
        // alignment padding.
        const uint16_t f2 = FLAGS2_LONG_NAMES | FLAGS2_NT_STATUS | FLAGS2_EXTENDED_SECURITY;
        ASSERT_TRUE(write_all(fd, negotiate_request({"NT LM 0.12"}, f2)));
        ASSERT_TRUE(read_frame(fd, &reply, 15000));
        bytes blob = spnego_init(token);
        bytes w, d;
        // Twelve words, 24 bytes: no further AndX command, then the buffer size, request limit,
        // circuit number, session key, blob length, a reserved field and the capabilities. The
        // blob length is 16 bits wide and tells the server where the blob ends and the strings
        // begin.
        put8(w, 0xFF); put8(w, 0); put16(w, 0);
        put16(w, 16644); put16(w, 1); put16(w, 0); put32(w, 0);
        put16(w, static_cast<uint16_t>(blob.size())); put32(w, 0);
        put32(w, CAP_NT_SMBS | CAP_STATUS32 | CAP_EXTENDED_SECURITY);
        d = blob;
        put_ascii(d, "Unix");
        put_ascii(d, "rovad");
        ASSERT_TRUE(write_all(fd, smb_request(SMB_COM_SESSION_SETUP_ANDX, w, d, f2, 2)));
        bytes setup;
        ASSERT_TRUE(read_frame(fd, &setup, 15000));
        // Zero means the login finished in a single round trip; a request for another token would
        // be a nonzero status.
        ASSERT_EQ(smb_status(setup), 0u) << dc.log_tail();
        EXPECT_EQ(smb_words(setup).size(), 8u);
        // The first four bytes are the AndX fields, so byte 4 is the low byte of the action word,
        // whose lowest bit marks a guest login.
        EXPECT_EQ(smb_words(setup)[4] & 1, 0) << "not logged in as guest";

        smb_header h;
        h.command = SMB_COM_TREE_CONNECT_ANDX;
        h.flags = 0x18;
        h.flags2 = f2;
        // The server ties the login to this id, so the tree connect has to carry it on the same
        // connection.
        h.uid = smb_uid(setup);
        h.mid = 3;
        w.clear();
        d.clear();
        // Four words, the last giving a password length of 1, which is the single zero byte that
        // starts the data. The five question marks after the path accept any kind of share.
        put8(w, 0xFF); put8(w, 0); put16(w, 0); put16(w, 0); put16(w, 1);
        put8(d, 0);
        put_ascii(d, "\\\\ROVADDC\\data");
        put_ascii(d, "?????");
        ASSERT_TRUE(write_all(fd, smb_message(h, w, d)));
        bytes tcon;
        ASSERT_TRUE(read_frame(fd, &tcon, 15000));
        EXPECT_EQ(smb_status(tcon), 0u) << dc.log_tail();
        close(fd);

        EXPECT_TRUE(std::filesystem::exists(dc.etc_dir() + "/samba/lmhosts"));
        // The client configuration must name the fixture's own KDC port on loopback, or tickets
        // would be sought elsewhere.
        EXPECT_NE(read_file(dc.krb5_conf_path()).find("127.0.0.1:" + std::to_string(dc.kdc_port())),
                  std::string::npos);
    }
    // Runs after the block has destroyed dc, so whatever still carries its tag or directory was
    // left behind.
    EXPECT_TRUE(tagged_processes(tag, dir).empty());
}

}  // namespace
