// A task container's tracing settings, from the process environment: whether tracing
// is on, where SFT output (JSON Lines) goes and under which file name, and where the
// trace database is. Nothing here fails: an unreadable variable counts as unset, and a
// directory that cannot be made is passed over.
//
// The directories made here are made with mode 0700 (they hold conversations); those
// that exist already are left as they are. File names carry the local time and a
// random part, so two calls never give the same name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvex::container::tracing_utils {

// CONTAINER_TRACING_ENABLED, lower-cased: "1", "t", "y", "on", "yes", "true" give
// true; "0", "f", "n", "no", "off", "false" false; anything else (unset, empty, not
// UTF-8) `default_value`.
bool tracing_env_enabled(bool default_value);

// CONTAINER_SFT_OUTPUT_DIR, or SFT_OUTPUT_DIR when the first is unset: none when blank;
// otherwise the value trimmed, once that directory exists (made with its parents when
// missing); none when it cannot be made.
std::optional<std::string> resolve_sft_output_dir();

// The first of TURSO_LOCAL_DB_URL, LIBSQL_URL, ORVEX_TRACES_DB that is set and not
// blank, unchanged. Otherwise a fresh file path traces/turso_container_traces_{time}_
// {random}.db under the working directory (the directory made when missing) goes into
// CONTAINER_TRACE_DB_PATH and SQLD_DB_PATH, and the result is LIBSQL_DEFAULT_URL when
// set, else "http://127.0.0.1:8081".
std::string resolve_tracing_db_url();

// `base_dir` joined with "{run_id}_{time}_{random}.jsonl"; nothing is made on disk. A
// "/" in the run id becomes "_", so the name stays one file name inside `base_dir`.
std::string unique_sft_path(std::string_view base_dir, std::string_view run_id);

// The local time now as "%Y-%m-%d_%H-%M-%S" (2026-03-01_14-05-09).
std::string local_time_stamp();

}  // namespace orvex::container::tracing_utils
