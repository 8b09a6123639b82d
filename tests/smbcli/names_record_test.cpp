/*
 * Checks how names are turned into NetBIOS form: capitalised, converted to the DOS code page and
 * cut to 15 characters. Parameterised cases cover the record builder and the host name conversion,
 * a threaded test covers the name of this host, and the rest covers the case tables and the UTF-8
 * decoder that the conversion rests on. The case tables are shared by the whole process, so a test
 * that loads its own has to put the plain ones back, or later tests would see its mappings.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "smbcli/case_tables.h"
#include "smbcli/cli_state.h"
#include "smbcli/names.h"

namespace {

// One conversion: the UTF-8 input, the type byte, and the bytes the record must hold up to its
// terminator.
struct record_case {
    const char* name;
    int type;
    std::string expect;  // record bytes (CP850)
};

class nmb_record : public ::testing::TestWithParam<record_case> {};

TEST_P(nmb_record, upper_case_cut_to_15_with_type_and_no_scope) {
    const record_case& c = GetParam();
    nmb_name n;
    // Stale contents show that the whole record is rewritten. The case with the empty name fails
    // if the first byte isn't cleared.
    n.name[0] = 'X';
    n.scope = "stale.scope";
    make_nmb_name(&n, c.name, c.type);
    EXPECT_EQ(std::string(n.name), c.expect);
    // The last of the 16 bytes is kept for the terminator, whatever the length of the input.
    EXPECT_EQ(n.name[15], '\0');
    EXPECT_EQ(n.name_type, static_cast<uint8_t>(c.type));
    EXPECT_TRUE(n.scope.empty());
}

// The last case has 16 letters in 32 bytes of UTF-8 and must give 15 bytes, so the cut counts
// characters after the conversion. Some literals are split because a hex escape would swallow a
// following letter such as e or b.
INSTANTIATE_TEST_SUITE_P(
    names, nmb_record,
    ::testing::Values(
        record_case{"fileserver", 0x20, "FILESERVER"},
        record_case{"Vm", 0x00, "VM"},
        record_case{"*smbserver", 0x20, "*SMBSERVER"},
        record_case{"abcdefghijklmnopqrstuvwxyz", 0x20, "ABCDEFGHIJKLMNO"},
        record_case{"exactly15chars_", 0x1D, "EXACTLY15CHARS_"},
        record_case{"", 0x1B, ""},
        record_case{"192.168.1.10", 0x20, "192.168.1.10"},
        // Letters of the DOS code page: e-acute 0x82 becomes E-acute 0x90,
        // u-umlaut 0x81 U-umlaut 0x9A; the record holds CP850 bytes.
        record_case{"caf\xc3\xa9", 0x20, "CAF\x90"},
        record_case{"m\xc3\xbcller", 0x20, "M\x9ALLER"},
        // Sharp s has no capital in the code page and stays 0xE1.
        record_case{"stra\xc3\x9f" "e", 0x20, "STRA\xE1" "E"},
        // Characters outside CP850 and broken UTF-8 become '_'.
        record_case{"a\xe2\x82\xac" "b", 0x20, "A_B"},
        record_case{"a\xff" "b", 0x20, "A_B"},
        // 15 characters, not 15 UTF-8 bytes.
        record_case{"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
                    "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
                    0x20, std::string(15, '\x90')}));

TEST(nmb_record, null_name_gives_empty_record) {
    nmb_name n;
    make_nmb_name(&n, nullptr, 0x20);
    EXPECT_STREQ(n.name, "");
    make_nmb_name(nullptr, "X", 0x20);  // no record: nothing happens
}

TEST(nmb_record, dos_bytes_read_back) {
    EXPECT_EQ(netbios_dos_to_utf8("CAF\x90"), "CAF\xc3\x89");
    // Goes both ways: the name is capitalised and becomes one byte per character, then returns to
    // UTF-8, where the first letter takes two bytes again.
    EXPECT_EQ(netbios_dos_to_utf8(netbios_name_dos("\xc3\xa6gir", 15)), "\xc3\x86GIR");
}

struct host_case {
    const char* host;
    const char* expect;
};

class host_name : public ::testing::TestWithParam<host_case> {};

TEST_P(host_name, becomes_netbios_name) {
    EXPECT_EQ(netbios_name_from_host(GetParam().host), GetParam().expect);
}

// The name ends at the first dot and is then cut to 15 characters, so a leading dot gives an empty
// name. Unlike the record, the result is UTF-8: 16 accented letters become 15 capitals in 30
// bytes.
INSTANTIATE_TEST_SUITE_P(
    hosts, host_name,
    ::testing::Values(host_case{"vm", "VM"},
                      host_case{"build-01.lab.example.org", "BUILD-01"},
                      host_case{"averyveryverylonghostname", "AVERYVERYVERYLO"},
                      host_case{"averyveryverylonghostname.example", "AVERYVERYVERYLO"},
                      host_case{"short.averyveryverylongdomain", "SHORT"},
                      host_case{".leadingdot", ""},
                      host_case{"", ""},
                      host_case{"h\xc3\xb6st.lab", "H\xc3\x96ST"},
                      host_case{"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
                                "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
                                "\xc3\x89\xc3\x89\xc3\x89\xc3\x89\xc3\x89\xc3\x89\xc3\x89\xc3\x89"
                                "\xc3\x89\xc3\x89\xc3\x89\xc3\x89\xc3\x89\xc3\x89\xc3\x89"}));

TEST(host_name, null_host) { EXPECT_EQ(netbios_name_from_host(nullptr), ""); }

TEST(init_names, sets_the_name_of_this_host_once) {
    char host[HOST_NAME_MAX + 1] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    ASSERT_TRUE(init_names());
    // Kept as a pointer, since callers may hold on to it. The check after the threads compares
    // this address, and the one following it compares the text.
    const char* first = global_myname();
    std::string expect = netbios_name_from_host(host);
    EXPECT_EQ(std::string(first), expect);
    // Calls from many threads at once neither fail nor move or change it.
    std::vector<std::thread> threads;
    // Holds int and not bool, because the packed bits of vector<bool> can't be written from
    // several threads without a race.
    std::vector<int> ok(8, 0);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&ok, i] { ok[static_cast<size_t>(i)] = init_names() ? 1 : 0; });
    for (auto& t : threads) t.join();
    for (int v : ok) EXPECT_EQ(v, 1);
    EXPECT_EQ(global_myname(), first);
    EXPECT_EQ(std::string(global_myname()), expect);
}

// Case tables read from files: the loader takes only well-formed tables.
class case_tables : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this has to be a writable array.
        char tmpl[] = "/tmp/case_tables.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    // The loaded tables outlive the fixture. Loading from a directory that doesn't exist brings
    // back the plain ones.
    void TearDown() override {
        load_case_tables_from(dir_ + "/none");  // back to the plain tables
        std::filesystem::remove_all(dir_);
    }
    // A table mapping every code point to itself, with overrides.
    void write_table(const std::string& file, size_t bytes,
                     std::vector<std::pair<uint16_t, uint16_t>> over) {
        // The entry for a code point is two bytes, low byte first, at twice its value: mapping
        // 0x4E00 to 0x4E01 stores 01 4E at offset 0x9C00. A full table has 65536 entries, hence
        // 131072 bytes. An override needs a size that reaches its entry, so an empty file takes
        // none.
        std::vector<unsigned char> b(bytes);
        for (size_t i = 0; i + 1 < bytes; i += 2) {
            b[i] = static_cast<unsigned char>((i / 2) & 0xFF);
            b[i + 1] = static_cast<unsigned char>((i / 2) >> 8);
        }
        for (auto [from, to] : over) {
            b[2u * from] = static_cast<unsigned char>(to & 0xFF);
            b[2u * from + 1] = static_cast<unsigned char>(to >> 8);
        }
        // The temporary stream is closed at the end of this statement, so the file is complete
        // when the test loads it.
        std::ofstream(dir_ + "/" + file, std::ios::binary)
            .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    std::string dir_;
};

TEST_F(case_tables, plain_tables_without_files) {
    // False reports that no files were used. The plain tables work all the same, as the checks
    // below show.
    EXPECT_FALSE(load_case_tables_from(dir_));
    EXPECT_EQ(toupper_w('a'), 'A');
    EXPECT_EQ(toupper_w('z'), 'Z');
    EXPECT_EQ(toupper_w('A'), 'A');
    EXPECT_EQ(toupper_w('1'), '1');
    EXPECT_EQ(tolower_w('Q'), 'q');
    EXPECT_EQ(toupper_w(0xE9), 0xC9);   // e acute
    EXPECT_EQ(tolower_w(0xC9), 0xE9);
    EXPECT_EQ(toupper_w(0xF7), 0xF7);   // division sign
    EXPECT_EQ(toupper_w(0xDF), 0xDF);   // sharp s
    // The capital lies outside Latin-1, so subtracting 0x20, which works for e acute, would give a
    // wrong letter here.
    EXPECT_EQ(toupper_w(0xFF), 0x178);  // y diaeresis
    EXPECT_EQ(toupper_w(0x101), 0x100);
    // In this range the capitals have odd codes, while at 0x100 they have even ones. A single rule
    // for all pairs would fail one of the two.
    EXPECT_EQ(toupper_w(0x13A), 0x139);
    EXPECT_EQ(toupper_w(0x17E), 0x17D);
    EXPECT_EQ(tolower_w(0x178), 0xFF);
    EXPECT_EQ(toupper_w(0x4E00), 0x4E00);
    EXPECT_EQ(strupper_w("Hello w\xc3\xb6rld"), "HELLO W\xc3\x96RLD");
}

TEST_F(case_tables, well_formed_files_are_used) {
    // The mappings are deliberately wrong as language, so a result of Z for a can come only from
    // the file.
    write_table("upcase.dat", 131072, {{'a', 'Z'}, {0x4E00, 0x4E01}});
    write_table("lowcase.dat", 131072, {{'Z', 'a'}});
    EXPECT_TRUE(load_case_tables_from(dir_));
    EXPECT_EQ(toupper_w('a'), 'Z');
    EXPECT_EQ(toupper_w('b'), 'b');  // the file maps b to itself
    EXPECT_EQ(toupper_w(0x4E00), 0x4E01);
    EXPECT_EQ(tolower_w('Z'), 'a');
    nmb_name n;
    make_nmb_name(&n, "ab", 0x20);
    // Building a record goes through the same tables, so a loaded file changes NetBIOS names too.
    EXPECT_STREQ(n.name, "Zb");
}

TEST_F(case_tables, wrong_sized_files_are_refused_each_on_its_own) {
    // One entry short, 65535 instead of 65536. The other file is good and is used even though the
    // call returns false.
    write_table("upcase.dat", 131070, {{'a', 'Z'}});      // short
    write_table("lowcase.dat", 131072, {{'Z', 'x'}});     // good
    EXPECT_FALSE(load_case_tables_from(dir_));
    EXPECT_EQ(toupper_w('a'), 'A');
    EXPECT_EQ(tolower_w('Z'), 'x');
    write_table("upcase.dat", 131074, {{'a', 'Z'}});      // long
    write_table("lowcase.dat", 0, {});                    // empty
    EXPECT_FALSE(load_case_tables_from(dir_));
    EXPECT_EQ(toupper_w('a'), 'A');
    // The good table of the first load doesn't linger: a refused file puts its own direction back
    // to the plain mapping.
    EXPECT_EQ(tolower_w('Z'), 'z');
}

TEST_F(case_tables, table_mapping_into_surrogates_does_not_break_utf8) {
    write_table("upcase.dat", 131072, {{'a', 0xD800}});
    write_table("lowcase.dat", 131072, {});
    EXPECT_TRUE(load_case_tables_from(dir_));
    // A lone surrogate has no valid UTF-8 form, so the letter is kept as it was. The other letters
    // map to themselves in this file.
    EXPECT_EQ(strupper_w("abc"), "abc");
}

TEST(utf8, decode_rejects_malformed_sequences) {
    // A malformed sequence has length 1, so a caller moves on by one byte and can find the next
    // good character. Its cp isn't compared below.
    struct c {
        std::string s;
        bool valid;
        size_t len;
        uint32_t cp;
    } cases[] = {
        {"A", true, 1, 'A'},
        {"\xc3\xa9", true, 2, 0xE9},
        {"\xe2\x82\xac", true, 3, 0x20AC},
        {"\xf0\x9f\x98\x80", true, 4, 0x1F600},
        {"\xc3", false, 1, 0xC3},              // cut short
        {"\xe2\x82", false, 1, 0xE2},
        {"\xc0\x80", false, 1, 0xC0},          // overlong
        {"\xed\xa0\x80", false, 1, 0xED},      // surrogate
        {"\xf4\x90\x80\x80", false, 1, 0xF4},  // beyond U+10FFFF
        {"\x80", false, 1, 0x80},
        {"\xc3\x41", false, 1, 0xC3},
    };
    for (const auto& k : cases) {
        uint32_t cp = 0;
        // Starts as true, so a decoder that leaves the flag unset fails on the malformed inputs.
        bool valid = true;
        EXPECT_EQ(utf8_decode(k.s, 0, &cp, &valid), k.len) << k.s;
        EXPECT_EQ(valid, k.valid) << k.s;
        if (k.valid) {
            EXPECT_EQ(cp, k.cp) << k.s;
        }
    }
}

}  // namespace
