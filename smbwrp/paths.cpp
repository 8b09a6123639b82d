// Path operations and attributes: rename, delete, make and remove
// directories, set and get the attributes and times of paths and open
// files, the information queries at level 0x107, and the directory check.
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "daemon/log.h"
#include "smbcli/fileops.h"
#include "smbcli/time.h"
#include "smbwrp/record_path.h"
#include "smbwrp/share_kind.h"
#include "smbwrp/smbwrp.h"

namespace {

// Tested by wrp_check_dir, and given by wrp_get_path_attr to everything that is not on a disk
// share.
constexpr uint32_t ATTR_DIRECTORY = 0x10;
// The attribute bits a path query keeps (read-only to archive).
constexpr uint32_t PATH_ATTR_MASK = 0x7F;

// A time of the client (local seconds) as UTC: plus the daemon's own zone
// offset of that value.
int64_t local_to_utc(uint32_t local) {
    // Widened first, so that a value near the 32-bit limit does not wrap. With a zone offset of
    // 3600, local 6400 gives 10000.
    return static_cast<int64_t>(local) + get_time_zone(static_cast<time_t>(local));
}

// A time from the older calls (UTC seconds) as local seconds.
uint32_t utc_to_local(time_t t) { return static_cast<uint32_t>(t - get_time_zone(t)); }

// An NT time of a query reply as local seconds: whole seconds, the
// server's zone offset subtracted (from 0 and -1 too).
uint32_t nt_to_local(uint64_t nt, int serverzone) {
    // Uses the zone offset of the server and not the daemon's, unlike utc_to_local. A time of
    // 10000 s with a server offset of 3600 gives 6400.
    return static_cast<uint32_t>(static_cast<int64_t>(nt_time_to_unix(nt)) - serverzone);
}

// The wanted outputs (null: not wanted) of a query at level 0x107.
void take_all_info(const file_all_info& fi, int serverzone, uint32_t* ctime, uint32_t* atime,
                   uint32_t* mtime, uint64_t* size, uint16_t* attr) {
    if (ctime) *ctime = nt_to_local(fi.create_time, serverzone);
    if (atime) *atime = nt_to_local(fi.access_time, serverzone);
    if (mtime) *mtime = nt_to_local(fi.write_time, serverzone);
    if (size) *size = fi.end_of_file;
    if (attr) *attr = static_cast<uint16_t>(fi.attributes & 0xFFFF);
}

// The error is asked for only after a failure, so a success does not pick up an older one.
int path_result(cli_state* cli, bool ok) { return ok ? 0 : wrp_errno(cli); }


}  // namespace

// This and the next three calls differ only in the library call: null arguments give EINVAL, and
// path_result turns the outcome into an errno value.
int wrp_rename(cli_state* cli, const char* oldpath, const char* newpath) {
    if (!cli || !oldpath || !newpath) return EINVAL;
    log_printf(1, "Rename <%s> -> <%s>\n", oldpath, newpath);
    return path_result(cli, cli_rename(cli, oldpath, newpath));
}

int wrp_unlink(cli_state* cli, const char* path) {
    if (!cli || !path) return EINVAL;
    return path_result(cli, cli_unlink(cli, path));
}

int wrp_mkdir(cli_state* cli, const char* path) {
    if (!cli || !path) return EINVAL;
    return path_result(cli, cli_mkdir(cli, path));
}

int wrp_rmdir(cli_state* cli, const char* path) {
    if (!cli || !path) return EINVAL;
    return path_result(cli, cli_rmdir(cli, path));
}

// Sets attributes and time in one request, then falls back to the attributes alone. The caller
// gets 0 in both cases, so success does not prove that the time was taken.
int wrp_set_path_attr(cli_state* cli, remote_fileinfo* info) {
    if (!cli || !info) return EINVAL;
    const std::string name = record_path(info->name);
    if (name.empty()) return EINVAL;
    const uint32_t attr = load_le<uint32_t>(&info->attr);
    const uint32_t m = load_le<uint32_t>(&info->mtime);
    const int64_t utc = local_to_utc(m);
    // A time of 0 stays 0, the value the second attempt also sends to leave the time out. Adding
    // the zone offset would turn it into a real time.
    const time_t t = m == 0 ? 0 : static_cast<time_t>(utc);
    log_printf(4, "Setting on <%s> attr %04x, time %lu/%lu\n", name.c_str(), attr,
               static_cast<unsigned long>(m), static_cast<unsigned long>(static_cast<uint32_t>(utc)));
    const uint16_t bits = static_cast<uint16_t>(attr & 0xFFFF);
    if (cli_setatr(cli, name.c_str(), bits, t)) return 0;
    // Some servers refuse the time; the attributes alone, once more.
    if (cli_setatr(cli, name.c_str(), bits, 0)) return 0;
    return wrp_errno(cli);
}

bool wrp_query_path_info(cli_state* cli, const char* path, uint32_t* ctime, uint32_t* atime,
                         uint32_t* mtime, uint64_t* size, uint16_t* attr) {
    file_all_info fi;
    if (!cli || !path || !cli_qpathinfo_all(cli, path, fi)) return false;
    take_all_info(fi, cli->serverzone, ctime, atime, mtime, size, attr);
    return true;
}

// Gives false without a request on an old server, and wrp_get_file_attr and wrp_seek then turn to
// cli_getattrE.
bool wrp_query_file_info(cli_state* cli, uint16_t fnum, uint16_t* attr, uint64_t* size,
                         uint32_t* ctime, uint32_t* atime, uint32_t* mtime) {
    if (!cli || cli->win95) return false;
    file_all_info fi;
    if (!cli_qfileinfo_all(cli, fnum, fi)) return false;
    take_all_info(fi, cli->serverzone, ctime, atime, mtime, size, attr);
    return true;
}

// Tries the level 0x107 query, then a made-up directory record for anything but a disk share, then
// the older attribute call. The order matters: the query also runs on other shares, and the
// made-up record is used only if it gave nothing.
int wrp_get_path_attr(cli_state* cli, const connection_params* saved, remote_fileinfo* info) {
    if (!cli || !saved || !info) return EINVAL;
    const std::string name = record_path(info->name);
    if (name.empty()) return EINVAL;
    const uint32_t caps = cli->capabilities;
    log_printf(4, "getattr %d %d <%s>\n", static_cast<int>(caps & GETATTR_FALLBACK),
               static_cast<int>(caps & CAP_NT_SMBS), name.c_str());

    // The mark is set at the end of this function once the older call has answered, so later
    // requests on this connection skip the query.
    if (!(caps & GETATTR_FALLBACK)) {
        uint32_t c = 0, a = 0, m = 0;
        uint64_t size = 0;
        uint16_t bits = 0;
        // Locals take the reply, so a failed query leaves the client's record as it was.
        if (wrp_query_path_info(cli, name.c_str(), &c, &a, &m, &size, &bits)) {
            info->ctime = c;
            info->atime = a;
            info->mtime = m;
            info->size = size;
            // Drops the bits above archive and replaces the whole field: 0x2020 becomes 0x20.
            info->attr = bits & PATH_ATTR_MASK;
            return 0;
        }
    }

    // Browse levels, the inter-process share and print queues have no attributes to ask for. They
    // are shown as directories dated now, so that a client can enter them.
    if (share_kind_of(cli, field_text(saved->server), field_text(saved->share)) !=
        share_kind::disk) {
        log_printf(4, "getattr not a share.\n");
        const time_t now = std::time(nullptr);
        const uint32_t local = utc_to_local(now);
        info->ctime = local;
        info->atime = local;
        info->mtime = local;
        info->size = 0;
        info->easize = 0;
        info->attr = ATTR_DIRECTORY;
        return 0;
    }

    // A server with the NT calls answers the query or nothing.
    if ((caps & CAP_NT_SMBS) && !(caps & GETATTR_FALLBACK)) {
        const int e = wrp_errno(cli);
        // On this route EINVAL is reported as ENOTDIR; other errors pass unchanged.
        return e == EINVAL ? ENOTDIR : e;
    }

    uint16_t bits = 0;
    uint32_t size = 0;
    time_t m = 0;
    if (!cli_getatr(cli, name.c_str(), &bits, &size, &m)) return wrp_errno(cli);
    const uint32_t attr = load_le<uint32_t>(&info->attr);
    // The call gives 16 bits, so the upper half of the client's field is kept: 0x00050000 with
    // 0x20 gives 0x00050020. The creation and access times stay untouched, as this call returns
    // only one time.
    info->attr = (attr & 0xFFFF0000u) | bits;
    info->size = size;
    info->mtime = utc_to_local(m);
    // Set only after an answer, so a path that failed here does not turn the query off for the
    // whole connection.
    cli->capabilities |= GETATTR_FALLBACK;
    return 0;
}

// Fills the record from the open file's number; the path is only copied into it, not sent. The
// name is written before the server is asked, so it changes even when both queries fail.
int wrp_get_file_attr(cli_state* cli, remote_file* file, remote_fileinfo* info) {
    if (!cli || !file || !info) return EINVAL;
    const int32_t fnum_field = load_le<int32_t>(&file->fnum);
    const std::string fullname = record_path(file->fullname);
    // The array starts as zeros and record_path gives at most 260 bytes, so the copy is terminated
    // and the whole name field is overwritten, with no remains of an older name.
    char name[CCHMAXPATH] = {};
    std::memcpy(name, fullname.data(), fullname.size());
    std::memcpy(info->name, name, sizeof name);

    const uint16_t fnum = static_cast<uint16_t>(fnum_field & 0xFFFF);
    const uint32_t attr = load_le<uint32_t>(&info->attr);
    uint16_t bits = 0;
    uint64_t size = 0;
    uint32_t c = 0, a = 0, m = 0;
    if (wrp_query_file_info(cli, fnum, &bits, &size, &c, &a, &m)) {
        info->attr = (attr & 0xFFFF0000u) | bits;
        info->size = size;
        info->ctime = c;
        info->atime = a;
        info->mtime = m;
        return 0;
    }
    // The older call has a 32-bit size and UTC times, so these go through utc_to_local, while the
    // query's times above are local already.
    uint32_t size32 = 0;
    time_t ct = 0, at = 0, mt = 0;
    if (!cli_getattrE(cli, fnum, &bits, &size32, &ct, &at, &mt)) return wrp_errno(cli);
    info->attr = (attr & 0xFFFF0000u) | bits;
    info->size = size32;
    info->ctime = utc_to_local(ct);
    info->atime = utc_to_local(at);
    info->mtime = utc_to_local(mt);
    return 0;
}

// Builds a temporary record and reuses wrp_get_path_attr, so a path on anything but a disk share
// can pass as a directory through the made-up record.
int wrp_check_dir(cli_state* cli, const connection_params* saved, const char* path) {
    if (!cli || !path) return EINVAL;
    remote_fileinfo fi{};
    // The record is zeroed and the copy leaves out the last byte, so a path of over 260 characters
    // is cut but still terminated.
    std::strncpy(fi.name, path, sizeof fi.name - 1);
    if (wrp_get_path_attr(cli, saved, &fi) != 0) return wrp_errno(cli);
    return (fi.attr & ATTR_DIRECTORY) ? 0 : ENOTDIR;
}
