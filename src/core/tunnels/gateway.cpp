// The local gateway's server: the listener and its accept loop, one task per
// connection (HTTP/1.1 on Boost.Beast), and the handling of each request.
//
// The only file with Beast's HTTP code: keep it so (it costs a minute to compile).
#include "core/tunnels/gateway.hpp"

#include "core/env.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "core/tunnels/forward.hpp"
#include "core/tunnels/ports.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include <charconv>
#include <map>
#include <mutex>
#include <shared_mutex>

// GCC 12 reports asio's coroutine frame allocation as mismatched; it is not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvex::tunnels::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// ---------------------------------------------------------------- pure parts

std::string route_ready_body(std::string_view prefix, std::string_view host, std::uint16_t port) {
    return fmt::format(R"({{"status":"ok","route":{},"target":{}}})", json::dump(json::Value(std::string(prefix))),
                       json::dump(json::Value(fmt::format("{}:{}", host, port))));
}

std::string_view ready_prefix(std::string_view path) {
    while (path.ends_with(ready_suffix)) path.remove_suffix(ready_suffix.size());
    return path;
}

std::string rest_path(std::string_view path, std::string_view prefix) {
    std::string_view rest = path.substr(std::min(prefix.size(), path.size()));
    if (rest.empty()) return "/";
    if (!rest.starts_with('/')) return "/" + std::string(rest);
    return std::string(rest);
}

// ---------------------------------------------------------------- routes

struct RouteTable::Impl {
    mutable std::shared_mutex mu;
    std::map<std::string, Target, std::less<>> routes;
};

std::shared_ptr<RouteTable::Impl> RouteTable::make_impl() { return std::make_shared<Impl>(); }

void RouteTable::add(std::string prefix, std::string host, std::uint16_t port) {
    std::unique_lock g(impl_->mu);
    impl_->routes.insert_or_assign(std::move(prefix), Target{std::move(host), port});
}

bool RouteTable::remove(std::string_view prefix) {
    std::unique_lock g(impl_->mu);
    auto it = impl_->routes.find(prefix);
    if (it == impl_->routes.end()) return false;
    impl_->routes.erase(it);
    return true;
}

std::optional<RouteTable::Target> RouteTable::find_exact(std::string_view prefix) const {
    std::shared_lock g(impl_->mu);
    auto it = impl_->routes.find(prefix);
    if (it == impl_->routes.end()) return std::nullopt;
    return it->second;
}

std::optional<RouteTable::Match> RouteTable::match(std::string_view path) const {
    std::shared_lock g(impl_->mu);
    // Every prefix that begins the path begins the longer ones that also do, so the
    // last of them in key order is the longest.
    for (auto it = impl_->routes.rbegin(); it != impl_->routes.rend(); ++it)
        if (path.starts_with(it->first)) return Match{it->first, it->second};
    return std::nullopt;
}

std::vector<types::RouteEntry> RouteTable::entries() const {
    std::shared_lock g(impl_->mu);
    std::vector<types::RouteEntry> out;
    out.reserve(impl_->routes.size());
    for (const auto& [prefix, t] : impl_->routes) out.push_back({prefix, t.host, t.port});
    return out;
}

// ---------------------------------------------------------------- the gateway record

namespace {

http::TransportSettings forward_settings() {
    auto s = forward::local_transport_settings(50);
    s.request_timeout = std::chrono::seconds(60);  // until the last byte of the answer
    s.connect_timeout = std::chrono::seconds(30);
    return s;
}

http::TransportSettings probe_settings() {
    http::TransportSettings s;
    s.use_proxy = false;
    s.request_timeout = std::chrono::seconds(5);
    s.connect_timeout = std::chrono::seconds(30);
    s.max_idle_connections = 20;
    return s;
}

}  // namespace

struct TunnelGateway::Impl {
    explicit Impl(std::uint16_t p) : port(p), forward_transport(forward_settings()), probe_transport(probe_settings()) {}

    const std::uint16_t port;
    rt::AsyncMutex op;
    mutable std::mutex mu;  // the fields below
    types::GatewayState state = types::GatewayState::Stopped;
    std::optional<std::string> error;
    std::shared_ptr<tcp::acceptor> acceptor;  // while serving

    RouteTable routes;
    // Pools of their own: connections to a route's app are kept and reused.
    http::HttpTransport forward_transport;
    http::HttpTransport probe_transport;

    void set(types::GatewayState s, std::optional<std::string> e = std::nullopt) {
        std::lock_guard g(mu);
        state = s;
        if (e) error = std::move(e);
    }
};

namespace {

// A completion handler that continues the operation which started it. A read or write
// on a connection that completes at once (the bytes are already in, or the socket takes
// the whole answer) is then queued on the thread that runs the connection instead of
// waking another thread of the runtime to run it there.
template <class Handler>
struct Continuing {
    Handler handler;
    template <class... Args>
    void operator()(Args&&... args) {
        std::move(handler)(std::forward<Args>(args)...);
    }
    friend bool asio_handler_is_continuation(Continuing*) { return true; }
};

}  // namespace
}  // namespace orvex::tunnels::gateway

// The executor, allocator and cancellation slot of a continuing handler are its inner one's.
template <template <typename, typename> class Associator, typename Handler, typename DefaultCandidate>
struct boost::asio::associator<Associator, orvex::tunnels::gateway::Continuing<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
    static typename Associator<Handler, DefaultCandidate>::type get(
        const orvex::tunnels::gateway::Continuing<Handler>& h) noexcept {
        return Associator<Handler, DefaultCandidate>::get(h.handler);
    }
    static auto get(const orvex::tunnels::gateway::Continuing<Handler>& h, const DefaultCandidate& c) noexcept
        -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler, c)) {
        return Associator<Handler, DefaultCandidate>::get(h.handler, c);
    }
};

namespace orvex::tunnels::gateway {
namespace {

// A served connection: its socket, whose reads and writes continue the connection's
// task (see Continuing).
class Connection {
public:
    using executor_type = tcp::socket::executor_type;
    explicit Connection(tcp::socket socket) : socket_(std::move(socket)) {}
    executor_type get_executor() { return socket_.get_executor(); }
    tcp::socket& socket() { return socket_; }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return continuing(std::forward<Token>(token), [this, buffers](auto handler) {
            socket_.async_read_some(buffers, std::move(handler));
        });
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return continuing(std::forward<Token>(token), [this, buffers](auto handler) {
            socket_.async_write_some(buffers, std::move(handler));
        });
    }

private:
    // Starts the socket's operation (`start`, given the handler) with a continuing handler.
    template <class Token, class Start>
    static auto continuing(Token&& token, Start start) {
        return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
            [start = std::move(start)](auto handler) mutable {
                start(Continuing<std::decay_t<decltype(handler)>>{std::move(handler)});
            },
            token);
    }

    tcp::socket socket_;
};

using Request = bhttp::request<bhttp::string_body>;
using Response = bhttp::response<bhttp::string_body>;

Response own_answer(unsigned version, unsigned status, std::string body) {
    Response res{static_cast<bhttp::status>(status), version};
    res.set(bhttp::field::content_type, "application/json");
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
}

bool bodiless_status(unsigned status) { return status < 200 || status == 204 || status == 304; }

// The readiness of a route: its app's root answers below 500.
asio::awaitable<bool> probe_target(const TunnelGateway::Impl& impl, const RouteTable::Target& target) {
    auto url = forward::local_url({target.host, target.port}, "/", std::nullopt);
    if (!url) co_return false;
    http::Request r;
    r.method = "GET";
    r.url = std::move(*url);
    auto answer = co_await impl.probe_transport.send_streamed(std::move(r));
    // The body is not wanted: dropping the stream ends the transfer.
    co_return answer && answer->status < 500;
}

asio::awaitable<Response> forward_request(TunnelGateway::Impl& impl, Request& req, const RouteTable::Match& route,
                                          std::string_view path, std::optional<std::string_view> query) {
    const unsigned version = req.version();
    forward::LocalRequest out;
    out.method = std::string(req.method_string());
    out.path = rest_path(path, route.prefix);
    if (query) out.query = std::string(*query);
    for (const auto& f : req) {
        const std::string_view name(f.name_string().data(), f.name_string().size());
        // The gateway has answered an "expect" itself (it holds the whole body).
        if (forward::is_hop_by_hop(name) || text::iequals_ascii(name, "expect")) continue;
        out.headers.emplace_back(std::string(name), std::string(f.value().data(), f.value().size()));
    }
    if (req.has_content_length() || req.chunked() || !req.body().empty()) out.body = std::move(req.body());
    const forward::LocalOrigin origin{route.target.host, route.target.port};

    auto sent = co_await forward::send(impl.forward_transport, origin, std::move(out));
    if (!sent) co_return own_answer(version, 502, std::string(bad_gateway_body));
    auto body = co_await forward::read_body(*sent->body);
    if (!body) {
        if (body.error().kind == forward::FailureKind::AnswerTooLarge)
            co_return own_answer(version, 413, std::string(too_large_body));
        co_return own_answer(version, 502, std::string(bad_gateway_body));
    }
    Response res{static_cast<bhttp::status>(sent->status), version};
    std::optional<std::string> length;
    for (const auto& [name, value] : sent->headers) {
        if (name == "content-length") {
            length = value;
            continue;
        }
        if (name == "transfer-encoding") continue;
        res.insert(name, value);
    }
    if (req.method() == bhttp::verb::head) {
        // No body follows; the length the app gave says what a GET would get.
        if (length) res.set(bhttp::field::content_length, *length);
    } else if (!bodiless_status(sent->status)) {
        res.body() = std::move(*body);
        res.content_length(res.body().size());
    }
    co_return res;
}

asio::awaitable<Response> handle(TunnelGateway::Impl& impl, Request& req) {
    const unsigned version = req.version();
    const std::string target(req.target().data(), req.target().size());
    const forward::Target parts = forward::split_target(target);
    const std::string_view path = parts.path;
    if (path == health_path) co_return own_answer(version, 200, std::string(health_body));
    if (path.ends_with(ready_suffix)) {
        const std::string_view prefix = ready_prefix(path);
        auto t = impl.routes.find_exact(prefix);
        if (!t) co_return own_answer(version, 404, std::string(route_not_found_body));
        const bool ready = co_await probe_target(impl, *t);
        if (!ready) co_return own_answer(version, 503, std::string(unreachable_body));
        co_return own_answer(version, 200, route_ready_body(prefix, t->host, t->port));
    }
    auto route = impl.routes.match(path);
    if (!route) co_return own_answer(version, 404, std::string(no_route_body));
    co_return co_await forward_request(impl, req, *route, path, parts.query);
}

// Answers 413 and closes: the rest of the body is read and dropped for a moment, so
// that the client sees the answer rather than a reset connection.
asio::awaitable<void> refuse_too_large(Connection& connection, unsigned version) {
    beast::tcp_stream stream(std::move(connection.socket()));
    Response res = own_answer(version, 413, std::string(too_large_body));
    res.keep_alive(false);
    auto [ec, n] = co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.expires_after(std::chrono::seconds(1));
    std::array<char, 16384> sink;
    for (std::size_t drained = 0; drained < (std::size_t(8) << 20);) {
        auto [rec, got] = co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        if (rec) break;
        drained += got;
    }
}

// One connection: requests one after the other until either side ends it.
asio::awaitable<void> serve(tcp::socket socket, std::shared_ptr<TunnelGateway::Impl> impl) {
    Connection stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
        bhttp::request_parser<bhttp::string_body> parser;
        parser.header_limit(64 * 1024);
        parser.body_limit(forward::max_body_bytes);
        auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        if (ec == bhttp::error::body_limit) {
            co_await refuse_too_large(stream, parser.get().version());
            co_return;
        }
        if (ec) co_return;  // the client went, or a request the server cannot read
        const auto expect = parser.get()[bhttp::field::expect];
        if (!parser.is_done() && text::iequals_ascii(std::string_view(expect.data(), expect.size()), "100-continue")) {
            static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
            auto [wec, wn] =
                co_await asio::async_write(stream, asio::buffer(cont.data(), cont.size()), asio::as_tuple(asio::use_awaitable));
            if (wec) co_return;
        }
        if (!parser.is_done()) {
            auto [bec, bn] = co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
            if (bec == bhttp::error::body_limit) {
                co_await refuse_too_large(stream, parser.get().version());
                co_return;
            }
            if (bec) co_return;  // a body that cannot be read: no answer
        }
        Request req = parser.release();
        const bool client_keeps = req.keep_alive();
        Response res = co_await handle(*impl, req);
        if (!client_keeps) res.keep_alive(false);
        if (req.method() == bhttp::verb::head && !res.body().empty()) {
            // An answer of the gateway's own to a HEAD: its length, no body.
            const auto length = res.body().size();
            res.body().clear();
            res.content_length(length);
        }
        const bool keep = client_keeps && res.keep_alive();
        auto [wec, wn] = co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
        if (wec || !keep) {
            beast::error_code ignored;
            stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
    }
}

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<TunnelGateway::Impl> impl) {
    for (;;) {
        // A connection is one coroutine with one operation at a time: it needs no strand,
        // and on the pool's own executor a completion that comes on a pool thread (the
        // reactor's, or the one that read the local app's answer) runs there at once,
        // without a hand-off to another thread.
        tcp::socket socket(rt::runtime().get_executor());
        auto [ec] = co_await acceptor->async_accept(socket, asio::as_tuple(asio::use_awaitable));
        if (!acceptor->is_open() || ec == asio::error::operation_aborted) co_return;
        if (ec) continue;  // a failed accept is dropped
        socket.set_option(tcp::no_delay(true), ec);
        auto executor = socket.get_executor();
        asio::co_spawn(executor, serve(std::move(socket), impl), asio::detached);
    }
}

void close_acceptor(std::shared_ptr<tcp::acceptor> acceptor) {
    if (!acceptor) return;
    asio::post(acceptor->get_executor(), [acceptor] {
        beast::error_code ignored;
        acceptor->close(ignored);
    });
}

}  // namespace

// ---------------------------------------------------------------- TunnelGateway

TunnelGateway::TunnelGateway(std::uint16_t port) : impl_(std::make_shared<Impl>(port)) {}

TunnelGateway::~TunnelGateway() {
    std::shared_ptr<tcp::acceptor> acceptor;
    {
        std::lock_guard g(impl_->mu);
        acceptor = std::move(impl_->acceptor);
    }
    close_acceptor(std::move(acceptor));
}

rt::AsyncMutex& TunnelGateway::mutex() { return impl_->op; }

std::uint16_t TunnelGateway::port() const { return impl_->port; }

types::GatewayState TunnelGateway::state() const {
    std::lock_guard g(impl_->mu);
    return impl_->state;
}

types::GatewayStatus TunnelGateway::status() const {
    types::GatewayStatus s;
    {
        std::lock_guard g(impl_->mu);
        s.state = impl_->state;
        s.error = impl_->error;
    }
    s.port = impl_->port;
    s.routes = impl_->routes.entries();
    return s;
}

asio::awaitable<bool> TunnelGateway::probe(std::string host, std::uint16_t port) const {
    auto impl = impl_;
    const RouteTable::Target target{std::move(host), port};
    co_return co_await probe_target(*impl, target);
}

void TunnelGateway::add_route(std::string prefix, std::string host, std::uint16_t port) {
    impl_->routes.add(std::move(prefix), std::move(host), port);
}

bool TunnelGateway::remove_route(std::string_view prefix) { return impl_->routes.remove(prefix); }

asio::awaitable<TunnelResult<void>> TunnelGateway::start(bool evict, polling::PollTiming timing) {
    auto impl = impl_;  // the coroutine keeps the record
    {
        std::lock_guard g(impl->mu);
        if (impl->state == types::GatewayState::Running) co_return TunnelResult<void>();
        impl->state = types::GatewayState::Starting;
    }
    const std::uint16_t port = impl->port;
    if (!ports::is_port_available(port, "127.0.0.1")) {
        if (!evict) {
            impl->set(types::GatewayState::Error, fmt::format("port {} in use", port));
            co_return std::unexpected(TunnelError::gateway(fmt::format("gateway port {} in use", port)));
        }
        // Only the processes that listen on the port, never this one, only this user's.
        auto evicted = co_await ports::kill_port(port, timing);
        (void)evicted;  // a failure to evict shows in the bind below
        co_await timing.wait(std::chrono::milliseconds(500));
    }
    auto acceptor = std::make_shared<tcp::acceptor>(asio::make_strand(rt::runtime()));
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    beast::error_code ec;
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        const std::string text = ec.message();
        impl->set(types::GatewayState::Error, text);
        co_return std::unexpected(TunnelError::gateway(text));
    }
    std::shared_ptr<tcp::acceptor> earlier;
    {
        std::lock_guard g(impl->mu);
        earlier = std::exchange(impl->acceptor, acceptor);
        impl->state = types::GatewayState::Running;
    }
    close_acceptor(std::move(earlier));
    auto executor = acceptor->get_executor();
    asio::co_spawn(executor, accept_loop(acceptor, impl), asio::detached);
    co_return TunnelResult<void>();
}

namespace {

std::uint16_t configured_port() {
    auto v = env::get_non_blank("ORVEX_TUNNEL_GATEWAY_PORT");
    if (!v) return default_port;
    const std::string_view t = text::trim(*v);
    unsigned value = 0;
    auto [end, err] = std::from_chars(t.data(), t.data() + t.size(), value);
    if (err != std::errc() || end != t.data() + t.size() || value == 0 || value > 65535) return default_port;
    return static_cast<std::uint16_t>(value);
}

}  // namespace

TunnelGateway& get_gateway() {
    static TunnelGateway* gateway = new TunnelGateway(configured_port());
    return *gateway;
}

}  // namespace orvex::tunnels::gateway
