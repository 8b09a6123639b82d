/*
 * Runs the client side of a Kerberos login through GSS-API. krb5_gss_start prepares credentials
 * and the target name, krb5_gss_step is then called with each server token until it reports done,
 * and krb5_gss_session_key gives the key afterwards. All state sits in one context object owned by
 * the returned handle, and its destructor releases whatever had been set up, however far the work
 * got. Failures are returned as text in `error`.
 */
#include "smbcli/krb5_gss.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_krb5.h>
#include <krb5/krb5.h>

#include <cstring>

// Every handle starts at its "none" value, and the code below puts it back there when the call
// that should fill it fails. The destructor relies on this to tell what it has to release.
struct krb5_gss_context {
    krb5_context kctx = nullptr;
    krb5_ccache ccache = nullptr;  // private in-memory cache, when a password was given
    gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
    gss_name_t target = GSS_C_NO_NAME;
    gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
    bool established = false;

    krb5_gss_context() = default;
    // A copy would hold the same raw handles and release them a second time.
    krb5_gss_context(const krb5_gss_context&) = delete;
    krb5_gss_context& operator=(const krb5_gss_context&) = delete;
    // The order matters: the credentials refer to the in-memory cache, so they go before it, and
    // destroying the cache still needs the Kerberos context, which therefore goes last.
    ~krb5_gss_context() {
        OM_uint32 minor;
        if (ctx != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &ctx, GSS_C_NO_BUFFER);
        if (cred != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &cred);
        if (target != GSS_C_NO_NAME) gss_release_name(&minor, &target);
        if (ccache) krb5_cc_destroy(kctx, ccache);
        if (kctx) krb5_free_context(kctx);
    }
};

// The delete stands here because the struct is complete only in this source file.
void krb5_gss_deleter::operator()(krb5_gss_context* c) const { delete c; }

namespace {

// The GSS-API texts of one status kind.
void append_status(std::string& out, OM_uint32 code, int type, gss_OID mech) {
    // gss_display_status returns one message per call and keeps its place in `ctx`, which must
    // start at 0 and is 0 again after the last message.
    OM_uint32 minor, ctx = 0;
    do {
        gss_buffer_desc msg = GSS_C_EMPTY_BUFFER;
        OM_uint32 major = gss_display_status(&minor, code, type, mech, &ctx, &msg);
        if (GSS_ERROR(major)) break;
        if (msg.length) {
            if (!out.empty()) out += ": ";
            out.append(static_cast<const char*>(msg.value), msg.length);
        }
        gss_release_buffer(&minor, &msg);
    } while (ctx != 0);
}

// The major code is explained by GSS-API itself and the minor one by the Kerberos mechanism, where
// the actual cause usually is; a minor code of 0 adds nothing and is left out.
std::string gss_error_text(const char* what, OM_uint32 major, OM_uint32 minor) {
    std::string text;
    append_status(text, major, GSS_C_GSS_CODE, GSS_C_NO_OID);
    if (minor) append_status(text, minor, GSS_C_MECH_CODE, const_cast<gss_OID>(gss_mech_krb5));
    if (text.empty()) text = "unknown GSS-API failure";
    return std::string(what) + ": " + text;
}

std::string krb5_error_text(krb5_context kctx, const char* what, krb5_error_code code) {
    std::string text = what;
    text += ": ";
    // Without a context, as when krb5_init_context itself failed, no message can be looked up and
    // the bare number is given.
    if (kctx) {
        const char* m = krb5_get_error_message(kctx, code);
        text += m ? m : "unknown Kerberos failure";
        krb5_free_error_message(kctx, m);
    } else {
        text += "Kerberos error " + std::to_string(code);
    }
    return text;
}

// A TGT for `user` from `password` into a new in-memory cache of `c`, and
// GSS credentials over that cache.
bool get_ticket(krb5_gss_context& c, const std::string& principal, const std::string& user,
                const std::string& password, std::string& error) {
    krb5_error_code code = krb5_init_context(&c.kctx);
    if (code) {
        c.kctx = nullptr;
        error = krb5_error_text(nullptr, "krb5_init_context", code);
        return false;
    }
    // A user without a realm belongs to the realm of the server principal.
    std::string client_name = user;
    // User "alice" with principal "cifs/srv@REALM" becomes "alice@REALM". When the principal has
    // no realm either, the name stays as it is and krb5_parse_name applies the default realm.
    if (client_name.find('@') == std::string::npos) {
        size_t at = principal.rfind('@');
        if (at != std::string::npos && at + 1 < principal.size()) client_name += principal.substr(at);
    }
    krb5_principal client = nullptr;
    code = krb5_parse_name(c.kctx, client_name.c_str(), &client);
    if (code) {
        error = krb5_error_text(c.kctx, "krb5_parse_name", code);
        return false;
    }
    // A new, uniquely named memory cache keeps this ticket apart from the default cache of the
    // process's user.
    code = krb5_cc_new_unique(c.kctx, "MEMORY", nullptr, &c.ccache);
    if (code) {
        c.ccache = nullptr;
        krb5_free_principal(c.kctx, client);
        error = krb5_error_text(c.kctx, "krb5_cc_new_unique", code);
        return false;
    }
    krb5_get_init_creds_opt* opt = nullptr;
    code = krb5_get_init_creds_opt_alloc(c.kctx, &opt);
    if (!code) {
        // Let the KDC correct the case of the name and realm, as AD does.
        krb5_get_init_creds_opt_set_canonicalize(opt, 1);
        // The library itself stores the ticket in the cache, which is why the copy in `creds` can
        // be freed straight after the call.
        code = krb5_get_init_creds_opt_set_out_ccache(c.kctx, opt, c.ccache);
    }
    krb5_creds creds;
    std::memset(&creds, 0, sizeof creds);
    if (!code) {
        // No prompter is given, so the call fails instead of asking on a terminal, and the null
        // service name means a ticket-granting ticket.
        code = krb5_get_init_creds_password(c.kctx, &creds, client, password.c_str(), nullptr, nullptr, 0,
                                            nullptr, opt);
        if (!code) krb5_free_cred_contents(c.kctx, &creds);
        if (code) error = krb5_error_text(c.kctx, "krb5_get_init_creds_password", code);
    } else {
        error = krb5_error_text(c.kctx, "krb5_get_init_creds_opt", code);
    }
    // Success and failure both pass through here, so the options and the principal are freed once
    // before the result is looked at. The error text has been made by then.
    if (opt) krb5_get_init_creds_opt_free(c.kctx, opt);
    krb5_free_principal(c.kctx, client);
    if (code) return false;

    OM_uint32 minor;
    // The credentials work over the cache rather than replacing it, so the cache has to live as
    // long as they do.
    OM_uint32 major = gss_krb5_import_cred(&minor, c.ccache, nullptr, nullptr, &c.cred);
    if (GSS_ERROR(major)) {
        c.cred = GSS_C_NO_CREDENTIAL;
        error = gss_error_text("gss_krb5_import_cred", major, minor);
        return false;
    }
    return true;
}

}  // namespace

// With a password a fresh ticket is fetched first, and a user name is then required. With an empty
// password `user` is ignored and `cred` stays GSS_C_NO_CREDENTIAL, which makes GSS-API use the
// default credentials, such as a ticket already in the default cache. No token for the server is
// made yet. Returns null with `error` set on failure.
krb5_gss_handle krb5_gss_start(const std::string& principal, const std::string& user,
                               const std::string& password, std::string& error) {
    error.clear();
    if (principal.empty()) {
        error = "no server principal";
        return nullptr;
    }
    // Owned by the handle from the start, so each early return below also frees what was acquired.
    krb5_gss_handle c(new krb5_gss_context);
    if (!password.empty()) {
        if (user.empty()) {
            error = "no user name for the Kerberos ticket";
            return nullptr;
        }
        if (!get_ticket(*c, principal, user, password, error)) return nullptr;
    }
    OM_uint32 minor;
    gss_buffer_desc name_buf;
    name_buf.value = const_cast<char*>(principal.data());
    name_buf.length = principal.size();
    // This name type takes the text as a full Kerberos principal, not in the service@host form.
    // The buffer carries its length, so no terminating zero is needed.
    OM_uint32 major = gss_import_name(&minor, &name_buf, const_cast<gss_OID>(GSS_KRB5_NT_PRINCIPAL_NAME), &c->target);
    if (GSS_ERROR(major)) {
        c->target = GSS_C_NO_NAME;
        error = gss_error_text("gss_import_name", major, minor);
        return nullptr;
    }
    return c;
}

// Start with an empty `in`, send `out` to the server and pass its answer to the next call. True
// with `done` false means another server token is expected. On the call that completes the context
// `out` may still hold a token, which has to be sent as well.
bool krb5_gss_step(krb5_gss_context* c, const std::vector<uint8_t>& in, std::vector<uint8_t>& out,
                   bool& done, std::string& error) {
    out.clear();
    done = false;
    error.clear();
    if (!c) {
        error = "no Kerberos context";
        return false;
    }
    // Once established, further calls succeed with an empty `out` and do not look at `in`.
    if (c->established) {
        done = true;
        return true;
    }
    gss_buffer_desc input;
    input.value = const_cast<uint8_t*>(in.data());
    input.length = in.size();
    gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
    OM_uint32 minor = 0, ret_flags = 0;
    // The call creates c->ctx the first time and continues it afterwards. As mutual authentication
    // is requested, the context normally completes only after the server's answer has been fed in.
    OM_uint32 major = gss_init_sec_context(&minor, c->cred, &c->ctx, c->target, const_cast<gss_OID>(gss_mech_krb5),
                                           GSS_C_MUTUAL_FLAG | GSS_C_REPLAY_FLAG | GSS_C_SEQUENCE_FLAG |
                                               GSS_C_INTEG_FLAG,
                                           0, GSS_C_NO_CHANNEL_BINDINGS, in.empty() ? GSS_C_NO_BUFFER : &input,
                                           nullptr, &output, &ret_flags, nullptr);
    // Copied first, since the token's memory belongs to the library and is released next.
    if (output.length) {
        const auto* p = static_cast<const uint8_t*>(output.value);
        out.assign(p, p + output.length);
    }
    OM_uint32 m2;
    gss_release_buffer(&m2, &output);
    if (GSS_ERROR(major)) {
        // A failing call can still produce an error token; it is dropped, so `out` is empty
        // whenever the result is false.
        out.clear();
        error = gss_error_text("gss_init_sec_context", major, minor);
        return false;
    }
    if (major == GSS_S_COMPLETE) {
        c->established = true;
        done = true;
    }
    return true;
}

// Empty until the context is established, and also when the mechanism does not give out a key, so
// callers must test for that.
std::vector<uint8_t> krb5_gss_session_key(krb5_gss_context* c) {
    if (!c || !c->established) return {};
    OM_uint32 minor;
    gss_buffer_set_t set = GSS_C_NO_BUFFER_SET;
    OM_uint32 major = gss_inquire_sec_context_by_oid(&minor, c->ctx, GSS_C_INQ_SSPI_SESSION_KEY, &set);
    std::vector<uint8_t> key;
    // The key bytes are the first element of the set; further elements are not read.
    if (!GSS_ERROR(major) && set && set->count >= 1 && set->elements[0].length) {
        const auto* p = static_cast<const uint8_t*>(set->elements[0].value);
        key.assign(p, p + set->elements[0].length);
    }
    if (set) gss_release_buffer_set(&minor, &set);
    return key;
}
