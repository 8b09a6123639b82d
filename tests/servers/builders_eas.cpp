/*
 * Builds byte frames for the scripted server: EA lists with a chosen length field, disk-space
 * replies with a chosen word count, and replies whose status is overwritten.
 */
#include "tests/servers/builders_eas.h"

#include <algorithm>

namespace rovad_test::eas {

namespace {

constexpr size_t H = SMB_HDR_OFFSET;

}  // namespace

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
    // The length counts its own four bytes: a 2-byte name and a 3-byte value make a 10-byte entry
    // and a cbList of 14.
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
    // The cap keeps resize from adding words past the five built; words = 3 leaves total, blocks
    // per unit and block size.
    w.resize(2 * std::min(words, 5u));
    return smb_message(h, w, {});
}

}  // namespace rovad_test::eas
