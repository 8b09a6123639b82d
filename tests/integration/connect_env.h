// Shared set-up of the connection tests: the library in this process
// (loopback-only interfaces, a private lmhosts, a log file at level 9) and
// the real daemon started against a test server.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/log.h"
#include "os2/os2.h"
#include "rovad/records.h"
#include "smbcli/cli_state.h"
#include "smbwrp/smbwrp.h"
#include "tests/servers/proc_util.h"
#include "tests/testclient/test_client.h"

namespace connect_test {

// A UDP/TCP port nobody serves, for NetBIOS name queries: a broadcast that
// escapes lmhosts then reaches no name server, even if one runs here.
inline uint16_t silent_nmb_port() {
    static rovad_test::port_lease lease;
    return lease.port();
}

// The environment every connect test gives the library: broadcasts stay on
// loopback and go to a port nobody answers on.
inline std::map<std::string, std::string> loopback_env(const std::string& etc,
                                                       const std::string& ports) {
    return {{"SMBCLI_INTERFACES", "127.0.0.1/8"},
            {"SMBCLI_NMB_PORT", std::to_string(silent_nmb_port())},
            {"SMBCLI_PORTS", ports},
            {"ETC", etc}};
}

// Lines of an lmhosts file under etc/samba.
inline void write_lmhosts(const std::string& etc, const std::string& text) {
    rovad_test::make_dirs(etc + "/samba");
    rovad_test::write_file(etc + "/samba/lmhosts", text);
}

// The message bodies of a log: every line with its "date time.hh: level id: "
// header cut off.
inline std::vector<std::string> log_bodies(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t first = line.find(": ");
        size_t second = first == std::string::npos ? first : line.find(": ", first + 2);
        out.push_back(second == std::string::npos ? line : line.substr(second + 2));
    }
    return out;
}

inline size_t count_lines(const std::vector<std::string>& bodies, const std::string& body) {
    size_t n = 0;
    for (const auto& b : bodies) n += b == body ? 1 : 0;
    return n;
}

inline size_t count_containing(const std::vector<std::string>& bodies, const std::string& part) {
    size_t n = 0;
    for (const auto& b : bodies) n += b.find(part) != std::string::npos ? 1 : 0;
    return n;
}

// The library of this process, set up the way main does it, with the log
// going to a private file at level 9. The port list of the library is read
// once per process, so a test that needs other ports than an earlier test
// of the same process is skipped (ctest runs every test in a process of its
// own, where this never happens).
class library_test : public ::testing::Test {
protected:
    void SetUp() override {
        static std::once_flag once;
        std::call_once(once, [] {
            setenv("SMBCLI_INTERFACES", "127.0.0.1/8", 1);
            setenv("SMBCLI_NMB_PORT", std::to_string(silent_nmb_port()).c_str(), 1);
            HMTX mtx = 0;
            if (DosCreateMutexSem(nullptr, &mtx, 0, false) == 0) log_mutex = mtx;
        });
        ASSERT_NE(log_mutex, 0u);
        setenv("ETC", dir_.sub("etc").c_str(), 1);
        rovad_test::make_dirs(dir_.sub("etc"));
        logfile = dir_.sub("rovad.log");
        debuglevel = 9;
        ASSERT_EQ(wrp_init(), 0);
    }

    void TearDown() override {
        logfile.clear();
        debuglevel = 0;
    }

    // Point the library at `ports` (SMBCLI_PORTS form); false when this
    // process already uses another list.
    bool use_ports(const std::string& ports) {
        setenv("SMBCLI_PORTS", ports.c_str(), 1);
        std::vector<smbcli_port> want;
        if (!smbcli_parse_ports(ports.c_str(), want)) return false;
        const auto& have = smbcli_default_ports();
        if (have.size() != want.size()) return false;
        for (size_t i = 0; i < want.size(); ++i)
            if (have[i].port != want[i].port || have[i].nbt != want[i].nbt) return false;
        return true;
    }

    std::string etc() const { return dir_.sub("etc"); }
    std::string log_text() const { return rovad_test::read_file(logfile); }
    std::vector<std::string> bodies() const { return log_bodies(log_text()); }
    void clear_log() const { rovad_test::write_file(logfile, ""); }

    rovad_test::temp_dir dir_{"rovad-connect"};
};

#define USE_PORTS_OR_SKIP(ports)                                                          \
    do {                                                                                 \
        if (!use_ports(ports))                                                           \
            GTEST_SKIP() << "this process already uses another SMBCLI_PORTS list; run " \
                            "each test in its own process (ctest does)";                 \
    } while (0)

// The local port of a connection's socket (identifies its smbd child).
inline uint16_t local_port(int fd) {
    struct sockaddr_in sa {};
    socklen_t len = sizeof sa;
    if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&sa), &len) != 0) return 0;
    return ntohs(sa.sin_port);
}

// The real daemon against a test server, with one client that lent a block.
struct daemon_session {
    rovad_test::temp_dir dir{"rovad-connect-d"};
    rovad_test::daemon_process daemon;
    rovad_test::pipe_client client;
    std::unique_ptr<rovad_test::shared_block> block;
    static constexpr uint32_t base = 0x20000000;
    static constexpr uint32_t params_offset = 0x100;

    std::string etc() const { return dir.sub("etc"); }
    std::string log_path() const { return dir.sub("rovad.log"); }

    // Start rovad -d 9 -l <log> (plus `extra` arguments) with the library
    // pointed at `ports`.
    bool start(const std::string& ports, const std::vector<std::string>& extra = {}) {
        rovad_test::make_dirs(etc());
        std::vector<std::string> args = {"-d", "9", "-l", log_path()};
        args.insert(args.end(), extra.begin(), extra.end());
        if (!daemon.start(ROVAD_BINARY, args, true, 20000, loopback_env(etc(), ports))) return false;
        client = daemon.connect();
        if (!client.is_open()) return false;
        block = rovad_test::shared_block::create(0x10000, base);
        if (!block) return false;
        return client.lend(*block).ok();
    }

    connection_params* record() const {
        return block->record<connection_params>(base + params_offset);
    }

    // RQ_CONNECT with `params` placed in the block; the response's rc (or
    // ~0u when the exchange failed).
    uint32_t connect(const connection_params& params) {
        std::memcpy(record(), &params, sizeof params);
        rovad_test::exchange ex = client.request(RQ_CONNECT, base + params_offset,
                                                 int32_t{sizeof params}, int32_t{sizeof params});
        return ex.ok() ? ex.response.rc : ~0u;
    }

    uint32_t disconnect() {
        rovad_test::exchange ex = client.request(RQ_DISCONNECT, base + params_offset, 0, 0);
        return ex.ok() ? ex.response.rc : ~0u;
    }

    std::string log_text() const { return rovad_test::read_file(log_path()); }
};

}  // namespace connect_test
