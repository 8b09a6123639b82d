// Size and free space of the connected share as an OS/2 FSALLOCATE record.
#include <cerrno>
#include <cstdint>

#include "daemon/log.h"
#include "smbcli/dskattr.h"
#include "smbwrp/smbwrp.h"

namespace {

// The record reports one sector per unit, its size in 16 bits. A server
// unit of up to 65535 bytes is reported as it is. A larger one is split into
// m sectors of unit/m bytes (the remainder dropped), m being 1024, or the
// smallest power of two above it that brings unit/m under 65536 (units of
// 2^26 bytes and more). As m stays at most 65536 and the counts at most
// 65535, the counts times m fit 32 bits, and the size falls short by less
// than 1/32768 of it.
struct scaled {
    uint32_t units, avail, sector;
};

scaled scale(uint32_t unit_size, uint32_t total, uint32_t avail) {
    if (unit_size <= 0xFFFF) return {total, avail, unit_size};
    uint32_t m = 1024;
    while (unit_size / m > 0xFFFF) m *= 2;
    return {total * m, avail * m, unit_size / m};
}

}  // namespace

int wrp_disk_attr(cli_state* cli, FSALLOCATE* alloc) {
    if (!cli || !alloc) return EINVAL;
    uint32_t unit_size = 0, total = 0, avail = 0;
    if (!cli_dskattr(cli, &unit_size, &total, &avail)) {
        log_printf(4, "Error in dskattr: %s\n", cli_errstr(cli).c_str());
        return wrp_errno(cli);
    }
    log_printf(4, "\n\t\t%d blocks of size %d. %d blocks available\n", static_cast<int>(total),
               static_cast<int>(unit_size), static_cast<int>(avail));
    const scaled s = scale(unit_size, total, avail);
    // idFileSystem stays as the client wrote it.
    store_le<uint32_t>(&alloc->cSectorUnit, 1);
    store_le<uint32_t>(&alloc->cUnit, s.units);
    store_le<uint32_t>(&alloc->cUnitAvail, s.avail);
    store_le<uint16_t>(&alloc->cbSector, static_cast<uint16_t>(s.sector));
    return 0;
}
