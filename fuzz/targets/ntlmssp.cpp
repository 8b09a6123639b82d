// NTLMSSP CHALLENGE messages: parsed, and answered with an AUTHENTICATE
// message as the login does.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "smbcli/ntlmssp.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::init_process();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> msg(data, data + size);
    ntlmssp_challenge parsed;
    const bool ok = ntlmssp_parse_challenge(msg, parsed);
    // Each field is held to the message size on its own, not their sum: with a 40-byte input, a
    // 41-byte target_info aborts. After a failed parse the fields are not looked at.
    if (ok && (parsed.target_name.size() > size || parsed.target_info.size() > size)) {
        std::fprintf(stderr, "ntlmssp fuzz: fields larger than the message\n");
        std::abort();
    }
    // Reached after a failed parse too, so rejected messages also go through ntlmssp_authenticate.
    ntlmssp_client c;
    c.user = "rovadtest";
    c.domain = "ROVADWG";
    c.password = "Rovad-Secret-1";
    c.workstation = "FUZZ";
    ntlmssp_negotiate(c);
    std::vector<uint8_t> auth;
    const bool answered = ntlmssp_authenticate(c, msg, auth);
    // Authenticate was given the raw bytes, not `parsed`, so a mismatch in either direction
    // aborts.
    if (answered != ok) {
        std::fprintf(stderr, "ntlmssp fuzz: parse %d but authenticate %d\n", ok, answered);
        std::abort();
    }
    return 0;
}
