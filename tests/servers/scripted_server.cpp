/*
 * Plays prepared scripts to clients on loopback ports and records the frames they send. One thread
 * accepts connections and gives each the next script queued for its listener, to be run on a
 * thread of its own. Queues, records and the thread list are shared under mu_, and cv_ announces
 * changes to the records. A byte in the wake pipe ends the blocking polls of these threads, which
 * is how stop() gets them to finish. Queue a script before its client connects: a connection that
 * finds an empty queue is closed at once.
 */
#include "tests/servers/scripted_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace rovad_test {

// Leaves fn empty, which tells run_connection to send the fixed data.
script_step script_step::reply(bytes frame, std::chrono::milliseconds delay) {
    script_step s;
    s.what = kind::reply;
    s.data = std::move(frame);
    s.delay = delay;
    return s;
}
// The function is called on the connection's thread with the frame just read; an empty result
// sends nothing and the script goes on.
script_step script_step::reply(reply_fn fn, std::chrono::milliseconds delay) {
    script_step s;
    s.what = kind::reply;
    s.fn = std::move(fn);
    s.delay = delay;
    return s;
}
// Relies on the default member values of script_step describing an ignore step.
script_step script_step::ignore() { return script_step{}; }
// Reads one more frame, so that it is recorded, and closes without an answer.
script_step script_step::close_after() {
    script_step s;
    s.what = kind::close_after;
    return s;
}
script_step script_step::close_now() {
    script_step s;
    s.what = kind::close_now;
    return s;
}
// Keeps reading and recording without answering until the peer closes or the server stops.
script_step script_step::stall() {
    script_step s;
    s.what = kind::stall;
    return s;
}
// A count of 0 sets no limit. Otherwise the script moves on to its next step after `count` frames.
script_step script_step::serve(reply_fn fn, size_t count) {
    script_step s;
    s.what = kind::serve;
    s.fn = std::move(fn);
    s.count = count;
    return s;
}

// Returns the reply for one request, or empty bytes when nothing is to be sent. The NetBIOS
// session types are told apart by the first byte before the frame is looked at as SMB.
bytes basic_responder::operator()(const bytes& request) const {
    if (!request.empty() && request[0] == NB_SESSION_REQUEST) return nb_positive_response();
    if (!request.empty() && request[0] == NB_KEEPALIVE) return {};
    switch (smb_command(request)) {
    case -1:
        return {};
    case SMB_COM_NEGOTIATE:
        return negotiate_nt1_reply(request, negotiate);
    case SMB_COM_SESSION_SETUP_ANDX:
        return session_setup_reply(request, setup);
    case SMB_COM_TREE_CONNECT_ANDX:
        return tree_connect_reply(request, tree);
    case SMB_COM_TREE_DISCONNECT:
    case SMB_COM_LOGOFF_ANDX: {
        smb_header h = reply_header(request);
        bytes w;
        // A logoff reply carries an AndX block of two words: 0xFF for no further command, a
        // reserved byte and a zero offset. A tree disconnect reply has no words.
        if (h.command == SMB_COM_LOGOFF_ANDX) {
            put8(w, 0xFF);
            put8(w, 0);
            put16(w, 0);
        }
        return smb_message(h, w, {});
    }
    case SMB_COM_ECHO: {
        smb_header h = reply_header(request);
        bytes w;
        // One reply that returns the request's data, whatever number of echoes was asked for.
        put16(w, 1);  // sequence number
        return smb_message(h, w, smb_data(request));
    }
    default:
        return smb_error_reply(request, NT_STATUS_NOT_SUPPORTED);
    }
}

scripted_server::scripted_server(size_t listeners) {
    if (listeners == 0) throw std::invalid_argument("scripted_server: no listener");
    if (pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error(std::string("pipe: ") + strerror(errno));
    for (size_t i = 0; i < listeners; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) throw std::runtime_error(std::string("socket: ") + strerror(errno));
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel choose a free port; getsockname then reads back which one it was.
        sa.sin_port = 0;
        socklen_t len = sizeof sa;
        if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 16) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
            // Saved first, because the close calls may overwrite errno. The cleanup is done here
            // since the destructor does not run when the constructor throws.
            int err = errno;
            close(fd);
            for (int l : listen_fds_) close(l);
            close(wake_pipe_[0]);
            close(wake_pipe_[1]);
            throw std::runtime_error(std::string("listen on 127.0.0.1: ") + strerror(err));
        }
        listen_fds_.push_back(fd);
        ports_.push_back(ntohs(sa.sin_port));
    }
    // The accept thread indexes queues_ and listen_fds_, so both must be complete before it
    // starts.
    queues_.resize(listeners);
    accept_thread_ = std::thread([this] { accept_loop(); });
}

scripted_server::~scripted_server() {
    // Joins the threads before the descriptors they poll are closed.
    stop();
    for (int fd : listen_fds_) close(fd);
    close(wake_pipe_[0]);
    close(wake_pipe_[1]);
}

uint16_t scripted_server::port(size_t listener) const { return ports_.at(listener); }

void scripted_server::add_connection(connection_script script, size_t listener) {
    std::lock_guard<std::mutex> lock(mu_);
    queues_.at(listener).push_back(std::move(script));
}

void scripted_server::stop() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        // A call after a completed stop ends here, so the destructor may follow an explicit
        // stop().
        if (stopping_ && !accept_thread_.joinable()) return;
        stopping_ = true;
    }
    // The byte is never read back, so the pipe stays readable and this single write wakes the
    // accept thread and every connection thread.
    char c = 1;
    ssize_t ignored = write(wake_pipe_[1], &c, 1);
    (void)ignored;
    // Joined first, so that no connection thread can be added after the list is taken below.
    if (accept_thread_.joinable()) accept_thread_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mu_);
        threads.swap(conn_threads_);
    }
    // Joined without mu_ held: connection threads lock it to record their end, and would otherwise
    // deadlock with this one.
    for (auto& t : threads) t.join();
}

void scripted_server::accept_loop() {
    std::vector<pollfd> fds;
    // Entry i belongs to listen_fds_[i] and so to queues_[i]; the wake pipe comes last.
    for (int fd : listen_fds_) fds.push_back({fd, POLLIN, 0});
    fds.push_back({wake_pipe_[0], POLLIN, 0});
    for (;;) {
        for (auto& p : fds) p.revents = 0;
        int r = poll(fds.data(), fds.size(), -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds.back().revents) return;
        for (size_t i = 0; i < listen_fds_.size(); ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            int c = accept4(listen_fds_[i], reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::lock_guard<std::mutex> lock(mu_);
            // stop() may have begun since poll returned. No thread will own this socket, so it is
            // closed here.
            if (stopping_) {
                close(c);
                return;
            }
            connection_record rec;
            rec.listener = i;
            rec.peer_port = ntohs(peer.sin_port);
            connection_script script;
            if (!queues_[i].empty()) {
                script = std::move(queues_[i].front());
                queues_[i].pop_front();
            }
            records_.push_back(std::move(rec));
            // An index stays valid when a later push_back reallocates records_; a reference would
            // not. Indices follow the order of acceptance across all listeners.
            size_t index = records_.size() - 1;
            conn_threads_.emplace_back([this, index, c, s = std::move(script)]() mutable {
                run_connection(index, c, std::move(s));
            });
            cv_.notify_all();
        }
    }
}

// Reads one frame, interruptible by stop(); records it. False on EOF,
// error or stop (EOF is recorded as peer_closed).
bool scripted_server::read_one(size_t index, int fd, bytes* frame) {
    bytes buf;
    // Only the 4-byte header is wanted at first; its length field then raises the target to the
    // whole frame.
    size_t need = 4;
    bool have_header = false;
    while (buf.size() < need) {
        pollfd p[2] = {{fd, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
        int r = poll(p, 2, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A stop takes precedence over waiting data, and a partly read frame is dropped without
        // being recorded.
        if (p[1].revents) return false;
        uint8_t tmp[65536];
        // Never asks for more than this frame still lacks, so the start of a following frame stays
        // in the socket for the next call.
        size_t want = std::min(need - buf.size(), sizeof tmp);
        ssize_t n = recv(fd, tmp, want, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::lock_guard<std::mutex> lock(mu_);
            records_[index].peer_closed = true;
            cv_.notify_all();
            return false;
        }
        buf.insert(buf.end(), tmp, tmp + n);
        if (!have_header && buf.size() >= 4) {
            have_header = true;
            // The length has 17 bits, the lowest bit of byte 1 being the top one. Header 00 01 00
            // 10 gives 65536 + 16 = 65552, so need becomes 65556. With length 0 need stays 4 and
            // the header alone is the frame.
            need = 4 + ((static_cast<size_t>(buf[1] & 0x01) << 16) | (static_cast<size_t>(buf[2]) << 8) | buf[3]);
        }
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        records_[index].frames.push_back(buf);
        cv_.notify_all();
    }
    *frame = std::move(buf);
    return true;
}

// Owns fd and closes it on every way out of the script, including when the steps run out.
void scripted_server::run_connection(size_t index, int fd, connection_script script) {
    // Sleeps by polling the wake pipe. Only a poll that times out returns true, so a stop cuts the
    // delay short and ends the script.
    auto sleep_stoppable = [this](std::chrono::milliseconds d) {
        if (d.count() <= 0) return true;
        pollfd p{wake_pipe_[0], POLLIN, 0};
        return poll(&p, 1, static_cast<int>(d.count())) == 0;
    };
    bytes frame;
    for (const auto& step : script) {
        bool go_on = true;
        switch (step.what) {
        case script_step::kind::reply: {
            if (!read_one(index, fd, &frame)) {
                go_on = false;
                break;
            }
            if (!sleep_stoppable(step.delay)) {
                go_on = false;
                break;
            }
            bytes out = step.fn ? step.fn(frame) : step.data;
            if (!out.empty() && !write_all(fd, out)) go_on = false;
            break;
        }
        case script_step::kind::ignore:
            go_on = read_one(index, fd, &frame);
            break;
        case script_step::kind::close_after:
            read_one(index, fd, &frame);
            go_on = false;
            break;
        case script_step::kind::close_now:
            go_on = false;
            break;
        case script_step::kind::stall:
            while (read_one(index, fd, &frame)) {
            }
            go_on = false;
            break;
        case script_step::kind::serve: {
            size_t answered = 0;
            // Stays false on EOF, stop or a failed write, which ends the script; only reaching the
            // count lets the next step run.
            go_on = false;
            while (read_one(index, fd, &frame)) {
                bytes out = step.fn ? step.fn(frame) : bytes{};
                if (!out.empty() && !write_all(fd, out)) break;
                // Frames that got an empty reply count too. With count 2, the second frame makes
                // answered 2 and leaves the loop.
                if (step.count > 0 && ++answered >= step.count) {
                    go_on = true;
                    break;
                }
            }
            break;
        }
        }
        if (!go_on) break;
    }
    // Closed before finished is set, so a caller woken by wait_finished knows the socket is
    // already closed on this side.
    close(fd);
    std::lock_guard<std::mutex> lock(mu_);
    records_[index].finished = true;
    cv_.notify_all();
}

std::vector<connection_record> scripted_server::connections() const {
    std::lock_guard<std::mutex> lock(mu_);
    // Returns a copy, so callers can inspect it while connections are still adding frames.
    return records_;
}

size_t scripted_server::connection_count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return records_.size();
}

// Covers the connections accepted so far, and is true at once when there are none. Returns false
// when the time-out passes first.
bool scripted_server::wait_finished(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
        for (const auto& r : records_)
            if (!r.finished) return false;
        return true;
    });
}

// Names appear by connection and then by frame; frames that are not session requests are skipped.
std::vector<std::string> scripted_server::called_names() const {
    std::vector<std::string> out;
    for (const auto& c : connections())
        for (const auto& f : c.frames) {
            nb_session_names n;
            if (parse_session_request(f, &n)) out.push_back(n.called);
        }
    return out;
}

std::vector<std::vector<std::string>> scripted_server::dialect_lists() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : connections())
        for (const auto& f : c.frames)
            if (smb_command(f) == SMB_COM_NEGOTIATE) out.push_back(negotiate_dialects(f));
    return out;
}

// Holds one entry per recorded frame, -1 included, so positions match those in frames. An unknown
// connection index gives an empty list.
std::vector<int> scripted_server::commands(size_t connection) const {
    std::vector<int> out;
    auto all = connections();
    if (connection >= all.size()) return out;
    for (const auto& f : all[connection].frames) out.push_back(smb_command(f));
    return out;
}

}  // namespace rovad_test
