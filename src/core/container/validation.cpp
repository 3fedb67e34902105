/*
 * Classifies container URLs by their parsed host and holds rollout inputs to size and count
 * limits. The URL checks parse the text, take the host through url_host and compare it with fixed
 * names or with patterns that environment variables can extend; text that does not parse, or has
 * no host, belongs to no class. validate_gepa_container_auth combines those classes with the
 * presence of a signing key. The limit checks stop at the first limit exceeded and return an
 * invalid-input error with the measured figure and the maximum; a value equal to its maximum
 * passes.
 */
#include "core/container/validation.hpp"

#include "core/base/env.hpp"
#include "core/base/text.hpp"
#include "core/base/url.hpp"
#include "core/urls.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace orvex::container::validation {
namespace {

// The host of a URL as the classes compare it: the parser's serialisation (domains
// already lower-case), lower-cased, an IPv6 address without its brackets; nothing for
// a URL without a host.
std::optional<std::string> url_host(const url::Url& u) {
    auto host = u.host();
    if (!host) return std::nullopt;
    std::string h = text::ascii_lower(*host);
    if (u.host_kind() == url::HostKind::Ipv6 && h.size() >= 2 && h.front() == '[' && h.back() == ']')
        h = h.substr(1, h.size() - 2);
    return h;
}

// The host of a configured base URL ("https://api.orvex.ai" gives "api.orvex.ai").
std::string host_of_base(std::string_view base) {
    auto u = url::Url::parse(base);
    // The empty result may go into a pattern list as it is, because host_matches_pattern lets an
    // empty pattern match nothing.
    if (!u) return {};
    return url_host(*u).value_or(std::string());
}

// Entries from the variable are appended, so setting it can widen the list but never remove a
// built-in entry.
std::vector<std::string> patterns_with(std::vector<std::string> builtin, std::string_view var) {
    if (auto value = env::get(var)) {
        for (auto& p : parse_host_list(*value)) builtin.push_back(std::move(p));
    }
    return builtin;
}

bool matches_any(std::string_view host, const std::vector<std::string>& patterns) {
    for (const auto& p : patterns)
        if (host_matches_pattern(host, p)) return true;
    return false;
}

CoreError limit_error(std::string message) { return CoreError::invalid_input(std::move(message)); }

}  // namespace

// Compares byte for byte, so both sides must already be lower-case, as url_host and
// parse_host_list deliver them.
bool host_matches_pattern(std::string_view host, std::string_view pattern) {
    if (pattern.empty()) return false;
    if (pattern.starts_with("*.")) {
        // The dot stays in the suffix so that only whole labels match: "*.example.com" accepts
        // "a.example.com" but neither "badexample.com" nor "example.com" itself.
        const std::string_view suffix = pattern.substr(1);  // ".name"
        return host.size() > suffix.size() && host.ends_with(suffix);
    }
    if (pattern.front() == '.') return host.ends_with(pattern);
    return host == pattern;
}

std::vector<std::string> parse_host_list(std::string_view value) {
    std::vector<std::string> out;
    for (const std::string_view entry : text::split_trimmed(value, ',')) out.push_back(text::to_lower(entry));
    return out;
}

std::vector<std::string> relay_host_patterns() {
    // The bare relay name is listed beside its "*." form because the wildcard does not cover the
    // bare name.
    return patterns_with({std::string(relay_host), "*." + std::string(relay_host), std::string(dev_infra_api_host),
                          std::string(infra_api_host), host_of_base(urls::default_dev_backend_url()),
                          host_of_base(urls::default_prod_backend_url()), "localhost", "127.0.0.1", "::1"},
                         trusted_hosts_var);
}

std::vector<std::string> managed_host_patterns() {
    return patterns_with({std::string(service_domain), "*." + std::string(service_domain)}, managed_hosts_var);
}

bool is_orvextunnel_url(std::string_view text) {
    auto u = url::Url::parse(text);
    if (!u) return false;
    if (!u->path().starts_with("/s/rt_")) return false;
    auto host = url_host(*u);
    if (!host) return false;
    return matches_any(*host, relay_host_patterns());
}

bool is_orvex_managed_ngrok_url(std::string_view text) {
    auto u = url::Url::parse(text);
    if (!u || u->scheme() != "https") return false;
    auto host = url_host(*u);
    if (!host) return false;
    // Suffixes are compared as plain text and no dot is added, so an entry needs its own leading
    // dot to match whole labels only.
    for (const auto suffix : managed_tunnel_suffixes)
        if (host->ends_with(suffix)) return true;
    return matches_any(*host, managed_host_patterns());
}

bool is_local_http_container_url(std::string_view text) {
    auto u = url::Url::parse(text::trim(text));
    if (!u || u->scheme() != "http") return false;
    auto host = url_host(*u);
    if (!host) return false;
    return *host == "localhost" || *host == "127.0.0.1" || *host == "0.0.0.0" || *host == host_gateway_name;
}

GepaAuth validate_gepa_container_auth(std::string_view url, bool has_signing_key) {
    if (is_local_http_container_url(url) || has_signing_key) return GepaAuth::Ok;
    return is_orvextunnel_url(url) ? GepaAuth::RelayNeedsKey : GepaAuth::RemoteNeedsKey;
}

// ---------------------------------------------------------------- input limits

namespace {

// The size an artifact counts for against a limit: the larger of its declared
// `size_bytes` and its measured content, so that neither a small declaration nor small
// content lets the other pass. A declared size is never negative (its reader refuses
// that); content that cannot be measured counts as larger than any maximum.
std::uint64_t counted_size(const data::artifacts::Artifact& artifact) {
    const std::uint64_t measured = artifact.content.size_bytes();
    if (!artifact.size_bytes) return measured;
    // Ten bytes of content declared as 500 count as 500; declared as 5, they count as 10.
    return std::max(measured, static_cast<std::uint64_t>(*artifact.size_bytes));
}

}  // namespace

Result<void> validate_artifact_size(const data::artifacts::Artifact& artifact, std::int64_t max_bytes) {
    const std::uint64_t size = counted_size(artifact);
    // The sign is tested before the cast, since -1 as an unsigned number would be the largest
    // maximum there is. A negative maximum therefore refuses even an empty artifact.
    const bool over = max_bytes < 0 || size > static_cast<std::uint64_t>(max_bytes);
    if (over) return std::unexpected(limit_error(fmt::format("Artifact size {} bytes exceeds maximum {} bytes", size, max_bytes)));
    return {};
}

Result<void> validate_artifacts_list(std::span<const data::artifacts::Artifact> artifacts) {
    if (artifacts.size() > max_artifacts)
        return std::unexpected(limit_error(fmt::format("Too many artifacts: {} > {}", artifacts.size(), max_artifacts)));
    std::uint64_t total = 0;
    for (const auto& a : artifacts) {
        const std::uint64_t size = counted_size(a);
        // The sum sticks at UINT64_MAX instead of wrapping. Otherwise 5 plus an artifact counted
        // as UINT64_MAX would come to 4 and pass the total limit.
        total = size > UINT64_MAX - total ? UINT64_MAX : total + size;
        if (a.content_type && a.content_type->size() > max_content_type_bytes)
            return std::unexpected(limit_error(
                fmt::format("Artifact content_type too long: {} > {}", a.content_type->size(), max_content_type_bytes)));
        if (!a.metadata.empty()) {
            // Metadata is measured as the JSON text it serialises to, so keys, quotes and
            // punctuation count. The limit applies to each artifact separately.
            json::Value meta = json::Value::object();
            for (const auto& [k, v] : a.metadata) meta[k] = v;
            const std::size_t len = json::dump(meta).size();
            if (len > max_metadata_bytes)
                return std::unexpected(
                    limit_error(fmt::format("Artifact metadata too large: {} > {}", len, max_metadata_bytes)));
        }
    }
    // Tested after the loop, so a content type or metadata error in any artifact is reported ahead
    // of an excessive total.
    if (total > max_artifacts_total_bytes)
        return std::unexpected(
            limit_error(fmt::format("Total artifacts size {} exceeds {} bytes", total, max_artifacts_total_bytes)));
    return {};
}

Result<void> validate_context_snapshot(const json::Value& snapshot) {
    // The whole snapshot is serialised to measure it; the limit is on bytes of JSON text, not on
    // the number of entries.
    const std::size_t len = json::dump(snapshot).size();
    if (len > max_context_snapshot_bytes)
        return std::unexpected(
            limit_error(fmt::format("Context snapshot size {} exceeds {} bytes", len, max_context_snapshot_bytes)));
    return {};
}

Result<void> validate_context_overrides(std::span<const data::context_override::ContextOverride> overrides) {
    if (overrides.size() > max_context_overrides)
        return std::unexpected(
            limit_error(fmt::format("Too many context overrides: {} > {}", overrides.size(), max_context_overrides)));
    // Both figures run across all overrides together, so many small overrides can exceed a limit
    // that none reaches alone.
    std::uint64_t total = 0;
    std::uint64_t files = 0;
    for (const auto& o : overrides) {
        // File contents, the script, and variable names with their values add up: a 100-byte file,
        // a 20-byte script and A=xyz make 124. File paths add no bytes, but each file counts
        // towards the file limit.
        for (const auto& [path, content] : o.file_artifacts) total += content.size();
        if (o.preflight_script) total += o.preflight_script->size();
        for (const auto& [name, value] : o.env_vars) total += name.size() + value.size();
        files += o.file_artifacts.size();
    }
    if (total > max_context_overrides_total_bytes)
        return std::unexpected(limit_error(
            fmt::format("Total context override size {} exceeds {} bytes", total, max_context_overrides_total_bytes)));
    if (files > max_override_file_artifacts)
        return std::unexpected(limit_error(
            fmt::format("Too many file artifacts across overrides: {} > {}", files, max_override_file_artifacts)));
    return {};
}

}  // namespace orvex::container::validation
