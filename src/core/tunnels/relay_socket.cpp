// The relay agent's WebSocket client on Boost.Beast (ws over TCP, wss over TLS).
//
// The only file with Beast's WebSocket code: keep it so. Its operations are made for one
// next layer (see Layer), whichever the scheme: each further stream or handler type that
// reaches them costs as much compile time again.
//
// The relay's URL is read as a URI with Boost.URL (RFC 3986).
#include "core/tunnels/relay_socket.hpp"

#include "core/net/http_transport.hpp"
#include "core/base/runtime.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>

namespace orvex::tunnels::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::thread_pool::executor_type>;

std::string frame_debug(const Frame& frame) {
    static constexpr std::string_view names[] = {"Text", "Binary", "Ping", "Pong", "Close"};
    const std::string_view name = names[static_cast<std::size_t>(frame.kind)];
    constexpr std::size_t kShown = 200;
    const std::string_view payload = frame.payload;
    if (payload.size() <= kShown) return fmt::format("{}({:?})", name, payload);
    // A long payload by its first bytes (a character that the cut would split left out)
    // and its length.
    std::size_t cut = kShown;
    for (std::size_t back = 0; back < 3 && (static_cast<unsigned char>(payload[cut]) & 0xC0) == 0x80; ++back) --cut;
    if ((static_cast<unsigned char>(payload[cut]) & 0xC0) == 0x80) cut = kShown;  // (not UTF-8)
    return fmt::format("{}({:?}... {} bytes)", name, payload.substr(0, cut), payload.size());
}

namespace {

// The allocator of the buffer that a frame is read into: memory that cannot be had for a
// frame fails that read with an error (beast takes a length error for a buffer that
// cannot grow), instead of an exception thrown out of the read's handler, which would
// end the process.
template <class T>
struct FrameAllocator {
    using value_type = T;
    FrameAllocator() = default;
    template <class U>
    FrameAllocator(const FrameAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        try {
            return std::allocator<T>().allocate(n);
        } catch (const std::bad_alloc&) {
            throw std::length_error("no memory for the frame");
        }
    }
    void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>().deallocate(p, n); }
    friend bool operator==(const FrameAllocator&, const FrameAllocator&) noexcept { return true; }
};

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

// A write begun is not cancelled by its caller: it ends whole, or with the connection.
auto whole_write() { return asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)); }

using IoHandler = asio::any_completion_handler<void(beast::error_code, std::size_t)>;

// The first buffers of a sequence, as one type for every sequence: a read or write of
// some of its bytes may stop short of the whole sequence (empty buffers are left out).
template <class Buffer>
class Buffers {
public:
    template <class Sequence>
    explicit Buffers(const Sequence& sequence) {
        for (auto it = asio::buffer_sequence_begin(sequence), end = asio::buffer_sequence_end(sequence);
             it != end && count_ < items_.size(); ++it) {
            Buffer b(*it);
            if (b.size() != 0) items_[count_++] = b;
        }
    }
    const Buffer* begin() const { return items_.data(); }
    const Buffer* end() const { return items_.data() + count_; }

private:
    std::array<Buffer, 16> items_{};
    std::size_t count_ = 0;
};

// The WebSocket's next layer: the TCP connection, with TLS over it for wss. Whatever
// buffers and handlers the WebSocket's operations hand over reach the socket (or the TLS
// stream) as one buffer type and one handler type, so the WebSocket code is made once
// for both schemes, and the TCP and TLS operations once each.
class Layer {
public:
    using executor_type = asio::any_io_executor;

    explicit Layer(const Strand& strand) : plain_(std::in_place, strand) {}
    Layer(const Strand& strand, ssl::context& ctx) : tls_(std::in_place, strand, ctx) {}

    executor_type get_executor() { return socket().get_executor(); }
    tcp::socket& socket() { return tls_ ? tls_->next_layer() : *plain_; }
    ssl::stream<tcp::socket>* tls() { return tls_ ? &*tls_ : nullptr; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
            [this](IoHandler handler, const Buffers<asio::mutable_buffer>& b) { read_some(b, std::move(handler)); }, token,
            Buffers<asio::mutable_buffer>(buffers));
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
            [this](IoHandler handler, const Buffers<asio::const_buffer>& b) { write_some(b, std::move(handler)); }, token,
            Buffers<asio::const_buffer>(buffers));
    }

    // The end of the connection once the close frames have been exchanged, or when the
    // WebSocket fails the connection (a frame that breaks the protocol): the socket is
    // closed at once. Nothing waits for the relay to end the connection (nor for its TLS
    // close): a relay that keeps it open would hold the read under way for ever.
    template <class Handler>
    void async_teardown(beast::role_type, Handler&& handler) {
        beast::error_code ignored;
        socket().shutdown(tcp::socket::shutdown_both, ignored);
        socket().close(ignored);
        asio::post(get_executor(), [h = std::forward<Handler>(handler)]() mutable { std::move(h)(beast::error_code{}); });
    }

    // While set, nothing is written: what the WebSocket writes of its own accord (a pong,
    // a close frame answering the relay's or failing the connection) is dropped as if it
    // had been sent.
    void drop_writes(bool on) { drop_writes_ = on; }

private:
    void read_some(const Buffers<asio::mutable_buffer>& b, IoHandler handler) {
        if (tls_) return tls_->async_read_some(b, std::move(handler));
        plain_->async_read_some(b, std::move(handler));
    }
    void write_some(const Buffers<asio::const_buffer>& b, IoHandler handler) {
        if (drop_writes_) {
            std::size_t n = 0;
            for (const auto& piece : b) n += piece.size();
            // (Completed from a handler of our own: the erased handler is only ever called,
            // never handed to asio to post, which would go through its erased allocator.)
            return asio::post(get_executor(), [h = std::move(handler), n]() mutable { std::move(h)(beast::error_code{}, n); });
        }
        if (tls_) return tls_->async_write_some(b, std::move(handler));
        plain_->async_write_some(b, std::move(handler));
    }

    std::optional<tcp::socket> plain_;
    std::optional<ssl::stream<tcp::socket>> tls_;
    bool drop_writes_ = false;
};

// Found by the WebSocket's close handshake.
template <class Handler>
void async_teardown(beast::role_type role, Layer& layer, Handler&& handler) {
    layer.async_teardown(role, std::forward<Handler>(handler));
}

// Found by the WebSocket's time-outs.
void beast_close_socket(Layer& layer) {
    beast::error_code ignored;
    layer.socket().close(ignored);
}

class Connection final : public WsConnection, public std::enable_shared_from_this<Connection> {
public:
    template <class... A>
    Connection(Strand strand, OpenSettings settings, A&... ctx)
        : strand_(std::move(strand)), settings_(settings), ws_(strand_, ctx...) {}

    websocket::stream<Layer>& ws() { return ws_; }
    const Strand& strand() const { return strand_; }

    asio::any_io_executor executor() const override { return strand_; }

    // Set once the upgrade succeeded: Beast's own time limits and frame handling.
    void configure() {
        websocket::stream_base::timeout t;
        t.handshake_timeout = settings_.close_timeout;
        t.idle_timeout = websocket::stream_base::none();
        t.keep_alive_pings = false;
        ws_.set_option(t);
        ws_.auto_fragment(false);
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            ++frames_;
            if (!report_control_ || control_) return;
            if (kind == websocket::frame_type::close) control_ = Frame{Frame::Kind::Close, close_text()};
            else
                control_ = Frame{kind == websocket::frame_type::ping ? Frame::Kind::Ping : Frame::Kind::Pong,
                                 std::string(payload.data(), payload.size())};
            // The read ends with this frame, and the connection is given up: the socket
            // closed here makes the read fail at once instead of answering a ping and
            // reading on, or answering a close and waiting for the relay to hang up.
            close_socket();
        });
    }

    asio::awaitable<std::expected<std::optional<Frame>, std::string>> read(bool report_control_frames) override {
        report_control_ = report_control_frames;
        ws_.next_layer().drop_writes(report_control_frames);  // the frame is judged, never answered
        control_.reset();
        buffer_.clear();
        auto [ec, n] = co_await ws_.async_read(buffer_, asio::as_tuple(asio::use_awaitable));
        report_control_ = false;
        ws_.next_layer().drop_writes(false);
        if (control_) co_return std::move(*control_);
        if (stalled_) co_return std::unexpected(*stalled_);
        if (ec == websocket::error::closed) co_return Frame{Frame::Kind::Close, close_text()};
        if (ended_without_close(ec)) co_return std::nullopt;
        if (ec == websocket::error::buffer_overflow) {
            const std::size_t held = buffer_.size();
            buffer_.clear();
            buffer_.shrink_to_fit();
            co_return std::unexpected(fmt::format("no memory for a frame beyond {} bytes", held));
        }
        if (ec) co_return std::unexpected(error_text(ec));
        ++frames_;
        std::optional<Frame> f;
        try {
            f = Frame{ws_.got_text() ? Frame::Kind::Text : Frame::Kind::Binary, beast::buffers_to_string(buffer_.data())};
        } catch (const std::bad_alloc&) {
        }
        const std::size_t size = buffer_.size();
        buffer_.clear();
        buffer_.shrink_to_fit();
        if (!f) co_return std::unexpected(fmt::format("no memory for a frame of {} bytes", size));
        co_return std::move(f);
    }

    asio::awaitable<std::expected<void, std::string>> write_text(std::string text) override {
        // A request task runs on the strand already and writes from there; other callers
        // are taken there. The caller's cancellation is kept away from the write either
        // way: a frame begun is written whole (or the connection dropped).
        if (strand_.running_in_this_thread()) co_return co_await send_text(text);
        co_return co_await on_strand(strand_, [](std::shared_ptr<Connection> c, std::string t)
                                                  -> asio::awaitable<std::expected<void, std::string>> {
            co_return co_await c->send_text(t);
        }(this->shared_from_this(), std::move(text)));
    }

    asio::awaitable<std::expected<void, std::string>> ping(std::string payload) override {
        co_return co_await on_strand(strand_, [](std::shared_ptr<Connection> c, std::string p)
                                                  -> asio::awaitable<std::expected<void, std::string>> {
            websocket::ping_data data;
            data.assign(p.substr(0, data.max_size()));
            co_return co_await c->timed(c->settings_.write_timeout, [&c, &data] {
                return c->ws_.async_ping(data, asio::as_tuple(asio::use_awaitable));
            });
        }(this->shared_from_this(), std::move(payload)));
    }

    asio::awaitable<std::expected<void, std::string>> close() override {
        co_return co_await on_strand(strand_, [](std::shared_ptr<Connection> c)
                                                  -> asio::awaitable<std::expected<void, std::string>> {
            if (!c->ws_.is_open()) co_return std::unexpected(std::string("the connection is closed"));
            // The close frame and the relay's answer to it, both within the close time-out.
            co_return co_await c->timed(c->settings_.close_timeout, [&c] {
                return c->ws_.async_close(websocket::close_reason(), asio::as_tuple(asio::use_awaitable));
            });
        }(this->shared_from_this()));
    }

    void abort() override {
        asio::post(strand_, [self = this->shared_from_this()] { self->close_socket(); });
    }

    std::uint64_t frames_seen() const override { return frames_.load(); }

    // On the strand: the TCP connection closed at once, with a reset (what the relay has
    // not taken is dropped, not left to the kernel to deliver); every operation under way
    // fails.
    void close_socket() {
        beast::error_code ignored;
        auto& socket = ws_.next_layer().socket();
        if (!socket.is_open()) return;
        socket.set_option(asio::socket_base::linger(true, 0), ignored);
        socket.close(ignored);
    }

private:
    // The payload of the relay's close frame as text: its code and reason, if it had a code.
    std::string close_text() const {
        const auto& reason = ws_.reason();
        if (reason.code == websocket::close_code::none) return {};
        return fmt::format("{} {}", static_cast<unsigned>(reason.code), std::string_view(reason.reason));
    }

    // On the strand: one text frame, under the write time-out.
    asio::awaitable<std::expected<void, std::string>> send_text(const std::string& text) {
        co_return co_await timed(settings_.write_timeout, [this, &text] {
            ws_.text(true);
            return ws_.async_write(asio::buffer(text), whole_write());
        });
    }

    // On the strand: runs the write that `start` begins (a completion of one error code,
    // or of an error code and a count), dropping the connection when it has not ended
    // within `limit`. A write that ran out of time fails with the text that the read
    // under way gives too. Writers hold the send lock, so one write at a time is timed.
    template <class Start>
    asio::awaitable<std::expected<void, std::string>> timed(std::chrono::milliseconds limit, Start start) {
        write_limit_ = limit;
        write_since_ = std::chrono::steady_clock::now();
        writing_ = true;
        if (!watch_armed_ || write_since_ + limit < watch_until_) watch_until(write_since_ + limit);
        auto result = co_await start();
        writing_ = false;
        const beast::error_code ec = std::get<0>(result);
        if (stalled_) co_return std::unexpected(*stalled_);
        if (ec) co_return std::unexpected(error_text(ec));
        co_return std::expected<void, std::string>();
    }

    // One timer watches every write: armed when a write begins while it is idle (or set
    // earlier for a write with a shorter limit), it looks at the write under way when it
    // expires (none: it goes idle; one begun less than its limit ago: it waits for that
    // one's deadline), so a write costs no timer of its own.
    void watch_until(std::chrono::steady_clock::time_point deadline) {
        watch_armed_ = true;
        watch_until_ = deadline;
        const std::uint64_t generation = ++watch_generation_;
        watch_.expires_at(deadline);
        watch_.async_wait([weak = this->weak_from_this(), generation](const beast::error_code& ec) {
            auto self = weak.lock();
            if (!self || generation != self->watch_generation_) return;  // set again since
            self->watch_armed_ = false;
            if (ec || !self->writing_) return;
            const auto deadline = self->write_since_ + self->write_limit_;
            if (std::chrono::steady_clock::now() < deadline) return self->watch_until(deadline);
            if (!self->stalled_)
                self->stalled_ = fmt::format("the relay did not take a frame within {} ms", self->write_limit_.count());
            self->close_socket();
        });
    }

    Strand strand_;
    OpenSettings settings_;
    websocket::stream<Layer> ws_;
    beast::basic_flat_buffer<FrameAllocator<char>> buffer_;
    std::atomic<std::uint64_t> frames_{0};
    bool report_control_ = false;
    std::optional<Frame> control_;
    std::optional<std::string> stalled_;  // the text of a write that ran out of time
    asio::steady_timer watch_{strand_};    // the deadline of the write under way
    bool watch_armed_ = false;
    std::uint64_t watch_generation_ = 0;
    std::chrono::steady_clock::time_point watch_until_;
    bool writing_ = false;
    std::chrono::steady_clock::time_point write_since_;
    std::chrono::milliseconds write_limit_{0};
};

// The trust anchors of wss: the system's certificate authorities, or those that
// SSL_CERT_FILE and SSL_CERT_DIR name, as for every other TLS client of the system.
// What the environment names is read into memory (http::TrustedCertificates) and
// OpenSSL is never handed a name of it to open; nor does OpenSSL look at the
// environment itself (its default paths are not asked for).
std::expected<std::shared_ptr<ssl::context>, std::string> tls_context() {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    const auto trust = http::TrustConfig::from_env();
    if (!trust.ca_file && !trust.ca_dir) {
        // The system's, where OpenSSL keeps them; as with its defaults, a part that
        // cannot be read is no failure.
        beast::error_code ignored;
        ctx->load_verify_file(::X509_get_default_cert_file(), ignored);
        ctx->add_verify_path(::X509_get_default_cert_dir(), ignored);
        ::ERR_clear_error();
    } else {
        auto trusted = http::TrustedCertificates::load(trust);
        if (!trusted) return std::unexpected(std::move(trusted.error()));
        if (!(*trusted)->add_to(ctx->native_handle()))
            return std::unexpected(std::string("trusted certificates: out of memory"));
    }
    ctx->set_verify_mode(ssl::verify_peer);
    return ctx;
}

// An opening under way, as its cancellation reaches it (on the strand).
struct Opening {
    bool cancelled = false;
    std::weak_ptr<Connection> conn;      // once made
    tcp::resolver* resolver = nullptr;  // while resolving

    void cancel() {
        cancelled = true;
        if (resolver) resolver->cancel();
        if (auto c = conn.lock()) c->close_socket();
    }
};

struct Target {
    bool tls = false;
    std::string host;         // for resolution and the TLS server name (no brackets)
    std::string port;
    std::string host_header;  // the authority without user information
    std::string target;       // path and query
};

// Every step ends at once when the opening is cancelled (`state`): `Opening::cancel`
// closes the socket (or cancels the resolution), and the step under way fails.
asio::awaitable<TunnelResult<std::shared_ptr<WsConnection>>> open_on_strand(Strand strand, Target t,
                                                                            std::string authorization,
                                                                            OpenSettings settings,
                                                                            std::shared_ptr<Opening> state) {
    using R = TunnelResult<std::shared_ptr<WsConnection>>;
    const auto failed = [](std::string_view what) { return R(std::unexpected(TunnelError::websocket(fmt::format("ws connect failed: {}", what)))); };
    constexpr std::string_view cancelled = "the opening was cancelled";
    if (state->cancelled) co_return failed(cancelled);

    tcp::resolver resolver(strand);
    state->resolver = &resolver;
    auto [rec, results] = co_await resolver.async_resolve(t.host, t.port, asio::as_tuple(asio::use_awaitable));
    state->resolver = nullptr;
    if (state->cancelled) co_return failed(cancelled);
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

    auto conn = t.tls ? std::make_shared<Connection>(strand, settings, *ctx) : std::make_shared<Connection>(strand, settings);
    state->conn = conn;
    auto& ws = conn->ws();
    auto& layer = ws.next_layer();

    // The TCP connection and the TLS handshake within the opening's time (the upgrade has
    // the WebSocket's own handshake time-out): once it has passed, the socket is closed
    // and the step under way fails.
    auto timed_out = std::make_shared<bool>(false);
    asio::steady_timer opening(strand, settings.open_timeout);
    opening.async_wait([weak = std::weak_ptr<Connection>(conn), timed_out](const beast::error_code& ec) {
        if (ec) return;
        *timed_out = true;
        if (auto c = weak.lock()) c->close_socket();
    });
    const auto step_failed = [&](const beast::error_code& ec) {
        if (state->cancelled) return failed(cancelled);
        return failed(error_text(*timed_out ? beast::error_code(beast::error::timeout) : ec));
    };

    auto [cec, ep] = co_await asio::async_connect(layer.socket(), results, asio::as_tuple(asio::use_awaitable));
    if (cec || *timed_out || state->cancelled) co_return step_failed(cec);
    beast::error_code ignored;
    layer.socket().set_option(tcp::no_delay(true), ignored);
    if (auto* tls = layer.tls()) {
        if (!SSL_set_tlsext_host_name(tls->native_handle(), t.host.c_str()))
            co_return failed("TLS server name not accepted");
        tls->set_verify_callback(ssl::host_name_verification(t.host));
        auto [hec] = co_await tls->async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
        if (hec || *timed_out || state->cancelled) co_return step_failed(hec);
    }
    opening.cancel();

    websocket::stream_base::timeout upgrade;
    upgrade.handshake_timeout = settings.open_timeout;
    upgrade.idle_timeout = websocket::stream_base::none();
    upgrade.keep_alive_pings = false;
    ws.set_option(upgrade);
    ws.set_option(websocket::stream_base::decorator(decorate));
    websocket::response_type res;
    auto [wec] = co_await ws.async_handshake(res, t.host_header, t.target, asio::as_tuple(asio::use_awaitable));
    if (state->cancelled) co_return failed(cancelled);
    if (wec) {
        // Beast fills in 500 before anything is read: the status is the relay's only when
        // the relay declined the upgrade.
        if (wec == websocket::error::upgrade_declined)
            co_return failed(fmt::format("the relay answered the upgrade with HTTP {}", res.result_int()));
        co_return failed(error_text(wec));
    }
    conn->configure();
    co_return R(std::shared_ptr<WsConnection>(std::move(conn)));
}

TunnelResult<std::shared_ptr<WsConnection>> invalid_url(std::string_view why) {
    return std::unexpected(TunnelError::websocket(fmt::format("invalid ws url: {}", why)));
}

}  // namespace

asio::awaitable<TunnelResult<std::shared_ptr<WsConnection>>> WsConnection::open(std::string url, std::string authorization,
                                                                               OpenSettings settings) {
    using R = TunnelResult<std::shared_ptr<WsConnection>>;
    // A URI as written, nothing resolved, repaired or normalised: "ws:///x" has an
    // empty host and "ws:x" none, and neither is looked up.
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) co_return invalid_url(parsed.error().message());
    if (!parsed->has_authority() || parsed->encoded_host().empty()) co_return invalid_url("the URL has no host");
    std::optional<std::uint16_t> port;
    if (parsed->has_port() && !parsed->port().empty()) {
        unsigned long value = 0;
        for (char c : parsed->port()) {
            value = value * 10 + static_cast<unsigned long>(c - '0');
            if (value > 65535) co_return invalid_url("port out of range");
        }
        port = static_cast<std::uint16_t>(value);
    }
    for (unsigned char c : authorization)
        if ((c < 0x20 && c != '\t') || c == 0x7F)
            co_return R(std::unexpected(TunnelError::websocket("bad token header: invalid HTTP header value")));

    // Only "ws" and "wss" (lower case) are WebSocket schemes.
    const std::string_view scheme = parsed->scheme();
    if (scheme != "ws" && scheme != "wss")
        co_return R(std::unexpected(TunnelError::websocket(fmt::format("ws connect failed: URL scheme not supported: {:?}", scheme))));
    Target t;
    t.tls = scheme == "wss";
    t.host = parsed->host_address();  // an IPv6 address without its brackets
    t.port = std::to_string(port.value_or(t.tls ? 443 : 80));
    t.host_header = parsed->encoded_host_and_port();
    t.target = parsed->encoded_path();
    if (t.target.empty()) t.target = "/";
    if (parsed->has_query()) t.target += "?" + std::string(parsed->encoded_query());

    Strand strand = asio::make_strand(rt::runtime().get_executor());
    auto opening = std::make_shared<Opening>();
    const std::function<void()> cancel = [opening] { opening->cancel(); };
    co_return co_await on_strand_until_cancelled(
        strand, open_on_strand(strand, std::move(t), std::move(authorization), settings, opening), cancel);
}

}  // namespace orvex::tunnels::relay
