// The messages of the relay protocol: one JSON object per WebSocket text frame.
//
// `AgentOutbound` is what the agent writes (the attach request and the pieces of each
// relayed answer), `RelayInbound` what it reads (the attach acknowledgement, the pieces
// of each relayed request, cancellations). Every message names its kind in "type".
#pragma once

#include "core/base/json.hpp"
#include "core/tunnels/types.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace orvex::tunnels::orvex_tunnel {

// Header fields as (name, value) pairs, in order; a name may come more than once.
using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// The largest body piece the agent announces, and the largest it sends.
inline constexpr std::size_t max_body_chunk_bytes = 65536;

// ---------------------------------------------------------------- agent to relay

struct Attach {
    std::string agent_id;
    json::Tree leases;        // an array
    json::Tree capabilities;  // an object
};
struct RespHeaders {
    std::string lease_id;
    std::string rid;
    std::uint16_t status = 0;
    HeaderPairs headers;
};
struct RespBody {
    std::string lease_id;
    std::string rid;
    std::string chunk_b64;
    bool eof = false;
};
struct RespEnd {
    std::string lease_id;
    std::string rid;
};
struct RespError {
    std::string lease_id;
    std::string rid;
    std::string code;
    std::string message;
};
using AgentOutbound = std::variant<Attach, RespHeaders, RespBody, RespEnd, RespError>;

// The compact JSON text of a message: "type" first, then the fields in declaration
// order; the JSON values inside ATTACH with their keys sorted.
std::string write_message(const AgentOutbound& message);

// The ATTACH of an agent with this configuration: one lease with its local target, and
// the capabilities (65536-byte chunks, `max_inflight`, streaming, cancellation).
Attach attach_message(const types::OrvexTunnelConfig& config, std::string agent_id);

// ---------------------------------------------------------------- relay to agent

struct AttachAck {
    std::optional<std::string> agent_id;
    friend bool operator==(const AttachAck&, const AttachAck&) = default;
};
struct ReqHeaders {
    std::string lease_id;
    std::string rid;
    std::optional<std::string> method;
    std::optional<std::string> path;
    std::optional<std::string> query;
    std::optional<HeaderPairs> headers;
    std::optional<std::uint64_t> deadline_ms;
    friend bool operator==(const ReqHeaders&, const ReqHeaders&) = default;
};
struct ReqBody {
    std::string rid;
    std::optional<std::string> chunk_b64;
    friend bool operator==(const ReqBody&, const ReqBody&) = default;
};
struct ReqEnd {
    std::string rid;
    friend bool operator==(const ReqEnd&, const ReqEnd&) = default;
};
struct Cancel {
    std::string rid;
    friend bool operator==(const Cancel&, const Cancel&) = default;
};
using RelayInbound = std::variant<AttachAck, ReqHeaders, ReqBody, ReqEnd, Cancel>;

// Reads the text of one frame: exactly one JSON object (or the positional array form,
// "type" first), nested at most 127 levels. The error is the reader's message; the
// ones about the text itself and its "type" end in " at line {} column {}".
std::expected<RelayInbound, std::string> read_message(std::string_view text);

}  // namespace orvex::tunnels::orvex_tunnel
