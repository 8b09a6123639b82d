// The listing decoders on hostile buffers: RAP replies, the srvsvc NDR
// stub, DCE/RPC response fragments and search entries at level 1.
#include <gtest/gtest.h>
#include <talloc.h>

#include <memory>

#include "smbcli/dcerpc.h"
#include "smbcli/find.h"
#include "smbcli/rap.h"
#include "smbcli/srvsvc.h"
#include "smbcli/talloc_ptr.h"
#include "tests/servers/builders_listing.h"

namespace rt = rovad_test;

namespace {

TEST(RapDecoders, EntriesAndStringsStayInsideTheData) {
    rt::bytes data = rt::rap_share_data({{"docs", 0, "Documents"}, {"tmp", 0, "Scratch"}}, 0x1000);
    std::vector<rap_name> out;
    int status = -1;
    // Entries beyond the data are not read; strings through the converter.
    rt::bytes p = rt::rap_params(0, 0x1000, 5, 5);
    ASSERT_TRUE(rap_decode_share_enum(p.data(), p.size(), data.data(), data.size(), out, &status));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].name, "docs");
    EXPECT_EQ(out[0].comment, "Documents");
    EXPECT_EQ(out[1].comment, "Scratch");
    // A converter that makes the pointers miss the block: empty comments.
    p = rt::rap_params(0, 0x2000, 2, 2);
    ASSERT_TRUE(rap_decode_share_enum(p.data(), p.size(), data.data(), data.size(), out, &status));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].comment, "");
    // A comment without its zero ends at the block's end.
    rt::bytes cut(data.begin(), data.end() - 1);
    p = rt::rap_params(0, 0x1000, 2, 2);
    ASSERT_TRUE(rap_decode_share_enum(p.data(), p.size(), cut.data(), cut.size(), out, &status));
    EXPECT_EQ(out[1].comment, "Scratch");
    // An error status or short parameters: nothing.
    p = rt::rap_params(5, 0, 2, 2);
    EXPECT_FALSE(rap_decode_share_enum(p.data(), p.size(), data.data(), data.size(), out, &status));
    EXPECT_EQ(status, 5);
    EXPECT_FALSE(rap_decode_share_enum(p.data(), 4, data.data(), data.size(), out, &status));
    // More data (234) still gives the entries that came.
    p = rt::rap_params(234, 0x1000, 1, 2);
    ASSERT_TRUE(rap_decode_share_enum(p.data(), p.size(), data.data(), data.size(), out, &status));
    EXPECT_EQ(out.size(), 1u);
}

TEST(RapDecoders, PrintJobsCutToTheData) {
    rt::bytes data = rt::rap_job_data({{3, "ann", "a.txt", 1000, 10}, {4, "bob", "b.txt", 2000, 20}}, 0);
    std::vector<print_job_info> jobs;
    rt::bytes p = rt::rap_params(0, 0, 2, 2);
    ASSERT_TRUE(rap_decode_print_jobs(p.data(), p.size(), data.data(), 28 + 27, jobs, nullptr));
    ASSERT_EQ(jobs.size(), 1u) << "the second entry does not fit";
    EXPECT_EQ(jobs[0].size, 10u);
    EXPECT_EQ(jobs[0].t, 1000);
}

struct stub_case {
    const char* name;
    std::function<void(rt::bytes&)> spoil;
};

TEST(SrvsvcDecoder, WellFormedAndLyingStubs) {
    const rt::bytes good = rt::srvsvc_share_enum_stub({{"data", 0, "Data"}, {"IPC$", 3, "IPC"}});
    talloc_ptr ctx(talloc_new(nullptr));
    srv_share_ctr_1 ctr;
    uint32_t werror = 1, resume = 1;
    ASSERT_TRUE(srvsvc_decode_share_enum_all(ctx.get(), good.data(), good.size(), &ctr, &werror, &resume));
    ASSERT_EQ(ctr.count, 2u);
    EXPECT_STREQ(ctr.info[0].name, "data");
    EXPECT_STREQ(ctr.info[1].comment, "IPC");
    EXPECT_EQ(ctr.info[1].type, 3u);
    EXPECT_EQ(werror, 0u);

    auto at32 = [](rt::bytes& b, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    const stub_case cases[] = {
        {"cut anywhere", [](rt::bytes& b) { b.resize(b.size() / 2); }},
        {"count larger than the array", [&](rt::bytes& b) { at32(b, 12, 1000000); }},
        {"count above the array's own size", [&](rt::bytes& b) { at32(b, 20, 1); }},
        {"string longer than its room", [&](rt::bytes& b) { at32(b, 24 + 24 + 8, 0x7FFFFFF0); }},
        {"wrong level", [&](rt::bytes& b) { at32(b, 0, 2); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rt::bytes b = good;
        c.spoil(b);
        EXPECT_FALSE(srvsvc_decode_share_enum_all(ctx.get(), b.data(), b.size(), &ctr, &werror, &resume));
    }
}

TEST(DcerpcResponse, FragmentsJoinedAndFaultsTaken) {
    rt::bytes stream = rt::rpc_response(5, {1, 2, 3}, 0x01);
    rt::bytes last = rt::rpc_response(5, {4, 5}, 0x02);
    stream.insert(stream.end(), last.begin(), last.end());
    std::vector<uint8_t> stub;
    bool done = false;
    size_t used = 0;
    // The second fragment not all there yet: the first is taken.
    EXPECT_EQ(rpc_take_response(stream.data(), stream.size() - 1, 5, stub, &done, &used), NT_STATUS_OK);
    EXPECT_FALSE(done);
    EXPECT_EQ(stub, (std::vector<uint8_t>{1, 2, 3}));
    stub.clear();
    EXPECT_EQ(rpc_take_response(stream.data(), stream.size(), 5, stub, &done, &used), NT_STATUS_OK);
    EXPECT_TRUE(done);
    EXPECT_EQ(used, stream.size());
    EXPECT_EQ(stub, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    // Another call's response, a fault, a fragment length below its header.
    EXPECT_EQ(rpc_take_response(stream.data(), stream.size(), 6, stub, &done, &used),
              NT_STATUS_INVALID_NETWORK_RESPONSE);
    rt::bytes fault = rt::rpc_fault(5, 0x1C010002);
    EXPECT_EQ(rpc_take_response(fault.data(), fault.size(), 5, stub, &done, &used), 0x1C010002u);
    rt::bytes tiny = rt::rpc_response(5, {});
    tiny[8] = 10;
    EXPECT_EQ(rpc_take_response(tiny.data(), tiny.size(), 5, stub, &done, &used),
              NT_STATUS_INVALID_NETWORK_RESPONSE);
    // An auth trailer longer than the fragment.
    rt::bytes auth = rt::rpc_response(5, {1, 2, 3, 4});
    auth[10] = 0xFF;
    EXPECT_EQ(rpc_take_response(auth.data(), auth.size(), 5, stub, &done, &used),
              NT_STATUS_INVALID_NETWORK_RESPONSE);
    // A bind ack that refuses the context.
    rt::bytes nak = rt::rpc_bind_ack(1, 2);
    EXPECT_FALSE(rpc_check_bind_ack(nak.data(), nak.size(), 1, nullptr, nullptr));
    rt::bytes ack = rt::rpc_bind_ack(1);
    EXPECT_TRUE(rpc_check_bind_ack(ack.data(), ack.size(), 1, nullptr, nullptr));
    EXPECT_FALSE(rpc_check_bind_ack(ack.data(), ack.size() - 4, 1, nullptr, nullptr));
}

TEST(FindEntries, LevelOneAlignmentAndTerminatorWithinTheBlock) {
    // Two UCS-2 entries: the first name starts at 27 (odd: one pad byte),
    // the second wherever the first ended.
    rt::bytes b = rt::find_entries(1, {{"ab"}, {"xyz"}}, true);
    find_entry e;
    ASSERT_TRUE(find_decode_entry(1, b.data(), b.size(), 0, true, 0, &e));
    EXPECT_STREQ(e.name, "ab");
    EXPECT_EQ(e.easize, 0xFFFFFFFFu);
    ASSERT_TRUE(find_decode_entry(1, b.data(), b.size(), e.step, true, 0, &e));
    EXPECT_STREQ(e.name, "xyz");
    // The terminator of the last name missing: the name still decodes, the
    // search for its zero stops at the block's end.
    rt::bytes cut(b.begin(), b.end() - 2);
    find_entry f;
    size_t second = b.size() - 27 - 1 - 8;
    ASSERT_TRUE(find_decode_entry(1, cut.data(), cut.size(), second, true, 0, &f));
    EXPECT_STREQ(f.name, "xyz");
    // A name length past the block.
    cut.resize(second + 27 + 3);
    EXPECT_FALSE(find_decode_entry(1, cut.data(), cut.size(), second, true, 0, &f));
}

}  // namespace
