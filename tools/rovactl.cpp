// rovactl: try a running rovad by hand.
//
//   rovactl [--pipe-root DIR] [--timeout MS] hello
//   rovactl [...] connect CONNECT-OPTIONS
//   rovactl [...] list PATH CONNECT-OPTIONS
//
// CONNECT-OPTIONS: --server S --share SH --user U --workgroup W --master M
// --mastertype N --password-file F, and --block-size N --base ADDR for the
// lent block. The password is read from the first line of the password
// file, else from $ROVACTL_PASSWORD; it is never taken from the command
// line, where other users could read it.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/testclient/test_client.h"

using namespace rovad_test;

namespace {

void usage() {
    std::fprintf(stderr,
                 "usage: rovactl [--pipe-root DIR] [--timeout MS] hello\n"
                 "       rovactl [...] connect [--server S] [--share SH] [--user U]\n"
                 "               [--workgroup W] [--master M] [--mastertype N]\n"
                 "               [--password-file F] [--block-size N] [--base ADDR]\n"
                 "       rovactl [...] list PATH [the options of connect]\n"
                 "The password comes from --password-file or $ROVACTL_PASSWORD.\n");
}

bool parse_number(const std::string& text, uint64_t max, uint64_t* out) {
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (text.empty() || errno != 0 || *end != '\0' || v > max || text[0] == '-') return false;
    *out = v;
    return true;
}

bool read_password(const std::string& file, std::string* password) {
    if (!file.empty()) {
        std::ifstream in(file);
        if (!in) {
            std::fprintf(stderr, "rovactl: cannot read password file %s\n", file.c_str());
            return false;
        }
        std::getline(in, *password);
        if (!password->empty() && password->back() == '\r') password->pop_back();
        return true;
    }
    const char* env = std::getenv("ROVACTL_PASSWORD");
    *password = env != nullptr ? env : "";
    return true;
}

// The DOS attributes as letters: read-only, hidden, system, directory, archive.
std::string attr_letters(uint32_t attr) {
    std::string out;
    const struct { uint32_t bit; char letter; } bits[] = {
        {0x01, 'R'}, {0x02, 'H'}, {0x04, 'S'}, {0x10, 'D'}, {0x20, 'A'}};
    for (const auto& b : bits) out += (attr & b.bit) ? b.letter : '-';
    return out;
}

// A record time is already in local seconds (the daemon took the zone off):
// show it as it stands.
std::string local_time_text(uint32_t t) {
    const time_t v = static_cast<time_t>(t);
    struct tm tm {};
    char buf[32];
    if (!gmtime_r(&v, &tm) || std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) == 0)
        return "-";
    return buf;
}

int report(const char* what, const exchange& ex) {
    if (!ex.ok()) {
        std::printf("%s: %s\n", what, to_string(ex.status));
        return 2;
    }
    std::printf("%s: rc %u\n", what, ex.response.rc);
    return ex.response.rc == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string root, command, list_path;
    std::map<std::string, std::string> opt;
    uint64_t timeout_ms = 30000, block_size = 65536, base = 0x10000000;

    static const char* const valued[] = {"--server", "--share", "--user", "--workgroup",
                                         "--master", "--mastertype", "--password-file",
                                         "--block-size", "--base", "--pipe-root", "--timeout"};
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--password" || a.rfind("--password=", 0) == 0) {
            std::fprintf(stderr, "rovactl: give the password in a file or $ROVACTL_PASSWORD\n");
            return 2;
        }
        if (a == "-h" || a == "--help") {
            usage();
            return 0;
        }
        bool is_valued = false;
        for (const char* v : valued) is_valued = is_valued || a == v;
        if (is_valued) {
            if (i + 1 >= args.size()) {
                std::fprintf(stderr, "rovactl: %s needs a value\n", a.c_str());
                return 2;
            }
            opt[a] = args[++i];
        } else if (a.rfind("--", 0) == 0) {
            std::fprintf(stderr, "rovactl: unknown option %s\n", a.c_str());
            usage();
            return 2;
        } else if (command.empty()) {
            command = a;
        } else if (command == "list" && list_path.empty()) {
            list_path = a;
        } else {
            usage();
            return 2;
        }
    }
    if (command != "hello" && command != "connect" && command != "list") {
        usage();
        return 2;
    }
    uint64_t mastertype = 0;
    if ((opt.count("--timeout") && !parse_number(opt["--timeout"], 3600000, &timeout_ms)) ||
        (opt.count("--block-size") && !parse_number(opt["--block-size"], 0x7FFFFFFF, &block_size)) ||
        (opt.count("--base") && !parse_number(opt["--base"], 0xFFFFFFFF, &base)) ||
        (opt.count("--mastertype") && !parse_number(opt["--mastertype"], 0x7FFFFFFF, &mastertype))) {
        std::fprintf(stderr, "rovactl: bad number\n");
        return 2;
    }
    if (base == 0 || base + block_size > 0x100000000ull || block_size < 1805 + 570) {
        std::fprintf(stderr, "rovactl: the block must hold a listing area and fit below 4 GB\n");
        return 2;
    }
    root = opt["--pipe-root"];

    pipe_client client;
    client.set_timeout_ms(static_cast<int>(timeout_ms));
    std::string path = daemon_pipe_path(root);
    if (!client.open(path)) {
        std::fprintf(stderr, "rovactl: cannot open the pipe %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return 2;
    }

    if (command == "hello") {
        exchange ex = client.hello();
        if (!ex.ok()) return report("hello", ex);
        std::printf("hello: rc %u value 0x%08x (pid low bits %u)\n", ex.response.rc,
                    ex.response.value, ex.response.value & 0xFFFFu);
        return ex.response.rc == 0 ? 0 : 1;
    }

    std::string password;
    if (!read_password(opt["--password-file"], &password)) return 2;
    connection_params params = make_connection_params(
        opt["--server"], opt["--share"], opt["--user"], password, opt["--workgroup"],
        opt["--master"], static_cast<int32_t>(mastertype));
    password.assign(password.size(), '\0');

    auto block = shared_block::create(block_size, static_cast<uint32_t>(base));
    if (!block) {
        std::fprintf(stderr, "rovactl: cannot create the shared block\n");
        return 2;
    }
    if (int rc = report("map shared memory", client.lend(*block)); rc != 0) return rc;

    std::memcpy(block->data(), &params, sizeof params);
    std::memset(&params, 0, sizeof params);
    int rc = report("connect", client.request(RQ_CONNECT, block->base(),
                                              sizeof(connection_params),
                                              sizeof(connection_params)));
    if (rc != 0 || command == "connect") return rc;

    // The listing area takes the same record, the path and the rest of the
    // block as the entry buffer.
    connection_params list_params;
    std::memcpy(&list_params, block->data(), sizeof list_params);
    int32_t paramlen = 0, len = 0;
    uint32_t data_size = static_cast<uint32_t>(block_size) - (LIST_PATH_OFFSET + CCHMAXPATH);
    put_list_area(*block, block->base(), list_params, list_path, data_size, &paramlen, &len);
    std::memset(&list_params, 0, sizeof list_params);
    listing result = client.list(*block, block->base(), paramlen, len);
    std::memset(block->data(), 0, sizeof(connection_params));
    if (result.status != io_status::ok) {
        std::printf("list: %s after %zu entries\n", to_string(result.status), result.entries.size());
        return 2;
    }
    std::printf("%-40s %12s %-6s %s\n", "name", "size", "attr", "modified");
    for (const auto& e : result.entries)
        std::printf("%-40s %12" PRIu64 " %-6s %s\n", field_text(e.name).c_str(), e.size,
                    attr_letters(e.attr).c_str(), local_time_text(e.mtime).c_str());
    std::printf("list: rc %u, %zu entries in %zu batches%s\n", result.final_response.rc,
                result.entries.size(), result.interim_lengths.size() + 1,
                result.malformed ? " (malformed batch lengths)" : "");
    return result.final_response.rc == 0 ? 0 : 1;
}
