// RQ_LIST: one listing operation for every level of the browse tree
// (workgroups, the servers of a workgroup, the shares of a server, the
// print jobs of a printer share, a directory of a disk share), and the
// makers that turn names and print jobs into listing entries.
#include <talloc.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "daemon/log.h"
#include "smbcli/dcerpc.h"
#include "smbcli/debug.h"
#include "smbcli/rap.h"
#include "smbcli/srvsvc.h"
#include "smbcli/talloc_ptr.h"
#include "smbcli/time.h"
#include "smbwrp/share_kind.h"
#include "smbwrp/smbwrp.h"

namespace {

// Hidden, system and directory entries besides normal files.
constexpr uint16_t LIST_ATTRIBUTES = 0x16;
// Directory (0x10) plus read-only (0x01), for names that are browsed into like directories.
constexpr uint32_t ATTR_READONLY_DIR = 0x11;
constexpr uint32_t ATTR_READONLY = 0x01;

// A zeroed record named `name`, cut to 260 characters.
void name_record(remote_fileinfo* r, const char* name) {
    // strncpy adds no zero to a name that fills its count, so the last byte must be zero
    // beforehand. Fields that a maker does not set go out as 0 too.
    std::memset(r, 0, sizeof *r);
    std::strncpy(r->name, name, sizeof r->name - 1);
}

}  // namespace

// Every entry of a listing ends here, whether from the makers below or straight from list_files,
// whose callback type this signature matches.
void wrp_add_entry(const char*, remote_fileinfo* record, const char*, void* opaque) {
    filelist_state* state = static_cast<filelist_state*>(opaque);
    if (!state || !record || !state->callback) return;
    log_printf(8, "adding <%s> %d %d\n", record->name, static_cast<int>(sizeof *record),
               static_cast<int>(state->used));
    // The state has one entry slot, overwritten by the next call, so the callback has to use the
    // entry before it returns.
    std::memcpy(&state->entry, record, sizeof *record);
    state->callback(state);
}

void wrp_add_name(const char* name, filelist_state* state) {
    if (!name) return;
    remote_fileinfo r;
    name_record(&r, name);
    r.attr = ATTR_READONLY_DIR;
    wrp_add_entry("", &r, nullptr, state);
}

// Serves the enumerations of workgroups, servers and shares alike, since all three become
// directory entries. The type and comment are not used, and the inter-process share is left out.
void wrp_add_share(const char* name, uint32_t, const char*, void* state) {
    if (!name || std::strcmp(name, "IPC$") == 0) return;
    remote_fileinfo r;
    name_record(&r, name);
    r.attr = ATTR_READONLY_DIR;
    wrp_add_entry("", &r, nullptr, state);
}

void wrp_add_print_job(const print_job_info* job, void* state) {
    if (!job) return;
    remote_fileinfo r;
    name_record(&r, job->name.c_str());
    r.size = job->size;
    r.attr = ATTR_READONLY;
    // The job's time has the zone offset subtracted, which gives local seconds as in the other
    // records.
    r.mtime = static_cast<uint32_t>(job->t - get_time_zone(job->t));
    wrp_add_entry("", &r, nullptr, state);
}

// Calls fn only after the whole enumeration has succeeded. A -1 therefore means that nothing was
// delivered, and wrp_list can try the older call without listing a share twice.
int net_share_enum_rpc(cli_state* cli, void (*fn)(const char*, uint32_t, const char*, void*),
                       void* state) {
    // The copies below stop at 255 bytes, so the last zero of each buffer survives and the texts
    // stay terminated.
    char name[256] = {};
    char comment[256] = {};
    rpc_pipe_handle pipe = cli_rpc_pipe_open_noauth(cli, "\\srvsvc", rpc_srvsvc_syntax);
    if (!pipe) {
        smb_debug(1, "smbwrp", "net_share_enum_rpc", "net_share_enum_rpc pipe open fail!\n");
        return -1;
    }
    // Passed to the enumeration for its reply memory; the talloc_ptr holds it until the function
    // returns.
    talloc_ptr ctx(talloc_init("libsmbclient: net_share_enum_rpc"));
    if (!ctx) {
        smb_debug(0, "smbwrp", "net_share_enum_rpc", "out of memory for net_share_enum_rpc!\n");
        return -1;
    }
    enum_hnd hnd;
    init_enum_hnd(&hnd, 0);
    srv_share_ctr_1 ctr;
    NTSTATUS st = rpccli_srvsvc_net_share_enum(pipe.get(), ctx.get(), 1, &ctr, 0xFFFFFFFF, &hnd);
    if (st == NT_STATUS_OK) {
        for (uint32_t i = 0; i < ctr.count; ++i) {
            // strncpy fills the rest of its count with zeros, so a short name keeps no tail of the
            // longer one before it. The buffer is reused for each share, so fn must copy what it
            // wants to keep.
            std::strncpy(name, ctr.info[i].name, sizeof name - 1);
            std::strncpy(comment, ctr.info[i].comment, sizeof comment - 1);
            if (fn) fn(name, ctr.info[i].type, comment, state);
        }
    }
    return st == NT_STATUS_OK ? 0 : -1;
}

// The kind of connection picks the source, and each source feeds the same state through a wrp_add_
// callback. The mask must not be empty at any level, though only a disk listing searches with it.
int wrp_list(connection_params* params, cli_state* cli, filelist_state* state) {
    if (!params || !cli || !state || state->mask[0] == '\0') return EINVAL;
    const std::string server = field_text(params->server);
    const std::string share = field_text(params->share);
    const std::string workgroup = field_text(params->workgroup);
    const std::string master = field_text(params->master);
    const std::string dev = cli->dev.substr(0, 255);

    log_printf(1, "Filelist <%s> on master <%s> wgrp <%s> server <%s> share <%s> clidev <%s>\n",
               state->mask, master.c_str(), workgroup.c_str(), server.c_str(), share.c_str(),
               dev.c_str());

    const share_kind kind = share_kind_of(cli, server, share);
    if (kind == share_kind::browse) {
        // Workgroups, or the servers of one; a browser that cannot be asked
        // leaves "." and ".." only.
        wrp_add_name(".", state);
        wrp_add_name("..", state);
        // Without a workgroup the master is asked for the domains; with one, that workgroup is
        // asked for servers of all types.
        if (workgroup.empty())
            cli_NetServerEnum(cli, master.c_str(), SV_TYPE_DOMAIN_ENUM, wrp_add_share, state);
        else
            cli_NetServerEnum(cli, workgroup.c_str(), SV_TYPE_ALL, wrp_add_share, state);
        return 0;
    }
    if (kind == share_kind::ipc) {
        wrp_add_name(".", state);
        wrp_add_name("..", state);
        // The srvsvc pipe is tried first and the RAP call only if it fails. An enumeration with no
        // shares is a success and ends here.
        if (net_share_enum_rpc(cli, wrp_add_share, state) >= 0) return 0;
        if (cli_RNetShareEnum(cli, wrp_add_share, state) >= 0) return 0;
        return wrp_errno(cli);
    }
    if (kind == share_kind::printer) {
        wrp_add_name(".", state);
        wrp_add_name("..", state);
        if (cli_print_queue_state(cli, wrp_add_print_job, state) >= 0) return 0;
        return wrp_errno(cli);
    }
    // Only this branch adds no "." and ".." of its own. A count of 0 entries is a success; only -1
    // becomes an error.
    if (list_files(cli, state->mask, LIST_ATTRIBUTES, wrp_add_entry, state) >= 0) return 0;
    return wrp_errno(cli);
}
