// SMB1 message signing: the MAC is the first 8 bytes of
// MD5(MAC key || message with the sequence number in the signature field).
// The MAC key is the session key, followed by the NT response for the
// challenge/response login (for NTLMSSP and Kerberos the session key alone).
// Requests carry the even numbers 2, 4, ...; a reply carries its request's
// number plus one (all parts of a multi-part reply the same); a request that
// gets no reply (transaction secondaries) uses up one number only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct smb_signing_state {
    bool active = false;          // requests are signed and replies checked
    std::vector<uint8_t> mac_key;
    uint32_t seqnum = 0;          // number of the next request
};

// Start signing with `key` (and `response`, may be empty). The session setup
// that established the key counts as number 0, its reply as 1.
void smb_signing_activate(smb_signing_state& s, const uint8_t* key, size_t keylen,
                          const uint8_t* response, size_t resplen);
// The number of the next request; advances by 2 (1 when `oneway`).
uint32_t smb_signing_next_seqnum(smb_signing_state& s, bool oneway);
// The 8-byte MAC of an SMB message for `seq`; the message's own signature
// field does not enter.
void smb_signing_mac(const smb_signing_state& s, const uint8_t* smb, size_t len, uint32_t seq,
                     uint8_t mac[8]);
// The MAC of a message that lies in pieces, back to back: `head` (at least
// the SMB header, whose signature field does not enter) and then `more`.
struct smb_piece {
    const uint8_t* p;
    size_t len;
};
void smb_signing_mac_pieces(const smb_signing_state& s, const uint8_t* head, size_t headlen,
                            const smb_piece* more, size_t nmore, uint32_t seq, uint8_t mac[8]);
// Sign a request in place (flags2 signature bit and the MAC). The message
// must hold at least the SMB header.
void smb_sign_message(const smb_signing_state& s, uint8_t* smb, size_t len, uint32_t seq);
// Check a reply's MAC for `seq`.
bool smb_check_message(const smb_signing_state& s, const uint8_t* smb, size_t len, uint32_t seq);
// The same for a message in pieces (see smb_signing_mac_pieces).
bool smb_check_pieces(const smb_signing_state& s, const uint8_t* head, size_t headlen,
                      const smb_piece* more, size_t nmore, uint32_t seq);
