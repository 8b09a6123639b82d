// One SMB request and its reply: mid assignment, signing, sending, waiting
// for the reply with the same mid, checking it and storing its error in the
// connection. The connection's time-out (timeout_ms) bounds each request as
// a whole, its sending and its reply together, and every wait also ends at
// the connection's operation deadline (cli_deadline_scope, transport.h).
//
// Every failure of the link (send or receive failing, time-out, a frame or
// SMB header that is malformed, a reply whose signature does not verify)
// closes the socket (cli->fd -1, cli->rw_error says why): the connection is
// then "not connected" for good.
//
// A request family lives in one file with its encoder and its decoder, e.g.
//
//     bool cli_dskattr(cli_state* cli, int* bsize, int* total, int* avail) {
//         smb_out o;
//         smb_out_start(o, *cli, SMBdskattr);      // no words, no bytes
//         smb_reply r;
//         if (!cli_request(cli, o, r) || cli_is_error(cli)) return false;
//         if (r.first.wct < 4) return false;       // check what is read
//         *total = smb_word(r.first, 0); ...
//         return true;
//     }
//
// A reply that is well framed but too short for what the decoder reads is
// refused with false and leaves the reply's own status in cli (usually OK,
// which cli_errno maps to EINVAL); only framing faults close the link.
#pragma once

#include <cstdint>

#include "smbcli/smb_packet.h"
#include "smbcli/transport.h"

struct cli_state;

// What a sent request waits for.
struct smb_pending {
    uint16_t mid = 0;
    uint32_t reply_seq = 0;  // signing sequence number of its reply
};

// Finish `o`, give it the next mid (unless o.mid is set: secondaries of a
// transaction reuse their primary's), sign it when signing is on and send
// it. `oneway`: no reply will come (uses up one sequence number only).
// `pending` (may be null) receives what to wait for; the request is then
// outstanding until its reply is received (or cli_forget).
bool cli_send_smb(cli_state* cli, smb_out& o, smb_pending* pending, bool oneway = false);

// As cli_send_smb for a request whose last block ends in `n` data bytes
// that are sent straight from `data` behind the built part (gathered on
// the socket, never copied into the request). A request whose frame would
// pass the transport's limit is refused unsent.
bool cli_send_smb_data(cli_state* cli, smb_out& o, const uint8_t* data, size_t n,
                       smb_pending* pending);

// The data of the READ_ANDX reply to the outstanding request `mid` is
// received straight into dst[0..len): the header first, then the data
// into place. A reply whose data would not fit (or that carries none) is
// received whole into cli->inbuf as any other.
void cli_set_reply_sink(cli_state* cli, uint16_t mid, uint8_t* dst, size_t len);

// Drop `mid` from the outstanding requests with any reply kept for it.
void cli_forget(cli_state* cli, uint16_t mid);

// When a reply awaited from now must have arrived: the connection's
// time-out from now, or the operation deadline when that comes first.
smb_clock::time_point cli_reply_deadline(const cli_state* cli);

// Receive the reply to `p`. Several requests may be outstanding: a reply to
// another of them that arrives first is kept for its own receiver, frames
// for none (and server requests such as oplock breaks) are skipped. Waits
// at most timeout_ms from the call, and not past the operation deadline: a
// caller that receives several replies as one operation bounds them all
// with a cli_deadline_scope. On success cli->inbuf holds the reply, `reply` is a view of it (valid until
// the next receive on cli) and the reply's error is stored in cli (see
// cli_is_error). `more`: further replies to the same request follow (the
// parts of a transaction), so it stays outstanding. False when the link
// failed (the socket is then closed).
bool cli_receive_smb(cli_state* cli, const smb_pending& p, smb_reply& reply, bool more = false);

// Receive the next reply to any outstanding request, a kept one first, by
// `deadline`; it is no longer outstanding afterwards. As cli_receive_smb
// otherwise; reply.hdr.mid names the request. When its READ_ANDX data went
// to the request's sink, cli->inbuf_placed counts it and inbuf ends at the
// data offset (its ByteCount covering only the pad bytes there).
bool cli_receive_next(cli_state* cli, smb_clock::time_point deadline, smb_reply& reply);

// cli_receive_smb for a reply to `command`: a reply for another command is
// malformed and closes the link.
bool cli_receive_reply(cli_state* cli, const smb_pending& p, uint8_t command, smb_reply& reply,
                       bool more = false);

// Send and receive, both within one time-out of the connection. True when a
// reply arrived, whatever its status: the
// caller tests cli_is_error(cli). A reply for another command than the one
// sent is malformed and closes the link.
bool cli_request(cli_state* cli, smb_out& o, smb_reply& reply);

// Store the error of a reply header in cli (NT status when it carries
// 32-bit statuses, else the DOS class and code and their NT status).
void cli_store_reply_error(cli_state* cli, const smb_hdr& h);
