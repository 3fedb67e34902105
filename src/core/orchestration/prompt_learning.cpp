// Prompt-learning configuration operations (TOML parsing lives in
// prompt_learning_toml.cpp).
#include "core/orchestration/prompt_learning.hpp"

#include "core/base/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvex::orchestration {
namespace {

using nlohmann::detail::value_t;

// Accepts JSON integers only. nlohmann reports unsigned numbers as integers too, so the first test
// excludes them and the second branch checks their range. Floats such as 3.0 and texts give
// nullopt.
std::optional<std::int64_t> as_i64(const json::Value& v) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        // 9223372036854775807 still fits; one more gives nullopt instead of wrapping to a negative
        // number.
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return static_cast<std::int64_t>(u);
    }
    return std::nullopt;
}

bool has(const json::Value& obj, std::string_view key) { return json::find(obj, key) != nullptr; }

// Treats a blank text like an absent one, so callers need a single test for both. "  a " comes
// back as "a", "   " as nullopt.
std::optional<std::string> trimmed_non_empty(const std::optional<std::string>& v) {
    if (!v) return std::nullopt;
    auto t = text::trim(*v);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

}  // namespace

// ---------------------------------------------------------------- merging

void deep_merge(json::Value& base, const json::Value& overrides) {
    // Merging {"a":{"y":2}} into {"a":{"x":1}} gives {"a":{"x":1,"y":2}}. Keys are matched as they
    // stand: unlike deep_update, a dot in a key has no meaning here.
    if (base.is_object() && overrides.is_object()) {
        for (auto it = overrides.begin(); it != overrides.end(); ++it) {
            auto found = base.find(it.key());
            if (found != base.end()) deep_merge(*found, it.value());
            else base[it.key()] = it.value();
        }
        return;
    }
    // Reached at any level where one side is not an object. Arrays are therefore replaced whole,
    // not appended to, and a null override is stored as null rather than removing the key.
    base = overrides;
}

namespace {

// Rule a of the update: one plain key inside `obj` (an object).
void update_key(json::Value& obj, const std::string& key, const json::Value& value) {
    auto found = obj.find(key);
    if (found != obj.end()) {
        // Going back through deep_update means dotted keys inside `value` are resolved too,
        // relative to this object. An empty object override changes nothing, because there are no
        // entries to apply.
        if (found->is_object() && value.is_object()) deep_update(*found, value);
        else *found = value;
    } else {
        // A new key takes the value as it is, so dotted keys inside it stay literal.
        obj[key] = value;
    }
}

}  // namespace

void deep_update(json::Value& base, const json::Value& overrides) {
    if (!overrides.is_object()) return;
    // A base of another type is dropped for an empty object, even when `overrides` has no entries.
    if (!base.is_object()) base = json::Value::object();
    for (auto it = overrides.begin(); it != overrides.end(); ++it) {
        const std::string& key = it.key();
        if (key.find('.') == std::string::npos) {
            update_key(base, key, it.value());
            continue;
        }
        // Walks the segments before the last dot and leaves the last one to update_key. For
        // "a.b.c" the loop steps into "a" and then "b", and "c" is what remains from `start`.
        json::Value* current = &base;
        std::size_t start = 0;
        for (;;) {
            std::size_t dot = key.find('.', start);
            if (dot == std::string::npos) break;
            std::string segment = key.substr(start, dot - start);
            // operator[] inserts a null for a missing segment, which the next line turns into an
            // object.
            json::Value& next = (*current)[segment];
            // A scalar or array in the way is replaced as well: {"a":5} updated with "a.b": 1
            // becomes {"a":{"b":1}}.
            if (!next.is_object()) next = json::Value::object();
            current = &next;
            start = dot + 1;
        }
        update_key(*current, key.substr(start), it.value());
    }
}

Result<void> validate_overrides(const json::Value& base, const json::Value& overrides, std::string_view prefix) {
    // Only names are checked, not types. Once either side is not an object there are no keys left
    // to compare, so a table given for a scalar passes, as does a scalar given for a table.
    if (!base.is_object() || !overrides.is_object()) return {};
    for (auto it = overrides.begin(); it != overrides.end(); ++it) {
        std::string path = prefix.empty() ? it.key() : fmt::format("{}.{}", prefix, it.key());
        // The key is looked up whole, dots included, so "a.b" matches only a base key spelled
        // "a.b".
        auto found = base.find(it.key());
        if (found == base.end()) return std::unexpected(CoreError::config(fmt::format("unknown config key: {}", path)));
        // The path grows with each level, so an unknown "y" inside "x" is reported as "x.y".
        if (auto r = validate_overrides(*found, it.value(), path); !r) return r;
    }
    return {};
}

std::size_t update_depth(const json::Value& overrides) {
    if (!overrides.is_object()) return 0;
    std::size_t deepest = 0;
    // Each entry pairs a value still to be visited with the level it sits at. The explicit stack
    // keeps deeply nested input from using up the call stack.
    std::vector<std::pair<const json::Value*, std::size_t>> stack{{&overrides, 0}};
    while (!stack.empty()) {
        // Copies the entry, because pop_back destroys the element that back() refers to.
        auto [v, depth] = stack.back();
        stack.pop_back();
        if (v->is_object()) {
            for (auto it = v->begin(); it != v->end(); ++it) {
                const auto& key = it.key();
                // One level for the key itself plus one for each dot. In {"a.b":{"c":1}} the key
                // "a.b" is at 0+1+1=2 and "c" at 2+1+0=3, so the result is 3.
                const std::size_t d = depth + 1 + static_cast<std::size_t>(std::count(key.begin(), key.end(), '.'));
                deepest = std::max(deepest, d);
                stack.emplace_back(&it.value(), d);
            }
        } else if (v->is_array()) {
            // Each item lies one level below its array. An empty array adds nothing beyond the
            // level of its own key.
            for (const auto& item : *v) {
                deepest = std::max(deepest, depth + 1);
                stack.emplace_back(&item, depth + 1);
            }
        }
    }
    return deepest;
}

ResolvedConfigValue resolve_config_value(const std::optional<std::string>& cli_value,
                                         const std::optional<std::string>& env_value,
                                         const std::optional<std::string>& config_value,
                                         const std::optional<std::string>& default_value) {
    ResolvedConfigValue out;
    // The command-line and configuration values are reported in trimmed form even when another
    // source wins.
    out.cli_value = trimmed_non_empty(cli_value);
    out.config_value = trimmed_non_empty(config_value);
    auto env = trimmed_non_empty(env_value);
    auto def = trimmed_non_empty(default_value);
    out.value = out.cli_value ? out.cli_value : env ? env : out.config_value ? out.config_value : def;
    // Compares the trimmed texts, so values that differ only in surrounding blanks do not count as
    // an override. The environment plays no part in this flag, even when it would have beaten the
    // configuration value.
    out.cli_overrides_config = out.cli_value && out.config_value && *out.cli_value != *out.config_value;
    return out;
}

// ---------------------------------------------------------------- seeds

std::vector<std::string> resolve_seeds(const json::Value& value) {
    std::vector<std::string> out;
    if (value.is_string()) {
        out.push_back(value.get<std::string>());
    } else if (value.is_array()) {
        for (const auto& item : value) {
            // Entries with neither a text of their own nor a text "id" are skipped without an
            // error, so the result can be shorter than the list. Duplicates are kept.
            if (item.is_string()) {
                out.push_back(item.get<std::string>());
            } else if (const json::Value* id = json::find(item, "id"); id && id->is_string()) {
                out.push_back(id->get<std::string>());
            }
        }
    } else if (value.is_object()) {
        // Only the keys matter here; the values are not looked at.
        for (auto it = value.begin(); it != value.end(); ++it) out.push_back(it.key());
    }
    return out;
}

Result<std::vector<std::int64_t>> resolve_seed_spec(const json::Value& spec) {
    auto fail = [](const char* m) { return std::unexpected(CoreError::validation(m)); };
    // Null means no seeds rather than an error. expand_gepa_config relies on this for a missing
    // key and rejects the empty list itself.
    if (spec.is_null()) return std::vector<std::int64_t>{};
    if (spec.is_array()) {
        std::vector<std::int64_t> out;
        out.reserve(spec.size());
        for (const auto& item : spec) {
            // One item that is not a 64-bit integer fails the whole array; there is no partial
            // result.
            auto v = as_i64(item);
            if (!v) return fail("seed array must contain integers");
            out.push_back(*v);
        }
        return out;
    }
    if (spec.is_object()) {
        const json::Value* s = json::find(spec, "start");
        std::optional<std::int64_t> start = s ? as_i64(*s) : std::nullopt;
        if (!start) return fail("range dict must include integer 'start'");
        const json::Value* e = json::find(spec, "end");
        std::optional<std::int64_t> end = e ? as_i64(*e) : std::nullopt;
        if (!end) return fail("range dict must include integer 'end'");
        // The step stays 1 when the key is absent or its value is not an integer. An integer step
        // of zero or less is refused, which also rules out a division by zero below.
        std::int64_t step = 1;
        if (const json::Value* st = json::find(spec, "step")) {
            if (auto v = as_i64(*st)) {
                if (*v <= 0) return fail("range dict 'step' must be positive");
                step = *v;
            }
        }
        std::vector<std::int64_t> out;
        // The range excludes `end`, so an equal or smaller end gives no seeds. Returning here also
        // guarantees a span of at least 1, without which `span - 1` would wrap around.
        if (*end <= *start) return out;
        // Count without overflow: span fits an unsigned 64-bit value.
        const std::uint64_t span = static_cast<std::uint64_t>(*end) - static_cast<std::uint64_t>(*start);
        // Division rounded up. For start 0, end 10 and step 3 the span is 10, the count is
        // 9/3+1=4, and the seeds are 0, 3, 6 and 9.
        const std::uint64_t count = (span - 1) / static_cast<std::uint64_t>(step) + 1;
        // Must come before reserve, or a few characters of input could ask for an enormous
        // allocation.
        if (count > kMaxSeedCount)
            return std::unexpected(CoreError::validation(
                fmt::format("range dict describes {} seeds; at most {} are allowed", count, kMaxSeedCount)));
        out.reserve(count);
        // The sum is formed in unsigned arithmetic, where wrapping is defined, and then converted
        // back. From -2 to 3 with step 2 this yields -2, 0 and 2.
        for (std::uint64_t i = 0; i < count; ++i)
            out.push_back(static_cast<std::int64_t>(static_cast<std::uint64_t>(*start) + i * static_cast<std::uint64_t>(step)));
        return out;
    }
    return fail("invalid seeds spec: expected list or range dict");
}

std::pair<std::vector<std::string>, std::vector<std::string>> split_train_validation(
    const std::vector<std::string>& seeds, double train_ratio) {
    const std::size_t n = seeds.size();
    if (n == 0) return {};
    double ratio = train_ratio;
    if (ratio < 0) ratio = 0;
    if (ratio > 1) ratio = 1;
    // Five seeds at 0.5 give 2.5, rounded to 3: three for training and two for validation.
    double product = std::round(static_cast<double>(n) * ratio);  // halves away from zero
    std::size_t n_train = 0;
    // A NaN ratio passes both clamps above, since comparisons with NaN are false. It is caught
    // here, because converting NaN to an integer is undefined, and ends up as one training seed.
    if (!std::isnan(product) && product > 0)
        n_train = product >= static_cast<double>(n) ? n : static_cast<std::size_t>(product);
    // Training gets a seed even at ratio 0, so a single seed goes to training and leaves
    // validation empty.
    if (n_train == 0) n_train = 1;
    if (n_train > n) n_train = n;
    return {std::vector<std::string>(seeds.begin(), seeds.begin() + static_cast<std::ptrdiff_t>(n_train)),
            std::vector<std::string>(seeds.begin() + static_cast<std::ptrdiff_t>(n_train), seeds.end())};
}

std::optional<json::Value> build_termination_config(const json::Value& table) {
    if (!table.is_object()) return std::nullopt;
    const json::Value* cost = json::find(table, "max_cost_usd");
    const json::Value* rollouts = json::find(table, "max_rollouts");
    const json::Value* seconds = json::find(table, "max_seconds");
    const json::Value* trials = json::find(table, "max_trials");
    // With no limit key at all the caller gets nothing, rather than a table made only of defaults.
    if (!cost && !rollouts && !seconds && !trials) return std::nullopt;
    json::Value out = json::Value::object();
    // Once one limit is given, cost and trials are filled in, while rollouts and seconds appear
    // only when set. {"max_seconds":60} becomes max_cost_usd 1000, max_seconds 60 and max_trials
    // 100000. Given values are copied without a type check.
    out["max_cost_usd"] = cost ? *cost : json::Value(1000.0);
    if (rollouts) out["max_rollouts"] = *rollouts;
    if (seconds) out["max_seconds"] = *seconds;
    out["max_trials"] = trials ? *trials : json::Value(100000);
    return out;
}

Result<json::Value> gepa_candidate_to_initial_candidate(const json::Value& candidate) {
    if (!candidate.is_object()) return std::unexpected(CoreError::validation("seed_candidate must be an object"));
    if (candidate.empty())
        return std::unexpected(CoreError::validation("seed_candidate must include at least one prompt component"));
    struct Role {
        const char* role;
        std::vector<const char*> keys;
    };
    // Keys are listed by preference: the first usable one supplies the role's message and the
    // others are ignored. The order of the roles is also the order of the messages.
    const Role roles[] = {
        {"system", {"system_prompt", "instruction", "prompt", "system"}},
        {"user", {"user_prompt", "user_message", "user"}},
        {"assistant", {"assistant_prompt", "assistant_message", "assistant"}},
    };
    // A blank or non-text entry counts as missing, so the search moves on to the role's next key.
    auto usable = [](const json::Value* v) -> std::optional<std::string> {
        if (!v || !v->is_string()) return std::nullopt;
        auto t = text::trim(v->get_ref<const std::string&>());
        if (t.empty()) return std::nullopt;
        return std::string(t);
    };
    json::Value messages = json::Value::array();
    auto add = [&](const char* role, std::string pattern) {
        json::Value m = json::Value::object();
        // Read before the push, so messages are numbered from 0 without gaps: a candidate with
        // only a user prompt gets order 0.
        m["order"] = messages.size();
        m["pattern"] = std::move(pattern);
        m["role"] = role;
        messages.push_back(std::move(m));
    };
    for (const auto& r : roles) {
        for (const char* key : r.keys) {
            if (auto t = usable(json::find(candidate, key))) {
                add(r.role, std::move(*t));
                break;
            }
        }
    }
    // A lone entry may have any name: {"my_prompt":"Answer briefly"} becomes the system message.
    // With two or more unknown keys the choice would be ambiguous, so that case fails below.
    if (messages.empty() && candidate.size() == 1) {
        if (auto t = usable(&candidate.begin().value())) add("system", std::move(*t));
    }
    if (messages.empty())
        return std::unexpected(
            CoreError::validation("seed_candidate must include a system prompt or a single prompt string"));
    json::Value stage = json::Value::object();
    stage["id"] = "seed_candidate_stage_0";
    stage["messages"] = std::move(messages);
    stage["name"] = "Seed Candidate";
    stage["wildcards"] = json::Value::object();
    json::Value out = json::Value::object();
    out["stages"] = json::Value::array({std::move(stage)});
    return out;
}

// ---------------------------------------------------------------- expansion

Result<ExpansionDefaults> expansion_defaults(const std::optional<std::string>& version) {
    if (version && *version != "v1")
        return std::unexpected(CoreError::config(fmt::format("unknown defaults version: {}", *version)));
    // train_ratio and train_percent express the same share and have to change together;
    // expand_gepa_config splits with the percentage.
    return ExpansionDefaults{
        .version = "v1",
        .train_ratio = 0.7,
        .train_percent = 70,
        .rollout_budget = 100000000,
        .rollout_max_concurrent = 20,
        .mutation_rate = 0.3,
        .population_min = 10,
        .population_max = 30,
        .population_divisor = 10,
        .crossover_rate = 0.5,
        .selection_pressure = 1.0,
        .archive_multiplier = 2,
        .pareto_eps = 0.000001,
        .feedback_fraction = 0.5,
        .eval_max_concurrent = 20,
        .eval_timeout = 600.0,
    };
}

bool is_minimal_config(const json::Value& config) {
    if (!config.is_object()) return false;
    // A "gepa" or "mipro" key marks a configuration as already written out, even if it also holds
    // "total_seeds".
    return (has(config, "total_seeds") || has(config, "defaults_version")) && !has(config, "gepa") &&
           !has(config, "mipro");
}

namespace {

// A version that is not a text is treated as absent, so "v1" applies.
std::optional<std::string> defaults_version(const json::Value& minimal) {
    const json::Value* v = json::find(minimal, "defaults_version");
    if (v && v->is_string()) return v->get<std::string>();
    return std::nullopt;
}

json::Value int_array(const std::vector<std::int64_t>& v) {
    // Starting from an explicit array makes an empty list come out as [] instead of null.
    json::Value out = json::Value::array();
    for (auto x : v) out.push_back(x);
    return out;
}

}  // namespace

Result<json::Value> expand_eval_config(const json::Value& minimal) {
    if (!minimal.is_object()) return std::unexpected(CoreError::validation("config must be an object"));
    const json::Value* url = json::find(minimal, "container_url");
    if (!url || !url->is_string()) return std::unexpected(CoreError::validation("container_url is required"));
    const json::Value* seeds_value = json::find(minimal, "seeds");
    if (!seeds_value) return std::unexpected(CoreError::validation("seeds is required"));
    auto defaults = expansion_defaults(defaults_version(minimal));
    if (!defaults) return std::unexpected(std::move(defaults.error()));
    auto seeds = resolve_seed_spec(*seeds_value);
    if (!seeds) return std::unexpected(std::move(seeds.error()));
    // A text "env_name" wins, then a text "app_id", then "default". Values of another type are
    // passed over.
    std::string env_name = "default";
    if (const json::Value* e = json::find(minimal, "env_name"); e && e->is_string()) env_name = e->get<std::string>();
    else if (const json::Value* a = json::find(minimal, "app_id"); a && a->is_string()) env_name = a->get<std::string>();
    json::Value out = json::Value::object();
    out["container_url"] = *url;
    out["env_name"] = env_name;
    if (const json::Value* a = json::find(minimal, "app_id")) out["app_id"] = *a;
    out["seeds"] = int_array(*seeds);
    // There is no use for more workers than seeds: 5 seeds give 5, 50 seeds give 20, and an empty
    // list gives 0.
    out["max_concurrent"] = std::min<std::int64_t>(static_cast<std::int64_t>(seeds->size()), defaults->eval_max_concurrent);
    out["timeout"] = defaults->eval_timeout;
    const json::Value* policy = json::find(minimal, "policy");
    out["policy"] = policy ? *policy : json::Value::object();
    out["_defaults_version"] = defaults->version;
    return out;
}

Result<json::Value> expand_gepa_config(const json::Value& minimal) {
    if (!minimal.is_object()) return std::unexpected(CoreError::validation("config must be an object"));
    const json::Value* url = json::find(minimal, "container_url");
    if (!url || !url->is_string()) return std::unexpected(CoreError::validation("container_url is required"));
    // Only presence is checked; the values are copied on with whatever type they have. The at()
    // calls further down depend on this loop, since at() throws for a missing key.
    for (const char* key : {"proposer_effort", "proposer_output_tokens", "num_generations", "children_per_generation"}) {
        if (!has(minimal, key)) return std::unexpected(CoreError::validation(fmt::format("{} is required", key)));
    }
    auto defaults = expansion_defaults(defaults_version(minimal));
    if (!defaults) return std::unexpected(std::move(defaults.error()));
    const ExpansionDefaults& d = *defaults;

    std::vector<std::int64_t> train, validation;
    const json::Value* total = json::find(minimal, "total_seeds");
    // An integer total_seeds takes precedence over explicit seed lists. One of another type counts
    // as absent, and the lists are tried instead.
    std::optional<std::int64_t> total_n = total ? as_i64(*total) : std::nullopt;
    if (total_n) {
        // Checked first because the bound keeps both the multiplication by the percentage and the
        // two loops small.
        if (*total_n > static_cast<std::int64_t>(kMaxSeedCount))
            return std::unexpected(CoreError::validation(
                fmt::format("total_seeds is {}; at most {} seeds are allowed", *total_n, kMaxSeedCount)));
        // Whole-percent integer arithmetic: 90 seeds at 70% give 63.
        const std::int64_t n_train = *total_n > 0 ? *total_n * d.train_percent / 100 : 0;
        // Training takes the lower numbers and validation the rest: a total of 90 gives 0 to 62
        // and 63 to 89. A zero or negative total leaves both empty and fails the check for
        // training seeds.
        for (std::int64_t i = 0; i < n_train; ++i) train.push_back(i);
        for (std::int64_t i = std::max<std::int64_t>(n_train, 0); i < *total_n; ++i) validation.push_back(i);
    } else if (has(minimal, "train_seeds") || has(minimal, "validation_seeds") || has(minimal, "val_seeds")) {
        // A missing key becomes null, which resolve_seed_spec reads as an empty list. The
        // emptiness checks below then name the side that is missing.
        auto pick = [&](const char* key) -> json::Value {
            const json::Value* v = json::find(minimal, key);
            return v ? *v : json::Value(nullptr);
        };
        auto t = resolve_seed_spec(pick("train_seeds"));
        if (!t) return std::unexpected(std::move(t.error()));
        // "validation_seeds" wins when "val_seeds" is present too.
        auto v = resolve_seed_spec(has(minimal, "validation_seeds") ? pick("validation_seeds") : pick("val_seeds"));
        if (!v) return std::unexpected(std::move(v.error()));
        train = std::move(*t);
        validation = std::move(*v);
    } else {
        return std::unexpected(
            CoreError::validation("Either total_seeds or (train_seeds + validation_seeds) is required"));
    }
    if (train.empty()) return std::unexpected(CoreError::validation("train_seeds cannot be empty"));
    if (validation.empty()) return std::unexpected(CoreError::validation("validation_seeds cannot be empty"));

    // The Pareto set must leave feedback seeds among the training seeds.
    const auto n_train = static_cast<std::int64_t>(train.size());
    // The minimum is 10+3=13 training seeds. With total_seeds that takes at least 19, since
    // 19*70/100 is 13 while 18*70/100 is 12.
    if (n_train < kMinParetoSetSize + kMinFeedbackSeeds)
        return std::unexpected(CoreError::validation(fmt::format(
            "train_seeds has {} seeds; at least {} are needed (a Pareto set of {} plus {} feedback seeds)", n_train,
            kMinParetoSetSize + kMinFeedbackSeeds, kMinParetoSetSize, kMinFeedbackSeeds)));

    std::int64_t population = n_train / d.population_divisor;
    if (const json::Value* p = json::find(minimal, "population_size")) {
        // A population_size that is not an integer is ignored and the derived value stays.
        if (auto v = as_i64(*p)) population = *v;
    }
    // The bounds hold for a requested size as well: 100 becomes 30. A derived 63/10=6 is raised to
    // 10.
    population = std::clamp(population, d.population_min, d.population_max);
    const std::int64_t archive = population * d.archive_multiplier;
    // Keeps at least kMinFeedbackSeeds training seeds outside the Pareto set. 63 seeds give an
    // archive of 20 and a set of min(20, 60)=20; 13 seeds give min(20, 10)=10. The size check
    // above keeps this from falling below kMinParetoSetSize.
    const std::int64_t pareto = std::min(archive, n_train - kMinFeedbackSeeds);

    std::string env_name = "default";
    if (const json::Value* e = json::find(minimal, "env_name"); e && e->is_string()) env_name = e->get<std::string>();

    json::Value gepa = json::Value::object();
    gepa["env_name"] = env_name;
    gepa["proposer_effort"] = minimal.at("proposer_effort");
    gepa["proposer_output_tokens"] = minimal.at("proposer_output_tokens");
    // nlohmann turns a braced list of pairs that each begin with a text into an object, so every
    // entry here needs its key first.
    gepa["evaluation"] = {{"train_seeds", int_array(train)}, {"validation_seeds", int_array(validation)}};
    gepa["rollout"] = {{"budget", d.rollout_budget}, {"max_concurrent", d.rollout_max_concurrent}};
    gepa["mutation"] = {{"rate", d.mutation_rate}};
    gepa["population"] = {{"initial_size", population},
                          {"num_generations", minimal.at("num_generations")},
                          {"children_per_generation", minimal.at("children_per_generation")},
                          {"crossover_rate", d.crossover_rate},
                          {"selection_pressure", d.selection_pressure}};
    gepa["archive"] = {{"size", archive},
                       {"pareto_set_size", pareto},
                       {"pareto_eps", d.pareto_eps},
                       {"feedback_fraction", d.feedback_fraction}};

    json::Value out = json::Value::object();
    out["algorithm"] = "gepa";
    out["container_url"] = *url;
    if (const json::Value* c = json::find(minimal, "container_id")) out["container_id"] = *c;
    // Optional settings are passed through unchanged, and a null one is left out.
    for (const char* key : {"env_config", "verifier", "proxy_models", "task_data", "auto_discover_patterns", "use_byok"}) {
        if (const json::Value* v = json::find(minimal, key); v && !v->is_null()) out[key] = *v;
    }
    out["gepa"] = std::move(gepa);
    // The limit keys are read from the top level of the minimal configuration, next to the other
    // settings.
    if (auto t = build_termination_config(minimal)) out["termination_config"] = std::move(*t);
    out["_defaults_version"] = d.version;
    return out;
}

Result<json::Value> expand_config(const json::Value& minimal, const OptimizationDefaults& defaults) {
    json::Value merged = record::to_value(defaults);
    // The minimal configuration wins over the defaults, and keys unknown to the defaults are kept.
    deep_merge(merged, minimal);
    // The population follows the seeds only when the caller did not set it, hence the test on
    // `minimal`: `merged` already holds the default. 25 seed ids give 25, 3 give 10.
    if (minimal.is_object() && !has(minimal, "population_size") && has(minimal, "seeds")) {
        const std::size_t count = resolve_seeds(minimal.at("seeds")).size();
        if (merged.is_object()) merged["population_size"] = std::max<std::size_t>(count, 10);
    }
    return merged;
}

}  // namespace orvex::orchestration
