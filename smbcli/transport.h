// TCP transport of SMB: connecting with a time-out and NetBIOS session
// framing (RFC 1002 session messages; the same 4-byte header on port 445).
#pragma once

#include <netinet/in.h>
#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "smbcli/cli_state.h"

// NetBIOS session packet types.
inline constexpr uint8_t NBT_SESSION_MESSAGE = 0x00;
inline constexpr uint8_t NBT_SESSION_REQUEST = 0x81;
inline constexpr uint8_t NBT_POSITIVE_RESPONSE = 0x82;
inline constexpr uint8_t NBT_NEGATIVE_RESPONSE = 0x83;
inline constexpr uint8_t NBT_RETARGET_RESPONSE = 0x84;
inline constexpr uint8_t NBT_KEEPALIVE = 0x85;

// The longest frame accepted: the 17-bit length of a NetBIOS session
// message. Longer announced lengths are malformed frames.
inline constexpr size_t SMB_MAX_FRAME = 0x1FFFF;

// Write the 4-byte frame header: type, then the length in 17 bits (the
// caller keeps it within SMB_MAX_FRAME).
inline void nbt_put_header(uint8_t* h, uint8_t type, size_t len) {
    h[0] = type;
    h[1] = static_cast<uint8_t>((len >> 16) & 0x01);
    h[2] = static_cast<uint8_t>(len >> 8);
    h[3] = static_cast<uint8_t>(len);
}

inline smb_clock::time_point deadline_after(unsigned ms) {
    return smb_clock::now() + std::chrono::milliseconds(ms);
}

// ---- Deadlines ----
//
// Every wait on a connection has its own time-out (timeout_ms for a send or
// a receive, connect_timeout_ms for a TCP connect) and ends at the latest at
// the connection's operation deadline, cli->op_deadline. An operation made of
// several waits (a request and its reply, a transaction with all its parts,
// a whole connect) sets that deadline for its length, so that a peer that
// answers every single wait just in time (a byte, a keep-alive, a reply part
// at a time) cannot hold the caller past it:
//
//     cli_deadline_scope whole(cli, cli->timeout_ms);  // this request, all of it
//     cli_send_smb(...);                               // each wait ends by then
//     cli_receive_smb(...);
//
// Scopes nest and only ever shorten the deadline in force; each gives the
// previous one back at its end. A wait whose deadline has passed fails as a
// time-out at once, which closes the link like any other time-out.
class cli_deadline_scope {
public:
    cli_deadline_scope(cli_state* cli, smb_clock::time_point until);
    cli_deadline_scope(cli_state* cli, unsigned ms) : cli_deadline_scope(cli, deadline_after(ms)) {}
    ~cli_deadline_scope();
    cli_deadline_scope(const cli_deadline_scope&) = delete;
    cli_deadline_scope& operator=(const cli_deadline_scope&) = delete;

private:
    cli_state* cli_;
    smb_clock::time_point saved_;
};

// The end of one wait of at most `ms` on cli: `ms` from now, or the
// operation deadline when that comes first.
smb_clock::time_point cli_wait_deadline(const cli_state* cli, unsigned ms);
// The same as a number of milliseconds from now (0 once it has passed).
unsigned cli_wait_ms(const cli_state* cli, unsigned ms);

// TCP connect to ip:port within timeout_ms (0: no time left, fails at once
// with ETIMEDOUT); the socket (blocking, close on exec, TCP_NODELAY) or -1
// with errno set.
int open_socket_out(const struct in_addr& ip, uint16_t port, unsigned timeout_ms);

enum class nbt_result { ok, timeout, eof, error, bad_frame };

// Read exactly n bytes before the deadline.
nbt_result read_exact(int fd, uint8_t* p, size_t n, smb_clock::time_point deadline);
// Read one frame header: its type and payload length. Keep-alive frames are
// skipped; a length above max_len is a bad frame.
nbt_result nbt_read_header(int fd, smb_clock::time_point deadline, size_t max_len, uint8_t& type,
                           size_t& len);
// Read one frame: its type and payload. Keep-alive frames are skipped. A
// length above max_len is a bad frame (nothing more is read).
nbt_result nbt_read_frame(int fd, smb_clock::time_point deadline, size_t max_len, uint8_t& type,
                          std::vector<uint8_t>& payload);

// Close the connection's socket and record why (an smb_rw_error).
void cli_close_link(cli_state* cli, int why);
// Send a whole frame (header included) within the connection's time-out;
// a failure closes the socket.
bool cli_transport_send(cli_state* cli, const uint8_t* frame, size_t len);
// Read one frame of at most max_len bytes (keep-alives skipped); any
// failure closes the socket and records why.
bool cli_transport_read_frame(cli_state* cli, smb_clock::time_point deadline, size_t max_len,
                              uint8_t& type, std::vector<uint8_t>& payload);
// Send the pieces of one frame in order, with as few system calls as the
// socket allows (the data need not be gathered into one buffer first); a
// failure closes the socket.
bool cli_transport_sendv(cli_state* cli, const struct iovec* iov, size_t n);
// Read the header of the next session message (keep-alives skipped) and
// give its payload length; any failure, also a frame of another type or
// one longer than SMB_MAX_FRAME, closes the socket.
bool cli_transport_read_header(cli_state* cli, smb_clock::time_point deadline, size_t& len);
// Read exactly n bytes of the current frame; a failure closes the socket.
bool cli_transport_read_exact(cli_state* cli, smb_clock::time_point deadline, uint8_t* p,
                              size_t n);
