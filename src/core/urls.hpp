// The service's base URLs chosen from the environment, and the builders and
// normalisers of service and container URLs. Nothing is cached: every call reads
// the environment anew.
#pragma once

#include "core/errors.hpp"
#include "core/base/url.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace orvex::urls {

// Build-time defaults of the service's addresses.
std::string_view default_prod_backend_url();
std::string_view default_dev_backend_url();
std::string_view default_frontend_url();
inline constexpr std::string_view local_default_backend_url = "http://localhost:8000";

// The variable's value exactly as stored when it is set, valid UTF-8 and not blank;
// otherwise the default.
std::string env_or_default(std::string_view name, std::string_view fallback);

// The service's base URL: the override variable (keyword or http(s) URL), else the
// chain of the environment name (production or development).
std::string backend_url_base();
std::string frontend_url_base();

std::string backend_url_api();                       // base + "/api"
std::string backend_url_orvex_research_base();       // base + "/api/orvex-research"
std::string backend_url_orvex_research_openai();     // research base + "/v1"
std::string backend_url_orvex_research_anthropic();  // research base

std::string backend_me_url(std::string_view base);          // + "/api/v1/me"
std::string backend_health_url(std::string_view base);      // + "/health"
std::string backend_demo_keys_url(std::string_view base);   // + "/api/demo/keys"

// Base without trailing "/" joined with the path by one "/".
std::string join_url(std::string_view base, std::string_view path);

// "http://{host}:{port}"; an IPv6 host (one holding ":") is written in brackets.
std::string local_backend_url(std::string_view host, std::uint16_t port);
// local_backend_url, parsed.
Result<url::Url> make_container_url(std::string_view host, std::uint16_t port);

// The text without trailing "/", then without a final "/v1", then without a final
// "/api" (trailing "/" removed again after each): the one rule for taking a service
// base back to its root, applied to a URL's path or to a whole base text.
std::string_view strip_api_suffixes(std::string_view text);

// The URL without trailing "/", "/v1" and then "/api" in its path, query and fragment.
Result<url::Url> normalize_backend_base(std::string_view text);
// The URL without a trailing "/chat/completions", "/completions" or "/chat" and
// without its fragment (the query stays).
Result<url::Url> normalize_inference_base(std::string_view text);
// The URL when its scheme is http or https; InvalidInput "unsupported scheme: {}" else.
Result<url::Url> validate_container_url(std::string_view text);

}  // namespace orvex::urls
