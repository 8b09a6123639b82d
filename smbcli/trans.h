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

#include <cstdint>
#include <string>
#include <vector>

struct cli_state;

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
