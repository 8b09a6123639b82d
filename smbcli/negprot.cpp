// SMB_COM_NEGOTIATE: offer the dialects, record what the server chose.
#include <algorithm>
#include <ctime>
#include <string>

#include "smbcli/charset.h"
#include "smbcli/cli_state.h"
#include "smbcli/negprot.h"
#include "smbcli/request.h"
#include "smbcli/smb_packet.h"
#include "smbcli/time.h"
#include "smbcli/transport.h"

namespace {

struct dialect {
    const char* name;
    int level;
};

// The order is part of the exchange: cli_negprot sends the names in it and the server answers with
// an index into it, so index 6 means "NT LM 0.12". Two names may share one level.
constexpr dialect dialects[] = {
    {"PC NETWORK PROGRAM 1.0", PROTOCOL_CORE},
    {"MICROSOFT NETWORKS 1.03", PROTOCOL_COREPLUS},
    {"MICROSOFT NETWORKS 3.0", PROTOCOL_LANMAN1},
    {"LANMAN1.0", PROTOCOL_LANMAN1},
    {"LM1.2X002", PROTOCOL_LANMAN2},
    {"LANMAN2.1", PROTOCOL_LANMAN2},
    {"NT LM 0.12", PROTOCOL_NT1},
};

// Smallest buffer size we accept from a server: below it no request of ours
// fits, and read/write loops would not progress.
constexpr uint32_t MIN_MAX_XMIT = 256;

// The wire word is unsigned but holds a signed offset: 0xFFC4 is -60 minutes, hence -3600 seconds.
int signed_minutes_to_seconds(uint16_t v) { return static_cast<int16_t>(v) * 60; }

}  // namespace

// Each dialect family reads into locals and makes all its checks before it assigns to cli, so a
// rejected reply leaves none of these fields half updated. Keep new checks above the assignments.
bool cli_negprot_decode(cli_state* cli, const smb_reply& r) {
    if (r.hdr.command != SMBnegprot || cli_is_error(cli)) return false;
    const smb_block& b = r.first;
    if (b.wct < 1) return false;
    uint16_t index = smb_word(b, 0);
    if (index >= sizeof dialects / sizeof dialects[0]) return false;  // 0xFFFF: none
    const int level = dialects[index].level;

    byte_reader w = smb_words_reader(b);
    rd_skip(w, 2);
    if (level >= PROTOCOL_NT1) {
        // The 17 words are 34 bytes, and the reads and skips below, with the index, add up to
        // exactly that. The one-byte security mode puts the later fields at odd offsets, hence a
        // byte reader instead of smb_word.
        if (b.wct != 17) return false;
        uint8_t sec_mode = rd_u8(w);
        uint16_t max_mux = rd_u16(w);
        rd_skip(w, 2);  // max VCs
        uint32_t max_xmit = rd_u32(w);
        rd_skip(w, 4);  // max raw
        uint32_t sesskey = rd_u32(w);
        uint32_t caps = rd_u32(w);
        rd_skip(w, 8);  // system time
        uint16_t zone = rd_u16(w);
        uint8_t challenge_len = rd_u8(w);
        if (!w.ok || max_xmit < MIN_MAX_XMIT) return false;

        std::vector<uint8_t> guid, blob, challenge;
        std::string domain;
        byte_reader by = smb_bytes_reader(b);
        // Here the data is a 16-byte GUID and then the blob, which may be empty; challenge_len
        // plays no part. Otherwise challenge_len bytes of challenge come first.
        if (caps & CAP_EXTENDED_SECURITY) {
            const uint8_t* g = rd_bytes(by, 16);
            if (!g) return false;
            guid.assign(g, g + 16);
            size_t n = rd_left(by);
            const uint8_t* s = rd_bytes(by, n);
            if (n) blob.assign(s, s + n);
        } else {
            const uint8_t* c = rd_bytes(by, challenge_len);
            if (!c) return false;
            challenge.assign(c, c + challenge_len);
            // The domain follows the challenge directly, without alignment.
            bool uni = (r.hdr.flags2 & FLAGS2_UNICODE_STRINGS) != 0;
            size_t left = rd_left(by);
            if (left) domain = pull_wire_string(b.bytes + by.pos, left, uni, nullptr);
        }
        cli->protocol = PROTOCOL_NT1;
        cli->sec_mode = sec_mode;
        cli->max_mux = max_mux;
        // A server may announce a 32-bit size; anything above 65535 is held to that.
        cli->max_xmit = std::min<uint32_t>(max_xmit, 0xFFFF);
        cli->sesskey = sesskey;
        cli->capabilities = caps;
        cli->serverzone = signed_minutes_to_seconds(zone);
        cli->server_guid = std::move(guid);
        cli->use_spnego = (caps & CAP_EXTENDED_SECURITY) != 0;
        // This must come before the next line: without extended security it copies the challenge,
        // which is then moved away.
        cli->secblob = cli->use_spnego ? std::move(blob) : challenge;
        cli->challenge = std::move(challenge);
        cli->server_domain = std::move(domain);
        cli->unicode = (caps & CAP_UNICODE) != 0;
        return true;
    }
    if (level >= PROTOCOL_LANMAN1) {
        if (b.wct != 13) return false;
        uint16_t sec_mode = rd_u16(w);
        uint16_t max_xmit = rd_u16(w);
        uint16_t max_mux = rd_u16(w);
        rd_skip(w, 2);  // max VCs
        rd_skip(w, 2);  // raw mode
        uint32_t sesskey = rd_u32(w);
        rd_skip(w, 4);  // server time and date
        uint16_t zone = rd_u16(w);
        uint16_t key_len = rd_u16(w);
        if (!w.ok || max_xmit < MIN_MAX_XMIT) return false;
        byte_reader by = smb_bytes_reader(b);
        const uint8_t* c = rd_bytes(by, key_len);
        // key_len comes from the server, so a length beyond the data present ends the decoding
        // here.
        if (!c) return false;
        cli->protocol = level;
        cli->sec_mode = sec_mode;
        cli->max_mux = max_mux;
        cli->max_xmit = max_xmit;
        cli->sesskey = sesskey;
        cli->serverzone = signed_minutes_to_seconds(zone);
        cli->challenge.assign(c, c + key_len);
        cli->secblob = cli->challenge;
        // The domain is looked for in what follows the challenge, up to the end of the byte block;
        // by.pos counts from the start of that block, so bytes_offset is added to both ends.
        cli->server_domain = smb_pull_string(r, b.bytes_offset + by.pos, b.bytes_offset + b.bcc,
                                             false, nullptr);
        cli->use_spnego = false;
        cli->unicode = false;
        return true;
    }
    // The core dialects: the index alone.
    if (b.wct != 1) return false;
    cli->protocol = level;
    cli->sec_mode = 0;
    cli->max_xmit = 1024;
    // A core reply carries no zone, so the local one stands in for the server's, and the buffer
    // size is likewise a fixed value.
    cli->serverzone = get_time_zone(std::time(nullptr));
    cli->use_spnego = false;
    cli->unicode = false;
    cli->challenge.clear();
    cli->secblob.clear();
    return true;
}

bool cli_negprot(cli_state* cli) {
    if (!cli || cli->fd < 0) return false;
    // Cleared first, so that a failed exchange does not leave the dialect of an earlier one in
    // place.
    cli->protocol = PROTOCOL_NONE;
    smb_out o;
    smb_out_start(o, *cli, SMBnegprot);
    // Ask for extended security; the server may still answer without it.
    uint16_t f2 = FLAGS2_UNICODE_STRINGS;
    if (cli->offer_spnego) f2 |= FLAGS2_EXTENDED_SECURITY;
    smb_out_flags2(o, f2, 0);
    smb_out_bytes(o);
    for (const dialect& d : dialects) {
        // Each dialect goes out as a 0x02 byte, the name and its terminating zero, which the + 1
        // includes.
        out_u8(o.buf, 0x02);
        out_bytes(o.buf, d.name, std::char_traits<char>::length(d.name) + 1);
    }
    smb_reply r;
    if (!cli_request(cli, o, r)) return false;
    return cli_negprot_decode(cli, r);
}
