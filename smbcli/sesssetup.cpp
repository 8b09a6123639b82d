// SMB_COM_SESSION_SETUP_ANDX: the login, in the form the negotiation
// allows. No password ever goes on the wire in clear: every kind of login
// sends challenge responses (NTLMv2/LMv2, NTLMSSP inside SPNEGO, or a
// Kerberos ticket), and a server that would take only a clear-text password
// is refused here.
#include <arpa/inet.h>
#include <krb5/krb5.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "smbcli/charset.h"
#include "smbcli/cli_state.h"
#include "smbcli/krb5_gss.h"
#include "smbcli/names.h"
#include "smbcli/ntlmssp.h"
#include "smbcli/request.h"
#include "smbcli/signing.h"
#include "smbcli/smb_crypt.h"
#include "smbcli/smb_packet.h"
#include "smbcli/spnego.h"
#include "smbcli/transport.h"

namespace {

constexpr const char NATIVE_OS[] = "Unix";
constexpr const char NATIVE_LANMAN[] = "rovad";
// The buffer size we announce: the largest message we take.
constexpr uint16_t OUR_MAX_BUFFER = 0xFFFF;
// Rounds of an SPNEGO exchange before we give up on a server that never ends it.
constexpr int MAX_SPNEGO_ROUNDS = 8;

std::string bounded(const char* s, int len) {
    if (!s || len <= 0) return std::string();
    return std::string(s, strnlen(s, static_cast<size_t>(len)));
}

uint32_t client_capabilities(const cli_state* cli) {
    // The large READ_ANDX / WRITE_ANDX forms are used where the server
    // offers them (readwrite.cpp), so the server must know we speak them.
    uint32_t caps = CAP_NT_SMBS | CAP_LARGE_FILES | CAP_STATUS32 | CAP_LARGE_READX | CAP_LARGE_WRITEX;
    if (cli->unicode) caps |= CAP_UNICODE;
    return caps & (cli->capabilities | CAP_LARGE_FILES);
}

// The fixed words every form starts with.
void put_common_words(smb_out& o, const cli_state* cli) {
    smb_out_andx_words(o);
    out_u16(o.buf, OUR_MAX_BUFFER);
    out_u16(o.buf, 2);  // max mpx
    out_u16(o.buf, 1);  // VC number; 0 would make some servers drop our other sessions
    out_u32(o.buf, cli->sesskey);
}

// Reply strings (native OS, native LAN manager), best effort.
void read_native_strings(cli_state* cli, const smb_reply& r, size_t from) {
    const smb_block& b = r.first;
    size_t end = b.bytes_offset + b.bcc;
    bool uni = (r.hdr.flags2 & FLAGS2_UNICODE_STRINGS) != 0;
    size_t next = from;
    cli->server_os = smb_pull_string(r, from, end, uni, &next);
    cli->server_type = smb_pull_string(r, next, end, uni, &next);
}

// Send one session setup and take its reply. Returns the reply's status
// (or the link's); `reply` is valid when the status is not a link failure.
NTSTATUS exchange(cli_state* cli, smb_out& o, smb_reply& reply) {
    cli_request(cli, o, reply);
    return cli_nt_error(cli);
}

// A successful login: record it and start signing when the server wants it.
// `final_reply` is the reply that completed the login (seq 1 when signing).
NTSTATUS finish_login(cli_state* cli, const std::string& user, const std::string& domain,
                      const smb_reply& final_reply, const std::vector<uint8_t>& key,
                      const std::vector<uint8_t>& response) {
    cli->vuid = final_reply.hdr.uid;
    cli->user_name = user;
    cli->domain = domain;
    cli->guest = final_reply.first.wct >= 3 && (smb_word(final_reply.first, 2) & 0x0001);
    cli->session_key = key;
    if ((cli->sec_mode & NEGOTIATE_SECURITY_SIGNATURES_REQUIRED) && !cli->guest && !key.empty() &&
        !cli->signing->active) {
        smb_signing_activate(*cli->signing, key.data(), key.size(), response.data(),
                             response.size());
        // The server signs the reply that completed the login as number 1.
        // Some (smbd after a challenge/response login) start signing only
        // behind it and send the "BSRSPYL" placeholder there; every later
        // reply is checked all the same.
        static constexpr uint8_t placeholder[8] = {'B', 'S', 'R', 'S', 'P', 'Y', 'L', ' '};
        bool unsigned_login_reply =
            cli->inbuf.size() >= SMB_HDR_SIZE &&
            std::memcmp(&cli->inbuf[SMB_OFF_SIGNATURE], placeholder, 8) == 0;
        if (!unsigned_login_reply &&
            !smb_check_message(*cli->signing, cli->inbuf.data(), cli->inbuf.size(), 1)) {
            // A login reply that does not verify was tampered with or comes
            // from a broken server: like any reply that fails its check it
            // ends the link, so nothing more (an anonymous login in its
            // place, say) goes over it.
            *cli->signing = smb_signing_state{};
            cli->vuid = 0;
            cli_close_link(cli, SMB_RW_BAD_SIG);
            return cli_nt_error(cli);
        }
    }
    return NT_STATUS_OK;
}

NTSTATUS refuse(cli_state* cli, NTSTATUS why) {
    cli->status = why;
    cli->last_was_dos = false;
    cli->eclass = 0;
    cli->ecode = 0;
    cli->vuid = 0;
    return why;
}

// The strings of a login without extended security (the account as sent,
// the domain, our native names), the exchange and its reply: a refused,
// failed or short reply leaves no session.
NTSTATUS send_login(cli_state* cli, smb_out& o, const std::string& account,
                    const std::string& user, const std::string& domain, bool unicode,
                    const std::vector<uint8_t>& key, const std::vector<uint8_t>& nt) {
    if (!smb_out_string(o, account, unicode) || !smb_out_string(o, domain, unicode))
        return refuse(cli, NT_STATUS_INVALID_PARAMETER);
    smb_out_string(o, NATIVE_OS, unicode);
    smb_out_string(o, NATIVE_LANMAN, unicode);
    smb_reply r;
    NTSTATUS st = exchange(cli, o, r);
    if (cli->fd < 0) {
        cli->vuid = 0;
        return st;
    }
    if (cli_is_error(cli)) {
        cli->vuid = 0;
        return st == NT_STATUS_OK ? NT_STATUS_LOGON_FAILURE : st;
    }
    if (r.first.wct < 3) return refuse(cli, NT_STATUS_INVALID_NETWORK_RESPONSE);
    read_native_strings(cli, r, r.first.bytes_offset);
    return finish_login(cli, user, domain, r, key, nt);
}

// The 13-word NT LM 0.12 form: LM and NT responses, account, domain.
NTSTATUS setup_nt1(cli_state* cli, const std::string& user, const std::string& domain,
                   const std::vector<uint8_t>& lm, const std::vector<uint8_t>& nt,
                   const std::vector<uint8_t>& key) {
    smb_out o;
    smb_out_start(o, *cli, SMBsesssetupX);
    smb_out_flags2(o, 0, FLAGS2_EXTENDED_SECURITY);
    if (cli->sec_mode & NEGOTIATE_SECURITY_SIGNATURES_REQUIRED)
        smb_out_flags2(o, FLAGS2_SMB_SECURITY_SIGNATURES, 0);
    put_common_words(o, cli);
    out_u16(o.buf, static_cast<uint16_t>(lm.size()));
    out_u16(o.buf, static_cast<uint16_t>(nt.size()));
    out_u32(o.buf, 0);
    out_u32(o.buf, client_capabilities(cli));
    smb_out_bytes(o);
    out_bytes(o.buf, lm.data(), lm.size());
    out_bytes(o.buf, nt.data(), nt.size());
    return send_login(cli, o, user, user, domain, cli->unicode, key, nt);
}

// The 10-word LAN Manager form: one response in the password field.
NTSTATUS setup_lanman(cli_state* cli, const std::string& user, const std::string& domain,
                      const std::vector<uint8_t>& pass) {
    smb_out o;
    smb_out_start(o, *cli, SMBsesssetupX);
    put_common_words(o, cli);
    out_u16(o.buf, static_cast<uint16_t>(pass.size()));
    out_u32(o.buf, 0);
    smb_out_bytes(o);
    out_bytes(o.buf, pass.data(), pass.size());
    return send_login(cli, o, strupper_unix(user), user, domain, false, {}, {});
}

NTSTATUS login_ntlmv2(cli_state* cli, const std::string& user, const std::string& pass,
                      const std::string& domain) {
    if (cli->challenge.size() != 8) return refuse(cli, NT_STATUS_INVALID_NETWORK_RESPONSE);
    const uint8_t* chal = cli->challenge.data();
    if (cli->protocol < PROTOCOL_NT1) {
        // LAN Manager dialects: servers take the account without a domain
        // here (Samba ignores the field), so the LMv2 response is made over
        // an empty domain and none is sent.
        uint8_t cc_lm[8];
        generate_random_buffer(cc_lm, 8);
        hash16 v2 = ntv2_owf(nt_owf(pass), user, "");
        return setup_lanman(cli, user, "", lmv2_response(v2, chal, cc_lm));
    }
    ntlmv2_responses rs;
    if (!ntlmv2_plain_responses(user, domain, pass, chal, rs))
        return refuse(cli, NT_STATUS_INVALID_PARAMETER);
    std::vector<uint8_t> key(rs.session_key.begin(), rs.session_key.end());
    return setup_nt1(cli, user, domain, rs.lm, rs.nt, key);
}

// One leg of the 12-word extended-security form.
NTSTATUS spnego_leg(cli_state* cli, const std::vector<uint8_t>& blob,
                    std::vector<uint8_t>& server_blob, smb_reply& r) {
    server_blob.clear();
    smb_out o;
    smb_out_start(o, *cli, SMBsesssetupX);
    smb_out_flags2(o, FLAGS2_EXTENDED_SECURITY, 0);
    if (cli->sec_mode & NEGOTIATE_SECURITY_SIGNATURES_REQUIRED)
        smb_out_flags2(o, FLAGS2_SMB_SECURITY_SIGNATURES, 0);
    put_common_words(o, cli);
    out_u16(o.buf, static_cast<uint16_t>(blob.size()));
    out_u32(o.buf, 0);
    out_u32(o.buf, client_capabilities(cli) | CAP_EXTENDED_SECURITY);
    smb_out_bytes(o);
    out_bytes(o.buf, blob.data(), blob.size());
    smb_out_string(o, NATIVE_OS, cli->unicode);
    smb_out_string(o, NATIVE_LANMAN, cli->unicode);
    if (smb_out_offset(o) > cli->max_xmit) return NT_STATUS_INVALID_PARAMETER;
    NTSTATUS st = exchange(cli, o, r);
    if (cli->fd < 0) return st;
    if (cli_is_error(cli) && st != NT_STATUS_MORE_PROCESSING_REQUIRED)
        return st == NT_STATUS_OK ? NT_STATUS_LOGON_FAILURE : st;
    // wct 4: AndX (2 words), action, blob length; the blob opens the bytes.
    if (r.first.wct != 4) return NT_STATUS_INVALID_NETWORK_RESPONSE;
    size_t len = smb_word(r.first, 3);
    if (len > r.first.bcc) return NT_STATUS_INVALID_NETWORK_RESPONSE;
    server_blob.assign(r.first.bytes, r.first.bytes + len);
    if (st == NT_STATUS_MORE_PROCESSING_REQUIRED) cli->vuid = r.hdr.uid;
    else read_native_strings(cli, r, r.first.bytes_offset + len);
    return st;
}

NTSTATUS login_ntlmssp(cli_state* cli, const std::string& user, const std::string& pass,
                       const std::string& domain) {
    ntlmssp_client c;
    c.user = user;
    c.domain = domain;
    c.password = pass;
    c.workstation = global_myname() ? global_myname() : "";
    std::vector<uint8_t> blob = spnego_gen_init(OID_NTLMSSP, ntlmssp_negotiate(c));
    std::vector<uint8_t> server_blob;
    smb_reply r;
    NTSTATUS st = spnego_leg(cli, blob, server_blob, r);
    if (st != NT_STATUS_MORE_PROCESSING_REQUIRED) {
        cli->vuid = 0;
        return st == NT_STATUS_OK ? refuse(cli, NT_STATUS_INVALID_NETWORK_RESPONSE) : st;
    }
    int neg_state = -1;
    std::vector<uint8_t> challenge, auth;
    if (!spnego_parse_resp(server_blob, neg_state, challenge) || challenge.empty() ||
        !ntlmssp_authenticate(c, challenge, auth))
        return refuse(cli, NT_STATUS_INVALID_NETWORK_RESPONSE);
    st = spnego_leg(cli, spnego_gen_resp(auth), server_blob, r);
    if (st != NT_STATUS_OK) {
        cli->vuid = 0;
        return st == NT_STATUS_MORE_PROCESSING_REQUIRED ? refuse(cli, NT_STATUS_LOGON_FAILURE) : st;
    }
    return finish_login(cli, user, domain, r, c.session_key, {});
}

NTSTATUS login_kerberos(cli_state* cli, const std::string& principal, const std::string& mech,
                        const std::string& user, const std::string& pass,
                        const std::string& domain) {
    std::string err;
    krb5_gss_handle ctx = krb5_gss_start(principal, user, pass, err);
    if (!ctx) return refuse(cli, NT_STATUS_LOGON_FAILURE);
    std::vector<uint8_t> token, in;
    bool done = false;
    if (!krb5_gss_step(ctx.get(), in, token, done, err)) return refuse(cli, NT_STATUS_LOGON_FAILURE);
    std::vector<uint8_t> blob = spnego_gen_init(mech, token);
    for (int round = 0; round < MAX_SPNEGO_ROUNDS; ++round) {
        std::vector<uint8_t> server_blob;
        smb_reply r;
        NTSTATUS st = spnego_leg(cli, blob, server_blob, r);
        if (st != NT_STATUS_OK && st != NT_STATUS_MORE_PROCESSING_REQUIRED) {
            cli->vuid = 0;
            return st;
        }
        int neg_state = -1;
        in.clear();
        if (!server_blob.empty() && !spnego_parse_resp(server_blob, neg_state, in))
            return refuse(cli, NT_STATUS_INVALID_NETWORK_RESPONSE);
        if (!done && !in.empty()) {
            token.clear();
            if (!krb5_gss_step(ctx.get(), in, token, done, err))
                return refuse(cli, NT_STATUS_LOGON_FAILURE);
        }
        if (st == NT_STATUS_OK) {
            if (!done) return refuse(cli, NT_STATUS_LOGON_FAILURE);  // mutual auth missing
            return finish_login(cli, user, domain, r, krb5_gss_session_key(ctx.get()), {});
        }
        if (token.empty()) return refuse(cli, NT_STATUS_LOGON_FAILURE);
        blob = spnego_gen_resp(token);
    }
    return refuse(cli, NT_STATUS_LOGON_FAILURE);
}

// The default realm of the Kerberos configuration; empty when none.
std::string default_realm() {
    krb5_context k = nullptr;
    if (krb5_init_context(&k) != 0) return std::string();
    std::string out;
    char* r = nullptr;
    if (krb5_get_default_realm(k, &r) == 0 && r) {
        out = r;
        krb5_free_default_realm(k, r);
    }
    krb5_free_context(k);
    return out;
}

// The server's principal: cifs/<host>@<default realm> for a host given by
// name; none for an address. The principal that the server's hint names is
// not taken: it is the server's say-so, and a server that could choose it
// would choose whose ticket we fetch and present to it (one for another
// service, to pass on), and through its realm which KDC our pre-
// authentication, made from the password, goes to.
std::string server_principal(const cli_state* cli) {
    const std::string& host = cli->desthost;
    struct in_addr a {};
    if (host.empty() || inet_pton(AF_INET, host.c_str(), &a) == 1 ||
        strupper_unix(host) == "*SMBSERVER")
        return std::string();
    std::string realm = default_realm();
    if (realm.empty()) return std::string();
    return "cifs/" + host + "@" + realm;
}

NTSTATUS login_spnego(cli_state* cli, const std::string& user, const std::string& pass,
                      const std::string& domain) {
    if (cli->use_kerberos) {
        spnego_init_hint hint;
        std::string principal;
        if (!cli->secblob.empty() && spnego_parse_init_hint(cli->secblob, hint))
            principal = server_principal(cli);
        if (!principal.empty()) {
            std::string mech;
            for (const std::string& m : hint.mechs) {
                if (m == OID_KERBEROS5_OLD || m == OID_KERBEROS5) {
                    mech = m;
                    break;
                }
            }
            if (!mech.empty()) {
                // No silent fallback: a failed Kerberos login fails the setup.
                cli->fallback_after_kerberos = false;
                return login_kerberos(cli, principal, mech, user, pass, domain);
            }
        }
    }
    return login_ntlmssp(cli, user, pass, domain);
}

}  // namespace

NTSTATUS cli_session_setup(cli_state* cli, const char* user, const char* pass, int passlen,
                           const char* ntpass, int ntpasslen, const char* workgroup) {
    if (!cli || cli->fd < 0) return NT_STATUS_CONNECTION_DISCONNECTED;
    const std::string u = bounded(user, 1024);
    const std::string dom = bounded(workgroup, 1024);
    // The NT password is the one to use; the LM one is the same text here.
    std::string pw = ntpasslen > 0 ? bounded(ntpass, ntpasslen) : bounded(pass, passlen);

    // The core dialects have no login at all.
    if (cli->protocol < PROTOCOL_LANMAN1) return NT_STATUS_OK;

    // Share-level security: the password goes with the tree connect, no
    // login is needed.
    if (!(cli->sec_mode & NEGOTIATE_SECURITY_USER_LEVEL)) {
        cli->user_name = u;
        cli->domain = dom;
        return NT_STATUS_OK;
    }

    // Anonymous: empty responses, no secret involved.
    if (u.empty()) {
        if (cli->protocol < PROTOCOL_NT1) return setup_lanman(cli, u, dom, {});
        return setup_nt1(cli, u, dom, {}, {}, {});
    }

    // A server without challenge/response would want the password in clear.
    // We never send that.
    if (!(cli->sec_mode & NEGOTIATE_SECURITY_CHALLENGE_RESPONSE))
        return refuse(cli, NT_STATUS_NOT_SUPPORTED);

    if (cli->protocol >= PROTOCOL_NT1 && cli->use_spnego) return login_spnego(cli, u, pw, dom);
    return login_ntlmv2(cli, u, pw, dom);
}
