// Deadlines: one for a whole request or transaction, however the server
// spreads its answer, and the operation deadline that ends every wait.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "smbcli/cli_state.h"
#include "smbcli/request.h"
#include "smbcli/smb_packet.h"
#include "smbcli/trans.h"
#include "smbcli/transport.h"
#include "tests/smbcli/smbcore_util.h"

using namespace smbcore_test;

namespace {

using std::chrono::milliseconds;

// One part of a TRANS2 reply: `total` data bytes announced, one byte at
// displacement `disp`, no parameters.
rt::bytes one_byte_part(const rt::bytes& req, uint16_t total, uint16_t disp) {
    rt::bytes words;
    rt::put16(words, 0);      // total param
    rt::put16(words, total);  // total data
    rt::put16(words, 0);
    rt::put16(words, 0);      // param count
    rt::put16(words, 0);      // param offset
    rt::put16(words, 0);      // param displacement
    rt::put16(words, 1);      // data count
    rt::put16(words, 32 + 1 + 20 + 2);  // data offset: the first data byte
    rt::put16(words, disp);
    rt::put16(words, 0);      // setup count, reserved
    rt::smb_header h = rt::reply_header(req);
    h.flags2 |= rt::FLAGS2_NT_STATUS;
    return rt::smb_message(h, words, {static_cast<uint8_t>(disp)});
}

long long ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - t).count();
}

// A server that sends a 2000-byte reply one byte per part, each part well
// within the per-wait time-out, would hold the client for 100 s; the
// transaction's one deadline ends it after the time-out.
TEST(SmbcoreDeadline, DrippedTransactionReplyEndsAtTheTimeOut) {
    paired_cli p;
    p.cli->timeout_ms = 500;
    std::atomic<int> parts{0};
    std::thread server([&] {
        rt::bytes req = p.read();
        if (req.empty()) return;
        for (uint16_t i = 0; i < 2000; ++i) {
            std::this_thread::sleep_for(milliseconds(50));
            if (!rt::write_all(p.peer, one_byte_part(req, 2000, i))) return;
            ++parts;
        }
    });
    trans_request t;
    t.command = SMBtrans2;
    t.setup = {8};
    t.max_data = 0xFFFF;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(cli_send_trans(p.cli.get(), t));
    std::vector<uint8_t> rp, rd;
    EXPECT_FALSE(cli_receive_trans(p.cli.get(), SMBtrans2, rp, rd));
    const long long took = ms_since(start);
    server.join();
    EXPECT_EQ(p.cli->fd, -1);
    EXPECT_EQ(p.cli->rw_error, SMB_RW_TIMEOUT);
    EXPECT_TRUE(rd.empty());
    EXPECT_GT(parts.load(), 1);     // it did drip for a while...
    EXPECT_LT(parts.load(), 1000);  // ...and was cut off long before the end
    EXPECT_LT(took, 20000);
}

// The operation deadline ends a wait long before its own time-out, and a
// TCP connect once it has passed is not even tried.
TEST(SmbcoreDeadline, OperationDeadlineEndsEveryWait) {
    {
        paired_cli p;
        p.cli->timeout_ms = 60000;
        cli_deadline_scope scope(p.cli.get(), 300u);
        smb_out o;
        smb_out_start(o, *p.cli, SMBtdis);
        smb_reply r;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(cli_request(p.cli.get(), o, r));  // the server never answers
        EXPECT_LT(ms_since(start), 20000);
        EXPECT_EQ(p.cli->rw_error, SMB_RW_TIMEOUT);
    }
    {
        int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_GE(lfd, 0);
        struct sockaddr_in sa {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        ASSERT_EQ(::listen(lfd, 4), 0);
        ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
        cli_handle cli = cli_initialise();
        cli->ports = {{ntohs(sa.sin_port), false}};
        cli->op_deadline = smb_clock::now() - milliseconds(1);
        struct in_addr ip {};
        ip.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_NE(cli_connect(cli.get(), "127.0.0.1", &ip), NT_STATUS_OK);
        EXPECT_EQ(cli->fd, -1);
        EXPECT_LT(::accept(lfd, nullptr, nullptr), 0);  // nobody came
        ::close(lfd);
    }
}

TEST(SmbcoreDeadline, ScopesNestOnlyShortenAndGiveTheOldDeadlineBack) {
    cli_handle cli = cli_initialise();
    const auto none = smb_clock::time_point::max();
    ASSERT_EQ(cli->op_deadline, none);
    EXPECT_EQ(cli_wait_ms(cli.get(), 5000), 5000u);
    {
        cli_deadline_scope outer(cli.get(), 10000u);
        const auto ten = cli->op_deadline;
        EXPECT_NE(ten, none);
        {
            cli_deadline_scope inner(cli.get(), 1000u);
            const auto one = cli->op_deadline;
            EXPECT_LT(one, ten);
            EXPECT_LE(cli_wait_ms(cli.get(), 5000), 1000u);
            EXPECT_LE(cli_wait_deadline(cli.get(), 5000), one);
            {
                cli_deadline_scope longer(cli.get(), 60000u);
                EXPECT_EQ(cli->op_deadline, one);  // never lengthened
            }
            EXPECT_EQ(cli->op_deadline, one);
        }
        EXPECT_EQ(cli->op_deadline, ten);
        EXPECT_EQ(cli_wait_ms(cli.get(), 100), 100u);  // the shorter of the two
    }
    EXPECT_EQ(cli->op_deadline, none);
}

}  // namespace
