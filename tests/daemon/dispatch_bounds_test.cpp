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

}  // namespace
