// The daemon's requests as a client lays them out: the areas of the file,
// path, attribute and EA requests written into a block, and a session that
// sends them from fixed places in its own lent block (for the integration
// tests, the soak and fault runs and the benchmarks; no GoogleTest here).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rovad/records.h"
#include "tests/testclient/test_client.h"

namespace rovad_test {

// ---- Request areas ----
// Each writes the area of one request from its first byte `area` on and
// returns the area's length (the paramlen, and the len of requests that
// hand back nothing behind it).

// A fresh closed file record for `path` (fnum -1, offset 0, nothing
// pending): the area of RQ_OPEN, and the front of every file request's.
int32_t put_file_record(uint8_t* area, const std::string& path, int32_t openmode,
                        int32_t denymode = 4, int32_t openattr = 0, uint32_t mtime = 0);
// The zero-filled path field of the requests that carry one path.
int32_t put_path_area(uint8_t* area, const std::string& path);
// RQ_RENAME: the old path, and the new one at RENAME_NEW_OFFSET.
int32_t put_rename_area(uint8_t* area, const std::string& from, const std::string& to);
// The path record of RQ_GET_PATH_ATTR and RQ_SET_PATH_ATTR.
int32_t put_path_info(uint8_t* area, const std::string& path, uint32_t attr, uint32_t mtime,
                      uint32_t easize);
// RQ_SET_PATH_EAS: the path, and the FEALIST `list` at PATH_EAS_LIST_OFFSET.
int32_t put_path_eas_area(uint8_t* area, const std::string& path, const std::vector<uint8_t>& list);

// ---- A session ----

// The response of one request: rc and value ~0u when none came (the pipe
// closed or the client's time-out passed).
struct answer {
    uint32_t rc = ~0u;
    uint32_t value = ~0u;
    uint32_t length = 0;
};

// One pipe client of a running daemon with a block of its own lent to it.
// The connection record and the path records go at RECORD_AT, the file
// record at FILE_AT with its data part right behind it, a listing area at
// LIST_AT.
class request_session {
public:
    static constexpr size_t RECORD_AT = 0x100;
    static constexpr size_t FILE_AT = 0x1000;
    static constexpr size_t DATA_AT = FILE_AT + sizeof(remote_file);
    static constexpr size_t LIST_AT = 0x30000;
    // The entry buffer of a listing, and the EA list behind the path of
    // RQ_GET_PATH_EAS (it runs over the file record).
    static constexpr uint32_t LIST_BUFFER = 16 * sizeof(remote_fileinfo);
    static constexpr int32_t EA_BUFFER = 8192;

    // The block: `block_size` bytes at `base` in the client's addresses.
    request_session(uint32_t base, size_t block_size) : base_(base), block_size_(block_size) {}

    // Connect to `d`'s pipe and lend the block.
    bool attach(const daemon_process& d, int timeout_ms = 30000);

    pipe_client& client() { return client_; }
    uint8_t* at(size_t off) const { return block_->data() + off; }
    uint32_t addr(size_t off) const { return block_->addr(off); }
    remote_file* file() const { return reinterpret_cast<remote_file*>(at(FILE_AT)); }
    uint8_t* data() const { return at(DATA_AT); }
    // The path record of the attribute requests, at RECORD_AT.
    remote_fileinfo* info() const { return reinterpret_cast<remote_fileinfo*>(at(RECORD_AT)); }
    // RQ_GET_FILE_ATTR's answer behind the file record.
    remote_fileinfo* file_info() const {
        return reinterpret_cast<remote_fileinfo*>(at(FILE_AT + FILE_INFO_OFFSET));
    }

    answer request(uint32_t code, size_t off, int32_t paramlen, int32_t len);
    uint32_t connect(const connection_params& p);

    // The file record for `path` (see put_file_record).
    void new_file(const std::string& path, int32_t openmode, int32_t denymode = 4,
                  int32_t openattr = 0, uint32_t mtime = 0) const;
    // A request on the file record with `extra` bytes of data part.
    answer file_request(uint32_t code, int32_t extra = 0);
    uint32_t open() { return file_request(RQ_OPEN).rc; }
    uint32_t close() { return file_request(RQ_CLOSE).rc; }
    // RQ_READ / RQ_WRITE of `n` bytes through the data part.
    answer read(int32_t n) { return file_request(RQ_READ, n); }
    answer write(const uint8_t* src, int32_t n);
    uint32_t seek(int32_t whence, int64_t offset);
    uint32_t set_size(uint64_t size);
    // RQ_GET_FILE_ATTR with the answer's record cleared but for `attr_before`.
    uint32_t get_file_attr(uint32_t attr_before = 0);

    // RQ_GET_PATH_ATTR with `attr_before` in the record and easize
    // 0x5A5A5A5A, which the daemon must overwrite.
    uint32_t get_path_attr(const std::string& path, uint32_t attr_before = 0);
    uint32_t set_path_attr(const std::string& path, uint32_t attr, uint32_t mtime);
    // The requests that carry one path, or two for RQ_RENAME.
    uint32_t path_request(uint32_t code, const std::string& path, const std::string& second = {});

    // One EA set on `path` (a list of one entry), and the path's EA list
    // into EA_BUFFER bytes behind the path.
    uint32_t set_path_ea(const std::string& path, const std::string& name,
                         const std::vector<uint8_t>& value);
    uint32_t get_path_eas(const std::string& path);
    // The value of EA `name` in the list a get left behind; false when it
    // is not there or the list is malformed.
    bool find_ea(const std::string& name, std::vector<uint8_t>* value) const;

    // RQ_DISK_ATTR, and the FSALLOCATE it left.
    uint32_t disk_attr();
    FSALLOCATE alloc() const;

    // RQ_LIST of `path` with the record `params`; every entry.
    listing list(const connection_params& params, const std::string& path);

private:
    uint32_t base_;
    size_t block_size_;
    pipe_client client_;
    std::unique_ptr<shared_block> block_;
};

}  // namespace rovad_test
