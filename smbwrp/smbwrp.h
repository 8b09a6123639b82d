// The SMB operations the dispatcher calls, over the smbcli library.
//
// Every operation that talks to a server takes the session's library
// connection first (null when the session has none, which gives EINVAL) and
// returns an errno value, 0 on success. Records are the client's, in its
// shared block, and are updated in place; text arguments are local copies
// that are always zero-terminated.
#pragma once

#include <cstdint>

#include "rovad/filelist.h"
#include "rovad/records.h"
#include "smbcli/cli_state.h"

// Library set-up and connections.
//
// One wrp_connect (every TCP connect, retarget and *SMBSERVER retry, the
// negotiation, both logins and the tree connect) ends within this many
// milliseconds; a connect cut off by it fails with the result of the step
// it was in. Process-wide, set before the first client thread starts.
extern unsigned wrp_connect_deadline_ms;

int wrp_init();
int wrp_conn_state_size();
int wrp_connect(connection_params* params, cli_handle* slot, int kerberos);
void wrp_disconnect(cli_handle* slot);
int wrp_errno(cli_state* cli);

// Files.
int wrp_open(cli_state* cli, remote_file* file);
int wrp_close(cli_state* cli, remote_file* file);
int wrp_read(cli_state* cli, remote_file* file, uint8_t* buf, int32_t count, uint32_t* done);
int wrp_write(cli_state* cli, remote_file* file, const uint8_t* buf, int32_t count, uint32_t* done);
int wrp_seek(cli_state* cli, remote_file* file, int32_t whence, int64_t offset);
int cli_setnewfileszie(cli_state* cli, remote_file* file, uint64_t size);
// TRANS2_SET_FILE_INFORMATION at level 0x104 (end of file); true when the
// server accepted the new end of file.
bool wrp_set_end_of_file(cli_state* cli, uint16_t fnum, uint64_t size);

// Paths and attributes.
int wrp_set_path_attr(cli_state* cli, remote_fileinfo* info);
int wrp_get_path_attr(cli_state* cli, const connection_params* saved, remote_fileinfo* info);
int wrp_get_file_attr(cli_state* cli, remote_file* file, remote_fileinfo* info);
int wrp_rename(cli_state* cli, const char* oldpath, const char* newpath);
int wrp_unlink(cli_state* cli, const char* path);
int wrp_mkdir(cli_state* cli, const char* path);
int wrp_rmdir(cli_state* cli, const char* path);
int wrp_check_dir(cli_state* cli, const connection_params* saved, const char* path);
// The information query at level 0x107 of a path or of an open file. Each
// output is optional (null: not wanted) and written only on success; times
// are local seconds (the server's zone offset subtracted), the attributes
// the low 16 bits of the reply's. The file query sends nothing to an old
// server (the tree connect's old-server flag).
bool wrp_query_path_info(cli_state* cli, const char* path, uint32_t* ctime, uint32_t* atime,
                         uint32_t* mtime, uint64_t* size, uint16_t* attr);
bool wrp_query_file_info(cli_state* cli, uint16_t fnum, uint16_t* attr, uint64_t* size,
                         uint32_t* ctime, uint32_t* atime, uint32_t* mtime);
// The daemon's own mark on a connection, in its capability word: the older
// attribute call answered a path request, so the query is not tried again.
inline constexpr uint32_t GETATTR_FALLBACK = 0x01000000;

// Listings: directories of the connected share, and browsing (workgroups,
// servers of a workgroup, shares, print jobs). See listing.cpp.
int wrp_list(connection_params* params, cli_state* cli, filelist_state* state);

// The entry callback of list_files: a mount point text (always null), the
// decoded record (overwritten before the next call), the caller's mask and
// state.
using list_entry_fn = void (*)(const char* mount_point, remote_fileinfo* record, const char* mask,
                               void* state);
// The search of `mask` in the connected share (dirsearch.cpp). Calls `fn`
// once per entry, in server order, only after the last reply. Returns the
// entries delivered, or -1 (no reply accepted, or the connection in error
// at the end: nothing is delivered then).
int list_files(cli_state* cli, const char* mask, uint16_t attributes, list_entry_fn fn,
               void* state);

// Enumeration callbacks: name and comment as local texts, the type, the
// listing state.
void wrp_add_entry(const char* mount_point, remote_fileinfo* record, const char* mask, void* state);
void wrp_add_name(const char* name, filelist_state* state);
void wrp_add_share(const char* name, uint32_t type, const char* comment, void* state);
struct print_job_info;  // smbcli/rap.h
void wrp_add_print_job(const print_job_info* job, void* state);
// The shares of the connected server over the srvsvc pipe; 0 on success
// (also with none), -1 on failure.
int net_share_enum_rpc(cli_state* cli, void (*fn)(const char*, uint32_t, const char*, void*),
                       void* state);

// Extended attributes. `value` is null when cbvalue is 0 (delete).
int wrp_set_path_ea(cli_state* cli, const char* path, const char* name, const uint8_t* value,
                    uint16_t cbvalue);
int wrp_set_file_ea(cli_state* cli, remote_file* file, const char* name, const uint8_t* value,
                    uint16_t cbvalue);
int wrp_get_path_eas(cli_state* cli, const char* path, uint8_t* buf, uint32_t size);
int wrp_get_file_eas(cli_state* cli, remote_file* file, uint8_t* buf, uint32_t size);
// The list of the open file `file` when given, else of `path`, as an
// FEALIST in buf (size bytes, counted from cbList): the leading entries
// that fit, cbList the bytes the whole list needs. The two above check
// their arguments and do the same: wrp_get_path_eas through this call,
// wrp_get_file_eas with the file number it has read once for its log line.
int wrp_get_ea_list(cli_state* cli, const char* path, remote_file* file, uint8_t* buf,
                    uint32_t size);

// Disk space.
int wrp_disk_attr(cli_state* cli, FSALLOCATE* alloc);
