/*
 * Converts names between UTF-8 and the single-byte code page 850, and builds nmb_name records from
 * them. Encoding upper-cases each character and then searches the table for its byte; decoding
 * indexes the same table directly. Encoding loses information, since lower case and characters
 * without a byte do not come back.
 */
#include <cstring>
#include <string>

#include "smbcli/case_tables.h"
#include "smbcli/cli_state.h"
#include "smbcli/names.h"

namespace {

// Code points of the DOS code page 850, bytes 0x80 to 0xFF.
constexpr uint16_t cp850_high[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0,
    0x00A9, 0x2563, 0x2551, 0x2557, 0x255D, 0x00A2, 0x00A5, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4,
    0x00F0, 0x00D0, 0x00CA, 0x00CB, 0x00C8, 0x0131, 0x00CD, 0x00CE,
    0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580,
    0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE,
    0x00DE, 0x00DA, 0x00DB, 0x00D9, 0x00FD, 0x00DD, 0x00AF, 0x00B4,
    0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8,
    0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,
};

// The CP850 byte of a code point; '_' when the code page has none.
unsigned char cp850_byte(uint32_t cp) {
    if (cp < 0x80) return static_cast<unsigned char>(cp);
    for (unsigned i = 0; i < 128; ++i)
        if (cp850_high[i] == cp) return static_cast<unsigned char>(0x80 + i);
    return '_';
}

// '_' is also the mark for "not found", which is unambiguous here because the real '_' is below
// 0x80 and passes the first test.
bool in_cp850(uint32_t cp) { return cp < 0x80 || cp850_byte(cp) != '_'; }

}  // namespace

// Every character, valid or not, adds exactly one byte, so max_bytes also limits the characters
// and the cut never splits one.
std::string netbios_name_dos(std::string_view utf8, size_t max_bytes) {
    std::string out;
    for (size_t i = 0; i < utf8.size() && out.size() < max_bytes;) {
        uint32_t cp;
        bool valid;
        i += utf8_decode(utf8, i, &cp, &valid);
        if (!valid) {
            out += '_';
            continue;
        }
        if (cp < 0x10000) {
            uint32_t up = toupper_w(static_cast<uint16_t>(cp));
            // For example, if U+00FF has the capital U+0178, which is not in the table, the small
            // letter stays and becomes byte 0x98 instead of '_'.
            if (in_cp850(up)) cp = up;  // keep the letter when its capital has no byte
        }
        out += static_cast<char>(cp850_byte(cp));
    }
    return out;
}

std::string netbios_dos_to_utf8(std::string_view dos) {
    std::string out;
    for (char ch : dos) {
        auto c = static_cast<unsigned char>(ch);
        utf8_append(out, c < 0x80 ? c : cp850_high[c - 0x80]);
    }
    return out;
}

// At most 15 bytes are copied and the rest of the field stays zero. The scope is emptied, so a
// caller that needs one sets it afterwards.
void make_nmb_name(nmb_name* n, const char* name, int type) {
    if (!n) return;
    std::memset(n->name, 0, sizeof n->name);
    std::string dos = netbios_name_dos(name ? name : "", 15);
    std::memcpy(n->name, dos.data(), dos.size());
    n->name_type = static_cast<uint8_t>(type);
    n->scope.clear();
}
