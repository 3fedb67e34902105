/*
 * Gives a tunnel error its text form: the kind picks a fixed prefix, and the message follows it.
 */
#include "core/tunnels/errors.hpp"

namespace orvex::tunnels {

std::string_view TunnelError::prefix(Kind kind) {
    switch (kind) {
        case Kind::Config: return "tunnel config error";
        case Kind::Api: return "tunnel API error";
        case Kind::Lease: return "lease error";
        case Kind::Connector: return "connector error";
        case Kind::Gateway: return "gateway error";
        case Kind::LocalApp: return "local app error";
        case Kind::Dns: return "dns error";
        case Kind::Process: return "process error";
        case Kind::WebSocket: return "websocket error";
    }
    // Reached only by a value cast from outside the enum; without it such a call would run off the
    // end.
    return "tunnel error";
}

std::string TunnelError::to_string() const {
    std::string out(prefix(kind_));
    out += ": ";
    out += message_;
    return out;
}

}  // namespace orvex::tunnels
