// The request protocol of the real rovad binary, with the SMB operations
// answering as on a session without a connection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "tests/testclient/test_client.h"

using ::testing::HasSubstr;

namespace {

// Checks how the daemon validates requests: each test gets a fresh daemon, one connected client
// and a 64 KiB block that the daemon does not know until lend() hands it over. A request names an
// address, a parameter length and a total length, and the tests push these just past their limits.
// Several refusals answer 87, as the operations themselves do here, so the log text tells which
// check spoke.
constexpr uint32_t BASE = 0x10000000u;
constexpr size_t BLOCK = 65536;

class DaemonProtocol : public ::testing::Test {
protected:
    // A failed ASSERT here keeps gtest from running the test body, so the tests can use d, c and
    // block unchecked.
    void SetUp() override {
        ASSERT_TRUE(d.start(ROVAD_BINARY, {"-d", "1"})) << d.read_stdout();
        c = d.connect();
        ASSERT_TRUE(c.is_open());
        block = rovad_test::shared_block::create(BLOCK, BASE);
        ASSERT_TRUE(block);
    }
    void lend() {
        rovad_test::exchange ex = c.lend(*block);
        ASSERT_TRUE(ex.ok());
        ASSERT_EQ(ex.response.rc, 0u);
    }
    // The log (the daemon's stdout) once it holds `part`.
    std::string log_with(const std::string& part) {
        // Polls for up to 500 x 10 ms, about 5 seconds. After a timeout the text so far is
        // returned just the same, so a caller must still check for `part`.
        for (int i = 0; i < 500; ++i) {
            std::string text = d.read_stdout();
            if (text.find(part) != std::string::npos) return text;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return d.read_stdout();
    }
    uint32_t rc_of(uint32_t code, uint32_t param, int32_t paramlen, int32_t len) {
        rovad_test::exchange ex = c.request(code, param, paramlen, len);
        EXPECT_TRUE(ex.ok()) << code;
        // 0xFFFFFFFF stands for a missing response and matches none of the codes the tests expect.
        return ex.ok() ? ex.response.rc : 0xFFFFFFFFu;
    }
    bool closed_without_response(uint32_t code, uint32_t param, int32_t paramlen, int32_t len) {
        rovad_test::exchange ex = c.request(code, param, paramlen, len);
        return ex.status == rovad_test::io_status::closed;
    }

    rovad_test::daemon_process d;
    rovad_test::pipe_client c;
    std::unique_ptr<rovad_test::shared_block> block;
};

TEST_F(DaemonProtocol, HelloAnswersTheTagAndThePid) {
    rovad_test::exchange a = c.hello(), b = c.hello();
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(a.response.rc, 0u);
    // Only the low 16 bits of the pid go into the answer: pid 70000 (0x11170) contributes 0x1170.
    EXPECT_EQ(a.response.value, ROVAD_HELLO_TAG | (static_cast<uint32_t>(d.pid()) & 0xFFFFu));
    EXPECT_EQ(a.response.value, b.response.value);
}

TEST_F(DaemonProtocol, ZeroParamClosesThePipeWhateverTheCode) {
    for (uint32_t code : {RQ_HELLO, RQ_DISCONNECT, RQ_OPEN}) {
        SCOPED_TRACE(code);
        // The refusal costs the client its connection, so each code gets a new one and c stays
        // open for the check after the loop.
        rovad_test::pipe_client fresh = d.connect();
        ASSERT_TRUE(fresh.is_open());
        rovad_test::exchange ex = fresh.request(code, 0, 0, 0);
        EXPECT_EQ(ex.status, rovad_test::io_status::closed);
    }
    // The parameters (17 bytes) claim to be longer than the whole area (16); this ends the
    // connection too, even with a nonzero address.
    EXPECT_TRUE(closed_without_response(RQ_HELLO, BASE, 17, 16));
    EXPECT_THAT(log_with("shutdown client "), HasSubstr("invalid structures\n"));
    EXPECT_TRUE(d.running());
}

TEST_F(DaemonProtocol, RefusedRequestsLeaveTheSessionGoing) {
    lend();
    EXPECT_EQ(rc_of(RQ_OPEN, BASE, -1, 600), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(rc_of(0, BASE, 0, 0), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(rc_of(25, BASE, 0, 0), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(rc_of(RQ_DISCONNECT, BASE, 0, 0), 0u);
    // Without a connection every served operation answers 87.
    EXPECT_EQ(rc_of(RQ_OPEN, BASE, 550, 550), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(rc_of(RQ_GET_PATH_ATTR, BASE, 0, 289), ERROR_INVALID_PARAMETER);
    // 1543 is one byte short of the 1544 named in the log line, so the length check answers here,
    // not the operation.
    EXPECT_EQ(rc_of(RQ_CONNECT, BASE, 1543, 1543), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(c.hello().ok());
    const std::string log = log_with("Unknown request 25\n");
    EXPECT_THAT(log, HasSubstr("Not enough data in request -1 of 550\n"));
    EXPECT_THAT(log, HasSubstr("Not enough data in request 1543 of 1544\n"));
    EXPECT_THAT(log, HasSubstr("Unknown request 0\n"));
}

TEST_F(DaemonProtocol, LendingWithoutADescriptorFails) {
    rovad_test::exchange ex = c.lend(*block, false);
    ASSERT_TRUE(ex.ok());
    EXPECT_EQ(ex.response.rc, 487u);
    char line[64];
    std::snprintf(line, sizeof line, "Cant get sharedmem of %x : 487\n", BASE);
    const std::string log = log_with("Client request 2 rc 1 resprc 487 resplength 0\n");
    EXPECT_THAT(log, HasSubstr(line));
    EXPECT_THAT(log, HasSubstr("Client request 2 rc 1 resprc 487 resplength 0\n"));
    EXPECT_TRUE(c.hello().ok());
}

TEST_F(DaemonProtocol, AreasOutsideTheLentBlockAreRefused) {
    EXPECT_EQ(rc_of(RQ_UNLINK, BASE, 261, 261), ERROR_INVALID_PARAMETER);  // nothing lent yet
    lend();
    const uint32_t end = BASE + BLOCK;
    // Starts inside the block but runs 161 bytes past its end; the next two start 4 bytes too
    // early and ask for a length far beyond the block.
    EXPECT_EQ(rc_of(RQ_UNLINK, end - 100, 261, 261), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(rc_of(RQ_READ, BASE - 4, 550, 1000), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(rc_of(RQ_WRITE, BASE, 550, 0x7FFFFFFF), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(c.hello().ok());
    char line[80];
    std::snprintf(line, sizeof line, "Area %x len 261 outside shared memory\n", end - 100);
    EXPECT_THAT(log_with(line), HasSubstr(line));
    // The last bytes of the block are inside: the operation itself answers.
    EXPECT_EQ(rc_of(RQ_UNLINK, end - 261, 261, 261), ERROR_INVALID_PARAMETER);
    char inside[80];
    std::snprintf(inside, sizeof inside, "Area %x len 261 outside", end - 261);
    // Both outcomes answer 87, so only the missing line for address 1000fefb shows that an area
    // ending exactly at the block's end was accepted.
    EXPECT_THAT(log_with("Client request 15 rc 0 resprc 87"), ::testing::Not(HasSubstr(inside)));
}

TEST_F(DaemonProtocol, ListBufferLimit) {
    lend();
    int32_t paramlen = 0, len = 0;
    auto params = rovad_test::make_connection_params("", "", "", "");
    // A list buffer of 569 bytes is refused for its size; 570 passes, and the request then fails
    // for want of a connection.
    ASSERT_TRUE(rovad_test::put_list_area(*block, BASE, params, "\\", 569, &paramlen, &len));
    EXPECT_EQ(rc_of(RQ_LIST, BASE, paramlen, len), ERROR_BUFFER_OVERFLOW);
    ASSERT_TRUE(rovad_test::put_list_area(*block, BASE, params, "\\", 570, &paramlen, &len));
    rovad_test::listing l = c.list(*block, BASE, paramlen, len);
    ASSERT_EQ(l.status, rovad_test::io_status::ok);
    EXPECT_EQ(l.final_response.rc, ERROR_INVALID_PARAMETER);  // no connection
    EXPECT_EQ(l.final_response.length, 0u);
    EXPECT_THAT(log_with("Not enough buffer to hold data 569\n"),
                HasSubstr("Not enough buffer to hold data 569\n"));
}

TEST_F(DaemonProtocol, SetEaListBounds) {
    lend();
    // A list length of 40 makes the request need 301 bytes, one more than the 300 sent.
    store_le<uint32_t>(block->data() + PATH_EAS_LIST_OFFSET, 40);
    EXPECT_EQ(rc_of(RQ_SET_PATH_EAS, BASE, 300, 300), ERROR_INVALID_PARAMETER);
    EXPECT_THAT(log_with("Not enough data in request 300 of 301\n"),
                HasSubstr("Not enough data in request 300 of 301\n"));
    // 4 covers just the length field itself, so there is no entry to set and the lack of a
    // connection does not matter.
    store_le<uint32_t>(block->data() + PATH_EAS_LIST_OFFSET, 4);
    EXPECT_EQ(rc_of(RQ_SET_PATH_EAS, BASE, 300, 300), 0u);  // no entry, nothing set
}

}  // namespace
