// The EA requests (by path and by open file) and RQ_DISK_ATTR through the
// real rovad against a real smbd: several EAs set in one request, a list
// that does not fit the data part, the walk stopping at the first EA the
// server refuses, and the disk space in the client's record.
#include <string>
#include <vector>

#include "tests/integration/connect_env.h"
#include "tests/integration/eas_env.h"
#include "tests/servers/smbd_server.h"

using namespace connect_test;
using namespace eas_test;
using rovad_test::make_connection_params;

namespace {

constexpr uint8_t SENTINEL = 0xCC;
constexpr uint32_t AREA = 0x1000;  // offset of the request area in the block

class eas_daemon_test : public ::testing::Test {
protected:
    void SetUp() override {
        srv_ = std::make_unique<rovad_test::smbd_server>();
        ASSERT_TRUE(d_.start(std::to_string(srv_->port())))
            << d_.daemon.read_stdout() << d_.daemon.read_stderr();
        ASSERT_EQ(d_.connect(make_connection_params(srv_->address(), srv_->private_share(),
                                                    srv_->user(), srv_->password())),
                  0u)
            << d_.log_text();
    }

    // An empty file in the share that the share's user may change.
    void make_file(const std::string& name) const {
        rovad_test::write_file(srv_->share_path(srv_->private_share()) + "/" + name, "", 0666);
    }

    uint8_t* area(size_t len) const { return d_.block->at(d_.base + AREA, len); }

    // RQ_SET_PATH_EAS of `path` with `list` behind it; the response's rc.
    uint32_t set_eas(const std::string& path, const bytes& list) {
        uint8_t* a = area(CCHMAXPATH + list.size());
        std::memset(a, 0, CCHMAXPATH);
        std::memcpy(a, path.data(), path.size());
        std::memcpy(a + CCHMAXPATH, list.data(), list.size());
        const int32_t len = CCHMAXPATH + static_cast<int32_t>(list.size());
        rovad_test::exchange ex = d_.client.request(RQ_SET_PATH_EAS, d_.base + AREA, len, len);
        EXPECT_TRUE(ex.ok());
        return ex.ok() ? ex.response.rc : ~0u;
    }

    // RQ_GET_PATH_EAS of `path` with a data part of `size` bytes (filled
    // with SENTINEL first); the response's rc, the data part in `data` and
    // the 16 bytes behind it.
    uint32_t get_eas(const std::string& path, int32_t size, bytes* data) {
        uint8_t* a = area(CCHMAXPATH + static_cast<size_t>(size) + 16);
        std::memset(a, 0, CCHMAXPATH);
        std::memcpy(a, path.data(), path.size());
        std::memset(a + CCHMAXPATH, SENTINEL, static_cast<size_t>(size) + 16);
        rovad_test::exchange ex =
            d_.client.request(RQ_GET_PATH_EAS, d_.base + AREA, CCHMAXPATH, CCHMAXPATH + size);
        EXPECT_TRUE(ex.ok());
        data->assign(a + CCHMAXPATH, a + CCHMAXPATH + size + 16);
        return ex.ok() ? ex.response.rc : ~0u;
    }

    // The remote_file record at the start of the area.
    remote_file* file() const {
        return reinterpret_cast<remote_file*>(area(sizeof(remote_file)));
    }

    uint32_t rc_of(uint32_t code, int32_t paramlen, int32_t len) {
        rovad_test::exchange ex = d_.client.request(code, d_.base + AREA, paramlen, len);
        EXPECT_TRUE(ex.ok());
        return ex.ok() ? ex.response.rc : ~0u;
    }

    std::unique_ptr<rovad_test::smbd_server> srv_;
    daemon_session d_;
};

TEST_F(eas_daemon_test, ByOpenFile) {
    *file() = file_record(-1, "open.txt");
    file()->openmode = OPEN_RDWR | OPEN_CREAT;
    ASSERT_EQ(rc_of(RQ_OPEN, sizeof(remote_file), sizeof(remote_file)), 0u) << d_.log_text();
    const int32_t fnum = load_le<int32_t>(&file()->fnum);
    ASSERT_GE(fnum, 0);

    // Two EAs of 58 bytes each: the list needs 120 bytes.
    const std::vector<written_ea> eas = {{0, "ONE", bytes(50, '1')}, {0, "TWO", bytes(50, '2')}};
    const bytes list = make_fealist(eas);
    ASSERT_EQ(list.size(), 120u);
    constexpr int32_t L0 = FILE_EAS_LIST_OFFSET;
    std::memcpy(area(L0 + list.size()) + L0, list.data(), list.size());
    const int32_t set_len = L0 + static_cast<int32_t>(list.size());
    ASSERT_EQ(rc_of(RQ_SET_FILE_EAS, set_len, set_len), 0u) << d_.log_text();

    // A data part of 100 bytes: 111, the size needed, the first entry.
    constexpr int32_t P = sizeof(remote_file);
    uint8_t* data = area(P + 200) + P;
    std::memset(data, SENTINEL, 200);
    ASSERT_EQ(rc_of(RQ_GET_FILE_EAS, P, P + 100), uint32_t{ERROR_BUFFER_OVERFLOW});
    EXPECT_EQ(load_le<uint32_t>(data), 120u);
    size_t end = 0;
    EXPECT_EQ(read_fealist(data, 100, &end), std::vector<written_ea>{eas[0]});
    for (size_t i = end; i < 200; ++i) ASSERT_EQ(data[i], SENTINEL) << "byte " << i;

    std::memset(data, SENTINEL, 200);
    ASSERT_EQ(rc_of(RQ_GET_FILE_EAS, P, P + 120), 0u);
    EXPECT_EQ(read_fealist(data, 120), eas);
    EXPECT_NE(d_.log_text().find("FEALIst for <open.txt>/" + std::to_string(fnum) + "\n"),
              std::string::npos);
    EXPECT_EQ(rc_of(RQ_CLOSE, P, P), 0u);
}

TEST_F(eas_daemon_test, SeveralEasInOneRequestAndAListTooLargeForTheBuffer) {
    make_file("both.txt");
    const std::vector<written_ea> eas = {{0, ".TYPE", text_bytes("Plain Text")},
                                         {0x40, ".LONGNAME", text_bytes("A long name")}};
    ASSERT_EQ(set_eas("both.txt", make_fealist(eas)), 0u) << d_.log_text();

    // The flags of a set request are not passed on; they come back as 0.
    std::vector<written_ea> want = eas;
    want[1].flags = 0;
    const uint32_t need = 4 + entry_size(eas[0]) + entry_size(eas[1]);
    bytes data;
    ASSERT_EQ(get_eas("both.txt", static_cast<int32_t>(need), &data), 0u) << d_.log_text();
    EXPECT_EQ(load_le<uint32_t>(data.data()), need);
    EXPECT_EQ(read_fealist(data.data(), need), want);

    // One byte short: the leading entry only, and the size it would take.
    ASSERT_EQ(get_eas("both.txt", static_cast<int32_t>(need - 1), &data), uint32_t{ERROR_BUFFER_OVERFLOW});
    EXPECT_EQ(load_le<uint32_t>(data.data()), need);
    size_t end = 0;
    EXPECT_EQ(read_fealist(data.data(), need - 1, &end), std::vector<written_ea>{want[0]});
    for (size_t i = end; i < data.size(); ++i) ASSERT_EQ(data[i], SENTINEL) << "byte " << i;

    // An entry without a value removes its EA.
    ASSERT_EQ(set_eas("both.txt", make_fealist({{0, ".TYPE", {}}})), 0u);
    ASSERT_EQ(get_eas("both.txt", 200, &data), 0u);
    EXPECT_EQ(read_fealist(data.data(), 200), std::vector<written_ea>{want[1]});
}

TEST_F(eas_daemon_test, WalkStopsAtTheFirstEaTheServerRefuses) {
    make_file("walk.txt");
    // smbd refuses EA names with a colon (STATUS_INVALID_EA_NAME).
    const std::vector<written_ea> eas = {{0, "KEPT", text_bytes("1")},
                                         {0, "BAD:NAME", text_bytes("2")},
                                         {0, "NEVER", text_bytes("3")}};
    EXPECT_EQ(set_eas("walk.txt", make_fealist(eas)), uint32_t{ERROR_INVALID_PARAMETER})
        << d_.log_text();
    bytes data;
    ASSERT_EQ(get_eas("walk.txt", 200, &data), 0u);
    EXPECT_EQ(read_fealist(data.data(), 200), std::vector<written_ea>{eas[0]})
        << "the entry before the failure stays set, the one behind it is not tried";
}

TEST_F(eas_daemon_test, DiskAttrFillsTheRecordAndKeepsItsId) {
    auto* rec = reinterpret_cast<FSALLOCATE*>(area(sizeof(FSALLOCATE)));
    std::memset(rec, SENTINEL, sizeof *rec);
    rec->idFileSystem = 0xFEEDF00D;
    const int32_t len = 64;  // the whole area is reported back
    rovad_test::exchange ex = d_.client.request(RQ_DISK_ATTR, d_.base + AREA, 18, len);
    ASSERT_TRUE(ex.ok());
    EXPECT_EQ(ex.response.rc, 0u) << d_.log_text();
    EXPECT_EQ(ex.response.length, 64u);
    const fsalloc_values v = values_of(*rec);
    EXPECT_EQ(v.id, 0xFEEDF00Du);
    EXPECT_EQ(v.sectors, 1u);
    EXPECT_GT(v.units, 0u);
    EXPECT_LE(v.avail, v.units);
    EXPECT_GT(v.sector, 0u);
    EXPECT_NE(v.sector, 0xCCCC);
}

}  // namespace
