#include "smbcli/charset.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>

#include "smbcli/case_tables.h"

namespace {

constexpr int n_sets = 3;

const char* iconv_name(charset_t c) {
    switch (c) {
    case charset_t::CH_UNIX: return "UTF-8";
    case charset_t::CH_UTF16LE: return "UTF-16LE";
    case charset_t::CH_DOS: return "CP850";
    }
    return "UTF-8";
}

// An iconv descriptor is not safe to share between threads: every thread
// keeps its own, opened on first use and closed when the thread ends.
struct iconv_cache {
    iconv_t cd[n_sets][n_sets];
    bool tried[n_sets][n_sets] = {};

    iconv_cache() {
        for (auto& row : cd)
            for (auto& d : row) d = reinterpret_cast<iconv_t>(-1);
    }
    ~iconv_cache() {
        for (auto& row : cd)
            for (auto& d : row)
                if (d != reinterpret_cast<iconv_t>(-1)) iconv_close(d);
    }
    iconv_cache(const iconv_cache&) = delete;
    iconv_cache& operator=(const iconv_cache&) = delete;

    // The descriptor from -> to, reset to its initial state; null when iconv
    // has no such conversion.
    iconv_t* get(charset_t from, charset_t to) {
        int f = static_cast<int>(from), t = static_cast<int>(to);
        if (!tried[f][t]) {
            tried[f][t] = true;
            cd[f][t] = iconv_open(iconv_name(to), iconv_name(from));
        }
        if (cd[f][t] == reinterpret_cast<iconv_t>(-1)) return nullptr;
        iconv(cd[f][t], nullptr, nullptr, nullptr, nullptr);
        return &cd[f][t];
    }
};

iconv_cache& cache() {
    thread_local iconv_cache c;
    return c;
}

// Convert as much as iconv can. On an invalid sequence, `lenient` puts
// U+FFFD (or '_' when the target lacks it) in its place and skips `unit`
// bytes of input; otherwise the conversion stops there. Returns false when
// the text did not convert entirely.
bool run_iconv(charset_t from, charset_t to, std::string_view in, std::string& out, bool lenient,
               size_t unit) {
    out.clear();
    if (in.empty()) return true;
    iconv_t* cd = cache().get(from, to);
    if (!cd) return false;

    const char* replacement = nullptr;
    size_t replacement_len = 0;
    static const char utf8_repl[] = "\xEF\xBF\xBD";
    static const char utf16_repl[] = "\xFD\xFF";
    switch (to) {
    case charset_t::CH_UNIX: replacement = utf8_repl, replacement_len = 3; break;
    case charset_t::CH_UTF16LE: replacement = utf16_repl, replacement_len = 2; break;
    case charset_t::CH_DOS: replacement = "_", replacement_len = 1; break;
    }

    char* inp = const_cast<char*>(in.data());
    size_t inleft = in.size();
    char buf[1024];
    bool ok = true;
    while (inleft > 0) {
        char* outp = buf;
        size_t outleft = sizeof buf;
        size_t r = iconv(*cd, &inp, &inleft, &outp, &outleft);
        out.append(buf, static_cast<size_t>(outp - buf));
        if (r != static_cast<size_t>(-1)) continue;
        if (errno == E2BIG) continue;
        // EILSEQ (invalid or unconvertible) or EINVAL (incomplete at the end).
        ok = false;
        if (!lenient) return false;
        out.append(replacement, replacement_len);
        size_t skip = unit < inleft ? unit : inleft;
        inp += skip;
        inleft -= skip;
        iconv(*cd, nullptr, nullptr, nullptr, nullptr);
    }
    // Flush any shift state (none for these sets, but harmless).
    char* outp = buf;
    size_t outleft = sizeof buf;
    iconv(*cd, nullptr, nullptr, &outp, &outleft);
    out.append(buf, static_cast<size_t>(outp - buf));
    return ok;
}

}  // namespace

bool convert_string(charset_t from, charset_t to, std::string_view in, std::string& out) {
    return run_iconv(from, to, in, out, false, 1);
}

bool try_push_wire_string(std::vector<uint8_t>& out, std::string_view s, bool unicode,
                          bool terminate, size_t* appended) {
    if (appended) *appended = 0;
    std::string conv;
    if (!convert_string(charset_t::CH_UNIX, unicode ? charset_t::CH_UTF16LE : charset_t::CH_DOS,
                        s, conv))
        return false;
    size_t before = out.size();
    out.insert(out.end(), conv.begin(), conv.end());
    if (terminate) {
        out.push_back(0);
        if (unicode) out.push_back(0);
    }
    if (appended) *appended = out.size() - before;
    return true;
}

size_t push_wire_string(std::vector<uint8_t>& out, std::string_view s, bool unicode,
                        bool terminate) {
    size_t n = 0;
    try_push_wire_string(out, s, unicode, terminate, &n);
    return n;
}

std::string pull_wire_string(const uint8_t* p, size_t len, bool unicode, size_t* consumed) {
    if (consumed) *consumed = 0;
    if (!p || len == 0) return {};
    size_t text_len;  // bytes of the text itself
    size_t used;      // bytes used, terminator included
    if (unicode) {
        size_t units = len / 2;  // a trailing odd byte is no unit
        size_t i = 0;
        while (i < units && (p[2 * i] | p[2 * i + 1]) != 0) ++i;
        text_len = 2 * i;
        used = i < units ? text_len + 2 : text_len;
    } else {
        const void* z = std::memchr(p, 0, len);
        text_len = z ? static_cast<size_t>(static_cast<const uint8_t*>(z) - p) : len;
        used = z ? text_len + 1 : len;
    }
    if (consumed) *consumed = used;
    std::string out;
    run_iconv(unicode ? charset_t::CH_UTF16LE : charset_t::CH_DOS, charset_t::CH_UNIX,
              std::string_view(reinterpret_cast<const char*>(p), text_len), out, true,
              unicode ? 2 : 1);
    return out;
}

std::string strupper_unix(std::string_view s) { return strupper_w(s); }
