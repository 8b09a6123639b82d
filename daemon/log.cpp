#include "daemon/log.h"

#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

int32_t debuglevel = 0;
std::string logfile;
HMTX log_mutex = 0;
int32_t kerberos_enabled = 0;

std::string log_format_header(int32_t level, time_t sec, long usec, long id) {
    struct tm tmv {};
    localtime_r(&sec, &tmv);
    char stamp[64];
    if (std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tmv) == 0) stamp[0] = '\0';
    char out[160];
    std::snprintf(out, sizeof out, "%s.%d: %d %d: ", stamp, static_cast<int>(usec / 10000),
                  static_cast<int>(level), static_cast<int>(id));
    return out;
}

// The id of the writing thread: with one thread per client it tells the
// clients' lines apart, which the process id would not.
long log_numeric_id() { return static_cast<long>(syscall(SYS_gettid)); }

namespace {

// Takes the log lock and opens the destination; on success the caller must
// call log_close(). Null when nothing may be written.
FILE* log_open() {
    HMTX mtx = log_mutex;
    if (mtx == 0) return nullptr;
    if (DosRequestMutexSem(mtx, SEM_INDEFINITE_WAIT) != 0) return nullptr;
    if (logfile.empty()) return stdout;
    FILE* f = std::fopen(logfile.c_str(), "a");
    if (!f) DosReleaseMutexSem(mtx);
    return f;
}

void log_close(FILE* f) {
    if (f == stdout)
        std::fflush(stdout);
    else
        std::fclose(f);
    DosReleaseMutexSem(log_mutex);
}

std::string header_now(int32_t level) {
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    return log_format_header(level, tv.tv_sec, tv.tv_usec, log_numeric_id());
}

}  // namespace

void log_printf(int32_t level, const char* format, ...) {
    if (level > debuglevel) return;
    FILE* f = log_open();
    if (!f) return;
    std::string head = header_now(level);
    std::fputs(head.c_str(), f);
    va_list ap;
    va_start(ap, format);
    std::vfprintf(f, format, ap);
    va_end(ap);
    log_close(f);
}

int log_level_enabled(int32_t level) { return level <= debuglevel ? 1 : 0; }

int log_header(int32_t level, const char* file, const char* function, int line) {
    if (level > debuglevel) return 0;
    FILE* f = log_open();
    if (!f) return 0;
    std::string head = header_now(level);
    // The plain header ends in ": "; this form puts the source position after it.
    std::fprintf(f, "%s%s:%s(%d) :", head.c_str(), file ? file : "", function ? function : "",
                 line);
    log_close(f);
    return 1;
}

int log_text(const char* format, ...) {
    FILE* f = log_open();
    if (!f) return 0;
    va_list ap;
    va_start(ap, format);
    std::vfprintf(f, format, ap);
    va_end(ap);
    log_close(f);
    return 0;
}
