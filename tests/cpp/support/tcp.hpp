// Raw TCP on 127.0.0.1 for tests that need bytes exactly as written: a server that
// answers every connection with a canned reply (or closes it), and a client that sends
// bytes and reads until the peer closes or a time limit passes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace orvex::testing {

// A listening socket on 127.0.0.1 (port 0: any free port).
inline int listen_local(std::uint16_t port = 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    return fd;
}

inline std::uint16_t local_port_of(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// A port that nothing listens on (bound once, then closed). It is taken below the
// kernel's range of ephemeral ports (32768 and up by default), where no connection made
// meanwhile by another test takes it as its own before the test binds it again.
inline std::uint16_t closed_port() {
    thread_local std::minstd_rand pick(std::random_device{}());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto port = static_cast<std::uint16_t>(20000 + pick() % 12000);
        try {
            ::close(listen_local(port));
            return port;
        } catch (const std::runtime_error&) {
            // taken: another one
        }
    }
    int fd = listen_local();
    auto p = local_port_of(fd);
    ::close(fd);
    return p;
}

// Reads what is available until `until` returns true for the bytes so far, the peer
// closes, or `limit` passes.
inline std::string read_until(int fd, const std::function<bool(const std::string&)>& until,
                              std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    while (!until(got)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

// True once the bytes hold a whole HTTP/1 request head.
inline bool has_head(const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; }

// Serves each connection on a thread of its own: reads one request head, writes
// `reply` (the whole answer, head and body, as given) and closes the connection.
class CannedServer {
public:
    explicit CannedServer(std::string reply) : reply_(std::move(reply)), fd_(listen_local()) {
        port = local_port_of(fd_);
        thread_ = std::thread([this] {
            for (;;) {
                int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;
                if (stop_) {
                    ::close(c);
                    return;
                }
                std::string head = read_until(c, has_head);
                {
                    std::lock_guard g(mu_);
                    requests_.push_back(head);
                }
                ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
                ::shutdown(c, SHUT_RDWR);
                ::close(c);
            }
        });
    }
    ~CannedServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    CannedServer(const CannedServer&) = delete;
    CannedServer& operator=(const CannedServer&) = delete;

    std::vector<std::string> requests() {
        std::lock_guard g(mu_);
        return requests_;
    }

    std::uint16_t port = 0;

private:
    std::string reply_;
    int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::string> requests_;
};

// Connects to 127.0.0.1:port; -1 when refused.
inline int connect_local(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

inline void send_all(int fd, const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

// Sends `bytes` on a new connection and reads until the peer closes (or `limit`).
inline std::string exchange(std::uint16_t port, const std::string& bytes,
                            std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    int fd = connect_local(port);
    if (fd < 0) return {};
    send_all(fd, bytes);
    std::string got = read_until(fd, [](const std::string&) { return false; }, limit);
    ::close(fd);
    return got;
}

}  // namespace orvex::testing
