/*
 * Checks how the data records are read from JSON and written back. For each group of records one
 * test pins defaults and the exact written text, and a table pins the message for each bad input.
 * The shared round-trip helper writes a record in its several forms and reads them all back; the
 * last test feeds it generated records of every group. Throughout, a record may be given as an
 * object or as an array in declaration order, and values are checked for kind and integer range
 * but hardly ever for sense.
 */
#include "core/data/artifacts.hpp"
#include "core/data/context_override.hpp"
#include "core/data/judgements.hpp"
#include "core/data/objectives.hpp"
#include "core/data/rewards.hpp"
#include "core/data/rubrics.hpp"
#include "core/base/json.hpp"
#include "core/base/record.hpp"
#include "support/record_reading.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using orvex::json::Ordered;
using orvex::json::Value;
namespace record = orvex::record;
namespace json = orvex::json;
namespace rubrics = orvex::data::rubrics;
namespace judgements = orvex::data::judgements;
namespace objectives = orvex::data::objectives;
namespace rewards = orvex::data::rewards;
namespace artifacts = orvex::data::artifacts;
namespace overrides = orvex::data::context_override;
namespace enums = orvex::data::enums;

using orvex::test::check_reads;
using orvex::test::parse;
using orvex::test::read_error;
using orvex::test::read_ok;

// Writes `r` in each of its forms and reads every one back: the JSON value, the
// declaration-ordered value and the compact text all give a record with the same JSON
// value, and the text is the ordered value's text.
template <class R>
void expect_round_trip(const R& r) {
    const Value value = record::to_value(r);
    const Ordered ordered = record::to_ordered(r);
    const std::string text = record::to_json_text(r);
    // The text must keep declaration order, so it is compared with the dump of the ordered value
    // and not with that of the sorted one.
    EXPECT_EQ(text, json::dump(ordered));
    auto from_value = record::read<R>(value);
    auto from_ordered = record::read<R>(ordered);
    auto from_text = record::read<R>(parse(text));
    // A failed ASSERT returns from this helper only; the calling test carries on with its next
    // statement. The checks come before the dereferences below, which need a value.
    ASSERT_TRUE(from_value) << from_value.error().message;
    ASSERT_TRUE(from_ordered) << from_ordered.error().message;
    ASSERT_TRUE(from_text) << from_text.error().message;
    // Records are compared through their JSON values, so R needs no equality operator of its own.
    EXPECT_EQ(record::to_value(*from_value), value) << text;
    EXPECT_EQ(record::to_value(*from_ordered), value) << text;
    EXPECT_EQ(record::to_value(*from_text), value) << text;
    // The positional form of the text reads back the same record.
    if constexpr (!record::RecordCodec<R>::object_only) {
        // Builds the positional form by dropping the keys of the ordered value. It must start from
        // the ordered one, since position is what names a field: a rubric becomes ["1", null, [],
        // "weighted_sum", {}]. Records whose codec is object_only have no such form and skip this
        // branch at compile time.
        Value array = Value::array();
        for (const auto& [_, v] : ordered.items()) array.push_back(Value(v));
        auto from_array = record::read<R>(array);
        ASSERT_TRUE(from_array) << from_array.error().message;
        EXPECT_EQ(record::to_value(*from_array), value) << text;
    }
}

// The keys of a declaration-ordered object.
std::vector<std::string> keys(const Ordered& o) {
    // Gives the keys in the order they were written, which is how tests check declaration order
    // without spelling out the values.
    std::vector<std::string> out;
    for (const auto& [k, _] : o.items()) out.push_back(k);
    return out;
}

// ---------------------------------------------------------------- rubrics

TEST(DataRubrics, DefaultsAndWriters) {
    // Only version is required. Absent fields are still written: an optional one as null, the
    // others with their defaults. The text keeps declaration order, whereas the dump of the JSON
    // value is sorted by key, hence two expected strings for one record.
    auto r = read_ok<rubrics::Rubric>(R"({"version": "1"})");
    EXPECT_EQ(r.aggregation, "weighted_sum");
    EXPECT_EQ(rubrics::default_aggregation(), "weighted_sum");
    EXPECT_EQ(record::to_json_text(r),
              R"({"version":"1","goal_text":null,"criteria":[],"aggregation":"weighted_sum","metadata":{}})");
    EXPECT_EQ(record::to_value(r).dump(),
              R"({"aggregation":"weighted_sum","criteria":[],"goal_text":null,"metadata":{},"version":"1"})");

    // The default weight is a floating-point number and is written as 1.0, not 1.
    auto c = read_ok<rubrics::Criterion>(R"({"id": "a", "description": "b"})");
    EXPECT_EQ(record::to_json_text(c),
              R"({"id":"a","description":"b","weight":1.0,"required":false,"scale_max":null,"examples":[]})");
    // Integers are accepted where a double is stored, and the integer form is not kept: 2 comes
    // back as 2.0.
    auto two = read_ok<rubrics::Criterion>(R"({"id": "a", "description": "b", "weight": 2, "scale_max": 2})");
    EXPECT_EQ(record::to_json_text(two),
              R"({"id":"a","description":"b","weight":2.0,"required":false,"scale_max":2.0,"examples":[]})");
    // No ranges: any weight, any score against any scale; any aggregation text.
    auto free = read_ok<rubrics::Rubric>(
        R"({"version": "", "aggregation": "", "criteria": [{"id": "a", "description": "", "weight": -3,
            "scale_max": -1, "examples": [{"content": "x", "expected_score": 99}]}]})");
    // An empty aggregation that is present stays empty; the default stands in only for an absent
    // key.
    EXPECT_EQ(free.aggregation, "");
    EXPECT_EQ(free.criteria[0].weight, -3.0);
    EXPECT_EQ(free.criteria[0].examples[0].expected_score, 99.0);
}

// Rows expecting "<read>" are inputs that must be accepted. They mark the difference between
// optional fields, which take null, and defaulted ones such as aggregation or criteria, which may
// be absent but not null.
TEST(DataRubrics, ErrorTable) {
    // Values that are present are checked before absences: {"weight": null} reports the null
    // although id is missing too. A short array is an error only if a required element is not
    // supplied, and the message gives its position and the full field count. ["a"] for a Criterion
    // lacks description at position 1, so it says length 1 of 6. Surplus elements are reported
    // only after the known ones have been read, so [1, null, [], "w", {}, 1] fails on the integer
    // in front and not on its sixth element.
    check_reads({
        {read_error<rubrics::Rubric>, "{}", "missing field `version`"},
        {read_error<rubrics::Criterion>, "{}", "missing field `id`"},
        {read_error<rubrics::Criterion>, R"({"id": "a"})", "missing field `description`"},
        {read_error<rubrics::Criterion>, R"({"weight": null})", "invalid type: null, expected f64"},
        {read_error<rubrics::Criterion>, R"({"id": "a", "description": "b", "required": 1})",
         "invalid type: integer `1`, expected a boolean"},
        {read_error<rubrics::Rubric>, R"({"version": 1})", "invalid type: integer `1`, expected a string"},
        {read_error<rubrics::Rubric>, R"({"version": "1", "aggregation": null})",
         "invalid type: null, expected a string"},
        {read_error<rubrics::Rubric>, R"({"version": "1", "criteria": null})",
         "invalid type: null, expected a sequence"},
        {read_error<rubrics::Rubric>, R"({"version": "1", "criteria": {}})", "invalid type: map, expected a sequence"},
        {read_error<rubrics::Rubric>, R"({"version": "1", "metadata": null})", "invalid type: null, expected a map"},
        {read_error<rubrics::Rubric>, R"({"version": "1", "goal_text": null})", "<read>"},
        {read_error<rubrics::Criterion>, R"({"id": "a", "description": "b", "scale_max": null})", "<read>"},
        // Nested errors read like top-level ones.
        {read_error<rubrics::Rubric>, R"({"version": "1", "criteria": [{"id": "a"}]})",
         "missing field `description`"},
        {read_error<rubrics::Rubric>,
         R"({"version": "1", "criteria": [{"id": "a", "description": "b", "examples": [{"content": "x"}]}]})",
         "missing field `expected_score`"},
        {read_error<rubrics::Rubric>, R"({"version": "1", "criteria": [["a"]]})",
         "invalid length 1, expected struct Criterion with 6 elements"},
        // Positional form.
        {read_error<rubrics::Rubric>, "[]", "invalid length 0, expected struct Rubric with 5 elements"},
        {read_error<rubrics::Rubric>, R"(["1", null, [], "w", {}, 1])",
         "invalid length 6, expected fewer elements in array"},
        {read_error<rubrics::Rubric>, R"([1, null, [], "w", {}, 1])", "invalid type: integer `1`, expected a string"},
        {read_error<rubrics::CriterionExample>, R"(["x"])",
         "invalid length 1, expected struct CriterionExample with 3 elements"},
        {read_error<rubrics::Rubric>, "null", "invalid type: null, expected struct Rubric"},
        {read_error<rubrics::Rubric>, "3", "invalid type: integer `3`, expected struct Rubric"},
        {read_error<rubrics::Criterion>, R"("a")", "invalid type: string \"a\", expected struct Criterion"},
        {read_error<rubrics::CriterionExample>, "true", "invalid type: boolean `true`, expected struct CriterionExample"},
    });
}

// Objects and arrays can be mixed freely at each level of nesting, because every nested record is
// read by the same rules as the outer one.
TEST(DataRubrics, PositionalFormsMix) {
    // Trailing elements may be left off when they have defaults; one element is enough here
    // because version comes first and is the only required field.
    auto r = read_ok<rubrics::Rubric>(R"(["1"])");
    EXPECT_EQ(r.version, "1");
    EXPECT_EQ(r.aggregation, "weighted_sum");
    // The first criterion is positional and the second an object whose example is positional
    // again. In ["a", "b"] the elements are id and description, and the weight falls back to 1.0.
    auto mixed = read_ok<rubrics::Rubric>(
        R"(["2", "goal", [["a", "b"], {"id": "c", "description": "d", "examples": [["x", 3]]}]])");
    ASSERT_EQ(mixed.criteria.size(), 2u);
    EXPECT_EQ(mixed.criteria[0].id, "a");
    EXPECT_EQ(mixed.criteria[0].weight, 1.0);
    // Asserted before indexing, since reading examples[0] of an empty vector would be undefined.
    ASSERT_EQ(mixed.criteria[1].examples.size(), 1u);
    EXPECT_EQ(mixed.criteria[1].examples[0].content, "x");
    EXPECT_EQ(mixed.criteria[1].examples[0].expected_score, 3.0);
    // ["x", 3] supplies content and expected_score; the third field is optional and stays empty.
    EXPECT_FALSE(mixed.criteria[1].examples[0].explanation);
}

// Keys match by exact case. "Version" is therefore unknown and dropped; had it been taken for
// version, its integer 2 would have raised a type error.
TEST(DataRubrics, UnknownKeysDropAndMetadataKeepsValues) {
    auto r = read_ok<rubrics::Rubric>(
        R"({"version": "1", "extra": {"a": 1}, "Version": 2,
            "metadata": {"z": null, "a": [1, {"y": 2, "b": 1.5}], "n": 3}})");
    // Free-form metadata keeps its nested values, including null, and the integer 3 stays an
    // integer because no field type converts it. Only the key order changes, to sorted, at each
    // depth.
    EXPECT_EQ(record::to_value(r)["metadata"].dump(), R"({"a":[1,{"b":1.5,"y":2}],"n":3,"z":null})");
    EXPECT_FALSE(record::to_value(r).contains("extra"));
    expect_round_trip(r);
}

// ---------------------------------------------------------------- judgements

TEST(DataJudgements, DefaultsAndWriters) {
    // No field of a judgement is required, so an empty object reads. The annotation is written as
    // an empty map, while the optional fields are written as null.
    auto j = read_ok<judgements::Judgement>("{}");
    EXPECT_EQ(record::to_json_text(j),
              R"({"rubric_assignment":null,"annotation":{},"passed":null,"confidence":null,"source":null,"judged_at":null})");
    EXPECT_EQ(record::to_value(j).dump(),
              R"({"annotation":{},"confidence":null,"judged_at":null,"passed":null,"rubric_assignment":null,"source":null})");
    // An empty array is as good as an empty object for a record without required fields. The total
    // is then 0.0, but normalized_total stays null because it is optional.
    auto a = read_ok<judgements::RubricAssignment>("[]");
    EXPECT_EQ(record::to_json_text(a),
              R"({"criterion_scores":{},"total":0.0,"rubric_ref":null,"summary":null,"all_required_passed":null,"normalized_total":null})");
    // The score is the first and only required element, so one number is a complete positional
    // form.
    auto s = read_ok<judgements::CriterionScoreData>("[4]");
    EXPECT_EQ(s.score, 4.0);
    EXPECT_EQ(s.weight, 1.0);
    EXPECT_EQ(record::to_value(read_ok<judgements::CriterionScoreData>(R"({"score": 2})")).dump(),
              R"({"normalized_score":null,"passed":null,"reason":null,"score":2.0,"weight":1.0})");
    // Inconsistent data travels unchanged.
    auto odd = read_ok<judgements::RubricAssignment>(
        R"({"total": 99, "criterion_scores": {"c": {"score": 1}}, "all_required_passed": false,
            "normalized_total": 7.5})");
    // The total of 99 does not match the single score of 1, and normalized_total lies above 1.
    // Neither is corrected or refused; the reader does not relate one field to another.
    EXPECT_EQ(record::to_value(odd).dump(),
              R"({"all_required_passed":false,"criterion_scores":{"c":{"normalized_score":null,"passed":null,)"
              R"("reason":null,"score":1.0,"weight":1.0}},"normalized_total":7.5,"rubric_ref":null,"summary":null,)"
              R"("total":99.0})");
    expect_round_trip(odd);
}

// Also shows that errors inside nested maps surface with the same text as at top level: the
// missing score of criterion "c" is reported without a path.
TEST(DataJudgements, ErrorTable) {
    // The weight of a score is defaulted and so refuses null, while the optional normalized_total
    // accepts it. Numbers and booleans are kept apart in both directions: 1 is no boolean and true
    // is no f64. In the six-element row the third element is the weight, which is why a number
    // stands there while its neighbours are null.
    check_reads({
        {read_error<judgements::CriterionScoreData>, "{}", "missing field `score`"},
        {read_error<judgements::RubricAssignment>, R"({"total": null})", "invalid type: null, expected f64"},
        {read_error<judgements::CriterionScoreData>, R"({"score": 1, "weight": null})",
         "invalid type: null, expected f64"},
        {read_error<judgements::RubricAssignment>, R"({"normalized_total": null})", "<read>"},
        {read_error<judgements::RubricAssignment>, R"({"criterion_scores": []})",
         "invalid type: sequence, expected a map"},
        {read_error<judgements::Judgement>, R"({"annotation": null})", "invalid type: null, expected a map"},
        {read_error<judgements::Judgement>, R"({"source": 5})", "invalid type: integer `5`, expected a string"},
        {read_error<judgements::Judgement>, R"({"passed": 1})", "invalid type: integer `1`, expected a boolean"},
        {read_error<judgements::Judgement>, R"({"confidence": true})", "invalid type: boolean `true`, expected f64"},
        // Of two bad values the one whose key sorts first.
        {read_error<judgements::Judgement>, R"({"source": 5, "confidence": "high"})",
         "invalid type: string \"high\", expected f64"},
        {read_error<judgements::Judgement>, R"({"rubric_assignment": {"criterion_scores": {"c": {"reason": "r"}}}})",
         "missing field `score`"},
        {read_error<judgements::CriterionScoreData>, "[]",
         "invalid length 0, expected struct CriterionScoreData with 5 elements"},
        {read_error<judgements::CriterionScoreData>, "[1, null, 1, null, null, 6]",
         "invalid length 6, expected fewer elements in array"},
        {read_error<judgements::Judgement>, "[null, {}, null, null, null, null, 7]",
         "invalid length 7, expected fewer elements in array"},
        {read_error<judgements::Judgement>, "null", "invalid type: null, expected struct Judgement"},
        {read_error<judgements::Judgement>, "3", "invalid type: integer `3`, expected struct Judgement"},
        {read_error<judgements::RubricAssignment>, "1.5",
         "invalid type: floating point `1.5`, expected struct RubricAssignment"},
    });
}

// Three layers in different forms: a positional judgement holds an object assignment, whose map
// holds a positional score. In [3, "why"] the second element is the reason, not the weight.
TEST(DataJudgements, FormsMix) {
    auto j = read_ok<judgements::Judgement>(R"([{"total": 2, "criterion_scores": {"c": [3, "why"]}}, {"k": 1}, true])");
    // Stops the test before the optional is dereferenced below.
    ASSERT_TRUE(j.rubric_assignment);
    EXPECT_EQ(j.rubric_assignment->total, 2.0);
    EXPECT_EQ(j.rubric_assignment->criterion_scores.at("c").score, 3.0);
    EXPECT_EQ(*j.rubric_assignment->criterion_scores.at("c").reason, "why");
    EXPECT_EQ(j.passed, true);
    expect_round_trip(j);
}

// ---------------------------------------------------------------- objectives

TEST(DataObjectives, DefaultsAndWriters) {
    // The key and the direction have no default; the remaining five fields are optional and are
    // written as null.
    auto spec = read_ok<objectives::ObjectiveSpec>(R"({"key": "reward", "direction": "maximize"})");
    EXPECT_EQ(record::to_json_text(spec),
              R"({"key":"reward","direction":"maximize","units":null,"description":null,"target":null,"min_value":null,"max_value":null})");
    // Direction sorts before key alphabetically, so this list fails if the ordered writer ever
    // falls back to sorted keys.
    EXPECT_EQ(keys(record::to_ordered(spec)),
              (std::vector<std::string>{"key", "direction", "units", "description", "target", "min_value", "max_value"}));
    // A whole number for an optional double is converted like a plain one, so 3 is written as 3.0.
    auto three = read_ok<objectives::ObjectiveSpec>(R"({"key": "cost_usd", "direction": "minimize", "target": 3})");
    EXPECT_EQ(*three.target, 3.0);
    EXPECT_EQ(record::to_value(three)["target"].dump(), "3.0");
    // A minimum above the maximum is accepted as given; no check compares the two bounds.
    auto inverted = read_ok<objectives::ObjectiveSpec>(
        R"({"key": "reward", "direction": "maximize", "min_value": 10, "max_value": 1})");
    EXPECT_EQ(*inverted.min_value, 10.0);
    EXPECT_EQ(*inverted.max_value, 1.0);

    // Only the value is required. Unlike most other enumeration fields in these records, the four
    // here have a concrete default, so the written text shows words and not null.
    auto obs = read_ok<objectives::RewardObservation>(R"({"value": 1})");
    EXPECT_EQ(record::to_json_text(obs),
              R"({"value":1.0,"reward_type":"sparse","scope":"outcome","source":"container","objective_key":"reward","event_id":null,"turn_number":null,"metadata":{}})");
    // The key and the direction are given by position, and the words inside the array are read as
    // they would be in an object.
    auto list = read_ok<objectives::ObjectiveSpec>(R"(["reward", "minimize"])");
    EXPECT_EQ(list.direction, enums::ObjectiveDirection::Minimize);
    EXPECT_FALSE(list.units);

    // The objectives map may be empty, but it has to be present.
    auto outcome = read_ok<objectives::OutcomeObjectiveAssignment>(R"({"objectives": {}})");
    EXPECT_EQ(record::to_json_text(outcome), R"({"objectives":{},"session_id":null,"trace_id":null,"metadata":{}})");
    // An empty string satisfies a required text field; presence is checked, content is not.
    auto instance = read_ok<objectives::InstanceObjectiveAssignment>(R"({"instance_id": "", "objectives": {"a": 1}})");
    EXPECT_EQ(record::to_value(instance)["objectives"].dump(), R"({"a":1.0})");
    // 2147483647 and, below, -2147483648 are the two ends of the 32-bit range. The error table
    // holds the next integer beyond either end.
    auto event = read_ok<objectives::EventObjectiveAssignment>(
        R"({"event_id": "", "objectives": {"x": 2.5}, "turn_number": 2147483647, "extra": 1})");
    EXPECT_EQ(*event.turn_number, 2147483647);
    EXPECT_EQ(read_ok<objectives::EventObjectiveAssignment>(
                  R"({"event_id": "e", "objectives": {}, "turn_number": -2147483648})")
                  .turn_number,
              -2147483648);
}

// Two orders are at work. Fields that are present are visited by sorted key, so a bad direction is
// reported before a bad key; missing fields are looked up in declaration order, so {} names key
// first.
TEST(DataObjectives, ErrorTable) {
    // Integer fields tell two failures apart. An integer outside the range is an "invalid value",
    // as 2147483648 for an i32; a number written with a fraction is an "invalid type", even 3.0,
    // which would convert without loss. An enumeration field refuses null when it has a default.
    // Lengths follow the required elements: ["reward"] stops at position 1, where the direction
    // should be, and a ninth element is one too many for an observation with eight fields.
    check_reads({
        {read_error<objectives::ObjectiveSpec>, "{}", "missing field `key`"},
        {read_error<objectives::ObjectiveSpec>, R"({"key": "reward"})", "missing field `direction`"},
        {read_error<objectives::ObjectiveSpec>, R"({"target": "high"})",
         "invalid type: string \"high\", expected f64"},
        {read_error<objectives::ObjectiveSpec>, R"({"key": "score"})",
         "unknown variant `score`, expected one of `reward`, `latency_ms`, `cost_usd`, `tokens_total`, "
         "`turns_count`"},
        // Keys are visited sorted: direction before key.
        {read_error<objectives::ObjectiveSpec>, R"({"key": "score", "direction": "up"})",
         "unknown variant `up`, expected `maximize` or `minimize`"},
        {read_error<objectives::ObjectiveSpec>, R"({"key": "reward", "direction": "up"})",
         "unknown variant `up`, expected `maximize` or `minimize`"},
        {read_error<objectives::RewardObservation>, R"({"value": null})", "invalid type: null, expected f64"},
        {read_error<objectives::RewardObservation>, R"({"value": 1, "reward_type": null})",
         "invalid type: null, expected string or map"},
        {read_error<objectives::RewardObservation>, R"({"value": 1, "metadata": null})",
         "invalid type: null, expected a map"},
        {read_error<objectives::RewardObservation>, R"({"value": 1, "turn_number": 2147483648})",
         "invalid value: integer `2147483648`, expected i32"},
        {read_error<objectives::RewardObservation>, R"({"value": 1, "turn_number": -2147483649})",
         "invalid value: integer `-2147483649`, expected i32"},
        {read_error<objectives::RewardObservation>, R"({"value": 1, "turn_number": 2.5})",
         "invalid type: floating point `2.5`, expected i32"},
        {read_error<objectives::RewardObservation>, R"({"value": 1, "turn_number": 3.0})",
         "invalid type: floating point `3.0`, expected i32"},
        {read_error<objectives::RewardObservation>, R"({"value": 1, "scope": {"outcome": 1}})",
         "invalid type: integer `1`, expected unit"},
        {read_error<objectives::OutcomeObjectiveAssignment>, "{}", "missing field `objectives`"},
        {read_error<objectives::InstanceObjectiveAssignment>, R"({"objectives": {}})", "missing field `instance_id`"},
        {read_error<objectives::EventObjectiveAssignment>, "{}", "missing field `event_id`"},
        {read_error<objectives::EventObjectiveAssignment>, R"({"event_id": "e"})", "missing field `objectives`"},
        {read_error<objectives::EventObjectiveAssignment>, R"({"event_id": "e", "objectives": {"a": "1"}})",
         "invalid type: string \"1\", expected f64"},
        {read_error<objectives::EventObjectiveAssignment>, R"({"event_id": null, "objectives": {}})",
         "invalid type: null, expected a string"},
        {read_error<objectives::EventObjectiveAssignment>, R"({"event_id": "e", "objectives": null})",
         "invalid type: null, expected a map"},
        {read_error<objectives::ObjectiveSpec>, R"(["reward"])",
         "invalid length 1, expected struct ObjectiveSpec with 7 elements"},
        {read_error<objectives::RewardObservation>, "[]",
         "invalid length 0, expected struct RewardObservation with 8 elements"},
        {read_error<objectives::RewardObservation>,
         R"([1, "sparse", "outcome", "container", "reward", null, null, {}, 9])",
         "invalid length 9, expected fewer elements in array"},
        {read_error<objectives::EventObjectiveAssignment>, R"(["e"])",
         "invalid length 1, expected struct EventObjectiveAssignment with 4 elements"},
        {read_error<objectives::OutcomeObjectiveAssignment>, "[]",
         "invalid length 0, expected struct OutcomeObjectiveAssignment with 4 elements"},
        {read_error<objectives::InstanceObjectiveAssignment>, R"(["i"])",
         "invalid length 1, expected struct InstanceObjectiveAssignment with 4 elements"},
        {read_error<objectives::ObjectiveSpec>, R"("reward")",
         "invalid type: string \"reward\", expected struct ObjectiveSpec"},
        {read_error<objectives::ObjectiveSpec>, "null", "invalid type: null, expected struct ObjectiveSpec"},
    });
}

// ---------------------------------------------------------------- rewards

TEST(DataRewards, DefaultsAndWriters) {
    // Three fields are required. The objective key is plain text here, so its default is a string;
    // the reward type and the source stay null when absent, unlike in a RewardObservation.
    auto e = read_ok<rewards::EventRewardRecord>(R"({"event_id": "e", "session_id": "s", "reward_value": 2})");
    EXPECT_EQ(e.objective_key, "reward");
    EXPECT_EQ(rewards::default_objective_key(), "reward");
    EXPECT_EQ(record::to_json_text(e),
              R"({"event_id":"e","session_id":"s","reward_value":2.0,"objective_key":"reward","reward_type":null,"key":null,"turn_number":null,"source":null,"annotation":{},"created_at":null})");
    EXPECT_EQ(record::to_value(e).dump(),
              R"({"annotation":{},"created_at":null,"event_id":"e","key":null,"objective_key":"reward","reward_type":null,"reward_value":2.0,"session_id":"s","source":null,"turn_number":null})");
    // The three required fields come first in declaration order, which makes a three-element array
    // complete.
    auto positional = read_ok<rewards::EventRewardRecord>(R"(["e", "s", 1])");
    EXPECT_EQ(positional.objective_key, "reward");

    // The two counters default to 0 and are written as numbers, while created_at is optional and
    // written as null.
    auto o = read_ok<rewards::OutcomeRewardRecord>(R"({"session_id": "s", "total_reward": 3})");
    EXPECT_EQ(keys(record::to_ordered(o)),
              (std::vector<std::string>{"session_id", "total_reward", "objective_key", "achievements_count",
                                        "total_steps", "metadata", "annotation", "created_at"}));
    EXPECT_EQ(record::to_json_text(o),
              R"({"session_id":"s","total_reward":3.0,"objective_key":"reward","achievements_count":0,"total_steps":0,"metadata":{},"annotation":{},"created_at":null})");

    // Only the mean is required. The other statistics default to zero, but the two bounds stay
    // null, so an unknown minimum differs from one of 0.
    auto agg = read_ok<rewards::RewardAggregates>(R"({"mean": 0.5})");
    EXPECT_EQ(record::to_json_text(agg),
              R"({"mean":0.5,"median":0.0,"std":0.0,"n":0,"min_value":null,"max_value":null})");

    // The trace must be present but may be null: the field holds a JSON value, and null is one of
    // them. The error table has the matching row in which the key is left out.
    auto cal = read_ok<rewards::CalibrationExample>(
        R"({"session_trace": null, "event_rewards": [], "outcome_reward": 1})");
    EXPECT_TRUE(cal.session_trace.is_null());
    EXPECT_EQ(record::to_json_text(cal), R"({"session_trace":null,"event_rewards":[],"outcome_reward":1.0,"metadata":{}})");
    auto traced = read_ok<rewards::CalibrationExample>(
        R"({"session_trace": {"z": 1, "a": [2, 3]}, "event_rewards": [1, 0.5], "outcome_reward": 0})");
    // A trace is kept as free JSON, so its keys come back sorted and its integers unchanged,
    // whereas event_rewards are converted to doubles.
    EXPECT_EQ(traced.session_trace.dump(), R"({"a":[2,3],"z":1})");
    expect_round_trip(traced);

    // For a gold example the trace is optional, unlike in a CalibrationExample. Absent and null
    // both read as no trace, and both are written as null, so the difference between them is lost.
    auto gold_absent = read_ok<rewards::GoldExample>(R"({"summary": "s", "gold_score": 1, "gold_reasoning": "r"})");
    auto gold_null = read_ok<rewards::GoldExample>(
        R"({"summary": "s", "gold_score": 1, "gold_reasoning": "r", "session_trace": null})");
    EXPECT_FALSE(gold_absent.session_trace);
    EXPECT_FALSE(gold_null.session_trace);
    EXPECT_EQ(record::to_json_text(gold_absent), record::to_json_text(gold_null));
    EXPECT_EQ(record::to_json_text(gold_null),
              R"({"summary":"s","gold_score":1.0,"gold_reasoning":"r","session_trace":null,"metadata":{}})");
    // Nothing beyond kinds and ranges is checked.
    auto odd = read_ok<rewards::RewardAggregates>(R"({"mean": 9, "n": -1, "min_value": 5, "max_value": 1})");
    // A negative count is accepted, as is a minimum of 5 above a maximum of 1.
    EXPECT_EQ(odd.n, -1);
    expect_round_trip(odd);
}

// The rows for null again separate the kinds of field: source and reward_type accept it, while
// objective_key, annotation, metadata and achievements_count have defaults and refuse it.
TEST(DataRewards, ErrorTable) {
    // 4294967296 is 2 to the power 32. Cut down to 32 bits it would become 0, so this row shows
    // that the range is checked before the number is narrowed. Elements of event_rewards are
    // checked one by one, so a null inside the list fails the record. For short arrays the
    // reported length is again the position of the first required element not supplied: ["e", "s"]
    // gives 2, where reward_value belongs.
    check_reads({
        {read_error<rewards::EventRewardRecord>, "{}", "missing field `event_id`"},
        {read_error<rewards::EventRewardRecord>, R"({"event_id": "e", "session_id": "s"})",
         "missing field `reward_value`"},
        // A bad value wins over a missing field.
        {read_error<rewards::EventRewardRecord>, R"({"session_id": 5})",
         "invalid type: integer `5`, expected a string"},
        {read_error<rewards::EventRewardRecord>,
         R"({"event_id": "e", "session_id": "s", "reward_value": 1, "objective_key": null})",
         "invalid type: null, expected a string"},
        {read_error<rewards::EventRewardRecord>,
         R"({"event_id": "e", "session_id": "s", "reward_value": 1, "annotation": null})",
         "invalid type: null, expected a map"},
        {read_error<rewards::EventRewardRecord>,
         R"({"event_id": "e", "session_id": "s", "reward_value": 1, "turn_number": 3.0})",
         "invalid type: floating point `3.0`, expected i32"},
        {read_error<rewards::EventRewardRecord>,
         R"({"event_id": "e", "session_id": "s", "reward_value": 1, "turn_number": 4294967296})",
         "invalid value: integer `4294967296`, expected i32"},
        {read_error<rewards::EventRewardRecord>,
         R"({"event_id": "e", "session_id": "s", "reward_value": 1, "reward_type": "bonus"})",
         "unknown variant `bonus`, expected one of `shaped`, `sparse`, `penalty`, `evaluator`, `human`, "
         "`achievement`, `achievement_delta`, `unique_achievement_delta`"},
        {read_error<rewards::EventRewardRecord>,
         R"({"event_id": "e", "session_id": "s", "reward_value": 1, "source": null, "reward_type": null})", "<read>"},
        {read_error<rewards::OutcomeRewardRecord>, R"({"session_id": "s", "total_reward": 1, "metadata": null})",
         "invalid type: null, expected a map"},
        {read_error<rewards::OutcomeRewardRecord>,
         R"({"session_id": "s", "total_reward": 1, "achievements_count": null})",
         "invalid type: null, expected i32"},
        {read_error<rewards::RewardAggregates>, R"({"median": 1})", "missing field `mean`"},
        {read_error<rewards::CalibrationExample>, R"({"event_rewards": [], "outcome_reward": 1})",
         "missing field `session_trace`"},
        {read_error<rewards::CalibrationExample>,
         R"({"session_trace": null, "event_rewards": [1, null], "outcome_reward": 1})",
         "invalid type: null, expected f64"},
        {read_error<rewards::CalibrationExample>, R"({"session_trace": null, "event_rewards": 5, "outcome_reward": 1})",
         "invalid type: integer `5`, expected a sequence"},
        {read_error<rewards::GoldExample>, R"({"summary": "s", "gold_score": 1})", "missing field `gold_reasoning`"},
        {read_error<rewards::EventRewardRecord>, R"(["e", "s"])",
         "invalid length 2, expected struct EventRewardRecord with 10 elements"},
        {read_error<rewards::EventRewardRecord>, R"(["e", "s", 1, "reward", null, null, null, null, {}, null, 11])",
         "invalid length 11, expected fewer elements in array"},
        {read_error<rewards::OutcomeRewardRecord>, R"(["s"])",
         "invalid length 1, expected struct OutcomeRewardRecord with 8 elements"},
        {read_error<rewards::RewardAggregates>, "[]", "invalid length 0, expected struct RewardAggregates with 6 elements"},
        {read_error<rewards::CalibrationExample>, "[null, []]",
         "invalid length 2, expected struct CalibrationExample with 4 elements"},
        {read_error<rewards::GoldExample>, R"(["s", 1])", "invalid length 2, expected struct GoldExample with 5 elements"},
        {read_error<rewards::GoldExample>, R"("s")", "invalid type: string \"s\", expected struct GoldExample"},
        {read_error<rewards::EventRewardRecord>, "false", "invalid type: boolean `false`, expected struct EventRewardRecord"},
    });
}

// ---------------------------------------------------------------- artifacts

TEST(DataArtifacts, ContentKindsAndSizes) {
    // Text is measured by its own bytes, without the quotes that JSON would add. The measured size
    // belongs to the content; the record's size_bytes field is a separate, declared value and
    // stays empty here.
    auto a = read_ok<artifacts::Artifact>(R"({"content": "hello"})");
    ASSERT_TRUE(a.content.is_text());
    EXPECT_EQ(a.content.size_bytes(), 5u);
    EXPECT_FALSE(a.size_bytes);
    EXPECT_TRUE(a.metadata.empty());
    // Sizes count UTF-8 bytes, not characters: the accented letter takes two, so five characters
    // give 6.
    EXPECT_EQ(read_ok<artifacts::Artifact>(R"({"content": "h\u00e9llo"})").content.size_bytes(), 6u);
    // An object is measured by its compact JSON text with sorted keys and no spaces, which gives
    // the 17 characters shown below.
    auto s = read_ok<artifacts::Artifact>(R"({"content": {"b": 1, "a": [1, 2]}})");
    ASSERT_FALSE(s.content.is_text());
    EXPECT_EQ(s.content.size_bytes(), 17u);  // {"a":[1,2],"b":1}
    // Structured content is measured as written: escapes count.
    auto escaped = read_ok<artifacts::Artifact>(R"({"content": {"q": "\"\u0001\n\u00e9"}})");
    // The raw string counts escapes as they are written: 6 bytes of opening, 2 for the quote, 6
    // for the control character and 2 for the newline make 16. The accented letter is written as 2
    // bytes of UTF-8 and not as an escape, and the closing quote and brace add 2 more, so 20 in
    // all.
    EXPECT_EQ(escaped.content.size_bytes(), std::string(R"({"q":"\"\u0001\n)").size() + 2 + 2);
    // An empty object still costs its two braces, whereas empty text measures 0.
    EXPECT_EQ(read_ok<artifacts::Artifact>(R"({"content": {}})").content.size_bytes(), 2u);
    EXPECT_EQ(read_ok<artifacts::Artifact>(R"({"content": ""})").content.size_bytes(), 0u);
}

// The measure of content that cannot be written for want of memory counts as larger
// than any limit, never as 0.
TEST(DataArtifacts, UnmeasurableContentIsLargerThanAnyLimit) {
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer reserves a very large range of addresses for its own use, so a limit near
    // the current size cannot work with it.
    GTEST_SKIP() << "address space limits do not apply under AddressSanitizer";
#else
    // In the fast style the child is forked and runs the statement at once, so it starts with the
    // content already built by the parent.
    GTEST_FLAG_SET(death_test_style, "fast");
    artifacts::ArtifactContent content;
    artifacts::StructuredContent map;
    // 64 MiB of text. Its written form is at least as long, and so cannot fit into the 16 MiB that
    // the child is allowed to add.
    map["big"] = std::string(std::size_t{64} << 20, 'x');
    content.value = std::move(map);
    // In the child: an address space that may grow by a few pages only, then the measure.
    auto measure_in_little_memory = [&content] {
        // Zero stands for "size unknown" and makes the child give up below.
        long pages = 0;
        if (FILE* f = std::fopen("/proc/self/statm", "r")) {
            // The first number in statm is the total virtual size of the process in pages, which
            // is the quantity RLIMIT_AS restricts.
            if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
            std::fclose(f);
        }
        // Current size, counted in pages of 4096 bytes, plus 16 MiB. The slack leaves room for
        // small allocations while the large one for the written text fails.
        const rlim_t limit = static_cast<rlim_t>(pages) * 4096 + (std::size_t{16} << 20);
        const rlimit rl{limit, limit};
        // Exit code 2 means the limit could not be set up, which keeps that case apart from code
        // 1, a wrong measure.
        if (pages == 0 || setrlimit(RLIMIT_AS, &rl) != 0) std::_Exit(2);
        // std::_Exit ends the child without running destructors or exit handlers, which might
        // themselves need memory under the limit.
        std::_Exit(content.size_bytes() == artifacts::ArtifactContent::unmeasurable ? 0 : 1);
    };
    // The limit is set in the child process only, so the tests that follow keep their full address
    // space.
    EXPECT_EXIT(measure_in_little_memory(), ::testing::ExitedWithCode(0), "");
#endif
}

TEST(DataArtifacts, ErrorTable) {
    // Content is either text or an object. A number, null or an array fits neither, and the
    // message names the enum as a whole without saying which kind was found.
    const std::string not_a_variant = "data did not match any variant of untagged enum ArtifactContent";
    // Sizes are checked twice: first against the i64 range, then for sign. 9223372036854775807 is
    // the largest accepted value and the next integer is refused as not an i64, while -1 is a
    // valid i64 and gets the message about non-negative values. Zero and null are both accepted.
    // The optional storage takes null but not an empty array, because a map is expected. In a
    // bundle one bad artifact fails the whole record, with the artifact's own message.
    check_reads({
        {read_error<artifacts::Artifact>, R"({"content": 42})", not_a_variant},
        {read_error<artifacts::Artifact>, R"({"content": null})", not_a_variant},
        {read_error<artifacts::Artifact>, R"({"content": ["x"]})", not_a_variant},
        {read_error<artifacts::Artifact>, "{}", "missing field `content`"},
        {read_error<artifacts::Artifact>, "[]", "invalid length 0, expected struct Artifact with 11 elements"},
        {read_error<artifacts::Artifact>, R"(["x", null, {}, null, null, null, null, null, null, null, null, 12])",
         "invalid length 12, expected fewer elements in array"},
        {read_error<artifacts::Artifact>, "5", "invalid type: integer `5`, expected struct Artifact"},
        {read_error<artifacts::Artifact>, R"({"content": "x", "metadata": null})", "invalid type: null, expected a map"},
        {read_error<artifacts::Artifact>, R"({"content": "x", "storage": null})", "<read>"},
        {read_error<artifacts::Artifact>, R"({"content": "x", "storage": []})",
         "invalid type: sequence, expected a map"},
        {read_error<artifacts::Artifact>, R"({"content": "x", "name": 1})", "invalid type: integer `1`, expected a string"},
        {read_error<artifacts::Artifact>, R"({"content": "x", "size_bytes": 1.5})",
         "invalid type: floating point `1.5`, expected i64"},
        {read_error<artifacts::Artifact>, R"({"content": "x", "size_bytes": "5"})",
         "invalid type: string \"5\", expected i64"},
        {read_error<artifacts::Artifact>, R"({"content": "x", "size_bytes": 9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        // A declared size is never negative.
        {read_error<artifacts::Artifact>, R"({"content": "x", "size_bytes": -1})",
         "invalid value: integer `-1`, expected a non-negative i64"},
        {read_error<artifacts::Artifact>, R"({"content": "x", "size_bytes": 0})", "<read>"},
        {read_error<artifacts::Artifact>, R"({"content": "x", "size_bytes": 9223372036854775807})", "<read>"},
        {read_error<artifacts::Artifact>, R"({"content": "x", "size_bytes": null})", "<read>"},
        {read_error<artifacts::ArtifactBundle>, R"({"total_size_bytes": -5})",
         "invalid value: integer `-5`, expected a non-negative i64"},
        {read_error<artifacts::ArtifactBundle>, R"({"artifacts": null})", "invalid type: null, expected a sequence"},
        {read_error<artifacts::ArtifactBundle>, R"({"artifacts": [{"content": "x"}, {}]})", "missing field `content`"},
        {read_error<artifacts::ArtifactBundle>, "[[], null, {}, 4]", "invalid length 4, expected fewer elements in array"},
        {read_error<artifacts::ArtifactBundle>, R"("b")", "invalid type: string \"b\", expected struct ArtifactBundle"},
    });
}

TEST(DataArtifacts, ReadingAndWriting) {
    // Content_Type differs from content_type in case, so it counts as unknown and is dropped
    // together with "other".
    auto a = read_ok<artifacts::Artifact>(R"({"content": "x", "Content_Type": "text/plain", "other": [1]})");
    EXPECT_FALSE(a.content_type);
    EXPECT_EQ(record::to_json_text(a),
              R"({"content":"x","content_type":null,"metadata":{},"artifact_id":null,"trace_correlation_id":null,"size_bytes":null,"sha256":null,"storage":null,"created_at":null,"name":null,"description":null})");
    // The content is the only required field and comes first, so a one-element array is enough and
    // gives the same record as the object above.
    auto positional = read_ok<artifacts::Artifact>(R"(["x"])");
    EXPECT_EQ(record::to_json_text(positional), record::to_json_text(a));
    auto full = read_ok<artifacts::Artifact>(
        R"({"content": {"k": [1, {"z": null}]}, "content_type": "application/json", "metadata": {"m": 1},
            "artifact_id": "a1", "trace_correlation_id": "t", "size_bytes": 12, "sha256": "00",
            "storage": {"bucket": "b"}, "created_at": "now", "name": "n", "description": "d"})");
    // Every field is set here, including a null nested inside the content, which must survive as a
    // value and not be taken for an absent field.
    expect_round_trip(full);
    // A bundle has no required fields, so both the empty object and the empty array read.
    auto bundle = read_ok<artifacts::ArtifactBundle>("{}");
    EXPECT_TRUE(bundle.artifacts.empty());
    EXPECT_FALSE(bundle.total_size_bytes);
    EXPECT_EQ(record::to_json_text(read_ok<artifacts::ArtifactBundle>("[]")),
              R"({"artifacts":[],"total_size_bytes":null,"metadata":{}})");
    // The declared total of 3 is not compared with the content, which measures 1 byte for the text
    // and 7 for {"b":2}.
    auto two = read_ok<artifacts::ArtifactBundle>(R"({"artifacts": [["a"], {"content": {"b": 2}}], "total_size_bytes": 3})");
    ASSERT_EQ(two.artifacts.size(), 2u);
    expect_round_trip(two);
}

// The list reader takes a bare array of artifacts, each in either form, and returns all of them or
// an error.
TEST(DataArtifacts, ListReader) {
    auto list = artifacts::read_artifact_list(parse(R"([{"content": "a"}, ["b"]])"));
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    // The outer dereference is of what text() returns for content that holds text.
    EXPECT_EQ(*(*list)[1].content.text(), "b");
    // The first artifact is good, but the second fails the whole list; no partial result comes
    // back.
    EXPECT_EQ(artifacts::read_artifact_list(parse(R"([{"content": "a"}, {"content": 1}])")).error().message,
              "data did not match any variant of untagged enum ArtifactContent");
    EXPECT_EQ(artifacts::read_artifact_list(parse("{}")).error().message, "invalid type: map, expected a sequence");
    // An empty array is a valid list, not an error.
    EXPECT_TRUE(artifacts::read_artifact_list(parse("[]"))->empty());
}

// ---------------------------------------------------------------- context overrides

TEST(DataContextOverride, DefaultsAndWriters) {
    // Every field of an override has a default or is optional, so an empty object and an empty
    // array give the same record.
    auto o = read_ok<overrides::ContextOverride>("{}");
    EXPECT_EQ(record::to_json_text(o),
              R"({"file_artifacts":{},"preflight_script":null,"env_vars":{},"mutation_type":null,"created_at":null,"override_id":null,"source":null,"priority":null})");
    EXPECT_EQ(record::to_json_text(read_ok<overrides::ContextOverride>("[]")), record::to_json_text(o));
    // By position the file map comes first and the script second; the remaining six fields are
    // left at their defaults.
    auto two = read_ok<overrides::ContextOverride>(R"([{"a.txt": "text"}, "echo hi"])");
    EXPECT_EQ(two.file_artifacts.at("a.txt"), "text");
    EXPECT_EQ(*two.preflight_script, "echo hi");
    // "status" is accepted on input as a second name for overall_status. Output uses only the main
    // name, so a record read through the alias is written with a different key.
    auto status = read_ok<overrides::ContextOverrideStatus>(R"({"status": "applied"})");
    EXPECT_EQ(status.overall_status, overrides::ApplicationStatus::Applied);
    EXPECT_EQ(record::to_value(status).dump(),
              R"({"duration_ms":null,"env_vars_applied":[],"error_message":null,"error_type":null,"files_applied":[],"files_failed":[],"overall_status":"applied","override_id":null,"preflight_succeeded":null})");
    // The null fills the optional override_id, which stands in front of the required status; a
    // positional form cannot skip it.
    auto skipped = read_ok<overrides::ContextOverrideStatus>(R"([null, "skipped"])");
    EXPECT_EQ(skipped.overall_status, overrides::ApplicationStatus::Skipped);
    EXPECT_FALSE(skipped.override_id);
    auto limits = read_ok<overrides::ContextOverride>(R"({"priority": -2147483648})");
    EXPECT_EQ(*limits.priority, -2147483648);
    // A negative duration is accepted, unlike the declared sizes of artifacts, which must not be
    // below zero.
    EXPECT_EQ(*read_ok<overrides::ContextOverrideStatus>(R"({"overall_status": "failed", "duration_ms": -3})")
                   .duration_ms,
              -3);
    auto full = read_ok<overrides::ContextOverrideStatus>(
        R"({"override_id": "o", "overall_status": "partial", "error_type": "path_traversal", "error_message": "m",
            "files_applied": ["a", "b"], "files_failed": ["c"], "env_vars_applied": ["X"],
            "preflight_succeeded": false, "duration_ms": 12})");
    // Covers the failure side of a status, with an error type, both file lists and a preflight
    // result of false, which must not come back as null.
    expect_round_trip(full);
    expect_round_trip(read_ok<overrides::ContextOverride>(
        R"({"file_artifacts": {"b": "2", "a": "1"}, "env_vars": {"K": "v"}, "priority": 3, "source": "s"})"));
}

// The status is the only required field here, but it is second in declaration order and has two
// names, and both facts show in the messages.
TEST(DataContextOverride, ErrorTable) {
    // With both names present, the sorted visit reaches overall_status first. If its word is good,
    // "status" is then refused as a duplicate before its own word is looked at, so "oops" is not
    // mentioned; if its word is bad, that error comes first. Both [] and [null] report length 1,
    // because the number is the position of the first required element not supplied, and
    // override_id at position 0 may be absent. Elements of lists and values of maps are checked
    // one by one.
    check_reads({
        {read_error<overrides::ContextOverrideStatus>, "{}", "missing field `overall_status`"},
        {read_error<overrides::ContextOverrideStatus>, R"({"overall_status": "applied", "status": "oops"})",
         "duplicate field `overall_status`"},
        {read_error<overrides::ContextOverrideStatus>, R"({"overall_status": "bad", "status": "applied"})",
         "unknown variant `bad`, expected one of `applied`, `partial`, `failed`, `skipped`"},
        {read_error<overrides::ContextOverrideStatus>, R"({"overall_status": null})",
         "invalid type: null, expected string or map"},
        {read_error<overrides::ContextOverrideStatus>, R"({"overall_status": "failed", "error_type": null})", "<read>"},
        {read_error<overrides::ContextOverrideStatus>, R"({"overall_status": "failed", "error_type": "oops"})",
         "unknown variant `oops`, expected one of `validation`, `path_traversal`, `permission`, `size_limit`, "
         "`timeout`, `runtime`, `not_found`, `unknown`"},
        {read_error<overrides::ContextOverrideStatus>, R"({"duration_ms": "x"})",
         "invalid type: string \"x\", expected i64"},
        {read_error<overrides::ContextOverrideStatus>, R"({"overall_status": "applied", "files_applied": null})",
         "invalid type: null, expected a sequence"},
        {read_error<overrides::ContextOverrideStatus>, R"({"overall_status": "applied", "files_applied": ["a", 1]})",
         "invalid type: integer `1`, expected a string"},
        {read_error<overrides::ContextOverrideStatus>, R"({"overall_status": "applied", "duration_ms": 1.5})",
         "invalid type: floating point `1.5`, expected i64"},
        {read_error<overrides::ContextOverrideStatus>,
         R"({"overall_status": "applied", "duration_ms": 9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {read_error<overrides::ContextOverride>, R"({"priority": 2147483648})",
         "invalid value: integer `2147483648`, expected i32"},
        {read_error<overrides::ContextOverride>, R"({"priority": 3.0})",
         "invalid type: floating point `3.0`, expected i32"},
        {read_error<overrides::ContextOverride>, R"({"priority": 2147483647})", "<read>"},
        {read_error<overrides::ContextOverride>, R"({"file_artifacts": null})", "invalid type: null, expected a map"},
        {read_error<overrides::ContextOverride>, R"({"file_artifacts": {"a": 1}})",
         "invalid type: integer `1`, expected a string"},
        {read_error<overrides::ContextOverride>, R"({"env_vars": {"A": null}})", "invalid type: null, expected a string"},
        {read_error<overrides::ContextOverride>, "[{}, null, {}, null, null, null, null, null, 9]",
         "invalid length 9, expected fewer elements in array"},
        {read_error<overrides::ContextOverrideStatus>, "[]",
         "invalid length 1, expected struct ContextOverrideStatus with 9 elements"},
        {read_error<overrides::ContextOverrideStatus>, "[null]",
         "invalid length 1, expected struct ContextOverrideStatus with 9 elements"},
        {read_error<overrides::ContextOverrideStatus>, R"([null, "applied", null, null, [], [], [], null, null, 10])",
         "invalid length 10, expected fewer elements in array"},
        {read_error<overrides::ContextOverride>, R"("x")", "invalid type: string \"x\", expected struct ContextOverride"},
        {read_error<overrides::ContextOverrideStatus>, R"("x")",
         "invalid type: string \"x\", expected struct ContextOverrideStatus"},
    });
}

// Works like the artifact list reader: both forms of a record are accepted, and a single bad
// element makes the whole list an error.
TEST(DataContextOverride, ListReader) {
    auto list = overrides::read_context_override_list(parse(R"([{"override_id": "a"}, [{"f": "t"}]])"));
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ(*(*list)[0].override_id, "a");
    // [{"f": "t"}] is one override in positional form, whose first element is the file map.
    EXPECT_EQ((*list)[1].file_artifacts.at("f"), "t");
    EXPECT_EQ(overrides::read_context_override_list(parse(R"([{}, {"priority": 1.5}])")).error().message,
              "invalid type: floating point `1.5`, expected i32");
    EXPECT_EQ(overrides::read_context_override_list(parse("{}")).error().message,
              "invalid type: map, expected a sequence");
    EXPECT_TRUE(overrides::read_context_override_list(parse("[]"))->empty());
}

// ---------------------------------------------------------------- every record reads what it writes

TEST(DataRoundTrip, GeneratedRecordsReadBackWhatTheyWrite) {
    // Records built with every field set to a run of values, written and read back.
    for (int i = 0; i < 20; ++i) {
        // Runs from -2 to 2.75 in steps of a quarter. Such values are exact in binary, and the run
        // includes negative numbers, fractions and, at i = 8, zero.
        const double f = i * 0.25 - 2;
        // Two kinds of awkward text take turns: every third string ends in a quote and a newline,
        // which JSON must escape, and the others in a two-byte UTF-8 letter.
        const std::string s = "t" + std::to_string(i) + (i % 3 ? "\xc3\xa9" : "\"\n");
        rubrics::Rubric rubric;
        rubric.version = s;
        rubric.goal_text = i % 2 ? std::optional<std::string>(s) : std::nullopt;
        rubric.aggregation = s + "agg";
        // Puts an integer, a double, a string, null and an object side by side, so a writer that
        // blurs kinds, for example 0.0 into 0, is exposed.
        rubric.metadata["k"] = Value::array({i, f, s, nullptr, Value::object({{"x", i}})});
        for (int c = 0; c < i % 4; ++c) {
            // Criteria number from none to three per rubric. An even index is required and has no
            // scale; an odd one is the reverse.
            rubrics::Criterion crit{"c" + std::to_string(c), s, f * c, c % 2 == 0,
                                    c % 2 ? std::optional<double>(f) : std::nullopt, {}};
            crit.examples.push_back({s, f, i % 2 ? std::optional<std::string>("why") : std::nullopt});
            rubric.criteria.push_back(crit);
        }
        expect_round_trip(rubric);

        judgements::Judgement judgement;
        judgement.annotation["a"] = i;
        judgement.passed = i % 2 == 0;
        judgement.confidence = f;
        // Odd rounds carry an assignment and even ones leave it empty, so both states of the
        // optional are written.
        if (i % 2) {
            judgements::RubricAssignment ra;
            ra.total = f;
            // In declaration order: score, reason, weight, normalized score, passed.
            ra.criterion_scores["c"] = {f, s, 2.0, f / 2, i % 3 == 0};
            ra.normalized_total = f;
            judgement.rubric_assignment = ra;
        }
        expect_round_trip(judgement);

        objectives::ObjectiveSpec spec;
        // The divisor equals the number of words in the enumeration, here five. The casts need the
        // enumerators to run from 0 without gaps; if words are removed, the divisors must shrink
        // with them, or a cast yields a value that has no word. Twenty rounds reach each
        // enumerator of the largest enumeration, which has eight.
        spec.key = static_cast<enums::ObjectiveKey>(i % 5);
        spec.direction = static_cast<enums::ObjectiveDirection>(i % 2);
        spec.target = f;
        spec.units = s;
        expect_round_trip(spec);

        objectives::RewardObservation obs;
        obs.value = f;
        obs.reward_type = static_cast<enums::RewardType>(i % 8);
        obs.scope = static_cast<enums::RewardScope>(i % 2);
        obs.source = static_cast<enums::RewardSource>(i % 7);
        obs.objective_key = static_cast<enums::ObjectiveKey>(i % 5);
        // Odd rounds give negative turn numbers down to -19000000, which is well inside the 32-bit
        // range; even rounds leave the field empty.
        obs.turn_number = i % 2 ? std::optional<std::int32_t>(-i * 1000000) : std::nullopt;
        obs.metadata["m"] = s;
        expect_round_trip(obs);

        // These records are filled by position, so the values depend on the declaration order of
        // the struct. Fields that share a type, such as neighbouring strings, could be swapped
        // without a compile error.
        expect_round_trip(objectives::EventObjectiveAssignment{s, {{"a", f}, {"b", -f}}, i, {{"m", i}}});
        expect_round_trip(objectives::OutcomeObjectiveAssignment{{{"a", f}}, s, std::nullopt, {}});
        // An empty objectives map and a null inside the metadata must both come back as they are.
        expect_round_trip(objectives::InstanceObjectiveAssignment{s, {}, s, {{"z", nullptr}}});

        // All ten fields are set, so this is the widest positional array the helper builds for a
        // reward record.
        rewards::EventRewardRecord er{s, s, f, s, static_cast<enums::RewardType>(i % 8), s, i,
                                      static_cast<enums::RewardSource>(i % 7), {{"a", i}}, s};
        expect_round_trip(er);
        // The second counter is negative on purpose of range only: counters are plain 32-bit
        // integers to the reader.
        expect_round_trip(rewards::OutcomeRewardRecord{s, f, s, i, -i, {{"m", f}}, {}, std::nullopt});
        expect_round_trip(rewards::RewardAggregates{f, f, f, i, f, std::nullopt});
        expect_round_trip(rewards::CalibrationExample{Value::object({{"steps", i}}), {f, f * 2}, f, {}});
        // The optional trace holds an array in odd rounds and is empty in even ones. A trace
        // holding JSON null is not generated, since it would read back as an absent one.
        expect_round_trip(rewards::GoldExample{s, f, s, i % 2 ? std::optional<Value>(Value::array({i})) : std::nullopt, {}});

        artifacts::Artifact art;
        // Alternates between the two kinds of content, so the reader has to pick the right one
        // from the JSON alone.
        if (i % 2) art.content.value = s;
        else art.content.value = artifacts::StructuredContent{{"k", i}, {"s", s}};
        // Must stay at zero or above, because the reader refuses a negative declared size.
        art.size_bytes = i * 1000;
        art.storage = std::map<std::string, Value>{{"path", s}};
        art.name = s;
        expect_round_trip(art);
        // Reuses the artifact twice, which also runs its two content kinds through the nested
        // reader.
        expect_round_trip(artifacts::ArtifactBundle{{art, art}, i, {{"m", s}}});

        // The four equal strings in a row are the mutation type, the creation time, the override
        // id and the source; the priority comes last and is zero or negative.
        overrides::ContextOverride co{{{"f" + std::to_string(i), s}}, s, {{"ENV", s}}, s, s, s, s, -i};
        expect_round_trip(co);
        // The empty list among the filled ones stands for files_failed. The duration is widened to
        // 64 bits before the shift, since shifting a 32-bit int by 40 is undefined. From i = 1,
        // which gives 1099511627776, it no longer fits 32 bits, so a reader or writer that
        // narrowed it would fail.
        overrides::ContextOverrideStatus st{s,
                                            static_cast<overrides::ApplicationStatus>(i % 4),
                                            static_cast<overrides::ApplicationErrorType>(i % 8),
                                            s,
                                            {s, s},
                                            {},
                                            {s},
                                            i % 2 == 0,
                                            std::int64_t{i} << 40};
        expect_round_trip(st);
    }
}

}  // namespace
