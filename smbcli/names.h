// This machine's names and interfaces, and NetBIOS name resolution.
#pragma once

#include <netinet/in.h>

#include <string>
#include <string_view>
#include <vector>

// Library-wide set-up, done once by wrp_init before any thread starts.
void load_case_tables();       // tables from "/samba/lib", plain tables when missing
void init_globals(bool first); // built-in defaults of every setting
void load_interfaces();        // local interfaces; $SMBCLI_INTERFACES limits them
bool init_names();             // NetBIOS name from the host name; false: out of memory
const char* global_myname();   // stable after init_names; never overwritten

struct interface_info {
    struct in_addr ip;
    struct in_addr bcast;
    struct in_addr netmask;
};
// The loaded interfaces (copy; safe under concurrent calls).
std::vector<interface_info> get_interfaces();

// Resolve a host text for a TCP connect: a dotted address as it stands, else
// lmhosts (type 0x20), the system resolver, then a broadcast name query.
bool resolve_name(const char* name, struct in_addr* ip, int name_type);
// Addresses of a NetBIOS name by lmhosts then broadcast query.
bool resolve_netbios_name(const char* name, int name_type, std::vector<struct in_addr>& out);
// The master browser of a workgroup: type 0x1D, then 0x1B; the first address.
bool find_master_ip(const char* workgroup, struct in_addr* ip);
// The lmhosts file: "%s/samba/lmhosts" with $ETC for %s.
std::string lmhosts_path();

// ---- Helpers behind the calls above, also used by the tests. ----

// This machine's NetBIOS name from a host name: cut at the first dot, upper
// case, at most 15 characters.
std::string netbios_name_from_host(const char* host);

// A name in the DOS code page (CP850), upper case, at most max_bytes bytes:
// the bytes that a name record holds. Characters the code page lacks become
// '_'. netbios_dos_to_utf8 reads such bytes back.
std::string netbios_name_dos(std::string_view utf8, size_t max_bytes);
std::string netbios_dos_to_utf8(std::string_view dos);

// Parse a list of networks ("IP/BITS" or "IP/MASK", a bare IP meaning
// IP/32), separated by spaces or commas, as $SMBCLI_INTERFACES holds it.
// `out` gets the valid ones; false when any entry was not valid.
bool parse_interfaces_list(const char* text, std::vector<interface_info>& out);

// One usable line of an lmhosts file: "IP NAME[#TYPE]", anything after the
// name ignored. name_type -1: no #TYPE given; such a line stands for the
// names of a host, types 0x20 (server) and 0x00 (workstation), and no other.
struct lmhosts_entry {
    struct in_addr ip {};
    std::string name;
    int name_type = -1;
};
std::vector<lmhosts_entry> parse_lmhosts(std::string_view text);
bool lmhosts_entry_matches(const lmhosts_entry& e, const char* name, int name_type);
// Addresses of name/type in lmhosts_path(), in file order; false when none
// (also when the file or $ETC is missing).
bool resolve_lmhosts(const char* name, int name_type, std::vector<struct in_addr>& out);

// Name query for name/type sent to each target address at `port`: `tries`
// rounds, each sending to every target and collecting answers for
// `wait_ms`; stops after the first round that got an answer. True when an
// address was found.
bool name_query(const char* name, int name_type, const std::vector<struct in_addr>& targets,
                uint16_t port, unsigned tries, unsigned wait_ms, std::vector<struct in_addr>& out);
// The same by broadcast on every loaded interface, with the port, tries and
// wait of the settings. False at once when no interface is loaded.
bool name_query_bcast(const char* name, int name_type, std::vector<struct in_addr>& out);

// resolve_name with an explicit method order (words "lmhosts", "host",
// "bcast"; others are skipped) in place of the settings' order.
bool resolve_name_order(const char* name, struct in_addr* ip, int name_type, std::string_view order);
