// Local TCP ports: whether one is free, the next free one, freeing one by ending the
// processes that listen on it, and acquiring one under a conflict behaviour.
#pragma once

#include "core/polling.hpp"
#include "core/tunnels/errors.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::tunnels::ports {

// True when a TCP listener can be bound on host:port (SO_REUSEADDR, backlog 128) and is
// closed again at once. "0.0.0.0" means both "0.0.0.0" and "127.0.0.1"; a host that is
// no IP address is looked up through the system resolver, each address tried in turn.
bool is_port_available(std::uint16_t port, std::string_view host);

// The first free one of start_port, start_port + 1, ... (held at 65535), max_attempts
// tries; TunnelError::Config "no available port found starting from {}".
TunnelResult<std::uint16_t> find_available_port(std::uint16_t start_port, std::string_view host,
                                                std::uint16_t max_attempts);

// The ids of the processes that listen on the local TCP port, as lsof lists them
// (`lsof -nP -iTCP:{port} -sTCP:LISTEN -t`); TunnelError::Process "lsof failed: {}"
// when lsof cannot be run.
boost::asio::awaitable<TunnelResult<std::vector<std::uint32_t>>> listening_pids(std::uint16_t port);

// Frees a busy port: every process that listens on it, except this process and those
// of other users, gets SIGTERM, then, after a pause of 500 ms (shorter only when every
// one has ended), SIGKILL if it still runs. Each is held by a process descriptor from
// right after the listing, so a process that took the id of an ended one is never
// signalled. A client connected to the port is never touched. False (and nothing run)
// when the port is free on "0.0.0.0", or when no process qualified; true when some were
// signalled.
boost::asio::awaitable<TunnelResult<bool>> kill_port(std::uint16_t port,
                                                     polling::PollTiming timing = polling::PollTiming::real());

enum class ConflictBehavior : std::uint8_t { Fail, Evict, FindNew };

// "fail", "evict", "find_new", exactly.
std::optional<ConflictBehavior> parse_conflict_behavior(std::string_view text);

// The port itself when free; else by the behaviour: Fail, TunnelError::Config "port {}
// is already in use"; Evict, kill_port and (when it signalled something) a 500 ms pause
// and one more test, else TunnelError::Process "failed to evict process on port {}";
// FindNew, the search of find_available_port from the port itself.
boost::asio::awaitable<TunnelResult<std::uint16_t>> acquire_port(
    std::uint16_t port, ConflictBehavior behavior, std::string host, std::uint16_t max_search,
    polling::PollTiming timing = polling::PollTiming::real());

}  // namespace orvex::tunnels::ports
