// Builders and parsers of NetBIOS session frames and SMB1 messages for the
// scripted server and for tests that talk to a server directly. A "frame"
// is always the whole thing on the wire: the 4-byte NetBIOS session header
// and its payload.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rovad_test {

using bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------- NetBIOS

constexpr uint8_t NB_SESSION_MESSAGE = 0x00;
constexpr uint8_t NB_SESSION_REQUEST = 0x81;
constexpr uint8_t NB_POSITIVE_RESPONSE = 0x82;
constexpr uint8_t NB_NEGATIVE_RESPONSE = 0x83;
constexpr uint8_t NB_RETARGET_RESPONSE = 0x84;
constexpr uint8_t NB_KEEPALIVE = 0x85;

// Negative session response error codes.
constexpr uint8_t NB_ERR_NOT_LISTENING_ON_CALLED = 0x80;
constexpr uint8_t NB_ERR_NOT_LISTENING_FOR_CALLING = 0x81;
constexpr uint8_t NB_ERR_CALLED_NOT_PRESENT = 0x82;
constexpr uint8_t NB_ERR_INSUFFICIENT_RESOURCES = 0x83;
constexpr uint8_t NB_ERR_UNSPECIFIED = 0x8F;

bytes nb_frame(uint8_t type, const bytes& payload);
bytes nb_positive_response();
bytes nb_negative_response(uint8_t error = NB_ERR_CALLED_NOT_PRESENT);
// Retarget to a dotted IPv4 address and port.
bytes nb_retarget_response(const std::string& ip, uint16_t port);
bytes nb_keepalive();

// First-level encoding (RFC 1001 14.1) of a name padded with spaces to 15
// characters plus its type byte, as a length-prefixed label (34 bytes,
// no scope).
bytes nb_encode_name(const std::string& name, uint8_t type);
// Decodes one encoded name at `off` (length byte 32, 32 letters, labels of
// the scope up to a zero byte; no compression pointers) into the name
// without its trailing blanks and its type byte. Advances `off`.
bool nb_decode_name(const bytes& frame, size_t& off, std::string* name, uint8_t* type);
bytes nb_session_request(const std::string& called, const std::string& calling,
                         uint8_t called_type = 0x20, uint8_t calling_type = 0x00);

struct nb_session_names {
    std::string called;   // trailing spaces removed
    uint8_t called_type = 0;
    std::string calling;
    uint8_t calling_type = 0;
};
// False when `frame` is no well-formed session request.
bool parse_session_request(const bytes& frame, nb_session_names* out);

// Reads one whole frame (header and payload) from a socket. False on EOF,
// error, time-out (ms; negative: wait forever) or a frame over 1 MiB.
bool read_frame(int fd, bytes* frame, int timeout_ms);
bool write_all(int fd, const bytes& data);

// ---------------------------------------------------------------- SMB1

constexpr uint8_t SMB_COM_CLOSE = 0x04;
constexpr uint8_t SMB_COM_TRANSACTION = 0x25;
constexpr uint8_t SMB_COM_ECHO = 0x2B;
constexpr uint8_t SMB_COM_READ_ANDX = 0x2E;
constexpr uint8_t SMB_COM_TRANSACTION2 = 0x32;
constexpr uint8_t SMB_COM_TREE_DISCONNECT = 0x71;
constexpr uint8_t SMB_COM_NEGOTIATE = 0x72;
constexpr uint8_t SMB_COM_SESSION_SETUP_ANDX = 0x73;
constexpr uint8_t SMB_COM_LOGOFF_ANDX = 0x74;
constexpr uint8_t SMB_COM_TREE_CONNECT_ANDX = 0x75;
constexpr uint8_t SMB_COM_NT_CREATE_ANDX = 0xA2;

constexpr uint16_t FLAGS2_LONG_NAMES = 0x0001;
constexpr uint16_t FLAGS2_EAS = 0x0002;
constexpr uint16_t FLAGS2_SIGNATURES = 0x0004;
constexpr uint16_t FLAGS2_EXTENDED_SECURITY = 0x0800;
constexpr uint16_t FLAGS2_DFS = 0x1000;
constexpr uint16_t FLAGS2_NT_STATUS = 0x4000;
constexpr uint16_t FLAGS2_UNICODE = 0x8000;

constexpr uint32_t CAP_RAW_MODE = 0x00000001;
constexpr uint32_t CAP_MPX_MODE = 0x00000002;
constexpr uint32_t CAP_UNICODE = 0x00000004;
constexpr uint32_t CAP_LARGE_FILES = 0x00000008;
constexpr uint32_t CAP_NT_SMBS = 0x00000010;
constexpr uint32_t CAP_RPC_REMOTE_APIS = 0x00000020;
constexpr uint32_t CAP_STATUS32 = 0x00000040;
constexpr uint32_t CAP_LEVEL2_OPLOCKS = 0x00000080;
constexpr uint32_t CAP_LOCK_AND_READ = 0x00000100;
constexpr uint32_t CAP_NT_FIND = 0x00000200;
constexpr uint32_t CAP_DFS = 0x00001000;
constexpr uint32_t CAP_INFOLEVEL_PASSTHRU = 0x00002000;
constexpr uint32_t CAP_LARGE_READX = 0x00004000;
constexpr uint32_t CAP_LARGE_WRITEX = 0x00008000;
constexpr uint32_t CAP_UNIX = 0x00800000;
constexpr uint32_t CAP_EXTENDED_SECURITY = 0x80000000;
// What a current NT-class server offers without extended security.
constexpr uint32_t CAP_DEFAULT_NT = CAP_UNICODE | CAP_LARGE_FILES | CAP_NT_SMBS | CAP_RPC_REMOTE_APIS |
                                    CAP_STATUS32 | CAP_LEVEL2_OPLOCKS | CAP_NT_FIND |
                                    CAP_LARGE_READX | CAP_LARGE_WRITEX;

constexpr uint8_t SECMODE_USER = 0x01;
constexpr uint8_t SECMODE_ENCRYPT = 0x02;
constexpr uint8_t SECMODE_SIGNATURES_ENABLED = 0x04;
constexpr uint8_t SECMODE_SIGNATURES_REQUIRED = 0x08;

constexpr uint32_t NT_STATUS_OK = 0x00000000;
constexpr uint32_t NT_STATUS_MORE_PROCESSING_REQUIRED = 0xC0000016;
constexpr uint32_t NT_STATUS_ACCESS_DENIED = 0xC0000022;
constexpr uint32_t NT_STATUS_OBJECT_NAME_NOT_FOUND = 0xC0000034;
constexpr uint32_t NT_STATUS_LOGON_FAILURE = 0xC000006D;
constexpr uint32_t NT_STATUS_BAD_NETWORK_NAME = 0xC00000CC;
constexpr uint32_t NT_STATUS_NOT_SUPPORTED = 0xC00000BB;

constexpr uint8_t ERRDOS = 0x01;
constexpr uint8_t ERRSRV = 0x02;
constexpr uint8_t ERRHRD = 0x03;

// Offsets inside a frame: NetBIOS header (4), then the SMB header (32).
constexpr size_t SMB_HDR_OFFSET = 4;
constexpr size_t SMB_HDR_SIZE = 32;

// Parsers; all are safe on short or foreign frames.
bool is_smb(const bytes& frame);        // session message with "\xffSMB" and a full header
int smb_command(const bytes& frame);    // -1 when not SMB
uint32_t smb_status(const bytes& frame);
uint8_t smb_flags(const bytes& frame);
uint16_t smb_flags2(const bytes& frame);
uint16_t smb_tid(const bytes& frame);
uint16_t smb_pid(const bytes& frame);
uint16_t smb_uid(const bytes& frame);
uint16_t smb_mid(const bytes& frame);
// Parameter words and data bytes; empty when the counts run past the frame.
bytes smb_words(const bytes& frame);
bytes smb_data(const bytes& frame);
// The dialect strings of a negotiate request, in order.
std::vector<std::string> negotiate_dialects(const bytes& frame);

struct smb_header {
    uint8_t command = 0;
    uint32_t status = 0;   // NT status, or DOS class (low byte) and code (high word)
    uint8_t flags = 0x98;  // reply, canonical paths, case-insensitive
    uint16_t flags2 = 0;
    uint16_t pid_high = 0;
    uint8_t signature[8] = {};
    uint16_t tid = 0;
    uint16_t pid = 0;
    uint16_t uid = 0;
    uint16_t mid = 0;
};
// Header of a reply to `request`: same command, TID, PID, UID, MID; the
// request's flags2 bits for long names, EAs, extended security, NT status
// and Unicode kept.
smb_header reply_header(const bytes& request);
// A whole frame: header, word count, `words` (its size must be even),
// byte count, `data`.
bytes smb_message(const smb_header& h, const bytes& words, const bytes& data);
bytes smb_request(uint8_t command, const bytes& words, const bytes& data,
                  uint16_t flags2 = FLAGS2_LONG_NAMES | FLAGS2_NT_STATUS, uint16_t mid = 1);
// Cuts a frame to `smb_len` bytes of SMB message (and fixes the NetBIOS
// length): a malformed reply whose counts run past its end.
bytes truncate_smb(const bytes& frame, size_t smb_len);

// Little-endian appenders for building words and data.
void put8(bytes& b, uint8_t v);
void put16(bytes& b, uint16_t v);
void put32(bytes& b, uint32_t v);
void put64(bytes& b, uint64_t v);
void put_ascii(bytes& b, const std::string& s);     // with its zero byte
void put_utf16(bytes& b, const std::string& s);     // ASCII only, with its zero word

bytes negotiate_request(const std::vector<std::string>& dialects,
                        uint16_t flags2 = FLAGS2_LONG_NAMES | FLAGS2_NT_STATUS | FLAGS2_UNICODE);

// NT LM 0.12 negotiate reply.
struct nt1_negotiate {
    int dialect_index = -1;  // -1: the index of "NT LM 0.12" in the request (0xFFFF if absent)
    bool extended_security = false;  // adds CAP_EXTENDED_SECURITY, GUID and blob
    uint8_t security_mode = SECMODE_USER | SECMODE_ENCRYPT;
    uint16_t max_mpx = 50;
    uint16_t max_vcs = 1;
    uint32_t max_buffer = 16644;
    uint32_t max_raw = 65536;
    uint32_t session_key = 0;
    uint32_t capabilities = CAP_DEFAULT_NT;
    uint64_t system_time = 0;  // NT time; 0: now
    int16_t time_zone = 0;     // minutes west of UTC
    bytes challenge = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    std::string domain = "ROVADWG";    // Unicode when CAP_UNICODE is offered
    std::string server = "ROVADSRV";   // omitted when empty
    bytes guid = bytes(16, 0xAB);
    bytes security_blob;               // extended security only
};
bytes negotiate_nt1_reply(const bytes& request, const nt1_negotiate& p = {});

// LAN Manager negotiate reply (13 words).
struct lanman_negotiate {
    int dialect_index = -1;  // -1: the first of "LANMAN2.1", "LM1.2X002", "DOS LM1.2X002",
                             // "LANMAN1.0", "DOS LANMAN2.1", "Samba" in the request
    uint16_t security_mode = SECMODE_USER | SECMODE_ENCRYPT;
    uint16_t max_buffer = 4356;
    uint16_t max_mpx = 50;
    uint16_t max_vcs = 1;
    uint16_t raw_mode = 0x0003;
    uint32_t session_key = 0;
    int64_t server_time = 0;   // Unix seconds (UTC); 0: now
    int16_t time_zone = 0;     // minutes west of UTC
    bytes challenge = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    std::string domain = "ROVADWG";
};
bytes negotiate_lanman_reply(const bytes& request, const lanman_negotiate& p = {});

// Core protocol negotiate reply: one word, the index of
// "PC NETWORK PROGRAM 1.0" (or `dialect_index` when >= 0).
bytes negotiate_core_reply(const bytes& request, int dialect_index = -1);
// "None of the dialects": index 0xFFFF.
bytes negotiate_no_dialect_reply(const bytes& request);
// An NT LM 0.12 reply whose 17 words are cut after 10 bytes.
bytes negotiate_truncated_reply(const bytes& request);

struct session_setup {
    uint32_t status = NT_STATUS_OK;
    uint16_t uid = 100;
    uint16_t action = 0;       // 1: logged in as guest
    bool extended = false;     // 4-word form carrying a security blob
    bytes security_blob;
    std::string native_os = "Unix";
    std::string native_lm = "Samba";
    std::string domain = "ROVADWG";  // not sent in the extended form
};
// Success (and MORE_PROCESSING_REQUIRED) carry words and strings; any
// other status gives an error reply without words.
bytes session_setup_reply(const bytes& request, const session_setup& s = {});

struct tree_connect {
    uint32_t status = NT_STATUS_OK;
    uint16_t tid = 1;
    std::string service = "A:";   // device type text: "A:", "IPC", "LPT1:", ...
    std::string native_fs = "NTFS";
    bool service_only = false;    // data is the service text and its zero only
                                  // (3 bytes for "A:", as old servers send)
    int word_count = 3;           // 3 or 7
    uint16_t optional_support = 0x0001;
};
bytes tree_connect_reply(const bytes& request, const tree_connect& t = {});

// Error replies without words or data.
bytes smb_error_reply(const bytes& request, uint32_t nt_status);
bytes smb_dos_error_reply(const bytes& request, uint8_t error_class, uint16_t error_code);

// A TRANS2 (or TRANS) reply in one part: `params` and `data` at 4-byte
// aligned offsets, no setup words. `status` as in smb_header (NT status,
// or DOS class | code << 16 with `dos`).
bytes trans_reply(const bytes& request, const bytes& params, const bytes& data,
                  uint32_t status = 0, bool dos = false);

// The parts of a primary TRANS2 request that carries everything in one
// message.
struct trans2_request {
    uint16_t setup = 0;  // the subcommand
    uint16_t max_param = 0, max_data = 0;
    uint8_t max_setup = 0;
    bytes params, data;
};
// False when `frame` is no TRANS2 request with a setup word, its counts
// fall short of its totals, or its counts and offsets run past the message.
bool parse_trans2(const bytes& frame, trans2_request* out);

}  // namespace rovad_test
