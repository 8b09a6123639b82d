#include "smbcli/rap.h"

#include <cstring>

#include "smbcli/charset.h"
#include "smbcli/cli_state.h"
#include "smbcli/smb_packet.h"
#include "smbcli/trans.h"

namespace {

// The data buffer asked for: as much as one 16-bit count allows, less a
// margin some servers need.
constexpr uint16_t RAP_BUFFER = 0xFFE0;

void put_z(std::vector<uint8_t>& b, const std::string& s) {
    out_bytes(b, s.data(), s.size());
    out_u8(b, 0);
}

// The start of a request's parameters: opcode and the two descriptors.
std::vector<uint8_t> rap_header(uint16_t opcode, const char* param_desc, const char* data_desc) {
    std::vector<uint8_t> p;
    out_u16(p, opcode);
    put_z(p, param_desc);
    put_z(p, data_desc);
    return p;
}

bool rap_call(cli_state* cli, std::vector<uint8_t> param, std::vector<uint8_t>& rparam,
              std::vector<uint8_t>& rdata) {
    if (!cli) return false;
    cli->rap_error = 0;
    trans_request t;
    t.command = SMBtrans;
    t.name = "\\PIPE\\LANMAN";
    t.param = std::move(param);
    t.max_param = 8;
    t.max_data = RAP_BUFFER;
    return cli_send_trans(cli, t) && cli_receive_trans(cli, SMBtrans, rparam, rdata);
}

// Status, converter and entry count of a reply's parameter block.
bool rap_reply_words(const uint8_t* param, size_t plen, int* status, int* converter,
                     unsigned* count) {
    if (!param || plen < 6) return false;
    *status = get_le16(param);
    *converter = get_le16(param + 2);
    *count = get_le16(param + 4);
    return *status == 0 || *status == RAP_ERROR_MORE_DATA;
}

// A fixed-width name field: up to its first zero within `width` bytes.
std::string fixed_text(const uint8_t* p, size_t width) {
    return pull_wire_string(p, width, false, nullptr);
}

// A string behind a 32-bit pointer field: its low 16 bits less the
// converter are the offset in the data block.
std::string pointed_text(uint32_t ptr, int converter, const uint8_t* data, size_t dlen) {
    long off = static_cast<long>(ptr & 0xFFFF) - converter;
    if (off < 0 || static_cast<size_t>(off) >= dlen) return std::string();
    return pull_wire_string(data + off, dlen - static_cast<size_t>(off), false, nullptr);
}

// Entries of `width` bytes that lie wholly inside the block, at most `count`.
size_t entries_inside(size_t dlen, unsigned count, size_t width) {
    size_t fit = dlen / width;
    return count < fit ? count : fit;
}

// The common part of the enumeration decoders: the reply's words, then
// `take(entry, converter)` for each entry of `width` bytes that lies wholly
// inside the data block.
template <typename T, typename Take>
bool decode_entries(const uint8_t* param, size_t plen, const uint8_t* data, size_t dlen,
                    size_t width, std::vector<T>& out, int* status, Take take) {
    out.clear();
    int st = -1, conv = 0;
    unsigned count = 0;
    bool ok = rap_reply_words(param, plen, &st, &conv, &count);
    if (status) *status = st;
    if (!ok) return false;
    if (!data) dlen = 0;
    const size_t n = entries_inside(dlen, count, width);
    for (size_t i = 0; i < n; ++i) out.push_back(take(data + width * i, conv));
    return true;
}

}  // namespace

bool rap_decode_share_enum(const uint8_t* param, size_t plen, const uint8_t* data, size_t dlen,
                           std::vector<rap_name>& out, int* status) {
    return decode_entries(param, plen, data, dlen, 20, out, status, [&](const uint8_t* e, int conv) {
        return rap_name{fixed_text(e, 13), get_le16(e + 14),
                        pointed_text(get_le32(e + 16), conv, data, dlen)};
    });
}

bool rap_decode_server_enum(const uint8_t* param, size_t plen, const uint8_t* data, size_t dlen,
                            std::vector<rap_name>& out, int* status) {
    return decode_entries(param, plen, data, dlen, 26, out, status, [&](const uint8_t* e, int conv) {
        return rap_name{fixed_text(e, 16), get_le32(e + 18),
                        pointed_text(get_le32(e + 22), conv, data, dlen)};
    });
}

bool rap_decode_print_jobs(const uint8_t* param, size_t plen, const uint8_t* data, size_t dlen,
                           std::vector<print_job_info>& out, int* status) {
    return decode_entries(param, plen, data, dlen, 28, out, status, [&](const uint8_t* e, int conv) {
        print_job_info j;
        j.id = get_le16(e);
        j.priority = get_le16(e + 2);
        j.user = pointed_text(get_le32(e + 4), conv, data, dlen);
        j.position = get_le16(e + 8);
        j.status = get_le16(e + 10);
        j.t = static_cast<time_t>(get_le32(e + 12));
        j.size = get_le32(e + 16);
        j.comment = pointed_text(get_le32(e + 20), conv, data, dlen);
        j.name = pointed_text(get_le32(e + 24), conv, data, dlen);
        if (j.name.size() > 255) j.name.resize(255);
        return j;
    });
}

bool cli_NetServerEnum(cli_state* cli, const char* domain, uint32_t stype, rap_name_fn fn,
                       void* state) {
    std::vector<uint8_t> p = rap_header(RAP_NetServerEnum2, "WrLehDz", "B16BBDz");
    out_u16(p, 1);  // level
    out_u16(p, RAP_BUFFER);
    out_u32(p, stype);
    // The domain in the DOS code page, upper case; a name that does not
    // convert is not replaced by another.
    std::string dom;
    if (!convert_string(charset_t::CH_UNIX, charset_t::CH_DOS,
                        strupper_unix(domain ? domain : ""), dom))
        return false;
    put_z(p, dom);
    std::vector<uint8_t> rparam, rdata;
    if (!rap_call(cli, std::move(p), rparam, rdata)) return false;
    std::vector<rap_name> names;
    int status = 0;
    if (!rap_decode_server_enum(rparam.data(), rparam.size(), rdata.data(), rdata.size(), names,
                                &status)) {
        cli->rap_error = status;
        return false;
    }
    for (const auto& n : names)
        if (fn) fn(n.name.c_str(), n.type, n.comment.c_str(), state);
    return true;
}

int cli_RNetShareEnum(cli_state* cli, rap_name_fn fn, void* state) {
    std::vector<uint8_t> p = rap_header(RAP_WshareEnum, "WrLeh", "B13BWz");
    out_u16(p, 1);  // level
    out_u16(p, RAP_BUFFER);
    std::vector<uint8_t> rparam, rdata;
    if (!rap_call(cli, std::move(p), rparam, rdata)) return -1;
    std::vector<rap_name> shares;
    int status = 0;
    if (!rap_decode_share_enum(rparam.data(), rparam.size(), rdata.data(), rdata.size(), shares,
                               &status)) {
        cli->rap_error = status;
        return -1;
    }
    for (const auto& s : shares)
        if (fn) fn(s.name.c_str(), s.type, s.comment.c_str(), state);
    return static_cast<int>(shares.size());
}

int cli_print_queue_state(cli_state* cli, print_job_fn fn, void* state) {
    if (!cli) return -1;
    std::vector<uint8_t> p = rap_header(RAP_WPrintJobEnum, "zWrLeh", "WWzWWDDzz");
    std::string queue;
    if (!convert_string(charset_t::CH_UNIX, charset_t::CH_DOS, cli->share, queue)) return -1;
    put_z(p, queue);
    out_u16(p, 2);  // level
    out_u16(p, RAP_BUFFER);
    std::vector<uint8_t> rparam, rdata;
    if (!rap_call(cli, std::move(p), rparam, rdata)) return -1;
    std::vector<print_job_info> jobs;
    int status = 0;
    if (!rap_decode_print_jobs(rparam.data(), rparam.size(), rdata.data(), rdata.size(), jobs,
                               &status)) {
        cli->rap_error = status;
        return -1;
    }
    for (const auto& j : jobs)
        if (fn) fn(&j, state);
    return static_cast<int>(jobs.size());
}
