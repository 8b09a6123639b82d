/*
 * Translates the errno results of the SMB operations into the OS/2 codes that clients receive,
 * through a fixed switch. Several errno values can share one code, so the mapping cannot be
 * reversed. Values without a row stay recognisable by their offset: ELOOP, 40 on Linux, becomes
 * 40040.
 */
#include "daemon/errno_map.h"

#include <cerrno>

uint32_t errno_to_os2_error(int value) {
    if (value == 0) return 0;
    // Linux gives some conditions one number (EWOULDBLOCK is EAGAIN,
    // EDEADLOCK is EDEADLK, ENOTSUP is EOPNOTSUPP), so each is named once.
    switch (value) {
    case ENOSYS: return 1;
    case ENOENT: return 2;
    case ENOTDIR: return 3;
    case ENFILE:
    case EMLINK: return 4;
    case EPERM:
    case EACCES: return 5;
    case EBADF: return 6;
    case ENOMEM: return 8;
    case ENOTSOCK: return 9;
    case EHOSTDOWN: return 11;
    case E2BIG: return 13;
    case EXDEV: return 17;
    case EROFS: return 19;
    case ENXIO: return 20;
    case ESPIPE: return 25;
    case EIO: return 30;
    case EDEADLK: return 33;
    case ENODEV: return 51;
    case EHOSTUNREACH: return 53;
    case EADDRINUSE: return 54;
    case ENETDOWN:
    case ENETUNREACH:
    case ENETRESET:
    case ECONNABORTED:
    case ECONNRESET:
    case ECONNREFUSED: return 65;
    case EEXIST: return 80;
    // The same number as ERROR_INVALID_PARAMETER, so a malformed EA list and a request that is too
    // short look alike to the client.
    case EINVAL: return 87;
    case EINTR: return 95;
    case EPIPE: return 109;
    case ENOBUFS: return 111;
    case ENOSPC: return 112;
    case EDOM: return 124;
    case ENOTTY: return 126;
    case EINPROGRESS:
    case EALREADY: return 142;
    case ENOTEMPTY: return 145;
    case ENOLCK: return 158;
    case EAGAIN:
    case EBUSY: return 170;
    case ECHILD: return 184;
    case ENOEXEC: return 193;
    case ERANGE:
    case ENAMETOOLONG: return 206;
    case EADDRNOTAVAIL: return 211;
    case EFBIG:
    case EMSGSIZE: return 222;
    case EISCONN: return 231;
    // This is ERROR_PIPE_NOT_CONNECTED, the code dispatch_request tests to mark a session for
    // reconnecting. With another number here, ENOTCONN would no longer trigger that.
    case ENOTCONN: return 233;
    case EISDIR: return 267;
    case ESHUTDOWN: return 274;
    case EMFILE: return 291;
    case EDESTADDRREQ: return 445;
    case EFAULT: return 487;
    case ETIMEDOUT: return 640;
    case ESRCH: return 645;
    // EPROTOTYPE, ENOPROTOOPT, EPROTONOSUPPORT, ESOCKTNOSUPPORT, EOPNOTSUPP,
    // EPFNOSUPPORT, EAFNOSUPPORT, ETOOMANYREFS and ELOOP fall through.
    default: return 40000u + static_cast<uint32_t>(value);
    }
}
