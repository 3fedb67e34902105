// The relay tunnel agent: attach, supervisor, connection loop and request tasks.
#include "core/tunnels/relay_agent.hpp"

#include "core/base/diagnostics.hpp"
#include "core/base/encoding.hpp"
#include "core/base/json.hpp"
#include "core/base/runtime.hpp"
#include "core/base/text.hpp"
#include "core/tunnels/forward.hpp"
#include "core/tunnels/orvex_tunnel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <expected>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvex::tunnels::orvex_tunnel {

namespace asio = boost::asio;
using types::OrvexTunnelConfig;

namespace {

// One diagnostic line on standard error, written in one piece; a line that cannot be
// had for memory is noted as lost.
void relay_log(std::string_view line) {
    try {
        std::string s = "[OrvexTunnel] ";
        s += line;
        s += '\n';
        diag::error_line(s);
    } catch (const std::bad_alloc&) {
        diag::error_line("[OrvexTunnel] (a line is lost: out of memory)\n");
    }
}


// What the acknowledgement of the attach is read for.
constexpr json::ShapeMember kAckMembers[] = {{"type", &json::keep_whole}};
constexpr json::Shape kAck{.whole = false, .arrays = false, .objects = true, .members = kAckMembers};

}  // namespace

// ---------------------------------------------------------------- cancellation token

struct CancelToken::State {
    // Cancelling is for the process that made the token: its callbacks reach the tasks
    // on that process's runtime, which a forked child never touches.
    const std::uint64_t generation = rt::fork_generation();
    std::mutex mu;
    bool cancelled = false;
    std::uint64_t next_id = 1;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::cancel() const {
    if (state_->generation != rt::fork_generation()) return;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
    {
        std::lock_guard g(state_->mu);
        if (state_->cancelled) return;
        state_->cancelled = true;
        callbacks.swap(state_->callbacks);
    }
    for (auto& [id, fn] : callbacks) fn();
}

bool CancelToken::cancelled() const {
    std::lock_guard g(state_->mu);
    return state_->cancelled;
}

CancelToken::Registration CancelToken::on_cancel(std::function<void()> fn) const {
    Registration r;
    {
        std::lock_guard g(state_->mu);
        if (!state_->cancelled) {
            r.state_ = state_;
            r.id_ = state_->next_id++;
            state_->callbacks.emplace_back(r.id_, std::move(fn));
            return r;
        }
    }
    fn();
    return r;
}

CancelToken::Registration::~Registration() {
    auto st = std::static_pointer_cast<State>(state_.lock());
    if (!st) return;
    std::lock_guard g(st->mu);
    std::erase_if(st->callbacks, [&](const auto& c) { return c.first == id_; });
}

asio::awaitable<bool> wait_or_cancel(std::chrono::nanoseconds duration, const CancelToken& cancel) {
    auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex, duration);
    auto registration = cancel.on_cancel([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
    if (cancel.cancelled()) co_return true;
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    co_return cancel.cancelled();
}

// ---------------------------------------------------------------- attach and send

asio::awaitable<TunnelResult<void>> send_msg(const WsSink& sink, const AgentOutbound& message) {
    std::string text = write_message(message);
    auto guard = co_await sink->send_lock().lock();
    auto sent = co_await sink->write_text(std::move(text));
    if (!sent) co_return std::unexpected(TunnelError::websocket(fmt::format("ws send error: {}", sent.error())));
    co_return TunnelResult<void>();
}

namespace {

// The attach on the connection's strand: the ATTACH, then the relay's first frame.
asio::awaitable<TunnelResult<Attached>> attach_on_strand(OrvexTunnelConfig config, std::shared_ptr<relay::WsConnection> conn,
                                                         AgentSettings settings) {
    using R = TunnelResult<Attached>;
    const auto fail = [&](std::string message) {
        conn->abort();
        return R(std::unexpected(TunnelError::websocket(std::move(message))));
    };
    Attached attached{conn, WsStream{conn}};
    const AgentOutbound attach = attach_message(config, get_client_instance_id());
    if (auto sent = co_await send_msg(attached.sink, attach); !sent) {
        conn->abort();
        co_return R(std::unexpected(std::move(sent.error())));
    }

    auto timed_out = std::make_shared<bool>(false);
    asio::steady_timer timer(co_await asio::this_coro::executor, settings.ack_timeout);
    timer.async_wait([timed_out, conn](const boost::system::error_code& ec) {
        if (ec) return;
        *timed_out = true;
        conn->abort();
    });
    auto item = co_await conn->read(true);
    timer.cancel();
    if (!item) {
        if (*timed_out) co_return fail("ATTACH_ACK timeout (10s)");
        co_return fail(fmt::format("ws recv error: {}", item.error()));
    }
    if (!*item) {
        if (*timed_out) co_return fail("ATTACH_ACK timeout (10s)");
        co_return fail("ws closed before ATTACH_ACK");
    }
    const relay::Frame& frame = **item;
    if (frame.kind != relay::Frame::Kind::Text)
        co_return fail(fmt::format("expected text ATTACH_ACK, got: {}", relay::frame_debug(frame)));
    std::optional<std::string> refused;
    try {
        auto value = json::parse(frame.payload, kAck);
        if (!value) {
            refused = fmt::format("bad ATTACH_ACK json: {}", value.error().message);
        } else {
            const json::Value* type = json::find(*value, "type");
            if (type && type->is_string() && type->get_ref<const std::string&>() == "ATTACH_ACK") co_return R(std::move(attached));
            refused = fmt::format("expected ATTACH_ACK, got: {}",
                                  type ? json::dump_excerpt(*type, text::quoted_word_bytes) : std::string("null"));
        }
    } catch (const std::bad_alloc&) {
        refused.reset();
    }
    if (!refused) co_return fail(fmt::format("no memory to read an ATTACH_ACK of {} bytes", frame.payload.size()));
    co_return fail(std::move(*refused));
}

// The opening and the attach. A cancellation of the caller ends whichever step is under
// way at once: the opening (its connect, TLS or upgrade) fails, or the connection is
// dropped and the wait for the acknowledgement (or the ATTACH's write) ends.
asio::awaitable<TunnelResult<Attached>> open_and_attach(OrvexTunnelConfig config, AgentSettings settings) {
    relay::OpenSettings open = settings.open;
    open.write_timeout = settings.ping_timeout;
    auto conn = co_await relay::WsConnection::open(config.ws_url, "Bearer " + config.agent_token, open);
    if (!conn) co_return std::unexpected(std::move(conn.error()));
    std::shared_ptr<relay::WsConnection> opened = *conn;
    const std::function<void()> drop = [opened] { opened->abort(); };
    co_return co_await relay::on_strand_until_cancelled(opened->executor(),
                                                        attach_on_strand(config, std::move(*conn), settings), drop);
}

// Returns once `cancel` is cancelled (at once when it is already), or when the caller's
// own cancellation ends the wait. On the calling coroutine's executor, a strand.
asio::awaitable<void> until_cancelled(const CancelToken& cancel) {
    auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    auto registration = cancel.on_cancel([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
    if (cancel.cancelled()) co_return;
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

asio::awaitable<TunnelResult<Attached>> connect_and_attach(const OrvexTunnelConfig& config, const AgentSettings& settings,
                                                           const CancelToken* cancel) {
    if (!cancel) co_return co_await open_and_attach(config, settings);
    const auto stopped = [] { return TunnelError::websocket("ws connect failed: the agent was stopped"); };
    if (cancel->cancelled()) co_return std::unexpected(stopped());
    // The token's cancellation ends the step under way as the caller's own would.
    using namespace asio::experimental::awaitable_operators;
    auto attach = open_and_attach(config, settings);
    auto stop = until_cancelled(*cancel);
    auto first = co_await (std::move(attach) || std::move(stop));
    if (first.index() == 1) co_return std::unexpected(stopped());
    co_return std::move(std::get<0>(first));
}

// ---------------------------------------------------------------- request tasks

http::HttpTransport local_app_transport() { return http::HttpTransport(forward::local_transport_settings(32)); }

namespace {

// A response header value as relayed: only tab and 0x20 to 0x7E, else the empty text.
std::string relayed_value(const std::string& v) {
    for (unsigned char c : v)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return {};
    return v;
}

bool has_header(const http::HeaderList& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return text::iequals_ascii(h.first, name); });
}

// A relayed "content-length" value as a number: digits alone (blanks around them
// allowed), none for anything else or a number beyond 64 bits.
std::optional<std::uint64_t> length_value(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return n;
}

// The request to the local app, or why it cannot go. Headers reach the app as they
// came, "content-length" and "expect" included, so that the app sees what the client
// sent ("expect: 100-continue" makes the transport wait for the app's "100 Continue"
// before the body). A "content-length" must state the body's own length: the body
// sent is the one the relay gave, so a length that disagrees with it (or is no number)
// would frame another request; it is refused rather than rewritten, and one that is
// repeated with the same value goes once.
std::expected<forward::LocalRequest, std::string> local_request(RequestContext& ctx) {
    forward::LocalRequest out;
    out.method = http::is_token(ctx.method) ? ctx.method : "GET";
    out.path = std::move(ctx.path);
    if (!ctx.query.empty()) out.query = std::move(ctx.query);
    bool has_length = false;
    for (auto& [name, value] : ctx.headers) {
        if (forward::is_hop_by_hop(name)) continue;
        if (!http::is_token(name) || !http::is_valid_header_value(value)) continue;
        if (text::iequals_ascii(name, "content-length")) {
            const auto n = length_value(value);
            if (!n || *n != ctx.body.size())
                return std::unexpected(fmt::format("content-length {:?} does not match the body of {} bytes",
                                                   text::quote_word(value), ctx.body.size()));
            if (std::exchange(has_length, true)) continue;
        }
        out.headers.emplace_back(std::move(name), std::move(value));
    }
    const std::pair<std::string_view, std::string_view> added[] = {
        {"x-orvextunnel-lease-id", ctx.lease_id}, {"x-orvextunnel-request-id", ctx.rid}, {"x-forwarded-proto", "https"}};
    for (const auto& [name, value] : added)
        if (!has_header(out.headers, name) && http::is_valid_header_value(value))
            out.headers.emplace_back(std::string(name), std::string(value));
    // As any client does for a request that names no media type it takes.
    if (!has_header(out.headers, "accept")) out.headers.emplace_back("accept", "*/*");
    const bool with_body = !ctx.body.empty() || out.method == "POST" || out.method == "PUT" || out.method == "PATCH";
    if (with_body) out.body = std::move(ctx.body);
    out.timeout = http::RequestTimeout::none();
    return out;
}

}  // namespace

asio::awaitable<void> forward_request(RequestContext request, OrvexTunnelConfig config, WsSink sink,
                                      http::HttpTransport client) {
    const std::string lease_id = request.lease_id;
    const std::string rid = request.rid;
    const forward::LocalOrigin origin{config.local_host, config.local_port};
    auto local = local_request(request);
    if (!local) {
        const AgentOutbound refused = RespError{lease_id, rid, "LOCAL_CONNECT_FAILED", std::move(local.error())};
        co_await send_msg(sink, refused);
        co_return;
    }
    auto answer = co_await forward::send(client, origin, std::move(*local));
    // (Messages are named before they are sent: GCC 12 may destroy a temporary that
    // lives across a co_await twice.)
    if (!answer) {
        const AgentOutbound failed = RespError{lease_id, rid, "LOCAL_CONNECT_FAILED", std::move(answer.error().message)};
        co_await send_msg(sink, failed);
        co_return;
    }
    RespHeaders head{lease_id, rid, answer->status, {}};
    head.headers.reserve(answer->headers.size());
    for (const auto& [name, value] : answer->headers) head.headers.emplace_back(name, relayed_value(value));
    const AgentOutbound head_message = std::move(head);
    co_await send_msg(sink, head_message);

    std::size_t total = 0;
    for (;;) {
        auto chunk = co_await answer->body->next();
        if (!chunk) {
            const AgentOutbound failed = RespError{lease_id, rid, "LOCAL_BAD_RESPONSE", std::move(chunk.error().message)};
            co_await send_msg(sink, failed);
            co_return;
        }
        if (!*chunk) break;
        const std::string& bytes = **chunk;
        if (bytes.size() > forward::max_body_bytes - total) {
            const AgentOutbound failed = RespError{lease_id, rid, "LOCAL_BAD_RESPONSE",
                                                   fmt::format("answer body larger than {} bytes", forward::max_body_bytes)};
            co_await send_msg(sink, failed);
            co_return;
        }
        total += bytes.size();
        for (std::size_t at = 0; at < bytes.size(); at += max_body_chunk_bytes) {
            const std::string_view piece = std::string_view(bytes).substr(at, max_body_chunk_bytes);
            const AgentOutbound body = RespBody{lease_id, rid, encoding::base64_encode(piece), false};
            co_await send_msg(sink, body);
        }
    }
    const AgentOutbound end = RespEnd{lease_id, rid};
    co_await send_msg(sink, end);
}

// ---------------------------------------------------------------- connection loop

namespace {

// What a request held by a connection counts against its bound: its texts and body, and
// a share for the bookkeeping around them.
std::size_t charge_of(const RequestContext& r) {
    std::size_t n = 1024 + r.lease_id.size() + r.rid.size() + r.method.size() + r.path.size() + r.query.size() +
                    r.body.size();
    for (const auto& [name, value] : r.headers) n += 64 + name.size() + value.size();
    return n;
}

// The state of one connection's loop; touched on the connection's strand only.
struct ConnectionLoop : std::enable_shared_from_this<ConnectionLoop> {
    ConnectionLoop(OrvexTunnelConfig c, std::shared_ptr<relay::WsConnection> ws, CancelToken t, AgentSettings s)
        : config(std::move(c)), conn(std::move(ws)), cancel(std::move(t)), settings(s), ex(conn->executor()) {}

    OrvexTunnelConfig config;
    std::shared_ptr<relay::WsConnection> conn;
    CancelToken cancel;
    AgentSettings settings;
    asio::any_io_executor ex;
    http::HttpTransport client = local_app_transport();

    bool closed = false;
    std::optional<std::string> dead;  // why the pinger gave the connection up

    // A request held by the connection, with what it counts against the bound.
    struct Held {
        RequestContext ctx;
        std::size_t charged = 0;
    };
    std::unordered_map<std::string, Held> pending;  // headers arrived, end not yet
    struct Running {
        std::uint64_t serial;
        BackgroundTask task;
        std::size_t charged;
    };
    std::unordered_map<std::string, Running> running;
    std::list<Held> waiting;  // complete, waiting for a free slot, in arrival order
    std::unordered_map<std::string, std::list<Held>::iterator> waiting_index;
    std::size_t held = 0;  // bytes counted for all requests above, at most settings.held_request_bytes
    std::uint64_t next_serial = 1;
    std::optional<asio::steady_timer> ping_timer;
    std::optional<asio::steady_timer> cut_timer;

    bool has_slot() const { return config.max_inflight == 0 || running.size() < config.max_inflight; }
    std::size_t max_waiting() const {
        return config.max_inflight > SIZE_MAX / max_waiting_per_slot ? SIZE_MAX
                                                                      : config.max_inflight * max_waiting_per_slot;
    }
    bool taken(const std::string& rid) const { return running.contains(rid) || waiting_index.contains(rid); }
    void release(std::size_t charged) { held -= std::min(held, charged); }

    // Frees the slot of a request task that has ended.
    void task_done(const std::string& rid, std::uint64_t serial) {
        if (closed) return;
        auto it = running.find(rid);
        if (it != running.end() && it->second.serial == serial) {
            release(it->second.charged);
            running.erase(it);
        }
        start_waiting();
    }

    void start_waiting() {
        while (!waiting.empty() && has_slot()) {
            Held next = std::move(waiting.front());
            waiting_index.erase(next.ctx.rid);
            waiting.pop_front();
            start(std::move(next));
        }
    }

    // Tells the loop, from wherever the task ends (or is aborted), that its slot is free.
    struct SlotRelease {
        SlotRelease(std::weak_ptr<ConnectionLoop> l, asio::any_io_executor e, std::string r, std::uint64_t s)
            : loop(std::move(l)), ex(std::move(e)), rid(std::move(r)), serial(s) {}
        SlotRelease(const SlotRelease&) = delete;
        SlotRelease& operator=(const SlotRelease&) = delete;
        std::weak_ptr<ConnectionLoop> loop;
        asio::any_io_executor ex;
        std::string rid;
        std::uint64_t serial;
        ~SlotRelease() {
            asio::post(ex, [loop = std::move(loop), rid = std::move(rid), serial = serial] {
                if (auto l = loop.lock()) l->task_done(rid, serial);
            });
        }
    };

    static asio::awaitable<void> request_task(RequestContext ctx, OrvexTunnelConfig config, WsSink sink,
                                              http::HttpTransport client, std::unique_ptr<SlotRelease> release) {
        (void)release;  // released with the task's frame
        co_await forward_request(std::move(ctx), std::move(config), std::move(sink), std::move(client));
    }

    void start(Held h) {
        const std::uint64_t serial = next_serial++;
        std::string rid = h.ctx.rid;
        auto release = std::make_unique<SlotRelease>(weak_from_this(), ex, rid, serial);
        // On the connection's strand: the task's messages are written there, and the
        // frame that starts it was read there, so neither hand-over wakes another thread.
        auto task = BackgroundTask::spawn_on(ex, request_task(std::move(h.ctx), config, conn, client, std::move(release)));
        running.insert_or_assign(std::move(rid), Running{serial, std::move(task), h.charged});
    }

    // Answers a request that the connection does not keep, and forgets it.
    asio::awaitable<void> refuse(Held h, std::string code, std::string message) {
        release(h.charged);
        const AgentOutbound refusal = RespError{std::move(h.ctx.lease_id), std::move(h.ctx.rid), std::move(code),
                                                std::move(message)};
        h = {};
        co_await send_msg(conn, refusal);
    }

    std::string overloaded_bytes() const {
        return fmt::format("the requests held on this connection would exceed {} bytes", settings.held_request_bytes);
    }

    asio::awaitable<void> handle(RelayInbound message) {
        if (auto* h = std::get_if<ReqHeaders>(&message)) {
            if (taken(h->rid)) {
                relay_log(fmt::format("REQ_HEADERS for request {} ignored: that request is already running",
                                      text::quote_word(h->rid)));
                co_return;
            }
            // A request still gathered under this id is replaced: what it held goes first.
            if (auto it = pending.find(h->rid); it != pending.end()) {
                release(it->second.charged);
                pending.erase(it);
            }
            Held next;
            RequestContext& ctx = next.ctx;
            ctx.lease_id = std::move(h->lease_id);
            ctx.rid = h->rid;
            if (h->method) ctx.method = std::move(*h->method);
            if (h->path) ctx.path = std::move(*h->path);
            if (h->query) ctx.query = std::move(*h->query);
            if (h->headers) ctx.headers = std::move(*h->headers);
            next.charged = charge_of(ctx);
            if (next.charged > settings.held_request_bytes - held) {
                next.charged = 0;
                co_await refuse(std::move(next), "AGENT_OVERLOADED", overloaded_bytes());
                co_return;
            }
            held += next.charged;
            pending.insert_or_assign(std::move(h->rid), std::move(next));
        } else if (auto* b = std::get_if<ReqBody>(&message)) {
            auto it = pending.find(b->rid);
            if (it == pending.end() || !b->chunk_b64) co_return;
            auto bytes = encoding::base64_decode_strict(*b->chunk_b64);
            b->chunk_b64.reset();
            std::string& body = it->second.ctx.body;
            const char* refused_code = nullptr;
            std::string refused_why;
            if (!bytes) {
                refused_code = "BAD_REQUEST_BODY";
                refused_why = "a request body chunk is not valid Base64";
            } else if (bytes->size() > forward::max_body_bytes - std::min(body.size(), forward::max_body_bytes)) {
                refused_code = "REQUEST_TOO_LARGE";
                refused_why = fmt::format("request body larger than {} bytes", forward::max_body_bytes);
            } else if (bytes->size() > settings.held_request_bytes - held) {
                refused_code = "AGENT_OVERLOADED";
                refused_why = overloaded_bytes();
            }
            if (refused_code) {
                Held gone = std::move(it->second);
                pending.erase(it);
                co_await refuse(std::move(gone), refused_code, std::move(refused_why));
                co_return;
            }
            held += bytes->size();
            it->second.charged += bytes->size();
            if (body.empty()) body = std::move(*bytes);  // the first piece is kept as it came
            else body.append(*bytes);
        } else if (auto* e = std::get_if<ReqEnd>(&message)) {
            auto it = pending.find(e->rid);
            if (it == pending.end()) co_return;
            Held ready = std::move(it->second);
            pending.erase(it);
            if (has_slot()) {
                start(std::move(ready));
            } else if (waiting.size() >= max_waiting()) {
                co_await refuse(std::move(ready), "AGENT_OVERLOADED",
                                fmt::format("{} requests wait for a slot already", waiting.size()));
            } else {
                std::string rid = ready.ctx.rid;
                waiting.push_back(std::move(ready));
                waiting_index.emplace(std::move(rid), std::prev(waiting.end()));
            }
        } else if (auto* c = std::get_if<Cancel>(&message)) {
            if (auto it = pending.find(c->rid); it != pending.end()) {
                release(it->second.charged);
                pending.erase(it);
            }
            if (auto it = waiting_index.find(c->rid); it != waiting_index.end()) {
                release(it->second->charged);
                waiting.erase(it->second);
                waiting_index.erase(it);
            }
            if (auto it = running.find(c->rid); it != running.end()) {
                it->second.task.abort();
                release(it->second.charged);
                running.erase(it);
                start_waiting();
            }
        }
        // ATTACH_ACK after the attach: nothing to do.
    }

    // Drops the connection once the close time-out has passed (the first call counts).
    void cut_after_close_timeout() {
        if (cut_timer) return;
        cut_timer.emplace(ex, settings.open.close_timeout);
        cut_timer->async_wait([conn = conn](const boost::system::error_code& ec) {
            if (!ec) conn->abort();
        });
    }

    static asio::awaitable<void> send_ping(std::shared_ptr<ConnectionLoop> loop, std::shared_ptr<bool> sent) {
        auto guard = co_await loop->conn->send_lock().lock();
        if (loop->closed) co_return;
        if (co_await loop->conn->ping("orvex-keepalive")) *sent = true;
    }

    // Pings the relay at every interval. From the moment a ping is due, the relay has
    // the ping time-out for the ping to be sent (the lock taken included) and for a
    // frame of its own to arrive; else the connection is dropped.
    static asio::awaitable<void> pinger(std::shared_ptr<ConnectionLoop> loop) {
        auto& timer = loop->ping_timer.emplace(loop->ex);
        for (;;) {
            timer.expires_after(loop->settings.ping_interval);
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            if (loop->closed) co_return;
            const auto due = std::chrono::steady_clock::now();
            const std::uint64_t seen = loop->conn->frames_seen();
            auto sent = std::make_shared<bool>(false);
            asio::co_spawn(loop->ex, send_ping(loop, sent), asio::detached);
            timer.expires_at(due + loop->settings.ping_timeout);
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            if (loop->closed) co_return;
            const auto limit = loop->settings.ping_timeout.count();
            if (!*sent) loop->dead = fmt::format("a ping could not be sent within {} ms", limit);
            else if (loop->conn->frames_seen() == seen)
                loop->dead = fmt::format("no frame from the relay within {} ms of a ping", limit);
            if (loop->dead) {
                loop->conn->abort();
                co_return;
            }
        }
    }

    // Stopping while connected: a close frame, after which the relay's answer ends the
    // read; a writer or a relay that holds the close up longer than the close time-out
    // has the socket closed under it.
    static asio::awaitable<void> close_for_stop(std::shared_ptr<ConnectionLoop> loop) {
        loop->cut_after_close_timeout();
        auto guard = co_await loop->conn->send_lock().lock();
        if (loop->closed) co_return;
        auto closed = co_await loop->conn->close();
        if (!closed) loop->conn->abort();
    }

    asio::awaitable<void> run() {
        auto self = shared_from_this();
        auto registration = cancel.on_cancel([weak = weak_from_this(), ex = ex] {
            asio::post(ex, [weak] {
                auto l = weak.lock();
                if (l && !l->closed) asio::co_spawn(l->ex, close_for_stop(l), asio::detached);
            });
        });
        if (!cancel.cancelled()) asio::co_spawn(ex, pinger(self), asio::detached);
        while (!cancel.cancelled()) {
            auto item = co_await conn->read();
            if (cancel.cancelled()) break;
            if (!item) {
                relay_log(fmt::format("ws error: {}", dead ? *dead : item.error()));
                break;
            }
            if (!*item || (*item)->kind == relay::Frame::Kind::Close) break;
            if ((*item)->kind != relay::Frame::Kind::Text) continue;
            const std::size_t size = (*item)->payload.size();
            std::optional<std::expected<RelayInbound, std::string>> message;
            try {
                message = read_message((*item)->payload);
            } catch (const std::bad_alloc&) {
            }
            item = {};
            // A frame that cannot be held for memory is dropped with the connection: the
            // relay learns at once that its requests there are gone, and the next
            // connection starts afresh.
            if (!message) {
                relay_log(fmt::format("frame of {} bytes dropped: out of memory; the connection is replaced", size));
                break;
            }
            if (!*message) {
                relay_log(fmt::format("bad frame: {}", text::quote_word(message->error())));
                continue;
            }
            bool out_of_memory = false;
            try {
                co_await handle(std::move(**message));
            } catch (const std::bad_alloc&) {
                out_of_memory = true;
            }
            if (out_of_memory) {
                relay_log("a relayed request dropped: out of memory; the connection is replaced");
                break;
            }
        }
        co_await clean_up();
    }

    asio::awaitable<void> clean_up() {
        closed = true;
        if (ping_timer) ping_timer->cancel();
        for (auto& [rid, r] : running) r.task.abort();
        running.clear();
        waiting_index.clear();
        waiting.clear();
        pending.clear();
        held = 0;
        // The close frame, unless the connection is gone already; a writer still under
        // way (its task aborted) or a relay that does not answer gets the close time-out.
        cut_after_close_timeout();
        {
            auto guard = co_await conn->send_lock().lock();
            co_await conn->close();  // a failure (the connection is gone already) changes nothing
        }
        if (cut_timer) cut_timer->cancel();
        conn->abort();
    }
};

asio::awaitable<void> run_connection(std::shared_ptr<ConnectionLoop> loop) { co_await loop->run(); }

}  // namespace

asio::awaitable<void> agent_loop_connection(OrvexTunnelConfig config, Attached connection, CancelToken cancel,
                                            AgentSettings settings) {
    auto conn = connection.stream.connection;
    auto loop = std::make_shared<ConnectionLoop>(std::move(config), conn, std::move(cancel), settings);
    connection = {};
    co_await asio::co_spawn(conn->executor(), run_connection(std::move(loop)), asio::use_awaitable);
}

// ---------------------------------------------------------------- supervisor

asio::awaitable<void> agent_supervisor_loop(OrvexTunnelConfig config, std::optional<Attached> first, CancelToken cancel,
                                            AgentSettings settings) {
    std::chrono::milliseconds backoff = settings.backoff_initial;
    for (;;) {
        if (cancel.cancelled()) {
            if (first) first->sink->abort();
            co_return;
        }
        Attached connection;
        if (first) {
            connection = std::move(*first);
            first.reset();
        } else {
            auto attached = co_await connect_and_attach(config, settings, &cancel);
            if (!attached) {
                // (An attach that a stop broke off is no failure to report.)
                if (cancel.cancelled()) co_return;
                relay_log(fmt::format("ws reconnect failed: {}", attached.error().to_string()));
                if (co_await wait_or_cancel(backoff, cancel)) co_return;
                backoff = backoff > settings.backoff_max / 2 ? settings.backoff_max : std::min(backoff * 2, settings.backoff_max);
                continue;
            }
            connection = std::move(*attached);
        }
        backoff = settings.backoff_initial;
        co_await agent_loop_connection(config, std::move(connection), cancel, settings);
        if (cancel.cancelled()) co_return;
        relay_log("ws disconnected; reconnecting");
        if (co_await wait_or_cancel(backoff, cancel)) co_return;
    }
}

// ---------------------------------------------------------------- the agent

asio::awaitable<void> OrvexTunnelAgentHandle::shutdown() {
    cancel_.cancel();
    std::optional<BackgroundTask> task;
    {
        std::lock_guard g(mu_);
        task.swap(task_);
    }
    if (!task || co_await task->join()) co_return;
    // The caller gave up waiting (Ctrl-C): the agent still winds down, and the next
    // shutdown waits for its end again.
    std::lock_guard g(mu_);
    if (!task_) task_ = std::move(task);
}

asio::awaitable<TunnelResult<std::shared_ptr<OrvexTunnelAgentHandle>>> start_agent(OrvexTunnelConfig config,
                                                                                   AgentSettings settings) {
    auto attached = co_await connect_and_attach(config, settings);
    if (!attached) co_return std::unexpected(std::move(attached.error()));
    CancelToken cancel;
    auto task = BackgroundTask::spawn(agent_supervisor_loop(std::move(config), std::move(*attached), cancel, settings));
    co_return std::make_shared<OrvexTunnelAgentHandle>(std::move(cancel), std::move(task));
}

}  // namespace orvex::tunnels::orvex_tunnel
