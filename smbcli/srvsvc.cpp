/*
 * Lists a server's shares through one remote call, with the NDR encoding and decoding done by
 * hand. rpccli_srvsvc_net_share_enum builds the request stub, passes it to rpc_call and decodes
 * the answer into talloc memory. Decoding relies on ndr_reader, whose `ok` flag stays false after
 * the first short read, so several values can be read before one test. The resume handle goes out
 * with the request and comes back updated, which lets a caller continue a listing.
 */
#include "smbcli/srvsvc.h"

#include "smbcli/charset.h"
#include "smbcli/cli_state.h"
#include "smbcli/smb_packet.h"

namespace {

// Alignment counts from the start of `b`, so `b` must hold the stub from its first byte. A size of
// 10 grows to 12.
void align4(std::vector<uint8_t>& b) {
    while (b.size() % 4) b.push_back(0);
}

// A conformant varying UTF-16 string with its terminator.
bool put_ndr_string(std::vector<uint8_t>& b, const std::string& s) {
    // Converting into a separate buffer leaves `b` untouched on failure. Both counts are in 16-bit
    // units and include the terminator: "\\ab" gives 5 units, so 12 bytes of counts, 10 of text
    // and 2 of padding.
    std::vector<uint8_t> w;
    if (!try_push_wire_string(w, s, true, true)) return false;
    const uint32_t n = static_cast<uint32_t>(w.size() / 2);
    out_u32(b, n);
    out_u32(b, 0);
    out_u32(b, n);
    out_bytes(b, w.data(), w.size());
    align4(b);
    return true;
}

// Keeps `pos` at or below `len`, even after a failure, so `len - pos` cannot wrap around. Once
// `ok` is false, u32 returns 0 and string returns empty text.
struct ndr_reader {
    const uint8_t* p;
    size_t len;
    size_t pos = 0;
    bool ok = true;

    void align(size_t n) {
        // Rounds up to a multiple of `n`: with n = 4, position 10 becomes 12 and 12 stays.
        size_t next = (pos + n - 1) / n * n;
        if (next > len) ok = false;
        pos = next > len ? len : next;
    }
    uint32_t u32() {
        align(4);
        if (!ok || len - pos < 4) {
            ok = false;
            return 0;
        }
        uint32_t v = get_le32(p + pos);
        pos += 4;
        return v;
    }
    // A conformant varying UTF-16 string, converted to UTF-8.
    std::string string() {
        uint32_t max = u32(), offset = u32(), actual = u32();
        // Subtracting and dividing keep these tests from overflowing, which `offset + actual` or
        // `actual * 2` could do in 32 bits. No padding is skipped after the text, because the next
        // u32 aligns itself.
        if (!ok || offset > max || actual > max - offset || actual > (len - pos) / 2) {
            ok = false;
            return std::string();
        }
        std::string s = pull_wire_string(p + pos, size_t{actual} * 2, true, nullptr);
        pos += size_t{actual} * 2;
        return s;
    }
};

// Null means the allocation failed. The copy ends early at an embedded NUL.
const char* talloc_text(TALLOC_CTX* ctx, const std::string& s) {
    return talloc_strndup(ctx, s.data(), s.size());
}

}  // namespace

// `ptr_hnd` is 1 just when the handle is nonzero; a null `h` is ignored.
void init_enum_hnd(enum_hnd* h, uint32_t handle) {
    if (!h) return;
    h->ptr_hnd = handle ? 1 : 0;
    h->handle = handle;
}

std::vector<uint8_t> srvsvc_share_enum_all_request(const std::string& unc,
                                                   uint32_t preferred_len, uint32_t resume) {
    std::vector<uint8_t> b;
    // A pointer goes on the wire as a nonzero marker, with 0 for null, and what it points to
    // follows.
    out_u32(b, 0x00020000);  // the server name is there
    if (!put_ndr_string(b, unc)) return {};
    out_u32(b, 1);           // level
    out_u32(b, 1);           // the union's arm
    out_u32(b, 0x00020004);  // the level-1 container is there
    out_u32(b, 0);           // ... with no entries
    out_u32(b, 0);           // ... and no array
    out_u32(b, preferred_len);
    out_u32(b, 0x00020008);  // the resume handle is there
    out_u32(b, resume);
    return b;
}

// Use `ctr` only after a true return, since it may be filled before the trailing words fail.
// Memory taken on a failed path stays with `mem_ctx`. A null container is valid and gives zero
// shares, with the reason left to `werror`.
bool srvsvc_decode_share_enum_all(TALLOC_CTX* mem_ctx, const uint8_t* stub, size_t len,
                                  srv_share_ctr_1* ctr, uint32_t* werror, uint32_t* resume) {
    if (!ctr || !stub) return false;
    *ctr = srv_share_ctr_1{};
    ndr_reader r{stub, len};
    const uint32_t level = r.u32();
    const uint32_t arm = r.u32();
    if (!r.ok || level != 1 || arm != 1) return false;
    if (r.u32() != 0) {  // the container
        const uint32_t count = r.u32();
        const uint32_t array = r.u32();
        if (!r.ok) return false;
        if (array != 0) {
            const uint32_t max = r.u32();
            // Every entry takes 12 bytes here: a count beyond the stub lies.
            if (!r.ok || count > max || count > (len - r.pos) / 12) return false;
            std::vector<uint32_t> name_ptr(count), comment_ptr(count), type(count);
            // NDR puts the fixed parts of all entries first and their strings afterwards, hence
            // two passes. The markers saved here tell the second pass which strings are present; a
            // null one becomes empty text and consumes nothing.
            for (uint32_t i = 0; i < count; ++i) {
                name_ptr[i] = r.u32();
                type[i] = r.u32();
                comment_ptr[i] = r.u32();
            }
            if (!r.ok) return false;
            srv_share_info_1* info = count ? talloc_array(mem_ctx, srv_share_info_1, count) : nullptr;
            if (count && !info) return false;
            for (uint32_t i = 0; i < count; ++i) {
                std::string name = name_ptr[i] ? r.string() : std::string();
                std::string comment = comment_ptr[i] ? r.string() : std::string();
                if (!r.ok) return false;
                info[i].name = talloc_text(mem_ctx, name);
                info[i].comment = talloc_text(mem_ctx, comment);
                info[i].type = type[i];
                if (!info[i].name || !info[i].comment) return false;
            }
            ctr->count = count;
            ctr->info = info;
        } else if (count != 0) {
            return false;
        }
    }
    // Read only to move past it, as the resume pointer comes next.
    r.u32();  // total entries
    uint32_t handle = 0;
    if (r.u32() != 0) handle = r.u32();
    const uint32_t status = r.u32();
    if (!r.ok) return false;
    if (werror) *werror = status;
    if (resume) *resume = handle;
    return true;
}

// A null `hnd` starts from handle 0 and drops the returned one. If the call itself fails, `ctr`
// and `hnd` stay as they were.
NTSTATUS rpccli_srvsvc_net_share_enum(rpc_pipe* p, TALLOC_CTX* mem_ctx, uint32_t level,
                                      srv_share_ctr_1* ctr, uint32_t preferred_len,
                                      enum_hnd* hnd) {
    if (!p || !p->cli || !ctr || level != 1) return NT_STATUS_INVALID_PARAMETER;
    std::vector<uint8_t> stub = srvsvc_share_enum_all_request(
        "\\\\" + p->cli->desthost, preferred_len, hnd ? hnd->handle : 0);
    if (stub.empty()) return NT_STATUS_INVALID_PARAMETER;
    std::vector<uint8_t> out;
    NTSTATUS st = rpc_call(p, SRVSVC_NETSHAREENUMALL, stub, out);
    if (st != NT_STATUS_OK) return st;
    uint32_t werror = 0, resume = 0;
    if (!srvsvc_decode_share_enum_all(mem_ctx, out.data(), out.size(), ctr, &werror, &resume))
        return NT_STATUS_INVALID_NETWORK_RESPONSE;
    // Stored before the status word is judged, so even with NT_STATUS_UNSUCCESSFUL the caller has
    // the decoded shares and the new handle.
    if (hnd) init_enum_hnd(hnd, resume);
    return werror == 0 ? NT_STATUS_OK : NT_STATUS_UNSUCCESSFUL;
}
