// Blocks of shared memory that pipe clients lend to the daemon.
//
// Lifetime of a mapping: the registry keeps the blocks of each client
// process (pid and start time, from the peer credentials of its pipe
// connection) for as long as that process has at least one connected
// server instance; when its last instance is disconnected or closed, its
// blocks are dropped. A mapping is unmapped when the last reference goes:
// the registry's blocks and every os2_area handed out hold one, so an area
// in use stays mapped while a concurrent close drops the registry's entry.
// So a long-running daemon holds mappings only for clients it serves.
//
// One file is mapped once: a block lent again (by the same process at the
// same or another base, or by another process) whose file (st_dev, st_ino)
// and size match a live mapping shares that mapping; its descriptor must
// still allow a read-write mapping of its own (open for reading and
// writing, not sealed against writes).
//
// Only memfds sealed against shrinking are taken: the client still owns
// the file, and cutting it under a shared mapping would fault the daemon on
// its next access.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "os2/os2_internal.h"

using os2_detail::process_key;
using os2_detail::unique_fd;

namespace {

constexpr size_t max_blocks_per_process = 256;
constexpr uint64_t address_space = uint64_t{1} << 32;

struct mapping {
    mapping(uint8_t* addr, size_t size) : addr(addr), size(size) {}
    mapping(const mapping&) = delete;
    mapping& operator=(const mapping&) = delete;
    ~mapping() { munmap(addr, size); }
    uint8_t* addr;
    size_t size;
};

struct block {
    uint32_t base;
    uint32_t size;
    std::shared_ptr<mapping> map;
};

struct process_entry {
    unsigned instances = 0;
    std::vector<block> blocks;
};

struct registry {
    std::mutex mutex;
    std::map<process_key, process_entry> processes;
    std::map<std::pair<dev_t, ino_t>, std::weak_ptr<mapping>> files;
};

registry& reg() {
    static registry r;
    return r;
}

}  // namespace

namespace os2_detail {

void shm_attach(const process_key& key) {
    std::lock_guard<std::mutex> lock(reg().mutex);
    ++reg().processes[key].instances;
}

void shm_detach(const process_key& key) {
    std::vector<block> dropped;  // unmapped after the lock is released
    {
        std::lock_guard<std::mutex> lock(reg().mutex);
        auto it = reg().processes.find(key);
        if (it == reg().processes.end()) return;
        if (--it->second.instances > 0) return;
        dropped = std::move(it->second.blocks);
        reg().processes.erase(it);
    }
}

}  // namespace os2_detail

APIRET DosGetSharedMem(HPIPE hpipe, ULONG base, ULONG flags) {
    if (flags != (PAG_READ | PAG_WRITE)) return OS2_ERROR_INVALID_PARAMETER;
    unique_fd fd;
    process_key key;
    if (APIRET rc = os2_detail::pipe_take_descriptor(hpipe, &fd, &key)) return rc;
    if (!fd || base == 0) return OS2_ERROR_INVALID_ADDRESS;

    // Seals first: once shrinking is sealed the size can only grow, so the
    // size read next stays backed for the life of the mapping.
    int seals = fcntl(fd.get(), F_GET_SEALS);
    if (seals < 0 || (seals & F_SEAL_SHRINK) == 0) return OS2_ERROR_INVALID_ADDRESS;
    // A shared mapping stands for this descriptor too, so the descriptor
    // must allow what mapping it afresh would need: reading and writing.
    int access = fcntl(fd.get(), F_GETFL);
    if (access < 0 || (access & O_ACCMODE) != O_RDWR ||
        (seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE)) != 0)
        return OS2_ERROR_INVALID_ADDRESS;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
        return OS2_ERROR_INVALID_ADDRESS;
    uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size > address_space - base) return OS2_ERROR_INVALID_ADDRESS;

    std::vector<block> dropped;  // replaced blocks, released after the lock
    std::lock_guard<std::mutex> lock(reg().mutex);
    auto pit = reg().processes.find(key);
    if (pit == reg().processes.end()) return OS2_ERROR_PIPE_NOT_CONNECTED;
    process_entry& proc = pit->second;

    auto file = std::make_pair(st.st_dev, st.st_ino);
    std::shared_ptr<mapping> map;
    if (auto fit = reg().files.find(file); fit != reg().files.end()) {
        map = fit->second.lock();
        if (map && map->size != size) map.reset();
    }
    if (!map) {
        void* addr = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
        if (addr == MAP_FAILED) return OS2_ERROR_INVALID_ADDRESS;
        map = std::make_shared<mapping>(static_cast<uint8_t*>(addr), size);
    }

    // A new block at addresses the process used before replaces the blocks
    // that were there: the client has given those up.
    uint64_t end = uint64_t{base} + size;
    std::vector<block> kept;
    for (auto& b : proc.blocks) {
        bool overlaps = uint64_t{b.base} < end && base < uint64_t{b.base} + b.size;
        (overlaps ? dropped : kept).push_back(std::move(b));
    }
    if (kept.size() >= max_blocks_per_process) {
        for (auto& b : dropped) kept.push_back(std::move(b));
        proc.blocks = std::move(kept);
        dropped.clear();
        return OS2_ERROR_NOT_ENOUGH_MEMORY;
    }
    kept.push_back(block{base, static_cast<uint32_t>(size), map});
    proc.blocks = std::move(kept);

    for (auto it = reg().files.begin(); it != reg().files.end();)
        it = it->second.expired() ? reg().files.erase(it) : std::next(it);
    reg().files[file] = map;
    return OS2_NO_ERROR;
}

os2_area os2_shared_area(HPIPE hpipe, ULONG addr, ULONG len) {
    process_key key;
    if (!os2_detail::pipe_client_process(hpipe, &key)) return {};
    std::lock_guard<std::mutex> lock(reg().mutex);
    auto pit = reg().processes.find(key);
    if (pit == reg().processes.end()) return {};
    uint64_t end = uint64_t{addr} + len;
    for (const auto& b : pit->second.blocks) {
        uint64_t block_end = uint64_t{b.base} + b.size;
        if (addr >= b.base && addr < block_end && end <= block_end) {
            os2_area area;
            area.data = b.map->addr + (addr - b.base);
            area.size = len;
            area.keep = b.map;
            return area;
        }
    }
    return {};
}
