// Value readers, supported models, the lenient check and the adaptive-pool check (the
// strict check is in validation_strict.cpp).
#include "core/orchestration/validation.hpp"

#include "core/base/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace orvex::orchestration {
namespace {

// A text shorter than the prefix needs no check of its own: substr stops at the end of `s`, and
// the shorter piece then compares unequal.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The built-in supported-models document (3,189 bytes).
constexpr std::string_view kSupportedModelsDocument =
#include "core/orchestration/supported_models.inc"
    ;

}  // namespace

// ---------------------------------------------------------------- value readers

std::optional<std::int64_t> parse_int(const json::Value& v) {
    // Numbers beyond the 64-bit range are clamped to the nearest limit instead of being refused,
    // so an empty result means "not an integer" and never "too large" for a JSON number. The range
    // checks of the callers then still see a very large or very small value.
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    // Unsigned values are taken first because they count as integers too: read as signed, one
    // above the signed maximum would turn negative and fail a minimum check for the wrong reason.
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(max) ? max : static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) {
        double d = v.get<double>();
        // A float counts as an integer only when it has no fraction: 3.0 gives 3, while 2.5, NaN
        // and the infinities give nothing.
        if (!std::isfinite(d) || d != std::trunc(d)) return std::nullopt;
        // The bound is 2^63, which a double holds exactly, while the largest int64 (2^63 - 1) has
        // no double of its own; hence >= here. The lower limit -2^63 is itself a valid int64,
        // hence the strict < below. Both tests must come before the cast, which is undefined for a
        // double out of range.
        if (d >= 9223372036854775808.0) return max;
        if (d < -9223372036854775808.0) return min;
        return static_cast<std::int64_t>(d);
    }
    // Numbers written as text are accepted with blanks around them. Booleans, null, arrays and
    // tables fall through to the empty result.
    if (v.is_string()) return text::integer_from_text(v.get_ref<const std::string&>(), {.trim = true});
    return std::nullopt;
}

// Reads a finite number from a JSON number or from trimmed text. An integer is converted to
// double, so one beyond 2^53 may be rounded. A boolean is no number here, and NaN or an infinity
// gives an empty result, which lets callers compare the value with their bounds without a further
// check.
std::optional<double> parse_float(const json::Value& v) {
    if (v.is_number()) {
        double d = v.get<double>();
        if (!std::isfinite(d)) return std::nullopt;
        return d;
    }
    if (!v.is_string()) return std::nullopt;
    return text::float_from_text(v.get_ref<const std::string&>(), {.trim = true, .finite_only = true});
}

// Only strings, booleans and numbers have a text here; null, arrays and tables give an empty
// result that the caller must handle. A string comes back bare, without JSON quotes, so the text
// "5" and the number 5 read the same.
std::optional<std::string> value_to_string(const json::Value& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
    if (v.is_number()) return json::dump(v);
    return std::nullopt;
}

// Formats a number for messages. NaN and the infinities are named before the positional formatter
// is reached, and a whole number loses its ".0", so a bound of 1.0 reads as "1" while 0.5 stays as
// it is.
std::string float_display(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    std::string s = json::format_float_positional(v);
    // The size test also protects the subtraction: on a text shorter than two characters, size() -
    // 2 would wrap round and compare would throw.
    if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
    return s;
}

// Joins the items as a bracketed list of quoted strings: a and b give ["a", "b"], and an empty
// vector gives []. The backslash and the double quote are named as the characters to escape, so
// that an item holding a quote does not seem to end early.
std::string list_display(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += '"';
        text::append_escaped(out, items[i], "\\\"");
        out += '"';
    }
    out += ']';
    return out;
}

// ---------------------------------------------------------------- models

json::Value supported_models() {
    // The document is parsed again on each call and the caller owns the result, free to change it.
    // If parsing fails the caller gets an empty object and no error.
    auto v = json::parse(kSupportedModelsDocument);
    return v ? std::move(*v) : json::Value::object();
}

// Trims the name and lower-cases it only when it has no slash: " GPT-4o " becomes "gpt-4o", but
// "Org/Model" keeps its case. Code that compares the result with the supported sets, whose names
// are lower case, must therefore lower it itself. A blank name is the only failure.
Result<std::string> normalize_model_identifier(std::string_view model) {
    std::string_view t = text::trim(model);
    if (t.empty()) return std::unexpected(CoreError::validation("Model identifier cannot be empty"));
    if (t.find('/') != std::string_view::npos) return std::string(t);
    return text::to_lower(t);
}

// Finds the provider in two stages: an exact look-up of the whole lower-cased name in the
// supported sets, then a guess from its spelling. Only a blank name fails; a name that nothing
// recognises is given to "openai", so a successful result does not show that the model is
// supported.
Result<std::string> detect_model_provider(std::string_view model) {
    std::string m = text::to_lower(text::trim(model));
    if (m.empty()) return std::unexpected(CoreError::validation("Model identifier cannot be empty"));
    // Listed names first: "qwen/qwen3-32b" and "gpt-oss-20b" are Groq models.
    if (const auto& sets = supported_model_sets()) {
        // The order decides for a name listed under several providers: groq wins over google, and
        // google over openai. The name is looked up with its prefix, so a listed name with a slash
        // matches only when written in full.
        if (sets->groq.contains(m)) return std::string("groq");
        if (sets->google.contains(m)) return std::string("google");
        if (sets->openai.contains(m)) return std::string("openai");
    }
    // These guesses serve names that are not listed, and all names when the sets could not be
    // loaded. The first three look only at the start of the name, while "llama" and "mixtral" are
    // searched for anywhere, so a name with an owner before the slash is still recognised.
    if (starts_with(m, "gpt-") || starts_with(m, "o1")) return std::string("openai");
    if (starts_with(m, "gemini")) return std::string("google");
    // "anthropic" can be detected but is not among the providers that validate_model_for_provider
    // accepts, so passing this result on to it gives an unsupported-provider message.
    if (starts_with(m, "claude")) return std::string("anthropic");
    if (m.find("llama") != std::string::npos || m.find("mixtral") != std::string::npos) return std::string("groq");
    return std::string("openai");
}

// Builds the look-up sets from the built-in document. An empty optional and an empty set mean
// different things to validate_model_for_provider: without sets it skips the list check and lets
// the name pass, while an empty set refuses every name for that provider. Only an unreadable
// document or a missing "prompt_optimization" table gives the empty optional.
std::optional<SupportedModelSets> load_supported_models() {
    auto doc = json::parse(kSupportedModelsDocument);
    if (!doc) return std::nullopt;
    const json::Value* po = json::find(*doc, "prompt_optimization");
    if (!po || !po->is_object()) return std::nullopt;
    // Adds to the set instead of replacing it, so several entries can feed one provider. A missing
    // entry, a "models" value that is not an array, or an item that is not a string is passed over
    // in silence.
    auto names = [&](const char* provider, std::unordered_set<std::string>& out) {
        const json::Value* entry = json::find(*po, provider);
        const json::Value* models = entry ? json::find(*entry, "models") : nullptr;
        if (!models || !models->is_array()) return;
        // Names are stored in lower case because the look-ups lower the model name first; a name
        // stored with capitals would never match.
        for (const auto& m : *models)
            if (m.is_string()) out.insert(text::to_lower(m.get_ref<const std::string&>()));
    };
    SupportedModelSets sets;
    names("openai", sets.openai);
    // Image models go into the same set as the provider's text models, so the later checks accept
    // them under the plain provider name.
    names("openai_image", sets.openai);
    names("google", sets.google);
    names("google_image", sets.google);
    names("groq", sets.groq);
    return sets;
}

// The document is loaded at the first call, and the language makes that initialisation happen once
// even when several threads arrive together. Afterwards the sets are only read, so no lock is
// needed. A failed load is kept as well: later calls return the same empty optional without trying
// again.
const std::optional<SupportedModelSets>& supported_model_sets() {
    // Never destroyed (nor the keys below): a check may run on another thread while the
    // process exits.
    static const std::optional<SupportedModelSets>& sets = *new std::optional<SupportedModelSets>(load_supported_models());
    return sets;
}

// Returns no message for an accepted model and exactly one for a refused model, since each test
// returns at once. The tests on the name alone come before those on the provider, so "gpt-5-pro"
// is reported as such even when the provider is unknown too. Messages quote the model and provider
// as the caller wrote them, not the trimmed, lower-cased forms used for comparing.
std::vector<std::string> validate_model_for_provider(std::string_view model, std::string_view provider,
                                                     std::string_view field_path, bool allow_nano) {
    if (text::trim(model).empty()) return {fmt::format("Missing or empty {}", field_path)};
    const std::string p = text::to_lower(text::trim(provider));
    const std::string m = text::to_lower(text::trim(model));
    const std::size_t slash = m.find('/');
    // Everything up to the first slash is dropped: "openai/gpt-4o" gives "gpt-4o", and "a/b/c"
    // gives "b/c". The price and nano rules use this short form, so a prefix does not get a model
    // past them.
    const std::string b = slash == std::string::npos ? m : m.substr(slash + 1);
    if (b == "gpt-5-pro")
        return {fmt::format("Model '{}' is not supported for prompt learning (too expensive).\n"
                            "  gpt-5-pro is excluded due to high cost ($15/$120 per 1M tokens).\n"
                            "  Please use a supported model instead.",
                            model)};
    // `allow_nano` lifts only this suffix rule; a nano model must still be in its provider's list
    // below.
    if (!allow_nano && b.size() >= 5 && b.ends_with("-nano"))
        return {fmt::format(
            "Model '{}' is not supported for {}.\n"
            "  \u274C Nano models (e.g., gpt-4.1-nano, gpt-5-nano) are NOT allowed for proposal/mutation models.\n"
            "  \n"
            "  Why?\n"
            "  Proposal and mutation models need to be SMART and capable of generating high-quality,\n"
            "  creative prompt variations. Nano models are too small and lack the reasoning capability\n"
            "  needed for effective prompt optimization.\n"
            "  \n"
            "  \u2705 Use a larger model instead:\n"
            "     - For OpenAI: gpt-4.1-mini, gpt-4o-mini, gpt-4o, or gpt-4.1\n"
            "     - For Groq: openai/gpt-oss-120b, llama-3.3-70b-versatile\n"
            "     - For Google: gemini-2.5-flash, gemini-2.5-pro\n"
            "  \n"
            "  Note: Nano models ARE allowed for policy models (task execution), but NOT for\n"
            "  proposal/mutation models (prompt generation).",
            model, field_path)};
    // An unknown provider needs no sets, so the document is not loaded for it. The two arms have
    // different types, which makes the expression a temporary copy of the optional; binding it to
    // a const reference keeps that copy alive to the end of the function.
    const auto& sets = (p == "openai" || p == "google" || p == "groq") ? supported_model_sets() : std::nullopt;
    if (p == "openai") {
        // Looked up by the short name, so "openai/gpt-4o" and "gpt-4o" are the same model here.
        // The list named in the message is fixed text and must be kept in step with the built-in
        // document by hand.
        if (sets && !sets->openai.contains(b))
            return {fmt::format("Unsupported OpenAI model: '{}'\n"
                                "  Supported OpenAI models for prompt learning:\n"
                                "    - gpt-4o\n"
                                "    - gpt-4o-mini\n"
                                "    - gpt-4.1, gpt-4.1-mini, gpt-4.1-nano\n"
                                "    - gpt-5, gpt-5-mini, gpt-5-nano\n"
                                "    - gpt-5.1, gpt-5.2, gpt-5.3-codex\n"
                                "    - Image generation: gpt-image-1.5, gpt-image-1, gpt-image-1-mini, "
                                "chatgpt-image-latest\n"
                                "  Note: gpt-5-pro is excluded (too expensive)\n"
                                "  Got: '{}'",
                                model, model)};
        return {};
    }
    if (p == "google") {
        if (sets && !sets->google.contains(b))
            return {fmt::format("Unsupported Google/Gemini model: '{}'\n"
                                "  Supported Google models for prompt learning:\n"
                                "    - gemini-2.5-pro, gemini-2.5-pro-gt200k\n"
                                "    - gemini-2.5-flash\n"
                                "    - gemini-2.5-flash-lite\n"
                                "    - Image generation: gemini-2.5-flash-image, gemini-3-pro-image-preview\n"
                                "  Got: '{}'",
                                model, model)};
        return {};
    }
    if (p == "groq") {
        // Unlike the other two providers, Groq is looked up by the whole name, because the prefix
        // is part of its listed names: "qwen/qwen3-32b" would not be found as "qwen3-32b".
        if (sets && !sets->groq.contains(m))
            return {fmt::format("Unsupported Groq model: '{}'\n"
                                "  Supported Groq models for prompt learning:\n"
                                "    - gpt-oss-Xb (e.g., gpt-oss-20b, openai/gpt-oss-120b)\n"
                                "    - llama-3.3-70b (and variants like llama-3.3-70b-versatile)\n"
                                "    - llama-3.1-8b-instant\n"
                                "    - qwen/qwen3-32b (and variants)\n"
                                "  Got: '{}'",
                                model, model)};
        return {};
    }
    // A blank provider ends here too, since it equals none of the three names.
    return {fmt::format("Unsupported provider: '{}'\n"
                        "  Supported providers for prompt learning: 'openai', 'groq', 'google'\n"
                        "  Got: '{}'",
                        provider, provider)};
}

// ---------------------------------------------------------------- known keys

const KnownKeys& known_keys() {
    // Each list holds the keys accepted in one table, without the keys of the tables nested in it,
    // which have lists of their own. A key left out of its list still passes, but draws an
    // "Unknown field" warning, so a new setting must be added to the list of each section that may
    // hold it. The order matters only for `top_level`, whose names are shown in that order in a
    // message.
    static const KnownKeys& keys = *new KnownKeys{
        .top_level = {"prompt_learning", "display", "termination_config", "kind"},
        .prompt_learning = {"algorithm", "kind", "optimization_mode", "target_mode", "target_kind", "artifact",
                            "artifact_kind", "default_artifact_kind", "artifact_schema", "artifact_bounds",
                            "container_url", "container_id", "mipro", "gepa", "ontology", "verifier", "proxy_models",
                            "env_config", "env_name", "termination_config", "results_folder", "bootstrap_train_seeds",
                            "online_pool", "test_pool", "reference_pool", "task_data", "auto_discover_patterns",
                            "use_byok",
                            // looked at by the checks, written by the builder or the expansion
                            "initial_prompt", "policy", "train_seeds", "evaluation_seeds", "_defaults_version"},
        .termination = {"max_cost_usd", "max_trials", "max_seconds", "max_time_seconds", "max_rollouts",
                        "max_trials_without_improvement", "pessimism_enabled", "max_category_costs_usd"},
        .verifier = {"enabled", "reward_source", "backend_base", "backend_api_key_env", "backend_provider",
                     "backend_model", "verifier_graph_id", "backend_event_enabled", "backend_outcome_enabled",
                     "backend_options", "concurrency", "timeout", "weight_env", "weight_event", "weight_outcome",
                     "spec_path", "spec_max_tokens", "spec_context"},
        .proxy_models = {"hi_provider", "hi_model", "lo_provider", "lo_model", "n_min_hi", "r2_thresh", "r2_stop",
                         "sigma_max", "sigma_stop", "verify_every", "proxy_patience_usd"},
        .artifact = {"kind", "adapter", "schema", "baseline", "bounds", "validation_mode", "preview_rules"},
        .gepa = {"env_name", "env_config", "rng_seed", "proposer_type", "proposer_mode", "proposal_pipeline",
                 "proposer_backend", "proposer", "context_override", "actionable_upfront_context", "task_context",
                 "proposer_effort", "proposer_output_tokens", "metaprompt", "dspy_meta_model", "dspy_meta_provider",
                 "dspy_inference_url", "orvex_meta_model", "orvex_meta_provider", "orvex_inference_url",
                 "gepa_ai_meta_model", "gepa_ai_meta_provider", "gepa_ai_inference_url", "modules",
                 "initial_candidate", "termination_conditions", "policy_config", "rollout", "evaluation", "mutation",
                 "population", "archive", "token", "verifier", "proxy_models", "adaptive_pool", "adaptive_batch",
                 "rollout_budget", "max_concurrent_rollouts", "minibatch_size", "evaluation_seeds",
                 "validation_seeds", "test_pool", "validation_pool", "validation_top_k", "mutation_rate",
                 "mutation_llm_model", "mutation_llm_provider", "mutation_llm_inference_url", "mutation_prompt",
                 "initial_population_size", "num_generations", "children_per_generation", "crossover_rate",
                 "selection_pressure", "patience_generations", "archive_size", "pareto_set_size", "pareto_eps",
                 "feedback_fraction", "max_token_limit", "token_counting_model", "enforce_pattern_token_limit",
                 "max_spend_usd", "unified_optimization", "baseline_context_override", "proposed_prompt_max_tokens",
                 "use_byok",
                 // looked at by the strict check
                 "prompt_budget", "spec_path", "spec_max_tokens", "spec_priority_threshold"},
        .gepa_rollout = {"budget", "max_concurrent", "minibatch_size", "timeout"},
        .gepa_evaluation = {"seeds", "train_seeds", "validation_seeds", "val_seeds", "test_pool", "validation_pool",
                            "validation_top_k"},
        .gepa_mutation = {"rate", "llm_model", "llm_provider", "llm_inference_url", "prompt"},
        .gepa_population = {"initial_size", "num_generations", "children_per_generation", "crossover_rate",
                            "selection_pressure", "patience_generations"},
        .gepa_archive = {"size", "pareto_set_size", "pareto_eps", "feedback_fraction"},
        .gepa_token = {"max_limit", "counting_model", "enforce_pattern_limit", "max_spend_usd"},
        .adaptive_pool = {"level", "anchor_size", "pool_init_size", "pool_min_size", "warmup_iters",
                          "anneal_stop_iter", "pool_update_period", "min_evals_per_example", "k_info_prompts",
                          "info_buffer_factor", "info_epsilon", "anchor_selection_method", "exploration_strategy",
                          "heatup_reserve_pool", "heatup_trigger", "heatup_size", "heatup_cooldown_trials",
                          "heatup_schedule"},
        .adaptive_batch = {"level", "reflection_minibatch_size", "min_local_improvement", "val_evaluation_mode",
                           "val_subsample_size", "candidate_selection_strategy"},
        .mipro = {"container_url", "container_id", "mode", "online", "num_iterations", "num_evaluations_per_iteration",
                  "batch_size", "max_concurrent", "env_name", "env_config", "meta_model", "meta_model_provider",
                  "meta_model_inference_url", "few_shot_score_threshold", "results_file", "max_wall_clock_seconds",
                  "max_total_tokens", "policy_config", "meta", "modules", "seeds", "proposer_effort",
                  "proposer_output_tokens", "max_token_limit", "max_spend_usd", "token_counting_model",
                  "enforce_token_limit", "tpe", "demo", "grounding", "meta_update", "verifier", "proxy_models",
                  "adaptive_pool", "spec_path", "spec_max_tokens", "spec_include_examples", "spec_priority_threshold",
                  "metaprompt", "bootstrap_train_seeds", "online_pool", "online_rollouts_per_candidate",
                  "rollouts_per_candidate", "candidate_rollouts", "online_recent_event_window",
                  "online_recent_rollout_window", "online_event_shard_size", "online_rollout_shard_size",
                  "online_snapshot_max_events", "online_snapshot_max_seconds", "online_proposer_min_rewards",
                  "online_proposer_min_rollouts", "online_proposer_min_seconds", "online_proposer_max_candidates",
                  "online_proposer_mode", "max_instruction_slots", "transform_slots", "ontology", "text_dreamer",
                  "test_pool", "reference_pool", "min_bootstrap_demos",
                  // looked at by the strict check
                  "max_demo_set_size", "max_demo_sets", "max_instruction_sets", "full_eval_every_k",
                  "instructions_per_batch", "max_instructions", "duplicate_retry_limit", "meta_model_temperature",
                  "meta_model_max_tokens", "generate_at_iterations"},
        .text_dreamer = {"enabled", "mode", "world_model_mode", "on_overlap", "runtime_backend",
                         "max_pending_jobs_per_system", "include_trace_required", "max_replay_rollouts",
                         "observation_trigger_every_rollouts", "observation_log_window", "container_url",
                         "shadow_rollouts", "shadow_max_turns", "shadow_timeout_seconds", "shadow_seed_base"},
        .ontology = {"enabled", "reads", "read", "writes", "write", "node_name", "node", "context_node",
                     "batch_proposer"},
        .batch_proposer = {"enabled", "min_rollouts", "trigger_mode", "stage_rollout_intervals",
                           "staged_rollout_intervals", "stage_intervals", "repeat_after_last_stage_rollouts",
                           "repeat_stage_rollouts", "repeat_every_rollouts", "batch_size", "model", "provider",
                           "inference_url", "temperature", "max_tokens", "api_key_env"},
    };
    return keys;
}

// ---------------------------------------------------------------- lenient check

std::optional<std::string> resolve_prompt_learning_algorithm(const json::Value& config,
                                                             const json::Value& prompt_learning) {
    // A non-blank `algorithm` wins over the top-level `kind`. It is returned in lower case but
    // otherwise unchecked: " GEPA " gives "gepa" and "foo" gives "foo", which leaves the caller to
    // refuse unknown names. A blank or non-string value counts as absent and falls through to
    // `kind`.
    if (const json::Value* a = json::find(prompt_learning, "algorithm"); a && a->is_string()) {
        std::string_view t = text::trim(a->get_ref<const std::string&>());
        if (!t.empty()) return text::ascii_lower(t);
    }
    const json::Value* kind = json::find(config, "kind");
    if (!kind || !kind->is_string()) return std::nullopt;
    std::string_view t = text::trim(kind->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    std::string k = text::ascii_lower(t);
    // Here only the listed kinds give a result. A `kind` of plain "gepa", or an unknown one, gives
    // nothing, so validate_prompt_learning_config reports a missing selector, not an invalid
    // algorithm.
    if (k == "gepa_online" || k == "gepa_offline") return std::string("gepa");
    if (k == "mipro_online" || k == "mipro_offline" || k == "voyager_online") return std::string("mipro");
    return std::nullopt;
}

// Warns about each key of one table that is not in its list. It looks at the table's own keys
// only, so every nested table needs a call of its own, with a section name that tells the user
// where the key stands. A value that is not a table is left without a message; callers that care
// must test the type themselves.
void check_unknown_fields(const json::Value& table, const KeyList& allowed, std::string_view section,
                          PromptLearningValidationResult& result) {
    if (!table.is_object()) return;
    for (auto it = table.begin(); it != table.end(); ++it) {
        // The comparison is exact, case included: "Verifier" draws a warning where "verifier" is
        // known.
        if (std::find(allowed.begin(), allowed.end(), std::string_view(it.key())) != allowed.end()) continue;
        result.add_warning(fmt::format(
            "Unknown field '{}' in [{}]. This field will be ignored. Check spelling or remove it.", it.key(), section));
    }
}

// Serves both places where an ontology table may stand, directly under prompt_learning and under
// mipro; `section` carries the path into the messages, also for the nested batch_proposer table.
// With "prompt_learning.ontology" the nested keys are reported under
// "prompt_learning.ontology.batch_proposer".
void validate_ontology_config(const json::Value& ontology, std::string_view section,
                              PromptLearningValidationResult& result) {
    const auto& k = known_keys();
    check_unknown_fields(ontology, k.ontology, section, result);
    if (const json::Value* bp = json::find(ontology, "batch_proposer"); bp && bp->is_object())
        check_unknown_fields(*bp, k.batch_proposer, fmt::format("{}.batch_proposer", section), result);
}

// Checks the keys of the gepa table and of the tables directly inside it, and adds only warnings
// and notes, never errors. The last parameter, the message prefix, is not used.
void validate_gepa_config(const json::Value& gepa, PromptLearningValidationResult& result, std::string_view) {
    const auto& k = known_keys();
    check_unknown_fields(gepa, k.gepa, "prompt_learning.gepa", result);
    // These flat keys are in the known list, so the check above stays silent about them; they get
    // a note in `info` instead of a warning.
    for (const char* flat : {"rollout_budget", "max_concurrent_rollouts", "evaluation_seeds", "validation_seeds"}) {
        if (json::find(gepa, flat))
            result.info.push_back(fmt::format(
                "Using flat '{}' in [prompt_learning.gepa] - consider migrating to nested structure for clarity", flat));
    }
    // Pairs each nested table with its key list; "prompt_budget" shares the list of "token". The
    // pointers stay valid because the lists live as long as the process.
    const std::pair<const char*, const KeyList*> subs[] = {
        {"rollout", &k.gepa_rollout},       {"evaluation", &k.gepa_evaluation},   {"mutation", &k.gepa_mutation},
        {"population", &k.gepa_population}, {"archive", &k.gepa_archive},         {"token", &k.gepa_token},
        {"prompt_budget", &k.gepa_token},   {"adaptive_pool", &k.adaptive_pool}, {"adaptive_batch", &k.adaptive_batch},
        {"proxy_models", &k.proxy_models},  {"verifier", &k.verifier},
    };
    for (const auto& [key, list] : subs) {
        // A section that is absent or not a table is skipped without a message.
        if (const json::Value* sub = json::find(gepa, key); sub && sub->is_object())
            check_unknown_fields(*sub, *list, fmt::format("prompt_learning.gepa.{}", key), result);
    }
}

// Does for mipro what validate_gepa_config does for gepa: unknown keys only, as warnings. The
// ontology table goes through its own function because it has a further nested table to check.
void validate_mipro_config(const json::Value& mipro, PromptLearningValidationResult& result, std::string_view) {
    const auto& k = known_keys();
    check_unknown_fields(mipro, k.mipro, "prompt_learning.mipro", result);
    // Gives null both for an absent key and for a value that is not a table, so each test below
    // needs only one condition.
    auto sub = [&](const char* key) -> const json::Value* {
        const json::Value* v = json::find(mipro, key);
        return v && v->is_object() ? v : nullptr;
    };
    if (auto* v = sub("verifier")) check_unknown_fields(*v, k.verifier, "prompt_learning.mipro.verifier", result);
    if (auto* v = sub("adaptive_pool"))
        check_unknown_fields(*v, k.adaptive_pool, "prompt_learning.mipro.adaptive_pool", result);
    if (auto* v = sub("proxy_models"))
        check_unknown_fields(*v, k.proxy_models, "prompt_learning.mipro.proxy_models", result);
    if (auto* v = sub("ontology")) validate_ontology_config(*v, "prompt_learning.mipro.ontology", result);
    if (auto* v = sub("text_dreamer"))
        check_unknown_fields(*v, k.text_dreamer, "prompt_learning.mipro.text_dreamer", result);
}

PromptLearningValidationResult validate_prompt_learning_config(const json::Value& config,
                                                                const std::optional<std::string>& config_path) {
    // Findings are gathered in one result so that the user sees them together. Only two cases end
    // the check early, a config that is not an object and a missing prompt_learning table, because
    // nothing further can be looked up in either.
    PromptLearningValidationResult r;
    // Put before many of the messages: a path of run.toml gives "(run.toml) ", and without a path
    // the prefix is empty. The trailing blank belongs to it, so the formats add none.
    const std::string p = config_path ? fmt::format("({}) ", *config_path) : std::string();
    const auto& k = known_keys();
    if (!config.is_object()) {
        r.errors.push_back(fmt::format("{}Config must be an object", p));
        return r;
    }
    std::string known_sections;
    for (std::size_t i = 0; i < k.top_level.size(); ++i) {
        if (i) known_sections += ", ";
        known_sections += k.top_level[i];
    }
    for (auto it = config.begin(); it != config.end(); ++it) {
        if (std::find(k.top_level.begin(), k.top_level.end(), std::string_view(it.key())) == k.top_level.end())
            r.add_warning(fmt::format("{}Unknown top-level section '[{}]'. Known sections: {}", p, it.key(), known_sections));
    }
    // "display" is in the list of known sections, so the loop above does not report it and this is
    // its only warning at the top level.
    if (json::find(config, "display"))
        r.add_warning(fmt::format(
            "{}The [display] section is deprecated and ignored by the backend. Remove it to clean up your config.", p));
    const json::Value* pl = json::find(config, "prompt_learning");
    if (!pl || !pl->is_object()) {
        r.errors.push_back(fmt::format("{}Missing required [prompt_learning] section", p));
        return r;
    }
    check_unknown_fields(*pl, k.prompt_learning, "prompt_learning", r);
    // These keys draw a hint on what to do instead, apart from the unknown-field check above. A
    // key that is also missing from the known list, such as "rollout_budget", therefore gets two
    // warnings, while "evaluation_seeds", which is listed, gets just this one.
    const std::pair<const char*, const char*> outdated[] = {
        {"backend_rubric_id", "Use 'verifier_graph_id' in [prompt_learning.verifier]."},
        {"display", "The [display] section is deprecated and ignored by the backend. Remove it from your config."},
        {"evaluation_seeds", "Use [prompt_learning.gepa.evaluation].seeds instead of flat evaluation_seeds."},
        {"max_concurrent_rollouts", "Use [prompt_learning.gepa.rollout].max_concurrent instead."},
        {"results_folder", "'results_folder' is deprecated and ignored by the backend. Remove it from your config."},
        {"rollout_budget", "Use [prompt_learning.gepa.rollout].budget instead of flat rollout_budget."},
        {"validation_seeds", "Use [prompt_learning.gepa.evaluation].validation_seeds instead."},
    };
    for (const auto& [key, message] : outdated)
        if (json::find(*pl, key)) r.add_warning(fmt::format("[prompt_learning] {}", message));

    // A missing or invalid algorithm is recorded but does not stop the check. The remaining
    // sections are still examined; only the step for the chosen algorithm at the end is left out,
    // as neither name matches.
    auto algorithm = resolve_prompt_learning_algorithm(config, *pl);
    if (!algorithm)
        r.errors.push_back(fmt::format("{}Missing required algorithm selector. Provide [prompt_learning].algorithm "
                                       "('gepa'|'mipro') or top-level kind ('gepa_offline'|'mipro_offline').",
                                       p));
    else if (*algorithm != "gepa" && *algorithm != "mipro")
        r.errors.push_back(fmt::format("{}Invalid algorithm '{}'. Must be 'gepa' or 'mipro'", p, *algorithm));

    // A container is named by its URL or, as the builder and the strict check accept,
    // by a non-blank container_id alone.
    const json::Value* url = json::find(*pl, "container_url");
    const json::Value* id = json::find(*pl, "container_id");
    const bool id_usable = id && id->is_string() && !text::is_blank(id->get_ref<const std::string&>());
    // When container_url is present its type alone decides, and a usable container_id does not
    // make up for a URL that is not a string. The id counts only when there is no URL at all.
    if (url ? !url->is_string() : !id_usable)
        r.errors.push_back(fmt::format("{}Missing required 'container_url' in [prompt_learning]", p));
    // The presence of the key is the error; its value is not looked at. Both this key and "policy"
    // stay in the known list, so neither draws an unknown-field warning on top of the error.
    if (json::find(*pl, "initial_prompt"))
        r.errors.push_back("prompt_learning.initial_prompt is no longer supported; use prompt_learning.gepa.initial_candidate");
    if (json::find(*pl, "policy"))
        r.errors.push_back(
            "prompt_learning.policy is forbidden in canonical config; model/provider selection is server-owned");

    // A section of the wrong type looks absent here. The optional sections below are then passed
    // over in silence, while the chosen algorithm's own section gets the "No ... section found"
    // warning.
    auto sub = [&](const char* key) -> const json::Value* {
        const json::Value* v = json::find(*pl, key);
        return v && v->is_object() ? v : nullptr;
    };
    if (auto* t = sub("termination_config")) {
        check_unknown_fields(*t, k.termination, "prompt_learning.termination_config", r);
        // Added whenever the table is present, even if it is empty or holds unknown keys. A
        // termination_config at the top level is a known section, but its keys are not examined
        // here.
        r.info.push_back("termination_config is supported and will create backend TerminationManager conditions");
    }
    if (auto* v = sub("verifier")) check_unknown_fields(*v, k.verifier, "prompt_learning.verifier", r);
    if (auto* v = sub("proxy_models")) check_unknown_fields(*v, k.proxy_models, "prompt_learning.proxy_models", r);
    if (auto* v = sub("ontology")) validate_ontology_config(*v, "prompt_learning.ontology", r);
    if (auto* v = sub("artifact")) check_unknown_fields(*v, k.artifact, "prompt_learning.artifact", r);

    // The missing-section warnings are for a missing (or mistyped) section; an empty
    // table is a section that is there.
    if (algorithm == "mipro") {
        // Only the section of the chosen algorithm is examined: with "mipro", a gepa table beside
        // it is accepted as a known key and its content is not read.
        if (auto* m = sub("mipro")) validate_mipro_config(*m, r, p);
        else r.add_warning(fmt::format("{}No [prompt_learning.mipro] section found for MIPRO algorithm", p));
    } else if (algorithm == "gepa") {
        if (auto* g = sub("gepa")) validate_gepa_config(*g, r, p);
        else r.add_warning(fmt::format("{}No [prompt_learning.gepa] section found for GEPA algorithm", p));
    }
    return r;
}

// ---------------------------------------------------------------- adaptive pool

void validate_adaptive_pool_config(const json::Value& value, std::string_view s, std::vector<std::string>& errors) {
    // Errors are appended to the caller's list, which is not cleared, so several checks can share
    // one list; `s` names the section in each message. Every setting is optional: an absent key is
    // skipped, and only a value that is present can be wrong.
    if (!value.is_object()) {
        errors.push_back(fmt::format("\u274C {} must be a table/dict when provided", s));
        return;
    }
    auto get = [&](const char* key) { return json::find(value, key); };
    // Null, arrays and tables have no text and become the empty word, which is in none of the
    // allowed sets, so they are refused with '' as the value shown.
    auto word = [](const json::Value& v) { return value_to_string(v).value_or(""); };
    if (const json::Value* level = get("level")) {
        // The level is compared without regard to case, and the message shows the raised form:
        // "low" passes, and "medium" is reported as 'MEDIUM'. The word settings further down are
        // compared exactly.
        std::string up = text::to_upper(word(*level));
        if (up != "NONE" && up != "LOW" && up != "MODERATE" && up != "HIGH")
            errors.push_back(fmt::format("\u274C {}.level must be one of {}, got '{}'", s,
                                         R"(["NONE", "LOW", "MODERATE", "HIGH"])", up));
    }
    // Each key with its smallest allowed value. The period and the evaluations per example start
    // at 1, the others at 0, and the minimum itself is accepted.
    const std::pair<const char*, std::int64_t> ints[] = {
        {"anchor_size", 0},      {"pool_init_size", 0},     {"pool_min_size", 0},         {"warmup_iters", 0},
        {"anneal_stop_iter", 0}, {"pool_update_period", 1}, {"min_evals_per_example", 1}, {"k_info_prompts", 0},
    };
    for (const auto& [key, minimum] : ints) {
        const json::Value* v = get(key);
        if (!v) continue;
        // Since parse_int also reads text and whole floats, 5, 5.0 and "5" all pass as 5, while
        // 5.5 and true are reported as not being integers.
        if (auto n = parse_int(*v)) {
            if (*n < minimum) errors.push_back(fmt::format("\u274C {}.{} must be >= {}, got {}", s, key, minimum, *n));
        } else {
            errors.push_back(fmt::format("\u274C {}.{} must be an integer, got {}", s, key, json::kind_name(*v, json::KindWords::python)));
        }
    }
    // Empty for an absent key and for one that is not an integer. The loop above has already
    // reported the second case, so the comparisons below skip it instead of adding a second error
    // about the same value.
    auto int_of = [&](const char* key) -> std::optional<std::int64_t> {
        const json::Value* v = get(key);
        return v ? parse_int(*v) : std::nullopt;
    };
    auto init = int_of("pool_init_size"), min_size = int_of("pool_min_size"), anchor = int_of("anchor_size");
    // Together the two tests ask for anchor_size <= pool_min_size <= pool_init_size, equality
    // allowed. With an anchor of 10, a minimum of 20 and an initial size of 15, only the first
    // test fails. Without pool_min_size neither runs, so the anchor and the initial size are not
    // compared with each other.
    if (init && min_size && *init < *min_size)
        errors.push_back(fmt::format("\u274C {}.pool_init_size ({}) must be >= pool_min_size ({})", s, *init, *min_size));
    if (min_size && anchor && *min_size < *anchor)
        errors.push_back(fmt::format("\u274C {}.pool_min_size ({}) must be >= anchor_size ({})", s, *min_size, *anchor));
    // Both bounds are inclusive, and an empty maximum means that the value has no upper limit.
    const std::tuple<const char*, double, std::optional<double>> nums[] = {
        {"info_buffer_factor", 0.0, 1.0},
        {"info_epsilon", 0.0, std::nullopt},
    };
    for (const auto& [key, minimum, maximum] : nums) {
        const json::Value* v = get(key);
        if (!v) continue;
        auto x = parse_float(*v);
        // NaN and the infinities are refused here as not numeric, so the comparisons below work on
        // finite numbers only.
        if (!x) {
            errors.push_back(fmt::format("\u274C {}.{} must be numeric, got {}", s, key, json::kind_name(*v, json::KindWords::python)));
            continue;
        }
        if (*x < minimum)
            errors.push_back(fmt::format("\u274C {}.{} must be >= {}, got {}", s, key, float_display(minimum), float_display(*x)));
        // The bounds go through float_display like the value, so an info_buffer_factor of 1.5
        // reads "must be <= 1, got 1.5".
        if (maximum && *x > *maximum)
            errors.push_back(fmt::format("\u274C {}.{} must be <= {}, got {}", s, key, float_display(*maximum), float_display(*x)));
    }
    // Checks one word setting against its allowed words, case included. The message arrives as a
    // parameter, so its format cannot be checked while compiling and needs fmt::runtime. It is
    // given exactly two arguments, the section and then the word found; a third placeholder in a
    // message would throw when the error is reported.
    auto choice = [&](const char* key, std::initializer_list<std::string_view> allowed, const char* message) {
        const json::Value* v = get(key);
        if (!v) return;
        std::string w = word(*v);
        if (std::find(allowed.begin(), allowed.end(), w) == allowed.end())
            errors.push_back(fmt::format(fmt::runtime(message), s, w));
    };
    choice("anchor_selection_method", {"random", "clustering"},
           "\u274C {}.anchor_selection_method must be 'random' or 'clustering', got '{}'");
    choice("exploration_strategy", {"random", "diversity"},
           "\u274C {}.exploration_strategy must be 'random' or 'diversity', got '{}'");
    // The capital N is part of the word: "every_n_trials_after_min" is refused.
    choice("heatup_trigger", {"after_min_size", "immediate", "every_N_trials_after_min"},
           "\u274C {}.heatup_trigger must be 'after_min_size', 'immediate', or 'every_N_trials_after_min', got '{}'");
    choice("heatup_schedule", {"repeat", "once"}, "\u274C {}.heatup_schedule must be 'repeat' or 'once', got '{}'");
    // A size of 0 is refused, unlike the cooldown below, where 0 is allowed. Both accept the same
    // spellings of an integer as the sizes above.
    if (const json::Value* v = get("heatup_size")) {
        if (auto n = parse_int(*v)) {
            if (*n <= 0) errors.push_back(fmt::format("\u274C {}.heatup_size must be > 0, got {}", s, *n));
        } else {
            errors.push_back(fmt::format("\u274C {}.heatup_size must be an integer, got {}", s, json::kind_name(*v, json::KindWords::python)));
        }
    }
    if (const json::Value* v = get("heatup_cooldown_trials")) {
        if (auto n = parse_int(*v)) {
            if (*n < 0) errors.push_back(fmt::format("\u274C {}.heatup_cooldown_trials must be >= 0, got {}", s, *n));
        } else {
            errors.push_back(fmt::format("\u274C {}.heatup_cooldown_trials must be an integer, got {}", s, json::kind_name(*v, json::KindWords::python)));
        }
    }
    // An empty list passes. Items may be integers in text form, as parse_int reads those too.
    if (const json::Value* v = get("heatup_reserve_pool")) {
        if (v->is_array()) {
            for (const auto& item : *v) {
                if (!parse_int(item)) {
                    errors.push_back(fmt::format("\u274C {}.heatup_reserve_pool must contain only integers", s));
                    // One error stands for the whole list, however many items are wrong.
                    break;
                }
            }
        } else {
            errors.push_back(fmt::format("\u274C {}.heatup_reserve_pool must be a list, got {}", s, json::kind_name(*v, json::KindWords::python)));
        }
    }
}

}  // namespace orvex::orchestration
