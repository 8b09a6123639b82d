// Sequential read and write of a 1 GiB file through rovad against smbclient
// get/put of the same file from the same smbd, both on NT1, alternating in
// one run. rovad is driven as a client drives it: RQ_READ / RQ_WRITE of 64
// KiB and of the largest area a 640 KiB block leaves behind the file
// record. Prints MiB/s of each and the ratio rovad/smbclient.
//
//   file_io_bench [--size MiB] [--rounds N] [--latency]
//
// --latency prints the round trips per second of RQ_HELLO (the pipe alone)
// and of RQ_READ of 1 byte and of 64 KiB (pipe and server) instead.
//
// Needs root (the smbd fixture) and smbclient.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "rovad/records.h"
#include "tests/servers/proc_util.h"
#include "tests/servers/smbd_server.h"
#include "tests/testclient/test_client.h"

namespace {

using clock_type = std::chrono::steady_clock;
// The block is created for this address, and the requests name their data by it.
constexpr uint32_t BASE = 0x40000000;
constexpr size_t BLOCK = 640 * 1024;
// The braces make the compiler reject the constant if the record's size did not fit an int32_t,
// the type the request lengths use.
constexpr int32_t FILE_LEN = int32_t{sizeof(remote_file)};

struct options {
    size_t size = size_t{1} << 30;
    int rounds = 3;
};

// A duration of zero gives 0 instead of a division by zero.
double mib_per_s(size_t bytes, clock_type::duration d) {
    const double s = std::chrono::duration<double>(d).count();
    return s > 0 ? static_cast<double>(bytes) / (1024.0 * 1024.0) / s : 0.0;
}

// Drives one session: start(), connect(), then open(), stream() and close() for each file. All of
// them share one lent block: a record at its start and, for reads and writes, the file data right
// behind it. The open file's record lives only there, so nothing may overwrite the block's first
// FILE_LEN bytes between open() and close().
class rovad_client {
public:
    // The environment points the daemon at the fixture's port and at `dir` for its configuration.
    // The block is lent last, since the other methods name addresses inside it and need that done
    // first.
    bool start(const std::string& dir, uint16_t port) {
        std::map<std::string, std::string> env = {{"SMBCLI_INTERFACES", "127.0.0.1/8"},
                                                  {"SMBCLI_PORTS", std::to_string(port)},
                                                  {"ETC", dir}};
        if (!daemon_.start(ROVAD_BINARY, {"-q"}, true, 20000, env)) return false;
        client_ = daemon_.connect();
        if (!client_.is_open()) return false;
        client_.set_timeout_ms(60000);
        block_ = rovad_test::shared_block::create(BLOCK, BASE);
        // A null block ends the test before it is dereferenced.
        return block_ && client_.lend(*block_).ok();
    }

    // The parameters take the start of the block, where open() later puts its file record, so this
    // must not be called while a file is open. Both lengths are the size of the parameters, as no
    // data follows them.
    bool connect(const connection_params& p) {
        std::memcpy(block_->data(), &p, sizeof p);
        auto ex = client_.request(RQ_CONNECT, BASE, int32_t{sizeof p}, int32_t{sizeof p});
        return ex.ok() && ex.response.rc == 0;
    }

    // Builds a fresh record with every other field zero and leaves it in the block. stream() and
    // close() send that same record again without rebuilding it.
    bool open(const std::string& path, int32_t mode) {
        remote_file f{};
        f.fnum = -1;
        f.openmode = mode;
        f.denymode = 4;
        set_field_text(f.fullname, path);
        std::memcpy(block_->data(), &f, sizeof f);
        return simple(RQ_OPEN);
    }

    // Works on the record open() left in the block, clearing two of its fields before it is sent
    // back.
    bool close() {
        auto* f = reinterpret_cast<remote_file*>(block_->data());
        f->openattr = 0;
        f->mtime = 0;
        return simple(RQ_CLOSE);
    }

    // Moves `total` bytes with requests of `area` bytes each; false on any
    // error or short count before the end.
    bool stream(uint32_t code, size_t total, int32_t area) {
        size_t done = 0;
        while (done < total) {
            // The minimum is taken in size_t and is at most `area`, so the cast to int32_t cannot
            // overflow. With 1 GiB and areas of 65536 bytes this makes 16384 equal requests; with
            // an area that does not divide the total, the last request is shorter. `area` must be
            // above zero, or the loop would make no progress.
            const int32_t n = static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(area), total - done));
            // The loop never sets an offset: moving through the file is left to the record in the
            // block and the daemon.
            auto ex = client_.request(code, BASE, FILE_LEN, FILE_LEN + n);
            if (!ex.ok() || ex.response.rc != 0 || ex.response.value != static_cast<uint32_t>(n)) {
                std::fprintf(stderr, "request %u at %zu: rc %u value %u\n", code, done,
                             ex.response.rc, ex.response.value);
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // Start of the data area, which has room for BLOCK - FILE_LEN bytes. Valid only after start()
    // has succeeded.
    uint8_t* data() const { return block_->data() + FILE_LEN; }

    // Round trips per second of `code` with an area of `n` data bytes
    // (positions do not move for RQ_HELLO).
    double rate(uint32_t code, int32_t n, int count) {
        auto t0 = clock_type::now();
        for (int i = 0; i < count; ++i) {
            auto* f = reinterpret_cast<remote_file*>(block_->data());
            // Puts the position back to the start, so that each read asks for the same bytes
            // however many went before.
            f->offset = 0;
            auto ex = client_.request(code, BASE, FILE_LEN, FILE_LEN + n);
            if (!ex.ok()) return 0;
        }
        return count / std::chrono::duration<double>(clock_type::now() - t0).count();
    }

private:
    // A request with the record alone: both lengths are equal, so the data area is empty.
    bool simple(uint32_t code) {
        auto ex = client_.request(code, BASE, FILE_LEN, FILE_LEN);
        return ex.ok() && ex.response.rc == 0;
    }

    // Members are destroyed in reverse order: the block, then the client, then the daemon they
    // were used with.
    rovad_test::daemon_process daemon_;
    rovad_test::pipe_client client_;
    std::unique_ptr<rovad_test::shared_block> block_;
};

// Runs one smbclient command to its end and returns its exit status, or -1 if it could not be
// forked or waited for, or was ended by a signal. The figure taken around it therefore includes
// process start, connect and login.
int run_smbclient(const rovad_test::smbd_server& srv, const std::string& command) {
    std::vector<std::string> args = {"smbclient",
                                     "//127.0.0.1/private",
                                     "-p",
                                     std::to_string(srv.port()),
                                     "-U",
                                     srv.user() + "%" + srv.password(),
                                     "-m",
                                     "NT1",
                                     "--option=client min protocol=NT1",
                                     "-c",
                                     command};
    pid_t pid = fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        // execvp wants a null-terminated array of writable pointers; they point into `args`, which
        // the child has as its own copy.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp("smbclient", argv.data());
        // Reached only if execvp failed. _exit keeps the child from running the parent's exit
        // handlers and flushing its copy of the parent's output buffers.
        _exit(127);
    }
    int status = 0;
    // The sign is tested first: waitpid with -1 would wait for any child process instead of this
    // one.
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The fixed seed makes each call produce the same bytes, so two files of equal size have the same
// contents.
void fill_file(const std::string& path, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<uint8_t> buf(1 << 20);
    std::mt19937_64 gen(42);
    for (size_t done = 0; done < size; done += buf.size()) {
        for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
            uint64_t v = gen();
            std::memcpy(&buf[i], &v, 8);
        }
        // The last chunk is cut to what is left: a size of 1.5 MiB would write 1048576 bytes and
        // then 524288.
        out.write(reinterpret_cast<const char*>(buf.data()),
                  static_cast<std::streamsize>(std::min(buf.size(), size - done)));
    }
}

struct series {
    std::string name;
    std::vector<double> figures;
    double best() const { return figures.empty() ? 0 : *std::max_element(figures.begin(), figures.end()); }
    // Sorts a copy, so `figures` keeps the order of the rounds. Three figures give the middle one
    // (index 1); four give index 2, the upper of the two in the middle.
    double median() const {
        if (figures.empty()) return 0;
        std::vector<double> v = figures;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
};

}  // namespace

int main(int argc, char** argv) {
    options opt;
    bool latency = false;
    for (int i = 1; i < argc; ++i) {
        // An option without its value, like an unknown one, is ignored and the default stays. The
        // size is given in MiB: 64 becomes 64 << 20 = 67108864 bytes.
        if (std::strcmp(argv[i], "--latency") == 0) latency = true;
        else if (i + 1 < argc && std::strcmp(argv[i], "--size") == 0) opt.size = std::strtoull(argv[++i], nullptr, 10) << 20;
        else if (i + 1 < argc && std::strcmp(argv[i], "--rounds") == 0) opt.rounds = std::atoi(argv[++i]);
    }

    rovad_test::smbd_options so;
    // Caps the server at NT1, so that rovad speaks the same dialect run_smbclient() asks for.
    so.global_lines = {"server max protocol = NT1"};
    rovad_test::smbd_server srv(so);
    rovad_test::temp_dir dir("rovad-bench");
    const std::string share = srv.share_path("private");
    const std::string source = dir.sub("source.bin");
    fill_file(source, opt.size);
    // Written straight into the share's directory, so that preparing it needs no SMB session.
    fill_file(share + "/big.bin", opt.size);

    rovad_client rc;
    if (!rc.start(dir.path(), srv.port())) {
        std::fprintf(stderr, "rovad did not start\n");
        return 1;
    }
    if (!rc.connect(rovad_test::make_connection_params("127.0.0.1", "private", srv.user(), srv.password()))) {
        std::fprintf(stderr, "rovad did not connect\n");
        return 1;
    }
    // The data written is the source file's first block over and over:
    // what the client sends does not change the server's work.
    std::vector<uint8_t> pattern(BLOCK);
    std::ifstream(source, std::ios::binary).read(reinterpret_cast<char*>(pattern.data()), BLOCK);

    if (latency) {
        if (!rc.open("big.bin", 0)) return 1;
        // The order in which the three calls run is unspecified; each sets the offset itself, so
        // none depends on another.
        std::printf("hello %.0f/s, read of 1 byte %.0f/s, of 64 KiB %.0f/s\n", rc.rate(RQ_HELLO, 0, 20000),
                    rc.rate(RQ_READ, 1, 20000), rc.rate(RQ_READ, 65536, 20000));
        return 0;
    }
    // The second size fills the block exactly: FILE_LEN + (655360 - FILE_LEN) = 655360. The index
    // into this array is also the index into the two series arrays below.
    const int32_t areas[] = {64 * 1024, int32_t{BLOCK} - FILE_LEN};
    series read_rovad[2] = {{"rovad read 64 KiB", {}}, {"rovad read 640 KiB block", {}}};
    series write_rovad[2] = {{"rovad write 64 KiB", {}}, {"rovad write 640 KiB block", {}}};
    series get{"smbclient get", {}}, put{"smbclient put", {}};

    // Each round takes every kind of transfer once, so a slow spell of the machine does not fall
    // on one side only. Any failure ends the run without figures.
    for (int round = 0; round < opt.rounds; ++round) {
        for (int a = 0; a < 2; ++a) {
            // Open and close are inside the measured time; connecting is not, as the session
            // already exists.
            auto t0 = clock_type::now();
            if (!rc.open("big.bin", 0) || !rc.stream(RQ_READ, opt.size, areas[a]) || !rc.close()) return 1;
            read_rovad[a].figures.push_back(mib_per_s(opt.size, clock_type::now() - t0));
        }
        {
            auto t0 = clock_type::now();
            // The local target is /dev/null, so no local disk write is counted.
            if (run_smbclient(srv, "get big.bin /dev/null") != 0) return 1;
            get.figures.push_back(mib_per_s(opt.size, clock_type::now() - t0));
        }
        for (int a = 0; a < 2; ++a) {
            // Filled before the clock starts, as this copy is not part of the transfer. stream()
            // then sends the same area again and again.
            std::memcpy(rc.data(), pattern.data(), static_cast<size_t>(areas[a]));
            auto t0 = clock_type::now();
            if (!rc.open("out.bin", 0x200 | 0x400 | 1) || !rc.stream(RQ_WRITE, opt.size, areas[a]) ||
                !rc.close())
                return 1;
            write_rovad[a].figures.push_back(mib_per_s(opt.size, clock_type::now() - t0));
        }
        {
            auto t0 = clock_type::now();
            if (run_smbclient(srv, "put " + source + " put.bin") != 0) return 1;
            put.figures.push_back(mib_per_s(opt.size, clock_type::now() - t0));
        }
        std::fprintf(stderr, "round %d done\n", round + 1);
    }

    std::printf("file size %zu MiB, %d rounds (median, best MiB/s)\n", opt.size >> 20, opt.rounds);
    auto line = [](const series& s) { std::printf("%-28s %9.1f %9.1f\n", s.name.c_str(), s.median(), s.best()); };
    for (auto& s : read_rovad) line(s);
    line(get);
    for (auto& s : write_rovad) line(s);
    line(put);
    for (int a = 0; a < 2; ++a) {
        // Above 1 rovad is the faster: medians of 300 and 200 MiB/s give 1.50. Without a smbclient
        // figure, as with zero rounds, it prints 0.
        std::printf("ratio read  %-18s %6.2f\n", a ? "640 KiB block" : "64 KiB",
                    get.median() > 0 ? read_rovad[a].median() / get.median() : 0.0);
        std::printf("ratio write %-18s %6.2f\n", a ? "640 KiB block" : "64 KiB",
                    put.median() > 0 ? write_rovad[a].median() / put.median() : 0.0);
    }
    return 0;
}
