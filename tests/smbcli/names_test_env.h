// Process-wide settings for the name tests: a private $ETC, broadcasts
// confined to loopback, and the name service port of a fake server.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "smbcli/names.h"

namespace names_test {

class names_env : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/names_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::filesystem::create_directories(dir_ + "/samba");
        setenv("ETC", dir_.c_str(), 1);
        confine(0);
    }
    void TearDown() override {
        unsetenv("ETC");
        unsetenv("SMBCLI_NMB_PORT");
        setenv("SMBCLI_INTERFACES", "", 1);  // leave no interface to broadcast on
        init_globals(true);
        load_interfaces();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // Broadcast on loopback only, to `port` (0: the standard port).
    static void confine(uint16_t port) {
        setenv("SMBCLI_INTERFACES", "127.0.0.1/8", 1);
        if (port)
            setenv("SMBCLI_NMB_PORT", std::to_string(port).c_str(), 1);
        else
            unsetenv("SMBCLI_NMB_PORT");
        init_globals(true);
        load_interfaces();
    }
    void write_lmhosts(const std::string& text) {
        std::ofstream(dir_ + "/samba/lmhosts", std::ios::binary) << text;
    }
    std::string dir_;
};

inline std::string dotted(struct in_addr a) {
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

}  // namespace names_test
