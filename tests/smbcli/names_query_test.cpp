/*
 * Checks broadcast name queries and the lookups built on them against a scripted responder on
 * loopback. Each test starts a fake_nbns whose script turns a received query into a list of raw
 * replies, then calls confine with its port, which points the process-wide interface and port
 * settings at that responder. Only after that may it look names up. The results show which replies
 * were accepted, and the queries the responder recorded show what was sent, in what order, or that
 * nothing was sent at all.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "names_fake_nbns.h"
#include "names_test_env.h"
#include "smbcli/names.h"

using names_test::dotted;
using names_test::fake_nbns;
using names_test::query_reply;
using names_test::raw_name;
using names_test::received_query;

namespace {

using replies = std::vector<std::vector<uint8_t>>;

// Answers each name (raw 16 bytes) with its addresses; silent for others.
fake_nbns::script answer(std::map<std::string, std::vector<std::string>> table) {
    // The table is captured by value because the script lives longer than this call. The key
    // includes the type byte, so the same name with 0x1D and 0x1B makes two separate entries.
    return [table](const received_query& q) -> replies {
        auto it = table.find(q.raw16);
        if (it == table.end()) return {};
        return {query_reply(q.id, q.raw16, it->second)};
    };
}

// Adds a lookup helper to the environment of names_env, which gives each test its own $ETC
// directory and resets the interface and port settings afterwards.
class name_query_test : public names_test::names_env {
protected:
    // Drops the bool result, so a failed query shows up as an empty list. The order of the
    // addresses is kept, and tests compare against it.
    std::vector<std::string> lookup(const char* name, int type) {
        std::vector<struct in_addr> out;
        name_query_bcast(name, type, out);
        std::vector<std::string> s;
        for (auto a : out) s.push_back(dotted(a));
        return s;
    }
};

TEST_F(name_query_test, broadcast_on_loopback_reaches_the_responder) {
    fake_nbns srv(answer({{raw_name("FILESERVER", 0x20), {"127.0.0.42"}}}));
    // A port of 0 would make confine fall back to the standard port, and the test would then query
    // something other than this responder.
    ASSERT_NE(srv.port(), 0);
    confine(srv.port());
    // Asked in lower case while the table holds upper case, so a match also proves that the name
    // is capitalised before it is sent.
    EXPECT_EQ(lookup("fileserver", 0x20), std::vector<std::string>{"127.0.0.42"});
    auto q = srv.queries();
    ASSERT_GE(q.size(), 1u);
    EXPECT_EQ(q[0].flags, 0x0110);  // query, recursion desired, broadcast
    EXPECT_EQ(q[0].raw16, raw_name("FILESERVER", 0x20));
    // A header of 12 bytes, an encoded name of 34 (a length byte, 32 letters for 16 raw bytes, a
    // closing zero) and 4 bytes of type and class: 12 + 34 + 4 = 50.
    EXPECT_EQ(q[0].length, 50u);
}

// Every unusable reply carries its own address or none, so a wrong acceptance shows in the result
// which check let it through. The good reply stands last: the client has to go on reading after
// each bad one, including the negative reply just before it.
TEST_F(name_query_test, only_the_matching_reply_is_taken) {
    std::string raw = raw_name("FILESERVER", 0x20);
    fake_nbns srv([raw](const received_query& q) -> replies {
        auto truncated = query_reply(q.id, raw, {"127.0.0.66"});
        // Cuts into the four address bytes at the end, so the record promises more data than the
        // packet holds.
        truncated.resize(truncated.size() - 3);
        auto bad_len = query_reply(q.id, raw, {"127.0.0.67"});
        // The packet ends with two length bytes, two flag bytes and four address bytes, so the low
        // length byte is the seventh from the end. It goes from 6 to 255, far past the end of the
        // packet.
        bad_len[bad_len.size() - 7] = 0xFF;  // rdlength low byte
        // The cast makes an id of 0xFFFF wrap to 0, which still differs from the id of the query.
        return {query_reply(static_cast<uint16_t>(q.id + 1), raw, {"127.0.0.61"}),
                query_reply(q.id, raw_name("OTHER", 0x20), {"127.0.0.62"}),
                query_reply(q.id, raw_name("FILESERVER", 0x1D), {"127.0.0.63"}),
                {0x01, 0x02, 0x03},
                truncated,
                bad_len,
                query_reply(q.id, raw, {}, 3),
                query_reply(q.id, raw, {"127.0.0.43"})};
    });
    confine(srv.port());
    EXPECT_EQ(lookup("FILESERVER", 0x20), std::vector<std::string>{"127.0.0.43"});
}

TEST_F(name_query_test, answers_of_several_responders_are_collected) {
    // One responder sends two replies, as two hosts would.
    fake_nbns srv([](const received_query& q) -> replies {
        return {query_reply(q.id, q.raw16, {"127.0.0.11"}), query_reply(q.id, q.raw16, {"127.0.0.12", "127.0.0.11"})};
    });
    confine(srv.port());
    // The second reply repeats 127.0.0.11. Each address is listed once, in the order of first
    // arrival.
    EXPECT_EQ(lookup("group", 0x1E), (std::vector<std::string>{"127.0.0.11", "127.0.0.12"}));
}

TEST_F(name_query_test, silent_network_gives_up_after_the_retries) {
    fake_nbns srv([](const received_query&) -> replies { return {}; });
    confine(srv.port());
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(lookup("NOBODY", 0x20).empty());
    auto took = std::chrono::steady_clock::now() - start;
    // Bounds the total time of all three tries, which callers have to wait out for each unknown
    // name.
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_EQ(srv.queries().size(), 3u);
    auto q = srv.queries();
    EXPECT_EQ(q[0].id, q[2].id);  // late answers to an earlier try still count
}

TEST_F(name_query_test, answer_to_a_later_try_is_taken) {
    // Declared before the server, so that it outlives the script that holds a reference to it.
    std::atomic<int> seen{0};
    fake_nbns srv([&seen](const received_query& q) -> replies {
        // The first query makes seen 1 and stays unanswered, the second makes it 2 and gets the
        // reply. A count of exactly two queries then shows that the retries end with an answer.
        if (++seen < 2) return {};
        return {query_reply(q.id, q.raw16, {"127.0.0.44"})};
    });
    confine(srv.port());
    EXPECT_EQ(lookup("LATE", 0x20), std::vector<std::string>{"127.0.0.44"});
    EXPECT_EQ(srv.queries().size(), 2u);
}

TEST_F(name_query_test, negative_reply_finds_nothing) {
    fake_nbns srv([](const received_query& q) -> replies { return {query_reply(q.id, q.raw16, {}, 3)}; });
    confine(srv.port());
    EXPECT_TRUE(lookup("NOBODY", 0x20).empty());
}

TEST_F(name_query_test, nothing_is_sent_without_interfaces_or_for_long_names) {
    fake_nbns srv(answer({{raw_name("FILESERVER", 0x20), {"127.0.0.42"}}}));
    confine(srv.port());
    // At 25 characters the name exceeds the 15 that fit. It is refused here, whereas make_nmb_name
    // cuts it: a query for the cut name could find a different host.
    EXPECT_TRUE(lookup("averyveryverylonghostname", 0x20).empty());
    EXPECT_TRUE(lookup("", 0x20).empty());
    // An empty value leaves no interface to broadcast on. The port still points at the responder,
    // so a packet sent by mistake would be recorded.
    setenv("SMBCLI_INTERFACES", "", 1);
    load_interfaces();
    EXPECT_TRUE(lookup("FILESERVER", 0x20).empty());
    // Read once at the end, this covers all three lookups above.
    EXPECT_TRUE(srv.queries().empty());
}

TEST_F(name_query_test, concurrent_queries_get_their_own_answers) {
    std::map<std::string, std::vector<std::string>> table;
    for (int i = 0; i < 8; ++i)
        table[raw_name("HOST" + std::to_string(i), 0x20)] = {"127.0.1." + std::to_string(10 + i)};
    fake_nbns srv(answer(table));
    confine(srv.port());
    // Each thread writes only its own element and the vector isn't resized, so no lock is needed.
    // The elements are read after the joins.
    std::vector<std::string> got(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&got, i] {
            std::vector<struct in_addr> out;
            std::string name = "host" + std::to_string(i);
            // Asks for exactly one address. If answers to another thread's query slipped in, the
            // slot would stay empty and the comparison below would fail.
            if (name_query_bcast(name.c_str(), 0x20, out) && out.size() == 1) got[static_cast<size_t>(i)] = dotted(out[0]);
        });
    for (auto& t : threads) t.join();
    for (int i = 0; i < 8; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], "127.0.1." + std::to_string(10 + i));
}

class master_test : public name_query_test {};

TEST_F(master_test, prefers_the_local_master_browser_name) {
    fake_nbns srv(answer({{raw_name("LABGROUP", 0x1D), {"127.0.0.29"}},
                          {raw_name("LABGROUP", 0x1B), {"127.0.0.27"}},
                          {raw_name("DOMONLY", 0x1B), {"127.0.0.28"}}}));
    confine(srv.port());
    struct in_addr ip {};
    // Both types have an answer for this group, and the 0x1D address wins over the 0x1B one.
    ASSERT_TRUE(find_master_ip("labgroup", &ip));
    EXPECT_EQ(dotted(ip), "127.0.0.29");
    // Nobody answers for 0x1D here, so the address is found only after that query has used up its
    // tries and 0x1B is asked.
    ASSERT_TRUE(find_master_ip("DOMONLY", &ip));
    EXPECT_EQ(dotted(ip), "127.0.0.28");
    ip.s_addr = htonl(0x7F000063);
    EXPECT_FALSE(find_master_ip("NOGROUP", &ip));
    EXPECT_EQ(dotted(ip), "127.0.0.99");  // untouched
    EXPECT_FALSE(find_master_ip("", &ip));
    // Asked in order: 0x1D first.
    auto q = srv.queries();
    ASSERT_FALSE(q.empty());
    EXPECT_EQ(q[0].raw16, raw_name("LABGROUP", 0x1D));
}

TEST_F(master_test, lmhosts_comes_before_broadcast_for_each_type) {
    write_lmhosts("127.0.0.71 LABGROUP#1D\n127.0.0.72 OTHERGRP#1B\n127.0.0.73 OTHERGRP\n");
    fake_nbns srv(answer({{raw_name("LABGROUP", 0x1D), {"127.0.0.29"}},
                          {raw_name("OTHERGRP", 0x1D), {"127.0.0.39"}}}));
    confine(srv.port());
    struct in_addr ip {};
    ASSERT_TRUE(find_master_ip("LABGROUP", &ip));
    EXPECT_EQ(dotted(ip), "127.0.0.71");
    EXPECT_TRUE(srv.queries().empty());
    // 0x1D by broadcast wins over 0x1B from lmhosts; a line without #TYPE
    // does not stand for a group name.
    ASSERT_TRUE(find_master_ip("OTHERGRP", &ip));
    // All sources are tried for one type before the next type starts: 0x1D misses in lmhosts and
    // is answered by broadcast, so the #1B line isn't reached.
    EXPECT_EQ(dotted(ip), "127.0.0.39");
}

class resolve_test : public name_query_test {};

TEST_F(resolve_test, dotted_address_as_it_stands) {
    fake_nbns srv(answer({}));
    confine(srv.port());
    // Defines a host whose name looks like an address. A lookup that consulted lmhosts first would
    // return 127.0.0.80.
    write_lmhosts("127.0.0.80 127.0.0.5\n");
    struct in_addr ip {};
    ASSERT_TRUE(resolve_name("127.0.0.5", &ip, 0x20));
    EXPECT_EQ(dotted(ip), "127.0.0.5");
    EXPECT_TRUE(srv.queries().empty());
}

TEST_F(resolve_test, lmhosts_then_host_then_broadcast) {
    write_lmhosts("127.0.0.50 FILESERVER\n127.0.0.52 LOCALHOST#1D\n");
    fake_nbns srv(answer({{raw_name("FILESERVER", 0x20), {"127.0.0.51"}},
                          {raw_name("LOCALHOST", 0x00), {"127.0.0.53"}},
                          {raw_name("BCASTONLY", 0x00), {"127.0.0.54"}}}));
    confine(srv.port());
    struct in_addr ip {};
    ASSERT_TRUE(resolve_name("fileserver", &ip, 0x20));
    EXPECT_EQ(dotted(ip), "127.0.0.50");  // lmhosts first
    ASSERT_TRUE(resolve_name("localhost", &ip, 0x20));
    EXPECT_EQ(dotted(ip), "127.0.0.1");   // the system resolver, before broadcast
    EXPECT_TRUE(srv.queries().empty());
    ASSERT_TRUE(resolve_name("localhost", &ip, 0x00));
    EXPECT_EQ(dotted(ip), "127.0.0.53");  // the system resolver only for type 0x20
    ASSERT_TRUE(resolve_name("bcastonly", &ip, 0x00));
    EXPECT_EQ(dotted(ip), "127.0.0.54");
    ip.s_addr = 0;
    EXPECT_FALSE(resolve_name("NOBODY", &ip, 0x00));
    // A failed lookup leaves the caller's address as it was.
    EXPECT_EQ(ip.s_addr, 0u);
    EXPECT_FALSE(resolve_name("", &ip, 0x20));
    EXPECT_FALSE(resolve_name(nullptr, &ip, 0x20));
}

TEST_F(resolve_test, explicit_order_is_followed) {
    write_lmhosts("127.0.0.50 FILESERVER\n");
    fake_nbns srv(answer({{raw_name("FILESERVER", 0x20), {"127.0.0.51"}}}));
    confine(srv.port());
    struct in_addr ip {};
    ASSERT_TRUE(resolve_name_order("FILESERVER", &ip, 0x20, "bcast lmhosts"));
    EXPECT_EQ(dotted(ip), "127.0.0.51");
    // Commas separate the sources as well as blanks do. A source that yields nothing, here wins,
    // passes the lookup on to the next.
    ASSERT_TRUE(resolve_name_order("FILESERVER", &ip, 0x20, "wins,lmhosts"));
    EXPECT_EQ(dotted(ip), "127.0.0.50");
    // An empty order means no source at all, not the default order, so even the name in lmhosts
    // isn't found.
    EXPECT_FALSE(resolve_name_order("FILESERVER", &ip, 0x20, ""));
    // Without the system resolver in the list, localhost has no answer in either source.
    EXPECT_FALSE(resolve_name_order("localhost", &ip, 0x20, "lmhosts bcast"));
}

TEST_F(resolve_test, netbios_name_gives_every_address) {
    // The second line differs in the case of both the name and the type, yet it counts as the same
    // name, and both addresses are returned in file order.
    write_lmhosts("127.0.0.60 MULTI#1C\n127.0.0.61 multi#1c\n");
    fake_nbns srv(answer({{raw_name("BMULTI", 0x1C), {"127.0.0.62", "127.0.0.63"}}}));
    confine(srv.port());
    std::vector<struct in_addr> out;
    ASSERT_TRUE(resolve_netbios_name("MULTI", 0x1C, out));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(dotted(out[1]), "127.0.0.61");
    // Emptied between the lookups so that the size checked below counts the addresses of one call.
    out.clear();
    ASSERT_TRUE(resolve_netbios_name("bmulti", 0x1C, out));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(dotted(out[0]), "127.0.0.62");
    EXPECT_EQ(dotted(out[1]), "127.0.0.63");
    out.clear();
    EXPECT_FALSE(resolve_netbios_name("localhost", 0x20, out));  // no system resolver here
}

}  // namespace
