// Trace record writers: exact texts, key orders, non-finite floats, and round trips of
// generated records through every written form.
#include "core/base/datetime.hpp"
#include "core/base/json.hpp"
#include "core/base/record.hpp"
#include "support/record_reading.hpp"
#include "core/tracing/models.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using orvex::json::Ordered;
using orvex::json::Value;
namespace record = orvex::record;
namespace json = orvex::json;
namespace datetime = orvex::datetime;
namespace m = orvex::tracing::models;

using orvex::test::parse;
using orvex::test::read_ok;

// Lists the member names of `v` in iteration order. For a `Value` that order is sorted by name, so
// comparing against a sorted list also shows that `to_value` drops the order used in the text. `v`
// must be an object, because array elements have no `key()`.
std::vector<std::string> keys(const Value& v) {
    std::vector<std::string> out;
    for (auto it = v.begin(); it != v.end(); ++it) out.push_back(it.key());
    return out;
}

// ---------------------------------------------------------------- exact texts

TEST(TracingWriteText, SmallRecords) {
    // `message_time` is left unset on purpose: an absent optional is still written, as null, so
    // the record keeps a fixed set of members.
    m::TimeRecord t;
    t.event_time = 1.5;
    EXPECT_EQ(record::to_json_text(t), R"({"event_time":1.5,"message_time":null})");
    // Reading `{}` fills the missing fields with defaults. The nested `content` and `time_record`
    // are written out in full rather than as null, and a zero float keeps its fraction as `0.0`.
    EXPECT_EQ(record::to_json_text(read_ok<m::MarkovBlanketMessage>("{}")),
              R"({"content":{"text":null,"json_payload":null},"message_type":"","time_record":{"event_time":0.0,"message_time":null},"metadata":{}})");
    // A JSON payload stays text.
    EXPECT_EQ(record::to_json_text(read_ok<m::MessageContent>(R"({"json_payload":"{\"a\":1}"})")),
              R"({"text":null,"json_payload":"{\"a\":1}"})");
    EXPECT_EQ(record::to_json_text(read_ok<m::LLMMessage>("{}")),
              R"({"role":"","parts":[],"name":null,"tool_call_id":null,"metadata":{}})");
    EXPECT_EQ(record::to_json_text(read_ok<m::LLMUsage>("{}")),
              R"({"input_tokens":null,"output_tokens":null,"total_tokens":null,"reasoning_tokens":null,"reasoning_input_tokens":null,"reasoning_output_tokens":null,"cache_read_tokens":null,"cache_write_tokens":null,"billable_input_tokens":null,"billable_output_tokens":null,"cost_usd":null})");
    // `arguments_json` and `arguments` are independent fields. Giving the text form does not fill
    // the parsed one, which stays null here.
    EXPECT_EQ(record::to_json_text(read_ok<m::ToolCallSpec>(R"({"arguments_json":"{\"x\":1}"})")),
              R"({"name":"","arguments_json":"{\"x\":1}","arguments":null,"call_id":null,"index":null,"parent_call_id":null,"metadata":{}})");
}

// `event_type` picks the variant alternative on reading. On writing, the tag comes first, then the
// shared base fields, then those of the kind itself.
TEST(TracingWriteText, EventsInEveryKind) {
    const auto runtime = read_ok<m::TracingEvent>(R"({"event_type":"runtime"})");
    EXPECT_EQ(record::to_json_text(runtime),
              R"({"event_type":"runtime","system_instance_id":"","time_record":{"event_time":0.0,"message_time":null},"metadata":{},"event_metadata":null,"actions":[]})");
    // The same record as a `Value` loses that order: `event_type` falls to third place, after
    // `actions` and `event_metadata`.
    EXPECT_EQ(keys(record::to_value(runtime)), (std::vector<std::string>{"actions", "event_metadata", "event_type",
                                                                        "metadata", "system_instance_id",
                                                                        "time_record"}));
    // The integer `-2` is read into a float field and so comes back as `-2.0`. The empty object
    // given for `system_state_after` must survive as `{}` and not collapse into null like the
    // absent `system_state_before`.
    const auto env = read_ok<m::TracingEvent>(R"({"event_type":"environment","reward":-2,"system_state_after":{}})");
    EXPECT_EQ(record::to_json_text(env),
              R"({"event_type":"environment","system_instance_id":"","time_record":{"event_time":0.0,"message_time":null},"metadata":{},"event_metadata":null,"reward":-2.0,"terminated":false,"truncated":false,"system_state_before":null,"system_state_after":{}})");
    // An empty `event_metadata` list stays `[]`, which differs from the null of an absent one.
    // Negative token counts are read and written without a range check.
    const auto cais = read_ok<m::TracingEvent>(R"({"event_type":"cais","input_tokens":-3,"event_metadata":[]})");
    EXPECT_EQ(record::to_json_text(cais),
              R"({"event_type":"cais","system_instance_id":"","time_record":{"event_time":0.0,"message_time":null},"metadata":{},"event_metadata":[],"model_name":"","provider":null,"input_tokens":-3,"output_tokens":null,"total_tokens":null,"cost_usd":null,"latency_ms":null,"span_id":null,"trace_id":null,"call_records":null,"system_state_before":null,"system_state_after":null})");
    // The kinds by themselves carry no tag.
    EXPECT_EQ(record::to_json_text(std::get<m::RuntimeEvent>(runtime.event)),
              R"({"system_instance_id":"","time_record":{"event_time":0.0,"message_time":null},"metadata":{},"event_metadata":null,"actions":[]})");
}

// Pins the full text of a record with nothing set. `params` is kept apart only to splice the
// nested object into the middle of `expected`, which is used again for the list text below.
TEST(TracingWriteText, CallRecordOfDefaults) {
    const std::string params =
        R"({"temperature":null,"top_p":null,"max_tokens":null,"stop":null,"top_k":null,"presence_penalty":null,"frequency_penalty":null,"repetition_penalty":null,"seed":null,"n":null,"best_of":null,"response_format":null,"json_mode":null,"tool_config":null,"raw_params":{}})";
    const std::string expected =
        R"({"call_id":"","api_type":"","provider":null,"model_name":"","schema_version":null,"started_at":null,"completed_at":null,"latency_ms":null,"request_params":)" +
        params +
        R"(,"input_messages":[],"input_text":null,"tool_choice":null,"output_messages":[],"outputs":[],"output_text":null,"output_tool_calls":[],"tool_results":[],"usage":null,"finish_reason":null,"choice_index":null,"chunks":null,"request_raw_json":null,"response_raw_json":null,"metadata":{},"provider_request_id":null,"request_server_timing":null,"outcome":null,"error":null,"token_traces":null,"safety":null,"refusal":null,"redactions":null})";
    EXPECT_EQ(record::to_json_text(read_ok<m::LLMCallRecord>("{}")), expected);
    // An array is the positional form of a record. With no elements, each field takes its default,
    // so the text equals that of `{}`.
    EXPECT_EQ(record::to_json_text(read_ok<m::LLMCallRecord>("[]")), expected);
    const Value v = record::to_value(read_ok<m::LLMCallRecord>("{}"));
    // Counts top-level members only, nulls included: a field added to the record changes this
    // number as well as `expected`.
    EXPECT_EQ(v.size(), 32u);
    EXPECT_EQ(v.begin().key(), "api_type");  // sorted
    // The store's list text.
    std::string list;
    // The writer appends to the string it is given and does not reset it. An empty list still
    // yields both brackets.
    m::append_call_records_text(list, {});
    EXPECT_EQ(list, "[]");
    // Without this the next call would append after the `[]` already there, and the comparison
    // below would fail.
    list.clear();
    // Two records show the separator: a bare comma, with none after the last element.
    m::append_call_records_text(list, {read_ok<m::LLMCallRecord>(R"({"call_id":"a"})"), read_ok<m::LLMCallRecord>("{}")});
    EXPECT_EQ(list, "[" + record::to_json_text(read_ok<m::LLMCallRecord>(R"({"call_id":"a"})")) + "," + expected + "]");
}

TEST(TracingWriteText, ValueForms) {
    // Wraps the given members in braces, reads them as a call record and returns its written text,
    // so each check names only the fields it is about.
    auto call = [](const std::string& members) {
        return record::to_json_text(read_ok<m::LLMCallRecord>("{" + members + "}"));
    };
    // Searches for a fragment instead of comparing the whole text. Where a number is checked, the
    // fragment ends with the following comma, so that `1.0` cannot match the start of a longer
    // number.
    auto has = [](const std::string& text, const std::string& part) {
        EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
    };
    // A `usage` given as `{}` is present with all its fields absent, so it is written as an object
    // of nulls. Only a missing `usage` is written as null itself.
    has(call(R"("usage":{})"),
        R"("usage":{"input_tokens":null,"output_tokens":null,"total_tokens":null,"reasoning_tokens":null,"reasoning_input_tokens":null,"reasoning_output_tokens":null,"cache_read_tokens":null,"cache_write_tokens":null,"billable_input_tokens":null,"billable_output_tokens":null,"cost_usd":null})");
    // The integer 1 lands in a float field and is written with a fraction.
    has(call(R"("request_params":{"temperature":1})"), R"("temperature":1.0,)");
    // 5000000000 does not fit in 32 bits, so this fails if `size_bytes` is ever narrowed.
    has(call(R"("input_messages":[{"parts":[{"size_bytes":5000000000}]}])"), R"("size_bytes":5000000000,)");
    // UTC times: the fraction only when needed, in 3, 6 or 9 digits.
    struct TimeCase {
        const char* in;
        const char* out;
    };
    // The table covers offset, separator and precision. `12:00:00+02:00` becomes `10:00:00Z`; a
    // space is accepted in place of `T`; `.5` is padded to `.500`; `.00000125` is 1250
    // nanoseconds, which needs nine digits; and thirteen digits are cut to nine, not rounded.
    for (const auto& c : std::vector<TimeCase>{
             {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z"},
             {"2024-05-01T12:00:00+02:00", "2024-05-01T10:00:00Z"},
             {"2024-05-01 10:00:00.5Z", "2024-05-01T10:00:00.500Z"},
             {"2024-05-01T10:00:00.250Z", "2024-05-01T10:00:00.250Z"},
             {"2024-05-01T10:00:00.002Z", "2024-05-01T10:00:00.002Z"},
             {"2024-05-01T10:00:00.000001Z", "2024-05-01T10:00:00.000001Z"},
             {"2024-05-01T10:00:00.00000125Z", "2024-05-01T10:00:00.000001250Z"},
             {"2024-05-01T10:00:00.000000001Z", "2024-05-01T10:00:00.000000001Z"},
             {"2024-05-01T10:00:00.1234567891234Z", "2024-05-01T10:00:00.123456789Z"},
         }) {
        // Each case runs through two record types, so the optional `started_at` and the plain
        // `received_at` must give the same text.
        has(call(std::string(R"("started_at":")") + c.in + "\""), std::string(R"("started_at":")") + c.out + "\"");
        has(record::to_json_text(read_ok<m::LLMChunk>(std::string(R"({"received_at":")") + c.in + "\"}")),
            std::string(R"("received_at":")") + c.out + "\"");
    }
    // Strings: quote, backslash and controls escaped; "/", DEL and non-ASCII as they are.
    has(call(R"("call_id":"a\nb\"c\\d\te\u0001f\u001f/\u007f é 🙂")"),
        "\"call_id\":\"a\\nb\\\"c\\\\d\\te\\u0001f\\u001f/\x7f é 🙂\"");
    has(call(R"("call_id":"\b\f\r")"), R"("call_id":"\b\f\r")");
    // JSON values inside: their objects' keys sorted.
    has(call(R"("error":{"b":1,"a":[{"d":1,"c":2}]})"), R"("error":{"a":[{"c":2,"d":1}],"b":1})");
    // A null inside the list is an element and keeps its place, unlike a null given for an
    // optional field, which reads as absent.
    has(call(R"("token_traces":[null,1,"x"])"), R"("token_traces":[null,1,"x"])");
}

// JSON has no spelling for NaN or the infinities, so they are written as null. This checks that
// required float fields then accept that null on reading, as stored text would otherwise become
// unreadable.
TEST(TracingWriteText, NonFiniteFloatsAreNullAndReadBack) {
    m::EnvironmentEvent env;
    env.reward = std::numeric_limits<double>::quiet_NaN();
    env.base.time_record.event_time = std::numeric_limits<double>::infinity();
    m::TracingEvent ev{env};
    const std::string text = record::to_json_text(ev);
    EXPECT_NE(text.find(R"("event_time":null)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("reward":null)"), std::string::npos) << text;
    // The `Value` path has to agree with the text path, or the same record would differ depending
    // on how it was written.
    EXPECT_TRUE(record::to_value(ev)["reward"].is_null());
    // The stored text reads back (the non-finite values as NaN).
    auto back = record::read<m::TracingEvent>(parse(text));
    // Must be an `ASSERT`, since the lines below dereference `back`.
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_TRUE(std::isnan(std::get<m::EnvironmentEvent>(back->event).reward));
    // The field started as infinity but returns as NaN: null does not say which non-finite value
    // it replaced, so the round trip keeps the null and not the number.
    EXPECT_TRUE(std::isnan(std::get<m::EnvironmentEvent>(back->event).base.time_record.event_time));
    m::EventReward er;
    er.reward_value = -std::numeric_limits<double>::infinity();
    EXPECT_TRUE(record::read<m::EventReward>(parse(record::to_json_text(er))));
    m::OutcomeReward orw;
    orw.total_reward = std::numeric_limits<double>::quiet_NaN();
    // Reads from the `Value` directly, without going through text, to cover the other input form.
    EXPECT_TRUE(record::read<m::OutcomeReward>(record::to_value(orw)));
    // An optional float (cost_usd) written as null reads as absent.
    m::LMCAISEvent lm;
    // The same null means something else here: an optional field has an absent state, so the
    // reader picks that over NaN.
    lm.cost_usd = std::numeric_limits<double>::quiet_NaN();
    auto lm_back = record::read<m::LMCAISEvent>(parse(record::to_json_text(lm)));
    ASSERT_TRUE(lm_back);
    EXPECT_FALSE(lm_back->cost_usd);
}

// Contrasts the two orders for one record: the text puts `session_id` first, while the `Value`
// starts with `created_at` because its keys are sorted.
TEST(TracingWriteText, TraceKeyOrders) {
    const auto t = read_ok<m::SessionTrace>(R"({"session_id":"s","created_at":"2024-01-01T00:00:00Z"})");
    EXPECT_EQ(record::to_json_text(t),
              R"({"session_id":"s","created_at":"2024-01-01T00:00:00Z","session_time_steps":[],"event_history":[],"markov_blanket_message_history":[],"metadata":{}})");
    EXPECT_EQ(keys(record::to_value(t)), (std::vector<std::string>{"created_at", "event_history",
                                                                  "markov_blanket_message_history", "metadata",
                                                                  "session_id", "session_time_steps"}));
    // `step_metadata` is given as b, a and written as a, b: a record's own fields keep their
    // declared order, but free-form maps inside it are sorted.
    const auto s = read_ok<m::SessionTimeStep>(R"({"timestamp":"2024-01-01T00:00:00Z","step_metadata":{"b":1,"a":2}})");
    EXPECT_EQ(record::to_json_text(s),
              R"({"step_id":"","step_index":0,"timestamp":"2024-01-01T00:00:00Z","turn_number":null,"events":[],"markov_blanket_messages":[],"step_metadata":{"a":2,"b":1},"completed_at":null})");
}

// ---------------------------------------------------------------- generated records

// Random records for round trips: every optional field sometimes present, texts with
// escapes and non-ASCII, integers at their bounds, floats of every size, NaN included.
class Gen {
public:
    // A given seed repeats the same engine output on each run, so a failure can be reproduced. The
    // standard leaves the distributions' algorithms open, so another standard library may build
    // different records from the same seed.
    explicit Gen(unsigned seed) : rng_(seed) {}

    bool coin() { return std::uniform_int_distribution<int>(0, 1)(rng_) == 1; }
    // Gives 0 to n - 1, both included, so `below(3)` is 0, 1 or 2. `n` must be at least 1: with 0
    // the distribution would get the invalid range 0 to -1.
    int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

    // Joins up to three pieces, some of them empty. Each piece is complete UTF-8, so any
    // concatenation is valid too; a piece holding part of a character would break that.
    std::string text() {
        static const std::vector<std::string> pieces = {"", "a", "x y", "\"q\"", "back\\slash", "line\nbreak",
                                                        "tab\t", "\x01\x1f", "é", "🙂", "/", "\x7f", "日本"};
        std::string s;
        for (int i = below(4); i > 0; --i) s += pieces[static_cast<std::size_t>(below(static_cast<int>(pieces.size())))];
        return s;
    }
    // The argument is evaluated before the coin is tossed, so its random draws are spent even when
    // the value is then dropped.
    template <class T>
    std::optional<T> maybe(T v) {
        if (coin()) return v;
        return std::nullopt;
    }
    // Half of the draws are one of the two bounds, where narrowing or sign mistakes show; the rest
    // are small numbers of either sign.
    std::int32_t i32() {
        switch (below(4)) {
            case 0: return std::numeric_limits<std::int32_t>::min();
            case 1: return std::numeric_limits<std::int32_t>::max();
            default: return std::uniform_int_distribution<std::int32_t>(-1000, 1000)(rng_);
        }
    }
    // The ordinary range reaches past 32 bits on both sides, so a field stored too narrowly fails
    // without needing the extreme values.
    std::int64_t i64() {
        switch (below(4)) {
            case 0: return std::numeric_limits<std::int64_t>::min();
            case 1: return std::numeric_limits<std::int64_t>::max();
            default: return std::uniform_int_distribution<std::int64_t>(-5'000'000'000, 5'000'000'000)(rng_);
        }
    }
    // One draw in eight is NaN. The others include the largest finite double and 5e-324, the
    // smallest positive one, to stress number printing and parsing. No case yields an infinity.
    double f64() {
        switch (below(8)) {
            case 0: return 0.0;
            case 1: return -1.5e-7;
            case 2: return 1e16;
            case 3: return 123456789.125;
            case 4: return std::numeric_limits<double>::quiet_NaN();
            case 5: return std::numeric_limits<double>::max();
            case 6: return 5e-324;
            default: return std::uniform_real_distribution<double>(-1e6, 1e6)(rng_);
        }
    }
    datetime::UtcTime time() {
        // Whole seconds run from the Unix epoch to past the signed 32-bit limit.
        const std::int64_t secs = std::uniform_int_distribution<std::int64_t>(0, 4'000'000'000)(rng_);
        // The choices cover the written fraction lengths: none for 0, three digits for
        // 250'000'000, six for 1'000 and nine for 1 and 123'456'789. The bound of `below(5)` must
        // match the length of this list.
        const std::uint32_t nanos = std::vector<std::uint32_t>{0, 250'000'000, 1'000, 1, 123'456'789}[
            static_cast<std::size_t>(below(5))];
        // The result is dereferenced unchecked, so the ranges above must stay within what
        // `from_unix` accepts.
        return *datetime::UtcTime::from_unix(secs, nanos);
    }
    // Depth limits the recursion: beyond depth 2 only cases 0 to 3 can be drawn, which are
    // scalars. Containers therefore occur at depths 0, 1 and 2, and whatever sits at depth 3 is a
    // leaf.
    Value json(int depth = 0) {
        switch (depth > 2 ? below(4) : below(6)) {
            case 0: return nullptr;
            case 1: return coin();
            // The unsigned form turns negative draws into numbers above the signed maximum: the
            // lowest `int64` becomes 9223372036854775808, and setting the low bit makes it
            // 9223372036854775809. This exercises integers that only fit unsigned.
            case 2: return coin() ? Value(i64()) : Value(static_cast<std::uint64_t>(i64()) | 1u);
            case 3: return text();
            case 4: {
                Value a = Value::array();
                for (int i = below(3); i > 0; --i) a.push_back(json(depth + 1));
                return a;
            }
            default: {
                Value o = Value::object();
                // Names can repeat, as `text()` often returns the same short string. A repeated
                // name overwrites the earlier member, so the object may end up smaller than the
                // count drawn.
                for (int i = below(3); i > 0; --i) o[text()] = json(depth + 1);
                return o;
            }
        }
    }
    std::optional<Value> maybe_json() {
        if (!coin()) return std::nullopt;
        Value v = json();
        if (v.is_null()) return std::nullopt;  // a null optional value reads as absent
        return v;
    }
    // Values here may be null, unlike those from `maybe_json`: a null under a map key is a real
    // member and has to survive the round trip.
    m::Map map() {
        m::Map out;
        for (int i = below(3); i > 0; --i) out[text()] = json();
        return out;
    }
    // Replaces NaN with 0.5. Testing for NaN alone is enough because `f64` produces no infinity;
    // adding one there would need a wider check here.
    double finite_f64() {
        double v = f64();
        return std::isnan(v) ? 0.5 : v;
    }

    // Each optional field is drawn independently, so a part may carry text, data and a URI
    // together. The writer is expected to keep whatever combination is set.
    m::LLMContentPart part() {
        m::LLMContentPart p;
        p.type = text();
        p.text = maybe(text());
        p.data = maybe_json();
        p.mime_type = maybe(text());
        p.uri = maybe(text());
        p.base64_data = maybe(text());
        p.size_bytes = maybe(i64());
        p.sha256 = maybe(text());
        p.width = maybe(i32());
        p.height = maybe(i32());
        p.duration_ms = maybe(i32());
        p.sample_rate = maybe(i32());
        p.channels = maybe(i32());
        p.language = maybe(text());
        return p;
    }
    m::LLMMessage message() {
        m::LLMMessage msg;
        msg.role = text();
        for (int i = below(3); i > 0; --i) msg.parts.push_back(part());
        msg.name = maybe(text());
        msg.tool_call_id = maybe(text());
        msg.metadata = map();
        return msg;
    }
    m::LLMChunk chunk() {
        m::LLMChunk c;
        c.sequence_index = i32();
        c.received_at = time();
        c.event_type = maybe(text());
        c.choice_index = maybe(i32());
        c.raw_json = maybe(text());
        c.delta_text = maybe(text());
        c.delta = maybe_json();
        c.metadata = map();
        return c;
    }
    m::LLMCallRecord call() {
        m::LLMCallRecord r;
        r.call_id = text();
        r.api_type = text();
        r.provider = maybe(text());
        r.model_name = text();
        r.schema_version = maybe(text());
        r.started_at = maybe(time());
        r.completed_at = maybe(time());
        r.latency_ms = maybe(i32());
        // A reference, so the assignments below fill the params inside `r`; a copy would leave
        // them at their defaults.
        auto& p = r.request_params;
        p.temperature = maybe(f64());
        p.top_p = maybe(f64());
        p.max_tokens = maybe(i32());
        // When present, the list has exactly two strings, either of which may be empty.
        if (coin()) p.stop = std::vector<std::string>{text(), text()};
        p.top_k = maybe(i32());
        p.presence_penalty = maybe(f64());
        p.frequency_penalty = maybe(f64());
        p.repetition_penalty = maybe(f64());
        p.seed = maybe(i32());
        p.n = maybe(i32());
        p.best_of = maybe(i32());
        p.response_format = maybe_json();
        p.json_mode = maybe(coin());
        p.tool_config = maybe_json();
        p.raw_params = map();
        for (int i = below(3); i > 0; --i) r.input_messages.push_back(message());
        r.input_text = maybe(text());
        r.tool_choice = maybe(text());
        // `below(2)` gives at most one message here and in the next line, which limits how large a
        // record grows, since each message can hold parts and nested JSON.
        for (int i = below(2); i > 0; --i) r.output_messages.push_back(message());
        for (int i = below(2); i > 0; --i) r.outputs.push_back(message());
        r.output_text = maybe(text());
        for (int i = below(3); i > 0; --i) {
            m::ToolCallSpec s;
            s.name = text();
            s.arguments_json = text();
            s.arguments = maybe_json();
            s.call_id = maybe(text());
            s.index = maybe(i32());
            s.parent_call_id = maybe(text());
            s.metadata = map();
            r.output_tool_calls.push_back(s);
        }
        for (int i = below(3); i > 0; --i) {
            m::ToolCallResult t;
            t.call_id = maybe(text());
            t.output_text = maybe(text());
            t.exit_code = maybe(i32());
            t.status = maybe(text());
            t.error_message = maybe(text());
            t.started_at = maybe(time());
            t.completed_at = maybe(time());
            t.duration_ms = maybe(i32());
            t.metadata = map();
            r.tool_results.push_back(t);
        }
        if (coin()) {
            m::LLMUsage u;
            u.input_tokens = maybe(i32());
            u.output_tokens = maybe(i32());
            u.total_tokens = maybe(i32());
            u.reasoning_tokens = maybe(i32());
            u.reasoning_input_tokens = maybe(i32());
            u.reasoning_output_tokens = maybe(i32());
            u.cache_read_tokens = maybe(i32());
            u.cache_write_tokens = maybe(i32());
            u.billable_input_tokens = maybe(i32());
            u.billable_output_tokens = maybe(i32());
            u.cost_usd = maybe(finite_f64());
            r.usage = u;
        }
        r.finish_reason = maybe(text());
        r.choice_index = maybe(i32());
        // Presence and length are drawn separately, so `chunks` may be absent, present but empty,
        // or filled. Absent is written as null and empty as `[]`, and the two must not be
        // confused.
        if (coin()) {
            r.chunks.emplace();
            for (int i = below(4); i > 0; --i) r.chunks->push_back(chunk());
        }
        r.request_raw_json = maybe(text());
        r.response_raw_json = maybe(text());
        r.metadata = map();
        r.provider_request_id = maybe(text());
        r.request_server_timing = maybe_json();
        r.outcome = maybe(text());
        r.error = maybe_json();
        // These elements come from `json()` and not `maybe_json()`, so some are null and must be
        // kept in position.
        if (coin()) r.token_traces = std::vector<Value>{json(), json()};
        r.safety = maybe_json();
        r.refusal = maybe_json();
        if (coin()) r.redactions = std::vector<Value>{json()};
        return r;
    }
    m::BaseEventFields base() {
        m::BaseEventFields b;
        b.system_instance_id = text();
        // May be NaN. The round trip still holds because the value is written as null, read back
        // as NaN and written as null again.
        b.time_record.event_time = f64();
        b.time_record.message_time = maybe(i64());
        b.metadata = map();
        if (coin()) b.event_metadata = std::vector<Value>{json(), json()};
        return b;
    }
    // Draws the three kinds with equal chance. The kind's own type selects the variant alternative
    // when `{e}` is returned, and that in turn decides the written tag.
    m::TracingEvent event() {
        switch (below(3)) {
            case 0: {
                m::LMCAISEvent e;
                e.base = base();
                e.model_name = text();
                e.provider = maybe(text());
                e.input_tokens = maybe(i32());
                e.output_tokens = maybe(i32());
                e.total_tokens = maybe(i32());
                e.cost_usd = maybe(finite_f64());
                e.latency_ms = maybe(i32());
                e.span_id = maybe(text());
                e.trace_id = maybe(text());
                // One call record at most, as a single one already carries messages, tool calls
                // and chunks of its own.
                if (coin()) e.call_records = std::vector<m::LLMCallRecord>{call()};
                e.system_state_before = maybe_json();
                e.system_state_after = maybe_json();
                return {e};
            }
            case 1: {
                m::EnvironmentEvent e;
                e.base = base();
                e.reward = f64();
                e.terminated = coin();
                e.truncated = coin();
                e.system_state_before = maybe_json();
                e.system_state_after = maybe_json();
                return {e};
            }
            default: {
                m::RuntimeEvent e;
                e.base = base();
                for (int i = below(4); i > 0; --i) e.actions.push_back(i32());
                return {e};
            }
        }
    }
    m::MarkovBlanketMessage boundary_message() {
        m::MarkovBlanketMessage msg;
        msg.content.text = maybe(text());
        msg.content.json_payload = maybe(text());
        msg.message_type = text();
        msg.time_record.event_time = f64();
        msg.time_record.message_time = maybe(i64());
        msg.metadata = map();
        return msg;
    }
    // Builds the largest record, with events and messages both inside steps and at the top level.
    // The small loop bounds keep its size in check, as each event may in turn hold a full call
    // record.
    m::SessionTrace trace() {
        m::SessionTrace t;
        t.session_id = text();
        t.created_at = time();
        for (int i = below(3); i > 0; --i) {
            m::SessionTimeStep s;
            s.step_id = text();
            s.step_index = i32();
            s.timestamp = time();
            s.turn_number = maybe(i32());
            for (int j = below(3); j > 0; --j) s.events.push_back(event());
            for (int j = below(2); j > 0; --j) s.markov_blanket_messages.push_back(boundary_message());
            s.step_metadata = map();
            s.completed_at = maybe(time());
            t.session_time_steps.push_back(s);
        }
        for (int i = below(3); i > 0; --i) t.event_history.push_back(event());
        for (int i = below(3); i > 0; --i) t.markov_blanket_message_history.push_back(boundary_message());
        t.metadata = map();
        return t;
    }

private:
    // The single source of randomness for all the methods above. Adding, removing or reordering
    // one draw changes each record generated after it for the same seed.
    std::mt19937 rng_;
};

// Writes `r` as text, as a JSON value and as an ordered value, and reads each back: all
// give the JSON value of `r` again; the direct text is the ordered value's text; an
// array of the record's values (its positional form) reads back too.
template <class R>
void expect_round_trip(const R& r) {
    // The JSON value serves as the reference in place of the record itself: a NaN field never
    // equals itself, whereas its null in JSON does.
    const Value value = record::to_value(r);
    const Ordered ordered = record::to_ordered(r);
    const std::string text = record::to_json_text(r);
    // A failed `ASSERT` leaves only this helper, not the test that called it, so the remaining
    // records are still tried.
    ASSERT_EQ(text, json::dump(ordered));
    // The three forms arrive with different histories: parsed from text, taken directly from
    // `to_value`, and converted from `Ordered`, where the keys lose their declared order.
    for (const Value& form : {parse(text), value, Value(ordered)}) {
        auto back = record::read<R>(form);
        ASSERT_TRUE(back) << back.error().message << "\n" << text;
        EXPECT_EQ(record::to_value(*back), value) << text;
        EXPECT_EQ(record::to_json_text(*back), text);
    }
    if constexpr (record::Record<R>) {
        // Records that are read only from objects have no positional form, so they stop here. The
        // lines below are still compiled for such a type, because the return is not paired with an
        // `else`.
        if constexpr (record::RecordCodec<R>::object_only) return;
        Value array = Value::array();
        // The elements must come from `ordered`, whose order is the declared one. Taken from
        // `value`, they would be sorted by name, and in a call record `api_type` would land in the
        // place of `call_id`.
        for (const auto& [_, v] : ordered.items()) array.push_back(Value(v));
        auto back = record::read<R>(array);
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(record::to_value(*back), value);
    }
}

TEST(TracingRoundTrip, GeneratedRecords) {
    Gen g(20241215);
    for (int i = 0; i < 200; ++i) {
        // Adds the iteration number to failure messages, which is needed to find the record again
        // for this seed.
        SCOPED_TRACE(i);
        expect_round_trip(g.call());
        expect_round_trip(g.event());
        expect_round_trip(g.boundary_message());
        expect_round_trip(g.part());
        expect_round_trip(g.chunk());
        expect_round_trip(g.base());
        // Traces are much larger than the other records, so only every fourth round makes one: 50
        // in all.
        if (i % 4 == 0) expect_round_trip(g.trace());
    }
}

TEST(TracingRoundTrip, EventKindsByThemselves) {
    Gen g(7);
    for (int i = 0; i < 60; ++i) {
        const auto e = g.event();
        // Visiting passes the concrete kind, so the round trip runs on the record type itself,
        // without the tag that wrapping it in `TracingEvent` adds.
        std::visit([](const auto& kind) { expect_round_trip(kind); }, e.event);
    }
}

// ---------------------------------------------------------------- the direct writer

// A record with every rule of the field tables: skipped fields, a flattened part and a
// kept-keys map; the direct text must be what the ordered value gives.
struct Inner {
    std::string a;
    std::optional<std::int32_t> b;
    // The table that the reader and both writers work from. Its order is the order of the written
    // text.
    static constexpr auto record_fields() {
        using namespace orvex::record;
        // With `skip_if_absent` an unset `b` leaves no member at all, in contrast to the null an
        // ordinary optional field gets.
        return fields("Inner", field("a", &Inner::a), field("b", &Inner::b).skip_if_absent());
    }
};
struct Outer {
    std::string name;
    Inner inner;
    std::vector<std::string> tags;
    std::optional<double> hidden;
    // A sorted map, which is why the leftover keys are written in name order whatever the order of
    // insertion.
    std::map<std::string, Value> extra;
    static constexpr auto record_fields() {
        using namespace orvex::record;
        // `flatten` puts the members of `inner` straight into this object at this position, so `a`
        // and `b` stand between `name` and `tags`. `rest` comes last and holds the members that no
        // listed field claims.
        return fields("Outer", field("name", &Outer::name), flatten(&Outer::inner),
                      field("tags", &Outer::tags).skip_if_empty(), field("hidden", &Outer::hidden).never_written(),
                      rest(&Outer::extra));
    }
};

TEST(TracingDirectWriter, SameTextAsTheOrderedValue) {
    Outer o;
    o.name = "n";
    o.inner.a = "x";
    // Set on purpose: if `hidden` were empty, its absence from the text would prove nothing about
    // `never_written`.
    o.hidden = 2.0;
    // `name` and `a` clash with a field of `Outer` and one flattened from `Inner`. Both entries
    // must be dropped so that the object has no duplicate keys; only `k` and `z` remain.
    o.extra = {{"name", "shadowed"}, {"z", Value::array({1, 2})}, {"a", 1}, {"k", Value::object()}};
    // Compares the direct writer with the ordered value. The literal on the next line is needed as
    // well, since two writers sharing a mistake would still agree.
    EXPECT_EQ(record::to_json_text(o), json::dump(record::to_ordered(o)));
    EXPECT_EQ(record::to_json_text(o), R"({"name":"n","a":"x","k":{},"z":[1,2]})");
    // Now both skippable fields have content, so `"b":-1` and `"tags":["t"]` appear at their
    // declared places, ahead of the leftover keys.
    o.inner.b = -1;
    o.tags = {"t"};
    EXPECT_EQ(record::to_json_text(o), json::dump(record::to_ordered(o)));
    EXPECT_EQ(record::to_json_text(o), R"({"name":"n","a":"x","b":-1,"tags":["t"],"k":{},"z":[1,2]})");
    // Plain kinds and lists of records, too.
    std::vector<Inner> list(2);
    // The skip rule applies to each element: two default records give `{"a":""}` twice, with no
    // trace of `b`.
    EXPECT_EQ(record::to_json_text(list), R"([{"a":""},{"a":""}])");
    // An empty optional on its own has no member that could be left out, so it is written as null.
    EXPECT_EQ(record::to_json_text(std::optional<std::int32_t>{}), "null");
}

}  // namespace
