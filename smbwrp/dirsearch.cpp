// The directory search of a listing: FIND_FIRST2 then FIND_NEXT2 until the
// server reports the end, the raw entries of every reply kept in one block,
// and the entries handed on only when the search is over.
#include "smbwrp/dirsearch.h"

#include <cstring>
#include <new>
#include <thread>

#include "daemon/log.h"
#include "smbcli/find.h"
#include "smbcli/nterr.h"
#include "smbcli/smb_packet.h"
#include "smbcli/trans.h"

// This pause is spent once per repeated request, and each repeat counts towards LOOP_LIMIT, so a
// server that stays busy holds the caller for about 200 x 100 ms = 20 s of waiting, besides the
// requests themselves.
std::chrono::milliseconds list_files_retry_wait{100};
size_t list_files_dirlist_limit = SIZE_MAX;

namespace {

constexpr size_t SEARCH_MASK_MAX = 1023;
// Requests in a row that may pass without an accepted reply; the 201st is not sent.
constexpr int LOOP_LIMIT = 200;
constexpr uint16_t ERRerror = 1;

// Names are UCS-2 when the reply says so in its flags2.
bool reply_unicode(const cli_state* cli) {
    // Without a whole header the flags2 field may lie outside the buffer; such a reply counts as
    // not Unicode.
    if (cli->inbuf.size() < SMB_HDR_SIZE) return false;
    return get_le16(cli->inbuf.data() + SMB_OFF_FLAGS2) & FLAGS2_UNICODE_STRINGS;
}

std::string cut(std::string s) {
    if (s.size() > SEARCH_MASK_MAX) s.resize(SEARCH_MASK_MAX);
    return s;
}

// The connection's last reply is in error, or its link failed.
bool connection_in_error(const cli_state* cli) { return cli->fd < 0 || cli_is_error(cli); }

}  // namespace

uint32_t wrp_parse_dir_entry(const cli_state* cli, int level, const dir_block& block,
                             size_t offset, remote_fileinfo* record, bool* decoded) {
    if (decoded) *decoded = false;
    remote_fileinfo scratch;
    remote_fileinfo* r = record ? record : &scratch;
    r->attr = 0;
    r->ctime = 0;
    r->mtime = 0;
    r->atime = 0;
    std::memset(r->name, 0, sizeof r->name - 1);
    if (!block.data || offset >= block.len) return 0;

    if (level != SMB_FIND_INFO_STANDARD && level != SMB_FIND_EA_SIZE &&
        level != SMB_FIND_FILE_BOTH_DIRECTORY_INFO) {
        log_printf(1, "Unknown long filename format %d\n", level);
        // The offset is already known to be below block.len, so the subtraction cannot wrap. At an
        // unknown level only the leading four bytes are read, as the step, and the record keeps
        // its cleared fields.
        if (block.len - offset < 4) return 0;
        if (decoded) *decoded = true;
        return get_le32(block.data + offset);
    }
    const int zone = cli ? cli->serverzone : 0;
    find_entry e;
    if (!find_decode_entry(static_cast<uint16_t>(level), block.data, block.len, offset,
                           block.unicode, zone, &e))
        return 0;
    // DOS times come back with the zone added, NT times as UTC: taking the
    // zone off gives the server's clock reading in both cases.
    r->size = e.size;
    r->attr = e.attr;
    // With a zone of 3600, a decoded time of 10000 is stored as 6400.
    r->ctime = static_cast<uint32_t>(e.ctime - zone);
    r->mtime = static_cast<uint32_t>(e.mtime - zone);
    r->atime = static_cast<uint32_t>(e.atime - zone);
    r->easize = e.easize;
    // The copy takes the full size of the record's name, so e.name must be at least that large;
    // the zero set below ends a name that fills the field.
    std::memcpy(r->name, e.name, sizeof r->name);
    r->name[sizeof r->name - 1] = '\0';
    if (decoded) *decoded = true;
    return e.step;
}

// Walks the entries by their steps and changes data in place, so it must run before dir_append
// copies the block. The accepted entries are an unbroken run from the start, which is why a bare
// count is enough for dir_deliver to find them again.
dir_reply_result dir_reply_pass(const cli_state* cli, int level, std::vector<uint8_t>& data,
                                bool unicode, uint32_t count, const char* resume_name) {
    dir_reply_result out;
    const int zone = cli ? cli->serverzone : 0;
    size_t pos = 0;
    find_entry e;
    for (uint32_t i = 0; i < count; ++i) {
        const bool last = i + 1 == count;
        // In a block of 300 bytes with its last entry at 200, the step becomes 100. The end pass
        // then lands exactly on the end of the segment, whatever the server put there.
        if (level == SMB_FIND_FILE_BOTH_DIRECTORY_INFO && last && !out.repeat &&
            pos + 4 <= data.size())
            set_le32(data.data() + pos, static_cast<uint32_t>(data.size() - pos));
        if (!find_decode_entry(static_cast<uint16_t>(level), data.data(), data.size(), pos,
                               unicode, zone, &e)) {
            out.cut = true;
            break;
        }
        ++out.accepted;
        // Once the repeat test stopped the pass, the entries are only counted.
        if (!out.repeat) {
            out.have_last = true;
            // Taken before the repeat test, so after a repeat this is the repeated name itself.
            out.last_name.assign(e.name, e.name_len);
            if (resume_name && *resume_name && std::strcmp(e.name, resume_name) == 0) {
                log_printf(0, "Error: Looping in FIND_NEXT as name %s has already been seen?\n",
                           e.name);
                out.repeat = true;
            }
        }
        if (last) break;
        // The next entry must start behind this one's own bytes.
        if (e.step < e.extent || e.step >= data.size() - pos) {
            out.cut = true;
            break;
        }
        pos += e.step;
    }
    return out;
}

bool dir_append(dir_collection& col, const std::vector<uint8_t>& data, uint32_t count,
                bool unicode) {
    const size_t at = col.dirlist.size();
    try {
        // Comparing with the room left avoids an overflow of the sum: with a limit of 1000 and 900
        // bytes held, 100 more fit and 101 do not.
        if (data.size() > list_files_dirlist_limit - at) throw std::bad_alloc();
        col.dirlist.insert(col.dirlist.end(), data.begin(), data.end());
        col.segments.push_back({at, data.size(), count, unicode});
    } catch (const std::bad_alloc&) {
        // Swapping with an empty vector gives the memory back, which clear() need not do.
        std::vector<uint8_t>().swap(col.dirlist);
        std::vector<dir_segment>().swap(col.segments);
        return false;
    }
    return true;
}

int dir_deliver(const cli_state* cli, int level, const dir_collection& col, list_entry_fn fn,
                const char* mask, void* state) {
    int delivered = 0;
    // One record serves all calls, so fn must copy whatever it wants to keep.
    remote_fileinfo record{};
    for (const dir_segment& s : col.segments) {
        // The view ends with the segment, so a decode cannot run on into the next reply's bytes.
        dir_block b{col.dirlist.data() + s.offset, s.len, s.unicode};
        size_t pos = 0;
        for (uint32_t i = 0; i < s.count; ++i) {
            bool decoded = false;
            const uint32_t step = wrp_parse_dir_entry(cli, level, b, pos, &record, &decoded);
            if (!decoded) break;  // never for an entry the reply pass accepted
            if (fn) fn(nullptr, &record, mask, state);
            ++delivered;
            // The reply pass checked every step but that of the last entry.
            if (step > s.len - pos) break;
            pos += step;
        }
    }
    return delivered;
}

// Returns the number of accepted entries, or -1 when no usable reply came or the connection ends
// in error. The callback gets the caller's mask, not the search string sent to the server.
int list_files(cli_state* cli, const char* mask, uint16_t attributes, list_entry_fn fn,
               void* state) {
    if (!cli || !mask) return -1;
    int level = (cli->capabilities & CAP_NT_SMBS) ? SMB_FIND_FILE_BOTH_DIRECTORY_INFO
                                                  : SMB_FIND_EA_SIZE;
    std::string search = cli->dfsroot
                             ? cut("\\" + cli->desthost + "\\" + cli->share + "\\" + mask)
                             : cut(mask);
    log_printf(4, "list_files level %d. mask <%s>\n", level, search.c_str());

    bool first = true;
    uint16_t handle = 0;
    unsigned eos = 0;
    int loops = 0;
    // Stays -1 until a reply parses, which tells a failed search from an empty directory (0).
    int total = -1;
    dir_collection col;
    std::vector<uint8_t> rparam, rdata;

    while (eos == 0) {
        if (++loops > LOOP_LIMIT) {
            log_printf(0, "Error: Looping in FIND_NEXT??\n");
            break;
        }
        if (!cli_find_send(cli, first, handle, attributes, static_cast<uint16_t>(level), search))
            break;
        if (!cli_receive_trans(cli, SMBtrans2, rparam, rdata) && cli_is_dos_error(cli)) {
            uint8_t eclass = 0;
            uint16_t ecode = 0;
            cli_dos_error(cli, &eclass, &ecode);
            if (eclass == ERRSRV && ecode == ERRerror && cli->fd >= 0) {
                // Nothing of the search state has changed, so the same request goes out again.
                std::this_thread::sleep_for(list_files_retry_wait);
                continue;
            }
            break;
        }
        // An error status, a missing block, or the end of the search
        // (STATUS_NO_MORE_FILES, which the receive refuses too).
        find_reply_params rp;
        if (cli_is_error(cli) || rdata.empty() ||
            !find_parse_params(first, rparam.data(), rparam.size(), &rp)) {
            rparam.clear();
            rdata.clear();
            // Tried at most once, and only before any entry is collected, so all segments share
            // the level that dir_deliver is given.
            if (first && level == SMB_FIND_EA_SIZE) {
                level = SMB_FIND_INFO_STANDARD;
                log_printf(4, "list_files fallback to level %d\n", level);
                continue;
            }
            break;
        }
        if (total < 0) total = 0;
        if (first) handle = rp.handle;
        eos = rp.eos;
        log_printf(4, "list_files %d %d %d %d\n", rp.count, eos, static_cast<int>(rdata.size()),
                   first ? 1 : 0);
        if (rp.count == 0) break;

        const bool unicode = reply_unicode(cli);
        // On the first reply search still holds the mask, not a name to resume from, so there is
        // nothing to test against.
        dir_reply_result rr = dir_reply_pass(cli, level, rdata, unicode, rp.count,
                                             first ? nullptr : search.c_str());
        // The entries of this reply are still kept and delivered; only further requests stop.
        if (rr.repeat) eos = 1;
        if (rr.cut) {
            log_printf(4, "list_files: entries past the reply's data block, %u of %u kept\n",
                       rr.accepted, static_cast<unsigned>(rp.count));
            eos = 1;
        }
        // The next request resumes after this name, and the next reply is tested against it.
        if (rr.have_last) search = cut(rr.last_name);
        if (!dir_append(col, rdata, rr.accepted, unicode)) {
            log_printf(0, "cli_list_new: Failed to expand dirlist\n");
            // The collected entries are gone: the listing fails for want
            // of memory rather than pass for an empty directory.
            cli->status = NT_STATUS_NO_MEMORY;
            cli->last_was_dos = false;
            cli->eclass = 0;
            cli->ecode = 0;
            break;
        }
        total += static_cast<int>(rr.accepted);
        log_printf(3, "received %d entries (eos=%d)\n", rp.count, eos);
        rparam.clear();
        rdata.clear();
        if (rp.count > 0) loops = 0;
        first = false;
    }

    // An error in a later reply also drops the entries of the earlier ones: none has reached fn
    // yet.
    if (connection_in_error(cli)) return -1;
    if (total > 0) dir_deliver(cli, level, col, fn, mask, state);
    return total;
}
