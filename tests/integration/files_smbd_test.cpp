// File input and output, path operations and attributes through the real
// daemon and a real smbd: what the client sees in its records and
// responses, and what lands on the server's disk.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>

#include "smbcli/time.h"
#include "tests/integration/files_env.h"
#include "tests/servers/smbd_server.h"

using namespace files_test;

namespace {

// A field of a packed record by value (a reference to it may be misaligned).
template <typename T>
T val(T v) {
    return v;
}

constexpr int32_t CREATE_RW = 0x200 | 2;
constexpr int32_t READ_ONLY = 0;
constexpr uint32_t ERROR_PATH_NOT_FOUND = 3;
constexpr uint32_t ERROR_BUSY = 170;
constexpr uint32_t ERROR_DIR_NOT_EMPTY = 145;

uint32_t local_now() {
    const time_t t = std::time(nullptr);
    // Times in the records are local seconds, that is UTC less the zone. The clock has to be
    // converted the same way before it is compared with them.
    return static_cast<uint32_t>(t - get_time_zone(t));
}

class files_smbd_test : public ::testing::Test {
protected:
    void SetUp() override {
        // Every test gets a server of its own, so files left by one cannot disturb another.
        srv_ = std::make_unique<rovad_test::smbd_server>();
        ASSERT_TRUE(s_.start(std::to_string(srv_->port())));
        ASSERT_EQ(s_.connect(params("private")), 0u) << s_.log_text();
    }

    connection_params params(const std::string& share) const {
        return rovad_test::make_connection_params(srv_->address(), share, srv_->user(),
                                                  srv_->password());
    }
    // Paths here use "/" as the server's disk does, while the paths in requests use a backslash.
    std::string on_disk(const std::string& name) const {
        return srv_->share_path("private") + "/" + name;
    }

    // A closed file of `content` made through the daemon.
    void make_file(const std::string& path, const std::vector<uint8_t>& content) {
        // 0x400 truncates, so a file already there under this name ends up with exactly the given
        // content.
        s_.new_file(path, CREATE_RW | 0x400);
        ASSERT_EQ(s_.open(), 0u);
        if (!content.empty()) {
            answer a = s_.write(content.data(), static_cast<int32_t>(content.size()));
            ASSERT_EQ(a.rc, 0u);
            ASSERT_EQ(a.value, content.size());
        }
        s_.file()->openattr = 0;
        // A writing open leaves a pending time in the record. Cleared together with the
        // attributes, it keeps the close from changing the file, which stays as the writes left
        // it.
        s_.file()->mtime = 0;
        ASSERT_EQ(s_.close(), 0u);
    }

    // Declared before the session and so destroyed after it: the daemon's side goes down while the
    // server is still there.
    std::unique_ptr<rovad_test::smbd_server> srv_;
    file_session s_;
};

TEST_F(files_smbd_test, WrittenInPiecesReadBackInOthers) {
    // 3158073 bytes, no multiple of any of the larger piece sizes, so the last write and the last
    // read are both cut short.
    const std::vector<uint8_t> content = random_bytes((3u << 20) + 12345, 7);
    s_.new_file("data.bin", CREATE_RW);
    const uint32_t before = local_now();
    ASSERT_EQ(s_.open(), 0u) << s_.log_text();
    EXPECT_GE(val(s_.file()->fnum), 0);
    EXPECT_EQ(val(s_.file()->offset), 0u);
    EXPECT_GE(val(s_.file()->mtime), before);  // the pending time of a writing open
    EXPECT_LE(val(s_.file()->mtime), local_now());

    // The odd sizes 100001 and 7 push the following writes off any round offset. The read sizes
    // differ, so reads cross the places where writes met.
    const int32_t write_sizes[] = {MAX_AREA, 65536, 100001, 7, 1 << 20};
    size_t pos = 0;
    for (size_t i = 0; pos < content.size(); ++i) {
        const int32_t n = static_cast<int32_t>(
            std::min<size_t>(static_cast<size_t>(write_sizes[i % 5]), content.size() - pos));
        answer a = s_.write(content.data() + pos, n);
        ASSERT_EQ(a.rc, 0u) << "write at " << pos;
        ASSERT_EQ(a.value, static_cast<uint32_t>(n));
        pos += static_cast<size_t>(n);
        ASSERT_EQ(val(s_.file()->offset), pos);
    }

    ASSERT_EQ(s_.seek(0, 0), 0u);
    const int32_t read_sizes[] = {65536, MAX_AREA, 33333, 1 << 20};
    pos = 0;
    for (size_t i = 0; pos < content.size(); ++i) {
        const int32_t want = read_sizes[i % 4];
        answer a = s_.read(want);
        ASSERT_EQ(a.rc, 0u) << "read at " << pos;
        // The last read asks for more than is left and must return just the rest, with success.
        const size_t got = std::min<size_t>(static_cast<size_t>(want), content.size() - pos);
        ASSERT_EQ(a.value, got);
        ASSERT_EQ(std::memcmp(s_.data(), content.data() + pos, got), 0) << "read at " << pos;
        pos += got;
        ASSERT_EQ(val(s_.file()->offset), pos);
    }

    // At the end, of nothing, across the end and beyond it.
    const uint64_t size = content.size();
    struct edge {
        const char* what;
        int64_t seek_to;
        int32_t count;
        uint32_t value;
    };
    // A read that meets the end is no error: it succeeds with the bytes there are. Beyond the end
    // it returns 0 and leaves the offset at size + 5000, not pulled back to the end.
    const edge edges[] = {
        {"0 bytes", 100, 0, 0},
        {"across the end", static_cast<int64_t>(size) - 10, 1000, 10},
        {"at the end", static_cast<int64_t>(size), 1000, 0},
        {"beyond the end", static_cast<int64_t>(size) + 5000, 65536, 0},
    };
    for (const edge& e : edges) {
        ASSERT_EQ(s_.seek(0, e.seek_to), 0u) << e.what;
        answer a = s_.read(e.count);
        EXPECT_EQ(a.rc, 0u) << e.what;
        EXPECT_EQ(a.value, e.value) << e.what;
        EXPECT_EQ(val(s_.file()->offset), static_cast<uint64_t>(e.seek_to) + e.value) << e.what;
        // Only the row across the end returns data, and those are the last 10 bytes of the file,
        // hence size - value. With a value of 0 nothing is compared.
        EXPECT_EQ(std::memcmp(s_.data(), content.data() + size - e.value, e.value), 0) << e.what;
    }

    s_.file()->openattr = 0;
    s_.file()->mtime = 0;
    ASSERT_EQ(s_.close(), 0u);
    EXPECT_EQ(val(s_.file()->fnum), -1);
    EXPECT_EQ(val(s_.file()->offset), 0u);
    EXPECT_EQ(s_.file()->fullname[0], '\0');
    EXPECT_EQ(rovad_test::read_file(on_disk("data.bin")),
              std::string(content.begin(), content.end()));
}

TEST_F(files_smbd_test, DenyWriteRefusesASecondWriter) {
    // The last argument is the denymode; 2 lets others read but not write for as long as this file
    // stays open.
    s_.new_file("locked.txt", CREATE_RW, 2);
    ASSERT_EQ(s_.open(), 0u);

    file_session other(0x50000000);
    // A second client of the same daemon, with its own connection, so that the server sees two
    // parties and applies the sharing rule between them.
    ASSERT_TRUE(other.attach(s_.daemon()));
    ASSERT_EQ(other.connect(params("private")), 0u);
    other.new_file("locked.txt", 1);
    EXPECT_EQ(other.open(), ERROR_BUSY);
    // The refused open leaves the record marked as not open.
    EXPECT_EQ(val(other.file()->fnum), -1);
    other.new_file("locked.txt", READ_ONLY);
    EXPECT_EQ(other.open(), 0u) << "deny write lets readers in";
    EXPECT_EQ(other.close(), 0u);

    // A denymode outside 1 to 4 opens as deny none, and says so.
    other.new_file("free.txt", CREATE_RW, 9);
    EXPECT_EQ(other.open(), 0u);
    EXPECT_EQ(val(other.file()->denymode), 4);
    EXPECT_EQ(s_.close(), 0u);
}

TEST_F(files_smbd_test, PendingAttributesAndTimeAtClose) {
    const uint32_t chosen = 981173106;  // a Saturday in 2001, local seconds
    struct pending_case {
        const char* name;
        uint32_t mtime;  // 0: the file's own time stays
    };
    for (const pending_case& c : {pending_case{"without a time", 0}, pending_case{"with a time", chosen}}) {
        SCOPED_TRACE(c.name);
        const std::string path = std::string("pending ") + (c.mtime ? "t" : "n") + ".txt";
        s_.new_file(path, CREATE_RW);
        ASSERT_EQ(s_.open(), 0u);
        const uint8_t bytes[] = {1, 2, 3};
        ASSERT_EQ(s_.write(bytes, 3).value, 3u);
        // Set in the record only. Nothing reaches the server until the close, which applies both
        // values and then clears them.
        s_.file()->openattr = 0x21;
        s_.file()->mtime = c.mtime;
        // Taken just before the close, as the reference for the case that leaves the file's time
        // to the server.
        const uint32_t closed_at = local_now();
        ASSERT_EQ(s_.close(), 0u);
        EXPECT_EQ(val(s_.file()->openattr), 0);
        EXPECT_EQ(val(s_.file()->mtime), 0u);
        EXPECT_EQ(s_.file()->fullname[0], '\0');

        // Asked by path after the close, since the pending values are on the server only from then
        // on.
        ASSERT_EQ(s_.get_path_attr(path), 0u);
        EXPECT_EQ(val(s_.info()->attr), 0x21u);
        EXPECT_EQ(val(s_.info()->size), 3u);
        if (c.mtime) {
            EXPECT_EQ(val(s_.info()->mtime), c.mtime);
        } else {
            // The margin allows for a slow run and for coarse timestamps.
            EXPECT_NEAR(static_cast<double>(val(s_.info()->mtime)), closed_at, 30.0);
        }

        // The same values are read once more through an open file, because that query takes
        // another route than the one by path.
        s_.new_file(path, READ_ONLY);
        ASSERT_EQ(s_.open(), 0u);
        EXPECT_EQ(val(s_.file()->mtime), 0u) << "a read-only open takes no time";
        ASSERT_EQ(s_.get_file_attr(), 0u);
        EXPECT_EQ(val(s_.file_info()->attr), 0x21u);
        EXPECT_EQ(val(s_.file_info()->size), 3u);
        EXPECT_EQ(field_text(s_.file_info()->name), path);
        if (c.mtime) {
            EXPECT_EQ(val(s_.file_info()->mtime), c.mtime);
        }
        ASSERT_EQ(s_.close(), 0u);
    }
}

TEST_F(files_smbd_test, AttributeMasksAndUpperHalves) {
    // A fatal assertion inside make_file returns only from make_file. The wrapper ends the test as
    // well, so nothing below runs on a missing file.
    ASSERT_NO_FATAL_FAILURE(make_file("plain.txt", {9, 9}));
    // Attributes 0: the server reports the file as "normal" (0x80).
    ASSERT_EQ(s_.set_path_attr("plain.txt", 0x10000, 0), 0u);
    ASSERT_EQ(s_.get_path_attr("plain.txt", 0xABCD0000u), 0u);
    EXPECT_EQ(val(s_.info()->attr), 0u) << "a path query keeps 0x01..0x40 only, upper half cleared";
    EXPECT_EQ(val(s_.info()->easize), 0x5A5A5A5Au) << "easize is not written";

    s_.new_file("plain.txt", READ_ONLY);
    ASSERT_EQ(s_.open(), 0u);
    ASSERT_EQ(s_.get_file_attr(0xABCD0000u), 0u);
    // The same 0x80 that the path query masks away comes through here, joined to the caller's
    // upper half: 0xABCD0000 and 0x80 give 0xABCD0080.
    EXPECT_EQ(val(s_.file_info()->attr), 0xABCD0080u) << "the file query keeps the upper half";
    EXPECT_EQ(val(s_.file_info()->size), 2u);
    ASSERT_EQ(s_.close(), 0u);
}

TEST_F(files_smbd_test, SetPathAttributesAndTime) {
    ASSERT_NO_FATAL_FAILURE(make_file("set.txt", {1}));
    const uint32_t t = 1000000000;
    // The log shows the attributes whole as 10023, but the file ends up with 0x23, the low 16
    // bits.
    ASSERT_EQ(s_.set_path_attr("set.txt", 0x10023, t), 0u);
    ASSERT_EQ(s_.get_path_attr("set.txt"), 0u);
    EXPECT_EQ(val(s_.info()->attr), 0x23u);
    EXPECT_EQ(val(s_.info()->mtime), t);
    // The two times are the local one from the request and the UTC one after the zone is added.
    const std::string line = "Setting on <set.txt> attr 10023, time " + std::to_string(t) + "/" +
                             std::to_string(t + get_time_zone(t));
    EXPECT_EQ(connect_test::count_lines(connect_test::log_bodies(s_.log_text()), line), 1u)
        << s_.log_text();
    EXPECT_EQ(s_.set_path_attr("", 0x20, 0), 87u) << "an empty name sends nothing";
    EXPECT_NE(s_.set_path_attr("missing.txt", 0x20, t), 0u);
}

TEST_F(files_smbd_test, SeeksFromEveryOrigin) {
    ASSERT_NO_FATAL_FAILURE(make_file("seek.bin", random_bytes(1000, 3)));
    s_.new_file("seek.bin", READ_ONLY);
    ASSERT_EQ(s_.open(), 0u);
    struct seek_case {
        const char* what;
        int32_t whence;
        int64_t offset;
        uint32_t rc;
        uint64_t after;  // offset afterwards (from 123 before)
    };
    // Refused seeks leave the offset at 123. From the end or the current position a result below
    // zero is not refused but stored as it is: 1000 - 1001 and 123 - 124 both give -1, which reads
    // as the largest 64-bit value.
    const seek_case cases[] = {
        {"start -1", 0, -1, 87, 123},
        {"start beyond the end", 0, 5000, 0, 5000},
        {"end +1", 2, 1, 87, 123},
        {"end 0 is the size", 2, 0, 0, 1000},
        {"end -10", 2, -10, 0, 990},
        {"end below the start", 2, -1001, 0, ~uint64_t{0}},
        {"current -124", 1, -124, 0, ~uint64_t{0}},
        {"current +7", 1, 7, 0, 130},
        {"whence 3", 3, 0, 87, 123},
        {"whence -1", -1, 0, 87, 123},
    };
    for (const seek_case& c : cases) {
        // Set again for each row, since the successful seeks move it.
        s_.file()->offset = 123;
        EXPECT_EQ(s_.seek(c.whence, c.offset), c.rc) << c.what;
        EXPECT_EQ(val(s_.file()->offset), c.after) << c.what;
    }
    ASSERT_EQ(s_.close(), 0u);
}

TEST_F(files_smbd_test, SetSizeGrowsAndShrinks) {
    ASSERT_NO_FATAL_FAILURE(make_file("size.bin", random_bytes(300, 4)));
    s_.new_file("size.bin", 2);
    ASSERT_EQ(s_.open(), 0u);
    s_.file()->offset = 200;
    // An unchanged number shows that the size was set on the open handle, without the close and
    // reopen used when a server refuses.
    const int32_t fnum = s_.file()->fnum;
    // From 300 bytes the file first grows and then shrinks twice. At 100 and at 0 the offset of
    // 200 lies beyond the end.
    for (uint64_t size : {uint64_t{5000}, uint64_t{100}, uint64_t{0}}) {
        ASSERT_EQ(s_.set_size(size), 0u) << size;
        EXPECT_EQ(disk_size(on_disk("size.bin")), static_cast<long long>(size));
        EXPECT_EQ(val(s_.file()->offset), 200u) << "the position stays, also beyond the end";
        EXPECT_EQ(val(s_.file()->fnum), fnum);
        ASSERT_EQ(s_.get_file_attr(), 0u);
        EXPECT_EQ(val(s_.file_info()->size), size);
    }
    ASSERT_EQ(s_.close(), 0u);
}

TEST_F(files_smbd_test, PathOperations) {
    EXPECT_EQ(s_.path_request(RQ_MKDIR, "dir1"), 0u);
    EXPECT_EQ(s_.path_request(RQ_MKDIR, "dir1"), 80u) << "exists";
    EXPECT_EQ(s_.path_request(RQ_CHECK_DIR, "dir1"), 0u);
    ASSERT_NO_FATAL_FAILURE(make_file("dir1\\f.txt", {1, 2}));
    // A file that exists but is no directory gives 3, while a name that does not exist gives 2.
    EXPECT_EQ(s_.path_request(RQ_CHECK_DIR, "dir1\\f.txt"), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(s_.path_request(RQ_CHECK_DIR, "nowhere"), 2u);
    // The directory still holds f.txt, so it must survive; the later steps work inside it.
    EXPECT_EQ(s_.path_request(RQ_RMDIR, "dir1"), ERROR_DIR_NOT_EMPTY);

    EXPECT_EQ(s_.path_request(RQ_RENAME, "dir1\\f.txt", "dir1\\g.txt"), 0u);
    EXPECT_EQ(disk_size(on_disk("dir1/f.txt")), -1);
    EXPECT_EQ(disk_size(on_disk("dir1/g.txt")), 2);
    EXPECT_EQ(s_.path_request(RQ_RENAME, "dir1\\f.txt", "dir1\\h.txt"), 2u);

    // Hidden and system files are renamed and deleted too.
    ASSERT_NO_FATAL_FAILURE(make_file("hs.txt", {3}));
    ASSERT_EQ(s_.set_path_attr("hs.txt", 0x06, 0), 0u);
    ASSERT_EQ(s_.get_path_attr("hs.txt"), 0u);
    // Makes sure both bits really are on the file, as the rename and delete below would otherwise
    // prove nothing.
    ASSERT_EQ(val(s_.info()->attr) & 0x06, 0x06u);
    EXPECT_EQ(s_.path_request(RQ_RENAME, "hs.txt", "hs2.txt"), 0u);
    EXPECT_EQ(s_.path_request(RQ_UNLINK, "hs2.txt"), 0u);
    EXPECT_EQ(disk_size(on_disk("hs2.txt")), -1);
    // A directory renamed with its contents.
    EXPECT_EQ(s_.path_request(RQ_RENAME, "dir1", "dir2"), 0u);
    EXPECT_EQ(disk_size(on_disk("dir2/g.txt")), 2);

    EXPECT_EQ(s_.path_request(RQ_UNLINK, "dir2\\g.txt"), 0u);
    EXPECT_EQ(s_.path_request(RQ_UNLINK, "dir2\\g.txt"), 2u);
    EXPECT_EQ(s_.path_request(RQ_RMDIR, "dir2"), 0u);
    EXPECT_EQ(s_.path_request(RQ_CHECK_DIR, "dir2"), 2u);

    // On the inter-process share every path is a made-up directory.
    ASSERT_EQ(s_.connect(params("")), 0u);
    EXPECT_EQ(s_.path_request(RQ_CHECK_DIR, "anything"), 0u);
    const uint32_t now = local_now();
    ASSERT_EQ(s_.get_path_attr("anything", 0xFFFF0000u), 0u);
    // The caller's upper half is cleared here too, leaving only the directory bit.
    EXPECT_EQ(val(s_.info()->attr), 0x10u);
    EXPECT_EQ(val(s_.info()->size), 0u);
    EXPECT_EQ(val(s_.info()->easize), 0u);
    EXPECT_NEAR(static_cast<double>(val(s_.info()->mtime)), now, 5.0);
    // One moment is used for all three times, so they must be equal and not merely close.
    EXPECT_EQ(val(s_.info()->ctime), val(s_.info()->mtime));
    EXPECT_EQ(val(s_.info()->atime), val(s_.info()->mtime));
}

TEST_F(files_smbd_test, DroppedServerAnswers233OnceThenReconnects) {
    ASSERT_NO_FATAL_FAILURE(make_file("keep.bin", random_bytes(5000, 5)));
    s_.new_file("keep.bin", READ_ONLY);
    ASSERT_EQ(s_.open(), 0u);
    // The list of client processes may still be empty just after the connect. Waiting for one
    // entry makes front() valid.
    ASSERT_TRUE(srv_->wait_client_count(1));
    ASSERT_TRUE(srv_->kill_client(srv_->client_pids().front()));

    // This is the first request to meet the dead link. It is answered with the error and not
    // repeated on a new connection, because the file number it uses is gone with the old one.
    answer a = s_.read(1000);
    EXPECT_EQ(a.rc, uint32_t{ERROR_PIPE_NOT_CONNECTED});
    EXPECT_EQ(a.value, 0u);
    EXPECT_EQ(val(s_.file()->offset), 0u);

    // The next request connects again and is served on the new connection.
    ASSERT_EQ(s_.get_path_attr("keep.bin"), 0u) << s_.log_text();
    EXPECT_EQ(val(s_.info()->size), 5000u);
    // The reconnect does not bring back open files, so the record is set up and opened again.
    s_.new_file("keep.bin", READ_ONLY);
    ASSERT_EQ(s_.open(), 0u);
    a = s_.read(5000);
    EXPECT_EQ(a.rc, 0u);
    EXPECT_EQ(a.value, 5000u);
    EXPECT_EQ(s_.close(), 0u);
    auto bodies = connect_test::log_bodies(s_.log_text());
    // One line each for the flag and the reconnect: the later requests share the new connection
    // and do not cause another.
    EXPECT_EQ(connect_test::count_lines(bodies, "Setting reconnect flag"), 1u);
    EXPECT_EQ(connect_test::count_lines(bodies, "Reconnecting to last server requested"), 1u);
}

}  // namespace
