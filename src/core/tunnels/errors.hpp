// The one error value of all tunnel code: nine kinds, each carrying one message text.
//
// Tunnel operations return their result or a TunnelError; nothing in the tunnel code
// throws. The error reaches Python only at the module boundary, where it becomes an
// exception of the host package's `orvex_ai.core.tunnels.errors`.
#pragma once

#include "core/errors.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace orvex::tunnels {

class TunnelError {
public:
    // Declaration order is part of the contract (the Python mapping and the text
    // prefixes follow it).
    enum class Kind : std::uint8_t { Config, Api, Lease, Connector, Gateway, LocalApp, Dns, Process, WebSocket };

    TunnelError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    static TunnelError config(std::string m) { return {Kind::Config, std::move(m)}; }
    static TunnelError api(std::string m) { return {Kind::Api, std::move(m)}; }
    static TunnelError lease(std::string m) { return {Kind::Lease, std::move(m)}; }
    static TunnelError connector(std::string m) { return {Kind::Connector, std::move(m)}; }
    static TunnelError gateway(std::string m) { return {Kind::Gateway, std::move(m)}; }
    static TunnelError local_app(std::string m) { return {Kind::LocalApp, std::move(m)}; }
    static TunnelError dns(std::string m) { return {Kind::Dns, std::move(m)}; }
    static TunnelError process(std::string m) { return {Kind::Process, std::move(m)}; }
    static TunnelError websocket(std::string m) { return {Kind::WebSocket, std::move(m)}; }

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    // A failure for memory that could not be had (MemoryError in Python, with the text).
    bool out_of_memory() const { return out_of_memory_; }
    // This error (its text quoting `cause`) failed for memory that could not be had when
    // the transport failure it reports did.
    TunnelError caused_by(const TransportError& cause) && {
        out_of_memory_ = out_of_memory_ || cause.out_of_memory;
        return std::move(*this);
    }

    // The fixed prefix of a kind: "tunnel config error", "tunnel API error", "lease
    // error", "connector error", "gateway error", "local app error", "dns error",
    // "process error", "websocket error".
    static std::string_view prefix(Kind kind);

    // The prefix, ": " and the message, nothing escaped ("lease error: " for an empty
    // message).
    std::string to_string() const;

    friend bool operator==(const TunnelError&, const TunnelError&) = default;

private:
    Kind kind_;
    std::string message_;
    bool out_of_memory_ = false;
};

template <class T>
using TunnelResult = std::expected<T, TunnelError>;

}  // namespace orvex::tunnels
