// Upper- and lower-case mapping of UCS-2 code points, loaded once by
// load_case_tables (names.h) and read-only afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Directory that holds upcase.dat and lowcase.dat.
inline constexpr const char* case_tables_dir = "/samba/lib";

// Load the tables from `dir`/upcase.dat and `dir`/lowcase.dat: 65536
// little-endian 16-bit entries each (131072 bytes exactly). A file that is
// missing, unreadable or of another size leaves the plain built-in table for
// its direction. Returns true when both files were taken. Not for use while
// other threads read the tables.
bool load_case_tables_from(const std::string& dir);

uint16_t toupper_w(uint16_t c);
uint16_t tolower_w(uint16_t c);

// Upper-case a UTF-8 text code point by code point through the tables.
// Invalid UTF-8 bytes are kept as they stand; code points beyond the BMP
// are not mapped.
std::string strupper_w(std::string_view utf8);

// Case-insensitive equality of two UTF-8 texts through the tables.
bool strequal_w(std::string_view a, std::string_view b);

// One UTF-8 sequence at s[i] (i < s.size()): its length in bytes (at least
// 1) and its code point; *valid false for a malformed, overlong or
// surrogate sequence, whose first byte then counts as one byte.
size_t utf8_decode(std::string_view s, size_t i, uint32_t* cp, bool* valid);
void utf8_append(std::string& out, uint32_t cp);
