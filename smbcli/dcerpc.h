// DCE/RPC over an SMB named pipe: the pipe opened on the connected tree
// (NT_CREATE_ANDX), an unauthenticated bind, requests and their responses
// (TransactNmPipe, further fragments read from the pipe), and the close.
// Connection-oriented PDUs, little-endian NDR only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "smbcli/nterr.h"

struct cli_state;

struct rpc_syntax_id {
    uint8_t uuid[16];  // as on the wire
    uint16_t major = 0, minor = 0;
};
extern const rpc_syntax_id rpc_srvsvc_syntax;     // 4b324fc8-1670-01d3-1278-5a47bf6ee188 v3.0
extern const rpc_syntax_id rpc_ndr_transfer_syntax;  // 8a885d04-1ceb-11c9-9fe8-08002b104860 v2

struct rpc_pipe {
    cli_state* cli = nullptr;
    uint16_t fnum = 0;
    std::string name;  // "\\srvsvc"
    uint32_t call_id = 1;
    uint16_t max_xmit_frag = 4280, max_recv_frag = 4280;
};

// Closes the pipe's file (when its link still stands) and frees it.
void cli_rpc_pipe_close(rpc_pipe* p);
struct rpc_pipe_closer {
    void operator()(rpc_pipe* p) const { cli_rpc_pipe_close(p); }
};
using rpc_pipe_handle = std::unique_ptr<rpc_pipe, rpc_pipe_closer>;

// Open `pipe_name` (e.g. "\\srvsvc") on the connection's current tree and
// bind `syntax` without authentication. Null on failure.
rpc_pipe_handle cli_rpc_pipe_open_noauth(cli_state* cli, const char* pipe_name,
                                         const rpc_syntax_id& syntax);

// One call: the request PDU with `stub`, the response's stub data (all
// fragments joined) in `out`. NT_STATUS_OK; the fault status of a fault
// PDU; NT_STATUS_INVALID_NETWORK_RESPONSE for a malformed response;
// NT_STATUS_UNSUCCESSFUL when the pipe could not be written or read.
NTSTATUS rpc_call(rpc_pipe* p, uint16_t opnum, const std::vector<uint8_t>& stub,
                  std::vector<uint8_t>& out);

// PDU building and checking, on byte buffers.
std::vector<uint8_t> rpc_bind_pdu(uint32_t call_id, uint16_t max_xmit, uint16_t max_recv,
                                  const rpc_syntax_id& abstract);
// True when `pdu` is a bind_ack for `call_id` that accepts the first
// context; the negotiated fragment sizes are stored in max_xmit/max_recv.
bool rpc_check_bind_ack(const uint8_t* pdu, size_t len, uint32_t call_id, uint16_t* max_xmit,
                        uint16_t* max_recv);
std::vector<uint8_t> rpc_request_pdu(uint32_t call_id, uint16_t opnum,
                                     const std::vector<uint8_t>& stub);

// The response fragments in `stream` (one or more PDUs end to end, as read
// from the pipe). Appends each fragment's stub to `stub`; `done` tells
// whether the last fragment was seen and `used` how many bytes of whole
// PDUs were taken. NT_STATUS_OK, the fault status, or
// NT_STATUS_INVALID_NETWORK_RESPONSE.
NTSTATUS rpc_take_response(const uint8_t* stream, size_t len, uint32_t call_id,
                           std::vector<uint8_t>& stub, bool* done, size_t* used);
