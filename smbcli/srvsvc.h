// The server service (srvsvc) over DCE/RPC: NetShareEnumAll at level 1,
// its request and the NDR decoding of its response.
#pragma once

#include <talloc.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "smbcli/dcerpc.h"

inline constexpr uint16_t SRVSVC_NETSHAREENUMALL = 15;

// A resume handle of an enumeration.
struct enum_hnd {
    uint32_t ptr_hnd = 0;
    uint32_t handle = 0;
};
void init_enum_hnd(enum_hnd* h, uint32_t handle);

// One share at level 1; the texts belong to the talloc context of the call.
struct srv_share_info_1 {
    const char* name = "";
    uint32_t type = 0;
    const char* comment = "";
};
struct srv_share_ctr_1 {
    uint32_t count = 0;
    srv_share_info_1* info = nullptr;  // talloc array of `count`
};

// The request stub for server `unc` ("\\host"), level 1.
std::vector<uint8_t> srvsvc_share_enum_all_request(const std::string& unc,
                                                   uint32_t preferred_len, uint32_t resume);
// Decode a response stub into `ctr` (allocated under `mem_ctx`). False when
// the stub is malformed: every count, pointer and string is checked
// against it. `werror` receives the status word, `resume` the handle.
bool srvsvc_decode_share_enum_all(TALLOC_CTX* mem_ctx, const uint8_t* stub, size_t len,
                                  srv_share_ctr_1* ctr, uint32_t* werror, uint32_t* resume);

// NetShareEnumAll at `level` (1 only) on a bound srvsvc pipe. NT_STATUS_OK
// when the call went through and its status word was 0; the shares in `ctr`.
NTSTATUS rpccli_srvsvc_net_share_enum(rpc_pipe* p, TALLOC_CTX* mem_ctx, uint32_t level,
                                      srv_share_ctr_1* ctr, uint32_t preferred_len,
                                      enum_hnd* hnd);
