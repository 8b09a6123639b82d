// Hashes and ciphers of SMB authentication and signing, over nettle.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

using hash16 = std::array<uint8_t, 16>;

hash16 md4_hash(const uint8_t* data, size_t len);
hash16 md5_hash(const uint8_t* data, size_t len);
hash16 hmac_md5(const uint8_t* key, size_t keylen, const uint8_t* data, size_t len);
void rc4_crypt(const uint8_t* key, size_t keylen, uint8_t* data, size_t len);
// DES-ECB of 8 bytes with a 7-byte key (the SMB key schedule).
void smb_des_hash(uint8_t out[8], const uint8_t in[8], const uint8_t key7[7]);

// NT one-way function: MD4 of the UTF-16LE password.
hash16 nt_owf(std::string_view password_utf8);
// NTLMv2 one-way: HMAC-MD5(NT hash, UTF-16LE(upper(user) + domain)).
hash16 ntv2_owf(const hash16& nt_hash, std::string_view user_utf8, std::string_view domain_utf8);

// The NTLMv2 response: NTProofStr followed by the blob; `session_key`
// receives the session base key.
std::vector<uint8_t> ntlmv2_response(const hash16& v2_hash, const uint8_t server_challenge[8],
                                     const std::vector<uint8_t>& blob, hash16* session_key);
// The blob of an NTLMv2 response: header, time, client challenge, target info.
std::vector<uint8_t> ntlmv2_blob(uint64_t nt_time, const uint8_t client_challenge[8],
                                 const std::vector<uint8_t>& target_info);
// The LMv2 response: HMAC-MD5(v2 hash, server || client challenge) || client challenge.
std::vector<uint8_t> lmv2_response(const hash16& v2_hash, const uint8_t server_challenge[8],
                                   const uint8_t client_challenge[8]);

// Random bytes from the system.
void generate_random_buffer(uint8_t* out, size_t len);

// UTF-8 to UTF-16LE, code points beyond the BMP as surrogate pairs. A byte
// that starts no valid UTF-8 sequence is taken as the Latin-1 character of
// its value, so every input converts.
std::vector<uint8_t> utf8_to_utf16le(std::string_view utf8);
// UTF-16LE (an odd trailing byte ignored) to UTF-8; an unpaired surrogate
// becomes U+FFFD.
std::string utf16le_to_utf8(const uint8_t* p, size_t len);

// NT time (100 ns units since 1601) of the system clock now.
uint64_t nt_time_now();

// The LMv2 and NTLMv2 responses of a session setup without extended
// security, against the negotiation's 8-byte challenge. The blob carries
// the domain as its NetBIOS domain name. `session_key` is the session base
// key, which signs the connection. False when the user is empty (an
// anonymous login sends no responses).
struct ntlmv2_responses {
    std::vector<uint8_t> lm;  // 24 bytes
    std::vector<uint8_t> nt;  // NTProofStr and blob
    hash16 session_key{};
};
bool ntlmv2_plain_responses(std::string_view user_utf8, std::string_view domain_utf8,
                            std::string_view password_utf8, const uint8_t challenge[8],
                            ntlmv2_responses& out);
