// The file and path requests through the real daemon: a session with a
// large lent block and helpers that lay out each request's area, send the
// header and hand back the response.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/integration/connect_env.h"

namespace files_test {

using rovad_test::exchange;

// Where things lie in the block: the record of a file request at FILE_AT
// with its data part right behind it, other records at RECORD_AT.
inline constexpr size_t BLOCK_SIZE = 4u << 20;
inline constexpr size_t FILE_AT = 0x1000;
inline constexpr size_t DATA_AT = FILE_AT + sizeof(remote_file);
inline constexpr size_t RECORD_AT = 0x100;
// The largest data part a 640 KiB block leaves behind a remote_file.
inline constexpr int32_t MAX_AREA = 640 * 1024 - int32_t{sizeof(remote_file)};

inline std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(gen());
    return v;
}

// The response of one exchange; rc ~0u and value ~0u when no response came.
struct answer {
    uint32_t rc = ~0u;
    uint32_t value = ~0u;
};

class file_session {
public:
    explicit file_session(uint32_t base = 0x40000000) : base_(base) {}

    // Start rovad on `ports`, connect the pipe and lend the block.
    bool start(const std::string& ports) {
        rovad_test::make_dirs(dir_.sub("etc"));
        std::vector<std::string> args = {"-d", "9", "-l", log_path()};
        if (!daemon_.start(ROVAD_BINARY, args, true, 20000,
                           connect_test::loopback_env(dir_.sub("etc"), ports)))
            return false;
        return attach(daemon_);
    }

    // A second client of a daemon already started by another session.
    bool attach(const rovad_test::daemon_process& d) {
        client_ = d.connect();
        if (!client_.is_open()) return false;
        client_.set_timeout_ms(30000);
        block_ = rovad_test::shared_block::create(BLOCK_SIZE, base_);
        return block_ && client_.lend(*block_).ok();
    }

    const rovad_test::daemon_process& daemon() const { return daemon_; }
    rovad_test::pipe_client& client() { return client_; }
    std::string log_path() const { return dir_.sub("rovad.log"); }
    std::string log_text() const { return rovad_test::read_file(log_path()); }

    uint8_t* at(size_t off) const { return block_->data() + off; }
    uint32_t addr(size_t off) const { return block_->addr(off); }
    remote_file* file() const { return reinterpret_cast<remote_file*>(at(FILE_AT)); }
    uint8_t* data() const { return at(DATA_AT); }

    answer request(uint32_t code, size_t off, int32_t paramlen, int32_t len) {
        exchange ex = client_.request(code, addr(off), paramlen, len);
        answer a;
        if (ex.ok()) {
            a.rc = ex.response.rc;
            a.value = ex.response.value;
        }
        return a;
    }

    uint32_t connect(const connection_params& p) {
        std::memcpy(at(RECORD_AT), &p, sizeof p);
        return request(RQ_CONNECT, RECORD_AT, int32_t{sizeof p}, int32_t{sizeof p}).rc;
    }

    // A fresh record for `path` (closed, offset 0, nothing pending).
    void new_file(const std::string& path, int32_t openmode, int32_t denymode = 4,
                  int32_t openattr = 0, uint32_t mtime = 0) const {
        remote_file f{};
        f.fnum = -1;
        f.openmode = openmode;
        f.openattr = openattr;
        f.denymode = denymode;
        f.mtime = mtime;
        set_field_text(f.fullname, path);
        std::memcpy(file(), &f, sizeof f);
    }

    uint32_t open() { return request(RQ_OPEN, FILE_AT, int32_t{sizeof(remote_file)}, int32_t{sizeof(remote_file)}).rc; }
    uint32_t close() { return request(RQ_CLOSE, FILE_AT, int32_t{sizeof(remote_file)}, int32_t{sizeof(remote_file)}).rc; }

    // RQ_READ / RQ_WRITE of `n` bytes through the data part.
    answer read(int32_t n) {
        return request(RQ_READ, FILE_AT, int32_t{sizeof(remote_file)}, int32_t{sizeof(remote_file)} + n);
    }
    answer write(const uint8_t* src, int32_t n) {
        std::memcpy(data(), src, static_cast<size_t>(n));
        return request(RQ_WRITE, FILE_AT, int32_t{sizeof(remote_file)}, int32_t{sizeof(remote_file)} + n);
    }

    uint32_t seek(int32_t whence, int64_t offset) {
        store_le<int32_t>(at(FILE_AT + SEEK_WHENCE_OFFSET), whence);
        store_le<int64_t>(at(FILE_AT + SEEK_OFFSET_OFFSET), offset);
        return request(RQ_SEEK, FILE_AT, SEEK_OFFSET_OFFSET + 8, SEEK_OFFSET_OFFSET + 8).rc;
    }

    uint32_t set_size(uint64_t size) {
        store_le<uint64_t>(at(FILE_AT + FILE_SIZE_OFFSET), size);
        return request(RQ_SET_FILE_SIZE, FILE_AT, FILE_SIZE_OFFSET + 8, FILE_SIZE_OFFSET + 8).rc;
    }

    // RQ_GET_FILE_ATTR of the file record; the answer at FILE_AT + 550.
    uint32_t get_file_attr(uint32_t attr_before = 0) {
        remote_fileinfo fi{};
        fi.attr = attr_before;
        std::memcpy(file_info(), &fi, sizeof fi);
        const int32_t len = FILE_INFO_OFFSET + int32_t{sizeof(remote_fileinfo)};
        return request(RQ_GET_FILE_ATTR, FILE_AT, len, len).rc;
    }
    remote_fileinfo* file_info() const {
        return reinterpret_cast<remote_fileinfo*>(at(FILE_AT + FILE_INFO_OFFSET));
    }

    // RQ_GET_PATH_ATTR / RQ_SET_PATH_ATTR with the record at RECORD_AT.
    remote_fileinfo* info() const { return reinterpret_cast<remote_fileinfo*>(at(RECORD_AT)); }
    uint32_t get_path_attr(const std::string& path, uint32_t attr_before = 0) {
        remote_fileinfo fi{};
        fi.attr = attr_before;
        fi.easize = 0x5A5A5A5A;
        set_field_text(fi.name, path);
        std::memcpy(info(), &fi, sizeof fi);
        return request(RQ_GET_PATH_ATTR, RECORD_AT, int32_t{sizeof fi}, int32_t{sizeof fi}).rc;
    }
    uint32_t set_path_attr(const std::string& path, uint32_t attr, uint32_t mtime) {
        remote_fileinfo fi{};
        fi.attr = attr;
        fi.mtime = mtime;
        set_field_text(fi.name, path);
        std::memcpy(info(), &fi, sizeof fi);
        return request(RQ_SET_PATH_ATTR, RECORD_AT, int32_t{sizeof fi}, int32_t{sizeof fi}).rc;
    }

    // The requests that carry one path (or two for RQ_RENAME).
    uint32_t path_request(uint32_t code, const std::string& path, const std::string& second = {}) {
        std::memset(at(RECORD_AT), 0, 2 * CCHMAXPATH);
        std::memcpy(at(RECORD_AT), path.data(), std::min<size_t>(path.size(), CCHMAXPATH - 1));
        int32_t len = CCHMAXPATH;
        if (code == RQ_RENAME) {
            std::memcpy(at(RECORD_AT + RENAME_NEW_OFFSET), second.data(),
                        std::min<size_t>(second.size(), CCHMAXPATH - 1));
            len = RENAME_NEW_OFFSET + CCHMAXPATH;
        }
        return request(code, RECORD_AT, len, len).rc;
    }

private:
    uint32_t base_;
    rovad_test::temp_dir dir_{"rovad-files"};
    rovad_test::daemon_process daemon_;
    rovad_test::pipe_client client_;
    std::unique_ptr<rovad_test::shared_block> block_;
};

// The size of a file on the server's disk, -1 when it is missing.
inline long long disk_size(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

}  // namespace files_test
