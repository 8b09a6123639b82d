/*
 * Takes the daemon from its command line to the accept loop in a fixed order and returns 1 at the
 * first step that fails. The log settings are stored before the log mutex is created, so faults up
 * to that point go straight to standard output. The descriptor limit is raised and the log's spare
 * descriptor reserved before wrp_init runs. After that comes the probe for a daemon on the same
 * pipe name, and the first pipe instance goes to accept_loop, whose result is the exit status.
 */
#include "daemon/startup.h"

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "daemon/log.h"
#include "daemon/options.h"
#include "smbwrp/smbwrp.h"

unsigned long raise_descriptor_limit(unsigned long want) {
    struct rlimit lim {};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
    if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < want) {
        struct rlimit raised = lim;
        // With want 4096, a soft limit of 1024 becomes 4096 under an unlimited hard limit, but
        // 2048 under a hard limit of 2048.
        raised.rlim_cur = lim.rlim_max == RLIM_INFINITY || lim.rlim_max > want ? want : lim.rlim_max;
        // A refused change leaves lim as read, so the old soft limit is returned.
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
    }
    return lim.rlim_cur == RLIM_INFINITY ? want : static_cast<unsigned long>(lim.rlim_cur);
}

int rovad_main(int argc, const char* const* argv) {
    // A client that hangs up costs its session only: writes to it fail
    // instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);

    APIRET prio = DosSetPriority(PRTYS_PROCESS, PRTYC_FOREGROUNDSERVER, 0, 0);
    std::fputs("Daemon priority set to PRTYC_FOREGROUNDSERVER\n", stdout);
    std::fflush(stdout);
    log_printf(0, "Entering main()\n");  // no lock yet: never written

    daemon_options opts;
    std::string message;
    if (!parse_options(argc, argv, &opts, &message)) {
        std::fputs(message.c_str(), stdout);
        std::fflush(stdout);
        return 1;
    }
    // Tested after the options, so a bad option is reported before a failed priority call.
    if (prio != 0) {
        usage();
        return 1;
    }
    // Quiet wins over a level given with -d.
    debuglevel = opts.quiet ? -10 : opts.debuglevel;
    logfile = opts.logfile;
    kerberos_enabled = opts.kerberos;

    HMTX mtx = 0;
    APIRET rc = DosCreateMutexSem(nullptr, &mtx, 0, false);
    if (rc != 0) {
        if (!opts.quiet) {
            std::printf("DosCreateMutexSem %d\n", static_cast<int>(rc));
            std::fflush(stdout);
        }
        return 1;
    }
    log_mutex = mtx;

    // 249 busy clients need more descriptors than the usual soft limit of
    // 1024 allows; below what they need the daemon serves the clients that
    // fit and queues the others (see accept_loop).
    const unsigned long limit = raise_descriptor_limit(ROVAD_DESCRIPTOR_LIMIT);
    if (limit < ROVAD_DESCRIPTOR_LIMIT)
        log_printf(0, "Open file limit %lu is below the %lu that %d clients need\n", limit,
                   ROVAD_DESCRIPTOR_LIMIT, static_cast<int>(ROVAD_PIPE_INSTANCES - 1));
    log_keep_spare_descriptor();

    int init = wrp_init();
    if (init != 0) {
        log_printf(0, "Init failed with rc %d\n", init);
        return 1;
    }

    HFILE probe = 0;
    ULONG action = 0;
    // Here success is the bad case: something already serves the pipe.
    if (DosOpen(ROVAD_PIPE_NAME, &probe, &action, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS,
                OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, nullptr) == 0) {
        log_printf(0, "Pipe %s already exists. May be duplicate rovad is running\n",
                   ROVAD_PIPE_NAME);
        DosClose(probe);
        return 1;
    }

    HPIPE first = 0;
    rc = create_pipe_instance(&first);
    if (rc != 0) {
        log_printf(0, "Cant create named pipe %d\n", static_cast<int>(rc));
        return 1;
    }
    log_printf(1,
               "Entering main loop. My pid is %d. My mutex is %08x. My debuglevel is %d. "
               "Client state size %d\n",
               static_cast<int>(getpid()), log_mutex, static_cast<int>(debuglevel),
               wrp_conn_state_size());
    return accept_loop(first);
}
