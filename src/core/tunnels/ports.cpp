/*
 * Tests whether a TCP port is free by opening a real listener on it, and builds searching,
 * eviction and acquisition on that test. acquire_port drives the rest: it tests the port, then by
 * the behaviour gives up, hands over to kill_port, or scans upward. kill_port gets its targets
 * from listening_pids, which parses lsof output. No socket outlives a test, so a port reported
 * free is not reserved and the caller still has to bind it. The functions share no state of their
 * own; only the resolver call takes a lock.
 */
#include "core/tunnels/ports.hpp"

#include "core/base/env.hpp"
#include "core/base/process.hpp"
#include "core/base/text.hpp"
#include "core/tunnels/child.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <mutex>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvex::tunnels::ports {
namespace {

// Binds and listens on one address; the socket is closed at once.
bool bind_once(const sockaddr* addr, socklen_t len) {
    int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Lets the bind succeed while old connections of an ended server linger in TIME_WAIT, which
    // would otherwise make the port look busy.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bool ok = ::bind(fd, addr, len) == 0 && ::listen(fd, 128) == 0;
    ::close(fd);
    return ok;
}

// host:port as an IP address and port, else the host looked up (the system resolver
// reads the environment: under its lock) and each address tried.
bool bind_host(std::string_view host, std::uint16_t port) {
    // inet_pton and getaddrinfo need a terminated string, which a view does not promise.
    const std::string h(host);
    sockaddr_in v4{};
    if (::inet_pton(AF_INET, h.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        return bind_once(reinterpret_cast<sockaddr*>(&v4), sizeof v4);
    }
    // "[::1]" is tried as "::1". The size test comes first, so front() is not called on an empty
    // host.
    std::string literal = h.size() > 1 && h.front() == '[' && h.back() == ']' ? h.substr(1, h.size() - 2) : h;
    sockaddr_in6 v6{};
    if (::inet_pton(AF_INET6, literal.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        return bind_once(reinterpret_cast<sockaddr*>(&v6), sizeof v6);
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(port);
    int rc;
    {
        std::lock_guard g(env::lock());
        rc = ::getaddrinfo(h.c_str(), service.c_str(), &hints, &res);
    }
    // A host that does not resolve gives the same false as a busy port.
    if (rc != 0 || !res) return false;
    bool ok = false;
    for (addrinfo* a = res; a && !ok; a = a->ai_next) ok = bind_once(a->ai_addr, a->ai_addrlen);
    ::freeaddrinfo(res);
    return ok;
}

}  // namespace

bool is_port_available(std::uint16_t port, std::string_view host) {
    if (host == "0.0.0.0") return bind_host("0.0.0.0", port) && bind_host("127.0.0.1", port);
    return bind_host(host, port);
}

TunnelResult<std::uint16_t> find_available_port(std::uint16_t start_port, std::string_view host,
                                                std::uint16_t max_attempts) {
    for (std::uint32_t i = 0; i < max_attempts; ++i) {
        // The sum is taken in 32 bits, so it cannot wrap to low ports: from 65534 with 4 attempts
        // the candidates are 65534, 65535, 65535, 65535.
        const auto candidate = static_cast<std::uint16_t>(std::min<std::uint32_t>(start_port + i, 65535));
        if (is_port_available(candidate, host)) return candidate;
    }
    return std::unexpected(TunnelError::config(fmt::format("no available port found starting from {}", start_port)));
}

boost::asio::awaitable<TunnelResult<std::vector<std::uint32_t>>> listening_pids(std::uint16_t port) {
    SpawnOptions options;
    options.args = {"lsof", "-nP", fmt::format("-iTCP:{}", port), "-sTCP:LISTEN", "-t"};
    options.stdin_mode = Stdio::Null;
    options.stdout_mode = Stdio::Pipe;
    options.stderr_mode = Stdio::Null;
    auto out = co_await run_command(std::move(options));
    // Only a failed run is an error; the exit status is not looked at here, and output without ids
    // gives an empty list.
    if (!out) co_return std::unexpected(TunnelError::process(fmt::format("lsof failed: {}", out.error().message())));
    std::vector<std::uint32_t> pids;
    // The pieces are views into the decoded text: it must outlive the loop.
    const std::string listed = text::decode_utf8_lossy(out->stdout_bytes);
    for (std::string_view piece : text::split_white_space(listed)) {
        std::uint32_t pid = 0;
        auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), pid);
        // The whole piece must be a number, so "12x" is dropped rather than read as 12. Repeated
        // ids are kept once, so no process becomes a target twice.
        if (ec == std::errc() && p == piece.data() + piece.size() && pid > 0 &&
            std::find(pids.begin(), pids.end(), pid) == pids.end())
            pids.push_back(pid);
    }
    co_return pids;
}

boost::asio::awaitable<TunnelResult<bool>> kill_port(std::uint16_t port, polling::PollTiming timing) {
    // Tested on the wildcard and loopback addresses, whatever host acquire_port was asked for.
    if (is_port_available(port, "0.0.0.0")) co_return false;
    auto listed = co_await listening_pids(port);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    const auto self = static_cast<std::uint32_t>(::getpid());
    const uid_t me = ::getuid();
    // Each target is held by a process descriptor from right after the listing: its
    // owner is checked on that process, and both signals reach it or nothing (never a
    // process that took its id after it ended).
    std::vector<process::ProcessRef> targets;
    for (std::uint32_t pid : *listed) {
        if (pid == self) continue;
        auto target = process::ProcessRef::open(pid);
        if (!target) continue;  // gone already
        auto owner = target->owner();
        // A process whose owner cannot be read is treated as another user's and left alone.
        if (!owner || *owner != me) continue;
        if (target->signal(SIGTERM)) targets.push_back(std::move(*target));
    }
    if (targets.empty()) co_return false;
    // The whole pause for a clean exit (a server that has closed its listener may still
    // be finishing its requests), cut short only once every target has ended.
    const auto until = timing.now() + std::chrono::milliseconds(500);
    auto all_ended = [&] {
        return std::all_of(targets.begin(), targets.end(), [](const auto& t) { return t.exited(); });
    };
    while (!all_ended() && timing.now() < until) co_await timing.wait(std::chrono::milliseconds(20));
    for (const auto& t : targets)
        if (!t.exited()) t.signal(SIGKILL);
    // Tells that SIGTERM was delivered to at least one process, not that the port is free;
    // acquire_port tests it again.
    co_return true;
}

std::optional<ConflictBehavior> parse_conflict_behavior(std::string_view text) {
    if (text == "fail") return ConflictBehavior::Fail;
    if (text == "evict") return ConflictBehavior::Evict;
    if (text == "find_new") return ConflictBehavior::FindNew;
    return std::nullopt;
}

// The host is taken by value because it is used again after suspensions, when a view's text might
// be gone.
boost::asio::awaitable<TunnelResult<std::uint16_t>> acquire_port(std::uint16_t port, ConflictBehavior behavior,
                                                                 std::string host, std::uint16_t max_search,
                                                                 polling::PollTiming timing) {
    if (is_port_available(port, host)) co_return port;
    switch (behavior) {
        case ConflictBehavior::Fail:
            co_return std::unexpected(TunnelError::config(fmt::format("port {} is already in use", port)));
        case ConflictBehavior::Evict: {
            auto killed = co_await kill_port(port, timing);
            if (!killed) co_return std::unexpected(std::move(killed.error()));
            if (*killed) {
                // Comes on top of the pause inside kill_port, and gives processes that got SIGKILL
                // at its end time to go and release the port.
                co_await timing.wait(std::chrono::milliseconds(500));
                if (is_port_available(port, host)) co_return port;
            }
            co_return std::unexpected(TunnelError::process(fmt::format("failed to evict process on port {}", port)));
        }
        // The busy port itself uses up the first attempt: 8080 with max_search 3 tries 8080, 8081
        // and 8082.
        case ConflictBehavior::FindNew: co_return find_available_port(port, host, max_search);
    }
    // Reached only with a value outside the three enumerators, such as one cast from an integer.
    co_return std::unexpected(TunnelError::config("unknown conflict behavior"));
}

}  // namespace orvex::tunnels::ports
