#include "daemon/client_thread.h"

#include <cstdint>
#include <exception>

#include "daemon/dispatch.h"
#include "daemon/log.h"
#include "daemon/operations.h"
#include "rovad/session.h"

void client_thread(HPIPE hpipe) {
    if (hpipe == 0) {
        log_printf(0, "Passed null pipe pointer\n");
        return;
    }
    client_session session;
    log_printf(0, "opening client pipe %d\n", static_cast<int>(hpipe));
    for (;;) {
        pipe_request request{};
        ULONG got = 0;
        APIRET rc = pipe_ops.read(hpipe, &request, sizeof request, &got);
        if (rc != 0 || got < sizeof request) {
            log_printf(0, "Failed to read from pipe %d: %d %d\n", static_cast<int>(hpipe),
                       static_cast<int>(rc), static_cast<int>(got));
            break;
        }
        pipe_response response{};
        int result;
        // An exception out of one request (an allocation sized by the
        // client's lengths that fails, say) ends this session only: left to
        // leave the thread, it would end the whole process.
        try {
            result = dispatch_request(hpipe, &session, &request, &response);
        } catch (const std::exception& e) {
            log_printf(0, "Request %d of client %d failed: %s\n", static_cast<int>(request.code),
                       static_cast<int>(hpipe), e.what());
            break;
        } catch (...) {
            log_printf(0, "Request %d of client %d failed\n", static_cast<int>(request.code),
                       static_cast<int>(hpipe));
            break;
        }
        if (result == DISPATCH_RESPOND || result == DISPATCH_SHAREDMEM_FAILED) {
            ULONG wrote = 0;
            APIRET w = pipe_ops.write(hpipe, &response, sizeof response, &wrote);
            if (w != 0 || wrote < sizeof response)
                log_printf(0, "Failed to write to pipe %d: %d %d\n", static_cast<int>(hpipe),
                           static_cast<int>(w), static_cast<int>(wrote));
            result = static_cast<int>(w);
        }
        if (result != 0) {
            log_printf(0, "shutdown client %d with rc %d\n", static_cast<int>(hpipe), result);
            break;
        }
        DosSleep(0);
    }
    log_printf(0, "closing client pipe %d\n", static_cast<int>(hpipe));
    pipe_ops.disconnect(hpipe);
    pipe_ops.close(hpipe);
    // The shutdown talks to the server once more; whatever it throws, the
    // connection's handle still goes with the session.
    try {
        smb_ops.disconnect(&session.cli);
    } catch (...) {
    }
}

void* client_thread_start(void* arg) {
    client_thread(static_cast<HPIPE>(reinterpret_cast<uintptr_t>(arg)));
    return nullptr;
}
