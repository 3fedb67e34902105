// The relay tunnel agent: one outbound WebSocket to the service's relay, one attached
// lease, and the relayed HTTP requests replayed on the local app.
//
//   start_agent          opens and attaches the first connection, then leaves the work
//                        to the supervisor task
//   agent_supervisor_loop  runs the connection loop and, after every disconnect,
//                        reconnects with back-off (250 ms doubling up to 5 s) until the
//                        agent is stopped
//   agent_loop_connection  reads the relay's frames, collects each request by its id,
//                        runs one request task per complete request (at most
//                        `max_inflight` at once; the others wait for a slot), pings the
//                        relay at every interval and gives the connection up when a ping
//                        cannot be sent or goes unanswered within its time-out
//   forward_request      one request task: the request replayed on the local app (the
//                        rules of forward.hpp), the answer streamed back in pieces of at
//                        most 65536 bytes
//
// The relay is a peer that may stall or flood:
// - every frame written to it must be taken within the ping time-out, or the connection
//   is dropped (the socket closed at once) and the agent reconnects by its back-off;
//   stopping waits at most the close time-out for a writer or for the close handshake;
// - one connection holds at most `max_waiting_per_slot` x `max_inflight` requests
//   waiting for a slot and at most `AgentSettings::held_request_bytes` of requests
//   (gathered, waiting or running, bodies and texts); a request beyond either bound is
//   answered RESP_ERROR "AGENT_OVERLOADED" at once and dropped.
//
// Diagnostics go to standard error as lines beginning "[OrvexTunnel] "; nothing of the
// running agent reaches its caller.
#pragma once

#include "core/net/http_transport.hpp"
#include "core/tunnels/errors.hpp"
#include "core/tunnels/relay_protocol.hpp"
#include "core/tunnels/relay_socket.hpp"
#include "core/tunnels/tasks.hpp"
#include "core/tunnels/types.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace orvex::tunnels::orvex_tunnel {

// Requests that may wait for a slot, per slot (`max_inflight`).
inline constexpr std::size_t max_waiting_per_slot = 4;
// The bytes of requests that one connection holds at most.
inline constexpr std::size_t max_held_request_bytes = std::size_t(256) << 20;

// The waits and bounds of the agent (tests shorten and lower them).
struct AgentSettings {
    // For the relay's ATTACH_ACK after the ATTACH.
    std::chrono::milliseconds ack_timeout{10000};
    // Between reconnection attempts: the first wait, doubled after each failure up to the
    // largest.
    std::chrono::milliseconds backoff_initial{250};
    std::chrono::milliseconds backoff_max{5000};
    // A ping is due at every interval; when it has not been sent, or no frame at all has
    // arrived, within `ping_timeout` of the moment it was due, the connection is dead.
    // `ping_timeout` is also the deadline of every frame written (`open.write_timeout`
    // is set from it).
    std::chrono::milliseconds ping_interval{20000};
    std::chrono::milliseconds ping_timeout{20000};
    // `open.close_timeout` bounds a stop: a writer or a close handshake that takes longer
    // has the socket closed under it.
    relay::OpenSettings open;
    // What one connection holds of requests, in bytes (see above).
    std::size_t held_request_bytes = max_held_request_bytes;
};

// A cancellation token: cancelling any copy cancels them all, once, from any thread.
class CancelToken {
public:
    CancelToken();

    void cancel() const;
    bool cancelled() const;

    // Calls `fn` once when the token is cancelled (at once, on this thread, when it
    // already is), unless the registration has gone by then. `fn` runs on the
    // cancelling thread: it must only post work.
    class Registration {
    public:
        Registration() = default;
        Registration(Registration&&) = default;
        Registration& operator=(Registration&&) = default;
        ~Registration();

    private:
        friend class CancelToken;
        std::weak_ptr<void> state_;
        std::uint64_t id_ = 0;
    };
    [[nodiscard]] Registration on_cancel(std::function<void()> fn) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The write half of one relay connection (the connection's send lock held for each
// message) and its read half, read by the connection loop alone.
using WsSink = std::shared_ptr<relay::WsConnection>;
struct WsStream {
    std::shared_ptr<relay::WsConnection> connection;
};
struct Attached {
    WsSink sink;
    WsStream stream;
};

// Opens the WebSocket with "Authorization: Bearer {agent_token}", sends the ATTACH and
// waits for the relay's first frame, which must be a text frame whose "type" is
// "ATTACH_ACK" (any other frame, a ping or a close included, fails the attach). Every
// error is of the websocket kind. A cancellation of the caller, and with `cancel` that
// token's cancellation too, ends the step under way at once (the connect, the TLS
// handshake, the upgrade, the ATTACH's write or the wait for its answer), the
// connection dropped; with the token: "ws connect failed: the agent was stopped".
boost::asio::awaitable<TunnelResult<Attached>> connect_and_attach(const types::OrvexTunnelConfig& config,
                                                                  const AgentSettings& settings = {},
                                                                  const CancelToken* cancel = nullptr);

// Writes one message as one text frame under the sink's lock ("ws send error: {}").
boost::asio::awaitable<TunnelResult<void>> send_msg(const WsSink& sink, const AgentOutbound& message);

// Waits `duration` on the calling coroutine's executor (which must be a strand):
// true when the token was cancelled first, false when the time ran out.
boost::asio::awaitable<bool> wait_or_cancel(std::chrono::nanoseconds duration, const CancelToken& cancel);

// One relayed request as collected from REQ_HEADERS and REQ_BODY.
struct RequestContext {
    std::string lease_id;
    std::string rid;
    std::string method = "GET";
    std::string path = "/";
    std::string query;
    HeaderPairs headers;  // in message order, repeated names kept
    std::string body;
};

// The transport of one connection's requests to the local app (no proxy, no time-out,
// connections kept for the next requests).
http::HttpTransport local_app_transport();

// Replays the request on the local app and streams the answer to the relay:
// RESP_HEADERS, RESP_BODY pieces (at most 65536 bytes each), RESP_END; RESP_ERROR
// "LOCAL_CONNECT_FAILED" when no answer came (or the path does not begin with "/"),
// "LOCAL_BAD_RESPONSE" when the answer's body broke off or grew beyond 64 MiB.
boost::asio::awaitable<void> forward_request(RequestContext request, types::OrvexTunnelConfig config, WsSink sink,
                                             http::HttpTransport client);

// The connection loop (on the connection's strand); returns when the connection ended
// or the token was cancelled, after aborting its request tasks and closing the socket.
boost::asio::awaitable<void> agent_loop_connection(types::OrvexTunnelConfig config, Attached connection,
                                                   CancelToken cancel, AgentSettings settings);

// The supervisor: the connection loop over the first connection (when given), then
// reconnections until the token is cancelled.
boost::asio::awaitable<void> agent_supervisor_loop(types::OrvexTunnelConfig config, std::optional<Attached> first,
                                                   CancelToken cancel, AgentSettings settings);

// A started agent. Dropping the handle leaves the agent running. The agent runs in the
// process that started it: in a process forked from that one, stopping it does nothing.
class OrvexTunnelAgentHandle {
public:
    OrvexTunnelAgentHandle(CancelToken cancel, BackgroundTask task) : cancel_(std::move(cancel)), task_(std::move(task)) {}

    // Asks the agent to end; returns at once.
    void stop() const { cancel_.cancel(); }
    // Asks the agent to end and waits until its supervisor has ended (at once when an
    // earlier shutdown took the task already). A cancellation of the caller ends the wait
    // at once; the agent winds down on its own then, and a later shutdown waits for it.
    boost::asio::awaitable<void> shutdown();

private:
    CancelToken cancel_;
    std::mutex mu_;
    std::optional<BackgroundTask> task_;
};

// Attaches the first connection (its failure is the start's failure; nothing is left
// running) and starts the supervisor task.
boost::asio::awaitable<TunnelResult<std::shared_ptr<OrvexTunnelAgentHandle>>> start_agent(types::OrvexTunnelConfig config,
                                                                                          AgentSettings settings = {});

}  // namespace orvex::tunnels::orvex_tunnel
