// The records of the offline-jobs API: the remote job status and the status result,
// the create-job answer, the typed GEPA and MIPRO requests with their settings, the
// optional reason of a state change; and the records of the container-deployment API.
#pragma once

#include "core/base/json.hpp"
#include "core/base/record.hpp"
#include "core/jobs.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::api::types {

// ---------------------------------------------------------------- status

// The status of a job as the service reports it: the job status itself, with its
// words and `status_word`; the service's reader and display name are below.
using PolicyJobStatus = jobs::JobStatus;
using jobs::status_word;

// The whole text lower-cased (full Unicode lower-casing, no trimming), then one of the
// seven words or "canceled"; anything else is no status.
std::optional<PolicyJobStatus> parse_policy_job_status(std::string_view text);

// The name shown to people: "Pending" ... "Cancelled".
std::string_view status_debug_name(PolicyJobStatus s);

// ---------------------------------------------------------------- status result

struct PromptLearningResult {
    std::string job_id;
    PolicyJobStatus status = PolicyJobStatus::Pending;
    std::optional<double> best_reward;
    std::optional<json::Tree> best_candidate;
    std::optional<json::Tree> lever_summary;
    std::vector<json::Tree> sensor_frames;
    std::map<std::string, std::int64_t> lever_versions;
    std::optional<std::int64_t> best_lever_version;
    std::optional<std::string> error;
    std::optional<std::int32_t> generations_completed;
    std::optional<std::int32_t> candidates_evaluated;

    // Written: job_id and status always, optional fields only when present, the list
    // and the map only when not empty.
    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = PromptLearningResult;
        return fields("PromptLearningResult", field("job_id", &R::job_id), field("status", &R::status),
                      field("best_reward", &R::best_reward).skip_if_absent(),
                      field("best_candidate", &R::best_candidate).skip_if_absent(),
                      field("lever_summary", &R::lever_summary).skip_if_absent(),
                      field("sensor_frames", &R::sensor_frames).skip_if_empty(),
                      field("lever_versions", &R::lever_versions).skip_if_empty(),
                      field("best_lever_version", &R::best_lever_version).skip_if_absent(),
                      field("error", &R::error).skip_if_absent(),
                      field("generations_completed", &R::generations_completed).skip_if_absent(),
                      field("candidates_evaluated", &R::candidates_evaluated).skip_if_absent());
    }
};

// ---------------------------------------------------------------- create-job answer

struct JobSubmitResponse {
    std::string job_id;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        return fields("JobSubmitResponse", field("job_id", &JobSubmitResponse::job_id).required());
    }
};

// The create-job answer, as read from its body text: an object with `job_id`, or,
// without that key, with `id` (an answer holding both takes `job_id`); or the
// positional form [job_id]. The reader's texts ("missing field `job_id`", "invalid
// type: ..."); a body that gives the key it is read from twice is "duplicate field
// `job_id`".
record::ReadResult<JobSubmitResponse> read_submit_response(const json::Parsed& answer);

// ---------------------------------------------------------------- state changes

struct PauseRequest {
    std::optional<std::string> reason;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        return fields("PauseRequest", field("reason", &PauseRequest::reason).skip_if_absent());
    }
};

// ---------------------------------------------------------------- typed requests

// Model settings; keys it does not name are kept in `extra` and written beside them.
struct PolicyConfig {
    std::string model;
    std::string provider;
    std::optional<double> temperature;
    std::optional<std::int32_t> max_tokens;
    std::map<std::string, json::Tree> extra;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = PolicyConfig;
        return fields("PolicyConfig", field("model", &R::model).required(), field("provider", &R::provider).required(),
                      field("temperature", &R::temperature).skip_if_absent(),
                      field("max_tokens", &R::max_tokens).skip_if_absent(), rest(&R::extra));
    }
};

struct GepaConfig {
    std::int32_t generations = 3;
    std::int32_t population_size = 10;
    double mutation_rate = 0.1;
    double crossover_rate = 0.5;
    std::int32_t elite_count = 2;
    std::vector<std::int64_t> train_seeds;
    std::vector<std::int64_t> validation_seeds;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = GepaConfig;
        return fields("GepaConfig", field("generations", &R::generations),
                      field("population_size", &R::population_size), field("mutation_rate", &R::mutation_rate),
                      field("crossover_rate", &R::crossover_rate), field("elite_count", &R::elite_count),
                      field("train_seeds", &R::train_seeds), field("validation_seeds", &R::validation_seeds));
    }
};

struct MiproConfig {
    std::int32_t iterations = 5;
    std::int32_t num_candidates = 10;
    std::vector<std::int64_t> train_seeds;
    std::vector<std::int64_t> validation_seeds;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = MiproConfig;
        return fields("MiproConfig", field("iterations", &R::iterations),
                      field("num_candidates", &R::num_candidates), field("train_seeds", &R::train_seeds),
                      field("validation_seeds", &R::validation_seeds));
    }
};

inline constexpr std::string_view default_gepa_algorithm = "gepa";
inline constexpr std::string_view default_mipro_algorithm = "mipro";

// The worker token is read but never written: it travels in a request header.
struct GepaJobRequest {
    std::string algorithm{default_gepa_algorithm};
    std::string container_url;
    std::optional<std::string> container_worker_token;
    std::string env_name;
    PolicyConfig policy;
    GepaConfig gepa;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = GepaJobRequest;
        return fields("GepaJobRequest", field("algorithm", &R::algorithm),
                      field("container_url", &R::container_url).required(),
                      field("container_worker_token", &R::container_worker_token).never_written(),
                      field("env_name", &R::env_name).required(), field("policy", &R::policy).required(),
                      field("gepa", &R::gepa).required());
    }
};

struct MiproJobRequest {
    std::string algorithm{default_mipro_algorithm};
    std::string container_url;
    std::optional<std::string> container_worker_token;
    std::string env_name;
    PolicyConfig policy;
    MiproConfig mipro;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = MiproJobRequest;
        return fields("MiproJobRequest", field("algorithm", &R::algorithm),
                      field("container_url", &R::container_url).required(),
                      field("container_worker_token", &R::container_worker_token).never_written(),
                      field("env_name", &R::env_name).required(), field("policy", &R::policy).required(),
                      field("mipro", &R::mipro).required());
    }
};

// ---------------------------------------------------------------- container deployments

// The resources asked for a deployed container.
struct ContainerLimits {
    std::int32_t timeout_s = 600;
    std::int32_t cpu_cores = 2;
    std::int32_t memory_mb = 4096;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = ContainerLimits;
        return fields("ContainerLimits", field("timeout_s", &R::timeout_s), field("cpu_cores", &R::cpu_cores),
                      field("memory_mb", &R::memory_mb));
    }
};

// The deployment request, written as compact JSON in this order; an absent description
// is left out (an empty one is written).
struct ContainerDeploySpec {
    std::string name;
    std::string dockerfile_path;  // passed to the service as given
    std::string entrypoint;
    std::string entrypoint_mode = "stdio";
    std::int32_t port = 8000;
    std::optional<std::string> description;
    std::map<std::string, std::string> env_vars;
    ContainerLimits limits;
    std::map<std::string, json::Tree> metadata;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = ContainerDeploySpec;
        return fields("ContainerDeploySpec", field("name", &R::name).required(),
                      field("dockerfile_path", &R::dockerfile_path).required(),
                      field("entrypoint", &R::entrypoint).required(), field("entrypoint_mode", &R::entrypoint_mode),
                      field("port", &R::port), field("description", &R::description).skip_if_absent(),
                      field("env_vars", &R::env_vars), field("limits", &R::limits), field("metadata", &R::metadata));
    }
};

// The service's answer to an upload.
struct ContainerDeployResponse {
    std::string deployment_id;
    std::string status;
    std::string container_url;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = ContainerDeployResponse;
        return fields("ContainerDeployResponse", field("deployment_id", &R::deployment_id).required(),
                      field("status", &R::status).required(), field("container_url", &R::container_url).required());
    }
};

// One deployment's status; `error` is the service's reason for a failed build.
struct ContainerDeployStatus {
    std::string deployment_id;
    std::string status;
    std::string provider;
    std::optional<std::string> error;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = ContainerDeployStatus;
        return fields("ContainerDeployStatus", field("deployment_id", &R::deployment_id).required(),
                      field("status", &R::status).required(), field("provider", &R::provider).required(),
                      field("error", &R::error));
    }
};

// One deployment as the service lists it.
struct ContainerDeploymentInfo {
    std::string deployment_id;
    std::string name;
    std::string status;
    std::string provider;
    std::string container_url;
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = ContainerDeploymentInfo;
        return fields("ContainerDeploymentInfo", field("deployment_id", &R::deployment_id).required(),
                      field("name", &R::name).required(), field("status", &R::status).required(),
                      field("provider", &R::provider).required(),
                      field("container_url", &R::container_url).required(), field("created_at", &R::created_at),
                      field("updated_at", &R::updated_at));
    }
};

}  // namespace orvex::api::types
