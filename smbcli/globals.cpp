/*
 * Holds the one settings object, built with its defaults on first use and replaced as a whole by
 * init_globals, without a lock.
 */
#include "smbcli/globals.h"

#include <cstdlib>
#include <cstring>

#include "smbcli/names.h"

namespace {

smbcli_globals& settings() {
    static smbcli_globals g;
    return g;
}

// A decimal port 1..65535, else 0.
uint16_t parse_port(const char* s) {
    if (!s || !*s) return 0;
    unsigned long v = 0;
    for (const char* p = s; *p; ++p) {
        if (*p < '0' || *p > '9') return 0;
        v = v * 10 + static_cast<unsigned long>(*p - '0');
        // Checking after every digit keeps `v` below 655360, so no length of input can overflow
        // it.
        if (v > 65535) return 0;
    }
    return static_cast<uint16_t>(v);
}

}  // namespace

void init_globals(bool /*first*/) {
    smbcli_globals g;
    if (uint16_t port = parse_port(std::getenv("SMBCLI_NMB_PORT"))) g.nmb_port = port;
    settings() = g;
}

const smbcli_globals& lp_globals() { return settings(); }
