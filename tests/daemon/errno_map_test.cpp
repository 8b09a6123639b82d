/*
 * Compares errno_to_os2_error with a table that pairs Linux errno values with the OS/2 code
 * expected for each, then probes values the table does not hold. The first test walks the rows and
 * reports a mismatch by errno name; the second covers zero, alias names and numbers without a row.
 * Values without a code of their own are expected as 40000 plus the errno.
 */
#include "daemon/errno_map.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>

namespace {

struct Row {
    int value;
    uint32_t code;
    const char* name;
};

// The # operator takes the argument unexpanded, so R(ENOENT, 2) stores the name "ENOENT" and not
// "2".
#define R(e, c) Row{e, c, #e}
// The 66 conditions the map knows, by their Linux numbers.
const Row rows[] = {
    R(ENOSYS, 1), R(ENOENT, 2), R(ENOTDIR, 3), R(ENFILE, 4), R(EMLINK, 4), R(EPERM, 5),
    R(EACCES, 5), R(EBADF, 6), R(ENOMEM, 8), R(ENOTSOCK, 9), R(EHOSTDOWN, 11), R(E2BIG, 13),
    R(EXDEV, 17), R(EROFS, 19), R(ENXIO, 20), R(ESPIPE, 25), R(EIO, 30), R(EDEADLK, 33),
    R(ENODEV, 51), R(EHOSTUNREACH, 53), R(EADDRINUSE, 54), R(ENETDOWN, 65),
    R(ENETUNREACH, 65), R(ENETRESET, 65), R(ECONNABORTED, 65), R(ECONNRESET, 65),
    R(ECONNREFUSED, 65), R(EEXIST, 80), R(EINVAL, 87), R(EINTR, 95), R(EPIPE, 109),
    R(ENOBUFS, 111), R(ENOSPC, 112), R(EDOM, 124), R(ENOTTY, 126), R(EINPROGRESS, 142),
    R(EALREADY, 142), R(ENOTEMPTY, 145), R(ENOLCK, 158), R(EAGAIN, 170), R(EBUSY, 170),
    R(ECHILD, 184), R(ENOEXEC, 193), R(ERANGE, 206), R(ENAMETOOLONG, 206),
    R(EADDRNOTAVAIL, 211), R(EFBIG, 222), R(EMSGSIZE, 222), R(EISCONN, 231),
    R(ENOTCONN, 233), R(EISDIR, 267), R(ESHUTDOWN, 274), R(EMFILE, 291),
    R(EDESTADDRREQ, 445), R(EFAULT, 487), R(ETIMEDOUT, 640), R(ESRCH, 645),
    // Known conditions that take the default.
    R(EPROTOTYPE, 40000 + EPROTOTYPE), R(ENOPROTOOPT, 40000 + ENOPROTOOPT),
    R(EPROTONOSUPPORT, 40000 + EPROTONOSUPPORT), R(ESOCKTNOSUPPORT, 40000 + ESOCKTNOSUPPORT),
    R(EOPNOTSUPP, 40000 + EOPNOTSUPP), R(EPFNOSUPPORT, 40000 + EPFNOSUPPORT),
    R(EAFNOSUPPORT, 40000 + EAFNOSUPPORT), R(ETOOMANYREFS, 40000 + ETOOMANYREFS),
    R(ELOOP, 40000 + ELOOP),
};
#undef R

TEST(ErrnoMap, EveryConditionOfTheTable) {
    // A set drops duplicates, so a repeated errno value makes it smaller than the table.
    std::set<int> values;
    for (const Row& r : rows) {
        EXPECT_EQ(errno_to_os2_error(r.value), r.code) << r.name;
        values.insert(r.value);
    }
    EXPECT_EQ(values.size(), std::size(rows)) << "two conditions share a number";
}

TEST(ErrnoMap, SameNumberedNamesAndTheRest) {
    EXPECT_EQ(errno_to_os2_error(0), 0u);
    EXPECT_EQ(errno_to_os2_error(EWOULDBLOCK), 170u);
    EXPECT_EQ(errno_to_os2_error(EDEADLOCK), 33u);
    // On Linux ENOTSUP and EOPNOTSUPP are both 95, so this expects 40095, the same as the
    // EOPNOTSUPP row.
    EXPECT_EQ(errno_to_os2_error(ENOTSUP), 40000u + ENOTSUP);
    EXPECT_EQ(errno_to_os2_error(EOVERFLOW), 40000u + EOVERFLOW);  // no row
    EXPECT_EQ(errno_to_os2_error(4000), 44000u);
}

}  // namespace
