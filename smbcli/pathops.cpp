// The path operations (SMB_COM_RENAME, SMB_COM_DELETE,
// SMB_COM_CREATE_DIRECTORY, SMB_COM_DELETE_DIRECTORY) and the older
// attribute calls (SMB_COM_SET_INFORMATION, SMB_COM_QUERY_INFORMATION,
// SMB_COM_QUERY_INFORMATION2).
#include <cstring>
#include <string>

#include "smbcli/cli_state.h"
#include "smbcli/fileops.h"
#include "smbcli/request.h"
#include "smbcli/smb_packet.h"
#include "smbcli/time.h"

namespace {

constexpr uint8_t BUFFER_FORMAT_ASCII = 0x04;

// Reads at most 1024 bytes, so a longer path is cut to that length.
std::string text(const char* s) { return std::string(s, strnlen(s, 1024)); }

// A path in the data bytes, behind its buffer format byte.
bool put_path(smb_out& o, const cli_state& cli, const char* path) {
    out_u8(o.buf, BUFFER_FORMAT_ASCII);
    return smb_out_string(o, text(path), cli.unicode);
}

// A request whose data bytes are one path, after `words` parameter words
// already written by the caller; true when the reply is no error.
bool path_request(cli_state* cli, smb_out& o, const char* path, smb_reply& r) {
    // This closes the parameter words, so the caller must have written all of them before. A path
    // that cannot be encoded fails before anything is sent.
    smb_out_bytes(o);
    if (!put_path(o, *cli, path)) return false;
    return cli_request(cli, o, r) && !cli_is_error(cli);
}

// `search` decides whether `attrs` goes out as the single parameter word; when it is false the
// request has no words and `attrs` is ignored.
bool simple_path_call(cli_state* cli, uint8_t command, const char* path, bool search,
                      uint16_t attrs) {
    if (!cli || !path || cli->fd < 0) return false;
    smb_out o;
    smb_out_start(o, *cli, command);
    if (search) out_u16(o.buf, attrs);
    smb_reply r;
    return path_request(cli, o, path, r);
}

}  // namespace

bool cli_rename(cli_state* cli, const char* from, const char* to) {
    if (!cli || !from || !to || cli->fd < 0) return false;
    smb_out o;
    smb_out_start(o, *cli, SMBmv);
    out_u16(o.buf, SEARCH_ATTR_RENAME);
    smb_out_bytes(o);
    // Both paths share one data section, old name first, each behind its own format byte.
    if (!put_path(o, *cli, from) || !put_path(o, *cli, to)) return false;
    smb_reply r;
    return cli_request(cli, o, r) && !cli_is_error(cli);
}

bool cli_unlink(cli_state* cli, const char* path) {
    return simple_path_call(cli, SMBunlink, path, true, SEARCH_ATTR_DELETE);
}

bool cli_mkdir(cli_state* cli, const char* path) {
    return simple_path_call(cli, SMBmkdir, path, false, 0);
}

bool cli_rmdir(cli_state* cli, const char* path) {
    return simple_path_call(cli, SMBrmdir, path, false, 0);
}

bool cli_setatr(cli_state* cli, const char* path, uint16_t attr, time_t t) {
    if (!cli || !path || cli->fd < 0) return false;
    smb_out o;
    smb_out_start(o, *cli, SMBsetatr);
    out_u16(o.buf, attr);
    // The time is converted with the server's zone offset, as cli_getatr does in the other
    // direction. Attribute (1 word), time (2) and reserved bytes (5) make 8 words.
    out_u32(o.buf, make_utime(t, cli->serverzone));
    out_zeros(o.buf, 10);  // reserved
    smb_reply r;
    return path_request(cli, o, path, r);
}

bool cli_getatr(cli_state* cli, const char* path, uint16_t* attr, uint32_t* size, time_t* mtime) {
    if (!cli || !path || cli->fd < 0) return false;
    smb_out o;
    smb_out_start(o, *cli, SMBgetatr);
    smb_reply r;
    if (!path_request(cli, o, path, r)) return false;
    // The reads below reach word 4: attributes in word 0, time in words 1 and 2, size in words 3
    // and 4. The outputs are written only after this check, and a null pointer skips its value.
    if (r.first.wct < 5) return false;
    if (attr) *attr = smb_word(r.first, 0);
    if (mtime) *mtime = make_unix_utime(smb_dword(r.first, 1), cli->serverzone);
    if (size) *size = smb_dword(r.first, 3);
    return true;
}

bool cli_getattrE(cli_state* cli, uint16_t fnum, uint16_t* attr, uint32_t* size, time_t* ctime,
                  time_t* atime, time_t* mtime) {
    if (!cli || cli->fd < 0) return false;
    smb_out o;
    smb_out_start(o, *cli, SMBgetattrE);
    // The file is named by its open number, so this word is the whole request and no path follows.
    out_u16(o.buf, fnum);
    smb_reply r;
    if (!cli_request(cli, o, r) || cli_is_error(cli)) return false;
    // Word 10, the attributes, is the last one read, hence at least 11 words.
    if (r.first.wct < 11) return false;
    const uint8_t* w = r.first.words;
    // Each time is a date word, then a time word: the server's clock.
    if (ctime) *ctime = make_unix_date2(w, cli->serverzone);
    // w counts bytes, not words: each date and time pair takes 4 bytes, so the access time is at
    // byte 4 (word 2) and the modification time at byte 8 (word 4).
    if (atime) *atime = make_unix_date2(w + 4, cli->serverzone);
    if (mtime) *mtime = make_unix_date2(w + 8, cli->serverzone);
    // smb_dword and smb_word count in words again: the size fills words 6 and 7, and words 8 and 9
    // are not used.
    if (size) *size = smb_dword(r.first, 6);
    if (attr) *attr = smb_word(r.first, 10);
    return true;
}
