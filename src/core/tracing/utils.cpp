/*
 * Prices a model call and names its provider by looking for known substrings in the trimmed,
 * lower-cased model name. Both lookups scan a constant table from the top and stop at the first
 * match, so the order of the rows is part of the result. No state is kept between calls.
 */
#include "core/tracing/utils.hpp"

#include "core/base/text.hpp"

#include <array>

namespace orvex::tracing::utils {

namespace {

struct Price {
    std::string_view key;
    double input_per_1k;
    double output_per_1k;
};

// A key that contains another must stand before it: "gpt-4-turbo-preview" also contains "gpt-4"
// and would take that row's higher prices if the two were swapped.
constexpr std::array<Price, 6> prices{{
    {"gpt-4-turbo", 0.01, 0.03},
    {"gpt-4", 0.03, 0.06},
    {"gpt-3.5-turbo", 0.0005, 0.0015},
    {"claude-3-opus", 0.015, 0.075},
    {"claude-3-sonnet", 0.003, 0.015},
    {"claude-3-haiku", 0.00025, 0.00125},
}};

struct ProviderRule {
    std::array<std::string_view, 5> substrings;  // unused places empty
    std::string_view provider;
};

constexpr ProviderRule provider_rules[] = {
    {{"gpt-", "text-davinci", "text-curie", "text-babbage", "text-ada"}, "openai"},
    {{"claude", "anthropic"}, "anthropic"},
    {{"palm", "gemini", "bard"}, "google"},
    {{"azure"}, "azure"},
    {{"llama", "mistral", "mixtral", "local"}, "local"},
};

std::string normalise(std::string_view name) { return text::to_lower(text::trim(name)); }

}  // namespace

std::optional<double> calculate_cost(std::string_view model_name, std::int64_t input_tokens,
                                     std::int64_t output_tokens) {
    const std::string name = normalise(model_name);
    if (name.empty()) return std::nullopt;
    for (const auto& p : prices) {
        if (name.find(p.key) == std::string::npos) continue;
        // For "gpt-4", 1500 input and 500 output tokens give 1.5 * 0.03 + 0.5 * 0.06 = 0.075.
        return static_cast<double>(input_tokens) / 1000.0 * p.input_per_1k +
               static_cast<double>(output_tokens) / 1000.0 * p.output_per_1k;
    }
    return std::nullopt;
}

std::string detect_provider(std::optional<std::string_view> model_name) {
    if (!model_name) return "unknown";
    const std::string name = normalise(*model_name);
    if (name.empty()) return "unknown";
    // Unused places must be skipped because an empty string is found in every name: without the
    // test "llama-3" would stop at the second row and give "anthropic".
    for (const auto& rule : provider_rules)
        for (auto s : rule.substrings)
            if (!s.empty() && name.find(s) != std::string::npos) return std::string(rule.provider);
    return "unknown";
}

}  // namespace orvex::tracing::utils
