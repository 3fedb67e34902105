// Context overrides: a change to the context of one rollout (files to place,
// environment variables, a preflight script, descriptive fields), and the report on
// applying one. Plain data: limits and the application itself belong to the container
// helpers.
#pragma once

#include "core/base/record.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvex::data::context_override {

enum class ApplicationStatus { Applied, Partial, Failed, Skipped };

enum class ApplicationErrorType { Validation, PathTraversal, Permission, SizeLimit, Timeout, Runtime, NotFound, Unknown };

constexpr auto record_enum(ApplicationStatus) {
    using E = ApplicationStatus;
    return record::enum_words<E>(
        {{E::Applied, "applied"}, {E::Partial, "partial"}, {E::Failed, "failed"}, {E::Skipped, "skipped"}});
}

constexpr auto record_enum(ApplicationErrorType) {
    using E = ApplicationErrorType;
    return record::enum_words<E>({{E::Validation, "validation"},
                                  {E::PathTraversal, "path_traversal"},
                                  {E::Permission, "permission"},
                                  {E::SizeLimit, "size_limit"},
                                  {E::Timeout, "timeout"},
                                  {E::Runtime, "runtime"},
                                  {E::NotFound, "not_found"},
                                  {E::Unknown, "unknown"}});
}

struct ContextOverride {
    std::map<std::string, std::string> file_artifacts;  // path -> the file's full text
    std::optional<std::string> preflight_script;
    std::map<std::string, std::string> env_vars;  // name -> value
    std::optional<std::string> mutation_type;
    std::optional<std::string> created_at;
    std::optional<std::string> override_id;
    std::optional<std::string> source;
    std::optional<std::int32_t> priority;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = ContextOverride;
        return fields("ContextOverride", field("file_artifacts", &R::file_artifacts),
                      field("preflight_script", &R::preflight_script), field("env_vars", &R::env_vars),
                      field("mutation_type", &R::mutation_type), field("created_at", &R::created_at),
                      field("override_id", &R::override_id), field("source", &R::source),
                      field("priority", &R::priority));
    }
};

struct ContextOverrideStatus {
    std::optional<std::string> override_id;
    ApplicationStatus overall_status = ApplicationStatus::Applied;  // also read as "status"
    std::optional<ApplicationErrorType> error_type;
    std::optional<std::string> error_message;
    std::vector<std::string> files_applied;
    std::vector<std::string> files_failed;
    std::vector<std::string> env_vars_applied;
    std::optional<bool> preflight_succeeded;
    std::optional<std::int64_t> duration_ms;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = ContextOverrideStatus;
        return fields("ContextOverrideStatus", field("override_id", &R::override_id),
                      field("overall_status", &R::overall_status).required().alias("status"),
                      field("error_type", &R::error_type), field("error_message", &R::error_message),
                      field("files_applied", &R::files_applied), field("files_failed", &R::files_failed),
                      field("env_vars_applied", &R::env_vars_applied),
                      field("preflight_succeeded", &R::preflight_succeeded), field("duration_ms", &R::duration_ms));
    }
};

// A JSON array of context overrides, in order; the first element that fails ends the
// read with that element's error, unchanged. Anything but an array: "invalid type: …,
// expected a sequence".
record::ReadResult<std::vector<ContextOverride>> read_context_override_list(const json::Value& value);

}  // namespace orvex::data::context_override
