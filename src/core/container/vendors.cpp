/*
 * Resolves provider API keys from the process environment and repairs a missing one as it goes.
 * Both getters and the map builder go through normalize_single, which tries the canonical variable
 * first, then its row of aliases, and copies the alias value it finds back into the canonical
 * variable. A lookup can therefore change the environment and print a line.
 */
#include "core/container/vendors.hpp"

#include "core/base/diagnostics.hpp"
#include "core/base/env.hpp"

#include <array>

namespace orvex::container::vendors {
namespace {

struct VendorAliases {
    std::string_view canonical;
    std::array<std::string_view, 2> aliases;
};

constexpr VendorAliases kVendorAliases[] = {
    {"OPENAI_API_KEY", {"dev_openai_api_key", "DEV_OPENAI_API_KEY"}},
    {"GROQ_API_KEY", {"dev_groq_api_key", "DEV_GROQ_API_KEY"}},
};

}  // namespace

std::optional<std::string> normalize_single(std::string_view name) {
    // A variable set to an empty string counts as unset, so an alias may still fill it.
    if (auto value = env::get(name); value && !value->empty()) return value;
    const VendorAliases* vendor = nullptr;
    for (const auto& v : kVendorAliases)
        if (v.canonical == name) vendor = &v;
    if (!vendor) return std::nullopt;
    // Array order is precedence: with both Groq aliases set, dev_groq_api_key wins.
    for (std::string_view alias : vendor->aliases) {
        auto value = env::get(alias);
        if (!value || value->empty()) continue;
        // Once this is stored, a repeated call returns at the first lookup and prints nothing
        // more.
        env::set(name, *value);
        const std::string line = "[task:vendor] " + std::string(name) + " set from " + std::string(alias) + "\n";
        diag::write(diag::Stream::Out, line);
        return value;
    }
    return std::nullopt;
}

std::optional<std::string> get_openai_key() { return normalize_single("OPENAI_API_KEY"); }
std::optional<std::string> get_groq_key() { return normalize_single("GROQ_API_KEY"); }

std::map<std::string, std::optional<std::string>> normalize_vendor_keys() {
    std::map<std::string, std::optional<std::string>> out;
    out["OPENAI_API_KEY"] = get_openai_key();
    out["GROQ_API_KEY"] = get_groq_key();
    return out;
}

}  // namespace orvex::container::vendors
