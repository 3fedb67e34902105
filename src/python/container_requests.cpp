// Python faces of the container request helpers: provider request preparation,
// tool-call recovery, inference URLs and trace correlation (container_… functions).
//
// These run on every model call of a task container, over payloads that carry a whole
// conversation. Plain arguments (built-in dicts, lists and scalars) are read in place,
// and results that are mostly their input are made of the input's own objects (copied
// as Python objects, new containers around the same strings and numbers), never through
// a JSON value. Other arguments take the JSON way of every free-form argument.
#include "core/container/helpers.hpp"
#include "core/container/json_edit.hpp"
#include "core/container/llm_guards.hpp"
#include "core/container/proxy.hpp"
#include "core/container/trace_helpers.hpp"
#include "core/container/validators.hpp"
#include "core/container/vendors.hpp"
#include "python/bridge/function.hpp"
#include "python/bridge/record_class.hpp"
#include "python/bridge/values.hpp"
#include "python/bridge/object.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvex::pyapi {
namespace {

namespace edit = container::edit;
namespace proxy = container::proxy;
namespace helpers = container::helpers;
namespace trace = container::trace_helpers;
namespace validators = container::validators;

using OptText = std::optional<std::string_view>;

// ---------------------------------------------------------------- arguments

// An optional free-form argument: None is absent.
PyObject* none_as_absent(PyObject* obj) { return obj == Py_None ? nullptr : obj; }

// Calls `f` with the free-form arguments as value sources of one type (absent ones
// null): read in place (py::PlainValue) when every given one is plain, otherwise
// converted to JSON values in order (value_from_pyobject; the first failure raises).
template <std::size_t N, class F>
decltype(auto) with_value_sources(const std::array<PyObject*, N>& objs, F&& f) {
    // The choice covers all arguments together, because `f` receives one array with a single
    // source type. If messages and response are plain but metadata is not, all three are converted
    // to JSON.
    bool plain = true;
    for (PyObject* o : objs) {
        // An absent argument is a null pointer and can't spoil the plain path.
        if (o && !py::is_plain_readable(o)) {
            plain = false;
            break;
        }
    }
    if (plain) {
        // The arena is declared before the values built with it, so it is destroyed after them.
        // Both end when this function returns, so `f` must not return anything that still refers
        // to a source; that is why the callers below finish their Python result inside the
        // callback.
        py::PlainValue::Arena arena;
        // The optionals give each value a fixed place to be built in. The array never grows, so
        // the pointers kept in `sources` stay valid while `f` runs.
        std::array<std::optional<py::PlainValue>, N> values;
        // The braces set every pointer to null, and slots of absent arguments simply stay that
        // way.
        std::array<const py::PlainValue*, N> sources{};
        for (std::size_t i = 0; i < N; ++i)
            if (objs[i]) sources[i] = &values[i].emplace(objs[i], arena);
        // `f` is compiled once for each source type, and both return statements of this function
        // must deduce the same type. A callback whose result type depended on its source type
        // would not compile.
        return f(sources);
    }
    std::array<json::Value, N> values;
    std::array<const json::Value*, N> sources{};
    for (std::size_t i = 0; i < N; ++i) {
        // Absent stays a null pointer and doesn't become a JSON null. An argument passed without
        // none_as_absent is different: there Python None is a given value and is converted like
        // any other.
        if (!objs[i]) continue;
        values[i] = py::value_from_pyobject(objs[i]);
        sources[i] = &values[i];
    }
    return f(sources);
}

// A text map argument: an object whose values are all strings (ValueError with the
// reader's message).
using TextMap = std::map<std::string, std::string>;

// ---------------------------------------------------------------- results

template <class V>
constexpr bool is_plain_value_source = std::is_same_v<V, py::PlainValue>;

// Turns a result description into Python objects by walking it recursively. A node is one of four
// kinds: a copy of some input, a new JSON value, an object or an array. Only objects and arrays
// recurse; a copied part is handled as one piece, however large it is. Call it through
// edit_result, which first secures the inputs that the description points to.
template <class V>
py::ref edit_node_to_python(const edit::Node<V>& n) {
    if (const auto* c = std::get_if<typename edit::Node<V>::Copy>(&n.value)) {
        // The choice is made at compile time because the two source types are turned into Python
        // differently: a plain source leads back to its Python object, while a JSON source has to
        // be converted.
        if constexpr (is_plain_value_source<V>) return py::plain_json_copy(c->source->object());
        else return py::value_to_pyobject(*c->source);
    }
    // Content that the edit itself made, such as an added value, is held by the node as JSON and
    // converted here.
    if (const auto* j = std::get_if<json::Value>(&n.value)) return py::value_to_pyobject(*j);
    if (const auto* o = std::get_if<edit::Object<V>>(&n.value)) {
        // Keys in sorted order, as every dict made of a JSON object lists them.
        std::vector<const edit::Member<V>*> members;
        // Pointers are sorted instead of members, since the description is const and moving whole
        // subtrees about would be wasteful.
        members.reserve(o->members.size());
        for (const auto& m : o->members) members.push_back(&m);
        std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
            // Members added as "model" and then "messages" come out as "messages", "model". Keys
            // should be distinct: equal keys would share one dict entry, and std::sort doesn't
            // preserve the order of equal elements, so which value remained would not be settled.
            return json::key_compare(a->key, b->key) < 0;
        });
        py::ref dict = py::dict();
        for (const auto* m : members) {
            // The checked reference turns a failed decode into a raised error, so a null key can't
            // reach the dict. The dict made so far is released by its own reference.
            py::ref key = py::ref::checked(py::utf8_to_str(m->key));  // strict UTF-8
            py::ref value = edit_node_to_python(m->value);
            py::set_item(dict.get(), key.get(), value.get());
        }
        return dict;
    }
    // Array is the one kind left. std::get throws if the node holds something else, so a new kind
    // of node needs its own branch above this line.
    const auto& a = std::get<edit::Array<V>>(n.value);
    // The list is created at its final length, so the loop has to fill every slot by index;
    // appending would add items after the empty slots.
    py::ref list = py::list(static_cast<Py_ssize_t>(a.items.size()));
    for (std::size_t i = 0; i < a.items.size(); ++i)
        py::set_list_item(list.get(), static_cast<Py_ssize_t>(i), edit_node_to_python(a.items[i]));
    return list;
}

// References to every input object that the description copies.
template <class V>
void hold_edit_sources(const edit::Node<V>& n, std::vector<py::ref>& held) {
    // Only copy nodes point at input objects, so a node holding a JSON value falls through all
    // three branches and adds nothing.
    if (const auto* c = std::get_if<typename edit::Node<V>::Copy>(&n.value)) {
        // Borrow takes a new reference of its own, which is given back when the vector is
        // destroyed. An object copied in two places is simply held twice.
        held.push_back(py::ref::borrow(c->source->object()));
    } else if (const auto* o = std::get_if<edit::Object<V>>(&n.value)) {
        for (const auto& m : o->members) hold_edit_sources(m.value, held);
    } else if (const auto* a = std::get_if<edit::Array<V>>(&n.value)) {
        for (const auto& item : a->items) hold_edit_sources(item, held);
    }
}

// The result described by `n`. Making it creates Python objects, which can run the
// collector and finalizers; the input objects it copies are held first, so that nothing
// run meanwhile can free one that the description refers to.
template <class V>
py::ref edit_result(const edit::Node<V>& n) {
    // Only plain sources stand for live Python objects. JSON sources are C++ values owned by
    // with_value_sources, which running Python code can't free, so they need no holding.
    if constexpr (is_plain_value_source<V>) {
        std::vector<py::ref> held;
        // The collection has to finish before the first Python object is made. It only takes
        // references and grows a C++ vector, so it doesn't itself open the gap that it guards
        // against. The references last until the result is complete.
        hold_edit_sources(n, held);
        return edit_node_to_python(n);
    } else {
        return edit_node_to_python(n);
    }
}

}  // namespace

// ---------------------------------------------------------------- URLs and budgets

extern const py::Function container_normalize_chat_completion_url{"container_normalize_chat_completion_url", "(url)",
    [](std::string_view url) -> std::string { return helpers::normalize_chat_completion_url(url); }};

extern const py::Function container_get_default_max_completion_tokens{
    "container_get_default_max_completion_tokens", "(model_name)",
    [](std::string_view model_name) -> std::int32_t { return helpers::get_default_max_completion_tokens(model_name); }};

extern const py::Function container_check_url_for_direct_provider_call{
    "container_check_url_for_direct_provider_call", "(url)",
    [](std::string_view url) -> bool { return container::llm_guards::is_direct_provider_call(url); }};

extern const py::Function container_normalize_inference_url{"container_normalize_inference_url",
    "(url=None, default=None)", [](OptText url, OptText default_url) -> Result<std::string> {
        // The built-in default applies only when `default` is omitted or None; an empty string is
        // a given value and is passed on. The url stays optional, so the normaliser can tell a
        // missing one from an empty one.
        return validators::normalize_inference_url(url, default_url.value_or(validators::default_inference_url()));
    }};

// Success gives back a string, not just a yes, so callers should go on with the returned URL and
// not with the one they passed in.
extern const py::Function container_validate_url{"container_validate_url", "(url)",
    [](std::string_view url) -> Result<std::string> { return validators::validate_container_url(url); }};

// ---------------------------------------------------------------- trace correlation

extern const py::Function container_extract_trace_correlation_id{"container_extract_trace_correlation_id",
    "(inference_url=None)",
    [](OptText inference_url) -> std::optional<std::string> { return trace::extract_trace_correlation_id(inference_url); }};

extern const py::Function container_validate_trace_correlation_id{"container_validate_trace_correlation_id",
    "(trace_correlation_id=None, inference_url=None, fatal=False)",
    [](OptText id, OptText inference_url, bool fatal) -> Result<std::optional<std::string>> {
        // The optional inside the Result keeps three outcomes apart: an id, no id (None), and a
        // failure. The `fatal` flag is handed on for the core check to apply.
        return trace::validate_trace_correlation_id(id, inference_url, fatal);
    }};

extern const py::Function container_include_trace_correlation_id_in_response{
    "container_include_trace_correlation_id_in_response", "(response_data, trace_correlation_id=None)",
    [](PyObject* response_data, OptText id) -> py::ref {
        // The response data isn't passed through none_as_absent, so its source pointer is never
        // null and can be dereferenced. Python None arrives as a null value, not as a missing
        // argument. The other callbacks that dereference s[0] rely on the same rule.
        return with_value_sources<1>({response_data}, [&](const auto& s) {
            // The node may point into the sources, which end with this call, so the Python result
            // is made here and not from a returned node.
            return edit_result(trace::include_trace_correlation_id_node(*s[0], id));
        });
    }};

extern const py::Function container_build_trace_payload{"container_build_trace_payload",
    "(messages, response=None, *, correlation_id=None, session_id=None, metadata=None)",
    [](PyObject* messages, PyObject* response, OptText id, OptText session_id, PyObject* metadata) -> py::ref {
        // The array order fixes the indexes: s[0] is messages, s[1] response and s[2] metadata.
        // They are passed on as pointers because response and metadata can be null.
        return with_value_sources<3>({messages, none_as_absent(response), none_as_absent(metadata)}, [&](const auto& s) {
            return edit_result(trace::build_trace_payload_node(s[0], s[1], id, session_id, s[2]));
        });
    }};

extern const py::Function container_build_trajectory_trace{"container_build_trajectory_trace",
    "(messages, response=None, *, correlation_id=None, session_id=None, metadata=None)",
    [](PyObject* messages, PyObject* response, OptText id, OptText session_id, PyObject* metadata) -> py::ref {
        return with_value_sources<3>({messages, none_as_absent(response), none_as_absent(metadata)}, [&](const auto& s) {
            // This calls the same builder with the same arguments as
            // container_build_trace_payload, so a change to that builder shows in both functions.
            return edit_result(trace::build_trace_payload_node(s[0], s[1], id, session_id, s[2]));
        });
    }};

extern const py::Function container_include_event_history_in_response{
    "container_include_event_history_in_response",
    "(response_data, messages=None, response=None, *, run_id, correlation_id=None)",
    [](PyObject* response_data, PyObject* messages, PyObject* response, std::string_view run_id, OptText id)
        -> py::ref {
        // Only the response data is dereferenced; messages and response go on as pointers, null
        // when omitted. The star in the signature makes run_id keyword-only, and it has no
        // default.
        return with_value_sources<3>({response_data, none_as_absent(messages), none_as_absent(response)}, [&](const auto& s) {
            return edit_result(trace::include_event_history_node(*s[0], s[1], s[2], run_id, id));
        });
    }};

extern const py::Function container_include_event_history_in_trajectories{
    "container_include_event_history_in_trajectories",
    "(response_data, messages_by_trajectory=None, responses_by_trajectory=None, *, run_id, correlation_id=None)",
    [](PyObject* response_data, PyObject* messages_by_trajectory, PyObject* responses_by_trajectory,
       std::string_view run_id, OptText id) -> py::ref {
        // The two by-trajectory arguments can be left out separately. One that is given but not
        // plain also sends the response data through JSON.
        return with_value_sources<3>(
            {response_data, none_as_absent(messages_by_trajectory), none_as_absent(responses_by_trajectory)},
            [&](const auto& s) {
                return edit_result(trace::include_event_history_in_trajectories_node(*s[0], s[1], s[2], run_id, id));
            });
    }};

extern const py::Function container_verify_trace_correlation_id_in_response{
    "container_verify_trace_correlation_id_in_response", "(response_data, expected_correlation_id=None)",
    [](PyObject* response_data, OptText expected) -> bool {
        return with_value_sources<1>({response_data}, [&](const auto& s) {
            // The answer is a plain bool that refers to no source, so it can leave the callback
            // without edit_result.
            return trace::verify_trace_correlation_id_of(*s[0], expected);
        });
    }};

extern const py::Function container_validate_rollout_response_for_rl{"container_validate_rollout_response_for_rl",
    "(payload)", [](PyObject* payload) -> std::vector<std::string> {
        return with_value_sources<1>({payload}, [&](const auto& s) {
            // The returned strings own their text, so the list outlives the sources it was derived
            // from.
            return validators::validate_rollout_response_for_rl_of(*s[0]);
        });
    }};

// ---------------------------------------------------------------- provider requests

extern const py::Function container_extract_api_key{"container_extract_api_key",
    "(headers, policy_config, default_env_keys=None)",
    [](PyObject* headers, PyObject* policy_config, PyObject* default_env_keys) -> std::optional<std::string> {
        // Headers are read first, so a header map with a value that isn't a string raises before
        // the policy configuration is looked at.
        const auto header_map = py::plain_record_arg<TextMap>(headers);
        const std::optional<std::string> url = with_value_sources<1>({policy_config}, [&](const auto& s) {
            const auto u = helpers::policy_inference_url(*s[0]);
            // The URL is copied into its own string because it may refer to text inside the
            // source, which is gone once with_value_sources returns.
            return u ? std::optional<std::string>(*u) : std::nullopt;
        });
        std::optional<helpers::HostKeyTable> table;
        // None leaves the table unset and a null pointer is passed below. An empty dict is
        // different: it passes a pointer to a table without entries.
        if (default_env_keys != Py_None) table = py::plain_record_arg<TextMap>(default_env_keys);
        return helpers::extract_api_key(header_map, url, table ? &*table : nullptr);
    }};

extern const py::Function container_prepare_for_openai{"container_prepare_for_openai", "(payload, model=None)",
    [](PyObject* payload, OptText model) -> py::ref {
        return with_value_sources<1>({payload}, [&](const auto& s) {
            // The edit is finished into a node by done() and turned into Python while the payload
            // source still exists. An omitted model stays an empty optional.
            return edit_result(proxy::prepare_for_openai_edit(model, *s[0]).done());
        });
    }};

extern const py::Function container_prepare_for_groq{"container_prepare_for_groq", "(payload, model=None)",
    [](PyObject* payload, OptText model) -> py::ref {
        return with_value_sources<1>({payload}, [&](const auto& s) {
            return edit_result(proxy::prepare_for_groq_edit(model, *s[0]).done());
        });
    }};

extern const py::Function container_normalize_response_format_for_groq{
    "container_normalize_response_format_for_groq", "(payload, model=None)",
    [](PyObject* payload, OptText model) -> py::ref {
        return with_value_sources<1>({payload}, [&](const auto& s) {
            using V = std::remove_cvref_t<decltype(*s[0])>;
            // An object edit needs an object to start from, so a payload of another kind, such as
            // a list or a string, comes back as a copy. Both returns give a py::ref, as the
            // deduced return type of the lambda requires.
            if (!s[0]->is_object()) return edit_result(edit::Node<V>::copy(*s[0]));
            auto e = edit::ObjectEdit<V>::of(*s[0]);
            // The normaliser changes `e` in place and returns nothing used here; done() then
            // consumes it, so `e` must not be touched afterwards.
            proxy::normalize_response_format_for_groq_edit(model, e);
            return edit_result(std::move(e).done());
        });
    }};

extern const py::Function container_inject_system_hint{"container_inject_system_hint", "(payload, hint)",
    [](PyObject* payload, std::string_view hint) -> py::ref {
        return with_value_sources<1>({payload}, [&](const auto& s) { return edit_result(proxy::inject_system_hint_node(*s[0], hint)); });
    }};

extern const py::Function container_get_openai_key{"container_get_openai_key", "()",
    []() -> std::optional<std::string> { return container::vendors::get_openai_key(); }};

extern const py::Function container_get_groq_key{"container_get_groq_key", "()",
    []() -> std::optional<std::string> { return container::vendors::get_groq_key(); }};

// A name can be present with None as its value, so callers should test the value and not just
// whether the key exists.
extern const py::Function container_normalize_vendor_keys{"container_normalize_vendor_keys", "()",
    []() -> std::map<std::string, std::optional<std::string>> { return container::vendors::normalize_vendor_keys(); }};

// ---------------------------------------------------------------- tool calls

extern const py::Function container_extract_message_text{"container_extract_message_text", "(message)",
    [](PyObject* message) -> std::string {
        return with_value_sources<1>({message}, [&](const auto& s) { return proxy::extract_message_text_of(*s[0]); });
    }};

extern const py::Function container_parse_tool_call_from_text{"container_parse_tool_call_from_text", "(text)",
    [](std::string_view text) -> std::pair<std::vector<std::string>, std::string> {
        auto call = proxy::parse_tool_call_from_text(text);
        // The order of the pair is part of the interface: the actions come first, then the
        // reasoning.
        return {std::move(call.actions), std::move(call.reasoning)};
    }};

extern const py::Function container_synthesize_tool_call_if_missing{"container_synthesize_tool_call_if_missing",
    "(payload, strict_tool_name=None)", [](PyObject* payload, OptText strict_tool_name) -> py::ref {
        return with_value_sources<1>({payload}, [&](const auto& s) {
            // "interact" stands in only when no tool name is given; an empty string is passed on
            // as it is.
            return edit_result(proxy::synthesize_tool_call_node(*s[0], strict_tool_name.value_or("interact")));
        });
    }};

extern const py::Function container_parse_tool_calls_from_response{"container_parse_tool_calls_from_response",
    "(response_json, expected_tool_name=None)", [](PyObject* response_json, OptText expected_tool_name) -> py::ref {
        return with_value_sources<1>({response_json}, [&](const auto& s) {
            auto calls = helpers::parse_tool_calls_node(*s[0], expected_tool_name);
            // The lambda returns a py::ref and not a Result, so a failure has to be raised on the
            // spot. The raise also keeps the next line from dereferencing a result that holds an
            // error.
            if (!calls) py::raise(py::Exc::ValueError, calls.error());
            return edit_result(*calls);
        });
    }};

}  // namespace orvex::pyapi
