// Trace correlation ids and minimal trace payloads of a task container.
//
// The RL trainer hands a task container an inference URL that carries a trace
// correlation id; the container's rollout response must carry the same id, and ideally
// a trace of its model calls. These helpers find the id, build a one-call trace payload
// (schema version "4.0"), add a trace and the id to a response that lacks them, and
// check that a response carries the id where the trainer looks for it.
#pragma once

#include "core/container/json_edit.hpp"
#include "core/errors.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace orvex::container::trace_helpers {

// The id carried by an inference URL: the path segment nearest the end that begins with
// "trace_", "cid_" or "eval_", else the first non-blank "cid", "trace" or
// "trace_correlation_id" query value; none for no URL, a blank one or one that does not
// parse (a bare path is read on "http://localhost", a text without "://" on "http://").
std::optional<std::string> extract_trace_correlation_id(std::optional<std::string_view> inference_url);

// The fatal text of a missing id, with the inference URL (or "NOT_SET").
std::string missing_trace_id_message(std::optional<std::string_view> inference_url);

// The id itself when it is not blank (untrimmed); otherwise none, or with `fatal` an
// invalid-input error with the text above.
Result<std::optional<std::string>> validate_trace_correlation_id(std::optional<std::string_view> trace_correlation_id,
                                                                 std::optional<std::string_view> inference_url,
                                                                 bool fatal);

// The current UTC time as RFC 3339 text with "+00:00", and a new random UUID (version
// 4, lower-case hyphenated text).
std::string trace_timestamp_now();
std::string new_session_id();

inline bool is_present_id(std::optional<std::string_view> id) { return id && !text::is_blank(*id); }

// ---------------------------------------------------------------- trace payloads

namespace detail {

// The model response as the trace keeps it: none gives {}; a response with "message"
// stays; a chat completion gives its first choice's message, its usage and its finish
// reason; anything else stays as it is.
template <class V>
edit::Node<V> normalized_llm_response(const V* response) {
    using Node = edit::Node<V>;
    if (!response) return Node::json(json::Value::object());
    if (!response->is_object() || edit::member(*response, "message")) return Node::copy(*response);
    const V* choice = edit::object_of(edit::first_item(edit::member(*response, "choices")));
    if (!choice) return Node::copy(*response);
    edit::ObjectEdit<V> out;
    const V* message = edit::member(*choice, "message");
    out.set("message", message ? Node::copy(*message) : Node::json(json::Value()));
    const V* usage = edit::member(*response, "usage");
    out.set("usage", usage ? Node::copy(*usage) : Node::json(json::Value::object()));
    const V* finish = edit::member(*choice, "finish_reason");
    out.set("finish_reason", finish ? Node::copy(*finish) : Node::json(json::Value()));
    return std::move(out).done();
}

// `metadata` completed with the session id and, for a present id, the correlation ids;
// each key only when it is absent.
template <class V>
edit::Node<V> payload_metadata(edit::ObjectEdit<V> metadata, std::optional<std::string_view> id,
                               std::optional<std::string_view> session_id) {
    metadata.set_if_absent("session_id", json::Value(session_id ? std::string(*session_id) : new_session_id()));
    if (is_present_id(id)) {
        const std::string tcid(*id);
        metadata.set_if_absent("trace_correlation_id", json::Value(tcid));
        edit::Node<V>* ids = metadata.find("correlation_ids");
        if (!ids) {
            metadata.set("correlation_ids", json::Value{{"trace_correlation_id", tcid}});
        } else {
            // An object (the caller's) gets the id when it has none; another value stays.
            const auto* copy = std::get_if<typename edit::Node<V>::Copy>(&ids->value);
            if (copy && copy->source->is_object()) {
                auto inner = edit::ObjectEdit<V>::of(*copy->source);
                inner.set_if_absent("trace_correlation_id", json::Value(tcid));
                *ids = std::move(inner).done();
            }
        }
    }
    return std::move(metadata).done();
}

// The one LM-call event of a payload.
template <class V>
edit::Node<V> lm_call_event(const V* messages, const V* response, std::optional<std::string_view> id) {
    using Node = edit::Node<V>;
    edit::ObjectEdit<V> request;
    request.set("messages", edit::array_of(messages) ? Node::copy(*messages) : Node::json(json::Value::array()));
    edit::ObjectEdit<V> event;
    event.set("type", json::Value("lm_call"));
    event.set("event_type", json::Value("lm_call"));
    event.set("timestamp", json::Value(trace_timestamp_now()));
    event.set("llm_request", std::move(request).done());
    event.set("llm_response", normalized_llm_response(response));
    event.set("api_format", json::Value("chat"));
    if (is_present_id(id)) event.set("correlation_id", json::Value(std::string(*id)));
    return std::move(event).done();
}

}  // namespace detail

// The trace payload of one chat exchange: {schema_version "4.0", event_history [one
// LM-call event], markov_blanket_message_history [], metadata}. `messages`, `response`
// and `metadata` may be null (absent).
template <class V>
edit::Node<V> build_trace_payload_node(const V* messages, const V* response, std::optional<std::string_view> id,
                                       std::optional<std::string_view> session_id, const V* metadata) {
    edit::ObjectEdit<V> payload;
    payload.set("schema_version", json::Value("4.0"));
    edit::Array<V> history;
    history.items.push_back(detail::lm_call_event(messages, response, id));
    payload.set("event_history", edit::Node<V>{std::move(history)});
    payload.set("markov_blanket_message_history", json::Value::array());
    payload.set("metadata", detail::payload_metadata(edit::ObjectEdit<V>::of(metadata), id, session_id));
    return std::move(payload).done();
}

json::Value build_trace_payload(const json::Value& messages, const json::Value* response,
                                std::optional<std::string_view> trace_correlation_id,
                                std::optional<std::string_view> session_id, const json::Value* metadata);
// The same payload (the trajectory form of the Python API).
json::Value build_trajectory_trace(const json::Value& messages, const json::Value* response,
                                   std::optional<std::string_view> trace_correlation_id,
                                   std::optional<std::string_view> session_id, const json::Value* metadata);

// ---------------------------------------------------------------- rollout responses

// The response with a trace built from one exchange when its trace has no event history:
// the trace's metadata keeps its own entries over the new ones (run id, session id,
// correlation ids), its schema version and message history stay when present, and a
// session trace without an event history gets the new one too.
template <class V>
edit::Node<V> include_event_history_node(const V& response, const V* messages, const V* llm_response,
                                         std::string_view run_id, std::optional<std::string_view> id) {
    using Node = edit::Node<V>;
    if (!response.is_object()) return Node::copy(response);
    const V* trace = edit::member(response, "trace");
    if (trace && !trace->is_object()) return Node::copy(response);
    if (trace) {
        // Present: a non-empty trace.event_history, or, without that key, one in the
        // session trace.
        const V* history = edit::member(*trace, "event_history");
        const V* session_history = edit::member(edit::member(*trace, "session_trace"), "event_history");
        if (edit::non_empty_array_of(history ? history : session_history)) return Node::copy(response);
    }

    edit::ObjectEdit<V> seed;
    seed.set("run_id", json::Value(std::string(run_id)));
    Node metadata = detail::payload_metadata(std::move(seed), id, std::nullopt);
    // The trace's own metadata wins, entry by entry.
    if (const V* own = edit::object_of(edit::member(trace, "metadata"))) {
        auto& merged = std::get<edit::Object<V>>(metadata.value).members;
        for (auto it = own->begin(); it != own->end(); ++it) {
            bool replaced = false;
            for (auto& m : merged) {
                if (m.key == it.key()) {
                    m.value = Node::copy(it.value());
                    replaced = true;
                    break;
                }
            }
            if (!replaced) merged.push_back({std::string(it.key()), Node::copy(it.value())});
        }
    }

    auto t = edit::ObjectEdit<V>::of(trace);
    t.set("metadata", std::move(metadata));
    t.set_if_absent("schema_version", json::Value("4.0"));
    edit::Array<V> history;
    history.items.push_back(detail::lm_call_event(messages, llm_response, id));
    const V* session = edit::object_of(edit::member(trace, "session_trace"));
    if (session && !edit::member(*session, "event_history")) {
        auto s = edit::ObjectEdit<V>::of(*session);
        s.set("event_history", Node{history});
        t.set("session_trace", std::move(s).done());
    }
    t.set("event_history", Node{std::move(history)});
    t.set_if_absent("markov_blanket_message_history", json::Value::array());

    auto out = edit::ObjectEdit<V>::of(response);
    out.set("trace", std::move(t).done());
    return std::move(out).done();
}

// The multi-trajectory form: the first trajectory's messages and response.
template <class V>
edit::Node<V> include_event_history_in_trajectories_node(const V& response, const V* messages_by_trajectory,
                                                         const V* responses_by_trajectory, std::string_view run_id,
                                                         std::optional<std::string_view> id) {
    return include_event_history_node(response, edit::first_item(messages_by_trajectory),
                                      edit::first_item(responses_by_trajectory), run_id, id);
}

json::Value include_event_history_in_response(const json::Value& response, const json::Value* messages,
                                              const json::Value* llm_response, std::string_view run_id,
                                              std::optional<std::string_view> trace_correlation_id);
json::Value include_event_history_in_trajectories(const json::Value& response,
                                                  const json::Value* messages_by_trajectory,
                                                  const json::Value* responses_by_trajectory, std::string_view run_id,
                                                  std::optional<std::string_view> trace_correlation_id);

// The response with the trimmed id written wherever the trainer looks for it and nothing
// stands yet: the top level, trace.metadata (and its correlation_ids) and
// trace.session_trace.metadata. No trace is created.
template <class V>
edit::Node<V> include_trace_correlation_id_node(const V& response, std::optional<std::string_view> id) {
    using Node = edit::Node<V>;
    if (!is_present_id(id) || !response.is_object()) return Node::copy(response);
    const std::string tcid(text::trim(*id));
    auto out = edit::ObjectEdit<V>::of(response);
    out.set_if_absent("trace_correlation_id", json::Value(tcid));

    const V* trace = edit::object_of(edit::member(response, "trace"));
    if (!trace) return std::move(out).done();
    auto t = edit::ObjectEdit<V>::of(*trace);
    const V* metadata = edit::member(*trace, "metadata");
    if (!metadata) {
        t.set("metadata", json::Value{{"trace_correlation_id", tcid}, {"correlation_ids", {{"trace_correlation_id", tcid}}}});
    } else if (metadata->is_object()) {
        auto m = edit::ObjectEdit<V>::of(*metadata);
        m.set_if_absent("trace_correlation_id", json::Value(tcid));
        const V* ids = edit::member(*metadata, "correlation_ids");
        if (!ids) {
            m.set("correlation_ids", json::Value{{"trace_correlation_id", tcid}});
        } else if (ids->is_object()) {
            auto c = edit::ObjectEdit<V>::of(*ids);
            c.set_if_absent("trace_correlation_id", json::Value(tcid));
            m.set("correlation_ids", std::move(c).done());
        }
        t.set("metadata", std::move(m).done());
    }
    if (const V* session = edit::object_of(edit::member(*trace, "session_trace"))) {
        auto s = edit::ObjectEdit<V>::of(*session);
        const V* smeta = edit::member(*session, "metadata");
        if (!smeta) {
            s.set("metadata", json::Value{{"trace_correlation_id", tcid}});
        } else if (smeta->is_object()) {
            auto sm = edit::ObjectEdit<V>::of(*smeta);
            sm.set_if_absent("trace_correlation_id", json::Value(tcid));
            s.set("metadata", std::move(sm).done());
        }
        t.set("session_trace", std::move(s).done());
    }
    out.set("trace", std::move(t).done());
    return std::move(out).done();
}

json::Value include_trace_correlation_id_in_response(const json::Value& response,
                                                     std::optional<std::string_view> trace_correlation_id);

// True when the response carries the expected id at the top level and in
// trace.metadata or trace.session_trace.metadata. Ids are compared trimmed, as
// include_trace_correlation_id_node writes them (the trace payloads keep the id as
// given), so that whatever the helpers wrote for an id is found for it.
template <class V>
bool verify_trace_correlation_id_of(const V& response, std::optional<std::string_view> expected) {
    if (!is_present_id(expected) || !response.is_object()) return false;
    const std::string_view id = text::trim(*expected);
    const auto carries = [&](const V* holder) {
        const auto value = edit::string_of(edit::member(holder, "trace_correlation_id"));
        return value && text::trim(*value) == id;
    };
    if (!carries(&response)) return false;
    const V* trace = edit::object_of(edit::member(response, "trace"));
    if (!trace) return false;
    return carries(edit::member(*trace, "metadata")) || carries(edit::member(edit::member(*trace, "session_trace"), "metadata"));
}

bool verify_trace_correlation_id_in_response(const json::Value& response, std::optional<std::string_view> expected);

}  // namespace orvex::container::trace_helpers
