// SMB_COM_TRANSACTION (named pipes, RAP) and SMB_COM_TRANSACTION2 (file
// system calls): the request with as many secondary requests as its
// parameters and data need, and the reply reassembled from all its parts
// by parameter/data displacement.
//
//     trans_request t;
//     t.command = SMBtrans2;
//     t.setup = {TRANSACT2_FINDFIRST};
//     t.param = ...; t.max_param = 10; t.max_data = cli->max_xmit;
//     if (!cli_send_trans(cli, t)) ...;
//     std::vector<uint8_t> rparam, rdata;
//     if (!cli_receive_trans(cli, SMBtrans2, rparam, rdata)) ...;  // cli_is_error etc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct cli_state;

// TRANS2 subcommands: the setup word of a request.
inline constexpr uint16_t TRANSACT2_FINDFIRST = 0x0001;
inline constexpr uint16_t TRANSACT2_FINDNEXT = 0x0002;
inline constexpr uint16_t TRANSACT2_QPATHINFO = 0x0005;
inline constexpr uint16_t TRANSACT2_SETPATHINFO = 0x0006;
inline constexpr uint16_t TRANSACT2_QFILEINFO = 0x0007;
inline constexpr uint16_t TRANSACT2_SETFILEINFO = 0x0008;

struct trans_request {
    uint8_t command = 0;           // SMBtrans (0x25) or SMBtrans2 (0x32)
    std::string name;              // SMBtrans only, e.g. "\\PIPE\\LANMAN"
    uint16_t flags = 0;
    uint32_t timeout = 0;
    std::vector<uint16_t> setup;
    std::vector<uint8_t> param;
    std::vector<uint8_t> data;
    uint16_t max_param = 0;
    uint16_t max_data = 0;
    uint8_t max_setup = 0;
};

// Send the primary request and, when it does not hold everything, wait for
// the server's interim reply and send the secondaries. The reply is then
// collected with cli_receive_trans. False when sending failed, the interim
// reply is an error (kept in cli), or the request cannot be framed.
bool cli_send_trans(cli_state* cli, const trans_request& t);

// Collect the reply of the last cli_send_trans, by the deadline that the
// send set: the connection's time-out from the send on covers the whole
// transaction, every part of its reply included. All parts, each checked
// (offsets and counts inside its message, displacement + count inside the
// totals, totals never growing, every part bringing bytes), reassembled
// into `param` and `data` (cut to the final totals). False, with both
// empty, when the link failed, a reply is malformed (the socket is then
// closed), or the reply is an error: an NT status of error severity, a DOS
// error other than ERRDOS/ERRmoredata, or STATUS_NO_MORE_FILES; the error
// stays in cli for cli_is_error and friends.
bool cli_receive_trans(cli_state* cli, uint8_t command, std::vector<uint8_t>& param,
                       std::vector<uint8_t>& data);

// What cli_receive_trans does with the messages of one reply, for one
// message at a time; exposed so that hostile parts can be tested directly.
struct trans_reassembly {
    uint32_t total_param = 0, total_data = 0;
    uint32_t got_param = 0, got_data = 0;
    bool started = false;
    std::vector<uint8_t> param, data;
    std::vector<uint16_t> setup;  // setup words of the first part
};
// Add one reply message (SMB header first). False when it is malformed.
bool trans_add_part(trans_reassembly& t, const uint8_t* smb, size_t len);
// All announced bytes arrived.
bool trans_complete(const trans_reassembly& t);

// ---- TRANS2 requests of one setup word ----

// The data count a request may ask for: the server's buffer size, at most
// what the 16-bit field holds.
uint16_t trans2_max_data(const cli_state* cli);

// The parameters of a request on a path: the information level, 4 reserved
// bytes, then the path in the connection's encoding with its terminator,
// appended to `param`. False (param unchanged) when the path does not
// convert or its encoding takes more than `max_path` bytes.
bool trans2_path_param(const cli_state* cli, uint16_t level, std::string_view path,
                       size_t max_path, std::vector<uint8_t>& param);

// Send a TRANS2 request with the setup word `sub` and collect its reply's
// data block in `rdata` (the reply's parameters are not wanted). False as
// cli_send_trans or cli_receive_trans.
bool cli_trans2(cli_state* cli, uint16_t sub, std::vector<uint8_t> param,
                std::vector<uint8_t> data, uint16_t max_param, uint16_t max_data,
                std::vector<uint8_t>& rdata);
