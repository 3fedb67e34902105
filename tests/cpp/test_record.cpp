/*
 * Checks how plain structs are read from JSON, how a failed read words its error, and how the
 * structs are written back. Each fixture declares its fields in a static record_fields(). The
 * tests parse a literal, pass it to record::read, and compare either the filled struct or the
 * exact message. Output is checked in two forms: to_value gives a value with sorted keys, while
 * to_json_text follows the declared order. Struct names, enum words, field order and member
 * defaults all appear in expected texts, so changing a fixture usually means changing tables
 * further down. The tests share no mutable state and can run in any order.
 */
#include "core/base/record.hpp"
#include "support/json_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using orvex::json::Ordered;
using orvex::json::Value;
namespace record = orvex::record;
namespace datetime = orvex::datetime;

// The returned Value holds object members in sorted key order, so the order of keys in a literal
// is not the order in which a reader meets them. Tests that depend on visiting order build an
// Ordered value instead.
Value parse(const char* text) { return orvex::test::parse(text); }

// ---------------------------------------------------------------- test records,
// declared the way the system's records are.

struct TimeRecord {
    // A plain double: an absent key leaves 0.0 and a JSON integer is accepted, so 4 reads as 4.0,
    // but null is an error.
    double event_time = 0.0;
    // Absent and null both leave this empty. A present number must be an integer: 1.0 is refused
    // although its value is whole.
    std::optional<std::int64_t> message_time;

    // Describes the record to the reader and the writer. The first argument is the name quoted in
    // errors such as "expected struct TimeRecord". The order of the field calls sets both the
    // positions in the array form and the key order of to_json_text.
    static constexpr auto record_fields() {
        using namespace orvex::record;
        return fields("TimeRecord", field("event_time", &TimeRecord::event_time),
                      field("message_time", &TimeRecord::message_time));
    }
};

struct MessageContent {
    std::optional<std::string> text;
    std::optional<std::string> json_payload;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        return fields("MessageContent", field("text", &MessageContent::text),
                      field("json_payload", &MessageContent::json_payload));
    }
};

struct MarkovBlanketMessage {
    // A nested record may come as an object or as an array, but null and a bare string are
    // refused, because the field is not optional.
    MessageContent content;
    std::string message_type;
    TimeRecord time_record;
    // The map keeps its keys sorted, which is why the writer test can insert "z" before "a" and
    // still expect "a" first.
    std::map<std::string, Value> metadata;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        return fields("MarkovBlanketMessage", field("content", &MarkovBlanketMessage::content),
                      field("message_type", &MarkovBlanketMessage::message_type),
                      field("time_record", &MarkovBlanketMessage::time_record),
                      field("metadata", &MarkovBlanketMessage::metadata));
    }
};

// The required field comes second, behind one with a default. That placement makes the array form
// report a missing element at position 1 rather than 0.
struct EventReward {
    // The initializer is the value an absent key leaves behind. An explicit null does not fall
    // back to it and fails as "invalid type: null, expected a string".
    std::string objective_key = "reward";
    double reward_value = 0.0;
    std::optional<std::string> reward_type;
    std::optional<std::string> key;
    // For an optional Value a JSON null means empty, unlike the bare Value in Wide, which keeps
    // the null as a value.
    std::optional<Value> annotation;
    std::optional<std::string> source;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        // Only reward_value is marked required, so {} fails with "missing field `reward_value`"
        // while the other five fields may be left out.
        return fields("EventReward", field("objective_key", &EventReward::objective_key),
                      field("reward_value", &EventReward::reward_value).required(),
                      field("reward_type", &EventReward::reward_type), field("key", &EventReward::key),
                      field("annotation", &EventReward::annotation), field("source", &EventReward::source));
    }
};

struct OutcomeReward {
    std::string objective_key = "reward";
    double total_reward = 0.0;
    std::int32_t achievements_count = 0;
    std::int32_t total_steps = 0;
    // Iteration order of a hash map is unspecified, so the round trip compares records through
    // to_value and not as text.
    std::unordered_map<std::string, Value> reward_metadata;
    std::optional<Value> annotation;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        return fields("OutcomeReward", field("objective_key", &OutcomeReward::objective_key),
                      field("total_reward", &OutcomeReward::total_reward).required(),
                      field("achievements_count", &OutcomeReward::achievements_count),
                      field("total_steps", &OutcomeReward::total_steps),
                      field("reward_metadata", &OutcomeReward::reward_metadata),
                      field("annotation", &OutcomeReward::annotation));
    }
};

// Two strings with defaults and nothing required, used for the too-long array case and as the
// element type of Secretive::pairs.
struct Pair {
    std::string a;
    std::string b;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        return fields("Pair", field("a", &Pair::a), field("b", &Pair::b));
    }
};

// Having exactly one field makes the singular wording "1 element" reachable in the flattened
// length error.
struct One {
    std::int64_t n = 0;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        return fields("One", field("n", &One::n));
    }
};

// Flattened part: the base fields of the event variants.
struct BaseEventFields {
    std::string system_instance_id;
    TimeRecord time_record;
    std::map<std::string, Value> metadata;
    // The optional around the vector keeps absent apart from empty: a missing key leaves no value,
    // while [] gives a present vector of size zero.
    std::optional<std::vector<Value>> event_metadata;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        return fields("BaseEventFields", field("system_instance_id", &BaseEventFields::system_instance_id),
                      field("time_record", &BaseEventFields::time_record),
                      field("metadata", &BaseEventFields::metadata),
                      field("event_metadata", &BaseEventFields::event_metadata));
    }
};

// Its own field and the base fields sit side by side in one JSON object, with no "base" key. Such
// a record has no array form: a sequence is refused as a wrong type.
struct RuntimeEvent {
    BaseEventFields base;
    std::vector<std::int32_t> actions;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        // flatten stands first, so the text form writes the base fields before actions. Reading
        // goes the other way round: the record's own fields are settled before those of the
        // flattened part.
        return fields("RuntimeEvent", flatten(&RuntimeEvent::base), field("actions", &RuntimeEvent::actions));
    }
};

// Combines a flattened base with own fields whose names sort both before and after the base keys,
// so a test can tell key order from the own-fields-first rule.
struct LMCAISEvent {
    BaseEventFields base;
    std::string model_name;
    std::optional<std::int32_t> total_tokens;
    std::optional<double> cost_usd;
    // Elements are records themselves, so an error deep in the list, such as a string for n,
    // surfaces unchanged as the error of the whole read.
    std::optional<std::vector<One>> call_records;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        return fields("LMCAISEvent", flatten(&LMCAISEvent::base), field("model_name", &LMCAISEvent::model_name),
                      field("total_tokens", &LMCAISEvent::total_tokens),
                      field("cost_usd", &LMCAISEvent::cost_usd),
                      field("call_records", &LMCAISEvent::call_records));
    }
};

// Alias: `reward` also read from `score`.
struct SeedInfo {
    // Required and in first position, so an empty array fails with length 0, whereas [7] is enough
    // to fill the whole record.
    std::int64_t seed = 0;
    std::string query;
    std::string expected;
    std::optional<std::string> predicted;
    std::optional<bool> correct;
    // Being optional, this can take back the null that the writer produces for an infinite value;
    // it then reads as empty.
    std::optional<double> reward;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        // The alias is a second key for the same field, not a fallback. An object holding both
        // `reward` and `score` fails as a duplicate, and the message names the field by its main
        // name.
        return fields("SeedInfo", field("seed", &SeedInfo::seed).required(), field("query", &SeedInfo::query),
                      field("expected", &SeedInfo::expected), field("predicted", &SeedInfo::predicted),
                      field("correct", &SeedInfo::correct), field("reward", &SeedInfo::reward).alias("score"));
    }
};

// The declared order deliberately differs from the alphabetical one, so the two output forms give
// different texts. The first three fields are required and the last two default to zero.
struct TokenUsage {
    std::int64_t prompt_tokens = 0;
    std::int64_t completion_tokens = 0;
    std::int64_t total_tokens = 0;
    std::int64_t reasoning_tokens = 0;
    std::int64_t cached_tokens = 0;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        return fields("TokenUsage", field("prompt_tokens", &TokenUsage::prompt_tokens).required(),
                      field("completion_tokens", &TokenUsage::completion_tokens).required(),
                      field("total_tokens", &TokenUsage::total_tokens).required(),
                      field("reasoning_tokens", &TokenUsage::reasoning_tokens),
                      field("cached_tokens", &TokenUsage::cached_tokens));
    }
};

struct JobSubmitResponse {
    std::string job_id;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        // Either key satisfies the requirement. When neither is present the error names `job_id`
        // and does not mention `id`.
        return fields("JobSubmitResponse", field("job_id", &JobSubmitResponse::job_id).required().alias("id"));
    }
};

// Keeps unknown keys, written after the named ones; skip-when-absent writers.
struct PolicyConfig {
    std::string model;
    std::string provider;
    std::optional<double> temperature;
    std::optional<std::uint64_t> max_tokens;
    // Receives the object members that match no named field. Being a sorted map, it fixes the
    // order in which they are written back.
    std::map<std::string, Value> extra;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        // skip_if_absent drops the key instead of writing null. With rest in the list the record
        // accepts objects only, so even [] is refused as a wrong type.
        return fields("PolicyConfig", field("model", &PolicyConfig::model),
                      field("provider", &PolicyConfig::provider),
                      field("temperature", &PolicyConfig::temperature).skip_if_absent(),
                      field("max_tokens", &PolicyConfig::max_tokens).skip_if_absent(), rest(&PolicyConfig::extra));
    }
};

// Two integers whose names sort in declared order. Feeding them in reverse through an Ordered
// value shows which member the reader visits first.
struct Counts {
    std::int32_t achievements_count = 0;
    std::int32_t total_steps = 0;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        return fields("Counts", field("achievements_count", &Counts::achievements_count),
                      field("total_steps", &Counts::total_steps));
    }
};

// One field for each number width, plus a flag and an untyped value, to test the limits of each
// kind separately.
struct Wide {
    std::int64_t i64 = 0;
    std::uint64_t u64 = 0;
    std::uint32_t u32 = 0;
    double f64 = 0;
    bool flag = false;
    // Accepts any JSON, null included, and compares by content whatever the key order of the
    // source literal.
    Value any;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        return fields("Wide", field("i64", &Wide::i64), field("u64", &Wide::u64), field("u32", &Wide::u32),
                      field("f64", &Wide::f64), field("flag", &Wide::flag), field("any", &Wide::any));
    }
};

enum class Direction { Maximize, Minimize };
// The unnamed parameter only selects the overload by type. Keeping the function in the enum's own
// namespace lets argument-dependent lookup find it from the library. The order of the words is the
// order in which errors list them.
constexpr auto record_enum(Direction) {
    return record::enum_words<Direction>({{Direction::Maximize, "maximize"}, {Direction::Minimize, "minimize"}});
}

enum class EventKind { Cais, Environment, Runtime };
constexpr auto record_enum(EventKind) {
    // Three words, so the error switches from "`a` or `b`" to the "one of" list.
    return record::enum_words<EventKind>(
        {{EventKind::Cais, "cais"}, {EventKind::Environment, "environment"}, {EventKind::Runtime, "runtime"}});
}

enum class Only { Single };
// A single word, for the shortest error form: "expected `single`".
constexpr auto record_enum(Only) { return record::enum_words<Only>({{Only::Single, "single"}}); }

struct Objective {
    // The default applies when the key is absent; an explicit null is an error here, as the field
    // is not optional.
    Direction direction = Direction::Maximize;
    std::optional<EventKind> kind;
    std::vector<Only> only;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        return fields("Objective", field("direction", &Objective::direction), field("kind", &Objective::kind),
                      field("only", &Objective::only));
    }
};

// A clock that returns the same instant on every call, so a timestamp defaulted during a read can
// be compared for equality.
datetime::UtcTime fixed_now() { return *datetime::UtcTime::from_unix(1700000000, 0); }

// Clock defaults and times; never-written and skip-if-empty fields.
struct Step {
    std::string step_id;
    datetime::UtcTime timestamp;
    std::optional<datetime::UtcTime> completed_at;
    std::vector<std::string> tags;
    std::map<std::string, std::int64_t> versions;
    // Accepted on input but left out of output, so reading a written Step back does not restore
    // it.
    std::optional<std::string> token;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        // default_with is given the function itself, not its result, so the value is fetched
        // during a read that finds no timestamp, in the object and the array form alike. It does
        // not cover null. completed_at has no skip rule and is written as null when empty, whereas
        // empty tags and versions disappear.
        return fields("Step", field("step_id", &Step::step_id),
                      field("timestamp", &Step::timestamp).default_with(&fixed_now),
                      field("completed_at", &Step::completed_at), field("tags", &Step::tags).skip_if_empty(),
                      field("versions", &Step::versions).skip_if_empty(),
                      field("token", &Step::token).never_written());
    }
};

// Positional form where optional fields still need their elements.
struct Strict {
    // Empty is a legal value here, yet in the array form the element must still be there.
    std::optional<std::string> a;
    std::optional<double> b;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        // required_in_array affects the positional form alone: {} reads, while ["a"] fails with
        // length 1 because the element for b is missing.
        return fields("Strict", field("a", &Strict::a).required_in_array(),
                      field("b", &Strict::b).required_in_array());
    }
};

// A recursive record for the depth bound.
struct Node {
    // std::vector may be declared with the still incomplete Node, which lets the record contain
    // itself without pointers.
    std::vector<Node> children;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        return fields("Node", field("children", &Node::children));
    }
};

// Folds a read into one string: the message on failure, "<ok>" on success, so accepted and
// rejected inputs fit in one table. Its address can be stored in a row for any record type, and
// the pointer type of the row picks this overload.
template <class T>
std::string error_of(const char* json) {
    auto r = record::read<T>(parse(json));
    if (r) return "<ok>";
    return r.error().message;
}

template <class T>
std::string error_of(const Value& v) {
    auto r = record::read<T>(v);
    if (r) return "<ok>";
    return r.error().message;
}

// ---------------------------------------------------------------- found texts

TEST(RecordFound, TextsOfEveryKind) {
    // The table runs over each kind of value. 2.0 keeps its fraction so it cannot be mistaken for
    // an integer, and 1e16 appears as 1e+16 here although the writer prints 1e16. The string
    // holding a zero byte is built with an explicit length, since a plain literal would end there.
    // Bytes c2 85 encode the control character U+0085 and are escaped, while the printable é stays
    // as it is.
    struct Case { Value v; const char* text; };
    const Case cases[] = {
        {Value(nullptr), "null"},
        {Value(true), "boolean `true`"},
        {Value(false), "boolean `false`"},
        {Value(5), "integer `5`"},
        {Value(-7), "integer `-7`"},
        {Value(std::uint64_t{18446744073709551615u}), "integer `18446744073709551615`"},
        {Value(1.5), "floating point `1.5`"},
        {Value(2.0), "floating point `2.0`"},
        {Value(1e16), "floating point `1e+16`"},
        {Value(1.5e-7), "floating point `1.5e-7`"},
        {Value("x"), "string \"x\""},
        {Value("a\"b\\c\nd\re\tf"), "string \"a\\\"b\\\\c\\nd\\re\\tf\""},
        {Value(std::string("nul\0", 4)), "string \"nul\\u{0}\""},
        {Value("\x1b[0m\x7f"), "string \"\\u{1b}[0m\\u{7f}\""},
        {Value("\xc2\x85 caf\xc3\xa9 '"), "string \"\\u{85} caf\xc3\xa9 '\""},
        {Value::array(), "sequence"},
        {Value::object(), "map"},
    };
    for (const auto& c : cases) EXPECT_EQ(record::found(c.v), c.text) << c.v.dump();
    // The ordered JSON type describes values the same way.
    EXPECT_EQ(record::found(Ordered(2.5)), "floating point `2.5`");
}

TEST(RecordFound, UnknownVariantForms) {
    // Holds one word in spite of its name; the case without any words is the empty list passed in
    // the last check.
    const std::string_view none[] = {"x"};
    const std::string_view two[] = {"maximize", "minimize"};
    const std::string_view three[] = {"cais", "environment", "runtime"};
    // The wording follows the number of known words: one is named alone, two are joined by "or",
    // three or more become an "one of" list, and none gives "there are no variants".
    EXPECT_EQ(record::unknown_variant("q", std::span(none, 1)).message, "unknown variant `q`, expected `x`");
    EXPECT_EQ(record::unknown_variant("q", two).message, "unknown variant `q`, expected `maximize` or `minimize`");
    EXPECT_EQ(record::unknown_variant("CAIS", three).message,
              "unknown variant `CAIS`, expected one of `cais`, `environment`, `runtime`");
    EXPECT_EQ(record::unknown_variant("q", {}).message, "unknown variant `q`, there are no variants");
}

// A found text or word of any length is quoted by its first 200 bytes (a character that
// the cut would split left out) and "...": a reader's message stays short.
TEST(RecordFound, LongTextsAreQuotedByTheirFirst200Bytes) {
    // The first string is exactly at the limit and must be quoted whole, without dots. The second
    // has 65536 bytes and keeps the first 200.
    const std::string a200(200, 'a'), long_text = std::string(1 << 16, 'a');
    EXPECT_EQ(record::found(Value(a200)), "string \"" + a200 + "\"");
    EXPECT_EQ(record::found(Value(long_text)), "string \"" + a200 + "...\"");
    // 199 bytes, then a two-byte character across the cut; escapes count after the cut.
    EXPECT_EQ(record::found(Value(std::string(199, 'b') + "\xc3\xa9 more")),
              "string \"" + std::string(199, 'b') + "...\"");
    // Each newline is one byte of input but two characters when escaped. The cut counts input
    // bytes, so 300 newlines give 200 escapes, or 400 characters, before the dots.
    std::string escaped;
    for (int i = 0; i < 200; ++i) escaped += "\\n";
    EXPECT_EQ(record::found(Value(std::string(300, '\n'))), "string \"" + escaped + "...\"");
    const std::string_view two[] = {"maximize", "minimize"};
    EXPECT_EQ(record::unknown_variant(long_text, two).message,
              "unknown variant `" + a200 + "...`, expected `maximize` or `minimize`");
    EXPECT_EQ(record::unknown_variant(long_text, {}).message, "unknown variant `" + a200 + "...`, there are no variants");
    // As a reader says it.
    EXPECT_EQ(orvex::test::read_error<Objective>(R"({"direction": ")" + long_text + R"("})"),
              "unknown variant `" + a200 + "...`, expected `maximize` or `minimize`");
}

// A record with a field of every kind, for the texts of a reader that quotes no value.
struct Secretive {
    // Every field in this record is optional, so a row can set a single member and reach its codec
    // without tripping over a missing one.
    std::optional<std::string> key;
    // Three layers deep: optional, map, string. A bad entry checks that the no-quoting setting is
    // handed down to the innermost reader.
    std::optional<std::map<std::string, std::string>> keys;
    // Sixteen bits separate the two failures: "tok-1" has the wrong type, while 70000 and -3 are
    // integers with a value outside 0 to 65535.
    std::optional<std::uint16_t> port;
    std::optional<double> ratio;
    std::optional<bool> flag;
    std::optional<Direction> direction;
    std::optional<datetime::UtcTime> at;
    std::optional<std::vector<Pair>> pairs;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        return fields("Secretive", field("key", &Secretive::key), field("keys", &Secretive::keys),
                      field("port", &Secretive::port), field("ratio", &Secretive::ratio),
                      field("flag", &Secretive::flag), field("direction", &Secretive::direction),
                      field("at", &Secretive::at), field("pairs", &Secretive::pairs));
    }
};

// A reader of an answer that carries a secret quotes no value: every text names kinds,
// through every codec and every depth, and the texts of the default reading stay.
TEST(RecordFound, SecretBearingReadersQuoteNoValue) {
    // Each input is read twice: `quoted` is the text of a default read, `quiet` the text of a read
    // with secret_bearing.
    struct Case {
        const char* json;
        const char* quoted;
        const char* quiet;
    };
    // The quiet text drops the value but keeps its kind and what was expected, so integer `70000`
    // becomes just integer. Known enum words stay, since they come from the declaration and not
    // from the input. In the map form of an enum the key is input too, so `tok` is left out as
    // well. The last row repeats a key and still reads, because the duplicate is gone before the
    // reader sees the parsed value.
    const Case cases[] = {
        {R"({"keys": "sk-live-1"})", R"(invalid type: string "sk-live-1", expected a map)",
         "invalid type: string, expected a map"},
        {R"({"keys": {"orvex": ["sk-live-1"]}})", "invalid type: sequence, expected a string",
         "invalid type: sequence, expected a string"},
        {R"({"keys": {"orvex": 42}})", "invalid type: integer `42`, expected a string",
         "invalid type: integer, expected a string"},
        {R"({"key": true})", "invalid type: boolean `true`, expected a string", "invalid type: boolean, expected a string"},
        {R"({"key": 1.5})", "invalid type: floating point `1.5`, expected a string",
         "invalid type: floating point, expected a string"},
        {R"({"port": "tok-1"})", R"(invalid type: string "tok-1", expected u16)", "invalid type: string, expected u16"},
        {R"({"port": 70000})", "invalid value: integer `70000`, expected u16", "invalid value: integer, expected u16"},
        {R"({"port": -3})", "invalid value: integer `-3`, expected u16", "invalid value: integer, expected u16"},
        {R"({"ratio": "r"})", R"(invalid type: string "r", expected f64)", "invalid type: string, expected f64"},
        {R"({"flag": "yes"})", R"(invalid type: string "yes", expected a boolean)", "invalid type: string, expected a boolean"},
        {R"({"direction": "up-tok"})", "unknown variant `up-tok`, expected `maximize` or `minimize`",
         "unknown variant, expected `maximize` or `minimize`"},
        {R"({"direction": {"tok": null}})", "unknown variant `tok`, expected `maximize` or `minimize`",
         "unknown variant, expected `maximize` or `minimize`"},
        {R"({"direction": 7})", "invalid type: integer `7`, expected string or map",
         "invalid type: integer, expected string or map"},
        {R"({"at": 7})", "invalid type: integer `7`, expected an RFC 3339 formatted date and time string",
         "invalid type: integer, expected an RFC 3339 formatted date and time string"},
        {R"({"pairs": [{"a": 5, "b": "tok"}]})", "invalid type: integer `5`, expected a string",
         "invalid type: integer, expected a string"},
        {R"({"pairs": "tok"})", R"(invalid type: string "tok", expected a sequence)", "invalid type: string, expected a sequence"},
        {R"("sk-live-1")", R"(invalid type: string "sk-live-1", expected struct Secretive)",
         "invalid type: string, expected struct Secretive"},
        {R"(12)", "invalid type: integer `12`, expected struct Secretive", "invalid type: integer, expected struct Secretive"},
        {R"({"key": "a", "key": "b"})", "<ok>", "<ok>"},  // duplicates are the caller's to find
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of<Secretive>(c.json), c.quoted) << c.json;
        // Same input, with secret_bearing as the only difference from the read inside error_of. A
        // change that alters just one of the two texts is therefore caught on its own line.
        auto r = record::read<Secretive>(parse(c.json), record::secret_bearing);
        EXPECT_EQ(r ? std::string("<ok>") : r.error().message, c.quiet) << c.json;
    }
    // unknown_variant obeys a Context passed to it directly, without a read around it. Both the
    // empty list and the two-word list must leave out the word.
    const std::string_view two[] = {"a", "b"};
    EXPECT_EQ(record::unknown_variant("tok", {}, record::Context{0, false, false}).message,
              "unknown variant, there are no variants");
    EXPECT_EQ(record::unknown_variant("tok", two, record::Context{0, false, false}).message,
              "unknown variant, expected `a` or `b`");
}

// ---------------------------------------------------------------- object form

TEST(RecordObject, DefaultsAndAbsentFields) {
    auto r = record::read<EventReward>(parse(R"({"reward_value": 1})"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->objective_key, "reward");
    EXPECT_EQ(r->reward_value, 1.0);
    EXPECT_FALSE(r->reward_type || r->key || r->annotation || r->source);

    // A message has no required field, so an unknown key alone is enough. The unknown value is
    // skipped whatever it nests, and each member keeps its default.
    auto m = record::read<MarkovBlanketMessage>(parse(R"({"unknown": [1, {"deep": null}]})"));
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->content.text || m->content.json_payload);
    EXPECT_EQ(m->message_type, "");
    EXPECT_EQ(m->time_record.event_time, 0.0);
    EXPECT_FALSE(m->time_record.message_time);
    EXPECT_TRUE(m->metadata.empty());

    // Only the required number and an explicit null are given: the null leaves annotation empty,
    // and the other members keep their initializers.
    auto o = record::read<OutcomeReward>(parse(R"({"total_reward": 0.5, "annotation": null})"));
    ASSERT_TRUE(o);
    EXPECT_EQ(o->objective_key, "reward");
    EXPECT_EQ(o->achievements_count, 0);
    EXPECT_EQ(o->total_steps, 0);
    EXPECT_TRUE(o->reward_metadata.empty());
    EXPECT_FALSE(o->annotation);
}

TEST(RecordObject, ErrorTable) {
    // The function pointer carries the record type, so one table can cover several structs.
    struct Case { const char* json; std::string (*read)(const char*); const char* error; };
    // "invalid type" means the wrong kind of JSON, "invalid value" the right kind out of range.
    // 3.0 is a floating point number, so i32 refuses its type; 2147483648 is an integer one above
    // the i32 maximum, so its value is refused. Keys match by exact case, hence `Reward_Value`
    // counts as unknown. With prompt_tokens and total_tokens both absent, the error names
    // prompt_tokens, the one declared first.
    const Case cases[] = {
        {"{}", &error_of<EventReward>, "missing field `reward_value`"},
        {R"({"Reward_Value": 1})", &error_of<EventReward>, "missing field `reward_value`"},
        {R"({"reward_value": 1, "objective_key": null})", &error_of<EventReward>,
         "invalid type: null, expected a string"},
        {R"({"reward_value": "1"})", &error_of<EventReward>, "invalid type: string \"1\", expected f64"},
        {R"({"reward_value": true})", &error_of<EventReward>, "invalid type: boolean `true`, expected f64"},
        // Members are checked in key order: achievements_count sorts first.
        {R"({"total_steps": 1.5, "achievements_count": true})", &error_of<Counts>,
         "invalid type: boolean `true`, expected i32"},
        {R"({"total_steps": 3.0})", &error_of<Counts>, "invalid type: floating point `3.0`, expected i32"},
        {R"({"total_steps": 2147483648})", &error_of<Counts>,
         "invalid value: integer `2147483648`, expected i32"},
        {R"({"total_steps": -2147483649})", &error_of<Counts>,
         "invalid value: integer `-2147483649`, expected i32"},
        {R"({"total_steps": null})", &error_of<Counts>, "invalid type: null, expected i32"},
        {R"({"message_time": 1.0})", &error_of<TimeRecord>, "invalid type: floating point `1.0`, expected i64"},
        {R"({"message_time": 9223372036854775808})", &error_of<TimeRecord>,
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"event_time": null})", &error_of<TimeRecord>, "invalid type: null, expected f64"},
        {R"({"metadata": null})", &error_of<MarkovBlanketMessage>, "invalid type: null, expected a map"},
        {R"({"metadata": []})", &error_of<MarkovBlanketMessage>, "invalid type: sequence, expected a map"},
        {R"({"content": null})", &error_of<MarkovBlanketMessage>,
         "invalid type: null, expected struct MessageContent"},
        {R"({"content": "hi"})", &error_of<MarkovBlanketMessage>,
         "invalid type: string \"hi\", expected struct MessageContent"},
        // A nested error is the whole read's error, unchanged.
        {R"({"time_record": {"message_time": "x"}})", &error_of<MarkovBlanketMessage>,
         "invalid type: string \"x\", expected i64"},
        {"5", &error_of<TimeRecord>, "invalid type: integer `5`, expected struct TimeRecord"},
        {"null", &error_of<TimeRecord>, "invalid type: null, expected struct TimeRecord"},
        {R"("x")", &error_of<TimeRecord>, "invalid type: string \"x\", expected struct TimeRecord"},
        // A missing required field is reported only after every present member read.
        {R"({"seed": 1.5})", &error_of<SeedInfo>, "invalid type: floating point `1.5`, expected i64"},
        {R"({"query": "q"})", &error_of<SeedInfo>, "missing field `seed`"},
        {R"({"seed": 1, "query": null})", &error_of<SeedInfo>, "invalid type: null, expected a string"},
        {R"({"completion_tokens": 5})", &error_of<TokenUsage>, "missing field `prompt_tokens`"},
        {R"({"prompt_tokens": 1, "completion_tokens": 5})", &error_of<TokenUsage>, "missing field `total_tokens`"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.read(c.json), c.error) << c.json;
}

TEST(RecordObject, NumberKinds) {
    // Puts i64 at its minimum and u64 and u32 at their maximum, so a detour through a narrower or
    // differently signed type would show. The integer given for f64 must convert.
    auto w = record::read<Wide>(parse(R"({"i64": -9223372036854775808, "u64": 18446744073709551615,
                                          "u32": 4294967295, "f64": 1700000000, "flag": false,
                                          "any": {"b": [1, null], "a": 2.5}})"));
    ASSERT_TRUE(w) << w.error().message;
    EXPECT_EQ(w->i64, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(w->u64, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(w->u32, 4294967295u);
    EXPECT_EQ(w->f64, 1700000000.0);
    // The keys are in a different order from the input, which makes no difference since both sides
    // are sorted.
    EXPECT_EQ(w->any, parse(R"({"a": 2.5, "b": [1, null]})"));

    // The next checks step just outside the limits: -1 for an unsigned field, and 4294967296, one
    // more than a u32 holds. A boolean is not taken from 0 or from the string "true".
    EXPECT_EQ(error_of<Wide>(R"({"u64": -1})"), "invalid value: integer `-1`, expected u64");
    EXPECT_EQ(error_of<Wide>(R"({"u32": 4294967296})"), "invalid value: integer `4294967296`, expected u32");
    EXPECT_EQ(error_of<Wide>(R"({"u32": -5})"), "invalid value: integer `-5`, expected u32");
    EXPECT_EQ(error_of<Wide>(R"({"flag": 0})"), "invalid type: integer `0`, expected a boolean");
    EXPECT_EQ(error_of<Wide>(R"({"flag": "true"})"), "invalid type: string \"true\", expected a boolean");
    // A JSON value field keeps null as null; it never fails.
    auto n = record::read<Wide>(parse(R"({"any": null})"));
    ASSERT_TRUE(n);
    EXPECT_TRUE(n->any.is_null());

    // Non-negative values held as signed (built in C++) read like parsed ones.
    Value built = Value::object();
    // The explicit int64_t makes the value hold a signed number. The unsigned field below must
    // accept it by its value, 7, and not refuse it for how it is stored.
    built["i64"] = std::int64_t{5};
    built["u32"] = std::int64_t{7};
    auto b = record::read<Wide>(built);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->i64, 5);
    EXPECT_EQ(b->u32, 7u);
}

TEST(RecordObject, AliasAndDuplicateField) {
    auto s = record::read<SeedInfo>(parse(R"({"seed": 3, "score": 0.5})"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->seed, 3);
    EXPECT_EQ(s->reward, 0.5);
    // `reward` sorts before `score`, so the main key is met first and the alias makes the
    // duplicate.
    EXPECT_EQ(error_of<SeedInfo>(R"({"seed": 3, "reward": 1, "score": 0.5})"), "duplicate field `reward`");

    auto j = record::read<JobSubmitResponse>(parse(R"({"id": "job-1"})"));
    ASSERT_TRUE(j);
    EXPECT_EQ(j->job_id, "job-1");
    // Here the alias comes first, as `id` sorts before `job_id`, yet the error still uses the main
    // name.
    EXPECT_EQ(error_of<JobSubmitResponse>(R"({"id": "a", "job_id": "b"})"), "duplicate field `job_id`");
    // A near miss in spelling is just an unknown key: it is ignored, and the required field then
    // counts as missing.
    EXPECT_EQ(error_of<JobSubmitResponse>(R"({"jobid": "a"})"), "missing field `job_id`");
}

TEST(RecordObject, OrderedInputVisitsItsOwnOrder) {
    // Readers also take insertion-ordered values (dicts visited in their own order).
    Ordered o = Ordered::object();
    // Both members are wrong on purpose. Inserted first, total_steps is visited first and its
    // error wins; the sorted Value in the error table reports achievements_count for the same
    // mistake.
    o["total_steps"] = 1.5;
    o["achievements_count"] = true;
    auto r = record::read<Counts>(o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "invalid type: floating point `1.5`, expected i32");
    Ordered ok = Ordered::object();
    // An unknown key ahead of the known ones must be passed over without ending the read.
    ok["rules"] = 1;
    ok["reward_value"] = 2;
    ok["annotation"] = Ordered::array({1, 2});
    auto e = record::read<EventReward>(ok);
    ASSERT_TRUE(e);
    // The annotation is stored as a Value even though the input was Ordered, so it compares equal
    // to a parsed one.
    EXPECT_EQ(*e->annotation, parse("[1, 2]"));
}

// ---------------------------------------------------------------- array form

TEST(RecordArray, PositionalReading) {
    // Elements fill fields in declared order: "q" goes to objective_key and 2 to reward_value. The
    // four optional fields behind them have no element and stay empty.
    auto e = record::read<EventReward>(parse(R"(["q", 2])"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->objective_key, "q");
    EXPECT_EQ(e->reward_value, 2.0);
    EXPECT_FALSE(e->reward_type || e->annotation);

    // With nothing required, an array may stop at any point; the fields without an element take
    // their defaults.
    auto t = record::read<TimeRecord>(parse("[]"));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->event_time, 0.0);
    auto t1 = record::read<TimeRecord>(parse("[1.5]"));
    ASSERT_TRUE(t1);
    EXPECT_EQ(t1->event_time, 1.5);
    // null takes up the second position but leaves the optional field empty, the same result as
    // leaving the element out.
    auto t2 = record::read<TimeRecord>(parse("[1, null]"));
    ASSERT_TRUE(t2);
    EXPECT_FALSE(t2->message_time);

    auto s = record::read<SeedInfo>(parse("[7]"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->seed, 7);
    EXPECT_EQ(s->query, "");

    // Nested records may come in either form.
    auto m = record::read<MarkovBlanketMessage>(parse(R"([["hi", null], "user", [3], {"k": 1}])"));
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(m->content.text, "hi");
    EXPECT_EQ(m->message_type, "user");
    EXPECT_EQ(m->time_record.event_time, 3.0);
    EXPECT_EQ(m->metadata.at("k"), Value(1));
}

TEST(RecordArray, LengthErrors) {
    struct Case { const char* json; std::string (*read)(const char*); const char* error; };
    // For a short array the length reported is the position of the first element that is needed
    // and missing, not the size of the input. [] gives 1 for EventReward because position 0 falls
    // back to its default, but 0 for SeedInfo, whose first field is required. For a long array it
    // is the full size, as in 3 for ["a", "b", "c"]. In [1, "x", 3] the bad element is reported
    // although the array is also too long.
    const Case cases[] = {
        {"[]", &error_of<EventReward>, "invalid length 1, expected struct EventReward with 6 elements"},
        {R"(["q"])", &error_of<EventReward>, "invalid length 1, expected struct EventReward with 6 elements"},
        {"[]", &error_of<OutcomeReward>, "invalid length 1, expected struct OutcomeReward with 6 elements"},
        {"[]", &error_of<SeedInfo>, "invalid length 0, expected struct SeedInfo with 6 elements"},
        {"[10, 5]", &error_of<TokenUsage>, "invalid length 2, expected struct TokenUsage with 5 elements"},
        {"[]", &error_of<One>, "<ok>"},
        {"[1, 2]", &error_of<One>, "invalid length 2, expected fewer elements in array"},
        {R"(["a", "b", "c"])", &error_of<Pair>, "invalid length 3, expected fewer elements in array"},
        {"[1, 2, 3]", &error_of<TimeRecord>, "invalid length 3, expected fewer elements in array"},
        {R"([1, "q", "e", null, null, null, 0])", &error_of<SeedInfo>, "invalid length 7, expected fewer elements in array"},
        // Element errors come before the length check.
        {R"([1, "x", 3])", &error_of<TimeRecord>, "invalid type: string \"x\", expected i64"},
        {R"(["hi"])", &error_of<MarkovBlanketMessage>, "invalid type: string \"hi\", expected struct MessageContent"},
        // Optional fields that still need their element.
        {R"(["a", 1])", &error_of<Strict>, "<ok>"},
        {R"(["a"])", &error_of<Strict>, "invalid length 1, expected struct Strict with 2 elements"},
        {"[]", &error_of<Strict>, "invalid length 0, expected struct Strict with 2 elements"},
        {"{}", &error_of<Strict>, "<ok>"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.read(c.json), c.error) << c.json;
}

// ---------------------------------------------------------------- flattened part

TEST(RecordFlatten, OwnFieldsThenBase) {
    // The base keys lie next to actions in the same object, and event_type, which no field claims,
    // is ignored.
    auto r = record::read<RuntimeEvent>(parse(R"({"event_type": "runtime", "actions": [1, -2],
        "system_instance_id": "sys", "time_record": {"event_time": 4}, "metadata": {"m": true}})"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->actions, (std::vector<std::int32_t>{1, -2}));
    EXPECT_EQ(r->base.system_instance_id, "sys");
    EXPECT_EQ(r->base.time_record.event_time, 4.0);
    EXPECT_EQ(r->base.metadata.at("m"), Value(true));
    EXPECT_FALSE(r->base.event_metadata);

    // An object with nothing but the tag is enough, because neither the own fields nor the base
    // fields are required.
    auto only_tag = record::read<LMCAISEvent>(parse(R"({"event_type": "cais"})"));
    ASSERT_TRUE(only_tag);
    EXPECT_EQ(only_tag->model_name, "");
    EXPECT_FALSE(only_tag->call_records);
    EXPECT_FALSE(only_tag->total_tokens);
    EXPECT_EQ(only_tag->base.system_instance_id, "");

    // Present but empty lists must stay apart from absent ones, so the optionals are checked first
    // and the size afterwards.
    auto empty_meta = record::read<LMCAISEvent>(parse(R"({"event_metadata": [], "call_records": []})"));
    ASSERT_TRUE(empty_meta);
    ASSERT_TRUE(empty_meta->base.event_metadata);
    EXPECT_TRUE(empty_meta->base.event_metadata->empty());
    ASSERT_TRUE(empty_meta->call_records);
}

TEST(RecordFlatten, ErrorTable) {
    struct Case { const char* json; std::string (*read)(const char*); const char* error; };
    // Covers two rules. A record with a flattened part settles its own fields first, so
    // total_tokens is reported although system_instance_id sorts earlier. Inside the flattened
    // part an overlong array gets another text: [1, 2, 3] for time_record says "expected 2
    // elements in sequence", while the same array read through BaseEventFields directly says
    // "expected fewer elements in array".
    const Case cases[] = {
        {"[]", &error_of<RuntimeEvent>, "invalid type: sequence, expected struct RuntimeEvent"},
        {R"(["runtime"])", &error_of<LMCAISEvent>, "invalid type: sequence, expected struct LMCAISEvent"},
        {"null", &error_of<RuntimeEvent>, "invalid type: null, expected struct RuntimeEvent"},
        // Own field error before a base error although the base key sorts first.
        {R"({"system_instance_id": 7, "total_tokens": true})", &error_of<LMCAISEvent>,
         "invalid type: boolean `true`, expected i32"},
        {R"({"system_instance_id": 7})", &error_of<LMCAISEvent>, "invalid type: integer `7`, expected a string"},
        {R"({"actions": [1, 2.5]})", &error_of<RuntimeEvent>, "invalid type: floating point `2.5`, expected i32"},
        {R"({"actions": [3000000000]})", &error_of<RuntimeEvent>,
         "invalid value: integer `3000000000`, expected i32"},
        {R"({"actions": null})", &error_of<RuntimeEvent>, "invalid type: null, expected a sequence"},
        {R"({"call_records": [{"n": 1}, {"n": "x"}]})", &error_of<LMCAISEvent>,
         "invalid type: string \"x\", expected i64"},
        // Inside the flattened part a too long array counts the elements read.
        {R"({"time_record": [1, 2, 3]})", &error_of<RuntimeEvent>, "invalid length 3, expected 2 elements in sequence"},
        {R"({"time_record": [1, 2, 3, 4]})", &error_of<RuntimeEvent>,
         "invalid length 4, expected 2 elements in sequence"},
        {R"({"time_record": [1, 2]})", &error_of<RuntimeEvent>, "<ok>"},
        {R"({"time_record": null})", &error_of<RuntimeEvent>, "invalid type: null, expected struct TimeRecord"},
        {R"({"metadata": 1})", &error_of<RuntimeEvent>, "invalid type: integer `1`, expected a map"},
        // The same array read outside a flattened part.
        {R"({"time_record": [1, 2, 3]})", &error_of<BaseEventFields>,
         "invalid length 3, expected fewer elements in array"},
        {"[1, [1, 2, 3]]", &error_of<BaseEventFields>, "invalid type: integer `1`, expected a string"},
        {R"(["s", [1, 2, 3]])", &error_of<BaseEventFields>, "invalid length 3, expected fewer elements in array"},
        {R"(["s", [], {}, null, 5])", &error_of<BaseEventFields>, "invalid length 5, expected fewer elements in array"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.read(c.json), c.error) << c.json;
}

struct HasOneFieldPart {
    // Declared before name, yet its field is written after it: the order of calls in record_fields
    // counts, not the order of the members.
    One one;
    std::string name;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        return fields("HasOneFieldPart", field("name", &HasOneFieldPart::name), flatten(&HasOneFieldPart::one));
    }
};

// Places the one-field record behind a named key, so it can be given as an array.
struct HoldsOne {
    One inner;
    static constexpr auto record_fields() {
        using namespace orvex::record;
        return fields("HoldsOne", field("inner", &HoldsOne::inner));
    }
};

// Its only content is a flattened part, so `inner` is read under the flattened rules, where the
// other length text applies.
struct FlattenHoldsOne {
    HoldsOne part;
    static constexpr auto record_fields() {
        using namespace orvex::record;
        return fields("FlattenHoldsOne", flatten(&FlattenHoldsOne::part));
    }
};

TEST(RecordFlatten, SingularElementText) {
    // One has a single field, so the count reads "1 element" and not "1 elements". The next check
    // reads the same JSON without flattening and expects the array wording.
    EXPECT_EQ(error_of<FlattenHoldsOne>(R"({"inner": [1, 2]})"), "invalid length 2, expected 1 element in sequence");
    EXPECT_EQ(error_of<HoldsOne>(R"({"inner": [1, 2]})"), "invalid length 2, expected fewer elements in array");
    EXPECT_EQ(error_of<HoldsOne>(R"({"inner": []})"), "<ok>");
    // The outer array gives HoldsOne its one element, and the inner empty array gives One none, so
    // n keeps its default.
    EXPECT_EQ(error_of<HoldsOne>(R"([[]])"), "<ok>");
    auto r = record::read<HasOneFieldPart>(parse(R"({"n": 4, "name": "x"})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->one.n, 4);
    EXPECT_EQ(record::to_json_text(*r), R"({"name":"x","n":4})");
}

// ---------------------------------------------------------------- kept keys

TEST(RecordRest, KeepsUnknownKeysAndWritesThemLast) {
    // The unknown keys are given out of order, and provider comes before model. The text written
    // back shows both orders: named fields as declared, then the kept keys sorted, alpha before
    // zeta.
    auto p = record::read<PolicyConfig>(parse(R"({"provider": "openai", "model": "m", "zeta": [1], "alpha": {"x": 1}})"));
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(p->model, "m");
    EXPECT_EQ(p->extra.size(), 2u);
    EXPECT_EQ(p->extra.at("zeta"), parse("[1]"));
    EXPECT_EQ(record::to_json_text(*p), R"({"model":"m","provider":"openai","alpha":{"x":1},"zeta":[1]})");

    // Once set, the two optional fields take their declared place, ahead of the kept keys, instead
    // of being appended at the end.
    p->temperature = 0.5;
    p->max_tokens = 100;
    EXPECT_EQ(record::to_json_text(*p),
              R"({"model":"m","provider":"openai","temperature":0.5,"max_tokens":100,"alpha":{"x":1},"zeta":[1]})");
    // A kept key never overrides a named field.
    p->extra["model"] = "other";
    EXPECT_EQ(record::to_value(*p)["model"], "m");

    // Each field could take a default, so an array form would accept []. The refusal shows that a
    // record with kept keys is read from an object only.
    EXPECT_EQ(error_of<PolicyConfig>("[]"), "invalid type: sequence, expected struct PolicyConfig");
    EXPECT_EQ(error_of<PolicyConfig>(R"({"max_tokens": -1})"), "invalid value: integer `-1`, expected u64");
}

// ---------------------------------------------------------------- enumerations

TEST(RecordEnum, ReadingForms) {
    // A variant may be given as its word or as an object with that word as its only key and null
    // as the content; direction uses the first form and kind the second.
    auto o = record::read<Objective>(parse(R"({"direction": "minimize", "kind": {"runtime": null}, "only": ["single"]})"));
    ASSERT_TRUE(o) << o.error().message;
    EXPECT_EQ(o->direction, Direction::Minimize);
    EXPECT_EQ(o->kind, EventKind::Runtime);
    EXPECT_EQ(o->only, std::vector<Only>{Only::Single});

    struct Case { const char* json; const char* error; };
    // Words match exactly, with no trimming and no change of case. The map form needs exactly one
    // key, so both {} and two keys fail. The key is checked before its content: {"up": 1} reports
    // the unknown word, while {"maximize": 1} passes that check and fails on the 1, where null is
    // needed.
    const Case cases[] = {
        {R"({"direction": "Maximize"})", "unknown variant `Maximize`, expected `maximize` or `minimize`"},
        {R"({"direction": " maximize"})", "unknown variant ` maximize`, expected `maximize` or `minimize`"},
        {R"({"direction": ""})", "unknown variant ``, expected `maximize` or `minimize`"},
        {R"({"kind": "CAIS"})", "unknown variant `CAIS`, expected one of `cais`, `environment`, `runtime`"},
        {R"({"only": ["double"]})", "unknown variant `double`, expected `single`"},
        {R"({"direction": null})", "invalid type: null, expected string or map"},
        {R"({"direction": 1})", "invalid type: integer `1`, expected string or map"},
        {R"({"direction": []})", "invalid type: sequence, expected string or map"},
        {R"({"direction": {}})", "invalid value: map, expected map with a single key"},
        {R"({"direction": {"maximize": null, "minimize": null}})", "invalid value: map, expected map with a single key"},
        {R"({"direction": {"maximize": 1}})", "invalid type: integer `1`, expected unit"},
        {R"({"direction": {"up": 1}})", "unknown variant `up`, expected `maximize` or `minimize`"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of<Objective>(c.json), c.error) << c.json;
}

TEST(RecordEnum, WordsTagsAndWriting) {
    // The lookups work without any JSON. A word in the wrong case gives an empty result here, not
    // an error text.
    EXPECT_EQ(record::enum_word(EventKind::Environment), "environment");
    EXPECT_EQ(record::enum_from_word<EventKind>("runtime"), EventKind::Runtime);
    EXPECT_FALSE(record::enum_from_word<EventKind>("Runtime"));

    // Reads a bare tag instead of a field. The list of words in the error is the same, but a wrong
    // type says "expected variant identifier" where a field says "expected string or map".
    EXPECT_EQ(record::read_variant_identifier<EventKind>(Value("cais")).value(), EventKind::Cais);
    EXPECT_EQ(record::read_variant_identifier<EventKind>(Value("Runtime")).error().message,
              "unknown variant `Runtime`, expected one of `cais`, `environment`, `runtime`");
    EXPECT_EQ(record::read_variant_identifier<EventKind>(Value(0)).error().message,
              "invalid type: integer `0`, expected variant identifier");
    EXPECT_EQ(record::read_variant_identifier<EventKind>(Value(nullptr)).error().message,
              "invalid type: null, expected variant identifier");

    Objective o{Direction::Minimize, EventKind::Cais, {Only::Single}};
    EXPECT_EQ(record::to_json_text(o), R"({"direction":"minimize","kind":"cais","only":["single"]})");
    // Reads the written value back; kind was written as a plain word, not in the map form.
    auto back = record::read<Objective>(record::to_value(o));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->kind, EventKind::Cais);
}

// ---------------------------------------------------------------- times and clock defaults

TEST(RecordTime, ReadingAndDefaults) {
    auto s = record::read<Step>(parse(R"({"completed_at": null})"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->timestamp, fixed_now());  // the default is taken when the field is settled
    EXPECT_FALSE(s->completed_at);
    // The array form must reach the same clock default when the element is missing.
    auto a = record::read<Step>(parse("[]"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->timestamp, fixed_now());

    auto t = record::read<Step>(parse(R"({"timestamp": "2024-05-01T10:00:00+02:00"})"));
    ASSERT_TRUE(t);
    // The offset is applied and not kept: 10:00 at +02:00 is written as 08:00 in UTC.
    EXPECT_EQ(datetime::to_rfc3339_z(t->timestamp), "2024-05-01T08:00:00Z");

    struct Case { const char* json; const char* error; };
    // A null timestamp fails, as the clock default covers absence only. The four string rows each
    // break one thing: no offset at the end, an extra character after Z, month 13, and an X in
    // place of the T. The message then comes without the "invalid type" frame and does not quote
    // the input.
    const Case cases[] = {
        {R"({"timestamp": null})", "invalid type: null, expected an RFC 3339 formatted date and time string"},
        {R"({"timestamp": 5})", "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
        {R"({"timestamp": "2024-01-02T03:04:05"})", "premature end of input"},
        {R"({"timestamp": "2024-01-02T03:04:05Zx"})", "trailing input"},
        {R"({"completed_at": "2024-13-02T03:04:05Z"})", "input is out of range"},
        {R"({"completed_at": "2024-01-02X03:04:05Z"})", "input contains invalid characters"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of<Step>(c.json), c.error) << c.json;
}

// ---------------------------------------------------------------- writers

TEST(RecordWrite, SortedValueAndDeclarationOrderText) {
    // Aggregate initialization in declared order: prompt 10, completion 5, total 15, reasoning 0,
    // cached 2.
    TokenUsage u{10, 5, 15, 0, 2};
    Value v = record::to_value(u);
    std::vector<std::string> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    // Sorted keys are the rule for the value form, and dumping that value below keeps them,
    // whereas to_json_text goes straight from the struct in declared order.
    EXPECT_EQ(keys, (std::vector<std::string>{"cached_tokens", "completion_tokens", "prompt_tokens",
                                              "reasoning_tokens", "total_tokens"}));
    EXPECT_EQ(record::to_json_text(u),
              R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"reasoning_tokens":0,"cached_tokens":2})");
    EXPECT_EQ(orvex::json::dump(v),
              R"({"cached_tokens":2,"completion_tokens":5,"prompt_tokens":10,"reasoning_tokens":0,"total_tokens":15})");
}

TEST(RecordWrite, NullsNonFiniteAndNesting) {
    TimeRecord t{1.5, std::nullopt};
    EXPECT_EQ(record::to_json_text(t), R"({"event_time":1.5,"message_time":null})");
    // JSON has no NaN or infinity, so both are written as null. A plain double does not read null,
    // so such output cannot be read back into TimeRecord; compare the optional reward below.
    t.event_time = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(record::to_json_text(t), R"({"event_time":null,"message_time":null})");
    EXPECT_TRUE(record::to_value(t)["event_time"].is_null());
    t.event_time = -std::numeric_limits<double>::infinity();
    EXPECT_TRUE(record::to_value(t)["event_time"].is_null());

    SeedInfo s{3, "q", "e", std::nullopt, true, std::numeric_limits<double>::infinity()};
    EXPECT_EQ(record::to_json_text(s),
              R"({"seed":3,"query":"q","expected":"e","predicted":null,"correct":true,"reward":null})");
    // Infinity went out as null and comes back as an empty optional: the read succeeds, but the
    // number is lost.
    auto back = record::read<SeedInfo>(record::to_value(s));
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->reward);

    MarkovBlanketMessage m;
    // The payload is a string that happens to contain JSON. It must be written as an escaped
    // string and not spliced in as an object.
    m.content.json_payload = R"({"a":1})";
    m.metadata["z"] = 1;
    // Pins the number format in text: 1e16 without a plus sign, 0.00001 without an exponent. A
    // zero double elsewhere in the text keeps its fraction as 0.0.
    m.metadata["a"] = Value::array({1e16, 0.00001});
    EXPECT_EQ(record::to_json_text(m),
              R"({"content":{"text":null,"json_payload":"{\"a\":1}"},"message_type":"",)"
              R"("time_record":{"event_time":0.0,"message_time":null},"metadata":{"a":[1e16,0.00001],"z":1}})");
}

TEST(RecordWrite, FlattenedPartInline) {
    RuntimeEvent e;
    auto text = record::to_json_text(e);
    // The base fields appear directly in the object, first because flatten comes first. Without
    // skip rules, empty containers are written as {} and [] and the empty optional as null.
    EXPECT_EQ(text,
              R"({"system_instance_id":"","time_record":{"event_time":0.0,"message_time":null},)"
              R"("metadata":{},"event_metadata":null,"actions":[]})");
    Value v = record::to_value(e);
    std::vector<std::string> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"actions", "event_metadata", "metadata", "system_instance_id",
                                              "time_record"}));
    // The null for event_metadata and the empty actions in the written value must be accepted by
    // the reader.
    auto back = record::read<RuntimeEvent>(v);
    ASSERT_TRUE(back);
}

TEST(RecordWrite, SkipRulesAndTimes) {
    Step s;
    s.step_id = "s1";
    // 1704164645 seconds is 2024-01-02 03:04:05 UTC, and 123000000 nanoseconds are written as
    // .123, without trailing zeros.
    s.timestamp = *datetime::UtcTime::from_unix(1704164645, 123000000);
    // Set so that the comparison below fails if the token ever reaches the output.
    s.token = "secret";
    EXPECT_EQ(record::to_json_text(s), R"({"step_id":"s1","timestamp":"2024-01-02T03:04:05.123Z","completed_at":null})");
    s.tags = {"a"};
    // Inserted in reverse, so the expected text also shows that the map writes v1 before v2.
    s.versions["v2"] = 2;
    s.versions["v1"] = -1;
    // One nanosecond after the epoch needs all nine fraction digits, the other extreme from the
    // .123 above.
    s.completed_at = *datetime::UtcTime::from_unix(0, 1);
    EXPECT_EQ(record::to_json_text(s),
              R"({"step_id":"s1","timestamp":"2024-01-02T03:04:05.123Z",)"
              R"("completed_at":"1970-01-01T00:00:00.000000001Z","tags":["a"],"versions":{"v1":-1,"v2":2}})");
    // The never-written field is still read.
    auto r = record::read<Step>(parse(R"({"token": "t", "versions": {"a": 1}})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->token, "t");
    EXPECT_EQ(r->versions.at("a"), 1);
    // Errors in map values are reported like field errors, without naming the key.
    EXPECT_EQ(error_of<Step>(R"({"versions": {"a": 1.5}})"), "invalid type: floating point `1.5`, expected i64");
}

TEST(RecordWrite, RoundTrips) {
    OutcomeReward o;
    o.objective_key = "acc";
    o.total_reward = 3.5;
    o.achievements_count = -2;
    // The null sits inside a Value and must survive the round trip as null, unlike a null given
    // directly to an optional field.
    o.reward_metadata["k"] = Value::object({{"n", nullptr}});
    o.annotation = Value::array({1, "x"});
    auto back = record::read<OutcomeReward>(record::to_value(o));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->objective_key, "acc");
    EXPECT_EQ(back->total_reward, 3.5);
    EXPECT_EQ(back->achievements_count, -2);
    EXPECT_EQ(back->reward_metadata.at("k"), o.reward_metadata.at("k"));
    EXPECT_EQ(back->annotation, o.annotation);
    // The text form reads back the same way.
    auto again = record::read<OutcomeReward>(orvex::test::parse(record::to_json_text(o)));
    ASSERT_TRUE(again);
    // The struct defines no equality, so both sides are turned into values, which covers all
    // fields in one comparison.
    EXPECT_EQ(record::to_value(*again), record::to_value(o));
}

// ---------------------------------------------------------------- depth bound

TEST(RecordDepth, DeepNestingFailsInsteadOfCrashing) {
    std::string deep;
    // Each step opens an object and its children array, and the second loop closes them in the
    // matching order, so the innermost array is empty.
    for (int i = 0; i < 100000; ++i) deep += R"({"children":[)";
    for (int i = 0; i < 100000; ++i) deep += "]}";
    const Value v = orvex::test::parse(deep);
    // The parser takes the 100000 levels, so it is the record reader that has to stop. It must
    // return an error before the nested calls use up the stack.
    auto r = record::read<Node>(v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "recursion limit exceeded");

    // Ordinary nesting has to stay readable. Together the two cases place the limit between 20 and
    // 100000 levels without fixing its exact value.
    std::string shallow;
    for (int i = 0; i < 20; ++i) shallow += R"({"children":[)";
    for (int i = 0; i < 20; ++i) shallow += "]}";
    EXPECT_TRUE(record::read<Node>(orvex::test::parse(shallow)));
}

}  // namespace
