// The records of a traced session: sessions, time steps, the three kinds of tracing
// event, boundary messages, LLM call records with their parts, time records and rewards.
//
// Every record is a plain value with a field table of the record kit (core/base/record.hpp),
// which gives its reader and its writers:
//
//     record::read<SessionTrace>(value)       the record, or the reader's one message
//     record::to_value(trace)                 a JSON value (keys sorted)
//     record::append_json_text(out, trace)    compact JSON text, declaration order,
//                                             written straight into `out`
//
// and the bridge writes them straight into Python dicts. Fields are written in the
// order of their tables; every field is always written, an absent optional one as
// null. A NaN or infinite float is written as null (in JSON text and JSON values), and
// the reader takes such a null back: a non-optional float field given null reads as
// NaN, so whatever a writer wrote reads back.
//
// A `TracingEvent` is tagged: its JSON object carries "event_type" ("cais",
// "environment" or "runtime") beside the fields of its kind, whose base fields
// (`BaseEventFields`) are flattened into the same object. The three kinds, read by
// themselves, take only the object form; every other record also takes the positional
// array form.
#pragma once

#include "core/base/datetime.hpp"
#include "core/base/json.hpp"
#include "core/base/record.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace orvex::tracing::models {

// Free annotations: text keys, JSON values. Its iteration order carries no meaning.
using Map = std::map<std::string, json::Tree>;
using UtcTime = datetime::UtcTime;

// The times of the trace records: RFC 3339 read loosely (one- or two-digit fields, white
// space before the separators and around the offset, the word UTC, an offset without
// its colon).
using TraceTime = record::UtcTimeBy<datetime::Rfc3339Rules::lenient()>;

// The objective of a reward that names none: "reward".
std::string default_objective_key();

// A float field that is not optional: any JSON number, and null, which is how the
// writers write NaN and the infinities, reads as NaN.
struct FloatOrNull {
    template <class J>
    static record::Status read(const J& v, double& out, const record::Context& ctx) {
        if (v.is_null()) {
            out = std::numeric_limits<double>::quiet_NaN();
            return {};
        }
        return record::Codec<double>::read(v, out, ctx);
    }
    template <class J>
    static J write(double v) {
        return record::Codec<double>::template write<J>(v);
    }
    template <class W>
    static bool emit(double v, W& w) {
        w.floating(v);
        return true;
    }
};

// ---------------------------------------------------------------- time, messages, rewards

struct TimeRecord {
    double event_time = 0.0;                  // seconds since the Unix epoch, UTC
    std::optional<std::int64_t> message_time;

    // The current moment, in whole milliseconds; no message_time.
    static TimeRecord now();

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = TimeRecord;
        return fields("TimeRecord", field<FloatOrNull>("event_time", &R::event_time),
                      field("message_time", &R::message_time));
    }
};

struct MessageContent {
    std::optional<std::string> text;
    std::optional<std::string> json_payload;  // JSON kept as text, never parsed

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = MessageContent;
        return fields("MessageContent", field("text", &R::text), field("json_payload", &R::json_payload));
    }
};

struct MarkovBlanketMessage {
    MessageContent content;
    std::string message_type;
    TimeRecord time_record;
    Map metadata;

    // An independent deep copy.
    MarkovBlanketMessage clone() const { return *this; }

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = MarkovBlanketMessage;
        return fields("MarkovBlanketMessage", field("content", &R::content), field("message_type", &R::message_type),
                      field("time_record", &R::time_record), field("metadata", &R::metadata));
    }
};

struct EventReward {
    std::string objective_key = default_objective_key();
    double reward_value = 0.0;
    std::optional<std::string> reward_type;
    std::optional<std::string> key;
    std::optional<json::Tree> annotation;
    std::optional<std::string> source;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = EventReward;
        return fields("EventReward", field("objective_key", &R::objective_key),
                      field<FloatOrNull>("reward_value", &R::reward_value).required(),
                      field("reward_type", &R::reward_type), field("key", &R::key),
                      field("annotation", &R::annotation), field("source", &R::source));
    }
};

struct OutcomeReward {
    std::string objective_key = default_objective_key();
    double total_reward = 0.0;
    std::int32_t achievements_count = 0;
    std::int32_t total_steps = 0;
    Map reward_metadata;
    std::optional<json::Tree> annotation;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = OutcomeReward;
        return fields("OutcomeReward", field("objective_key", &R::objective_key),
                      field<FloatOrNull>("total_reward", &R::total_reward).required(),
                      field("achievements_count", &R::achievements_count), field("total_steps", &R::total_steps),
                      field("reward_metadata", &R::reward_metadata), field("annotation", &R::annotation));
    }
};

// ---------------------------------------------------------------- LLM call records

struct LLMContentPart {
    std::string type;
    std::optional<std::string> text;
    std::optional<json::Tree> data;
    std::optional<std::string> mime_type;
    std::optional<std::string> uri;
    std::optional<std::string> base64_data;  // held as received, not decoded
    std::optional<std::int64_t> size_bytes;
    std::optional<std::string> sha256;
    std::optional<std::int32_t> width;
    std::optional<std::int32_t> height;
    std::optional<std::int32_t> duration_ms;
    std::optional<std::int32_t> sample_rate;
    std::optional<std::int32_t> channels;
    std::optional<std::string> language;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = LLMContentPart;
        return fields("LLMContentPart", field("type", &R::type), field("text", &R::text), field("data", &R::data),
                      field("mime_type", &R::mime_type), field("uri", &R::uri),
                      field("base64_data", &R::base64_data), field("size_bytes", &R::size_bytes),
                      field("sha256", &R::sha256), field("width", &R::width), field("height", &R::height),
                      field("duration_ms", &R::duration_ms), field("sample_rate", &R::sample_rate),
                      field("channels", &R::channels), field("language", &R::language));
    }
};

struct LLMMessage {
    std::string role;
    std::vector<LLMContentPart> parts;
    std::optional<std::string> name;
    std::optional<std::string> tool_call_id;
    Map metadata;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = LLMMessage;
        return fields("LLMMessage", field("role", &R::role), field("parts", &R::parts), field("name", &R::name),
                      field("tool_call_id", &R::tool_call_id), field("metadata", &R::metadata));
    }
};

struct ToolCallSpec {
    std::string name;
    std::string arguments_json;           // the arguments as sent, never parsed here
    std::optional<json::Tree> arguments;  // independent of arguments_json
    std::optional<std::string> call_id;
    std::optional<std::int32_t> index;
    std::optional<std::string> parent_call_id;
    Map metadata;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = ToolCallSpec;
        return fields("ToolCallSpec", field("name", &R::name), field("arguments_json", &R::arguments_json),
                      field("arguments", &R::arguments), field("call_id", &R::call_id), field("index", &R::index),
                      field("parent_call_id", &R::parent_call_id), field("metadata", &R::metadata));
    }
};

struct ToolCallResult {
    std::optional<std::string> call_id;
    std::optional<std::string> output_text;
    std::optional<std::int32_t> exit_code;
    std::optional<std::string> status;
    std::optional<std::string> error_message;
    std::optional<UtcTime> started_at;
    std::optional<UtcTime> completed_at;
    std::optional<std::int32_t> duration_ms;  // as given, not computed
    Map metadata;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = ToolCallResult;
        return fields("ToolCallResult", field("call_id", &R::call_id), field("output_text", &R::output_text),
                      field("exit_code", &R::exit_code), field("status", &R::status),
                      field("error_message", &R::error_message), field<TraceTime>("started_at", &R::started_at),
                      field<TraceTime>("completed_at", &R::completed_at), field("duration_ms", &R::duration_ms),
                      field("metadata", &R::metadata));
    }
};

struct LLMUsage {
    std::optional<std::int32_t> input_tokens;
    std::optional<std::int32_t> output_tokens;
    std::optional<std::int32_t> total_tokens;  // as given, never a sum
    std::optional<std::int32_t> reasoning_tokens;
    std::optional<std::int32_t> reasoning_input_tokens;
    std::optional<std::int32_t> reasoning_output_tokens;
    std::optional<std::int32_t> cache_read_tokens;
    std::optional<std::int32_t> cache_write_tokens;
    std::optional<std::int32_t> billable_input_tokens;
    std::optional<std::int32_t> billable_output_tokens;
    std::optional<double> cost_usd;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = LLMUsage;
        return fields("LLMUsage", field("input_tokens", &R::input_tokens), field("output_tokens", &R::output_tokens),
                      field("total_tokens", &R::total_tokens), field("reasoning_tokens", &R::reasoning_tokens),
                      field("reasoning_input_tokens", &R::reasoning_input_tokens),
                      field("reasoning_output_tokens", &R::reasoning_output_tokens),
                      field("cache_read_tokens", &R::cache_read_tokens),
                      field("cache_write_tokens", &R::cache_write_tokens),
                      field("billable_input_tokens", &R::billable_input_tokens),
                      field("billable_output_tokens", &R::billable_output_tokens), field("cost_usd", &R::cost_usd));
    }
};

struct LLMChunk {
    std::int32_t sequence_index = 0;
    UtcTime received_at;  // absent on reading: the time of the read
    std::optional<std::string> event_type;
    std::optional<std::int32_t> choice_index;
    std::optional<std::string> raw_json;  // held as text, never parsed
    std::optional<std::string> delta_text;
    std::optional<json::Tree> delta;
    Map metadata;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = LLMChunk;
        return fields("LLMChunk", field("sequence_index", &R::sequence_index),
                      field<TraceTime>("received_at", &R::received_at).default_with(+[] { return UtcTime::now(); }),
                      field("event_type", &R::event_type), field("choice_index", &R::choice_index),
                      field("raw_json", &R::raw_json), field("delta_text", &R::delta_text),
                      field("delta", &R::delta), field("metadata", &R::metadata));
    }
};

struct LLMRequestParams {
    std::optional<double> temperature;
    std::optional<double> top_p;
    std::optional<std::int32_t> max_tokens;
    std::optional<std::vector<std::string>> stop;
    std::optional<std::int32_t> top_k;
    std::optional<double> presence_penalty;
    std::optional<double> frequency_penalty;
    std::optional<double> repetition_penalty;
    std::optional<std::int32_t> seed;
    std::optional<std::int32_t> n;
    std::optional<std::int32_t> best_of;
    std::optional<json::Tree> response_format;
    std::optional<bool> json_mode;
    std::optional<json::Tree> tool_config;
    Map raw_params;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = LLMRequestParams;
        return fields("LLMRequestParams", field("temperature", &R::temperature), field("top_p", &R::top_p),
                      field("max_tokens", &R::max_tokens), field("stop", &R::stop), field("top_k", &R::top_k),
                      field("presence_penalty", &R::presence_penalty),
                      field("frequency_penalty", &R::frequency_penalty),
                      field("repetition_penalty", &R::repetition_penalty), field("seed", &R::seed),
                      field("n", &R::n), field("best_of", &R::best_of), field("response_format", &R::response_format),
                      field("json_mode", &R::json_mode), field("tool_config", &R::tool_config),
                      field("raw_params", &R::raw_params));
    }
};

struct LLMCallRecord {
    std::string call_id;
    std::string api_type;
    std::optional<std::string> provider;
    std::string model_name;
    std::optional<std::string> schema_version;
    std::optional<UtcTime> started_at;
    std::optional<UtcTime> completed_at;
    std::optional<std::int32_t> latency_ms;
    LLMRequestParams request_params;
    std::vector<LLMMessage> input_messages;
    std::optional<std::string> input_text;
    std::optional<std::string> tool_choice;
    std::vector<LLMMessage> output_messages;
    std::vector<LLMMessage> outputs;
    std::optional<std::string> output_text;
    std::vector<ToolCallSpec> output_tool_calls;
    std::vector<ToolCallResult> tool_results;
    std::optional<LLMUsage> usage;
    std::optional<std::string> finish_reason;
    std::optional<std::int32_t> choice_index;
    std::optional<std::vector<LLMChunk>> chunks;
    std::optional<std::string> request_raw_json;
    std::optional<std::string> response_raw_json;
    Map metadata;
    std::optional<std::string> provider_request_id;
    std::optional<json::Tree> request_server_timing;
    std::optional<std::string> outcome;
    std::optional<json::Tree> error;
    std::optional<std::vector<json::Value>> token_traces;
    std::optional<json::Tree> safety;
    std::optional<json::Tree> refusal;
    std::optional<std::vector<json::Value>> redactions;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = LLMCallRecord;
        return fields("LLMCallRecord", field("call_id", &R::call_id), field("api_type", &R::api_type),
                      field("provider", &R::provider), field("model_name", &R::model_name),
                      field("schema_version", &R::schema_version), field<TraceTime>("started_at", &R::started_at),
                      field<TraceTime>("completed_at", &R::completed_at), field("latency_ms", &R::latency_ms),
                      field("request_params", &R::request_params), field("input_messages", &R::input_messages),
                      field("input_text", &R::input_text), field("tool_choice", &R::tool_choice),
                      field("output_messages", &R::output_messages), field("outputs", &R::outputs),
                      field("output_text", &R::output_text), field("output_tool_calls", &R::output_tool_calls),
                      field("tool_results", &R::tool_results), field("usage", &R::usage),
                      field("finish_reason", &R::finish_reason), field("choice_index", &R::choice_index),
                      field("chunks", &R::chunks), field("request_raw_json", &R::request_raw_json),
                      field("response_raw_json", &R::response_raw_json), field("metadata", &R::metadata),
                      field("provider_request_id", &R::provider_request_id),
                      field("request_server_timing", &R::request_server_timing), field("outcome", &R::outcome),
                      field("error", &R::error), field("token_traces", &R::token_traces),
                      field("safety", &R::safety), field("refusal", &R::refusal),
                      field("redactions", &R::redactions));
    }
};

// The call records of one event as one compact JSON array text ("[]" when empty),
// written straight into `out`.
void append_call_records_text(std::string& out, const std::vector<LLMCallRecord>& records);

// ---------------------------------------------------------------- tracing events

struct BaseEventFields {
    std::string system_instance_id;
    TimeRecord time_record;
    Map metadata;
    std::optional<std::vector<json::Value>> event_metadata;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = BaseEventFields;
        return fields("BaseEventFields", field("system_instance_id", &R::system_instance_id),
                      field("time_record", &R::time_record), field("metadata", &R::metadata),
                      field("event_metadata", &R::event_metadata));
    }
};

struct LMCAISEvent {
    BaseEventFields base;
    std::string model_name;
    std::optional<std::string> provider;
    std::optional<std::int32_t> input_tokens;
    std::optional<std::int32_t> output_tokens;
    std::optional<std::int32_t> total_tokens;  // as given, never a sum
    std::optional<double> cost_usd;
    std::optional<std::int32_t> latency_ms;
    std::optional<std::string> span_id;
    std::optional<std::string> trace_id;
    std::optional<std::vector<LLMCallRecord>> call_records;
    std::optional<json::Tree> system_state_before;
    std::optional<json::Tree> system_state_after;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = LMCAISEvent;
        return fields("LMCAISEvent", flatten(&R::base), field("model_name", &R::model_name),
                      field("provider", &R::provider), field("input_tokens", &R::input_tokens),
                      field("output_tokens", &R::output_tokens), field("total_tokens", &R::total_tokens),
                      field("cost_usd", &R::cost_usd), field("latency_ms", &R::latency_ms),
                      field("span_id", &R::span_id), field("trace_id", &R::trace_id),
                      field("call_records", &R::call_records), field("system_state_before", &R::system_state_before),
                      field("system_state_after", &R::system_state_after));
    }
};

struct EnvironmentEvent {
    BaseEventFields base;
    double reward = 0.0;
    bool terminated = false;
    bool truncated = false;
    std::optional<json::Tree> system_state_before;
    std::optional<json::Tree> system_state_after;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = EnvironmentEvent;
        return fields("EnvironmentEvent", flatten(&R::base), field<FloatOrNull>("reward", &R::reward),
                      field("terminated", &R::terminated), field("truncated", &R::truncated),
                      field("system_state_before", &R::system_state_before),
                      field("system_state_after", &R::system_state_after));
    }
};

struct RuntimeEvent {
    BaseEventFields base;
    std::vector<std::int32_t> actions;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = RuntimeEvent;
        return fields("RuntimeEvent", flatten(&R::base), field("actions", &R::actions));
    }
};

// The kind of a tracing event, as its "event_type" tag names it.
enum class EventKind : std::uint8_t { Cais, Environment, Runtime };

constexpr auto record_enum(EventKind) {
    return record::enum_words<EventKind>(
        {{EventKind::Cais, "cais"}, {EventKind::Environment, "environment"}, {EventKind::Runtime, "runtime"}});
}

// One recorded event: exactly one of the three kinds.
struct TracingEvent {
    std::variant<LMCAISEvent, EnvironmentEvent, RuntimeEvent> event;

    EventKind kind() const { return static_cast<EventKind>(event.index()); }
    const BaseEventFields& base() const;
    BaseEventFields& base();

    // An independent deep copy.
    TracingEvent clone() const { return *this; }
};

// ---------------------------------------------------------------- steps and sessions

struct SessionTimeStep {
    std::string step_id;
    std::int32_t step_index = 0;
    UtcTime timestamp;  // absent on reading: the time of the read
    std::optional<std::int32_t> turn_number;
    std::vector<TracingEvent> events;
    std::vector<MarkovBlanketMessage> markov_blanket_messages;
    Map step_metadata;
    std::optional<UtcTime> completed_at;

    // A new open step started now.
    static SessionTimeStep create(std::string step_id, std::int32_t step_index);
    // Marks the step ended now (a later call replaces the time).
    void complete();

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = SessionTimeStep;
        return fields("SessionTimeStep", field("step_id", &R::step_id), field("step_index", &R::step_index),
                      field<TraceTime>("timestamp", &R::timestamp).default_with(+[] { return UtcTime::now(); }),
                      field("turn_number", &R::turn_number), field("events", &R::events),
                      field("markov_blanket_messages", &R::markov_blanket_messages),
                      field("step_metadata", &R::step_metadata), field<TraceTime>("completed_at", &R::completed_at));
    }
};

struct SessionTrace {
    std::string session_id;
    UtcTime created_at;  // absent on reading: the time of the read
    std::vector<SessionTimeStep> session_time_steps;
    std::vector<TracingEvent> event_history;
    std::vector<MarkovBlanketMessage> markov_blanket_message_history;
    Map metadata;

    // A new trace created now.
    static SessionTrace create(std::string session_id);

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = SessionTrace;
        return fields("SessionTrace", field("session_id", &R::session_id),
                      field<TraceTime>("created_at", &R::created_at).default_with(+[] { return UtcTime::now(); }),
                      field("session_time_steps", &R::session_time_steps),
                      field("event_history", &R::event_history),
                      field("markov_blanket_message_history", &R::markov_blanket_message_history),
                      field("metadata", &R::metadata));
    }
};

// The default request parameters: every optional field absent, raw_params empty.
inline LLMRequestParams default_request_params() { return {}; }

}  // namespace orvex::tracing::models

namespace orvex::record {

// The tagged event: an object with "event_type" and the fields of its kind (base
// fields flattened in). The tag is found first, wherever it stands; the kind is then
// read from the other members as a buffered whole (a too long positional array inside
// it is reported as "{n} elements in sequence"). Events have no positional form: an
// array is read for its tag and then refused as a sequence.
template <>
struct Codec<tracing::models::TracingEvent> {
    using Event = tracing::models::TracingEvent;
    using Kind = tracing::models::EventKind;

    template <class J>
    static Status read(const J& v, Event& out, const Context& ctx) {
        if (ctx.depth >= kMaxDepth) return std::unexpected(recursion_limit_exceeded());
        if (v.is_object()) {
            const J* tag = nullptr;
            std::vector<detail::Entry<J>> entries;
            entries.reserve(v.size());
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (it.key() == "event_type") tag = &it.value();
                else entries.push_back({it.key(), &it.value()});
            }
            if (!tag) return std::unexpected(missing_field("event_type"));
            auto kind = read_variant_identifier<Kind>(*tag, ctx);
            if (!kind) return std::unexpected(std::move(kind.error()));
            Context inner = ctx.nested();
            inner.flattened = true;
            switch (*kind) {
                case Kind::Cais: return read_kind<tracing::models::LMCAISEvent>(entries, out, inner);
                case Kind::Environment: return read_kind<tracing::models::EnvironmentEvent>(entries, out, inner);
                case Kind::Runtime: return read_kind<tracing::models::RuntimeEvent>(entries, out, inner);
            }
        }
        if (v.is_array()) {
            if (v.empty()) return std::unexpected(missing_field("event_type"));
            auto kind = read_variant_identifier<Kind>(v[0], ctx);
            if (!kind) return std::unexpected(std::move(kind.error()));
            return std::unexpected(invalid_type("sequence", detail::struct_text(kind_record_name(*kind))));
        }
        return std::unexpected(type_error(v, "internally tagged enum TracingEvent", ctx));
    }

    template <class J>
    static J write(const Event& e) {
        J obj = J::object();
        obj["event_type"] = std::string(enum_word(e.kind()));
        std::visit([&](const auto& r) { RecordCodec<std::remove_cvref_t<decltype(r)>>::write_into(r, obj); }, e.event);
        return obj;
    }

    template <class W>
    static bool emit(const Event& e, W& w) {
        // Never destroyed: a call on another thread may be writing one while the process exits.
        static const std::string* const tags = new std::string[3]{"cais", "environment", "runtime"};
        auto o = w.object(json::KeyOrder::as_given);
        o.member("event_type", DirectNode<W>{&tags[e.event.index()], &detail::emit<W, std::string>});
        std::visit([&](const auto& r) { RecordCodec<std::remove_cvref_t<decltype(r)>>::template add_members<W>(r, o); },
                   e.event);
        return o.close();
    }

private:
    static std::string_view kind_record_name(Kind k) {
        switch (k) {
            case Kind::Cais: return "LMCAISEvent";
            case Kind::Environment: return "EnvironmentEvent";
            case Kind::Runtime: return "RuntimeEvent";
        }
        return "";
    }

    template <class R, class J>
    static Status read_kind(std::vector<detail::Entry<J>>& entries, Event& out, const Context& ctx) {
        // Read in place: a failed read's record is never used.
        return RecordCodec<R>::read_entries(entries, out.event.template emplace<R>(), ctx);
    }
};

}  // namespace orvex::record
