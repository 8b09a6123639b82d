// Writes the seed corpora of the fuzz targets (fuzz/corpus/<target>/):
// the server streams are recorded from a real smbd (the test fixture, on
// 127.0.0.1) while this library runs the requests of each target against
// it; the rest (the dispatcher's requests, name query datagrams) is built
// here. Run as root from the source tree:
//     build/fuzz/fuzz_capture_seeds fuzz/corpus
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "rovad/records.h"
#include "rovad/session.h"
#include "daemon/dispatch.h"
#include "daemon/filelist.h"
#include "daemon/operations.h"
#include "smbcli/cli_state.h"
#include "smbcli/dcerpc.h"
#include "smbcli/eas.h"
#include "smbcli/fileops.h"
#include "smbcli/find.h"
#include "smbcli/rap.h"
#include "smbcli/smb_packet.h"
#include "smbcli/spnego.h"
#include "smbcli/trans.h"
#include "smbcli/transport.h"
#include "smbwrp/smbwrp.h"
#include "tests/servers/smbd_server.h"

namespace {

using bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// Set by main before the first seed is written; write_seed creates the directory of each target
// below it.
fs::path corpus_root;

// An existing file of the same name is truncated, so when a loop writes several seeds under one
// name, the last one stays.
void write_seed(const std::string& target, const std::string& name, const bytes& data) {
    fs::path dir = corpus_root / target;
    fs::create_directories(dir);
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    std::printf("%s/%s: %zu bytes\n", target.c_str(), name.c_str(), data.size());
}

// A link to smbd through a socket pair: the library gets one end, a pump
// copies between the other end and smbd and records what smbd sent.
class recorded_link {
public:
    // The sockets are all set before the pump thread starts, because run reads peer_ and server_
    // without taking the lock.
    explicit recorded_link(uint16_t port) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw std::runtime_error("socketpair");
        client_ = sv[0];
        peer_ = sv[1];
        struct in_addr lo {};
        lo.s_addr = htonl(INADDR_LOOPBACK);
        server_ = open_socket_out(lo, port, 5000);
        if (server_ < 0) throw std::runtime_error("connect to smbd");
        pump_ = std::thread([this] { run(); });
    }
    // Covers the case that an exception skipped finish. The library's end must be closed by then;
    // otherwise the join lasts until the pump has seen 10 seconds without traffic.
    ~recorded_link() {
        if (pump_.joinable()) finish();
    }
    // The library's end (cli_state closes it).
    int client_fd() const { return client_; }
    // Wait for the library's end to be closed, then for the pump.
    // Bytes smbd sent so far (all of them, once the library has its reply).
    size_t recorded() {
        // The pump may be appending to the same vector at this moment.
        std::lock_guard<std::mutex> l(mu_);
        return from_server_.size();
    }
    // Joining first is what allows the recording to be read without the lock and the sockets to be
    // closed, since the pump no longer uses them. It works once per link: afterwards the thread is
    // not joinable, which is how the destructor knows that nothing is left to do.
    bytes finish() {
        pump_.join();
        ::close(peer_);
        ::close(server_);
        return from_server_;
    }

private:
    void run() {
        uint8_t buf[65536];
        for (;;) {
            struct pollfd p[2] = {{peer_, POLLIN, 0}, {server_, POLLIN, 0}};
            // Ten seconds without data from either side end the pump as a closed link does, so a
            // stalled exchange cannot block finish for good. What was recorded until then is kept.
            if (poll(p, 2, 10000) <= 0) return;
            // Any event leads to the read, not just POLLIN: after a hang-up or an error the read
            // returns 0 or less, and that ends the loop.
            if (p[0].revents) {
                ssize_t n = ::read(peer_, buf, sizeof buf);
                if (n <= 0) return;  // the library closed its link
                if (::send(server_, buf, size_t(n), MSG_NOSIGNAL) != n) return;
            }
            if (p[1].revents) {
                ssize_t n = ::read(server_, buf, sizeof buf);
                if (n <= 0) return;
                {
                    // Recorded before it is passed on. Once the library holds a reply, recorded()
                    // therefore already counts its bytes, and the mark taken in record_session
                    // falls exactly between two replies.
                    std::lock_guard<std::mutex> l(mu_);
                    from_server_.insert(from_server_.end(), buf, buf + n);
                }
                if (::send(peer_, buf, size_t(n), MSG_NOSIGNAL) != n) return;
            }
        }
    }
    int client_ = -1, peer_ = -1, server_ = -1;
    std::thread pump_;
    std::mutex mu_;
    // Guarded by mu_ while the pump runs, free to read after the join.
    bytes from_server_;
};

// The frames of a stream (header included).
std::vector<bytes> frames(const bytes& s) {
    std::vector<bytes> out;
    size_t off = 0;
    // off never passes the end of the stream, so the subtraction cannot wrap. A rest of fewer than
    // 4 bytes is dropped.
    while (s.size() - off >= 4) {
        // The length is 24 bits, high byte first, and does not count the header: 00 00 01 2C
        // announces 300 bytes, so the next frame starts 304 bytes further on.
        size_t len = (size_t(s[off + 1]) << 16) | (size_t(s[off + 2]) << 8) | s[off + 3];
        // A last frame that was cut off is left out instead of being returned short.
        if (len > s.size() - off - 4) break;
        out.emplace_back(s.begin() + long(off), s.begin() + long(off + 4 + len));
        off += 4 + len;
    }
    return out;
}
bytes join(const std::vector<bytes>& parts) {
    bytes out;
    for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Puts a seed's selector byte in front of its data: prefixed(2, s) gives 02 and then s.
bytes prefixed(uint8_t first, const bytes& rest) {
    // Sized first: GCC 12 at -O2 reports a false array-bounds overlap for
    // an insert behind a one-element initializer list.
    bytes out(1 + rest.size());
    out[0] = first;
    std::copy(rest.begin(), rest.end(), out.begin() + 1);
    return out;
}

// Brace lists elsewhere fill these fields by position, spnego before anonymous: {true, false} is
// the named user with SPNEGO, {false, true} the anonymous login without it. A new order of the
// fields would change those cases without a compile error.
struct session_opts {
    bool spnego = true;
    bool anonymous = false;
    bool nbt = false;
    std::string share = "public";
};

// Run a login (and `then`, on the connected tree) over a recorded link;
// the stream smbd sent.
// `mark` (when given) is where the stream stood when `then` began, or
// where `then` moved it by calling its second argument.
bytes record_session(uint16_t port, const session_opts& o,
                     const std::function<void(cli_state*)>& then = nullptr,
                     const std::function<void(cli_state*, const std::function<void()>&)>& marked = nullptr,
                     size_t* mark = nullptr) {
    // Declared outside the block that holds cli. The client is destroyed first and closes its end,
    // also when a step throws, and the pump can then see the end of the link and be joined.
    recorded_link link(port);
    {
        cli_handle cli = cli_initialise();
        cli->fd = link.client_fd();
        // Tells the library which kind of link it has; the socket itself is already connected to
        // the port that smbd listens on.
        cli->port = o.nbt ? 139 : 445;
        cli->nbt = o.nbt;
        cli->desthost = "127.0.0.1";
        cli->offer_spnego = o.spnego;
        // A NetBIOS session must be granted before the first SMB message. Its answer becomes frame
        // 0 of the stream and moves the negotiation reply to frame 1.
        if (o.nbt) {
            nmb_name calling, called;
            make_nmb_name(&calling, "FUZZ", 0x00);
            make_nmb_name(&called, "ROVADSRV", 0x20);
            if (!cli_session_request(cli.get(), &calling, &called)) throw std::runtime_error("session request");
        }
        if (!cli_negprot(cli.get())) throw std::runtime_error("negprot");
        const char* user = o.anonymous ? "" : "rovadtest";
        const char* pass = o.anonymous ? "" : "Rovad-Secret-1";
        int len = int(std::strlen(pass));
        NTSTATUS st = cli_session_setup(cli.get(), user, pass, len, pass, len, "ROVADWG");
        if (st != NT_STATUS_OK) {
            char why[64];
            std::snprintf(why, sizeof why, "session setup: 0x%08x", unsigned(st));
            throw std::runtime_error(why);
        }
        if (!cli_send_tconX(cli.get(), o.share.c_str(), "?????", "", 1)) throw std::runtime_error("tcon");
        if (then) then(cli.get());
        // Whoever passes marked must pass mark as well, because the callback stores through it. If
        // it is called more than once, the last position counts.
        if (marked) marked(cli.get(), [&] { *mark = link.recorded(); });
        // Its reply is the last frame of the stream. The callers rely on that when they cut off
        // the final frame.
        cli_tdis(cli.get());
    }
    return link.finish();
}

// The security blob of a session setup reply frame (extended form).
bytes setup_blob(const bytes& frame) {
    // Gives an empty result for a frame that does not parse, for one without exactly 4 parameter
    // words, and for a blob length above the byte count. Callers can thus pass any frame and skip
    // the empty ones.
    smb_reply r;
    if (frame.size() < 4 || !smb_parse(frame.data() + 4, frame.size() - 4, r) || r.first.wct != 4)
        return {};
    // The fourth word of the extended reply is the length of the blob, which comes first in the
    // byte area, ahead of the server's text strings.
    size_t len = smb_word(r.first, 3);
    if (len > r.first.bcc) return {};
    return bytes(r.first.bytes, r.first.bytes + len);
}

// The frames of a transaction's reply, each given mid 1 (what the trans
// target waits for).
bytes trans_frames(const std::vector<bytes>& fs, size_t first, size_t count) {
    // The caller guarantees that first + count stays within the list; nothing is checked here.
    std::vector<bytes> parts(fs.begin() + long(first), fs.begin() + long(first + count));
    // The 4 skips the frame header, as the mid's offset counts from the start of the SMB header. A
    // frame must be long enough to hold that header.
    for (bytes& p : parts) set_le16(p.data() + 4 + SMB_OFF_MID, 1);
    return join(parts);
}

// One transaction and its whole reply (the recorded link keeps its frames).
void send_trans(cli_state* cli, const trans_request& t) {
    if (!cli_send_trans(cli, t)) throw std::runtime_error("send trans");
    std::vector<uint8_t> p, d;
    // The contents are thrown away, but the call is needed: it waits until every part of the reply
    // has passed through the pump, before the tree is disconnected.
    if (!cli_receive_trans(cli, t.command, p, d)) throw std::runtime_error("receive trans");
}

void capture_smbd() {
    rovad_test::smbd_options opts;
    opts.server_signing = "disabled";
    // smbd takes NTLMv2 outside NTLMSSP only when told to.
    opts.global_lines = {"raw NTLMv2 auth = yes"};
    rovad_test::smbd_server srv(opts);
    // A directory big enough that a search reply needs more than one part.
    const std::string share = srv.share_path("public");
    // A name has 50 characters and a level 260 entry 94 fixed bytes. Even at one byte per
    // character, 700 entries come to 100800 bytes, more than the 0xFFFF the search below accepts,
    // so the reply is filled up to that limit.
    for (int i = 0; i < 700; ++i) {
        char name[128];
        std::snprintf(name, sizeof name, "%s/a rather long file name to fill the reply %04d.txt",
                      share.c_str(), i);
        std::ofstream(name) << i;
    }

    struct login_case {
        const char* name;
        uint8_t mode;  // the login target's first byte
        session_opts o;
    };
    const login_case cases[] = {
        {"smbd-ntlmssp-user", 0, {true, false}},
        {"smbd-ntlmssp-anonymous", 1, {true, true}},
        {"smbd-ntlmv2-user", 2, {false, false}},
        {"smbd-plain-anonymous", 3, {false, true}},
    };
    for (const login_case& c : cases) {
        bytes s = record_session(srv.port(), c.o);
        write_seed("login", c.name, prefixed(c.mode, s));
        // From here to the end of the loop body fs is this list of frames and hides the filesystem
        // alias of the same name.
        std::vector<bytes> fs = frames(s);
        // at() throws on an empty recording, which ends the run; the plain fs[0] further down
        // depends on this check.
        write_seed("negprot", std::string(c.name) + "-negprot", fs.at(0));
        if (c.o.spnego) {
            // The negotiation's hint and every blob of the setup replies.
            smb_reply r;
            smb_parse(fs[0].data() + 4, fs[0].size() - 4, r);
            const uint8_t* b = r.first.bytes;
            // In the extended negotiation reply the server's 16-byte GUID comes first and the
            // security blob follows, so 16 bytes or fewer mean that there is no hint.
            if (r.first.bcc > 16)
                write_seed("spnego", std::string(c.name) + "-hint", bytes(b + 16, b + r.first.bcc));
            // Starts behind the negotiation and stops before the tdis reply. The tcon reply lies
            // within the range as well; setup_blob weeds out frames without a blob.
            for (size_t i = 1; i + 1 < fs.size(); ++i) {
                bytes blob = setup_blob(fs[i]);
                if (blob.empty()) continue;
                write_seed("spnego", std::string(c.name) + "-resp" + std::to_string(i), blob);
                int state = 0;
                bytes token;
                // The 8 compared bytes include the zero that ends the signature. Byte 8 is the low
                // byte of the message type, and 2 stands for the challenge; at() is not needed
                // because the size was tested first.
                if (spnego_parse_resp(blob, state, token) && token.size() > 8 &&
                    std::memcmp(token.data(), "NTLMSSP", 8) == 0 && token[8] == 2)
                    write_seed("ntlmssp", std::string(c.name) + "-challenge", token);
            }
        }
    }

    // NetBIOS session request on smbd's port, then the negotiation.
    {
        session_opts o;
        o.nbt = true;
        bytes s = record_session(srv.port(), o);
        std::vector<bytes> fs = frames(s);
        // Frame 0 is the answer to the session request and frame 1 the negotiation reply. The
        // target gets them as one stream.
        write_seed("nbt", "smbd-positive-negprot", join({fs.at(0), fs.at(1)}));
    }

    // TRANS2 FIND_FIRST2 at level 260 over the big directory: a reply of
    // several parts. Its frames follow the negotiation, setup and tcon.
    {
        // Without SPNEGO the session setup takes one round trip. That keeps the replies at fixed
        // places: negotiation 0, setup 1, tcon 2 and the search from 3 on. Further setup rounds
        // would shift them.
        bytes s = record_session(srv.port(), {false, false}, [](cli_state* cli) {
            trans_request t;
            t.command = SMBtrans2;
            t.setup = {0x0001};  // FIND_FIRST2
            out_u16(t.param, 0x0016);  // attributes: hidden, system, directories
            // More than the files in the share, so the number of entries is not what limits the
            // reply.
            out_u16(t.param, 1366);    // entries wanted
            out_u16(t.param, 0x0006);  // close at end, close if end
            out_u16(t.param, 0x0104);  // SMB_FIND_FILE_BOTH_DIRECTORY_INFO
            out_u32(t.param, 0);
            const char16_t mask[] = u"\\*";
            // The array includes its terminating zero, so three units are written: the backslash,
            // the star and the zero that the request needs after the mask.
            for (char16_t ch : mask) out_u16(t.param, ch);
            t.max_param = 10;
            t.max_data = 0xFFFF;
            send_trans(cli, t);
        });
        std::vector<bytes> fs = frames(s);
        // negprot, setup, tcon, the reply parts, tdis.
        if (fs.size() < 6) throw std::runtime_error("search reply in one part");
        // Four frames are not part of the search, three before it and one after. A stream of 6
        // frames gives a count of 2, frames 3 and 4.
        write_seed("trans", "smbd-findfirst-260-parts", prefixed(0, trans_frames(fs, 3, fs.size() - 4)));
    }

    // TRANS over \PIPE\LANMAN: the RAP share enumeration on IPC$.
    {
        session_opts o{false, false};
        o.share = "IPC$";
        bytes s = record_session(srv.port(), o, [](cli_state* cli) {
            trans_request t;
            t.command = SMBtrans;
            t.name = "\\PIPE\\LANMAN";
            out_u16(t.param, 0);  // NetShareEnum
            for (char ch : std::string("WrLeh")) out_u8(t.param, uint8_t(ch));
            out_u8(t.param, 0);
            // The layout of one returned entry: a 13-byte name, a pad byte, a type word and a
            // 4-byte offset to the comment, 20 bytes together. It has to fit the level 1 asked for
            // below.
            for (char ch : std::string("B13BWz")) out_u8(t.param, uint8_t(ch));
            out_u8(t.param, 0);
            out_u16(t.param, 1);       // level
            out_u16(t.param, 0xFFFF);  // buffer size
            t.max_param = 8;
            t.max_data = 0xFFFF;
            send_trans(cli, t);
        });
        std::vector<bytes> fs = frames(s);
        write_seed("trans", "smbd-rap-shareenum", prefixed(1, trans_frames(fs, 3, fs.size() - 4)));
    }
}

// The older dialects, from smbd limited to them.
void capture_old_dialects() {
    struct dialect_case {
        const char* name;
        const char* min;
        const char* max;
    };
    const dialect_case cases[] = {
        {"smbd-lanman2", "LANMAN1", "LANMAN2"},
        {"smbd-lanman1", "LANMAN1", "LANMAN1"},
    };
    for (const dialect_case& c : cases) {
        // The dialect range belongs to the server's configuration, so every case starts a server
        // of its own.
        rovad_test::smbd_options opts;
        opts.server_signing = "disabled";
        opts.min_protocol = c.min;
        opts.global_lines = {std::string("server max protocol = ") + c.max, "raw NTLMv2 auth = yes"};
        rovad_test::smbd_server srv(opts);
        bytes s = record_session(srv.port(), {false, false});
        // The same selector as the smbd-ntlmv2-user case, because this login too is the named
        // user's without SPNEGO.
        write_seed("login", c.name, prefixed(2, s));
        bytes negprot = frames(s).at(0);
        write_seed("negprot", std::string(c.name) + "-negprot", negprot);
        if (std::string(c.name) == "smbd-lanman1") {
            // smbd speaks no core dialect any more: its header with the
            // one-word core reply (index 0, "PC NETWORK PROGRAM 1.0").
            bytes core(negprot.begin(), negprot.begin() + 4 + 32);
            // One parameter word with the value 0, then a byte count of 0: 5 bytes behind the
            // 4-byte frame header and the 32-byte SMB header, 41 in total.
            core.insert(core.end(), {1, 0, 0, 0, 0});
            // The frame length leaves out its own header: 41 - 4 = 37. It fits the lowest length
            // byte, and the next one is cleared of what the longer recorded frame had there.
            core[3] = uint8_t(core.size() - 4);
            core[2] = 0;
            write_seed("negprot", "built-core", core);
            bytes login_core = prefixed(2, core);
            write_seed("login", "built-core", login_core);
        }
    }
}

// Bytes of a test file.
bytes content_bytes(size_t n) {
    bytes b(n);
    // A fixed start value makes every run produce the same bytes, so the seeds do not change for
    // that reason.
    uint32_t x = 12345;
    for (auto& c : b) {
        x = x * 1103515245u + 12345u;
        // Taken from the middle of the state, because the low bits of such a generator repeat
        // after short periods. The multiplication wraps at 32 bits by design of the unsigned type.
        c = uint8_t(x >> 16);
    }
    return b;
}

// ---- Listings ----

// The replies of the transactions in `fs` (SMB header first), each
// reassembled from its parts, with its command.
struct trans_reply {
    uint8_t command;
    bytes param, data;
};
// Follows one transaction at a time, so the parts of a reply must stand together in the list;
// frames of other commands in between are passed over. A part that trans_add_part refuses is
// skipped, and a transaction that never completes gives no entry.
std::vector<trans_reply> transactions(const std::vector<bytes>& fs) {
    std::vector<trans_reply> out;
    trans_reassembly t;
    // No 16-bit mid equals -1, so the first part starts a fresh reassembly.
    int mid = -1;
    for (const bytes& f : fs) {
        // The command and the mid are read at fixed places in the 32-byte SMB header, so shorter
        // frames must go first.
        if (f.size() < 4 + 32) continue;
        const uint8_t cmd = f[4 + SMB_OFF_COMMAND];
        if (cmd != SMBtrans && cmd != SMBtrans2) continue;
        const int m = get_le16(&f[4 + SMB_OFF_MID]);
        if (m != mid) {
            t = trans_reassembly{};
            mid = m;
        }
        if (!trans_add_part(t, f.data() + 4, f.size() - 4)) continue;
        if (trans_complete(t)) {
            out.push_back({cmd, bytes(t.param.begin(), t.param.begin() + t.total_param),
                           bytes(t.data.begin(), t.data.begin() + t.total_data)});
            // Forgetting the mid lets a following transaction start afresh even when it carries
            // the same number.
            mid = -1;
        }
    }
    return out;
}

// wrp_list in the listing target's `mode` on a recorded link (connected
// to `share`); the frames smbd sent for it.
std::vector<bytes> record_listing(uint16_t port, uint8_t mode, const std::string& share) {
    session_opts o{false, false};
    o.share = share;
    bytes s = record_session(port, o, [mode](cli_state* cli) {
        // The connection as the listing target sets it up.
        cli->capabilities = CAP_LARGE_FILES | CAP_STATUS32 | CAP_NT_FIND | CAP_LARGE_READX;
        // The mode is a bit field: 8 takes away the NT calls, 16 takes away Unicode, and the low
        // three bits choose the kind of listing. Mode 24 is 16 + 8 + 0, a disk listing with
        // neither.
        if (!(mode & 8)) cli->capabilities |= CAP_NT_SMBS;
        cli->unicode = !(mode & 16);
        if (cli->unicode) cli->capabilities |= CAP_UNICODE;
        cli->mid = 0x10;
        connection_params params{};
        // The kind of listing follows from the fields that are filled: a server alone lists its
        // shares, a server with the print share its jobs, a workgroup its servers and a master the
        // workgroups. The default fills server and share for a directory.
        switch (mode & 7) {
        case 1: set_field_text(params.server, "ROVADSRV"); break;
        case 2:
            set_field_text(params.server, "ROVADSRV");
            set_field_text(params.share, "print");
            break;
        case 3: set_field_text(params.workgroup, "ROVADWG"); break;
        case 4: set_field_text(params.master, "ROVADSRV"); break;
        default:
            set_field_text(params.server, "ROVADSRV");
            set_field_text(params.share, "public");
        }
        // Smaller than most listings need: at 289 bytes for an entry it cannot hold more than two,
        // so longer listings go out in several batches.
        static uint8_t buffer[600];
        char path[CCHMAXPATH] = "\\*";
        filelist_state state;
        filelist_init(&state, 1, buffer, sizeof buffer, path);
        wrp_list(&params, cli, &state);
    });
    std::vector<bytes> fs = frames(s);
    // Behind the negotiation, the setup and the tcon; without the tdis.
    if (fs.size() < 5) throw std::runtime_error("listing without replies");
    return std::vector<bytes>(fs.begin() + 3, fs.end() - 1);
}

bytes find_seed(uint8_t level_sel, bool unicode, const std::vector<trans_reply>& replies) {
    // Three leading bytes: the level selector, the Unicode flag and a zero. Then each reply
    // follows as its entry count, its data length and the data.
    bytes b{level_sel, uint8_t(unicode ? 1 : 0), 0};
    bool first = true;
    for (const trans_reply& r : replies) {
        find_reply_params rp;
        if (r.command != SMBtrans2 || !find_parse_params(first, r.param.data(), r.param.size(), &rp))
            continue;
        // Cleared only once a reply has been parsed. The parameters of the first search reply
        // start with a search handle that the later ones lack, so the two forms must not be mixed
        // up.
        first = false;
        out_u16(b, rp.count);
        out_u16(b, uint16_t(r.data.size()));
        b.insert(b.end(), r.data.begin(), r.data.end());
    }
    return b;
}

// Only the parameters get a length in front; the data is whatever remains up to the end of the
// seed. Kind 0 is used for shares and kind 1 for servers and workgroups.
bytes rap_seed(uint8_t kind, const trans_reply& r) {
    bytes b{kind};
    out_u16(b, uint16_t(r.param.size()));
    b.insert(b.end(), r.param.begin(), r.param.end());
    b.insert(b.end(), r.data.begin(), r.data.end());
    return b;
}

// The request headers of the dispatch and session targets: 16 bytes each,
// `param` an offset from the block's base.
void out_requests(bytes& b, const std::vector<pipe_request>& requests) {
    for (const pipe_request& rq : requests) {
        out_u32(b, rq.code);
        out_u32(b, rq.param);
        // A negative length keeps its bit pattern, so -10 is written as F6 FF FF FF. The
        // negative-lengths seed depends on this.
        out_u32(b, uint32_t(rq.paramlen));
        out_u32(b, uint32_t(rq.len));
    }
}

// ---- The session target: requests served by the real operations ----

constexpr ULONG session_base = fuzz::LENT_BASE;
// Points at the block of the seed that record_dispatch is running and is null the rest of the
// time. It owns nothing, and session_area uses it without a test.
bytes* session_block = nullptr;

os2_area session_area(HPIPE, ULONG addr, ULONG len) {
    // The sum is formed in 64 bits so that it cannot wrap: address FFFFFFF0 with length 20 (hex)
    // would give 10 in 32 bits and look small. An area may end exactly at the end of the block,
    // but one byte more gives an empty area.
    if (addr < session_base || uint64_t{addr} + len > session_base + session_block->size()) return {};
    os2_area a;
    a.data = session_block->data() + (addr - session_base);
    a.size = len;
    return a;
}
// Nothing needs to be lent, since session_area finds the block directly; the dispatcher just has
// to see success.
APIRET session_lend(HPIPE, ULONG, ULONG) { return 0; }

struct session_seed {
    std::vector<pipe_request> requests;  // param: offset in the block
    // The zeros are more than filler: file names and paths are copied without a terminator and end
    // at the zero that is already there.
    bytes block = bytes(0x3000, 0);

    void file(size_t at, const std::string& path, int32_t openmode) {
        remote_file f{};
        // No file is open yet. The requests after RQ_OPEN name the same offset, so they work on
        // the structure as the open left it.
        f.fnum = -1;
        f.openmode = openmode;
        f.denymode = 4;
        set_field_text(f.fullname, path);
        std::memcpy(&block[at], &f, sizeof f);
    }
    // The caller sees to it that the text fits and that the byte behind it is still zero.
    void text(size_t at, const std::string& t) { std::memcpy(&block[at], t.data(), t.size()); }
    void info(size_t at, const std::string& path, uint32_t attr, uint32_t mtime) {
        remote_fileinfo i{};
        i.attr = attr;
        i.mtime = mtime;
        set_field_text(i.name, path);
        std::memcpy(&block[at], &i, sizeof i);
    }
    void add(uint32_t code, size_t at, int32_t paramlen, int32_t len) {
        requests.push_back({code, uint32_t(at), paramlen, len});
    }
};

// Run `seed` through dispatch_request with the real operations on a
// recorded session; the seed of the session target.
bytes record_dispatch(uint16_t port, session_seed seed, bool oem) {
    // The requests write their results into the block while they run. The seed has to carry the
    // state before the first of them, so it is saved here.
    const bytes initial = seed.block;
    size_t mark = 0;
    bytes s = record_session(port, {false, false}, nullptr,
                             [&](cli_state* cli, const std::function<void()>& here) {
        // Marked before anything else, so the recording used for the seed starts with the reply to
        // the first dispatched request and leaves out the login.
        here();
        cli->capabilities = CAP_STATUS32 | CAP_LARGE_FILES | CAP_LARGE_READX | CAP_LARGE_WRITEX |
                            CAP_NT_FIND | CAP_LEVEL_II_OPLOCKS;
        if (!oem) cli->capabilities |= CAP_NT_SMBS | CAP_UNICODE;
        cli->unicode = !oem;
        cli->max_xmit = 16644;
        cli->max_mux = 50;
        cli->mid = 0x10;
        // Must be in place before the first dispatch_request, which otherwise would look for the
        // areas through the platform's shared memory.
        pipe_ops.shared_area = session_area;
        pipe_ops.get_shared_mem = session_lend;
        session_block = &seed.block;
        client_session session;
        // For the length of the run two owners hold the same connection. Without the release
        // below, session would destroy it at the end of this block and the handle in
        // record_session would do so again.
        session.cli.reset(cli);  // lent for the run, given back below
        session.reconnect = RECONNECT_ENABLED;
        for (const pipe_request& rq0 : seed.requests) {
            // The base is added to a copy, so seed.requests keeps plain offsets for out_requests.
            pipe_request rq = rq0;
            rq.param += session_base;
            pipe_response rsp{};
            dispatch_request(1, &session, &rq, &rsp);
            std::printf("  request %u: rc %u value %u length %u\n", rq.code, rsp.rc, rsp.value, rsp.length);
        }
        (void)session.cli.release();
        session_block = nullptr;
        // Keeps the mid of the tdis that follows away from those of the requests, which count up
        // from 0x10.
        cli->mid = 0x1000;
    }, &mark);
    std::vector<bytes> fs = frames(bytes(s.begin() + long(mark), s.end()));
    fs.pop_back();  // the tdis
    // The low four bits hold the number of requests less one, and 16 marks the OEM form, so a seed
    // can have 1 to 16 requests. The file operations use all 16, giving 15, or 31 with OEM. One
    // more would be taken for the OEM mark.
    bytes b{uint8_t((seed.requests.size() - 1) | (oem ? 16 : 0))};
    out_requests(b, seed.requests);
    out_u16(b, uint16_t(initial.size()));
    b.insert(b.end(), initial.begin(), initial.end());
    const bytes j = join(fs);
    b.insert(b.end(), j.begin(), j.end());
    return b;
}

void capture_sessions(uint16_t port) {
    const int32_t rf = int32_t{sizeof(remote_file)};
    const int32_t ri = int32_t{sizeof(remote_fileinfo)};
    for (bool oem : {false, true}) {
        session_seed s;
        const std::string f = oem ? "\\sess-oem.txt" : "\\sess.txt";
        const std::string d = oem ? "\\sessdir-oem" : "\\sessdir";
        s.file(0x100, f, 0x200 | 0x400 | 2);
        s.add(RQ_OPEN, 0x100, rf, rf);
        // The data to write stands directly behind the remote_file. These are the 3000 bytes by
        // which len exceeds paramlen in the request.
        for (size_t i = 0; i < 3000; ++i) s.block[0x100 + size_t(rf) + i] = uint8_t(i * 7);
        s.add(RQ_WRITE, 0x100, rf, rf + 3000);
        // The seek's whence and offset overlay the first data bytes.
        store_le<int32_t>(&s.block[0x100 + SEEK_WHENCE_OFFSET], 0);
        // The whole block is filled before the first request runs. RQ_WRITE therefore already
        // sends the data with these seek fields in it.
        store_le<int64_t>(&s.block[0x100 + SEEK_OFFSET_OFFSET], 0);
        s.add(RQ_SEEK, 0x100, SEEK_OFFSET_OFFSET + 8, SEEK_OFFSET_OFFSET + 8);
        // Asks for 4000 bytes of a file that has 3000, so the read runs into the end of the file.
        // With a 550-byte remote_file the area ends at 0x12C6, below the next one at 0x1400.
        s.add(RQ_READ, 0x100, rf, rf + 4000);
        s.add(RQ_GET_FILE_ATTR, 0x100, FILE_INFO_OFFSET + ri, FILE_INFO_OFFSET + ri);
        s.add(RQ_CLOSE, 0x100, rf, rf);
        s.info(0x1400, f, 0, 0);
        s.add(RQ_GET_PATH_ATTR, 0x1400, ri, ri);
        s.info(0x1600, f, 0x20, 1700000000u);
        s.add(RQ_SET_PATH_ATTR, 0x1600, ri, ri);
        // One EA set, then the list read back.
        s.text(0x1800, f);
        // The list starts with 4 bytes for its total length, filled in below. Then come the
        // entry's flags, its name length, its value length of 5 in two bytes, the name with a
        // zero, and the value.
        bytes list = {0, 0, 0, 0, 0, 9, 5, 0};
        for (char ch : std::string(".SUBJECT")) list.push_back(uint8_t(ch));
        list.push_back(0);
        for (char ch : std::string("hello")) list.push_back(uint8_t(ch));
        // The name length leaves out the terminating zero: .SUBJECT has 8 characters.
        list[5] = 8;
        // The total counts its own 4 bytes: 4 + 4 + 8 + 1 + 5 = 22.
        set_le32(list.data(), uint32_t(list.size()));
        std::memcpy(&s.block[0x1800 + PATH_EAS_LIST_OFFSET], list.data(), list.size());
        s.add(RQ_SET_PATH_EAS, 0x1800, PATH_EAS_LIST_OFFSET + int32_t(list.size()),
              PATH_EAS_LIST_OFFSET + int32_t(list.size()));
        s.text(0x1A00, f);
        s.add(RQ_GET_PATH_EAS, 0x1A00, CCHMAXPATH, CCHMAXPATH + 1024);
        s.add(RQ_DISK_ATTR, 0x2000, 18, 18);
        // The order of the directory requests matters. The directory has to exist before the file
        // is renamed into it, and the file must be gone before RQ_RMDIR, which removes empty
        // directories only.
        s.text(0x2100, d);
        s.add(RQ_MKDIR, 0x2100, CCHMAXPATH, CCHMAXPATH);
        s.add(RQ_CHECK_DIR, 0x2100, CCHMAXPATH, CCHMAXPATH);
        s.text(0x2300, f);
        s.text(0x2300 + RENAME_NEW_OFFSET, d + "\\moved.txt");
        s.add(RQ_RENAME, 0x2300, RENAME_NEW_OFFSET + CCHMAXPATH, RENAME_NEW_OFFSET + CCHMAXPATH);
        s.text(0x2600, d + "\\moved.txt");
        s.add(RQ_UNLINK, 0x2600, CCHMAXPATH, CCHMAXPATH);
        s.add(RQ_RMDIR, 0x2100, CCHMAXPATH, CCHMAXPATH);
        write_seed("session", oem ? "smbd-file-ops-oem" : "smbd-file-ops", record_dispatch(port, s, oem));
    }
    // A listing of the share, a file opened to be truncated by setting its
    // size, and a seek to its end.
    {
        session_seed s;
        connection_params p{};
        set_field_text(p.server, "ROVADSRV");
        set_field_text(p.share, "public");
        std::memcpy(&s.block[0x100], &p, sizeof p);
        s.text(0x100 + LIST_PATH_OFFSET, "\\*");
        s.add(RQ_LIST, 0x100, LIST_PATH_OFFSET + CCHMAXPATH, LIST_PATH_OFFSET + CCHMAXPATH + 600);
        // capture_listings has written this file and set its EAs by now. RQ_GET_FILE_EAS below
        // reads them, so this function must run after that step.
        s.file(0x1000, "\\file.txt", 2);
        s.add(RQ_OPEN, 0x1000, rf, rf);
        store_le<uint64_t>(&s.block[0x1000 + FILE_SIZE_OFFSET], 3);
        s.add(RQ_SET_FILE_SIZE, 0x1000, FILE_SIZE_OFFSET + 8, FILE_SIZE_OFFSET + 8);
        store_le<int32_t>(&s.block[0x1000 + SEEK_WHENCE_OFFSET], 2);
        store_le<int64_t>(&s.block[0x1000 + SEEK_OFFSET_OFFSET], 0);
        s.add(RQ_SEEK, 0x1000, SEEK_OFFSET_OFFSET + 8, SEEK_OFFSET_OFFSET + 8);
        s.add(RQ_GET_FILE_EAS, 0x1000, rf, rf + 1024);
        s.add(RQ_CLOSE, 0x1000, rf, rf);
        write_seed("session", "smbd-list-size-seek", record_dispatch(port, s, false));
    }
}

void capture_listings() {
    fuzz::acknowledge_batches();
    rovad_test::smbd_options opts;
    opts.server_signing = "disabled";
    opts.global_lines = {"raw NTLMv2 auth = yes"};
    opts.shares = {{"public", true}, {"print", true, false, true}};
    rovad_test::smbd_server srv(opts);
    const std::string dir = srv.share_path("public");
    for (int i = 0; i < 12; ++i) std::ofstream(dir + "/file" + std::to_string(i) + ".txt") << i;
    std::ofstream(dir + "/a name that is rather longer than the rest of them, " +
                  std::string(120, 'x') + ".dat")
        << "long";
    fs::create_directories(dir + "/subdir");
    srv.set_browse_list({
        {"ROVADWG", rovad_test::SV_TYPE_DOMAIN_ENUM | 0x1000, "ROVADSRV", "ROVADWG"},
        {"OTHERWG", rovad_test::SV_TYPE_DOMAIN_ENUM | 0x1000, "OTHERMB", "OTHERWG"},
        {"ROVADSRV", rovad_test::SV_TYPE_SERVER | rovad_test::SV_TYPE_WORKSTATION, "the server", "ROVADWG"},
        {"PEERBOX", rovad_test::SV_TYPE_SERVER, "a peer", "ROVADWG"},
    });

    struct listing_case {
        const char* name;
        uint8_t mode;
        const char* share;
    };
    const listing_case cases[] = {
        {"smbd-disk-260-unicode", 0, "public"},
        {"smbd-disk-260-oem", 16, "public"},
        {"smbd-disk-level2-unicode", 8, "public"},
        {"smbd-disk-level2-oem", 24, "public"},
        {"smbd-shares", 1, "IPC$"},
        {"smbd-print-jobs", 2, "print"},
        {"smbd-servers", 3, "IPC$"},
        {"smbd-workgroups", 4, "IPC$"},
    };
    for (const listing_case& c : cases) {
        std::vector<bytes> fs = record_listing(srv.port(), c.mode, c.share);
        write_seed("listing", c.name, prefixed(c.mode, join(fs)));
        std::vector<trans_reply> replies = transactions(fs);
        const bool unicode = !(c.mode & 16);
        switch (c.mode & 7) {
        case 0:
            // The first seed byte is 1 for a listing without the NT calls and 2 for one at level
            // 260. Mode 24 thus gives 1 with the Unicode flag off.
            write_seed("find", std::string(c.name), find_seed((c.mode & 8) ? 1 : 2, unicode, replies));
            break;
        case 1:
            // The bind_ack, then the response PDU of NetShareEnumAll.
            if (replies.size() >= 2) {
                // The same exchange feeds one target in three forms, told apart by the first byte:
                // 2 for the bind_ack, 1 for the response PDU and 0 for the stub data taken out of
                // it.
                write_seed("srvsvc", "smbd-bind-ack", prefixed(2, replies[0].data));
                write_seed("srvsvc", "smbd-share-enum-pdu", prefixed(1, replies[1].data));
                bytes stub;
                bool done = false;
                size_t used = 0;
                if (rpc_take_response(replies[1].data.data(), replies[1].data.size(), 2, stub, &done,
                                      &used) == NT_STATUS_OK)
                    write_seed("srvsvc", "smbd-share-enum-stub", prefixed(0, stub));
            }
            break;
        case 3:
        case 4:
            for (const trans_reply& r : replies)
                write_seed("rap", std::string(c.name) + "-enum", rap_seed(1, r));
            break;
        // Print jobs, mode 2, add just the listing seed; the rap seed for jobs comes from
        // build_print_job_seed.
        default: break;
        }
    }
    // EAs of a file, then its list as RQ_GET_PATH_EAS asks for it.
    {
        std::ofstream(dir + "/file.txt") << "with EAs";
        // 0777 without the three execute bits is 0666, so the file can be written, and its EAs
        // set, by whichever user smbd acts for.
        fs::permissions(dir + "/file.txt", fs::perms::all & ~fs::perms::owner_exec &
                                               ~fs::perms::group_exec & ~fs::perms::others_exec);
        size_t mark = 0;
        bytes s = record_session(srv.port(), {false, false}, nullptr,
                                 [](cli_state* cli, const std::function<void()>& here) {
            // The OS/2 form of a text EA: type 0xFFFD, length, the text.
            bytes longname = {0xFD, 0xFF, 12, 0};
            // The text has the 12 characters that the header above announces; both must change
            // together.
            for (char ch : std::string("a long name!")) longname.push_back(uint8_t(ch));
            cli_set_ea_path(cli, "\\file.txt", ".LONGNAME", longname.data(), longname.size());
            const bytes v(300, 0x5A);
            cli_set_ea_path(cli, "\\file.txt", "USER.DATA", v.data(), v.size());
            cli_set_ea_path(cli, "\\file.txt", "X", reinterpret_cast<const uint8_t*>("1"), 1);
            // The three EAs are set before the mark, so their replies stay out of the seed and it
            // starts with the reply to the query.
            here();
            cli->capabilities = CAP_NT_SMBS | CAP_UNICODE | CAP_STATUS32 | CAP_LARGE_FILES;
            cli->unicode = true;
            cli->max_xmit = 16644;
            cli->mid = 0x10;
            uint8_t buf[4096];
            wrp_get_path_eas(cli, "\\file.txt", buf, sizeof buf);
        }, &mark);
        std::vector<bytes> fs = frames(bytes(s.begin() + long(mark), s.end()));
        fs.pop_back();  // the tdis
        bytes seed{0xFC, 0x0F};
        const bytes j = join(fs);
        seed.insert(seed.end(), j.begin(), j.end());
        write_seed("eas", "smbd-three-eas", seed);
        // The list alone, as the decoder gets it.
        for (const trans_reply& r : transactions(fs))
            if (r.data.size() >= 4) write_seed("eas", "smbd-list-only", [&] {
                bytes b{0xFC, 0x0F};
                b.insert(b.end(), r.data.begin(), r.data.end());
                return b;
            }());
    }
    // A 300 000-byte file read in one RQ_READ: pipelined READ_ANDX, large
    // and small.
    {
        // The length is passed explicitly because the contents include zero bytes, at which a
        // plain C string would end. The temporary vector lives until the whole statement is done.
        std::ofstream(dir + "/big.bin", std::ios::binary)
            << std::string(reinterpret_cast<const char*>(content_bytes(300000).data()), 300000);
        for (bool small : {false, true}) {
            // Without large reads a reply stays within max_xmit, 16644 bytes, so even the smaller
            // count of 40000 takes at least three replies.
            const int32_t count = small ? 40000 : 200000;
            size_t mark = 0;
            bytes s = record_session(srv.port(), {false, false}, nullptr,
                                     [&](cli_state* cli, const std::function<void()>& here) {
                const int fnum = cli_open(cli, "\\big.bin", 0, 4);
                if (fnum < 0) throw std::runtime_error("open big.bin");
                // The open comes first, as its reply does not belong to the read.
                here();
                cli->capabilities = CAP_NT_SMBS | CAP_UNICODE | CAP_STATUS32 | CAP_LARGE_FILES;
                if (!small) cli->capabilities |= CAP_LARGE_READX;
                cli->max_xmit = 16644;
                cli->max_mux = 50;
                cli->mid = 0x10;
                remote_file f{};
                f.fnum = fnum;
                std::vector<uint8_t> buf(static_cast<size_t>(count));
                uint32_t done = 0;
                // A short read ends the run, because the seed states the full count and its
                // replies must deliver it.
                if (wrp_read(cli, &f, buf.data(), count, &done) != 0 || done != uint32_t(count))
                    throw std::runtime_error("read big.bin");
                cli->mid = 0x100;
                cli_close(cli, uint16_t(fnum));
            }, &mark);
            std::vector<bytes> fs = frames(bytes(s.begin() + long(mark), s.end()));
            fs.resize(fs.size() - 2);  // the close and the tdis
            // Three bytes of count, low byte first, then the flag for small reads: 200000 is
            // 0x030D40 and gives 40 0D 03 00, while 40000 gives 40 9C 00 01.
            bytes seed{uint8_t(count), uint8_t(count >> 8), uint8_t(count >> 16), uint8_t(small ? 1 : 0)};
            const bytes j = join(fs);
            seed.insert(seed.end(), j.begin(), j.end());
            write_seed("readx", small ? "smbd-read-40000-small" : "smbd-read-200000-large", seed);
        }
    }
    capture_sessions(srv.port());
    // The RAP share enumeration (the fallback when srvsvc fails).
    {
        session_opts o{false, false};
        o.share = "IPC$";
        bytes s = record_session(srv.port(), o, [](cli_state* cli) {
            // The callback ignores the shares; the call is made for the traffic that it leaves in
            // the recording.
            cli_RNetShareEnum(cli, [](const char*, uint32_t, const char*, void*) {}, nullptr);
        });
        std::vector<bytes> fs = frames(s);
        for (const trans_reply& r : transactions(fs)) write_seed("rap", "smbd-shares", rap_seed(0, r));
    }
}

// ---- Built seeds ----

void put_name(bytes& b, const char* name, uint8_t type) {
    // A NetBIOS name is 15 characters filled up with spaces and a type byte as the sixteenth. The
    // name passed in must not be longer than 15.
    char padded[16];
    std::memset(padded, ' ', 15);
    std::memcpy(padded, name, std::strlen(name));
    padded[15] = char(type);
    b.push_back(32);
    for (char ch : padded) {
        // Each half of a byte becomes a letter from A to P, high half first: R is 0x52 and turns
        // into FC, the type 0x20 into CA. That makes the 32 letters announced by the length byte.
        b.push_back(uint8_t('A' + ((uint8_t(ch) >> 4) & 0xF)));
        b.push_back(uint8_t('A' + (uint8_t(ch) & 0xF)));
    }
    b.push_back(0);
}
void put_be16(bytes& b, uint16_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

// A name query response: positive with `addrs`, or negative (rcode 3).
bytes name_reply(const char* name, uint8_t type, const std::vector<uint32_t>& addrs, bool negative,
                 bool pointer) {
    bytes b;
    put_be16(b, 0x1234);
    // 0x8500 marks an authoritative response; in 0x8583 the low four bits carry the result code 3.
    put_be16(b, negative ? 0x8583 : 0x8500);
    put_be16(b, 0);
    put_be16(b, 1);
    put_be16(b, 0);
    put_be16(b, 0);
    if (pointer) {
        // The name once in a question-like spot, the answer pointing at it.
        b.push_back(0xC0);
        // Together with the byte before it a pointer to offset 14, which is 12 bytes of header and
        // the pointer's own 2. It leads to the name written next.
        b.push_back(0x0E);
        put_name(b, name, type);
    } else {
        put_name(b, name, type);
    }
    put_be16(b, 0x0020);
    put_be16(b, 0x0001);
    // The two halves of the 32-bit time to live, 300 seconds.
    put_be16(b, 0);
    put_be16(b, 300);
    // Six bytes for an address, 2 of flags and 4 of address: three addresses give 18, and a
    // negative reply without any gives 0.
    put_be16(b, uint16_t(6 * addrs.size()));
    for (uint32_t a : addrs) {
        put_be16(b, 0x0000);
        put_be16(b, uint16_t(a >> 16));
        put_be16(b, uint16_t(a));
    }
    return b;
}

void build_name_query_seeds() {
    write_seed("name_query", "positive-one", prefixed(0, name_reply("ROVADSRV", 0x20, {0x7F000001}, false, false)));
    write_seed("name_query", "positive-three",
               prefixed(0, name_reply("ROVADSRV", 0x20, {0x7F000001, 0x7F000002, 0}, false, false)));
    write_seed("name_query", "negative", prefixed(0, name_reply("ROVADSRV", 0x20, {}, true, false)));
    write_seed("name_query", "master-1d", prefixed(6, name_reply("ROVADWG", 0x1D, {0x7F000001}, false, false)));
    write_seed("name_query", "pointer", prefixed(0, name_reply("ROVADSRV", 0x20, {0x7F000001}, false, true)));
}

// A DosPrintJobEnum reply at level 2 ("WWzWWDDzz"): two jobs, their
// strings behind the fixed parts, offsets with converter 0.
void build_print_job_seed() {
    bytes param;
    out_u16(param, 0);  // status
    out_u16(param, 0);  // converter
    out_u16(param, 2);  // entries
    out_u16(param, 2);  // available
    bytes fixed, strings;
    // Each job has 28 fixed bytes, the sum of the fields appended in the loop below. If a field is
    // added or removed, this number must follow, or every string offset is wrong.
    const size_t fixed_len = 2 * 28;
    auto str = [&](const std::string& t) {
        // Offsets count from the start of the data, so the strings begin at 56. The first user
        // name takes 10 bytes with its zero, and the first comment therefore lands at 66.
        uint32_t at = uint32_t(fixed_len + strings.size());
        strings.insert(strings.end(), t.begin(), t.end());
        strings.push_back(0);
        return at;
    };
    for (int j = 0; j < 2; ++j) {
        out_u16(fixed, uint16_t(10 + j));  // id
        out_u16(fixed, 1);                  // priority
        out_u32(fixed, str("rovadtest"));   // user
        out_u16(fixed, uint16_t(j + 1));    // position
        out_u16(fixed, 0);                  // status
        out_u32(fixed, 1700000000u);        // submitted
        out_u32(fixed, 1234u * uint32_t(j + 1));  // size
        out_u32(fixed, str("a comment"));   // comment
        out_u32(fixed, str(j ? "report.txt" : "letter.doc"));  // document
    }
    bytes b{2};
    out_u16(b, uint16_t(param.size()));
    b.insert(b.end(), param.begin(), param.end());
    b.insert(b.end(), fixed.begin(), fixed.end());
    b.insert(b.end(), strings.begin(), strings.end());
    write_seed("rap", "built-print-jobs", b);
}

// The dispatcher's input: count, headers, answers, entries, cbList, ack
// byte, block (see targets/dispatch.cpp).
struct dispatch_seed {
    std::vector<pipe_request> requests;
    bytes answers;
    std::vector<remote_fileinfo> entries;
    // An EA list that holds nothing but its own length field, and so an empty one.
    uint32_t cblist = 4;
    bytes block = bytes(3072, 0);

    bytes build() const {
        bytes b;
        // Stored less one, so there must be at least one request; an empty list would come out as
        // 255.
        b.push_back(uint8_t(requests.size() - 1));
        out_requests(b, requests);
        out_u16(b, uint16_t(answers.size()));
        b.insert(b.end(), answers.begin(), answers.end());
        b.push_back(uint8_t(entries.size()));
        for (const remote_fileinfo& e : entries) {
            // Entries go in as the raw memory of the structure, which makes its layout part of the
            // seed format. Seeds have to be written anew when it changes.
            auto* p = reinterpret_cast<const uint8_t*>(&e);
            b.insert(b.end(), p, p + sizeof e);
        }
        out_u32(b, cblist);
        b.push_back(0);
        b.insert(b.end(), block.begin(), block.end());
        return b;
    }
};

void put_text(bytes& block, size_t at, const std::string& s) { std::memcpy(&block[at], s.data(), s.size()); }

void build_dispatch_seeds() {
    // Every request code with its minimum area at offset 0x100.
    struct code_case {
        const char* name;
        uint32_t code;
        int32_t paramlen;
        int32_t len;
    };
    // paramlen covers the fixed parameters, and len is the whole area with any data or room for a
    // reply behind them. Read and write have 1000 bytes after the 550 of the remote_file, while
    // get-path-attr has no parameters and 289 bytes for its reply.
    const code_case codes[] = {
        {"hello", RQ_HELLO, 0, 0},
        {"map", RQ_MAP_SHARED_MEMORY, 0, 0},
        {"connect", RQ_CONNECT, 1544, 1544},
        {"disconnect", RQ_DISCONNECT, 0, 0},
        {"open", RQ_OPEN, 550, 550},
        {"close", RQ_CLOSE, 550, 550},
        {"read", RQ_READ, 550, 550 + 1000},
        {"write", RQ_WRITE, 550, 550 + 1000},
        {"seek", RQ_SEEK, 562, 562},
        {"set-path-attr", RQ_SET_PATH_ATTR, 289, 289},
        {"get-path-attr", RQ_GET_PATH_ATTR, 0, 289},
        {"get-file-attr", RQ_GET_FILE_ATTR, 550, 839},
        {"rename", RQ_RENAME, 522, 522},
        {"unlink", RQ_UNLINK, 261, 261},
        {"mkdir", RQ_MKDIR, 261, 261},
        {"rmdir", RQ_RMDIR, 261, 261},
        {"check-dir", RQ_CHECK_DIR, 261, 261},
        {"set-file-size", RQ_SET_FILE_SIZE, 558, 558},
        {"get-path-eas", RQ_GET_PATH_EAS, 261, 261 + 1024},
        {"get-file-eas", RQ_GET_FILE_EAS, 550, 550 + 1024},
        {"disk-attr", RQ_DISK_ATTR, 18, 18},
        {"unknown", 99, 0, 0},
    };
    for (const code_case& c : codes) {
        dispatch_seed s;
        s.requests = {{c.code, 0x100, c.paramlen, c.len}};
        put_text(s.block, 0x100, "\\dir\\file.txt");
        write_seed("dispatch", c.name, s.build());
    }
    // A connect, a request that loses the link (answer 2: not connected),
    // then one that reconnects first.
    {
        dispatch_seed s;
        // The connect area ends at 0x100 + 1544 = 0x708, so the file at 0x800 is clear of it and
        // the parameters survive for the reconnect.
        s.requests = {{RQ_CONNECT, 0x100, 1544, 1544}, {RQ_OPEN, 0x800, 550, 550}, {RQ_CLOSE, 0x800, 550, 550}};
        // Four answers serve three requests, because the reconnect before RQ_CLOSE uses up one of
        // its own.
        s.answers = {0, 2, 0, 0};
        put_text(s.block, 0x100, "server");
        write_seed("dispatch", "reconnect", s.build());
    }
    // A listing of 6 entries into a 600-byte buffer: interim batches.
    {
        dispatch_seed s;
        s.requests = {{RQ_LIST, 0x10, 1805, 1805 + 600}};
        // The path follows 1544 bytes of connection parameters. With its 261 bytes that makes the
        // paramlen of 1805, and the remaining 600 bytes take the entries.
        put_text(s.block, 0x10 + 1544, "\\dir\\*");
        for (int i = 0; i < 6; ++i) {
            remote_fileinfo e{};
            e.size = uint64_t(i) * 1000;
            set_field_text(e.name, "entry" + std::to_string(i));
            s.entries.push_back(e);
        }
        write_seed("dispatch", "list-batches", s.build());
        // The same with a name that fills its field, no zero in it.
        std::memset(s.entries[2].name, 'x', sizeof s.entries[2].name);
        write_seed("dispatch", "list-unterminated", s.build());
    }
    // EA set lists by path and by file: two entries, one of them a delete.
    for (bool by_path : {true, false}) {
        dispatch_seed s;
        const int32_t l0 = by_path ? PATH_EAS_LIST_OFFSET : FILE_EAS_LIST_OFFSET;
        bytes list;
        out_u32(list, 0);
        auto add = [&](const std::string& name, const bytes& value) {
            list.push_back(0);
            list.push_back(uint8_t(name.size()));
            out_u16(list, uint16_t(value.size()));
            list.insert(list.end(), name.begin(), name.end());
            list.push_back(0);
            list.insert(list.end(), value.begin(), value.end());
        };
        add(".LONGNAME", {0xFD, 0xFF, 4, 0, 'n', 'a', 'm', 'e'});
        add("USER.DELETED", {});
        // Filled in last, when the size is known: 4 for itself, 22 for the first entry and 17 for
        // the one with the empty value, 43 in all.
        set_le32(list.data(), uint32_t(list.size()));
        const int32_t paramlen = l0 + int32_t(list.size());
        s.requests = {{by_path ? RQ_SET_PATH_EAS : RQ_SET_FILE_EAS, 0x100, paramlen, paramlen}};
        put_text(s.block, 0x100, "\\dir\\file.txt");
        std::memcpy(&s.block[0x100 + size_t(l0)], list.data(), list.size());
        write_seed("dispatch", by_path ? "set-path-eas" : "set-file-eas", s.build());
    }
    // A get-EA reply larger than the buffer: 111.
    {
        dispatch_seed s;
        s.requests = {{RQ_GET_PATH_EAS, 0x100, 261, 261 + 64}};
        s.cblist = 5000;
        write_seed("dispatch", "get-eas-overflow", s.build());
    }
    // Invalid headers: address 0, paramlen above len, negative lengths.
    {
        dispatch_seed s;
        // The offset is added to the block's base in 32 bits, so a value this large wraps around
        // to address 0.
        s.requests = {{RQ_OPEN, 0xE0000000u, 550, 550}};
        write_seed("dispatch", "address-zero", s.build());
        s.requests = {{RQ_OPEN, 0x100, 600, 550}};
        write_seed("dispatch", "paramlen-above-len", s.build());
        s.requests = {{RQ_READ, 0x100, -1000, -10}};
        write_seed("dispatch", "negative-lengths", s.build());
        // 0xB00 is 2816; with 1000 more the area would end at 3816, past the 3072 bytes of the
        // block.
        s.requests = {{RQ_READ, 0xB00, 550, 1000}};
        write_seed("dispatch", "area-past-block", s.build());
    }
}

}  // namespace

int main(int argc, char** argv) {
    corpus_root = argc > 1 ? argv[1] : "fuzz/corpus";
    fuzz::init_process();
    // Failed steps throw, and so does at() on a missing frame. The run then stops with status 1,
    // and the seeds written before remain.
    try {
        // These two need no server, so their seeds exist even when smbd cannot be started.
        build_name_query_seeds();
        build_dispatch_seeds();
        capture_smbd();
        capture_old_dialects();
        capture_listings();
        build_print_job_seed();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "capture_seeds: %s\n", e.what());
        return 1;
    }
    return 0;
}
