// The relay agent's WebSocket client on Boost.Beast (ws over TCP, wss over TLS).
//
// The only file with Beast's WebSocket code: keep it so (it costs a minute to compile).
#include "core/tunnels/relay_socket.hpp"

#include "core/http_transport.hpp"
#include "core/runtime.hpp"
#include "core/url.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fmt/format.h>

#include <atomic>

// GCC 12 reports asio's coroutine frame allocation as mismatched; it is not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvex::tunnels::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::thread_pool::executor_type>;

std::string frame_debug(const Frame& frame) {
    static constexpr std::string_view names[] = {"Text", "Binary", "Ping", "Pong", "Close"};
    return fmt::format("{}({:?})", names[static_cast<std::size_t>(frame.kind)], frame.payload);
}

namespace {

// A text that names the error without the value it is about.
std::string error_text(const beast::error_code& ec) { return ec.message(); }

bool ended_without_close(const beast::error_code& ec) {
    return ec == asio::error::eof || ec == beast::http::error::end_of_stream || ec == asio::ssl::error::stream_truncated ||
           ec == asio::error::connection_reset;
}

// Runs `op` on `strand` to its end, whatever happens to the awaiting coroutine meanwhile
// (a cancellation of the caller takes effect once it is back).
template <class T>
asio::awaitable<T> on_strand(const Strand& strand, asio::awaitable<T> op) {
    co_return co_await asio::co_spawn(strand, std::move(op),
                                      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

template <class Stream>
class Connection final : public WsConnection, public std::enable_shared_from_this<Connection<Stream>> {
public:
    template <class... A>
    Connection(Strand strand, OpenSettings settings, A&&... next_layer)
        : strand_(std::move(strand)), settings_(settings), ws_(std::forward<A>(next_layer)...) {}

    websocket::stream<Stream>& ws() { return ws_; }
    const Strand& strand() const { return strand_; }

    asio::any_io_executor executor() const override { return strand_; }

    // Set once the upgrade succeeded: Beast's own time limits and frame handling.
    void configure() {
        beast::get_lowest_layer(ws_).expires_never();
        websocket::stream_base::timeout t;
        t.handshake_timeout = settings_.close_timeout;
        t.idle_timeout = websocket::stream_base::none();
        t.keep_alive_pings = false;
        ws_.set_option(t);
        ws_.auto_fragment(false);
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            ++frames_;
            if (!report_control_ || control_) return;
            if (kind == websocket::frame_type::close) return;  // the read reports it
            control_ = Frame{kind == websocket::frame_type::ping ? Frame::Kind::Ping : Frame::Kind::Pong,
                             std::string(payload.data(), payload.size())};
            // The read ends with this frame: the connection is given up anyway.
            beast::error_code ignored;
            beast::get_lowest_layer(ws_).socket().cancel(ignored);
        });
    }

    asio::awaitable<std::expected<std::optional<Frame>, std::string>> read(bool report_control_frames) override {
        report_control_ = report_control_frames;
        control_.reset();
        buffer_.clear();
        auto [ec, n] = co_await ws_.async_read(buffer_, asio::as_tuple(asio::use_awaitable));
        report_control_ = false;
        if (control_) co_return std::move(*control_);
        if (ec == websocket::error::closed) {
            const auto& reason = ws_.reason();
            std::string text;
            if (reason.code != websocket::close_code::none)
                text = fmt::format("{} {}", static_cast<unsigned>(reason.code), std::string_view(reason.reason));
            co_return Frame{Frame::Kind::Close, std::move(text)};
        }
        if (ended_without_close(ec)) co_return std::nullopt;
        if (ec) co_return std::unexpected(error_text(ec));
        ++frames_;
        Frame f{ws_.got_text() ? Frame::Kind::Text : Frame::Kind::Binary, beast::buffers_to_string(buffer_.data())};
        buffer_.clear();
        co_return std::optional<Frame>(std::move(f));
    }

    asio::awaitable<std::expected<void, std::string>> write_text(std::string text) override {
        auto self = this->shared_from_this();
        if (strand_.running_in_this_thread()) {
            // Already on the strand (a request task): written from here, with the
            // caller's cancellation kept away from the write, which is never broken off.
            ws_.text(true);
            auto [ec, n] = co_await ws_.async_write(
                asio::buffer(text), asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
            if (ec) co_return std::unexpected(error_text(ec));
            co_return std::expected<void, std::string>();
        }
        co_return co_await on_strand(strand_, [](std::shared_ptr<Connection> c, std::string t)
                                                  -> asio::awaitable<std::expected<void, std::string>> {
            c->ws_.text(true);
            auto [ec, n] = co_await c->ws_.async_write(asio::buffer(t), asio::as_tuple(asio::use_awaitable));
            if (ec) co_return std::unexpected(error_text(ec));
            co_return std::expected<void, std::string>();
        }(self, std::move(text)));
    }

    asio::awaitable<std::expected<void, std::string>> ping(std::string payload) override {
        auto self = this->shared_from_this();
        co_return co_await on_strand(strand_, [](std::shared_ptr<Connection> c, std::string p)
                                                  -> asio::awaitable<std::expected<void, std::string>> {
            websocket::ping_data data;
            data.assign(p.substr(0, data.max_size()));
            auto [ec] = co_await c->ws_.async_ping(data, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return std::unexpected(error_text(ec));
            co_return std::expected<void, std::string>();
        }(self, std::move(payload)));
    }

    asio::awaitable<std::expected<void, std::string>> close() override {
        auto self = this->shared_from_this();
        co_return co_await on_strand(strand_, [](std::shared_ptr<Connection> c)
                                                  -> asio::awaitable<std::expected<void, std::string>> {
            if (!c->ws_.is_open()) co_return std::unexpected(std::string("the connection is closed"));
            auto [ec] = co_await c->ws_.async_close(websocket::close_reason(), asio::as_tuple(asio::use_awaitable));
            if (ec) co_return std::unexpected(error_text(ec));
            co_return std::expected<void, std::string>();
        }(self));
    }

    void abort() override {
        auto self = this->shared_from_this();
        asio::post(strand_, [self] {
            beast::error_code ignored;
            auto& socket = beast::get_lowest_layer(self->ws_).socket();
            socket.shutdown(tcp::socket::shutdown_both, ignored);
            socket.close(ignored);
        });
    }

    std::uint64_t frames_seen() const override { return frames_.load(); }

private:
    Strand strand_;
    OpenSettings settings_;
    websocket::stream<Stream> ws_;
    beast::flat_buffer buffer_;
    std::atomic<std::uint64_t> frames_{0};
    bool report_control_ = false;
    std::optional<Frame> control_;
};

using PlainConnection = Connection<beast::tcp_stream>;
using TlsConnection = Connection<beast::ssl_stream<beast::tcp_stream>>;

// The trust anchors of wss: the system's certificate authorities, or those that
// SSL_CERT_FILE and SSL_CERT_DIR name, as for every other TLS client of the system.
std::expected<std::shared_ptr<ssl::context>, std::string> tls_context() {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    beast::error_code ec;
    const auto trust = http::TrustConfig::from_env();
    if (trust.ca_file) ctx->load_verify_file(*trust.ca_file, ec);
    if (!ec && trust.ca_dir) ctx->add_verify_path(*trust.ca_dir, ec);
    if (!ec && !trust.ca_file && !trust.ca_dir) ctx->set_default_verify_paths(ec);
    if (ec) return std::unexpected("trusted certificates: " + error_text(ec));
    ctx->set_verify_mode(ssl::verify_peer);
    return ctx;
}

struct Target {
    bool tls = false;
    std::string host;         // for resolution and the TLS server name (no brackets)
    std::string port;
    std::string host_header;  // the authority without user information
    std::string target;       // path and query
};

asio::awaitable<TunnelResult<std::shared_ptr<WsConnection>>> open_on_strand(Strand strand, Target t,
                                                                            std::string authorization,
                                                                            OpenSettings settings) {
    using R = TunnelResult<std::shared_ptr<WsConnection>>;
    const auto failed = [](std::string_view what) { return R(std::unexpected(TunnelError::websocket(fmt::format("ws connect failed: {}", what)))); };

    tcp::resolver resolver(strand);
    auto [rec, results] = co_await resolver.async_resolve(t.host, t.port, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return failed(error_text(rec));
    if (results.empty()) co_return failed(fmt::format("{} resolved to no address", t.host));

    auto decorate = [authorization](websocket::request_type& req) {
        req.erase(beast::http::field::user_agent);
        req.set(beast::http::field::authorization, authorization);
    };

    std::shared_ptr<ssl::context> ctx;
    if (t.tls) {
        auto c = tls_context();
        if (!c) co_return failed(c.error());
        ctx = std::move(*c);
    }

    auto finish = [&](auto conn) -> asio::awaitable<R> {
        auto& ws = conn->ws();
        auto& lowest = beast::get_lowest_layer(ws);
        lowest.expires_after(settings.open_timeout);
        auto [cec, ep] = co_await lowest.async_connect(results, asio::as_tuple(asio::use_awaitable));
        if (cec) co_return failed(error_text(cec));
        beast::error_code ignored;
        lowest.socket().set_option(tcp::no_delay(true), ignored);
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(*conn)>, TlsConnection>) {
            auto& tls = ws.next_layer();
            if (!SSL_set_tlsext_host_name(tls.native_handle(), t.host.c_str()))
                co_return failed("TLS server name not accepted");
            tls.set_verify_callback(ssl::host_name_verification(t.host));
            auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
            if (hec) co_return failed(error_text(hec));
        }
        lowest.expires_never();
        websocket::stream_base::timeout opening;
        opening.handshake_timeout = settings.open_timeout;
        opening.idle_timeout = websocket::stream_base::none();
        opening.keep_alive_pings = false;
        ws.set_option(opening);
        ws.set_option(websocket::stream_base::decorator(decorate));
        websocket::response_type res;
        auto [wec] = co_await ws.async_handshake(res, t.host_header, t.target, asio::as_tuple(asio::use_awaitable));
        if (wec) {
            if (res.result_int() != 0 && res.result_int() != 101)
                co_return failed(fmt::format("the relay answered the upgrade with HTTP {}", res.result_int()));
            co_return failed(error_text(wec));
        }
        conn->configure();
        co_return R(std::shared_ptr<WsConnection>(std::move(conn)));
    };

    if (t.tls) {
        auto conn = std::make_shared<TlsConnection>(strand, settings, strand, *ctx);
        co_return co_await finish(std::move(conn));
    }
    auto conn = std::make_shared<PlainConnection>(strand, settings, strand);
    co_return co_await finish(std::move(conn));
}

}  // namespace

asio::awaitable<TunnelResult<std::shared_ptr<WsConnection>>> WsConnection::open(std::string url, std::string authorization,
                                                                               OpenSettings settings) {
    using R = TunnelResult<std::shared_ptr<WsConnection>>;
    auto parsed = url::Url::parse(url);
    if (!parsed) co_return R(std::unexpected(TunnelError::websocket(fmt::format("invalid ws url: {}", parsed.error().message()))));
    if (!parsed->has_host() || parsed->hostname().empty())
        co_return R(std::unexpected(TunnelError::websocket("invalid ws url: the URL has no host")));
    for (unsigned char c : authorization)
        if ((c < 0x20 && c != '\t') || c == 0x7F)
            co_return R(std::unexpected(TunnelError::websocket("bad token header: invalid HTTP header value")));

    // The scheme as written: only "ws" and "wss" (lower case) are WebSocket schemes.
    const std::string_view raw_scheme = std::string_view(url).substr(0, url.find(':'));
    Target t;
    if (raw_scheme != "ws" && raw_scheme != "wss")
        co_return R(std::unexpected(TunnelError::websocket(fmt::format("ws connect failed: URL scheme not supported: {:?}", raw_scheme))));
    t.tls = raw_scheme == "wss";
    std::string host(parsed->hostname());
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    t.host = std::move(host);
    t.port = std::to_string(parsed->port().value_or(t.tls ? 443 : 80));
    t.host_header = parsed->host_and_port();
    t.target = parsed->path();
    if (t.target.empty()) t.target = "/";
    if (parsed->query()) t.target += "?" + *parsed->query();

    Strand strand = asio::make_strand(rt::runtime().get_executor());
    co_return co_await on_strand(strand, open_on_strand(strand, std::move(t), std::move(authorization), settings));
}

}  // namespace orvex::tunnels::relay
