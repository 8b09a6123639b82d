/*
 * Translates SMB errors between their forms: a DOS class and code pair to an NT status, an NT
 * status to an errno value, and either one to text. Two constant tables hold all the knowledge,
 * and the public functions are thin lookups over them that add a fallback for what the tables
 * lack. The steps chain: a pair goes through dos_to_ntstatus, and its result can go to
 * map_errno_from_nt_status or nt_errstr. Since the tables are never written and no state is kept,
 * calls may come in any order.
 */
#include "smbcli/nterr.h"

#include <cerrno>
#include <cstdio>

namespace {

// errno 0 in this table: the status has a name but no errno condition of its
// own, so it maps like a status the table lacks.
struct nt_entry {
    // Compared as a whole value, severity bits included: 0x80000005 is the warning
    // STATUS_BUFFER_OVERFLOW, while 0xC0000005 is the error NT_STATUS_ACCESS_VIOLATION.
    NTSTATUS status;
    // Handed out as it stands by nt_errstr and nt_status_name, so changing the spelling here
    // changes what callers print or compare.
    const char* name;
    // Written with the errno macros, because their numbers differ between platforms.
    int err;
};

// One row for each status. The rows are in ascending order, which helps to spot a duplicate, but
// the lookup does not rely on it. Several statuses may share one errno: 0xC000006A for a wrong
// password and 0xC0000072 for a disabled account both give EACCES, so code that must tell them
// apart has to look at the status and not at the errno. A new row with errno 0 gains a readable
// name and leaves the errno result as it was without the row.
constexpr nt_entry nt_table[] = {
    {0x00000000, "NT_STATUS_OK", 0},
    {0x00000103, "STATUS_PENDING", 0},
    {0x00000105, "STATUS_MORE_ENTRIES", 0},
    {0x00000106, "STATUS_NOT_ALL_ASSIGNED", 0},
    {0x00000107, "STATUS_SOME_NOT_MAPPED", 0},
    {0x0000010C, "STATUS_NOTIFY_ENUM_DIR", 0},
    {0x80000005, "STATUS_BUFFER_OVERFLOW", 0},
    {0x80000006, "STATUS_NO_MORE_FILES", 0},
    {0x8000000E, "STATUS_DEVICE_PAPER_EMPTY", 0},
    {0x80000011, "STATUS_DEVICE_BUSY", 0},
    {0x80000013, "STATUS_INVALID_EA_NAME", 0},
    {0x80000014, "STATUS_EA_LIST_INCONSISTENT", 0},
    {0x8000001A, "STATUS_NO_MORE_ENTRIES", 0},
    // A warning that nevertheless stands for refused access.
    {0x8000002D, "STATUS_STOPPED_ON_SYMLINK", EACCES},

    {0xC0000001, "NT_STATUS_UNSUCCESSFUL", EINVAL},
    {0xC0000002, "NT_STATUS_NOT_IMPLEMENTED", ENOSYS},
    {0xC0000003, "NT_STATUS_INVALID_INFO_CLASS", EINVAL},
    {0xC0000004, "NT_STATUS_INFO_LENGTH_MISMATCH", EINVAL},
    {0xC0000005, "NT_STATUS_ACCESS_VIOLATION", EACCES},
    {0xC0000006, "NT_STATUS_IN_PAGE_ERROR", EFAULT},
    {0xC0000008, "NT_STATUS_INVALID_HANDLE", EBADF},
    {0xC000000D, "NT_STATUS_INVALID_PARAMETER", EINVAL},
    {0xC000000E, "NT_STATUS_NO_SUCH_DEVICE", ENODEV},
    {0xC000000F, "NT_STATUS_NO_SUCH_FILE", ENOENT},
    {0xC0000010, "NT_STATUS_INVALID_DEVICE_REQUEST", EINVAL},
    {0xC0000011, "NT_STATUS_END_OF_FILE", 0},
    {0xC0000012, "NT_STATUS_WRONG_VOLUME", ENXIO},
    {0xC0000013, "NT_STATUS_NO_MEDIA_IN_DEVICE", ENXIO},
    {0xC0000015, "NT_STATUS_NONEXISTENT_SECTOR", EIO},
    {0xC0000016, "NT_STATUS_MORE_PROCESSING_REQUIRED", 0},
    {0xC0000017, "NT_STATUS_NO_MEMORY", ENOMEM},
    {0xC000001E, "NT_STATUS_INVALID_LOCK_SEQUENCE", EINVAL},
    {0xC0000022, "NT_STATUS_ACCESS_DENIED", EACCES},
    {0xC0000023, "NT_STATUS_BUFFER_TOO_SMALL", ERANGE},
    {0xC0000024, "NT_STATUS_OBJECT_TYPE_MISMATCH", EINVAL},
    {0xC000002A, "NT_STATUS_NOT_LOCKED", ENOLCK},
    {0xC000002B, "NT_STATUS_PARITY_ERROR", EIO},
    {0xC0000030, "NT_STATUS_INVALID_PARAMETER_MIX", EINVAL},
    {0xC0000032, "NT_STATUS_DISK_CORRUPT_ERROR", EIO},
    {0xC0000033, "NT_STATUS_OBJECT_NAME_INVALID", ENOENT},
    {0xC0000034, "NT_STATUS_OBJECT_NAME_NOT_FOUND", ENOENT},
    {0xC0000035, "NT_STATUS_OBJECT_NAME_COLLISION", EEXIST},
    {0xC0000037, "NT_STATUS_PORT_DISCONNECTED", EPIPE},
    {0xC0000039, "NT_STATUS_OBJECT_PATH_INVALID", ENOTDIR},
    {0xC000003A, "NT_STATUS_OBJECT_PATH_NOT_FOUND", ENOENT},
    {0xC000003B, "NT_STATUS_OBJECT_PATH_SYNTAX_BAD", EINVAL},
    {0xC000003C, "NT_STATUS_DATA_OVERRUN", EIO},
    {0xC000003D, "NT_STATUS_DATA_LATE_ERROR", EIO},
    {0xC000003E, "NT_STATUS_DATA_ERROR", EIO},
    {0xC000003F, "NT_STATUS_CRC_ERROR", EIO},
    {0xC0000041, "NT_STATUS_PORT_CONNECTION_REFUSED", ECONNREFUSED},
    {0xC0000042, "NT_STATUS_INVALID_PORT_HANDLE", EBADF},
    {0xC0000043, "NT_STATUS_SHARING_VIOLATION", EBUSY},
    {0xC0000044, "NT_STATUS_QUOTA_EXCEEDED", ENOSPC},
    {0xC000004F, "NT_STATUS_EAS_NOT_SUPPORTED", EOPNOTSUPP},
    {0xC0000050, "NT_STATUS_EA_TOO_LARGE", E2BIG},
    {0xC0000051, "NT_STATUS_NONEXISTENT_EA_ENTRY", ENODATA},
    {0xC0000052, "NT_STATUS_NO_EAS_ON_FILE", ENODATA},
    {0xC0000053, "NT_STATUS_EA_CORRUPT_ERROR", EIO},
    {0xC0000054, "NT_STATUS_FILE_LOCK_CONFLICT", EACCES},
    {0xC0000055, "NT_STATUS_LOCK_NOT_GRANTED", EACCES},
    {0xC0000056, "NT_STATUS_DELETE_PENDING", EACCES},
    {0xC0000061, "NT_STATUS_PRIVILEGE_NOT_HELD", EPERM},
    {0xC0000062, "NT_STATUS_INVALID_ACCOUNT_NAME", EACCES},
    {0xC0000064, "NT_STATUS_NO_SUCH_USER", EACCES},
    {0xC000006A, "NT_STATUS_WRONG_PASSWORD", EACCES},
    {0xC000006C, "NT_STATUS_PASSWORD_RESTRICTION", EACCES},
    {0xC000006D, "NT_STATUS_LOGON_FAILURE", EACCES},
    {0xC000006E, "NT_STATUS_ACCOUNT_RESTRICTION", EACCES},
    {0xC000006F, "NT_STATUS_INVALID_LOGON_HOURS", EACCES},
    {0xC0000070, "NT_STATUS_INVALID_WORKSTATION", EACCES},
    {0xC0000071, "NT_STATUS_PASSWORD_EXPIRED", EACCES},
    {0xC0000072, "NT_STATUS_ACCOUNT_DISABLED", EACCES},
    {0xC000007E, "NT_STATUS_RANGE_NOT_LOCKED", ENOLCK},
    {0xC000007F, "NT_STATUS_DISK_FULL", ENOSPC},
    {0xC000009A, "NT_STATUS_INSUFFICIENT_RESOURCES", ENOMEM},
    {0xC000009B, "NT_STATUS_DFS_EXIT_PATH_FOUND", ENOENT},
    {0xC000009C, "NT_STATUS_DEVICE_DATA_ERROR", EIO},
    {0xC000009D, "NT_STATUS_DEVICE_NOT_CONNECTED", ENXIO},
    {0xC00000A2, "NT_STATUS_MEDIA_WRITE_PROTECTED", EROFS},
    {0xC00000A3, "NT_STATUS_DEVICE_NOT_READY", EIO},
    {0xC00000AB, "NT_STATUS_INSTANCE_NOT_AVAILABLE", EBUSY},
    {0xC00000AC, "NT_STATUS_PIPE_NOT_AVAILABLE", EBUSY},
    {0xC00000AD, "NT_STATUS_INVALID_PIPE_STATE", EPIPE},
    {0xC00000AE, "NT_STATUS_PIPE_BUSY", EBUSY},
    {0xC00000AF, "NT_STATUS_ILLEGAL_FUNCTION", ENOSYS},
    {0xC00000B0, "NT_STATUS_PIPE_DISCONNECTED", EPIPE},
    {0xC00000B1, "NT_STATUS_PIPE_CLOSING", EPIPE},
    {0xC00000B4, "NT_STATUS_INVALID_READ_MODE", EINVAL},
    {0xC00000B5, "NT_STATUS_IO_TIMEOUT", ETIMEDOUT},
    {0xC00000B6, "NT_STATUS_FILE_FORCED_CLOSED", EBADF},
    {0xC00000BA, "NT_STATUS_FILE_IS_A_DIRECTORY", EISDIR},
    {0xC00000BB, "NT_STATUS_NOT_SUPPORTED", EOPNOTSUPP},
    {0xC00000BC, "NT_STATUS_REMOTE_NOT_LISTENING", ECONNREFUSED},
    {0xC00000BD, "NT_STATUS_DUPLICATE_NAME", 0},
    {0xC00000BE, "NT_STATUS_BAD_NETWORK_PATH", ENOENT},
    {0xC00000BF, "NT_STATUS_NETWORK_BUSY", EBUSY},
    {0xC00000C0, "NT_STATUS_DEVICE_DOES_NOT_EXIST", ENODEV},
    {0xC00000C1, "NT_STATUS_TOO_MANY_COMMANDS", EAGAIN},
    {0xC00000C2, "NT_STATUS_ADAPTER_HARDWARE_ERROR", EIO},
    // Also what this library records for a reply it cannot parse; such a
    // reply maps like one without an error.
    {0xC00000C3, "NT_STATUS_INVALID_NETWORK_RESPONSE", 0},
    {0xC00000C4, "NT_STATUS_UNEXPECTED_NETWORK_ERROR", EIO},
    {0xC00000C5, "NT_STATUS_BAD_REMOTE_ADAPTER", EIO},
    {0xC00000C6, "NT_STATUS_PRINT_QUEUE_FULL", ENOSPC},
    {0xC00000C7, "NT_STATUS_NO_SPOOL_SPACE", ENOSPC},
    {0xC00000C8, "NT_STATUS_PRINT_CANCELLED", ECANCELED},
    // The tree or the session is gone on the server: the link is as good as
    // dropped, and connecting again is what brings it back.
    {0xC00000C9, "NT_STATUS_NETWORK_NAME_DELETED", ENOTCONN},
    {0xC00000CA, "NT_STATUS_NETWORK_ACCESS_DENIED", EACCES},
    {0xC00000CB, "NT_STATUS_BAD_DEVICE_TYPE", ENODEV},
    {0xC00000CC, "NT_STATUS_BAD_NETWORK_NAME", ENOENT},
    {0xC00000CD, "NT_STATUS_TOO_MANY_NAMES", EAGAIN},
    {0xC00000CE, "NT_STATUS_TOO_MANY_SESSIONS", EAGAIN},
    {0xC00000CF, "NT_STATUS_SHARING_PAUSED", EBUSY},
    {0xC00000D0, "NT_STATUS_REQUEST_NOT_ACCEPTED", EAGAIN},
    {0xC00000D1, "NT_STATUS_REDIRECTOR_PAUSED", EBUSY},
    {0xC00000D2, "NT_STATUS_NET_WRITE_FAULT", EIO},
    {0xC00000D4, "NT_STATUS_NOT_SAME_DEVICE", EXDEV},
    {0xC00000D6, "NT_STATUS_VIRTUAL_CIRCUIT_CLOSED", ENOTCONN},
    {0xC00000D9, "NT_STATUS_PIPE_EMPTY", EAGAIN},
    {0xC00000DF, "NT_STATUS_NO_SUCH_DOMAIN", 0},
    {0xC00000E5, "NT_STATUS_INTERNAL_ERROR", EIO},
    {0xC00000E8, "NT_STATUS_INVALID_USER_BUFFER", EFAULT},
    {0xC00000E9, "NT_STATUS_UNEXPECTED_IO_ERROR", EIO},
    {0xC00000EF, "NT_STATUS_INVALID_PARAMETER_1", EINVAL},
    {0xC00000F0, "NT_STATUS_INVALID_PARAMETER_2", EINVAL},
    {0xC00000F1, "NT_STATUS_INVALID_PARAMETER_3", EINVAL},
    {0xC00000F2, "NT_STATUS_INVALID_PARAMETER_4", EINVAL},
    {0xC00000F3, "NT_STATUS_INVALID_PARAMETER_5", EINVAL},
    {0xC00000F4, "NT_STATUS_INVALID_PARAMETER_6", EINVAL},
    {0xC00000F5, "NT_STATUS_INVALID_PARAMETER_7", EINVAL},
    {0xC00000F6, "NT_STATUS_INVALID_PARAMETER_8", EINVAL},
    {0xC00000F7, "NT_STATUS_INVALID_PARAMETER_9", EINVAL},
    {0xC00000F8, "NT_STATUS_INVALID_PARAMETER_10", EINVAL},
    {0xC00000F9, "NT_STATUS_INVALID_PARAMETER_11", EINVAL},
    {0xC00000FA, "NT_STATUS_INVALID_PARAMETER_12", EINVAL},
    {0xC0000101, "NT_STATUS_DIRECTORY_NOT_EMPTY", ENOTEMPTY},
    {0xC0000102, "NT_STATUS_FILE_CORRUPT_ERROR", EIO},
    {0xC0000103, "NT_STATUS_NOT_A_DIRECTORY", ENOTDIR},
    {0xC0000106, "NT_STATUS_NAME_TOO_LONG", ENAMETOOLONG},
    {0xC0000107, "NT_STATUS_FILES_OPEN", EBUSY},
    {0xC0000108, "NT_STATUS_CONNECTION_IN_USE", EBUSY},
    {0xC000011F, "NT_STATUS_TOO_MANY_OPENED_FILES", EMFILE},
    {0xC0000120, "NT_STATUS_CANCELLED", ECANCELED},
    {0xC0000121, "NT_STATUS_CANNOT_DELETE", EACCES},
    {0xC0000123, "NT_STATUS_FILE_DELETED", ENOENT},
    {0xC0000128, "NT_STATUS_FILE_CLOSED", EBADF},
    {0xC000013B, "NT_STATUS_LOCAL_DISCONNECT", ECONNABORTED},
    {0xC000013C, "NT_STATUS_REMOTE_DISCONNECT", ECONNRESET},
    {0xC000013D, "NT_STATUS_REMOTE_RESOURCES", ENOMEM},
    {0xC000013E, "NT_STATUS_LINK_FAILED", ECONNRESET},
    {0xC000013F, "NT_STATUS_LINK_TIMEOUT", ETIMEDOUT},
    {0xC0000140, "NT_STATUS_INVALID_CONNECTION", ENOTCONN},
    {0xC0000148, "NT_STATUS_INVALID_LEVEL", EINVAL},
    {0xC000014B, "NT_STATUS_PIPE_BROKEN", EPIPE},
    {0xC000015B, "NT_STATUS_LOGON_TYPE_NOT_GRANTED", EACCES},
    {0xC0000185, "NT_STATUS_IO_DEVICE_ERROR", EIO},
    {0xC0000193, "NT_STATUS_ACCOUNT_EXPIRED", EACCES},
    {0xC0000194, "NT_STATUS_POSSIBLE_DEADLOCK", EDEADLK},
    {0xC0000203, "NT_STATUS_USER_SESSION_DELETED", ENOTCONN},
    {0xC0000205, "NT_STATUS_INSUFF_SERVER_RESOURCES", ENOMEM},
    {0xC000020A, "NT_STATUS_ADDRESS_ALREADY_EXISTS", EADDRINUSE},
    {0xC000020C, "NT_STATUS_CONNECTION_DISCONNECTED", ENOTCONN},
    {0xC000020D, "NT_STATUS_CONNECTION_RESET", ECONNRESET},
    {0xC0000224, "NT_STATUS_PASSWORD_MUST_CHANGE", EACCES},
    {0xC0000225, "NT_STATUS_NOT_FOUND", ENOENT},
    {0xC0000234, "NT_STATUS_ACCOUNT_LOCKED_OUT", EACCES},
    {0xC0000236, "NT_STATUS_CONNECTION_REFUSED", ECONNREFUSED},
    {0xC0000237, "NT_STATUS_GRACEFUL_DISCONNECT", ENOTCONN},
    {0xC0000238, "NT_STATUS_ADDRESS_ALREADY_ASSOCIATED", EADDRINUSE},
    {0xC0000239, "NT_STATUS_ADDRESS_NOT_ASSOCIATED", EADDRNOTAVAIL},
    {0xC000023A, "NT_STATUS_CONNECTION_INVALID", ENOTCONN},
    {0xC000023B, "NT_STATUS_CONNECTION_ACTIVE", EISCONN},
    {0xC000023C, "NT_STATUS_NETWORK_UNREACHABLE", ENETUNREACH},
    {0xC000023D, "NT_STATUS_HOST_UNREACHABLE", EHOSTUNREACH},
    {0xC000023E, "NT_STATUS_PROTOCOL_UNREACHABLE", ENETUNREACH},
    {0xC000023F, "NT_STATUS_PORT_UNREACHABLE", ECONNREFUSED},
    {0xC0000241, "NT_STATUS_CONNECTION_ABORTED", ECONNABORTED},
    {0xC0000257, "NT_STATUS_PATH_NOT_COVERED", ENOENT},
    {0xC0000265, "NT_STATUS_TOO_MANY_LINKS", EMLINK},
    {0xC0000275, "NT_STATUS_NOT_A_REPARSE_POINT", EINVAL},
    {0xC0000904, "NT_STATUS_FILE_TOO_LARGE", EFBIG},
};

// Returns the row for a status, or nullptr when there is none. The row lives in the constant
// table, so the pointer stays valid for the whole run and nobody frees it. All three functions
// that take an NT status go through here, so they agree on which statuses are known.
const nt_entry* find_nt(NTSTATUS s) {
    // A plain scan that stops at the first match; a second row for the same status would never be
    // reached.
    for (const nt_entry& e : nt_table)
        if (e.status == s) return &e;
    // Callers must test for this: a server can send a status that has no row.
    return nullptr;
}

// DOS class and code with the NT status it stands for (0 in `status`: no
// status of its own, the pair maps to NT_STATUS_UNSUCCESSFUL).
struct dos_entry {
    // Part of the key, since codes repeat across classes: code 1 is "Invalid function." under
    // ERRDOS and "Non-specific error code." under ERRSRV.
    uint8_t eclass;
    // 16 bits wide, as the table needs: the codes run up to 0xFFFF, the ERRSRV row for an
    // unsupported function.
    uint16_t ecode;
    // The symbolic name, which smb_dos_errstr puts between the class name and the message. It is
    // not unique: ERRgeneral stands under both ERRDOS and ERRHRD.
    const char* name;
    // Free text for people, shown in parentheses. A long one is split into adjacent string
    // literals that the compiler joins, so the space at the end of a piece is needed to keep the
    // words apart.
    const char* message;
    // Because 0 means "none" here, no row can map its pair to success.
    NTSTATUS status;
};

// Grouped by class, with the codes ascending inside each group. Many pairs lead to one status:
// ERRDOS 39, ERRDOS 112 and ERRHRD 39 all become 0xC000007F, so the table cannot be turned round
// to get the pair back from a status. The statuses written as numbers all have a row in nt_table;
// a new one without such a row would still be returned by dos_to_ntstatus, but would show as a
// bare number in nt_errstr and become EINVAL as an errno.
constexpr dos_entry dos_table[] = {
    {ERRDOS, 1, "ERRbadfunc", "Invalid function.", 0xC0000002},
    {ERRDOS, 2, "ERRbadfile", "File not found.", NT_STATUS_OBJECT_NAME_NOT_FOUND},
    {ERRDOS, 3, "ERRbadpath", "Directory invalid.", NT_STATUS_OBJECT_PATH_NOT_FOUND},
    {ERRDOS, 4, "ERRnofids", "No file descriptors available", 0xC000011F},
    {ERRDOS, 5, "ERRnoaccess", "Access denied.", NT_STATUS_ACCESS_DENIED},
    {ERRDOS, 6, "ERRbadfid", "Invalid file handle.", NT_STATUS_INVALID_HANDLE},
    {ERRDOS, 7, "ERRbadmcb", "Memory control blocks destroyed.", 0xC0000205},
    {ERRDOS, 8, "ERRnomem", "Insufficient server memory to perform the requested function.",
     NT_STATUS_NO_MEMORY},
    {ERRDOS, 9, "ERRbadmem", "Invalid memory block address.", NT_STATUS_INVALID_PARAMETER},
    {ERRDOS, 10, "ERRbadenv", "Invalid environment.", NT_STATUS_INVALID_PARAMETER},
    {ERRDOS, 11, "ERRbadformat", "Invalid format.", NT_STATUS_INVALID_PARAMETER},
    {ERRDOS, 12, "ERRbadaccess", "Invalid open mode.", NT_STATUS_ACCESS_DENIED},
    {ERRDOS, 13, "ERRbaddata", "Invalid data.", 0xC000003E},
    {ERRDOS, 15, "ERRbaddrive", "Invalid drive specified.", 0xC000000E},
    {ERRDOS, 16, "ERRremcd", "A Delete Directory request attempted to remove the server's current "
     "directory.", NT_STATUS_DIRECTORY_NOT_EMPTY},
    {ERRDOS, 17, "ERRdiffdevice", "Not same device.", 0xC00000D4},
    {ERRDOS, 18, "ERRnofiles", "A File Search command can find no more files matching the "
     "specified criteria.", STATUS_NO_MORE_FILES},
    {ERRDOS, 31, "ERRgeneral", "General failure.", NT_STATUS_UNSUCCESSFUL},
    {ERRDOS, 32, "ERRbadshare", "The sharing mode specified for an Open conflicts with existing "
     "FIDs on the file.", NT_STATUS_SHARING_VIOLATION},
    {ERRDOS, 33, "ERRlock", "A Lock request conflicted with an existing lock or specified an "
     "invalid mode, or an Unlock requested attempted to remove a lock held by another process.",
     0xC0000054},
    {ERRDOS, 39, "ERRhandledisk", "The disk is full.", 0xC000007F},
    {ERRDOS, 50, "ERRunsup", "The operation is unsupported", NT_STATUS_NOT_SUPPORTED},
    {ERRDOS, 64, "ERRnetnamedel", "The network name was deleted.", 0xC00000C9},
    {ERRDOS, 67, "ERRnosuchshare", "You specified an invalid share name",
     NT_STATUS_BAD_NETWORK_NAME},
    {ERRDOS, 80, "ERRfilexists", "The file named in a Create Directory, Make New File or Link "
     "request already exists.", NT_STATUS_OBJECT_NAME_COLLISION},
    {ERRDOS, 87, "ERRinvalidparam", "Invalid parameter.", NT_STATUS_INVALID_PARAMETER},
    {ERRDOS, 110, "ERRcannotopen", "Cannot open the file specified.", 0},
    {ERRDOS, 112, "ERRdiskfull", "Disk full.", 0xC000007F},
    {ERRDOS, 122, "ERRinsufficientbuffer", "Insufficient buffer.", 0xC0000023},
    {ERRDOS, 123, "ERRinvalidname", "Invalid name.", 0xC0000033},
    {ERRDOS, 124, "ERRunknownlevel", "Unknown info level.", 0xC0000148},
    {ERRDOS, 145, "ERRdirnotempty", "Directory is not empty.", NT_STATUS_DIRECTORY_NOT_EMPTY},
    {ERRDOS, 158, "ERRnotlocked", "The segment is already unlocked.", 0xC000007E},
    {ERRDOS, 183, "ERRalreadyexists", "Cannot create a file when that file already exists.",
     NT_STATUS_OBJECT_NAME_COLLISION},
    {ERRDOS, 230, "ERRbadpipe", "Pipe invalid.", 0xC00000AD},
    {ERRDOS, 231, "ERRpipebusy", "All instances of the requested pipe are busy.", 0xC00000AE},
    {ERRDOS, 232, "ERRpipeclosing", "Pipe close in progress.", 0xC00000B1},
    {ERRDOS, 233, "ERRnotconnected", "No process on other end of pipe.", 0xC00000B0},
    {ERRDOS, 234, "ERRmoredata", "There is more data to be returned.", STATUS_BUFFER_OVERFLOW},
    {ERRDOS, 254, "ERRbadeaname", "Invalid extended attribute name.", 0x80000013},
    {ERRDOS, 255, "ERRealistinconsistent", "The extended attributes are inconsistent.",
     0x80000014},
    {ERRDOS, 259, "ERRnomoreitems", "No more items.", 0x8000001A},
    {ERRDOS, 282, "ERReasnotsupported", "Extended attributes not supported.", 0xC000004F},

    {ERRSRV, 1, "ERRerror", "Non-specific error code.", NT_STATUS_UNSUCCESSFUL},
    {ERRSRV, 2, "ERRbadpw", "Bad password - name/password pair in a Tree Connect or Session "
     "Setup are invalid.", 0xC000006A},
    {ERRSRV, 3, "ERRbadtype", "reserved.", 0xC00000CB},
    {ERRSRV, 4, "ERRaccess", "The requester does not have the necessary access rights within the "
     "specified context for the requested function.", NT_STATUS_NETWORK_ACCESS_DENIED},
    {ERRSRV, 5, "ERRinvtid", "The tree ID (TID) specified in a command was invalid.", 0xC00000C9},
    {ERRSRV, 6, "ERRinvnetname", "Invalid network name in tree connect.",
     NT_STATUS_BAD_NETWORK_NAME},
    {ERRSRV, 7, "ERRinvdevice", "Invalid device - printer request made to non-printer "
     "connection or non-printer request made to printer connection.", 0xC00000CB},
    {ERRSRV, 49, "ERRqfull", "Print queue full (files) -- returned by open print file.",
     0xC00000C6},
    {ERRSRV, 50, "ERRqtoobig", "Print queue full -- no space.", 0xC00000C7},
    {ERRSRV, 51, "ERRqeof", "EOF on print queue dump.", 0},
    {ERRSRV, 52, "ERRinvpfid", "Invalid print file FID.", NT_STATUS_INVALID_HANDLE},
    {ERRSRV, 64, "ERRsmbcmd", "The server did not recognize the command received.",
     NT_STATUS_NOT_IMPLEMENTED},
    {ERRSRV, 65, "ERRsrverror", "The server encountered an internal error, e.g., system file "
     "unavailable.", 0xC00000E5},
    {ERRSRV, 67, "ERRfilespecs", "The file handle (FID) and pathname parameters contained an "
     "invalid combination of values.", NT_STATUS_INVALID_PARAMETER},
    {ERRSRV, 69, "ERRbadpermits", "The access permissions specified for a file or directory are "
     "not a valid combination.", NT_STATUS_INVALID_PARAMETER},
    {ERRSRV, 71, "ERRsetattrmode", "The attribute mode in the Set File Attribute request is "
     "invalid.", NT_STATUS_INVALID_PARAMETER},
    {ERRSRV, 81, "ERRpaused", "Server is paused.", 0xC00000CF},
    {ERRSRV, 82, "ERRmsgoff", "Not receiving messages.", 0},
    {ERRSRV, 83, "ERRnoroom", "No room to buffer message.", 0},
    {ERRSRV, 87, "ERRrmuns", "Too many remote user names.", 0xC00000CD},
    {ERRSRV, 88, "ERRtimeout", "Operation timed out.", NT_STATUS_IO_TIMEOUT},
    {ERRSRV, 89, "ERRnoresource", "No resources currently available for request.", 0xC0000205},
    {ERRSRV, 90, "ERRtoomanyuids", "Too many UIDs active on this session.", 0xC00000CE},
    {ERRSRV, 91, "ERRbaduid", "The UID is not known as a valid ID on this session.", 0xC0000203},
    {ERRSRV, 250, "ERRusempx", "Temp unable to support Raw, use MPX mode.", 0},
    {ERRSRV, 251, "ERRusestd", "Temp unable to support Raw, use standard read/write.", 0},
    {ERRSRV, 252, "ERRcontmpx", "Continue in MPX mode.", 0},
    {ERRSRV, 2239, "ERRaccountexpired", "User account has expired.", 0xC0000193},
    {ERRSRV, 2240, "ERRbadClient", "The user is not allowed to log on from this workstation.",
     0xC0000070},
    {ERRSRV, 2241, "ERRbadLogonTime", "The user is not allowed to log on at this time.",
     0xC000006F},
    {ERRSRV, 2242, "ERRpasswordExpired", "The password of this user has expired.", 0xC0000071},
    {ERRSRV, 0xFFFF, "ERRnosupport", "Function not supported.", NT_STATUS_NOT_SUPPORTED},

    {ERRHRD, 19, "ERRnowrite", "Attempt to write on write-protected diskette.", 0xC00000A2},
    {ERRHRD, 20, "ERRbadunit", "Unknown unit.", 0xC000000E},
    {ERRHRD, 21, "ERRnotready", "Drive not ready.", 0xC00000A3},
    {ERRHRD, 22, "ERRbadcmd", "Unknown command.", 0xC0000010},
    {ERRHRD, 23, "ERRdata", "Data error (CRC).", 0xC000003F},
    {ERRHRD, 24, "ERRbadreq", "Bad request structure length.", NT_STATUS_INVALID_PARAMETER},
    {ERRHRD, 25, "ERRseek", "Seek error.", 0xC0000185},
    {ERRHRD, 26, "ERRbadmedia", "Unknown media type.", 0xC0000185},
    {ERRHRD, 27, "ERRbadsector", "Sector not found.", 0xC0000015},
    {ERRHRD, 28, "ERRnopaper", "Printer out of paper.", 0x8000000E},
    {ERRHRD, 29, "ERRwrite", "Write fault.", 0xC0000185},
    {ERRHRD, 30, "ERRread", "Read fault.", 0xC0000185},
    {ERRHRD, 31, "ERRgeneral", "General failure.", NT_STATUS_UNSUCCESSFUL},
    {ERRHRD, 32, "ERRbadshare", "An open conflicts with an existing open.",
     NT_STATUS_SHARING_VIOLATION},
    {ERRHRD, 33, "ERRlock", "A Lock request conflicted with an existing lock or specified an "
     "invalid mode, or an Unlock requested attempted to remove a lock held by another process.",
     0xC0000054},
    {ERRHRD, 34, "ERRwrongdisk", "The wrong disk was found in a drive.", 0xC0000012},
    {ERRHRD, 35, "ERRFCBUnavail", "No FCBs are available to process request.", 0},
    {ERRHRD, 36, "ERRsharebufexc", "A sharing buffer has been exceeded.", 0},
    {ERRHRD, 39, "ERRdiskfull", "The disk is full.", 0xC000007F},
};

// Returns the row for a pair, or nullptr when there is none. It serves both the status mapping and
// the text, so a new row takes effect in both at once.
const dos_entry* find_dos(uint8_t eclass, uint16_t ecode) {
    // Class and code must both match. Looking at the code alone would take ERRDOS 2, "File not
    // found.", for ERRSRV 2, which is a bad password.
    for (const dos_entry& e : dos_table)
        if (e.eclass == eclass && e.ecode == ecode) return &e;
    // A missing row is normal: ERRDOS 14, for example, lies in a gap between 13 and 15.
    return nullptr;
}

// Names the class alone, apart from the table, so that a known class with an unlisted code can
// still be shown by name.
const char* dos_class_name(uint8_t eclass) {
    switch (eclass) {
    // Class 0 has a name but no rows in dos_table, so smb_dos_errstr(0, 0) gives "SUCCESS - 0".
    case 0: return "SUCCESS";
    case ERRDOS: return "ERRDOS";
    case ERRSRV: return "ERRSRV";
    case ERRHRD: return "ERRHRD";
    // This class has no rows in dos_table either: its codes print as a number behind the class
    // name, and dos_to_ntstatus turns them into NT_STATUS_UNSUCCESSFUL.
    case ERRCMD: return "ERRCMD";
    // The null result is how smb_dos_errstr learns that the class is unknown, so it must not
    // become a placeholder text.
    default: return nullptr;
    }
}

}  // namespace

// Turns a DOS pair into an NT status, so that later code has one kind of error to deal with. For
// example, ERRDOS 4 finds 0xC000011F, which map_errno_from_nt_status then turns into EMFILE;
// ERRSRV 5 finds 0xC00000C9 and ends as ENOTCONN.
NTSTATUS dos_to_ntstatus(uint8_t eclass, uint16_t ecode) {
    // Class 0 is the success class whatever the code says.
    if (eclass == 0) return NT_STATUS_OK;
    // From here on the class is not 0, so the result has to be some failure or warning, even for a
    // pair nobody has listed.
    const dos_entry* e = find_dos(eclass, ecode);
    // Covers two cases: no row at all, as for ERRDOS 14, and a row that has only text, as for
    // ERRDOS 110. Without the second test the 0 of such a row would be returned, and that is the
    // value of NT_STATUS_OK, so the error would look like success.
    if (!e || e->status == 0) return NT_STATUS_UNSUCCESSFUL;
    return e->status;
}

// Gives the errno value for a status as a return value and does not touch the global errno. The
// result is never 0, so it cannot tell the caller that a call succeeded: NT_STATUS_OK itself has
// errno 0 in its row and comes out as EINVAL. Test for success before calling this.
int map_errno_from_nt_status(NTSTATUS status) {
    // The severity of the status plays no part; a warning is looked up just like an error, so
    // 0x8000002D gives EACCES.
    const nt_entry* e = find_nt(status);
    // EINVAL therefore has three sources: an unknown status, a row with errno 0 such as 0xC0000011
    // (end of file), and a row that names EINVAL itself, such as 0xC000000D. A caller that treats
    // end of file or "no more files" specially must check the status before it is converted.
    if (!e || e->err == 0) return EINVAL;
    return e->err;
}

// Gives a text for any status, known or not. The string belongs to the caller, unlike the pointer
// from nt_status_name.
std::string nt_errstr(NTSTATUS status) {
    // The name comes without the number and exactly as in the table, so most names begin with
    // "NT_STATUS_" but 0x80000006 gives "STATUS_NO_MORE_FILES".
    if (const nt_entry* e = find_nt(status)) return e->name;
    // The longest result is 18 characters and a zero byte, so it is never cut short.
    char buf[32];
    // Padded to eight digits so that the number can be searched for as it is usually written:
    // 0xC0001234 gives "NT code 0xc0001234". The cast makes the argument match %x whatever integer
    // type NTSTATUS is.
    std::snprintf(buf, sizeof buf, "NT code 0x%08x", static_cast<unsigned>(status));
    return buf;
}

// Describes a DOS pair in as much detail as is known, in three steps: class and code both known,
// only the class known, or neither. It works on the pair itself and not on the mapped status, so
// pairs that share a status keep their own texts.
std::string smb_dos_errstr(uint8_t eclass, uint16_t ecode) {
    const char* cname = dos_class_name(eclass);
    // Holds only the two number forms, of at most 38 characters. The long table messages do not
    // pass through it, since some would not fit.
    char buf[96];
    // Must come first: the lines below use cname as a string, and a null pointer there would be
    // undefined behaviour.
    if (!cname) {
        // Both numbers are shown because nothing else is known: class 9 with code 7, for instance,
        // reads "(9,7)" at the end.
        std::snprintf(buf, sizeof buf, "Error: Unknown error class (%u,%u)",
                      static_cast<unsigned>(eclass), static_cast<unsigned>(ecode));
        return buf;
    }
    // For example ERRDOS 5 gives "ERRDOS - ERRnoaccess (Access denied.)". Starting with a
    // std::string matters, because two plain char pointers cannot be joined with +.
    if (const dos_entry* e = find_dos(eclass, ecode))
        return std::string(cname) + " - " + e->name + " (" + e->message + ")";
    // A known class with an unlisted code, such as ERRDOS 14, gives "ERRDOS - 14".
    std::snprintf(buf, sizeof buf, "%s - %u", cname, static_cast<unsigned>(ecode));
    return buf;
}

// Like nt_errstr, but lets the caller see that a status has no name instead of getting a number as
// text. The pointer refers to a string literal: it stays valid for the whole run and must not be
// freed.
const char* nt_status_name(NTSTATUS status) {
    const nt_entry* e = find_nt(status);
    // The result is null for an unknown status, so check it before printing it or building a
    // std::string from it.
    return e ? e->name : nullptr;
}
