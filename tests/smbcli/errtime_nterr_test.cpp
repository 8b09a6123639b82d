/*
 * Drives three conversions with fixed inputs: an NT status to an errno, a DOS class and code to an
 * NT status, and both kinds of error to printable text. Two constant tables feed one loop each,
 * and a further test chains the two numeric conversions, so a wrong DOS row can fail in two
 * places. The text tests cover known names and the fallbacks for codes without one. The tests
 * share nothing that changes, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "smbcli/nterr.h"

namespace {

// DOS error codes by their protocol names.
constexpr uint16_t kBadfile = 2, kBadpath = 3, kNoaccess = 5, kBadfid = 6, kNofiles = 18,
                   kBadshare = 32, kFilexists = 80, kMoredata = 234;  // ERRDOS
// A number has its meaning within its class: 2 is kBadfile under ERRDOS but kBadpw under ERRSRV.
// Pairing a constant with the wrong class still compiles and tests a different row.
constexpr uint16_t kError = 1, kBadpw = 2, kInvtid = 5, kInvnetname = 6,
                   kBaduid = 91;  // ERRSRV

struct errno_case {
    NTSTATUS status;
    // EINVAL is also the fallback, so a row expecting it cannot tell a listed status from an
    // unlisted one. NT_STATUS_OK gives EINVAL too, so a caller has to test for success before
    // asking for an errno.
    int expected;
};

// The errno condition of every status that the operations meet, and the
// defaults for statuses that carry no fault.
const errno_case errno_cases[] = {
    {NT_STATUS_OK, EINVAL},
    {0xC0DEDEAD, EINVAL},  // not in the table
    {0x00001234, EINVAL},
    {NT_STATUS_PATH_NOT_COVERED_WARN, EACCES},
    {STATUS_MORE_ENTRIES, EINVAL},
    {STATUS_BUFFER_OVERFLOW, EINVAL},
    {STATUS_NO_MORE_FILES, EINVAL},
    {NT_STATUS_MORE_PROCESSING_REQUIRED, EINVAL},
    {NT_STATUS_INVALID_NETWORK_RESPONSE, EINVAL},
    {NT_STATUS_UNSUCCESSFUL, EINVAL},
    {NT_STATUS_INVALID_PARAMETER, EINVAL},
    {NT_STATUS_NOT_IMPLEMENTED, ENOSYS},
    {NT_STATUS_INVALID_HANDLE, EBADF},
    {NT_STATUS_NO_SUCH_FILE, ENOENT},
    {NT_STATUS_OBJECT_NAME_NOT_FOUND, ENOENT},
    {NT_STATUS_OBJECT_PATH_NOT_FOUND, ENOENT},
    {NT_STATUS_OBJECT_NAME_INVALID, ENOENT},
    {NT_STATUS_BAD_NETWORK_NAME, ENOENT},
    {0xC0000039, ENOTDIR},  // OBJECT_PATH_INVALID
    {NT_STATUS_NOT_A_DIRECTORY, ENOTDIR},
    {NT_STATUS_FILE_IS_A_DIRECTORY, EISDIR},
    {NT_STATUS_DIRECTORY_NOT_EMPTY, ENOTEMPTY},
    {NT_STATUS_OBJECT_NAME_COLLISION, EEXIST},
    {NT_STATUS_ACCESS_DENIED, EACCES},
    {NT_STATUS_NETWORK_ACCESS_DENIED, EACCES},
    {NT_STATUS_LOGON_FAILURE, EACCES},
    {NT_STATUS_WRONG_PASSWORD, EACCES},
    {0xC0000121, EACCES},  // CANNOT_DELETE
    {0xC0000056, EACCES},  // DELETE_PENDING
    {0xC0000061, EPERM},   // PRIVILEGE_NOT_HELD
    {NT_STATUS_SHARING_VIOLATION, EBUSY},
    {NT_STATUS_FILE_LOCK_CONFLICT, EACCES},
    {0xC0000055, EACCES},  // LOCK_NOT_GRANTED
    {0xC000007E, ENOLCK},  // RANGE_NOT_LOCKED
    {NT_STATUS_DISK_FULL, ENOSPC},
    {0xC0000044, ENOSPC},  // QUOTA_EXCEEDED
    {NT_STATUS_EAS_NOT_SUPPORTED, EOPNOTSUPP},
    {NT_STATUS_NOT_SUPPORTED, EOPNOTSUPP},
    {0xC0000050, E2BIG},    // EA_TOO_LARGE
    {0xC0000052, ENODATA},  // NO_EAS_ON_FILE
    {NT_STATUS_BUFFER_TOO_SMALL, ERANGE},
    {NT_STATUS_NO_MEMORY, ENOMEM},
    {NT_STATUS_TOO_MANY_OPENED_FILES, EMFILE},
    {0xC0000106, ENAMETOOLONG},
    {0xC00000A2, EROFS},    // MEDIA_WRITE_PROTECTED
    {0xC00000D4, EXDEV},    // NOT_SAME_DEVICE
    {NT_STATUS_IO_TIMEOUT, ETIMEDOUT},
    {NT_STATUS_INVALID_LEVEL, EINVAL},
    {NT_STATUS_NETWORK_NAME_DELETED, ENOTCONN},
    {NT_STATUS_USER_SESSION_DELETED, ENOTCONN},
    {NT_STATUS_CONNECTION_DISCONNECTED, ENOTCONN},
    {NT_STATUS_CONNECTION_RESET, ECONNRESET},
    {NT_STATUS_CONNECTION_REFUSED, ECONNREFUSED},
    {NT_STATUS_HOST_UNREACHABLE, EHOSTUNREACH},
    {0xC00000B0, EPIPE},  // PIPE_DISCONNECTED
    {0xC00000AE, EBUSY},  // PIPE_BUSY
};

TEST(ErrtimeNtErrno, StatusMapsToErrnoByCondition) {
    for (const errno_case& c : errno_cases) {
        // A mismatch does not stop the loop, so one run reports all the wrong rows.
        EXPECT_EQ(map_errno_from_nt_status(c.status), c.expected)
            << nt_errstr(c.status) << " (0x" << std::hex << c.status << ")";
    }
}

// The class selects the meaning of the code: 2 gives NT_STATUS_OBJECT_NAME_NOT_FOUND under ERRDOS,
// NT_STATUS_WRONG_PASSWORD under ERRSRV and NT_STATUS_UNSUCCESSFUL under ERRHRD.
struct dos_case {
    uint8_t eclass;
    uint16_t ecode;
    NTSTATUS expected;
};

// Several pairs may share a status, as ERRDOS 16 and 145 do, so the mapping cannot be reversed. A
// pair without an entry must become NT_STATUS_UNSUCCESSFUL, so that an unknown error still counts
// as a failure.
const dos_case dos_cases[] = {
    {0, 0, NT_STATUS_OK},
    {0, 5, NT_STATUS_OK},  // class 0 is success whatever the code
    {ERRDOS, 1, NT_STATUS_NOT_IMPLEMENTED},
    {ERRDOS, kBadfile, NT_STATUS_OBJECT_NAME_NOT_FOUND},
    {ERRDOS, kBadpath, NT_STATUS_OBJECT_PATH_NOT_FOUND},
    {ERRDOS, 4, NT_STATUS_TOO_MANY_OPENED_FILES},
    {ERRDOS, kNoaccess, NT_STATUS_ACCESS_DENIED},
    {ERRDOS, kBadfid, NT_STATUS_INVALID_HANDLE},
    {ERRDOS, 8, NT_STATUS_NO_MEMORY},
    {ERRDOS, 16, NT_STATUS_DIRECTORY_NOT_EMPTY},
    {ERRDOS, 17, 0xC00000D4},
    {ERRDOS, kNofiles, STATUS_NO_MORE_FILES},
    {ERRDOS, kBadshare, NT_STATUS_SHARING_VIOLATION},
    {ERRDOS, 33, NT_STATUS_FILE_LOCK_CONFLICT},
    {ERRDOS, 50, NT_STATUS_NOT_SUPPORTED},
    {ERRDOS, 67, NT_STATUS_BAD_NETWORK_NAME},
    {ERRDOS, kFilexists, NT_STATUS_OBJECT_NAME_COLLISION},
    {ERRDOS, 87, NT_STATUS_INVALID_PARAMETER},
    {ERRDOS, 112, NT_STATUS_DISK_FULL},
    {ERRDOS, 123, NT_STATUS_OBJECT_NAME_INVALID},
    {ERRDOS, 124, NT_STATUS_INVALID_LEVEL},
    {ERRDOS, 145, NT_STATUS_DIRECTORY_NOT_EMPTY},
    {ERRDOS, 183, NT_STATUS_OBJECT_NAME_COLLISION},
    {ERRDOS, kMoredata, STATUS_BUFFER_OVERFLOW},
    {ERRDOS, 282, NT_STATUS_EAS_NOT_SUPPORTED},
    {ERRSRV, kError, NT_STATUS_UNSUCCESSFUL},
    {ERRSRV, kBadpw, NT_STATUS_WRONG_PASSWORD},
    {ERRSRV, 4, NT_STATUS_NETWORK_ACCESS_DENIED},
    {ERRSRV, kInvtid, NT_STATUS_NETWORK_NAME_DELETED},
    {ERRSRV, kInvnetname, NT_STATUS_BAD_NETWORK_NAME},
    {ERRSRV, 88, NT_STATUS_IO_TIMEOUT},
    {ERRSRV, kBaduid, NT_STATUS_USER_SESSION_DELETED},
    {ERRSRV, 0xFFFF, NT_STATUS_NOT_SUPPORTED},
    {ERRHRD, 19, 0xC00000A2},
    {ERRHRD, 32, NT_STATUS_SHARING_VIOLATION},
    {ERRHRD, 33, NT_STATUS_FILE_LOCK_CONFLICT},
    {ERRHRD, 39, NT_STATUS_DISK_FULL},
    // Pairs the table lacks.
    {ERRDOS, 0, NT_STATUS_UNSUCCESSFUL},
    {ERRDOS, 9999, NT_STATUS_UNSUCCESSFUL},
    {ERRSRV, 3000, NT_STATUS_UNSUCCESSFUL},
    {ERRHRD, 2, NT_STATUS_UNSUCCESSFUL},
    {ERRCMD, 1, NT_STATUS_UNSUCCESSFUL},
    {0x42, 2, NT_STATUS_UNSUCCESSFUL},
};

TEST(ErrtimeDosError, ClassAndCodeMapToNtStatus) {
    for (const dos_case& c : dos_cases) {
        EXPECT_EQ(dos_to_ntstatus(c.eclass, c.ecode), c.expected)
            << smb_dos_errstr(c.eclass, c.ecode) << " gave " << nt_errstr(dos_to_ntstatus(c.eclass, c.ecode));
    }
}

// What a DOS error reply finally means to the caller: the errno of its status.
TEST(ErrtimeDosError, DosErrorsReachTheirErrnoCondition) {
    // Each errno follows from the two tables above: ERRDOS 112 becomes NT_STATUS_DISK_FULL and
    // then ENOSPC, while the unlisted ERRDOS 9999 becomes NT_STATUS_UNSUCCESSFUL and then EINVAL.
    // The pair 0, 0 also ends at EINVAL, since the errno step has no value for success.
    struct {
        uint8_t eclass;
        uint16_t ecode;
        int err;
    } cases[] = {
        {ERRDOS, kBadfile, ENOENT},    {ERRDOS, kBadpath, ENOENT},
        {ERRDOS, kNoaccess, EACCES},   {ERRDOS, kBadfid, EBADF},
        {ERRDOS, kFilexists, EEXIST},  {ERRDOS, kBadshare, EBUSY},
        {ERRDOS, 145, ENOTEMPTY},        {ERRDOS, 112, ENOSPC},
        {ERRDOS, 282, EOPNOTSUPP},       {ERRDOS, kNofiles, EINVAL},
        {ERRDOS, kMoredata, EINVAL},   {ERRSRV, kBadpw, EACCES},
        {ERRSRV, kInvnetname, ENOENT}, {ERRSRV, kInvtid, ENOTCONN},
        {ERRSRV, kError, EINVAL},      {ERRDOS, 9999, EINVAL},
        {0, 0, EINVAL},
    };
    // The message names the pair but not the status in between; the two table tests tell which
    // step went wrong.
    for (const auto& c : cases)
        EXPECT_EQ(map_errno_from_nt_status(dos_to_ntstatus(c.eclass, c.ecode)), c.err)
            << smb_dos_errstr(c.eclass, c.ecode);
}

TEST(ErrtimeNtErrstr, NamesAndUnnamedCodes) {
    EXPECT_EQ(nt_errstr(NT_STATUS_OK), "NT_STATUS_OK");
    EXPECT_EQ(nt_errstr(NT_STATUS_ACCESS_DENIED), "NT_STATUS_ACCESS_DENIED");
    EXPECT_EQ(nt_errstr(NT_STATUS_OBJECT_NAME_NOT_FOUND), "NT_STATUS_OBJECT_NAME_NOT_FOUND");
    EXPECT_EQ(nt_errstr(STATUS_NO_MORE_FILES), "STATUS_NO_MORE_FILES");
    EXPECT_EQ(nt_errstr(NT_STATUS_INVALID_PARAMETER), "NT_STATUS_INVALID_PARAMETER");
    EXPECT_EQ(nt_errstr(0xC0DEDEAD), "NT code 0xc0dedead");
    // The fallback text pads to eight hex digits, so small codes keep their leading zeros.
    EXPECT_EQ(nt_errstr(0x00000001), "NT code 0x00000001");
    // nt_status_name gives a C string, so the characters are compared here; EXPECT_EQ would
    // compare addresses.
    EXPECT_STREQ(nt_status_name(NT_STATUS_SHARING_VIOLATION), "NT_STATUS_SHARING_VIOLATION");
    // Unlike nt_errstr, this lookup has no fallback text: an unnamed code gives null, which a
    // caller must check before printing.
    EXPECT_EQ(nt_status_name(0xC0DEDEAD), nullptr);
}

TEST(ErrtimeDosErrstr, ClassCodeAndMessage) {
    EXPECT_EQ(smb_dos_errstr(ERRDOS, kNoaccess), "ERRDOS - ERRnoaccess (Access denied.)");
    EXPECT_EQ(smb_dos_errstr(ERRDOS, kBadfile), "ERRDOS - ERRbadfile (File not found.)");
    std::string srv = smb_dos_errstr(ERRSRV, kBadpw);
    // Searching backwards from position 0 can match only at the start, so this checks the prefix
    // and leaves the wording of the message open.
    EXPECT_EQ(srv.rfind("ERRSRV - ERRbadpw (", 0), 0u) << srv;
    std::string hrd = smb_dos_errstr(ERRHRD, 39);
    EXPECT_EQ(hrd.rfind("ERRHRD - ERRdiskfull (", 0), 0u) << hrd;
    // A known class with an unknown code keeps the class name and shows the code in decimal,
    // without a message.
    EXPECT_EQ(smb_dos_errstr(ERRDOS, 9999), "ERRDOS - 9999");
    // An unknown class is shown in decimal as well: 0x42 is 66.
    EXPECT_EQ(smb_dos_errstr(0x42, 7), "Error: Unknown error class (66,7)");
}

}  // namespace
