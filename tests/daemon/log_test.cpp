/*
 * Covers the daemon's log from the single header line up to several threads writing at once.
 * Formatting is tested directly through log_format_header and log_format; the other tests write
 * through log_printf, log_header and log_text and read the file back. These share the global
 * level, file name and lock that the fixture prepares, and tests that change the lock or a working
 * file name put it back. The last group checks that control characters in arguments cannot start a
 * new line.
 */
#include "daemon/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <thread>
#include <vector>

#include "fake_platform.h"

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

namespace {

// struct tm counts years from 1900 and months from 0, so June 2009 becomes 109 and 5. timegm
// ignores the TZ setting, which the header test changes while it runs.
time_t utc(int y, int mo, int d, int h, int mi, int s) {
    struct tm t {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return timegm(&t);
}

// The digits after the dot are whole hundredths of a second without a leading zero: 70000
// microseconds give 7 and print as ".7", 500000 give 50, and 9999 are cut down to 0. So ".5"
// stands for 50 milliseconds, not for half a second.
TEST(LogHeader, FormatForAFixedClockReading) {
    setenv("TZ", "UTC", 1);
    tzset();
    const time_t t = utc(2009, 6, 1, 8, 15, 42);
    struct Case {
        long usec;
        const char* text;
    };
    for (Case c : {Case{70000, "2009/06/01 08:15:42.7: 0 3: "},
                   Case{50000, "2009/06/01 08:15:42.5: 0 3: "},
                   Case{500000, "2009/06/01 08:15:42.50: 0 3: "},
                   Case{0, "2009/06/01 08:15:42.0: 0 3: "},
                   Case{9999, "2009/06/01 08:15:42.0: 0 3: "},
                   Case{999999, "2009/06/01 08:15:42.99: 0 3: "}}) {
        EXPECT_EQ(log_format_header(0, t, c.usec, 3), c.text);
    }
    EXPECT_EQ(log_format_header(8, utc(2026, 12, 31, 23, 59, 59), 120000, 41),
              "2026/12/31 23:59:59.12: 8 41: ");
    // EST5 lies five hours behind UTC, so 08:15:42 becomes 03:15:42. tzset is needed for the new
    // value to take effect.
    setenv("TZ", "EST5", 1);  // local time, not UTC
    tzset();
    EXPECT_EQ(log_format_header(1, t, 0, 1), "2009/06/01 03:15:42.0: 1 1: ");
}

using Log = fake::Fixture;

TEST_F(Log, MessagesAtOrBelowTheLevelAreAppended) {
    debuglevel = 1;
    log_printf(0, "zero %d\n", 5);
    log_printf(1, "one %s\n", "x");
    log_printf(2, "two\n");
    const std::string id = std::to_string(log_numeric_id());
    const std::string text = log();
    EXPECT_THAT(text, MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{1,2}: "
                                   "0 " + id + ": zero 5\n"
                                   "[0-9/ :]+\\.[0-9]{1,2}: 1 " + id + ": one x\n"));
    EXPECT_EQ(log_level_enabled(1), 1);
    EXPECT_EQ(log_level_enabled(2), 0);
    // A level below zero silences even messages of level 0, so the file must stay as it was.
    debuglevel = -10;  // quiet
    log_printf(0, "quiet\n");
    EXPECT_EQ(log(), text);
    EXPECT_EQ(log_level_enabled(0), 0);
}

// A zero handle means the lock has not been made yet; messages are then dropped and the functions
// answer 0.
TEST_F(Log, NothingIsWrittenBeforeTheLockExists) {
    HMTX saved = log_mutex;
    log_mutex = 0;
    log_printf(0, "early\n");
    EXPECT_EQ(log_header(0, "f", "g", 1), 0);
    EXPECT_EQ(log_text("t\n"), 0);
    log_mutex = saved;
    EXPECT_EQ(log(), "");
}

// Removing the file between two messages shows that it is opened by name for each message: the
// second one creates a new file, and a path that cannot be opened costs only that message.
TEST_F(Log, AMissingFileIsCreatedAgainAndAnUnopenableOneLosesTheMessage) {
    log_printf(0, "first\n");
    ASSERT_EQ(unlink(logfile.c_str()), 0);
    log_printf(0, "second\n");
    EXPECT_THAT(log(), HasSubstr("second\n"));
    EXPECT_THAT(log(), ::testing::Not(HasSubstr("first")));
    const std::string good = logfile;
    logfile = dir + "/no/such/dir/log";
    log_printf(0, "lost\n");
    logfile = good;
    log_printf(0, "third\n");
    EXPECT_THAT(log(), ::testing::Not(HasSubstr("lost")));
    EXPECT_THAT(log(), HasSubstr("third\n"));
}

// log_header answers 1 when its level is enabled, and leaves the line open so that log_text
// continues it. The header at level 2 is above the fixture's level 1, so it answers 0 and writes
// nothing.
TEST_F(Log, HeaderWithSourcePositionAndPlainText) {
    EXPECT_EQ(log_header(1, "file.c", "func", 42), 1);
    EXPECT_EQ(log_text("text %d\n", 7), 0);
    EXPECT_EQ(log_header(2, "file.c", "func", 43), 0);
    EXPECT_THAT(log(), MatchesRegex("[0-9/ :]+\\.[0-9]{1,2}: 1 [0-9]+: file.c:func\\(42\\) :text 7\n"));
}

// Eight threads write 50 lines each. A line broken up by another thread fails the full match, and
// a lost one makes the count differ from 400.
TEST_F(Log, ThreadsDoNotSplitEachOthersLines) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) log_printf(0, "thread %d line %d\n", t, i);
        });
    for (auto& th : threads) th.join();
    std::istringstream in(log());
    std::string line;
    int lines = 0;
    const std::regex shape("[0-9/ :]+\\.[0-9]{1,2}: 0 [0-9]+: thread [0-7] line [0-9]+");
    while (std::getline(in, line)) {
        EXPECT_TRUE(std::regex_match(line, shape)) << line;
        ++lines;
    }
    EXPECT_EQ(lines, 400);
}

// Texts among the arguments come from peers: their control characters are
// escaped, everything else (the format's own line ends and tabs, numbers,
// bytes above 0x7F) is written as printf writes it.
TEST(LogFormat, ControlCharactersOfTextArgumentsAreEscaped) {
    struct Case {
        const char* what;
        std::string got, want;
    };
    std::string all_controls;
    // Starts at 1 because a zero byte would end the C string passed to %s.
    for (int c = 1; c < 0x20; ++c) all_controls += static_cast<char>(c);
    all_controls += '\x7f';
    std::string want_controls;
    for (int c = 1; c < 0x20; ++c) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", c);
        want_controls += hex;
    }
    want_controls += "\\x7f";
    const std::string long_text = std::string(300, 'a') + "\n" + std::string(300, 'b');
    // Width and precision apply to the raw text, and escaping comes after. "%-5s" pads the three
    // characters of "a\tb" with two blanks before the tab grows to four characters, and "%.2s"
    // keeps "c" and the newline, not a piece of an escape.
    const Case cases[] = {
        {"forged line", log_format("Connecting to \\\\%s:%s\n", "bob\n2009/06/01 08:15:42.7: 1 3: forged", "pw"),
         "Connecting to \\\\bob\\x0a2009/06/01 08:15:42.7: 1 3: forged:pw\n"},
        {"every control", log_format("<%s>", all_controls.c_str()), "<" + want_controls + ">"},
        {"high bytes stay", log_format("<%s>", "caf\xc3\xa9 \xff"), "<caf\xc3\xa9 \xff>"},
        {"format's own", log_format("\n\t\t%d blocks of size %d. %s\n", 7, 512, "x\ty"),
         "\n\t\t7 blocks of size 512. x\\x09y\n"},
        {"char argument", log_format("[%c][%c]", 'A', '\r'), "[A][\\x0d]"},
        {"width and precision", log_format("[%-5s][%.2s][%*s][%.*s]", "a\tb", "c\nd", 4, "e", 1, "\x1bz"),
         "[a\\x09b  ][c\\x0a][   e][\\x1b]"},
        {"long text", log_format("%s", long_text.c_str()),
         std::string(300, 'a') + "\\x0a" + std::string(300, 'b')},
        {"percent", log_format("100%% %s", "done"), "100% done"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// The expected text comes from snprintf with the same format and arguments, so the platform's own
// rendering of %p and the like is what counts. The address of `want` serves merely as some pointer
// value.
TEST(LogFormat, NumbersAreWrittenAsPrintfWritesThem) {
    char want[256];
    std::snprintf(want, sizeof want, "%d %u %08x %x %lu %lld %02x %04x %5.1f %-4d| %+d %ld %zu %p",
                  -42, 42u, 0xbeefu, 0u, 123456789ul, -9000000000ll, 7u, 0xabu, 3.25, 9, 5,
                  -7l, size_t{11}, static_cast<void*>(want));
    EXPECT_EQ(log_format("%d %u %08x %x %lu %lld %02x %04x %5.1f %-4d| %+d %ld %zu %p", -42, 42u,
                         0xbeefu, 0u, 123456789ul, -9000000000ll, 7u, 0xabu, 3.25, 9, 5, -7l,
                         size_t{11}, static_cast<void*>(want)),
              want);
}

// With every descriptor of the process taken, a message still reaches the
// log file through the reserve, and the reserve is taken again after it.
TEST_F(Log, TheReserveKeepsTheLogWorkingWithoutFreeDescriptors) {
    log_keep_spare_descriptor();
    // One message first: UBSan's checks of the calls inside log_printf need
    // a descriptor of their own the first time they see a type.
    log_printf(0, "before\n");
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit low = saved;
    // A low limit lets the loop below use up the descriptors quickly. Only the soft limit changes,
    // so it can be raised to the saved value again.
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> taken;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
    // Saved at once, because the logging and closing that follow may overwrite errno.
    const int err = errno;
    log_printf(0, "first while full\n");
    // The second message is what proves the reserve was taken again: if the first had used it up
    // for good, this one could not open the file.
    log_printf(0, "second while full\n");
    const bool still_full = ::open("/dev/null", O_RDONLY | O_CLOEXEC) < 0;
    // Descriptors and limit are given back before the checks, since log() needs a free descriptor
    // to read the file.
    for (int fd : taken) ::close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(err, EMFILE);
    EXPECT_TRUE(still_full) << "the reserve is held again after each message";
    EXPECT_THAT(log(), HasSubstr("first while full\n"));
    EXPECT_THAT(log(), HasSubstr("second while full\n"));
}

TEST_F(Log, APeerTextWithANewlineStaysOnItsLine) {
    log_printf(1, "Connecting to %s\n", "x\n2009/06/01 08:15:42.7: 0 3: forged");
    log_text("%s\n", "y\rz");
    const std::string text = log();
    // Two line ends are expected, one from each format string; the newline inside the argument
    // must not add a third.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
    EXPECT_THAT(text, HasSubstr(": Connecting to x\\x0a2009/06/01 08:15:42.7: 0 3: forged\n"));
    EXPECT_THAT(text, HasSubstr("y\\x0dz\n"));
}

}  // namespace
