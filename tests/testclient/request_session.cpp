/*
 * Fills request areas in raw memory and sends them to the daemon from fixed offsets of one lent
 * block. The free functions lay out an area and return its length; the session's methods write one
 * at its place and pass offset and lengths to request(), which turns a missing response into an
 * answer of ~0u. attach() must have succeeded first, since at() and addr() go through the block it
 * creates. Path, attribute, EA, disk and connect requests share RECORD_AT, so a result there has
 * to be read before the next of them overwrites it.
 */
#include "tests/testclient/request_session.h"

#include <strings.h>

#include <cstring>

namespace rovad_test {

// ---- Request areas ----

int32_t put_file_record(uint8_t* area, const std::string& path, int32_t openmode, int32_t denymode,
                        int32_t openattr, uint32_t mtime) {
    remote_file f{};
    f.fnum = -1;
    f.openmode = openmode;
    f.openattr = openattr;
    f.denymode = denymode;
    f.mtime = mtime;
    set_field_text(f.fullname, path);
    // Built locally and copied, so `area` needs no particular alignment.
    std::memcpy(area, &f, sizeof f);
    return int32_t{sizeof f};
}

int32_t put_path_area(uint8_t* area, const std::string& path) {
    // The whole field is written, zeros included, so no tail of a longer earlier path stays behind
    // the new one.
    char field[CCHMAXPATH] = {};
    set_field_text(field, path);
    std::memcpy(area, field, sizeof field);
    return CCHMAXPATH;
}

int32_t put_rename_area(uint8_t* area, const std::string& from, const std::string& to) {
    put_path_area(area, from);
    put_path_area(area + RENAME_NEW_OFFSET, to);
    return RENAME_NEW_OFFSET + CCHMAXPATH;
}

int32_t put_path_info(uint8_t* area, const std::string& path, uint32_t attr, uint32_t mtime,
                      uint32_t easize) {
    remote_fileinfo fi{};
    fi.attr = attr;
    fi.mtime = mtime;
    fi.easize = easize;
    set_field_text(fi.name, path);
    std::memcpy(area, &fi, sizeof fi);
    return int32_t{sizeof fi};
}

int32_t put_path_eas_area(uint8_t* area, const std::string& path, const std::vector<uint8_t>& list) {
    put_path_area(area, path);
    // The list is copied as it stands, so the area needs room for PATH_EAS_LIST_OFFSET plus its
    // full size.
    std::memcpy(area + PATH_EAS_LIST_OFFSET, list.data(), list.size());
    return PATH_EAS_LIST_OFFSET + static_cast<int32_t>(list.size());
}

// ---- request_session ----

bool request_session::attach(const daemon_process& d, int timeout_ms) {
    client_ = d.connect();
    if (!client_.is_open()) return false;
    client_.set_timeout_ms(timeout_ms);
    // The block is created only once the pipe is open, and a false return can leave it absent or
    // not lent, so no request may follow one.
    block_ = shared_block::create(block_size_, base_);
    return block_ && client_.lend(*block_).ok();
}

answer request_session::request(uint32_t code, size_t off, int32_t paramlen, int32_t len) {
    exchange ex = client_.request(code, addr(off), paramlen, len);
    answer a;
    // Without a response the answer keeps its defaults, so rc ~0u stands apart from an rc of 0
    // sent by the daemon.
    if (ex.ok()) {
        a.rc = ex.response.rc;
        a.value = ex.response.value;
        a.length = ex.response.length;
    }
    return a;
}

uint32_t request_session::connect(const connection_params& p) {
    std::memcpy(at(RECORD_AT), &p, sizeof p);
    return request(RQ_CONNECT, RECORD_AT, int32_t{sizeof p}, int32_t{sizeof p}).rc;
}

void request_session::new_file(const std::string& path, int32_t openmode, int32_t denymode,
                               int32_t openattr, uint32_t mtime) const {
    // This replaces the whole record, fnum included, so a file still open through it should be
    // closed first.
    put_file_record(at(FILE_AT), path, openmode, denymode, openattr, mtime);
}

answer request_session::file_request(uint32_t code, int32_t extra) {
    const int32_t n = int32_t{sizeof(remote_file)};
    // paramlen covers the record alone and len adds the data part right behind it: read(100) sends
    // n and n + 100.
    return request(code, FILE_AT, n, n + extra);
}

answer request_session::write(const uint8_t* src, int32_t n) {
    // n must not be negative, as it is converted to size_t, and the bytes must fit in the block
    // behind DATA_AT.
    std::memcpy(data(), src, static_cast<size_t>(n));
    return file_request(RQ_WRITE, n);
}

uint32_t request_session::seek(int32_t whence, int64_t offset) {
    store_le<int32_t>(at(FILE_AT + SEEK_WHENCE_OFFSET), whence);
    store_le<int64_t>(at(FILE_AT + SEEK_OFFSET_OFFSET), offset);
    // Only the front of the file record is sent, up to the end of the 8-byte offset just stored.
    return request(RQ_SEEK, FILE_AT, SEEK_OFFSET_OFFSET + 8, SEEK_OFFSET_OFFSET + 8).rc;
}

uint32_t request_session::set_size(uint64_t size) {
    store_le<uint64_t>(at(FILE_AT + FILE_SIZE_OFFSET), size);
    return request(RQ_SET_FILE_SIZE, FILE_AT, FILE_SIZE_OFFSET + 8, FILE_SIZE_OFFSET + 8).rc;
}

uint32_t request_session::get_file_attr(uint32_t attr_before) {
    remote_fileinfo fi{};
    fi.attr = attr_before;
    // Resetting the record keeps an earlier answer from passing for a new one; the file record
    // before it stays as it is.
    std::memcpy(file_info(), &fi, sizeof fi);
    const int32_t len = FILE_INFO_OFFSET + int32_t{sizeof(remote_fileinfo)};
    return request(RQ_GET_FILE_ATTR, FILE_AT, len, len).rc;
}

uint32_t request_session::get_path_attr(const std::string& path, uint32_t attr_before) {
    const int32_t len = put_path_info(at(RECORD_AT), path, attr_before, 0, 0x5A5A5A5A);
    return request(RQ_GET_PATH_ATTR, RECORD_AT, len, len).rc;
}

uint32_t request_session::set_path_attr(const std::string& path, uint32_t attr, uint32_t mtime) {
    const int32_t len = put_path_info(at(RECORD_AT), path, attr, mtime, 0);
    return request(RQ_SET_PATH_ATTR, RECORD_AT, len, len).rc;
}

uint32_t request_session::path_request(uint32_t code, const std::string& path,
                                       const std::string& second) {
    // `second` is used for RQ_RENAME alone and ignored for other codes.
    const int32_t len = code == RQ_RENAME ? put_rename_area(at(RECORD_AT), path, second)
                                          : put_path_area(at(RECORD_AT), path);
    return request(code, RECORD_AT, len, len).rc;
}

uint32_t request_session::set_path_ea(const std::string& path, const std::string& name,
                                      const std::vector<uint8_t>& value) {
    // Four bytes are held for the total, which is known only at the end. The entry is a zero byte,
    // the name length, the value length in two bytes, the name, a NUL not counted in its length,
    // and the value. Name "AB" with a 3-byte value gives 4 + 4 + 2 + 1 + 3 = 14.
    std::vector<uint8_t> list(4);
    list.push_back(0);
    list.push_back(static_cast<uint8_t>(name.size()));
    list.push_back(static_cast<uint8_t>(value.size()));
    list.push_back(static_cast<uint8_t>(value.size() >> 8));
    list.insert(list.end(), name.begin(), name.end());
    list.push_back(0);
    list.insert(list.end(), value.begin(), value.end());
    store_le<uint32_t>(list.data(), static_cast<uint32_t>(list.size()));
    const int32_t len = put_path_eas_area(at(RECORD_AT), path, list);
    return request(RQ_SET_PATH_EAS, RECORD_AT, len, len).rc;
}

uint32_t request_session::get_path_eas(const std::string& path) {
    const int32_t paramlen = put_path_area(at(RECORD_AT), path);
    // Cleared so that a get that brings nothing leaves a length of 0, in which find_ea finds no
    // entry. This also wipes the file record at FILE_AT, so new_file is needed before the next
    // open.
    std::memset(at(RECORD_AT + CCHMAXPATH), 0, EA_BUFFER);
    return request(RQ_GET_PATH_EAS, RECORD_AT, paramlen, paramlen + EA_BUFFER).rc;
}

bool request_session::find_ea(const std::string& name, std::vector<uint8_t>* value) const {
    const uint8_t* list = at(RECORD_AT + CCHMAXPATH);
    uint32_t cb = load_le<uint32_t>(list);
    // Bounding cb by the buffer keeps the walk inside it and the 32-bit sums below from wrapping.
    if (cb > static_cast<uint32_t>(EA_BUFFER)) return false;
    uint32_t off = 4;
    while (off + 4 <= cb) {
        uint8_t cbname = list[off + 1];
        uint16_t cbvalue = load_le<uint16_t>(list + off + 2);
        uint32_t end = off + 4 + cbname + 1 + cbvalue;
        // An entry must end within the list before its name or value is read. In the 14-byte list
        // above, the entry at 4 ends at 14 and just fits.
        if (end > cb) return false;
        std::string n(reinterpret_cast<const char*>(list + off + 4), cbname);
        if (strcasecmp(n.c_str(), name.c_str()) == 0) {
            const uint8_t* v = list + off + 4 + cbname + 1;
            value->assign(v, v + cbvalue);
            return true;
        }
        off = end;
    }
    return false;
}

uint32_t request_session::disk_attr() {
    // Zeroed so that alloc() after a failed request does not return what an earlier one left here.
    std::memset(at(RECORD_AT), 0, sizeof(FSALLOCATE));
    return request(RQ_DISK_ATTR, RECORD_AT, int32_t{sizeof(FSALLOCATE)}, int32_t{sizeof(FSALLOCATE)}).rc;
}

FSALLOCATE request_session::alloc() const {
    FSALLOCATE a;
    std::memcpy(&a, at(RECORD_AT), sizeof a);
    return a;
}

listing request_session::list(const connection_params& params, const std::string& path) {
    int32_t paramlen = 0, len = 0;
    // If the area cannot be laid out, nothing is sent and the listing is a default one.
    if (!put_list_area(*block_, addr(LIST_AT), params, path, LIST_BUFFER, &paramlen, &len))
        return {};
    return client_.list(*block_, addr(LIST_AT), paramlen, len);
}

}  // namespace rovad_test
