// The daemon process: start-up and the accept loop.
#pragma once

#include "os2/os2.h"

inline constexpr const char* ROVAD_PIPE_NAME = "\\PIPE\\TOLAN\\ROVAD";

// Pipe parameters of every instance.
inline constexpr ULONG ROVAD_PIPE_INSTANCES = 250;
inline constexpr ULONG ROVAD_PIPE_BUFFER = 600;
inline constexpr ULONG ROVAD_PIPE_TIMEOUT_MS = 1000;
inline constexpr size_t CLIENT_THREAD_STACK = 655360;

// Create one more instance of the daemon's pipe into *hpipe.
APIRET create_pipe_instance(HPIPE* hpipe);

// Accept clients on `current` and the instances after it, one client thread
// each, until an instance cannot be created. Returns the exit status, 0.
int accept_loop(HPIPE current);

// The whole life of the daemon; returns its exit status.
int rovad_main(int argc, const char* const* argv);
