/*
 * Turns a user, domain and password into the LMv2 and NTLMv2 responses of a login, and supplies
 * the hashes, ciphers, text conversions, clock and random bytes around that. In
 * ntlmv2_plain_responses the password becomes the NT hash, which keys the v2 hash over user and
 * domain, which in turn keys both responses and the session key. RC4, DES and plain MD5 stand
 * outside that path. No function keeps state between calls.
 */
#include "smbcli/smb_crypt.h"

#include <nettle/arcfour.h>
#include <nettle/des.h>
#include <nettle/hmac.h>
#include <nettle/md4.h>
#include <nettle/md5.h>
#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "smbcli/case_tables.h"
#include "smbcli/smb_packet.h"

namespace {

// The 16-byte digest of one of nettle's plain hashes.
template <typename Ctx, void (*init)(Ctx*), void (*update)(Ctx*, size_t, const uint8_t*),
          void (*digest)(Ctx*, size_t, uint8_t*)>
hash16 digest16(const uint8_t* data, size_t len) {
    Ctx ctx;
    init(&ctx);
    // Empty input skips the update, so data may be null when len is 0; the digest is then that of
    // the empty message.
    if (len) update(&ctx, len, data);
    hash16 out;
    digest(&ctx, out.size(), out.data());
    return out;
}

}  // namespace

hash16 md4_hash(const uint8_t* data, size_t len) {
    return digest16<md4_ctx, md4_init, md4_update, md4_digest>(data, len);
}

hash16 md5_hash(const uint8_t* data, size_t len) {
    return digest16<md5_ctx, md5_init, md5_update, md5_digest>(data, len);
}

hash16 hmac_md5(const uint8_t* key, size_t keylen, const uint8_t* data, size_t len) {
    hmac_md5_ctx ctx;
    static const uint8_t empty = 0;
    // A zero-length key may come with a null pointer, so nettle is given a valid address from
    // which it reads nothing.
    hmac_md5_set_key(&ctx, keylen, keylen ? key : &empty);
    if (len) hmac_md5_update(&ctx, len, data);
    hash16 out;
    hmac_md5_digest(&ctx, out.size(), out.data());
    return out;
}

void rc4_crypt(const uint8_t* key, size_t keylen, uint8_t* data, size_t len) {
    // RC4 mixes at most 256 key bytes into its state; a longer key acts as
    // its first 256 bytes. An empty key is no key: nothing to do.
    if (keylen == 0 || len == 0) return;
    if (keylen > ARCFOUR_MAX_KEY_SIZE) keylen = ARCFOUR_MAX_KEY_SIZE;
    arcfour_ctx ctx;
    arcfour_set_key(&ctx, keylen, key);
    // The data is overwritten in place. RC4 is a XOR with a key stream, so the same call with the
    // same key also decrypts.
    arcfour_crypt(&ctx, len, data, data);
}

void smb_des_hash(uint8_t out[8], const uint8_t in[8], const uint8_t key7[7]) {
    // Spread the 56 key bits over 8 bytes, 7 bits each in the high bits;
    // the low (parity) bit is ignored by the cipher.
    uint8_t key[8];
    // Each output byte first takes seven bits in its low positions. With key7 starting FF 00,
    // key[0] is 7F and key[1] is 40, the one bit left over from the first byte; the shift below
    // makes them FE and 80.
    key[0] = key7[0] >> 1;
    key[1] = static_cast<uint8_t>(((key7[0] & 0x01) << 6) | (key7[1] >> 2));
    key[2] = static_cast<uint8_t>(((key7[1] & 0x03) << 5) | (key7[2] >> 3));
    key[3] = static_cast<uint8_t>(((key7[2] & 0x07) << 4) | (key7[3] >> 4));
    key[4] = static_cast<uint8_t>(((key7[3] & 0x0F) << 3) | (key7[4] >> 5));
    key[5] = static_cast<uint8_t>(((key7[4] & 0x1F) << 2) | (key7[5] >> 6));
    key[6] = static_cast<uint8_t>(((key7[5] & 0x3F) << 1) | (key7[6] >> 7));
    key[7] = key7[6] & 0x7F;
    for (auto& k : key) k = static_cast<uint8_t>(k << 1);
    des_ctx ctx;
    des_set_key(&ctx, key);  // weak keys are reported, not refused
    des_encrypt(&ctx, 8, out, in);
    std::memset(key, 0, sizeof key);
}

std::vector<uint8_t> utf8_to_utf16le(std::string_view s) {
    std::vector<uint8_t> out;
    // Two bytes per input byte is enough: an ASCII or invalid byte gives one unit, and a four-byte
    // sequence gives two.
    out.reserve(s.size() * 2);
    auto put = [&](uint32_t u) {
        out.push_back(static_cast<uint8_t>(u & 0xFF));
        out.push_back(static_cast<uint8_t>(u >> 8));
    };
    for (size_t i = 0; i < s.size();) {
        uint32_t cp;
        bool valid;
        size_t n = utf8_decode(s, i, &cp, &valid);
        // Besides choosing the character, this sets the step to one byte, so decoding resumes at
        // the very next byte after an invalid one.
        if (!valid) cp = static_cast<unsigned char>(s[i]), n = 1;
        if (cp >= 0x10000) {
            // U+1F600 becomes 0xF600 here; its upper bits 0x3D give D83D and its lower ten bits
            // 0x200 give DE00.
            cp -= 0x10000;
            put(0xD800 | (cp >> 10));
            put(0xDC00 | (cp & 0x3FF));
        } else {
            put(cp);
        }
        i += n;
    }
    return out;
}

std::string utf16le_to_utf8(const uint8_t* p, size_t len) {
    std::string out;
    size_t units = len / 2;
    for (size_t i = 0; i < units; ++i) {
        uint32_t u = p[2 * i] | (p[2 * i + 1] << 8);
        // The last condition keeps the read of the second unit inside the buffer when a high
        // surrogate ends the text.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
            uint32_t v = p[2 * i + 2] | (p[2 * i + 3] << 8);
            if (v >= 0xDC00 && v <= 0xDFFF) {
                // The reverse of the split above: D83D DE00 gives 0x10000 + 0xF400 + 0x200, which
                // is U+1F600. The extra increment then steps over the low surrogate.
                utf8_append(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
                ++i;
                continue;
            }
        }
        // Only this unit is replaced. A unit after an unpaired high surrogate was not consumed and
        // is converted on its own in the next round.
        if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
        utf8_append(out, u);
    }
    return out;
}

uint64_t nt_time_now() {
    using namespace std::chrono;
    auto since_1970 = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    constexpr uint64_t secs_1601_to_1970 = 11644473600ULL;
    // Both terms count 100 ns units, so the Unix epoch itself comes out as 116444736000000000.
    return secs_1601_to_1970 * 10000000ULL + static_cast<uint64_t>(since_1970 / 100);
}

hash16 nt_owf(std::string_view password_utf8) {
    std::vector<uint8_t> u = utf8_to_utf16le(password_utf8);
    hash16 h = md4_hash(u.data(), u.size());
    // An empty password gives an empty vector, whose data() may be null and must not reach memset.
    if (!u.empty()) std::memset(u.data(), 0, u.size());
    return h;
}

hash16 ntv2_owf(const hash16& nt_hash, std::string_view user_utf8, std::string_view domain_utf8) {
    // Only the user name is put in upper case. The domain enters the hash exactly as passed, so a
    // different spelling of it gives a different key.
    std::vector<uint8_t> text = utf8_to_utf16le(strupper_w(user_utf8));
    std::vector<uint8_t> dom = utf8_to_utf16le(domain_utf8);
    text.insert(text.end(), dom.begin(), dom.end());
    return hmac_md5(nt_hash.data(), nt_hash.size(), text.data(), text.size());
}

std::vector<uint8_t> ntlmv2_blob(uint64_t nt_time, const uint8_t client_challenge[8],
                                 const std::vector<uint8_t>& target_info) {
    std::vector<uint8_t> blob;
    // The fixed part before the target information is 1 + 1 + 6 + 8 + 8 + 4 = 28 bytes, and four
    // zero bytes follow it.
    blob.reserve(28 + target_info.size() + 4);
    blob.push_back(0x01);  // response version
    blob.push_back(0x01);  // highest response version
    blob.insert(blob.end(), 6, 0);
    out_u64(blob, nt_time);
    blob.insert(blob.end(), client_challenge, client_challenge + 8);
    blob.insert(blob.end(), 4, 0);
    blob.insert(blob.end(), target_info.begin(), target_info.end());
    blob.insert(blob.end(), 4, 0);
    return blob;
}

std::vector<uint8_t> ntlmv2_response(const hash16& v2_hash, const uint8_t server_challenge[8],
                                     const std::vector<uint8_t>& blob, hash16* session_key) {
    // The proof covers the server challenge and the blob, but only the blob is sent along with it,
    // since the server knows its own challenge.
    std::vector<uint8_t> msg(server_challenge, server_challenge + 8);
    msg.insert(msg.end(), blob.begin(), blob.end());
    hash16 proof = hmac_md5(v2_hash.data(), v2_hash.size(), msg.data(), msg.size());
    // The session key is a second HMAC under the same v2 hash, taken over the proof alone. It
    // therefore changes with every challenge, time or client challenge that changes the proof.
    if (session_key) *session_key = hmac_md5(v2_hash.data(), v2_hash.size(), proof.data(), proof.size());
    std::vector<uint8_t> out(proof.size() + blob.size());
    std::memcpy(out.data(), proof.data(), proof.size());
    if (!blob.empty()) std::memcpy(out.data() + proof.size(), blob.data(), blob.size());
    return out;
}

std::vector<uint8_t> lmv2_response(const hash16& v2_hash, const uint8_t server_challenge[8],
                                   const uint8_t client_challenge[8]) {
    uint8_t msg[16];
    std::memcpy(msg, server_challenge, 8);
    std::memcpy(msg + 8, client_challenge, 8);
    hash16 h = hmac_md5(v2_hash.data(), v2_hash.size(), msg, sizeof msg);
    std::vector<uint8_t> out(h.size() + 8);
    std::memcpy(out.data(), h.data(), h.size());
    std::memcpy(out.data() + h.size(), client_challenge, 8);
    return out;
}

bool ntlmv2_plain_responses(std::string_view user_utf8, std::string_view domain_utf8,
                            std::string_view password_utf8, const uint8_t challenge[8],
                            ntlmv2_responses& out) {
    // Resetting first means that a false return leaves no responses or key from an earlier call.
    out = ntlmv2_responses{};
    if (user_utf8.empty()) return false;
    // Target information of the blob: MsvAvNbDomainName, then MsvAvEOL.
    std::vector<uint8_t> dom = utf8_to_utf16le(domain_utf8);
    // The length field below has 16 bits. A domain of more than 32767 UTF-16 units thus also makes
    // the function return false, not just an empty user.
    if (dom.size() > 0xFFFF) return false;
    std::vector<uint8_t> info;
    // Domain "AB" gives 02 00 04 00 41 00 42 00: the id, the length in bytes, the text. The four
    // zeros after it are the end marker, id 0 with length 0.
    out_u16(info, 2);
    out_u16(info, static_cast<uint16_t>(dom.size()));
    out_bytes(info, dom.data(), dom.size());
    out_zeros(info, 4);

    hash16 nt = nt_owf(password_utf8);
    hash16 v2 = ntv2_owf(nt, user_utf8, domain_utf8);
    // Each response gets its own client challenge; both travel inside their responses, so they
    // need not be returned separately.
    uint8_t lm_cc[8], nt_cc[8];
    generate_random_buffer(lm_cc, sizeof lm_cc);
    generate_random_buffer(nt_cc, sizeof nt_cc);
    out.lm = lmv2_response(v2, challenge, lm_cc);
    out.nt = ntlmv2_response(v2, challenge, ntlmv2_blob(nt_time_now(), nt_cc, info), &out.session_key);
    nt.fill(0);
    v2.fill(0);
    return true;
}

void generate_random_buffer(uint8_t* out, size_t len) {
    while (len > 0) {
        // getrandom may deliver fewer bytes than asked for, so the loop advances by what arrived.
        // A call interrupted by a signal is simply repeated.
        ssize_t n = getrandom(out, len, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Without a random source no key or challenge can be made safely.
            std::fprintf(stderr, "getrandom failed: %s\n", std::strerror(errno));
            std::abort();
        }
        out += n;
        len -= static_cast<size_t>(n);
    }
}
