// The thread that serves one pipe client.
#pragma once

#include "os2/os2.h"

// Serve the connected instance `hpipe` until the session ends; then drop and
// close the instance and shut the session's connection down.
void client_thread(HPIPE hpipe);

// Thread start routine: the argument is the pipe handle.
void* client_thread_start(void* arg);
