// The task-container records: a JSON text that reads as one of them (health, info,
// task info and its list, rollout request, metrics, response) is written as a JSON value,
// as compact text in declaration order and as an ordered value, and every written form
// reads back as the same record (compared through the sorted JSON value, since the
// records' maps are unordered). A read that fails gives a message; nothing crashes.
#include "core/container/types.hpp"
#include "core/json.hpp"
#include "core/record.hpp"
#include "fuzz_check.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace json = orvex::json;
namespace record = orvex::record;
namespace types = orvex::container::types;

template <class T>
void round_trip(const json::Value& v) {
    auto first = record::read<T>(v);
    if (!first) {
        FUZZ_CHECK(!first.error().message.empty());
        return;
    }
    const json::Value sorted = record::to_value(*first);
    const std::string text = json::dump(sorted);

    auto from_sorted = record::read<T>(sorted);
    FUZZ_CHECK(from_sorted.has_value(), text + "\n" + from_sorted.error().message);
    FUZZ_CHECK(record::to_value(*from_sorted) == sorted, text);

    const std::string direct = record::to_json_text(*first);
    auto parsed = json::parse(direct);
    FUZZ_CHECK(parsed.has_value(), direct);
    auto from_text = record::read<T>(*parsed);
    FUZZ_CHECK(from_text.has_value(), direct + "\n" + from_text.error().message);
    FUZZ_CHECK(record::to_value(*from_text) == sorted, direct);

    auto from_ordered = record::read<T>(record::to_ordered(*first));
    FUZZ_CHECK(from_ordered.has_value(), text + "\n" + from_ordered.error().message);
    FUZZ_CHECK(record::to_value(*from_ordered) == sorted, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto v = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!v) return 0;
    round_trip<types::HealthResponse>(*v);
    round_trip<types::InfoResponse>(*v);
    round_trip<types::TaskInfo>(*v);
    round_trip<std::vector<types::TaskInfo>>(*v);
    round_trip<types::RolloutRequest>(*v);
    round_trip<types::RolloutMetrics>(*v);
    round_trip<types::RolloutResponse>(*v);
    // The entry points the client uses give the same answers as the kit itself.
    FUZZ_CHECK(types::read_rollout_response(*v).has_value() == record::read<types::RolloutResponse>(*v).has_value());
    FUZZ_CHECK(types::read_task_info_list(*v).has_value() == record::read<std::vector<types::TaskInfo>>(*v).has_value());
    return 0;
}
