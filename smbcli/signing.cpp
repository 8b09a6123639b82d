/*
 * Holds the key and sequence counter of a signed SMB1 connection and computes or checks the 8-byte
 * MAC of its messages. Activation fills the state; after that only smb_signing_next_seqnum changes
 * it, and the MAC functions take their number as an argument. Signing and checking both end in
 * smb_signing_mac_pieces, so they hash a message the same way.
 */
#include "smbcli/signing.h"

#include <nettle/md5.h>

#include <cstring>

#include "smbcli/smb_packet.h"

void smb_signing_activate(smb_signing_state& s, const uint8_t* key, size_t keylen,
                          const uint8_t* response, size_t resplen) {
    // A repeated activation replaces the old key instead of extending it. Neither input may point
    // into s.mac_key, whose contents end here.
    s.mac_key.clear();
    if (key && keylen) s.mac_key.insert(s.mac_key.end(), key, key + keylen);
    if (response && resplen) s.mac_key.insert(s.mac_key.end(), response, response + resplen);
    s.seqnum = 2;
    s.active = !s.mac_key.empty();
}

uint32_t smb_signing_next_seqnum(smb_signing_state& s, bool oneway) {
    uint32_t n = s.seqnum;
    // From 2, a normal request returns 2 and leaves 4, which keeps 3 for its reply. A oneway
    // request then returns 4 and leaves 5.
    s.seqnum += oneway ? 1 : 2;
    return n;
}

void smb_signing_mac_pieces(const smb_signing_state& s, const uint8_t* head, size_t headlen,
                            const smb_piece* more, size_t nmore, uint32_t seq, uint8_t mac[8]) {
    // Hashed in pieces, the sequence number in place of the signature
    // field: the message itself is not copied.
    md5_ctx ctx;
    md5_init(&ctx);
    md5_update(&ctx, s.mac_key.size(), s.mac_key.data());
    if (headlen >= SMB_OFF_SIGNATURE + 8) {
        // The number fills the low four bytes and the rest stay zero: 2 is hashed as 02 00 00 00
        // 00 00 00 00.
        uint8_t field[8] = {};
        set_le32(field, seq);
        md5_update(&ctx, SMB_OFF_SIGNATURE, head);
        md5_update(&ctx, sizeof field, field);
        md5_update(&ctx, headlen - (SMB_OFF_SIGNATURE + 8), head + SMB_OFF_SIGNATURE + 8);
    } else {
        md5_update(&ctx, headlen, head);
    }
    for (size_t i = 0; i < nmore; ++i)
        if (more[i].len) md5_update(&ctx, more[i].len, more[i].p);
    uint8_t h[MD5_DIGEST_SIZE];
    md5_digest(&ctx, sizeof h, h);
    std::memcpy(mac, h, 8);
}

void smb_signing_mac(const smb_signing_state& s, const uint8_t* smb, size_t len, uint32_t seq,
                     uint8_t mac[8]) {
    smb_signing_mac_pieces(s, smb, len, nullptr, 0, seq, mac);
}

void smb_sign_message(const smb_signing_state& s, uint8_t* smb, size_t len, uint32_t seq) {
    if (len < SMB_HDR_SIZE) return;
    uint16_t f2 = get_le16(smb + SMB_OFF_FLAGS2);
    // The flag must be set before the MAC is computed, because flags2 is among the hashed bytes.
    set_le16(smb + SMB_OFF_FLAGS2, f2 | FLAGS2_SMB_SECURITY_SIGNATURES);
    uint8_t mac[8];
    smb_signing_mac(s, smb, len, seq, mac);
    std::memcpy(smb + SMB_OFF_SIGNATURE, mac, 8);
}

bool smb_check_pieces(const smb_signing_state& s, const uint8_t* head, size_t headlen,
                      const smb_piece* more, size_t nmore, uint32_t seq) {
    if (headlen < SMB_HDR_SIZE) return false;
    uint8_t mac[8];
    smb_signing_mac_pieces(s, head, headlen, more, nmore, seq, mac);
    uint8_t diff = 0;
    // Differences are collected over all eight bytes, so the loop does not stop at the first
    // mismatch.
    for (int i = 0; i < 8; ++i) diff |= static_cast<uint8_t>(mac[i] ^ head[SMB_OFF_SIGNATURE + i]);
    return diff == 0;
}

bool smb_check_message(const smb_signing_state& s, const uint8_t* smb, size_t len, uint32_t seq) {
    return smb_check_pieces(s, smb, len, nullptr, 0, seq);
}
