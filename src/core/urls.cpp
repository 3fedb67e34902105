/*
 * Picks the service's base URLs from environment variables, then builds or cleans up URLs. A base
 * comes from a list of variable names walked in order of priority, with a default at the end; for
 * the backend, an override variable and then the environment name decide which list is walked.
 * That text is not parsed: the suffix builders just cut trailing slashes and append, while the
 * container and normalising functions parse and return bad text as a CoreError.
 */
#include "core/urls.hpp"

#include "core/endpoints.hpp"
#include "core/base/env.hpp"
#include "core/base/text.hpp"

#include <fmt/format.h>

#include <initializer_list>

#ifndef ORVEX_DEFAULT_PROD_BACKEND_URL
// A build may define these macros itself. Each must be a string literal, because the default
// functions return unowned views of it.
#define ORVEX_DEFAULT_PROD_BACKEND_URL "https://api.orvex.ai"
#endif
#ifndef ORVEX_DEFAULT_DEV_BACKEND_URL
#define ORVEX_DEFAULT_DEV_BACKEND_URL "https://api.dev.orvex.ai"
#endif
#ifndef ORVEX_DEFAULT_FRONTEND_URL
#define ORVEX_DEFAULT_FRONTEND_URL "https://www.orvex.ai"
#endif

namespace orvex::urls {
namespace {

// The first variable that is set, valid UTF-8 and not blank, else the default.
std::string chain(std::initializer_list<std::string_view> names, std::string_view fallback) {
    for (auto name : names)
        if (auto v = env::get_non_blank(name)) return std::move(*v);
    return std::string(fallback);
}

// Cuts every leading and trailing copy of the character without asking for pairs, so a lone
// opening quote goes too.
std::string_view trim_matches(std::string_view s, char c) {
    while (!s.empty() && s.front() == c) s.remove_prefix(1);
    while (!s.empty() && s.back() == c) s.remove_suffix(1);
    return s;
}

// The suffix must bring its own leading slash, since none is added; an empty one leaves just the
// trimmed base.
std::string with_suffix(std::string_view base, std::string_view suffix) {
    std::string out(url::trim_trailing_slashes(base));
    out += suffix;
    return out;
}

// Serves the override keywords: unlike the development list in backend_url_base, it leaves out
// general names such as ORVEX_BACKEND_URL and ends at the remote dev default, not at localhost.
std::string dev_keyword_chain() {
    return chain({"DEV_ORVEX_BACKEND_URL", "DEV_BACKEND_URL"}, default_dev_backend_url());
}
std::string prod_keyword_chain() {
    return chain({"PROD_ORVEX_BACKEND_URL", "PROD_BACKEND_URL"}, default_prod_backend_url());
}

// The override variable's choice, when it makes one.
std::optional<std::string> from_override() {
    auto raw = env::get("ORVEX_BACKEND_URL_OVERRIDE");
    if (!raw) return std::nullopt;
    // Blanks go first, since they would shield the quotes; a value stored with its quotes, such as
    // "dev", still gives the keyword.
    std::string_view cleaned = trim_matches(trim_matches(text::trim(*raw), '"'), '\'');
    if (cleaned.empty()) return std::nullopt;
    std::string lower = text::to_lower(cleaned);
    if (lower == "dev" || lower == "development" || lower == "staging" || lower == "railway")
        return dev_keyword_chain();
    if (lower == "prod" || lower == "production" || lower == "main") return prod_keyword_chain();
    if (lower == "local" || lower == "localhost") return chain({"LOCAL_BACKEND_URL"}, local_default_backend_url);
    // A URL is returned in its own case, as the lowercased copy serves the keywords alone. Other
    // words leave the choice to the environment name.
    std::string_view inner = text::trim(cleaned);
    if (inner.starts_with("http://") || inner.starts_with("https://")) return std::string(cleaned);
    return std::nullopt;
}

std::string environment_name() {
    // The value is lowercased but not trimmed: "PROD" counts as production, while "prod " does not
    // and takes the development list.
    for (auto name : {"ENVIRONMENT", "APP_ENVIRONMENT", "RAILWAY_ENVIRONMENT", "RAILWAY_ENVIRONMENT_NAME", "ENV"})
        if (auto v = env::get(name)) return text::to_lower(*v);
    return "dev";
}

Result<url::Url> parse(std::string_view text) {
    auto u = url::Url::parse(text);
    if (!u) return std::unexpected(CoreError::url_parse(std::string(u.error().message())));
    return std::move(*u);
}

}  // namespace

std::string_view default_prod_backend_url() { return ORVEX_DEFAULT_PROD_BACKEND_URL; }
std::string_view default_dev_backend_url() { return ORVEX_DEFAULT_DEV_BACKEND_URL; }
std::string_view default_frontend_url() { return ORVEX_DEFAULT_FRONTEND_URL; }

std::string env_or_default(std::string_view name, std::string_view fallback) {
    return chain({name}, fallback);
}

std::string backend_url_base() {
    // The override and the environment name are read under one hold of the lock, so
    // the answer reflects one state of the environment.
    std::lock_guard g(env::lock());
    if (auto chosen = from_override()) return std::move(*chosen);
    std::string name = environment_name();
    if (name == "production" || name == "prod" || name == "main")
        return chain({"PROD_ORVEX_BACKEND_URL", "ORVEX_BACKEND_URL", "ORVEX_API_URL", "PROD_BACKEND_URL", "BACKEND_URL"},
                     default_prod_backend_url());
    // Any name but the three above lands here, the fallback "dev" included. The guard still holds
    // while chain runs, so these reads see the same environment.
    return chain({"DEV_ORVEX_BACKEND_URL", "ORVEX_BACKEND_URL", "ORVEX_API_URL", "DEV_BACKEND_URL", "BACKEND_URL"},
                 local_default_backend_url);
}

std::string frontend_url_base() { return chain({"ORVEX_FRONTEND_URL"}, default_frontend_url()); }

std::string backend_url_api() { return with_suffix(backend_url_base(), endpoints::api_prefix); }
std::string backend_url_orvex_research_base() { return with_suffix(backend_url_base(), endpoints::research); }
std::string backend_url_orvex_research_openai() {
    return with_suffix(backend_url_orvex_research_base(), endpoints::research_openai);
}
std::string backend_url_orvex_research_anthropic() { return with_suffix(backend_url_orvex_research_base(), ""); }

std::string backend_me_url(std::string_view base) { return with_suffix(base, endpoints::me); }
std::string backend_health_url(std::string_view base) { return with_suffix(base, endpoints::health); }
std::string backend_demo_keys_url(std::string_view base) { return with_suffix(base, endpoints::demo_keys); }

std::string join_url(std::string_view base, std::string_view path) {
    std::string out(url::trim_trailing_slashes(base));
    if (path.empty()) return out;
    if (!path.starts_with('/')) out += '/';
    out += path;
    return out;
}

std::string local_backend_url(std::string_view host, std::uint16_t port) {
    // An IPv6 address must be bracketed to be a URL's host ("http://[::1]:8000").
    if (host.find(':') != std::string_view::npos && !host.starts_with('['))
        return fmt::format("http://[{}]:{}", host, port);
    return fmt::format("http://{}:{}", host, port);
}

Result<url::Url> make_container_url(std::string_view host, std::uint16_t port) {
    return parse(local_backend_url(host, port));
}

// The result is a view into the text, which must outlive it. "/api/v1/" shrinks to "/api/v1",
// "/api" and then "", but "/v1/api" stops at "/v1", because the version is tested first and just
// once.
std::string_view strip_api_suffixes(std::string_view text) {
    std::string_view path = url::trim_trailing_slashes(text);
    if (path.ends_with("/v1")) {
        path.remove_suffix(3);
        path = url::trim_trailing_slashes(path);
    }
    if (path.ends_with("/api")) {
        path.remove_suffix(4);
        path = url::trim_trailing_slashes(path);
    }
    return path;
}

Result<url::Url> normalize_backend_base(std::string_view text) {
    auto u = parse(text);
    if (!u) return u;
    // The path is copied because the stripped view points into it while set_path rewrites the URL.
    std::string full = u->path();
    if (auto set = u->set_path(strip_api_suffixes(full)); !set)
        return std::unexpected(CoreError::url_parse(std::string(set.error().message())));
    u->clear_query();
    u->clear_fragment();
    return u;
}

Result<url::Url> normalize_inference_base(std::string_view text) {
    auto u = parse(text);
    if (!u) return u;
    std::string full = u->path();
    std::string_view path = url::trim_trailing_slashes(full);
    // The longest suffix comes first: with "/completions" ahead of it, "/v1/chat/completions"
    // would end as "/v1/chat" instead of "/v1".
    for (std::string_view suffix : {"/chat/completions", "/completions", "/chat"}) {
        if (path.ends_with(suffix)) {
            path.remove_suffix(suffix.size());
            path = url::trim_trailing_slashes(path);
            break;
        }
    }
    if (auto set = u->set_path(path); !set)
        return std::unexpected(CoreError::url_parse(std::string(set.error().message())));
    u->clear_fragment();
    return u;
}

Result<url::Url> validate_container_url(std::string_view text) {
    auto u = parse(text);
    if (!u) return u;
    // Beyond parsing, only the scheme is checked here; host, port and path pass as they are.
    if (u->scheme() != "http" && u->scheme() != "https")
        return std::unexpected(CoreError::invalid_input(fmt::format("unsupported scheme: {}", u->scheme())));
    return u;
}

}  // namespace orvex::urls
