// Extended attributes of paths and open files: one EA set or removed at a
// time, and the whole list written as an FEALIST into the client's buffer.
#include <talloc.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "daemon/log.h"
#include "smbcli/eas.h"
#include "smbcli/talloc_ptr.h"
#include "smbwrp/smbwrp.h"

namespace {

// What an FEA can describe.
constexpr int32_t MAX_FEA_NAME = 255;
constexpr uint32_t MAX_FEA_VALUE = 0xFFFF;
constexpr uint32_t FEA_OVERHEAD = 5;  // fEA, cbName, cbValue, the name's zero

// The list of a path (fnum ignored) or of the open file fnum, written into
// buf (size bytes, at least 4). `fnum` is the caller's one read of the
// record's file number.
int get_ea_list(cli_state* cli, const char* path, bool by_file, int32_t fnum, uint8_t* buf,
                uint32_t size) {
    // No room even for cbList (the dispatcher never asks for that): nothing
    // is written.
    if (size < sizeof(FEALIST)) return EINVAL;

    talloc_ptr ctx(talloc_init("%d: ealist", static_cast<int>(log_numeric_id())));
    if (!ctx) return ENOMEM;

    store_le<uint32_t>(buf, 0);

    size_t num_eas = 0;
    ea_struct* eas = nullptr;
    const bool ok = by_file ? cli_get_ea_list_fnum(cli, fnum, ctx.get(), &num_eas, &eas)
                            : cli_get_ea_list_path(cli, path, ctx.get(), &num_eas, &eas);
    if (!ok) {
        log_printf(4, by_file ? "ea_get_fnum list failed - %s\n" : "ea_get_file list failed - %s\n",
                   cli_errstr(cli).c_str());
        return wrp_errno(cli);
    }
    log_printf(4, "num_eas = %d\n", static_cast<int>(num_eas));

    // The running total only grows, so once an entry does not fit no later
    // one is written: the written entries are always the leading ones.
    uint64_t total = sizeof(FEALIST);
    uint8_t* pos = buf + sizeof(FEALIST);
    for (size_t i = 0; i < num_eas; ++i) {
        const ea_struct& ea = eas[i];
        const size_t name_bytes = strlen(ea.name);
        const int32_t namelen = name_bytes > INT32_MAX ? INT32_MAX : static_cast<int32_t>(name_bytes);
        const uint32_t valuelen = ea.value_length;
        log_printf(4, "%d Got EA <%s> with namelen %d, size %d. Gross %d. Buf %d\n",
                   static_cast<int>(i), ea.name, static_cast<int>(namelen),
                   static_cast<int>(valuelen), static_cast<int>(total), static_cast<int>(size));
        if (namelen > MAX_FEA_NAME || valuelen > MAX_FEA_VALUE) {
            log_printf(4, "Skip EA <%s> with namelen %d, size %d\n", ea.name,
                       static_cast<int>(namelen), static_cast<int>(valuelen));
            continue;
        }
        total += static_cast<uint32_t>(namelen) + valuelen + FEA_OVERHEAD;
        if (total > size) continue;
        pos[0] = 0;  // the server's flags are not passed on
        pos[1] = static_cast<uint8_t>(namelen);
        store_le<uint16_t>(pos + 2, static_cast<uint16_t>(valuelen));
        std::memcpy(pos + 4, ea.name, static_cast<size_t>(namelen));
        pos[4 + namelen] = 0;
        if (valuelen) std::memcpy(pos + 5 + namelen, ea.value, valuelen);
        pos += static_cast<size_t>(namelen) + valuelen + FEA_OVERHEAD;
    }
    const uint32_t cblist = total > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(total);
    store_le<uint32_t>(buf, cblist);
    log_printf(4, "ret size = %d\n", static_cast<int>(cblist));
    return 0;
}

int set_ea(cli_state* cli, const char* path, bool by_file, int32_t fnum, const char* name,
           const uint8_t* value, uint16_t cbvalue) {
    // A value is only ever absent when there is none to send.
    if (cbvalue != 0 && !value) return EINVAL;
    const bool ok = by_file ? cli_set_ea_fnum(cli, fnum, name, value, cbvalue)
                            : cli_set_ea_path(cli, path, name, value, cbvalue);
    return ok ? 0 : wrp_errno(cli);
}

}  // namespace

int wrp_set_path_ea(cli_state* cli, const char* path, const char* name, const uint8_t* value,
                    uint16_t cbvalue) {
    if (!cli || !path || !name) return EINVAL;
    return set_ea(cli, path, false, 0, name, value, cbvalue);
}

int wrp_set_file_ea(cli_state* cli, remote_file* file, const char* name, const uint8_t* value,
                    uint16_t cbvalue) {
    if (!cli || !file || !name) return EINVAL;
    return set_ea(cli, nullptr, true, load_le<int32_t>(&file->fnum), name, value, cbvalue);
}

int wrp_get_ea_list(cli_state* cli, const char* path, remote_file* file, uint8_t* buf,
                    uint32_t size) {
    if (!buf) return EINVAL;
    if (file) return get_ea_list(cli, nullptr, true, load_le<int32_t>(&file->fnum), buf, size);
    return get_ea_list(cli, path, false, 0, buf, size);
}

int wrp_get_path_eas(cli_state* cli, const char* path, uint8_t* buf, uint32_t size) {
    if (!cli || !path || !buf || size < sizeof(FEALIST)) return EINVAL;
    log_printf(4, "EALIst for <%s>\n", path);
    return wrp_get_ea_list(cli, path, nullptr, buf, size);
}

int wrp_get_file_eas(cli_state* cli, remote_file* file, uint8_t* buf, uint32_t size) {
    if (!cli || !file || !buf || size < sizeof(FEALIST)) return EINVAL;
    // One read of each field of the client's record.
    const int32_t fnum = load_le<int32_t>(&file->fnum);
    const std::string fullname = field_text(file->fullname);
    log_printf(4, "FEALIst for <%s>/%d\n", fullname.c_str(), static_cast<int>(fnum));
    return get_ea_list(cli, nullptr, true, fnum, buf, size);
}
