// Name queries against Samba's nmbd. nmbd serves no loopback interface, so
// the test runs a copy of this executable in a private network namespace
// (unshare -n) that holds a veth pair; every packet stays in that namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "smbcli/names.h"
#include "tests/servers/proc_util.h"

namespace {

// Set only in the child's environment. The outer test skips when it is present, so a child can't
// start another child, and inner_run skips when it is absent, so a plain run of the suite leaves
// the network alone.
constexpr const char* inner_env = "NAMES_NMBD_INNER";
constexpr const char* parent_ns_env = "NAMES_NMBD_PARENT_NETNS";
constexpr const char* nmbd_path = "/usr/sbin/nmbd";
constexpr const char* unshare_path = "/usr/bin/unshare";
constexpr const char* test_net = "10.213.77.1/24";

// The inode of this file identifies the network namespace: processes in the same namespace see the
// same number. Returns 0 if the file can't be read.
unsigned long long netns_inode() {
    struct stat st {};
    if (stat("/proc/self/ns/net", &st) != 0) return 0;
    return static_cast<unsigned long long>(st.st_ino);
}

std::string dotted(struct in_addr a) {
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

// Starts this executable again under unshare -n with a filter that picks inner_run alone, waits
// for it to end, then judges the run by its exit status and its log.
TEST(names_nmbd, queries_answered_by_nmbd_in_a_private_network) {
    if (getenv(inner_env)) GTEST_SKIP() << "inner run";
    if (access(nmbd_path, X_OK) != 0 || access(unshare_path, X_OK) != 0 || geteuid() != 0)
        GTEST_SKIP() << "needs root, nmbd and unshare";
    // readlink writes no terminator. The zeroed buffer and the size less one keep self a valid C
    // string.
    char self[PATH_MAX] = {};
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    rovad_test::temp_dir dir("names-nmbd");
    std::string log = dir.sub("inner.log");
    rovad_test::process_group inner(
        {unshare_path, "-n", self, "--gtest_filter=names_nmbd.inner_run"}, log,
        {{inner_env, "1"}, {parent_ns_env, std::to_string(netns_inode())}});
    ASSERT_TRUE(inner.running());
    // Must exceed the waits of the inner run, which add up to 40 + 10 + 90 = 140 seconds. Raise it
    // when one of those grows.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
    while (inner.leader_alive() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (inner.leader_alive()) {
        inner.stop();
        FAIL() << "inner run did not end\n" << rovad_test::file_tail(log);
    }
    int st = inner.exit_status();
    std::string out = rovad_test::read_file(log);
    // Tested before the exit status, because a refused namespace also ends in a nonzero status and
    // would count as a failure instead of a skip.
    if (out.find("unshare failed") != std::string::npos) GTEST_SKIP() << "no network namespaces here";
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << rovad_test::file_tail(log);
    // gtest exits with 0 for a skipped test too, so the status alone doesn't prove that inner_run
    // did its work. A skipped run reports 0 passed tests.
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

// Runs only as the child of the test above, inside its own namespace.
TEST(names_nmbd, inner_run) {
    const char* parent_ns = getenv(inner_env) ? getenv(parent_ns_env) : nullptr;
    if (!parent_ns) GTEST_SKIP() << "runs inside the namespace of queries_answered_by_nmbd_in_a_private_network";
    // Never broadcast on the machine's own network.
    ASSERT_NE(std::to_string(netns_inode()), parent_ns) << "not in a private network namespace";
    // With no override the list comes from the real interfaces. An empty list here shows that
    // loopback isn't counted and that nothing else was carried into the namespace.
    unsetenv("SMBCLI_INTERFACES");
    load_interfaces();
    ASSERT_TRUE(get_interfaces().empty()) << "the new namespace should hold loopback only";
    // Both ends of the pair must be up for the link to carry traffic, but only nb0 gets an
    // address. The && chain returns 0 only if every command succeeded.
    ASSERT_EQ(system("ip link set lo up && ip link add nb0 type veth peer name nb1 && "
                     "ip link set nb0 up && ip link set nb1 up && ip addr add 10.213.77.1/24 dev nb0"),
              0);
    setenv("SMBCLI_INTERFACES", test_net, 1);
    unsetenv("SMBCLI_NMB_PORT");  // the standard port 137, free in this namespace
    // Runs after the environment has changed, so that the port and the interface list are taken
    // from the new settings.
    init_globals(true);
    load_interfaces();
    ASSERT_EQ(get_interfaces().size(), 1u);
    ASSERT_EQ(dotted(get_interfaces()[0].bcast), "10.213.77.255");

    rovad_test::temp_dir dir("names-nmbd-inner");
    for (const char* d : {"lock", "state", "cache", "pid", "private", "log"}) rovad_test::make_dirs(dir.sub(d));
    std::string conf = dir.sub("smb.conf");
    rovad_test::write_file(conf,
                           "[global]\n"
                           "netbios name = NMBTEST\n"
                           "workgroup = NMBGROUP\n"
                           "interfaces = 10.213.77.1/24\n"
                           "bind interfaces only = yes\n"
                           "lock directory = " + dir.sub("lock") + "\n"
                           "state directory = " + dir.sub("state") + "\n"
                           "cache directory = " + dir.sub("cache") + "\n"
                           "pid directory = " + dir.sub("pid") + "\n"
                           "private dir = " + dir.sub("private") + "\n"
                           "log file = " + dir.sub("log") + "/log.%m\n"
                           "local master = yes\npreferred master = yes\nos level = 65\n"
                           "domain master = no\nwins support = no\ndns proxy = no\n");
    rovad_test::process_group nmbd({nmbd_path, "-F", "--no-process-group", "--debug-stdout", "-d", "1", "-s", conf},
                                   dir.sub("nmbd.log"));
    ASSERT_TRUE(nmbd.running());

    // nmbd needs some time before it answers for its names, so the query is repeated until an
    // address arrives. There is no sleep, as a query that gets no answer takes time by itself. The
    // deadline is tested between queries, so the last one may run past it.
    auto wait_for = [](const char* name, int type, int seconds) {
        std::vector<struct in_addr> out;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (out.empty() && std::chrono::steady_clock::now() < deadline) name_query_bcast(name, type, out);
        return out;
    };
    auto host = wait_for("nmbtest", 0x20, 40);
    ASSERT_EQ(host.size(), 1u) << rovad_test::file_tail(dir.sub("nmbd.log"));
    EXPECT_EQ(dotted(host[0]), "10.213.77.1");
    auto group = wait_for("NMBGROUP", 0x00, 10);
    ASSERT_EQ(group.size(), 1u);
    EXPECT_EQ(dotted(group[0]), "10.213.77.1");
    std::vector<struct in_addr> none;
    EXPECT_FALSE(name_query_bcast("NOSUCHHOST", 0x20, none));
    struct in_addr ip {};
    // Type 0x00 keeps the system resolver out, which is asked for type 0x20 only. The answers here
    // can come from nmbd alone.
    EXPECT_FALSE(resolve_name("NOSUCHHOST", &ip, 0x00));
    ASSERT_TRUE(resolve_name("NMBTEST", &ip, 0x00));
    EXPECT_EQ(dotted(ip), "10.213.77.1");
    // The master browser name appears once nmbd has won its election.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    // The configuration says "domain master = no", so the address has to come from the 0x1D name,
    // which nmbd takes after the election, and not from the 0x1B fallback.
    bool found = false;
    while (!found && std::chrono::steady_clock::now() < deadline) found = find_master_ip("nmbgroup", &ip);
    ASSERT_TRUE(found) << rovad_test::file_tail(dir.sub("nmbd.log"));
    EXPECT_EQ(dotted(ip), "10.213.77.1");
    nmbd.stop();
}

}  // namespace
