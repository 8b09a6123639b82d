#include "daemon/log.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>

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

// Appends `n` bytes of a text from a peer, with its control characters
// written as \xNN so that it can neither end the line nor start a forged one.
void append_escaped(std::string& out, const char* text, size_t n) {
    static constexpr char hex[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        } else {
            out += static_cast<char>(c);
        }
    }
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// One conversion, `spec` being the whole of it as the format wrote it
// ("%-8.3s"), with its argument; the text it gives is appended, escaped
// when `escape`.
template <typename T>
void append_converted(std::string& out, const std::string& spec, T value, bool escape) {
    char small[128];
    int n = std::snprintf(small, sizeof small, spec.c_str(), value);
    if (n < 0) return;
    std::string big;
    const char* text = small;
    if (static_cast<size_t>(n) >= sizeof small) {
        big.resize(static_cast<size_t>(n) + 1);
        std::snprintf(big.data(), big.size(), spec.c_str(), value);
        text = big.data();
    }
    if (escape)
        append_escaped(out, text, static_cast<size_t>(n));
    else
        out.append(text, static_cast<size_t>(n));
}
#pragma GCC diagnostic pop

}  // namespace

std::string log_format_message(const char* format, va_list ap) {
    // The format is the daemon's own text and is written as it stands. The
    // arguments are not: texts (%s, %c) come from the clients and servers
    // (connection fields, paths, names, server strings), so their control
    // characters are escaped. Numbers cannot hold any.
    std::string out;
    if (!format) return out;
    const char* p = format;
    while (*p) {
        if (*p != '%') {
            const char* lit = p;
            while (*p && *p != '%') ++p;
            out.append(lit, static_cast<size_t>(p - lit));
            continue;
        }
        const char* start = p++;
        if (*p == '%') {
            out += '%';
            ++p;
            continue;
        }
        // Flags, width, precision (either may be '*', taken from the
        // arguments and written into `spec`), length, conversion.
        std::string spec = "%";
        while (*p && std::strchr("-+ #0'", *p)) spec += *p++;
        if (*p == '*') {
            spec += std::to_string(va_arg(ap, int));
            ++p;
        } else {
            while (*p >= '0' && *p <= '9') spec += *p++;
        }
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                int prec = va_arg(ap, int);
                if (prec >= 0) spec += "." + std::to_string(prec);  // negative: as if none
                ++p;
            } else {
                spec += '.';
                while (*p >= '0' && *p <= '9') spec += *p++;
            }
        }
        std::string length;
        while (*p && std::strchr("hlLqjzt", *p)) length += *p++;
        const char conv = *p;
        if (conv == '\0') {
            out.append(start);  // a conversion cut short: the rest as it stands
            break;
        }
        ++p;
        spec += length;
        spec += conv;
        switch (conv) {
            case 'd':
            case 'i':
                if (length == "ll" || length == "q") append_converted(out, spec, va_arg(ap, long long), false);
                else if (length == "l") append_converted(out, spec, va_arg(ap, long), false);
                else if (length == "j") append_converted(out, spec, va_arg(ap, intmax_t), false);
                else if (length == "z") append_converted(out, spec, va_arg(ap, ssize_t), false);
                else if (length == "t") append_converted(out, spec, va_arg(ap, ptrdiff_t), false);
                else append_converted(out, spec, va_arg(ap, int), false);
                break;
            case 'u':
            case 'o':
            case 'x':
            case 'X':
                if (length == "ll" || length == "q") append_converted(out, spec, va_arg(ap, unsigned long long), false);
                else if (length == "l") append_converted(out, spec, va_arg(ap, unsigned long), false);
                else if (length == "j") append_converted(out, spec, va_arg(ap, uintmax_t), false);
                else if (length == "z") append_converted(out, spec, va_arg(ap, size_t), false);
                else if (length == "t") append_converted(out, spec, va_arg(ap, ptrdiff_t), false);
                else append_converted(out, spec, va_arg(ap, unsigned), false);
                break;
            case 'e':
            case 'E':
            case 'f':
            case 'F':
            case 'g':
            case 'G':
            case 'a':
            case 'A':
                if (length == "L") append_converted(out, spec, va_arg(ap, long double), false);
                else append_converted(out, spec, va_arg(ap, double), false);
                break;
            case 'c':
                if (length == "l") append_converted(out, spec, static_cast<wint_t>(va_arg(ap, wint_t)), true);
                else append_converted(out, spec, va_arg(ap, int), true);
                break;
            case 's':
                if (length == "l") {
                    const wchar_t* w = va_arg(ap, const wchar_t*);
                    append_converted(out, spec, w ? w : L"(null)", true);
                } else {
                    const char* t = va_arg(ap, const char*);
                    append_converted(out, spec, t ? t : "(null)", true);
                }
                break;
            case 'p':
                append_converted(out, spec, va_arg(ap, void*), false);
                break;
            case 'n':
                (void)va_arg(ap, void*);  // writes nothing back
                break;
            default:
                // Not a conversion of ours: shown as it stands, and the
                // arguments from here on are not touched.
                out.append(start);
                return out;
        }
    }
    return out;
}

std::string log_format(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string text = log_format_message(format, ap);
    va_end(ap);
    return text;
}

namespace {

// A descriptor held in reserve for the log file (see
// log_keep_spare_descriptor); -1 when there is none. Used under the log lock.
int spare_fd = -1;
bool spare_wanted = false;

int open_spare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

// Takes the log lock and opens the destination; on success the caller must
// call log_close(). Null when nothing may be written.
FILE* log_open() {
    HMTX mtx = log_mutex;
    if (mtx == 0) return nullptr;
    if (DosRequestMutexSem(mtx, SEM_INDEFINITE_WAIT) != 0) return nullptr;
    if (logfile.empty()) return stdout;
    FILE* f = std::fopen(logfile.c_str(), "a");
    if (!f && (errno == EMFILE || errno == ENFILE) && spare_fd >= 0) {
        // Out of descriptors: the reserve makes room for this message.
        ::close(spare_fd);
        spare_fd = -1;
        f = std::fopen(logfile.c_str(), "a");
    }
    if (!f) DosReleaseMutexSem(mtx);
    return f;
}

void log_close(FILE* f) {
    if (f == stdout) {
        std::fflush(stdout);
    } else {
        std::fclose(f);
        if (spare_wanted && spare_fd < 0) spare_fd = open_spare();
    }
    DosReleaseMutexSem(log_mutex);
}

std::string header_now(int32_t level) {
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    return log_format_header(level, tv.tv_sec, tv.tv_usec, log_numeric_id());
}

}  // namespace

namespace {

// The part of log_printf past the level test, kept out of line so that a
// suppressed message costs no more than the comparison.
__attribute__((noinline)) void write_message(int32_t level, const char* format, va_list ap) {
    FILE* f = log_open();
    if (!f) return;
    std::string line = header_now(level);
    line += log_format_message(format, ap);
    std::fwrite(line.data(), 1, line.size(), f);
    log_close(f);
}

}  // namespace

void log_printf(int32_t level, const char* format, ...) {
    if (level > debuglevel) return;
    va_list ap;
    va_start(ap, format);
    write_message(level, format, ap);
    va_end(ap);
}

void log_keep_spare_descriptor() {
    spare_wanted = true;
    if (spare_fd < 0) spare_fd = open_spare();
}

int log_level_enabled(int32_t level) { return level <= debuglevel ? 1 : 0; }

int log_header(int32_t level, const char* file, const char* function, int line) {
    if (level > debuglevel) return 0;
    FILE* f = log_open();
    if (!f) return 0;
    std::string head = header_now(level);
    // The plain header ends in ": "; this form puts the source position after it.
    std::string text = head + log_format("%s:%s(%d) :", file ? file : "", function ? function : "", line);
    std::fwrite(text.data(), 1, text.size(), f);
    log_close(f);
    return 1;
}

int log_text(const char* format, ...) {
    FILE* f = log_open();
    if (!f) return 0;
    va_list ap;
    va_start(ap, format);
    std::string text = log_format_message(format, ap);
    va_end(ap);
    std::fwrite(text.data(), 1, text.size(), f);
    log_close(f);
    return 0;
}
