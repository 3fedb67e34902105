// The shared connector: the one `cloudflared` child through which every lease tunnel of
// the process reaches the vendor's edge. It is started for a tunnel token (the token in
// the child's environment, never on its command line), watched until a line reports a
// registered connection, kept while leases use it, and stopped after an idle period in
// which none does.
//
// What it guarantees beyond starting and stopping:
// - it is reused only while its child lives and is connected with the same token;
// - a lease with another token, while leases of the running token are registered, is
//   refused (the other tunnels' connector is never killed behind their backs); with no
//   lease registered the child is replaced;
// - a start that fails or times out ends the child it started (state error);
// - the child's exit is watched: a connected child that ends leaves the state
//   disconnected (exit status 0) or error, with the exit in `error`;
// - arming the idle timer cancels the one it replaces; a stop waits for the child's
//   end, so no zombie is left.
#pragma once

#include "core/base/async_mutex.hpp"
#include "core/polling.hpp"
#include "core/tunnels/errors.hpp"
#include "core/tunnels/types.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::tunnels::connector {

// The label of the first error pattern that a line matches ("Connection failed",
// "Invalid token", "Tunnel not found", "Unauthorized", "Rate limited"); none for a line
// that matches none. Patterns match anywhere in the line, case-sensitively.
std::optional<std::string_view> error_label(std::string_view line);

// What the output lines decide, oldest line first: the first line that is a connection
// line (connected) or matches an error pattern (its label) decides; a line that is both
// counts as connected. None while no line decides.
struct Decision {
    bool connected = false;
    std::string error;  // the label, when not connected
};
std::optional<Decision> decide(const std::deque<std::string>& lines);

struct ConnectorOptions {
    // How long the connector waits, after its last lease left, before it stops.
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
    // Where the executable is found; unset: cloudflared::get_cloudflared_path(true).
    std::function<std::optional<std::filesystem::path>()> locate;
    // The clock and the pauses of the connection wait (100 ms between looks) and the idle wait.
    polling::PollTiming timing = polling::PollTiming::real();
};

class TunnelConnector {
public:
    explicit TunnelConnector(ConnectorOptions options = {});
    // Ends a child it still has (the process-wide connector is never destroyed).
    ~TunnelConnector();
    TunnelConnector(const TunnelConnector&) = delete;
    TunnelConnector& operator=(const TunnelConnector&) = delete;

    // The connector lock: a caller holds it across a whole start (and its waits) and
    // for each of the calls below.
    rt::AsyncMutex& mutex();

    // Makes sure a child for `token` runs and is connected: reused at once when it is;
    // refused (TunnelError::Connector) while leases of another token are registered;
    // otherwise the old child, if any, is ended and waited for, and a new one started
    // and watched for up to `timeout`. Failures: Config "cloudflared not found";
    // Connector with the system's text of a failed start, "cloudflared exited early:
    // {status}", an error line's label, "timeout waiting for cloudflared connection".
    boost::asio::awaitable<TunnelResult<void>> start(std::string token, std::chrono::milliseconds timeout);

    // Adds a lease (once) and cancels a pending idle timer.
    void register_lease(std::string lease_id);
    // Removes a lease (an unknown id is no error); when none is left, arms the idle
    // timer, cancelling one still pending.
    void unregister_lease(std::string_view lease_id);
    void cancel_idle_timer();

    // Ends the child, if any, and waits for its end; the connector is stopped, with no
    // token and no lease.
    boost::asio::awaitable<void> stop();

    types::ConnectorState state() const;
    // state, the child's pid while it has not been reaped, connected_at, error.
    types::ConnectorStatus status() const;
    // The output lines of the last child started (at most 200, oldest first), kept
    // after it ended until the next one starts.
    std::vector<std::string> logs() const;
    std::set<std::string> leases() const;
    // True while an idle timer is armed.
    bool idle_timer_armed() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// The process-wide connector (idle timeout 120 s), made on first use, never destroyed.
TunnelConnector& get_connector();

}  // namespace orvex::tunnels::connector
