// Private mutex semaphores: recursive, owned by a thread, with time-outs.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "os2/os2_internal.h"

namespace {

// Each handle leads to a shared object whose inner mutex is held only while its fields are read or
// changed. Ownership is the owner field, so it lasts between calls. A request waits on cv until
// the owner is cleared or closed is set; release and close make those changes under the mutex and
// then wake waiters.
struct mutex_sem {
    std::mutex mutex;
    std::condition_variable cv;
    std::thread::id owner;  // default id: not owned
    unsigned count = 0;     // requests of the owner not yet released
    bool closed = false;
};

os2_detail::handle_table<mutex_sem>& sems() {
    static os2_detail::handle_table<mutex_sem> table(65535);
    return table;
}

}  // namespace

APIRET DosCreateMutexSem(const char* name, HMTX* hmtx, ULONG attr, bool state) {
    if (hmtx == nullptr) return OS2_ERROR_INVALID_PARAMETER;
    *hmtx = 0;
    if ((name != nullptr && *name != '\0') || attr != 0) return OS2_ERROR_INVALID_PARAMETER;
    auto sem = std::make_shared<mutex_sem>();
    // The creating thread counts as having made one request, so it must release once before
    // another thread can get in.
    if (state) {
        sem->owner = std::this_thread::get_id();
        sem->count = 1;
    }
    HMTX h = sems().insert(std::move(sem));
    if (h == 0) return OS2_ERROR_NOT_ENOUGH_MEMORY;
    *hmtx = h;
    return OS2_NO_ERROR;
}

APIRET DosRequestMutexSem(HMTX hmtx, ULONG timeout_ms) {
    auto sem = sems().find(hmtx);
    if (!sem) return OS2_ERROR_INVALID_HANDLE;
    const auto self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(sem->mutex);
    // A close may come between the lookup and this lock; the shared pointer keeps the object
    // alive, and the flag reports the lost handle.
    if (sem->closed) return OS2_ERROR_INVALID_HANDLE;
    // Must precede the wait: an owner waiting for itself to release would block.
    if (sem->owner == self) {
        ++sem->count;
        return OS2_NO_ERROR;
    }
    auto free_or_closed = [&] { return sem->closed || sem->owner == std::thread::id(); };
    if (timeout_ms == SEM_INDEFINITE_WAIT) {
        sem->cv.wait(lock, free_or_closed);
    } else if (!sem->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), free_or_closed)) {
        return OS2_ERROR_TIMEOUT;
    }
    // Close also ends the wait, so it is checked before taking ownership.
    if (sem->closed) return OS2_ERROR_INVALID_HANDLE;
    sem->owner = self;
    sem->count = 1;
    return OS2_NO_ERROR;
}

APIRET DosReleaseMutexSem(HMTX hmtx) {
    auto sem = sems().find(hmtx);
    if (!sem) return OS2_ERROR_INVALID_HANDLE;
    std::lock_guard<std::mutex> lock(sem->mutex);
    if (sem->owner != std::this_thread::get_id()) return OS2_ERROR_NOT_OWNER;
    // After two requests, the first release leaves count 1 and the owner unchanged; the second
    // frees it. One waiter is enough to wake, as only one can become owner.
    if (--sem->count == 0) {
        sem->owner = std::thread::id();
        sem->cv.notify_one();
    }
    return OS2_NO_ERROR;
}

APIRET DosCloseMutexSem(HMTX hmtx) {
    auto sem = sems().remove(hmtx);
    if (!sem) return OS2_ERROR_INVALID_HANDLE;
    std::lock_guard<std::mutex> lock(sem->mutex);
    sem->closed = true;
    // Every waiter has to return an error, so all are woken.
    sem->cv.notify_all();
    return OS2_NO_ERROR;
}
