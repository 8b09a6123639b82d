// A scripted NetBIOS name server for the name tests. It listens on the
// loopback broadcast address 127.255.255.255 at a free port: on Linux a
// socket bound to 127.0.0.1 does not see datagrams sent to the broadcast
// address, while one bound to the broadcast address does, and its answers
// leave from 127.0.0.1. Its packets are laid out by hand here, apart from
// the library's own encoder.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace names_test {

// The 16 raw bytes of a NetBIOS name: padded with spaces, type last.
inline std::string raw_name(const std::string& name, uint8_t type) {
    std::string r = name;
    r.resize(15, ' ');
    r += static_cast<char>(type);
    return r;
}

inline void put16(std::vector<uint8_t>& v, unsigned x) {
    v.push_back(static_cast<uint8_t>(x >> 8));
    v.push_back(static_cast<uint8_t>(x));
}

inline void put_encoded_name(std::vector<uint8_t>& v, const std::string& raw16) {
    v.push_back(32);
    for (unsigned char c : raw16) {
        v.push_back(static_cast<uint8_t>('A' + (c >> 4)));
        v.push_back(static_cast<uint8_t>('A' + (c & 15)));
    }
    v.push_back(0);
}

// A name query response: header (response, opcode 0, AA, rcode), no
// question, one answer NB/IN with one 6-byte entry per address.
inline std::vector<uint8_t> query_reply(uint16_t id, const std::string& raw16,
                                        const std::vector<std::string>& addrs,
                                        unsigned rcode = 0) {
    std::vector<uint8_t> v;
    put16(v, id);
    put16(v, 0x8500 | rcode);
    put16(v, 0);
    put16(v, 1);
    put16(v, 0);
    put16(v, 0);
    put_encoded_name(v, raw16);
    put16(v, 0x20);
    put16(v, 1);
    put16(v, 0);
    put16(v, 300);
    put16(v, static_cast<unsigned>(addrs.size() * 6));
    for (const std::string& a : addrs) {
        put16(v, 0);
        struct in_addr ip {};
        inet_pton(AF_INET, a.c_str(), &ip);
        const auto* b = reinterpret_cast<const uint8_t*>(&ip.s_addr);
        v.insert(v.end(), b, b + 4);
    }
    return v;
}

struct received_query {
    uint16_t id = 0;
    uint16_t flags = 0;
    std::string raw16;  // decoded question name, padded, type last
    size_t length = 0;
};

class fake_nbns {
public:
    // Given a query, the datagrams to send back (none: stay silent).
    using script = std::function<std::vector<std::vector<uint8_t>>(const received_query&)>;

    explicit fake_nbns(script s, const char* bind_addr = "127.255.255.255")
        : script_(std::move(s)) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, bind_addr, &a.sin_addr);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~fake_nbns() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    uint16_t port() const { return port_; }
    std::vector<received_query> queries() {
        std::lock_guard<std::mutex> l(m_);
        return queries_;
    }

private:
    void run() {
        while (!stop_) {
            struct pollfd p {fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            uint8_t buf[2048];
            struct sockaddr_in from {};
            socklen_t flen = sizeof from;
            ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
            if (n < 12) continue;
            received_query q;
            q.length = static_cast<size_t>(n);
            q.id = static_cast<uint16_t>((buf[0] << 8) | buf[1]);
            q.flags = static_cast<uint16_t>((buf[2] << 8) | buf[3]);
            if (n >= 12 + 34 && buf[12] == 32) {
                for (int i = 0; i < 16; ++i)
                    q.raw16 += static_cast<char>(((buf[13 + 2 * i] - 'A') << 4) | (buf[14 + 2 * i] - 'A'));
            }
            {
                std::lock_guard<std::mutex> l(m_);
                queries_.push_back(q);
            }
            for (const auto& reply : script_(q))
                ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
        }
    }

    script script_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex m_;
    std::vector<received_query> queries_;
};

}  // namespace names_test
