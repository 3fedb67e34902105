// Trace record readers: forms, defaults, kinds and the exact reading texts.
#include "core/base/datetime.hpp"
#include "core/base/json.hpp"
#include "core/base/record.hpp"
#include "support/record_reading.hpp"
#include "core/tracing/models.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using orvex::json::Value;
namespace record = orvex::record;
namespace json = orvex::json;
namespace datetime = orvex::datetime;
namespace m = orvex::tracing::models;

using orvex::test::check_reads;
using orvex::test::parse;
using orvex::test::read_error;
using orvex::test::read_ok;

// The parse result is dereferenced unchecked, so the text must be a valid time with an offset. It
// is meant for constants written in the tests.
datetime::UtcTime at(const std::string& text) { return *datetime::parse_rfc3339(text); }

// ---------------------------------------------------------------- session side

TEST(TracingReadTimeRecord, FormsAndKinds) {
    // A record is read from an object by name or from an array by position. Both fields may be
    // left out: event_time is then 0.0 and message_time is unset.
    EXPECT_EQ(read_ok<m::TimeRecord>("{}").event_time, 0.0);
    EXPECT_FALSE(read_ok<m::TimeRecord>("{}").message_time);
    EXPECT_EQ(read_ok<m::TimeRecord>("[]").event_time, 0.0);
    // Names are matched by exact case, so "Event_Time" counts as an unknown member. Unknown
    // members are ignored and event_time keeps its default.
    EXPECT_EQ(read_ok<m::TimeRecord>(R"({"Event_Time":3,"x":[1]})").event_time, 0.0);
    EXPECT_EQ(read_ok<m::TimeRecord>("[1.5]").event_time, 1.5);
    // A whole number is accepted for a floating-point field and widened. The reverse does not
    // hold: the error table refuses 1.0 for an integer field.
    EXPECT_EQ(read_ok<m::TimeRecord>(R"({"event_time":7})").event_time, 7.0);
    EXPECT_EQ(read_ok<m::TimeRecord>(R"({"event_time":1700000000})").event_time, 1700000000.0);
    EXPECT_EQ(*read_ok<m::TimeRecord>(R"({"message_time":-5})").message_time, -5);
    // What the writers give for a NaN or infinite time reads back (as NaN).
    EXPECT_TRUE(std::isnan(read_ok<m::TimeRecord>(R"({"event_time":null})").event_time));
    // Null stands for NaN by position as well as by name.
    EXPECT_TRUE(std::isnan(read_ok<m::TimeRecord>("[null]").event_time));
    // Each row gives a reader, its input and the exact error text. A number of the wrong form is
    // an "invalid type", even 1.0 for an integer; an integer that does not fit is an "invalid
    // value", as with 9223372036854775808, one above the 64-bit maximum.
    check_reads({
        {read_error<m::TimeRecord>, "[1,2,3]", "invalid length 3, expected fewer elements in array"},
        {read_error<m::TimeRecord>, R"({"message_time":1.5})", "invalid type: floating point `1.5`, expected i64"},
        {read_error<m::TimeRecord>, R"({"message_time":1.0})", "invalid type: floating point `1.0`, expected i64"},
        {read_error<m::TimeRecord>, R"({"message_time":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {read_error<m::TimeRecord>, R"({"event_time":true})", "invalid type: boolean `true`, expected f64"},
        {read_error<m::TimeRecord>, R"({"event_time":"1"})", R"(invalid type: string "1", expected f64)"},
        {read_error<m::TimeRecord>, "5", "invalid type: integer `5`, expected struct TimeRecord"},
        {read_error<m::TimeRecord>, R"("x")", R"(invalid type: string "x", expected struct TimeRecord)"},
        {read_error<m::TimeRecord>, "null", "invalid type: null, expected struct TimeRecord"},
    });
}

TEST(TracingReadMessages, MessageAndContent) {
    // No member is required here: the nested content and time record are built from their own
    // defaults.
    const auto msg = read_ok<m::MarkovBlanketMessage>("{}");
    EXPECT_FALSE(msg.content.text);
    EXPECT_FALSE(msg.content.json_payload);
    EXPECT_EQ(msg.message_type, "");
    EXPECT_EQ(msg.time_record.event_time, 0.0);
    EXPECT_TRUE(msg.metadata.empty());
    // The payload is a string that holds JSON. It is kept as text, space included, and not parsed.
    const auto c = read_ok<m::MessageContent>(R"({"json_payload":"{\"a\": 1}"})");
    EXPECT_EQ(*c.json_payload, "{\"a\": 1}");
    EXPECT_EQ(*read_ok<m::MessageContent>(R"(["t"])").text, "t");
    // Arrays nest: the four positions are content, message_type, time_record and metadata, and the
    // first and third are themselves read by position. [2.5] therefore sets event_time to 2.5.
    const auto positional = read_ok<m::MarkovBlanketMessage>(R"([["t",null],"user",[2.5],{"k":null}])");
    EXPECT_EQ(*positional.content.text, "t");
    EXPECT_EQ(positional.message_type, "user");
    EXPECT_EQ(positional.time_record.event_time, 2.5);
    EXPECT_TRUE(positional.metadata.at("k").is_null());  // a null entry stays
    // Leaving a member out and giving it as null differ here: {} takes the default content, while
    // a null content is refused. In the first row "x" stands where the content record belongs, so
    // a string is the wrong kind.
    check_reads({
        {read_error<m::MarkovBlanketMessage>, R"(["x"])", R"(invalid type: string "x", expected struct MessageContent)"},
        {read_error<m::MarkovBlanketMessage>, R"({"content":null})", "invalid type: null, expected struct MessageContent"},
        {read_error<m::MarkovBlanketMessage>, R"({"metadata":null})", "invalid type: null, expected a map"},
        {read_error<m::MarkovBlanketMessage>, R"({"metadata":[]})", "invalid type: sequence, expected a map"},
        {read_error<m::MarkovBlanketMessage>, R"({"time_record":null})", "invalid type: null, expected struct TimeRecord"},
        {read_error<m::MarkovBlanketMessage>, R"({"message_type":null})", "invalid type: null, expected a string"},
        {read_error<m::MarkovBlanketMessage>, "5", "invalid type: integer `5`, expected struct MarkovBlanketMessage"},
        {read_error<m::MessageContent>, "[null,null,null]", "invalid length 3, expected fewer elements in array"},
        {read_error<m::MessageContent>, R"({"text":1})", "invalid type: integer `1`, expected a string"},
    });
}

TEST(TracingReadRewards, EventAndOutcome) {
    // The value is the required member; the key falls back to "reward" and the other four stay
    // unset.
    const auto r = read_ok<m::EventReward>(R"({"reward_value":2})");
    EXPECT_EQ(r.objective_key, "reward");
    EXPECT_EQ(r.reward_value, 2.0);
    EXPECT_FALSE(r.reward_type || r.key || r.annotation || r.source);
    // By position the key comes first and the value second. The four missing positions after them
    // are optional and are filled in.
    const auto q = read_ok<m::EventReward>(R"(["q",2])");
    EXPECT_EQ(q.objective_key, "q");
    EXPECT_EQ(q.reward_value, 2.0);
    // A null annotation is the same as none, whereas a list or an object is kept as JSON in the
    // form given.
    EXPECT_FALSE(read_ok<m::EventReward>(R"({"reward_value":1,"annotation":null})").annotation);
    EXPECT_EQ(*read_ok<m::EventReward>(R"({"reward_value":1,"annotation":[1,{}]})").annotation, parse("[1,{}]"));
    // Null counts as present for a required float and gives NaN, so it must not end in the
    // "missing field" error.
    EXPECT_TRUE(std::isnan(read_ok<m::EventReward>(R"({"reward_value":null})").reward_value));

    // The same default key applies here, with total_reward as the required member, zero for both
    // counters and an empty map for the metadata.
    const auto o = read_ok<m::OutcomeReward>(R"({"total_reward":0.5})");
    EXPECT_EQ(o.objective_key, "reward");
    EXPECT_EQ(o.total_reward, 0.5);
    EXPECT_EQ(o.achievements_count, 0);
    EXPECT_EQ(o.total_steps, 0);
    EXPECT_TRUE(o.reward_metadata.empty());
    EXPECT_FALSE(o.annotation);
    const auto t = read_ok<m::OutcomeReward>(R"(["t",3.5])");
    EXPECT_EQ(t.objective_key, "t");
    EXPECT_EQ(t.total_reward, 3.5);
    // The length in the array errors is the position of the missing required field, not the size
    // of the input. With "[]" the key at position 0 takes its default and reading stops at
    // position 1, so "[]" and ["q"] give the same text. 3000000000 is above the 32-bit maximum of
    // 2147483647.
    check_reads({
        {read_error<m::EventReward>, "{}", "missing field `reward_value`"},
        {read_error<m::EventReward>, R"({"Reward_Value":1})", "missing field `reward_value`"},
        {read_error<m::EventReward>, "[]", "invalid length 1, expected struct EventReward with 6 elements"},
        {read_error<m::EventReward>, R"(["q"])", "invalid length 1, expected struct EventReward with 6 elements"},
        {read_error<m::EventReward>, R"(["q",1,null,null,null,null,null])",
         "invalid length 7, expected fewer elements in array"},
        {read_error<m::EventReward>, R"({"objective_key":null,"reward_value":1})",
         "invalid type: null, expected a string"},
        {read_error<m::EventReward>, R"({"reward_value":"1"})", R"(invalid type: string "1", expected f64)"},
        {read_error<m::EventReward>, "true", "invalid type: boolean `true`, expected struct EventReward"},
        {read_error<m::OutcomeReward>, "{}", "missing field `total_reward`"},
        {read_error<m::OutcomeReward>, "[]", "invalid length 1, expected struct OutcomeReward with 6 elements"},
        {read_error<m::OutcomeReward>, R"({"total_reward":1,"total_steps":2.0})",
         "invalid type: floating point `2.0`, expected i32"},
        // Members are read in key order: achievements_count sorts first.
        {read_error<m::OutcomeReward>, R"({"total_reward":1,"total_steps":1.5,"achievements_count":true})",
         "invalid type: boolean `true`, expected i32"},
        {read_error<m::OutcomeReward>, R"({"total_reward":1,"achievements_count":3000000000})",
         "invalid value: integer `3000000000`, expected i32"},
        {read_error<m::OutcomeReward>, R"({"total_reward":1,"achievements_count":null})",
         "invalid type: null, expected i32"},
        {read_error<m::OutcomeReward>, R"({"total_reward":1,"achievements_count":2.5})",
         "invalid type: floating point `2.5`, expected i32"},
    });
}

TEST(TracingReadSessions, TraceAndStep) {
    // Taken before the read, so that a created_at filled in from the clock can be bounded from
    // below here and from above by a second now().
    const auto before = datetime::UtcTime::now();
    const auto t = read_ok<m::SessionTrace>("{}");
    EXPECT_EQ(t.session_id, "");
    EXPECT_GE(t.created_at, before);
    EXPECT_LE(t.created_at, datetime::UtcTime::now());
    EXPECT_TRUE(t.session_time_steps.empty() && t.event_history.empty() && t.markov_blanket_message_history.empty());
    // The offset is applied and the instant kept in UTC: 10:00 at +02:00 is 08:00Z.
    EXPECT_EQ(read_ok<m::SessionTrace>(R"({"created_at":"2024-05-01T10:00:00+02:00"})").created_at,
              at("2024-05-01T08:00:00Z"));
    // One instant in three spellings.
    for (const char* text : {"2024-01-02T03:04:05+01:00", "2024-01-02 03:04:05+01:00", "2024-01-02t02:04:05 UTC"})
        EXPECT_EQ(read_ok<m::SessionTrace>(std::string(R"({"created_at":")") + text + "\"}").created_at,
                  at("2024-01-02T02:04:05Z"))
            << text;
    // One element sets the id; the later positions, created_at among them, take their defaults.
    EXPECT_EQ(read_ok<m::SessionTrace>(R"(["only-id"])").session_id, "only-id");

    // These two are optional, so null means unset. For step_index, which has a default but is not
    // optional, the table below refuses null.
    const auto s = read_ok<m::SessionTimeStep>(R"({"completed_at":null,"turn_number":null})");
    EXPECT_FALSE(s.completed_at || s.turn_number);
    // The lowest 32-bit value is still in range; 2147483648 on the other side is refused below.
    EXPECT_EQ(read_ok<m::SessionTimeStep>(R"({"step_index":-2147483648})").step_index, -2147483648);
    const auto empty = read_ok<m::SessionTimeStep>("[]");
    EXPECT_EQ(empty.step_id, "");
    EXPECT_EQ(empty.step_index, 0);
    // A step's timestamp also defaults to the clock of the read, in the array form too.
    EXPECT_GE(empty.timestamp, before);

    // The time texts fail in different ways: no offset is a premature end, a letter after Z is
    // trailing input, month 13 is out of range and X between date and time is an invalid
    // character. An error inside a nested list is passed on as it is, without the path: an event
    // without a tag in event_history gives just the missing field.
    check_reads({
        {read_error<m::SessionTrace>, R"({"created_at":null})",
         "invalid type: null, expected an RFC 3339 formatted date and time string"},
        {read_error<m::SessionTrace>, R"({"created_at":5})",
         "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
        {read_error<m::SessionTrace>, R"({"metadata":null})", "invalid type: null, expected a map"},
        {read_error<m::SessionTrace>, R"({"session_id":5})", "invalid type: integer `5`, expected a string"},
        {read_error<m::SessionTrace>, R"({"created_at":"2024-01-02T03:04:05"})", "premature end of input"},
        {read_error<m::SessionTrace>, R"({"created_at":"2024-01-02T03:04:05Zx"})", "trailing input"},
        {read_error<m::SessionTrace>, R"({"created_at":"2024-13-02T03:04:05Z"})", "input is out of range"},
        {read_error<m::SessionTrace>, R"({"created_at":"2024-01-02X03:04:05Z"})", "input contains invalid characters"},
        {read_error<m::SessionTrace>, R"(["s","2024-01-01T00:00:00Z",[],[],[],{},1])",
         "invalid length 7, expected fewer elements in array"},
        {read_error<m::SessionTrace>, R"({"event_history":[{}]})", "missing field `event_type`"},
        {read_error<m::SessionTrace>, R"({"session_time_steps":[{},{"step_index":"1"}]})",
         R"(invalid type: string "1", expected i32)"},
        {read_error<m::SessionTrace>, R"({"markov_blanket_message_history":null})",
         "invalid type: null, expected a sequence"},
        {read_error<m::SessionTrace>, "1.5", "invalid type: floating point `1.5`, expected struct SessionTrace"},
        {read_error<m::SessionTimeStep>, R"({"step_index":null})", "invalid type: null, expected i32"},
        {read_error<m::SessionTimeStep>, R"({"step_index":1.0})", "invalid type: floating point `1.0`, expected i32"},
        {read_error<m::SessionTimeStep>, R"({"step_index":2147483648})",
         "invalid value: integer `2147483648`, expected i32"},
        {read_error<m::SessionTimeStep>, R"({"timestamp":null})",
         "invalid type: null, expected an RFC 3339 formatted date and time string"},
        {read_error<m::SessionTimeStep>, R"(["",0,"2024-01-01T00:00:00Z",null,[],[],{},null,1])",
         "invalid length 9, expected fewer elements in array"},
        {read_error<m::SessionTimeStep>, "null", "invalid type: null, expected struct SessionTimeStep"},
    });
}

// Were the default time computed once and kept, a process that runs for long would stamp new
// records with an old time.
TEST(TracingReadSessions, ClockDefaultsAreTakenPerRead) {
    const auto first = read_ok<m::SessionTrace>("{}").created_at;
    const auto second = read_ok<m::SessionTrace>("{}").created_at;
    // Less or equal, because two reads in a row may fall on the same tick of the clock.
    EXPECT_LE(first, second);
    // Once read, a time no longer moves.
    const auto t = read_ok<m::SessionTrace>("{}");
    // The time is written to text and read back. Equality here means the written form loses no
    // part of it, and that the member given in the text wins over the clock.
    const auto again = read_ok<m::SessionTrace>(record::to_json_text(t));
    EXPECT_EQ(again.created_at, t.created_at);
}

// ---------------------------------------------------------------- events

std::string event_error(const std::string& text) { return read_error<m::TracingEvent>(text); }

TEST(TracingReadEvents, TagErrors) {
    // In the array form the first element is the tag, so "[]" lacks it and [5] has one of the
    // wrong kind. With a known tag, reading gets as far as the chosen kind, and that takes objects
    // only: ["cais",{}] is refused by LMCAISEvent, not by the tag. Tags are matched by exact case,
    // and numbers are not taken as an index into the kinds.
    check_reads({
        {event_error, "{}", "missing field `event_type`"},
        {event_error, "[]", "missing field `event_type`"},
        {event_error, R"({"event_type":"Cais"})", "unknown variant `Cais`, expected one of `cais`, `environment`, `runtime`"},
        {event_error, R"({"event_type":"Runtime"})",
         "unknown variant `Runtime`, expected one of `cais`, `environment`, `runtime`"},
        {event_error, R"({"event_type":1})", "invalid type: integer `1`, expected variant identifier"},
        {event_error, R"({"event_type":0})", "invalid type: integer `0`, expected variant identifier"},
        {event_error, R"({"event_type":true})", "invalid type: boolean `true`, expected variant identifier"},
        {event_error, R"({"event_type":null})", "invalid type: null, expected variant identifier"},
        {event_error, R"("cais")", R"(invalid type: string "cais", expected internally tagged enum TracingEvent)"},
        {event_error, "7", "invalid type: integer `7`, expected internally tagged enum TracingEvent"},
        {event_error, R"(["cais",{}])", "invalid type: sequence, expected struct LMCAISEvent"},
        {event_error, R"(["cais"])", "invalid type: sequence, expected struct LMCAISEvent"},
        {event_error, R"(["environment"])", "invalid type: sequence, expected struct EnvironmentEvent"},
        {event_error, R"(["runtime",[]])", "invalid type: sequence, expected struct RuntimeEvent"},
        {event_error, R"([5])", "invalid type: integer `5`, expected variant identifier"},
        // The tag's error comes before any field's, wherever the tag sorts.
        {event_error, R"({"event_type":"nope","input_tokens":"x"})",
         "unknown variant `nope`, expected one of `cais`, `environment`, `runtime`"},
        {event_error, R"({"a":1,"actions":"x","event_type":"nope"})",
         "unknown variant `nope`, expected one of `cais`, `environment`, `runtime`"},
    });
}

TEST(TracingReadEvents, RuntimeDefaultsAndActions) {
    const auto e = read_ok<m::TracingEvent>(R"({"event_type":"runtime"})");
    // Stops the test if the kind is wrong, since std::get on another alternative would throw.
    ASSERT_EQ(e.kind(), m::EventKind::Runtime);
    const auto& r = std::get<m::RuntimeEvent>(e.event);
    // The members shared by the kinds sit in a base record, though in the JSON they stand on the
    // same level as the tag.
    EXPECT_EQ(r.base.system_instance_id, "");
    EXPECT_EQ(r.base.time_record.event_time, 0.0);
    EXPECT_FALSE(r.base.time_record.message_time);
    EXPECT_TRUE(r.base.metadata.empty());
    // The two differ when left out: metadata is an empty map, event_metadata is unset.
    EXPECT_FALSE(r.base.event_metadata);
    EXPECT_TRUE(r.actions.empty());
    // Actions are signed 32-bit integers and keep their order.
    const auto acts = read_ok<m::TracingEvent>(R"({"event_type":"runtime","actions":[1,-2]})");
    EXPECT_EQ(std::get<m::RuntimeEvent>(acts.event).actions, (std::vector<std::int32_t>{1, -2}));
}

TEST(TracingReadEvents, FieldKinds) {
    // The text passed in has to begin with a comma, as it is put right after the tag; an empty
    // text leaves an event with the tag alone.
    auto cais = [](const std::string& members) {
        return read_ok<m::TracingEvent>(R"({"event_type":"cais")" + members + "}");
    };
    // The plain auto return type makes a copy of the alternative, so the result does not depend on
    // how long the event lives. An event of another kind would throw.
    auto lm = [](const m::TracingEvent& e) { return std::get<m::LMCAISEvent>(e.event); };
    EXPECT_EQ(*lm(cais(R"(,"input_tokens":3)")).input_tokens, 3);
    // Null leaves an optional number unset, as if the member were not there.
    EXPECT_FALSE(lm(cais(R"(,"input_tokens":null)")).input_tokens);
    EXPECT_EQ(*lm(cais(R"(,"cost_usd":2)")).cost_usd, 2.0);
    EXPECT_EQ(lm(cais("")).model_name, "");
    EXPECT_FALSE(lm(cais("")).call_records);  // absent, not an empty list
    EXPECT_TRUE(lm(cais(R"(,"call_records":[])")).call_records->empty());
    // For a JSON-valued member null means unset, but an empty object is a value and is kept.
    EXPECT_FALSE(lm(cais(R"(,"system_state_before":null)")).system_state_before);
    EXPECT_EQ(*lm(cais(R"(,"system_state_before":{})")).system_state_before, Value::object());
    // An empty list is present and empty, not unset.
    EXPECT_TRUE(lm(cais(R"(,"event_metadata":[])")).base.event_metadata->empty());
    // Null entries inside the list are kept and counted, so [null,1] has two elements.
    EXPECT_EQ(lm(cais(R"(,"event_metadata":[null,1])")).base.event_metadata->size(), 2u);

    // The copy is needed: the event is a temporary that ends with this statement, and a reference
    // into it would dangle.
    const auto env = std::get<m::EnvironmentEvent>(read_ok<m::TracingEvent>(R"({"event_type":"environment"})").event);
    EXPECT_EQ(env.reward, 0.0);
    EXPECT_FALSE(env.terminated || env.truncated);
    // A NaN reward, written as null, reads back.
    EXPECT_TRUE(std::isnan(
        std::get<m::EnvironmentEvent>(read_ok<m::TracingEvent>(R"({"event_type":"environment","reward":null})").event)
            .reward));
    // Keys of other kinds are dropped.
    const auto dropped = read_ok<m::TracingEvent>(R"({"event_type":"environment","model_name":"m"})");
    // The member is dropped on reading, so writing the event again does not bring it back.
    EXPECT_EQ(record::to_value(dropped).count("model_name"), 0u);

    // The first failing field decides the text. Lists are checked element by element: [1,1.5]
    // fails on its second element. Since actions is not optional, null is refused for it, unlike
    // for event_metadata, where a map is the wrong kind.
    check_reads({
        {event_error, R"({"event_type":"cais","input_tokens":3.0})", "invalid type: floating point `3.0`, expected i32"},
        {event_error, R"({"event_type":"cais","input_tokens":2.5})", "invalid type: floating point `2.5`, expected i32"},
        {event_error, R"({"event_type":"cais","input_tokens":2147483648})",
         "invalid value: integer `2147483648`, expected i32"},
        {event_error, R"({"event_type":"cais","model_name":null})", "invalid type: null, expected a string"},
        {event_error, R"({"event_type":"environment","terminated":1})", "invalid type: integer `1`, expected a boolean"},
        {event_error, R"({"event_type":"environment","truncated":"true"})",
         R"(invalid type: string "true", expected a boolean)"},
        {event_error, R"({"event_type":"runtime","actions":null})", "invalid type: null, expected a sequence"},
        {event_error, R"({"event_type":"runtime","actions":[1,1.5]})", "invalid type: floating point `1.5`, expected i32"},
        {event_error, R"({"event_type":"runtime","actions":[3000000000]})",
         "invalid value: integer `3000000000`, expected i32"},
        {event_error, R"({"event_type":"runtime","metadata":null})", "invalid type: null, expected a map"},
        {event_error, R"({"event_type":"runtime","event_metadata":{}})", "invalid type: map, expected a sequence"},
        // The kind's own fields come before the base fields, whatever their keys.
        {event_error, R"({"event_type":"cais","time_record":"x","cost_usd":"y"})",
         R"(invalid type: string "y", expected f64)"},
        {event_error, R"({"event_type":"cais","system_instance_id":7,"total_tokens":true})",
         "invalid type: boolean `true`, expected i32"},
        {event_error, R"({"event_type":"cais","system_instance_id":7})", "invalid type: integer `7`, expected a string"},
        // Inside an event (a buffered whole), a too long array counts the elements read.
        {event_error, R"({"event_type":"runtime","time_record":[1,2,3]})",
         "invalid length 3, expected 2 elements in sequence"},
        {event_error, R"({"event_type":"cais","call_records":[{},"x"]})",
         R"(invalid type: string "x", expected struct LLMCallRecord)"},
        {event_error, R"({"event_type":"cais","call_records":[{"output_tool_calls":[["n","a",null,null,null,null,{},1]]}]})",
         "invalid length 8, expected 7 elements in sequence"},
    });
}

TEST(TracingReadEvents, KindReadersAndBaseFields) {
    // The kinds by themselves: objects only; an "event_type" member is ignored.
    EXPECT_EQ(read_ok<m::LMCAISEvent>(R"({"event_type":"cais"})").model_name, "");
    // The tag here names another kind and the read still succeeds, as the caller has already
    // chosen the kind through the type.
    EXPECT_EQ(read_ok<m::RuntimeEvent>(R"({"event_type":"environment","actions":[4]})").actions,
              (std::vector<std::int32_t>{4}));
    // The base fields alone accept the array form, which the kinds that contain them do not.
    const auto base = read_ok<m::BaseEventFields>("[]");
    EXPECT_EQ(base.system_instance_id, "");
    EXPECT_FALSE(base.event_metadata);
    EXPECT_EQ(read_ok<m::BaseEventFields>(R"(["sys"])").system_instance_id, "sys");
    // The positions are system_instance_id, time_record, metadata and event_metadata. The nested
    // [2.5] is again read by position.
    EXPECT_EQ(read_ok<m::BaseEventFields>(R"(["s",[2.5],{},[]])").time_record.event_time, 2.5);
    // The same fault has two wordings, depending on the way in. [1,2,3] as the time record of a
    // RuntimeEvent reports the 2 elements expected, as the base fields are read there as a
    // flattened part; through BaseEventFields directly it reports "fewer elements". Code that
    // compares these texts has to know which reader was used.
    check_reads({
        {read_error<m::LMCAISEvent>, "[]", "invalid type: sequence, expected struct LMCAISEvent"},
        {read_error<m::EnvironmentEvent>, R"(["environment"])", "invalid type: sequence, expected struct EnvironmentEvent"},
        {read_error<m::RuntimeEvent>, "null", "invalid type: null, expected struct RuntimeEvent"},
        {read_error<m::EnvironmentEvent>, R"({"terminated":1})", "invalid type: integer `1`, expected a boolean"},
        {read_error<m::LMCAISEvent>, R"({"system_instance_id":7,"total_tokens":true})",
         "invalid type: boolean `true`, expected i32"},
        // Inside a flattened part: the elements read; by itself: fewer elements.
        {read_error<m::RuntimeEvent>, R"({"time_record":[1,2,3]})", "invalid length 3, expected 2 elements in sequence"},
        {read_error<m::BaseEventFields>, R"({"time_record":[1,2,3]})",
         "invalid length 3, expected fewer elements in array"},
        {read_error<m::TimeRecord>, "[1,2,3]", "invalid length 3, expected fewer elements in array"},
        // An event's own nested records read by themselves: fewer elements.
        {read_error<m::LMCAISEvent>, R"({"call_records":[{"output_tool_calls":[["n","a",null,null,null,null,{},1]]}]})",
         "invalid length 8, expected fewer elements in array"},
        {read_error<m::BaseEventFields>, R"(["",{},{},null,1])", "invalid length 5, expected fewer elements in array"},
        {read_error<m::BaseEventFields>, "[null]", "invalid type: null, expected a string"},
        {read_error<m::BaseEventFields>, R"(["",{},{},5])", "invalid type: integer `5`, expected a sequence"},
        {read_error<m::BaseEventFields>, "5", "invalid type: integer `5`, expected struct BaseEventFields"},
    });
}

// ---------------------------------------------------------------- LLM call side

TEST(TracingReadCallRecords, DefaultsAndForms) {
    // Both empty forms must give the same record, since no field of a call record is required.
    for (const char* text : {"{}", "[]"}) {
        const auto r = read_ok<m::LLMCallRecord>(text);
        EXPECT_EQ(r.call_id, "");
        EXPECT_EQ(r.api_type, "");
        EXPECT_EQ(r.model_name, "");
        // The parameters are not optional: left out, they equal default_request_params(). The two
        // are compared by their written values.
        EXPECT_EQ(record::to_value(r.request_params), record::to_value(m::default_request_params()));
        EXPECT_TRUE(r.input_messages.empty() && r.output_messages.empty() && r.outputs.empty() &&
                    r.output_tool_calls.empty() && r.tool_results.empty());
        // These stay unset, in contrast to the lists above, which are empty but there.
        EXPECT_FALSE(r.usage || r.chunks || r.provider || r.error || r.token_traces || r.redactions);
    }
    // The third position is the provider, not model_name. Changing the order of the fields would
    // silently change what such arrays mean.
    const auto three = read_ok<m::LLMCallRecord>(R"(["a","b","c"])");
    EXPECT_EQ(three.call_id, "a");
    EXPECT_EQ(three.api_type, "b");
    EXPECT_EQ(*three.provider, "c");
    // A misspelt member gives no error, whatever it holds; the field it was meant for keeps its
    // default.
    EXPECT_EQ(read_ok<m::LLMCallRecord>(R"({"call_id":"x","misspelt":{"any":[1]}})").call_id, "x");
    EXPECT_FALSE(read_ok<m::LLMCallRecord>(R"({"usage":null})").usage);
    // An empty object makes a usage record with its defaults, while null above leaves the usage
    // unset.
    EXPECT_EQ(record::to_value(*read_ok<m::LLMCallRecord>(R"({"usage":{}})").usage), record::to_value(m::LLMUsage{}));
    EXPECT_FALSE(read_ok<m::LLMCallRecord>(R"({"chunks":null})").chunks);
    EXPECT_FALSE(read_ok<m::LLMCallRecord>(R"({"error":null})").error);
    // A negative latency is read as given; just its form and its 32-bit range are checked.
    EXPECT_EQ(*read_ok<m::LLMCallRecord>(R"({"latency_ms":-5})").latency_ms, -5);
    EXPECT_EQ(*read_ok<m::LLMCallRecord>(R"({"request_params":{"temperature":1}})").request_params.temperature, 1.0);
    // The stop words keep the order of the input and are not sorted.
    EXPECT_EQ(*read_ok<m::LLMCallRecord>(R"({"request_params":{"stop":["b","a"]}})").request_params.stop,
              (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(*read_ok<m::LLMCallRecord>(R"({"started_at":"2024-05-01T12:00:00+02:00"})").started_at,
              at("2024-05-01T10:00:00Z"));
    // Entries may be of different kinds, and a null entry still counts, so the size is 2.
    EXPECT_EQ(read_ok<m::LLMCallRecord>(R"({"token_traces":[null,1]})").token_traces->size(), 2u);
    // The inner array is one message in positional form: role "user", then an empty list of parts.
    const auto nested = read_ok<m::LLMCallRecord>(R"({"input_messages":[["user",[]]]})");
    // Guards the index below, which is undefined on an empty vector.
    ASSERT_EQ(nested.input_messages.size(), 1u);
    EXPECT_EQ(nested.input_messages[0].role, "user");
    EXPECT_TRUE(nested.input_messages[0].parts.empty());

    // 33 elements: one more than the record has.
    Value array = Value::array();
    // Held in a variable because items() refers to the object it iterates over; calling it on a
    // temporary inside the loop header would leave it dangling.
    const auto ordered = record::to_ordered(m::LLMCallRecord{});
    for (const auto& [k, v] : ordered.items()) array.push_back(Value(v));
    // Pins the number of fields. Adding a field to the record changes this count and the length in
    // the error below.
    ASSERT_EQ(array.size(), 32u);
    // The written values of a default record, put in an array in their order, must read back by
    // position.
    EXPECT_TRUE(record::read<m::LLMCallRecord>(array));
    // The extra element is null, but it still makes the array too long: the length is judged
    // without regard to the value.
    array.push_back(nullptr);
    EXPECT_EQ(record::read<m::LLMCallRecord>(array).error().message, "invalid length 33, expected fewer elements in array");
}

TEST(TracingReadCallRecords, ErrorTable) {
    using R = m::LLMCallRecord;
    // A field with a default may be left out but not given as null, which the rows for the lists,
    // call_id, request_params and raw_params show. Errors from nested records name the innermost
    // mismatch: a bad stop list says "expected a sequence" and nothing about request_params.
    // LLMRequestParams has 15 positions, so its row with 16 elements is one too long.
    check_reads({
        {read_error<R>, R"({"input_messages":null})", "invalid type: null, expected a sequence"},
        {read_error<R>, R"({"tool_results":null})", "invalid type: null, expected a sequence"},
        {read_error<R>, R"({"call_id":null})", "invalid type: null, expected a string"},
        {read_error<R>, R"({"tool_choice":{}})", "invalid type: map, expected a string"},
        {read_error<R>, R"({"latency_ms":1.5})", "invalid type: floating point `1.5`, expected i32"},
        {read_error<R>, R"({"latency_ms":3000000000})", "invalid value: integer `3000000000`, expected i32"},
        {read_error<R>, R"({"request_params":null})", "invalid type: null, expected struct LLMRequestParams"},
        {read_error<R>, R"({"request_params":"x"})", R"(invalid type: string "x", expected struct LLMRequestParams)"},
        {read_error<R>, R"({"request_params":{"stop":"x"}})", R"(invalid type: string "x", expected a sequence)"},
        {read_error<R>, R"({"request_params":{"stop":["a",1]}})", "invalid type: integer `1`, expected a string"},
        {read_error<R>, R"({"request_params":{"max_tokens":1.5}})", "invalid type: floating point `1.5`, expected i32"},
        {read_error<R>, R"({"request_params":{"json_mode":1}})", "invalid type: integer `1`, expected a boolean"},
        {read_error<R>, R"({"request_params":{"raw_params":null}})", "invalid type: null, expected a map"},
        {read_error<R>, R"({"usage":"x"})", R"(invalid type: string "x", expected struct LLMUsage)"},
        {read_error<R>, R"({"usage":5})", "invalid type: integer `5`, expected struct LLMUsage"},
        {read_error<R>, R"({"started_at":"2024-05-01T12:00:00"})", "premature end of input"},
        {read_error<R>, R"({"output_tool_calls":[{},5,{}]})", "invalid type: integer `5`, expected struct ToolCallSpec"},
        {read_error<R>, R"({"chunks":[{"received_at":null}]})",
         "invalid type: null, expected an RFC 3339 formatted date and time string"},
        {read_error<R>, "false", "invalid type: boolean `false`, expected struct LLMCallRecord"},
        {read_error<m::LLMRequestParams>, "[null,null,null,null,null,null,null,null,null,null,null,null,null,null,{},1]",
         "invalid length 16, expected fewer elements in array"},
        {read_error<m::LLMRequestParams>, "7", "invalid type: integer `7`, expected struct LLMRequestParams"},
    });
}

TEST(TracingReadCallRecords, MessagesAndParts) {
    // Role and parts fall back to empty values, name and tool_call_id to unset.
    const auto msg = read_ok<m::LLMMessage>("{}");
    EXPECT_EQ(msg.role, "");
    EXPECT_TRUE(msg.parts.empty());
    EXPECT_FALSE(msg.name || msg.tool_call_id);
    EXPECT_EQ(read_ok<m::LLMMessage>(R"(["user"])").role, "user");
    EXPECT_FALSE(read_ok<m::LLMMessage>(R"({"name":null})").name);
    // Null is refused for the metadata as a whole but kept as the value of a key in it.
    EXPECT_TRUE(read_ok<m::LLMMessage>(R"({"metadata":{"k":null}})").metadata.at("k").is_null());
    // Fills all 14 positions, so a field moved out of its place would show up as a wrong value or
    // kind below.
    const auto part = read_ok<m::LLMContentPart>(
        R"(["image","t",{"d":1},"image/png","u","b64",5000000000,"sha",-1,2,3,4,5,"en"])");
    EXPECT_EQ(part.type, "image");
    EXPECT_EQ(*part.data, parse(R"({"d":1})"));
    // 5000000000 does not fit in 32 bits; size_bytes is a 64-bit field, unlike width and height.
    EXPECT_EQ(*part.size_bytes, 5000000000);
    EXPECT_EQ(*part.width, -1);
    EXPECT_EQ(*part.language, "en");
    // False is a value of its own and must not be taken for unset; null is the one that means
    // unset.
    EXPECT_EQ(*read_ok<m::LLMContentPart>(R"({"data":false})").data, Value(false));
    EXPECT_FALSE(read_ok<m::LLMContentPart>(R"({"data":null})").data);
    // A message has 5 positions and a part 14, and each of the two length rows has one more. The
    // limits follow the width of the field: height fails at 2147483648, size_bytes only at
    // 9223372036854775808.
    check_reads({
        {read_error<m::LLMMessage>, R"(["",[],null,null,{},1])", "invalid length 6, expected fewer elements in array"},
        {read_error<m::LLMMessage>, R"({"role":null})", "invalid type: null, expected a string"},
        {read_error<m::LLMMessage>, R"({"parts":null})", "invalid type: null, expected a sequence"},
        {read_error<m::LLMMessage>, R"({"metadata":null})", "invalid type: null, expected a map"},
        {read_error<m::LLMMessage>, R"({"parts":[{},"p"]})", R"(invalid type: string "p", expected struct LLMContentPart)"},
        {read_error<m::LLMMessage>, R"("m")", R"(invalid type: string "m", expected struct LLMMessage)"},
        {read_error<m::LLMMessage>, "5", "invalid type: integer `5`, expected struct LLMMessage"},
        {read_error<m::LLMContentPart>, R"({"width":1.5})", "invalid type: floating point `1.5`, expected i32"},
        {read_error<m::LLMContentPart>, R"({"width":1.0})", "invalid type: floating point `1.0`, expected i32"},
        {read_error<m::LLMContentPart>, R"({"height":2147483648})", "invalid value: integer `2147483648`, expected i32"},
        {read_error<m::LLMContentPart>, R"({"size_bytes":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {read_error<m::LLMContentPart>, R"({"type":null})", "invalid type: null, expected a string"},
        {read_error<m::LLMContentPart>,
         R"(["",null,null,null,null,null,null,null,null,null,null,null,null,null,null])",
         "invalid length 15, expected fewer elements in array"},
    });
}

TEST(TracingReadCallRecords, ChunksUsageToolCalls) {
    // The lower bound for the two clock defaults checked below.
    const auto before = datetime::UtcTime::now();
    const auto chunk = read_ok<m::LLMChunk>("{}");
    EXPECT_EQ(chunk.sequence_index, 0);
    EXPECT_GE(chunk.received_at, before);
    EXPECT_TRUE(chunk.metadata.empty());
    // The array sets sequence_index to 3 and ends before received_at, which then comes from the
    // clock.
    EXPECT_GE(read_ok<m::LLMChunk>("[3]").received_at, before);
    EXPECT_FALSE(read_ok<m::LLMChunk>(R"({"choice_index":null})").choice_index);
    EXPECT_EQ(read_ok<m::LLMChunk>(R"({"received_at":"2024-05-01T12:00:00+02:00"})").received_at,
              at("2024-05-01T10:00:00Z"));
    // The delta is kept as a JSON value with its nesting; a null one is unset.
    EXPECT_EQ(*read_ok<m::LLMChunk>(R"({"delta":{"a":[1]}})").delta, parse(R"({"a":[1]})"));
    EXPECT_FALSE(read_ok<m::LLMChunk>(R"({"delta":null})").delta);

    // The first three positions are the input, output and total tokens; the later ones stay unset.
    const auto usage = read_ok<m::LLMUsage>("[1,2,3]");
    EXPECT_EQ(*usage.input_tokens, 1);
    EXPECT_EQ(*usage.output_tokens, 2);
    EXPECT_EQ(*usage.total_tokens, 3);
    EXPECT_FALSE(usage.reasoning_tokens || usage.cost_usd);
    EXPECT_EQ(*read_ok<m::LLMUsage>(R"({"input_tokens":-3})").input_tokens, -3);
    EXPECT_EQ(*read_ok<m::LLMUsage>(R"({"cost_usd":2})").cost_usd, 2.0);
    // Input 1 and output 2 do not give a total of 3: a total that was not sent stays unset, so a
    // reader of the record can tell it was not reported.
    EXPECT_FALSE(read_ok<m::LLMUsage>(R"({"input_tokens":1,"output_tokens":2})").total_tokens);  // never summed

    // A tool call without a name or arguments is accepted, with empty texts for these two. The
    // parsed arguments are a separate field and remain unset; they are not derived from
    // arguments_json.
    const auto spec = read_ok<m::ToolCallSpec>("[]");
    EXPECT_EQ(spec.name, "");
    EXPECT_EQ(spec.arguments_json, "");
    EXPECT_FALSE(spec.arguments || spec.call_id || spec.index || spec.parent_call_id);
    EXPECT_EQ(*read_ok<m::ToolCallSpec>(R"({"index":-1})").index, -1);
    // A space between date and time is accepted in place of T.
    const auto result = read_ok<m::ToolCallResult>(R"({"started_at":"2024-05-01 10:00:00.5Z","status":null})");
    // Written back, the time has the T form and three decimals, so .5 becomes .500. The written
    // text can thus differ from the one that was read while the instant is the same.
    EXPECT_EQ(record::to_value(result)["started_at"], "2024-05-01T10:00:00.500Z");
    EXPECT_FALSE(result.status);

    // Each length row is one element over: a chunk has 8 positions, a usage 11, a tool call 7 and
    // a tool result 9. A null received_at is refused and does not fall back to the clock, which is
    // used only when the member is left out.
    check_reads({
        {read_error<m::LLMChunk>, R"({"sequence_index":null})", "invalid type: null, expected i32"},
        {read_error<m::LLMChunk>, R"({"received_at":null})",
         "invalid type: null, expected an RFC 3339 formatted date and time string"},
        {read_error<m::LLMChunk>, R"({"received_at":5})",
         "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
        {read_error<m::LLMChunk>, R"({"received_at":"2024-05-01T12:00:00"})", "premature end of input"},
        {read_error<m::LLMChunk>, R"([0,"2024-05-01T12:00:00Z",null,null,null,null,null,{},1])",
         "invalid length 9, expected fewer elements in array"},
        {read_error<m::LLMChunk>, R"("x")", R"(invalid type: string "x", expected struct LLMChunk)"},
        {read_error<m::LLMUsage>, "[null,null,null,null,null,null,null,null,null,null,null,null]",
         "invalid length 12, expected fewer elements in array"},
        {read_error<m::LLMUsage>, R"({"input_tokens":10.0})", "invalid type: floating point `10.0`, expected i32"},
        {read_error<m::LLMUsage>, R"({"output_tokens":2147483648})", "invalid value: integer `2147483648`, expected i32"},
        {read_error<m::ToolCallSpec>, R"({"index":2.0})", "invalid type: floating point `2.0`, expected i32"},
        {read_error<m::ToolCallSpec>, R"({"index":3000000000})", "invalid value: integer `3000000000`, expected i32"},
        {read_error<m::ToolCallSpec>, R"(["","",null,null,null,null,{},1])",
         "invalid length 8, expected fewer elements in array"},
        {read_error<m::ToolCallResult>, R"({"status":1})", "invalid type: integer `1`, expected a string"},
        {read_error<m::ToolCallResult>, R"({"started_at":"2024-05-01T10:00:00"})", "premature end of input"},
        {read_error<m::ToolCallResult>, "[null,null,null,null,null,null,null,null,{},1]",
         "invalid length 10, expected fewer elements in array"},
    });
}

TEST(TracingReadHelpers, ClockAndCopies) {
    const auto t = m::TimeRecord::now();
    const double millis = t.event_time * 1000.0;
    // event_time is in seconds and cut to whole milliseconds. A double near 1.7e9 has steps of
    // about 2.4e-7, which is 2.4e-4 after multiplying by 1000, so exact equality cannot be asked
    // for and 1e-3 leaves room.
    EXPECT_NEAR(millis, std::round(millis), 1e-3);
    EXPECT_FALSE(t.message_time);
    // The written form must not show digits beyond the milliseconds, such as those a binary
    // fraction would bring in.
    const std::string text = record::to_json_text(t);
    const auto point = text.find('.');
    // Without a point the count below would be meaningless. It follows that even a whole second
    // has to be written with one, as in 1700000000.0.
    ASSERT_NE(point, std::string::npos) << text;
    // Counts the digits between the point and the comma that ends the member: in "1700000000.123,"
    // the comma is 4 places after the point, which gives 3. This needs event_time to be written
    // before another member.
    EXPECT_LE(text.find(',') - point - 1, 3u) << text;

    // The index is stored as given, -1 included.
    auto step = m::SessionTimeStep::create("s1", -1);
    EXPECT_EQ(step.step_id, "s1");
    EXPECT_EQ(step.step_index, -1);
    // A step that was just created is not completed and has no turn number; unset fields read as
    // null in the written value.
    EXPECT_EQ(record::to_value(step)["completed_at"], nullptr);
    EXPECT_EQ(record::to_value(step)["turn_number"], nullptr);
    step.complete();
    // A copy, so that the second complete() cannot change the value it is compared with.
    const auto first = *step.completed_at;
    step.complete();
    // Completing twice is allowed and must not move the time back; the check does not say whether
    // the second call takes a new time.
    EXPECT_GE(*step.completed_at, first);
    EXPECT_EQ(m::SessionTrace::create("x").session_id, "x");
    // The same word that the reward readers fill in when the key is left out.
    EXPECT_EQ(m::default_objective_key(), "reward");

    m::MarkovBlanketMessage msg;
    msg.metadata["a"] = 1;
    // The original is changed after the clone was made. If the two shared their map, the copy
    // would show 2 instead of 1.
    const auto copy = msg.clone();
    msg.metadata["a"] = 2;
    EXPECT_EQ(copy.metadata.at("a"), 1);
    auto ev = read_ok<m::TracingEvent>(R"({"event_type":"runtime","metadata":{"k":1}})");
    const auto ev_copy = ev.clone();
    // base() gives access to the shared fields whatever the kind, and writing through it changes
    // the event itself. The clone made before must keep its own 1.
    ev.base().metadata["k"] = 2;
    EXPECT_EQ(ev_copy.base().metadata.at("k"), 1);
}

}  // namespace
