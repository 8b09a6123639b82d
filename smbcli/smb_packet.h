// SMB1 message layout: the 32-byte header, parameter words and data bytes,
// AndX chains; building requests and reading replies with every offset
// checked.
//
// Building a request (one command, or an AndX chain):
//
//     smb_out o;
//     smb_out_start(o, *cli, SMBwriteX);    // header with tid/uid/pid/flags2
//     smb_out_andx_words(o);                // AndX commands: AndX placeholder
//     out_u16(o.buf, fnum); ...             // the other parameter words
//     smb_out_bytes(o);                     // words done, data bytes follow
//     smb_out_string(o, path, cli->unicode);
//     out_bytes(o.buf, data, n);
//     smb_out_next(o, SMBreadX);            // optional: chain the next command
//     ...
//     smb_out_finish(o);                    // frame length (cli_request does it)
//
// Reading a reply: cli_request (request.h) leaves the reply in cli->inbuf and
// a parsed view in an smb_reply; its first block is checked to lie inside
// the message. Read words through smb_word / a byte_reader over the block,
// never by raw pointer arithmetic past wct/bcc; data at an offset that the
// server names (relative to the SMB header) through smb_slice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct cli_state;

// Commands of this library.
inline constexpr uint8_t SMBmkdir = 0x00;
inline constexpr uint8_t SMBrmdir = 0x01;
inline constexpr uint8_t SMBclose = 0x04;
inline constexpr uint8_t SMBunlink = 0x06;
inline constexpr uint8_t SMBmv = 0x07;
inline constexpr uint8_t SMBgetatr = 0x08;
inline constexpr uint8_t SMBsetatr = 0x09;
inline constexpr uint8_t SMBchkpth = 0x10;
inline constexpr uint8_t SMBgetattrE = 0x23;
inline constexpr uint8_t SMBsetattrE = 0x22;
inline constexpr uint8_t SMBtrans = 0x25;
inline constexpr uint8_t SMBtranss = 0x26;
inline constexpr uint8_t SMBopenX = 0x2D;
inline constexpr uint8_t SMBreadX = 0x2E;
inline constexpr uint8_t SMBwriteX = 0x2F;
inline constexpr uint8_t SMBtrans2 = 0x32;
inline constexpr uint8_t SMBtranss2 = 0x33;
inline constexpr uint8_t SMBfindclose = 0x34;
inline constexpr uint8_t SMBtcon = 0x70;
inline constexpr uint8_t SMBtdis = 0x71;
inline constexpr uint8_t SMBnegprot = 0x72;
inline constexpr uint8_t SMBsesssetupX = 0x73;
inline constexpr uint8_t SMBulogoffX = 0x74;
inline constexpr uint8_t SMBtconX = 0x75;
inline constexpr uint8_t SMBdskattr = 0x80;
inline constexpr uint8_t SMBntcreateX = 0xA2;
inline constexpr uint8_t SMB_NO_ANDX = 0xFF;  // AndXCommand: end of the chain

// Header flags.
inline constexpr uint8_t FLAG_CASELESS_PATHNAMES = 0x08;
inline constexpr uint8_t FLAG_CANONICAL_PATHNAMES = 0x10;
inline constexpr uint8_t FLAG_REPLY = 0x80;
inline constexpr uint16_t FLAGS2_LONG_PATH_COMPONENTS = 0x0001;
inline constexpr uint16_t FLAGS2_EXTENDED_ATTRIBUTES = 0x0002;
inline constexpr uint16_t FLAGS2_SMB_SECURITY_SIGNATURES = 0x0004;
inline constexpr uint16_t FLAGS2_IS_LONG_NAME = 0x0040;
inline constexpr uint16_t FLAGS2_EXTENDED_SECURITY = 0x0800;
inline constexpr uint16_t FLAGS2_DFS_PATHNAMES = 0x1000;
inline constexpr uint16_t FLAGS2_32BIT_STATUS = 0x4000;
inline constexpr uint16_t FLAGS2_UNICODE_STRINGS = 0x8000;

// Capabilities.
inline constexpr uint32_t CAP_RAW_MODE = 0x00000001;
inline constexpr uint32_t CAP_MPX_MODE = 0x00000002;
inline constexpr uint32_t CAP_UNICODE = 0x00000004;
inline constexpr uint32_t CAP_LARGE_FILES = 0x00000008;
inline constexpr uint32_t CAP_NT_SMBS = 0x00000010;
inline constexpr uint32_t CAP_RPC_REMOTE_APIS = 0x00000020;
inline constexpr uint32_t CAP_STATUS32 = 0x00000040;
inline constexpr uint32_t CAP_LEVEL_II_OPLOCKS = 0x00000080;
inline constexpr uint32_t CAP_LOCK_AND_READ = 0x00000100;
inline constexpr uint32_t CAP_NT_FIND = 0x00000200;
inline constexpr uint32_t CAP_DFS = 0x00001000;
inline constexpr uint32_t CAP_LARGE_READX = 0x00004000;
inline constexpr uint32_t CAP_LARGE_WRITEX = 0x00008000;
inline constexpr uint32_t CAP_EXTENDED_SECURITY = 0x80000000;

// Security mode of the negotiation reply.
inline constexpr uint16_t NEGOTIATE_SECURITY_USER_LEVEL = 0x01;
inline constexpr uint16_t NEGOTIATE_SECURITY_CHALLENGE_RESPONSE = 0x02;
inline constexpr uint16_t NEGOTIATE_SECURITY_SIGNATURES_ENABLED = 0x04;
inline constexpr uint16_t NEGOTIATE_SECURITY_SIGNATURES_REQUIRED = 0x08;

// Offsets inside the SMB header.
inline constexpr size_t SMB_HDR_SIZE = 32;
inline constexpr size_t SMB_OFF_COMMAND = 4;
inline constexpr size_t SMB_OFF_STATUS = 5;  // 4 bytes; DOS: class at 5, code at 7
inline constexpr size_t SMB_OFF_FLAGS = 9;
inline constexpr size_t SMB_OFF_FLAGS2 = 10;
inline constexpr size_t SMB_OFF_PIDHIGH = 12;
inline constexpr size_t SMB_OFF_SIGNATURE = 14;  // 8 bytes
inline constexpr size_t SMB_OFF_TID = 24;
inline constexpr size_t SMB_OFF_PID = 26;
inline constexpr size_t SMB_OFF_UID = 28;
inline constexpr size_t SMB_OFF_MID = 30;
inline constexpr size_t SMB_MIN_SIZE = SMB_HDR_SIZE + 3;  // header, wct 0, bcc

// Little-endian access to memory the caller has checked.
inline uint16_t get_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t get_le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t get_le64(const uint8_t* p) {
    return static_cast<uint64_t>(get_le32(p)) | (static_cast<uint64_t>(get_le32(p + 4)) << 32);
}
inline void set_le16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void set_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Appending to a buffer.
void out_u8(std::vector<uint8_t>& b, uint8_t v);
void out_u16(std::vector<uint8_t>& b, uint16_t v);
void out_u32(std::vector<uint8_t>& b, uint32_t v);
void out_u64(std::vector<uint8_t>& b, uint64_t v);
void out_bytes(std::vector<uint8_t>& b, const void* p, size_t n);
void out_zeros(std::vector<uint8_t>& b, size_t n);

// Bounds-checked reading: every read past the end returns 0 (or null) and
// clears `ok`, so a decoder reads a whole record and tests `ok` once.
struct byte_reader {
    const uint8_t* p = nullptr;
    size_t len = 0;
    size_t pos = 0;
    bool ok = true;
};
byte_reader make_reader(const uint8_t* p, size_t len);
uint8_t rd_u8(byte_reader& r);
uint16_t rd_u16(byte_reader& r);
uint32_t rd_u32(byte_reader& r);
uint64_t rd_u64(byte_reader& r);
// Pointer to the next n bytes and skip them; null (and !ok) when short.
const uint8_t* rd_bytes(byte_reader& r, size_t n);
void rd_skip(byte_reader& r, size_t n);
inline size_t rd_left(const byte_reader& r) { return r.pos <= r.len ? r.len - r.pos : 0; }

// ---- Requests ----

struct smb_out {
    std::vector<uint8_t> buf;  // 4-byte NetBIOS header, SMB header, blocks
    size_t block = 0;          // offset in buf of the current block's WordCount
    size_t bcc = 0;            // offset in buf of its ByteCount; 0 while words are written
    size_t andx = 0;           // offset in buf of the current block's AndX words; 0 none
    uint16_t mid = 0;          // 0: cli_send_smb assigns the next mid
    bool overflow = false;     // a block's bytes passed 0xFFFF: never sent
    size_t trailing = 0;       // bytes that follow buf on the wire (smb_out_finish_trailing)
};

// Start a request: NetBIOS header, SMB header for `command` with the
// connection's tid, uid, pid and flags2, and the first block's WordCount.
void smb_out_start(smb_out& o, const cli_state& cli, uint8_t command);
// The AndXCommand/reserved/AndXOffset words of an AndX command (to be
// linked by smb_out_next, else left as "no further command").
void smb_out_andx_words(smb_out& o);
// End the parameter words of the current block (WordCount set) and start its
// data bytes (ByteCount to be set).
void smb_out_bytes(smb_out& o);
// Chain another command behind the current (AndX) block.
void smb_out_next(smb_out& o, uint8_t command);
// Close the last block and set the NetBIOS length. Idempotent.
void smb_out_finish(smb_out& o);
// Close the request for `trailing` data bytes that follow buf on the wire
// and are sent from the caller's memory (cli_send_smb_data): the frame
// length and the last ByteCount count them. The large WRITE_ANDX form may
// carry more than a ByteCount holds; its words give the length, and the
// ByteCount then holds the low 16 bits, as servers expect. A frame over
// the transport's limit is marked overflow and never sent.
void smb_out_finish_trailing(smb_out& o, size_t trailing);
// Offset of the current end of buf from the SMB header (what offsets in
// requests count from).
inline size_t smb_out_offset(const smb_out& o) { return o.buf.size() - 4; }
// A string in the data bytes: a pad byte first when `unicode` and the
// offset is odd, then the text in the wire set with its terminator. False
// (buf unchanged) when the text cannot be converted: the request must then
// not be sent, since no other name may go in its place.
bool smb_out_string(smb_out& o, std::string_view s, bool unicode);
// Pad the data bytes so that smb_out_offset is a multiple of `align`.
void smb_out_align(smb_out& o, size_t align);
// Change the header's flags2 of a started request: `set` bits on, then
// `clear` bits off.
void smb_out_flags2(smb_out& o, uint16_t set, uint16_t clear);

// ---- Replies ----

struct smb_hdr {
    uint8_t command = 0;
    uint32_t status = 0;  // raw 4 bytes (NT status, or DOS class/reserved/code)
    uint8_t eclass = 0;
    uint16_t ecode = 0;
    uint8_t flags = 0;
    uint16_t flags2 = 0;
    uint16_t tid = 0, pid = 0, uid = 0, mid = 0;
};

// One command block of a message: WordCount, words, ByteCount, bytes.
struct smb_block {
    uint8_t command = 0;
    uint8_t wct = 0;
    const uint8_t* words = nullptr;
    uint16_t bcc = 0;
    const uint8_t* bytes = nullptr;
    size_t offset = 0;        // of WordCount, from the SMB header
    size_t bytes_offset = 0;  // of the first data byte, from the SMB header
};

struct smb_reply {
    const uint8_t* smb = nullptr;  // the message, SMB header first
    size_t len = 0;
    smb_hdr hdr;
    smb_block first;
};

// Parse the header (protocol 0xFF 'SMB', at least SMB_MIN_SIZE bytes).
bool smb_parse_header(const uint8_t* smb, size_t len, smb_hdr& h);
// Parse the block whose WordCount is at `offset`; false when the words or
// the bytes would reach past the message.
bool smb_parse_block(const uint8_t* smb, size_t len, size_t offset, uint8_t command, smb_block& b);
// Header and first block.
bool smb_parse(const uint8_t* smb, size_t len, smb_reply& r);

enum class andx_next { next, end, malformed };
// The block behind an AndX block `cur` (its first two words the AndX
// fields): `end` for AndXCommand 0xFF or a block with no words; `malformed`
// when the offset does not point forward past `cur`'s words or the block
// there does not fit.
andx_next smb_next_andx(const smb_reply& r, const smb_block& cur, smb_block& next);

// Word i of a block; 0 when the block has fewer words (callers check wct).
uint16_t smb_word(const smb_block& b, unsigned i);
uint32_t smb_dword(const smb_block& b, unsigned i);  // words i and i+1
// A reader over the words / the bytes of a block.
byte_reader smb_words_reader(const smb_block& b);
byte_reader smb_bytes_reader(const smb_block& b);
// `count` bytes at `offset` from the SMB header; null when they do not lie
// inside the message (count 0 gives a non-null pointer when offset <= len).
const uint8_t* smb_slice(const smb_reply& r, size_t offset, size_t count);

// A reply string at `offset` from the SMB header, at most up to `end`: a
// Unicode string starts at the next even offset. `next` receives the offset
// behind its terminator (or `end`).
std::string smb_pull_string(const smb_reply& r, size_t offset, size_t end, bool unicode,
                            size_t* next);
