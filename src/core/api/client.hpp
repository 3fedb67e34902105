// The client of the service's jobs API: one service HTTP client (bearer key, identity
// headers, its own connection pool, a request time-out) and the base URL text it was
// built with. The offline-jobs client (jobs.hpp) is a view made over it for each
// operation.
#pragma once

#include "core/errors.hpp"
#include "core/http.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace orvex::api::client {

inline constexpr std::uint64_t default_timeout_secs = 120;

struct OrvexClient {
    http::HttpClient http;
    // As passed in or as resolved, before the HTTP client trims its trailing "/".
    std::string base_url;

    // The base URL is `base_url` taken over unchecked, else urls::backend_url_base();
    // a request time-out of 120 seconds. Internal "failed to create HTTP client: {}"
    // with the HTTP client's error text when it cannot be built.
    static Result<OrvexClient> create(const std::string& api_key, const std::optional<std::string>& base_url);
    // The same with the request time-out in whole seconds.
    static Result<OrvexClient> with_timeout(const std::string& api_key, const std::optional<std::string>& base_url,
                                            std::uint64_t timeout_secs);
    // The key of auth::get_api_key() (Authentication "ORVEX_API_KEY environment
    // variable not set" without one) and the base URL of ORVEX_BACKEND_URL when it is
    // set and not blank (else the resolved default); 120 seconds.
    static Result<OrvexClient> from_env();
    // from_env with the caller's base URL and time-out where they are given.
    static Result<OrvexClient> from_env_with(const std::optional<std::string>& base_url,
                                             std::optional<std::uint64_t> timeout_secs);
};

// The client of an optional key and base URL: with a key, create(key, base_url);
// without one, the key of the environment or the stored credentials and the given base
// URL (or the environment's). Always 120 seconds.
Result<OrvexClient> resolve_orvex_client(const std::optional<std::string>& api_key,
                                         const std::optional<std::string>& base_url);

}  // namespace orvex::api::client
