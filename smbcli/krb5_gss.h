// Kerberos 5 through MIT GSS-API for the SMB1 session setup.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct krb5_gss_context;  // GSS security context and its credentials

struct krb5_gss_deleter { void operator()(krb5_gss_context* c) const; };
using krb5_gss_handle = std::unique_ptr<krb5_gss_context, krb5_gss_deleter>;

// Start a context for `principal` (the server's, e.g. "cifs/host@REALM" or
// "host$@REALM"; without "@REALM" the default realm of krb5.conf). With a
// non-empty password a ticket for `user` is first obtained into an
// in-memory credential cache of this context alone (a user without a realm
// gets the realm of `principal`); else the default cache is used. No
// process-wide state is changed, so contexts may be started on several
// threads at once. Null and `error` set on failure; `error` never holds
// the password.
//
// Use: start; step with an empty input and send the token (in a SPNEGO
// negTokenInit); step with each token of the server's replies until
// `done` (mutual authentication: the server's final reply carries the
// token that completes it); then take the session key for signing.
krb5_gss_handle krb5_gss_start(const std::string& principal, const std::string& user,
                               const std::string& password, std::string& error);
// One step: the server's token in (empty the first time), the next token out.
// `done` when the context is established. False on failure.
bool krb5_gss_step(krb5_gss_context* c, const std::vector<uint8_t>& in, std::vector<uint8_t>& out,
                   bool& done, std::string& error);
// The session key once established.
std::vector<uint8_t> krb5_gss_session_key(krb5_gss_context* c);
