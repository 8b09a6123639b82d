// The OS/2 Control Program calls the daemon uses, on Linux.
//
// Named pipes are Unix SOCK_SEQPACKET sockets (message mode). The pipe name
// "\PIPE\TOLAN\ROVAD" becomes <root>/PIPE/TOLAN/ROVAD, where <root> is
// $OS2_PIPE_ROOT, else $XDG_RUNTIME_DIR/os2, else /tmp/os2-<uid>; the
// directories are created with mode 0700. One listening socket stands for
// all server instances of a name; every instance accepts one client.
//
// Shared memory: a client lends a block by sending the RQ_MAP_SHARED_MEMORY
// message with the block's descriptor (memfd or POSIX shm) attached as
// SCM_RIGHTS. DosRead keeps the descriptor that came with the last message
// on the instance; DosGetSharedMem maps it. Request areas are translated
// into the daemon's mapping with os2_shared_area(), which checks that an
// area lies wholly inside one block lent by the instance's client process.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

using APIRET = uint32_t;
using ULONG = uint32_t;
using HPIPE = uint32_t;   // pipe instance handle, never 0 when valid
using HFILE = uint32_t;   // a client-side open of a pipe is a HPIPE too
using HMTX = uint32_t;    // mutex semaphore handle, never 0 when valid
using PVOID = void*;

enum : APIRET {
    OS2_NO_ERROR = 0,
    OS2_ERROR_FILE_NOT_FOUND = 2,
    OS2_ERROR_PATH_NOT_FOUND = 3,
    OS2_ERROR_TOO_MANY_OPEN_FILES = 4,
    OS2_ERROR_ACCESS_DENIED = 5,
    OS2_ERROR_INVALID_HANDLE = 6,
    OS2_ERROR_NOT_ENOUGH_MEMORY = 8,
    OS2_ERROR_INVALID_PARAMETER = 87,
    OS2_ERROR_INTERRUPT = 95,
    OS2_ERROR_BROKEN_PIPE = 109,
    OS2_ERROR_PIPE_BUSY = 231,
    OS2_ERROR_NO_DATA = 232,
    OS2_ERROR_PIPE_NOT_CONNECTED = 233,
    OS2_ERROR_MORE_DATA = 234,
    OS2_ERROR_SEM_TIMEOUT = 121,
    OS2_ERROR_INVALID_ADDRESS = 487,
    OS2_ERROR_NOT_OWNER = 288,
};

// DosCreateNPipe open modes and pipe modes.
enum : ULONG {
    NP_ACCESS_DUPLEX = 0x0002,
    NP_NOWAIT = 0x8000,
    NP_READMODE_MESSAGE = 0x0100,
    NP_TYPE_MESSAGE = 0x0400,
};

// DosOpen flags.
enum : ULONG {
    OPEN_ACTION_FAIL_IF_NEW = 0x0000,
    OPEN_ACTION_OPEN_IF_EXISTS = 0x0001,
    OPEN_ACCESS_READWRITE = 0x0002,
    OPEN_SHARE_DENYNONE = 0x0040,
};

// DosSetPriority.
enum : ULONG {
    PRTYS_PROCESS = 0,
    PRTYC_NOCHANGE = 0,
    PRTYC_FOREGROUNDSERVER = 4,
};

// DosGetSharedMem flags.
enum : ULONG {
    PAG_READ = 0x0001,
    PAG_WRITE = 0x0002,
};

inline constexpr ULONG SEM_INDEFINITE_WAIT = 0xFFFFFFFFu;

// Pipes ------------------------------------------------------------------

// Create one server instance of the pipe `name`. Fails with
// OS2_ERROR_PIPE_BUSY once `instances` live instances of the name exist, and
// also when another process serves the name already.
APIRET DosCreateNPipe(const char* name, HPIPE* hpipe, ULONG openmode, ULONG pipemode,
                      ULONG instances, ULONG outbuf, ULONG inbuf, ULONG timeout);
// Wait, blocking, for a client on the instance. Peers whose uid is neither
// ours nor root are refused and the wait goes on. OS2_ERROR_INTERRUPT when a
// signal interrupted the wait.
APIRET DosConnectNPipe(HPIPE hpipe);
// Drop the instance's client.
APIRET DosDisConnectNPipe(HPIPE hpipe);
// Release a pipe handle (server instance or client open).
APIRET DosClose(HFILE h);
// Open the pipe `name` as a client. Succeeds only when a daemon listens on it.
APIRET DosOpen(const char* name, HFILE* h, ULONG* action, ULONG size, ULONG attr,
               ULONG openflag, ULONG openmode, PVOID eabuf);
// Read one message. A message longer than `len` gives OS2_ERROR_MORE_DATA
// with the first `len` bytes; the end of the peer gives 0 with *actual 0.
APIRET DosRead(HFILE h, PVOID buf, ULONG len, ULONG* actual);
// Write one message. Never raises SIGPIPE.
APIRET DosWrite(HFILE h, const void* buf, ULONG len, ULONG* actual);

// Shared memory ----------------------------------------------------------

// Map the block whose descriptor came with the last message read on `hpipe`
// as the block at `base` of that client's process (size from fstat).
// OS2_ERROR_INVALID_ADDRESS when no descriptor came or it cannot be mapped.
// A block lent twice is one mapping. Mappings live until the last instance
// of the lending process is closed.
APIRET DosGetSharedMem(HPIPE hpipe, ULONG base, ULONG flags);

// A translated request area. `data` is valid while the area object lives,
// even if the block's lending process goes away meanwhile.
struct os2_area {
    uint8_t* data = nullptr;
    uint32_t size = 0;
    std::shared_ptr<void> keep;  // holds the mapping
    explicit operator bool() const { return data != nullptr; }
};

// Translate `addr`..`addr+len` of the instance's client into the daemon's
// mapping. Empty result when the area is not wholly inside one lent block.
os2_area os2_shared_area(HPIPE hpipe, ULONG addr, ULONG len);

// Semaphores -------------------------------------------------------------

APIRET DosCreateMutexSem(const char* name, HMTX* hmtx, ULONG attr, bool state);
APIRET DosRequestMutexSem(HMTX hmtx, ULONG timeout_ms);
APIRET DosReleaseMutexSem(HMTX hmtx);
APIRET DosCloseMutexSem(HMTX hmtx);

// Process ----------------------------------------------------------------

APIRET DosSetPriority(ULONG scope, ULONG pclass, long delta, ULONG id);
APIRET DosSleep(ULONG ms);

// The directory that stands for the pipe root (see above), created on demand.
// Exposed for tests and for the client library.
std::string os2_pipe_path(const char* name);
