// The daemon process: start-up and the accept loop.
#pragma once

#include "os2/os2.h"

inline constexpr const char* ROVAD_PIPE_NAME = "\\PIPE\\TOLAN\\ROVAD";

// Pipe parameters of every instance.
inline constexpr ULONG ROVAD_PIPE_INSTANCES = 250;
inline constexpr ULONG ROVAD_PIPE_BUFFER = 600;
inline constexpr ULONG ROVAD_PIPE_TIMEOUT_MS = 1000;
inline constexpr size_t CLIENT_THREAD_STACK = 655360;

// The soft limit of open descriptors that main raises the process's to (as
// far as the hard limit allows): every pipe instance (249 clients and the
// one that waits) with what a busy session holds at once (its pipe
// connection and instance, its SMB socket, up to 8 descriptors received with
// one message before the extra ones are closed, a name query or Kerberos
// exchange), and the process's own (standard streams, the listening socket
// and its lock, the log file and its reserve).
inline constexpr unsigned long ROVAD_DESCRIPTOR_LIMIT = 4096;

// Raise the soft limit of open descriptors to `want` or, when the hard limit
// is lower, to the hard limit; a soft limit above `want` is left alone.
// Returns the soft limit in force afterwards (0 when it cannot be read).
unsigned long raise_descriptor_limit(unsigned long want);

// Create one more instance of the daemon's pipe into *hpipe.
APIRET create_pipe_instance(HPIPE* hpipe);

// Accept clients on `current` and the instances after it, one client thread
// each, until an instance cannot be created. Returns the exit status, 0.
int accept_loop(HPIPE current);

// The whole life of the daemon; returns its exit status.
int rovad_main(int argc, const char* const* argv);
