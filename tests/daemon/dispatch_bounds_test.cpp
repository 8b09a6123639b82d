// Headers and areas at the edges of the 32-bit arithmetic: every length is
// checked without overflowing, and what is logged is what was compared.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>

#include "daemon/dispatch.h"
#include "fake_platform.h"

using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

constexpr ULONG A = fake::block_base + 0x100;

class DispatchBounds : public fake::Fixture {
protected:
    int run(uint32_t code, ULONG param, int32_t paramlen, int32_t len) {
        pipe_request rq{code, param, paramlen, len};
        rsp = pipe_response{};
        return dispatch_request(server, &session, &rq, &rsp);
    }
    client_session session;
    pipe_response rsp{};
    fake::smb_state& smb = fake::smb;
};

// A get-EA request whose data part cannot hold the list's length field is
// refused before anything is read, also when paramlen is near 2^31.
TEST_F(DispatchBounds, GetEaDataPartTooSmallForTheLengthField) {
    struct Case {
        uint32_t code;
        int32_t paramlen, len;
        const char* line;
    };
    const Case cases[] = {
        {RQ_GET_PATH_EAS, 261, 264, "Not enough data in request 3 of 4\n"},
        {RQ_GET_FILE_EAS, 550, 550, "Not enough data in request 0 of 4\n"},
        {RQ_GET_PATH_EAS, INT32_MAX - 1, INT32_MAX, "Not enough data in request 1 of 4\n"},
        {RQ_GET_FILE_EAS, INT32_MAX, INT32_MAX, "Not enough data in request 0 of 4\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.paramlen);
        EXPECT_EQ(run(c.code, A, c.paramlen, c.len), 0);
        EXPECT_EQ(rsp.rc, ERROR_INVALID_PARAMETER);
        EXPECT_THAT(log(), HasSubstr(c.line));
    }
    EXPECT_THAT(smb.calls, IsEmpty());
}

// The minimum of a set-EA list is 261 or 550 plus cbList, which passes
// 2^31 (and 2^32) for a large cbList: the log shows a minimum no paramlen
// can reach, never a wrapped one smaller than paramlen.
TEST_F(DispatchBounds, SetEaMinimumPastTwoToThe31) {
    struct Case {
        uint32_t code;
        uint32_t list_at;
        uint32_t cblist;
        const char* line;
    };
    const Case cases[] = {
        {RQ_SET_PATH_EAS, PATH_EAS_LIST_OFFSET, 0xFFFFFFFFu,
         "Not enough data in request 600 of 2147483647\n"},
        {RQ_SET_FILE_EAS, FILE_EAS_LIST_OFFSET, 0xFFFFFDDAu,
         "Not enough data in request 600 of 2147483647\n"},
        {RQ_SET_PATH_EAS, PATH_EAS_LIST_OFFSET, 0x7FFFFEFAu,
         "Not enough data in request 600 of 2147483647\n"},
        {RQ_SET_PATH_EAS, PATH_EAS_LIST_OFFSET, 340, "Not enough data in request 600 of 601\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cblist);
        store_le<uint32_t>(fake::at(A) + c.list_at, c.cblist);
        EXPECT_EQ(run(c.code, A, 600, 600), 0);
        EXPECT_EQ(rsp.rc, ERROR_INVALID_PARAMETER);
        EXPECT_THAT(log(), HasSubstr(c.line));
    }
    EXPECT_THAT(smb.calls, IsEmpty());
}

}  // namespace
