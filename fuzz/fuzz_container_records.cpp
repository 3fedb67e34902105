// The task-container records: a JSON text that reads as one of them (health, info,
// task info and its list, rollout request, metrics, response) is written as a JSON value,
// as compact text in declaration order and as an ordered value, and every written form
// reads back as the same record (compared through the sorted JSON value, since the
// records' maps are unordered). A read that fails gives a message; nothing crashes. The
// answers' records read from the parts of the text that their reading keeps as from the
// whole text.
#include "core/container/types.hpp"
#include "core/base/json.hpp"
#include "core/base/record.hpp"
#include "record_round_trip.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace json = orvex::json;
namespace record = orvex::record;
namespace types = orvex::container::types;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto v = json::parse(text);
    if (!v) return 0;
    orvex::fuzz::check_kept_parts<types::HealthResponse>(text, *v);
    orvex::fuzz::check_kept_parts<types::InfoResponse>(text, *v);
    orvex::fuzz::check_kept_parts<types::TaskInfo>(text, *v);
    orvex::fuzz::check_kept_parts<std::vector<types::TaskInfo>>(text, *v);
    orvex::fuzz::check_kept_parts<types::RolloutResponse>(text, *v);
    orvex::fuzz::check_round_trip_by_value<types::HealthResponse>(*v);
    orvex::fuzz::check_round_trip_by_value<types::InfoResponse>(*v);
    orvex::fuzz::check_round_trip_by_value<types::TaskInfo>(*v);
    orvex::fuzz::check_round_trip_by_value<std::vector<types::TaskInfo>>(*v);
    orvex::fuzz::check_round_trip_by_value<types::RolloutRequest>(*v);
    orvex::fuzz::check_round_trip_by_value<types::RolloutMetrics>(*v);
    orvex::fuzz::check_round_trip_by_value<types::RolloutResponse>(*v);
    // The entry points the client uses give the same answers as the kit itself.
    FUZZ_CHECK(types::read_rollout_response(*v).has_value() == record::read<types::RolloutResponse>(*v).has_value());
    FUZZ_CHECK(types::read_task_info_list(*v).has_value() == record::read<std::vector<types::TaskInfo>>(*v).has_value());
    return 0;
}
