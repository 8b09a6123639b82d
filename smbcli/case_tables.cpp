/*
 * Keeps one 65536-entry map for each case direction and applies them to UTF-8 text. Both maps sit
 * in a single static object that starts with built-in pairs and is overwritten without a lock when
 * table files are loaded, so loading has to come before other threads look anything up.
 * Upper-casing decodes one sequence at a time, maps its code point and encodes it again;
 * comparison upper-cases both texts and compares the bytes.
 */
#include "smbcli/case_tables.h"
#include "smbcli/names.h"

#include <array>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr size_t table_entries = 65536;
constexpr size_t table_bytes = table_entries * 2;

using case_table = std::array<uint16_t, table_entries>;

// Plain mapping: ASCII, Latin-1 and the Latin Extended-A pairs, so that
// every letter of the DOS code page has its partner.
void plain_tables(case_table& up, case_table& low) {
    // Each code point starts as its own partner, so whatever gets no pair below maps to itself.
    for (size_t i = 0; i < table_entries; ++i) {
        up[i] = static_cast<uint16_t>(i);
        low[i] = static_cast<uint16_t>(i);
    }
    auto pair = [&](uint16_t u, uint16_t l) {
        up[l] = u;
        low[u] = l;
    };
    for (uint16_t c = 'a'; c <= 'z'; ++c) pair(static_cast<uint16_t>(c - 0x20), c);
    // The sign at 0xF7 would otherwise be paired with the multiplication sign at 0xD7. Sharp s,
    // 0xDF, lies outside the range and keeps mapping to itself.
    for (uint16_t c = 0xE0; c <= 0xFE; ++c) {
        if (c == 0xF7) continue;  // division sign
        pair(static_cast<uint16_t>(c - 0x20), c);
    }
    pair(0x178, 0xFF);  // y with diaeresis
    // Here the capital is the even code and its small letter the next one. From 0x139 to 0x148,
    // and again from 0x179, the capital is the odd code, hence the separate loops below.
    for (uint16_t c = 0x100; c < 0x178; c += 2) {
        if (c == 0x130 || c == 0x138) continue;  // dotted I, kra: no plain pair
        if (c >= 0x139 && c < 0x149) continue;
        pair(c, static_cast<uint16_t>(c + 1));
    }
    for (uint16_t c = 0x139; c < 0x149; c += 2) pair(c, static_cast<uint16_t>(c + 1));
    for (uint16_t c = 0x179; c < 0x17F; c += 2) pair(c, static_cast<uint16_t>(c + 1));
    up[0x131] = 'I';  // dotless i
    low[0x130] = 'i';
}

struct tables {
    case_table up;
    case_table low;
    tables() { plain_tables(up, low); }
};

tables& the_tables() {
    static tables t;  // built on first use; thread-safe initialisation
    return t;
}

// The size is checked before the first entry is stored, so a failed read leaves out as the caller
// filled it.
bool read_table(const std::string& path, case_table& out) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!f) return false;
    // The extra byte reveals a file that is too long: fread then returns more than table_bytes.
    std::vector<unsigned char> buf(table_bytes + 1);
    size_t n = std::fread(buf.data(), 1, buf.size(), f.get());
    if (n != table_bytes) return false;  // short, or longer than a table
    for (size_t i = 0; i < table_entries; ++i)
        out[i] = static_cast<uint16_t>(buf[2 * i] | (buf[2 * i + 1] << 8));
    return true;
}

}  // namespace

// Both maps are first filled with the plain pairs in local copies, so a file that fails leaves
// those and not entries from an earlier load. One direction can come from its file while the other
// stays plain.
bool load_case_tables_from(const std::string& dir) {
    tables& t = the_tables();
    case_table up, low;
    plain_tables(up, low);
    bool got_up = read_table(dir + "/upcase.dat", up);
    bool got_low = read_table(dir + "/lowcase.dat", low);
    t.up = up;
    t.low = low;
    return got_up && got_low;
}

// A 16-bit index cannot leave the 65536 entries, so no range check is needed.
uint16_t toupper_w(uint16_t c) { return the_tables().up[c]; }
uint16_t tolower_w(uint16_t c) { return the_tables().low[c]; }

size_t utf8_decode(std::string_view s, size_t i, uint32_t* cp, bool* valid) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c0 = b(i);
    *valid = false;
    *cp = c0;
    if (c0 < 0x80) {
        *valid = true;
        return 1;
    }
    size_t len;
    uint32_t v, min;
    // The lead byte gives the length, the first payload bits and the smallest value that needs
    // this length. E2 82 AC starts with v = 2 and ends as 0x20AC.
    if ((c0 & 0xE0) == 0xC0) {
        len = 2, v = c0 & 0x1F, min = 0x80;
    } else if ((c0 & 0xF0) == 0xE0) {
        len = 3, v = c0 & 0x0F, min = 0x800;
    } else if ((c0 & 0xF8) == 0xF0) {
        len = 4, v = c0 & 0x07, min = 0x10000;
    } else {
        return 1;
    }
    if (s.size() - i < len) return 1;
    for (size_t k = 1; k < len; ++k) {
        unsigned char ck = b(i + k);
        if ((ck & 0xC0) != 0x80) return 1;
        v = (v << 6) | (ck & 0x3F);
    }
    // The minimum refuses overlong forms: C0 80 decodes to 0, below 0x80. Four bytes can carry up
    // to 0x1FFFFF, hence the upper limit.
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 1;
    *cp = v;
    *valid = true;
    return len;
}

// Does no checking: the caller must pass a code point up to 0x10FFFF that is no surrogate, or the
// output is not valid UTF-8.
void utf8_append(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

namespace {

// Maps one code point; surrogates produced by a table are left alone.
uint32_t map_cp(uint32_t cp, bool upper) {
    // The tables cover 16 bits only; without this test the cast would cut the code point down to
    // an unrelated one.
    if (cp >= 0x10000) return cp;
    uint16_t m = upper ? toupper_w(static_cast<uint16_t>(cp)) : tolower_w(static_cast<uint16_t>(cp));
    if (m >= 0xD800 && m <= 0xDFFF) return cp;
    return m;
}

}  // namespace

std::string strupper_w(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        uint32_t cp;
        bool valid;
        size_t n = utf8_decode(s, i, &cp, &valid);
        if (valid)
            utf8_append(out, map_cp(cp, true));
        else
            out.append(s.substr(i, n));
        i += n;
    }
    return out;
}

bool strequal_w(std::string_view a, std::string_view b) {
    if (a == b) return true;
    return strupper_w(a) == strupper_w(b);
}

// The result is dropped: when a file cannot be taken, the plain pairs serve for that direction.
void load_case_tables() { load_case_tables_from(case_tables_dir); }
