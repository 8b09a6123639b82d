// errno values of the SMB operations as OS/2 error codes.
#pragma once

#include <cstdint>

// 0 gives 0; a value the table has no row for gives 40000 + the value.
uint32_t errno_to_os2_error(int value);
