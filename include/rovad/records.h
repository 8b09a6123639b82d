// Records that cross the pipe and the client's shared memory.
//
// Every record here lies in memory the client owns (the 16-byte headers are
// copied off the pipe, the rest is read in place in a lent block). The
// layouts are fixed: offsets, widths and signedness below are the wire
// format, all integers are little-endian and every text field is a
// fixed-size byte array that should hold a zero-terminated string.
//
// The structs are packed (alignment 1), so a pointer into a lent block at
// any address may be used with them. The client may change its block while
// a request runs: read a length, offset or string once into a local, check
// it there and use only the local copy (see field_text()).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

static_assert(std::endian::native == std::endian::little,
              "records are little-endian and accessed in place");

// OS/2 error codes the protocol itself uses.
enum : uint32_t {
    NO_ERROR = 0,
    ERROR_INVALID_FUNCTION = 1,
    ERROR_ACCESS_DENIED = 5,
    ERROR_INVALID_PARAMETER = 87,
    ERROR_BUFFER_OVERFLOW = 111,
    ERROR_PIPE_NOT_CONNECTED = 233,
    ERROR_MORE_DATA = 234,
};

// The request codes.
enum request_code : uint32_t {
    RQ_HELLO = 1,
    RQ_MAP_SHARED_MEMORY = 2,
    RQ_CONNECT = 3,
    RQ_DISCONNECT = 4,
    RQ_OPEN = 5,
    RQ_CLOSE = 6,
    RQ_READ = 7,
    RQ_WRITE = 8,
    RQ_SEEK = 9,
    RQ_SET_PATH_ATTR = 10,
    RQ_GET_PATH_ATTR = 11,
    RQ_GET_FILE_ATTR = 12,
    RQ_LIST = 13,
    RQ_RENAME = 14,
    RQ_UNLINK = 15,
    RQ_MKDIR = 16,
    RQ_RMDIR = 17,
    RQ_CHECK_DIR = 18,
    RQ_SET_FILE_SIZE = 19,
    RQ_SET_PATH_EAS = 20,
    RQ_SET_FILE_EAS = 21,
    RQ_GET_PATH_EAS = 22,
    RQ_GET_FILE_EAS = 23,
    RQ_DISK_ATTR = 24,
};

// The protocol tag ORed into RQ_HELLO's value. Its set bits all lie in the
// upper 16 bits; the daemon ORs in only the low 16 bits of its process id.
inline constexpr uint32_t ROVAD_HELLO_TAG = 0x524F0000u;  // "RO" in the upper half

inline constexpr int CCHMAXPATH = 261;       // every path field
inline constexpr int CONN_TEXT_LEN = 256;    // every text field of connection_params

#pragma pack(push, 1)

struct pipe_request {
    uint32_t code;      // request code, 1..24
    uint32_t param;     // address of the area in the client's block, never 0
    int32_t paramlen;   // bytes of parameters at the start of the area
    int32_t len;        // total bytes of the area
};

struct pipe_response {
    uint32_t rc;        // OS/2 error code, 0 for success
    uint32_t value;     // bytes moved (read/write), process tag (hello)
    uint32_t reserved;  // always 0
    uint32_t length;    // listing: bytes of entries; disk attr: len on success
};

struct connection_params {
    char server[CONN_TEXT_LEN];
    char share[CONN_TEXT_LEN];
    char workgroup[CONN_TEXT_LEN];
    char user[CONN_TEXT_LEN];
    char password[CONN_TEXT_LEN];
    char master[CONN_TEXT_LEN];
    int32_t mastertype;  // 0: master names a server, else a workgroup
    uint8_t unused[4];   // not read by the daemon
};

struct remote_file {
    int32_t fnum;        // SMB file number, -1 when closed
    uint64_t offset;     // current position
    int32_t openmode;    // access in the low two bits, 0x80/0x200/0x400/0x800 flags
    int32_t openattr;    // attributes to set at close (low 16 bits), 0 none
    int32_t denymode;    // 1 deny all .. 4 deny none
    uint32_t mtime;      // modification time to set at close, 0 none
    char name[CCHMAXPATH];      // the client's own name; never touched
    char fullname[CCHMAXPATH];  // path within the share
};

struct remote_fileinfo {
    uint64_t size;
    uint32_t attr;
    uint32_t ctime;
    uint32_t mtime;
    uint32_t atime;
    uint32_t easize;     // 0xFFFFFFFF: no size available
    char name[CCHMAXPATH];
};

// OS/2 extended-attribute list, 16-bit entry form.
struct FEA {
    uint8_t fEA;         // flags; ignored on input, written 0
    uint8_t cbName;      // name length without its zero
    uint16_t cbValue;    // value length; 0 on input deletes
    // then the name, a zero byte and the value
};

struct FEALIST {
    uint32_t cbList;     // bytes of the whole list, these 4 included
    // then FEA entries back to back
};

struct FSALLOCATE {
    uint32_t idFileSystem;
    uint32_t cSectorUnit;
    uint32_t cUnit;
    uint32_t cUnitAvail;
    uint16_t cbSector;
};

#pragma pack(pop)

static_assert(sizeof(pipe_request) == 16);
static_assert(offsetof(pipe_request, code) == 0);
static_assert(offsetof(pipe_request, param) == 4);
static_assert(offsetof(pipe_request, paramlen) == 8);
static_assert(offsetof(pipe_request, len) == 12);

static_assert(sizeof(pipe_response) == 16);
static_assert(offsetof(pipe_response, rc) == 0);
static_assert(offsetof(pipe_response, value) == 4);
static_assert(offsetof(pipe_response, reserved) == 8);
static_assert(offsetof(pipe_response, length) == 12);

static_assert(sizeof(connection_params) == 1544);
static_assert(offsetof(connection_params, server) == 0);
static_assert(offsetof(connection_params, share) == 256);
static_assert(offsetof(connection_params, workgroup) == 512);
static_assert(offsetof(connection_params, user) == 768);
static_assert(offsetof(connection_params, password) == 1024);
static_assert(offsetof(connection_params, master) == 1280);
static_assert(offsetof(connection_params, mastertype) == 1536);
static_assert(offsetof(connection_params, unused) == 1540);

static_assert(sizeof(remote_file) == 550);
static_assert(offsetof(remote_file, fnum) == 0);
static_assert(offsetof(remote_file, offset) == 4);
static_assert(offsetof(remote_file, openmode) == 12);
static_assert(offsetof(remote_file, openattr) == 16);
static_assert(offsetof(remote_file, denymode) == 20);
static_assert(offsetof(remote_file, mtime) == 24);
static_assert(offsetof(remote_file, name) == 28);
static_assert(offsetof(remote_file, fullname) == 289);

static_assert(sizeof(remote_fileinfo) == 289);
static_assert(offsetof(remote_fileinfo, size) == 0);
static_assert(offsetof(remote_fileinfo, attr) == 8);
static_assert(offsetof(remote_fileinfo, ctime) == 12);
static_assert(offsetof(remote_fileinfo, mtime) == 16);
static_assert(offsetof(remote_fileinfo, atime) == 20);
static_assert(offsetof(remote_fileinfo, easize) == 24);
static_assert(offsetof(remote_fileinfo, name) == 28);

static_assert(sizeof(FEA) == 4);
static_assert(offsetof(FEA, fEA) == 0);
static_assert(offsetof(FEA, cbName) == 1);
static_assert(offsetof(FEA, cbValue) == 2);
static_assert(sizeof(FEALIST) == 4);

static_assert(sizeof(FSALLOCATE) == 18);
static_assert(offsetof(FSALLOCATE, idFileSystem) == 0);
static_assert(offsetof(FSALLOCATE, cSectorUnit) == 4);
static_assert(offsetof(FSALLOCATE, cUnit) == 8);
static_assert(offsetof(FSALLOCATE, cUnitAvail) == 12);
static_assert(offsetof(FSALLOCATE, cbSector) == 16);

// Area offsets of the request table.
inline constexpr int32_t SEEK_WHENCE_OFFSET = 550;   // RQ_SEEK: int32 whence
inline constexpr int32_t SEEK_OFFSET_OFFSET = 554;   // RQ_SEEK: int64 offset
inline constexpr int32_t LIST_PATH_OFFSET = 1544;    // RQ_LIST: char[261] path
inline constexpr int32_t RENAME_NEW_OFFSET = 261;    // RQ_RENAME: new path
inline constexpr int32_t FILE_SIZE_OFFSET = 550;     // RQ_SET_FILE_SIZE: int64 size
inline constexpr int32_t FILE_INFO_OFFSET = 550;     // RQ_GET_FILE_ATTR: remote_fileinfo
inline constexpr int32_t PATH_EAS_LIST_OFFSET = 261; // RQ_SET_PATH_EAS: FEALIST
inline constexpr int32_t FILE_EAS_LIST_OFFSET = 550; // RQ_SET_FILE_EAS: FEALIST

// A text field read once, never past its end: the bytes up to the first zero
// or the whole field when it holds none.
template <size_t N>
inline std::string field_text(const char (&field)[N]) {
    char local[N];
    std::memcpy(local, field, N);
    return std::string(local, strnlen(local, N));
}

// Copy a text into a fixed field, cut to fit and always terminated.
template <size_t N>
inline void set_field_text(char (&field)[N], const std::string& text) {
    size_t n = text.size() < N - 1 ? text.size() : N - 1;
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

// Little-endian loads and stores at any address, one read or write each.
template <typename T>
inline T load_le(const void* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <typename T>
inline void store_le(void* p, T v) {
    std::memcpy(p, &v, sizeof v);
}
