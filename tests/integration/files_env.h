// The file and path requests through the real daemon: a session with a
// large lent block (rovad_test::request_session lays out the requests) on
// a daemon it starts itself.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/integration/connect_env.h"
#include "tests/testclient/request_session.h"

namespace files_test {

using rovad_test::answer;

inline constexpr size_t BLOCK_SIZE = 4u << 20;
// The largest data part a 640 KiB block leaves behind a remote_file.
inline constexpr int32_t MAX_AREA = 640 * 1024 - int32_t{sizeof(remote_file)};

inline std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(gen());
    return v;
}

// A session with a large lent block, of a daemon it starts itself or of
// one another session started.
class file_session : public rovad_test::request_session {
public:
    explicit file_session(uint32_t base = 0x40000000) : request_session(base, BLOCK_SIZE) {}
    // The pipe closes before the daemon is stopped.
    ~file_session() { client().close(); }

    // Start rovad on `ports`, connect the pipe and lend the block.
    bool start(const std::string& ports) {
        rovad_test::make_dirs(dir_.sub("etc"));
        std::vector<std::string> args = {"-d", "9", "-l", log_path()};
        if (!daemon_.start(ROVAD_BINARY, args, true, 20000,
                           connect_test::loopback_env(dir_.sub("etc"), ports)))
            return false;
        return attach(daemon_);
    }

    const rovad_test::daemon_process& daemon() const { return daemon_; }
    std::string log_path() const { return dir_.sub("rovad.log"); }
    std::string log_text() const { return rovad_test::read_file(log_path()); }

private:
    rovad_test::temp_dir dir_{"rovad-files"};
    rovad_test::daemon_process daemon_;
};

// The size of a file on the server's disk, -1 when it is missing.
inline long long disk_size(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

}  // namespace files_test
