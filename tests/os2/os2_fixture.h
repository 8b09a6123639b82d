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
#include <vector>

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

    // The client sends RQ_MAP_SHARED_MEMORY with `fds`; the server side
    // `h` reads it and maps what came (no response is sent).
    static APIRET lend(rovad_test::pipe_client& client, HPIPE h, uint32_t base, const std::vector<int>& fds) {
        pipe_request rq{RQ_MAP_SHARED_MEMORY, base, 0, 0};
        if (!client.send_raw(&rq, sizeof rq, fds)) return 0xDEAD;
        pipe_request got{};
        ULONG actual = 0;
        if (DosRead(h, &got, sizeof got, &actual) != 0 || actual != 16) return 0xBEEF;
        return DosGetSharedMem(h, base, PAG_READ | PAG_WRITE);
    }
    static APIRET lend(rovad_test::pipe_client& client, HPIPE h, const rovad_test::shared_block& b) {
        return lend(client, h, b.base(), {b.fd()});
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
