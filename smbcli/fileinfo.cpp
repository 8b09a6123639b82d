// TRANS2 information requests on paths and open files: the query at
// SMB_QUERY_FILE_ALL_INFO (0x107) and the new end of file
// (SMB_SET_FILE_END_OF_FILE_INFO, 0x104).
#include <cstring>
#include <string_view>
#include <vector>

#include "smbcli/cli_state.h"
#include "smbcli/fileops.h"
#include "smbcli/smb_packet.h"
#include "smbcli/trans.h"

namespace {

// Both queries end here: the caller's parameter block goes out under subcommand `sub`, and the
// reply's data block comes back to be decoded. False covers a failed exchange as well as a data
// block that is too short, so callers need no length check of their own.
bool query_all(cli_state* cli, uint16_t sub, std::vector<uint8_t> param, uint16_t max_param,
               file_all_info& out) {
    std::vector<uint8_t> rdata;
    if (!cli_trans2(cli, sub, std::move(param), {}, max_param, trans2_max_data(cli), rdata))
        return false;
    return decode_file_all_info(rdata.data(), rdata.size(), out);
}

}  // namespace

bool decode_file_all_info(const uint8_t* data, size_t len, file_all_info& out) {
    // The last byte read below is at 55 (the 8 bytes from 48), so the minimum of 68 keeps each
    // read inside the block. On failure `out` is left untouched.
    if (!data || len < FILE_ALL_INFO_MIN) return false;
    out.create_time = get_le64(data + 0);
    out.access_time = get_le64(data + 8);
    out.write_time = get_le64(data + 16);
    out.change_time = get_le64(data + 24);
    out.attributes = get_le32(data + 32);
    // Bytes 36 to 47 are passed over: padding and the allocation size, which is not the file's
    // length.
    out.end_of_file = get_le64(data + 48);
    return true;
}

bool cli_qpathinfo_all(cli_state* cli, const char* path, file_all_info& out) {
    if (!cli || !path || cli->fd < 0) return false;
    std::vector<uint8_t> param;
    if (!trans2_path_param(cli, SMB_QUERY_FILE_ALL_INFO, std::string_view(path, strnlen(path, 1024)),
                           QPATHINFO_MAX_PATH, param))
        return false;
    return query_all(cli, TRANSACT2_QPATHINFO, std::move(param), 10, out);
}

bool cli_qfileinfo_all(cli_state* cli, uint16_t fnum, file_all_info& out) {
    if (!cli || cli->fd < 0) return false;
    std::vector<uint8_t> param;
    out_u16(param, fnum);
    out_u16(param, SMB_QUERY_FILE_ALL_INFO);
    return query_all(cli, TRANSACT2_QFILEINFO, std::move(param), 2, out);
}

bool cli_set_end_of_file(cli_state* cli, uint16_t fnum, uint64_t size) {
    if (!cli || cli->fd < 0) return false;
    std::vector<uint8_t> param, data;
    out_u16(param, fnum);
    out_u16(param, SMB_SET_FILE_END_OF_FILE_INFO);
    // A reserved word follows the level, so the parameter block is 6 bytes; the new size travels
    // apart from it, as 8 bytes in the data block.
    out_u16(param, 0);
    out_u64(data, size);
    std::vector<uint8_t> rdata;
    return cli_trans2(cli, TRANSACT2_SETFILEINFO, std::move(param), std::move(data), 2,
                      trans2_max_data(cli), rdata);
}
