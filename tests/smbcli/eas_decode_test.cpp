// The FEALIST decoder on byte buffers: what a well-formed list gives, and
// every way a list can reach past itself.
#include <gtest/gtest.h>
#include <talloc.h>

#include <memory>
#include <string>
#include <vector>

#include "smbcli/eas.h"
#include "smbcli/talloc_ptr.h"
#include "tests/servers/builders_eas.h"

namespace {

using rovad_test::bytes;
using rovad_test::eas::fea;
using rovad_test::eas::fea_bytes;
using rovad_test::eas::fealist;

talloc_ptr new_ctx() { return talloc_ptr(talloc_init("eas decode test")); }

// Makes a null name visible as text, because building a std::string from a null pointer is
// undefined.
std::string name_of(const ea_struct& e) { return e.name ? std::string(e.name) : "<null>"; }
bytes value_of(const ea_struct& e) {
    // The value pointer is not read when the length is 0.
    return e.value_length ? bytes(e.value, e.value + e.value_length) : bytes();
}

TEST(EasDecode, WellFormedListsGiveEveryEntryInOrder) {
    // Entries are flags, name and value. The second has an empty value, and the third has zero
    // bytes in its value, so the value's length must come from the entry and not from a
    // terminator.
    talloc_ptr ctx = new_ctx();
    const bytes list = fealist({{0x80, fea_bytes(".LONGNAME"), fea_bytes("Some name")},
                                {0x00, fea_bytes("EMPTY"), {}},
                                {0x01, {'C', 'a', 'f', 0x82}, {0x00, 0xFF, 0x00}}});
    size_t n = 99;
    ea_struct* eas = nullptr;
    ASSERT_TRUE(parse_ea_list(ctx.get(), list.data(), list.size(), &n, &eas));
    ASSERT_EQ(n, 3u);
    ASSERT_NE(eas, nullptr);
    EXPECT_EQ(eas[0].flags, 0x80);
    EXPECT_EQ(name_of(eas[0]), ".LONGNAME");
    EXPECT_EQ(value_of(eas[0]), fea_bytes("Some name"));
    EXPECT_EQ(name_of(eas[1]), "EMPTY");
    EXPECT_EQ(eas[1].value_length, 0u);
    // Names come from CP850 (0x82 is e acute); values stay as they are.
    EXPECT_EQ(name_of(eas[2]), "Caf\xC3\xA9");
    EXPECT_EQ(value_of(eas[2]), (bytes{0x00, 0xFF, 0x00}));
    // Everything hangs off the caller's context.
    EXPECT_EQ(talloc_parent(eas), ctx.get());
}

TEST(EasDecode, EmptyListAndBytesBehindTheList) {
    talloc_ptr ctx = new_ctx();
    size_t n = 99;
    // A non-null marker that is never dereferenced; the parser has to replace it with null for an
    // empty list.
    ea_struct* eas = reinterpret_cast<ea_struct*>(1);
    const bytes empty = fealist({});
    ASSERT_TRUE(parse_ea_list(ctx.get(), empty.data(), empty.size(), &n, &eas));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(eas, nullptr);

    // Bytes past cbList are not part of the list, whatever they hold.
    bytes padded = fealist({{0, fea_bytes("A"), fea_bytes("1")}});
    // Read as an entry, these bytes would claim a 255-byte name and a 65535-byte value, so a
    // parser that went by the buffer size would fail.
    padded.insert(padded.end(), {0x00, 0xFF, 0xFF, 0xFF, 0xFF});
    ASSERT_TRUE(parse_ea_list(ctx.get(), padded.data(), padded.size(), &n, &eas));
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(name_of(eas[0]), "A");
}

TEST(EasDecode, ConvertedNamesMayPassTheWireLimit) {
    talloc_ptr ctx = new_ctx();
    // The name length is a single byte on the wire, at most 255. These 200 bytes become two UTF-8
    // bytes each, 400 in all, so the converted name must not be held to that limit.
    const bytes list = fealist({{0, bytes(200, 0x82), fea_bytes("v")}});
    size_t n = 0;
    ea_struct* eas = nullptr;
    ASSERT_TRUE(parse_ea_list(ctx.get(), list.data(), list.size(), &n, &eas));
    ASSERT_EQ(n, 1u);
    std::string want;
    for (int i = 0; i < 200; ++i) want += "\xC3\xA9";
    EXPECT_EQ(name_of(eas[0]), want);
}

struct malformed_case {
    const char* what;
    bytes data;
};

bytes prefix(const bytes& b, size_t n) { return bytes(b.begin(), b.begin() + static_cast<long>(n)); }
bytes cat(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Overwrites the little-endian total in the first four bytes, leaving the entries alone. The list
// must have at least four bytes, since the index is not checked.
bytes with_cblist(bytes list, uint32_t cblist) {
    for (int i = 0; i < 4; ++i) list[static_cast<size_t>(i)] = static_cast<uint8_t>(cblist >> (8 * i));
    return list;
}

TEST(EasDecode, MalformedListsFailAndLeaveNothing) {
    // 4 + 10 + 8 = 22 bytes: AB = "xyz" at 4..14, C = "12" at 14..22.
    const bytes two = fealist({{0, fea_bytes("AB"), fea_bytes("xyz")},
                               {0, fea_bytes("C"), fea_bytes("12")}});
    // An entry needs a 4-byte head, the name, a zero and the value. A total of 21 cuts the last
    // value by one byte, and 13 does so to the first. At 10 the name "AB" ends exactly at the
    // limit with no room for its zero. The head cut at 17 has three of its four bytes.
    const malformed_case cases[] = {
        {"no bytes at all", {}},
        {"shorter than cbList itself", {4, 0, 0}},
        {"cbList past the block", with_cblist(two, 23)},
        {"cbList 0", with_cblist(two, 0)},
        {"cbList 3", with_cblist(fealist({}), 3)},
        {"an entry head cut by cbList", with_cblist(cat(prefix(two, 14), {0, 1, 0}), 17)},
        {"the last value past cbList", with_cblist(two, 21)},
        {"the first value past cbList", with_cblist(two, 13)},
        {"a name without room for its zero", with_cblist(prefix(two, 10), 10)},
        {"a name past cbList", with_cblist(prefix(two, 9), 9)},
        {"a value length past everything", {10, 0, 0, 0, 0, 1, 0xFF, 0xFF, 'N', 0}},
    };
    for (const malformed_case& c : cases) {
        SCOPED_TRACE(c.what);
        talloc_ptr ctx = new_ctx();
        // Counted before the call, so that the comparison below catches whatever a half-finished
        // parse leaves behind, such as a first entry that was decoded before the second failed.
        const size_t blocks = talloc_total_blocks(ctx.get());
        size_t n = 99;
        // Both outputs start with wrong values; a failing call has to reset them to 0 and null.
        ea_struct* eas = reinterpret_cast<ea_struct*>(1);
        EXPECT_FALSE(parse_ea_list(ctx.get(), c.data.data(), c.data.size(), &n, &eas));
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(eas, nullptr);
        EXPECT_EQ(talloc_total_blocks(ctx.get()), blocks) << "nothing may stay allocated";
    }
}

}  // namespace
