// The local gateway's server: the listener and its accept loop, one task per
// connection (HTTP/1.1 on Boost.Beast), and the handling of each request.
//
// The only file with Beast's HTTP code: keep it so (it costs a minute to compile).
#include "core/tunnels/gateway.hpp"

#include "core/base/env.hpp"
#include "core/base/json.hpp"
#include "core/base/runtime.hpp"
#include "core/base/text.hpp"
#include "core/tunnels/forward.hpp"
#include "core/tunnels/ports.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <charconv>
#include <map>
#include <mutex>
#include <shared_mutex>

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
    s.max_redirects = 0;  // the app's own answer counts, never another host's
    return s;
}

}  // namespace

struct TunnelGateway::Impl {
    Impl(std::uint16_t p, GatewayLimits l)
        : port(p), limits(l), bodies(l.body_bytes), forward_transport(forward_settings()), probe_transport(probe_settings()) {}

    const std::uint16_t port;
    const GatewayLimits limits;
    // Connections served at once, and those being refused (as many at most).
    std::atomic<std::size_t> connections{0};
    std::atomic<std::size_t> refusing{0};
    // The request and answer bodies held by every connection.
    forward::ByteBudget bodies;
    rt::AsyncMutex op{"the tunnel gateway"};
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

using Clock = std::chrono::steady_clock;

// When a connection last made progress (a read or a write completed), kept while its
// watchdog watches for progress.
struct Progress {
    bool watched = false;
    Clock::time_point last;
    void mark() {
        if (watched) last = Clock::now();
    }
};

// A completion handler that continues the operation which started it. A read or write
// on a connection that completes at once (the bytes are already in, or the socket takes
// the whole answer) is then queued on the thread that runs the connection instead of
// waking another thread of the runtime to run it there. It marks the connection's
// progress first.
template <class Handler>
struct Continuing {
    Handler handler;
    Progress* progress;
    template <class... Args>
    void operator()(Args&&... args) {
        progress->mark();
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

// A served connection: its socket, on the connection's own strand, whose reads and
// writes continue the connection's task (see Continuing), and its watchdog. While the
// watchdog watches, a connection that makes no progress for the time given (or, watched
// in total, passes its deadline) is cut: its socket closes, and the operation waiting on
// it ends with an error. The task, the socket and the watchdog's timer all run on the
// strand, so none of them ever runs beside another.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    using executor_type = tcp::socket::executor_type;
    explicit Connection(tcp::socket socket) : socket_(std::move(socket)), timer_(socket_.get_executor()) {}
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

    // Cuts the connection once it has made no progress for `limit`.
    void watch_idle(Clock::duration limit) { watch(limit, true); }
    // Cuts the connection once `limit` has passed, progress or not.
    void watch_total(Clock::duration limit) { watch(limit, false); }
    void unwatch() {
        watching_ = false;
        progress_.watched = false;
    }
    // True once the watchdog has cut the connection.
    bool cut() const { return cut_; }

    void close() {
        unwatch();
        timer_.cancel();
        beast::error_code ignored;
        socket_.close(ignored);
    }

private:
    template <class Token, class Start>
    auto continuing(Token&& token, Start start) {
        return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
            [start = std::move(start), progress = &progress_](auto handler) mutable {
                start(Continuing<std::decay_t<decltype(handler)>>{std::move(handler), progress});
            },
            token);
    }

    void watch(Clock::duration limit, bool idle) {
        watching_ = true;
        limit_ = limit;
        progress_.watched = idle;
        progress_.last = Clock::now();
        const auto due = progress_.last + limit;
        // A wait under way that ends first looks again then.
        if (waiting_ && timer_.expiry() <= due) return;
        arm(due);
    }

    void arm(Clock::time_point due) {
        waiting_ = true;
        const std::uint64_t generation = ++generation_;
        timer_.expires_at(due);  // ends a wait under way (which then sees a newer generation)
        timer_.async_wait([self = shared_from_this(), generation](beast::error_code) { self->on_timer(generation); });
    }

    void on_timer(std::uint64_t generation) {
        if (generation != generation_) return;
        waiting_ = false;
        if (!watching_) return;
        const auto due = progress_.last + limit_;
        if (Clock::now() < due) {
            arm(due);
            return;
        }
        cut_ = true;
        unwatch();
        beast::error_code ignored;
        socket_.close(ignored);
    }

    tcp::socket socket_;
    asio::steady_timer timer_;
    Progress progress_;
    Clock::duration limit_{};
    bool watching_ = false;
    bool waiting_ = false;
    bool cut_ = false;
    std::uint64_t generation_ = 0;
};

// A place among those counted by `count` (which it keeps alive), given back when it goes.
class Seat {
public:
    explicit Seat(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) {}
    Seat(Seat&&) noexcept = default;
    Seat& operator=(Seat&&) = delete;
    ~Seat() {
        if (count_) count_->fetch_sub(1, std::memory_order_relaxed);
    }

private:
    std::shared_ptr<std::atomic<std::size_t>> count_;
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

// The length an answer announced, when it is one number.
std::optional<std::size_t> announced_length(const http::HeaderMap& headers) {
    auto it = headers.find("content-length");
    if (it == headers.end()) return std::nullopt;
    const std::string_view v = text::trim(it->second);
    std::size_t n = 0;
    auto [end, err] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (err != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return n;
}

asio::awaitable<Response> forward_request(TunnelGateway::Impl& impl, Request& req, const RouteTable::Match& route,
                                          std::string_view path, std::optional<std::string_view> query,
                                          forward::ByteBudget::Hold& answer_hold) {
    const unsigned version = req.version();
    const bool head = req.method() == bhttp::verb::head;
    // A HEAD has no body, nor has a GET that came with an empty one; other methods keep
    // even an empty body they declared.
    const bool with_body = !head && (!req.body().empty() || (req.method() != bhttp::verb::get &&
                                                              (req.has_content_length() || req.chunked())));
    forward::LocalRequest out;
    out.method = std::string(req.method_string());
    out.path = rest_path(path, route.prefix);
    if (query) out.query = std::string(*query);
    for (const auto& f : req) {
        const std::string_view name(f.name_string().data(), f.name_string().size());
        const std::string_view value(f.value().data(), f.value().size());
        // The gateway has answered an "expect" itself (it holds the whole body).
        if (forward::is_hop_by_hop(name) || text::iequals_ascii(name, "expect")) continue;
        // A length of a body that does not go along would make the app wait for it.
        if (!with_body && text::iequals_ascii(name, "content-length") && text::trim(value) != "0") continue;
        out.headers.emplace_back(std::string(name), std::string(value));
    }
    if (with_body) out.body = std::move(req.body());
    const forward::LocalOrigin origin{route.target.host, route.target.port};

    auto sent = co_await forward::send(impl.forward_transport, origin, std::move(out));
    if (!sent) co_return own_answer(version, 502, std::string(bad_gateway_body));
    std::optional<std::size_t> expected;
    if (!head && !bodiless_status(sent->status)) expected = announced_length(sent->headers);
    auto body = co_await forward::read_body(*sent->body, forward::max_body_bytes, &answer_hold, expected);
    if (!body) {
        switch (body.error().kind) {
            case forward::FailureKind::AnswerTooLarge: co_return own_answer(version, 413, std::string(too_large_body));
            case forward::FailureKind::OverBudget: co_return own_answer(version, 503, std::string(busy_body));
            default: co_return own_answer(version, 502, std::string(bad_gateway_body));
        }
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
    if (head) {
        // No body follows; the length the app gave says what a GET would get.
        if (length) res.set(bhttp::field::content_length, *length);
    } else if (!bodiless_status(sent->status)) {
        res.body() = std::move(*body);
        res.content_length(res.body().size());
    }
    co_return res;
}

asio::awaitable<Response> handle(TunnelGateway::Impl& impl, Request& req, forward::ByteBudget::Hold& answer_hold) {
    const unsigned version = req.version();
    const std::string target(req.target().data(), req.target().size());
    const auto parts = forward::parse_request_target(target);
    if (!parts) co_return own_answer(version, 400, std::string(bad_request_body));
    const std::string_view path = parts->path;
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
    co_return co_await forward_request(impl, req, *route, path, parts->query, answer_hold);
}

// Answers with `status` and closes: the client gets at most 5 s to take the answer;
// then, for at most 1 s, what it still sends (its body) is read and dropped, so that it
// sees the answer rather than a reset connection.
asio::awaitable<void> refuse(Connection& connection, unsigned version, unsigned status, std::string_view body) {
    Response res = own_answer(version, status, std::string(body));
    res.keep_alive(false);
    connection.watch_total(std::chrono::seconds(5));
    auto [ec, n] = co_await bhttp::async_write(connection, res, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    beast::error_code ignored;
    connection.socket().shutdown(tcp::socket::shutdown_send, ignored);
    connection.watch_total(std::chrono::seconds(1));
    std::array<char, 16384> sink;
    for (std::size_t drained = 0; drained < (std::size_t(8) << 20);) {
        auto [rec, got] = co_await connection.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        if (rec) break;
        drained += got;
    }
    connection.unwatch();
}

// A connection beyond those served at once: 503 with "Connection: close".
asio::awaitable<void> refuse_busy(std::shared_ptr<Connection> connection, [[maybe_unused]] Seat seat) {
    co_await refuse(*connection, 11, 503, busy_body);
    connection->close();
}

// One connection: requests one after the other until either side ends it.
asio::awaitable<void> serve(std::shared_ptr<Connection> connection, std::shared_ptr<TunnelGateway::Impl> impl,
                            [[maybe_unused]] Seat seat) {
    Connection& stream = *connection;
    const auto io_timeout = impl->limits.io_timeout;
    beast::flat_buffer buffer;
    for (;;) {
        bhttp::request_parser<bhttp::string_body> parser;
        parser.header_limit(64 * 1024);
        parser.body_limit(forward::max_body_bytes);
        auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        if (ec == bhttp::error::body_limit) {
            co_await refuse(stream, parser.get().version(), 413, too_large_body);
            break;
        }
        if (ec) break;  // the client went, or a request the server cannot read
        forward::ByteBudget::Hold request_hold(impl->bodies);
        if (!parser.is_done()) {
            // A declared length is held before the body comes; a chunked body as it grows.
            if (auto length = parser.content_length(); length && !request_hold.grow_to(*length)) {
                co_await refuse(stream, parser.get().version(), 503, busy_body);
                break;
            }
            const auto expect = parser.get()[bhttp::field::expect];
            if (text::iequals_ascii(std::string_view(expect.data(), expect.size()), "100-continue")) {
                static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
                stream.watch_idle(io_timeout);
                auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(cont.data(), cont.size()),
                                                            asio::as_tuple(asio::use_awaitable));
                stream.unwatch();
                if (wec) break;
            }
            stream.watch_idle(io_timeout);
            beast::error_code bec;
            bool over_budget = false;
            while (!parser.is_done()) {
                auto [rec, rn] = co_await bhttp::async_read_some(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
                if (rec) {
                    bec = rec;
                    break;
                }
                if (!request_hold.grow_to(parser.get().body().capacity())) {
                    over_budget = true;
                    break;
                }
            }
            stream.unwatch();
            if (bec == bhttp::error::body_limit) {
                co_await refuse(stream, parser.get().version(), 413, too_large_body);
                break;
            }
            if (over_budget) {
                co_await refuse(stream, parser.get().version(), 503, busy_body);
                break;
            }
            if (bec) break;  // a body that cannot be read, or that stalled: no answer
        }
        Request req = parser.release();
        const bool client_keeps = req.keep_alive();
        forward::ByteBudget::Hold answer_hold(impl->bodies);
        Response res = co_await handle(*impl, req, answer_hold);
        // The request's body has gone out (or was never wanted): its bytes are free.
        std::string().swap(req.body());
        request_hold.release();
        if (!client_keeps) res.keep_alive(false);
        if (req.method() == bhttp::verb::head && !res.body().empty()) {
            // An answer of the gateway's own to a HEAD: its length, no body.
            const auto length = res.body().size();
            res.body().clear();
            res.content_length(length);
        }
        const bool keep = client_keeps && res.keep_alive();
        stream.watch_idle(io_timeout);
        auto [wec, wn] = co_await bhttp::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
        stream.unwatch();
        if (wec || !keep) {
            beast::error_code ignored;
            stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
            break;
        }
    }
    connection->close();
}

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<TunnelGateway::Impl> impl) {
    const std::size_t most = impl->limits.connections;
    for (;;) {
        // Each connection runs on a strand of its own: its task, its socket and its
        // timer one at a time. A completion that comes on a pool thread (the reactor's,
        // or the one that read the local app's answer) still runs there at once when
        // the strand is free, without a hand-off to another thread.
        tcp::socket socket(asio::make_strand(rt::runtime().get_executor()));
        auto [ec] = co_await acceptor->async_accept(socket, asio::as_tuple(asio::use_awaitable));
        if (!acceptor->is_open() || ec == asio::error::operation_aborted) co_return;
        if (ec) continue;  // a failed accept is dropped
        socket.set_option(tcp::no_delay(true), ec);
        auto connection = std::make_shared<Connection>(std::move(socket));
        auto executor = connection->get_executor();
        if (impl->connections.fetch_add(1, std::memory_order_relaxed) < most) {
            Seat seat(std::shared_ptr<std::atomic<std::size_t>>(impl, &impl->connections));
            asio::co_spawn(executor, serve(std::move(connection), impl, std::move(seat)), asio::detached);
            continue;
        }
        impl->connections.fetch_sub(1, std::memory_order_relaxed);
        // Refused with an answer while as many are being refused as may be served;
        // beyond that, closed at once (the connection goes with its last handle).
        if (impl->refusing.fetch_add(1, std::memory_order_relaxed) < most) {
            Seat seat(std::shared_ptr<std::atomic<std::size_t>>(impl, &impl->refusing));
            asio::co_spawn(executor, refuse_busy(std::move(connection), std::move(seat)), asio::detached);
        } else {
            impl->refusing.fetch_sub(1, std::memory_order_relaxed);
        }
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

TunnelGateway::TunnelGateway(std::uint16_t port, GatewayLimits limits) : impl_(std::make_shared<Impl>(port, limits)) {}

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

namespace {

// The gateway of one process: a forked child has a gateway of its own (not running
// until it starts it); its parent's, whose socket and tasks are the parent's, is never
// touched there.
struct ProcessGateway {
    explicit ProcessGateway(std::uint64_t g) : generation(g), gateway(configured_port()) {}
    const std::uint64_t generation;
    TunnelGateway gateway;
};

std::atomic<ProcessGateway*> current_gateway{nullptr};  // never destroyed

}  // namespace

TunnelGateway& get_gateway() { return rt::owned_by_this_process(current_gateway).gateway; }

}  // namespace orvex::tunnels::gateway
