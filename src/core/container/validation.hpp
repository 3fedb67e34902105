// Checks a task container makes before it trusts an input: the classes of a container
// URL (relay tunnel, managed tunnel, local plain HTTP) and whether a GEPA job aimed at
// one needs a container-token signing key; and fixed limits on artifacts, context
// snapshots and lists of context overrides.
#pragma once

#include "core/data/artifacts.hpp"
#include "core/data/context_override.hpp"
#include "core/errors.hpp"
#include "core/base/json.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::container::validation {

// ---------------------------------------------------------------- host names

// Deployment settings: the service's hosts, the tunnel domains and the container
// runtime's name for its host.
inline constexpr std::string_view relay_host = "relay.orvex.ai";
inline constexpr std::string_view dev_infra_api_host = "infra-api.dev.orvex.ai";
inline constexpr std::string_view infra_api_host = "infra-api.orvex.ai";
inline constexpr std::string_view dev_api_host = "api.dev.orvex.ai";
inline constexpr std::string_view api_host = "api.orvex.ai";
inline constexpr std::string_view service_domain = "orvex.ai";
inline constexpr std::string_view managed_tunnel_suffixes[] = {
    ".trycloudflare.com",  // quick tunnels
    ".cfargotunnel.com",   // named tunnels
    ".ngrok-free.app",
    ".ngrok-free.dev",
};
inline constexpr std::string_view host_gateway_name = "host.docker.internal";

// Extra host patterns, comma-separated, read at every call.
inline constexpr std::string_view trusted_hosts_var = "ORVEX_TUNNEL_TRUSTED_HOSTS";
inline constexpr std::string_view managed_hosts_var = "ORVEX_MANAGED_TUNNEL_HOSTS";

// A host against a pattern, byte for byte: "" matches nothing; "*.name" the subdomains
// of name (never name itself); ".name" any host ending so (".name" itself included);
// anything else only the identical host.
bool host_matches_pattern(std::string_view host, std::string_view pattern);

// The patterns a variable's value adds: trimmed, split at ",", each entry trimmed and
// lower-cased, empty entries dropped; nothing for a blank value.
std::vector<std::string> parse_host_list(std::string_view value);

// The relay's patterns (built-in ones, then ORVEX_TUNNEL_TRUSTED_HOSTS).
std::vector<std::string> relay_host_patterns();
// The managed-host patterns (built-in ones, then ORVEX_MANAGED_TUNNEL_HOSTS).
std::vector<std::string> managed_host_patterns();

// ---------------------------------------------------------------- URL classes

// A relay-tunnel URL: any scheme, path beginning "/s/rt_", host among the relay's.
bool is_orvextunnel_url(std::string_view url);
// An https URL on a managed tunnel domain or a managed host.
bool is_orvex_managed_ngrok_url(std::string_view url);
// A plain-http URL on localhost, 127.0.0.1, 0.0.0.0 or the host gateway (blanks around
// the text ignored).
bool is_local_http_container_url(std::string_view url);

// Whether a GEPA job aimed at `url` lacks a container-token signing key it needs.
enum class GepaAuth : std::uint8_t {
    Ok = 0,                 // a local plain-http URL, or a key at hand
    RelayNeedsKey = 1,      // a relay-tunnel URL and no key
    RemoteNeedsKey = 2,     // any other URL (or text) and no key
};
GepaAuth validate_gepa_container_auth(std::string_view url, bool has_signing_key);

// ---------------------------------------------------------------- input limits

inline constexpr std::uint64_t max_artifacts = 10;
inline constexpr std::uint64_t max_content_type_bytes = 128;
inline constexpr std::uint64_t max_metadata_bytes = 16384;
inline constexpr std::uint64_t max_artifacts_total_bytes = 262144;
inline constexpr std::uint64_t max_context_snapshot_bytes = 1048576;
inline constexpr std::uint64_t max_context_overrides = 20;
inline constexpr std::uint64_t max_context_overrides_total_bytes = 1048576;
inline constexpr std::uint64_t max_override_file_artifacts = 50;

// The larger of the declared size and the content's size, against `max_bytes`; a list
// counts each artifact so too.
Result<void> validate_artifact_size(const data::artifacts::Artifact& artifact, std::int64_t max_bytes);
Result<void> validate_artifacts_list(std::span<const data::artifacts::Artifact> artifacts);
Result<void> validate_context_snapshot(const json::Value& snapshot);
Result<void> validate_context_overrides(std::span<const data::context_override::ContextOverride> overrides);

}  // namespace orvex::container::validation
