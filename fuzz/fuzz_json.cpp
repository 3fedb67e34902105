// The JSON reader and writer: any text either fails to read with a message, or reads
// to a value that the writer's compact and pretty texts give back exactly (same types,
// same numbers bit for bit, same keys), and writing that value again gives the same
// text. Reading with duplicate tracking gives the same value as reading without.
#include "core/json.hpp"
#include "fuzz_check.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using orvex::json::Value;
using nlohmann::detail::value_t;

// Equal in type and value; floats compared bit for bit (-0.0 is not 0.0), so 1 and 1.0
// differ, as they do in text. Integers compare by value whether signed or unsigned:
// "-0" reads as a signed zero, which is written "0" and reads back unsigned.
bool same(const Value& a, const Value& b) {
    if (a.is_number_integer() && b.is_number_integer()) return a == b;
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case value_t::object: {
            if (a.size() != b.size()) return false;
            auto i = a.begin(), j = b.begin();
            for (; i != a.end(); ++i, ++j)
                if (i.key() != j.key() || !same(i.value(), j.value())) return false;
            return true;
        }
        case value_t::array: {
            if (a.size() != b.size()) return false;
            for (std::size_t k = 0; k < a.size(); ++k)
                if (!same(a[k], b[k])) return false;
            return true;
        }
        case value_t::number_float:
            return std::bit_cast<std::uint64_t>(a.get<double>()) == std::bit_cast<std::uint64_t>(b.get<double>());
        default: return a == b;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto read = orvex::json::parse(text);
    auto tracked = orvex::json::parse_tracking_duplicates(text);
    FUZZ_CHECK(read.has_value() == tracked.has_value());
    if (!read) {
        FUZZ_CHECK(!read.error().message.empty());
        FUZZ_CHECK(read.error().message == tracked.error().message, read.error().message + " / " + tracked.error().message);
        return 0;
    }
    FUZZ_CHECK(same(*read, tracked->value));
    FUZZ_CHECK(tracked->duplicate_keys.empty() || tracked->duplicate_keys.front().depth >= 1);

    const std::string compact = orvex::json::dump(*read);
    auto again = orvex::json::parse(compact);
    FUZZ_CHECK(again.has_value(), compact);
    FUZZ_CHECK(same(*read, *again), compact);
    FUZZ_CHECK(orvex::json::dump(*again) == compact, compact);

    const std::string pretty = orvex::json::dump_pretty(*read);
    auto from_pretty = orvex::json::parse(pretty);
    FUZZ_CHECK(from_pretty.has_value(), pretty);
    FUZZ_CHECK(same(*read, *from_pretty), pretty);

    // The insertion-ordered value writes the same text when its keys are sorted.
    const orvex::json::Ordered ordered = *read;
    FUZZ_CHECK(orvex::json::dump(ordered) == compact);
    return 0;
}
