// The local gateway: one HTTP/1.1 reverse proxy on 127.0.0.1 through which the shared
// connector delivers the public traffic of every lease. A request goes to the local app
// of the route whose prefix begins its path, with the prefix taken off; two paths are
// the gateway's own: its health ("/__orvex/gateway/health") and, for every route, a
// readiness path ("{prefix}/__orvex/ready") that probes the route's app.
//
// Requests are handed on by the rules of tunnels/forward.hpp (the URL from parts with
// the target's exact bytes, no proxy, redirects only on the app's own origin, bodies
// bounded at 64 MiB: a larger request or answer is answered 413, an answer that cannot
// be read whole 502). A target in neither the origin form ("/p?q") nor the absolute
// form ("http://host/p?q", served by its path) is answered 400, and the app gets nothing.
//
// Bounded in sum (GatewayLimits): at most 256 connections are served at once (the next
// is answered 503 with "Connection: close"), and at most 256 MiB of request and answer
// bodies are held in all (a request whose body would pass it is answered 503 before its
// body is read, an answer that would pass it 503). A body is held once: moved into the
// request that goes out, and sent again from the same buffer on a redirect. A body that
// is being read, or an answer being written, that makes no progress for a minute cuts
// its connection. Everything of one connection (its task, socket and timer) runs on the
// connection's own strand.
//
// Once started, the gateway serves until its object goes (the process-wide one: until
// the process ends); routes come and go. The server itself lives in gateway.cpp.
#pragma once

#include "core/base/async_mutex.hpp"
#include "core/polling.hpp"
#include "core/tunnels/errors.hpp"
#include "core/tunnels/types.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvex::tunnels::gateway {

// The port of the process-wide gateway, unless the setting ORVEX_TUNNEL_GATEWAY_PORT
// names another (1 to 65535).
inline constexpr std::uint16_t default_port = 8016;

// The gateway's own answers (content type "application/json").
inline constexpr std::string_view health_body = R"({"status":"ok","gateway":"running"})";
inline constexpr std::string_view unreachable_body = R"({"status":"unavailable","error":"target_unreachable"})";
inline constexpr std::string_view route_not_found_body = R"({"status":"not_found","error":"route_not_found"})";
inline constexpr std::string_view no_route_body = R"({"error":"no_route","message":"No route found"})";
inline constexpr std::string_view bad_gateway_body = R"({"error":"bad_gateway"})";
inline constexpr std::string_view too_large_body = R"({"error":"payload_too_large"})";
inline constexpr std::string_view bad_request_body = R"({"error":"bad_request"})";
inline constexpr std::string_view busy_body = R"({"status":"unavailable","error":"gateway_busy"})";
inline constexpr std::string_view health_path = "/__orvex/gateway/health";
inline constexpr std::string_view ready_suffix = "/__orvex/ready";

// {"status":"ok","route":prefix,"target":"host:port"} (the texts written as JSON strings).
std::string route_ready_body(std::string_view prefix, std::string_view host, std::uint16_t port);

// The route prefix named by a readiness path: the path without every trailing
// "/__orvex/ready" ("/t/a/__orvex/ready/__orvex/ready" names "/t/a", "/__orvex/ready" the
// empty prefix).
std::string_view ready_prefix(std::string_view path);

// The path a route's app gets for `path` once the route's prefix is taken off: "/" for
// nothing left, "/" put in front of a rest that does not begin with one.
std::string rest_path(std::string_view path, std::string_view prefix);

// The routes: prefix (compared exactly, byte for byte) to target. Shared by the
// gateway and every request in flight; a request reads it only to copy one target.
class RouteTable {
public:
    struct Target {
        std::string host;
        std::uint16_t port = 0;
    };
    struct Match {
        std::string prefix;
        Target target;
    };

    // Inserts the route, replacing the target of an equal prefix.
    void add(std::string prefix, std::string host, std::uint16_t port);
    // True when a route with exactly this prefix was removed.
    bool remove(std::string_view prefix);
    std::optional<Target> find_exact(std::string_view prefix) const;
    // The route whose prefix begins `path` (the longest such prefix wins; the empty
    // prefix takes every path).
    std::optional<Match> match(std::string_view path) const;
    // The routes, in the table's order (by prefix).
    std::vector<types::RouteEntry> entries() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_ = make_impl();
    static std::shared_ptr<Impl> make_impl();
};

// What a gateway serves and holds at once.
struct GatewayLimits {
    // Connections served at once; the next ones are answered 503 and closed.
    std::size_t connections = 256;
    // Bytes of request and answer bodies held in all.
    std::size_t body_bytes = std::size_t(256) << 20;
    // How long a body being read, or an answer being written, may make no progress.
    std::chrono::milliseconds io_timeout = std::chrono::seconds(60);
};

class TunnelGateway {
public:
    // A stopped gateway for `port` with no routes. Nothing is bound yet.
    explicit TunnelGateway(std::uint16_t port = default_port, GatewayLimits limits = {});
    // Stops serving (the listener closes; connections in flight end on their own).
    ~TunnelGateway();
    TunnelGateway(const TunnelGateway&) = delete;
    TunnelGateway& operator=(const TunnelGateway&) = delete;

    // The lock of whole operations: a caller holds it across start, add_route,
    // remove_route and status, one operation (or sequence) at a time. Serving never
    // takes it.
    rt::AsyncMutex& mutex();

    // Binds 127.0.0.1:port and serves; nothing when already running. A busy port fails
    // with TunnelError::Gateway "gateway port {port} in use" (state error, error
    // "port {port} in use"), unless `evict`: then the processes that listen on it are
    // ended (tunnels::ports::kill_port: never this process, only this user's) and,
    // after a 500 ms pause, the bind is tried. A bind that fails sets state error with
    // the system's text, which is also the failure's.
    boost::asio::awaitable<TunnelResult<void>> start(bool evict, polling::PollTiming timing = polling::PollTiming::real());

    // Routes requests whose path begins with `prefix` to host:port (replacing the
    // target of an equal prefix). Nothing is checked.
    void add_route(std::string prefix, std::string host, std::uint16_t port);
    // True when a route with exactly this prefix existed.
    bool remove_route(std::string_view prefix);

    // The check of a route's readiness: true when GET "http://{host}:{port}/" (no proxy,
    // 5 s) is answered with a status below 500. No redirect is followed: the app's own
    // answer is what counts, never another host's.
    boost::asio::awaitable<bool> probe(std::string host, std::uint16_t port) const;

    std::uint16_t port() const;
    types::GatewayState state() const;
    // state, port, the routes, the recorded error.
    types::GatewayStatus status() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// The process-wide gateway, made on first use (port: the setting, else 8016), never
// destroyed.
TunnelGateway& get_gateway();

}  // namespace orvex::tunnels::gateway
