// Stand-ins for the pipe, the lent memory and the SMB operations, so the
// client machinery can be driven inside one test process.
//
// The pipe is a SOCK_SEQPACKET socket pair whose descriptors serve as pipe
// handles; the lent block is a buffer at a fixed client address; the SMB
// operations record their calls and answer what the test set.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/log.h"
#include "daemon/operations.h"
#include "rovad/records.h"

namespace fake {

// MSG_TRUNC makes recv return the full length of the message even when it did not fit. A 16-byte
// message read into 8 bytes gives n = 16, so the caller sees 8 bytes and OS2_ERROR_MORE_DATA. The
// socket discards the rest, so a second read gets the next message and not the tail. A closed peer
// gives n = 0, which is reported as success with zero bytes.
inline APIRET pipe_read(HFILE h, PVOID buf, ULONG len, ULONG* actual) {
    ssize_t n = recv(static_cast<int>(h), buf, len, MSG_TRUNC);
    if (n < 0) {
        *actual = 0;
        // The receive timeout set by the fixture also ends here, so a wait that runs out looks
        // like a broken pipe.
        return OS2_ERROR_BROKEN_PIPE;
    }
    if (static_cast<size_t>(n) > len) {
        *actual = len;
        return OS2_ERROR_MORE_DATA;
    }
    *actual = static_cast<ULONG>(n);
    return 0;
}

// MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would end
// the whole test process.
inline APIRET pipe_write(HFILE h, const void* buf, ULONG len, ULONG* actual) {
    ssize_t n = send(static_cast<int>(h), buf, len, MSG_NOSIGNAL);
    if (n < 0) {
        *actual = 0;
        return OS2_ERROR_BROKEN_PIPE;
    }
    *actual = static_cast<ULONG>(n);
    return 0;
}

// Shuts both directions but keeps the descriptor, so the handle still has to be closed afterwards.
inline APIRET pipe_disconnect(HPIPE h) {
    shutdown(static_cast<int>(h), SHUT_RDWR);
    return 0;
}
// Code that closes the server handle this way frees its number, so the test must then clear
// Fixture::server_open to keep TearDown from closing it again.
inline APIRET pipe_close(HFILE h) {
    ::close(static_cast<int>(h));
    return 0;
}

// The lent block: client addresses block_base .. block_base + block.size().
inline constexpr ULONG block_base = 0x20000000u;
// With 65536 bytes, the client addresses run from 0x20000000 up to and including 0x2000FFFF.
inline std::vector<uint8_t> block(65536);
// Answer for get_shared_mem; a nonzero value plays a refused loan, and the base is then not added
// to `lent`.
inline APIRET shared_mem_rc = 0;
inline std::vector<ULONG> lent;

// The flags are checked first, so a request without exactly read and write access is refused
// whatever shared_mem_rc says, and leaves no trace in `lent`.
inline APIRET get_shared_mem(HPIPE, ULONG base, ULONG flags) {
    if (flags != (PAG_READ | PAG_WRITE)) return OS2_ERROR_INVALID_PARAMETER;
    if (shared_mem_rc == 0) lent.push_back(base);
    return shared_mem_rc;
}

// The end is computed in 64 bits so that it cannot wrap: address 0xFFFFFFF0 with length 0x20 ends
// at 0x100000010 and is refused, where 32 bits would give 0x10. A range may end exactly at the end
// of the block. Outside it the answer is a default os2_area. The area points into `block` and owns
// nothing.
inline os2_area shared_area(HPIPE, ULONG addr, ULONG len) {
    uint64_t end = uint64_t{addr} + len;
    if (addr < block_base || end > block_base + block.size()) return {};
    os2_area a;
    a.data = block.data() + (addr - block_base);
    a.size = len;
    return a;
}

// Lets a test reach the block by client address. There is no range check: the address must lie
// inside the block.
inline uint8_t* at(ULONG addr) { return block.data() + (addr - block_base); }

// What the SMB stand-ins saw and answer.
struct smb_state {
    std::vector<std::string> calls;  // "name arg..." per call
    int result = 0;                  // answer of every operation but those below
    // Kept apart from `result` so that a test can let the connect succeed and a later operation
    // fail, or the reverse.
    int connect_result = 0;
    std::vector<int> ea_results;     // answers of the set-EA calls in turn (then `result`)
    uint32_t eas_cblist = 4;         // cbList a get-EA call writes
    std::vector<remote_fileinfo> entries;  // produced by list
    // Slot passed to the latest connect, noted even when that connect is made to fail.
    cli_handle* last_slot = nullptr;
};
// The lambdas in install_smb capture nothing and find their answers here, so a test sets this
// object before it drives the daemon code and reads `calls` afterwards.
inline smb_state smb;

// Two lower-case digits per byte without separators: the bytes 0x0a 0xff become "0aff", and zero
// bytes of input give an empty string.
inline std::string hex(const uint8_t* p, size_t n) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

// Takes answers from the front and falls back to `result` once they run out. With ea_results {0,
// 5} and result 0, three calls answer 0, 5 and 0.
inline int next_ea_result() {
    if (smb.ea_results.empty()) return smb.result;
    int r = smb.ea_results.front();
    smb.ea_results.erase(smb.ea_results.begin());
    return r;
}

inline void install_smb() {
    smb_ops.connect = [](connection_params* p, cli_handle* slot, int kerberos) {
        smb.calls.push_back("connect " + field_text(p->server) + " " + std::to_string(kerberos));
        smb.last_slot = slot;
        // A handle is created only for a successful connect; on failure the slot stays as the
        // caller left it.
        if (smb.connect_result == 0) *slot = cli_initialise();
        return smb.connect_result;
    };
    smb_ops.disconnect = [](cli_handle* slot) {
        smb.calls.push_back("disconnect");
        slot->reset();
    };
    smb_ops.open = [](cli_state*, remote_file* f) {
        smb.calls.push_back("open " + field_text(f->fullname));
        return smb.result;
    };
    smb_ops.close = [](cli_state*, remote_file*) {
        smb.calls.push_back("close");
        return smb.result;
    };
    smb_ops.read = [](cli_state*, remote_file*, uint8_t* buf, int32_t count, uint32_t* done) {
        smb.calls.push_back("read " + std::to_string(count));
        // The buffer is filled and the full count reported even when `result` is an error, so
        // `buf` must hold `count` bytes in either case.
        std::memset(buf, 'r', static_cast<size_t>(count));
        *done = static_cast<uint32_t>(count);
        return smb.result;
    };
    smb_ops.write = [](cli_state*, remote_file*, const uint8_t*, int32_t count, uint32_t* done) {
        smb.calls.push_back("write " + std::to_string(count));
        *done = static_cast<uint32_t>(count);
        return smb.result;
    };
    smb_ops.seek = [](cli_state*, remote_file*, int32_t whence, int64_t off) {
        smb.calls.push_back("seek " + std::to_string(whence) + " " + std::to_string(off));
        return smb.result;
    };
    smb_ops.set_path_attr = [](cli_state*, remote_fileinfo* i) {
        smb.calls.push_back("set_path_attr " + field_text(i->name));
        return smb.result;
    };
    smb_ops.get_path_attr = [](cli_state*, const connection_params* saved, remote_fileinfo* i) {
        smb.calls.push_back("get_path_attr " + field_text(i->name) + " " +
                            field_text(saved->server));
        return smb.result;
    };
    smb_ops.get_file_attr = [](cli_state*, remote_file*, remote_fileinfo*) {
        smb.calls.push_back("get_file_attr");
        return smb.result;
    };
    // Plays the server's side of a listing: each prepared entry is copied into st->entry and
    // handed over through the callback before the next one is copied. The result comes after the
    // last entry, so an error set in `result` does not hold back entries.
    smb_ops.list = [](connection_params* p, cli_state*, filelist_state* st) {
        smb.calls.push_back("list " + field_text(p->server) + " " + st->mask);
        for (const remote_fileinfo& e : smb.entries) {
            st->entry = e;
            st->callback(st);
        }
        return smb.result;
    };
    smb_ops.rename = [](cli_state*, const char* a, const char* b) {
        smb.calls.push_back(std::string("rename ") + a + " " + b);
        return smb.result;
    };
    smb_ops.unlink = [](cli_state*, const char* p) {
        smb.calls.push_back(std::string("unlink ") + p);
        return smb.result;
    };
    smb_ops.mkdir = [](cli_state*, const char* p) {
        smb.calls.push_back(std::string("mkdir ") + p);
        return smb.result;
    };
    smb_ops.rmdir = [](cli_state*, const char* p) {
        smb.calls.push_back(std::string("rmdir ") + p);
        return smb.result;
    };
    smb_ops.check_dir = [](cli_state*, const connection_params*, const char* p) {
        smb.calls.push_back(std::string("check_dir ") + p);
        return smb.result;
    };
    smb_ops.set_file_size = [](cli_state*, remote_file*, uint64_t size) {
        smb.calls.push_back("set_file_size " + std::to_string(size));
        return smb.result;
    };
    smb_ops.set_path_ea = [](cli_state*, const char* path, const char* name, const uint8_t* v,
                             uint16_t cb) {
        // A null value is written as "-", which keeps it apart from a value of length zero,
        // written as nothing.
        smb.calls.push_back(std::string("set_path_ea ") + path + " " + name + " " +
                            (v ? hex(v, cb) : "-"));
        return next_ea_result();
    };
    smb_ops.set_file_ea = [](cli_state*, remote_file*, const char* name, const uint8_t* v,
                             uint16_t cb) {
        smb.calls.push_back(std::string("set_file_ea ") + name + " " + (v ? hex(v, cb) : "-"));
        return next_ea_result();
    };
    smb_ops.get_path_eas = [](cli_state*, const char* path, uint8_t* buf, uint32_t size) {
        smb.calls.push_back(std::string("get_path_eas ") + path + " " + std::to_string(size));
        // Only the four length bytes are written, so the buffer needs at least that much room. The
        // default of 4 is a list that consists of its length field alone.
        store_le<uint32_t>(buf, smb.eas_cblist);
        return smb.result;
    };
    smb_ops.get_file_eas = [](cli_state*, remote_file*, uint8_t* buf, uint32_t size) {
        smb.calls.push_back("get_file_eas " + std::to_string(size));
        store_le<uint32_t>(buf, smb.eas_cblist);
        return smb.result;
    };
    smb_ops.disk_attr = [](cli_state*, FSALLOCATE* a) {
        smb.calls.push_back("disk_attr");
        store_le<uint32_t>(&a->cUnit, 1234);
        return smb.result;
    };
}

// Replaces the whole set of pipe operations used here, so a test that wants its own variant must
// assign it after this call.
inline void install_pipe() {
    pipe_ops.read = pipe_read;
    pipe_ops.write = pipe_write;
    pipe_ops.disconnect = pipe_disconnect;
    pipe_ops.close = pipe_close;
    pipe_ops.get_shared_mem = get_shared_mem;
    pipe_ops.shared_area = shared_area;
}

// A file that is missing or cannot be opened reads as an empty string, which lets tests compare
// the log with "" before anything was written.
inline std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A private log file at level 1 and the stand-ins installed; the socket
// pair's ends are `server` (the daemon's handle) and `client`.
class Fixture : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/rovad-daemon-test-XXXXXX";
        // mkdtemp overwrites the X characters in place, so the template has to be a writable
        // array.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        logfile = dir + "/log";
        debuglevel = 1;
        // The semaphore outlives the single test: the first fixture creates it and later ones find
        // a nonzero handle.
        if (log_mutex == 0) {
        ASSERT_EQ(DosCreateMutexSem(nullptr, &log_mutex, 0, false), 0u);
    }
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
        server = static_cast<HPIPE>(sv[0]);
        client = sv[1];
        // A daemon side that waits for a message nobody sends fails the
        // test instead of hanging it.
        struct timeval tv {5, 0};
        setsockopt(sv[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(sv[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        smb = smb_state{};
        block.assign(block.size(), 0);
        shared_mem_rc = 0;
        lent.clear();
        install_pipe();
        install_smb();
    }
    void TearDown() override {
        pipe_ops = pipe_operations{};
        smb_ops = smb_operations{};
        // A test that closes its own end sets `client` to -1 to skip this.
        if (client >= 0) ::close(client);
        if (server_open) ::close(static_cast<int>(server));
        std::string cmd = "rm -rf '" + dir + "'";
        if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "cleanup";
        logfile.clear();
    }
    std::string log() const { return read_file(logfile); }

    std::string dir;
    HPIPE server = 0;
    bool server_open = true;
    int client = -1;
};

}  // namespace fake
