// SPNEGO (RFC 4178) tokens of the SMB1 extended-security session setup.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

inline constexpr const char* OID_NTLMSSP = "1.3.6.1.4.1.311.2.2.10";
inline constexpr const char* OID_KERBEROS5 = "1.2.840.113554.1.2.2";
inline constexpr const char* OID_KERBEROS5_OLD = "1.2.840.48018.1.2.2";

struct spnego_init_hint {
    std::vector<std::string> mechs;  // dotted OIDs, server's order
    std::string principal;           // negHints hintName / mechListMIC principal; empty when
                                     // absent or the "not_defined_in_RFC4178@please_ignore" text
};

// Parse the blob of the negotiation reply (a GSS-API InitialContextToken
// holding a negTokenInit). False when malformed.
bool spnego_parse_init_hint(const std::vector<uint8_t>& blob, spnego_init_hint& hint);
// The client's first token: negTokenInit with one mechanism and its token.
std::vector<uint8_t> spnego_gen_init(const std::string& mech_oid, const std::vector<uint8_t>& mech_token);
// The client's later tokens: negTokenResp with a response token.
std::vector<uint8_t> spnego_gen_resp(const std::vector<uint8_t>& mech_token);
// A server negTokenResp: negState (0 accept-completed, 1 accept-incomplete,
// 2 reject, 3 request-mic, -1 absent) and the response token (may be empty).
bool spnego_parse_resp(const std::vector<uint8_t>& blob, int& neg_state, std::vector<uint8_t>& mech_token);
