// The file, path, EA and disk-space operations are not yet carried
// out against a server. Until they are, each answers as it does on a session
// that has no connection: EINVAL, with nothing written.
#include <cerrno>

#include "smbwrp/smbwrp.h"

int wrp_open(cli_state*, remote_file*) { return EINVAL; }
int wrp_close(cli_state*, remote_file*) { return EINVAL; }
int wrp_read(cli_state*, remote_file*, uint8_t*, int32_t, uint32_t*) { return EINVAL; }
int wrp_write(cli_state*, remote_file*, const uint8_t*, int32_t, uint32_t*) { return EINVAL; }
int wrp_seek(cli_state*, remote_file*, int32_t, int64_t) { return EINVAL; }
int cli_setnewfileszie(cli_state*, remote_file*, uint64_t) { return EINVAL; }

int wrp_set_path_attr(cli_state*, remote_fileinfo*) { return EINVAL; }
int wrp_get_path_attr(cli_state*, const connection_params*, remote_fileinfo*) { return EINVAL; }
int wrp_get_file_attr(cli_state*, remote_file*, remote_fileinfo*) { return EINVAL; }
int wrp_rename(cli_state*, const char*, const char*) { return EINVAL; }
int wrp_unlink(cli_state*, const char*) { return EINVAL; }
int wrp_mkdir(cli_state*, const char*) { return EINVAL; }
int wrp_rmdir(cli_state*, const char*) { return EINVAL; }
int wrp_check_dir(cli_state*, const connection_params*, const char*) { return EINVAL; }

int wrp_set_path_ea(cli_state*, const char*, const char*, const uint8_t*, uint16_t) {
    return EINVAL;
}
int wrp_set_file_ea(cli_state*, remote_file*, const char*, const uint8_t*, uint16_t) {
    return EINVAL;
}
int wrp_get_path_eas(cli_state*, const char*, uint8_t*, uint32_t) { return EINVAL; }
int wrp_get_file_eas(cli_state*, remote_file*, uint8_t*, uint32_t) { return EINVAL; }

int wrp_disk_attr(cli_state*, FSALLOCATE*) { return EINVAL; }
