// Decoding of the negotiation reply, apart from its exchange.
#pragma once

#include "smbcli/smb_packet.h"

struct cli_state;

// Record the reply's dialect, security mode, capabilities (the server's own
// only for an NT dialect), buffer size, zone offset and challenge or
// extended-security GUID and blob into cli. False when the reply is an
// error, refuses every dialect, or is malformed or truncated for its dialect.
bool cli_negprot_decode(cli_state* cli, const smb_reply& r);
