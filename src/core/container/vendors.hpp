// The OpenAI and Groq key variables of a task container, filled from their alias
// variables when they are not set.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orvex::container::vendors {

// The value of a canonical key variable (`OPENAI_API_KEY`, `GROQ_API_KEY`). When it is
// not set, the first of its aliases that is set (`dev_openai_api_key`, then
// `DEV_OPENAI_API_KEY`; likewise for Groq) fills it, and one line on standard output
// names the two variables (never any part of the key). Other names are only read.
std::optional<std::string> normalize_single(std::string_view name);

std::optional<std::string> get_openai_key();
std::optional<std::string> get_groq_key();

// Both canonical variables, filled as above; a key not found maps to nothing.
std::map<std::string, std::optional<std::string>> normalize_vendor_keys();

}  // namespace orvex::container::vendors
