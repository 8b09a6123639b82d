// A private pipe root for each test, and helpers to connect test clients
// to server instances of the os2 layer.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <string>

#include "os2/os2.h"
#include "tests/testclient/test_client.h"

inline constexpr const char* test_pipe = "\\PIPE\\TOLAN\\ROVAD";

class os2_fixture : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/os2-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        root_ = dir_ + "/root";
        setenv("OS2_PIPE_ROOT", root_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("OS2_PIPE_ROOT");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    static HPIPE create_instance(APIRET* rc_out = nullptr, const char* name = test_pipe) {
        HPIPE h = 0;
        APIRET rc = DosCreateNPipe(name, &h, NP_ACCESS_DUPLEX,
                                   NP_TYPE_MESSAGE | NP_READMODE_MESSAGE, 250, 600, 600, 1000);
        if (rc_out != nullptr) *rc_out = rc;
        return rc == 0 ? h : 0;
    }

    // A server instance with `client` connected to it.
    static HPIPE connected_instance(rovad_test::pipe_client* client) {
        HPIPE h = create_instance();
        if (h == 0) return 0;
        if (!client->open(os2_pipe_path(test_pipe))) return 0;
        if (DosConnectNPipe(h) != 0) return 0;
        return h;
    }

    static int open_fd_count() {
        int n = 0;
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
            (void)e;
            ++n;
        }
        return n;
    }

    std::string dir_;
    std::string root_;
};
