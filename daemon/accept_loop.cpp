#include <pthread.h>

#include <cstdint>

#include "daemon/client_thread.h"
#include "daemon/log.h"
#include "daemon/startup.h"

APIRET create_pipe_instance(HPIPE* hpipe) {
    return DosCreateNPipe(ROVAD_PIPE_NAME, hpipe, NP_ACCESS_DUPLEX,
                          NP_TYPE_MESSAGE | NP_READMODE_MESSAGE, ROVAD_PIPE_INSTANCES,
                          ROVAD_PIPE_BUFFER, ROVAD_PIPE_BUFFER, ROVAD_PIPE_TIMEOUT_MS);
}

namespace {

// Start a detached client thread for `hpipe`; false when none was created.
bool start_client_thread(HPIPE hpipe) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setstacksize(&attr, CLIENT_THREAD_STACK);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, client_thread_start,
                            reinterpret_cast<void*>(static_cast<uintptr_t>(hpipe)));
    pthread_attr_destroy(&attr);
    return rc == 0;
}

// While the process (or the system) is out of descriptors, the loop waits
// before it tries again, longer each time up to a second: a client that
// cannot be accepted yet stays queued on the pipe, and the clients served
// go on. Logged once for each shortage.
class descriptor_shortage {
public:
    void wait() {
        if (!logged_) {
            log_printf(0, "Out of file descriptors: new clients wait until others leave\n");
            logged_ = true;
        }
        DosSleep(delay_ms_);
        delay_ms_ = delay_ms_ * 2 > MAX_DELAY_MS ? MAX_DELAY_MS : delay_ms_ * 2;
    }
    void over() {
        logged_ = false;
        delay_ms_ = FIRST_DELAY_MS;
    }

private:
    static constexpr ULONG FIRST_DELAY_MS = 50;
    static constexpr ULONG MAX_DELAY_MS = 1000;
    bool logged_ = false;
    ULONG delay_ms_ = FIRST_DELAY_MS;
};

}  // namespace

int accept_loop(HPIPE current) {
    descriptor_shortage shortage;
    for (;;) {
        APIRET rc;
        for (;;) {
            rc = DosConnectNPipe(current);
            if (rc == OS2_ERROR_INTERRUPT) continue;
            if (rc != OS2_ERROR_TOO_MANY_OPEN_FILES) break;
            // No descriptor for the client: it stays queued, and this
            // instance keeps the pipe listening meanwhile.
            shortage.wait();
        }
        HPIPE next = 0;
        APIRET created = 0;
        bool next_made = false;
        if (rc == 0) {
            log_printf(1, "New client connected %d to pipe %d\n", static_cast<int>(rc),
                       static_cast<int>(current));
            // The next instance exists before this one goes to its thread: a
            // client that hangs up at once would otherwise close the name's
            // last instance, which takes the pipe away (clients waiting in
            // the listen queue are dropped, opens fail) until the next
            // creation.
            created = create_pipe_instance(&next);
            next_made = true;
            if (!start_client_thread(current)) {
                log_printf(0, "Failed to create client thread\n");
                rc = 65535;
            }
        }
        if (rc != 0) {
            log_printf(0, "Client failed to connect %d\n", static_cast<int>(rc));
            DosDisConnectNPipe(current);
            DosClose(current);
        }
        // After a failed wait the instance is given up first, so that what
        // it held (descriptors, its place among the instances) is free for
        // the next one.
        if (!next_made) created = create_pipe_instance(&next);
        // A shortage of descriptors passes when clients leave; only the
        // pipe's instance limit (or a pipe that cannot be made at all) ends
        // the daemon.
        while (created == OS2_ERROR_TOO_MANY_OPEN_FILES) {
            shortage.wait();
            created = create_pipe_instance(&next);
        }
        if (rc == 0 && created == 0) shortage.over();
        if (created != 0) {
            log_printf(0, "Cant create new named pipe %d\n", static_cast<int>(created));
            DosCloseMutexSem(log_mutex);
            return 0;
        }
        current = next;
    }
}
