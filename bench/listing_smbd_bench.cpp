// A directory of 10,000 files on a real smbd, listed through rovad (RQ_LIST
// with a 64 KiB and a 640 KiB entry buffer, on a connected session) and by
// smbclient's "ls", both speaking NT1, alternating in one run. Reports
// entries per second of each and the ratio rovad / smbclient. smbclient's
// figure is taken over its listing alone: the time of a run that lists a
// one-file directory (start, connect, login) is taken off. Needs root (the
// smbd fixture creates its user).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "rovad/records.h"
#include "tests/servers/proc_util.h"
#include "tests/servers/smbd_server.h"
#include "tests/testclient/test_client.h"

namespace {

// Both the number of files created and the least count a listing must return to be accepted.
constexpr int FILES = 10000;
constexpr uint32_t BASE = 0x30000000;
// Has to hold the largest entry buffer and the request's parameters together: 1048576 - 655360
// leaves 393216 bytes beside the 640 KiB buffer.
constexpr uint32_t BLOCK = 1024 * 1024;

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0) {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// Holds the server, the daemon and one connected session for the whole run. Members are destroyed
// in reverse order, so the client and the daemon go before the smbd they talk to.
struct fixture {
    std::unique_ptr<rovad_test::smbd_server> srv;
    rovad_test::temp_dir dir{"rovad-bench"};
    rovad_test::daemon_process daemon;
    rovad_test::pipe_client client;
    std::unique_ptr<rovad_test::shared_block> block;
    connection_params params{};
    std::string error;

    // Failures are kept as text in `error` rather than thrown, so the benchmark can report them
    // through SkipWithError. An exception leaving here would also leave the static in
    // the_fixture() unbuilt, and the next call would start over.
    fixture() {
        try {
            rovad_test::smbd_options o;
            o.shares = {{.name = "files"}};
            srv = std::make_unique<rovad_test::smbd_server>(o);
            const std::string root = srv->share_path("files");
            rovad_test::make_dirs(root + "/big", 0777);
            rovad_test::make_dirs(root + "/one", 0777);
            for (int i = 0; i < FILES; ++i) {
                char name[64];
                // The name begins with a slash because it is appended to `root`: 42 gives
                // /big/file-00042.dat.
                std::snprintf(name, sizeof name, "/big/file-%05d.dat", i);
                int fd = ::open((root + name).c_str(), O_CREAT | O_WRONLY, 0644);
                if (fd >= 0) ::close(fd);
            }
            // A directory with one file, whose listing costs little beyond smbclient's start and
            // login.
            rovad_test::write_file(root + "/one/only.dat", "x");
            rovad_test::make_dirs(dir.sub("etc/samba"));
            const std::map<std::string, std::string> env = {
                {"SMBCLI_INTERFACES", "127.0.0.1/8"},
                {"SMBCLI_PORTS", std::to_string(srv->port())},
                {"ETC", dir.sub("etc")}};
            if (!daemon.start(ROVAD_BINARY, {}, true, 20000, env)) throw std::runtime_error("rovad did not start");
            client = daemon.connect();
            block = rovad_test::shared_block::create(BLOCK, BASE);
            // The order matters: the block is tested before it is dereferenced to be lent.
            if (!client.is_open() || !block || !client.lend(*block).ok())
                throw std::runtime_error("no pipe client");
            // Kept as a member because rovad_list() passes the same parameters with every listing.
            params = rovad_test::make_connection_params(srv->address(), "files", srv->user(), srv->password());
            std::memcpy(block->data(), &params, sizeof params);
            auto ex = client.request(RQ_CONNECT, BASE, sizeof params, sizeof params);
            if (!ex.ok() || ex.response.rc != 0) throw std::runtime_error("RQ_CONNECT failed");
        } catch (const std::exception& e) {
            error = e.what();
        }
    }

    // Entries listed through rovad with an entry buffer of `buffer` bytes.
    size_t rovad_list(uint32_t buffer) {
        // put_list_area() lays the request out in the block and fills in both lengths, which
        // list() then sends. Any failure returns 0, which the caller sees as a short listing.
        int32_t paramlen = 0, len = 0;
        if (!rovad_test::put_list_area(*block, BASE, params, "big\\*", buffer, &paramlen, &len)) return 0;
        rovad_test::listing l = client.list(*block, BASE, paramlen, len);
        return l.status == rovad_test::io_status::ok && l.final_response.rc == 0 ? l.entries.size() : 0;
    }

    // smbclient's ls of `dir`; the lines of its output.
    size_t smbclient_ls(const std::string& dirname) {
        std::string out;
        int rc = rovad_test::run_command(
            {"smbclient", "//127.0.0.1/files", "-p", std::to_string(srv->port()), "-m", "NT1",
             "--option=client min protocol=NT1", "-U", srv->user() + "%" + srv->password(), "-c",
             "ls " + dirname + "\\*"},
            "", &out);
        if (rc != 0) return 0;
        // Counts every newline, also of lines that are not file entries, so the result serves as a
        // minimum check and not as an exact number of files.
        size_t lines = 0;
        for (char c : out) lines += c == '\n';
        return lines;
    }
};

fixture& the_fixture() {
    // Built on the first call and kept until the program ends, so its set-up stays outside the
    // timed loop and is done once.
    static fixture f;
    return f;
}

void BM_list_10000_rovad_vs_smbclient(benchmark::State& st) {
    fixture& f = the_fixture();
    if (!f.error.empty()) {
        st.SkipWithError(f.error.c_str());
        return;
    }
    double t64 = 0, t640 = 0, tsmb = 0, tbase = 0;
    size_t n64 = 0, n640 = 0, nsmb = 0;
    // The four runs take turns within each iteration, so a change in the machine's load touches
    // them all. The totals add up over the iterations, while the counts are those of the last one.
    for (auto _ : st) {
        auto t0 = clock_type::now();
        n64 = f.rovad_list(64 * 1024);
        t64 += seconds_since(t0);
        t0 = clock_type::now();
        nsmb = f.smbclient_ls("big");
        tsmb += seconds_since(t0);
        t0 = clock_type::now();
        n640 = f.rovad_list(640 * 1024);
        t640 += seconds_since(t0);
        t0 = clock_type::now();
        f.smbclient_ls("one");
        tbase += seconds_since(t0);
    }
    if (n64 < FILES || n640 < FILES || nsmb < FILES) {
        st.SkipWithError("a listing came back short");
        return;
    }
    const double it = static_cast<double>(st.iterations());
    // Total entries over total time: 10 iterations in 2 s are 10000 * 10 / 2 = 50000 entries per
    // second.
    const double eps64 = FILES * it / t64, eps640 = FILES * it / t640;
    // With 5 s for the large directory and 1 s for the small one, 4 s remain for the listing:
    // 25000 entries per second, against 20000 for the whole run. If noise leaves nothing above
    // zero, the figure and both ratios are reported as 0.
    const double smb_list = tsmb - tbase;
    const double eps_smb = smb_list > 0 ? FILES * it / smb_list : 0;
    const double eps_smb_whole = FILES * it / tsmb;
    st.counters["rovad_64k_entries_per_s"] = eps64;
    st.counters["rovad_640k_entries_per_s"] = eps640;
    st.counters["smbclient_entries_per_s"] = eps_smb;
    st.counters["smbclient_whole_run_entries_per_s"] = eps_smb_whole;
    st.counters["ratio_64k"] = eps_smb > 0 ? eps64 / eps_smb : 0;
    st.counters["ratio_640k"] = eps_smb > 0 ? eps640 / eps_smb : 0;
}

}  // namespace

// The fixed count gives the averages the same number of runs each time. Real time is used because
// most of the work happens in other processes, whose CPU time the benchmark's own clock does not
// see.
BENCHMARK(BM_list_10000_rovad_vs_smbclient)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
