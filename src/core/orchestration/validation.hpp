// Checks of prompt-learning configurations: the value readers and message display of
// the checks, the supported models and provider rules, the lenient check (errors,
// warnings, notes), the adaptive-pool check and the strict check (one flat list of
// messages in a fixed order). All pure; none of them fails.
#pragma once

#include "core/errors.hpp"
#include "core/base/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace orvex::orchestration {

// ---------------------------------------------------------------- value readers

// A JSON integer, a float with a whole value (cut to the signed 64-bit range) or a text
// of an optional sign and digits; anything else (2.5, NaN, "3.0", true) is none.
std::optional<std::int64_t> parse_int(const json::Value& v);
// A finite JSON number or a decimal text ("1e3", ".5"); NaN and the infinities are not
// numbers here, in any form.
std::optional<double> parse_float(const json::Value& v);
// A text as it is, a boolean as true/false, a number as its JSON text; else none.
std::optional<std::string> value_to_string(const json::Value& v);

// A float in messages: shortest round-trip digits, no exponent, no ".0" for whole
// values ("1", "0.5", "0.0000001"); "NaN", "inf", "-inf".
std::string float_display(double v);
// ["a", "b"] with the elements quoted and escaped.
std::string list_display(const std::vector<std::string>& items);

// ---------------------------------------------------------------- models

// The built-in supported-models document.
json::Value supported_models();
// Error: Validation "Model identifier cannot be empty".
Result<std::string> detect_model_provider(std::string_view model);
Result<std::string> normalize_model_identifier(std::string_view model);

struct SupportedModelSets {
    std::unordered_set<std::string> openai;
    std::unordered_set<std::string> groq;
    std::unordered_set<std::string> google;
};

std::optional<SupportedModelSets> load_supported_models();
// The process-wide sets, built on first use.
const std::optional<SupportedModelSets>& supported_model_sets();

// Empty when accepted, otherwise the one message that explains the refusal.
std::vector<std::string> validate_model_for_provider(std::string_view model, std::string_view provider,
                                                     std::string_view field_path, bool allow_nano);

// ---------------------------------------------------------------- lenient check

struct PromptLearningValidationResult {
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
    std::vector<std::string> info;

    void add_warning(std::string text) { warnings.push_back(std::move(text)); }
    bool is_valid() const { return errors.empty(); }
};

// The allowed keys of one table.
using KeyList = std::vector<std::string_view>;

// The known keys of the configuration's tables, shared by the lenient check, the strict
// check and the expansion: every key that a check looks at or the builder writes.
struct KnownKeys {
    KeyList top_level, prompt_learning, termination, verifier, proxy_models, artifact, gepa, gepa_rollout,
        gepa_evaluation, gepa_mutation, gepa_population, gepa_archive, gepa_token, adaptive_pool, adaptive_batch,
        mipro, text_dreamer, ontology, batch_proposer;
};
const KnownKeys& known_keys();

PromptLearningValidationResult validate_prompt_learning_config(const json::Value& config,
                                                                const std::optional<std::string>& config_path);
// The algorithm name: prompt_learning.algorithm (trimmed, ASCII lower-cased), else the
// top-level kind mapped to "gepa" or "mipro".
std::optional<std::string> resolve_prompt_learning_algorithm(const json::Value& config,
                                                             const json::Value& prompt_learning);
void check_unknown_fields(const json::Value& table, const KeyList& allowed, std::string_view section,
                          PromptLearningValidationResult& result);
void validate_gepa_config(const json::Value& gepa, PromptLearningValidationResult& result, std::string_view prefix);
void validate_mipro_config(const json::Value& mipro, PromptLearningValidationResult& result, std::string_view prefix);
void validate_ontology_config(const json::Value& ontology, std::string_view section,
                              PromptLearningValidationResult& result);

// ---------------------------------------------------------------- strict check

void validate_adaptive_pool_config(const json::Value& value, std::string_view section,
                                   std::vector<std::string>& errors);
std::vector<std::string> validate_prompt_learning_config_strict(const json::Value& config);
// Pipeline module names from initial_candidate.stages[0].metadata.pipeline_modules.
std::vector<std::string> extract_pipeline_modules(const json::Value* initial_candidate);
bool ontology_connector_enabled_for_text_dreamer(const json::Value& prompt_learning, const json::Value& mipro);

}  // namespace orvex::orchestration
