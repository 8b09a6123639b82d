/*
 * Builds, parses and answers NetBIOS name queries over UDP. The constructor binds two sockets to
 * one port number and starts a thread in loop(), which polls both sockets and a wake pipe, parses
 * a datagram, records the query, looks the name up and sends the answer. Registered names,
 * recorded queries and the negative flag are shared with the caller's thread under mu_; the
 * descriptors need no lock because they are set before the thread starts and closed after it is
 * joined.
 */
#include "tests/servers/nbns_responder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace rovad_test {

namespace {

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Does no bounds check: the caller must know that off + 1 lies inside b.
uint16_t be16(const bytes& b, size_t off) {
    return static_cast<uint16_t>((b[off] << 8) | b[off + 1]);
}
void put_be16(bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v & 0xFF));
}
void put_be32(bytes& b, uint32_t v) {
    put_be16(b, static_cast<uint16_t>(v >> 16));
    put_be16(b, static_cast<uint16_t>(v & 0xFFFF));
}

int udp_socket_bound(const char* ip, uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, ip, &sa.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

bytes nb_name_query(const std::string& name, uint8_t type, bool broadcast, uint16_t trn_id) {
    bytes p;
    put_be16(p, trn_id);
    put_be16(p, static_cast<uint16_t>(0x0100 | (broadcast ? 0x0010 : 0)));  // RD, B
    put_be16(p, 1);
    put_be16(p, 0);
    put_be16(p, 0);
    put_be16(p, 0);
    bytes n = nb_encode_name(upper(name), type);
    p.insert(p.end(), n.begin(), n.end());
    put_be16(p, 0x0020);  // NB
    put_be16(p, 0x0001);  // IN
    return p;
}

bool parse_name_query(const bytes& b, nb_query* out) {
    // 12 header bytes, 34 for an encoded name and 4 for type and class make 50. This also keeps
    // the fixed-offset reads below in range.
    if (b.size() < 12 + 34 + 4) return false;
    uint16_t flags = be16(b, 2);
    if (flags & 0x8000) return false;             // a response
    // The opcode sits in bits 11 to 14: flags 0x2910 shift and mask to 5 and are refused, 0x0110
    // gives 0.
    if (((flags >> 11) & 0x0F) != 0) return false;  // opcode: query
    if (be16(b, 4) != 1) return false;
    size_t off = 12;
    nb_query q;
    if (!nb_decode_name(b, off, &q.name, &q.name_type)) return false;
    if (off + 4 > b.size() || be16(b, off) != 0x0020) return false;
    q.broadcast = (flags & 0x0010) != 0;
    q.trn_id = be16(b, 0);
    *out = q;
    return true;
}

// Reads the first answer record only. The output list is cleared after the last check, so a false
// return leaves it as it was.
bool parse_name_answer(const bytes& b, std::vector<std::string>* addresses) {
    if (b.size() < 12) return false;
    uint16_t flags = be16(b, 2);
    // The low four bits are the result code, so the responder's own negative answer, 0x8503, fails
    // here.
    if (!(flags & 0x8000) || (flags & 0x000F) != 0 || be16(b, 6) < 1) return false;
    size_t off = 12;
    std::string name;
    uint8_t type;
    if (!nb_decode_name(b, off, &name, &type)) return false;
    if (off + 10 > b.size()) return false;
    // After the name come type (2), class (2), time to live (4) and data length (2), hence offset
    // 8 for the length and 10 for the data.
    uint16_t rdlen = be16(b, off + 8);
    off += 10;
    if (off + rdlen > b.size()) return false;
    addresses->clear();
    // An entry is two flag bytes and a four-byte address. With rdlen 12 the loop runs for i = 0
    // and 6; a remainder under six bytes is ignored.
    for (size_t i = 0; i + 6 <= rdlen; i += 6) {
        char text[INET_ADDRSTRLEN];
        in_addr a;
        std::memcpy(&a.s_addr, b.data() + off + i + 2, 4);
        inet_ntop(AF_INET, &a, text, sizeof text);
        addresses->push_back(text);
    }
    return true;
}

// port_lease probes TCP only, so the UDP port may still be taken; both binds must succeed on the
// same number or another lease is tried.
nbns_responder::nbns_responder() {
    for (int attempt = 0; attempt < 20; ++attempt) {
        unicast_fd_ = udp_socket_bound("127.0.0.1", port());
        broadcast_fd_ = udp_socket_bound("127.255.255.255", port());
        if (unicast_fd_ >= 0 && broadcast_fd_ >= 0) break;
        if (unicast_fd_ >= 0) close(unicast_fd_);
        if (broadcast_fd_ >= 0) close(broadcast_fd_);
        unicast_fd_ = broadcast_fd_ = -1;
        // The new lease is taken while the old one still holds its lock, so it cannot return the
        // same port.
        port_ = port_lease();
    }
    // A failed attempt resets both descriptors, so testing one covers both.
    if (unicast_fd_ < 0) throw std::runtime_error("nbns_responder: no UDP port on the loopback network");
    if (pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        close(unicast_fd_);
        close(broadcast_fd_);
        throw std::runtime_error("pipe failed");
    }
    thread_ = std::thread([this] { loop(); });
}

nbns_responder::~nbns_responder() {
    stop();
    close(unicast_fd_);
    close(broadcast_fd_);
    close(wake_pipe_[0]);
    close(wake_pipe_[1]);
}

// The byte wakes poll(). After the join the thread is no longer joinable, so a second call, such
// as the destructor's, does nothing.
void nbns_responder::stop() {
    if (!thread_.joinable()) return;
    char c = 1;
    ssize_t ignored = write(wake_pipe_[1], &c, 1);
    (void)ignored;
    thread_.join();
}

// The address is checked here because loop() converts it again without looking at the result.
// Repeated names are appended, not replaced.
void nbns_responder::add_name(const std::string& name, uint8_t type, const std::string& ip, bool group) {
    in_addr a;
    if (inet_pton(AF_INET, ip.c_str(), &a) != 1) throw std::invalid_argument("bad IPv4 address " + ip);
    std::lock_guard<std::mutex> lock(mu_);
    names_.push_back({upper(name), type, ip, group});
}

void nbns_responder::set_negative_for_unknown(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    negative_ = on;
}

std::vector<nb_query> nbns_responder::queries() const {
    std::lock_guard<std::mutex> lock(mu_);
    return queries_;
}

void nbns_responder::loop() {
    pollfd fds[3] = {{unicast_fd_, POLLIN, 0}, {broadcast_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    for (;;) {
        for (auto& f : fds) f.revents = 0;
        int r = poll(fds, 3, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Tested before the sockets, so queries still queued at a stop are dropped.
        if (fds[2].revents) return;
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            uint8_t buf[1500];
            sockaddr_in from{};
            socklen_t flen = sizeof from;
            ssize_t n = recvfrom(fds[i].fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
            if (n <= 0) continue;
            bytes pkt(buf, buf + n);
            nb_query q;
            if (!parse_name_query(pkt, &q)) continue;
            std::vector<entry> hits;
            bool negative;
            {
                std::lock_guard<std::mutex> lock(mu_);
                // Recorded before the answer goes out: a client that has its answer will find its
                // query in queries(). Matches are copied so that sending happens without the lock.
                queries_.push_back(q);
                for (const auto& e : names_)
                    if (e.name == upper(q.name) && e.type == q.name_type) hits.push_back(e);
                negative = negative_;
            }
            if (hits.empty() && !negative) continue;
            bytes a;
            put_be16(a, q.trn_id);
            // Response, query opcode, authoritative, recursion desired;
            // rcode 3 (name error) for a negative answer.
            put_be16(a, static_cast<uint16_t>(hits.empty() ? 0x8503 : 0x8500));
            put_be16(a, 0);
            // A negative answer also carries one record, with no data in it.
            put_be16(a, 1);
            put_be16(a, 0);
            put_be16(a, 0);
            bytes en = nb_encode_name(upper(q.name), q.name_type);
            a.insert(a.end(), en.begin(), en.end());
            put_be16(a, 0x0020);
            put_be16(a, 0x0001);
            put_be32(a, hits.empty() ? 0 : 300000);
            // Two registered addresses give a length of 12, none gives 0.
            put_be16(a, static_cast<uint16_t>(6 * hits.size()));
            for (const auto& h : hits) {
                put_be16(a, h.group ? 0x8000 : 0x0000);
                in_addr ip;
                inet_pton(AF_INET, h.ip.c_str(), &ip);
                const uint8_t* p = reinterpret_cast<const uint8_t*>(&ip.s_addr);
                a.insert(a.end(), p, p + 4);
            }
            // Answer from the unicast socket, to where the query came from.
            sendto(unicast_fd_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
        }
    }
}

}  // namespace rovad_test
