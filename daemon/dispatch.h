// Serving one request of a client session.
#pragma once

#include <cstdint>

#include "os2/os2.h"
#include "rovad/records.h"
#include "rovad/session.h"

// Results of dispatch_request.
enum : int {
    DISPATCH_RESPOND = 0,           // send the response
    DISPATCH_SHAREDMEM_FAILED = 1,  // send the response (a lend failed)
    DISPATCH_RECONNECT_FAILED = 5,  // send nothing, end the session
    DISPATCH_INVALID_HEADER = 87,   // send nothing, end the session
};

// Validate `request`, reconnect the session when its link was lost, serve
// the request and fill `response` (cleared by the caller). `hpipe` is the
// client's instance: its lent blocks and the pipe for listing batches.
int dispatch_request(HPIPE hpipe, client_session* session, const pipe_request* request,
                     pipe_response* response);

// An identifier of the session's connection for the log, 0 when none.
uint32_t connection_id(const client_session* session);
