// The prompt-learning job payload builder.
#include "core/orchestration/builders.hpp"

#include "core/base/env.hpp"
#include "core/orchestration/prompt_learning.hpp"
#include "core/orchestration/validation.hpp"
#include "core/base/text.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace orvex::orchestration {
namespace {

// Present and not null.
json::Value* given(json::Value& obj, std::string_view key) {
    json::Value* v = json::find(obj, key);
    return v && !v->is_null() ? v : nullptr;
}

std::unexpected<CoreError> fail(std::string message) { return std::unexpected(CoreError::validation(std::move(message))); }

// The text comes back untrimmed: blankness decides only whether it counts, so " x " keeps its
// spaces. A value that is not a string counts as absent.
std::optional<std::string> non_blank(const json::Value* v) {
    if (!v || !v->is_string() || text::is_blank(v->get_ref<const std::string&>())) return std::nullopt;
    return v->get<std::string>();
}

// Seeds under gepa.evaluation win; task_data is consulted only for the side, training or
// validation, still unset after that. Both sides must be found or the config is refused.
Result<void> normalize_gepa(json::Value& table) {
    json::Value* gepa = json::find(table, "gepa");
    if (!gepa || !gepa->is_object()) return fail("GEPA config missing: [prompt_learning.gepa] section is required");
    std::optional<json::Value> train, validation;
    if (json::Value* ev = json::find(*gepa, "evaluation"); ev && ev->is_object()) {
        if (json::Value* v = given(*ev, "train_seeds")) train = *v;
        else if (json::Value* v = given(*ev, "seeds")) train = *v;
        if (json::Value* v = given(*ev, "val_seeds")) validation = *v;
        else if (json::Value* v = given(*ev, "validation_seeds")) validation = *v;
    }
    json::Value* task_data = json::find(table, "task_data");
    // A task_data of another type is treated as absent, so the errors below name the missing seeds
    // rather than its type.
    if (task_data && !task_data->is_object()) task_data = nullptr;
    if (!train && task_data) {
        json::Value list = json::Value::array();
        if (json::Value* pools = json::find(*task_data, "train_pools"); pools && pools->is_object()) {
            // The reflection seeds are taken whole and the pareto seeds not yet in the list follow
            // in order: [1, 2] and [2, 3] give [1, 2, 3]. Repeats within reflection_seeds itself
            // stay.
            if (json::Value* r = json::find(*pools, "reflection_seeds"); r && r->is_array()) list = *r;
            if (json::Value* p = json::find(*pools, "pareto_seeds"); p && p->is_array()) {
                for (const auto& s : *p) {
                    bool dup = false;
                    // The types must match as well as the values, so 1 and 1.0 are kept as two
                    // seeds.
                    for (const auto& x : list) dup = dup || (x.type() == s.type() && x == s);
                    if (!dup) list.push_back(s);
                }
            }
        }
        // Empty pools leave the training seeds unset, which ends in the error below instead of a
        // job with an empty list.
        if (!list.empty()) train = std::move(list);
    }
    if (!validation && task_data) {
        json::Value* pools = json::find(*task_data, "validation_pools");
        if (json::Value* v = pools ? given(*pools, "main_seeds") : nullptr) validation = *v;
        else if (json::Value* v2 = given(*task_data, "validation_seeds")) validation = *v2;
    }
    if (!train)
        return fail("GEPA config missing train_seeds: provide [prompt_learning.task_data.train_pools] "
                    "(reflection_seeds/pareto_seeds) or [prompt_learning.gepa.evaluation] seeds");
    if (!validation)
        return fail("GEPA config missing val_seeds: provide prompt_learning.task_data.validation_seeds or "
                    "[prompt_learning.gepa.evaluation].validation_seeds");
    // Seeds already in the table are kept. They do not take part in the search above, though: a
    // table with only its own train_seeds has been refused by now.
    set_if_missing(table, "train_seeds", *train);
    set_if_missing(table, "evaluation_seeds", *train);
    return {};
}

}  // namespace

// A key holding null counts as missing and is overwritten, while false, 0 or an empty list stays.
// Without a value, or on something that is not an object, nothing happens.
void set_if_missing(json::Value& object, std::string_view key, std::optional<json::Value> value) {
    if (!value || !object.is_object()) return;
    json::Value* current = json::find(object, key);
    if (current && !current->is_null()) return;
    object[std::string(key)] = std::move(*value);
}

std::string ensure_api_base(std::string_view base) {
    std::string_view s = text::trim(base);
    // Suffixes come off the path only: in "http://api" the host is named api.
    std::size_t path = 0;
    if (const std::size_t scheme = s.find("://"); scheme != std::string_view::npos)
        path = std::min(s.find('/', scheme + 3), s.size());
    auto strip = [&](std::string_view suffix) {
        // The text never shrinks below the path's start, so that offset stays valid through all
        // rounds.
        if (s.size() < path + suffix.size() || !s.ends_with(suffix)) return false;
        s.remove_suffix(suffix.size());
        return true;
    };
    for (;;) {
        while (strip("/")) {
        }
        // At most one suffix goes per round, since a removal can expose another slash or suffix;
        // the loop ends when neither matches.
        if (!strip("/api") && !strip("/v1")) break;
    }
    return std::string(s) + "/api";
}

// Accepts both a full config and a bare section, which it wraps in place. The pointer returned
// leads into the caller's config and must not be used once that is moved or replaced.
Result<json::Value*> prompt_learning_section_mut(json::Value& config) {
    if (!config.is_object()) return fail("config must be an object");
    if (!config.contains("prompt_learning")) {
        json::Value wrapped = json::Value::object();
        wrapped["prompt_learning"] = std::move(config);
        config = std::move(wrapped);
    }
    json::Value& table = config["prompt_learning"];
    if (!table.is_object()) return fail("prompt_learning must be an object");
    return &table;
}

// Pools may stand in the table or in its mipro section; the section's own non-null value wins and
// the table's fills the gaps. The two required pools are checked only after this merge.
Result<void> normalize_mipro(json::Value& table) {
    if (!table.is_object() || table.empty()) return fail("MIPRO config missing [prompt_learning.mipro] section.");
    json::Value* mipro = json::find(table, "mipro");
    if (!mipro) return fail("MIPRO config missing [prompt_learning.mipro] section.");
    // Presence alone counts here: an env_name or container_id holding null still keeps the
    // section's env_name from being copied up.
    const bool no_env = !json::find(table, "env_name") && !json::find(table, "container_id");
    // Any other value, such as true, becomes an empty section so that the table's pools can be
    // written into it.
    if (!mipro->is_object()) *mipro = json::Value::object();
    for (const char* key : {"bootstrap_train_seeds", "online_pool", "test_pool", "reference_pool"}) {
        json::Value* top = given(table, key);
        if (top && !given(*mipro, key)) (*mipro)[key] = *top;
    }
    if (!given(*mipro, "bootstrap_train_seeds")) return fail("MIPRO config missing bootstrap_train_seeds.");
    if (!given(*mipro, "online_pool")) return fail("MIPRO config missing online_pool.");
    if (no_env) {
        if (json::Value* env = json::find(*mipro, "env_name"); env && env->is_string()) table["env_name"] = *env;
    }
    return {};
}

Result<std::pair<json::Value, std::string>> build_prompt_learning_payload(const json::Value& config_in,
                                                                        const std::optional<std::string>& task_url,
                                                                        const std::optional<json::Value>& overrides_in) {
    // All changes are made on this copy; the caller's config stays as it was.
    json::Value config = config_in;
    if (auto t = prompt_learning_section_mut(config); !t) return std::unexpected(std::move(t.error()));
    // Judged from the input, because after the call above the copy has the key either way.
    const bool wrapped = !config_in.is_object() || !config_in.contains("prompt_learning");

    const json::Value empty = json::Value::object();
    const json::Value& overrides = overrides_in && overrides_in->is_object() ? *overrides_in : empty;
    auto instruction = [&](const char* key) -> const json::Value* {
        auto it = overrides.find(key);
        return it == overrides.end() ? nullptr : &*it;
    };

    // The instructions.
    const json::Value* auto_start_v = instruction("auto_start");
    // An explicit null is refused too; only leaving the key out gives the default of true.
    if (auto_start_v && !auto_start_v->is_boolean())
        return fail(fmt::format("overrides.auto_start must be a boolean, got {}", json::kind_name(*auto_start_v, json::KindWords::python)));
    const bool auto_start = auto_start_v ? auto_start_v->get<bool>() : true;

    // The patch, applied before anything is settled.
    json::Value patch = json::Value::object();
    // A nested "overrides" object replaces the flat form entirely: with {"overrides": {"a": 1},
    // "b": 2} only "a" is patched.
    if (const json::Value* nested = instruction("overrides"); nested && nested->is_object()) patch = *nested;
    else patch = overrides;
    // These keys steer this builder and must not be merged into the configuration as settings.
    for (const char* key : {"backend", "task_url", "metadata", "auto_start"}) patch.erase(key);
    if (update_depth(patch) > kMaxNesting)
        return fail(fmt::format("overrides would nest the configuration deeper than {} levels", kMaxNesting));
    if (!patch.empty()) deep_update(config, patch);

    // Checked before the call below, which would wrap a config lacking the key instead of refusing
    // it.
    if (!config.is_object() || !config.contains("prompt_learning"))
        return fail("config_dict must have 'prompt_learning' key");
    // Looked up again because the patch may have changed the section or its type.
    auto section = prompt_learning_section_mut(config);
    if (!section) return std::unexpected(std::move(section.error()));
    json::Value& table = **section;

    // The URL: overrides' task_url, the argument, the table, CONTAINER_URL; blank ones
    // count as absent.
    std::optional<std::string> env_url = env::get_non_blank("CONTAINER_URL");
    std::optional<std::string> url = non_blank(instruction("task_url"));
    if (!url && task_url && !text::is_blank(*task_url)) url = *task_url;
    if (!url) url = non_blank(json::find(table, "container_url"));
    if (!url) url = env_url;
    // The chosen URL replaces the table's own. A container_id is only looked at when no URL was
    // found, so with CONTAINER_URL set a job that names a container_id gets a container_url as
    // well.
    if (url) {
        table["container_url"] = *url;
    } else if (!non_blank(json::find(table, "container_id"))) {
        return fail("container_url or container_id is required");
    }

    // The algorithm, as the checks resolve it.
    const json::Value& top = wrapped ? table : config;
    std::string algorithm = resolve_prompt_learning_algorithm(top, table).value_or("gepa");
    // With nothing resolved the job is taken as "gepa" and must meet its seed rules; an algorithm
    // other than these two passes on without normalization.
    if (algorithm == "gepa") {
        if (auto r = normalize_gepa(table); !r) return std::unexpected(std::move(r.error()));
    } else if (algorithm == "mipro") {
        if (auto r = normalize_mipro(table); !r) return std::unexpected(std::move(r.error()));
    }

    json::Value metadata = json::Value::object();
    // The metadata is copied first, so a backend given beside it overrides any backend_base_url it
    // holds.
    if (const json::Value* m = instruction("metadata"); m && m->is_object()) metadata = *m;
    if (const json::Value* b = instruction("backend"); b && b->is_string())
        metadata["backend_base_url"] = ensure_api_base(b->get_ref<const std::string&>());

    json::Value body = json::Value::object();
    body["algorithm"] = algorithm;
    body["auto_start"] = auto_start;
    // The table and top references lead into config, so nothing may use them from here on.
    body["config_body"] = std::move(config);
    body["metadata"] = std::move(metadata);
    body["overrides"] = std::move(patch);
    // The URL is empty when the job is identified by container_id alone.
    return std::pair{std::move(body), url.value_or("")};
}

}  // namespace orvex::orchestration
