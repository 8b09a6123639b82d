/*
 * Drives a directory listing through a real socket pair and checks how entries are packed into
 * batches. Names go from the list helper into state.entry and through the callback to
 * add_dir_entry, which stores them in the buffer. When an entry finds no room, the daemon side
 * sends an interim response and reads an acknowledgement before it starts the buffer again. One
 * thread plays both sides, so acknowledgements must be queued before the entries are fed. Separate
 * tests cover the search for the last separator and the mask built from a path.
 */
#include "daemon/filelist.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_platform.h"

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

// Both kinds of separator count equally and the later one wins: "a/b\c" and "a\b/c" both give
// index 3. Null and text without a separator give null.
TEST(LastPathSeparator, FindsTheLastSlashOrBackslash) {
    EXPECT_EQ(last_path_separator(static_cast<const char*>(nullptr)), nullptr);
    struct Case {
        const char* text;
        int index;  // -1: none
    };
    for (Case c : {Case{"", -1}, Case{"abc", -1}, Case{"a/b\\c", 3}, Case{"a\\b/c", 3},
                   Case{"dir/", 3}, Case{"/", 0}, Case{"\\x", 0}}) {
        const char* p = last_path_separator(c.text);
        if (c.index < 0)
            EXPECT_EQ(p, nullptr) << c.text;
        else
            EXPECT_EQ(p, c.text + c.index) << c.text;
    }
}

// The field is copied without a terminator when the path fills it, as a raw request field may
// arrive. Filling the mask with 'Z' first makes a missing terminator show up in the strnlen check
// instead of being hidden by zeros.
std::string mask_of(const std::string& path) {
    char field[CCHMAXPATH] = {};
    std::memcpy(field, path.data(), std::min(path.size(), sizeof field));
    char mask[CCHMAXPATH];
    std::memset(mask, 'Z', sizeof mask);
    make_list_mask(mask, field);
    EXPECT_LT(strnlen(mask, sizeof mask), sizeof mask);
    return mask;
}

// The separator itself is kept and only what follows it is replaced. In the last row the slash
// sits at index 259, beyond the cut to 259 characters, so the path counts as having no separator
// and gives the plain "\*".
TEST(ListMask, ReplacesTheLastComponentByAnAsterisk) {
    struct Case {
        std::string path, mask;
    };
    const Case cases[] = {
        {"", "\\*"},
        {"name", "\\*"},
        {"dir/sub/file", "dir/sub/*"},
        {"dir/sub/", "dir/sub/*"},
        {"a\\b", "a\\*"},
        {"a/b\\c", "a/b\\*"},
        {"x\\y/", "x\\y/*"},
        // No zero in the field: cut to 259 characters before the search.
        {std::string(258, 'x') + "/yy", std::string(258, 'x') + "/*"},
        {std::string(259, 'x') + "/y", "\\*"},
    };
    for (const Case& c : cases) EXPECT_EQ(mask_of(c.path), c.mask) << c.path;
}

// A listing driven through add_dir_entry: the acknowledgements are queued on
// the client end beforehand, and each one the daemon reads records the
// batch that was then in the buffer.
class Batches : public fake::Fixture {
protected:
    // Static because the replaced pipe read captures nothing and has to find the listing some
    // other way. It must point at the live state before the first callback.
    static inline filelist_state* current = nullptr;
    static inline std::vector<std::vector<std::string>> offered;

    void SetUp() override {
        fake::Fixture::SetUp();
        offered.clear();
        // Wraps the normal read and looks at the buffer first. The daemon reads only while waiting
        // for an acknowledgement, so the buffer still holds the batch just announced.
        pipe_ops.read = [](HFILE h, PVOID buf, ULONG len, ULONG* actual) {
            std::vector<std::string> names;
            // Entries lie 289 bytes apart, and `used` counts the bytes taken, so the walk stops
            // after the last stored entry.
            for (uint32_t off = 0; off < current->used; off += 289)
                names.push_back(
                    field_text(reinterpret_cast<remote_fileinfo*>(current->buffer + off)->name));
            offered.push_back(names);
            return fake::pipe_read(h, buf, len, actual);
        };
    }

    // The socket keeps message boundaries, so each send answers exactly one read. `bytes` may be
    // at most 16, the size of the array; a smaller value makes a short acknowledgement.
    void queue_acks(int n, size_t bytes = 16) {
        uint8_t ack[16] = {};
        for (int i = 0; i < n; ++i) ASSERT_EQ(send(client, ack, bytes, 0), ssize_t(bytes));
    }

    // Feed `names` to add_dir_entry with a buffer of `size` bytes.
    void list(uint32_t size, const std::vector<std::string>& names) {
        // The state keeps a pointer into this vector, so the vector is a member that lives on
        // after the helper returns and can be inspected by in_buffer.
        buffer.assign(size, 0);
        char path[CCHMAXPATH] = "dir\\x";  // a whole path field
        filelist_init(&state, server, buffer.data(), size, path);
        current = &state;
        for (const std::string& n : names) {
            std::memset(&state.entry, 0, sizeof state.entry);
            set_field_text(state.entry.name, n);
            state.callback(&state);
        }
    }

    // The interim responses the daemon sent, as their lengths.
    std::vector<uint32_t> interims() {
        std::vector<uint32_t> lengths;
        pipe_response r;
        // MSG_DONTWAIT ends the loop as soon as the queue is empty; a plain recv would wait for
        // the timeout. Reading also consumes, so a second call reports only newer responses.
        while (recv(client, &r, sizeof r, MSG_DONTWAIT) == ssize_t(sizeof r)) {
            EXPECT_EQ(r.rc, ERROR_MORE_DATA);
            EXPECT_EQ(r.value, 0u);
            EXPECT_EQ(r.reserved, 0u);
            lengths.push_back(r.length);
        }
        return lengths;
    }

    // Names still in the buffer after the listing, which is the last batch: add_dir_entry does not
    // send it by itself.
    std::vector<std::string> in_buffer() {
        std::vector<std::string> names;
        for (uint32_t off = 0; off < state.used; off += 289)
            names.push_back(field_text(reinterpret_cast<remote_fileinfo*>(buffer.data() + off)->name));
        return names;
    }

    static std::vector<std::string> names(int n) {
        std::vector<std::string> v;
        for (int i = 0; i < n; ++i) v.push_back("e" + std::to_string(i));
        return v;
    }

    filelist_state state{};
    std::vector<uint8_t> buffer;
};

TEST_F(Batches, StateIsBuiltForTheRequest) {
    list(600, {});
    EXPECT_EQ(state.hpipe, server);
    EXPECT_EQ(state.buffer, buffer.data());
    EXPECT_EQ(state.size, 600u);
    EXPECT_EQ(state.used, 0u);
    EXPECT_EQ(state.callback, &add_dir_entry);
    EXPECT_STREQ(state.mask, "dir\\*");
}

// The sizes lie around multiples of 289: 577 still holds one entry, 578 holds two, 867 and 1000
// hold three. For 867 bytes and 7 entries, k is 3, so there are (7 + 2) / 3 = 3 batches, 2 interim
// sends of 867 bytes and one entry, 289 bytes, left in the buffer.
TEST_F(Batches, ArithmeticForBufferSizes) {
    for (uint32_t size : {570u, 577u, 578u, 867u, 1000u}) {
        const uint32_t k = size / 289;
        for (int n = 0; n <= 7; ++n) {
            SCOPED_TRACE(std::to_string(size) + " bytes, " + std::to_string(n) + " entries");
            const int batches = n == 0 ? 0 : (n + static_cast<int>(k) - 1) / static_cast<int>(k);
            const int sends = batches == 0 ? 0 : batches - 1;
            // The count has to match exactly: an acknowledgement left over would be read in the
            // next round, and a missing one would cost the receive timeout.
            queue_acks(sends);
            offered.clear();
            list(size, names(n));
            EXPECT_EQ(interims(), std::vector<uint32_t>(sends, k * 289));
            EXPECT_EQ(state.used, static_cast<uint32_t>(n - sends * static_cast<int>(k)) * 289);
            ASSERT_EQ(offered.size(), static_cast<size_t>(sends));
            // Every entry is offered once, in order.
            std::vector<std::string> seen;
            for (auto& b : offered) seen.insert(seen.end(), b.begin(), b.end());
            for (auto& s : in_buffer()) seen.push_back(s);
            EXPECT_EQ(seen, names(n));
        }
    }
}

// Two entries fill 578 bytes exactly, yet nothing is sent until a third arrives. Sending at once
// would turn the final batch into an interim one.
TEST_F(Batches, AFullBufferWaitsForTheNextEntry) {
    list(578, names(2));
    EXPECT_THAT(interims(), IsEmpty());
    EXPECT_EQ(state.used, 578u);
    queue_acks(1);
    std::memset(&state.entry, 0, sizeof state.entry);
    set_field_text(state.entry.name, "e2");
    add_dir_entry(&state);
    EXPECT_THAT(interims(), ElementsAre(578u));
    EXPECT_THAT(in_buffer(), ElementsAre("e2"));
}

TEST_F(Batches, EmptyNamesAreSkippedEvenWhenTheBufferIsFull) {
    list(578, {"a", "", "b", "", ""});
    EXPECT_THAT(interims(), IsEmpty());
    EXPECT_THAT(in_buffer(), ElementsAre("a", "b"));
}

// The buffer holds one entry. e1 finds it full, e0 is announced, and the 8-byte answer makes the
// daemon drop e1 and keep e0. e2 then announces e0 again, gets a whole acknowledgement and takes
// its place.
TEST_F(Batches, ShortAcknowledgementDropsTheEntryAndOffersTheBatchAgain) {
    queue_acks(1, 8);
    queue_acks(1);
    list(570, {"e0", "e1", "e2"});
    EXPECT_THAT(interims(), ElementsAre(289u, 289u));
    EXPECT_THAT(offered, ElementsAre(ElementsAre("e0"), ElementsAre("e0")));
    EXPECT_THAT(in_buffer(), ElementsAre("e2"));
    // The read itself worked, so the logged pair is return code 0 and 8 bytes.
    EXPECT_THAT(log(), HasSubstr("Failed to read from pipe in add_dir_entry " +
                                 std::to_string(server) + ": 0 8\n"));
}

// With the client's receiving side shut, the daemon's sends fail. e1 replaces the unsent e0 and e2
// replaces e1, so only the last entry remains.
TEST_F(Batches, FailedInterimWriteDropsTheBatchAndGoesOn) {
    ASSERT_EQ(shutdown(client, SHUT_RD), 0);
    list(570, {"e0", "e1", "e2"});
    EXPECT_THAT(offered, IsEmpty());  // no acknowledgement awaited
    EXPECT_THAT(in_buffer(), ElementsAre("e2"));
    EXPECT_THAT(log(), HasSubstr("Failed to write to pipe in add_dir_entry " +
                                 std::to_string(server) + ": "));
}

TEST_F(Batches, MalformedStates) {
    add_dir_entry(nullptr);
    filelist_state st{};
    set_field_text(st.entry.name, "x");
    // The size claims room for two entries while the buffer pointer is still null; the entry must
    // be refused without touching `used`.
    st.size = 600;
    add_dir_entry(&st);
    EXPECT_EQ(st.used, 0u);
    EXPECT_THAT(log(), HasSubstr("Malformed filelist_state!\n"));
}

}  // namespace
