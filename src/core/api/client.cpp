/*
 * Builds the jobs API client from a key, a base URL and a time-out, each either given or resolved
 * from the environment. Whichever way a caller starts, control ends in with_timeout, which settles
 * the URL, creates the HTTP client and turns its failure into a core error. Nothing here sends a
 * request.
 */
#include "core/api/client.hpp"

#include "core/auth.hpp"
#include "core/base/env.hpp"
#include "core/urls.hpp"

#include <fmt/format.h>

namespace orvex::api::client {

Result<OrvexClient> OrvexClient::with_timeout(const std::string& api_key, const std::optional<std::string>& base_url,
                                              std::uint64_t timeout_secs) {
    // Only an absent URL selects the default; an empty string that was given is used as it is.
    std::string base = base_url ? *base_url : urls::backend_url_base();
    auto http = http::HttpClient::create(base, api_key, timeout_secs);
    if (!http)
        return std::unexpected(
            CoreError::internal(fmt::format("failed to create HTTP client: {}", http.error().to_string())));
    // The text is moved only here, after the HTTP client has been built from it.
    return OrvexClient{std::move(*http), std::move(base)};
}

Result<OrvexClient> OrvexClient::create(const std::string& api_key, const std::optional<std::string>& base_url) {
    return with_timeout(api_key, base_url, default_timeout_secs);
}

Result<OrvexClient> OrvexClient::from_env_with(const std::optional<std::string>& base_url,
                                               std::optional<std::uint64_t> timeout_secs) {
    auto key = auth::get_api_key();
    if (!key) return std::unexpected(CoreError::authentication("ORVEX_API_KEY environment variable not set"));
    // A blank value counts as absent, like every service URL of the environment.
    std::optional<std::string> base = base_url ? base_url : env::get_non_blank("ORVEX_BACKEND_URL");
    // With neither a given nor an environment URL, base stays empty and with_timeout resolves the
    // default.
    return with_timeout(*key, base, timeout_secs.value_or(default_timeout_secs));
}

Result<OrvexClient> OrvexClient::from_env() { return from_env_with(std::nullopt, std::nullopt); }

Result<OrvexClient> resolve_orvex_client(const std::optional<std::string>& api_key,
                                         const std::optional<std::string>& base_url) {
    // An empty key still counts as given, so the environment is not consulted for it.
    if (api_key) return OrvexClient::create(*api_key, base_url);
    return OrvexClient::from_env_with(base_url, std::nullopt);
}

}  // namespace orvex::api::client
