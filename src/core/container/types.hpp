// The records of the task-container protocol: what a container says about itself
// (health, info, task info), the rollout request sent to it and the rollout response
// with its metrics. All are read with the record kit (object or positional form, the
// kit's reader texts) and written with every field present, an absent value as null.
#pragma once

#include "core/data/artifacts.hpp"
#include "core/data/context_override.hpp"
#include "core/data/enums.hpp"
#include "core/base/json.hpp"
#include "core/base/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace orvex::container::types {

// ---------------------------------------------------------------- health, info, task info

// What a container requires of its callers' credentials.
struct AuthInfo {
    bool required = false;
    std::optional<std::string> expected_prefix;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = AuthInfo;
        return fields("AuthInfo", field("required", &R::required).required(),
                      field("expected_prefix", &R::expected_prefix));
    }
};

// The answer of GET /health; only `healthy` is acted on.
struct HealthResponse {
    bool healthy = false;
    std::optional<AuthInfo> auth;
    std::optional<std::string> version;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = HealthResponse;
        return fields("HealthResponse", field("healthy", &R::healthy).required(), field("auth", &R::auth),
                      field("version", &R::version));
    }
};

struct DatasetInfo {
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::optional<std::string> version;
    std::vector<std::string> splits;
    std::optional<std::string> default_split;  // need not be one of `splits`
    std::optional<std::string> description;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = DatasetInfo;
        return fields("DatasetInfo", field("id", &R::id), field("name", &R::name), field("version", &R::version),
                      field("splits", &R::splits), field("default_split", &R::default_split),
                      field("description", &R::description));
    }
};

struct InferenceInfo {
    std::optional<std::string> model;
    std::optional<std::string> inference_url;  // text, not parsed
    std::optional<std::string> provider;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = InferenceInfo;
        return fields("InferenceInfo", field("model", &R::model), field("inference_url", &R::inference_url),
                      field("provider", &R::provider));
    }
};

// Limits as the container states them; carried, never enforced.
struct LimitsInfo {
    std::optional<std::int32_t> max_turns;
    std::optional<std::int32_t> max_response_tokens;
    std::optional<std::int32_t> timeout_seconds;
    std::optional<std::int32_t> max_total_tokens;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = LimitsInfo;
        return fields("LimitsInfo", field("max_turns", &R::max_turns),
                      field("max_response_tokens", &R::max_response_tokens),
                      field("timeout_seconds", &R::timeout_seconds), field("max_total_tokens", &R::max_total_tokens));
    }
};

// The answer of GET /info.
struct InfoResponse {
    std::optional<json::Tree> service;  // open shape; null is absent
    std::optional<DatasetInfo> dataset;
    std::optional<json::Tree> rubrics;
    std::optional<InferenceInfo> inference;
    std::optional<LimitsInfo> limits;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = InfoResponse;
        return fields("InfoResponse", field("service", &R::service), field("dataset", &R::dataset),
                      field("rubrics", &R::rubrics), field("inference", &R::inference), field("limits", &R::limits));
    }
};

struct TaskDescriptor {
    std::string id;
    std::string name;
    std::optional<std::string> description;
    std::optional<std::string> version;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = TaskDescriptor;
        return fields("TaskDescriptor", field("id", &R::id).required(), field("name", &R::name).required(),
                      field("description", &R::description), field("version", &R::version));
    }
};

// The answer of GET /task_info, alone or as one element of a list. Its dataset,
// inference and limits default to records with every field absent (null is refused).
struct TaskInfo {
    TaskDescriptor task;
    DatasetInfo dataset;
    InferenceInfo inference;
    LimitsInfo limits;
    std::unordered_map<std::string, json::Tree> task_metadata;  // values may be null

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = TaskInfo;
        return fields("TaskInfo", field("task", &R::task).required(), field("dataset", &R::dataset),
                      field("inference", &R::inference), field("limits", &R::limits),
                      field("task_metadata", &R::task_metadata));
    }
};

// ---------------------------------------------------------------- rollout request

// "reset", the `on_done` of a request that names none.
std::string default_on_done();

struct RolloutEnvSpec {
    std::optional<std::string> env_id;
    std::optional<std::string> env_name;
    std::unordered_map<std::string, json::Tree> config;
    std::optional<std::int64_t> seed;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = RolloutEnvSpec;
        return fields("RolloutEnvSpec", field("env_id", &R::env_id), field("env_name", &R::env_name),
                      field("config", &R::config), field("seed", &R::seed));
    }
};

struct RolloutPolicySpec {
    std::optional<std::string> policy_id;
    std::optional<std::string> policy_name;
    std::unordered_map<std::string, json::Tree> config;
    std::optional<std::string> output_mode;
    std::optional<json::Tree> structured_config;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = RolloutPolicySpec;
        return fields("RolloutPolicySpec", field("policy_id", &R::policy_id), field("policy_name", &R::policy_name),
                      field("config", &R::config), field("output_mode", &R::output_mode),
                      field("structured_config", &R::structured_config));
    }
};

struct RolloutSafetyConfig {
    std::int32_t max_time_s = 3600;
    std::optional<std::int32_t> max_memory_mb;
    bool allow_network = true;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = RolloutSafetyConfig;
        return fields("RolloutSafetyConfig", field("max_time_s", &R::max_time_s),
                      field("max_memory_mb", &R::max_memory_mb), field("allow_network", &R::allow_network));
    }
};

// The body of POST /rollout. Values are carried, never judged.
struct RolloutRequest {
    std::string trace_correlation_id;
    RolloutEnvSpec env;
    RolloutPolicySpec policy;
    std::string on_done = default_on_done();
    RolloutSafetyConfig safety;
    std::optional<std::string> training_session_id;
    std::optional<std::string> orvex_base_url;
    std::optional<std::string> planner_mode;
    std::optional<json::Tree> paired_eval;
    std::optional<json::Tree> waypoint_plan_request;
    std::optional<std::vector<data::context_override::ContextOverride>> context_overrides;
    std::optional<std::string> override_bundle_id;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = RolloutRequest;
        return fields("RolloutRequest", field("trace_correlation_id", &R::trace_correlation_id).required(),
                      field("env", &R::env).required(), field("policy", &R::policy).required(),
                      field("on_done", &R::on_done), field("safety", &R::safety),
                      field("training_session_id", &R::training_session_id),
                      field("orvex_base_url", &R::orvex_base_url), field("planner_mode", &R::planner_mode),
                      field("paired_eval", &R::paired_eval),
                      field("waypoint_plan_request", &R::waypoint_plan_request),
                      field("context_overrides", &R::context_overrides),
                      field("override_bundle_id", &R::override_bundle_id));
    }
};

// ---------------------------------------------------------------- rollout response

using ObjectiveValues = std::unordered_map<std::string, double>;

// The rewards and figures of one rollout.
struct RolloutMetrics {
    double outcome_reward = 0.0;
    std::optional<std::vector<double>> event_rewards;
    std::optional<ObjectiveValues> outcome_objectives;
    std::optional<std::vector<ObjectiveValues>> event_objectives;
    std::optional<std::vector<ObjectiveValues>> instance_objectives;
    std::unordered_map<std::string, json::Tree> details;
    std::optional<ObjectiveValues> horizon_bin_success;
    std::optional<double> eta;
    std::optional<double> reach;
    std::optional<double> pi_gap;
    std::optional<bool> planner_used;
    std::optional<std::string> planner_failure_code;
    std::optional<json::Tree> multi_agent;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = RolloutMetrics;
        return fields("RolloutMetrics", field("outcome_reward", &R::outcome_reward).required(),
                      field("event_rewards", &R::event_rewards), field("outcome_objectives", &R::outcome_objectives),
                      field("event_objectives", &R::event_objectives),
                      field("instance_objectives", &R::instance_objectives), field("details", &R::details),
                      field("horizon_bin_success", &R::horizon_bin_success), field("eta", &R::eta),
                      field("reach", &R::reach), field("pi_gap", &R::pi_gap), field("planner_used", &R::planner_used),
                      field("planner_failure_code", &R::planner_failure_code),
                      field("multi_agent", &R::multi_agent));
    }
};

// The answer of POST /rollout; its metrics are also read under "metrics" (written as
// "reward_info").
struct RolloutResponse {
    std::string trace_correlation_id;
    RolloutMetrics reward_info;
    std::optional<json::Tree> trace;
    std::optional<std::vector<data::artifacts::Artifact>> artifact;
    std::optional<std::string> inference_url;
    std::optional<data::enums::SuccessStatus> success_status;
    std::optional<std::string> status_detail;
    std::optional<std::vector<data::context_override::ContextOverrideStatus>> override_application_results;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = RolloutResponse;
        return fields("RolloutResponse", field("trace_correlation_id", &R::trace_correlation_id).required(),
                      field("reward_info", &R::reward_info).required().alias("metrics"), field("trace", &R::trace),
                      field("artifact", &R::artifact), field("inference_url", &R::inference_url),
                      field("success_status", &R::success_status), field("status_detail", &R::status_detail),
                      field("override_application_results", &R::override_application_results));
    }
};

// ---------------------------------------------------------------- readers and writers
//
// The record kit's readers and JSON writers of these records, compiled once (types.cpp).

record::ReadResult<HealthResponse> read_health(const json::Value& value);
record::ReadResult<InfoResponse> read_info(const json::Value& value);
record::ReadResult<TaskInfo> read_task_info(const json::Value& value);
// A JSON array of task infos, element by element; the first element that fails ends
// the read with its message (no position added).
record::ReadResult<std::vector<TaskInfo>> read_task_info_list(const json::Value& value);
record::ReadResult<RolloutRequest> read_rollout_request(const json::Value& value);
record::ReadResult<RolloutMetrics> read_rollout_metrics(const json::Value& value);
record::ReadResult<RolloutResponse> read_rollout_response(const json::Value& value);

// As JSON values (keys sorted; a non-finite float is null).
json::Value to_value(const RolloutRequest& request);
json::Value to_value(const RolloutResponse& response);

}  // namespace orvex::container::types

// The records whose readers types.cpp makes, for every unit (see ORVEX_RECORD_READER_EXTERN).
#define ORVEX_CONTAINER_RECORDS_READ_ONCE(X) \
    X(orvex::container::types::HealthResponse); \
    X(orvex::container::types::InfoResponse); \
    X(orvex::container::types::TaskInfo); \
    X(std::vector<orvex::container::types::TaskInfo>); \
    X(orvex::container::types::RolloutRequest); \
    X(orvex::container::types::RolloutMetrics); \
    X(orvex::container::types::RolloutResponse);
ORVEX_CONTAINER_RECORDS_READ_ONCE(ORVEX_RECORD_READER_EXTERN)
