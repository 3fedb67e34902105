// Tunnel errors at the Python boundary: the exception classes of the host package's
// `orvex_ai.core.tunnels.errors`, looked up by name on every error, with ValueError and
// the error's display text when the module, a class or a constructor fails.
#include "python/bridge/tunnel_errors.hpp"

#include "python/bridge/frame.hpp"
#include "python/bridge/pending.hpp"

namespace orvex::py {
namespace {

constexpr const char* kTunnelErrorsModule = "orvex_ai.core.tunnels.errors";

const char* tunnel_class_name(tunnels::TunnelError::Kind kind) {
    using K = tunnels::TunnelError::Kind;
    switch (kind) {
        case K::Config: return "TunnelConfigurationError";
        case K::Api: return "TunnelAPIError";
        case K::Lease: return "LeaseError";
        case K::Connector: return "ConnectorError";
        case K::Gateway: return "GatewayError";
        case K::LocalApp: return "LocalAppError";
        case K::Dns:
        case K::Process:
        case K::WebSocket: return "TunnelError";
    }
    return "TunnelError";
}

}  // namespace

ref map_tunnel_err(const tunnels::TunnelError& error) {
    // Memory that could not be had is a MemoryError whatever the kind, with the text.
    if (error.out_of_memory()) return memory_error_object(error.to_string());
    try {
        ref module = import(kTunnelErrorsModule);
        ref cls = attr(module.get(), tunnel_class_name(error.kind()));
        const std::string& m = error.message();
        ref message = ref::checked(new_exception_text(m));
        return call(cls.get(), message);
    } catch (const error_already_set&) {
        // The failure is discarded (neither chained nor reported), unless it must reach
        // the caller: then it is the call's error (pending.hpp).
        if (!skip_failure()) return Pending::take().release_value();
    }
    return value_error_object(error.to_string());
}

void raise_tunnel_error(const tunnels::TunnelError& error) {
    ref exc = map_tunnel_err(error);
    set_exception_object(exc.get());
    throw error_already_set{};
}

}  // namespace orvex::py

