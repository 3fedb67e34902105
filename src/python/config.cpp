// Python functions of prompt-learning configuration: TOML, merging, seeds, expansion,
// supported models, the lenient and strict checks and the payload builder. All run on
// the calling thread; none waits.
#include "core/orchestration/builders.hpp"
#include "core/orchestration/prompt_learning.hpp"
#include "core/orchestration/validation.hpp"
#include "python/bridge/function.hpp"
#include "python/bridge/object.hpp"

namespace orvex::pyapi {
namespace {

// Dotted keys nest a configuration one level per segment: overrides that would take it
// past the value bridge's bound get the bridge's own error.
void check_update_depth(const json::Value& overrides) {
    // A depth equal to kMaxNesting still passes; only a greater one raises. Callers run this on
    // the converted overrides before handing them to the core, so nothing is nested past the bound
    // first.
    if (orchestration::update_depth(overrides) > orchestration::kMaxNesting) py::raise(py::Exc::ValueError, "value nested too deeply");
}

// Starts from an explicit array, so an empty vector becomes an empty list rather than null. The
// order of the items is kept.
json::Value string_list(const std::vector<std::string>& items) {
    json::Value out = json::Value::array();
    for (const auto& s : items) out.push_back(s);
    return out;
}

}  // namespace

// ---------------------------------------------------------------- step 34

extern const py::Function deep_update{"deep_update", "(base, overrides)",
    [](PyObject* base, PyObject* overrides) -> json::Value {
        // Both arguments are converted before anything is merged, base first, so a value that
        // cannot be converted raises before the depth check is reached.
        json::Value b = py::value_from_pyobject(base);
        json::Value o = py::value_from_pyobject(overrides);
        // Has to come before the merge, which is where dotted keys turn into nested levels.
        check_update_depth(o);
        // Merges into b in place; b is then the result handed back to Python.
        orchestration::deep_update(b, o);
        return b;
    }};

// ---------------------------------------------------------------- steps 145-163

extern const py::Function parse_toml{"parse_toml", "(content)",
    [](std::string content) -> Result<json::Value> { return orchestration::parse_toml(content); }};

// A failure travels back in the Result instead of being raised here, as with parse_toml.
extern const py::Function load_toml{"load_toml", "(path)",
    [](py::CString path) -> Result<json::Value> { return orchestration::load_toml(path); }};

extern const py::Function deep_merge{"deep_merge", "(base, overrides)",
    [](PyObject* base, PyObject* overrides) -> json::Value {
        // Converted in a statement of its own, so when both arguments are bad it is the error for
        // base that is raised.
        json::Value b = py::direct_arg(base);
        orchestration::deep_merge(b, py::direct_arg(overrides));
        return b;
    }};

// Each argument may be left out or None and then arrives as an empty optional. The answer is a
// dict of four keys; env_value and default_value take part in the resolution but get no key of
// their own.
extern const py::Function resolve_config_value{"resolve_config_value",
    "(cli_value=None, env_value=None, config_value=None, default_value=None)",
    [](std::optional<std::string> cli, std::optional<std::string> env_value, std::optional<std::string> config_value,
       std::optional<std::string> default_value) -> py::ref {
        auto r = orchestration::resolve_config_value(cli, env_value, config_value, default_value);
        py::ref dict = py::dict();
        // Takes the new reference by value, so the object stays alive until set_item has stored
        // it.
        auto set = [&](const char* key, py::ref v) { py::set_item(dict.get(), key, v); };
        set("value", py::to_py(r.value));
        set("cli_value", py::to_py(r.cli_value));
        set("config_value", py::to_py(r.config_value));
        set("cli_overrides_config", py::to_py(r.cli_overrides_config));
        return dict;
    }};

extern const py::Function validate_overrides{"validate_overrides", "(base, overrides)",
    [](PyObject* base, PyObject* overrides) -> Result<void> {
        // The Result carries no value: a call that passes returns nothing, and a failure is its
        // only other outcome.
        return orchestration::validate_overrides(py::direct_arg(base), py::direct_arg(overrides));
    }};

extern const py::Function resolve_seeds{"resolve_seeds", "(seeds)",
    [](PyObject* seeds) -> std::vector<std::string> { return orchestration::resolve_seeds(py::direct_arg(seeds)); }};

extern const py::Function split_train_validation{"split_train_validation", "(seeds, train_ratio)",
    [](std::vector<std::string> seeds, double train_ratio) { return orchestration::split_train_validation(seeds, train_ratio); }};

// Unlike resolve_seeds, which returns strings and has no Result, this one yields 64-bit integers
// and can report a failure.
extern const py::Function resolve_seed_spec{"resolve_seed_spec", "(seeds)",
    [](PyObject* seeds) -> Result<std::vector<std::int64_t>> { return orchestration::resolve_seed_spec(py::direct_arg(seeds)); }};

extern const py::Function expand_config{"expand_config", "(minimal, defaults=None)",
    [](PyObject* minimal, PyObject* defaults) -> Result<json::Value> {
        json::Value m = py::direct_arg(minimal);
        orchestration::OptimizationDefaults d;
        // With None, d keeps the values it was constructed with. A given mapping is read into a
        // separate record first, and d is replaced as a whole only once that read succeeded.
        if (defaults != Py_None) {
            auto read = record::read<orchestration::OptimizationDefaults>(py::direct_arg(defaults));
            // Raised here as ValueError with the reader's message alone, whereas a failure of
            // expand_config itself is returned through the Result.
            if (!read) py::raise(py::Exc::ValueError, read.error().message);
            d = *read;
        }
        return orchestration::expand_config(m, d);
    }};

extern const py::Function expand_eval_config{"expand_eval_config", "(minimal)",
    [](PyObject* minimal) -> Result<json::Value> { return orchestration::expand_eval_config(py::direct_arg(minimal)); }};

extern const py::Function expand_gepa_config{"expand_gepa_config", "(minimal)",
    [](PyObject* minimal) -> Result<json::Value> { return orchestration::expand_gepa_config(py::direct_arg(minimal)); }};

extern const py::Function gepa_candidate_to_initial_candidate{"gepa_candidate_to_initial_candidate",
    "(seed_candidate)", [](PyObject* candidate) -> Result<json::Value> {
        return orchestration::gepa_candidate_to_initial_candidate(py::direct_arg(candidate));
    }};

extern const py::Function is_minimal_config{"is_minimal_config", "(config_value)",
    [](PyObject* config) -> bool { return orchestration::is_minimal_config(py::direct_arg(config)); }};

extern const py::Function build_prompt_learning_payload{"build_prompt_learning_payload",
    "(config, task_url=None, overrides=None)",
    [](PyObject* config, std::optional<std::string> task_url, PyObject* overrides)
        -> Result<std::pair<json::Value, std::string>> {
        json::Value c = py::direct_arg(config);
        std::optional<json::Value> o;
        // None leaves o empty, so the builder can tell missing overrides from an empty dict, which
        // arrives as a value without entries.
        if (overrides != Py_None) {
            o = py::direct_arg(overrides);
            // The same bound as in deep_update, checked before the builder sees the overrides.
            check_update_depth(*o);
        }
        return orchestration::build_prompt_learning_payload(c, task_url, o);
    }};

extern const py::Function validate_prompt_learning_config{"validate_prompt_learning_config",
    "(config, config_path=None)", [](PyObject* config, std::optional<std::string> config_path) -> json::Value {
        // What the check finds is returned as data, not raised: an invalid configuration still
        // gives a normal answer, and the Python caller has to look at is_valid or errors.
        auto r = orchestration::validate_prompt_learning_config(py::direct_arg(config), config_path);
        json::Value out = json::Value::object();
        // The three lists are set even when empty, so callers can read each key without testing
        // for it.
        out["errors"] = string_list(r.errors);
        out["warnings"] = string_list(r.warnings);
        out["info"] = string_list(r.info);
        out["is_valid"] = r.is_valid();
        return out;
    }};

// Returns one flat list of strings, without the separate warnings, info and is_valid of the
// lenient check.
extern const py::Function validate_prompt_learning_config_strict{"validate_prompt_learning_config_strict", "(config)",
    [](PyObject* config) -> std::vector<std::string> {
        return orchestration::validate_prompt_learning_config_strict(py::direct_arg(config));
    }};

extern const py::Function normalize_model_identifier{"normalize_model_identifier",
    "(model, allow_finetuned_prefixes=False)",
    [](std::string model, bool) -> Result<std::string> { return orchestration::normalize_model_identifier(model); }};

extern const py::Function detect_model_provider{"detect_model_provider", "(model)",
    [](std::string model) -> Result<std::string> { return orchestration::detect_model_provider(model); }};

// Needs no input and has no Result, so the core's value goes back as it is.
extern const py::Function supported_models{"supported_models", "()",
    []() -> json::Value { return orchestration::supported_models(); }};

}  // namespace orvex::pyapi
