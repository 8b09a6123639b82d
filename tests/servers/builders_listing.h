// Scripted-server pieces for the listing tests (one-part TRANS/TRANS2
// replies are smb_builders.h's): directory-search entries at levels 1, 2
// and 260, RAP replies, the named pipe open and DCE/RPC PDUs with a srvsvc
// share enumeration, and a responder that serves a session and hands those
// requests to the test.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/servers/scripted_server.h"

namespace rovad_test {

// What a TRANS2 directory-search request asked for.
struct find_request {
    bool valid = false;
    uint16_t sub = 0;       // 1 FIND_FIRST2, 2 FIND_NEXT2
    uint16_t attributes = 0, max_count = 0, flags = 0, level = 0, handle = 0;
    uint32_t resume_key = 0, storage = 0;
    std::string name;       // the search name (ASCII or UCS-2 decoded, ASCII only)
};
find_request parse_find_request(const bytes& frame);

// The parameter words of a search reply.
bytes find_first_params(uint16_t handle, uint16_t count, uint16_t eos);
bytes find_next_params(uint16_t count, uint16_t eos);

// One entry of a search reply.
struct find_file {
    std::string name;        // ASCII
    uint64_t size = 0;
    uint32_t attr = 0x20;
    uint64_t nt_write = 0;   // level 260 times (NT); access and change the same
    uint32_t dos_write = 0;  // levels 1/2: date word | time word << 16
    uint32_t easize = 0;
};
// Entries end to end at `level` (names in UCS-2 when `unicode`); level 260
// entries are 8-aligned and the last one's next-entry offset is 0. `offset`
// is where the block starts in the reply data (for level 1 alignment).
bytes find_entries(uint16_t level, const std::vector<find_file>& files, bool unicode);

// A TRANS reply of a RAP call.
bytes rap_params(uint16_t status, uint16_t converter, uint16_t count, uint16_t available);
// RAP share enumeration data (level 1) and print jobs (level 2), strings
// after the fixed entries with the given converter.
struct rap_share_entry {
    std::string name;
    uint16_t type = 0;
    std::string comment;
};
bytes rap_share_data(const std::vector<rap_share_entry>& shares, uint16_t converter);
struct rap_job_entry {
    uint16_t id = 0;
    std::string user, document;
    uint32_t submitted = 0, size = 0;
};
bytes rap_job_data(const std::vector<rap_job_entry>& jobs, uint16_t converter);

// NT_CREATE_ANDX reply for a pipe with file number `fid`.
bytes nt_create_reply(const bytes& request, uint16_t fid);
// DCE/RPC PDUs of a server.
bytes rpc_bind_ack(uint32_t call_id, uint16_t result = 0);
bytes rpc_response(uint32_t call_id, const bytes& stub, uint8_t flags = 0x03);
bytes rpc_fault(uint32_t call_id, uint32_t status);
// The call id of a PDU in a TRANS (TransactNmPipe) request's data; 0 if none.
uint32_t rpc_call_id(const bytes& trans_request);
uint8_t rpc_ptype(const bytes& trans_request);
// A NetShareEnumAll (level 1) response stub.
struct srvsvc_share {
    std::string name;
    uint32_t type = 0;
    std::string comment;
};
bytes srvsvc_share_enum_stub(const std::vector<srvsvc_share>& shares, uint32_t werror = 0);

// The data bytes of a TRANS/TRANS2 request (its parameters / data parts).
bytes trans_request_params(const bytes& frame);
bytes trans_request_data(const bytes& frame);
std::string trans_request_name(const bytes& frame);  // TRANS only, ASCII/UCS-2

// A session (negotiate, login, tree connect as `base` says) whose other
// requests go to the handlers; a missing handler answers NOT_SUPPORTED.
struct listing_responder {
    basic_responder base;
    std::function<bytes(const bytes&)> trans2, trans, create, read, close;
    bytes operator()(const bytes& request) const;
};

}  // namespace rovad_test
