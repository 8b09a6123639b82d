// Process priority and sleeping.
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "os2/os2_internal.h"

APIRET DosSetPriority(ULONG scope, ULONG pclass, long delta, ULONG id) {
    if (scope != PRTYS_PROCESS && scope != PRTYS_PROCESSTREE && scope != PRTYS_THREAD)
        return OS2_ERROR_INVALID_PARAMETER;
    if (pclass > PRTYC_FOREGROUNDSERVER) return OS2_ERROR_INVALID_PARAMETER;
    if (delta < -31 || delta > 31) return OS2_ERROR_INVALID_PARAMETER;
    // The OS/2 classes have no counterpart that an unprivileged process may
    // choose, so the class is taken as a request only; delta 0 leaves the
    // scheduling as it is.
    if (delta == 0) return OS2_NO_ERROR;

    id_t who = id;
    if (who == 0) who = scope == PRTYS_THREAD ? static_cast<id_t>(syscall(SYS_gettid)) : 0;
    errno = 0;
    int nice_now = getpriority(PRIO_PROCESS, who);
    if (nice_now == -1 && errno != 0) return OS2_ERROR_INVALID_PARAMETER;
    // OS/2 deltas run -31..31 with higher meaning more urgent; nice runs
    // 19..-20 with lower meaning more urgent.
    int nice_new = nice_now - static_cast<int>(delta * 20 / 31);
    if (nice_new < -20) nice_new = -20;
    if (nice_new > 19) nice_new = 19;
    if (setpriority(PRIO_PROCESS, who, nice_new) != 0)
        return errno == ESRCH ? OS2_ERROR_INVALID_PARAMETER : OS2_ERROR_ACCESS_DENIED;
    return OS2_NO_ERROR;
}

APIRET DosSleep(ULONG ms) {
    if (ms == 0) {
        sched_yield();
        return OS2_NO_ERROR;
    }
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    return OS2_NO_ERROR;
}
