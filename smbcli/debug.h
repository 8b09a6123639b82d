// The library's own debug output. It is routed nowhere unless a sink is
// installed (tests install one to see it); it never reaches the daemon's
// log. A message is passed on when its level is at most smb_debug_level.
#pragma once

#include <string>

// Where a message came from, its level and its text.
using smb_debug_sink = void (*)(int level, const char* file, const char* function,
                                const std::string& text);

// Install a sink (null: none) and the highest level passed on. Set during
// start-up or by a test before any thread logs.
void smb_debug_set_sink(smb_debug_sink sink, int level);

void smb_debug(int level, const char* file, const char* function, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
