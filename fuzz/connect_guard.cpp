// Linked into every fuzz target (never into the seed capture tool).
#include <sys/socket.h>

#include <cerrno>

// No target may open a connection: a server's retarget (or any other
// address taken from an input) would otherwise reach whatever listens
// there. Every connect in the process is refused.
extern "C" int connect(int, const struct sockaddr*, socklen_t) {
    errno = ECONNREFUSED;
    return -1;
}
