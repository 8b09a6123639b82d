// rovactl: drive a running rovad by hand, one subcommand per kind of request.
//
//   rovactl [OPTIONS] COMMAND [ARGUMENTS]     (rovactl --help lists them)
//
// Every command but `hello` opens the daemon's pipe, lends it one block of
// shared memory, connects the session with the connect options and then
// sends its requests, each area inside that block. The password is read
// from the first line of --password-file, else from $ROVACTL_PASSWORD; it
// is never taken from the command line, where other users could read it.
//
// Exit status: 0 done, 1 a request failed (the daemon's answer is shown as
// "rc N NAME"), 2 bad arguments (one line on standard error).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/testclient/request_session.h"
#include "tests/testclient/test_client.h"
#include "tools/rovactl_format.h"

using namespace rovad_test;
using namespace rovactl;

namespace {

// Turns the command line into one parsed_args, checks it before the daemon's pipe is opened, and
// lets run() pick the cmd_ function by the command's name. Apart from hello, these functions get a
// connected session from open_session() and build their requests at offset 0 of its block. Answers
// come back in the same block, so a function takes what it needs before it sends the next request.
// Errors travel as exceptions up to main(), which turns usage_error into status 2 and failure into
// status 1; on the way, destructors close the remote file and delete a partial local one. A
// transfer also watches the `interrupted` flag, which the signal handler sets.
constexpr int exit_failed = 1;
constexpr int exit_usage = 2;

// Bad arguments: one line, status 2.
struct usage_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A request or a local file operation failed: one line, status 1.
struct failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What a command needs before it runs.
enum class needs {
    pipe,    // only the pipe
    // One exception is made in parse_args(): `servers` with a WORKGROUP argument passes without
    // these options, because cmd_servers() then connects through that workgroup.
    target,  // a connection: --server, --workgroup or --master
    server,  // --server
    share,   // --server and --share
};

// One row serves three readers: parse_args() checks the argument count and `need`, its usage error
// quotes `args`, and print_help() prints `args` and `help`.
struct command_spec {
    const char* name;
    size_t min_args, max_args;
    const char* args;
    needs need;
    const char* help;
};

// A new command needs a row here and a branch in run(). If it takes a remote path, it also belongs
// in the path tables inside parse_args(), or its path goes out unchecked.
constexpr command_spec commands[] = {
    {"hello", 0, 0, "", needs::pipe, "ask the daemon for its process tag"},
    {"connect", 0, 0, "", needs::target, "connect the session and say so"},
    {"ls", 0, 1, "[PATH]", needs::share, "list a directory of the share (default: its root)"},
    {"list", 0, 1, "[PATH]", needs::share, "the same as ls"},
    {"shares", 0, 0, "", needs::server, "list the shares of the server"},
    {"servers", 0, 1, "[WORKGROUP]", needs::target,
     "list the servers of a workgroup (default: --workgroup)"},
    {"workgroups", 0, 0, "", needs::target, "list the workgroups the browse master knows"},
    {"jobs", 0, 0, "", needs::share, "list the print jobs of the printer share --share"},
    {"stat", 1, 1, "PATH", needs::share, "show a path's size, attributes and times"},
    {"get", 2, 2, "REMOTE LOCAL", needs::share, "copy a file from the share (LOCAL -: standard output)"},
    {"put", 2, 2, "LOCAL REMOTE", needs::share, "copy a file to the share (LOCAL -: standard input)"},
    {"rm", 1, 1, "PATH", needs::share, "delete a file"},
    {"mv", 2, 2, "OLD NEW", needs::share, "rename a file or directory"},
    {"mkdir", 1, 1, "PATH", needs::share, "make a directory"},
    {"rmdir", 1, 1, "PATH", needs::share, "remove an empty directory"},
    {"eas", 1, 1, "PATH", needs::share, "list a path's extended attributes"},
    {"setea", 3, 3, "PATH NAME VALUE", needs::share,
     "set an extended attribute (an empty VALUE removes it)"},
    {"df", 0, 0, "", needs::share, "show the share's size and free space"},
};

struct option_spec {
    const char* name;
    const char* arg;
    const char* help;
};

// parse_args() takes a value for every option listed here, so a flag without a value would need
// new parsing. The defaults quoted in the help texts are set separately, as initial values in
// parsed_args, and must be changed in both places.
constexpr option_spec options[] = {
    {"--pipe-root", "DIR", "root of the pipe names (default: the daemon's own rule)"},
    {"--timeout", "MS", "wait at most MS milliseconds for each answer (default 30000)"},
    {"--server", "S", "server name or address"},
    {"--share", "SH", "share name"},
    {"--user", "U", "user name (empty: anonymous)"},
    {"--workgroup", "W", "workgroup or domain of the user"},
    {"--master", "M", "browse master: a server, or with --mastertype 1 a workgroup"},
    {"--mastertype", "N", "0: --master names a server, else a workgroup"},
    {"--password-file", "F", "read the password from the first line of F"},
    {"--block-size", "N", "bytes of the lent block, the largest request (default 1048576)"},
    {"--base", "ADDR", "the block's address in the requests (default 0x10000000)"},
};

constexpr uint64_t default_block_size = 1 << 20;
// An RQ_LIST area: the record, the path and the smallest entry buffer.
constexpr uint64_t min_block_size = LIST_PATH_OFFSET + CCHMAXPATH + 570;

// Both lists come from the tables that parse_args() checks against. A command without arguments
// gets no trailing space. The heads are padded to 22 columns; "setea PATH NAME VALUE" has 21 and
// still lines up.
void print_help() {
    std::printf("usage: rovactl [OPTIONS] COMMAND [ARGUMENTS]\n\ncommands:\n");
    for (const auto& c : commands) {
        std::string head = std::string(c.name) + (c.args[0] ? " " : "") + c.args;
        std::printf("  %-22s %s\n", head.c_str(), c.help);
    }
    std::printf("\noptions (before or after the command):\n");
    for (const auto& o : options) {
        std::string head = std::string(o.name) + " " + o.arg;
        std::printf("  %-22s %s\n", head.c_str(), o.help);
    }
    std::printf(
        "\nThe password comes from --password-file or $ROVACTL_PASSWORD, never from the\n"
        "command line. Paths are within the share; '/' may stand for '\\'.\n"
        "Exit status: 0 done, 1 a request failed, 2 bad arguments.\n");
}

// `opt` holds the option texts as given, and the numeric members hold defaults until parse_args()
// replaces them. `command` points into the static table, so copying a parsed_args, as
// cmd_servers() does, leaves it valid.
struct parsed_args {
    bool help = false;
    const command_spec* command = nullptr;
    std::vector<std::string> args;
    std::map<std::string, std::string> opt;
    uint64_t timeout_ms = 30000, block_size = default_block_size, base = 0x10000000, mastertype = 0;

    // A missing option and an empty one both give an empty string, so `--server=` counts as no
    // server in the checks that use this.
    std::string get(const char* name) const {
        auto it = opt.find(name);
        return it == opt.end() ? std::string() : it->second;
    }
};

// Base 0 lets strtoull read 0x as hexadecimal and a leading 0 as octal: "0x100000" gives 1048576
// and "010" gives 8. A leading minus is refused first because strtoull would accept "-1" and wrap
// it to a huge value. Trailing text such as "10k" stops `end` early and is refused too.
uint64_t parse_number(const std::string& name, const std::string& text, uint64_t max) {
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (text.empty() || text[0] == '-' || text[0] == '+' || errno != 0 || *end != '\0' || v > max)
        throw usage_error(name + " wants a number up to " + std::to_string(max) + ", not '" + text +
                          "'");
    return v;
}

// Counts bytes, not characters, so a name in UTF-8 can reach the limit with fewer visible letters.
void check_length(const std::string& what, const std::string& text, size_t max) {
    if (text.size() > max)
        throw usage_error(what + " is longer than " + std::to_string(max) + " bytes");
}

// Works in two passes. The loop sorts the words into options, the command and its arguments, in
// any order; then the command is looked up and everything is checked against its row. Later code
// relies on these checks, for instance when it indexes p.args without testing the size.
parsed_args parse_args(const std::vector<std::string>& argv) {
    parsed_args p;
    bool options_done = false;
    std::string command;
    for (size_t i = 0; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        // After "--" nothing is taken as an option, which is how a path beginning with '-' can be
        // given.
        if (!options_done && a == "--") {
            options_done = true;
            continue;
        }
        // A lone "-" has size 1 and falls through as an argument, since get and put use it for
        // standard output and input.
        if (!options_done && a.size() > 1 && a[0] == '-') {
            // Help returns at once with `command` still null, so main() must test `help` before it
            // calls run().
            if (a == "-h" || a == "--help") {
                p.help = true;
                return p;
            }
            std::string name = a, value;
            size_t eq = a.find('=');
            // "--user=bob" is split at the first '=', so a value may itself contain '='. Without
            // an '=' the next word is the value.
            bool inline_value = a.rfind("--", 0) == 0 && eq != std::string::npos;
            if (inline_value) {
                name = a.substr(0, eq);
                value = a.substr(eq + 1);
            }
            // Tested after the split, so "--password=x" is caught as well as "--password x", and
            // before the table lookup, so the message says where the password belongs.
            if (name == "--password")
                throw usage_error("give the password in --password-file or $ROVACTL_PASSWORD");
            bool known = false;
            for (const auto& o : options) known = known || name == o.name;
            if (!known) throw usage_error("unknown option " + name + " (rovactl --help lists them)");
            if (!inline_value) {
                if (i + 1 >= argv.size()) throw usage_error(name + " needs a value");
                // The next word is consumed whatever it looks like, even "--". A repeated option
                // overwrites the earlier value, so the last one counts.
                value = argv[++i];
            }
            p.opt[name] = value;
            continue;
        }
        if (command.empty())
            command = a;
        else
            p.args.push_back(a);
    }
    if (command.empty()) throw usage_error("no command given (rovactl --help lists them)");
    for (const auto& c : commands)
        if (command == c.name) p.command = &c;
    if (p.command == nullptr)
        throw usage_error("unknown command '" + command + "' (rovactl --help lists them)");

    const command_spec& c = *p.command;
    if (p.args.size() < c.min_args || p.args.size() > c.max_args) {
        std::string usage = std::string(c.name) + (c.args[0] ? " " : "") + c.args;
        throw usage_error(std::string(c.name) + ": wrong number of arguments (usage: rovactl " +
                          usage + ")");
    }

    if (p.opt.count("--timeout")) p.timeout_ms = parse_number("--timeout", p.opt["--timeout"], 3600000);
    // The limit is the largest int32_t, the type to which call_now() casts the request lengths.
    if (p.opt.count("--block-size"))
        p.block_size = parse_number("--block-size", p.opt["--block-size"], 0x7FFFFFFF);
    if (p.opt.count("--base")) p.base = parse_number("--base", p.opt["--base"], 0xFFFFFFFF);
    if (p.opt.count("--mastertype"))
        p.mastertype = parse_number("--mastertype", p.opt["--mastertype"], 0x7FFFFFFF);
    if (p.block_size < min_block_size)
        throw usage_error("--block-size must be at least " + std::to_string(min_block_size));
    // The sum is taken in 64 bits and cannot wrap. Base 0xFFF00000 with the default block of
    // 0x100000 gives exactly 0x100000000 and is accepted, as the last byte then lies at
    // 0xFFFFFFFF; one byte more is refused.
    if (p.base == 0 || p.base + p.block_size > 0x100000000ull)
        throw usage_error("--base must not be 0 and the block must end below 4 GB");

    // One byte of each text field of the connect record is left for the terminating zero.
    for (const char* name : {"--server", "--share", "--user", "--workgroup", "--master"})
        check_length(name, p.get(name), CONN_TEXT_LEN - 1);

    const bool has_server = !p.get("--server").empty();
    switch (c.need) {
        case needs::pipe:
            break;
        case needs::target:
            if (!has_server && p.get("--workgroup").empty() && p.get("--master").empty() &&
                !(command == "servers" && !p.args.empty()))
                throw usage_error(command + " needs --server, --workgroup or --master");
            break;
        case needs::server:
            if (!has_server) throw usage_error(command + " needs --server");
            break;
        case needs::share:
            if (!has_server || p.get("--share").empty())
                throw usage_error(command + " needs --server and --share");
            break;
    }
    // The check for needs::target is also met by --server or --master alone, but neither says
    // which workgroup to list.
    if (command == "servers" && p.args.empty() && p.get("--workgroup").empty())
        throw usage_error("servers needs a WORKGROUP (or --workgroup)");
    if (command == "servers" && !p.args.empty()) check_length("WORKGROUP", p.args[0], CONN_TEXT_LEN - 1);

    // Remote paths.
    static const std::map<std::string, std::vector<size_t>> remote_args = {
        {"ls", {0}},   {"list", {0}},  {"stat", {0}}, {"get", {0}},   {"put", {1}},  {"rm", {0}},
        {"mv", {0, 1}}, {"mkdir", {0}}, {"rmdir", {0}}, {"eas", {0}}, {"setea", {0}},
    };
    // The table gives the positions of remote paths among the arguments: put has its remote path
    // second, mv has two. Local file names are not listed and so are not held to the remote length
    // limit.
    auto r = remote_args.find(command);
    if (r != remote_args.end()) {
        for (size_t i : r->second) {
            // ls and list may come without their PATH argument.
            if (i >= p.args.size()) continue;
            // ls adds a separator to name the directory's entries.
            size_t room = CCHMAXPATH - 1 - (command == "ls" || command == "list" ? 1 : 0);
            check_length("the path '" + p.args[i] + "'", p.args[i], room);
            if (p.args[i].find('\0') != std::string::npos) throw usage_error("a path holds a zero byte");
        }
    }
    // ls and list are left out on purpose of meaning: for them an empty path stands for the root
    // of the share.
    for (const char* cmd : {"stat", "get", "put", "rm", "mv", "mkdir", "rmdir", "eas", "setea"}) {
        if (command != cmd) continue;
        size_t remote = command == "put" ? 1 : 0;
        if (p.args[remote].empty()) throw usage_error(command + " needs a non-empty path");
        if (command == "mv" && p.args[1].empty()) throw usage_error("mv needs a non-empty new path");
    }
    if ((command == "get" && p.args[1].empty()) || (command == "put" && p.args[0].empty()))
        throw usage_error(command + " needs a local file name (or -)");
    // The attribute is encoded here once as a trial and the result dropped, so that a bad name or
    // size is reported as a bad argument before any connection. cmd_setea() encodes it again and
    // relies on this check.
    if (command == "setea") {
        std::vector<uint8_t> list;
        if (!encode_fealist(p.args[1], p.args[2], &list))
            throw usage_error("an EA name has 1 to 255 bytes and a value at most 65535");
        // The request area holds a path field of CCHMAXPATH bytes followed by the encoded list,
        // and both must fit in the block.
        if (CCHMAXPATH + list.size() > p.block_size)
            throw usage_error("the EA does not fit the block (--block-size)");
    }
    return p;
}

// The path as the share sees it: backslashes.
std::string wire_path(std::string path) {
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

// A named password file wins over the environment even when its first line is empty. Problems
// found here are usage errors, and open_session() calls this before it opens the pipe.
std::string read_password(const parsed_args& p) {
    std::string file = p.get("--password-file");
    std::string password;
    if (!file.empty()) {
        std::ifstream in(file);
        if (!in) throw usage_error("cannot read the password file " + file);
        std::getline(in, password);
        // getline drops the newline but keeps the carriage return of a file with CRLF line ends,
        // which would otherwise become part of the password.
        if (!password.empty() && password.back() == '\r') password.pop_back();
    } else if (const char* env = std::getenv("ROVACTL_PASSWORD")) {
        password = env;
    }
    if (password.size() > CONN_TEXT_LEN - 1) throw usage_error("the password is longer than 255 bytes");
    return password;
}

// A signal handler may portably write just this kind of variable. The handler sets it and nothing
// resets it, so once set, call() refuses further requests.
volatile std::sig_atomic_t interrupted = 0;

void on_signal(int) { interrupted = 1; }

// Ctrl-C and SIGTERM end a transfer between two requests, so that the
// remote file is closed and no half-written local file stays behind.
void catch_interrupts() {
    // sa_flags stays 0, without SA_RESTART, so a blocked read or write returns EINTR and the
    // transfer loops get to see the flag instead of waiting on.
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

// Throws rather than exits, so that the destructors of the remote file, the local output and the
// session still run.
void check_interrupted() {
    if (interrupted) throw failure("interrupted");
}

// What a connect goes to, for people: "\\server\share".
std::string target_text(const parsed_args& p, const std::string& share) {
    // The order is --server, then --workgroup, then --master. With server "srv" and an empty share
    // the text is "\\srv\IPC$".
    std::string host = !p.get("--server").empty()    ? p.get("--server")
                       : !p.get("--workgroup").empty() ? "(browse master of " + p.get("--workgroup") + ")"
                                                       : p.get("--master");
    return "\\\\" + host + "\\" + (share.empty() ? "IPC$" : share);
}

// The pipe, the block and the connected session.
class session {
public:
    // Opens the pipe and no more. block_ stays null until lend(), so block(), at(), size() and the
    // calls must wait for it; the order is construct, lend(), connect(), then other requests.
    explicit session(const parsed_args& p) : p_(p) {
        client_.set_timeout_ms(static_cast<int>(p.timeout_ms));
        std::string path = daemon_pipe_path(p.get("--pipe-root"));
        if (!client_.open(path))
            throw failure("cannot open the pipe " + path + ": " + std::strerror(errno) +
                          " (is rovad running?)");
    }

    pipe_client& client() { return client_; }
    shared_block& block() { return *block_; }
    uint8_t* at(size_t offset) { return block_->data() + offset; }
    size_t size() const { return block_->size(); }

    // p.base is the address by which requests name the start of the block; call_now() turns
    // offsets into such addresses with addr(). at() gives this process's own pointer to the same
    // bytes.
    void lend() {
        block_ = shared_block::create(p_.block_size, static_cast<uint32_t>(p_.base));
        if (!block_) throw failure(std::string("cannot make the shared block: ") + std::strerror(errno));
        expect("lending the block", client_.lend(*block_));
    }

    // RQ_CONNECT with `params`; the record is wiped from the block again,
    // password and all.
    void connect(connection_params params, const std::string& password) {
        // The share name is taken before the record is wiped, because the error text below still
        // needs it.
        const std::string share = field_text(params.share);
        set_field_text(params.password, password);
        std::memcpy(at(0), &params, sizeof params);
        // explicit_bzero is used because a plain memset of a variable that is not read again may
        // be optimized away.
        explicit_bzero(&params, sizeof params);
        exchange ex = call(RQ_CONNECT, 0, sizeof(connection_params), sizeof(connection_params));
        // Wiped before expect(), which throws on a refused connect and would otherwise leave the
        // password in the shared block.
        explicit_bzero(at(0), sizeof(connection_params));
        expect("connect to " + target_text(p_, share), ex);
    }

    // `offset` is where the area starts in the block, `paramlen` the length of its parameter part,
    // and `len` the whole length including that part. A write of 100 data bytes thus passes
    // file_record and file_record + 100.
    exchange call(uint32_t code, size_t offset, size_t paramlen, size_t len) {
        check_interrupted();
        return call_now(code, offset, paramlen, len);
    }

    // The same, also after an interrupt (closing a file on the way out).
    exchange call_now(uint32_t code, size_t offset, size_t paramlen, size_t len) {
        return client_.request(code, block_->addr(offset), static_cast<int32_t>(paramlen),
                               static_cast<int32_t>(len));
    }

    // A failed exchange or an answer other than 0 ends the command.
    static void expect(const std::string& what, const exchange& ex) {
        // The exchange itself is tested first, since the rc is used as an answer only when the
        // exchange succeeded.
        if (!ex.ok()) throw failure(what + ": " + to_string(ex.status));
        if (ex.response.rc != 0) throw failure(what + ": " + rc_text(ex.response.rc));
    }

private:
    // A reference, not a copy: the parsed_args must outlive the session. cmd_servers() therefore
    // declares its changed copy before the session.
    const parsed_args& p_;
    pipe_client client_;
    std::unique_ptr<shared_block> block_;
};

// The password field is left empty here. connect() fills it in its own copy, so the records that
// run_list() sends afterwards carry no password.
connection_params record_of(const parsed_args& p, const std::string& share) {
    return make_connection_params(p.get("--server"), share, p.get("--user"), "", p.get("--workgroup"),
                                  p.get("--master"), static_cast<int32_t>(p.mastertype));
}

// A connected session on `share` (empty: IPC$).
std::unique_ptr<session> open_session(const parsed_args& p, const std::string& share) {
    std::string password = read_password(p);
    auto s = std::make_unique<session>(p);
    // The block must be lent before connect(), which places its record in it and sends the
    // address.
    s->lend();
    s->connect(record_of(p, share), password);
    explicit_bzero(password.data(), password.size());
    return s;
}

// RQ_LIST of `record` and `path`, the rest of the block as entry buffer;
// prints the table and fails on an error answer (after the entries that
// came with it).
int run_list(session& s, const connection_params& record, const std::string& path, listing_kind kind,
             const std::string& heading) {
    int32_t paramlen = 0, len = 0;
    // parse_args() refuses blocks below min_block_size, so this subtraction cannot wrap; at that
    // minimum 570 bytes remain for entries.
    const uint32_t data_size = static_cast<uint32_t>(s.size() - (LIST_PATH_OFFSET + CCHMAXPATH));
    if (!put_list_area(s.block(), s.block().base(), record, path, data_size, &paramlen, &len))
        throw failure("the listing area does not fit the block");
    check_interrupted();
    listing result = s.client().list(s.block(), s.block().base(), paramlen, len);
    // A broken exchange prints no table, just the number of entries that had arrived. An error rc
    // in a complete answer is held back until the table is out.
    if (result.status != io_status::ok)
        throw failure(std::string("list: ") + to_string(result.status) + " after " +
                      std::to_string(result.entries.size()) + " entries");
    if (result.malformed) throw failure("list: the daemon sent a batch length that is not whole entries");
    std::string table = listing_table(result.entries, kind, heading);
    std::fputs(table.empty() ? "(no entries)\n" : table.c_str(), stdout);
    // Flushed before the possible throw, so that the table comes ahead of the error line when both
    // streams go to the same place.
    std::fflush(stdout);
    if (result.final_response.rc != 0) throw failure("list: " + rc_text(result.final_response.rc));
    return 0;
}

// "docs" and "docs/" both become "docs\" before the request, while an empty path stays empty and
// lists the root. The added separator is the byte that parse_args() kept free.
int cmd_ls(const parsed_args& p) {
    std::string path = p.args.empty() ? "" : wire_path(p.args[0]);
    // The daemon lists the entries of the directory the path's last
    // separator ends.
    if (!path.empty() && path.back() != '\\') path += '\\';
    auto s = open_session(p, p.get("--share"));
    return run_list(*s, record_of(p, p.get("--share")), path, listing_kind::files, "NAME");
}

int cmd_shares(const parsed_args& p) {
    auto s = open_session(p, "");
    return run_list(*s, record_of(p, ""), "", listing_kind::names, "SHARE");
}

// The argument wins over --workgroup for the listing. The connection still uses the options as
// given, unless there are none to connect with.
int cmd_servers(const parsed_args& p) {
    std::string workgroup = p.args.empty() ? p.get("--workgroup") : p.args[0];
    parsed_args connect = p;
    // Given nothing else to connect to, ask the workgroup's own browse master.
    if (p.get("--server").empty() && p.get("--master").empty() && p.get("--workgroup").empty())
        connect.opt["--workgroup"] = workgroup;
    auto s = open_session(connect, "");
    // Built apart from the connect record: it names the workgroup to list and the --master, but no
    // server, share or user.
    connection_params record = make_connection_params("", "", "", "", workgroup, p.get("--master"));
    return run_list(*s, record, "", listing_kind::names, "SERVER");
}

int cmd_workgroups(const parsed_args& p) {
    auto s = open_session(p, "");
    connection_params record = make_connection_params("", "", "", "", "", p.get("--master"));
    return run_list(*s, record, "", listing_kind::names, "WORKGROUP");
}

int cmd_jobs(const parsed_args& p) {
    auto s = open_session(p, p.get("--share"));
    return run_list(*s, record_of(p, p.get("--share")), "", listing_kind::jobs, "");
}

// The answer replaces the request at the start of the block, so the result is read from offset 0
// and the printed path comes from the arguments.
int cmd_stat(const parsed_args& p) {
    auto s = open_session(p, p.get("--share"));
    const size_t len = put_path_info(s->at(0), wire_path(p.args[0]), 0, 0, 0xFFFFFFFFu);
    session::expect("stat " + p.args[0], s->call(RQ_GET_PATH_ATTR, 0, len, len));
    remote_fileinfo info;
    // Copied into a local variable, which avoids alignment trouble and gives one stable value to
    // format from.
    std::memcpy(&info, s->at(0), sizeof info);
    char attr[16];
    std::snprintf(attr, sizeof attr, "0x%04x", info.attr);
    std::vector<std::vector<std::string>> rows = {
        {"path", wire_path(p.args[0])},
        {"size", std::to_string(info.size) + (info.size >= 1024 ? " (" + format_bytes(info.size) + ")" : "")},
        {"attributes", attr_letters(info.attr) + " (" + attr + ")"},
        {"created", format_time(info.ctime)},
        {"modified", format_time(info.mtime)},
        {"accessed", format_time(info.atime)},
    };
    std::fputs(format_table(rows, {}).c_str(), stdout);
    return 0;
}

// The progress line of a transfer, on a terminal only.
class progress {
public:
    progress(const char* verb, uint64_t total)
        : verb_(verb), total_(total), tty_(isatty(STDERR_FILENO) == 1),
          start_(std::chrono::steady_clock::now()), last_(start_) {}

    // Redraws at most once in 200 ms. last_ starts equal to start_, so a transfer that ends sooner
    // never draws the line. "\r" returns to the line's start and "\033[K" erases what a longer
    // earlier text left.
    void update(uint64_t done) {
        done_ = done;
        auto now = std::chrono::steady_clock::now();
        if (!tty_ || now - last_ < std::chrono::milliseconds(200)) return;
        last_ = now;
        std::fprintf(stderr, "\r%s %s\033[K", verb_, progress_text(done_, total_, seconds()).c_str());
    }

    // Clears the line; the summary is printed by the caller.
    void finish() {
        if (tty_) std::fprintf(stderr, "\r\033[K");
    }

    double seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }

private:
    const char* verb_;
    uint64_t total_ = 0, done_ = 0;
    bool tty_;
    // The order matters: members are initialized as declared, and last_ is copied from start_.
    std::chrono::steady_clock::time_point start_, last_;
};

// write may take fewer bytes than offered, to a pipe for instance, so the loop goes on with the
// rest. On false, errno tells the cause, unless an interrupt ended it; cmd_get() checks for that
// first.
bool write_all(int fd, const uint8_t* data, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        // A signal other than the two caught ones just repeats the write. After Ctrl-C the EINTR
        // falls through and ends the loop.
        if (w < 0 && errno == EINTR && !interrupted) continue;
        if (w <= 0) return false;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Reads until `n` bytes or the end of the file; -1 on an error.
ssize_t read_full(int fd, uint8_t* data, size_t n) {
    // Pipes and terminals hand out short pieces; collecting them fills the block, so that a put
    // sends full chunks until the last one. A count below `n` therefore means the end of the
    // input, and 0 means nothing was left.
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, data + got, n - got);
        if (r < 0 && errno == EINTR && !interrupted) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

std::string summary(uint64_t bytes, double seconds) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%" PRIu64 " bytes in %.2f s", bytes, seconds);
    std::string out = buf;
    // The test avoids dividing by zero. 3000000 bytes in 1.5 s give a rate of 2000000, which
    // format_bytes() then words.
    if (seconds > 0) out += " (" + format_bytes(static_cast<uint64_t>(bytes / seconds)) + "/s)";
    return out;
}

// The remote file record at offset 0 of the block; the data part follows it.
constexpr size_t file_record = sizeof(remote_file);

// Later read, write, attribute and close requests send this same record again without rebuilding
// it. Nothing else may be put in the first file_record bytes of the block while the file is open.
void open_remote(session& s, const std::string& path, int32_t openmode, int32_t denymode) {
    put_file_record(s.at(0), wire_path(path), openmode, denymode);
    session::expect("open " + path, s.call(RQ_OPEN, 0, file_record, file_record));
}

// The remote file is closed on every way out; a failed close after a good
// transfer is a failure of its own.
struct remote_closer {
    session& s;
    bool open = true;
    void close(const std::string& path) {
        // Cleared before the request, so that when expect() throws, the destructor does not send a
        // second close.
        open = false;
        session::expect("close " + path, s.call_now(RQ_CLOSE, 0, file_record, file_record));
    }
    ~remote_closer() {
        // call_now() is needed here: call() throws after an interrupt, and an exception leaving a
        // destructor ends the program. The answer is ignored because another error is usually
        // already on its way.
        if (open) s.call_now(RQ_CLOSE, 0, file_record, file_record);
    }
};

// A local output file written beside its final name and renamed over it
// only when the whole file has arrived.
class local_output {
public:
    explicit local_output(const std::string& path) : path_(path) {
        if (path == "-") {
            fd_ = STDOUT_FILENO;
            return;
        }
        // mkstemp replaces the six X in place, so tmp_ then holds the real name. The file sits in
        // the target's directory, which keeps the later rename within one file system.
        tmp_ = path + ".rovactl-XXXXXX";
        fd_ = mkstemp(tmp_.data());
        if (fd_ < 0) throw failure("cannot write beside " + path + ": " + std::strerror(errno));
        // The mask can be read only by setting it, so it is put back at once. mkstemp makes files
        // with mode 0600; with a mask of 022 the file gets 0644, as a normally created one would.
        mode_t mask = umask(0);
        umask(mask);
        fchmod(fd_, 0666 & ~mask);
    }
    ~local_output() {
        // A non-empty tmp_ marks a file that is open and not yet committed. For standard output it
        // is empty, so neither this nor commit() touches that descriptor.
        if (!tmp_.empty()) {
            ::close(fd_);
            unlink(tmp_.c_str());
        }
    }
    int fd() const { return fd_; }
    void commit() {
        if (tmp_.empty()) return;
        // The close comes first because it can still report a write error, and then the old file
        // must not be replaced. rename puts the new file in place of an existing one in a single
        // step.
        if (::close(fd_) != 0 || rename(tmp_.c_str(), path_.c_str()) != 0) {
            // Saved at once, since unlink may change errno before the message is built.
            int e = errno;
            unlink(tmp_.c_str());
            tmp_.clear();
            throw failure("cannot write " + path_ + ": " + std::strerror(e));
        }
        tmp_.clear();
    }

private:
    std::string path_, tmp_;
    int fd_ = -1;
};

// The remote file is opened before the local output, so a wrong remote path creates nothing
// locally. Any failure before commit() leaves an existing local file as it was; bytes already sent
// to standard output cannot be taken back.
int cmd_get(const parsed_args& p) {
    const std::string& remote = p.args[0];
    const std::string& local = p.args[1];
    auto s = open_session(p, p.get("--share"));
    catch_interrupts();
    open_remote(*s, remote, 0 /* read */, 2 /* deny write */);
    remote_closer closer{*s};

    // The size, for the progress line; a server that cannot tell still
    // gets the file copied.
    uint64_t total = 0;
    exchange attr = s->call(RQ_GET_FILE_ATTR, 0, file_record, file_record + sizeof(remote_fileinfo));
    // On failure total stays 0 and the copy goes on, as its end is found by reading and not from
    // this size.
    if (attr.ok() && attr.response.rc == 0) total = load_le<uint64_t>(s->at(FILE_INFO_OFFSET));

    local_output out(local);
    const size_t chunk = s->size() - file_record;
    progress bar("get", total);
    uint64_t done = 0;
    for (;;) {
        // Asks for as much as fits behind the record. The loop sets no file offset itself; `done`
        // serves the progress line and the messages.
        exchange ex = s->call(RQ_READ, 0, file_record, s->size());
        session::expect("read " + remote + " at " + std::to_string(done), ex);
        const uint32_t n = ex.response.value;
        // Checked before use, because a larger count would make write_all() read past the end of
        // the block.
        if (n > chunk) throw failure("read: the daemon claims more bytes than were asked");
        if (n == 0) break;
        if (!write_all(out.fd(), s->at(file_record), n)) {
            // If a signal ended the write, this reports "interrupted" rather than the text for
            // EINTR.
            check_interrupted();
            throw failure("cannot write " + local + ": " + std::strerror(errno));
        }
        done += n;
        bar.update(done);
    }
    // Closed before the commit, so that a failed close throws while the local file is still
    // temporary and gets removed.
    closer.close(remote);
    out.commit();
    bar.finish();
    // The summary goes where it does not mix with the file's bytes.
    std::FILE* to = local == "-" ? stderr : stdout;
    std::fprintf(to, "got %s -> %s: %s\n", wire_path(remote).c_str(), local.c_str(),
                 summary(done, bar.seconds()).c_str());
    return 0;
}

// The local file is opened first: if it cannot be read, the command fails before open_remote() has
// truncated the remote one. An empty input sends no write and leaves the remote file as the open
// made it.
int cmd_put(const parsed_args& p) {
    const std::string& local = p.args[0];
    const std::string& remote = p.args[1];
    int fd = local == "-" ? STDIN_FILENO : ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw failure("cannot read " + local + ": " + std::strerror(errno));
    struct fd_closer {
        int fd;
        ~fd_closer() {
            if (fd != STDIN_FILENO) ::close(fd);
        }
    } local_fd{fd};
    struct stat st {};
    // Pipes and devices have no useful size, so total stays 0 for them.
    uint64_t total = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;

    auto s = open_session(p, p.get("--share"));
    catch_interrupts();
    // Write only, create, truncate; others may read meanwhile.
    open_remote(*s, remote, 0x1 | 0x200 | 0x400, 2 /* deny write */);
    remote_closer closer{*s};

    const size_t chunk = s->size() - file_record;
    progress bar("put", total);
    uint64_t done = 0;
    for (;;) {
        check_interrupted();
        ssize_t n = read_full(fd, s->at(file_record), chunk);
        // Checked before looking at `n`: an interrupted read gives -1, which would be reported as
        // a read error, and an end of file arriving with the signal would pass for a complete
        // copy.
        check_interrupted();
        if (n < 0) throw failure("cannot read " + local + ": " + std::strerror(errno));
        if (n == 0) break;
        exchange ex = s->call(RQ_WRITE, 0, file_record, file_record + static_cast<size_t>(n));
        session::expect("write " + remote + " at " + std::to_string(done), ex);
        // A short write is a failure, not retried. If 4096 bytes were sent and the server took
        // 1000, going on with the next chunk would leave the remote file wrong.
        if (ex.response.value != static_cast<uint32_t>(n))
            throw failure("write " + remote + " at " + std::to_string(done) + ": the server took " +
                          std::to_string(ex.response.value) + " of " + std::to_string(n) + " bytes");
        done += static_cast<uint64_t>(n);
        bar.update(done);
    }
    closer.close(remote);
    bar.finish();
    std::printf("put %s -> %s: %s\n", local.c_str(), wire_path(remote).c_str(),
                summary(done, bar.seconds()).c_str());
    return 0;
}

// Serves rm, mv, mkdir and rmdir, which differ in the request code and in the number of paths.
// Rename places two paths and prints both names; the others place one and print `done_text` before
// it.
int cmd_path_op(const parsed_args& p, uint32_t code, const char* done_text) {
    auto s = open_session(p, p.get("--share"));
    const size_t paramlen = code == RQ_RENAME
                                ? put_rename_area(s->at(0), wire_path(p.args[0]), wire_path(p.args[1]))
                                : put_path_area(s->at(0), wire_path(p.args[0]));
    std::string what = std::string(p.command->name) + " " + p.args[0];
    session::expect(what, s->call(code, 0, paramlen, paramlen));
    if (code == RQ_RENAME)
        std::printf("renamed %s to %s\n", wire_path(p.args[0]).c_str(), wire_path(p.args[1]).c_str());
    else
        std::printf("%s %s\n", done_text, wire_path(p.args[0]).c_str());
    return 0;
}

int cmd_eas(const parsed_args& p) {
    auto s = open_session(p, p.get("--share"));
    put_path_area(s->at(0), wire_path(p.args[0]));
    // Cleared, so that what a cut-short list leaves behind reads as its end.
    std::memset(s->at(CCHMAXPATH), 0, s->size() - CCHMAXPATH);
    exchange ex = s->call(RQ_GET_PATH_EAS, 0, CCHMAXPATH, s->size());
    if (!ex.ok()) throw failure("eas " + p.args[0] + ": " + to_string(ex.status));
    const uint32_t rc = ex.response.rc;
    // An overflow is let through here so that the entries which did fit are still shown; the
    // command fails below, after printing them.
    if (rc != 0 && rc != ERROR_BUFFER_OVERFLOW) throw failure("eas " + p.args[0] + ": " + rc_text(rc));
    const size_t size = s->size() - CCHMAXPATH;
    // Copied out first: the block is read once.
    std::vector<uint8_t> copy(s->at(CCHMAXPATH), s->at(CCHMAXPATH) + size);
    // The decoder walks a private copy, whose bytes cannot change under it as those of the shared
    // block could.
    fealist_view list = decode_fealist(copy.data(), copy.size());
    if (list.malformed) throw failure("eas: the daemon's EA list is malformed");
    if (list.entries.empty()) {
        std::printf("(no extended attributes)\n");
    } else {
        std::vector<std::vector<std::string>> rows = {{"NAME", "SIZE", "VALUE"}};
        for (const auto& e : list.entries)
            rows.push_back({e.name, std::to_string(e.value.size()), printable_value(e.value)});
        std::fputs(format_table(rows, {false, true, false}).c_str(), stdout);
    }
    // Reported after the table, so status 1 tells a script that the list is incomplete even though
    // entries were printed. cb_list gives a figure to go by when choosing a larger --block-size.
    if (rc == ERROR_BUFFER_OVERFLOW || list.truncated)
        throw failure("eas: the list needs " + std::to_string(list.cb_list) +
                      " bytes, more than the block holds (--block-size): " + rc_text(rc));
    return 0;
}

// The path and the encoded list go out together as the parameter part, so both lengths of the call
// are equal. An empty VALUE uses the same request and changes just the closing message.
int cmd_setea(const parsed_args& p) {
    std::vector<uint8_t> list;
    encode_fealist(p.args[1], p.args[2], &list);  // checked with the arguments
    auto s = open_session(p, p.get("--share"));
    const size_t paramlen = put_path_eas_area(s->at(0), wire_path(p.args[0]), list);
    session::expect("setea " + p.args[0] + " " + p.args[1], s->call(RQ_SET_PATH_EAS, 0, paramlen, paramlen));
    if (p.args[2].empty())
        std::printf("removed EA %s of %s\n", p.args[1].c_str(), wire_path(p.args[0]).c_str());
    else
        std::printf("set EA %s of %s (%zu bytes)\n", p.args[1].c_str(), wire_path(p.args[0]).c_str(),
                    p.args[2].size());
    return 0;
}

int cmd_df(const parsed_args& p) {
    auto s = open_session(p, p.get("--share"));
    std::memset(s->at(0), 0, sizeof(FSALLOCATE));
    exchange ex = s->call(RQ_DISK_ATTR, 0, sizeof(FSALLOCATE), sizeof(FSALLOCATE));
    session::expect("df", ex);
    FSALLOCATE fs;
    std::memcpy(&fs, s->at(0), sizeof fs);
    // Widening the first factor makes the products 64-bit. With 8 sectors of 512 bytes a unit is
    // 4096 bytes, and 2000000 units make 8192000000, which 32 bits could not hold.
    const uint64_t unit = uint64_t{fs.cSectorUnit} * fs.cbSector;
    const uint64_t total = unit * fs.cUnit, avail = unit * fs.cUnitAvail;
    std::vector<std::vector<std::string>> rows = {
        {"total", format_bytes(total),
         "(" + std::to_string(fs.cUnit) + " units of " + std::to_string(unit) + " bytes)"},
        {"free", format_bytes(avail), "(" + std::to_string(fs.cUnitAvail) + " units)"},
    };
    std::fputs(format_table(rows, {false, true, false}).c_str(), stdout);
    return 0;
}

// Uses a session with neither lend() nor connect(), so it must not touch the block. That makes it
// a test of the pipe alone, with no server needed.
int cmd_hello(const parsed_args& p) {
    session s(p);
    exchange ex = s.client().hello();
    session::expect("hello", ex);
    // The low 16 bits are shown again in decimal: a value of 0x00011234 prints 4660.
    std::printf("hello: rc %u value 0x%08x (pid low bits %u)\n", ex.response.rc, ex.response.value,
                ex.response.value & 0xFFFFu);
    return 0;
}

// open_session() throws if the connect fails, so reaching the printf is the proof of success.
int cmd_connect(const parsed_args& p) {
    auto s = open_session(p, p.get("--share"));
    std::printf("connected to %s\n", target_text(p, p.get("--share")).c_str());
    return 0;
}

// The names must match the command table. The throw at the end catches a table row that has no
// branch here.
int run(const parsed_args& p) {
    const std::string c = p.command->name;
    if (c == "hello") return cmd_hello(p);
    if (c == "connect") return cmd_connect(p);
    if (c == "ls" || c == "list") return cmd_ls(p);
    if (c == "shares") return cmd_shares(p);
    if (c == "servers") return cmd_servers(p);
    if (c == "workgroups") return cmd_workgroups(p);
    if (c == "jobs") return cmd_jobs(p);
    if (c == "stat") return cmd_stat(p);
    if (c == "get") return cmd_get(p);
    if (c == "put") return cmd_put(p);
    if (c == "rm") return cmd_path_op(p, RQ_UNLINK, "removed");
    if (c == "mv") return cmd_path_op(p, RQ_RENAME, "renamed");
    if (c == "mkdir") return cmd_path_op(p, RQ_MKDIR, "made directory");
    if (c == "rmdir") return cmd_path_op(p, RQ_RMDIR, "removed directory");
    if (c == "eas") return cmd_eas(p);
    if (c == "setea") return cmd_setea(p);
    if (c == "df") return cmd_df(p);
    throw usage_error("unknown command '" + c + "'");
}

}  // namespace

int main(int argc, char** argv) {
    // A daemon that goes away mid-request must not kill us with SIGPIPE
    // (the pipe sends use MSG_NOSIGNAL; this covers standard output too).
    signal(SIGPIPE, SIG_IGN);
    try {
        parsed_args p = parse_args(std::vector<std::string>(argv + 1, argv + argc));
        if (p.help) {
            print_help();
            return 0;
        }
        return run(p);
    } catch (const usage_error& e) {
        std::fprintf(stderr, "rovactl: %s\n", e.what());
        return exit_usage;
    } catch (const failure& e) {
        // Buffered output is written first, so that it stands ahead of the error line.
        std::fflush(stdout);
        std::fprintf(stderr, "rovactl: %s\n", e.what());
        if (interrupted) {
            // Cleaned up: now end as the signal would have, so that a
            // calling shell sees the Ctrl-C.
            signal(SIGINT, SIG_DFL);
            // By now unwinding has closed the remote file and removed the temporary one. The
            // default action has to be restored first, or the handler would merely set the flag
            // again.
            raise(SIGINT);
        }
        return exit_failed;
    }
}
