/*
 * Turns environment variables into tracing settings and builds fresh file names for trace output.
 * Two of the functions may also create a directory, and resolve_tracing_db_url writes variables
 * back for later readers of the environment. The environment is the shared state here, so steps
 * that must see or leave it consistent hold env::lock(). local_time_stamp supplies the time part
 * of the database path and of the SFT file name.
 */
#include "core/container/tracing_utils.hpp"

#include "core/base/env.hpp"
#include "core/base/text.hpp"
#include "core/utils.hpp"

#include <fmt/format.h>

#include <ctime>
#include <mutex>

namespace orvex::container::tracing_utils {

namespace {

// `name` in `dir` by the usual rules: no separator doubled, none before a bare name.
std::string join_dir(std::string_view dir, std::string_view name) {
    if (dir.empty()) return std::string(name);
    std::string out(dir);
    if (out.back() != '/') out += '/';
    out += name;
    return out;
}

}  // namespace

std::string local_time_stamp() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    {
        // The C library reads TZ on the first conversion to local time.
        std::lock_guard g(env::lock());
        ::localtime_r(&now, &local);
    }
    char buf[64];
    // The result is 19 characters for a four-digit year, with hyphens instead of colons so that it
    // can stand in a file name.
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &local);
    return std::string(buf, n);
}

bool tracing_env_enabled(bool default_value) {
    auto value = env::get("CONTAINER_TRACING_ENABLED");
    if (!value) return default_value;
    // Only case is folded: a value with spaces around it, such as " true", matches neither list
    // and gives the default.
    const std::string word = text::ascii_lower(*value);
    for (std::string_view yes : {"1", "t", "y", "on", "yes", "true"})
        if (word == yes) return true;
    for (std::string_view no : {"0", "f", "n", "no", "off", "false"})
        if (word == no) return false;
    return default_value;
}

std::optional<std::string> resolve_sft_output_dir() {
    std::optional<std::string> value;
    {
        // One lock spans both reads, so the choice between the two variables is made on one state
        // of the environment.
        std::lock_guard g(env::lock());
        value = env::get("CONTAINER_SFT_OUTPUT_DIR");
        if (!value) value = env::get("SFT_OUTPUT_DIR");  // a blank first one does not fall back
    }
    if (!value || text::is_blank(*value)) return std::nullopt;
    std::string dir(text::trim(*value));
    if (!utils::create_private_dirs(dir)) return std::nullopt;
    return dir;
}

std::string resolve_tracing_db_url() {
    // Held to the end, so that the lookups and the two writes form one step. local_time_stamp
    // takes env::lock() again on this thread, so the lock has to be re-entrant.
    std::lock_guard g(env::lock());
    for (std::string_view name : {"TURSO_LOCAL_DB_URL", "LIBSQL_URL", "ORVEX_TRACES_DB"})
        if (auto url = env::get_non_blank(name)) return *url;
    (void)utils::create_private_dirs("traces");  // a failure leaves the path as it is
    const std::string path =
        fmt::format("traces/turso_container_traces_{}_{}.db", local_time_stamp(), utils::random_suffix());
    // Both variables name the same file. A later call that again finds no URL replaces them with a
    // new path.
    env::set("CONTAINER_TRACE_DB_PATH", path);
    env::set("SQLD_DB_PATH", path);
    if (auto url = env::get("LIBSQL_DEFAULT_URL")) return *url;
    return "http://127.0.0.1:8081";
}

std::string unique_sft_path(std::string_view base_dir, std::string_view run_id) {
    std::string name;
    // The fixed parts take 27 characters (two underscores, a 19-character time, ".jsonl"), which
    // leaves 13 for the random part before the string must grow.
    name.reserve(run_id.size() + 40);
    // Run ids "a/b" and "a_b" both become "a_b"; the random part is what keeps their files apart.
    for (char c : run_id) name += c == '/' ? '_' : c;
    name += fmt::format("_{}_{}.jsonl", local_time_stamp(), utils::random_suffix());
    return join_dir(base_dir, name);
}

}  // namespace orvex::container::tracing_utils
