// SMB_COM_QUERY_INFORMATION_DISK: size and free space of the connected tree.
#pragma once

#include <cstdint>

struct cli_state;

// The server's answer: the allocation unit in bytes (blocks per unit times
// bytes per block, both 16-bit on the wire), the total and the free units.
// False when the request fails, the reply is an error (kept in cli) or too
// short to hold the four words (cli then holds the reply's own status).
bool cli_dskattr(cli_state* cli, uint32_t* unit_size, uint32_t* total, uint32_t* avail);
