// NTLMSSP client (NTLMv2), as carried inside SPNEGO or raw.
//
// Use: fill user, domain, password and workstation; send
// ntlmssp_negotiate(c); give the server's CHALLENGE to
// ntlmssp_authenticate(c, challenge, out) and send `out`. Afterwards
// c.session_key holds the exported session key (16 bytes) that signs the
// connection; it is empty after an anonymous login (empty user).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "smbcli/smb_crypt.h"

inline constexpr uint32_t NTLMSSP_NEGOTIATE_UNICODE = 0x00000001;
inline constexpr uint32_t NTLMSSP_NEGOTIATE_OEM = 0x00000002;
inline constexpr uint32_t NTLMSSP_REQUEST_TARGET = 0x00000004;
inline constexpr uint32_t NTLMSSP_NEGOTIATE_SIGN = 0x00000010;
inline constexpr uint32_t NTLMSSP_NEGOTIATE_SEAL = 0x00000020;
inline constexpr uint32_t NTLMSSP_NEGOTIATE_LM_KEY = 0x00000080;
inline constexpr uint32_t NTLMSSP_NEGOTIATE_NTLM = 0x00000200;
inline constexpr uint32_t NTLMSSP_ANONYMOUS = 0x00000800;
inline constexpr uint32_t NTLMSSP_NEGOTIATE_ALWAYS_SIGN = 0x00008000;
inline constexpr uint32_t NTLMSSP_TARGET_TYPE_DOMAIN = 0x00010000;
inline constexpr uint32_t NTLMSSP_TARGET_TYPE_SERVER = 0x00020000;
inline constexpr uint32_t NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY = 0x00080000;
inline constexpr uint32_t NTLMSSP_NEGOTIATE_TARGET_INFO = 0x00800000;
inline constexpr uint32_t NTLMSSP_NEGOTIATE_VERSION = 0x02000000;
inline constexpr uint32_t NTLMSSP_NEGOTIATE_128 = 0x20000000;
inline constexpr uint32_t NTLMSSP_NEGOTIATE_KEY_EXCH = 0x40000000;
inline constexpr uint32_t NTLMSSP_NEGOTIATE_56 = 0x80000000;

// Attribute ids of the target information.
inline constexpr uint16_t MSV_AV_EOL = 0;
inline constexpr uint16_t MSV_AV_NB_COMPUTER_NAME = 1;
inline constexpr uint16_t MSV_AV_NB_DOMAIN_NAME = 2;
inline constexpr uint16_t MSV_AV_TIMESTAMP = 7;

struct ntlmssp_client {
    std::string user;         // UTF-8
    std::string domain;       // UTF-8
    std::string password;     // UTF-8; never logged
    std::string workstation;  // this machine's NetBIOS name
    uint32_t neg_flags = 0;   // requested by negotiate, agreed after authenticate
    std::vector<uint8_t> session_key;  // exported session key after authenticate()

    // Taken from the CHALLENGE by ntlmssp_authenticate.
    std::string target_name;           // UTF-8
    std::vector<uint8_t> target_info;  // the server's attribute list as sent
};

// The NEGOTIATE message.
std::vector<uint8_t> ntlmssp_negotiate(ntlmssp_client& c);
// Parse the CHALLENGE message and build the AUTHENTICATE message. False on a
// malformed challenge (every offset is checked against the message).
bool ntlmssp_authenticate(ntlmssp_client& c, const std::vector<uint8_t>& challenge,
                          std::vector<uint8_t>& authenticate);

// The parts of a CHALLENGE message. False when it is malformed: too short,
// wrong signature or type, a field outside the message, or a target
// information list whose attributes run past their field or lack the end
// marker.
struct ntlmssp_challenge {
    uint32_t flags = 0;
    uint8_t server_challenge[8] = {};
    std::vector<uint8_t> target_name;  // raw bytes as sent
    std::vector<uint8_t> target_info;  // raw attribute list, may be empty
    bool has_timestamp = false;
    uint64_t timestamp = 0;            // MsvAvTimestamp when present
};
bool ntlmssp_parse_challenge(const std::vector<uint8_t>& msg, ntlmssp_challenge& out);
