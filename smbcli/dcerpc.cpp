#include "smbcli/dcerpc.h"

#include <cstring>

#include "smbcli/charset.h"
#include "smbcli/cli_state.h"
#include "smbcli/fileops.h"
#include "smbcli/request.h"
#include "smbcli/smb_packet.h"
#include "smbcli/trans.h"

const rpc_syntax_id rpc_srvsvc_syntax = {
    {0xc8, 0x4f, 0x32, 0x4b, 0x70, 0x16, 0xd3, 0x01, 0x12, 0x78, 0x5a, 0x47, 0xbf, 0x6e, 0xe1,
     0x88},
    3, 0};
const rpc_syntax_id rpc_ndr_transfer_syntax = {
    {0x04, 0x5d, 0x88, 0x8a, 0xeb, 0x1c, 0xc9, 0x11, 0x9f, 0xe8, 0x08, 0x00, 0x2b, 0x10, 0x48,
     0x60},
    2, 0};

namespace {

constexpr uint8_t PTYPE_REQUEST = 0;
constexpr uint8_t PTYPE_RESPONSE = 2;
constexpr uint8_t PTYPE_FAULT = 3;
constexpr uint8_t PTYPE_BIND = 11;
constexpr uint8_t PTYPE_BIND_ACK = 12;
constexpr uint8_t PFC_FIRST_FRAG = 0x01;
constexpr uint8_t PFC_LAST_FRAG = 0x02;
constexpr size_t RPC_HDR = 16;
constexpr uint16_t TRANSACT_NMPIPE = 0x0026;
// A response larger than this is refused rather than collected.
constexpr size_t RPC_RESPONSE_MAX = 16 * 1024 * 1024;

void put_header(std::vector<uint8_t>& b, uint8_t ptype, uint32_t call_id) {
    out_u8(b, 5);  // version 5.0
    out_u8(b, 0);
    out_u8(b, ptype);
    out_u8(b, PFC_FIRST_FRAG | PFC_LAST_FRAG);
    out_u32(b, 0x00000010);  // little-endian integers, ASCII, IEEE floats
    out_u16(b, 0);           // fragment length, set at the end
    out_u16(b, 0);           // no authentication
    out_u32(b, call_id);
}

void finish_pdu(std::vector<uint8_t>& b) { set_le16(b.data() + 8, static_cast<uint16_t>(b.size())); }

void put_syntax(std::vector<uint8_t>& b, const rpc_syntax_id& s) {
    out_bytes(b, s.uuid, sizeof s.uuid);
    out_u16(b, s.major);
    out_u16(b, s.minor);
}

// A PDU header that we can read: version 5.0, little-endian, its fragment
// length inside `len` and at least `min`.
bool header_ok(const uint8_t* pdu, size_t len, size_t min) {
    if (!pdu || len < RPC_HDR) return false;
    if (pdu[0] != 5 || pdu[1] != 0 || !(pdu[4] & 0x10)) return false;
    const size_t frag = get_le16(pdu + 8);
    return frag >= min && frag <= len;
}

// The pipe as a file of the connected tree.
bool np_open(cli_state* cli, const std::string& name, uint16_t* fnum) {
    smb_out o;
    smb_out_start(o, *cli, SMBntcreateX);
    smb_out_andx_words(o);
    out_u8(o.buf, 0);                       // reserved
    const size_t name_len_at = o.buf.size();
    out_u16(o.buf, 0);                      // name length, set below
    out_u32(o.buf, 0);                      // flags
    out_u32(o.buf, 0);                      // root directory
    out_u32(o.buf, 0x0002019F);             // read and write data, attributes, EAs; read control
    out_u64(o.buf, 0);                      // allocation size
    out_u32(o.buf, 0);                      // attributes
    out_u32(o.buf, 0x00000003);             // share read and write
    out_u32(o.buf, 0x00000001);             // open an existing one
    out_u32(o.buf, 0);                      // create options
    out_u32(o.buf, 0x00000002);             // impersonation
    out_u8(o.buf, 0);                       // security flags
    smb_out_bytes(o);
    const size_t before = o.buf.size();
    if (!smb_out_string(o, name, cli->unicode)) return false;
    size_t wire = o.buf.size() - before;
    if (cli->unicode && (before - 4) % 2) wire -= 1;  // the pad byte
    wire -= cli->unicode ? 2 : 1;                     // the terminator
    set_le16(o.buf.data() + name_len_at, static_cast<uint16_t>(wire));
    smb_reply r;
    if (!cli_request(cli, o, r) || cli_is_error(cli)) return false;
    // AndX words, the oplock level, then the file number.
    if (r.first.wct < 4) return false;
    *fnum = get_le16(r.first.words + 5);
    return true;
}

// Up to `max` bytes from the pipe, appended to `out`.
bool np_read(cli_state* cli, uint16_t fnum, uint16_t max, std::vector<uint8_t>& out) {
    smb_out o;
    smb_out_start(o, *cli, SMBreadX);
    smb_out_andx_words(o);
    out_u16(o.buf, fnum);
    out_u32(o.buf, 0);    // offset
    out_u16(o.buf, max);  // most bytes
    out_u16(o.buf, max);  // least bytes
    out_u32(o.buf, 0);    // time-out
    out_u16(o.buf, 0);    // remaining
    smb_out_bytes(o);
    smb_reply r;
    if (!cli_request(cli, o, r) || cli_is_error(cli)) return false;
    if (r.first.wct < 12) return false;
    const size_t count = smb_word(r.first, 5) | (size_t{smb_word(r.first, 7)} << 16);
    const uint8_t* d = smb_slice(r, smb_word(r.first, 6), count);
    if (!d || count == 0 || count > max) return false;
    out.insert(out.end(), d, d + count);
    return true;
}

// A PDU written to the pipe and what the server answered at once.
bool np_transact(rpc_pipe* p, const std::vector<uint8_t>& pdu, std::vector<uint8_t>& reply) {
    trans_request t;
    t.command = SMBtrans;
    t.name = "\\PIPE\\";
    t.setup = {TRANSACT_NMPIPE, p->fnum};
    t.data = pdu;
    t.max_param = 0;
    t.max_data = p->max_recv_frag;
    std::vector<uint8_t> rparam;
    return cli_send_trans(p->cli, t) && cli_receive_trans(p->cli, SMBtrans, rparam, reply);
}

}  // namespace

std::vector<uint8_t> rpc_bind_pdu(uint32_t call_id, uint16_t max_xmit, uint16_t max_recv,
                                  const rpc_syntax_id& abstract) {
    std::vector<uint8_t> b;
    put_header(b, PTYPE_BIND, call_id);
    out_u16(b, max_xmit);
    out_u16(b, max_recv);
    out_u32(b, 0);  // new association group
    out_u8(b, 1);   // one presentation context
    out_zeros(b, 3);
    out_u16(b, 0);  // its id
    out_u8(b, 1);   // one transfer syntax
    out_u8(b, 0);
    put_syntax(b, abstract);
    put_syntax(b, rpc_ndr_transfer_syntax);
    finish_pdu(b);
    return b;
}

bool rpc_check_bind_ack(const uint8_t* pdu, size_t len, uint32_t call_id, uint16_t* max_xmit,
                        uint16_t* max_recv) {
    if (!header_ok(pdu, len, 26)) return false;
    if (pdu[2] != PTYPE_BIND_ACK || get_le32(pdu + 12) != call_id) return false;
    const size_t frag = get_le16(pdu + 8);
    const size_t addr_len = get_le16(pdu + 24);
    size_t pos = 26 + addr_len;
    pos = (pos + 3) & ~size_t(3);
    // The result list: a count, three reserved bytes, 24 bytes a result.
    if (pos + 4 > frag) return false;
    const unsigned results = pdu[pos];
    pos += 4;
    if (results < 1 || pos + 24 > frag) return false;
    if (get_le16(pdu + pos) != 0) return false;  // the context was not accepted
    if (max_xmit) *max_xmit = get_le16(pdu + 16);
    if (max_recv) *max_recv = get_le16(pdu + 18);
    return true;
}

std::vector<uint8_t> rpc_request_pdu(uint32_t call_id, uint16_t opnum,
                                     const std::vector<uint8_t>& stub) {
    std::vector<uint8_t> b;
    put_header(b, PTYPE_REQUEST, call_id);
    out_u32(b, static_cast<uint32_t>(stub.size()));  // allocation hint
    out_u16(b, 0);                                   // context id
    out_u16(b, opnum);
    out_bytes(b, stub.data(), stub.size());
    finish_pdu(b);
    return b;
}

NTSTATUS rpc_take_response(const uint8_t* stream, size_t len, uint32_t call_id,
                           std::vector<uint8_t>& stub, bool* done, size_t* used) {
    *done = false;
    *used = 0;
    size_t pos = 0;
    while (len - pos >= RPC_HDR) {
        const uint8_t* pdu = stream + pos;
        const size_t frag = get_le16(pdu + 8);
        if (pdu[0] != 5 || pdu[1] != 0 || !(pdu[4] & 0x10) || frag < 24)
            return NT_STATUS_INVALID_NETWORK_RESPONSE;
        if (frag > len - pos) break;  // the rest is still to be read
        if (get_le32(pdu + 12) != call_id) return NT_STATUS_INVALID_NETWORK_RESPONSE;
        if (pdu[2] == PTYPE_FAULT) {
            if (frag < 28) return NT_STATUS_INVALID_NETWORK_RESPONSE;
            NTSTATUS st = get_le32(pdu + 24);
            return st == NT_STATUS_OK ? NT_STATUS_UNSUCCESSFUL : st;
        }
        if (pdu[2] != PTYPE_RESPONSE) return NT_STATUS_INVALID_NETWORK_RESPONSE;
        const size_t auth = get_le16(pdu + 10);
        const size_t trailer = auth ? auth + 8 : 0;
        if (trailer > frag - 24) return NT_STATUS_INVALID_NETWORK_RESPONSE;
        const size_t end = frag - trailer;
        if (stub.size() + (end - 24) > RPC_RESPONSE_MAX) return NT_STATUS_INVALID_NETWORK_RESPONSE;
        stub.insert(stub.end(), pdu + 24, pdu + end);
        pos += frag;
        *used = pos;
        if (pdu[3] & PFC_LAST_FRAG) {
            *done = true;
            break;
        }
    }
    return NT_STATUS_OK;
}

void cli_rpc_pipe_close(rpc_pipe* p) {
    if (!p) return;
    if (p->cli) cli_close(p->cli, p->fnum);  // sends nothing once the link is gone
    delete p;
}

rpc_pipe_handle cli_rpc_pipe_open_noauth(cli_state* cli, const char* pipe_name,
                                         const rpc_syntax_id& syntax) {
    if (!cli || !pipe_name || cli->fd < 0) return nullptr;
    uint16_t fnum = 0;
    if (!np_open(cli, pipe_name, &fnum)) return nullptr;
    rpc_pipe_handle p(new rpc_pipe);
    p->cli = cli;
    p->fnum = fnum;
    p->name = pipe_name;
    const uint32_t id = p->call_id++;
    std::vector<uint8_t> reply;
    if (!np_transact(p.get(), rpc_bind_pdu(id, p->max_xmit_frag, p->max_recv_frag, syntax), reply))
        return nullptr;
    uint16_t xmit = 0, recv = 0;
    if (!rpc_check_bind_ack(reply.data(), reply.size(), id, &xmit, &recv)) return nullptr;
    // Never more than we offered, never so little that a header cannot pass.
    if (xmit >= 64 && xmit < p->max_xmit_frag) p->max_xmit_frag = xmit;
    if (recv >= 64 && recv < p->max_recv_frag) p->max_recv_frag = recv;
    return p;
}

NTSTATUS rpc_call(rpc_pipe* p, uint16_t opnum, const std::vector<uint8_t>& stub,
                  std::vector<uint8_t>& out) {
    out.clear();
    if (!p || !p->cli) return NT_STATUS_INVALID_PARAMETER;
    const uint32_t id = p->call_id++;
    std::vector<uint8_t> pdu = rpc_request_pdu(id, opnum, stub);
    // Our requests are small; one that needs several fragments is not sent.
    if (pdu.size() > p->max_xmit_frag) return NT_STATUS_UNSUCCESSFUL;
    std::vector<uint8_t> stream;
    if (!np_transact(p, pdu, stream)) return NT_STATUS_UNSUCCESSFUL;
    for (;;) {
        bool done = false;
        size_t used = 0;
        NTSTATUS st = rpc_take_response(stream.data(), stream.size(), id, out, &done, &used);
        if (st != NT_STATUS_OK) {
            out.clear();
            return st;
        }
        if (done) return NT_STATUS_OK;
        stream.erase(stream.begin(), stream.begin() + static_cast<long>(used));
        if (!np_read(p->cli, p->fnum, p->max_recv_frag, stream)) {
            out.clear();
            return NT_STATUS_UNSUCCESSFUL;
        }
    }
}
