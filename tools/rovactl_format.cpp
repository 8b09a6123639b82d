/*
 * Turns the numbers, records and byte buffers of a remote OS/2 file service into terminal text,
 * and builds and parses the extended-attribute lists exchanged with it. The functions keep no
 * state between calls and do no input or output; results come back as strings, or through the
 * caller's vector when encoding. A listing flows from raw records through filtering and sorting
 * into rows of strings, which the table formatter then measures and pads. The attribute list
 * encoder and decoder share one layout: a total size, then entries made of a small header, a name
 * with its zero, and the value.
 */
#include "tools/rovactl_format.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <strings.h>

namespace rovactl {

namespace {

struct named_code {
    uint32_t rc;
    const char* name;
};

// The codes the daemon answers with: those of its errno map and of the
// protocol itself.
constexpr named_code os2_errors[] = {
    {0, "NO_ERROR"},
    {1, "ERROR_INVALID_FUNCTION"},
    {2, "ERROR_FILE_NOT_FOUND"},
    {3, "ERROR_PATH_NOT_FOUND"},
    {4, "ERROR_TOO_MANY_OPEN_FILES"},
    {5, "ERROR_ACCESS_DENIED"},
    {6, "ERROR_INVALID_HANDLE"},
    {8, "ERROR_NOT_ENOUGH_MEMORY"},
    {9, "ERROR_INVALID_BLOCK"},
    {11, "ERROR_BAD_FORMAT"},
    {13, "ERROR_INVALID_DATA"},
    {17, "ERROR_NOT_SAME_DEVICE"},
    {19, "ERROR_WRITE_PROTECT"},
    {20, "ERROR_BAD_UNIT"},
    {25, "ERROR_SEEK"},
    {30, "ERROR_READ_FAULT"},
    {32, "ERROR_SHARING_VIOLATION"},
    {33, "ERROR_LOCK_VIOLATION"},
    {51, "ERROR_REM_NOT_LIST"},
    {53, "ERROR_BAD_NETPATH"},
    {54, "ERROR_NETWORK_BUSY"},
    {65, "ERROR_NETWORK_ACCESS_DENIED"},
    {80, "ERROR_FILE_EXISTS"},
    {87, "ERROR_INVALID_PARAMETER"},
    {95, "ERROR_INTERRUPT"},
    {109, "ERROR_BROKEN_PIPE"},
    {111, "ERROR_BUFFER_OVERFLOW"},
    {112, "ERROR_DISK_FULL"},
    {121, "ERROR_SEM_TIMEOUT"},
    {124, "ERROR_INVALID_LEVEL"},
    {126, "ERROR_MOD_NOT_FOUND"},
    {142, "ERROR_BUSY_DRIVE"},
    {145, "ERROR_DIR_NOT_EMPTY"},
    {158, "ERROR_NOT_LOCKED"},
    {170, "ERROR_BUSY"},
    {184, "ERROR_NO_CHILD_PROCESS"},
    {193, "ERROR_BAD_EXE_FORMAT"},
    {206, "ERROR_FILENAME_EXCED_RANGE"},
    {231, "ERROR_PIPE_BUSY"},
    {232, "ERROR_NO_DATA"},
    {233, "ERROR_PIPE_NOT_CONNECTED"},
    {234, "ERROR_MORE_DATA"},
    {267, "ERROR_DIRECTORY"},
    {288, "ERROR_NOT_OWNER"},
    {487, "ERROR_INVALID_ADDRESS"},
    {640, "ERROR_TIMEOUT"},
};

// The daemon answers an errno value it has no OS/2 code for with 40000
// plus the value.
constexpr uint32_t unmapped_errno_base = 40000;

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char can hold for bytes above 0x7F.
std::string lower(const std::string& s) {
    std::string out = s;
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool is_dot_entry(const std::string& name) { return name == "." || name == ".."; }

}  // namespace

// Scans the table in order and returns a pointer to a string literal, so the caller never frees
// it.
const char* os2_error_name(uint32_t rc) {
    for (const auto& e : os2_errors)
        if (e.rc == rc) return e.name;
    return nullptr;
}

std::string rc_text(uint32_t rc) {
    std::string out = "rc " + std::to_string(rc);
    if (const char* name = os2_error_name(rc)) return out + " " + name;
    // Accepts 40001 to 44095, that is errno values 1 to 4095. The first comparison must come
    // first, because the subtraction is unsigned and would wrap for smaller codes.
    if (rc > unmapped_errno_base && rc - unmapped_errno_base < 4096) {
        int value = static_cast<int>(rc - unmapped_errno_base);
        out += " (errno " + std::to_string(value);
        // strerrorname_np is a GNU extension that returns null for an unknown value; the number
        // then stands alone inside the parentheses.
        if (const char* name = strerrorname_np(value)) out += std::string(" ") + name;
        out += ")";
    }
    return out;
}

// Each table row yields exactly one character, so the result always has five and columns line up.
// For example, 0x21 gives "R---A"; bits outside the table are ignored.
std::string attr_letters(uint32_t attr) {
    static const struct {
        uint32_t bit;
        char letter;
    } bits[] = {{0x01, 'R'}, {0x02, 'H'}, {0x04, 'S'}, {0x10, 'D'}, {0x20, 'A'}};
    std::string out;
    for (const auto& b : bits) out += (attr & b.bit) ? b.letter : '-';
    return out;
}

std::string format_time(uint32_t local_seconds) {
    if (local_seconds == 0) return "-";
    // The record already holds the local clock reading, so it is broken
    // down without a zone.
    time_t t = static_cast<time_t>(local_seconds);
    struct tm tm {};
    if (gmtime_r(&t, &tm) == nullptr) return "?";
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

std::string format_bytes(uint64_t bytes) {
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024) return std::to_string(bytes) + " B";
    double v = static_cast<double>(bytes) / 1024.0;
    size_t u = 0;
    // Divides until the value drops below 1024 or the last unit is reached. 1536 bytes is 1.5
    // after the first division and stays "1.5 KiB"; 3145728 starts as 3072.0, is divided once more
    // and becomes "3.0 MiB".
    while (v >= 1024.0 && u + 1 < sizeof units / sizeof units[0]) {
        v /= 1024.0;
        ++u;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
    return buf;
}

std::string progress_text(uint64_t done, uint64_t total, double seconds) {
    std::string out = format_bytes(done);
    if (total > 0) {
        out += " of " + format_bytes(total);
        // Integer division rounds down, so 999 of 1000 shows 99% and 100% appears only once done
        // has reached total. A count that goes past total stays at 100%.
        uint64_t pct = done >= total ? 100 : done * 100 / total;
        out += " (" + std::to_string(pct) + "%)";
    }
    // The rate is the average over the whole time given, not a momentary speed. With zero seconds
    // it is left out, which also avoids dividing by zero.
    if (seconds > 0) {
        out += ", " + format_bytes(static_cast<uint64_t>(static_cast<double>(done) / seconds)) + "/s";
    }
    return out;
}

// Works in two passes, since no cell can be padded until every row has been measured.
std::string format_table(const std::vector<std::vector<std::string>>& rows,
                         const std::vector<bool>& right_align) {
    std::vector<size_t> width;
    for (const auto& row : rows) {
        // Rows may differ in length: the width list grows to the longest one, and a shorter row
        // simply ends early.
        if (row.size() > width.size()) width.resize(row.size(), 0);
        for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
    }
    std::string out;
    for (const auto& row : rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            if (i > 0) line += "  ";
            // Columns beyond the end of right_align are left-aligned, so an empty vector aligns
            // everything left.
            const bool right = i < right_align.size() && right_align[i];
            const std::string pad(width[i] - row[i].size(), ' ');
            // The last column needs no padding on its right.
            line += right ? pad + row[i] : (i + 1 < row.size() ? row[i] + pad : row[i]);
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out += line + "\n";
    }
    return out;
}

// Taking the entries by value gives this function its own copy, which must stay unchanged while
// the rows point into it.
std::string listing_table(std::vector<remote_fileinfo> entries, listing_kind kind,
                          const std::string& heading) {
    struct row_source {
        std::string name;
        const remote_fileinfo* info;
    };
    std::vector<row_source> shown;
    for (const auto& e : entries) {
        std::string name = field_text(e.name);
        if (is_dot_entry(name)) continue;
        // Keeps a pointer into entries, so sorting moves only the name and the pointer, not the
        // record.
        shown.push_back({name, &e});
    }
    // Checked after the dot entries are dropped, so a directory holding only those gives an empty
    // string rather than a lone header.
    if (shown.empty()) return {};
    if (kind != listing_kind::jobs) {
        // The stable sort keeps names that differ only in case, such as "Readme" and "README", in
        // the order they arrived.
        std::stable_sort(shown.begin(), shown.end(), [](const row_source& a, const row_source& b) {
            return lower(a.name) < lower(b.name);
        });
    }

    std::vector<std::vector<std::string>> rows;
    std::vector<bool> right;
    switch (kind) {
        case listing_kind::files:
            rows.push_back({"NAME", "SIZE", "ATTR", "MODIFIED"});
            for (const auto& s : shown)
                rows.push_back({s.name, std::to_string(s.info->size), attr_letters(s.info->attr),
                                format_time(s.info->mtime)});
            right = {false, true, false, false};
            break;
        case listing_kind::names:
            rows.push_back({heading});
            for (const auto& s : shown) rows.push_back({s.name});
            break;
        case listing_kind::jobs:
            rows.push_back({"DOCUMENT", "SIZE", "SUBMITTED"});
            for (const auto& s : shown)
                rows.push_back({s.name, std::to_string(s.info->size), format_time(s.info->mtime)});
            right = {false, true, false};
            break;
    }
    return format_table(rows, right);
}

// On false, out is left untouched. The limits follow from the layout: the name length is stored in
// one byte and the value length in two.
bool encode_fealist(const std::string& name, const std::string& value, std::vector<uint8_t>* out) {
    if (name.empty() || name.size() > 255 || name.find('\0') != std::string::npos ||
        value.size() > 65535)
        return false;
    const uint32_t cb_list = static_cast<uint32_t>(sizeof(FEALIST) + sizeof(FEA) + name.size() + 1 +
                                                   value.size());
    // Filling with zeros also supplies the zero after the name, which is skipped below and never
    // written.
    out->assign(cb_list, 0);
    uint8_t* p = out->data();
    store_le<uint32_t>(p, cb_list);
    p += sizeof(FEALIST);
    p[0] = 0;  // fEA
    p[1] = static_cast<uint8_t>(name.size());
    store_le<uint16_t>(p + 2, static_cast<uint16_t>(value.size()));
    p += sizeof(FEA);
    std::memcpy(p, name.data(), name.size());
    p += name.size() + 1;  // and its zero
    if (!value.empty()) std::memcpy(p, value.data(), value.size());
    return true;
}

fealist_view decode_fealist(const uint8_t* buf, size_t size) {
    fealist_view v;
    if (buf == nullptr || size < sizeof(FEALIST)) {
        v.malformed = true;
        return v;
    }
    v.cb_list = load_le<uint32_t>(buf);
    v.truncated = v.cb_list > size;
    if (v.cb_list < sizeof(FEALIST)) {
        v.malformed = true;
        return v;
    }
    // Parsing stops at the smaller of the declared and actual sizes: a declared 300 in a 100-byte
    // buffer ends at 100.
    const size_t end = std::min<size_t>(v.cb_list, size);
    size_t pos = sizeof(FEALIST);
    while (pos < end) {
        if (end - pos < sizeof(FEA)) {
            // A partial header is expected when the buffer cut the list short, but an error in a
            // list that claims to be complete.
            v.malformed = !v.truncated;
            break;
        }
        const uint8_t cb_name = buf[pos + 1];
        const uint16_t cb_value = load_le<uint16_t>(buf + pos + 2);
        // A list cut short leaves the bytes behind its last written entry
        // as they were; the caller clears the buffer first, so a nameless
        // entry there is the end of what was written.
        if (v.truncated && cb_name == 0) break;
        // A 5-byte name with a 3-byte value takes the header plus 9 bytes, counting the zero. The
        // sum is never zero, so the loop always advances.
        const size_t entry = sizeof(FEA) + size_t{cb_name} + 1 + cb_value;
        if (entry > end - pos) {
            // The rest of the list did not fit the buffer: the leading
            // entries are all there is. Within a complete list the entry
            // runs past its own end.
            v.malformed = !v.truncated;
            // Entries already collected are kept, even when the list is marked malformed.
            break;
        }
        const char* name = reinterpret_cast<const char*>(buf + pos + sizeof(FEA));
        ea e;
        // Lengths come from the header, so a value may contain zero bytes.
        e.name.assign(name, cb_name);
        e.value.assign(name + cb_name + 1, cb_value);
        v.entries.push_back(std::move(e));
        pos += entry;
    }
    return v;
}

// One byte outside 0x20 to 0x7E, even a tab or newline, switches the whole value to hex: the bytes
// 0x41 0x0A become "0x410a". An empty value is returned as an empty string.
std::string printable_value(const std::string& value) {
    bool text = true;
    for (unsigned char c : value) text = text && c >= 0x20 && c < 0x7F;
    if (text) return value;
    static const char hex[] = "0123456789abcdef";
    std::string out = "0x";
    for (unsigned char c : value) {
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
    return out;
}

}  // namespace rovactl
