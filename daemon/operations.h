// The calls the client machinery makes outside the daemon, gathered in two
// tables: the pipe and shared-memory calls of the platform, and the SMB
// operations of the request table. They point at the real calls; a test may
// point an entry at a stand-in before it starts a session.
#pragma once

#include "os2/os2.h"
#include "smbwrp/smbwrp.h"

struct pipe_operations {
    APIRET (*read)(HFILE, PVOID, ULONG, ULONG*) = DosRead;
    APIRET (*write)(HFILE, const void*, ULONG, ULONG*) = DosWrite;
    APIRET (*disconnect)(HPIPE) = DosDisConnectNPipe;
    APIRET (*close)(HFILE) = DosClose;
    APIRET (*get_shared_mem)(HPIPE, ULONG, ULONG) = DosGetSharedMem;
    os2_area (*shared_area)(HPIPE, ULONG, ULONG) = os2_shared_area;
};

struct smb_operations {
    decltype(&wrp_connect) connect = wrp_connect;
    decltype(&wrp_disconnect) disconnect = wrp_disconnect;
    decltype(&wrp_open) open = wrp_open;
    decltype(&wrp_close) close = wrp_close;
    decltype(&wrp_read) read = wrp_read;
    decltype(&wrp_write) write = wrp_write;
    decltype(&wrp_seek) seek = wrp_seek;
    decltype(&wrp_set_path_attr) set_path_attr = wrp_set_path_attr;
    decltype(&wrp_get_path_attr) get_path_attr = wrp_get_path_attr;
    decltype(&wrp_get_file_attr) get_file_attr = wrp_get_file_attr;
    decltype(&wrp_list) list = wrp_list;
    decltype(&wrp_rename) rename = wrp_rename;
    decltype(&wrp_unlink) unlink = wrp_unlink;
    decltype(&wrp_mkdir) mkdir = wrp_mkdir;
    decltype(&wrp_rmdir) rmdir = wrp_rmdir;
    decltype(&wrp_check_dir) check_dir = wrp_check_dir;
    decltype(&cli_setnewfileszie) set_file_size = cli_setnewfileszie;
    decltype(&wrp_set_path_ea) set_path_ea = wrp_set_path_ea;
    decltype(&wrp_set_file_ea) set_file_ea = wrp_set_file_ea;
    decltype(&wrp_get_path_eas) get_path_eas = wrp_get_path_eas;
    decltype(&wrp_get_file_eas) get_file_eas = wrp_get_file_eas;
    decltype(&wrp_disk_attr) disk_attr = wrp_disk_attr;
};

extern pipe_operations pipe_ops;
extern smb_operations smb_ops;
