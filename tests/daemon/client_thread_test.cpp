/*
 * Runs client_thread on a real thread and plays the client at the other end of its pipe. A test
 * sets the fakes, starts the thread, exchanges requests and responses, ends the session by closing
 * a direction or provoking an error, and joins. Messages about the end of a session are checked
 * after the join, when the thread can write no more. The fakes' state is global and shared with
 * the thread, so tests change it before start() or while the thread waits for the next request.
 */
#include "daemon/client_thread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <new>
#include <thread>

#include "fake_platform.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

constexpr ULONG A = fake::block_base + 0x100;

class ClientThread : public fake::Fixture {
protected:
    void start() {
        server_open = false;  // the thread closes it
        // The handle is captured by value, so the thread never reads the fixture's member, which a
        // later SetUp() may replace.
        thread = std::thread([h = server] { client_thread(h); });
    }
    void TearDown() override {
        // Still joinable if the test left the session open or stopped at a failed ASSERT. The
        // shutdown ends the thread's wait for a request; without it the join could hang. The join
        // comes before the base class takes down what the thread uses.
        if (thread.joinable()) {
            ::shutdown(client, SHUT_RDWR);
            thread.join();
        }
        fake::Fixture::TearDown();
    }
    void send_request(uint32_t code, ULONG param, int32_t paramlen, int32_t len) {
        pipe_request rq{code, param, paramlen, len};
        ASSERT_EQ(send(client, &rq, sizeof rq, 0), ssize_t(sizeof rq));
    }
    // The next response; false when the pipe ended instead.
    bool response(pipe_response* r) {
        // 0 is the orderly end of the pipe. An error or a short message also returns false, but
        // marks the test as failed, so EXPECT_FALSE(response(&r)) cannot pass by accident.
        ssize_t n = recv(client, r, sizeof *r, 0);
        if (n == 0) return false;
        EXPECT_EQ(n, ssize_t(sizeof *r));
        return n == ssize_t(sizeof *r);
    }
    // Closes the sending direction only: the thread reads the end of input and leaves its loop by
    // the normal way. Needs a started thread that is not yet joined.
    void finish() {
        ::shutdown(client, SHUT_WR);
        thread.join();
    }
    std::string pipe_text(const char* fmt) {
        char b[128];
        std::snprintf(b, sizeof b, fmt, static_cast<int>(server));
        return b;
    }

    std::thread thread;
};

TEST_F(ClientThread, InvalidHeaderClosesThePipeUnanswered) {
    for (uint32_t code : {RQ_HELLO, RQ_DISCONNECT, RQ_OPEN}) {
        SCOPED_TRACE(code);
        // The thread has closed the previous pipe, so each further code needs a fresh fixture; the
        // first uses the one gtest set up.
        if (code != RQ_HELLO) {
            TearDown();
            SetUp();
        }
        start();
        send_request(code, 0, 0, 0);
        pipe_response r;
        EXPECT_FALSE(response(&r));
        thread.join();
        EXPECT_THAT(log(), HasSubstr("invalid structures\n"));
        EXPECT_THAT(log(), HasSubstr(pipe_text("shutdown client %d with rc 87\n")));
        EXPECT_THAT(log(), HasSubstr(pipe_text("closing client pipe %d\n")));
    }
}

TEST_F(ClientThread, ParamlenAboveLenClosesThePipe) {
    start();
    send_request(RQ_HELLO, A, 10, 9);
    pipe_response r;
    EXPECT_FALSE(response(&r));
}

TEST_F(ClientThread, SessionGoesOnAfterRefusedRequests) {
    start();
    // -4 passes the header check, as it is below len, and then fails the minimum for RQ_OPEN. That
    // is answered, not fatal.
    send_request(RQ_OPEN, A, -4, 100);  // negative paramlen, not above len
    pipe_response r;
    ASSERT_TRUE(response(&r));
    EXPECT_EQ(r.rc, ERROR_INVALID_PARAMETER);
    send_request(25, A, 0, 0);
    ASSERT_TRUE(response(&r));
    EXPECT_EQ(r.rc, ERROR_INVALID_FUNCTION);
    fake::shared_mem_rc = OS2_ERROR_INVALID_ADDRESS;
    send_request(RQ_MAP_SHARED_MEMORY, fake::block_base, 0, 0);
    ASSERT_TRUE(response(&r));
    EXPECT_EQ(r.rc, 487u);
    send_request(RQ_HELLO, A, 0, 0);
    ASSERT_TRUE(response(&r));
    EXPECT_EQ(r.rc, 0u);
    // The low 16 bits hold part of the process id, so only the tag is compared.
    EXPECT_EQ(r.value & 0xFFFF0000u, ROVAD_HELLO_TAG);
    finish();
    EXPECT_THAT(log(), HasSubstr(pipe_text("opening client pipe %d\n")));
    // The two numbers are the error code and the bytes read: 0 0 is a client that hung up, not a
    // failed read.
    EXPECT_THAT(log(), HasSubstr(pipe_text("Failed to read from pipe %d: 0 0\n")));
    EXPECT_THAT(log(), HasSubstr(pipe_text("closing client pipe %d\n")));
    EXPECT_THAT(log(), ::testing::Not(HasSubstr("shutdown client")));
    EXPECT_THAT(fake::smb.calls, ElementsAre("disconnect"));  // the session's connection
}

TEST_F(ClientThread, MessagesOfOtherSizesEndTheSession) {
    for (size_t size : {8u, 20u}) {
        SCOPED_TRACE(size);
        if (size != 8u) {
            TearDown();
            SetUp();
        }
        start();
        uint8_t msg[20] = {1};
        ASSERT_EQ(send(client, msg, size, 0), ssize_t(size));
        pipe_response r;
        EXPECT_FALSE(response(&r));
        thread.join();
        EXPECT_THAT(log(), HasSubstr(pipe_text("Failed to read from pipe %d: ")));
    }
}

TEST_F(ClientThread, FailedReconnectClosesThePipeUnanswered) {
    start();
    set_field_text(reinterpret_cast<connection_params*>(fake::at(A))->server, "srv");
    send_request(RQ_CONNECT, A, 1544, 1544);
    pipe_response r;
    ASSERT_TRUE(response(&r));
    ASSERT_EQ(r.rc, 0u);
    // Safe to change here: the response has arrived, so the thread uses the fake again only after
    // the next request. The lost link makes that request reconnect first, and connect_result 1
    // lets the reconnect fail.
    fake::smb.result = ENOTCONN;
    send_request(RQ_UNLINK, A, 261, 261);
    ASSERT_TRUE(response(&r));
    EXPECT_EQ(r.rc, ERROR_PIPE_NOT_CONNECTED);
    fake::smb.connect_result = 1;
    send_request(RQ_HELLO, A, 0, 0);
    EXPECT_FALSE(response(&r));
    thread.join();
    EXPECT_THAT(log(), HasSubstr(pipe_text("shutdown client %d with rc 5\n")));
}

TEST_F(ClientThread, FailedResponseWriteEndsTheSession) {
    start();
    // Done before the request is sent, so no response can get through first. The sending direction
    // stays open.
    ASSERT_EQ(::shutdown(client, SHUT_RD), 0);  // the daemon's writes now fail
    send_request(RQ_HELLO, A, 0, 0);
    thread.join();
    EXPECT_THAT(log(), HasSubstr(pipe_text("Failed to write to pipe %d: 109 0\n")));
    EXPECT_THAT(log(), HasSubstr(pipe_text("shutdown client %d with rc 109\n")));
    EXPECT_THAT(log(), HasSubstr(pipe_text("closing client pipe %d\n")));
}

TEST_F(ClientThread, ShortResponseWriteIsLoggedAndTheSessionGoesOn) {
    // Passes on 8 bytes whatever the caller asked for, so the write succeeds with a count that is
    // too small.
    pipe_ops.write = [](HFILE h, const void* buf, ULONG, ULONG* actual) {
        return fake::pipe_write(h, buf, 8, actual);
    };
    start();
    send_request(RQ_HELLO, A, 0, 0);
    uint8_t part[16];
    ASSERT_EQ(recv(client, part, sizeof part, 0), 8);
    send_request(25, A, 0, 0);
    ASSERT_EQ(recv(client, part, sizeof part, 0), 8);
    // rc is the first field of the response, so the 8 bytes that arrive still show it.
    EXPECT_EQ(load_le<uint32_t>(part), ERROR_INVALID_FUNCTION);
    finish();
    EXPECT_THAT(log(), HasSubstr(pipe_text("Failed to write to pipe %d: 0 8\n")));
    EXPECT_THAT(log(), ::testing::Not(HasSubstr("shutdown client")));
}

// The client hangs up after the first batch of a long listing: the rest
// of the listing costs no more than a failed write per batch, and the
// thread ends on the final response without waiting for anything.
TEST_F(ClientThread, ClientClosingMidListingEndsTheThread) {
    remote_fileinfo e{};
    set_field_text(e.name, "entry");
    fake::smb.entries.assign(50, e);
    start();
    // An entry takes 289 bytes and two need 578, so a buffer of 570 holds one.
    send_request(RQ_LIST, A, 1805, 1805 + 570);  // one entry per batch
    pipe_response r{};
    ASSERT_TRUE(response(&r));
    EXPECT_EQ(r.rc, ERROR_MORE_DATA);
    EXPECT_EQ(r.length, 289u);
    ::close(client);
    client = -1;
    const auto begun = std::chrono::steady_clock::now();
    thread.join();
    // With some 49 entries left, a wait of only 0.1 s per batch would exceed this limit.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(3));
    const std::string text = log();
    EXPECT_THAT(text, HasSubstr(pipe_text("Failed to read from pipe in add_dir_entry %d: 0 0\n")));
    EXPECT_THAT(text, HasSubstr(pipe_text("Failed to write to pipe in add_dir_entry %d: 109 0\n")));
    EXPECT_THAT(text, HasSubstr(pipe_text("Failed to write to pipe %d: 109 0\n")));
    EXPECT_THAT(text, HasSubstr(pipe_text("closing client pipe %d\n")));
}

// An operation that throws ends its own session, not the process: the pipe
// is closed unanswered and the session's connection shut down.
TEST_F(ClientThread, ExceptionInARequestEndsOnlyThatSession) {
    smb_ops.unlink = [](cli_state*, const char*) -> int { throw std::bad_alloc(); };
    start();
    send_request(RQ_UNLINK, A, 261, 261);
    pipe_response r{};
    EXPECT_FALSE(response(&r));
    thread.join();
    EXPECT_THAT(log(), HasSubstr(pipe_text("Request 15 of client %d failed: std::bad_alloc\n")));
    EXPECT_THAT(log(), HasSubstr(pipe_text("closing client pipe %d\n")));
    // The replaced unlink records no call, so the only one seen is the disconnect at the end of
    // the session.
    EXPECT_THAT(fake::smb.calls, ElementsAre("disconnect"));
}

// An exception leaving a thread's function would call std::terminate, so getting past the join is
// itself part of the check.
TEST_F(ClientThread, ExceptionInTheFinalShutdownStaysInTheThread) {
    smb_ops.disconnect = [](cli_handle* slot) {
        slot->reset();
        throw std::bad_alloc();
    };
    start();
    send_request(RQ_HELLO, A, 0, 0);
    pipe_response r{};
    ASSERT_TRUE(response(&r));
    finish();
    EXPECT_THAT(log(), HasSubstr(pipe_text("closing client pipe %d\n")));
}

TEST(ClientThreadNull, NullPipeIsRefused) {
    char tmpl[] = "/tmp/rovad-null-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    logfile = std::string(tmpl) + "/log";
    debuglevel = 0;
    // The mutex is global to the process and may already exist from an earlier test.
    if (log_mutex == 0) {
        ASSERT_EQ(DosCreateMutexSem(nullptr, &log_mutex, 0, false), 0u);
    }
    client_thread(0);
    EXPECT_THAT(fake::read_file(logfile), HasSubstr(": 0 "));
    EXPECT_THAT(fake::read_file(logfile), HasSubstr("Passed null pipe pointer\n"));
    std::string cmd = std::string("rm -rf '") + tmpl + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    // The directory is gone, and the global name must not point later log output there.
    logfile.clear();
}

}  // namespace
