// Library set-up and the connection of a client session: choice of the host,
// TCP connect, NetBIOS session request, negotiation, login and tree connect.
#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "daemon/log.h"
#include "smbcli/names.h"
#include "smbcli/transport.h"
#include "smbwrp/smbwrp.h"

unsigned wrp_connect_deadline_ms = 60000;

namespace {

// Process-wide: set by the first wrp_init, which runs on the main thread
// before any client thread exists.
int32_t wrp_init_done = 0;

// What the log shows wherever a message has a place for the password or for
// its length. Both are fixed so that neither the password nor its length can
// be read from the log.
constexpr const char PASSWORD_MASK[] = "********";
constexpr int PASSWORD_MASK_LEN = 0;

constexpr const char SMBSERVER_NAME[] = "*SMBSERVER";

// A text field of the client's record. The record lies in the client's
// shared block, which may change under us, so every field is read exactly
// once into a local string. A field whose 256 bytes hold no zero is taken as
// its first 255 characters, the most a terminated field can hold.
template <size_t N>
std::string record_text(const char (&field)[N]) {
    std::string text = field_text(field);
    if (text.size() > N - 1) text.resize(N - 1);
    return text;
}

// The dotted text of an address, at most 255 characters (the host buffer).
std::string dotted(struct in_addr addr) {
    char buf[CONN_TEXT_LEN] = {};
    if (!inet_ntop(AF_INET, &addr, buf, sizeof buf)) return std::string();
    return std::string(buf, strnlen(buf, sizeof buf - 1));
}

bool called_is_smbserver(const nmb_name& called) {
    // The record holds the name in upper case; compare it with the name and
    // its terminating zero.
    return std::memcmp(called.name, SMBSERVER_NAME, sizeof SMBSERVER_NAME) == 0;
}

}  // namespace

int wrp_init() {
    if (wrp_init_done != 0) return 0;
    wrp_init_done = 1;
    load_case_tables();
    init_globals(true);
    load_interfaces();
    if (!init_names()) return 1;
    return 0;
}

int wrp_conn_state_size() { return static_cast<int>(sizeof(cli_state)); }

int wrp_errno(cli_state* cli) { return cli_errno(cli); }

void wrp_disconnect(cli_handle* slot) {
    if (!slot || !*slot) return;
    slot->reset();
}

int wrp_connect(connection_params* params, cli_handle* slot, int kerberos) {
    // Both come from the dispatcher and are never missing; a caller that
    // passes none gets the allocation failure, with nothing made.
    if (!params || !slot) return 2;

    // One read of every field; only these copies are used below.
    const std::string server = record_text(params->server);
    const std::string share_field = record_text(params->share);
    const std::string workgroup = record_text(params->workgroup);
    const std::string user = record_text(params->user);
    const std::string password = record_text(params->password);
    const std::string master = record_text(params->master);
    const int32_t mastertype = load_le<int32_t>(&params->mastertype);

    const std::string share = share_field.empty() ? std::string("IPC$") : share_field;

    // One deadline for the whole connect, from here: every attempt,
    // retarget and login, the anonymous retry included, ends by it.
    const unsigned limit_ms = wrp_connect_deadline_ms;
    const smb_clock::time_point deadline = deadline_after(limit_ms);

    log_printf(1, "Connecting to \\\\%s:%s@%s:%s\\%s. Master %s:%d\n", user.c_str(),
               PASSWORD_MASK, workgroup.c_str(), server.c_str(), share.c_str(), master.c_str(),
               static_cast<int>(mastertype));

    // The host, by the first rule that fits.
    std::string host;
    if (!server.empty()) {
        host = server;
    } else if (!workgroup.empty()) {
        struct in_addr ip {};
        if (!find_master_ip(workgroup.c_str(), &ip)) return 1;
        host = dotted(ip);
    } else if (master.empty()) {
        return 10;
    } else if (mastertype != 0) {
        struct in_addr ip {};
        if (!find_master_ip(master.c_str(), &ip)) return 11;
        host = dotted(ip);
        // The record now names the browser itself, whatever happens later.
        set_field_text(params->master, host);
        store_le<int32_t>(&params->mastertype, 0);
    } else {
        host = master;
    }

    nmb_name calling;
    nmb_name called;
    make_nmb_name(&calling, global_myname(), 0x00);
    make_nmb_name(&called, host.c_str(), 0x20);

    // A step that fails once the deadline has passed ends the connect with
    // its own result; the deadline is logged once, here.
    auto deadline_passed = [&] { return smb_clock::now() >= deadline; };
    auto fail = [&](int code) {
        if (deadline_passed())
            log_printf(0, "Connect to %s gave up after %u ms\n", host.c_str(), limit_ms);
        return code;
    };

    // Resolved by the first connect; a retry under *SMBSERVER reuses it.
    struct in_addr ip {};
    ip.s_addr = htonl(INADDR_ANY);
    cli_handle conn;
    for (;;) {
        conn = cli_initialise();
        if (!conn) return 2;
        // Every send, receive and TCP connect on it ends by the deadline.
        conn->op_deadline = deadline;

        if (cli_connect(conn.get(), host.c_str(), &ip) != NT_STATUS_OK) return fail(3);

        if (kerberos == 1) {
            log_printf(1, "Kerberos support enabled\n");
            conn->use_kerberos = true;
        }

        if (cli_session_request(conn.get(), &calling, &called)) break;

        conn.reset();
        if (called_is_smbserver(called) || deadline_passed()) return fail(4);
        make_nmb_name(&called, SMBSERVER_NAME, 0x20);
    }

    log_printf(4, " session request ok\n");
    if (!cli_negprot(conn.get())) return fail(5);

    log_printf(4, " session setuping for <%s>/<%s> %d in <%s> %08x %08x %08x\n", user.c_str(),
               PASSWORD_MASK, PASSWORD_MASK_LEN, workgroup.c_str(),
               static_cast<unsigned>(conn->protocol), static_cast<unsigned>(conn->sec_mode),
               static_cast<unsigned>(conn->capabilities));

    const int passlen = static_cast<int>(password.size());
    if (cli_session_setup(conn.get(), user.c_str(), password.c_str(), passlen, password.c_str(),
                          passlen, workgroup.c_str()) != NT_STATUS_OK) {
        log_printf(4, "%s/%s login failed\n", user.c_str(), PASSWORD_MASK);
        // A refused login falls back to the anonymous one. A login that
        // ended the link (a reply that failed its signature check, the
        // deadline, a drop) leaves nothing to try it on: it fails unsent.
        if (cli_session_setup(conn.get(), "", "", 1, "", 0, workgroup.c_str()) != NT_STATUS_OK) {
            log_printf(4, "Anonymous login failed\n");
            return fail(6);
        }
    }

    log_printf(4, " session setup ok. Sending tconx <%s> <%s> %d\n", share.c_str(), PASSWORD_MASK,
               PASSWORD_MASK_LEN);

    if (!cli_send_tconX(conn.get(), share.c_str(), "?????", password.c_str(), passlen + 1))
        return fail(7);

    log_printf(4, " tconx ok. cli caps %08x\n", static_cast<unsigned>(conn->capabilities));

    // The session's requests have their own time-outs from now on.
    conn->op_deadline = smb_clock::time_point::max();
    // Only now is the old connection given up.
    slot->reset();
    *slot = std::move(conn);
    return 0;
}
