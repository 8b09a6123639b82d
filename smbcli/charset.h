// Character-set conversion through iconv. The daemon's own set, that of
// every name in the records, is UTF-8; the wire carries UCS-2LE when the
// server negotiated Unicode, else the DOS code page (CP850).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class charset_t { CH_UNIX, CH_UTF16LE, CH_DOS };

// Convert `in` from one set to another. False when the text cannot be
// converted (the output then holds what was converted before the fault).
bool convert_string(charset_t from, charset_t to, std::string_view in, std::string& out);

// Append `s` to `out` in the wire set (UCS-2LE when unicode, else CP850),
// with a terminating zero (two bytes in UCS-2) when terminate is set.
// Returns the bytes appended. A text that cannot be converted (invalid
// UTF-8, or a character CP850 lacks) appends nothing and returns 0: no
// other name is ever sent in its place. Callers that must tell this apart
// from an empty unterminated text use try_push_wire_string.
size_t push_wire_string(std::vector<uint8_t>& out, std::string_view s, bool unicode,
                        bool terminate);
// As push_wire_string; false (and `out` unchanged) when `s` cannot be
// converted. `appended` (optional) receives the bytes appended.
bool try_push_wire_string(std::vector<uint8_t>& out, std::string_view s, bool unicode,
                          bool terminate, size_t* appended = nullptr);
// Read a wire string of at most `len` bytes at p (up to its zero, if any)
// into UTF-8; never reads past p + len. `consumed` (optional) receives the
// bytes used, zero included: up to and including the terminator when one
// lies within len, else all of len (in UCS-2 all whole 16-bit units, so an
// odd trailing byte is not used). Units or bytes that do not convert (an
// unpaired surrogate) come out as U+FFFD, never as a wildcard.
std::string pull_wire_string(const uint8_t* p, size_t len, bool unicode, size_t* consumed = nullptr);

// Upper-case a UTF-8 text the way names are compared on the wire: through
// the library's case tables (case_tables.h), code point by code point.
std::string strupper_unix(std::string_view s);
