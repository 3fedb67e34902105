/*
 * Tells whether a text is a URL whose host falls under a fixed list of model providers, using a
 * host comparison that the API key lookup shares.
 */
#include "core/container/llm_guards.hpp"

#include "core/base/text.hpp"
#include "core/base/url.hpp"

namespace orvex::container::llm_guards {
namespace {

constexpr std::string_view kDirectProviderHosts[] = {
    "api.openai.com",   "api.anthropic.com", "api.groq.com",      "generativelanguage.googleapis.com",
    "api.cohere.com",   "api.together.xyz",  "api.perplexity.ai",
};

}  // namespace

std::span<const std::string_view> direct_provider_hosts() { return kDirectProviderHosts; }

bool is_host_or_subdomain(std::string_view host, std::string_view domain) {
    if (domain.empty() || !host.ends_with(domain)) return false;
    // Equal sizes are tested first, as the index would otherwise wrap below zero. For
    // "x.api.openai.com" (16 characters) and "api.openai.com" (14), index 1 holds the dot.
    return host.size() == domain.size() || host[host.size() - domain.size() - 1] == '.';
}

bool is_direct_provider_call(std::string_view text) {
    const std::string_view trimmed = text::trim(text);
    if (trimmed.empty()) return false;
    const auto u = url::Url::parse(trimmed);
    if (!u || !u->host()) return false;
    const std::string_view host = *u->host();
    for (std::string_view provider : kDirectProviderHosts)
        if (is_host_or_subdomain(host, provider)) return true;
    return false;
}

}  // namespace orvex::container::llm_guards
