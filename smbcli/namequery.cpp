/*
 * Turns a name into IPv4 addresses, trying an lmhosts file, the system resolver and UDP name
 * queries in a configurable order. The public resolvers split the order string into words and run
 * one method per word until one succeeds; a failed method just leads on to the next. Callers that
 * want one address take the first that was found, while those passing a vector get the addresses
 * appended to what it already holds. Settings and interfaces are read through lp_globals and
 * get_interfaces on each call, so they must be loaded before a lookup. Apart from the fallback
 * counter for transaction ids, no state is kept here between calls.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "smbcli/case_tables.h"
#include "smbcli/cli_state.h"
#include "smbcli/globals.h"
#include "smbcli/names.h"
#include "smbcli/nmblib.h"

namespace {

constexpr size_t max_lmhosts_bytes = 1 << 20;  // larger files are not read

// Closes the socket on every way out of name_query; a negative fd means that none was opened.
struct fd_closer {
    int fd;
    ~fd_closer() {
        if (fd >= 0) ::close(fd);
    }
};

// '\n' is left out because parse_lmhosts has already split at it; '\r' is in, so that lines ending
// in CR LF leave no stray byte on the name.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool parse_lmhosts_line(std::string_view line, lmhosts_entry* e) {
    size_t i = 0;
    auto skip_space = [&] {
        while (i < line.size() && is_space(line[i])) ++i;
    };
    auto token = [&] {
        size_t start = i;
        while (i < line.size() && !is_space(line[i])) ++i;
        return line.substr(start, i - start);
    };
    skip_space();
    if (i == line.size() || line[i] == '#') return false;  // blank or comment
    // inet_pton needs a terminating zero, which a view into the middle of the text does not have.
    std::string ip_text(token());
    skip_space();
    std::string_view name = token();
    // A '#' that starts the second token opens a comment, so an address followed only by a comment
    // is no entry. Only a '#' inside the token introduces a type.
    if (name.empty() || name[0] == '#') return false;
    if (inet_pton(AF_INET, ip_text.c_str(), &e->ip) != 1) return false;
    e->name_type = -1;
    if (auto hash = name.find('#'); hash != std::string_view::npos) {
        std::string_view type = name.substr(hash + 1);
        name = name.substr(0, hash);
        // One or two hex digits keep the type within 0 to 255: "1D" gives 1 * 16 + 13 = 29. A bad
        // type rejects the whole line rather than turning it into an untyped entry.
        if (type.empty() || type.size() > 2) return false;
        int v = 0;
        for (char c : type) {
            int h = hex_value(c);
            if (h < 0) return false;
            v = v * 16 + h;
        }
        e->name_type = v;
    }
    if (name.empty()) return false;
    e->name.assign(name);
    return true;
}

uint16_t new_trn_id() {
    uint16_t id = 0;
    // GRND_NONBLOCK keeps a lookup from hanging while the system's random pool is not ready. The
    // fallback counts up from a clock value taken once; being atomic, it gives threads different
    // ids until its 16 bits wrap round.
    if (getrandom(&id, sizeof id, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof id)) return id;
    static std::atomic<uint16_t> counter{static_cast<uint16_t>(
        std::chrono::steady_clock::now().time_since_epoch().count())};
    return counter.fetch_add(1, std::memory_order_relaxed);
}

// The words are views into s, so the text behind s must outlive them. Runs of separators yield no
// empty words: " lmhosts,, bcast" gives two.
std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (is_space(s[i]) || s[i] == ',')) ++i;
        size_t start = i;
        while (i < s.size() && !is_space(s[i]) && s[i] != ',') ++i;
        if (i > start) out.push_back(s.substr(start, i - start));
    }
    return out;
}

// A name that can be asked for on the wire: not empty, at most 15 bytes in
// the DOS code page (longer names are host names, never NetBIOS names).
bool netbios_sized(const char* name) {
    // The limit of 16 is one more than allowed on purpose: with 15 a longer name would come back
    // cut and seem to fit.
    return name && *name && netbios_name_dos(name, 16).size() <= 15;
}

bool resolve_host(const char* name, struct in_addr* ip) {
    struct addrinfo hints {};
    // in_addr holds IPv4 only. Naming one socket type stops getaddrinfo from listing the same
    // address once per type.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0 || !res) return false;
    bool ok = false;
    for (struct addrinfo* r = res; r; r = r->ai_next) {
        if (r->ai_family == AF_INET && r->ai_addrlen >= sizeof(struct sockaddr_in)) {
            *ip = reinterpret_cast<const struct sockaddr_in*>(r->ai_addr)->sin_addr;
            ok = true;
            break;
        }
    }
    freeaddrinfo(res);
    return ok;
}

// One NetBIOS method of the resolve order ("lmhosts" or "bcast"): true when
// it found addresses for name/type. Other words find nothing.
bool resolve_netbios_method(std::string_view method, const char* name, int name_type,
                            std::vector<struct in_addr>& out) {
    if (method == "lmhosts") return resolve_lmhosts(name, name_type, out);
    if (method == "bcast") return name_query_bcast(name, name_type, out);
    return false;
}

// The NetBIOS methods (lmhosts, bcast) of `order`, in order; all addresses
// of the first that finds any.
bool resolve_netbios_order(const char* name, int name_type, std::string_view order,
                           std::vector<struct in_addr>& out) {
    for (std::string_view w : words(order))
        if (resolve_netbios_method(w, name, name_type, out)) return true;
    return false;
}

}  // namespace

std::string lmhosts_path() {
    const char* etc = std::getenv("ETC");
    // An empty path tells resolve_lmhosts that there is no file to look in.
    if (!etc || !*etc) return {};
    return std::string(etc) + "/samba/lmhosts";
}

std::vector<lmhosts_entry> parse_lmhosts(std::string_view text) {
    std::vector<lmhosts_entry> out;
    size_t i = 0;
    while (i < text.size()) {
        size_t nl = text.find('\n', i);
        // The last line may lack its newline; i then ends one past the text size, which stops the
        // loop.
        if (nl == std::string_view::npos) nl = text.size();
        lmhosts_entry e;
        if (parse_lmhosts_line(text.substr(i, nl - i), &e)) out.push_back(std::move(e));
        i = nl + 1;
    }
    return out;
}

bool lmhosts_entry_matches(const lmhosts_entry& e, const char* name, int name_type) {
    if (!name) return false;
    if (e.name_type < 0) {
        // An untyped line must not answer for group or browser names: a lookup of type 0x1D needs
        // a line with "#1D".
        if (name_type != 0x20 && name_type != 0x00) return false;
    } else if (e.name_type != name_type) {
        return false;
    }
    return strequal_w(e.name, name);
}

bool resolve_lmhosts(const char* name, int name_type, std::vector<struct in_addr>& out) {
    std::string path = lmhosts_path();
    if (path.empty() || !name || !*name) return false;
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    std::string text(max_lmhosts_bytes, '\0');
    // Reading a file shorter than the buffer sets the stream's fail state, so gcount, not the
    // stream state, tells how much arrived.
    f.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(f.gcount()));
    bool found = false;
    for (const lmhosts_entry& e : parse_lmhosts(text)) {
        if (!lmhosts_entry_matches(e, name, name_type)) continue;
        bool dup = false;
        // The comparison covers addresses the caller already had in out. A duplicate still counts
        // as found, so true means that the name is listed, not that out grew.
        for (const auto& a : out) dup = dup || a.s_addr == e.ip.s_addr;
        if (!dup) out.push_back(e.ip);
        found = true;
    }
    return found;
}

bool name_query(const char* name, int name_type, const std::vector<struct in_addr>& targets,
                uint16_t port, unsigned tries, unsigned wait_ms, std::vector<struct in_addr>& out) {
    if (!netbios_sized(name) || targets.empty() || port == 0) return false;
    nmb_name asked;
    make_nmb_name(&asked, name, name_type);
    // This must follow make_nmb_name, which clears the scope.
    asked.scope = lp_globals().netbios_scope;
    uint16_t trn_id = new_trn_id();
    // All rounds send this same packet with the same id, so a late answer to the first round can
    // still be taken in the second.
    std::vector<uint8_t> packet = nmb_name_query_packet(trn_id, asked, true);

    fd_closer sock{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (sock.fd < 0) return false;
    int one = 1;
    // Without this option the system refuses to send to a broadcast address.
    setsockopt(sock.fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);

    // out may come in with addresses, so success is judged by growth, not by its being non-empty.
    size_t before = out.size();
    for (unsigned t = 0; t < tries; ++t) {
        for (const struct in_addr& target : targets) {
            struct sockaddr_in to {};
            to.sin_family = AF_INET;
            to.sin_port = htons(port);
            to.sin_addr = target;
            ::sendto(sock.fd, packet.data(), packet.size(), 0,
                     reinterpret_cast<const struct sockaddr*>(&to), sizeof to);
        }
        // One deadline covers the whole round. The time left is worked out anew before each poll,
        // so unrelated datagrams or signals cannot stretch the wait.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            struct pollfd p {sock.fd, POLLIN, 0};
            int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            uint8_t buf[1500];
            ssize_t n = ::recvfrom(sock.fd, buf, sizeof buf, 0, nullptr, nullptr);
            if (n < 0) {
                // These errors do not end the round, since other targets may still answer before
                // the deadline.
                if (errno == EINTR || errno == EAGAIN || errno == ECONNREFUSED) continue;
                break;
            }
            nmb_parse_name_query_reply(buf, static_cast<size_t>(n), trn_id, asked, out);
            if (out.size() >= NMB_MAX_ADDRESSES) break;  // nothing more would be kept
        }
        // Checked only after the collecting loop, so that several hosts can answer one round; a
        // first answer does not cut the wait short.
        if (out.size() > before) return true;
    }
    return false;
}

bool name_query_bcast(const char* name, int name_type, std::vector<struct in_addr>& out) {
    std::vector<struct in_addr> targets;
    for (const interface_info& i : get_interfaces()) {
        bool dup = false;
        // Interfaces that share a broadcast address get one query per round between them, not one
        // each.
        for (const auto& t : targets) dup = dup || t.s_addr == i.bcast.s_addr;
        if (!dup) targets.push_back(i.bcast);
    }
    const smbcli_globals& g = lp_globals();
    return name_query(name, name_type, targets, g.nmb_port, g.name_query_tries,
                      g.name_query_wait_ms, out);
}

bool resolve_name_order(const char* name, struct in_addr* ip, int name_type, std::string_view order) {
    if (!name || !*name || !ip) return false;
    struct in_addr direct {};
    // A dotted address needs no lookup and is accepted whatever the order or name_type, even with
    // an empty order.
    if (inet_pton(AF_INET, name, &direct) == 1) {
        *ip = direct;
        return true;
    }
    for (std::string_view w : words(order)) {
        if (w == "host") {
            // The system resolver knows hosts, not NetBIOS types, so for another type, such as a
            // workgroup's 0x1B, "host" is passed over.
            if (name_type == 0x20 && resolve_host(name, ip)) return true;
            continue;
        }
        // A fresh vector for each method is what makes front() valid: starting from empty, a
        // method that reports success has added at least one address.
        std::vector<struct in_addr> found;
        if (resolve_netbios_method(w, name, name_type, found)) {
            *ip = found.front();
            return true;
        }
    }
    return false;
}

bool resolve_name(const char* name, struct in_addr* ip, int name_type) {
    return resolve_name_order(name, ip, name_type, lp_globals().name_resolve_order);
}

// A "host" word in the configured order finds nothing here, so this never falls back to the system
// resolver.
bool resolve_netbios_name(const char* name, int name_type, std::vector<struct in_addr>& out) {
    if (!name || !*name) return false;
    return resolve_netbios_order(name, name_type, lp_globals().name_resolve_order, out);
}

bool find_master_ip(const char* workgroup, struct in_addr* ip) {
    if (!workgroup || !*workgroup || !ip) return false;
    // Each type runs through the full order before the next is tried, so a missing 0x1D name costs
    // all its broadcast rounds before 0x1B is asked for.
    for (int type : {0x1D, 0x1B}) {
        std::vector<struct in_addr> found;
        if (resolve_netbios_name(workgroup, type, found) && !found.empty()) {
            *ip = found.front();
            return true;
        }
    }
    return false;
}
