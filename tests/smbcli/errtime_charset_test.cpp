/*
 * Checks string conversion between UTF-8, UTF-16LE and CP850 at two levels. convert_string changes
 * whole buffers and is tested in both directions and on input it must refuse. The push and pull
 * functions build on wire form: push appends a string with an optional terminator, pull reads one
 * back within a length limit and reports the bytes it used. The two levels treat bad input
 * differently: conversion and push fail, while pull puts a replacement character in its place. The
 * tables hold input and expected bytes, and the last test runs push and pull from several threads
 * at once.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "smbcli/charset.h"

namespace {

using bytes = std::vector<uint8_t>;

std::string as_string(const bytes& b) { return std::string(b.begin(), b.end()); }
bytes as_bytes(const std::string& s) { return bytes(s.begin(), s.end()); }

struct round_trip_case {
    const char* what;
    std::string utf8;
    charset_t wire;
    bytes encoded;
};

// The pair is worked out from U+1F600: less 0x10000 it is 0xF600, whose upper ten bits 0x3D give
// D83D and lower ten bits 0x200 give DE00. Each is stored low byte first.
const round_trip_case round_trips[] = {
    {"ascii to ucs-2", "AB z", charset_t::CH_UTF16LE, {'A', 0, 'B', 0, ' ', 0, 'z', 0}},
    {"umlauts to ucs-2", "\xC3\xA4\xC3\x9F", charset_t::CH_UTF16LE, {0xE4, 0, 0xDF, 0}},
    {"euro to ucs-2", "\xE2\x82\xAC", charset_t::CH_UTF16LE, {0xAC, 0x20}},
    {"beyond the BMP to a surrogate pair", "\xF0\x9F\x98\x80", charset_t::CH_UTF16LE,
     {0x3D, 0xD8, 0x00, 0xDE}},
    {"ascii to cp850", "Readme.TXT", charset_t::CH_DOS, as_bytes("Readme.TXT")},
    {"umlauts to cp850", "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F\xC3\x84", charset_t::CH_DOS,
     {0x84, 0x94, 0x81, 0xE1, 0x8E}},
    {"empty", "", charset_t::CH_DOS, {}},
};

TEST(ErrtimeCharset, RoundTrips) {
    for (const auto& c : round_trips) {
        std::string wire;
        ASSERT_TRUE(convert_string(charset_t::CH_UNIX, c.wire, c.utf8, wire)) << c.what;
        EXPECT_EQ(as_bytes(wire), c.encoded) << c.what;
        std::string back;
        // Converts the produced bytes back, so a table entry must survive both directions.
        ASSERT_TRUE(convert_string(c.wire, charset_t::CH_UNIX, wire, back)) << c.what;
        EXPECT_EQ(back, c.utf8) << c.what;
    }
    // Between the two wire sets directly.
    std::string dos;
    ASSERT_TRUE(convert_string(charset_t::CH_UTF16LE, charset_t::CH_DOS,
                               as_string({0xE4, 0, 'x', 0}), dos));
    EXPECT_EQ(as_bytes(dos), (bytes{0x84, 'x'}));
}

TEST(ErrtimeCharset, UnconvertibleInputFails) {
    // converted_before is what the output holds after the failure: the characters ahead of the bad
    // one. Strings with zero bytes need an explicit length, or the literal would end at the first
    // zero.
    struct {
        const char* what;
        charset_t from, to;
        std::string in;
        std::string converted_before;
    } cases[] = {
        {"euro has no cp850 code", charset_t::CH_UNIX, charset_t::CH_DOS, "a\xE2\x82\xAC", "a"},
        {"cjk has no cp850 code", charset_t::CH_UNIX, charset_t::CH_DOS, "\xE4\xB8\xAD", ""},
        {"cut utf-8 sequence", charset_t::CH_UNIX, charset_t::CH_UTF16LE, "ab\xC3", std::string("a\0b\0", 4)},
        {"stray continuation byte", charset_t::CH_UNIX, charset_t::CH_UTF16LE, "\x80", ""},
        {"overlong slash", charset_t::CH_UNIX, charset_t::CH_UTF16LE, "\xC0\xAF", ""},
        {"encoded surrogate", charset_t::CH_UNIX, charset_t::CH_UTF16LE, "\xED\xA0\x80", ""},
        {"odd ucs-2 length", charset_t::CH_UTF16LE, charset_t::CH_UNIX, std::string("A\0B", 3),
         "A"},
        {"unpaired high surrogate", charset_t::CH_UTF16LE, charset_t::CH_UNIX,
         std::string("\x00\xD8", 2), ""},
        {"unpaired low surrogate", charset_t::CH_UTF16LE, charset_t::CH_UNIX,
         std::string("x\0\x00\xDC", 4), "x"},
    };
    for (const auto& c : cases) {
        // Old content must be replaced even when nothing could be converted.
        std::string out = "stale";
        EXPECT_FALSE(convert_string(c.from, c.to, c.in, out)) << c.what;
        EXPECT_EQ(out, c.converted_before) << c.what;
    }
}

TEST(ErrtimeCharset, PushAppendsWireFormWithTerminator) {
    bytes out{0x99};
    // The count covers the appended bytes only, not the 0x99 already there: two characters and the
    // terminator at two bytes each make 6.
    EXPECT_EQ(push_wire_string(out, "A\xC3\xA4", true, true), 6u);
    EXPECT_EQ(out, (bytes{0x99, 'A', 0, 0xE4, 0, 0, 0}));

    out.clear();
    EXPECT_EQ(push_wire_string(out, "A\xC3\xA4", true, false), 4u);
    EXPECT_EQ(out, (bytes{'A', 0, 0xE4, 0}));

    out.clear();
    // CP850 needs one byte per character and a one-byte terminator, so the same text takes 3.
    EXPECT_EQ(push_wire_string(out, "A\xC3\xA4", false, true), 3u);
    EXPECT_EQ(out, (bytes{'A', 0x84, 0}));

    out.clear();
    // An empty string still sends its terminator. The second push appends to the first, which
    // gives three zero bytes in total.
    EXPECT_EQ(push_wire_string(out, "", true, true), 2u);
    EXPECT_EQ(push_wire_string(out, "", false, true), 1u);
    EXPECT_EQ(out, (bytes{0, 0, 0}));
}

TEST(ErrtimeCharset, PushNeverSendsASubstituteName) {
    bytes out{1, 2};
    // The euro sign has no CP850 code. The x before it could be converted, but nothing may be
    // appended, so the buffer stays as it was.
    EXPECT_EQ(push_wire_string(out, "x\xE2\x82\xAC.txt", false, true), 0u);
    EXPECT_EQ(out, (bytes{1, 2}));
    size_t n = 99;
    // The return value separates failure from an empty string pushed without a terminator, which
    // also appends 0 bytes.
    EXPECT_FALSE(try_push_wire_string(out, "bad\xFF", true, true, &n));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(out, (bytes{1, 2}));
    EXPECT_TRUE(try_push_wire_string(out, "ok", true, true, &n));
    EXPECT_EQ(n, 6u);
}

// Pull from an exactly sized heap copy, so that a read past len is caught
// by the address sanitizer.
std::string pull(const bytes& b, size_t len, bool unicode, size_t* consumed) {
    // Allocates at least one byte, so an empty input still gets a real pointer; the null pointer
    // has its own check.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[b.size() ? b.size() : 1]);
    std::copy(b.begin(), b.end(), copy.get());
    return pull_wire_string(copy.get(), len, unicode, consumed);
}

// len is passed separately from the buffer size, so a case can stop the reader before the data
// ends. consumed includes the terminator when one was found.
struct pull_case {
    const char* what;
    bytes wire;
    size_t len;
    bool unicode;
    std::string text;
    size_t consumed;
};

// Terminators count only as a whole zero unit on a two-byte boundary: 00 01 is U+0100, not an end.
// An odd last byte is neither decoded nor consumed, so 5 bytes without a terminator use 4. An
// unpaired surrogate becomes U+FFFD, and reading goes on behind it.
const pull_case pull_cases[] = {
    {"ucs-2 with terminator and more behind", {'a', 0, 0xFC, 0, 0, 0, 'z', 0}, 8, true,
     "a\xC3\xBC", 6},
    {"ucs-2 without terminator", {'a', 0, 'b', 0}, 4, true, "ab", 4},
    {"ucs-2 odd length without terminator", {'a', 0, 'b', 0, 'c'}, 5, true, "ab", 4},
    {"ucs-2 odd length with terminator", {'a', 0, 0, 0, 'c'}, 5, true, "a", 4},
    {"ucs-2 one byte", {'a'}, 1, true, "", 0},
    {"ucs-2 zero high byte is no terminator", {0x00, 0x01, 0, 0}, 4, true, "\xC4\x80", 4},
    {"ucs-2 zero low byte is no terminator", {'A', 0, 0x00, 0x4E, 0, 0}, 6, true,
     "A\xE4\xB8\x80", 6},
    {"ucs-2 cut by len before the terminator", {'a', 0, 'b', 0, 0, 0}, 3, true, "a", 2},
    {"ucs-2 surrogate pair", {0x3D, 0xD8, 0x00, 0xDE, 0, 0}, 6, true, "\xF0\x9F\x98\x80", 6},
    {"ucs-2 unpaired surrogate", {'a', 0, 0x00, 0xD8, 'b', 0}, 6, true, "a\xEF\xBF\xBD" "b", 6},
    {"ucs-2 trailing high surrogate", {'a', 0, 0x00, 0xD8}, 4, true, "a\xEF\xBF\xBD", 4},
    {"ucs-2 empty string", {0, 0, 'x', 0}, 4, true, "", 2},
    {"cp850 with terminator", {'G', 'r', 0x81, 0xE1, 'e', 0, 'X'}, 7, false,
     "Gr\xC3\xBC\xC3\x9F" "e", 6},
    {"cp850 without terminator", {'a', 'b', 'c'}, 3, false, "abc", 3},
    {"cp850 cut by len", {'a', 'b', 'c', 0}, 2, false, "ab", 2},
    {"cp850 empty string", {0, 'a'}, 2, false, "", 1},
    {"nothing", {}, 0, true, "", 0},
};

TEST(ErrtimeCharset, PullHonoursBoundsAndTerminator) {
    for (const auto& c : pull_cases) {
        // Starts at a value that no case expects, so a count that was never written is noticed.
        size_t consumed = 12345;
        std::string text = pull(c.wire, c.len, c.unicode, &consumed);
        EXPECT_EQ(text, c.text) << c.what;
        EXPECT_EQ(consumed, c.consumed) << c.what;
        // The count is optional, and leaving it out must not change the text.
        EXPECT_EQ(pull(c.wire, c.len, c.unicode, nullptr), c.text) << c.what;
    }
    size_t consumed = 7;
    // A null source gives an empty string and no consumed bytes, whatever length is passed.
    EXPECT_EQ(pull_wire_string(nullptr, 10, true, &consumed), "");
    EXPECT_EQ(consumed, 0u);
}

TEST(ErrtimeCharset, PushThenPullGivesTheName) {
    // The literal is split before "ber" because b and e are hex digits and would otherwise be
    // taken into the escape.
    const std::string names[] = {"dir\\file.txt", "\xC3\x84rger \xC3\xBC" "ber \xC3\x9F",
                                 "\xE6\x97\xA5\xE6\x9C\xAC"};
    for (const std::string& n : names) {
        bytes wire;
        size_t pushed = push_wire_string(wire, n, true, true);
        ASSERT_GT(pushed, 0u);
        // The extra byte must not be consumed; the count has to equal what push reported.
        wire.push_back('J');  // what follows the string in a reply
        size_t consumed = 0;
        EXPECT_EQ(pull(wire, wire.size(), true, &consumed), n);
        EXPECT_EQ(consumed, pushed);
    }
}

TEST(ErrtimeCharset, StrupperUnix) {
    EXPECT_EQ(strupper_unix("readme.txt"), "README.TXT");
    EXPECT_EQ(strupper_unix("\xC3\xA4\xC3\xB6\xC3\xBC"), "\xC3\x84\xC3\x96\xC3\x9C");
    // Full uppercasing would give two letters, so the character is kept as it is.
    EXPECT_EQ(strupper_unix("\xC3\x9F"), "\xC3\x9F");  // sharp s has no single upper form
    EXPECT_EQ(strupper_unix("a\xFF" "b"), "A\xFF" "B");  // invalid bytes kept
    EXPECT_EQ(strupper_unix(""), "");
}

TEST(ErrtimeCharset, ConcurrentConversionsStayCorrect) {
    auto work = [](int seed, bool* ok) {
        for (int i = 0; i < 2000 && *ok; ++i) {
            // The u umlaut makes the conversion do real work, and the number differs for each
            // thread and round, so text mixed up between threads would be seen.
            std::string name = "f\xC3\xBC" + std::to_string(seed * 100000 + i);
            bytes wire;
            // Odd rounds use UTF-16LE and even ones CP850, so both conversions run side by side in
            // different threads.
            push_wire_string(wire, name, (i & 1) != 0, true);
            size_t consumed = 0;
            std::string back =
                pull_wire_string(wire.data(), wire.size(), (i & 1) != 0, &consumed);
            // Each thread writes only its own flag, so no lock is needed; a false flag also ends
            // its loop.
            if (back != name || consumed != wire.size()) *ok = false;
        }
    };
    constexpr int n = 8;
    bool ok[n];
    std::vector<std::thread> threads;
    for (int t = 0; t < n; ++t) {
        // Set before the thread starts, since the worker reads the flag in its loop condition.
        ok[t] = true;
        threads.emplace_back(work, t, &ok[t]);
    }
    // All threads must finish before the flags are read and before work and ok go out of scope.
    for (auto& th : threads) th.join();
    for (int t = 0; t < n; ++t) EXPECT_TRUE(ok[t]) << "thread " << t;
}

}  // namespace
