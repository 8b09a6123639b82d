// Self-test of the scripted NetBIOS name service: broadcast and unicast
// queries on the loopback network.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/servers/nbns_responder.h"

namespace {

using namespace rovad_test;

// Sends one query and waits up to `ms` for an answer.
bool ask(const std::string& to, uint16_t port, const bytes& query, bytes* answer, int ms) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int one = 1;
    // Linux refuses a datagram to a broadcast address with EACCES unless this is set before
    // sendto. It changes nothing for unicast queries, so one helper serves both.
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, to.c_str(), &sa.sin_addr);
    bool ok = false;
    if (sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) ==
        static_cast<ssize_t>(query.size())) {
        pollfd p{fd, POLLIN, 0};
        // A time-out gives 0 and an error -1, so recv runs only when something is waiting. The
        // bound lets a test expect silence without hanging.
        if (poll(&p, 1, ms) == 1) {
            uint8_t buf[1500];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n > 0) {
                // `*answer` is written only here, so after a false return it still holds the
                // answer of an earlier query.
                answer->assign(buf, buf + n);
                ok = true;
            }
        }
    }
    close(fd);
    return ok;
}

TEST(ServersNbns, AnswersBroadcastAndUnicastQueriesForItsNames) {
    nbns_responder ns;
    // Registered in lower case here and asked for in mixed case below, so matching must ignore
    // case. The two entries differ in type and address, which shows whether the type takes part in
    // the lookup.
    ns.add_name("rovadwg", 0x1D, "127.0.0.1");
    ns.add_name("ROVADWG", 0x1B, "127.0.0.2");

    bytes answer;
    std::vector<std::string> addrs;
    ASSERT_TRUE(ask(ns.broadcast_address(), ns.port(), nb_name_query("ROVADWG", 0x1D, true, 7), &answer, 3000));
    ASSERT_TRUE(parse_name_answer(answer, &addrs));
    EXPECT_EQ(addrs, (std::vector<std::string>{"127.0.0.1"}));
    // The id is big-endian: bytes 0x00 0x07 give 0 << 8 | 7 = 7.
    EXPECT_EQ(answer[0] << 8 | answer[1], 7) << "transaction id echoed";

    ASSERT_TRUE(ask("127.0.0.1", ns.port(), nb_name_query("RovadWG", 0x1B, false), &answer, 3000));
    ASSERT_TRUE(parse_name_answer(answer, &addrs));
    EXPECT_EQ(addrs, (std::vector<std::string>{"127.0.0.2"}));

    // Unknown names get no answer unless negative answers are asked for.
    EXPECT_FALSE(ask("127.0.0.1", ns.port(), nb_name_query("NOBODY", 0x1D, false), &answer, 200));
    ns.set_negative_for_unknown(true);
    ASSERT_TRUE(ask("127.0.0.1", ns.port(), nb_name_query("NOBODY", 0x1D, false), &answer, 3000));
    // A datagram did arrive this time, but a negative answer holds no address to parse.
    EXPECT_FALSE(parse_name_answer(answer, &addrs));

    auto q = ns.queries();
    // The unanswered query is recorded too, as q[2]. ASSERT stops the test before a short list is
    // indexed.
    ASSERT_EQ(q.size(), 4u);
    EXPECT_TRUE(q[0].broadcast);
    EXPECT_EQ(q[0].name, "ROVADWG");
    EXPECT_EQ(q[0].name_type, 0x1D);
    EXPECT_FALSE(q[1].broadcast);
    EXPECT_EQ(q[2].name, "NOBODY");
}

}  // namespace
