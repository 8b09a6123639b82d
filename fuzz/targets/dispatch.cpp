// The dispatcher on a hostile client: a run of request headers and a lent
// block, both from the input, served by dispatch_request as the client
// thread serves them. The pipe and the SMB operations are stand-ins that
// answer what the input says; each checks that every pointer it is given
// lies inside the request's area and touches every byte it may, and the
// area itself is handed out as an allocation of exactly its size, so any
// access outside it is a sanitizer fault.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "daemon/dispatch.h"
#include "daemon/filelist.h"
#include "daemon/operations.h"
#include "fuzz/fuzz_support.h"
#include "rovad/records.h"
#include "rovad/session.h"

namespace {

// The state of one input.
struct run_state {
    std::vector<uint8_t> block;        // the lent block
    std::vector<uint8_t> results;      // one byte per stand-in call: its answer
    size_t next_result = 0;
    std::vector<remote_fileinfo> entries;  // what a listing produces
    uint32_t eas_cblist = 0;           // the cbList a get-EA call writes
    bool acks_fail = false;            // the client stops acknowledging batches
};
run_state* st = nullptr;

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "dispatch fuzz: %s\n", what);
    std::abort();
}

// [p, p + n) lies inside the area handed out last.
void check_inside(const void* p, uint64_t n, const char* what) {
    uint32_t size = 0;
    const uint8_t* area = fuzz::last_area(&size);
    if (area == nullptr) fault(what);
    auto* b = static_cast<const uint8_t*>(p);
    if (b < area || uint64_t(b - area) + n > size) fault(what);
}

// A zero-terminated text of at most `max` characters (a daemon-side copy).
void check_text(const char* s, size_t max, const char* what) {
    if (!s || std::strlen(s) > max) fault(what);
}

// Read every byte of a record in place (a sanitizer fault if it is not
// all there) and write it back unchanged.
void touch(void* p, size_t n) {
    auto* b = static_cast<volatile uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) b[i] = b[i];
}

int answer() {
    static const int table[] = {0, EINVAL, ENOTCONN, EACCES, ENOENT, ENOTDIR, ENOTEMPTY, 200};
    if (st->next_result >= st->results.size()) return 0;
    return table[st->results[st->next_result++] % (sizeof table / sizeof table[0])];
}

// ---- The pipe and the shared memory ----

APIRET pipe_read(HFILE, PVOID buf, ULONG len, ULONG* actual) {
    if (st->acks_fail || len < sizeof(pipe_response)) {
        *actual = 0;
        return OS2_ERROR_BROKEN_PIPE;
    }
    std::memset(buf, 0, sizeof(pipe_response));
    *actual = sizeof(pipe_response);
    return 0;
}

APIRET pipe_write(HFILE, const void* buf, ULONG len, ULONG* actual) {
    if (len != sizeof(pipe_response)) fault("pipe message not 16 bytes");
    pipe_response r;
    std::memcpy(&r, buf, sizeof r);
    if (r.rc != ERROR_MORE_DATA) fault("interim response not 234");
    *actual = len;
    return 0;
}

APIRET no_op(HPIPE) { return 0; }

APIRET get_shared_mem(HPIPE, ULONG, ULONG flags) {
    if (flags != (PAG_READ | PAG_WRITE)) fault("shared memory flags");
    return answer() == 0 ? APIRET{0} : APIRET{OS2_ERROR_INVALID_PARAMETER};
}

// ---- The SMB operations ----

int op_connect(connection_params* p, cli_handle* slot, int) {
    connection_params local;
    std::memcpy(&local, p, sizeof local);  // a copy of the daemon's, never the block
    int r = answer();
    if (r == 0) {
        *slot = cli_initialise();
        // A resolved master browser goes back into the record.
        if (local.mastertype != 0) {
            set_field_text(p->master, "127.0.0.1");
            p->mastertype = 0;
        }
    }
    return r;
}
void op_disconnect(cli_handle* slot) { slot->reset(); }

int op_file(cli_state*, remote_file* f) {
    check_inside(f, sizeof *f, "file record outside the area");
    touch(f, sizeof *f);
    return answer();
}
int op_read(cli_state*, remote_file* f, uint8_t* buf, int32_t count, uint32_t* done) {
    check_inside(f, sizeof *f, "file record outside the area");
    if (count < 0) fault("negative read count");
    check_inside(buf, uint64_t(count), "read buffer outside the area");
    std::memset(buf, 'r', size_t(count));
    int r = answer();
    *done = r == 0 ? uint32_t(count) : 0;
    return r;
}
int op_write(cli_state*, remote_file* f, const uint8_t* buf, int32_t count, uint32_t* done) {
    check_inside(f, sizeof *f, "file record outside the area");
    if (count < 0) fault("negative write count");
    check_inside(buf, uint64_t(count), "write buffer outside the area");
    touch(const_cast<uint8_t*>(buf), size_t(count));
    int r = answer();
    *done = r == 0 ? uint32_t(count) : 0;
    return r;
}
int op_seek(cli_state*, remote_file* f, int32_t, int64_t) { return op_file(nullptr, f); }
int op_size(cli_state*, remote_file* f, uint64_t) { return op_file(nullptr, f); }
int op_info(cli_state*, remote_fileinfo* i) {
    check_inside(i, sizeof *i, "info record outside the area");
    touch(i, sizeof *i);
    return answer();
}
int op_get_path_attr(cli_state*, const connection_params* saved, remote_fileinfo* i) {
    connection_params local;
    std::memcpy(&local, saved, sizeof local);
    return op_info(nullptr, i);
}
int op_get_file_attr(cli_state*, remote_file* f, remote_fileinfo* i) {
    check_inside(f, sizeof *f, "file record outside the area");
    return op_info(nullptr, i);
}
int op_path(cli_state*, const char* path) {
    check_text(path, CCHMAXPATH - 1, "path not terminated");
    return answer();
}
int op_rename(cli_state*, const char* a, const char* b) {
    check_text(a, CCHMAXPATH - 1, "old path not terminated");
    check_text(b, CCHMAXPATH - 1, "new path not terminated");
    return answer();
}
int op_check_dir(cli_state*, const connection_params* saved, const char* path) {
    connection_params local;
    std::memcpy(&local, saved, sizeof local);
    return op_path(nullptr, path);
}
int op_list(connection_params* p, cli_state*, filelist_state* s) {
    connection_params local;
    std::memcpy(&local, p, sizeof local);
    check_text(s->mask, CCHMAXPATH - 1, "mask not terminated");
    check_inside(s->buffer, s->size, "listing buffer outside the area");
    if (s->callback != add_dir_entry) fault("listing callback");
    for (const remote_fileinfo& e : st->entries) {
        s->entry = e;
        s->callback(s);
        if (s->used > s->size) fault("batch past its buffer");
    }
    return answer();
}
int op_set_ea(const char* name, const uint8_t* value, uint16_t cb) {
    check_text(name, 255, "EA name not terminated");
    if ((value == nullptr) != (cb == 0)) fault("EA value and length disagree");
    if (value) {
        check_inside(value, cb, "EA value outside the area");
        touch(const_cast<uint8_t*>(value), cb);
    }
    return answer();
}
int op_set_path_ea(cli_state*, const char* path, const char* name, const uint8_t* v, uint16_t cb) {
    check_text(path, CCHMAXPATH - 1, "path not terminated");
    return op_set_ea(name, v, cb);
}
int op_set_file_ea(cli_state*, remote_file* f, const char* name, const uint8_t* v, uint16_t cb) {
    check_inside(f, sizeof *f, "file record outside the area");
    return op_set_ea(name, v, cb);
}
int op_get_eas(uint8_t* buf, uint32_t size) {
    if (size < sizeof(FEALIST)) fault("EA buffer under 4 bytes");
    check_inside(buf, size, "EA buffer outside the area");
    std::memset(buf, 0, size);
    store_le<uint32_t>(buf, st->eas_cblist);
    return answer();
}
int op_get_path_eas(cli_state*, const char* path, uint8_t* buf, uint32_t size) {
    check_text(path, CCHMAXPATH - 1, "path not terminated");
    return op_get_eas(buf, size);
}
int op_get_file_eas(cli_state*, remote_file* f, uint8_t* buf, uint32_t size) {
    check_inside(f, sizeof *f, "file record outside the area");
    return op_get_eas(buf, size);
}
int op_disk_attr(cli_state*, FSALLOCATE* a) {
    check_inside(a, sizeof *a, "allocation record outside the area");
    std::memset(a, 0x5A, sizeof *a);
    return answer();
}

void install() {
    pipe_ops.read = pipe_read;
    pipe_ops.write = pipe_write;
    pipe_ops.disconnect = no_op;
    pipe_ops.close = [](HFILE) -> APIRET { return 0; };
    pipe_ops.get_shared_mem = get_shared_mem;
    pipe_ops.shared_area = fuzz::lent_area;
    smb_ops.connect = op_connect;
    smb_ops.disconnect = op_disconnect;
    smb_ops.open = op_file;
    smb_ops.close = op_file;
    smb_ops.read = op_read;
    smb_ops.write = op_write;
    smb_ops.seek = op_seek;
    smb_ops.set_path_attr = op_info;
    smb_ops.get_path_attr = op_get_path_attr;
    smb_ops.get_file_attr = op_get_file_attr;
    smb_ops.list = op_list;
    smb_ops.rename = op_rename;
    smb_ops.unlink = op_path;
    smb_ops.mkdir = op_path;
    smb_ops.rmdir = op_path;
    smb_ops.check_dir = op_check_dir;
    smb_ops.set_file_size = op_size;
    smb_ops.set_path_ea = op_set_path_ea;
    smb_ops.set_file_ea = op_set_file_ea;
    smb_ops.get_path_eas = op_get_path_eas;
    smb_ops.get_file_eas = op_get_file_eas;
    smb_ops.disk_attr = op_disk_attr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::init_process();
    install();
    return 0;
}

// Input: a count byte (1 to 8 requests), the 16-byte headers (`param` as
// an offset from the block's base, so 0xE0000000 is address 0), a piece of
// answer bytes, a count byte of listing entries and their records, the
// cbList a get-EA call reports, a byte that makes the acknowledgements
// fail, and the block: the rest of the input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::input in(data, size);
    run_state state;
    st = &state;
    const std::vector<pipe_request> requests = fuzz::read_requests(in, 1 + in.u8() % 8);
    state.results = in.piece();
    const unsigned nentries = in.u8() % 16;
    for (unsigned i = 0; i < nentries; ++i) {
        remote_fileinfo e{};
        std::vector<uint8_t> raw = in.take(sizeof e);
        if (!raw.empty()) std::memcpy(&e, raw.data(), raw.size());
        state.entries.push_back(e);
    }
    state.eas_cblist = in.u32();
    state.acks_fail = in.u8() & 1;
    state.block = in.rest();
    fuzz::lend_block(&state.block);

    client_session session;
    for (const pipe_request& rq : requests) {
        pipe_response rsp{};
        int r = dispatch_request(1, &session, &rq, &rsp);
        fuzz::return_areas();
        if (rsp.reserved != 0) fault("reserved field set");
        if (r == DISPATCH_INVALID_HEADER || r == DISPATCH_RECONNECT_FAILED) break;
        if (r != DISPATCH_RESPOND && r != DISPATCH_SHAREDMEM_FAILED) fault("unknown dispatch result");
    }
    fuzz::lend_block(nullptr);
    st = nullptr;
    return 0;
}
