// Many pipe clients of one real daemon against one smbd, for the soak and
// fault-recovery runs (bench/soak_bench, bench/fault_bench) and their
// small versions among the integration tests. No GoogleTest here: every
// check counts a fault and keeps its text, and the caller decides.
//
// A soak client connects, lends a block and runs a mix of requests on its
// own directory of the share: files created, written, read back, re-read,
// renamed and deleted (contents checked against what it wrote), listings
// (names and sizes checked), path attributes (sizes checked), EAs set and
// read back, disk space. What each file should hold is kept as its size
// and a hash, so the files can be checked on the server's disk afterwards.
//
// A streaming client (the fault run) writes files in chunks and reads them
// back while smbd session processes are killed under it: a request that
// answers 233 is retried once the session reconnected (the next request
// does that), the file is opened again and the writes go on from the last
// one the daemon acknowledged.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rovad/records.h"
#include "tests/servers/proc_util.h"
#include "tests/servers/smbd_server.h"
#include "tests/testclient/request_session.h"
#include "tests/testclient/test_client.h"

namespace soak {

using clock = std::chrono::steady_clock;

// ---- What the daemon holds ----

struct usage {
    int threads = 0;
    int fds = 0;
    int maps = 0;
    long rss_kb = 0;
};

inline usage usage_of(pid_t pid) {
    usage u;
    const std::string dir = "/proc/" + std::to_string(pid);
    std::ifstream status(dir + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) u.threads = std::stoi(line.substr(8));
        if (line.rfind("VmRSS:", 0) == 0) u.rss_kb = std::stol(line.substr(6));
    }
    if (DIR* d = opendir((dir + "/fd").c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++u.fds;
        closedir(d);
    }
    std::ifstream maps(dir + "/maps");
    while (std::getline(maps, line)) ++u.maps;
    return u;
}

inline std::string to_string(const usage& u) {
    return std::to_string(u.threads) + " threads, " + std::to_string(u.fds) + " descriptors, " +
           std::to_string(u.maps) + " mappings, " + std::to_string(u.rss_kb) + " KiB RSS";
}

// ---- Contents ----

// The bytes of a file: a stream from its seed, the same at every call.
inline std::vector<uint8_t> content(uint32_t seed, size_t n) {
    std::vector<uint8_t> v(n + 8);
    uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
    for (size_t i = 0; i < n; i += 8) {
        x ^= x >> 12;
        x ^= x << 25;
        x ^= x >> 27;
        const uint64_t r = x * 0x2545F4914F6CDD1Dull;
        std::memcpy(&v[i], &r, 8);
    }
    v.resize(n);
    return v;
}

// A hash of a whole buffer (never of pieces: it takes 8 bytes at a time).
inline uint64_t hash_bytes(const uint8_t* p, size_t n) {
    uint64_t h = 1469598103934665603ull;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        h = (h ^ w) * 1099511628211ull;
    }
    for (; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h ^ n;
}

// A whole file of this machine; false when it cannot be read.
inline bool read_disk_file(const std::string& path, std::vector<uint8_t>* out) {
    out->clear();
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return false;
    const std::streamsize n = in.tellg();
    if (n < 0) return false;
    out->resize(static_cast<size_t>(n));
    in.seekg(0);
    return static_cast<bool>(in.read(reinterpret_cast<char*>(out->data()), n));
}

// The path on the server's disk of a share path.
inline std::string disk_path(const std::string& root, const std::string& share_path) {
    std::string disk = root;
    for (char ch : share_path) disk += ch == '\\' ? '/' : ch;
    return disk;
}

struct expected_file {
    uint64_t size = 0;
    uint64_t hash = 0;
};

// ---- One pipe client ----

inline constexpr size_t BLOCK_SIZE = 512 * 1024;
inline constexpr int32_t MAX_CHUNK = 128 * 1024;

using rovad_test::answer;

// Faults of a run, counted, with the first texts kept.
class faults {
public:
    void add(const std::string& what) {
        std::lock_guard<std::mutex> l(mu_);
        ++count_;
        if (texts_.size() < 40) texts_.push_back(what);
    }
    size_t count() const {
        std::lock_guard<std::mutex> l(mu_);
        return count_;
    }
    std::vector<std::string> texts() const {
        std::lock_guard<std::mutex> l(mu_);
        return texts_;
    }

private:
    mutable std::mutex mu_;
    size_t count_ = 0;
    std::vector<std::string> texts_;
};

// The share as the clients see it and as it lies on the server's disk.
struct target {
    connection_params params{};
    std::string disk_root;  // the share's directory on this machine
    bool eas = true;        // the share keeps EAs
    bool disk = true;       // disk space is asked for
};

// Check every file a client left against its expected size and hash on the
// server's disk; the number checked.
inline size_t verify_on_disk(const target& t, const std::map<std::string, expected_file>& files,
                             faults& f) {
    size_t n = 0;
    for (const auto& [path, want] : files) {
        std::vector<uint8_t> got;
        if (!read_disk_file(disk_path(t.disk_root, path), &got)) {
            f.add("on disk: " + path + " missing");
            continue;
        }
        if (got.size() != want.size || hash_bytes(got.data(), got.size()) != want.hash)
            f.add("on disk: " + path + " holds " + std::to_string(got.size()) + " bytes, not the " +
                  std::to_string(want.size) + " written");
        ++n;
    }
    return n;
}

// ---- The soak client ----

struct soak_stats {
    uint64_t requests = 0;
    uint64_t bytes_written = 0;
    uint64_t bytes_read = 0;
    uint64_t listings = 0;
    std::map<std::string, expected_file> files;  // what the share should hold
};

// `requests` mixed requests in "\<dir>" of the share; every wrong answer
// goes to `f`. False when the session could not be set up at all.
inline bool soak_client(const rovad_test::daemon_process& d, const target& t, unsigned id,
                        unsigned requests, int timeout_ms, faults& f, soak_stats* st) {
    rovad_test::request_session s(0x40000000u + (id << 20), BLOCK_SIZE);
    const std::string me = "client " + std::to_string(id) + ": ";
    if (!s.attach(d, timeout_ms)) {
        f.add(me + "no pipe or no lend");
        return false;
    }
    if (const uint32_t rc = s.connect(t.params); rc != 0) {
        f.add(me + "connect answered " + std::to_string(rc));
        return false;
    }
    const std::string dir = "\\soak" + std::to_string(id);
    s.path_request(RQ_RMDIR, dir);  // left by an earlier run: gone, or not empty (then reused)
    s.path_request(RQ_MKDIR, dir);
    std::mt19937 rng(0x50A4u + id);
    unsigned next_file = 0;
    std::vector<std::string> names;  // files of this client, by name in dir
    auto check = [&](uint32_t rc, uint32_t want, const std::string& what) {
        ++st->requests;
        if (rc == want) return true;
        f.add(me + what + " answered " + std::to_string(rc) + ", not " + std::to_string(want));
        return false;
    };
    auto path_of = [&](const std::string& name) { return dir + "\\" + name; };

    // Read `name` back whole and compare with what was written.
    auto read_back = [&](const std::string& name) {
        const expected_file want = st->files[path_of(name)];
        s.new_file(path_of(name), 0);
        if (!check(s.open(), 0, "open " + name + " for reading")) return;
        std::vector<uint8_t> got;
        for (;;) {
            answer a = s.read(MAX_CHUNK);
            if (!check(a.rc, 0, "read " + name)) break;
            got.insert(got.end(), s.data(), s.data() + a.value);
            st->bytes_read += a.value;
            if (a.value < static_cast<uint32_t>(MAX_CHUNK)) break;
        }
        if (got.size() != want.size || hash_bytes(got.data(), got.size()) != want.hash)
            f.add(me + "read " + name + ": " + std::to_string(got.size()) + " bytes, not the " +
                  std::to_string(want.size) + " written, or other bytes");
        check(s.close(), 0, "close " + name);
    };

    while (st->requests < requests) {
        const unsigned pick = rng() % 100;
        if (pick < 40 || names.empty()) {
            // A new file: created, written in chunks, read back.
            const std::string name = "f" + std::to_string(next_file++) + ".bin";
            const size_t size = rng() % (3 * MAX_CHUNK);
            const uint32_t seed = rng();
            const std::vector<uint8_t> bytes = content(seed, size);
            s.new_file(path_of(name), 0x200 | 0x400 | 2);
            if (!check(s.open(), 0, "create " + name)) continue;
            size_t off = 0;
            bool ok = true;
            while (ok && off < size) {
                const int32_t n = static_cast<int32_t>(std::min<size_t>(size - off, 1 + rng() % MAX_CHUNK));
                answer a = s.write(bytes.data() + off, n);
                ok = check(a.rc, 0, "write " + name);
                if (ok && a.value != static_cast<uint32_t>(n)) {
                    f.add(me + "write " + name + " moved " + std::to_string(a.value) + " of " +
                          std::to_string(n));
                    ok = false;
                }
                off += static_cast<size_t>(n);
                st->bytes_written += static_cast<uint64_t>(n);
            }
            // Back to the start and read it through the same handle.
            if (ok && check(s.seek(0, 0), 0, "seek " + name)) {
                answer a = s.read(static_cast<int32_t>(std::min<size_t>(size + 1, MAX_CHUNK)));
                if (check(a.rc, 0, "read " + name) &&
                    (a.value != std::min<size_t>(size, MAX_CHUNK) ||
                     std::memcmp(s.data(), bytes.data(), a.value) != 0))
                    f.add(me + "read after write of " + name + " differs");
            }
            check(s.close(), 0, "close " + name);
            st->files[path_of(name)] = {size, hash_bytes(bytes.data(), size)};
            names.push_back(name);
        } else if (pick < 55) {
            read_back(names[rng() % names.size()]);
        } else if (pick < 65) {
            const std::string& name = names[rng() % names.size()];
            if (check(s.get_path_attr(path_of(name)), 0, "attributes of " + name) &&
                s.info()->size != st->files[path_of(name)].size)
                f.add(me + "attributes of " + name + ": size " + std::to_string(s.info()->size));
        } else if (pick < 75) {
            rovad_test::listing l = s.list(t.params, dir + "\\*");
            ++st->requests;
            ++st->listings;
            if (l.status != rovad_test::io_status::ok || l.final_response.rc != 0 || l.malformed) {
                f.add(me + "listing failed, rc " + std::to_string(l.final_response.rc));
                continue;
            }
            std::map<std::string, uint64_t> seen;
            for (const remote_fileinfo& e : l.entries) seen[field_text(e.name)] = e.size;
            seen.erase(".");
            seen.erase("..");
            std::map<std::string, uint64_t> want;
            for (const std::string& n : names) want[n] = st->files[path_of(n)].size;
            if (seen != want)
                f.add(me + "listing shows " + std::to_string(seen.size()) + " files, not " +
                      std::to_string(want.size()) + " (or other sizes)");
        } else if (pick < 85 && t.eas) {
            const std::string& name = names[rng() % names.size()];
            const std::string ea = "SOAK.EA";
            std::vector<uint8_t> value = content(rng(), 1 + rng() % 200);
            if (!check(s.set_path_ea(path_of(name), ea, value), 0, "set EA on " + name)) continue;
            std::vector<uint8_t> got;
            if (check(s.get_path_eas(path_of(name)), 0, "EAs of " + name) &&
                (!s.find_ea(ea, &got) || got != value))
                f.add(me + "EA of " + name + " reads back other bytes");
        } else if (pick < 90 && t.disk) {
            if (check(s.disk_attr(), 0, "disk space") &&
                (s.alloc().cUnit == 0 || s.alloc().cUnitAvail > s.alloc().cUnit))
                f.add(me + "disk space: " + std::to_string(s.alloc().cUnitAvail) + " of " +
                      std::to_string(s.alloc().cUnit) + " units free");
        } else if (pick < 95) {
            // Rename, then the old name is gone and the new one reads back.
            const size_t i = rng() % names.size();
            const std::string to = "r" + std::to_string(next_file++) + ".bin";
            if (!check(s.path_request(RQ_RENAME, path_of(names[i]), path_of(to)), 0,
                       "rename " + names[i]))
                continue;
            st->files[path_of(to)] = st->files[path_of(names[i])];
            st->files.erase(path_of(names[i]));
            names[i] = to;
            read_back(to);
        } else {
            const size_t i = rng() % names.size();
            if (!check(s.path_request(RQ_UNLINK, path_of(names[i])), 0, "delete " + names[i]))
                continue;
            st->files.erase(path_of(names[i]));
            names.erase(names.begin() + static_cast<long>(i));
        }
    }
    s.client().close();
    return true;
}

// ---- The streaming client of the fault run ----

inline constexpr int32_t STREAM_CHUNK = 64 * 1024;
inline constexpr size_t STREAM_FILE = 1024 * 1024;

// What every client shows the watcher of a stalled server.
struct progress {
    std::atomic<int64_t> busy_since_ms{0};  // start of the request in flight, 0 when none
    std::atomic<uint64_t> completed{0};     // requests answered
    std::atomic<int64_t> last_233_ms{0};    // when the last 233 arrived
    std::atomic<int64_t> max_wait_ms{0};    // the longest request since reset_max
};

inline int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock::now().time_since_epoch())
        .count();
}

struct stream_stats {
    uint64_t requests = 0;
    uint64_t bytes_written = 0;
    uint64_t bytes_read = 0;
    // 233 answers; the fault run counts them while the clients still stream.
    std::atomic<uint64_t> not_connected{0};
    uint64_t short_writes = 0;   // writes acknowledged in part
    uint64_t files_done = 0;
    std::map<std::string, expected_file> files;  // finished files
    // The file in progress at the end: its path and the bytes acknowledged.
    std::string open_path;
    uint32_t open_seed = 0;
    uint64_t open_acked = 0;
};

// Files of STREAM_FILE bytes written in chunks and read back, until `stop`,
// with `pause` between requests. A 233 is counted; the next request (the
// reopen) must succeed, and the file goes on from the bytes acknowledged
// so far.
inline bool stream_client(const rovad_test::daemon_process& d, const target& t, unsigned id,
                          int timeout_ms, const std::atomic<bool>& stop, faults& f,
                          stream_stats* st, progress* pr,
                          std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
    rovad_test::request_session s(0x40000000u + (id << 20), BLOCK_SIZE);
    const std::string me = "streamer " + std::to_string(id) + ": ";
    if (!s.attach(d, timeout_ms)) {
        f.add(me + "no pipe or no lend");
        return false;
    }
    if (s.connect(t.params) != 0) {
        f.add(me + "connect refused");
        return false;
    }
    const std::string dir = "\\stream" + std::to_string(id);
    s.path_request(RQ_MKDIR, dir);
    bool after_233 = false;
    bool dead = false;
    // One request; 233 counted, and a 233 right behind a 233 is a fault.
    auto run = [&](auto&& fn) {
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
        pr->busy_since_ms = now_ms();
        answer a = fn();
        const int64_t took = now_ms() - pr->busy_since_ms;
        pr->busy_since_ms = 0;
        if (took > pr->max_wait_ms) pr->max_wait_ms = took;
        ++pr->completed;
        ++st->requests;
        if (a.rc == ~0u) {
            f.add(me + "no answer (the daemon ended the session)");
            dead = true;
        } else if (a.rc == ERROR_PIPE_NOT_CONNECTED) {
            ++st->not_connected;
            pr->last_233_ms = now_ms();
            if (after_233) f.add(me + "233 twice in a row: the reconnect did not happen");
            after_233 = true;
        } else {
            after_233 = false;
        }
        return a;
    };
    for (unsigned k = 0; !stop && !dead; ++k) {
        const std::string path = dir + "\\s" + std::to_string(k) + ".bin";
        const uint32_t seed = 0x5EEDu + id * 100000u + k;
        const std::vector<uint8_t> bytes = content(seed, STREAM_FILE);
        st->open_path = path;
        st->open_seed = seed;
        st->open_acked = 0;
        // Writing: (re)open, go on from the acknowledged bytes.
        uint64_t acked = 0;
        bool created = false;
        while (acked < STREAM_FILE && !dead) {
            s.new_file(path, created ? 2 : (0x200 | 0x400 | 2));
            answer a = run([&] { return s.file_request(RQ_OPEN); });
            if (a.rc == ERROR_PIPE_NOT_CONNECTED) continue;
            if (a.rc != 0) {
                f.add(me + "open " + path + " answered " + std::to_string(a.rc));
                dead = true;
                break;
            }
            created = true;
            s.file()->offset = acked;
            while (acked < STREAM_FILE) {
                const int32_t n = static_cast<int32_t>(std::min<uint64_t>(STREAM_FILE - acked, STREAM_CHUNK));
                a = run([&] { return s.write(bytes.data() + acked, n); });
                if (a.rc != 0) break;
                if (a.value < static_cast<uint32_t>(n)) ++st->short_writes;
                acked += a.value;
                st->bytes_written += a.value;
                st->open_acked = acked;
                if (a.value == 0) break;  // nothing taken: the link is gone; the next request tells
            }
            if (a.rc == 0 && acked == STREAM_FILE) {
                a = run([&] { return s.file_request(RQ_CLOSE); });
                if (a.rc != 0 && a.rc != ERROR_PIPE_NOT_CONNECTED) f.add(me + "close after writing answered " + std::to_string(a.rc));
            } else if (a.rc != 0 && a.rc != ERROR_PIPE_NOT_CONNECTED) {
                f.add(me + "write answered " + std::to_string(a.rc));
                dead = true;
            }
        }
        if (dead) break;
        // Reading back: (re)open read-only, go on from the bytes read.
        uint64_t got = 0;
        bool same = true;
        while (got < STREAM_FILE && !dead) {
            s.new_file(path, 0);
            answer a = run([&] { return s.file_request(RQ_OPEN); });
            if (a.rc == ERROR_PIPE_NOT_CONNECTED) continue;
            if (a.rc != 0) {
                f.add(me + "open for reading answered " + std::to_string(a.rc));
                dead = true;
                break;
            }
            s.file()->offset = got;
            while (got < STREAM_FILE) {
                a = run([&] { return s.read(STREAM_CHUNK); });
                if (a.rc != 0) break;
                if (a.value == 0) {
                    f.add(me + path + " ends at " + std::to_string(got) + " bytes");
                    dead = true;
                    break;
                }
                if (a.value > STREAM_FILE - got ||
                    std::memcmp(s.data(), bytes.data() + got, a.value) != 0)
                    same = false;
                got += std::min<uint64_t>(a.value, STREAM_FILE - got);
                st->bytes_read += a.value;
            }
            if (a.rc == 0 && got >= STREAM_FILE) run([&] { return s.file_request(RQ_CLOSE); });
            else if (a.rc != 0 && a.rc != ERROR_PIPE_NOT_CONNECTED) {
                f.add(me + "read answered " + std::to_string(a.rc));
                dead = true;
            }
        }
        if (dead) break;
        if (got != STREAM_FILE || !same)
            f.add(me + path + " reads back other bytes than were written");
        st->files[path] = {STREAM_FILE, hash_bytes(bytes.data(), bytes.size())};
        st->open_path.clear();
        ++st->files_done;
    }
    s.client().close();
    return !dead;
}

// The file a streamer left unfinished: at least the acknowledged bytes, as
// written.
inline void verify_prefix_on_disk(const target& t, const stream_stats& st, faults& f) {
    if (st.open_path.empty() || st.open_acked == 0) return;
    std::vector<uint8_t> got;
    read_disk_file(disk_path(t.disk_root, st.open_path), &got);
    const std::vector<uint8_t> want = content(st.open_seed, st.open_acked);
    if (got.size() < want.size() || std::memcmp(got.data(), want.data(), want.size()) != 0)
        f.add("on disk: " + st.open_path + " lost acknowledged bytes (" + std::to_string(got.size()) +
              " there, " + std::to_string(want.size()) + " acknowledged)");
}

// ---- The rig: smbd, the daemon, the share ----

inline uint16_t silent_port() {
    static rovad_test::port_lease lease;
    return lease.port();
}

struct rig {
    std::unique_ptr<rovad_test::smbd_server> srv;
    rovad_test::temp_dir dir{"rovad-soak"};
    rovad_test::daemon_process daemon;
    target t;

    // smbd with the default users and shares (the private share is used),
    // the daemon with `args` pointed at it.
    bool start(const std::string& binary, const std::vector<std::string>& args) {
        srv = std::make_unique<rovad_test::smbd_server>();
        rovad_test::make_dirs(dir.sub("etc"));
        std::map<std::string, std::string> env = {
            {"SMBCLI_INTERFACES", "127.0.0.1/8"},
            {"SMBCLI_NMB_PORT", std::to_string(silent_port())},
            {"SMBCLI_PORTS", std::to_string(srv->port())},
            {"ETC", dir.sub("etc")}};
        if (!daemon.start(binary, args, true, 20000, env)) return false;
        t.params = rovad_test::make_connection_params(srv->address(), srv->private_share(),
                                                      srv->user(), srv->password(),
                                                      srv->workgroup());
        t.disk_root = srv->share_path(srv->private_share());
        return true;
    }
};

// `n` streaming clients of the rig's daemon (ids 0 to n-1), each in a
// thread of its own, until stop_all(); going out of scope stops them too.
class streamers {
public:
    streamers(const rig& r, unsigned n, int timeout_ms, faults& f,
              std::chrono::milliseconds pause = std::chrono::milliseconds(0))
        : stats(n), prog(n) {
        for (unsigned i = 0; i < n; ++i)
            threads_.emplace_back([this, &r, timeout_ms, &f, pause, i] {
                stream_client(r.daemon, r.t, i, timeout_ms, stop, f, &stats[i], &prog[i], pause);
            });
    }
    ~streamers() { stop_all(); }
    streamers(const streamers&) = delete;
    streamers& operator=(const streamers&) = delete;

    void stop_all() {
        stop = true;
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }

    std::atomic<bool> stop{false};
    std::vector<stream_stats> stats;  // each client's
    std::vector<progress> prog;       // each client's, for watching it run

private:
    std::vector<std::thread> threads_;
};

// Kills smbd's session processes, one every `every`, each one that was
// there at the previous look already (so a session that just reconnected
// is left alone until it stands). The number killed.
inline unsigned kill_sessions(rovad_test::smbd_server& srv, unsigned count,
                              std::chrono::milliseconds every, const std::atomic<bool>& stop) {
    unsigned killed = 0;
    std::vector<pid_t> before = srv.client_pids();
    std::mt19937 rng(0xC0FFEEu);
    while (killed < count && !stop) {
        std::this_thread::sleep_for(every);
        std::vector<pid_t> now = srv.client_pids();
        std::vector<pid_t> old;
        for (pid_t p : now)
            if (std::find(before.begin(), before.end(), p) != before.end()) old.push_back(p);
        before = now;
        if (old.empty()) continue;
        pid_t victim = old[rng() % old.size()];
        if (srv.kill_client(victim)) ++killed;
        before.erase(std::remove(before.begin(), before.end(), victim), before.end());
    }
    return killed;
}

}  // namespace soak
