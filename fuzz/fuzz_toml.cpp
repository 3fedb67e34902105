// TOML configurations. A document either fails with a configuration error whose text
// starts with one of the fixed forms, or gives a JSON object that nests no deeper than
// the configuration bound, holds only finite numbers and valid UTF-8 text, and comes
// back unchanged through the JSON writer and reader.
#include "core/base/json.hpp"
#include "core/orchestration/prompt_learning.hpp"
#include "core/base/text.hpp"
#include "fuzz_check.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using orvex::json::Value;

// The deepest nesting of the value (the top object's members are at depth 1), walked
// without recursion; also checks its leaves.
std::size_t depth_and_leaves(const Value& root) {
    std::size_t deepest = 0;
    std::vector<std::pair<const Value*, std::size_t>> todo{{&root, 0}};
    while (!todo.empty()) {
        auto [v, d] = todo.back();
        todo.pop_back();
        deepest = std::max(deepest, d);
        if (v->is_structured()) {
            for (const auto& child : *v) todo.push_back({&child, d + 1});
            if (v->is_object())
                for (auto it = v->begin(); it != v->end(); ++it) FUZZ_CHECK(orvex::text::is_valid_utf8(it.key()));
        } else if (v->is_number_float()) {
            FUZZ_CHECK(std::isfinite(v->get<double>()));
        } else if (v->is_string()) {
            FUZZ_CHECK(orvex::text::is_valid_utf8(v->get_ref<const std::string&>()));
        }
    }
    return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto doc = orvex::orchestration::parse_toml(text);
    if (!doc) {
        FUZZ_CHECK(doc.error().kind() == orvex::CoreError::Kind::Config);
        const std::string& m = doc.error().message();
        FUZZ_CHECK(m.starts_with("failed to parse TOML: ") || m == "invalid float value", m);
        return 0;
    }
    FUZZ_CHECK(doc->is_object());
    FUZZ_CHECK(depth_and_leaves(*doc) <= orvex::orchestration::kMaxNesting);
    const std::string written = orvex::json::dump(*doc);
    auto back = orvex::json::parse(written);
    FUZZ_CHECK(back.has_value(), written);
    FUZZ_CHECK(orvex::json::dump(*back) == written, written);
    return 0;
}
