// A pipe client of rovad for tests and tools: raw SOCK_SEQPACKET messages,
// a lent memfd block, request/response exchanges with a time-out, the
// listing exchange with its acknowledgements, and a runner that starts the
// real daemon on a private pipe root.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rovad/records.h"

namespace rovad_test {

inline constexpr const char* pipe_name = "\\PIPE\\TOLAN\\ROVAD";

// The socket path of the daemon's pipe under `root` (empty: the root of
// this process's environment, as the daemon computes it).
std::string daemon_pipe_path(const std::string& root = {});

// A memfd block sealed against shrinking, mapped here, standing at `base`
// in the client's address numbering.
class shared_block {
public:
    // Empty on failure. `seal` false leaves the memfd unsealed (the daemon
    // refuses such a block).
    static std::unique_ptr<shared_block> create(size_t size, uint32_t base, bool seal = true);
    ~shared_block();
    shared_block(const shared_block&) = delete;
    shared_block& operator=(const shared_block&) = delete;

    uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    uint32_t base() const { return base_; }
    int fd() const { return fd_; }
    // The client address of byte `offset` of the block.
    uint32_t addr(size_t offset) const { return base_ + static_cast<uint32_t>(offset); }
    // The byte at client address `addr`; null when outside the block.
    uint8_t* at(uint32_t addr, size_t len = 1) const;
    template <typename T>
    T* record(uint32_t addr) const {
        return reinterpret_cast<T*>(at(addr, sizeof(T)));
    }

private:
    shared_block() = default;
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    uint32_t base_ = 0;
    int fd_ = -1;
};

enum class io_status { ok, closed, timeout, error };
const char* to_string(io_status s);

struct exchange {
    io_status status = io_status::error;
    pipe_response response{};
    size_t bytes = 0;  // size of the message received
    bool ok() const { return status == io_status::ok; }
};

struct listing {
    io_status status = io_status::error;
    pipe_response final_response{};
    std::vector<remote_fileinfo> entries;   // every entry, batches in order
    std::vector<uint32_t> interim_lengths;  // length of each interim response
    bool malformed = false;  // a batch length not a multiple of 289 or past the buffer
};

// Answers an interim response (the batch's index from 0) with the bytes of
// its acknowledgement; the default sends 16 zero bytes.
using ack_hook = std::function<std::vector<uint8_t>(unsigned batch, const pipe_response&)>;

class pipe_client {
public:
    pipe_client() = default;
    ~pipe_client();
    pipe_client(pipe_client&& other) noexcept;
    pipe_client& operator=(pipe_client&& other) noexcept;
    pipe_client(const pipe_client&) = delete;
    pipe_client& operator=(const pipe_client&) = delete;

    // Connect to the socket at `path` (empty: daemon_pipe_path()).
    bool open(const std::string& path = {});
    void close();
    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Time-out of every receive, milliseconds (default 10000).
    void set_timeout_ms(int ms) { timeout_ms_ = ms; }

    // One message of any size, optionally with descriptors (SCM_RIGHTS).
    bool send_raw(const void* data, size_t len, const std::vector<int>& fds = {});
    // One message, at most `max` bytes kept.
    io_status recv_raw(std::vector<uint8_t>* out, size_t max = 65536);

    // Send a header and wait for the 16-byte response. A response of
    // another size gives status error with `bytes` set.
    exchange request(const pipe_request& rq);
    exchange request(uint32_t code, uint32_t param, int32_t paramlen, int32_t len);
    exchange hello();
    // RQ_MAP_SHARED_MEMORY for `block`, with its descriptor or without one.
    exchange lend(const shared_block& block, bool with_descriptor = true);
    // RQ_MAP_SHARED_MEMORY at any base with any descriptor (-1: none).
    exchange lend_at(uint32_t base, int fd);
    // Wait for the next 16-byte response without sending.
    exchange receive_response();

    // RQ_LIST of the area at `addr` (connection_params and path already in
    // the block): answers interim responses, copying each batch out of the
    // block before acknowledging, until the final response. Stops with
    // status error after `max_batches` interim responses.
    listing list(const shared_block& block, uint32_t addr, int32_t paramlen, int32_t len,
                 const ack_hook& ack = {}, unsigned max_batches = 100000);

private:
    int fd_ = -1;
    int timeout_ms_ = 10000;
};

// Fill a connection record.
connection_params make_connection_params(const std::string& server, const std::string& share,
                                         const std::string& user, const std::string& password,
                                         const std::string& workgroup = {},
                                         const std::string& master = {}, int32_t mastertype = 0);

// Lay out an RQ_LIST area at `addr` in `block`: the record, the path at 1544
// and `data_size` bytes of entry buffer. Returns the header's paramlen and
// len through the out parameters; false when it does not fit.
bool put_list_area(const shared_block& block, uint32_t addr, const connection_params& params,
                   const std::string& path, uint32_t data_size, int32_t* paramlen, int32_t* len);

struct exit_status {
    bool exited = false;  // exited with `code`
    int code = 0;
    bool signaled = false;  // killed by `signal`
    int signal = 0;
};

// The real daemon on a private temporary pipe root. Its stdout goes to a
// file; the object stops (SIGTERM, then SIGKILL) and reaps it when it dies,
// and removes the temporary directory.
class daemon_process {
public:
    daemon_process() = default;
    ~daemon_process();
    daemon_process(const daemon_process&) = delete;
    daemon_process& operator=(const daemon_process&) = delete;

    // Start `binary` with `args`; with `wait_ready`, wait until its pipe
    // listens (false when it did not within `timeout_ms` or it exited).
    // `env` adds or replaces variables of the child's environment.
    bool start(const std::string& binary, const std::vector<std::string>& args,
               bool wait_ready = true, int timeout_ms = 20000,
               const std::map<std::string, std::string>& env = {});
    // Wait until the pipe listens (checked without connecting).
    bool wait_ready(int timeout_ms = 20000);
    // Wait for the process to end by itself.
    std::optional<exit_status> wait_exit(int timeout_ms);
    // SIGTERM, then SIGKILL after `grace_ms`; the exit status.
    exit_status stop(int grace_ms = 5000);
    bool running();

    pid_t pid() const { return pid_; }
    const std::string& dir() const { return dir_; }
    const std::string& pipe_root() const { return root_; }
    std::string pipe_path() const { return daemon_pipe_path(root_); }
    const std::string& stdout_path() const { return stdout_path_; }
    const std::string& stderr_path() const { return stderr_path_; }
    std::string read_stdout() const;
    std::string read_stderr() const;
    // A client connected to this daemon's pipe (is_open() false on failure).
    pipe_client connect(int timeout_ms = 10000) const;

private:
    bool make_dir();
    pid_t pid_ = -1;
    std::optional<exit_status> status_;
    std::string dir_, root_, stdout_path_, stderr_path_;
};

// True when a socket at `path` is listening (read from /proc/net/unix).
bool socket_listening(const std::string& path);

}  // namespace rovad_test
