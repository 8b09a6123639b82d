// One SMB1 client connection: socket, negotiated protocol, login, tree and
// the error of the last reply. Owned by one thread at a time.
//
// Ports: cli_connect tries the ports of the process default in order, the
// first that accepts wins. The default is "445 139": 445 speaks SMB directly
// over TCP, 139 first makes a NetBIOS session request. The environment
// variable SMBCLI_PORTS replaces the list (read once per process): ports
// separated by blanks or commas, each optionally followed by ":nbt" (makes
// a NetBIOS session request first) or ":direct" (does not); without a
// suffix only port 139 is of the NetBIOS kind. Example:
//     SMBCLI_PORTS="10445 10139:nbt"
// A connection may carry its own list in cli_state::ports (tests do).
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "smbcli/nterr.h"

// Negotiated dialect, oldest first.
enum protocol_level : int {
    PROTOCOL_NONE = 0,
    PROTOCOL_CORE,      // "PC NETWORK PROGRAM 1.0"
    PROTOCOL_COREPLUS,
    PROTOCOL_LANMAN1,
    PROTOCOL_LANMAN2,
    PROTOCOL_NT1,       // "NT LM 0.12"
};

// A NetBIOS name record: upper case, at most 15 characters, a type and the
// scope (always empty here).
struct nmb_name {
    char name[16] = {};
    uint8_t name_type = 0;
    std::string scope;
};
void make_nmb_name(nmb_name* n, const char* name, int type);

struct smb_signing_state;  // smbcli/signing.h

// One port that cli_connect tries.
struct smbcli_port {
    uint16_t port = 0;
    bool nbt = false;  // NetBIOS session request before SMB (the 139 kind)
};
// Parse a port list in the form of SMBCLI_PORTS. False (and `out` empty)
// when the text holds no valid port or anything malformed.
bool smbcli_parse_ports(const char* text, std::vector<smbcli_port>& out);
// The process default: SMBCLI_PORTS when it parses, else 445 and 139:nbt.
const std::vector<smbcli_port>& smbcli_default_ports();

// Why the link failed (set when the library closed the socket).
enum smb_rw_error : int {
    SMB_RW_OK = 0,
    SMB_RW_TIMEOUT,      // no reply within timeout_ms, or the operation's deadline passed
    SMB_RW_EOF,          // the server closed the connection
    SMB_RW_READ_ERROR,   // recv failed
    SMB_RW_WRITE_ERROR,  // send failed
    SMB_RW_BAD_FRAME,    // malformed NetBIOS frame or SMB header, or a frame too long
    SMB_RW_BAD_SIG,      // a reply's signature did not verify
};

// The clock of every time-out and deadline of the library.
using smb_clock = std::chrono::steady_clock;

// A request sent whose reply has not been taken yet. Several may be
// outstanding at once (request.h): a reply for one of them that arrives while
// another is awaited is kept here until its own receiver asks for it.
struct smb_kept_reply {
    std::vector<uint8_t> msg;  // the SMB message (for placed data: up to the data)
    size_t placed = 0;         // READ_ANDX data bytes written to the sink
};
struct cli_outstanding {
    uint16_t mid = 0;
    uint32_t reply_seq = 0;    // signing sequence number of its reply
    uint8_t* sink = nullptr;   // READ_ANDX data of the reply goes straight here
    size_t sink_len = 0;
    std::deque<smb_kept_reply> kept;
};

struct cli_state {
    cli_state();
    ~cli_state();
    cli_state(const cli_state&) = delete;
    cli_state& operator=(const cli_state&) = delete;

    // Transport.
    int fd = -1;                     // -1: no socket (before connect, after a failure)
    int port = 0;                    // 445 or 139 once connected
    std::string desthost;            // host text given to cli_connect (<= 255)
    struct in_addr dest_ip {};
    unsigned timeout_ms = 20000;     // per request: the request and its whole reply
    unsigned connect_timeout_ms = 10000;  // per TCP connect attempt
    // The deadline of the operation in progress (a request, a transaction,
    // a whole connect): no send, receive or TCP connect on this connection
    // waits past it, whatever its own time-out. Set through
    // cli_deadline_scope (transport.h); max() when no operation bounds it.
    smb_clock::time_point op_deadline = smb_clock::time_point::max();
    std::vector<smbcli_port> ports;  // empty: smbcli_default_ports()
    bool nbt = false;                // the connected port makes NetBIOS session requests
    int rw_error = SMB_RW_OK;        // why fd was closed

    // Negotiation.
    int protocol = PROTOCOL_NONE;
    uint16_t sec_mode = 0;
    uint32_t capabilities = 0x1044;  // the server's own after an NT dialect
    uint32_t max_xmit = 0;
    uint16_t max_mux = 0;
    int serverzone = 0;              // seconds west of UTC
    uint32_t sesskey = 0;
    std::vector<uint8_t> secblob;    // challenge, or the SPNEGO hint with extended security
    std::vector<uint8_t> server_guid;
    std::string server_domain;       // from the old-style negotiation reply
    std::vector<uint8_t> challenge;  // 8-byte challenge of a non-extended negotiation
    bool use_spnego = false;         // extended security negotiated
    bool offer_spnego = true;        // ask for extended security in the negotiation
    bool unicode = false;            // CAP_UNICODE negotiated

    // Session.
    uint16_t vuid = 0;
    uint16_t pid = 0;
    uint16_t mid = 0;
    bool use_kerberos = false;
    bool fallback_after_kerberos = false;
    std::string user_name;
    std::string domain;
    std::vector<uint8_t> session_key;
    std::unique_ptr<smb_signing_state> signing;  // never null after cli_initialise
    bool guest = false;              // the server logged us in as guest
    std::string server_os, server_type;

    // Tree.
    uint16_t tid = 0xFFFF;
    std::string share;
    std::string dev;                 // device type text of the tree-connect reply
    bool dfsroot = false;
    bool win95 = false;              // old server: NT dialect and a 3-byte tcon reply

    // Error of the last reply.
    NTSTATUS status = NT_STATUS_OK;  // as NT status (DOS errors translated)
    uint8_t eclass = 0;              // DOS class/code when the reply used them
    uint16_t ecode = 0;
    bool last_was_dos = false;
    int rap_error = 0;

    // Reply buffer of the last request: the SMB message without the
    // 4-byte NetBIOS header.
    std::vector<uint8_t> inbuf;
    // Data bytes of the last reply that went to its sink instead of inbuf.
    size_t inbuf_placed = 0;

    // Requests in flight (cleared when the link is closed).
    std::vector<cli_outstanding> outstanding;

    // The transaction whose reply cli_receive_trans collects, and the
    // deadline of the whole transaction (set when it was sent).
    uint16_t trans_mid = 0;
    uint32_t trans_reply_seq = 0;
    smb_clock::time_point trans_deadline = smb_clock::time_point::max();
};

struct cli_state_deleter {
    void operator()(cli_state* cli) const;
};
using cli_handle = std::unique_ptr<cli_state, cli_state_deleter>;

// Allocate a connection with no socket; null when memory is short.
cli_handle cli_initialise();
// Tree disconnect when a tree is connected, close the socket, free.
void cli_shutdown(cli_state* cli);

// TCP connect to host (port 445, then 139). With *ip 0.0.0.0 the host text
// is resolved and *ip filled. NT_STATUS_BAD_NETWORK_NAME (0xC00000CC) when
// the name did not resolve.
NTSTATUS cli_connect(cli_state* cli, const char* host, struct in_addr* ip);
bool cli_session_request(cli_state* cli, const nmb_name* calling, const nmb_name* called);
bool cli_negprot(cli_state* cli);
NTSTATUS cli_session_setup(cli_state* cli, const char* user, const char* pass, int passlen,
                           const char* ntpass, int ntpasslen, const char* workgroup);
bool cli_send_tconX(cli_state* cli, const char* share, const char* dev, const char* pass,
                    int passlen);
bool cli_tdis(cli_state* cli);

// Errors of the last reply (or of the failed link: fd -1 and rw_error set).
bool cli_is_error(const cli_state* cli);
// The error came in the DOS form (no 32-bit status), or the link failed.
bool cli_is_dos_error(const cli_state* cli);
// DOS class and code of the last error (ERRHRD/ERRgeneral for a failed link,
// 0/0 for an NT status reply).
void cli_dos_error(const cli_state* cli, uint8_t* eclass, uint16_t* ecode);
NTSTATUS cli_nt_error(const cli_state* cli);
int cli_errno(const cli_state* cli);            // errno by condition, EINVAL by default
std::string cli_errstr(const cli_state* cli);   // text of the last error
