/*
 * Checks how memory that a client lends over a pipe becomes reachable for the server, and when it
 * stops being so. A message brings a descriptor, DosRead leaves it pending on the instance,
 * DosGetSharedMem maps it at a client address, and os2_shared_area turns such an address into a
 * local pointer. Apart from one forked child, client and server live in this one process, so both
 * views of a block can be compared directly. Mapping counts therefore include the client's own
 * view: 1 means the server has none, 2 means it has one.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "tests/os2/os2_fixture.h"

using rovad_test::pipe_client;
using rovad_test::shared_block;

namespace {

// Both flags are needed together: PAG_READ alone is refused with an invalid parameter below.
constexpr ULONG rw = PAG_READ | PAG_WRITE;

class SharedMem : public os2_fixture {
protected:
    // Mappings of the file behind `fd` in this process (the test's own
    // block mapping included).
    static int mappings_of(int fd) {
        struct stat st {};
        // -1 matches no count a test expects, so a bad descriptor shows up as a failure.
        if (fstat(fd, &st) != 0) return -1;
        std::ifstream maps("/proc/self/maps");
        std::string line;
        int n = 0;
        while (std::getline(maps, line)) {
            std::istringstream f(line);
            std::string range, perms, off, dev;
            unsigned long inode = 0;
            f >> range >> perms >> off >> dev >> inode;
            // Inode numbers are unique only within one filesystem, so the memfd name is checked
            // too; a disk file with the same number is not counted.
            if (inode == st.st_ino && line.find("memfd:") != std::string::npos) ++n;
        }
        return n;
    }

    static std::unique_ptr<shared_block> block(size_t size, uint32_t base) {
        auto b = shared_block::create(size, base);
        // An ASSERT returns without a value and would not compile in a function that returns one,
        // hence EXPECT.
        EXPECT_TRUE(b);
        return b;
    }
};

}  // namespace

TEST_F(SharedMem, LentBlockIsSharedBothWays) {
    pipe_client client;
    HPIPE h = connected_instance(&client);
    ASSERT_NE(h, 0u);
    auto b = block(0x10000, 0x10000);
    ASSERT_EQ(lend(client, h, *b), 0u);

    // Addresses are the client's: 100 bytes past the base of 0x10000 is data() + 100 in the block.
    os2_area area = os2_shared_area(h, 0x10000 + 100, 16);
    ASSERT_TRUE(area);
    EXPECT_EQ(area.size, 16u);
    // Fifteen characters and the terminating zero fill the 16-byte area exactly.
    std::memcpy(area.data, "from the daemon", 16);
    EXPECT_EQ(std::memcmp(b->data() + 100, "from the daemon", 16), 0);
    std::memcpy(b->data() + 100, "from the client", 16);
    EXPECT_EQ(std::memcmp(area.data, "from the client", 16), 0);
    DosClose(h);
}

TEST_F(SharedMem, NoDescriptorNoMapping) {
    pipe_client client;
    HPIPE h = connected_instance(&client);
    ASSERT_NE(h, 0u);
    // The request arrives without a descriptor, so there is nothing to map at the address it
    // names.
    EXPECT_EQ(lend(client, h, 0x10000, {}), OS2_ERROR_INVALID_ADDRESS);
    EXPECT_FALSE(os2_shared_area(h, 0x10000, 1));

    // Only the message just read counts: a descriptor that came with an
    // earlier message is no longer pending.
    auto b = block(4096, 0x10000);
    uint8_t other[16] = {};
    ASSERT_TRUE(client.send_raw(other, sizeof other, {b->fd()}));
    ULONG actual = 0;
    ASSERT_EQ(DosRead(h, other, sizeof other, &actual), 0u);
    // The lend sends and reads a message of its own, and that read drops the descriptor left by
    // the one before.
    EXPECT_EQ(lend(client, h, 0x10000, {}), OS2_ERROR_INVALID_ADDRESS);
    DosClose(h);
}

TEST_F(SharedMem, UnmappableDescriptorsRefused) {
    pipe_client client;
    HPIPE h = connected_instance(&client);
    ASSERT_NE(h, 0u);

    auto good = block(0x10000, 0x10000);
    int empty = memfd_create("empty", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    // Sealed like a proper block, so that its size of 0 is the one thing wrong with it.
    fcntl(empty, F_ADD_SEALS, F_SEAL_SHRINK);
    // Without the shrink seal the file could be cut short under a mapping, and touching the lost
    // pages would raise SIGBUS.
    auto unsealed = shared_block::create(4096, 0x10000, false);
    ASSERT_TRUE(unsealed);
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    std::string disk = dir_ + "/disk-file";
    int diskfd = open(disk.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(ftruncate(diskfd, 4096), 0);
    // Opening through /proc gives a new open file description with its own access mode; dup would
    // have kept the read-write one.
    int readonly = open(("/proc/self/fd/" + std::to_string(good->fd())).c_str(), O_RDONLY);
    ASSERT_GE(readonly, 0);

    struct {
        const char* what;
        uint32_t base;
        int fd;
        // The end of a block is exclusive and may equal 2^32: 0xFFFF0000 + 0x10000 is exactly that
        // and passes, while a base of 0xFFFF0001 ends one byte further and is refused.
        APIRET rc;
    } cases[] = {
        {"size 0", 0x10000, empty, OS2_ERROR_INVALID_ADDRESS},
        {"not sealed against shrinking", 0x10000, unsealed->fd(), OS2_ERROR_INVALID_ADDRESS},
        {"a pipe", 0x10000, pipefd[0], OS2_ERROR_INVALID_ADDRESS},
        {"a disk file", 0x10000, diskfd, OS2_ERROR_INVALID_ADDRESS},
        {"read-only descriptor", 0x10000, readonly, OS2_ERROR_INVALID_ADDRESS},
        {"past 2^32", 0xFFFF0001u, good->fd(), OS2_ERROR_INVALID_ADDRESS},
        {"base 0", 0, good->fd(), OS2_ERROR_INVALID_ADDRESS},
        {"ends at 2^32", 0xFFFF0000u, good->fd(), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(lend(client, h, c.base, {c.fd}), c.rc) << c.what;
    // These are the last 16 bytes below 2^32, so the address plus the length is 0 in 32-bit
    // arithmetic and must still be accepted.
    EXPECT_TRUE(os2_shared_area(h, 0xFFFFFFF0u, 16));

    // Access other than read and write is not offered.
    pipe_request rq{RQ_MAP_SHARED_MEMORY, 0x10000, 0, 0};
    ASSERT_TRUE(client.send_raw(&rq, sizeof rq, {good->fd()}));
    ULONG actual = 0;
    ASSERT_EQ(DosRead(h, &rq, sizeof rq, &actual), 0u);
    EXPECT_EQ(DosGetSharedMem(h, 0x10000, PAG_READ), OS2_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosGetSharedMem(0, 0x10000, rw), OS2_ERROR_INVALID_HANDLE);

    for (int fd : {empty, pipefd[0], pipefd[1], diskfd, readonly}) close(fd);
    DosClose(h);
}

TEST_F(SharedMem, AreaMustLieInsideOneBlock) {
    pipe_client client;
    HPIPE h = connected_instance(&client);
    ASSERT_NE(h, 0u);
    // The two blocks touch in client addresses but are separate files, so an area across the seam
    // has no single run of local memory behind it.
    auto a = block(0x10000, 0x10000);  // 0x10000..0x1FFFF
    auto b = block(0x10000, 0x20000);  // 0x20000..0x2FFFF, right behind a
    ASSERT_EQ(lend(client, h, *a), 0u);
    ASSERT_EQ(lend(client, h, *b), 0u);

    struct {
        const char* what;
        uint32_t addr;
        uint32_t len;
        // The sums must not wrap: 0x10000 + 0xFFFFFFFF is 0xFFFF in 32 bits and 0xFFFFFFF0 + 0x20
        // is 0x10, both of which would look like small ends. An empty area still needs an address
        // inside a block, so 0x30000, one past the second, is refused.
        const uint8_t* expect;  // null: refused
    } cases[] = {
        {"inside", 0x10010, 16, a->data() + 0x10},
        {"whole block", 0x10000, 0x10000, a->data()},
        {"last byte", 0x1FFFF, 1, a->data() + 0xFFFF},
        {"empty at the start", 0x10000, 0, a->data()},
        {"second block", 0x20000, 0x10000, b->data()},
        {"straddling the end", 0x2FFF0, 32, nullptr},
        {"straddling two blocks", 0x1FFF0, 32, nullptr},
        {"before", 0xFFF0, 32, nullptr},
        {"outside", 0x40000, 1, nullptr},
        {"empty past the end", 0x30000, 0, nullptr},
        {"length overflowing 32 bits", 0x10000, 0xFFFFFFFFu, nullptr},
        {"address and length wrapping", 0xFFFFFFF0u, 0x20, nullptr},
        {"negative length as unsigned", 0x10010, static_cast<uint32_t>(-1), nullptr},
    };
    for (const auto& c : cases) {
        os2_area area = os2_shared_area(h, c.addr, c.len);
        if (c.expect == nullptr) {
            EXPECT_FALSE(area) << c.what;
            continue;
        }
        ASSERT_TRUE(area) << c.what;
        EXPECT_EQ(area.size, c.len) << c.what;
        // The daemon's bytes are the client's bytes at that address.
        if (c.len > 0) {
            // For a length of 1 both stores hit the same byte, so the first is checked before the
            // second overwrites it.
            area.data[0] = 0x5A;
            EXPECT_EQ(*c.expect, 0x5A) << c.what;
            area.data[c.len - 1] = 0xA5;
            EXPECT_EQ(c.expect[c.len - 1], 0xA5) << c.what;
        }
    }
    EXPECT_FALSE(os2_shared_area(0, 0x10010, 16));
    DosClose(h);
    // Closing the instance takes away access, even though the client's block still exists.
    EXPECT_FALSE(os2_shared_area(h, 0x10010, 16));
}

TEST_F(SharedMem, BlocksOfAnotherProcessAreNotReachable) {
    HPIPE mine = create_instance();
    HPIPE theirs = create_instance();
    ASSERT_NE(mine, 0u);
    ASSERT_NE(theirs, 0u);
    pipe_client client;
    ASSERT_TRUE(client.open(os2_pipe_path(test_pipe)));
    // The parent's client is connected before the fork, so the child's later open is left for the
    // other instance.
    ASSERT_EQ(DosConnectNPipe(mine), 0u);
    auto own = block(0x10000, 0x10000);
    ASSERT_EQ(lend(client, mine, *own), 0u);

    // The child reports on ready once its message is sent, then blocks on go, which keeps its
    // connection open while the parent checks the areas.
    int go[2], ready[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // A forked child has its own process id, which makes it a different client. It leaves through
    // _exit, so it never runs the rest of the test or the parent's cleanup, and its exit code from
    // 2 to 5 tells which step failed.
    if (child == 0) {
        auto b = shared_block::create(0x10000, 0x50000);
        pipe_client other;
        if (!b || !other.open(os2_pipe_path(test_pipe))) _exit(2);
        pipe_request rq{RQ_MAP_SHARED_MEMORY, 0x50000, 0, 0};
        if (!other.send_raw(&rq, sizeof rq, {b->fd()})) _exit(3);
        char c = 'r';
        if (write(ready[1], &c, 1) != 1) _exit(4);
        if (read(go[0], &c, 1) < 0) _exit(5);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(DosConnectNPipe(theirs), 0u);
    pipe_request rq{};
    ULONG actual = 0;
    ASSERT_EQ(DosRead(theirs, &rq, sizeof rq, &actual), 0u);
    ASSERT_EQ(DosGetSharedMem(theirs, 0x50000, rw), 0u);

    // Each handle is tried with both addresses: a block is found through its own process's
    // instance and not through the other one.
    EXPECT_TRUE(os2_shared_area(theirs, 0x50000, 16));
    EXPECT_FALSE(os2_shared_area(mine, 0x50000, 16));
    EXPECT_FALSE(os2_shared_area(theirs, 0x10000, 16));
    EXPECT_TRUE(os2_shared_area(mine, 0x10000, 16));

    ASSERT_EQ(write(go[1], "g", 1), 1);
    int status = 0;
    waitpid(child, &status, 0);
    // Test failures in the child would not reach the parent's result, so its exit status carries
    // them.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    DosClose(mine);
    DosClose(theirs);
    for (int fd : {go[0], go[1], ready[0], ready[1]}) close(fd);
}

TEST_F(SharedMem, BlockLentTwiceIsOneMapping) {
    pipe_client c1, c2;
    HPIPE h1 = connected_instance(&c1);
    HPIPE h2 = connected_instance(&c2);
    ASSERT_NE(h1, 0u);
    ASSERT_NE(h2, 0u);
    auto b = block(0x10000, 0x10000);
    EXPECT_EQ(mappings_of(b->fd()), 1);  // the client's own

    ASSERT_EQ(lend(c1, h1, *b), 0u);
    uint8_t* first = os2_shared_area(h1, 0x10000, 1).data;
    ASSERT_EQ(lend(c1, h1, *b), 0u);  // same base again
    ASSERT_EQ(lend(c2, h2, *b), 0u);  // on another instance of the process
    ASSERT_EQ(lend(c2, h2, 0x80000, {b->fd()}), 0u);  // the same file at another base
    // Four lends, two instances and two bases still add just one mapping to the client's own,
    // since they all concern the same file.
    EXPECT_EQ(mappings_of(b->fd()), 2);
    EXPECT_EQ(os2_shared_area(h1, 0x10000, 1).data, first);
    EXPECT_EQ(os2_shared_area(h2, 0x10000, 1).data, first);
    EXPECT_EQ(os2_shared_area(h2, 0x80000, 1).data, first);
    // Both instances belong to one process: each reaches its blocks.
    EXPECT_EQ(os2_shared_area(h1, 0x80010, 1).data, first + 0x10);
    DosClose(h1);
    DosClose(h2);
}

// A file mapped once is shared by later lends of it, but only for a
// descriptor that could have been mapped for reading and writing itself.
TEST_F(SharedMem, SharedMappingNeedsAWritableDescriptorToo) {
    pipe_client client;
    HPIPE h = connected_instance(&client);
    ASSERT_NE(h, 0u);
    auto b = block(0x10000, 0x10000);
    ASSERT_EQ(lend(client, h, *b), 0u);
    const std::string proc_fd = "/proc/self/fd/" + std::to_string(b->fd());
    int readonly = open(proc_fd.c_str(), O_RDONLY);
    int writeonly = open(proc_fd.c_str(), O_WRONLY);
    ASSERT_GE(readonly, 0);
    ASSERT_GE(writeonly, 0);
    // A shared mapping for reading and writing needs a descriptor opened O_RDWR. The file is
    // already mapped here, so a lookup by file alone would let both of these through without the
    // kernel ever being asked.
    EXPECT_EQ(lend(client, h, 0x80000, {readonly}), OS2_ERROR_INVALID_ADDRESS);
    EXPECT_EQ(lend(client, h, 0x90000, {writeonly}), OS2_ERROR_INVALID_ADDRESS);
    EXPECT_FALSE(os2_shared_area(h, 0x80000, 1));
    EXPECT_FALSE(os2_shared_area(h, 0x90000, 1));

    // Sealed against further writes after the daemon mapped it: no new
    // writable view of it either.
    ASSERT_EQ(fcntl(b->fd(), F_ADD_SEALS, F_SEAL_FUTURE_WRITE), 0);
    EXPECT_EQ(lend(client, h, 0xA0000, {b->fd()}), OS2_ERROR_INVALID_ADDRESS);
    EXPECT_FALSE(os2_shared_area(h, 0xA0000, 1));
    // F_SEAL_FUTURE_WRITE stops new writable mappings but leaves existing ones working.
    EXPECT_TRUE(os2_shared_area(h, 0x10000, 1));  // the first lend stands
    close(readonly);
    close(writeonly);
    DosClose(h);
}

// What a client may pile up is bounded: lending one block again and again
// keeps one block and one mapping; distinct blocks stop at 256 per process,
// while a block that replaces one at its addresses is still taken.
TEST_F(SharedMem, LendingOverAndOverIsBounded) {
    pipe_client client;
    HPIPE h = connected_instance(&client);
    ASSERT_NE(h, 0u);
    auto b = block(4096, 0x10000);
    // Taken after the block exists, so its descriptor is part of the count and only descriptors
    // kept by the lends would raise it.
    const int fds = open_fd_count();
    // 500 is well over the limit of 256, so repeats counted as new blocks would fail halfway.
    for (int i = 0; i < 500; ++i) ASSERT_EQ(lend(client, h, *b), 0u) << i;
    EXPECT_EQ(mappings_of(b->fd()), 2);
    EXPECT_EQ(open_fd_count(), fds);

    std::vector<std::unique_ptr<shared_block>> many;
    // Starts at 1 because b already counts: 255 more make 256. Each base is one page of 0x1000
    // after the last, so no block overlaps and replaces another.
    for (uint32_t i = 1; i < 256; ++i) {
        many.push_back(block(4096, 0x10000 + i * 0x1000));
        ASSERT_EQ(lend(client, h, *many.back()), 0u) << i;
    }
    auto one_more = block(4096, 0x10000 + 256 * 0x1000);
    EXPECT_EQ(lend(client, h, *one_more), OS2_ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_FALSE(os2_shared_area(h, one_more->base(), 1));
    EXPECT_EQ(mappings_of(one_more->fd()), 1);  // refused, not kept mapped
    auto replacement = block(4096, 0x10000);
    // Taken although the table is full: it covers the same page as b, which goes, and the count
    // stays at 256.
    EXPECT_EQ(lend(client, h, *replacement), 0u);
    EXPECT_EQ(mappings_of(b->fd()), 1);
    os2_area replaced = os2_shared_area(h, 0x10000, 1);
    ASSERT_TRUE(replaced);
    // A write seen in the new file shows that the address no longer leads to b.
    replaced.data[0] = 0x42;
    EXPECT_EQ(replacement->data()[0], 0x42);
    EXPECT_TRUE(os2_shared_area(h, many.back()->base(), 4096));
    DosClose(h);
    // Checked on a block with no area held; the area in replaced is still alive and may keep its
    // own mapping.
    EXPECT_EQ(mappings_of(many.back()->fd()), 1);
}

TEST_F(SharedMem, NewBlockReplacesTheOldAtItsAddresses) {
    pipe_client client;
    HPIPE h = connected_instance(&client);
    ASSERT_NE(h, 0u);
    auto old_block = block(0x10000, 0x10000);
    auto new_block = block(0x8000, 0x18000);  // overlaps the old one's upper half
    ASSERT_EQ(lend(client, h, *old_block), 0u);
    EXPECT_EQ(mappings_of(old_block->fd()), 2);
    ASSERT_EQ(lend(client, h, *new_block), 0u);
    EXPECT_EQ(mappings_of(old_block->fd()), 1);  // released
    // The old block goes as a whole: 0x10000 lies in its lower half, which the new one at 0x18000
    // does not cover.
    EXPECT_FALSE(os2_shared_area(h, 0x10000, 1));
    os2_area area = os2_shared_area(h, 0x18000, 4);
    ASSERT_TRUE(area);
    std::memcpy(area.data, "new", 4);
    EXPECT_EQ(std::memcmp(new_block->data(), "new", 4), 0);
    DosClose(h);
}

TEST_F(SharedMem, MappingLivesUntilTheProcessLastInstanceCloses) {
    pipe_client c1, c2;
    HPIPE h1 = connected_instance(&c1);
    HPIPE h2 = connected_instance(&c2);
    ASSERT_NE(h1, 0u);
    ASSERT_NE(h2, 0u);
    auto b = block(0x10000, 0x10000);
    ASSERT_EQ(lend(c1, h1, *b), 0u);
    EXPECT_EQ(mappings_of(b->fd()), 2);

    EXPECT_EQ(DosClose(h1), 0u);
    // The block was lent through h1 but belongs to the process, and h2 still keeps it.
    EXPECT_EQ(mappings_of(b->fd()), 2);
    os2_area held = os2_shared_area(h2, 0x10000, 0x10000);
    ASSERT_TRUE(held);

    // The last instance goes while an area is still in use: the area stays
    // valid until it is dropped.
    EXPECT_EQ(DosDisConnectNPipe(h2), 0u);
    // A disconnect is enough to end access; the handle itself is still open here.
    EXPECT_FALSE(os2_shared_area(h2, 0x10000, 1));
    EXPECT_EQ(mappings_of(b->fd()), 2);
    held.data[0xFFFF] = 0x77;
    EXPECT_EQ(b->data()[0xFFFF], 0x77);
    // Dropping the area releases the last hold on the mapping, which leaves only the client's own.
    held = {};
    EXPECT_EQ(mappings_of(b->fd()), 1);
    DosClose(h2);

    // A new connection of the same process starts without blocks.
    pipe_client c3;
    HPIPE h3 = connected_instance(&c3);
    ASSERT_NE(h3, 0u);
    EXPECT_FALSE(os2_shared_area(h3, 0x10000, 1));
    DosClose(h3);
}

TEST_F(SharedMem, ReceivedDescriptorsDoNotLeak) {
    pipe_client client;
    HPIPE h = connected_instance(&client);
    ASSERT_NE(h, 0u);
    auto b = block(4096, 0x10000);
    auto other = block(4096, 0x20000);
    // Counted with the connection and both blocks open, so later differences come from received
    // descriptors alone.
    int baseline = open_fd_count();

    // Extra descriptors on one message are closed; the first one is used.
    ASSERT_EQ(lend(client, h, 0x10000, {b->fd(), other->fd(), other->fd()}), 0u);
    EXPECT_EQ(open_fd_count(), baseline);
    EXPECT_EQ(mappings_of(other->fd()), 1);

    // Pending descriptors that are never mapped are replaced and closed.
    uint8_t msg[16] = {};
    ULONG actual = 0;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(client.send_raw(msg, sizeof msg, {b->fd()}));
        ASSERT_EQ(DosRead(h, msg, sizeof msg, &actual), 0u);
    }
    // Three messages brought three descriptors, but each read replaces the pending one, so a
    // single one remains.
    EXPECT_EQ(open_fd_count(), baseline + 1);
    // A message without a descriptor also clears the pending one.
    ASSERT_TRUE(client.send_raw(msg, sizeof msg));
    ASSERT_EQ(DosRead(h, msg, sizeof msg, &actual), 0u);
    EXPECT_EQ(open_fd_count(), baseline);

    // More descriptors than a message may carry: the cut control data is
    // not trusted and nothing is kept.
    std::vector<int> many(20, b->fd());
    EXPECT_EQ(lend(client, h, 0x30000, many), OS2_ERROR_INVALID_ADDRESS);
    EXPECT_EQ(open_fd_count(), baseline);

    // A pending descriptor goes with the disconnect.
    ASSERT_TRUE(client.send_raw(msg, sizeof msg, {b->fd()}));
    ASSERT_EQ(DosRead(h, msg, sizeof msg, &actual), 0u);
    EXPECT_EQ(open_fd_count(), baseline + 1);
    EXPECT_EQ(DosDisConnectNPipe(h), 0u);
    // Closing the pending descriptor brings the count back to the baseline, and closing the
    // connection takes it one below.
    EXPECT_EQ(open_fd_count(), baseline - 1);  // the instance's connection too
    DosClose(h);
}
