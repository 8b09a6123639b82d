// The test client's exchanges against a small fake server on the os2 layer.
#include <cstring>
#include <thread>
#include <vector>

#include "tests/os2/os2_fixture.h"

using rovad_test::io_status;
using rovad_test::pipe_client;
using rovad_test::shared_block;

namespace {

// Serves one RQ_LIST the way the daemon batches entries: an entry that does
// not fit sends the batch so far as an interim response and waits for an
// acknowledgement. Records the size of every acknowledgement.
struct fake_lister {
    // The handle is borrowed: the test that connected it also closes it.
    HPIPE h = 0;
    int entries = 0;
    // Filled on the server thread without a lock, so the test reads this and area_ok only after
    // joining it.
    std::vector<ULONG> ack_sizes;
    bool area_ok = false;

    void serve() {
        pipe_request rq{};
        ULONG actual = 0;
        // Any failure up to the area lookup returns without a response, and area_ok stays false to
        // tell the test so.
        if (DosRead(h, &rq, sizeof rq, &actual) != 0 || actual != 16 || rq.code != RQ_LIST) return;
        // The area holds the parameters first and the result buffer after them, and len covers
        // both, so the difference is the room for entries.
        uint32_t size = static_cast<uint32_t>(rq.len - rq.paramlen);
        os2_area area = os2_shared_area(h, rq.param, static_cast<ULONG>(rq.len));
        if (!area) return;
        area_ok = true;
        uint8_t* buffer = area.data + rq.paramlen;
        uint32_t used = 0;
        for (int i = 0; i < entries; ++i) {
            remote_fileinfo e{};
            e.size = static_cast<uint64_t>(i);
            set_field_text(e.name, "entry" + std::to_string(i));
            // Checked before the copy, so a batch that fills the buffer exactly is not sent early.
            // The buffer must have room for at least one entry, since the copy after a flush is
            // not checked again.
            if (used + sizeof e > size) {
                pipe_response interim{ERROR_MORE_DATA, 0, 0, used};
                DosWrite(h, &interim, sizeof interim, &actual);
                // Larger than the expected 16 bytes, so that an acknowledgement that is too long
                // is recorded with its real size.
                uint8_t ack[64];
                // The next batch overwrites the same buffer, so the client has to be done with
                // this one first.
                DosRead(h, ack, sizeof ack, &actual);
                ack_sizes.push_back(actual);
                used = 0;
            }
            std::memcpy(buffer + used, &e, sizeof e);
            used += sizeof e;
        }
        // Carries the last batch, or a length of 0 when there are no entries, so an interim is
        // needed only for what did not fit.
        pipe_response final_response{0, 0, 0, used};
        DosWrite(h, &final_response, sizeof final_response, &actual);
    }
};

class TestClient : public os2_fixture {};

}  // namespace

TEST_F(TestClient, ListingGathersEveryBatch) {
    // Two entries fit into 578 bytes, one into 570 and ten into 2890. Seven entries at 570 thus
    // take six interims and the final response, while ten at 2890 fill the buffer exactly and take
    // none.
    struct {
        int entries;
        uint32_t buffer;
        size_t interims;
    } cases[] = {
        {0, 578, 0}, {1, 570, 0}, {2, 578, 0}, {3, 578, 1}, {7, 570, 6}, {10, 2890, 0}, {11, 2890, 1},
    };
    for (const auto& c : cases) {
        pipe_client client;
        HPIPE h = connected_instance(&client);
        ASSERT_NE(h, 0u);
        auto block = shared_block::create(0x10000, 0x40000);
        ASSERT_TRUE(block);
        // Lend the block; the fake server maps it and does not answer.
        ASSERT_EQ(lend(client, h, *block), 0u);

        int32_t paramlen = 0, len = 0;
        auto params = rovad_test::make_connection_params("srv", "share", "u", "p");
        ASSERT_TRUE(rovad_test::put_list_area(*block, block->addr(0x100), params, "dir\\*",
                                              c.buffer, &paramlen, &len));
        EXPECT_EQ(paramlen, 1805);
        fake_lister server{h, c.entries, {}, false};
        // Needs its own thread: list waits for responses while the server waits for
        // acknowledgements, so neither could finish first.
        std::thread t([&] { server.serve(); });
        auto result = client.list(*block, block->addr(0x100), paramlen, len);
        t.join();
        EXPECT_TRUE(server.area_ok);
        ASSERT_EQ(result.status, io_status::ok) << c.entries;
        EXPECT_FALSE(result.malformed);
        EXPECT_EQ(result.final_response.rc, 0u);
        EXPECT_EQ(result.interim_lengths.size(), c.interims) << c.entries << " in " << c.buffer;
        ASSERT_EQ(result.entries.size(), static_cast<size_t>(c.entries));
        // Names and sizes follow the index, so a batch that was lost, repeated or read after being
        // overwritten would show.
        for (int i = 0; i < c.entries; ++i) {
            EXPECT_EQ(field_text(result.entries[i].name), "entry" + std::to_string(i));
            uint64_t size = result.entries[i].size;  // packed: no reference to it
            EXPECT_EQ(size, static_cast<uint64_t>(i));
        }
        for (ULONG n : server.ack_sizes) EXPECT_EQ(n, 16u);
        DosClose(h);
    }
}

TEST_F(TestClient, AckHookSendsWhatTheTestWants) {
    pipe_client client;
    HPIPE h = connected_instance(&client);
    ASSERT_NE(h, 0u);
    auto block = shared_block::create(0x4000, 0x40000);
    ASSERT_TRUE(block);
    ASSERT_EQ(lend(client, h, *block), 0u);

    int32_t paramlen = 0, len = 0;
    ASSERT_TRUE(rovad_test::put_list_area(*block, block->base(), {}, "", 570, &paramlen, &len));
    fake_lister server{h, 3, {}, false};
    std::thread t([&] { server.serve(); });
    auto result = client.list(*block, block->base(), paramlen, len,
                              [](unsigned batch, const pipe_response&) {
                                  // With one entry per batch at 570 bytes, three entries give two
                                  // interims: batch 0 is answered with 8 bytes and batch 1 with
                                  // 16.
                                  return std::vector<uint8_t>(batch == 0 ? 8 : 16, 0);
                              });
    t.join();
    ASSERT_EQ(result.status, io_status::ok);
    EXPECT_EQ(server.ack_sizes, (std::vector<ULONG>{8, 16}));
    EXPECT_EQ(result.entries.size(), 3u);
    DosClose(h);
}

TEST_F(TestClient, SilenceTimesOutAndHangupIsClosed) {
    pipe_client client;
    HPIPE h = connected_instance(&client);
    ASSERT_NE(h, 0u);
    client.set_timeout_ms(100);
    // The only server is this same thread, which reads nothing until hello has given up.
    auto ex = client.hello();
    EXPECT_EQ(ex.status, io_status::timeout);
    // The request did arrive as one 16-byte header.
    pipe_request rq{};
    ULONG actual = 0;
    ASSERT_EQ(DosRead(h, &rq, sizeof rq, &actual), 0u);
    EXPECT_EQ(actual, 16u);
    EXPECT_EQ(rq.code, RQ_HELLO);
    EXPECT_NE(rq.param, 0u);

    // A response of the wrong size is an error, not a response.
    uint8_t odd[5] = {};
    ASSERT_EQ(DosWrite(h, odd, sizeof odd, &actual), 0u);
    // Only receives and sends nothing, so it picks up the 5 bytes just written; their count is
    // reported even though the status is an error.
    ex = client.receive_response();
    EXPECT_EQ(ex.status, io_status::error);
    EXPECT_EQ(ex.bytes, 5u);

    DosDisConnectNPipe(h);
    // With the server side gone the client must notice the hangup rather than wait out its 100 ms.
    ex = client.hello();
    EXPECT_EQ(ex.status, io_status::closed);
    DosClose(h);
}
