// Cost and provider of a language-model call, from the model name alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvex::tracing::utils {

// US dollars for the token counts, by the first price-table key the trimmed,
// lower-cased name contains; nothing for a model that is not priced.
std::optional<double> calculate_cost(std::string_view model_name, std::int64_t input_tokens,
                                     std::int64_t output_tokens);

// "openai", "anthropic", "google", "azure", "local" or "unknown".
std::string detect_provider(std::optional<std::string_view> model_name);

}  // namespace orvex::tracing::utils
