#include "tests/servers/builders_eas.h"

#include <algorithm>

namespace rovad_test::eas {

namespace {

constexpr size_t H = SMB_HDR_OFFSET;

uint16_t le16(const bytes& b, size_t at) {
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

size_t align4(size_t v) { return (v + 3) & ~size_t{3}; }

}  // namespace

bool parse_trans2_request(const bytes& frame, trans2_request* out) {
    if (smb_command(frame) != SMB_COM_TRANSACTION2) return false;
    const bytes w = smb_words(frame);
    if (w.size() < 30) return false;  // 14 words and one setup word
    const uint16_t total_param = le16(w, 0), total_data = le16(w, 2);
    const uint16_t pcount = le16(w, 18), poff = le16(w, 20);
    const uint16_t dcount = le16(w, 22), doff = le16(w, 24);
    if (w[26] < 1 || pcount != total_param || dcount != total_data) return false;
    const size_t smb_len = frame.size() - H;
    if (size_t{poff} + pcount > smb_len || size_t{doff} + dcount > smb_len) return false;
    out->subcommand = le16(w, 28);
    out->max_param = le16(w, 4);
    out->max_data = le16(w, 6);
    out->param.assign(frame.begin() + static_cast<long>(H + poff),
                      frame.begin() + static_cast<long>(H + poff + pcount));
    out->data.assign(frame.begin() + static_cast<long>(H + doff),
                     frame.begin() + static_cast<long>(H + doff + dcount));
    return true;
}

bytes trans2_reply(const bytes& request, const bytes& param, const bytes& data, long total_data) {
    smb_header h = reply_header(request);
    h.command = SMB_COM_TRANSACTION2;
    // Header, WordCount, 10 words, ByteCount: the bytes start at 55.
    const size_t bytes_at = SMB_HDR_SIZE + 1 + 20 + 2;
    const size_t param_at = align4(bytes_at);
    const size_t data_at = align4(param_at + param.size());
    bytes w;
    put16(w, static_cast<uint16_t>(param.size()));
    put16(w, static_cast<uint16_t>(total_data >= 0 ? static_cast<size_t>(total_data) : data.size()));
    put16(w, 0);
    put16(w, static_cast<uint16_t>(param.size()));
    put16(w, static_cast<uint16_t>(param_at));
    put16(w, 0);
    put16(w, static_cast<uint16_t>(data.size()));
    put16(w, static_cast<uint16_t>(data_at));
    put16(w, 0);
    put16(w, 0);  // no setup words
    bytes d(data_at - bytes_at + data.size(), 0);
    std::copy(param.begin(), param.end(), d.begin() + static_cast<long>(param_at - bytes_at));
    std::copy(data.begin(), data.end(), d.begin() + static_cast<long>(data_at - bytes_at));
    return smb_message(h, w, d);
}

bytes with_status(bytes frame, uint32_t status) {
    if (!is_smb(frame)) return frame;
    for (size_t i = 0; i < 4; ++i) frame[H + 5 + i] = static_cast<uint8_t>(status >> (8 * i));
    return frame;
}

bytes fea_bytes(const std::string& text) { return bytes(text.begin(), text.end()); }

bytes fealist(const std::vector<fea>& entries, long cblist) {
    bytes body;
    for (const fea& e : entries) {
        put8(body, e.flags);
        put8(body, static_cast<uint8_t>(e.name.size()));
        put16(body, static_cast<uint16_t>(e.value.size()));
        body.insert(body.end(), e.name.begin(), e.name.end());
        put8(body, 0);
        body.insert(body.end(), e.value.begin(), e.value.end());
    }
    bytes out;
    put32(out, static_cast<uint32_t>(cblist >= 0 ? static_cast<size_t>(cblist) : body.size() + 4));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

bytes dskattr_reply(const bytes& request, uint16_t total, uint16_t blocks_per_unit,
                    uint16_t block_size, uint16_t free_units, unsigned words) {
    smb_header h = reply_header(request);
    h.command = SMB_COM_QUERY_INFORMATION_DISK;
    bytes w;
    put16(w, total);
    put16(w, blocks_per_unit);
    put16(w, block_size);
    put16(w, free_units);
    put16(w, 0);
    w.resize(2 * std::min(words, 5u));
    return smb_message(h, w, {});
}

}  // namespace rovad_test::eas
