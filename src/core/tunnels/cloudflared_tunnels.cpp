// Quick and token tunnels: the child started, its log watched until it reports what the
// caller waits for.
#include "core/tunnels/cloudflared.hpp"

#include <fmt/format.h>

namespace orvex::tunnels::cloudflared {

// Builds the command lines of both tunnel kinds, spawns the child and, for quick tunnels and token
// tunnels with a connection wait, polls its log until the awaited line appears. Both waits share
// one loop and differ in pause, error kind and what they search for. Arguments are checked before
// any spawn, so a bad wait time starts no child. On success the process is moved to the caller,
// who then has to end it.
std::vector<std::string> quick_tunnel_args(const fs::path& exe, std::uint16_t port) {
    return {exe.string(), "tunnel", "--config", "/dev/null", "--url", fmt::format("http://127.0.0.1:{}", port)};
}

// The token is absent here: the child gets it through its environment, since arguments can show up
// in process listings.
std::vector<std::string> token_tunnel_args(const fs::path& exe) { return {exe.string(), "tunnel", "run"}; }

namespace {

// The wait of both tunnel kinds: until `found` sees what it looks for in the log, the
// child ends, or the budget is spent.
template <class Found>
Task<TunnelResult<void>> watch_log(ManagedProcess& process, std::chrono::nanoseconds length,
                                   std::chrono::milliseconds pause, const polling::PollTiming& timing,
                                   TunnelError::Kind kind, std::string_view timeout_text, Found found) {
    // Counted from here, after the spawn, so the time taken to start the child does not use up the
    // wait.
    const polling::Budget budget(timing, length);
    for (;;) {
        if (budget.elapsed() > budget.length()) {
            process.kill_and_abort();
            co_return std::unexpected(TunnelError(kind, std::string(timeout_text)));
        }
        // A failed status query counts as still running, leaving the budget to end the loop. The
        // exit is tested before the log, so a child that printed the awaited line and then died is
        // still a failure.
        if (auto st = process.child->try_wait(); st && *st)
            co_return std::unexpected(
                TunnelError(kind, fmt::format("cloudflared exited early with status {}", (*st)->to_string())));
        if (found()) co_return TunnelResult<void>();
        co_await timing.wait(pause);
    }
}

}  // namespace

Task<TunnelResult<QuickTunnel>> open_quick_tunnel(std::uint16_t port, double wait_s, polling::PollTiming timing) {
    const auto budget = polling::seconds_argument("wait_s", wait_s);
    if (!budget) co_return std::unexpected(TunnelError::config(budget.error()));
    auto exe = get_cloudflared_path(true);
    if (!exe) co_return std::unexpected(TunnelError::config("cloudflared not found"));
    auto started = co_await spawn_process(quick_tunnel_args(*exe, port));
    if (!started) co_return std::unexpected(std::move(started.error()));
    ManagedProcess process = std::move(*started);
    ProcessGuard guard(process);
    std::optional<std::string> url;
    auto r = co_await watch_log(process, *budget, std::chrono::milliseconds(50), timing, TunnelError::Kind::Process,
                                "timed out waiting for quick tunnel URL", [&] {
                                    // Each pass scans the ring afresh and overwrites `url`;
                                    // success therefore implies it is set, which the dereference
                                    // at the end relies on.
                                    url = process.logs->scan([](const auto& lines) { return find_quick_tunnel_url(lines); });
                                    return url.has_value();
                                });
    if (!r) co_return std::unexpected(std::move(r.error()));
    // Reached on success alone, and before `process` is moved from, because the guard was built on
    // that local.
    guard.keep();
    co_return QuickTunnel{std::move(*url), std::move(process)};
}

// Returns once the child is spawned, without waiting for a connection; a later exit is the
// caller's to notice.
Task<TunnelResult<ManagedProcess>> open_managed_tunnel(std::string token) {
    auto exe = get_cloudflared_path(true);
    if (!exe) co_return std::unexpected(TunnelError::config("cloudflared not found"));
    std::vector<std::pair<std::string, std::string>> env;
    env.emplace_back(std::string(token_env_name), std::move(token));
    co_return co_await spawn_process(token_tunnel_args(*exe), std::move(env));
}

Task<TunnelResult<ManagedProcess>> open_managed_tunnel_with_connection_wait(std::string token, double timeout_s,
                                                                            polling::PollTiming timing) {
    const auto budget = polling::seconds_argument("timeout_s", timeout_s);
    if (!budget) co_return std::unexpected(TunnelError::config(budget.error()));
    auto started = co_await open_managed_tunnel(std::move(token));
    if (!started) co_return std::unexpected(std::move(started.error()));
    ManagedProcess process = std::move(*started);
    ProcessGuard guard(process);
    // With a 100 ms pause, a 10 s timeout allows roughly 100 scans.
    auto r = co_await watch_log(process, *budget, std::chrono::milliseconds(100), timing,
                                TunnelError::Kind::Connector, "cloudflared connection timeout", [&] {
                                    return process.logs->scan([](const auto& lines) { return has_connect_line(lines); });
                                });
    if (!r) co_return std::unexpected(std::move(r.error()));
    guard.keep();
    co_return std::move(process);
}

}  // namespace orvex::tunnels::cloudflared
