// RQ_LIST's operation on a server byte stream: wrp_list as the dispatcher
// calls it, for every level of the browse tree. Directory searches
// (FIND_FIRST2/FIND_NEXT2 at level 260, or 2 falling back to 1, with UCS-2
// or OEM names), the share list over srvsvc (pipe open, bind, request and
// its fragments) and over RAP, server and workgroup lists, print jobs.
// The entries go through the real batcher (add_dir_entry) into a buffer
// of exactly its size; the client's acknowledgements are stand-ins.
//
// Input: a mode byte, then the stream. Mode bits 0-2: 0 disk share, 1 the
// shares of a server (IPC$), 2 a printer share, 3 the servers of a
// workgroup, 4 the workgroups; bit 3: the server has no NT SMBs (levels 2
// and 1); bit 4: no Unicode. The connection's requests start at mid 0x11.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "daemon/filelist.h"
#include "daemon/operations.h"
#include "fuzz/fuzz_support.h"
#include "smbcli/smb_packet.h"
#include "smbwrp/dirsearch.h"
#include "smbwrp/smbwrp.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::init_process();
    fuzz::acknowledge_batches();
    list_files_retry_wait = std::chrono::milliseconds(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    fuzz::server_stream stream(data + 1, size - 1);
    cli_handle cli = fuzz::stream_cli(stream);
    cli->protocol = PROTOCOL_NT1;
    cli->capabilities = CAP_LARGE_FILES | CAP_STATUS32 | CAP_NT_FIND | CAP_LARGE_READX;
    if (!(mode & 8)) cli->capabilities |= CAP_NT_SMBS;
    cli->unicode = !(mode & 16);
    if (cli->unicode) cli->capabilities |= CAP_UNICODE;
    cli->max_xmit = 16644;
    cli->vuid = 100;
    cli->tid = 1;
    cli->mid = 0x10;

    connection_params params{};
    switch (mode & 7) {
    case 1:
        set_field_text(params.server, "ROVADSRV");
        cli->dev = "IPC";
        cli->share = "IPC$";
        break;
    case 2:
        set_field_text(params.server, "ROVADSRV");
        set_field_text(params.share, "print");
        cli->dev = "LPT1:";
        cli->share = "print";
        break;
    case 3:
        set_field_text(params.workgroup, "ROVADWG");
        cli->dev = "IPC";
        cli->share = "IPC$";
        break;
    case 4:
        set_field_text(params.master, "ROVADSRV");
        cli->dev = "IPC";
        cli->share = "IPC$";
        break;
    default:
        set_field_text(params.server, "ROVADSRV");
        set_field_text(params.share, "public");
        cli->dev = "A:";
        cli->share = "public";
        break;
    }

    // The smallest buffer the dispatcher lends: two entries per batch.
    constexpr uint32_t buffer_size = 600;
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[buffer_size]);
    char path[CCHMAXPATH] = "\\*";
    filelist_state state;
    filelist_init(&state, 1, buffer.get(), buffer_size, path);
    wrp_list(&params, cli.get(), &state);
    if (state.used > buffer_size) {
        std::fprintf(stderr, "listing fuzz: %u bytes in a %u-byte buffer\n", state.used, buffer_size);
        std::abort();
    }
    return 0;
}
