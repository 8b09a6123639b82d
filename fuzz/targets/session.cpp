// A client session end to end with the real SMB operations: a run of
// request headers and a lent block from the input, served by
// dispatch_request with the operations of smbwrp (files, paths and
// attributes, listings, EAs, disk space) on a connection whose server
// answers each request with the next reply of the input. Both peers are
// hostile at once: the records in the block and every reply. The area of
// each request is handed out as an allocation of exactly its size, so an
// access outside it is a sanitizer fault; reconnecting is refused (no
// second server), which ends the run as it ends a client thread.
//
// Input: a count byte (1 to 16 requests), the 16-byte headers (`param` an
// offset from the block's base), a 16-bit block length and the block, then
// the replies: NetBIOS frames, each given the mid of the request it
// answers. The connection: NT LM 0.12 with Unicode, large reads and
// writes, NT status codes, a 16644-byte buffer and 50 requests in flight
// (bit 0 of the count byte's high nibble clears the NT SMBs and Unicode).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "daemon/dispatch.h"
#include "daemon/operations.h"
#include "fuzz/fuzz_support.h"
#include "rovad/records.h"
#include "rovad/session.h"
#include "smbcli/smb_packet.h"

namespace {

APIRET lend(HPIPE, ULONG, ULONG) { return 0; }
int no_reconnect(connection_params*, cli_handle*, int) { return 3; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::init_process();
    fuzz::acknowledge_batches();
    pipe_ops.get_shared_mem = lend;
    pipe_ops.shared_area = fuzz::lent_area;
    smb_ops.connect = no_reconnect;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::input in(data, size);
    const uint8_t head = in.u8();
    const std::vector<pipe_request> requests = fuzz::read_requests(in, 1 + (head & 15));
    std::vector<uint8_t> lent = in.piece();
    fuzz::lend_block(&lent);
    const std::vector<uint8_t> rest = in.rest();

    fuzz::reply_server server(fuzz::split_frames(rest.data(), rest.size()));
    {
        client_session session;
        session.cli = fuzz::stream_cli(server.take_client_fd());
        cli_state* cli = session.cli.get();
        cli->protocol = PROTOCOL_NT1;
        cli->capabilities = CAP_STATUS32 | CAP_LARGE_FILES | CAP_LARGE_READX | CAP_LARGE_WRITEX |
                            CAP_NT_FIND | CAP_LEVEL_II_OPLOCKS;
        if (!(head & 16)) cli->capabilities |= CAP_NT_SMBS | CAP_UNICODE;
        cli->unicode = !(head & 16);
        cli->max_xmit = 16644;
        cli->max_mux = 50;
        cli->vuid = 100;
        cli->tid = 1;
        cli->dev = "A:";
        cli->share = "public";
        cli->mid = 0x10;
        session.reconnect = RECONNECT_ENABLED;
        set_field_text(session.saved_params.server, "ROVADSRV");
        set_field_text(session.saved_params.share, "public");
        for (const pipe_request& rq : requests) {
            pipe_response rsp{};
            int r = dispatch_request(1, &session, &rq, &rsp);
            fuzz::return_areas();
            if (r == DISPATCH_INVALID_HEADER || r == DISPATCH_RECONNECT_FAILED) break;
        }
    }
    server.join();
    fuzz::lend_block(nullptr);
    return 0;
}
