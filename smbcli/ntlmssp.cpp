/*
 * Builds the client's two messages of an NTLMSSP login and reads the server's challenge that comes
 * between them. ntlmssp_negotiate records the offered flags in the ntlmssp_client, and
 * ntlmssp_authenticate later narrows the server's flags to them, so both calls belong to one
 * client, in that order. The parsed challenge supplies the server's random bytes, timestamp and
 * attribute list for the NTLMv2 computation. The session key reaches the client only once the
 * whole reply is built; a failure before that leaves it empty.
 */
#include "smbcli/ntlmssp.h"

#include <cstring>

#include "smbcli/smb_packet.h"

namespace {

constexpr uint8_t ntlmssp_signature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
constexpr size_t challenge_min_len = 32;   // up to and with the server challenge
constexpr size_t challenge_info_end = 48;  // reserved bytes and target info fields
// Signature (8), type (4), six 8-byte fields (48) and flags (4) make 64; the payload starts right
// behind.
constexpr size_t authenticate_header_len = 64;

constexpr uint32_t requested_flags =
    NTLMSSP_NEGOTIATE_UNICODE | NTLMSSP_NEGOTIATE_OEM | NTLMSSP_REQUEST_TARGET | NTLMSSP_NEGOTIATE_SIGN |
    NTLMSSP_NEGOTIATE_NTLM | NTLMSSP_NEGOTIATE_ALWAYS_SIGN | NTLMSSP_NEGOTIATE_EXTENDED_SESSIONSECURITY |
    NTLMSSP_NEGOTIATE_128 | NTLMSSP_NEGOTIATE_56 | NTLMSSP_NEGOTIATE_KEY_EXCH;

// A length/maxlength/offset field at `at`, which must describe bytes inside
// the message.
bool read_field(const std::vector<uint8_t>& msg, size_t at, std::vector<uint8_t>& out) {
    uint16_t len = get_le16(&msg[at]);
    uint32_t off = get_le32(&msg[at + 4]);
    // An empty field passes whatever its offset says, since no byte is read through it.
    if (len == 0) {
        out.clear();
        return true;
    }
    // The offset is tested first so that the subtraction cannot wrap. In a 100-byte message,
    // offset 90 with length 20 fails because only 10 bytes remain.
    if (off > msg.size() || len > msg.size() - off) return false;
    out.assign(msg.begin() + off, msg.begin() + off + len);
    return true;
}

// Walk the attribute list: every attribute inside the list, up to the end
// marker. The timestamp is taken when present.
bool check_target_info(const std::vector<uint8_t>& info, ntlmssp_challenge& out) {
    // pos never passes info.size(), which keeps both subtractions below from wrapping. A list that
    // ends without the marker fails at the 4-byte test, so the loop always terminates.
    size_t pos = 0;
    while (true) {
        if (info.size() - pos < 4) return false;
        uint16_t id = get_le16(&info[pos]);
        uint16_t len = get_le16(&info[pos + 2]);
        pos += 4;
        if (len > info.size() - pos) return false;
        if (id == MSV_AV_EOL) return true;
        if (id == MSV_AV_TIMESTAMP) {
            if (len != 8) return false;
            out.timestamp = get_le64(&info[pos]);
            out.has_timestamp = true;
        }
        pos += len;
    }
}

std::vector<uint8_t> encode_text(const std::string& s, bool unicode) {
    if (unicode) return utf8_to_utf16le(s);
    return std::vector<uint8_t>(s.begin(), s.end());
}

}  // namespace

bool ntlmssp_parse_challenge(const std::vector<uint8_t>& msg, ntlmssp_challenge& out) {
    out = ntlmssp_challenge{};
    // These 32 bytes cover each fixed read up to the server challenge at 24 to 31, so those need
    // no further checks.
    if (msg.size() < challenge_min_len) return false;
    if (std::memcmp(msg.data(), ntlmssp_signature, sizeof ntlmssp_signature) != 0) return false;
    if (get_le32(&msg[8]) != 2) return false;
    ntlmssp_challenge c;
    if (!read_field(msg, 12, c.target_name)) return false;
    c.flags = get_le32(&msg[20]);
    std::memcpy(c.server_challenge, &msg[24], 8);
    // A message of 32 to 47 bytes is still accepted, just without target information or timestamp.
    if (msg.size() >= challenge_info_end) {
        if (!read_field(msg, 40, c.target_info)) return false;
        if (!c.target_info.empty() && !check_target_info(c.target_info, c)) return false;
    }
    // The result is built in a local and moved out last, so a rejected message leaves `out` at its
    // defaults.
    out = std::move(c);
    return true;
}

std::vector<uint8_t> ntlmssp_negotiate(ntlmssp_client& c) {
    c.neg_flags = requested_flags;
    c.session_key.clear();
    std::vector<uint8_t> msg(32, 0);
    std::memcpy(msg.data(), ntlmssp_signature, sizeof ntlmssp_signature);
    set_le32(&msg[8], 1);
    set_le32(&msg[12], c.neg_flags);
    // Empty domain and workstation fields, their offsets at the end.
    set_le32(&msg[20], 32);
    set_le32(&msg[28], 32);
    return msg;
}

bool ntlmssp_authenticate(ntlmssp_client& c, const std::vector<uint8_t>& challenge,
                          std::vector<uint8_t>& authenticate) {
    authenticate.clear();
    // Cleared before parsing, so that a failed call cannot leave the key of an earlier login
    // behind.
    c.session_key.clear();
    ntlmssp_challenge ch;
    if (!ntlmssp_parse_challenge(challenge, ch)) return false;

    // With no flags recorded, the default set stands in for what NEGOTIATE would have offered.
    uint32_t requested = c.neg_flags ? c.neg_flags : requested_flags;
    // Only bits that both sides named survive, plus the target bits, which the server sets on its
    // own to describe its reply.
    uint32_t flags = ch.flags & (requested | NTLMSSP_TARGET_TYPE_DOMAIN | NTLMSSP_TARGET_TYPE_SERVER |
                                 NTLMSSP_NEGOTIATE_TARGET_INFO);
    // Unicode when the server offers it, else its OEM set.
    bool unicode = (flags & NTLMSSP_NEGOTIATE_UNICODE) != 0;
    if (unicode)
        flags &= ~NTLMSSP_NEGOTIATE_OEM;
    else
        flags |= NTLMSSP_NEGOTIATE_OEM;

    c.target_name = unicode ? utf16le_to_utf8(ch.target_name.data(), ch.target_name.size())
                            : std::string(ch.target_name.begin(), ch.target_name.end());
    c.target_info = ch.target_info;

    std::vector<uint8_t> lm, nt, enc_key;
    hash16 exported{};
    bool anonymous = c.user.empty();
    if (anonymous) {
        // Without a password there is no base key to wrap a session key with, so key exchange is
        // dropped. The LM response is one zero byte and the NT response stays empty.
        flags |= NTLMSSP_ANONYMOUS;
        flags &= ~NTLMSSP_NEGOTIATE_KEY_EXCH;
        lm.assign(1, 0);
    } else {
        uint8_t client_challenge[8];
        // The same 8 random bytes go into the NTLMv2 blob and, when one is sent, the LMv2
        // response.
        generate_random_buffer(client_challenge, sizeof client_challenge);
        uint64_t when = ch.has_timestamp ? ch.timestamp : nt_time_now();
        std::vector<uint8_t> info = ch.target_info;
        if (info.empty()) info.assign(4, 0);  // just the end marker
        hash16 nt_hash = nt_owf(c.password);
        hash16 v2 = ntv2_owf(nt_hash, c.user, c.domain);
        hash16 base_key{};
        nt = ntlmv2_response(v2, ch.server_challenge, ntlmv2_blob(when, client_challenge, info), &base_key);
        // A server that sends a timestamp checks the NTLMv2 response alone
        // and gets no LMv2 response, as the protocol asks.
        if (ch.has_timestamp)
            lm.assign(24, 0);
        else
            lm = lmv2_response(v2, ch.server_challenge, client_challenge);
        // With key exchange the session key is random and travels RC4-encrypted under the base
        // key, which the server can derive too. Otherwise the base key itself is the session key
        // and the encrypted key field stays empty.
        if (flags & NTLMSSP_NEGOTIATE_KEY_EXCH) {
            generate_random_buffer(exported.data(), exported.size());
            enc_key.assign(exported.begin(), exported.end());
            rc4_crypt(base_key.data(), base_key.size(), enc_key.data(), enc_key.size());
        } else {
            exported = base_key;
        }
        nt_hash.fill(0);
        v2.fill(0);
        base_key.fill(0);
    }

    std::vector<uint8_t> domain = encode_text(c.domain, unicode);
    std::vector<uint8_t> user = encode_text(c.user, unicode);
    std::vector<uint8_t> ws = encode_text(c.workstation, unicode);
    const std::vector<uint8_t>* parts[] = {&lm, &nt, &domain, &user, &ws, &enc_key};
    // Lengths go out as 16-bit values, so a longer part is refused here rather than truncated by
    // the casts below.
    for (const auto* p : parts)
        if (p->size() > 0xFFFF) return false;

    std::vector<uint8_t> msg(authenticate_header_len, 0);
    std::memcpy(msg.data(), ntlmssp_signature, sizeof ntlmssp_signature);
    set_le32(&msg[8], 3);
    auto add = [&](size_t field_at, const std::vector<uint8_t>& data) {
        set_le16(&msg[field_at], static_cast<uint16_t>(data.size()));
        set_le16(&msg[field_at + 2], static_cast<uint16_t>(data.size()));
        // The offset is the message size before the append. With a 6-byte domain at 64, the user
        // name starts at 70.
        set_le32(&msg[field_at + 4], static_cast<uint32_t>(msg.size()));
        msg.insert(msg.end(), data.begin(), data.end());
    };
    // Payload order follows these calls, not the header positions: the names come first, then the
    // responses and the key.
    add(28, domain);
    add(36, user);
    add(44, ws);
    add(12, lm);
    add(20, nt);
    add(52, enc_key);
    set_le32(&msg[60], flags);

    // From here neg_flags holds the agreed set, so another login on this client needs
    // ntlmssp_negotiate first to offer the full set again.
    c.neg_flags = flags;
    if (!anonymous) c.session_key.assign(exported.begin(), exported.end());
    exported.fill(0);
    authenticate = std::move(msg);
    return true;
}
