// rovactl without a daemon: its argument errors (status 2, one line, no
// request sent) and its text side (tables, error names, the EA list).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rovad/records.h"
#include "tests/servers/proc_util.h"
#include "tools/rovactl_format.h"

namespace {

const std::string rovactl = std::string(ROVAD_BUILD_DIR) + "/tools/rovactl";

// No daemon listens here: a command that got past its arguments fails
// with status 1 ("cannot open the pipe"), never 2.
const std::string no_daemon = "/nonexistent/rovactl-test-root";

// The arguments follow the program name and the pipe root. The text in says need only occur
// somewhere in the line.
struct arg_case {
    std::vector<std::string> args;
    std::string says;  // in the one line of output
};

// A newline ends a line and does not open another, so "a\n" gives one line and "a" gives the same.
// Blank lines are kept: "a\n\n" gives two, which lets the count of one below catch a stray blank
// line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

TEST(RovactlArgs, BadArgumentsGiveOneLineAndStatusTwo) {
    const std::vector<std::string> share = {"--server", "127.0.0.1", "--share", "demo"};
    // Takes its list by value and puts the options behind the command's own arguments, so these
    // cases also cover options that follow positional arguments.
    auto with_share = [&](std::vector<std::string> a) {
        a.insert(a.end(), share.begin(), share.end());
        return a;
    };
    const std::string long_path(300, 'p');
    // Many cases sit right at a limit. A block size of 2374 is one below the least allowed, and
    // base 0xFFFFF000 leaves only 4096 bytes below 4 GB. A path of 260 bytes is one too many for
    // ls, whose limit is 259, while stat names 260 as its limit. The 60000-byte EA value is within
    // the 65535 allowed for a value, so only the block size of 10000 can refuse it.
    const std::vector<arg_case> cases = {
        {{}, "no command given"},
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {{"--bogus", "hello"}, "unknown option --bogus"},
        {{"-x", "hello"}, "unknown option -x"},
        {{"--password", "secret", "hello"}, "--password-file"},
        {{"--password=secret", "hello"}, "--password-file"},
        {{"hello", "--timeout"}, "--timeout needs a value"},
        {{"--timeout", "12ms", "hello"}, "--timeout wants a number"},
        {{"--timeout", "-1", "hello"}, "--timeout wants a number"},
        {{"--timeout", "99999999999999999999", "hello"}, "--timeout wants a number"},
        {{"--mastertype", "x", "hello"}, "--mastertype wants a number"},
        {{"--block-size", "2374", "hello"}, "--block-size must be at least 2375"},
        {{"--base", "0", "hello"}, "--base"},
        {{"--base", "0xFFFFF000", "hello"}, "below 4 GB"},
        {{"hello", "extra"}, "hello: wrong number of arguments"},
        {with_share({"ls", "a", "b"}), "ls: wrong number of arguments"},
        {with_share({"get", "remote"}), "usage: rovactl get REMOTE LOCAL"},
        {with_share({"put", "a", "b", "c"}), "put: wrong number of arguments"},
        {with_share({"mv", "a"}), "mv: wrong number of arguments"},
        {with_share({"setea", "p", "n"}), "setea: wrong number of arguments"},
        {with_share({"df", "x"}), "df: wrong number of arguments"},
        {{"ls"}, "ls needs --server and --share"},
        {{"get", "a", "b", "--server", "s"}, "get needs --server and --share"},
        {{"jobs", "--share", "printer"}, "jobs needs --server and --share"},
        {{"shares", "--share", "x"}, "shares needs --server"},
        {{"connect"}, "connect needs --server, --workgroup or --master"},
        {{"workgroups"}, "workgroups needs --server, --workgroup or --master"},
        {{"servers", "--server", "s"}, "servers needs a WORKGROUP"},
        {with_share({"stat", ""}), "stat needs a non-empty path"},
        {with_share({"mv", "a", ""}), "mv needs a non-empty new path"},
        {with_share({"get", "a", ""}), "get needs a local file name"},
        {with_share({"put", "", "a"}), "put needs a local file name"},
        {with_share({"stat", long_path}), "is longer than 260 bytes"},
        {with_share({"ls", std::string(260, 'd')}), "is longer than 259 bytes"},
        {{"connect", "--server", std::string(256, 's')}, "--server is longer than 255 bytes"},
        {{"connect", "--server", "s", "--user", std::string(256, 'u')}, "--user is longer than 255"},
        {with_share({"setea", "p", "", "v"}), "an EA name has 1 to 255 bytes"},
        {with_share({"setea", "p", std::string(256, 'n'), "v"}), "an EA name has 1 to 255 bytes"},
        {with_share({"setea", "p", "n", std::string(65536, 'v')}), "a value at most 65535"},
        {with_share({"setea", "p", "n", std::string(60000, 'v'), "--block-size", "10000"}),
         "does not fit the block"},
        {with_share({"ls", "--password-file", "/nonexistent/password"}), "cannot read the password file"},
    };
    for (const auto& c : cases) {
        // The pipe root comes first in each run, so a case that wrongly passes the argument checks
        // ends with status 1 and is noticed.
        std::vector<std::string> argv = {rovactl, "--pipe-root", no_daemon};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string out;
        int rc = rovad_test::run_command(argv, "", &out);
        std::string shown;
        // Arguments are cut to 40 characters for the failure message, since one of them is 65536
        // bytes long.
        for (const auto& a : c.args) shown += " '" + a.substr(0, 40) + "'";
        EXPECT_EQ(rc, 2) << shown << "\n" << out;
        auto lines = lines_of(out);
        // This has to be an ASSERT because lines[0] is read next and would not exist for empty
        // output. It ends the whole test, so the cases after a failing one do not run.
        ASSERT_EQ(lines.size(), 1u) << shown << "\n" << out;
        // rfind with position 0 can match only at the start, which makes this a test for a prefix.
        EXPECT_EQ(lines[0].rfind("rovactl: ", 0), 0u) << shown << "\n" << out;
        EXPECT_NE(lines[0].find(c.says), std::string::npos) << shown << "\n" << out;
    }
}

// Arguments that pass go on to the pipe: status 1 when no daemon is there,
// so the table above cannot pass by refusing everything.
TEST(RovactlArgs, GoodArgumentsReachThePipe) {
    // These are the forms that must be accepted: options before or behind the command, values
    // joined by an equals sign, "-" as the local file, an empty EA value, and a name with a
    // leading dash once "--" has ended the options.
    const std::vector<std::vector<std::string>> cases = {
        {"hello"},
        {"ls", "--server", "s", "--share", "d"},
        {"--server=s", "--share=d", "ls", "docs/sub"},
        {"servers", "ROVADWG"},
        {"get", "a", "-", "--server", "s", "--share", "d"},
        {"setea", "p", "n", "", "--server", "s", "--share", "d"},
        {"ls", "--server", "s", "--share", "d", "--", "-a-name-with-a-dash"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {rovactl, "--pipe-root", no_daemon};
        argv.insert(argv.end(), c.begin(), c.end());
        std::string out;
        EXPECT_EQ(rovad_test::run_command(argv, "", &out), 1) << c[0] << "\n" << out;
        EXPECT_NE(out.find("cannot open the pipe"), std::string::npos) << out;
    }
}

TEST(RovactlArgs, HelpListsEverySubcommand) {
    std::string out;
    ASSERT_EQ(rovad_test::run_command({rovactl, "--help"}, "", &out), 0) << out;
    // The two blanks put in front tie each text to an indented column of the help, so the word
    // turning up in a sentence after a single blank does not count.
    for (const char* c : {"hello", "connect", "ls [PATH]", "shares", "servers [WORKGROUP]", "workgroups",
                          "jobs", "stat PATH", "get REMOTE LOCAL", "put LOCAL REMOTE", "rm PATH",
                          "mv OLD NEW", "mkdir PATH", "rmdir PATH", "eas PATH", "setea PATH NAME VALUE",
                          "df", "--password-file F", "--block-size N"})
        EXPECT_NE(out.find(std::string("  ") + c), std::string::npos) << c;
}

// The text side ---------------------------------------------------------------

using namespace rovactl;

// Covers the three forms of the text: a known code with its name, 40000 plus an errno value, and a
// bare number for the rest. The last value shows that the number is printed unsigned and that not
// everything above 40000 is taken for an errno.
TEST(RovactlFormat, ErrorCodesByName) {
    EXPECT_EQ(rc_text(2), "rc 2 ERROR_FILE_NOT_FOUND");
    EXPECT_EQ(rc_text(5), "rc 5 ERROR_ACCESS_DENIED");
    EXPECT_EQ(rc_text(145), "rc 145 ERROR_DIR_NOT_EMPTY");
    EXPECT_EQ(rc_text(233), "rc 233 ERROR_PIPE_NOT_CONNECTED");
    // The daemon's code for an errno value without an OS/2 code.
    EXPECT_EQ(rc_text(40000 + 95), "rc 40095 (errno 95 EOPNOTSUPP)");
    EXPECT_EQ(rc_text(9999), "rc 9999");
    EXPECT_EQ(rc_text(0xFFFFFFFFu), "rc 4294967295");
}

// Each letter has its own bit and place: R 0x01, H 0x02, S 0x04, D 0x10, A 0x20. So 0x21 sets the
// first and last places, and 0x37 is the sum of all five.
TEST(RovactlFormat, AttributeLettersInFixedPlaces) {
    EXPECT_EQ(attr_letters(0), "-----");
    EXPECT_EQ(attr_letters(0x10), "---D-");
    EXPECT_EQ(attr_letters(0x21), "R---A");
    EXPECT_EQ(attr_letters(0x37), "RHSDA");
    EXPECT_EQ(attr_letters(0xFFFFFF00u | 0x02), "-H---");  // other bits shown nowhere
}

// The seconds are shown as they stand, with no time zone applied, so the result must not depend on
// where the test runs. 86400 + 3661 is one day, one hour, one minute and one second. The largest
// value must be read as unsigned, as a signed one would fall in 1969; 0 stands for no time.
TEST(RovactlFormat, TimesAreTheRecordsLocalClock) {
    EXPECT_EQ(format_time(0), "-");
    EXPECT_EQ(format_time(86400 + 3661), "1970-01-02 01:01:01");
    EXPECT_EQ(format_time(0xFFFFFFFFu), "2106-02-07 06:28:15");
}

// The record is zeroed first, so the fields not given here have a known value.
remote_fileinfo entry(const std::string& name, uint64_t size, uint32_t attr, uint32_t mtime) {
    remote_fileinfo e{};
    e.size = size;
    e.attr = attr;
    e.mtime = mtime;
    set_field_text(e.name, name);
    return e;
}

TEST(RovactlFormat, ListingTableIsAlignedSortedAndWithoutDotEntries) {
    std::vector<remote_fileinfo> entries = {
        entry(".", 0, 0x10, 0), entry("..", 0, 0x10, 0), entry("zeta.txt", 7, 0x20, 86400),
        entry("Alpha-with-a-long-name.bin", 1234567890, 0x21, 86400), entry("docs", 0, 0x10, 0),
    };
    std::string table = listing_table(entries, listing_kind::files);
    auto lines = lines_of(table);
    // The heading and three entries: "." and ".." are left out of the five.
    ASSERT_EQ(lines.size(), 4u) << table;
    EXPECT_EQ(lines[0].rfind("NAME", 0), 0u);
    EXPECT_EQ(lines[1].rfind("Alpha-with-a-long-name.bin", 0), 0u) << table;
    EXPECT_EQ(lines[2].rfind("docs ", 0), 0u) << table;
    EXPECT_EQ(lines[3].rfind("zeta.txt ", 0), 0u) << table;
    // Sizes end in one column, the attribute letters start in one.
    const size_t size_end = lines[1].find("1234567890") + 10;
    // Both sides are positions one past the last character, so the heading ends where the digits
    // end. In the two lines below, the match starts at the blank before the digit, hence the 2.
    EXPECT_EQ(lines[0].find("SIZE") + 4, size_end);
    EXPECT_EQ(lines[2].find(" 0 ") + 2, size_end) << table;
    EXPECT_EQ(lines[3].find(" 7 ") + 2, size_end) << table;
    EXPECT_EQ(lines[2].find("---D-"), lines[0].find("ATTR"));
    // Also fixes the two blanks between the letters and the time, and 86400 as the first second of
    // the second day.
    EXPECT_EQ(lines[1].find("R---A  1970-01-02 00:00:00"), lines[0].find("ATTR"));
    for (const auto& l : lines) EXPECT_NE(l.back(), ' ') << "trailing blank: " << l;
}

TEST(RovactlFormat, JobsKeepQueueOrderNamesSortAndEmptyIsEmpty) {
    // The names are chosen so that sorting would swap the two jobs; the table has to keep the
    // order it was given.
    std::vector<remote_fileinfo> jobs = {entry("second-in-name.txt", 10, 1, 60),
                                         entry("a-first-in-name.ps", 20, 1, 120)};
    auto lines = lines_of(listing_table(jobs, listing_kind::jobs));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].rfind("DOCUMENT", 0), 0u);
    EXPECT_EQ(lines[1].rfind("second-in-name.txt", 0), 0u);
    EXPECT_EQ(lines[2].rfind("a-first-in-name.ps", 0), 0u);

    // This kind shows nothing but the name, under the heading passed in, and drops the dot entries
    // as well.
    auto names = lines_of(listing_table({entry("..", 0, 0x11, 0), entry("public", 0, 0x11, 0),
                                         entry("Files", 0, 0x11, 0)},
                                        listing_kind::names, "SHARE"));
    EXPECT_EQ(names, (std::vector<std::string>{"SHARE", "Files", "public"}));

    // When only dot entries are given, the result is empty, without even a heading.
    EXPECT_EQ(listing_table({entry(".", 0, 0x11, 0), entry("..", 0, 0x11, 0)}, listing_kind::files), "");
}

TEST(RovactlFormat, SizesAndProgress) {
    // 1023 is the last value shown in plain bytes; from there on the unit is 1024 based, so 1536
    // is 1.5 KiB. The suffix on 3ull is needed because the shift would overflow an int.
    EXPECT_EQ(format_bytes(0), "0 B");
    EXPECT_EQ(format_bytes(1023), "1023 B");
    EXPECT_EQ(format_bytes(1536), "1.5 KiB");
    EXPECT_EQ(format_bytes(3ull << 30), "3.0 GiB");
    // 5 of 20 MiB is 25%, and 5 MiB in 2 seconds is 2.5 MiB/s. With a total and a time of 0 both
    // parts are left out, as neither quotient exists.
    EXPECT_EQ(progress_text(5 << 20, 20 << 20, 2.0), "5.0 MiB of 20.0 MiB (25%), 2.5 MiB/s");
    EXPECT_EQ(progress_text(100, 0, 0), "100 B");
}

// The EA list -----------------------------------------------------------------

TEST(RovactlFealist, OneEntryAsTheSetRequestCarriesIt) {
    std::vector<uint8_t> list;
    ASSERT_TRUE(encode_fealist("AB", "xyz", &list));
    // The first four bytes are the total length, low byte first, and count themselves: 4 + 4 + 2 +
    // 1 + 3 = 14. Then come a flag byte, the name length in one byte without its NUL, the value
    // length in two bytes, the name with its NUL, and the value.
    const std::vector<uint8_t> want = {14, 0, 0, 0, 0, 2, 3, 0, 'A', 'B', 0, 'x', 'y', 'z'};
    EXPECT_EQ(list, want);
    // An empty value removes the EA: no value bytes.
    ASSERT_TRUE(encode_fealist("AB", "", &list));
    EXPECT_EQ(list, (std::vector<uint8_t>{11, 0, 0, 0, 0, 2, 0, 0, 'A', 'B', 0}));

    // An empty name is refused, and so is whatever the length fields cannot hold: 256 does not fit
    // one byte and 65536 does not fit two. A NUL inside the name is refused since the name ends
    // with one; the explicit length 3 keeps it in the test string. The largest allowed lengths
    // follow and must pass.
    EXPECT_FALSE(encode_fealist("", "v", &list));
    EXPECT_FALSE(encode_fealist(std::string(256, 'n'), "v", &list));
    EXPECT_FALSE(encode_fealist(std::string("a\0b", 3), "v", &list));
    EXPECT_FALSE(encode_fealist("n", std::string(65536, 'v'), &list));
    EXPECT_TRUE(encode_fealist(std::string(255, 'n'), std::string(65535, 'v'), &list));
    EXPECT_EQ(list.size(), 4u + 4 + 255 + 1 + 65535);
}

// Builds the wire form by hand, so the decoder is tested without relying on encode_fealist. The
// four leading bytes are a placeholder, filled in at the end when the total is known. Names must
// stay within 255 bytes and values within 65535, as the lengths are simply cut to their fields.
std::vector<uint8_t> list_of(const std::vector<std::pair<std::string, std::string>>& eas) {
    std::vector<uint8_t> out(4, 0);
    for (const auto& [name, value] : eas) {
        out.push_back(0);
        out.push_back(static_cast<uint8_t>(name.size()));
        out.push_back(static_cast<uint8_t>(value.size() & 0xFF));
        out.push_back(static_cast<uint8_t>(value.size() >> 8));
        out.insert(out.end(), name.begin(), name.end());
        out.push_back(0);
        out.insert(out.end(), value.begin(), value.end());
    }
    store_le<uint32_t>(out.data(), static_cast<uint32_t>(out.size()));
    return out;
}

TEST(RovactlFealist, ReadsACompleteList) {
    // The length 2 is given because the value starts with a NUL. Such bytes are not printable, so
    // the value is shown in hex.
    auto list = list_of({{".LONGNAME", "Report"}, {"BIN", std::string("\x00\xff", 2)}});
    auto v = decode_fealist(list.data(), list.size());
    EXPECT_FALSE(v.malformed);
    EXPECT_FALSE(v.truncated);
    ASSERT_EQ(v.entries.size(), 2u);
    EXPECT_EQ(v.entries[0].name, ".LONGNAME");
    EXPECT_EQ(v.entries[0].value, "Report");
    EXPECT_EQ(printable_value(v.entries[1].value), "0x00ff");
    // The bytes behind cbList are not the list.
    list.resize(list.size() + 16, 0x41);
    EXPECT_EQ(decode_fealist(list.data(), list.size()).entries.size(), 2u);
    // No EAs at all.
    auto empty = list_of({});
    v = decode_fealist(empty.data(), empty.size());
    EXPECT_TRUE(v.entries.empty());
    EXPECT_FALSE(v.malformed);
}

// A list larger than the buffer: the daemon wrote the leading entries that
// fit and left the rest of the (cleared) buffer alone.
TEST(RovactlFealist, ACutListGivesItsLeadingEntries) {
    // The whole list has 64 bytes: 4 for the length, 12 for the first entry and 48 for the second.
    auto full = list_of({{"ONE", "1111"}, {"TWO", std::string(40, '2')}});
    const size_t first = 4 + 4 + 4 + 4;  // header, FEA, "ONE\0", "1111"
    // 36 bytes: the first entry ends at 16 and 20 zero bytes follow. Those must not be taken for
    // an entry with an empty name, nor make the list malformed.
    std::vector<uint8_t> buf(first + 20, 0);
    std::memcpy(buf.data(), full.data(), first);
    // cbList tells the size of the whole list.
    auto v = decode_fealist(buf.data(), buf.size());
    EXPECT_TRUE(v.truncated);
    EXPECT_FALSE(v.malformed);
    EXPECT_EQ(v.cb_list, full.size());
    ASSERT_EQ(v.entries.size(), 1u);
    EXPECT_EQ(v.entries[0].name, "ONE");

    // Cut inside the second entry's header or data: never read past the end.
    for (size_t size = first; size < full.size(); ++size) {
        // Runs through sizes 16 to 63 of the 64. Each copy is exactly as long as the cut, so a
        // read past it leaves the vector's contents, which a memory checker can report.
        std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<long>(size));
        auto c = decode_fealist(cut.data(), cut.size());
        EXPECT_TRUE(c.truncated);
        EXPECT_EQ(c.entries.size(), 1u) << size;
    }
}

TEST(RovactlFealist, MalformedListsAreRefusedWithoutReadingPastThem) {
    // An entry that runs past a cbList that fits the buffer.
    auto list = list_of({{"NAME", "value"}});
    // The list has 18 bytes and now claims 17, so its only entry ends one byte too late. As the
    // claimed length fits the buffer, this is malformed and not a truncated list.
    store_le<uint32_t>(list.data(), static_cast<uint32_t>(list.size() - 1));
    EXPECT_TRUE(decode_fealist(list.data(), list.size()).malformed);
    // A cbList below its own size, and buffers too small for it.
    std::vector<uint8_t> tiny = {3, 0, 0, 0};
    // A length of 3 cannot even cover its own four bytes. The next two calls offer too few bytes
    // to read the length at all, the last one with no buffer.
    EXPECT_TRUE(decode_fealist(tiny.data(), tiny.size()).malformed);
    EXPECT_TRUE(decode_fealist(tiny.data(), 3).malformed);
    EXPECT_TRUE(decode_fealist(nullptr, 0).malformed);
    // A cbList leaving part of an FEA header.
    std::vector<uint8_t> part = {6, 0, 0, 0, 0, 1};
    EXPECT_TRUE(decode_fealist(part.data(), part.size()).malformed);
}

}  // namespace
