// The OS/2 Control Program calls the daemon uses, on Linux.
//
// Named pipes are Unix SOCK_SEQPACKET sockets (message mode). The pipe name
// "\PIPE\TOLAN\ROVAD" becomes <root>/PIPE/TOLAN/ROVAD (every backslash a
// directory), where <root> is $OS2_PIPE_ROOT, else $XDG_RUNTIME_DIR/os2,
// else /tmp/os2-<euid>. The server creates the directories with mode 0700
// and refuses a root or directory that is not its own or that others may
// write. One listening socket stands for all server instances of a name;
// every instance accepts one client. While a process serves a name it holds
// an exclusive flock on <socket path>.lock, so a second daemon cannot serve
// it too; a socket file left by a dead daemon is replaced.
//
// Every message is one SOCK_SEQPACKET record; the protocol's are 16 bytes.
//
// Shared memory: a client lends a block by sending the RQ_MAP_SHARED_MEMORY
// message with the block's descriptor attached as SCM_RIGHTS. The block is
// a memfd sealed against shrinking (MFD_ALLOW_SEALING, then F_SEAL_SHRINK),
// so that the client cannot cut the file under the daemon's mapping; other
// descriptors are refused. The request's `param` is the base address of the
// block as the client counts it: a 32-bit number of the client's choosing,
// base + size within 2^32, never 0; every later area address of that
// client is in this numbering. DosRead keeps the descriptor that came with
// the last message on the instance; DosGetSharedMem maps it. Request areas
// are translated into the daemon's mapping with os2_shared_area(), which
// checks that an area lies wholly inside one block lent by the instance's
// client process.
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
    OS2_ERROR_FILENAME_EXCED_RANGE = 206,
    OS2_ERROR_INVALID_ADDRESS = 487,
    OS2_ERROR_NOT_OWNER = 288,
    OS2_ERROR_TIMEOUT = 640,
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
    PRTYS_PROCESSTREE = 1,
    PRTYS_THREAD = 2,
    PRTYC_NOCHANGE = 0,
    PRTYC_IDLETIME = 1,
    PRTYC_REGULAR = 2,
    PRTYC_TIMECRITICAL = 3,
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
// also when another process serves the name already (holds its lock file).
// OS2_ERROR_ACCESS_DENIED when a directory of the path is not safe to use,
// OS2_ERROR_PATH_NOT_FOUND for a malformed name, OS2_ERROR_TOO_MANY_OPEN_FILES
// when the process or the system is out of descriptors. The modes, buffer
// sizes and time-out are accepted and not used.
APIRET DosCreateNPipe(const char* name, HPIPE* hpipe, ULONG openmode, ULONG pipemode,
                      ULONG instances, ULONG outbuf, ULONG inbuf, ULONG timeout);
// Wait, blocking, for a client on the instance. Peers whose uid is neither
// ours (the effective uid) nor root are refused (closed) and the wait goes
// on. OS2_ERROR_INTERRUPT when a signal interrupted the wait; 0 at once when
// the instance has a client already; OS2_ERROR_INVALID_HANDLE when the
// instance is closed meanwhile by another thread;
// OS2_ERROR_TOO_MANY_OPEN_FILES when a client waits but the process or the
// system is out of descriptors: the client stays queued, and a later call
// accepts it once descriptors are free.
APIRET DosConnectNPipe(HPIPE hpipe);
// Drop the instance's client (a read blocked on it returns).
APIRET DosDisConnectNPipe(HPIPE hpipe);
// Release a pipe handle (server instance or client open). The last instance
// of a name removes its socket file and gives up the name's lock.
APIRET DosClose(HFILE h);
// Open the pipe `name` as a client. Succeeds only when a daemon listens on
// it whose uid is ours or root; OS2_ERROR_FILE_NOT_FOUND when nothing
// listens (also for a socket file left by a dead daemon).
APIRET DosOpen(const char* name, HFILE* h, ULONG* action, ULONG size, ULONG attr,
               ULONG openflag, ULONG openmode, PVOID eabuf);
// Read one message. A message longer than `len` gives OS2_ERROR_MORE_DATA
// with the first `len` bytes (the rest of that message is dropped); the end
// of the peer gives 0 with *actual 0, as does an empty message.
// OS2_ERROR_BROKEN_PIPE when the connection was reset,
// OS2_ERROR_PIPE_NOT_CONNECTED on a server instance without a client.
// The SCM_RIGHTS descriptor that came with the message (the first one;
// further ones are closed, and all when the control data was cut) becomes
// the instance's pending descriptor, replacing and closing an earlier one;
// a message without one leaves none pending.
APIRET DosRead(HFILE h, PVOID buf, ULONG len, ULONG* actual);
// Write one message. Never raises SIGPIPE: a gone peer gives
// OS2_ERROR_BROKEN_PIPE.
APIRET DosWrite(HFILE h, const void* buf, ULONG len, ULONG* actual);

// Shared memory ----------------------------------------------------------

// Map the block whose descriptor came with the last message read on `hpipe`
// as the block at `base` of that client's process (size from fstat; flags
// must be PAG_READ | PAG_WRITE, else OS2_ERROR_INVALID_PARAMETER).
// OS2_ERROR_INVALID_ADDRESS when no descriptor came or it cannot be mapped
// (not a memfd sealed against shrinking, size 0, base 0, base + size past
// 2^32, mmap failure). A block lent twice (same file) is one mapping; a
// new block replaces the process's blocks that it overlaps. Mappings live
// until the last instance of the lending process is disconnected or
// closed. OS2_ERROR_NOT_ENOUGH_MEMORY past 256 blocks of one process.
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

// Private, recursive mutex semaphores of the process (no names: a name
// gives OS2_ERROR_INVALID_PARAMETER). `state` true: owned by the creating
// thread. Request: 0 once the calling thread owns it (again, when it owns it
// already), OS2_ERROR_TIMEOUT after `timeout_ms` (SEM_INDEFINITE_WAIT: no
// limit), OS2_ERROR_INVALID_HANDLE for a closed or unknown handle, also
// for waiters when it is closed under them. Release: OS2_ERROR_NOT_OWNER
// unless the caller owns it. Close always succeeds for a valid handle.
APIRET DosCreateMutexSem(const char* name, HMTX* hmtx, ULONG attr, bool state);
APIRET DosRequestMutexSem(HMTX hmtx, ULONG timeout_ms);
APIRET DosReleaseMutexSem(HMTX hmtx);
APIRET DosCloseMutexSem(HMTX hmtx);

// Process ----------------------------------------------------------------

// Scope PRTYS_PROCESS, PRTYS_PROCESSTREE or PRTYS_THREAD, class
// PRTYC_NOCHANGE to PRTYC_FOREGROUNDSERVER, delta -31..31, id 0 for the
// calling process (thread). The class is not mapped onto the scheduler:
// delta 0 leaves the nice value as it is and succeeds; another delta moves
// the nice value (a positive delta raises the priority, which may need
// privileges: OS2_ERROR_ACCESS_DENIED). An unknown scope or class, or a
// delta out of range: OS2_ERROR_INVALID_PARAMETER.
APIRET DosSetPriority(ULONG scope, ULONG pclass, long delta, ULONG id);
// Sleep `ms` milliseconds; 0 gives up the rest of the time slice.
APIRET DosSleep(ULONG ms);

// The socket path of the pipe `name` under the pipe root of this process's
// environment (see above); empty for a malformed name (it must start with
// a backslash and have no empty, "." or ".." component). Creates nothing.
// Exposed for tests and for the client library.
std::string os2_pipe_path(const char* name);
// The pipe root of this process's environment (see above).
std::string os2_pipe_root();
// The socket path of the pipe `name` under `root`; empty when malformed.
std::string os2_pipe_path_in(const std::string& root, const char* name);
