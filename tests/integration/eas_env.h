// Shared bits of the EA and disk-space tests: a library connection to a
// test server's share, made directly (its own port list, so no process-wide
// setting is involved), an open file for the tests by file, and the
// FEALIST as the client's buffer holds it.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "rovad/records.h"
#include "smbcli/cli_state.h"
#include "smbcli/fileops.h"
#include "smbwrp/smbwrp.h"

namespace eas_test {

using bytes = std::vector<uint8_t>;

// Connected, logged in and the tree connected; null (with a failure) when
// any step fails.
inline cli_handle connect_share(uint16_t port, const std::string& share, const std::string& user,
                                const std::string& password) {
    cli_handle cli = cli_initialise();
    cli->ports = {{port, false}};
    cli->timeout_ms = 5000;
    struct in_addr ip {};
    EXPECT_EQ(cli_connect(cli.get(), "127.0.0.1", &ip), NT_STATUS_OK);
    if (cli->fd < 0) return nullptr;
    EXPECT_TRUE(cli_negprot(cli.get()));
    const int n = static_cast<int>(password.size());
    EXPECT_EQ(cli_session_setup(cli.get(), user.c_str(), password.c_str(), n, password.c_str(), n,
                                ""),
              NT_STATUS_OK);
    EXPECT_TRUE(cli_send_tconX(cli.get(), share.c_str(), "?????", "", 1));
    if (::testing::Test::HasFailure()) return nullptr;
    return cli;
}

// A remote_file record of an open file.
inline remote_file file_record(int32_t fnum, const std::string& fullname) {
    remote_file f{};
    f.fnum = fnum;
    f.denymode = 4;
    set_field_text(f.fullname, fullname);
    return f;
}

// `path` opened for reading and writing (created when missing) through
// wrp_open; the file number, or -1.
inline int open_file(cli_state* cli, const std::string& path) {
    remote_file f = file_record(-1, path);
    f.openmode = OPEN_RDWR | OPEN_CREAT;
    return wrp_open(cli, &f) == 0 ? f.fnum : -1;
}

// One entry of an FEALIST as the daemon writes it.
struct written_ea {
    uint8_t flags = 0;
    std::string name;
    bytes value;
    bool operator==(const written_ea&) const = default;
};

inline void PrintTo(const written_ea& e, std::ostream* os) {
    *os << "{flags " << int(e.flags) << ", <" << e.name << ">, " << e.value.size() << " bytes}";
}

// The entries of an FEALIST in `buf`, read up to cbList or `limit` bytes,
// whichever is less; the entries that lie wholly inside. `end` receives the
// offset behind the last of them.
inline std::vector<written_ea> read_fealist(const uint8_t* buf, size_t limit, size_t* end = nullptr) {
    std::vector<written_ea> out;
    if (limit < 4) return out;
    uint32_t cblist = load_le<uint32_t>(buf);
    size_t stop = cblist < limit ? cblist : limit;
    size_t off = 4;
    while (off + 4 <= stop) {
        const uint8_t cbname = buf[off + 1];
        const uint16_t cbvalue = load_le<uint16_t>(buf + off + 2);
        const size_t size = size_t{cbname} + cbvalue + 5;
        if (off + size > stop) break;
        written_ea e;
        e.flags = buf[off];
        e.name.assign(reinterpret_cast<const char*>(buf + off + 4), cbname);
        e.value.assign(buf + off + 5 + cbname, buf + off + size);
        out.push_back(e);
        off += size;
    }
    if (end) *end = off;
    return out;
}

// An FEALIST to send with a set request: cbList and the entries.
inline bytes make_fealist(const std::vector<written_ea>& entries) {
    bytes out(4, 0);
    for (const written_ea& e : entries) {
        out.push_back(e.flags);
        out.push_back(static_cast<uint8_t>(e.name.size()));
        out.push_back(static_cast<uint8_t>(e.value.size() & 0xFF));
        out.push_back(static_cast<uint8_t>(e.value.size() >> 8));
        out.insert(out.end(), e.name.begin(), e.name.end());
        out.push_back(0);
        out.insert(out.end(), e.value.begin(), e.value.end());
    }
    store_le<uint32_t>(out.data(), static_cast<uint32_t>(out.size()));
    return out;
}

// The fields of an FSALLOCATE as plain values (the record is packed: a
// reference to one of its fields may be misaligned).
struct fsalloc_values {
    uint32_t id, sectors, units, avail;
    uint16_t sector;
};
inline fsalloc_values values_of(const FSALLOCATE& a) {
    return {load_le<uint32_t>(&a.idFileSystem), load_le<uint32_t>(&a.cSectorUnit),
            load_le<uint32_t>(&a.cUnit), load_le<uint32_t>(&a.cUnitAvail),
            load_le<uint16_t>(&a.cbSector)};
}

inline bytes text_bytes(const std::string& s) { return bytes(s.begin(), s.end()); }

// Size of an entry in the list: name + value + 5.
inline uint32_t entry_size(const written_ea& e) {
    return static_cast<uint32_t>(e.name.size() + e.value.size() + 5);
}

}  // namespace eas_test
