/*
 * Holds the compiled readers and JSON writers of the container protocol records, as thin forwards
 * to the record kit. What a field accepts is set by each record's record_fields() in the header,
 * so a change of format belongs there.
 */
#include "core/container/types.hpp"

// The header expands this same list with the extern macro, so a type added to the list is declared
// and instantiated together. The list ends in its own semicolon.
ORVEX_CONTAINER_RECORDS_READ_ONCE(ORVEX_RECORD_READER_INSTANTIATE)

namespace orvex::container::types {

std::string default_on_done() { return "reset"; }

record::ReadResult<HealthResponse> read_health(const json::Value& value) { return record::read<HealthResponse>(value); }

record::ReadResult<InfoResponse> read_info(const json::Value& value) { return record::read<InfoResponse>(value); }

record::ReadResult<TaskInfo> read_task_info(const json::Value& value) { return record::read<TaskInfo>(value); }

record::ReadResult<std::vector<TaskInfo>> read_task_info_list(const json::Value& value) {
    return record::read<std::vector<TaskInfo>>(value);
}

record::ReadResult<RolloutRequest> read_rollout_request(const json::Value& value) {
    return record::read<RolloutRequest>(value);
}

record::ReadResult<RolloutMetrics> read_rollout_metrics(const json::Value& value) {
    return record::read<RolloutMetrics>(value);
}

record::ReadResult<RolloutResponse> read_rollout_response(const json::Value& value) {
    return record::read<RolloutResponse>(value);
}

json::Value to_value(const RolloutRequest& request) { return record::to_value(request); }

json::Value to_value(const RolloutResponse& response) { return record::to_value(response); }

}  // namespace orvex::container::types
