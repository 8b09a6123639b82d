// NetBIOS name service packets (name query request and response).
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "smbcli/cli_state.h"

// Append the encoded form of a NetBIOS name: the 15 name bytes padded with
// spaces (with zero bytes for the wildcard "*"), the type byte, in the
// first-level encoding (each half byte + 'A', 32 bytes behind a length
// byte of 32), then the scope's labels and a zero byte. False, with `out`
// unchanged, when the scope does not form valid labels (a label empty or
// over 63 bytes, or the whole name over 255 bytes).
bool nmb_encode_name(const nmb_name& n, std::vector<uint8_t>& out);

// Decode the name at `off` of a packet. Compression pointers are followed
// (a bounded number of times). On success *n holds the 15 name bytes with
// the trailing padding removed, the type and the scope, and *next the
// offset just behind the name where it started. Every length is checked;
// false for anything malformed.
bool nmb_decode_name(const uint8_t* pkt, size_t len, size_t off, nmb_name* n, size_t* next);

// A name query request (opcode query, question type NB, class IN), with the
// broadcast flag when `broadcast` and recursion desired set.
std::vector<uint8_t> nmb_name_query_packet(uint16_t trn_id, const nmb_name& n, bool broadcast);

// The most addresses a name query collects: a responder that floods us with
// distinct addresses must not make the list (and its duplicate check) grow
// without bound.
inline constexpr size_t NMB_MAX_ADDRESSES = 64;

enum class nmb_reply {
    positive,   // the reply gave addresses (added unless already there)
    negative,   // an answer to our query that says the name is not there
    not_ours,   // another transaction, not a response, or another name
    malformed,  // cut short, bad lengths, bad name
};

// Check a datagram against the query (trn_id, name) and add the addresses of
// a positive name query response to `addrs` (0.0.0.0 and 255.255.255.255
// are skipped; duplicates are not added; `addrs` never grows beyond
// NMB_MAX_ADDRESSES).
nmb_reply nmb_parse_name_query_reply(const uint8_t* pkt, size_t len, uint16_t trn_id,
                                     const nmb_name& asked, std::vector<struct in_addr>& addrs);
