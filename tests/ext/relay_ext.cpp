// The relay agent with waits and bounds of the test's own: the acknowledgement time-out,
// the reconnection back-off, the keep-alive pings (whose time-out is every write's
// deadline) and the close time-out shortened, and the bytes a connection holds lowered,
// so that a Python test sees a dead or stalled connection given up, the back-off run and
// a flood refused without waiting seconds or sending gigabytes.
#include "core/tunnels/relay_agent.hpp"
#include "python/bridge/class.hpp"
#include "python/bridge/function.hpp"
#include "python/bridge/tunnel_errors.hpp"
#include "python/bridge/wait.hpp"
#include "testext.hpp"

#include <chrono>
#include <memory>
#include <vector>

namespace orvex::testext {

namespace {

namespace ot = tunnels::orvex_tunnel;
using std::chrono::milliseconds;

struct TimedRelayAgentPy {
    std::shared_ptr<ot::OrvexTunnelAgentHandle> handle;
};

const py::Class<TimedRelayAgentPy> TimedRelayAgent =
    py::Class<TimedRelayAgentPy>("TimedRelayAgent")
        .method("stop", "($self)", [](const TimedRelayAgentPy& self) { self.handle->stop(); })
        .method("close", "($self)", [](const TimedRelayAgentPy& self) {
            auto handle = self.handle;
            py::block_on(handle->shutdown());
        });

// relay_start_timed(ws_url, agent_token, lease_id, local_host, local_port, max_inflight,
// ack_timeout_ms, backoff_ms, backoff_max_ms, ping_interval_ms, ping_timeout_ms,
// close_timeout_ms=5000, held_request_bytes=268435456): orvex_tunnel_start with those
// waits and bounds; errors raised as orvex_tunnel_start raises them.
const py::Function relay_start_timed{"relay_start_timed",
    "(ws_url, agent_token, lease_id, local_host, local_port, max_inflight, ack_timeout_ms, backoff_ms, "
    "backoff_max_ms, ping_interval_ms, ping_timeout_ms, close_timeout_ms=5000, held_request_bytes=268435456)",
    [](std::string ws_url, std::string agent_token, std::string lease_id, std::string local_host,
       std::uint16_t local_port, std::uint64_t max_inflight, std::uint32_t ack_timeout_ms, std::uint32_t backoff_ms,
       std::uint32_t backoff_max_ms, std::uint32_t ping_interval_ms, std::uint32_t ping_timeout_ms,
       std::uint32_t close_timeout_ms, std::uint64_t held_request_bytes) -> tunnels::TunnelResult<TimedRelayAgentPy> {
        tunnels::types::OrvexTunnelConfig config;
        config.ws_url = std::move(ws_url);
        config.agent_token = std::move(agent_token);
        config.lease_id = std::move(lease_id);
        config.local_host = std::move(local_host);
        config.local_port = local_port;
        config.max_inflight = max_inflight;
        ot::AgentSettings settings;
        settings.ack_timeout = milliseconds(ack_timeout_ms);
        settings.backoff_initial = milliseconds(backoff_ms);
        settings.backoff_max = milliseconds(backoff_max_ms);
        settings.ping_interval = milliseconds(ping_interval_ms);
        settings.ping_timeout = milliseconds(ping_timeout_ms);
        settings.open.close_timeout = milliseconds(close_timeout_ms);
        settings.held_request_bytes = held_request_bytes;
        auto started = py::block_on(ot::start_agent(std::move(config), settings));
        if (!started) return std::unexpected(std::move(started.error()));
        return TimedRelayAgentPy{std::move(*started)};
    }};

}  // namespace

std::vector<py::Entry> relay_entries() { return {TimedRelayAgent, relay_start_timed}; }

}  // namespace orvex::testext
