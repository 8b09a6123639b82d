// This machine's names and interfaces, and NetBIOS name resolution.
#pragma once

#include <netinet/in.h>

#include <string>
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
