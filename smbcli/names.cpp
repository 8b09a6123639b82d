/*
 * Derives this machine's NetBIOS name from its host name and keeps it in a static buffer, which
 * init_names fills once and global_myname hands out without a lock; before that the name reads as
 * empty.
 */
#include <unistd.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "smbcli/case_tables.h"
#include "smbcli/names.h"

namespace {

// 15 characters of at most 3 UTF-8 bytes each, and the terminating zero.
char myname_buf[64];
std::once_flag myname_once;

}  // namespace

std::string netbios_name_from_host(const char* host) {
    std::string name = host ? host : "";
    if (auto dot = name.find('.'); dot != std::string::npos) name.resize(dot);
    name = strupper_w(name);
    // Cut at 15 characters (not bytes), never inside a UTF-8 sequence.
    size_t i = 0, chars = 0;
    while (i < name.size() && chars < 15) {
        uint32_t cp;
        bool valid;
        i += utf8_decode(name, i, &cp, &valid);
        ++chars;
    }
    name.resize(i);
    return name;
}

bool init_names() {
    bool ok = true;
    try {
        // If the lambda throws, the flag stays unset, so a later init_names call tries again.
        std::call_once(myname_once, [] {
            char host[HOST_NAME_MAX + 1] = {};
            if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
            std::string name = netbios_name_from_host(host);
            // Fifteen characters of four bytes, the longest UTF-8 sequence, make 60 bytes, leaving
            // room for the zero.
            static_assert(sizeof myname_buf > 15 * 4);
            std::memcpy(myname_buf, name.data(), name.size());
            myname_buf[name.size()] = '\0';
        });
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    return ok;
}

const char* global_myname() { return myname_buf; }
