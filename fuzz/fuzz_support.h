// Support for the fuzz targets: reading a structured input, a server whose
// whole byte stream is the input, stand-ins for the client's side of the
// pipe and its lent block, and a process set-up that keeps every target
// quiet and on loopback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "os2/os2.h"
#include "rovad/records.h"
#include "smbcli/cli_state.h"

namespace fuzz {

// Reads a fuzz input front to back; past the end every read gives zeros.
struct input {
    const uint8_t* p;
    size_t len;
    size_t pos = 0;

    input(const uint8_t* data, size_t size) : p(data), len(size) {}
    size_t left() const { return len - pos; }
    uint8_t u8() { return pos < len ? p[pos++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
    uint32_t u32() { return u16() | (static_cast<uint32_t>(u16()) << 16); }
    // The next n bytes (fewer at the end).
    std::vector<uint8_t> take(size_t n) {
        if (n > left()) n = left();
        std::vector<uint8_t> v(p + pos, p + pos + n);
        pos += n;
        return v;
    }
    // A piece prefixed with its 16-bit length.
    std::vector<uint8_t> piece() { return take(u16()); }
    std::vector<uint8_t> rest() { return take(left()); }
};

// Once per process: the library initialised as the daemon does it (with
// broadcasts confined to loopback), every log message formatted at level 9
// into /dev/null, SIGPIPE ignored. Every target calls it from LLVMFuzzerInitialize.
void init_process();

// pipe_ops.read and .write as a client that takes every batch of a listing
// whole and acknowledges it: each read gets zeros, each write is taken.
void acknowledge_batches();

// Where the client's lent block stands in its addresses.
inline constexpr ULONG LENT_BASE = 0x20000000u;

// `n` request headers of 16 bytes each, `param` an offset from LENT_BASE.
inline std::vector<pipe_request> read_requests(input& in, unsigned n) {
    std::vector<pipe_request> requests(n);
    for (pipe_request& rq : requests) {
        rq.code = in.u32();
        rq.param = LENT_BASE + in.u32();
        rq.paramlen = static_cast<int32_t>(in.u32());
        rq.len = static_cast<int32_t>(in.u32());
    }
    return requests;
}

// The block lent_area() hands out areas of (null: none).
void lend_block(std::vector<uint8_t>* block);
// A stand-in for os2_shared_area (pipe_ops.shared_area): [addr, addr + len)
// of the lent block as a copy in an allocation of exactly its size, so
// that any access outside the area is a sanitizer fault; empty when the
// area is not wholly inside the block.
os2_area lent_area(HPIPE, ULONG addr, ULONG len);
// After a request: what was written into the areas goes back into the
// block, and the areas are forgotten.
void return_areas();
// The copy handed out last and its size; null when none is out.
const uint8_t* last_area(uint32_t* size);

// The byte stream of a server: `data` is written into one end of a stream
// socket pair and that end is shut for writing, so the library, reading
// the other end as its server link, gets exactly `data` and then the end
// of the connection. What the library sends goes into the peer's buffer.
class server_stream {
public:
    server_stream(const uint8_t* data, size_t size);
    ~server_stream();
    server_stream(const server_stream&) = delete;
    server_stream& operator=(const server_stream&) = delete;

    // The library's end; whoever takes it closes it (cli_state does).
    int take_client_fd();

private:
    int client_ = -1;
    int peer_ = -1;
};

// A server that answers each request the library sends with the next of
// `replies` (whole NetBIOS frames), its mid made the request's; requests
// that get no reply (transaction secondaries) get none here either. When
// the replies run out it closes its end. Runs in a thread of its own until
// the library closes its end, or the object goes.
class reply_server {
public:
    explicit reply_server(std::vector<std::vector<uint8_t>> replies);
    ~reply_server();
    reply_server(const reply_server&) = delete;
    reply_server& operator=(const reply_server&) = delete;

    // The library's end; whoever takes it closes it (cli_state does).
    int take_client_fd();
    // Wait for the thread (the client end must be closed by then).
    void join();
    // Requests answered.
    size_t answered() const { return answered_; }

private:
    void run();
    int client_ = -1;
    int peer_ = -1;
    std::vector<std::vector<uint8_t>> replies_;
    size_t answered_ = 0;
    void* thread_ = nullptr;  // std::thread, kept out of this header
};

// The frames of a byte stream (header and payload each); a cut last frame
// is kept as it stands.
std::vector<std::vector<uint8_t>> split_frames(const uint8_t* data, size_t size);

// A connection whose socket is the client end of `stream`, with the
// process defaults (cli_initialise) and a short time-out.
cli_handle stream_cli(server_stream& stream);
cli_handle stream_cli(int fd);

// The largest server stream a target accepts: more than any reply of
// ours takes, and what the socket buffers hold without a reader.
inline constexpr size_t MAX_STREAM = 512 * 1024;

}  // namespace fuzz
