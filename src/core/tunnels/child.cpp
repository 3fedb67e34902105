/*
 * Forwards to the shared process functions, moving the options in and the result out, and rewraps
 * a failure as a TunnelError so that tunnel callers handle one error type.
 */
#include "core/tunnels/child.hpp"

namespace orvex::tunnels {

boost::asio::awaitable<TunnelResult<SpawnedChild>> spawn_child(SpawnOptions options) {
    auto spawned = co_await process::spawn(std::move(options));
    if (!spawned) co_return std::unexpected(TunnelError::process(std::move(spawned.error())));
    co_return std::move(*spawned);
}

boost::asio::awaitable<TunnelResult<CommandOutput>> run_command(SpawnOptions options) {
    auto out = co_await process::run(std::move(options));
    if (!out) co_return std::unexpected(TunnelError::process(std::move(out.error())));
    co_return std::move(*out);
}

}  // namespace orvex::tunnels
