// The relay agent's WebSocket client (RFC 6455 over TCP, or over TLS for wss), on
// Boost.Beast. Beast stays inside relay_socket.cpp; users see this interface only.
//
// Every operation of a connection runs on the connection's own strand: `read` must be
// awaited from a coroutine running there (the attach and the connection loop are),
// the writes may be awaited from anywhere (they run on the strand and resume the
// caller on its own executor). At most one read and one write are under way at a
// time: writers take `send_lock()` around each write. Pings of the relay are answered
// with a pong of the same payload by the client itself.
//
// No write waits for ever: a frame that the relay has not taken whole within the write
// time-out closes the socket at once (the write fails, and so does the read under way).
#pragma once

#include "core/base/async_mutex.hpp"
#include "core/tunnels/errors.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvex::tunnels::relay {

// One frame read from the relay.
struct Frame {
    enum class Kind : std::uint8_t { Text, Binary, Ping, Pong, Close };
    Kind kind = Kind::Text;
    std::string payload;  // a close frame's: its code and reason as text
};

// "Text(...)", "Binary(...)", "Ping(...)", "Pong(...)", "Close(...)" with the payload
// escaped; of a payload beyond 200 bytes its first 200 and its length ("Text(\"...\"...
// 16777216 bytes)").
std::string frame_debug(const Frame& frame);

struct OpenSettings {
    // The whole opening: resolution, TCP, TLS and the upgrade exchange.
    std::chrono::milliseconds open_timeout{30000};
    // How long a close handshake may take before the connection is dropped.
    std::chrono::milliseconds close_timeout{5000};
    // How long the relay may take to take one frame written to it (a text frame or a
    // ping) before the connection is dropped.
    std::chrono::milliseconds write_timeout{20000};
};

class WsConnection {
public:
    virtual ~WsConnection() = default;

    // Opens a WebSocket to `url` with the header "Authorization: {authorization}". The
    // URL is read as a URI (RFC 3986) and used as written: its authority without user
    // information is the Host, its path and query the request target. A cancellation of
    // the caller ends the opening at once, whatever step it is in (the socket is closed:
    // the connect, the TLS handshake or the upgrade under way fails), with "ws connect
    // failed: the opening was cancelled".
    // Errors (websocket kind): "invalid ws url: {}" (not a URI with a host), "bad token
    // header: {}" (a control byte other than tab, or 0x7F), "ws connect failed: {}"
    // (scheme, resolution, TCP, TLS, the upgrade refused: its status is named).
    static boost::asio::awaitable<TunnelResult<std::shared_ptr<WsConnection>>> open(std::string url,
                                                                                     std::string authorization,
                                                                                     OpenSettings settings = {});

    // The strand of the connection.
    virtual boost::asio::any_io_executor executor() const = 0;

    // The next frame (on the strand only): a text or binary frame, the relay's close
    // frame (after which nothing more comes), none when the connection ended without
    // one, or the error text. Pings and pongs are not items unless
    // `report_control_frames` is set: the next control frame (a close frame too) then
    // ends the read as its item, and the connection (given up then) is dropped at once,
    // unanswered; nothing at all is written during such a read. A frame that breaks the
    // protocol (a fragmented control frame, a control frame over 125 bytes, reserved
    // bits or an unknown opcode) fails the read at once with the protocol error's text,
    // the connection dropped. After a write that ran out of time the read fails with
    // that write's error text.
    virtual boost::asio::awaitable<std::expected<std::optional<Frame>, std::string>> read(
        bool report_control_frames = false) = 0;

    // Sends one text frame. Not cancellable: once begun, the frame is sent whole, or
    // the connection is dropped when the relay has not taken it within the write time-out.
    virtual boost::asio::awaitable<std::expected<void, std::string>> write_text(std::string text) = 0;
    // Sends a ping with `payload`, under the same time-out.
    virtual boost::asio::awaitable<std::expected<void, std::string>> ping(std::string payload) = 0;
    // Sends a close frame without a status code; the read then ends once the relay has
    // answered it. The connection is dropped when that has not happened within the close
    // time-out.
    virtual boost::asio::awaitable<std::expected<void, std::string>> close() = 0;
    // Drops the TCP connection at once (any thread): a read or write under way fails.
    virtual void abort() = 0;

    // Frames seen on the connection so far, control frames included.
    virtual std::uint64_t frames_seen() const = 0;

    // Held by every writer for one frame.
    rt::AsyncMutex& send_lock() { return send_lock_; }

private:
    rt::AsyncMutex send_lock_;
};

// Runs `op` on `strand` (a connection's) and waits for it. A cancellation of the awaiting
// coroutine runs (a copy of) `abort` on the strand, which must make the step under way end
// at once (closing the connection's socket does, whatever the step and whether or not it
// heeds cancellation itself); `op` then ends as that step fails, and its result is
// returned. Name `abort` before the co_await: g++ 12 may destroy a temporary that lives
// across a co_await twice.
template <class T>
boost::asio::awaitable<T> on_strand_until_cancelled(boost::asio::any_io_executor strand, boost::asio::awaitable<T> op,
                                                    const std::function<void()>& abort) {
    namespace asio = boost::asio;
    // The initiation takes its arguments by reference (it runs at once): g++ 12 destroys
    // a lambda's by-value captures twice when the lambda is a temporary of a co_await.
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, T)>(
        [&strand, &op, &abort](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected())
                slot.assign([strand, abort](asio::cancellation_type) { asio::post(strand, abort); });
            // The caller resumes on its own executor, where its cancellation is emitted
            // too: the slot is let go there, before the handler runs.
            asio::co_spawn(strand, std::move(op), [h = std::move(handler)](std::exception_ptr e, T value) mutable {
                auto ex = asio::prefer(asio::get_associated_executor(h), asio::execution::outstanding_work.tracked);
                asio::post(ex, [h = std::move(h), e, value = std::move(value)]() mutable {
                    asio::get_associated_cancellation_slot(h).clear();
                    std::move(h)(e, std::move(value));
                });
            });
        },
        asio::use_awaitable);
}

}  // namespace orvex::tunnels::relay
