// The EA and disk-space operations are not yet carried out against a
// server. Until they are, each answers as it does on a session
// that has no connection: EINVAL, with nothing written.
#include <cerrno>

#include "smbwrp/smbwrp.h"

int wrp_set_path_ea(cli_state*, const char*, const char*, const uint8_t*, uint16_t) {
    return EINVAL;
}
int wrp_set_file_ea(cli_state*, remote_file*, const char*, const uint8_t*, uint16_t) {
    return EINVAL;
}
int wrp_get_path_eas(cli_state*, const char*, uint8_t*, uint32_t) { return EINVAL; }
int wrp_get_file_eas(cli_state*, remote_file*, uint8_t*, uint32_t) { return EINVAL; }

int wrp_disk_attr(cli_state*, FSALLOCATE*) { return EINVAL; }
