// Listings against a real smbd: a large directory through the daemon in
// small and large batches, hidden and system files, the shares of the
// server (srvsvc and RAP), workgroups and servers from its browse list, and
// the jobs of a print queue.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "smbcli/rap.h"
#include "smbcli/time.h"
#include "tests/integration/listing_env.h"
#include "tests/servers/smbd_server.h"

using namespace connect_test;
using namespace listing_test;
using rovad_test::make_connection_params;

namespace {

// More than twice the 1366 entries that one search request asks for at most, so the directory
// cannot arrive in a single reply.
constexpr int FILES = 3000;

// The queue of the printer share as a BSD spooler's lpq prints it.
constexpr const char* QUEUE =
    "Rank   Owner      Job  Files                                 Total Size\n"
    "1st    alice      101  quarterly-report.txt                  48213 bytes\n"
    "2nd    alice      102  os2-warp-poster.ps                    915034 bytes\n";

rovad_test::smbd_options listing_options(const std::string& queue_file) {
    rovad_test::smbd_options o;
    rovad_test::smbd_share pub{.name = "public", .guest_ok = true};
    // Hidden and system from the mode bits, so the test can set them.
    rovad_test::smbd_share files{.name = "files",
                                 .lines = {"store dos attributes = no", "map hidden = yes",
                                           "map system = yes", "map archive = no"}};
    rovad_test::smbd_share printer{.name = "printq",
                                   .guest_ok = true,
                                   .printable = true,
                                   // smbd files a print queue away on its first
                                   // reading, which only root may do.
                                   .lines = {"lpq command = cat " + queue_file,
                                             "admin users = " + o.users.front().name}};
    o.shares = {pub, files, printer};
    return o;
}

// Name, size and modification time of a file made behind the server's back.
struct made_file {
    uint64_t size;
    time_t mtime;
};

// The ASSERTs return from this function only, so a caller has to test HasFatalFailure() before it
// goes on.
void make_file(const std::string& path, uint64_t size, time_t mtime, mode_t mode) {
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    // ftruncate gives the file its size without writing any data, which keeps thousands of files
    // cheap to make.
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
    // The mode given to open is reduced by the umask, so the exact bits are set here; the files
    // share maps hidden and system from them.
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    struct timespec ts[2] = {{mtime, 0}, {mtime, 0}};
    // The times are set last, since changing the size would move the modification time again.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

// The names of a directory in the order the file system hands them out,
// which is the order smbd reads them in.
std::vector<std::string> readdir_order(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (struct dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
    return out;
}

class listing_smbd_test : public library_test {
protected:
    void SetUp() override {
        library_test::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        // lpq runs as the connected user, who must be able to read the queue.
        chmod(queue_dir_.path().c_str(), 0755);
        // The queue file is written before the server starts, as the lpq command in its options
        // prints it.
        rovad_test::write_file(queue_dir_.sub("queue.txt"), QUEUE);
        srv_ = std::make_unique<rovad_test::smbd_server>(listing_options(queue_dir_.sub("queue.txt")));
        USE_PORTS_OR_SKIP(std::to_string(srv_->port()));
    }

    connection_params params(const std::string& share) const {
        return make_connection_params(srv_->address(), share, srv_->user(), srv_->password());
    }

    cli_handle connect(const std::string& share) {
        connection_params p = params(share);
        cli_handle slot;
        EXPECT_EQ(wrp_connect(&p, &slot, 0), 0) << srv_->log_tail();
        return slot;
    }

    // Declared before srv_ and so destroyed after it: the queue file stays readable as long as the
    // server object exists.
    rovad_test::temp_dir queue_dir_;
    std::unique_ptr<rovad_test::smbd_server> srv_;
};

TEST_F(listing_smbd_test, LargeDirectoryInSmallAndLargeBatches) {
    const std::string dir = srv_->share_path("files") + "/big";
    rovad_test::make_dirs(dir, 0777);
    std::map<std::string, made_file> made;
    const time_t base = 1500000000;
    for (int i = 0; i < FILES; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "entry-%04d with a longer name.dat", i);
        // Size and time differ for each file, so attributes attached to the wrong name are
        // noticed: entry 2 has 2 * 37 + 1 = 75 bytes and a time of base + 122 seconds.
        made_file f{static_cast<uint64_t>(i) * 37 + 1, base + i * 61};
        make_file(dir + "/" + name, f.size, f.mtime, 0644);
        if (HasFatalFailure()) return;
        made[name] = f;
    }
    make_file(dir + "/hidden.txt", 11, base, 0645);  // others' x: hidden
    make_file(dir + "/system.txt", 12, base, 0654);  // group's x: system
    if (HasFatalFailure()) return;
    made["hidden.txt"] = {11, base};
    made["system.txt"] = {12, base};

    // The server's zone offset, as this connection sees it.
    cli_handle here = connect("files");
    ASSERT_TRUE(here);
    // The daemon's own session cannot be looked into from here, so the offset is taken from a
    // short connection of this process to the same server.
    const int zone = here->serverzone;
    here.reset();

    listing_daemon ld;
    ASSERT_TRUE(ld.start(std::to_string(srv_->port()))) << ld.d.daemon.read_stdout();
    ASSERT_EQ(ld.d.connect(params("files")), 0u) << ld.d.log_text();

    std::vector<std::string> expected_order;
    // Read once when the directory is complete. Both listings below are compared with this order,
    // so nothing may be created or removed in the directory in between.
    for (const auto& n : readdir_order(dir)) expected_order.push_back(n);

    for (uint32_t buffer : {570u, 640u * 1024u}) {
        SCOPED_TRACE("buffer " + std::to_string(buffer));
        // The last component is a placeholder: it is replaced by the wildcard, so the whole
        // directory is listed though it holds no file x.
        rovad_test::listing l = ld.list(params("files"), "big\\x", buffer);
        ASSERT_EQ(l.status, rovad_test::io_status::ok);
        EXPECT_EQ(l.final_response.rc, 0u);
        EXPECT_FALSE(l.malformed);
        const size_t total = made.size() + 2;
        ASSERT_EQ(l.entries.size(), total);
        const size_t per_batch = buffer / sizeof(remote_fileinfo);
        // All batches except the last arrive as interim responses. The division rounds up: if a
        // batch held 100 entries, the 3004 here would need (3004 + 99) / 100 = 31 batches, 30 of
        // them interim.
        EXPECT_EQ(l.interim_lengths.size(), (total + per_batch - 1) / per_batch - 1);

        std::vector<std::string> names = names_of(l);
        EXPECT_EQ(std::count(names.begin(), names.end(), "."), 1);
        EXPECT_EQ(std::count(names.begin(), names.end(), ".."), 1);
        std::vector<std::string> files;
        for (const auto& n : names)
            if (n != "." && n != "..") files.push_back(n);
        EXPECT_EQ(files, expected_order) << "entries in the order the server returned them";

        for (const auto& e : l.entries) {
            const std::string n = field_text(e.name);
            if (n == "." || n == "..") {
                EXPECT_EQ(e.attr & 0x10, 0x10u);
                continue;
            }
            auto it = made.find(n);
            ASSERT_NE(it, made.end()) << n;
            EXPECT_EQ(+e.size, it->second.size) << n;
            // The file system keeps UTC and the entry holds the server's local time, hence the
            // offset.
            EXPECT_EQ(+e.mtime, static_cast<uint32_t>(it->second.mtime - zone)) << n;
            EXPECT_NE(+e.easize, 0xFFFFFFFFu) << "level 260 carries the EA size";
            const uint32_t want_attr = n == "hidden.txt" ? 0x02 : n == "system.txt" ? 0x04 : 0;
            // The mask keeps the directory, system and hidden bits only, so other bits such as
            // read-only do not matter and a plain file must show none of the three.
            EXPECT_EQ(e.attr & 0x16, want_attr) << n;
        }
    }
}

TEST_F(listing_smbd_test, ListingBeforeAnyConnectIsInvalid) {
    listing_daemon ld;
    ASSERT_TRUE(ld.start(std::to_string(srv_->port())));
    // The request itself names server, user and share, but it does not open a session. The daemon
    // still answers it, so the transport status is ok and the refusal is in the final response.
    rovad_test::listing l = ld.list(params("files"), "\\*", 4096);
    ASSERT_EQ(l.status, rovad_test::io_status::ok);
    EXPECT_EQ(l.final_response.rc, uint32_t{ERROR_INVALID_PARAMETER});
    EXPECT_TRUE(l.entries.empty());
}

TEST_F(listing_smbd_test, SharesOfTheServer) {
    const std::vector<std::string> want = {".", "..", "public", "files", "printq"};
    struct share_case {
        const char* name;
        std::string connected;  // the tree the session is on
        std::string record;     // the share of the listing request
    };
    // The tree the session is on selects the share list; the share in the request makes no
    // difference, even when it names a real file share.
    const share_case cases[] = {
        {"on IPC$, share empty", "", ""},
        {"on IPC$, share ipc$", "", "ipc$"},
        {"on IPC$, a share named", "", "files"},  // the IPC tree decides
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cli_handle cli = connect(c.connected);
        ASSERT_TRUE(cli);
        ASSERT_EQ(cli->dev, "IPC");
        collected got;
        ASSERT_EQ(list_here(params(c.record), cli.get(), "\\*", &got), 0);
        std::vector<std::string> names = got.names();
        // The order of the shares is left to the server, so they are sorted before comparing,
        // while the two dot entries must come first.
        std::vector<std::string> sorted_names(names.begin() + 2, names.end());
        std::vector<std::string> sorted_want(want.begin() + 2, want.end());
        std::sort(sorted_names.begin(), sorted_names.end());
        std::sort(sorted_want.begin(), sorted_want.end());
        EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 2),
                  (std::vector<std::string>{".", ".."}));
        EXPECT_EQ(sorted_names, sorted_want) << "IPC$ is left out";
        for (const auto& e : got.entries) {
            // 0x11 is the read-only bit 0x01 and the directory bit 0x10: a share shows up as a
            // read-only directory of size 0.
            EXPECT_EQ(+e.attr, 0x11u);
            EXPECT_EQ(+e.size, 0u);
        }
    }
    // The RAP enumeration gives the same shares, IPC$ included.
    cli_handle cli = connect("");
    ASSERT_TRUE(cli);
    std::vector<std::string> rap;
    // The callback has no captures, so that it converts to a plain function pointer; the vector
    // travels through the void pointer. A negative result means failure, otherwise it is the
    // number of shares.
    int n = cli_RNetShareEnum(
        cli.get(),
        [](const char* name, uint32_t, const char*, void* s) {
            static_cast<std::vector<std::string>*>(s)->push_back(name);
        },
        &rap);
    ASSERT_GE(n, 0);
    EXPECT_EQ(static_cast<size_t>(n), rap.size());
    std::sort(rap.begin(), rap.end());
    EXPECT_EQ(rap, (std::vector<std::string>{"IPC$", "files", "printq", "public"}));
}

TEST_F(listing_smbd_test, WorkgroupsAndServersFromTheBrowseList) {
    using rovad_test::browse_entry;
    srv_->set_browse_list({
        {"ROVADWG", rovad_test::SV_TYPE_DOMAIN_ENUM | 0x1000, "ROVADSRV", "ROVADWG"},
        {"OTHERWG", rovad_test::SV_TYPE_DOMAIN_ENUM | 0x1000, "OTHERMB", "OTHERWG"},
        {"ROVADSRV", rovad_test::SV_TYPE_SERVER | rovad_test::SV_TYPE_WORKSTATION, "the server",
         "ROVADWG"},
        {"PEERBOX", rovad_test::SV_TYPE_SERVER, "a peer", "ROVADWG"},
        {"FARBOX", rovad_test::SV_TYPE_SERVER, "elsewhere", "OTHERWG"},
    });
    cli_handle cli = connect("");
    ASSERT_TRUE(cli);

    collected wgs;
    ASSERT_EQ(list_here(make_connection_params("", "", "", "", "", "rovadwg"), cli.get(), "\\*",
                        &wgs),
              0);
    std::vector<std::string> names = wgs.names();
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[0], ".");
    EXPECT_EQ(names[1], "..");
    std::set<std::string> groups(names.begin() + 2, names.end());
    EXPECT_EQ(groups, (std::set<std::string>{"ROVADWG", "OTHERWG"})) << log_text();

    collected servers;
    // Here the fifth argument is set instead of the sixth, which asks for the servers of that
    // group. rovadwg matches ROVADWG, so case does not count, and FARBOX is missing because it
    // belongs to OTHERWG.
    ASSERT_EQ(list_here(make_connection_params("", "", "", "", "rovadwg"), cli.get(), "\\*",
                        &servers),
              0);
    names = servers.names();
    ASSERT_GE(names.size(), 2u);
    std::set<std::string> hosts(names.begin() + 2, names.end());
    EXPECT_EQ(hosts, (std::set<std::string>{"ROVADSRV", "PEERBOX"}));
    for (const auto& e : servers.entries) EXPECT_EQ(+e.attr, 0x11u);
}

TEST_F(listing_smbd_test, JobsOfAPrintQueue) {
    cli_handle cli = connect("printq");
    ASSERT_TRUE(cli);
    ASSERT_EQ(cli->dev.rfind("LPT", 0), 0u) << cli->dev;
    // smbd reads the queue in the background: the first enumeration starts
    // the read and may still find it empty.
    collected got;
    // Taken before the first listing, because that one may already make the server see and date
    // the jobs.
    const time_t before = time(nullptr);
    int rc = -1;
    // Up to 100 tries with 100 ms between them, about 10 seconds. Two entries or fewer are just .
    // and .., so the queue has not been read yet.
    for (int i = 0; i < 100 && (rc != 0 || got.entries.size() <= 2); ++i) {
        if (i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The collecting callback appends, so the entries of an earlier try have to be cleared.
        got = {};
        rc = list_here(params("printq"), cli.get(), "\\*", &got);
    }
    ASSERT_EQ(rc, 0) << log_text() << srv_->log_tail();
    const time_t after = time(nullptr);
    ASSERT_EQ(got.names(), (std::vector<std::string>{".", "..", "quarterly-report.txt",
                                                     "os2-warp-poster.ps"}))
        << "the jobs in queue order, behind . and ..";
    const uint64_t sizes[] = {48213, 915034};
    for (size_t i = 0; i < 2; ++i) {
        const remote_fileinfo& e = got.entries[i + 2];
        SCOPED_TRACE(field_text(e.name));
        EXPECT_EQ(+e.size, sizes[i]);
        EXPECT_EQ(+e.attr, 0x01u) << "read-only files";
        // smbd dates a job it first sees from the queue at that moment; the
        // entry holds it in the daemon's local time.
        const uint32_t mtime = e.mtime;
        // Adding the zone offset undoes the conversion to local time. The window is wide, 120
        // seconds before the first try and 5 after the last.
        const time_t utc = static_cast<time_t>(mtime) + get_time_zone(static_cast<time_t>(mtime));
        EXPECT_GE(utc, before - 120);
        EXPECT_LE(utc, after + 5);
    }
}

}  // namespace
