// The EA and disk-space operations in this process against a real smbd
// (EAs kept in an xattr_tdb database): set, read back by path and by open
// file, remove, buffers of every interesting size, and the disk space of a
// share next to what smbclient reports for it.
#include <cerrno>
#include <regex>
#include <string>
#include <vector>

#include "tests/integration/connect_env.h"
#include "tests/integration/eas_env.h"
#include "tests/servers/smbd_server.h"

using namespace connect_test;
using namespace eas_test;

namespace {

// Marks bytes that no call has written. The tests look for it behind the last entry and behind the
// end of the buffer.
constexpr uint8_t SENTINEL = 0xCC;

class eas_smbd_test : public library_test {
protected:
    void SetUp() override {
        library_test::SetUp();
        // A fatal failure in the base SetUp ends that function but not this one, so it has to be
        // checked before a server is started.
        if (HasFatalFailure()) return;
        srv_ = std::make_unique<rovad_test::smbd_server>();
        cli_ = connect_share(srv_->port(), srv_->private_share(), srv_->user(), srv_->password());
        ASSERT_TRUE(cli_) << srv_->log_tail();
    }

    // A new empty file, left open; its file number.
    int create(const std::string& path) {
        int fnum = open_file(cli_.get(), path);
        // Not a fatal assertion, since those need a function that returns void. On failure the
        // test goes on with the negative number.
        EXPECT_GE(fnum, 0) << path << ": " << cli_errstr(cli_.get());
        return fnum;
    }

    // Returns void so that it can assert. Callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as
    // well. An empty value becomes a null pointer with length 0, which removes the EA.
    void set(const std::string& path, const written_ea& e) {
        ASSERT_EQ(wrp_set_path_ea(cli_.get(), path.c_str(), e.name.c_str(),
                                  e.value.empty() ? nullptr : e.value.data(),
                                  static_cast<uint16_t>(e.value.size())),
                  0)
            << e.name;
    }

    // The list by path (or by file with a record), read into a buffer of
    // `size` bytes that lies inside a larger one filled with SENTINEL.
    struct result {
        int rc = -1;
        bytes buf;  // size bytes and 64 behind them
    };
    // `path` is ignored when a record is given. The 64 extra bytes are not part of the size passed
    // to the call, so a write past the end shows up as a changed SENTINEL.
    result get(const std::string& path, uint32_t size, const remote_file* file = nullptr) {
        result r;
        r.buf.assign(size + 64, SENTINEL);
        if (file) {
            // A copy, because the call takes a pointer to a record that is not const.
            remote_file rec = *file;
            r.rc = wrp_get_file_eas(cli_.get(), &rec, r.buf.data(), size);
        } else {
            r.rc = wrp_get_path_eas(cli_.get(), path.c_str(), r.buf.data(), size);
        }
        return r;
    }

    // The server is declared first and so destroyed last, after the client handle is released.
    std::unique_ptr<rovad_test::smbd_server> srv_;
    cli_handle cli_;
};

// The value cbList should have: its own 4 bytes plus each entry. FIRST with "one" is 13 bytes, so
// alone it gives 17.
uint32_t list_size(const std::vector<written_ea>& eas) {
    uint32_t n = 4;
    for (const auto& e : eas) n += entry_size(e);
    return n;
}

// Steps of 7 go through all 256 byte values before they repeat, so shifted or lost bytes show.
// Zero occurs too, first at i = 73 (512 mod 256), so a value treated as a C string would be cut.
bytes pattern(size_t n) {
    bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
    return b;
}

TEST_F(eas_smbd_test, SetReadBackByPathAndByFileAndRemove) {
    const int fnum = create("two.txt");
    // 300 bytes need both bytes of the 16-bit value length. The two entries take 13 and 312 bytes,
    // 329 with cbList.
    const std::vector<written_ea> both = {{0, "FIRST", text_bytes("one")}, {0, ".SECOND", pattern(300)}};
    for (const auto& e : both) ASSERT_NO_FATAL_FAILURE(set("two.txt", e));

    result by_path = get("two.txt", 1024);
    ASSERT_EQ(by_path.rc, 0) << log_text();
    EXPECT_EQ(load_le<uint32_t>(by_path.buf.data()), list_size(both));
    EXPECT_EQ(read_fealist(by_path.buf.data(), 1024), both);

    const remote_file rec = file_record(fnum, "two.txt");
    result by_file = get("", 1024, &rec);
    ASSERT_EQ(by_file.rc, 0) << log_text();
    // Both ways of asking must give the same bytes, not just the same entries.
    EXPECT_EQ(std::vector<uint8_t>(by_file.buf.begin(), by_file.buf.begin() + list_size(both)),
              std::vector<uint8_t>(by_path.buf.begin(), by_path.buf.begin() + list_size(both)));

    // No value removes the EA.
    ASSERT_NO_FATAL_FAILURE(set("two.txt", {0, "FIRST", {}}));
    result after = get("two.txt", 1024);
    ASSERT_EQ(after.rc, 0);
    EXPECT_EQ(read_fealist(after.buf.data(), 1024), std::vector<written_ea>{both[1]});
    EXPECT_EQ(load_le<uint32_t>(after.buf.data()), list_size({both[1]}));
}

TEST_F(eas_smbd_test, SetByOpenFile) {
    const int fnum = create("byfile.txt");
    remote_file rec = file_record(fnum, "byfile.txt");
    // The second value is a single zero byte. Its length is 1, so it must be stored and not be
    // taken for a removal.
    const std::vector<written_ea> eas = {{0, "A", text_bytes("x")}, {0, "EMPTYISH", bytes{0}}};
    for (const auto& e : eas)
        ASSERT_EQ(wrp_set_file_ea(cli_.get(), &rec, e.name.c_str(), e.value.data(),
                                  static_cast<uint16_t>(e.value.size())),
                  0);
    result by_path = get("byfile.txt", 256);
    ASSERT_EQ(by_path.rc, 0);
    EXPECT_EQ(read_fealist(by_path.buf.data(), 256), eas);
    // The one read in this test goes by path, so a line of the by-file form could come from
    // nowhere but the sets.
    EXPECT_EQ(count_lines(bodies(), "FEALIst for <byfile.txt>/" + std::to_string(fnum)), 0u)
        << "setting logs nothing";
}

TEST_F(eas_smbd_test, FileWithoutEasGivesAnEmptyList) {
    const int fnum = create("none.txt");
    const remote_file rec = file_record(fnum, "none.txt");
    // Null asks by path and &rec by file. The cast gives both elements of the list the same type.
    for (const remote_file* f : {static_cast<const remote_file*>(nullptr), &rec}) {
        result r = get("none.txt", 64, f);
        ASSERT_EQ(r.rc, 0);
        // An existing file without EAs gives 4, the size of cbList itself, where a failed query
        // gives 0.
        EXPECT_EQ(load_le<uint32_t>(r.buf.data()), 4u);
        for (size_t i = 4; i < r.buf.size(); ++i) ASSERT_EQ(r.buf[i], SENTINEL) << "byte " << i;
    }
    EXPECT_EQ(count_lines(bodies(), "num_eas = 0"), 2u) << log_text();
}

TEST_F(eas_smbd_test, UnknownPathAndClosedFileFail) {
    result r = get("no-such-file.txt", 64);
    EXPECT_EQ(r.rc, ENOENT);
    EXPECT_EQ(load_le<uint32_t>(r.buf.data()), 0u);
    // -1 still goes to the server, and it is smbd that answers with the invalid handle, which
    // becomes EBADF.
    const remote_file closed = file_record(-1, "closed.txt");
    result f = get("", 64, &closed);
    EXPECT_EQ(f.rc, EBADF);
    EXPECT_EQ(load_le<uint32_t>(f.buf.data()), 0u);
    auto b = bodies();
    EXPECT_EQ(count_lines(b, "ea_get_file list failed - NT_STATUS_OBJECT_NAME_NOT_FOUND"), 1u) << log_text();
    EXPECT_EQ(count_lines(b, "ea_get_fnum list failed - NT_STATUS_INVALID_HANDLE"), 1u);
}

struct buffer_case {
    const char* what;
    uint32_t size;
    size_t written;  // leading entries written
};

TEST_F(eas_smbd_test, BufferSizesDecideWhatIsWritten) {
    create("sizes.txt");
    // smbd lists EAs in the order they were set.
    const std::vector<written_ea> eas = {{0, "BIG", pattern(1000)}, {0, "SMALL", text_bytes("s")}};
    for (const auto& e : eas) ASSERT_NO_FATAL_FAILURE(set("sizes.txt", e));
    const uint32_t need = list_size(eas);  // 4 + 1008 + 11
    const uint32_t first = 4 + entry_size(eas[0]);
    // The list needs 1023 bytes and the first entry ends at 1012. With 1022 BIG is written and
    // SMALL is not. With 15 SMALL alone would fit, but writing stops at the first entry without
    // room, so what is written is a leading part of the list.
    const buffer_case cases[] = {
        {"exactly the list", need, 2},
        {"one byte short", need - 1, 1},
        {"only cbList", 4, 0},
        {"room for the small one only", 4 + entry_size(eas[1]), 0},
        {"a byte short of the first", first - 1, 0},
    };
    for (const buffer_case& c : cases) {
        SCOPED_TRACE(c.what);
        result r = get("sizes.txt", c.size);
        ASSERT_EQ(r.rc, 0);
        // A buffer that is too small is no error: the call returns 0 and cbList holds the size of
        // the whole list, from which the caller can tell how much to provide.
        EXPECT_EQ(load_le<uint32_t>(r.buf.data()), need);
        size_t end = 0;
        const auto got = read_fealist(r.buf.data(), c.size, &end);
        EXPECT_EQ(got, std::vector<written_ea>(eas.begin(), eas.begin() + static_cast<long>(c.written)));
        // Behind the last written entry nothing changed, inside the buffer
        // or past it.
        for (size_t i = end; i < r.buf.size(); ++i) ASSERT_EQ(r.buf[i], SENTINEL) << "byte " << i;
    }
    auto b = bodies();
    EXPECT_EQ(count_lines(b, "ret size = " + std::to_string(need)), std::size(cases)) << log_text();
    // Entries that are not written still count: even with a 4-byte buffer SMALL is reported at 4 +
    // 1008 = 1012.
    EXPECT_EQ(count_lines(b, "1 Got EA <SMALL> with namelen 5, size 1. Gross 1012. Buf 4"), 1u);
}

// The figures of smbclient's "du": blocks, block size, free blocks.
struct du_figures {
    uint64_t blocks = 0, size = 0, avail = 0;
};

// Runs the real client with the configuration file given, so the one installed on the machine
// plays no part. When the output has no figures, the test is marked as failed and zeros are
// returned.
du_figures smbclient_du(const rovad_test::smbd_server& srv, const std::string& share,
                        const std::string& conf) {
    std::string out;
    int rc = rovad_test::run_command({"smbclient", "//127.0.0.1/" + share, "-p",
                                      std::to_string(srv.port()), "-U",
                                      srv.user() + "%" + srv.password(), "-s", conf, "-c", "du"},
                                     "", &out);
    EXPECT_EQ(rc, 0) << out;
    // The matches point into `out`, which must stay unchanged until the three numbers are
    // converted.
    std::smatch m;
    du_figures f;
    if (!std::regex_search(out, m, std::regex(R"((\d+) blocks of size (\d+)\. (\d+) blocks available)"))) {
        ADD_FAILURE() << "no du figures in: " << out;
        return f;
    }
    f.blocks = std::stoull(m[1]);
    f.size = std::stoull(m[2]);
    f.avail = std::stoull(m[3]);
    return f;
}

// Compares first, because a plain unsigned a - b would wrap round when b is larger.
uint64_t distance(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

// The record against smbclient: the total within two of smbd's own units of
// this reply (smbd halves its counts until they fit 16 bits), the free
// space within `free_slack` bytes.
void compare_disk(const rovad_test::smbd_server& srv, cli_state* cli, const std::string& share,
                  const std::string& conf, uint64_t free_slack) {
    FSALLOCATE a;
    std::memset(&a, SENTINEL, sizeof a);
    a.idFileSystem = 0x1234ABCD;
    ASSERT_EQ(wrp_disk_attr(cli, &a), 0);
    const du_figures du = smbclient_du(srv, share, conf);
    const fsalloc_values v = values_of(a);
    EXPECT_EQ(v.id, 0x1234ABCDu);
    EXPECT_EQ(v.sectors, 1u);
    // A count above 0xFFFF cannot come straight from a 16-bit field of the reply, so it was
    // multiplied by 1024 and the sector divided by it. Multiplying back gives the server's unit,
    // to which the tolerance refers.
    const uint64_t unit = v.units > 0xFFFF ? uint64_t{v.sector} * 1024 : v.sector;
    const uint64_t total = uint64_t{v.units} * v.sector;
    const uint64_t avail = uint64_t{v.avail} * v.sector;
    EXPECT_LE(distance(total, du.blocks * du.size), 2 * unit)
        << v.units << " x " << v.sector << " vs " << du.blocks << " x " << du.size;
    EXPECT_LE(distance(avail, du.avail * du.size), free_slack + 2 * unit)
        << v.avail << " x " << v.sector << " vs " << du.avail << " x " << du.size;
}

TEST_F(eas_smbd_test, DiskSpaceMatchesSmbclient) {
    rovad_test::write_file(dir_.sub("smbclient.conf"), "");
    // Free space moves while other programs write: allow 1% of the disk.
    FSALLOCATE probe{};
    // The first query serves to learn the disk's size. The slack is a hundredth of it in bytes,
    // computed in 64 bits since the product can pass 32.
    ASSERT_EQ(wrp_disk_attr(cli_.get(), &probe), 0);
    const fsalloc_values p = values_of(probe);
    const uint64_t slack = uint64_t{p.units} * p.sector / 100;
    compare_disk(*srv_, cli_.get(), srv_->private_share(), dir_.sub("smbclient.conf"), slack);
    EXPECT_NE(log_text().find(" blocks available\n"), std::string::npos) << log_text();
}

TEST_F(eas_smbd_test, DiskSpaceOfAFixedShareMatchesSmbclient) {
    // A share whose size comes from a script: 1,000,000 KiB, 250,001 free.
    rovad_test::write_file(dir_.sub("smbclient.conf"), "");
    // Must be executable, as smbd runs it. It prints the total and the free space in KiB.
    rovad_test::write_file(dir_.sub("dfree.sh"), "#!/bin/sh\necho 1000000 250001\n", 0755);
    rovad_test::smbd_options o;
    o.shares = {{"fixed", false, false, false, {"dfree command = " + dir_.sub("dfree.sh")}}};
    rovad_test::smbd_server srv(o);
    cli_handle cli = connect_share(srv.port(), "fixed", srv.user(), srv.password());
    ASSERT_TRUE(cli) << srv.log_tail();
    // The script's figures are constant, so no slack is needed beyond the rounding that
    // compare_disk allows.
    compare_disk(srv, cli.get(), "fixed", dir_.sub("smbclient.conf"), 0);
    FSALLOCATE a{};
    ASSERT_EQ(wrp_disk_attr(cli.get(), &a), 0);
    const fsalloc_values v = values_of(a);
    // The total must be exact: 1000000 KiB are 62500 units of 16 KiB, so halving the count until
    // it fits 16 bits drops nothing. The free 250001 is odd and does lose a remainder, so it is
    // left to the tolerance above.
    EXPECT_EQ(uint64_t{v.units} * v.sector, 1000000u * 1024u);
}

}  // namespace
