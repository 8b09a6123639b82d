/*
 * Keeps the list of IPv4 interfaces, taken either from an environment variable or from the system.
 * load_interfaces builds a new list and swaps it in under the mutex, and get_interfaces hands out
 * copies, so a reload never disturbs a caller going through its own list. Until the first load the
 * list is empty.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "smbcli/names.h"

namespace {

std::mutex iface_mutex;
std::vector<interface_info> iface_list;  // guarded by iface_mutex

// Accepts a dotted mask or a prefix length from 1 to 32 and gives the mask in host byte order,
// which the bit arithmetic here relies on.
bool parse_mask(const std::string& s, uint32_t* mask_host) {
    if (s.find('.') != std::string::npos) {
        struct in_addr m {};
        if (inet_pton(AF_INET, s.c_str(), &m) != 1) return false;
        // Adding 1 to the inverted mask clears its low ones only if they are one unbroken run.
        // 0xFFFFFF00 inverts to 0xFF, and 0x100 & 0xFF is 0, so it passes; 0xFF00FF00 leaves
        // 0x00FF0000 and is refused.
        uint32_t v = ntohl(m.s_addr);
        // Contiguous ones from the top, at least one.
        if (v == 0 || ((~v + 1) & ~v) != 0) return false;
        *mask_host = v;
        return true;
    }
    if (s.empty() || s.size() > 2) return false;
    unsigned bits = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        bits = bits * 10 + static_cast<unsigned>(c - '0');
    }
    // A prefix of 24 gives 0xFFFFFF00 below. 32 is handled apart, although the shift by 32 would
    // never be needed for it: no host bits remain.
    if (bits < 1 || bits > 32) return false;
    *mask_host = bits == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> bits);
    return true;
}

bool parse_one(const std::string& tok, interface_info* out) {
    // Without a slash the mask is 32 bits long, so the broadcast address comes out equal to the
    // address itself.
    std::string ip_text = tok, mask_text = "32";
    if (auto slash = tok.find('/'); slash != std::string::npos) {
        ip_text = tok.substr(0, slash);
        mask_text = tok.substr(slash + 1);
    }
    struct in_addr ip {};
    if (inet_pton(AF_INET, ip_text.c_str(), &ip) != 1) return false;
    uint32_t mask = 0;
    if (!parse_mask(mask_text, &mask)) return false;
    out->ip = ip;
    out->netmask.s_addr = htonl(mask);
    out->bcast.s_addr = htonl(ntohl(ip.s_addr) | ~mask);
    return true;
}

std::vector<interface_info> system_interfaces() {
    std::vector<interface_info> out;
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (struct ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
        // getifaddrs may list an interface without an address, hence the null test before the
        // family is read.
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET) continue;
        if (!(ifa->ifa_flags & IFF_UP) || (ifa->ifa_flags & IFF_LOOPBACK)) continue;
        if (!(ifa->ifa_flags & IFF_BROADCAST) || !ifa->ifa_netmask) continue;
        interface_info info{};
        info.ip = reinterpret_cast<const struct sockaddr_in*>(ifa->ifa_addr)->sin_addr;
        info.netmask = reinterpret_cast<const struct sockaddr_in*>(ifa->ifa_netmask)->sin_addr;
        if (ifa->ifa_broadaddr && ifa->ifa_broadaddr->sa_family == AF_INET)
            info.bcast = reinterpret_cast<const struct sockaddr_in*>(ifa->ifa_broadaddr)->sin_addr;
        else
            info.bcast.s_addr = info.ip.s_addr | ~info.netmask.s_addr;
        out.push_back(info);
    }
    freeifaddrs(list);
    return out;
}

}  // namespace

// Replaces `out` with the valid entries of the text. A bad entry is skipped and turns the result
// false, but those around it are kept; null text gives an empty list and true.
bool parse_interfaces_list(const char* text, std::vector<interface_info>& out) {
    out.clear();
    if (!text) return true;
    bool all_good = true;
    std::string s(text), tok;
    auto flush = [&] {
        // Runs of separators and separators at either end produce empty tokens, which are not
        // errors.
        if (tok.empty()) return;
        interface_info info{};
        if (parse_one(tok, &info))
            out.push_back(info);
        else
            all_good = false;
        tok.clear();
    };
    for (char c : s) {
        if (c == ' ' || c == ',' || c == '\t' || c == '\n' || c == '\r')
            flush();
        else
            tok += c;
    }
    // The last token has no separator behind it to trigger this.
    flush();
    return all_good;
}

void load_interfaces() {
    std::vector<interface_info> list;
    if (const char* env = std::getenv("SMBCLI_INTERFACES"))
        parse_interfaces_list(env, list);  // only these, even when none is valid
    else
        list = system_interfaces();
    // Taken only now, so that readers do not wait while the system is being asked.
    std::lock_guard<std::mutex> lock(iface_mutex);
    iface_list = std::move(list);
}

std::vector<interface_info> get_interfaces() {
    std::lock_guard<std::mutex> lock(iface_mutex);
    return iface_list;
}
