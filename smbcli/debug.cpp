/*
 * Formats messages for one process-wide sink, dropping them unformatted without a sink or above
 * its level.
 */
#include "smbcli/debug.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {

std::atomic<smb_debug_sink> debug_sink{nullptr};
std::atomic<int> debug_level{0};

}  // namespace

void smb_debug_set_sink(smb_debug_sink sink, int level) {
    // Stored first, so a caller that loads the new sink finds its level.
    debug_level.store(level);
    debug_sink.store(sink);
}

void smb_debug(int level, const char* file, const char* function, const char* fmt, ...) {
    smb_debug_sink sink = debug_sink.load();
    if (!sink || level > debug_level.load()) return;
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    // Cuts text beyond 1023 bytes.
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    sink(level, file ? file : "", function ? function : "", buf);
}
