/*
 * Checks how a text list of networks becomes interface records, and how environment variables
 * reach the library's settings. The table tests hand parse_interfaces_list a string and compare
 * address, mask and broadcast as dotted text. Tests that change a variable do so first, then run
 * the loader (load_interfaces or init_globals), and only then read the result through
 * get_interfaces or lp_globals.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "names_test_env.h"
#include "smbcli/globals.h"
#include "smbcli/names.h"

using names_test::dotted;

namespace {

struct net {
    const char* ip;
    const char* mask;
    const char* bcast;
};

// all_valid is the expected return value and says nothing about nets: one bad entry makes it false
// while the good entries still come out.
struct list_case {
    const char* text;
    bool all_valid;
    std::vector<net> nets;
};

class interfaces_list : public ::testing::TestWithParam<list_case> {};

TEST_P(interfaces_list, parses) {
    const list_case& c = GetParam();
    std::vector<interface_info> out = {interface_info{}};  // replaced, not appended to
    EXPECT_EQ(parse_interfaces_list(c.text, out), c.all_valid) << c.text;
    // Has to stop the test on a mismatch, because the loop below indexes c.nets by the size of
    // out.
    ASSERT_EQ(out.size(), c.nets.size()) << c.text;
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(dotted(out[i].ip), c.nets[i].ip) << c.text;
        EXPECT_EQ(dotted(out[i].netmask), c.nets[i].mask) << c.text;
        EXPECT_EQ(dotted(out[i].bcast), c.nets[i].bcast) << c.text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    lists, interfaces_list,
    ::testing::Values(
        list_case{"127.0.0.1/8", true, {{"127.0.0.1", "255.0.0.0", "127.255.255.255"}}},
        list_case{"127.0.0.1/255.0.0.0", true, {{"127.0.0.1", "255.0.0.0", "127.255.255.255"}}},
        list_case{"192.168.7.20/24, 10.1.2.3/255.255.240.0  172.16.5.5/30",
                  true,
                  {{"192.168.7.20", "255.255.255.0", "192.168.7.255"},
                   {"10.1.2.3", "255.255.240.0", "10.1.15.255"},
                   {"172.16.5.5", "255.255.255.252", "172.16.5.7"}}},
        list_case{"127.0.0.1,127.0.0.2/32", true,
                  {{"127.0.0.1", "255.255.255.255", "127.0.0.1"},
                   {"127.0.0.2", "255.255.255.255", "127.0.0.2"}}},
        list_case{" ,, 127.0.0.1/8 ,\t", true, {{"127.0.0.1", "255.0.0.0", "127.255.255.255"}}},
        list_case{"", true, {}},
        // Bad entries are dropped, the good ones kept.
        list_case{"127.0.0.1/8 eth0 10.0.0.1/33", false, {{"127.0.0.1", "255.0.0.0", "127.255.255.255"}}},
        list_case{"10.0.0.1/0", false, {}},
        list_case{"10.0.0.1/255.0.255.0", false, {}},
        list_case{"10.0.0.1/0.0.0.0", false, {}},
        list_case{"10.0.0.1/", false, {}},
        list_case{"10.0.0.1/8x", false, {}},
        list_case{"/8", false, {}},
        list_case{"10.0.0/8", false, {}},
        list_case{"10.0.0.1/-8", false, {}}));

// Null counts as an empty list, not as an error, and still clears what out held.
TEST(interfaces_list, null_text_is_empty) {
    std::vector<interface_info> out(2);
    EXPECT_TRUE(parse_interfaces_list(nullptr, out));
    EXPECT_TRUE(out.empty());
}

class interfaces_env : public names_test::names_env {};

TEST_F(interfaces_env, variable_limits_the_loaded_interfaces) {
    setenv("SMBCLI_INTERFACES", "127.0.0.1/8 127.1.2.3/255.255.0.0", 1);
    load_interfaces();
    auto list = get_interfaces();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(dotted(list[0].bcast), "127.255.255.255");
    EXPECT_EQ(dotted(list[1].bcast), "127.1.255.255");
}

// A variable that is set but names no network, the empty string included, does not fall back to
// the machine's own interfaces.
TEST_F(interfaces_env, variable_set_without_a_valid_network_loads_none) {
    for (const char* v : {"", "garbage", "10.0.0.1/0"}) {
        setenv("SMBCLI_INTERFACES", v, 1);
        load_interfaces();
        EXPECT_TRUE(get_interfaces().empty()) << "'" << v << "'";
    }
}

TEST_F(interfaces_env, system_interfaces_have_broadcast_addresses_and_no_loopback) {
    unsetenv("SMBCLI_INTERFACES");
    load_interfaces();  // reads the machine's list; nothing is sent
    for (const interface_info& i : get_interfaces()) {
        EXPECT_NE(ntohl(i.ip.s_addr) >> 24, 127u) << dotted(i.ip);
        // Together these two checks fix the broadcast: its network bits equal the address's and
        // its host bits are all ones.
        EXPECT_EQ(i.bcast.s_addr & i.netmask.s_addr, i.ip.s_addr & i.netmask.s_addr) << dotted(i.ip);
        EXPECT_EQ(i.bcast.s_addr | i.netmask.s_addr, 0xFFFFFFFFu) << dotted(i.bcast);
    }
    confine(0);  // the fixture's tear-down drops them again anyway
    EXPECT_EQ(get_interfaces().size(), 1u);
}

TEST_F(interfaces_env, get_interfaces_is_a_copy) {
    // No load comes first here: the one interface is what the fixture starts with.
    auto a = get_interfaces();
    ASSERT_EQ(a.size(), 1u);
    a[0].bcast.s_addr = 0;
    EXPECT_EQ(dotted(get_interfaces()[0].bcast), "127.255.255.255");
}

}  // namespace

namespace {

class settings_env : public names_test::names_env {};

TEST_F(settings_env, built_in_defaults) {
    init_globals(true);
    const smbcli_globals& g = lp_globals();
    EXPECT_EQ(g.name_resolve_order, "lmhosts host bcast");
    EXPECT_EQ(g.workgroup, "WORKGROUP");
    EXPECT_TRUE(g.netbios_scope.empty());
    EXPECT_TRUE(g.client_ntlmv2_auth);
    EXPECT_EQ(g.nmb_port, 137);
}

// A bad value gives the built-in 137, not a wrapped or partial number: 65536 would be 0 in 16
// bits, and "12ab" would read as 12.
TEST_F(settings_env, name_service_port_from_the_environment) {
    struct {
        const char* value;
        uint16_t port;
    } cases[] = {{"1137", 1137}, {"65535", 65535}, {"0", 137}, {"65536", 137},
                 {"12ab", 137}, {"-5", 137},    {"", 137},  {" 99", 137}};
    for (const auto& c : cases) {
        setenv("SMBCLI_NMB_PORT", c.value, 1);
        init_globals(true);
        EXPECT_EQ(lp_globals().nmb_port, c.port) << "'" << c.value << "'";
    }
    unsetenv("SMBCLI_NMB_PORT");
    init_globals(true);
    EXPECT_EQ(lp_globals().nmb_port, 137);
}

}  // namespace
