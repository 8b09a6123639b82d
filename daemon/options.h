// The command line of the daemon.
#pragma once

#include <cstdint>
#include <string>

struct daemon_options {
    int32_t debuglevel = 0;
    std::string logfile;     // empty: standard output
    bool quiet = false;
    int32_t kerberos = 0;
};

// Read the arguments after the program name. Returns true when they are
// good. On a fault returns false with its message and the usage line in
// `out`; options after the fault are not read. Every "-l" opens its file for
// appending once, to test it (and so creates it).
bool parse_options(int argc, const char* const* argv, daemon_options* opts, std::string* out);

// The usage line, with its line end.
const char* usage_text();
// Print the usage line on standard output.
void usage();
