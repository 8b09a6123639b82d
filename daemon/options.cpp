#include "daemon/options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The fault messages: texts of any length, each ending its line so that
// the usage line starts one of its own.
std::string between(const char* before, const char* value, const char* after) {
    return std::string(before) + value + after;
}

// The value of "-d" read as the runtime's decimal conversion does: white
// space, a sign and the leading digits; no digits give 0.
long read_decimal(const char* text) { return std::strtol(text, nullptr, 10); }

}  // namespace

const char* usage_text() {
    return "Usage: rovad [-d/--debug <debuglevel>] [-q/--quiet] [-l/--logfile <logfile>] "
           "[-k/--kerberos]\n";
}

void usage() {
    std::fputs(usage_text(), stdout);
    std::fflush(stdout);
}

bool parse_options(int argc, const char* const* argv, daemon_options* opts, std::string* out) {
    auto fault = [&](std::string message) {
        *out = std::move(message) + usage_text();
        return false;
    };
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const bool debug = !std::strcmp(arg, "-d") || !std::strcmp(arg, "--debug");
        const bool log = !std::strcmp(arg, "-l") || !std::strcmp(arg, "--logfile");
        if (debug || log) {
            if (i + 1 >= argc) return fault(between("Parameter missing after <", arg, ">\n"));
            const char* value = argv[++i];
            if (debug) {
                long v = read_decimal(value);
                if (v < 1 || v > 10)
                    return fault(between("Wrong value <", value, "> for parameter <") + arg +
                                 ">\n");
                opts->debuglevel = v == 10 ? 9 : static_cast<int32_t>(v);
            } else {
                FILE* f = std::fopen(value, "a");
                if (!f) return fault(between("Cant open log file <", value, ">\n"));
                std::fclose(f);
                opts->logfile = value;
            }
        } else if (!std::strcmp(arg, "-q") || !std::strcmp(arg, "--quiet")) {
            opts->quiet = true;
        } else if (!std::strcmp(arg, "-k") || !std::strcmp(arg, "--kerberos")) {
            opts->kerberos = 1;
        } else {
            return fault(between("Unknown parameter <", arg, ">\n"));
        }
    }
    return true;
}
