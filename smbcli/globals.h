// The library's settings. No configuration file is read: init_globals
// (names.h) sets every value to its built-in default once, during the
// single-threaded start-up, and they are only read afterwards.
#pragma once

#include <cstdint>
#include <string>

struct smbcli_globals {
    // Name resolution methods in order: "lmhosts", "host" (the system
    // resolver, for server names of type 0x20 only) and "bcast".
    std::string name_resolve_order = "lmhosts host bcast";
    std::string netbios_scope;           // empty: no scope
    std::string workgroup = "WORKGROUP";
    bool client_ntlmv2_auth = true;      // send NTLMv2 responses, never LM/NTLM
    // Broadcast name queries: tries, and how long each waits for answers.
    unsigned name_query_tries = 3;
    unsigned name_query_wait_ms = 250;
    // UDP port of the name service; $SMBCLI_NMB_PORT overrides it (tests).
    uint16_t nmb_port = 137;
};

// The current settings (defaults before init_globals is called).
const smbcli_globals& lp_globals();
