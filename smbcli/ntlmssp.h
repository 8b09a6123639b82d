// NTLMSSP client (NTLMv2), as carried inside SPNEGO or raw.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "smbcli/smb_crypt.h"

struct ntlmssp_client {
    std::string user;         // UTF-8
    std::string domain;       // UTF-8
    std::string password;     // UTF-8; never logged
    std::string workstation;  // this machine's NetBIOS name
    uint32_t neg_flags = 0;
    std::vector<uint8_t> session_key;  // exported session key after authenticate()
};

// The NEGOTIATE message.
std::vector<uint8_t> ntlmssp_negotiate(ntlmssp_client& c);
// Parse the CHALLENGE message and build the AUTHENTICATE message. False on a
// malformed challenge (every offset is checked against the message).
bool ntlmssp_authenticate(ntlmssp_client& c, const std::vector<uint8_t>& challenge,
                          std::vector<uint8_t>& authenticate);
