// Operations on an open remote file: open, read, write, seek, set the size
// and close. The client's record is the whole state of the file; every
// field is read once into a local and written back once.
#include <cerrno>
#include <ctime>
#include <string>

#include "daemon/log.h"
#include "smbcli/fileops.h"
#include "smbcli/time.h"
#include "smbwrp/record_path.h"
#include "smbwrp/smbwrp.h"

namespace {

// Open modes that write, create or truncate: the open takes the clock as
// the pending modification time.
constexpr int32_t MODES_TAKING_TIME = OPEN_WRONLY | OPEN_RDWR | OPEN_CREAT | OPEN_TRUNC;
// Stands in for any deny mode outside 1 to 4 that the client's record holds.
constexpr int32_t DENY_NONE = 4;

// The record keeps the file number in 32 bits, the library calls other than cli_open take 16. The
// -1 of a closed record becomes 0xFFFF.
uint16_t fnum16(int32_t fnum) { return static_cast<uint16_t>(fnum & 0xFFFF); }

// A count of the request area as a byte count (the dispatcher's areas
// never give a negative one).
size_t byte_count(int32_t count) { return count > 0 ? static_cast<size_t>(count) : 0; }

}  // namespace

// The record's offset is reset only after a successful open, while its file number is written
// either way. An empty path gives EINVAL before the record is touched.
int wrp_open(cli_state* cli, remote_file* file) {
    if (!cli || !file) return EINVAL;
    const std::string fullname = record_path(file->fullname);
    if (fullname.empty()) return EINVAL;
    int32_t deny = load_le<int32_t>(&file->denymode);
    // The replacement goes back into the record, so cli_setnewfileszie reopens with the same mode:
    // a 0 from the client is used and stored as 4.
    if (deny < 1 || deny > 4) {
        deny = DENY_NONE;
        file->denymode = deny;
    }
    const int32_t mode = load_le<int32_t>(&file->openmode);
    const int32_t attr = load_le<int32_t>(&file->openattr);
    log_printf(4, "cli_open(%s) attr %08x mode %02x denymode %02x\n", fullname.c_str(),
               static_cast<unsigned>(attr), static_cast<unsigned>(mode), static_cast<unsigned>(deny));
    const int fnum = cli_open(cli, fullname.c_str(), mode, deny);
    // Stored before the check, so a failed open leaves -1 in the record and not an older number.
    file->fnum = fnum;
    if (fnum == -1) return wrp_errno(cli);
    if (mode & MODES_TAKING_TIME) {
        const time_t t = std::time(nullptr);
        const int z = get_time_zone(t);
        log_printf(4, "cli_open mtime %lu %lu\n", static_cast<unsigned long>(t),
                   static_cast<unsigned long>(static_cast<uint32_t>(z)));
        // Kept as local seconds, which wrp_close turns back into UTC. With a zone offset of 3600,
        // a clock of 10000 is stored as 6400.
        file->mtime = static_cast<uint32_t>(t - z);
    }
    file->offset = 0;
    return 0;
}

// Reads at the record's offset and moves it on by the bytes received. On a failed read the offset
// stays and *done is 0.
int wrp_read(cli_state* cli, remote_file* file, uint8_t* buf, int32_t count, uint32_t* done) {
    if (!cli || !file || !buf || !done) return EINVAL;
    *done = 0;
    const int32_t fnum = load_le<int32_t>(&file->fnum);
    const uint64_t offset = load_le<uint64_t>(&file->offset);
    const ssize_t n = cli_read(cli, fnum16(fnum), buf, offset, byte_count(count));
    if (n < 0) return wrp_errno(cli);
    // Computed from the local copy, so the position matches the request even if the client changes
    // its record meanwhile.
    file->offset = offset + static_cast<uint64_t>(n);
    *done = static_cast<uint32_t>(n);
    return 0;
}

int wrp_write(cli_state* cli, remote_file* file, const uint8_t* buf, int32_t count,
              uint32_t* done) {
    if (!cli || !file || !buf || !done) return EINVAL;
    *done = 0;
    const int32_t fnum = load_le<int32_t>(&file->fnum);
    const uint64_t offset = load_le<uint64_t>(&file->offset);
    // A refusal before any byte was acknowledged is an error, not a write
    // of 0 bytes; a later one gives the bytes acknowledged up to it.
    const ssize_t n = cli_write(cli, fnum16(fnum), 0, buf, offset, byte_count(count));
    if (n < 0) return wrp_errno(cli);
    // Only acknowledged bytes count: at offset 100, with 30 of 50 bytes acknowledged, the offset
    // becomes 130, *done is 30 and the result is 0.
    file->offset = offset + static_cast<uint64_t>(n);
    *done = static_cast<uint32_t>(n);
    return 0;
}

// All fields are read before the close because the later steps clear them. The pending attributes
// and time are then set by path, as the file number is gone by that point.
int wrp_close(cli_state* cli, remote_file* file) {
    if (!cli || !file) return EINVAL;
    const int32_t fnum = load_le<int32_t>(&file->fnum);
    const int32_t attr = load_le<int32_t>(&file->openattr);
    const uint32_t m = load_le<uint32_t>(&file->mtime);
    const std::string fullname = record_path(file->fullname);
    // A refused close returns with the record unchanged, so it still names the open file.
    if (!cli_close(cli, fnum16(fnum))) return wrp_errno(cli);
    file->fnum = -1;
    file->offset = 0;
    if (attr != 0 || m != 0) {
        // The sum is made in 64 bits so that the zone offset cannot overflow the 32-bit time. A
        // stored 6400 with offset 3600 gives 10000 again.
        const int64_t utc = static_cast<int64_t>(m) + get_time_zone(static_cast<time_t>(m));
        log_printf(4, "Set attr on close %s %08x %d %d\n", fullname.c_str(),
                   static_cast<unsigned>(attr), static_cast<int>(m),
                   static_cast<int>(static_cast<uint32_t>(utc)));
        // A time of 0 means none is pending. Without this test the zone offset alone would be sent
        // as a time.
        const time_t t = m == 0 ? 0 : static_cast<time_t>(utc);
        // The file is already closed here, so a failure is logged and the close still returns 0.
        if (!cli_setatr(cli, fullname.c_str(), static_cast<uint16_t>(attr & 0xFFFF), t))
            log_printf(4, "Set attr on close failed %d\n", wrp_errno(cli));
        // Cleared so that these values are not applied again by a later close of the same record.
        file->openattr = 0;
        file->mtime = 0;
    }
    file->fullname[0] = '\0';
    return 0;
}

bool wrp_set_end_of_file(cli_state* cli, uint16_t fnum, uint64_t size) {
    return cli && cli_set_end_of_file(cli, fnum, size);
}

// Asks the server to set the end of file first. Only size 0 has a second way, since a truncating
// open can give no other length; for other sizes the server's error is returned.
int cli_setnewfileszie(cli_state* cli, remote_file* file, uint64_t size) {
    if (!cli || !file) return EINVAL;
    const int32_t fnum = load_le<int32_t>(&file->fnum);
    const int32_t mode = load_le<int32_t>(&file->openmode);
    const int32_t attr = load_le<int32_t>(&file->openattr);
    const int32_t deny = load_le<int32_t>(&file->denymode);
    const std::string fullname = record_path(file->fullname);
    log_printf(4, "cli_setnewfileszie(%s) %lld\n", fullname.c_str(), static_cast<long long>(size));
    if (wrp_set_end_of_file(cli, fnum16(fnum), size)) return 0;
    if (size != 0) return wrp_errno(cli);

    // The server cannot set the end of file: for size 0 the file is closed
    // and opened again truncated.
    if (!cli_close(cli, fnum16(fnum))) return wrp_errno(cli);
    // Marked closed before the reopen, so the record does not keep the number of a file that no
    // longer is open.
    file->fnum = -1;
    file->offset = 0;
    // The file exists already, so OPEN_EXCL with OPEN_CREAT would make the reopen fail, and
    // OPEN_CREAT alone could make a new file if the path had vanished.
    const int32_t reopen = (mode & ~(OPEN_CREAT | OPEN_EXCL)) | OPEN_TRUNC;
    file->openmode = reopen;
    log_printf(4, "cli_setnewfileszie : cli_open(%s) attr %08x mode %02x denymode %02x\n",
               fullname.c_str(), static_cast<unsigned>(attr), static_cast<unsigned>(reopen),
               static_cast<unsigned>(deny));
    const int fn = cli_open(cli, fullname.c_str(), reopen, deny);
    file->fnum = fn;
    if (fn == -1) return wrp_errno(cli);
    return 0;
}

// Only the record's offset changes, and the next read or write uses it. The server is asked only
// for whence 2, which needs the file size.
int wrp_seek(cli_state* cli, remote_file* file, int32_t whence, int64_t offset) {
    if (!cli || !file) return EINVAL;
    const int32_t fnum = load_le<int32_t>(&file->fnum);
    const uint64_t current = load_le<uint64_t>(&file->offset);
    log_printf(4, "lseek %d %lld %lld\n", static_cast<int>(whence), static_cast<long long>(offset),
               static_cast<long long>(current));
    switch (whence) {
    case 0:
        if (offset < 0) return EINVAL;
        file->offset = static_cast<uint64_t>(offset);
        return 0;
    case 1:
        // The addition is modulo 2^64, so a negative distance moves back: 100 with -30 gives 70.
        file->offset = current + static_cast<uint64_t>(offset);
        return 0;
    case 2: {
        if (offset > 0) return EINVAL;
        uint64_t size = 0;
        // The query gives a 64-bit size. Where it fails, or is not sent because the server is an
        // old one, cli_getattrE supplies a 32-bit size.
        if (!wrp_query_file_info(cli, fnum16(fnum), nullptr, &size, nullptr, nullptr, nullptr)) {
            uint32_t size32 = 0;
            if (!cli_getattrE(cli, fnum16(fnum), nullptr, &size32, nullptr, nullptr, nullptr))
                return wrp_errno(cli);
            size = size32;
        }
        // The offset is zero or negative here: a size of 1000 with -200 gives 800.
        file->offset = size + static_cast<uint64_t>(offset);
        return 0;
    }
    default:
        return EINVAL;
    }
}
