/*
 * Follows lmhosts data from text to addresses. One table feeds single lines to parse_lmhosts, a
 * second asks lmhosts_entry_matches whether an entry answers a name and type, and the file tests
 * run resolve_lmhosts on a file below the directory named by ETC. Parsing keeps a name's case as
 * written; ignoring case is left to the matching step.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "names_test_env.h"
#include "smbcli/names.h"

using names_test::dotted;

namespace {

// When usable is false the other expected fields are not looked at. A type of -1 stands for a name
// without #TYPE.
struct line_case {
    const char* line;
    bool usable;
    const char* ip;
    const char* name;
    int type;
};

class lmhosts_line : public ::testing::TestWithParam<line_case> {};

TEST_P(lmhosts_line, parses) {
    const line_case& c = GetParam();
    auto entries = parse_lmhosts(c.line);
    if (!c.usable) {
        EXPECT_TRUE(entries.empty()) << "line: " << c.line;
        return;
    }
    ASSERT_EQ(entries.size(), 1u) << "line: " << c.line;
    EXPECT_EQ(dotted(entries[0].ip), c.ip);
    EXPECT_EQ(entries[0].name, c.name);
    EXPECT_EQ(entries[0].name_type, c.type);
}

INSTANTIATE_TEST_SUITE_P(
    lines, lmhosts_line,
    ::testing::Values(
        line_case{"10.1.2.3 SERVER", true, "10.1.2.3", "SERVER", -1},
        line_case{"  10.1.2.3\t\tserver   ", true, "10.1.2.3", "server", -1},
        line_case{"10.1.2.3 WORKGROUP#1d", true, "10.1.2.3", "WORKGROUP", 0x1D},
        line_case{"10.1.2.3 WORKGROUP#1B", true, "10.1.2.3", "WORKGROUP", 0x1B},
        line_case{"10.1.2.3 HOST#0", true, "10.1.2.3", "HOST", 0},
        line_case{"10.1.2.3 HOST #PRE #DOM:LAB a comment", true, "10.1.2.3", "HOST", -1},
        line_case{"10.1.2.3 HOST\r", true, "10.1.2.3", "HOST", -1},
        line_case{"# 10.1.2.3 HOST", false, "", "", 0},
        line_case{"   #comment", false, "", "", 0},
        line_case{"", false, "", "", 0},
        line_case{"   \t ", false, "", "", 0},
        line_case{"10.1.2.3", false, "", "", 0},
        line_case{"10.1.2.3 #HOST", false, "", "", 0},
        line_case{"10.1.2 HOST", false, "", "", 0},
        line_case{"10.1.2.300 HOST", false, "", "", 0},
        line_case{"host 10.1.2.3", false, "", "", 0},
        line_case{"10.1.2.3 HOST#", false, "", "", 0},
        line_case{"10.1.2.3 HOST#123", false, "", "", 0},
        line_case{"10.1.2.3 HOST#zz", false, "", "", 0},
        line_case{"10.1.2.3 #1D", false, "", "", 0}));

// Seven lines, of which a comment, a stray word and a blank one drop out, leave four entries. Both
// lines for A stay, each with its own address.
TEST(lmhosts_parse, keeps_file_order_and_skips_bad_lines) {
    auto e = parse_lmhosts("# lab\n10.0.0.1 A\nnonsense\n\n10.0.0.2 B#20\n10.0.0.3 A\n10.0.0.4 C");
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(e[0].name, "A");
    EXPECT_EQ(e[1].name, "B");
    EXPECT_EQ(e[2].name, "A");
    EXPECT_EQ(dotted(e[2].ip), "10.0.0.3");
    EXPECT_EQ(e[3].name, "C");  // last line without a line end
}

TEST(lmhosts_parse, hostile_text_does_not_crash) {
    std::string junk;
    // 7919 is odd, so i * 7919 mod 256 runs through all 256 byte values, zero and line ends
    // included, 16 times in 4096 steps.
    for (int i = 0; i < 4096; ++i) junk += static_cast<char>((i * 7919) % 256);
    parse_lmhosts(junk);
    parse_lmhosts(std::string(100000, '#'));
    parse_lmhosts(std::string("1.2.3.4 ") + std::string(70000, 'x'));
    SUCCEED();
}

struct match_case {
    const char* entry_name;
    int entry_type;
    const char* name;
    int type;
    bool match;
};

class lmhosts_match : public ::testing::TestWithParam<match_case> {};

TEST_P(lmhosts_match, by_name_and_type) {
    const match_case& c = GetParam();
    lmhosts_entry e;
    e.name = c.entry_name;
    e.name_type = c.entry_type;
    EXPECT_EQ(lmhosts_entry_matches(e, c.name, c.type), c.match)
        << c.entry_name << "#" << c.entry_type << " vs " << c.name << "#" << c.type;
}

// An entry with a type answers that type alone, so 0x00 does not serve 0x20. The umlauts differ in
// their second UTF-8 byte (BC against 9C), which ASCII folding would miss. A hex escape swallows
// any hex digits that follow it; here the l and L end it.
INSTANTIATE_TEST_SUITE_P(
    names, lmhosts_match,
    ::testing::Values(
        // Without #TYPE: the host's own names only.
        match_case{"SERVER", -1, "SERVER", 0x20, true},
        match_case{"SERVER", -1, "SERVER", 0x00, true},
        match_case{"SERVER", -1, "SERVER", 0x1D, false},
        match_case{"SERVER", -1, "SERVER", 0x1B, false},
        match_case{"SERVER", 0x1D, "SERVER", 0x1D, true},
        match_case{"SERVER", 0x1D, "SERVER", 0x1B, false},
        match_case{"SERVER", 0x1D, "SERVER", 0x20, false},
        match_case{"SERVER", 0x00, "SERVER", 0x20, false},
        // Case-insensitive, also for letters beyond ASCII.
        match_case{"server", -1, "SERVER", 0x20, true},
        match_case{"SeRvEr", -1, "sErVeR", 0x20, true},
        match_case{"m\xc3\xbcller", -1, "M\xc3\x9cLLER", 0x20, true},
        match_case{"SERVER", -1, "SERVER2", 0x20, false},
        match_case{"SERVER", -1, "SERVE", 0x20, false},
        match_case{"SERVER", -1, "", 0x20, false}));

class lmhosts_file : public names_test::names_env {};

TEST_F(lmhosts_file, path_comes_from_etc) {
    EXPECT_EQ(lmhosts_path(), dir_ + "/samba/lmhosts");
    unsetenv("ETC");
    EXPECT_EQ(lmhosts_path(), "");
}

TEST_F(lmhosts_file, resolves_all_matching_lines_in_order) {
    write_lmhosts(
        "10.9.9.1 OTHER\n"
        "10.9.9.2 fileserver\n"
        "10.9.9.3 FILESERVER#20\n"
        "10.9.9.4 FILESERVER#1D\n"
        "10.9.9.2 FILESERVER\n");
    std::vector<struct in_addr> out;
    ASSERT_TRUE(resolve_lmhosts("FileServer", 0x20, out));
    ASSERT_EQ(out.size(), 2u);  // the duplicate address is kept once
    EXPECT_EQ(dotted(out[0]), "10.9.9.2");
    EXPECT_EQ(dotted(out[1]), "10.9.9.3");
    out.clear();
    ASSERT_TRUE(resolve_lmhosts("fileserver", 0x1D, out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(dotted(out[0]), "10.9.9.4");
    out.clear();
    EXPECT_FALSE(resolve_lmhosts("FILESERVER", 0x1B, out));
    EXPECT_FALSE(resolve_lmhosts("NOBODY", 0x20, out));
    EXPECT_TRUE(out.empty());
}

TEST_F(lmhosts_file, missing_file_or_etc_finds_nothing) {
    std::vector<struct in_addr> out;
    EXPECT_FALSE(resolve_lmhosts("SERVER", 0x20, out));  // no file written
    write_lmhosts("10.9.9.2 SERVER\n");
    // Shows that the file itself can be read, so the failures below come from ETC. An empty ETC
    // counts as unset and must not lead to /samba/lmhosts at the root.
    EXPECT_TRUE(resolve_lmhosts("SERVER", 0x20, out));
    out.clear();
    unsetenv("ETC");
    EXPECT_FALSE(resolve_lmhosts("SERVER", 0x20, out));
    setenv("ETC", "", 1);
    EXPECT_FALSE(resolve_lmhosts("SERVER", 0x20, out));
    EXPECT_TRUE(out.empty());
}

TEST_F(lmhosts_file, directory_in_place_of_the_file_finds_nothing) {
    // On Linux a directory can be opened for reading and fails only at the first read, so a
    // successful open does not prove there is a file.
    std::filesystem::create_directories(dir_ + "/samba/lmhosts");
    std::vector<struct in_addr> out;
    EXPECT_FALSE(resolve_lmhosts("SERVER", 0x20, out));
}

}  // namespace
