// Pieces shared by the modules of the os2 layer; not for users of the layer.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "os2/os2.h"

namespace os2_detail {

// A descriptor owned by one object.
class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
    unique_fd& operator=(unique_fd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~unique_fd() { reset(); }

    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// One process as the daemon tells processes apart: its pid and its start
// time (clock ticks since boot), so that a recycled pid is another process.
struct process_key {
    pid_t pid = 0;
    uint64_t start_time = 0;
    friend bool operator<(const process_key& a, const process_key& b) {
        return a.pid != b.pid ? a.pid < b.pid : a.start_time < b.start_time;
    }
    friend bool operator==(const process_key& a, const process_key& b) {
        return a.pid == b.pid && a.start_time == b.start_time;
    }
};

// The key of a running process; start_time 0 when it cannot be read.
process_key process_key_of(pid_t pid);

// Handles: small integers from 1, looked up under a mutex. The objects are
// shared so that a call in progress keeps its object alive when another
// thread removes the handle meanwhile.
template <typename T>
class handle_table {
public:
    explicit handle_table(uint32_t limit) : limit_(limit) {}

    // The lowest free handle, or 0 when the table is full.
    uint32_t insert(std::shared_ptr<T> object) {
        std::lock_guard<std::mutex> lock(mutex_);
        uint32_t h = 1;
        for (const auto& item : items_) {
            if (item.first != h) break;
            ++h;
        }
        if (h > limit_) return 0;
        items_.emplace(h, std::move(object));
        return h;
    }

    std::shared_ptr<T> find(uint32_t h) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = items_.find(h);
        return it == items_.end() ? nullptr : it->second;
    }

    std::shared_ptr<T> remove(uint32_t h) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = items_.find(h);
        if (it == items_.end()) return nullptr;
        auto object = std::move(it->second);
        items_.erase(it);
        return object;
    }

private:
    std::mutex mutex_;
    std::map<uint32_t, std::shared_ptr<T>> items_;
    uint32_t limit_;
};

// pipe.cpp: the client process of a connected server instance; false when
// `h` is no server instance with a client.
bool pipe_client_process(HPIPE h, process_key* key);
// pipe.cpp: take the descriptor that came with the last message read on
// the server instance `h` (none when that message carried none), and the
// instance's client process.
APIRET pipe_take_descriptor(HPIPE h, unique_fd* fd, process_key* key);

// shared_mem.cpp: a server instance got a client of process `key`, or lost it.
void shm_attach(const process_key& key);
void shm_detach(const process_key& key);

// pipe_path.cpp: the socket path of the pipe `name`, with the directories
// above it created and checked; OS2_NO_ERROR or the reason for refusing.
APIRET make_pipe_dirs(const char* name, std::string* path);

}  // namespace os2_detail
