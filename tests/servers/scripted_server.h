// A scripted SMB1/NetBIOS server on 127.0.0.1 for the cases a real server
// will not produce on demand (refused session requests, odd negotiate
// replies, old servers, stalls, dropped links).
//
// The server listens on one or more ports (port 0, so the kernel picks
// them). Every accepted connection takes the next script queued for its
// listener and runs it in a thread of its own; a connection with no script
// left is closed at once. Everything a connection received is recorded,
// frame by frame, before the step that reacts to it acts, so a client that
// got an answer (or saw the close) can assert on what the server saw.
//
//   rovad_test::scripted_server srv;
//   srv.add_connection({script_step::reply(nb_negative_response())});
//   srv.add_connection({script_step::reply(nb_positive_response()),
//                       script_step::reply([](const bytes& r) { return negotiate_nt1_reply(r); }),
//                       script_step::stall()});
//   ... client connects to srv.port() twice ...
//   srv.called_names() == {"HOST", "*SMBSERVER"}
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/servers/smb_builders.h"

namespace rovad_test {

// Builds the reply to one received frame; empty: send nothing.
using reply_fn = std::function<bytes(const bytes& request)>;

struct script_step {
    enum class kind {
        reply,         // read one frame, send `data` or `fn(frame)`
        ignore,        // read one frame, send nothing
        close_after,   // read one frame, then close the connection
        close_now,     // close without reading
        stall,         // from here on record every frame, answer none, keep the
                       // connection open until the peer closes or the server stops
        serve,         // answer every frame with `fn(frame)` until the peer closes or
                       // the server stops, or (with `count` > 0) for `count` frames and
                       // then go on with the next step (e.g. close_now: a dropped link)
    };
    kind what = kind::ignore;
    bytes data;
    reply_fn fn;
    std::chrono::milliseconds delay{0};  // reply: wait this long before sending
    size_t count = 0;                    // serve: frames to answer, 0 for all

    static script_step reply(bytes frame, std::chrono::milliseconds delay = {});
    static script_step reply(reply_fn fn, std::chrono::milliseconds delay = {});
    static script_step ignore();
    static script_step close_after();
    static script_step close_now();
    static script_step stall();
    static script_step serve(reply_fn fn, size_t count = 0);
};

using connection_script = std::vector<script_step>;

// Answers a plain SMB1 session: positive session response, the negotiate,
// session setup and tree connect replies described by its members, OK for
// tree disconnect, logoff and echo (echoing the data), NOT_SUPPORTED for
// everything else. Use with script_step::serve, or call it from a reply
// step of your own.
struct basic_responder {
    nt1_negotiate negotiate;
    session_setup setup;
    tree_connect tree;
    bytes operator()(const bytes& request) const;
};

struct connection_record {
    size_t listener = 0;
    uint16_t peer_port = 0;
    std::vector<bytes> frames;  // every frame received, in order
    bool peer_closed = false;   // the client closed its side
    bool finished = false;      // the connection's thread is done
};

class scripted_server {
public:
    explicit scripted_server(size_t listeners = 1);
    ~scripted_server();
    scripted_server(const scripted_server&) = delete;
    scripted_server& operator=(const scripted_server&) = delete;

    std::string address() const { return "127.0.0.1"; }
    uint16_t port(size_t listener = 0) const;

    // Queue the script of the next connection accepted on `listener`.
    void add_connection(connection_script script, size_t listener = 0);

    // Snapshot of every connection so far, in accept order.
    std::vector<connection_record> connections() const;
    size_t connection_count() const;
    // Waits until every accepted connection's thread is done.
    bool wait_finished(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Conveniences over connections(): the called names of every session
    // request received, and the dialect lists of every negotiate request,
    // in order across connections; the SMB commands of one connection.
    std::vector<std::string> called_names() const;
    std::vector<std::vector<std::string>> dialect_lists() const;
    std::vector<int> commands(size_t connection) const;

    // Stops accepting, interrupts stalled connections, joins all threads.
    void stop();

private:
    void accept_loop();
    void run_connection(size_t index, int fd, connection_script script);
    bool read_one(size_t index, int fd, bytes* frame);

    std::vector<int> listen_fds_;
    std::vector<uint16_t> ports_;
    int wake_pipe_[2] = {-1, -1};

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<std::deque<connection_script>> queues_;
    std::vector<connection_record> records_;
    std::vector<std::thread> conn_threads_;
    bool stopping_ = false;
    std::thread accept_thread_;
};

}  // namespace rovad_test
