/*
 * Defines both call tables, each entry taking its member default.
 */
#include "daemon/operations.h"

pipe_operations pipe_ops;
smb_operations smb_ops;
