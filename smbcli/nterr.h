// NT status codes, DOS error classes and their mapping to errno values.
#pragma once

#include <cstdint>
#include <string>

using NTSTATUS = uint32_t;

inline constexpr NTSTATUS NT_STATUS_OK = 0x00000000;
inline constexpr NTSTATUS STATUS_MORE_ENTRIES = 0x00000105;
inline constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = 0x80000005;
inline constexpr NTSTATUS STATUS_NO_MORE_FILES = 0x80000006;
inline constexpr NTSTATUS NT_STATUS_PATH_NOT_COVERED_WARN = 0x8000002D;
inline constexpr NTSTATUS NT_STATUS_UNSUCCESSFUL = 0xC0000001;
inline constexpr NTSTATUS NT_STATUS_NOT_IMPLEMENTED = 0xC0000002;
inline constexpr NTSTATUS NT_STATUS_INVALID_HANDLE = 0xC0000008;
inline constexpr NTSTATUS NT_STATUS_INVALID_PARAMETER = 0xC000000D;
inline constexpr NTSTATUS NT_STATUS_NO_SUCH_FILE = 0xC000000F;
inline constexpr NTSTATUS NT_STATUS_NO_MEMORY = 0xC0000017;
inline constexpr NTSTATUS NT_STATUS_MORE_PROCESSING_REQUIRED = 0xC0000016;
inline constexpr NTSTATUS NT_STATUS_ACCESS_DENIED = 0xC0000022;
inline constexpr NTSTATUS NT_STATUS_OBJECT_NAME_NOT_FOUND = 0xC0000034;
inline constexpr NTSTATUS NT_STATUS_OBJECT_NAME_COLLISION = 0xC0000035;
inline constexpr NTSTATUS NT_STATUS_OBJECT_PATH_NOT_FOUND = 0xC000003A;
inline constexpr NTSTATUS NT_STATUS_SHARING_VIOLATION = 0xC0000043;
inline constexpr NTSTATUS NT_STATUS_LOGON_FAILURE = 0xC000006D;
inline constexpr NTSTATUS NT_STATUS_IO_TIMEOUT = 0xC00000B5;
inline constexpr NTSTATUS NT_STATUS_FILE_IS_A_DIRECTORY = 0xC00000BA;
inline constexpr NTSTATUS NT_STATUS_NOT_SUPPORTED = 0xC00000BB;
inline constexpr NTSTATUS NT_STATUS_BAD_NETWORK_NAME = 0xC00000CC;
inline constexpr NTSTATUS NT_STATUS_DIRECTORY_NOT_EMPTY = 0xC0000101;
inline constexpr NTSTATUS NT_STATUS_NOT_A_DIRECTORY = 0xC0000103;
inline constexpr NTSTATUS NT_STATUS_CONNECTION_REFUSED = 0xC0000236;
inline constexpr NTSTATUS NT_STATUS_CONNECTION_DISCONNECTED = 0xC000020C;
inline constexpr NTSTATUS NT_STATUS_CONNECTION_RESET = 0xC000020D;
inline constexpr NTSTATUS NT_STATUS_HOST_UNREACHABLE = 0xC000023D;
inline constexpr NTSTATUS NT_STATUS_INVALID_NETWORK_RESPONSE = 0xC00000C3;
inline constexpr NTSTATUS NT_STATUS_NETWORK_ACCESS_DENIED = 0xC00000CA;
inline constexpr NTSTATUS NT_STATUS_NETWORK_NAME_DELETED = 0xC00000C9;
inline constexpr NTSTATUS NT_STATUS_USER_SESSION_DELETED = 0xC0000203;
inline constexpr NTSTATUS NT_STATUS_WRONG_PASSWORD = 0xC000006A;
inline constexpr NTSTATUS NT_STATUS_OBJECT_NAME_INVALID = 0xC0000033;
inline constexpr NTSTATUS NT_STATUS_BUFFER_TOO_SMALL = 0xC0000023;
inline constexpr NTSTATUS NT_STATUS_EAS_NOT_SUPPORTED = 0xC000004F;
inline constexpr NTSTATUS NT_STATUS_FILE_LOCK_CONFLICT = 0xC0000054;
inline constexpr NTSTATUS NT_STATUS_DISK_FULL = 0xC000007F;
inline constexpr NTSTATUS NT_STATUS_TOO_MANY_OPENED_FILES = 0xC000011F;
inline constexpr NTSTATUS NT_STATUS_INVALID_LEVEL = 0xC0000148;

// DOS error classes.
inline constexpr uint8_t ERRDOS = 0x01;
inline constexpr uint8_t ERRSRV = 0x02;
inline constexpr uint8_t ERRHRD = 0x03;
inline constexpr uint8_t ERRCMD = 0xFF;

inline bool nt_status_is_ok(NTSTATUS s) { return (s & 0xC0000000u) != 0xC0000000u; }
inline bool nt_status_is_err(NTSTATUS s) { return (s & 0xC0000000u) == 0xC0000000u; }

// A DOS class and code as the NT status they stand for. Class 0 (success)
// gives NT_STATUS_OK; a pair the table lacks NT_STATUS_UNSUCCESSFUL.
NTSTATUS dos_to_ntstatus(uint8_t eclass, uint16_t ecode);
// The errno condition of a status (Linux values); EINVAL for statuses the
// table lacks, for success and for the warnings (STATUS_MORE_ENTRIES,
// STATUS_BUFFER_OVERFLOW, STATUS_NO_MORE_FILES, ...); EACCES for 0x8000002D.
// NT_STATUS_INVALID_NETWORK_RESPONSE, which marks a reply that could not be
// parsed, also gives EINVAL, as a reply without an error does. A tree or
// session the server no longer knows (NETWORK_NAME_DELETED,
// USER_SESSION_DELETED) gives ENOTCONN, so that the session connects again.
int map_errno_from_nt_status(NTSTATUS status);
// "NT_STATUS_ACCESS_DENIED" and the like; "NT code 0x%08x" when unnamed.
std::string nt_errstr(NTSTATUS status);
// The name alone, null when the table has none.
const char* nt_status_name(NTSTATUS status);
// Text of a DOS class and code, e.g. "ERRDOS - ERRnoaccess (Access denied.)".
std::string smb_dos_errstr(uint8_t eclass, uint16_t ecode);
