/*
 * Runs parse_options on small argument lists and checks the result, the options filled in and the
 * text produced for the user. The parse helper builds an argv with the program name in front. A
 * rejected list is expected to give one message for its first fault, followed by the usage line,
 * and an accepted one gives no text. Log files are really created during parsing, so the tests for
 * them work in a temporary directory or with a path that cannot exist.
 */
#include "daemon/options.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace {

const std::string usage_line =
    "Usage: rovad [-d/--debug <debuglevel>] [-q/--quiet] [-l/--logfile <logfile>] "
    "[-k/--kerberos]\n";

struct Parsed {
    bool ok;
    daemon_options opts;
    std::string out;
};

// argv holds pointers into `args`, which is taken by value and so stays alive until parsing is
// done. Options start at index 1, after the program name.
Parsed parse(std::vector<std::string> args) {
    std::vector<const char*> argv{"rovad"};
    for (auto& a : args) argv.push_back(a.c_str());
    Parsed p;
    p.ok = parse_options(static_cast<int>(argv.size()), argv.data(), &p.opts, &p.out);
    return p;
}

struct FaultCase {
    std::vector<std::string> args;
    std::string message;
};

// Reading a number stops at the first character that does not fit, so "7x" is 7, and a leading
// blank or plus sign is allowed. The value 10 is accepted but stored as 9, while 11 is refused in
// the Faults test.
TEST(Options, AcceptedDebugValues) {
    struct Case {
        const char* value;
        int32_t level;
    };
    for (Case c : {Case{"1", 1}, Case{"9", 9}, Case{"10", 9}, Case{"7x", 7}, Case{"+7", 7},
                   Case{" 3", 3}}) {
        Parsed p = parse({"-d", c.value});
        EXPECT_TRUE(p.ok) << c.value;
        EXPECT_EQ(p.opts.debuglevel, c.level) << c.value;
        EXPECT_EQ(p.out, "");
        EXPECT_EQ(parse({"--debug", c.value}).opts.debuglevel, c.level);
    }
}

// An option that needs a value takes the next argument whatever it looks like, so "-d -q"
// complains about the value -q. Names must match exactly, in case and in the number of dashes, and
// a value cannot be joined to its option. The twenty nines exceed the 64-bit range and must be
// refused, not wrapped.
TEST(Options, Faults) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"-d", "0"}, "Wrong value <0> for parameter <-d>\n"},
        {{"-d", "-1"}, "Wrong value <-1> for parameter <-d>\n"},
        {{"-d", "11"}, "Wrong value <11> for parameter <-d>\n"},
        {{"--debug", "abc"}, "Wrong value <abc> for parameter <--debug>\n"},
        {{"-d", "-q"}, "Wrong value <-q> for parameter <-d>\n"},
        {{"-d", "99999999999999999999"},
         "Wrong value <99999999999999999999> for parameter <-d>\n"},
        {{"-d"}, "Parameter missing after <-d>\n"},
        {{"-q", "--debug"}, "Parameter missing after <--debug>\n"},
        {{"-l"}, "Parameter missing after <-l>\n"},
        {{"--logfile"}, "Parameter missing after <--logfile>\n"},
        {{"-d5"}, "Unknown parameter <-d5>\n"},
        {{"--debug=5"}, "Unknown parameter <--debug=5>\n"},
        {{"-D", "5"}, "Unknown parameter <-D>\n"},
        {{"-Q"}, "Unknown parameter <-Q>\n"},
        {{"-debug", "5"}, "Unknown parameter <-debug>\n"},
        {{"-quiet"}, "Unknown parameter <-quiet>\n"},
        {{"--Kerberos"}, "Unknown parameter <--Kerberos>\n"},
        {{"x"}, "Unknown parameter <x>\n"},
        {{"-l", "/nonexistent-dir-rovad/log"}, "Cant open log file </nonexistent-dir-rovad/log>\n"},
        // The first fault ends the reading.
        {{"bad", "-d", "0"}, "Unknown parameter <bad>\n"},
    };
    for (const Case& c : cases) {
        Parsed p = parse(c.args);
        EXPECT_FALSE(p.ok) << c.message;
        EXPECT_EQ(p.out, c.message + usage_line);
    }
}

// With 5000 characters, a message built in a buffer of a usual fixed size would lose its end, and
// with it the closing bracket and the newline before the usage line.
TEST(Options, LongArgumentsKeepTheWholeMessageAndItsLineEnd) {
    const std::string big(5000, 'x');
    const FaultCase cases[] = {
        {{big}, "Unknown parameter <" + big + ">\n"},
        {{"-d", big}, "Wrong value <" + big + "> for parameter <-d>\n"},
        {{"-l", "/nonexistent-dir-rovad/" + big},
         "Cant open log file </nonexistent-dir-rovad/" + big + ">\n"},
    };
    for (const FaultCase& c : cases) {
        Parsed p = parse(c.args);
        EXPECT_FALSE(p.ok);
        EXPECT_EQ(p.out, c.message + usage_line);
    }
}

// A repeated option overrides the earlier one, so -d 3 followed by --debug 5 gives 5. Without
// arguments the level stays 0, a value that -d itself refuses.
TEST(Options, FlagsAndRepeats) {
    Parsed p = parse({"-q", "-k", "-d", "3", "--debug", "5"});
    ASSERT_TRUE(p.ok);
    EXPECT_TRUE(p.opts.quiet);
    EXPECT_EQ(p.opts.kerberos, 1);
    EXPECT_EQ(p.opts.debuglevel, 5);
    p = parse({"--quiet", "--kerberos"});
    EXPECT_TRUE(p.opts.quiet);
    EXPECT_EQ(p.opts.kerberos, 1);
    p = parse({});
    EXPECT_TRUE(p.ok);
    EXPECT_FALSE(p.opts.quiet);
    EXPECT_EQ(p.opts.kerberos, 0);
    EXPECT_EQ(p.opts.debuglevel, 0);
    EXPECT_EQ(p.opts.logfile, "");
}

// Each -l creates its file while the arguments are being read, so `a` exists although only `b` is
// kept as the log file.
TEST(Options, EveryLogfileIsCreatedAndTheLastWins) {
    char tmpl[] = "/tmp/rovad-options-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string a = std::string(tmpl) + "/a", b = std::string(tmpl) + "/b";
    Parsed p = parse({"-l", a, "--logfile", b});
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.opts.logfile, b);
    struct stat st;
    EXPECT_EQ(stat(a.c_str(), &st), 0);
    EXPECT_EQ(stat(b.c_str(), &st), 0);
    // A value that looks like an option is still the file name.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // "-q" is a relative name, so the process moves into the temporary directory to have the file
    // created there.
    ASSERT_EQ(chdir(tmpl), 0);
    p = parse({"-l", "-q"});
    EXPECT_EQ(stat("-q", &st), 0);
    // The working directory belongs to the whole process, so it is restored before the remaining
    // checks and before the directory is removed.
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_TRUE(p.ok);
    EXPECT_EQ(p.opts.logfile, "-q");
    EXPECT_FALSE(p.opts.quiet);
    std::string cmd = std::string("rm -rf '") + tmpl + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST(Options, UsageLine) { EXPECT_EQ(usage_text(), usage_line); }

}  // namespace
