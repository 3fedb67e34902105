// Whether a URL would call a public model provider directly.
#pragma once

#include <span>
#include <string_view>

namespace orvex::container::llm_guards {

// The public API hosts of OpenAI, Anthropic, Groq, Google's Generative Language API,
// Cohere, Together and Perplexity, in this order.
std::span<const std::string_view> direct_provider_hosts();

// True when `host` is `domain` or a subdomain of it ("x.api.openai.com" under
// "api.openai.com"; "evilapi.openai.com" is not). An empty domain names no host.
bool is_host_or_subdomain(std::string_view host, std::string_view domain);

// True when the URL's host is one of those hosts or a subdomain of one; false for any
// other host and for a text that is not a URL.
bool is_direct_provider_call(std::string_view url);

}  // namespace orvex::container::llm_guards
