/*
 * Turns a request from a pipe client into a call on the SMB operations and an OS/2 error code in
 * the response. dispatch_request checks the header, restores a connection marked as lost, then
 * hands a request_context to serve, which picks a handler by request code. Handlers that work on
 * the lent block check the header's lengths first, map the area second and call the operation
 * last. The session carries the connection, the last good connection parameters and the reconnect
 * flag from one request to the next. The return value tells the calling thread whether to answer,
 * while the response's rc tells the client how the operation went.
 */
#include "daemon/dispatch.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "daemon/errno_map.h"
#include "daemon/filelist.h"
#include "daemon/log.h"
#include "daemon/operations.h"

// The client's block is hostile memory: it may change while a request runs.
// Every length, offset and text taken from it is read once into a local
// here, checked there and used only from there. Records handed to the SMB
// operations stay in place (they are results the client reads back).

namespace {

// The path field is 261 bytes long and starts at offset 1544, so the parameter part has to reach
// 1544 + 261 = 1805 bytes before the path may be read.
constexpr int32_t LIST_PARAM_MIN = LIST_PATH_OFFSET + CCHMAXPATH;  // 1805
// add_dir_entry relies on this bound: one entry must fit an emptied buffer, or it is dropped. If
// remote_fileinfo grows beyond 570 bytes, this has to grow with it.
constexpr int32_t LIST_BUFFER_MIN = 570;

struct path_copy {
    char text[CCHMAXPATH];
};

// A path field of the block: its bytes up to the first zero, at most 260.
path_copy copy_path(const uint8_t* field) {
    // The copy takes 260 bytes even when the text is shorter, so the caller must have checked that
    // the whole field lies in the block. The zero added behind them ends a text that the client
    // left unterminated.
    path_copy p;
    std::memcpy(p.text, field, CCHMAXPATH - 1);
    p.text[CCHMAXPATH - 1] = '\0';
    return p;
}

// A minimum past 2^31 - 1 (one taken from the block) shows as that in the
// log: no 32-bit length reaches it.
bool enough(int32_t have, int64_t need) {
    // The comparison runs in 64 bits because serve_set_eas adds an unsigned length from the block
    // to an offset. In 32 bits such a sum could wrap to a small number and pass.
    if (have >= need) return true;
    log_printf(0, "Not enough data in request %d of %d\n", static_cast<int>(have),
               static_cast<int>(need > INT32_MAX ? int64_t{INT32_MAX} : need));
    return false;
}

// The request's area param..param+len as the daemon sees it, or empty
// (logged) when it does not lie wholly inside one block the client lent.
os2_area request_area(HPIPE hpipe, const pipe_request& rq) {
    os2_area area = pipe_ops.shared_area(hpipe, rq.param, static_cast<ULONG>(rq.len));
    // A block shorter than len is refused as well, so a handler that gets an area may use len
    // bytes of it. The parameter part is then covered too, since dispatch_request has required
    // paramlen <= len.
    if (!area || area.size < static_cast<uint32_t>(rq.len)) {
        log_printf(0, "Area %x len %d outside shared memory\n", rq.param, static_cast<int>(rq.len));
        return {};
    }
    return area;
}

// State of one request on its way through the handlers. `result` and rsp->rc are separate: a
// failed open sets rc and leaves `result` at DISPATCH_RESPOND, so the client still gets its
// answer.
struct request_context {
    HPIPE hpipe;
    client_session* session;
    // Refers to the header copy local to dispatch_request, so a context must not outlive that
    // call.
    const pipe_request& rq;
    pipe_response* rsp;
    int result = DISPATCH_RESPOND;

    // Fetched from the session at the time of use, because connect and disconnect receive the
    // address of the owning pointer and can change what it holds.
    cli_state* cli() const { return session->cli.get(); }
    void set_errno(int value) { rsp->rc = errno_to_os2_error(value); }
};

// A minimum of the request: false, logged and answered 87, when `have`
// falls short of `need`.
bool meets(request_context& c, int32_t have, int64_t need) {
    if (enough(have, need)) return true;
    c.rsp->rc = ERROR_INVALID_PARAMETER;
    return false;
}

// The request's area, or empty and answered 87.
os2_area take_area(request_context& c) {
    os2_area area = request_area(c.hpipe, c.rq);
    if (!area) c.rsp->rc = ERROR_INVALID_PARAMETER;
    return area;
}

void serve_connect(request_context& c, uint8_t* data) {
    connection_params params;
    std::memcpy(&params, data, sizeof params);
    // connect gets `params` by address and may fill in the master fields. This second copy shows
    // afterwards whether it did.
    const connection_params sent = params;
    int r = smb_ops.connect(&params, &c.session->cli, kerberos_enabled);
    // A resolved master browser goes back to the client's record.
    if (std::memcmp(params.master, sent.master, sizeof params.master) != 0 ||
        params.mastertype != sent.mastertype) {
        // The two master fields are written singly, which leaves the rest of the client's record
        // as it was. This comes before the test of r, so a resolved master reaches the client even
        // when the connect failed.
        std::memcpy(data + offsetof(connection_params, master), params.master,
                    sizeof params.master);
        store_le<int32_t>(data + offsetof(connection_params, mastertype), params.mastertype);
    }
    if (r != 0) {
        c.rsp->rc = ERROR_ACCESS_DENIED;
        return;
    }
    // Saved after success and with the resolved master, since dispatch_request reconnects from
    // this copy. A failed connect leaves the earlier parameters and flag untouched.
    c.session->saved_params = params;
    c.session->reconnect = RECONNECT_ENABLED;
}

void serve_list(request_context& c) {
    if (!meets(c, c.rq.paramlen, LIST_PARAM_MIN)) return;
    // The subtraction cannot overflow: paramlen is at least 1805 here and at most len. With len
    // 4096 and paramlen 1805, the listing gets a buffer of 2291 bytes.
    const int32_t size = c.rq.len - c.rq.paramlen;
    if (size < LIST_BUFFER_MIN) {
        log_printf(0, "Not enough buffer to hold data %d\n", static_cast<int>(size));
        c.rsp->rc = ERROR_BUFFER_OVERFLOW;
        return;
    }
    os2_area area = take_area(c);
    if (!area) return;
    connection_params params;
    std::memcpy(&params, area.data, sizeof params);
    filelist_state state;
    // The buffer starts right behind the parameter part. The path goes in as a pointer into the
    // block, and make_list_mask copies it in one read before looking at it.
    filelist_init(&state, c.hpipe, area.data + c.rq.paramlen, static_cast<uint32_t>(size),
                  reinterpret_cast<const char*>(area.data + LIST_PATH_OFFSET));
    int r = smb_ops.list(&params, c.cli(), &state);
    c.set_errno(r);
    // `used` counts the bytes of the batch still in the buffer. Fuller batches before it went out
    // as interim responses from add_dir_entry, so this final response delivers the remainder.
    c.rsp->length = state.used;
}

// Sets the attributes of a packed list one by one and stops at the first failure. Entries already
// handed to the operation are not undone, so an error can leave part of the list applied.
void serve_set_eas(request_context& c) {
    const bool by_path = c.rq.code == RQ_SET_PATH_EAS;
    const int32_t l0 = by_path ? PATH_EAS_LIST_OFFSET : FILE_EAS_LIST_OFFSET;
    if (!meets(c, c.rq.paramlen, l0 + 8)) return;
    os2_area area = take_area(c);
    if (!area) return;
    // The length counts its own four bytes, which is why the walk starts at offset 4. A value of 4
    // or less means no entries, and the request succeeds without a call.
    const uint32_t cblist = load_le<uint32_t>(area.data + l0);
    if (!meets(c, c.rq.paramlen, int64_t{l0} + cblist)) return;
    // The list lies inside the parameters, which lie inside the area.
    const uint8_t* list = area.data + l0;
    path_copy path{};
    if (by_path) path = copy_path(area.data);
    remote_file* file = reinterpret_cast<remote_file*>(area.data);

    int result = 0;
    uint32_t offset = 4;
    while (offset < cblist) {
        // Written as a difference because offset < cblist holds here, so it cannot wrap as offset
        // + sizeof(FEA) might.
        if (cblist - offset < sizeof(FEA)) {
            log_printf(0, "Malformed EA list at offset %u of %u\n", offset, cblist);
            result = EINVAL;
            break;
        }
        FEA head;
        std::memcpy(&head, list + offset, sizeof head);
        // An entry is a four-byte header, the name, a zero and the value. At offset 4 with a name
        // of 5 and a value of 3 bytes, the name is at 8, the value at 14 and the next entry at 17.
        const uint64_t name_at = uint64_t{offset} + sizeof(FEA);
        const uint64_t value_at = name_at + head.cbName + 1;
        const uint64_t end = value_at + head.cbValue;
        // Name and value both lie before `end`, so this one test covers the two reads below.
        if (end > cblist) {
            log_printf(0, "Malformed EA list at offset %u of %u\n", offset, cblist);
            result = EINVAL;
            break;
        }
        // cbName is a single byte, so 255 characters and the added zero fit exactly.
        char name[256];
        std::memcpy(name, list + name_at, head.cbName);
        name[head.cbName] = '\0';
        const uint8_t* value = head.cbValue ? list + value_at : nullptr;
        int r = by_path ? smb_ops.set_path_ea(c.cli(), path.text, name, value, head.cbValue)
                        : smb_ops.set_file_ea(c.cli(), file, name, value, head.cbValue);
        if (r != 0) {
            result = r;
            break;
        }
        // The cast loses nothing, as end <= cblist. The offset grows by at least 5, the header and
        // the name's zero, so the loop ends even on empty names and values.
        offset = static_cast<uint32_t>(end);
    }
    c.set_errno(result);
}

void serve_get_eas(request_context& c) {
    const bool by_path = c.rq.code == RQ_GET_PATH_EAS;
    if (!meets(c, c.rq.paramlen, by_path ? CCHMAXPATH : int32_t{sizeof(remote_file)})) return;
    // The data part must at least hold the list's length field. Its size
    // is the length compared (paramlen + 4 may pass 2^31).
    const int32_t size = c.rq.len - c.rq.paramlen;
    if (!meets(c, size, int32_t{sizeof(FEALIST)})) return;
    os2_area area = take_area(c);
    if (!area) return;
    uint8_t* buf = area.data + c.rq.paramlen;
    int r;
    if (by_path) {
        path_copy path = copy_path(area.data);
        r = smb_ops.get_path_eas(c.cli(), path.text, buf, static_cast<uint32_t>(size));
    } else {
        r = smb_ops.get_file_eas(c.cli(), reinterpret_cast<remote_file*>(area.data), buf,
                                 static_cast<uint32_t>(size));
    }
    c.set_errno(r);
    // A list length beyond the data part means the list did not fit: with 100 bytes of room and a
    // length of 240, the client gets ERROR_BUFFER_OVERFLOW. A code from a failed operation is
    // kept.
    if (c.rsp->rc == 0 && load_le<uint32_t>(buf) > static_cast<uint32_t>(size))
        c.rsp->rc = ERROR_BUFFER_OVERFLOW;
}

// The minimum of a request served through the table: on `len` for codes 11
// and 12, on `paramlen` for the others.
struct table_row {
    int32_t minimum;
    bool on_len;
};

// Covers the codes that serve passes to serve_table_request. A code added there needs a row here
// as well: the default minimum of 0 would let its record be read without a length check.
table_row table_minimum(uint32_t code) {
    switch (code) {
    case RQ_CONNECT: return {int32_t{sizeof(connection_params)}, false};
    case RQ_OPEN:
    case RQ_CLOSE:
    case RQ_READ:
    case RQ_WRITE: return {int32_t{sizeof(remote_file)}, false};
    case RQ_SEEK: return {SEEK_OFFSET_OFFSET + 8, false};
    case RQ_SET_PATH_ATTR: return {int32_t{sizeof(remote_fileinfo)}, false};
    // This query and the next are measured against len, so their result record may extend past the
    // parameter part.
    case RQ_GET_PATH_ATTR: return {int32_t{sizeof(remote_fileinfo)}, true};
    case RQ_GET_FILE_ATTR: return {FILE_INFO_OFFSET + int32_t{sizeof(remote_fileinfo)}, true};
    case RQ_RENAME: return {RENAME_NEW_OFFSET + CCHMAXPATH, false};
    case RQ_UNLINK:
    case RQ_MKDIR:
    case RQ_RMDIR:
    case RQ_CHECK_DIR: return {CCHMAXPATH, false};
    case RQ_SET_FILE_SIZE: return {FILE_SIZE_OFFSET + 8, false};
    case RQ_DISK_ATTR: return {int32_t{sizeof(FSALLOCATE)}, false};
    default: return {0, false};
    }
}

void serve_table_request(request_context& c) {
    const table_row row = table_minimum(c.rq.code);
    // The length test comes before the area is used, because the cases below read their records at
    // fixed offsets without further checks.
    if (!meets(c, row.on_len ? c.rq.len : c.rq.paramlen, row.minimum)) return;
    os2_area area = take_area(c);
    if (!area) return;
    uint8_t* data = area.data;
    auto* file = reinterpret_cast<remote_file*>(data);
    switch (c.rq.code) {
    case RQ_CONNECT: serve_connect(c, data); break;
    case RQ_OPEN: c.set_errno(smb_ops.open(c.cli(), file)); break;
    case RQ_CLOSE: c.set_errno(smb_ops.close(c.cli(), file)); break;
    case RQ_READ:
    case RQ_WRITE: {
        // The transfer size is whatever follows the file record's part: len 1000 with paramlen 400
        // moves up to 600 bytes, and equal lengths give a count of 0.
        const int32_t count = c.rq.len - c.rq.paramlen;
        uint8_t* buf = data + c.rq.paramlen;
        uint32_t done = 0;
        int r = c.rq.code == RQ_READ ? smb_ops.read(c.cli(), file, buf, count, &done)
                                     : smb_ops.write(c.cli(), file, buf, count, &done);
        // Set whether or not the operation failed, so a count it stored before an error still
        // reaches the client.
        c.rsp->value = done;
        c.set_errno(r);
        break;
    }
    case RQ_SEEK:
        c.set_errno(smb_ops.seek(c.cli(), file, load_le<int32_t>(data + SEEK_WHENCE_OFFSET),
                                 load_le<int64_t>(data + SEEK_OFFSET_OFFSET)));
        break;
    case RQ_SET_PATH_ATTR:
        c.set_errno(smb_ops.set_path_attr(c.cli(), reinterpret_cast<remote_fileinfo*>(data)));
        break;
    case RQ_GET_PATH_ATTR:
        c.set_errno(smb_ops.get_path_attr(c.cli(), &c.session->saved_params,
                                          reinterpret_cast<remote_fileinfo*>(data)));
        break;
    case RQ_GET_FILE_ATTR:
        c.set_errno(smb_ops.get_file_attr(
            c.cli(), file, reinterpret_cast<remote_fileinfo*>(data + FILE_INFO_OFFSET)));
        break;
    case RQ_RENAME: {
        path_copy from = copy_path(data);
        path_copy to = copy_path(data + RENAME_NEW_OFFSET);
        c.set_errno(smb_ops.rename(c.cli(), from.text, to.text));
        break;
    }
    // The temporary path_copy lives until the end of the full expression, so its text stays valid
    // throughout the call. The same holds for the calls below that pass copy_path(...).text.
    case RQ_UNLINK: c.set_errno(smb_ops.unlink(c.cli(), copy_path(data).text)); break;
    case RQ_MKDIR: c.set_errno(smb_ops.mkdir(c.cli(), copy_path(data).text)); break;
    case RQ_RMDIR: c.set_errno(smb_ops.rmdir(c.cli(), copy_path(data).text)); break;
    case RQ_CHECK_DIR:
        c.set_errno(
            smb_ops.check_dir(c.cli(), &c.session->saved_params, copy_path(data).text));
        break;
    case RQ_SET_FILE_SIZE:
        c.set_errno(smb_ops.set_file_size(c.cli(), file, load_le<uint64_t>(data + FILE_SIZE_OFFSET)));
        break;
    case RQ_DISK_ATTR: {
        int r = smb_ops.disk_attr(c.cli(), reinterpret_cast<FSALLOCATE*>(data));
        c.set_errno(r);
        c.rsp->length = r == 0 ? static_cast<uint32_t>(c.rq.len) : 0;
        break;
    }
    default: break;
    }
}

void serve(request_context& c) {
    switch (c.rq.code) {
    case RQ_HELLO:
        // Process ids may pass 16 bits here; only the low half goes in, so
        // the tag in the upper half stays as it is.
        c.rsp->value = ROVAD_HELLO_TAG | (static_cast<uint32_t>(getpid()) & 0xFFFFu);
        c.rsp->reserved = 0;
        break;
    case RQ_MAP_SHARED_MEMORY: {
        APIRET r = pipe_ops.get_shared_mem(c.hpipe, c.rq.param, PAG_READ | PAG_WRITE);
        if (r != 0) {
            log_printf(0, "Cant get sharedmem of %x : %d\n", c.rq.param, static_cast<int>(r));
            c.rsp->rc = r;
            // client_thread still sends the response for this result and then goes by the outcome
            // of the write, so a failed mapping does not end the session.
            c.result = DISPATCH_SHAREDMEM_FAILED;
        }
        break;
    }
    case RQ_DISCONNECT: smb_ops.disconnect(&c.session->cli); break;
    case RQ_LIST: serve_list(c); break;
    case RQ_SET_PATH_EAS:
    case RQ_SET_FILE_EAS: serve_set_eas(c); break;
    case RQ_GET_PATH_EAS:
    case RQ_GET_FILE_EAS: serve_get_eas(c); break;
    case RQ_CONNECT:
    case RQ_OPEN:
    case RQ_CLOSE:
    case RQ_READ:
    case RQ_WRITE:
    case RQ_SEEK:
    case RQ_SET_PATH_ATTR:
    case RQ_GET_PATH_ATTR:
    case RQ_GET_FILE_ATTR:
    case RQ_RENAME:
    case RQ_UNLINK:
    case RQ_MKDIR:
    case RQ_RMDIR:
    case RQ_CHECK_DIR:
    case RQ_SET_FILE_SIZE:
    case RQ_DISK_ATTR: serve_table_request(c); break;
    // An unknown code is answered as an error and the session goes on, since `result` stays
    // DISPATCH_RESPOND.
    default:
        log_printf(0, "Unknown request %d\n", static_cast<int>(c.rq.code));
        c.rsp->rc = ERROR_INVALID_FUNCTION;
        break;
    }
}

}  // namespace

// Where pointers have 64 bits the upper half is cut off, so the value serves as a label in the log
// and cannot be turned back into the handle.
uint32_t connection_id(const client_session* session) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(session->cli.get()));
}

int dispatch_request(HPIPE hpipe, client_session* session, const pipe_request* request,
                     pipe_response* response) {
    const pipe_request rq = *request;
    // A zero param is refused for every code, even for those like RQ_HELLO that use no block. The
    // handlers' len - paramlen depends on the second test.
    if (rq.param == 0 || rq.paramlen > rq.len) {
        log_printf(0, "invalid structures\n");
        return DISPATCH_INVALID_HEADER;
    }
    log_printf(1, "Client request %d paramlen %d len %d, reconnect %d. State %08x\n",
               static_cast<int>(rq.code), static_cast<int>(rq.paramlen),
               static_cast<int>(rq.len), static_cast<int>(session->reconnect),
               connection_id(session));
    // Runs before the request is looked at, so it is served on the restored connection. On failure
    // the thread sends no response and ends the session.
    if (session->reconnect == RECONNECT_NEEDED) {
        log_printf(1, "Reconnecting to last server requested\n");
        int r = smb_ops.connect(&session->saved_params, &session->cli, kerberos_enabled);
        if (r != 0) {
            log_printf(1, "Client reconnect resprc %d\n", r);
            return DISPATCH_RECONNECT_FAILED;
        }
        session->reconnect = RECONNECT_ENABLED;
    }
    request_context c{hpipe, session, rq, response};
    serve(c);
    log_printf(1, "Client request %d rc %d resprc %d resplength %d\n", static_cast<int>(rq.code),
               c.result, static_cast<int>(response->rc), static_cast<int>(response->length));
    // The request that found the link gone is answered with its error and is not repeated; the
    // next one reconnects. The flag must be RECONNECT_ENABLED, which means that a connect has
    // succeeded and saved_params is filled.
    if (response->rc == ERROR_PIPE_NOT_CONNECTED && session->reconnect == RECONNECT_ENABLED) {
        log_printf(1, "Setting reconnect flag\n");
        session->reconnect = RECONNECT_NEEDED;
    }
    return c.result;
}
