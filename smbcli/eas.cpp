// TRANS2 EA requests: the list query at level 4 and its FEALIST decoder,
// and setting one EA at level 2.
#include "smbcli/eas.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "smbcli/charset.h"
#include "smbcli/cli_state.h"
#include "smbcli/nterr.h"
#include "smbcli/smb_packet.h"
#include "smbcli/talloc_ptr.h"
#include "smbcli/trans.h"

namespace {

// Information levels.
constexpr uint16_t LEVEL_SET_EAS = 0x0002;
constexpr uint16_t LEVEL_QUERY_ALL_EAS = 0x0004;

constexpr size_t FEALIST_HEAD = 4;  // cbList
constexpr size_t FEA_HEAD = 4;      // fEA, cbName, cbValue
constexpr size_t MAX_EA_NAME = 255;
constexpr size_t MAX_TRANS2_DATA = 0xFFFF;  // a 16-bit total data count

// Warnings (not error severity) with which a server refuses a set: the EA
// was not set.
constexpr NTSTATUS STATUS_INVALID_EA_NAME = 0x80000013;
constexpr NTSTATUS STATUS_EA_LIST_INCONSISTENT = 0x80000014;

// One entry as it lies in the list, before anything is allocated.
struct raw_ea {
    uint8_t flags;
    const uint8_t* name;
    size_t name_len;
    const uint8_t* value;
    size_t value_len;
};

// Walk the list and collect its entries; false when it is malformed.
bool split_ea_list(const uint8_t* data, size_t len, std::vector<raw_ea>& out) {
    if (!data || len < FEALIST_HEAD) return false;
    const size_t total = get_le32(data);
    if (total < FEALIST_HEAD || total > len) return false;
    size_t off = FEALIST_HEAD;
    while (off < total) {
        if (total - off < FEA_HEAD) return false;
        raw_ea e;
        e.flags = data[off];
        e.name_len = data[off + 1];
        e.value_len = get_le16(data + off + 2);
        const size_t name_at = off + FEA_HEAD;
        // The name and its zero byte, then the value, all inside the list.
        if (total - name_at < e.name_len + 1) return false;
        const size_t value_at = name_at + e.name_len + 1;
        if (total - value_at < e.value_len) return false;
        e.name = data + name_at;
        e.value = data + value_at;
        out.push_back(e);
        off = value_at + e.value_len;
    }
    return true;
}

bool query_ea_list(cli_state* cli, uint16_t sub, std::vector<uint8_t> param, TALLOC_CTX* ctx,
                   size_t* num_eas, ea_struct** eas) {
    std::vector<uint8_t> rdata;
    // 0xFFFF: the most a TRANS2 reply can announce.
    if (!cli_trans2(cli, sub, std::move(param), {}, 2, 0xFFFF, rdata)) return false;
    return parse_ea_list(ctx, rdata.data(), rdata.size(), num_eas, eas);
}

// The one-entry FEALIST of a set request (only its length for an empty
// name with no value).
std::vector<uint8_t> one_ea_list(std::string_view name, const uint8_t* value, size_t value_len) {
    std::vector<uint8_t> d;
    if (name.empty() && value_len == 0) {
        out_u32(d, FEALIST_HEAD);
        return d;
    }
    out_u32(d, static_cast<uint32_t>(FEALIST_HEAD + FEA_HEAD + name.size() + 1 + value_len));
    out_u8(d, 0);
    out_u8(d, static_cast<uint8_t>(name.size()));
    out_u16(d, static_cast<uint16_t>(value_len));
    out_bytes(d, name.data(), name.size());
    out_u8(d, 0);
    if (value_len) out_bytes(d, value, value_len);
    return d;
}

// Checks of a set request's arguments; false (with the reason in cli) when
// the EA cannot be described by an FEA or its list does not fit the
// request's data.
bool set_args_ok(cli_state* cli, const char* name, const uint8_t* value, size_t value_len,
                 std::string_view* name_out) {
    const size_t n = name ? strnlen(name, MAX_EA_NAME + 1) : MAX_EA_NAME + 1;
    if (n > MAX_EA_NAME || value_len > MAX_TRANS2_DATA - (FEALIST_HEAD + FEA_HEAD + n + 1) ||
        (value_len && !value)) {
        cli->status = NT_STATUS_INVALID_PARAMETER;
        cli->last_was_dos = false;
        return false;
    }
    *name_out = std::string_view(name, n);
    return true;
}

bool set_ea(cli_state* cli, uint16_t sub, std::vector<uint8_t> param, std::string_view name,
            const uint8_t* value, size_t value_len) {
    std::vector<uint8_t> rdata;
    if (!cli_trans2(cli, sub, std::move(param), one_ea_list(name, value, value_len), 2, 0, rdata))
        return false;
    return cli->status != STATUS_INVALID_EA_NAME && cli->status != STATUS_EA_LIST_INCONSISTENT;
}

// Parameters of a file request: file number, level, 2 reserved bytes.
std::vector<uint8_t> file_param(int fnum, uint16_t level) {
    std::vector<uint8_t> p;
    out_u16(p, static_cast<uint16_t>(fnum & 0xFFFF));
    out_u16(p, level);
    out_u16(p, 0);
    return p;
}

// A path that cannot go on the wire is refused before anything is sent.
bool refuse_path(cli_state* cli) {
    cli->status = NT_STATUS_OBJECT_NAME_INVALID;
    cli->last_was_dos = false;
    return false;
}

}  // namespace

bool parse_ea_list(TALLOC_CTX* ctx, const uint8_t* data, size_t len, size_t* num_eas,
                   ea_struct** eas) {
    if (num_eas) *num_eas = 0;
    if (eas) *eas = nullptr;
    if (!num_eas || !eas) return false;
    std::vector<raw_ea> raw;
    if (!split_ea_list(data, len, raw)) return false;
    if (raw.empty()) return true;

    // Allocated under one child of ctx, so a failure half-way leaves
    // nothing behind; on success the array is moved under ctx itself.
    talloc_ptr scratch(talloc_new(ctx));
    if (!scratch) return false;
    ea_struct* arr = talloc_array(scratch.get(), ea_struct, raw.size());
    if (!arr) return false;
    for (size_t i = 0; i < raw.size(); ++i) {
        const raw_ea& r = raw[i];
        std::string name = pull_wire_string(r.name, r.name_len, false);
        ea_struct& e = arr[i];
        e.flags = r.flags;
        e.name = talloc_strndup(arr, name.data(), name.size());
        e.value = nullptr;
        e.value_length = static_cast<uint32_t>(r.value_len);
        if (!e.name) return false;
        if (r.value_len) {
            e.value = talloc_array(arr, uint8_t, r.value_len);
            if (!e.value) return false;
            std::memcpy(e.value, r.value, r.value_len);
        }
    }
    talloc_steal(ctx, arr);
    *num_eas = raw.size();
    *eas = arr;
    return true;
}

bool cli_get_ea_list_path(cli_state* cli, const char* path, TALLOC_CTX* ctx, size_t* num_eas,
                          ea_struct** eas) {
    if (num_eas) *num_eas = 0;
    if (eas) *eas = nullptr;
    if (!cli || !path || cli->fd < 0) return false;
    std::vector<uint8_t> p;
    // The path is bounded only by what the request's parameters can hold.
    if (!trans2_path_param(cli, LEVEL_QUERY_ALL_EAS, path, SIZE_MAX, p)) return refuse_path(cli);
    return query_ea_list(cli, TRANSACT2_QPATHINFO, std::move(p), ctx, num_eas, eas);
}

bool cli_get_ea_list_fnum(cli_state* cli, int fnum, TALLOC_CTX* ctx, size_t* num_eas,
                          ea_struct** eas) {
    if (num_eas) *num_eas = 0;
    if (eas) *eas = nullptr;
    if (!cli || cli->fd < 0) return false;
    return query_ea_list(cli, TRANSACT2_QFILEINFO, file_param(fnum, LEVEL_QUERY_ALL_EAS), ctx,
                         num_eas, eas);
}

bool cli_set_ea_path(cli_state* cli, const char* path, const char* name, const uint8_t* value,
                     size_t value_length) {
    if (!cli || !path || cli->fd < 0) return false;
    std::string_view n;
    if (!set_args_ok(cli, name, value, value_length, &n)) return false;
    std::vector<uint8_t> p;
    if (!trans2_path_param(cli, LEVEL_SET_EAS, path, SIZE_MAX, p)) return refuse_path(cli);
    return set_ea(cli, TRANSACT2_SETPATHINFO, std::move(p), n, value, value_length);
}

bool cli_set_ea_fnum(cli_state* cli, int fnum, const char* name, const uint8_t* value,
                     size_t value_length) {
    if (!cli || cli->fd < 0) return false;
    std::string_view n;
    if (!set_args_ok(cli, name, value, value_length, &n)) return false;
    return set_ea(cli, TRANSACT2_SETFILEINFO, file_param(fnum, LEVEL_SET_EAS), n, value,
                  value_length);
}
