// The strict configuration check: one flat list of messages in a fixed order.
#include "core/orchestration/validation.hpp"

#include "core/base/text.hpp"
#include "core/base/url.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace orvex::orchestration {
namespace {

using Messages = std::vector<std::string>;

// `key` of `table` when `table` is an object.
const json::Value* sub_key(const json::Value& obj, std::string_view table, std::string_view key) {
    const json::Value* t = json::find(obj, table);
    // An absent table yields null just like an absent key, so callers need a single null test. A
    // caller that must tell the two apart has to look the table up itself.
    return t ? json::find(*t, key) : nullptr;
}

// The sub-table's key first, the flat key second.
const json::Value* nested_or_flat(const json::Value& obj, std::string_view table, std::string_view key,
                                  std::string_view flat) {
    // The nested key wins by being present, not by being valid. With rollout.budget = "x" and
    // rollout_budget = 5, the caller gets "x" and reports it; the flat 5 is not looked at.
    if (const json::Value* v = sub_key(obj, table, key)) return v;
    return json::find(obj, flat);
}

// A value of another type is treated like a missing one, so callers that test for blank text
// report a number or a table as "required" rather than as a type error.
std::string text_or_empty(const json::Value* v) { return v && v->is_string() ? v->get<std::string>() : std::string(); }

// Integer rules: `bad_type` when parse_int gives none, `bad_value` when `refused(n)`.
template <class Refused>
void int_rule(Messages& out, const json::Value* v, const std::string& bad_type, const std::string& bad_value,
              Refused refused) {
    // An absent key is no error here. Fields that must exist are tested for presence by the
    // section that owns them.
    if (!v) return;
    auto n = parse_int(*v);
    // The two messages exclude each other: a value that does not parse is never handed to
    // `refused`, so one call adds at most one line to the list.
    if (!n) out.push_back(bad_type);
    else if (refused(*n)) out.push_back(bad_value);
}

// The floating-point twin of int_rule, with the same contract: silent on an absent key, `bad_type`
// when parse_float gives none, `bad_value` when `refused(x)` is true.
template <class Refused>
void float_rule(Messages& out, const json::Value* v, const std::string& bad_type, const std::string& bad_value,
                Refused refused) {
    if (!v) return;
    auto x = parse_float(*v);
    if (!x) out.push_back(bad_type);
    else if (refused(*x)) out.push_back(bad_value);
}

// These predicates are named for the rule the message states but return true for a value to
// refuse: `positive` is true for 0 and -3 and false for 1, and `negative` is true only below zero.
// A new predicate passed to int_rule or float_rule has to follow the same sense, or it would
// accept bad values and report good ones.
auto positive = [](auto n) { return n <= 0; };
auto negative = [](auto n) { return n < 0; };
// Written as the negation of "inside the range" so that NaN is refused too: both comparisons with
// NaN are false, which makes the whole result true. The form x < 0 || x > 1 would let NaN pass.
// The ends 0.0 and 1.0 are accepted.
auto outside_unit = [](double x) { return !(x >= 0.0 && x <= 1.0); };

// ---------------------------------------------------------------- shared sections

void container_section(const json::Value& pl, Messages& out) {
    const json::Value* u = json::find(pl, "container_url");
    const json::Value* i = json::find(pl, "container_id");
    if (!u && !i) {
        out.push_back(
            "Missing required field: prompt_learning.container_url or prompt_learning.container_id\n"
            "  Example:\n"
            "    container_url = \"http://127.0.0.1:8102\"\n"
            "  Or:\n"
            "    container_id = \"container_abc123\"");
        // With neither key there is nothing further to check; this return ends only this section,
        // and the caller goes on with the next one.
        return;
    }
    if (u) {
        if (u->is_string()) {
            const auto& s = u->get_ref<const std::string&>();
            if (!s.starts_with("http://") && !s.starts_with("https://"))
                out.push_back(fmt::format("container_url must start with http:// or https://, got: '{}'",
                                          url::without_userinfo(s)));
        } else {
            out.push_back(fmt::format("container_url must be a string, got {}", json::kind_name(*u, json::KindWords::python)));
        }
    }
    if (i) {
        if (i->is_string()) {
            // Blank text is refused because the key alone already satisfied the presence test
            // above; without this, container_id = "" would count as a container.
            if (text::is_blank(i->get_ref<const std::string&>())) out.push_back("container_id cannot be empty when provided");
        } else {
            out.push_back(fmt::format("container_id must be a string, got {}", json::kind_name(*i, json::KindWords::python)));
        }
    }
}

// The mere presence of these keys is reported, whatever value they hold, so an empty table or a
// null found under them draws the same message.
void removed_section(const json::Value& pl, Messages& out) {
    if (json::find(pl, "initial_prompt"))
        out.push_back("prompt_learning.initial_prompt is no longer supported; use prompt_learning.gepa.initial_candidate");
    if (json::find(pl, "policy"))
        out.push_back("prompt_learning.policy is forbidden in canonical config; model/provider are server-owned");
}

// Checks the optional proxy_models table in three passes: required names, numeric limits, then
// each model against its provider. The passes do not stop one another, so the messages keep this
// order whatever failed before.
void proxy_section(const json::Value& pl, Messages& out) {
    const json::Value* pm = json::find(pl, "proxy_models");
    if (!pm) return;
    if (!pm->is_object()) {
        out.push_back(fmt::format("prompt_learning.proxy_models must be a table/dict, got {}", json::kind_name(*pm, json::KindWords::python)));
        return;
    }
    for (const char* key : {"hi_provider", "hi_model", "lo_provider", "lo_model"}) {
        // text_or_empty turns a missing key and a non-string value into blank text, so both get
        // the same "is required" message.
        if (text::is_blank(text_or_empty(json::find(*pm, key))))
            out.push_back(fmt::format("prompt_learning.proxy_models.{} is required", key));
    }
    for (const char* key : {"n_min_hi", "r2_thresh", "r2_stop", "sigma_max", "sigma_stop", "verify_every"}) {
        const json::Value* v = json::find(*pm, key);
        if (!v) continue;
        auto x = parse_float(*v);
        if (!x) {
            out.push_back(fmt::format("prompt_learning.proxy_models.{} must be numeric, got {}", key, json::kind_name(*v, json::KindWords::python)));
            continue;
        }
        const std::string_view k = key;
        // Only the two r2 keys are bound to 0..1; the other four just need to be non-negative. The
        // `continue` keeps a value to one message: r2_stop = -0.2 is reported as out of range and
        // does not reach the >= 0 test below.
        if ((k == "r2_thresh" || k == "r2_stop") && outside_unit(*x)) {
            out.push_back(fmt::format("prompt_learning.proxy_models.{} must be between 0.0 and 1.0, got {}", key,
                                      float_display(*x)));
            continue;
        }
        if (*x < 0) out.push_back(fmt::format("prompt_learning.proxy_models.{} must be >= 0, got {}", key, float_display(*x)));
    }
    for (const char* side : {"hi", "lo"}) {
        const json::Value* model = json::find(*pm, fmt::format("{}_model", side));
        std::string provider = text_or_empty(json::find(*pm, fmt::format("{}_provider", side)));
        // The pair is checked only when both texts are non-empty, since an absent one was already
        // reported as required in the first pass. The loop builds hi_model with hi_provider and
        // then lo_model with lo_provider, so messages for the hi side come first.
        if (model && model->is_string() && !provider.empty() && !model->get_ref<const std::string&>().empty()) {
            auto m = validate_model_for_provider(model->get_ref<const std::string&>(), provider,
                                                 fmt::format("prompt_learning.proxy_models.{}_model", side), true);
            out.insert(out.end(), m.begin(), m.end());
        }
    }
}

void verifier_section(const json::Value& pl, Messages& out) {
    const json::Value* v = json::find(pl, "verifier");
    if (!v) return;
    if (!v->is_object()) {
        out.push_back(fmt::format("prompt_learning.verifier must be a table/dict, got {}", json::kind_name(*v, json::KindWords::python)));
        return;
    }
    // The default used when reward_source is absent. It passes the list of allowed values and ends
    // the section before the weights are looked at.
    std::string source = "container";
    if (const json::Value* rs = json::find(*v, "reward_source")) {
        if (!rs->is_string()) {
            out.push_back(fmt::format("prompt_learning.verifier.reward_source must be a string, got {}", json::kind_name(*rs, json::KindWords::python)));
            // A value that is not a string leaves no mode to judge, so the weight rules are
            // skipped along with it.
            return;
        }
        source = rs->get<std::string>();
    }
    // Trimmed and lower-cased before comparing, so " Fused " selects the same rules as "fused".
    // Text that is blank after trimming ends the section without a message.
    source = text::to_lower(text::trim(source));
    if (source.empty()) return;
    if (source != "container" && source != "verifier" && source != "fused")
        out.push_back("prompt_learning.verifier.reward_source must be 'container', 'verifier', or 'fused'");
    // The weights matter only in fused mode. For the other modes, and for an unknown one just
    // reported, they are not even checked for type.
    if (source != "fused") return;
    const json::Value* we = json::find(*v, "weight_event");
    const json::Value* wo = json::find(*v, "weight_outcome");
    // An absent weight and one that does not parse both end up as nullopt; the raw pointers are
    // kept so that only the second gets a "must be numeric" message.
    std::optional<double> e = we ? parse_float(*we) : std::nullopt;
    std::optional<double> o = wo ? parse_float(*wo) : std::nullopt;
    if (we && !e) out.push_back("prompt_learning.verifier.weight_event must be numeric");
    if (wo && !o) out.push_back("prompt_learning.verifier.weight_outcome must be numeric");
    // One weight above zero is enough. With weight_event = "x" and weight_outcome = 0.5 only the
    // type message appears; with weight_event = "x" alone, this message follows it. Two absent
    // weights, or 0 and 0, fail here as well.
    if (!(e && *e > 0) && !(o && *o > 0))
        out.push_back("prompt_learning.verifier.reward_source='fused' requires weight_event > 0 or weight_outcome > 0");
}

// ---------------------------------------------------------------- GEPA

void pipeline_step(const json::Value& gepa, const std::vector<std::string>& names, Messages& out) {
    // Compares the names the candidate declares with the module configs under gepa.modules.
    // Without declared names there is no multi-stage pipeline, and an absent modules list is then
    // no error.
    if (names.empty()) return;
    const json::Value* g = json::find(gepa, "modules");
    if (!g || !g->is_array() || g->empty()) {
        out.push_back(fmt::format(
            "GEPA multi-stage pipeline detected (found {} modules in "
            "prompt_learning.gepa.initial_candidate.stages[0].metadata.pipeline_modules), but "
            "[prompt_learning.gepa.modules] is missing or empty. Define module configs for each pipeline stage.",
            names.size()));
        // With no configs at all, a single message stands for the whole problem instead of a list
        // of all the names.
        return;
    }
    std::set<std::string> configured;
    for (const auto& m : *g) {
        const json::Value* id = json::find(m, "module_id");
        // stage_id is read only when module_id is absent. A module_id that is present but not a
        // string does not fall back, so that entry configures nothing and its pipeline name is
        // reported as missing.
        if (!id) id = json::find(m, "stage_id");
        if (id && id->is_string()) configured.insert(std::string(text::trim(id->get_ref<const std::string&>())));
    }
    // Missing names in declaration order, each once.
    std::vector<std::string> missing;
    // The result is a vector searched linearly, not a set, because a set would sort the names. For
    // names b, a, b with only a configured, the list is just b.
    for (const auto& n : names)
        if (!configured.contains(n) && std::find(missing.begin(), missing.end(), n) == missing.end()) missing.push_back(n);
    if (!missing.empty())
        out.push_back(fmt::format(
            "Pipeline modules {} are missing from [prompt_learning.gepa.modules]. Each pipeline module must have a "
            "corresponding module config with matching module_id.",
            list_display(missing)));
}

// Checks the entries of gepa.modules one by one, and only for a multi-stage pipeline. It shares
// `names` with pipeline_step, which runs much earlier in gepa_sequence and reports a missing or
// empty list; here that case just returns, so it is not reported twice.
void module_step(const json::Value& gepa, const std::vector<std::string>& names, Messages& out) {
    if (names.empty()) return;
    const json::Value* g = json::find(gepa, "modules");
    if (!g || !g->is_array() || g->empty()) return;
    std::size_t i = 0;
    for (const auto& m : *g) {
        // The index is taken and advanced before the first `continue`, so skipped entries still
        // count and the number in a message matches the position in the config.
        const std::size_t idx = i++;
        if (!m.is_object()) continue;
        const std::string at = fmt::format("prompt_learning.gepa.modules[{}]", idx);
        int_rule(out, json::find(m, "max_instruction_slots"), at + ".max_instruction_slots must be an integer",
                 at + ".max_instruction_slots must be >= 1", [](auto n) { return n < 1; });
        int_rule(out, json::find(m, "max_tokens"), at + ".max_tokens must be an integer", at + ".max_tokens must be > 0",
                 positive);
        // An explicit null means the same as leaving the key out: all tools allowed. An empty list
        // is refused rather than read as either "all" or "none".
        if (const json::Value* tools = json::find(m, "allowed_tools"); tools && !tools->is_null()) {
            if (!tools->is_array()) {
                out.push_back(at + ".allowed_tools must be a list");
            } else if (tools->empty()) {
                out.push_back(at + ".allowed_tools cannot be empty (use null/omit to allow all tools)");
            } else {
                std::set<std::string> seen;
                std::size_t j = 0;
                for (const auto& t : *tools) {
                    std::string name = t.is_string() ? std::string(text::trim(t.get_ref<const std::string&>())) : "";
                    // Names are trimmed before they are compared, so "a" and " a " are duplicates.
                    // A non-string entry becomes an empty name and is reported as such. A name
                    // given three times draws two messages, one for each repeat.
                    if (name.empty()) out.push_back(fmt::format("{}.allowed_tools[{}] cannot be empty", at, j));
                    else if (!seen.insert(name).second)
                        out.push_back(fmt::format("{}.allowed_tools contains duplicate '{}'", at, name));
                    ++j;
                }
            }
        }
        const json::Value* policy = json::find(m, "policy");
        if (!policy) {
            out.push_back(fmt::format("\u274C gepa.modules[{}]: [policy] table is REQUIRED. Each module must have its own "
                                      "policy configuration with 'model' and 'provider' fields.",
                                      idx));
            // Without a usable policy table the remaining checks have nothing to read, so the loop
            // moves on to the next module.
            continue;
        }
        if (!policy->is_object()) {
            out.push_back(fmt::format("\u274C gepa.modules[{}]: [policy] must be a table/dict, got {}", idx, json::kind_name(*policy, json::KindWords::python)));
            continue;
        }
        const json::Value* provider = json::find(*policy, "provider");
        if (text::is_blank(text_or_empty(provider)))
            out.push_back(fmt::format("\u274C gepa.modules[{}]: [policy].provider is required", idx));
        const json::Value* model = json::find(*policy, "model");
        // A provider that is not a string was already reported as required just above, so the
        // model is left unchecked in that case.
        if (model && model->is_string() && provider && provider->is_string()) {
            auto r = validate_model_for_provider(model->get_ref<const std::string&>(), provider->get_ref<const std::string&>(),
                                                 fmt::format("prompt_learning.gepa.modules[{}].policy.model", idx), true);
            out.insert(out.end(), r.begin(), r.end());
        }
        for (const char* key : {"inference_url", "api_base", "base_url"}) {
            // Presence alone is refused, whatever the value is. Each of the three keys found adds
            // its own message, in the order listed here.
            if (json::find(*policy, key))
                out.push_back(fmt::format("\u274C gepa.modules[{}]: [policy].{} must not be specified. The trainer provides "
                                          "the inference URL in rollout requests. Remove {} from module policy.",
                                          idx, key, key));
        }
    }
}

// False when the whole check must end (no gepa object).
bool gepa_sequence(const json::Value& pl, Messages& out) {
    const json::Value* gp = json::find(pl, "gepa");
    if (!gp || !gp->is_object()) {
        out.push_back("Missing [prompt_learning.gepa] section for GEPA algorithm");
        return false;
    }
    const json::Value& g = *gp;
    const json::Value* c = json::find(g, "initial_candidate");
    if (!c) {
        const json::Value* auto_discover = json::find(pl, "auto_discover_patterns");
        // Only a real boolean true excuses the missing candidate; the string "true" or the number
        // 1 does not.
        if (!(auto_discover && auto_discover->is_boolean() && auto_discover->get<bool>()))
            out.push_back("Missing required field: prompt_learning.gepa.initial_candidate (or set "
                          "prompt_learning.auto_discover_patterns=true)");
    } else if (!c->is_object()) {
        out.push_back(fmt::format("prompt_learning.gepa.initial_candidate must be a table/dict, got {}", json::kind_name(*c, json::KindWords::python)));
    } else {
        const json::Value* stages = json::find(*c, "stages");
        if (!stages || !stages->is_array()) out.push_back("prompt_learning.gepa.initial_candidate.stages must be an array");
        else if (stages->empty())
            out.push_back("prompt_learning.gepa.initial_candidate.stages must contain at least one stage");
    }
    // Called with `c` even when it is null or not a table: extract_pipeline_modules returns an
    // empty list then, which turns both pipeline_step and module_step into no-ops. The list is
    // read once and used by both.
    const std::vector<std::string> names = extract_pipeline_modules(c);
    pipeline_step(g, names, out);

    // Shared by the flat keys and the nested ones. `name` is the path below prompt_learning.gepa,
    // so a nested key is passed as "rollout.budget".
    auto pos_int = [&](const json::Value* v, const std::string& name) {
        int_rule(out, v, fmt::format("prompt_learning.gepa.{} must be an integer", name),
                 fmt::format("prompt_learning.gepa.{} must be > 0", name), positive);
    };
    for (const char* key : {"initial_population_size", "num_generations", "children_per_generation", "max_concurrent_rollouts"})
        pos_int(json::find(g, key), key);
    const std::pair<const char*, const char*> subs[] = {
        {"rollout", "budget"},         {"rollout", "max_concurrent"},      {"rollout", "minibatch_size"},
        {"population", "initial_size"}, {"population", "num_generations"}, {"population", "children_per_generation"},
    };
    // The nested spellings are checked besides the flat ones, not instead of them: a config that
    // sets both num_generations and population.num_generations wrongly gets a message for each.
    for (const auto& [t, k] : subs) pos_int(sub_key(g, t, k), fmt::format("{}.{}", t, k));

    auto fraction = [&](const char* key) {
        float_rule(out, json::find(g, key), fmt::format("prompt_learning.gepa.{} must be numeric", key),
                   fmt::format("prompt_learning.gepa.{} must be between 0.0 and 1.0", key), outside_unit);
    };
    auto pos_num = [&](const char* key) {
        float_rule(out, json::find(g, key), fmt::format("prompt_learning.gepa.{} must be numeric", key),
                   fmt::format("prompt_learning.gepa.{} must be > 0", key), positive);
    };
    fraction("mutation_rate");
    fraction("crossover_rate");
    pos_num("selection_pressure");
    if (const json::Value* sp = json::find(g, "selection_pressure")) {
        // A second, stricter limit on top of the one above. A value of 0.5 passes "must be > 0"
        // and draws only this message; 0 draws both. Text that does not parse is left to the first
        // check.
        if (auto x = parse_float(*sp); x && *x < 1.0) out.push_back("prompt_learning.gepa.selection_pressure must be >= 1.0");
    }
    int_rule(out, json::find(g, "patience_generations"), "prompt_learning.gepa.patience_generations must be an integer",
             "prompt_learning.gepa.patience_generations must be >= 0", negative);
    pos_int(sub_key(g, "archive", "size"), "archive.size");
    pos_int(sub_key(g, "archive", "pareto_set_size"), "archive.pareto_set_size");
    pos_num("pareto_eps");
    fraction("feedback_fraction");

    // The provider becomes mandatory once llm_model is a string. Without a provider the model
    // cannot be checked against anything, so the missing field is reported in place of the model
    // check.
    if (const json::Value* model = sub_key(g, "mutation", "llm_model"); model && model->is_string()) {
        std::string p(text::trim(text_or_empty(sub_key(g, "mutation", "llm_provider"))));
        if (p.empty()) {
            out.push_back("Missing required field: prompt_learning.gepa.mutation.llm_provider\n"
                          "  Required when prompt_learning.gepa.mutation.llm_model is set");
        } else {
            auto r = validate_model_for_provider(model->get_ref<const std::string&>(), p,
                                                 "prompt_learning.gepa.mutation.llm_model", false);
            out.insert(out.end(), r.begin(), r.end());
        }
    }
    float_rule(out, json::find(g, "max_spend_usd"), "prompt_learning.gepa.max_spend_usd must be numeric",
               "prompt_learning.gepa.max_spend_usd must be > 0 when provided", positive);
    // Unlike the per-key checks above, this one accepts either spelling: the flat rollout_budget
    // is read only when rollout.budget is absent. A bad nested value therefore gets this message
    // in addition to the one already added for rollout.budget.
    int_rule(out, nested_or_flat(g, "rollout", "budget", "rollout_budget"),
             "prompt_learning.gepa.rollout.budget (or rollout_budget) must be an integer",
             "prompt_learning.gepa.rollout.budget (or rollout_budget) must be > 0 when provided", positive);
    int_rule(out, nested_or_flat(g, "rollout", "minibatch_size", "minibatch_size"),
             "prompt_learning.gepa.rollout.minibatch_size (or minibatch_size) must be an integer",
             "prompt_learning.gepa.rollout.minibatch_size (or minibatch_size) must be > 0", positive);

    {
        const json::Value* b = json::find(g, "proposer_backend");
        // A missing or non-string value counts as 'rlm'. Case and surrounding spaces are ignored,
        // and the messages below quote the text in this normalized form.
        std::string backend = text::to_lower(text::trim(b && b->is_string() ? b->get<std::string>() : "rlm"));
        if (backend == "prompt")
            out.push_back("prompt_learning.gepa.proposer_backend='prompt' is removed; must be 'rlm' or 'agent'");
        else if (backend != "rlm" && backend != "agent")
            out.push_back(fmt::format("Invalid proposer_backend: '{}'\n  Must be one of: 'rlm', 'agent'\n  Got: '{}'",
                                      backend, backend));
    }
    // Declared outside the block because the spec rules further down depend on the result. It
    // stays 'dspy' when neither source gives a string.
    std::string type = "dspy";
    {
        const json::Value* strategy = nullptr;
        if (const json::Value* prop = json::find(g, "proposer"); prop && prop->is_object())
            if (const json::Value* prompt = json::find(*prop, "prompt"); prompt && prompt->is_object())
                strategy = json::find(*prompt, "strategy");
        // proposer.prompt.strategy takes precedence over proposer_type, which is read only when
        // the strategy is absent or not a string. Case and spaces are kept, so "DSPy" is refused.
        if (strategy && strategy->is_string()) type = strategy->get<std::string>();
        else if (const json::Value* t = json::find(g, "proposer_type"); t && t->is_string()) type = t->get<std::string>();
        // Maps the two aliases to the accepted names before the test: "gepa_ai" becomes "gepa-ai"
        // and "builtin" becomes "orvex". Code below this point only has to know the canonical
        // names.
        if (type == "gepa_ai") type = "gepa-ai";
        else if (type == "builtin") type = "orvex";
        if (type != "dspy" && type != "spec" && type != "orvex" && type != "gepa-ai")
            out.push_back(fmt::format(
                "Invalid proposer_type: '{}'\n  Must be one of: 'dspy', 'spec', 'orvex', 'gepa-ai'\n  Got: '{}'", type, type));
    }
    {
        const json::Value* e = json::find(g, "proposer_effort");
        // Compared in upper case, so "low" and "LOW" are equal, and a missing or non-string value
        // counts as LOW. Spaces are not trimmed, so "LOW " is refused. The message prints the
        // upper-cased text, not the original.
        std::string effort = text::to_upper(e && e->is_string() ? e->get<std::string>() : "LOW");
        static constexpr std::string_view efforts[] = {"LOW_CONTEXT", "LOW", "MEDIUM", "HIGH", "GEMINI", "GEMINI_PRO"};
        if (std::find(std::begin(efforts), std::end(efforts), effort) == std::end(efforts))
            out.push_back(fmt::format("Invalid proposer_effort: '{}'\n  Must be one of: {}\n  Got: '{}'", effort,
                                      "LOW_CONTEXT, LOW, MEDIUM, HIGH, GEMINI, GEMINI_PRO", effort));
        const json::Value* o = json::find(g, "proposer_output_tokens");
        // Same handling as the effort above, with FAST as the default.
        std::string tokens = text::to_upper(o && o->is_string() ? o->get<std::string>() : "FAST");
        if (tokens != "RAPID" && tokens != "FAST" && tokens != "SLOW")
            out.push_back(fmt::format("Invalid proposer_output_tokens: '{}'\n  Must be one of: {}\n  Got: '{}'", tokens,
                                      "RAPID, FAST, SLOW", tokens));
    }
    // Uses the resolved type, so choosing "spec" through proposer.prompt.strategy also makes
    // spec_path mandatory.
    if (type == "spec") {
        const json::Value* sp = json::find(g, "spec_path");
        // The two limits belong to the spec file and are checked only when a path is given;
        // otherwise the missing path is the sole message of this step.
        if (sp && sp->is_string() && !sp->get_ref<const std::string&>().empty()) {
            int_rule(out, json::find(g, "spec_max_tokens"), "prompt_learning.gepa.spec_max_tokens must be an integer",
                     "prompt_learning.gepa.spec_max_tokens must be > 0", positive);
            int_rule(out, json::find(g, "spec_priority_threshold"),
                     "prompt_learning.gepa.spec_priority_threshold must be an integer",
                     "prompt_learning.gepa.spec_priority_threshold must be >= 0", negative);
        } else {
            out.push_back("Missing required field: prompt_learning.gepa.spec_path\n"
                          "  Required when proposer_type='spec'\n"
                          "  Example:\n"
                          "    [prompt_learning.gepa]\n"
                          "    proposer_type = \"spec\"\n"
                          "    spec_path = \"examples/containers/banking77/banking77_spec.json\"");
        }
    }
    int_rule(out, nested_or_flat(g, "archive", "size", "archive_size"),
             "prompt_learning.gepa.archive.size (or archive_size) must be an integer",
             "prompt_learning.gepa.archive.size (or archive_size) must be > 0", positive);

    if (const json::Value* ev = json::find(g, "evaluation"); ev && ev->is_object()) {
        const json::Value* seeds = json::find(*ev, "seeds");
        // train_seeds stands in only when seeds is absent. An empty or non-array seeds value hides
        // it, and the whole block is then skipped.
        if (!seeds) seeds = json::find(*ev, "train_seeds");
        if (seeds && seeds->is_array() && !seeds->empty()) {
            const auto n = static_cast<std::int64_t>(seeds->size());
            // 64 is the set size assumed when the key is absent or does not parse as an integer,
            // so the seed arithmetic below still runs.
            std::int64_t p = 64;
            if (const json::Value* ps = nested_or_flat(g, "archive", "pareto_set_size", "pareto_set_size"))
                if (auto v = parse_int(*ps)) p = *v;
            // The seeds are split into the Pareto set and the remainder, which serves as feedback
            // seeds. With 70 seeds and the default 64, f is 6 and all three tests pass. With 20
            // seeds, f is -44: both the size error and the feedback error are reported.
            const std::int64_t f = n - p;
            if (n < p) {
                std::vector<std::string> shown;
                // At most ten seeds are quoted, and the dots are added from eleven on. An entry
                // for which value_to_string gives nothing is left out but still uses up one of the
                // ten places.
                for (std::size_t k = 0; k < seeds->size() && k < 10; ++k)
                    if (auto s = value_to_string((*seeds)[k])) shown.push_back(*s);
                out.push_back(fmt::format(
                    "CONFIG ERROR: pareto_set_size={} > total_seeds={}. Increase [prompt_learning.gepa.evaluation].seeds "
                    "or decrease [prompt_learning.gepa.archive].pareto_set_size. Seeds: {}{}",
                    p, n, list_display(shown), n >= 11 ? "..." : ""));
            }
            // Independent of the other two tests: 10 seeds with a set size of 8 fit, yet 8 is
            // below 10 and the 2 left over are below 3, so both messages appear.
            if (p < 10)
                out.push_back(fmt::format(
                    "CONFIG ERROR: pareto_set_size={} < MIN_PARETO_SET_SIZE={}. Increase "
                    "[prompt_learning.gepa.archive].pareto_set_size to at least {}. Below this threshold, accuracy "
                    "estimates are too noisy for reliable optimization.",
                    p, 10, 10));
            if (f < 3)
                out.push_back(fmt::format(
                    "CONFIG ERROR: feedback_count={} < MIN_FEEDBACK_SEEDS={}. Increase total seeds or decrease "
                    "pareto_set_size to ensure at least {} feedback seeds. Below this threshold, reflection prompts lack "
                    "sufficient diversity.",
                    f, 3, 3));
        }
    }
    // Done by hand because float_rule has one text for refused values, while this key has two: one
    // for values at or below zero and one for values of 1.0 and up.
    if (const json::Value* v = nested_or_flat(g, "archive", "pareto_eps", "pareto_eps")) {
        auto x = parse_float(*v);
        if (!x) out.push_back("prompt_learning.gepa.archive.pareto_eps (or pareto_eps) must be numeric");
        else if (*x <= 0) out.push_back("prompt_learning.gepa.archive.pareto_eps (or pareto_eps) must be > 0");
        else if (*x >= 1.0)
            out.push_back("prompt_learning.gepa.archive.pareto_eps (or pareto_eps) should be < 1.0 (typically 1e-6)");
    }
    float_rule(out, nested_or_flat(g, "archive", "feedback_fraction", "feedback_fraction"),
               "prompt_learning.gepa.archive.feedback_fraction (or feedback_fraction) must be numeric",
               "prompt_learning.gepa.archive.feedback_fraction (or feedback_fraction) must be between 0.0 and 1.0",
               outside_unit);
    {
        // The token table hides prompt_budget as soon as it exists. If it has no counting_model,
        // the lookup goes on to the flat token_counting_model and does not consult
        // prompt_budget.counting_model.
        const char* section = json::find(g, "token") ? "token" : "prompt_budget";
        const json::Value* cm = nested_or_flat(g, section, "counting_model", "token_counting_model");
        // The key is optional, so null is fine; once present it must be a string with visible
        // text.
        if (cm && (!cm->is_string() || text::is_blank(cm->get_ref<const std::string&>())))
            out.push_back("prompt_learning.gepa.token.counting_model (or prompt_budget.counting_model, "
                          "token_counting_model) must be a non-empty string");
    }
    // Kept last so that the per-module messages come after those of the gepa table itself; the
    // list promises a fixed order.
    module_step(g, names, out);
    return true;
}

// ---------------------------------------------------------------- MIPRO

std::string normalize_mode(std::string_view s) {
    // Makes spellings comparable: " WM-Only " becomes "wm_only". Blank text gives an empty string,
    // which the callers accept as "not set".
    std::string out = text::ascii_lower(text::trim(s));
    std::replace(out.begin(), out.end(), '-', '_');
    return out;
}

// Checks the fields of text_dreamer whether or not it is enabled; only the final ontology rule
// depends on the flag. A field of the wrong type never stops the ones after it.
void text_dreamer_step(const json::Value& pl, const json::Value& mipro, Messages& out) {
    const json::Value* d = json::find(mipro, "text_dreamer");
    if (!d) return;
    if (!d->is_object()) {
        out.push_back("prompt_learning.mipro.text_dreamer must be a table/dict");
        return;
    }
    const std::string td = "prompt_learning.mipro.text_dreamer";
    const json::Value* en = json::find(*d, "enabled");
    // Only a boolean true enables it; a string or number counts as off, and the ontology rule at
    // the end is then not applied.
    const bool enabled = en && en->is_boolean() && en->get<bool>();
    if (const json::Value* m = json::find(*d, "mode"); m && !m->is_string()) out.push_back(td + ".mode must be a string");
    if (const json::Value* w = json::find(*d, "world_model_mode")) {
        if (w->is_string()) {
            std::string n = normalize_mode(w->get_ref<const std::string&>());
            // 'wm_only' gets a text of its own that names the alternatives; in the branch below it
            // would just be one more unknown value.
            if (n == "wm_only")
                out.push_back(td + ".world_model_mode cannot be 'wm_only'; use 'ontology_only' or 'ontology_plus_wm'");
            else if (!n.empty() && n != "ontology_only" && n != "ontology_plus_wm")
                out.push_back(td + ".world_model_mode must be 'ontology_only' or 'ontology_plus_wm'");
        } else {
            out.push_back(td + ".world_model_mode must be a string");
        }
    }
    if (const json::Value* o = json::find(*d, "on_overlap")) {
        if (o->is_string()) {
            std::string n = normalize_mode(o->get_ref<const std::string&>());
            if (!n.empty() && n != "queue" && n != "skip_latest") out.push_back(td + ".on_overlap must be 'queue' or 'skip_latest'");
        } else {
            out.push_back(td + ".on_overlap must be a string");
        }
    }
    if (const json::Value* r = json::find(*d, "runtime_backend")) {
        if (r->is_string()) {
            // Lower-cased and trimmed only. normalize_mode is not used here, so a hyphen in the
            // name is kept and is not treated like an underscore.
            std::string n = text::ascii_lower(text::trim(r->get_ref<const std::string&>()));
            if (!n.empty() && n != "quorin" && n != "harbor" && n != "openenv" && n != "strandmoore")
                out.push_back(td + ".runtime_backend must be one of: quorin, harbor, openenv, strandmoore");
        } else {
            out.push_back(td + ".runtime_backend must be a string");
        }
    }
    for (const char* key : {"max_pending_jobs_per_system", "max_replay_rollouts", "observation_trigger_every_rollouts",
                            "observation_log_window", "shadow_max_turns", "shadow_timeout_seconds"})
        int_rule(out, json::find(*d, key), fmt::format("{}.{} must be an integer", td, key),
                 fmt::format("{}.{} must be >= {}", td, key, 1), [](auto n) { return n < 1; });
    // Split from the loop above because zero is a legal value for these two keys, while the others
    // start at 1.
    for (const char* key : {"shadow_rollouts", "shadow_seed_base"})
        int_rule(out, json::find(*d, key), fmt::format("{}.{} must be an integer", td, key),
                 fmt::format("{}.{} must be >= 0", td, key), negative);
    if (const json::Value* u = json::find(*d, "container_url"); u && !u->is_string())
        out.push_back(fmt::format("{}.{} must be a string", td, "container_url"));
    // Looks beyond this table, which is why `pl` is passed in: the ontology settings may sit under
    // mipro or directly under prompt_learning.
    if (enabled && !ontology_connector_enabled_for_text_dreamer(pl, mipro))
        out.push_back(td + ".enabled=true requires ontology connector enabled (set prompt_learning.mipro.ontology.reads=true "
                           "and/or writes=true)");
}

// Returns false only when there is no mipro object, which makes the caller end the whole check.
// Problems found inside the table just add messages, and the remaining steps still run.
bool mipro_sequence(const json::Value& pl, Messages& out) {
    const json::Value* mp = json::find(pl, "mipro");
    if (!mp || !mp->is_object()) {
        out.push_back("Missing [prompt_learning.mipro] section for MIPRO algorithm");
        return false;
    }
    const json::Value& m = *mp;
    for (const char* key : {"num_iterations", "num_evaluations_per_iteration", "batch_size", "max_concurrent",
                            "max_demo_set_size", "max_demo_sets", "max_instruction_sets", "full_eval_every_k",
                            "instructions_per_batch", "max_instructions", "duplicate_retry_limit"})
        int_rule(out, json::find(m, key), fmt::format("prompt_learning.mipro.{} must be an integer", key),
                 fmt::format("prompt_learning.mipro.{} must be > 0", key), positive);
    // Same rule as for the GEPA mutation model: a string meta_model needs a provider, and the
    // model is checked only once that provider is known.
    if (const json::Value* model = json::find(m, "meta_model"); model && model->is_string()) {
        std::string p(text::trim(text_or_empty(json::find(m, "meta_model_provider"))));
        if (p.empty()) {
            out.push_back("Missing required field: prompt_learning.mipro.meta_model_provider\n"
                          "  Required when prompt_learning.mipro.meta_model is set");
        } else {
            auto r = validate_model_for_provider(model->get_ref<const std::string&>(), p, "prompt_learning.mipro.meta_model", false);
            out.insert(out.end(), r.begin(), r.end());
        }
    }
    float_rule(out, json::find(m, "meta_model_temperature"), "prompt_learning.mipro.meta_model_temperature must be numeric",
               "prompt_learning.mipro.meta_model_temperature must be >= 0.0", negative);
    int_rule(out, json::find(m, "meta_model_max_tokens"), "prompt_learning.mipro.meta_model_max_tokens must be an integer",
             "prompt_learning.mipro.meta_model_max_tokens must be > 0", positive);
    if (const json::Value* g = json::find(m, "generate_at_iterations")) {
        if (!g->is_array()) {
            out.push_back("prompt_learning.mipro.generate_at_iterations must be a list");
        } else {
            std::size_t j = 0;
            for (const auto& item : *g) {
                // The item is always there, so the null guard in int_rule plays no part. Iteration
                // 0 is allowed, hence `negative` rather than `positive`.
                int_rule(out, &item, fmt::format("prompt_learning.mipro.generate_at_iterations[{}] must be an integer", j),
                         fmt::format("prompt_learning.mipro.generate_at_iterations[{}] must be >= 0", j), negative);
                ++j;
            }
        }
    }
    // The limits are looked at once spec_path is a string. Unlike the GEPA check, no proposer type
    // is involved and a missing path is not an error.
    if (const json::Value* sp = json::find(m, "spec_path"); sp && sp->is_string()) {
        int_rule(out, json::find(m, "spec_max_tokens"), "prompt_learning.mipro.spec_max_tokens must be an integer",
                 "prompt_learning.mipro.spec_max_tokens must be > 0", positive);
        int_rule(out, json::find(m, "spec_priority_threshold"), "prompt_learning.mipro.spec_priority_threshold must be an integer",
                 "prompt_learning.mipro.spec_priority_threshold must be >= 0", negative);
    }
    if (const json::Value* modules = json::find(m, "modules"); modules && modules->is_array()) {
        auto limit = [&](const char* key) {
            const json::Value* v = json::find(m, key);
            auto n = v ? parse_int(*v) : std::nullopt;
            // 128 applies when the key is absent or is not an integer. The bad type itself was
            // already reported by the loop at the top, so nothing is added here.
            return n ? *n : 128;
        };
        const std::int64_t l1 = limit("max_instruction_sets"), l2 = limit("max_demo_sets");
        // Both sets live outside the loop over modules. Stage ids therefore have to be unique
        // across all modules, not just within their own.
        std::set<std::string> module_ids, stage_ids;
        auto first_text = [](const json::Value& obj, const char* a, const char* b) -> std::optional<std::string> {
            const json::Value* v = json::find(obj, a);
            // The second key is tried only when the first is absent. A first key of the wrong type
            // gives nullopt, and the caller then uses its positional default.
            if (!v) v = json::find(obj, b);
            if (v && v->is_string()) return v->get<std::string>();
            return std::nullopt;
        };
        std::size_t i = 0;
        for (const auto& mod : *modules) {
            const std::size_t mi = i++;
            if (!mod.is_object()) {
                out.push_back(fmt::format("prompt_learning.mipro.modules[{}] must be a table/dict", mi));
                continue;
            }
            // An unnamed module gets an id from its position, and that id joins the duplicate
            // check. If module 0 is called "module_1" and module 1 has no id, the second one is
            // reported as a duplicate.
            std::string id = first_text(mod, "module_id", "id").value_or(fmt::format("module_{}", mi));
            if (!module_ids.insert(id).second)
                out.push_back(fmt::format("Duplicate module_id '{}' in prompt_learning.mipro.modules", id));
            const json::Value* stages = json::find(mod, "stages");
            if (stages && !stages->is_array())
                out.push_back(fmt::format("prompt_learning.mipro.modules[{}].stages must be a list", mi));
            // Holds the stage ids written in this module, for the edge check below. It is rebuilt
            // for each module, so an edge cannot refer to a stage of another one. A positional
            // name such as stage_0 takes part in the duplicate check but is not entered here.
            std::vector<std::string> known;
            if (stages && stages->is_array()) {
                std::size_t k = 0;
                for (const auto& st : *stages) {
                    const std::size_t si = k++;
                    if (!st.is_object()) continue;
                    auto sid_text = first_text(st, "stage_id", "module_stage_id");
                    if (sid_text) known.push_back(*sid_text);
                    std::string sid = sid_text.value_or(fmt::format("stage_{}", si));
                    if (!stage_ids.insert(sid).second)
                        out.push_back(fmt::format("Duplicate stage_id '{}' across modules", sid));
                    const std::string at = fmt::format("prompt_learning.mipro.modules[{}].stages[{}]", mi, si);
                    // Written out because the upper limit depends on another key and its message
                    // quotes both numbers. With max_instruction_sets absent, 128 slots pass and
                    // 200 are reported as exceeding 128.
                    if (const json::Value* v = json::find(st, "max_instruction_slots")) {
                        auto n = parse_int(*v);
                        if (!n) out.push_back(at + ".max_instruction_slots must be an integer");
                        else if (*n < 1) out.push_back(at + ".max_instruction_slots must be >= 1");
                        else if (*n > l1)
                            out.push_back(fmt::format("{}.max_instruction_slots ({}) exceeds max_instruction_sets ({})", at, *n, l1));
                    }
                    // Zero demo slots are allowed, whereas a stage needs at least one instruction
                    // slot.
                    if (const json::Value* v = json::find(st, "max_demo_slots")) {
                        auto n = parse_int(*v);
                        if (!n) out.push_back(at + ".max_demo_slots must be an integer");
                        else if (*n < 0) out.push_back(at + ".max_demo_slots must be >= 0");
                        else if (*n > l2) out.push_back(fmt::format("{}.max_demo_slots ({}) exceeds max_demo_sets ({})", at, *n, l2));
                    }
                }
            }
            const json::Value* edges = json::find(mod, "edges");
            if (edges && !edges->is_array())
                out.push_back(fmt::format("prompt_learning.mipro.modules[{}].edges must be a list", mi));
            if (edges && edges->is_array()) {
                std::size_t j = 0;
                for (const auto& e : *edges) {
                    const std::size_t ei = j++;
                    json::Value source, target;
                    // An edge is either a two-element array or a mapping with from/to, where
                    // source/target are read if those are absent. An array of any other length
                    // falls through to the "pair or mapping" message.
                    if (e.is_array() && e.size() == 2) {
                        source = e[0];
                        target = e[1];
                    } else if (e.is_object()) {
                        const json::Value* s = json::find(e, "from");
                        if (!s) s = json::find(e, "source");
                        const json::Value* t = json::find(e, "to");
                        if (!t) t = json::find(e, "target");
                        if (s) source = *s;
                        if (t) target = *t;
                    } else {
                        out.push_back(fmt::format("prompt_learning.mipro.modules[{}].edges[{}] must be a pair or mapping", mi, ei));
                        continue;
                    }
                    const std::pair<const json::Value*, const char*> ends[] = {{&source, "source"}, {&target, "target"}};
                    // Both ends are checked in turn, so one edge can give two messages, source
                    // first. An end whose text is blank is passed over without a message.
                    for (const auto& [v, which] : ends) {
                        std::string t(text::trim(value_to_string(*v).value_or("")));
                        if (!t.empty() && std::find(known.begin(), known.end(), t) == known.end())
                            out.push_back(fmt::format(
                                "prompt_learning.mipro.modules[{}].edges[{}] references unknown {} stage '{}'", mi, ei, which, t));
                    }
                }
            }
        }
    }
    // These two lookups have opposite precedence. The bootstrap and online pools are read from
    // prompt_learning first; reference_pool and test_pool are read from mipro first. Swapping them
    // would change which value is checked when both tables set the key.
    auto pl_first = [&](const char* key) {
        const json::Value* v = json::find(pl, key);
        return v ? v : json::find(m, key);
    };
    auto mipro_first = [&](const char* key) {
        const json::Value* v = json::find(m, key);
        return v ? v : json::find(pl, key);
    };
    const json::Value* b = pl_first("bootstrap_train_seeds");
    const json::Value* o = pl_first("online_pool");
    // A missing or malformed pool does not end the check, so `b` and `o` can still be null or of
    // another type further down; later uses have to test for that.
    if (!b)
        out.push_back("Missing required field: prompt_learning.bootstrap_train_seeds\n"
                      "  MIPRO requires bootstrap seeds for the few-shot bootstrapping phase.\n"
                      "  Example:\n"
                      "    [prompt_learning]\n"
                      "    bootstrap_train_seeds = [0, 1, 2, 3, 4]");
    else if (!b->is_array()) out.push_back("prompt_learning.bootstrap_train_seeds must be an array");
    else if (b->empty()) out.push_back("prompt_learning.bootstrap_train_seeds cannot be empty");
    if (!o)
        out.push_back("Missing required field: prompt_learning.online_pool\n"
                      "  MIPRO requires online_pool seeds for mini-batch evaluation during optimization.\n"
                      "  Example:\n"
                      "    [prompt_learning]\n"
                      "    online_pool = [5, 6, 7, 8, 9]");
    else if (!o->is_array()) out.push_back("prompt_learning.online_pool must be an array");
    else if (o->empty()) out.push_back("prompt_learning.online_pool cannot be empty");
    float_rule(out, json::find(m, "few_shot_score_threshold"), "prompt_learning.mipro.few_shot_score_threshold must be a number",
               "prompt_learning.mipro.few_shot_score_threshold must be between 0.0 and 1.0", outside_unit);
    if (const json::Value* v = json::find(m, "min_bootstrap_demos")) {
        auto n = parse_int(*v);
        if (!n) out.push_back("prompt_learning.mipro.min_bootstrap_demos must be an integer");
        else if (*n < 0) out.push_back("prompt_learning.mipro.min_bootstrap_demos must be >= 0");
        else if (b && b->is_array() && *n > static_cast<std::int64_t>(b->size()))
            out.push_back(fmt::format("prompt_learning.mipro.min_bootstrap_demos ({}) exceeds bootstrap_train_seeds count "
                                      "({}). You can never have more demos than bootstrap seeds.",
                                      *n, b->size()));
    }
    if (const json::Value* r = mipro_first("reference_pool")) {
        if (!r->is_array()) {
            out.push_back("prompt_learning.mipro.reference_pool (or prompt_learning.reference_pool) must be an array");
        } else {
            std::set<std::string> pool;
            // Gathers the seeds of the three other pools as text, which is the form in which the
            // reference seeds are looked up. A pool that is null or not an array adds nothing.
            auto collect = [&](const json::Value* p) {
                if (p && p->is_array())
                    for (const auto& s : *p)
                        if (auto t = value_to_string(s)) pool.insert(*t);
            };
            collect(b);
            collect(o);
            collect(mipro_first("test_pool"));
            std::vector<std::string> overlap;
            for (const auto& s : *r)
                if (auto t = value_to_string(s); t && pool.contains(*t)) overlap.push_back(*t);
            if (!overlap.empty())
                out.push_back(fmt::format(
                    "reference_pool seeds must not overlap with bootstrap/online/test pools. Found overlapping seeds: {}",
                    list_display(overlap)));
        }
    }
    text_dreamer_step(pl, m, out);
    return true;
}

}  // namespace

// Reads the names from metadata.pipeline_modules of the first stage only. An unexpected shape on
// the way gives an empty list and no message, so callers cannot tell "malformed" from "no
// pipeline". Duplicates are kept in order; pipeline_step removes them when it builds its own list.
std::vector<std::string> extract_pipeline_modules(const json::Value* c) {
    std::vector<std::string> out;
    if (!c || !c->is_object()) return out;
    const json::Value* stages = json::find(*c, "stages");
    if (!stages || !stages->is_array() || stages->empty() || !(*stages)[0].is_object()) return out;
    const json::Value* meta = json::find((*stages)[0], "metadata");
    if (!meta || !meta->is_object()) return out;
    const json::Value* mods = json::find(*meta, "pipeline_modules");
    if (!mods || !mods->is_array()) return out;
    for (const auto& e : *mods) {
        const json::Value* v = nullptr;
        if (e.is_string()) v = &e;
        else if (e.is_object()) {
            for (const char* key : {"name", "module_id", "stage_id"})
                if ((v = json::find(e, key))) break;
        }
        if (v && v->is_string()) {
            std::string_view t = text::trim(v->get_ref<const std::string&>());
            // Blank names are dropped. `t` is a view into the JSON text, and emplace_back makes a
            // string of its own from it, so the result does not depend on the config staying
            // alive.
            if (!t.empty()) out.emplace_back(t);
        }
    }
    return out;
}

// Decides whether ontology access is on. The setting is taken from mipro, or from prompt_learning
// when mipro has none, and may be a plain boolean or a table of flags; other types count as off.
bool ontology_connector_enabled_for_text_dreamer(const json::Value& pl, const json::Value& mipro) {
    const json::Value* o = json::find(mipro, "ontology");
    if (!o) o = json::find(pl, "ontology");
    if (!o) return false;
    if (o->is_boolean()) return o->get<bool>();
    if (!o->is_object()) return false;
    // Keeps "not set" apart from "set to false", which the rule below needs. A value that is not a
    // boolean counts as not set. `b` may be null for a flag without a second spelling.
    auto flag = [&](const char* a, const char* b) -> std::optional<bool> {
        const json::Value* v = json::find(*o, a);
        if (!v && b) v = json::find(*o, b);
        if (v && v->is_boolean()) return v->get<bool>();
        return std::nullopt;
    };
    auto reads = flag("reads", "read"), writes = flag("writes", "write"), enabled = flag("enabled", nullptr);
    if ((reads && *reads) || (writes && *writes)) return true;
    // `enabled` is only a fallback for when neither reads nor writes is set. With reads = false
    // and enabled = true the result is false, because the explicit flag wins; with enabled = true
    // alone it is true.
    if (!reads && !writes) return enabled.value_or(false);
    return false;
}

// Runs the sections in a fixed order and returns their messages; an empty list means nothing was
// found. Problems are collected rather than thrown by the code here, and the check stops early
// only when a table the later steps read from is missing or of the wrong type.
std::vector<std::string> validate_prompt_learning_config_strict(const json::Value& config) {
    Messages out;
    const json::Value* pl = json::find(config, "prompt_learning");
    if (!pl) {
        out.push_back("Missing [prompt_learning] section in config. Expected: [prompt_learning] with algorithm, "
                      "container_url, etc.");
        return out;
    }
    if (!pl->is_object()) {
        out.push_back(fmt::format("[prompt_learning] must be a table/dict, got {}", json::kind_name(*pl, json::KindWords::python)));
        return out;
    }
    auto algorithm = resolve_prompt_learning_algorithm(config, *pl);
    // An absent or unknown algorithm is reported but does not end the check: the shared sections
    // below still run, so one pass shows those errors too.
    if (!algorithm)
        out.push_back("Missing required field: prompt_learning.algorithm or top-level kind\n"
                      "  Must resolve to one of: 'gepa', 'mipro'\n"
                      "  Examples:\n"
                      "    [prompt_learning]\n"
                      "    algorithm = \"gepa\"\n"
                      "  Or:\n"
                      "    kind = \"gepa_offline\"");
    else if (*algorithm != "gepa" && *algorithm != "mipro")
        out.push_back(fmt::format("Invalid algorithm: '{}'\n  Must be one of: 'gepa', 'mipro'\n  Got: '{}'", *algorithm, *algorithm));
    container_section(*pl, out);
    removed_section(*pl, out);
    proxy_section(*pl, out);
    verifier_section(*pl, out);
    // An empty optional compares unequal to both names, so without a valid algorithm neither
    // sequence runs. A sequence that returns false had no table to work on, and the adaptive_pool
    // checks are then skipped.
    if (algorithm == "gepa" && !gepa_sequence(*pl, out)) return out;
    if (algorithm == "mipro" && !mipro_sequence(*pl, out)) return out;
    // Both adaptive_pool tables are checked if present, whichever algorithm was chosen, so a
    // leftover mipro.adaptive_pool in a GEPA config is validated as well.
    if (const json::Value* ap = sub_key(*pl, "gepa", "adaptive_pool"))
        validate_adaptive_pool_config(*ap, "gepa.adaptive_pool", out);
    if (const json::Value* ap = sub_key(*pl, "mipro", "adaptive_pool"))
        validate_adaptive_pool_config(*ap, "mipro.adaptive_pool", out);
    return out;
}

}  // namespace orvex::orchestration
