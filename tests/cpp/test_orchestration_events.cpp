// The live event parser: types, categories, outcomes, parsing of raw events, the value
// rules and the typed payloads of each category.
#include "core/orchestration/events.hpp"

#include "support/record_reading.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using orvex::json::Value;
using namespace orvex::orchestration;
namespace record = orvex::record;

using orvex::test::J;

// Fills in data alone and bypasses EventParser::parse, so the payload tests show what the readers
// take from data, without a type, category or sequence number.
ParsedEvent with_data(const char* data) {
    ParsedEvent e;
    e.data = J(data);
    return e;
}

// ---------------------------------------------------------------- types and categories

TEST(OrchestrationEventTypes, CategoryTable) {
    struct Case {
        const char* type;
        EventCategory category;
    };
    // The category is found by searching for words inside the type, so their order decides when
    // several match: "baseline.candidate.evaluated" is Baseline, not Candidate. The dot before the
    // words is part of the match, which is why "x.job.completed" is Complete and a bare
    // "job.completed" is Unknown.
    const Case cases[] = {
        // every test of the table, with a prefix before it
        {"learning.policy.gepa.generation.complete", EventCategory::Generation},
        {"learning.policy.gepa.generation.completed", EventCategory::Generation},
        {"learning.policy.gepa.generation.started", EventCategory::Generation},
        {"learning.policy.gepa.baseline", EventCategory::Baseline},
        {"learning.policy.gepa.candidate.evaluated", EventCategory::Candidate},
        {"learning.policy.gepa.candidate.new_best", EventCategory::Candidate},
        {"x.proposal.scored", EventCategory::Candidate},
        {"x.optimized.scored", EventCategory::Candidate},
        {"x.candidate_scored", EventCategory::Candidate},
        {"x.frontier_updated", EventCategory::Frontier},
        {"learning.policy.gepa.frontier.updated", EventCategory::Frontier},
        {"learning.policy.gepa.job.progress", EventCategory::Progress},
        {"x.rollouts_limit_progress", EventCategory::Progress},
        {"x.rollouts.progress", EventCategory::Progress},
        {"x.rollout.failures", EventCategory::Progress},
        {"x.proposer.invoked", EventCategory::Progress},
        {"learning.policy.gepa.job.started", EventCategory::Progress},
        {"x.bootstrap.started", EventCategory::Progress},
        {"x.bootstrap.complete", EventCategory::Progress},
        {"x.bootstrap.completed", EventCategory::Progress},
        {"x.trial.started", EventCategory::Progress},
        {"learning.policy.mipro.trial.completed", EventCategory::Progress},
        {"x.iteration.started", EventCategory::Progress},
        {"x.iteration.completed", EventCategory::Progress},
        {"x.throughput", EventCategory::Throughput},
        {"x.rollout.concurrency", EventCategory::Throughput},
        {"x.rollout_concurrency", EventCategory::Throughput},
        {"x.termination.triggered", EventCategory::Termination},
        {"x.termination", EventCategory::Termination},
        {"x.job.failed", EventCategory::Termination},
        {"x.job.cancelled", EventCategory::Termination},
        {"x.job.canceled", EventCategory::Termination},
        {"learning.policy.gepa.job.paused", EventCategory::Termination},
        {"x.validation.scored", EventCategory::Validation},
        {"x.validation.completed", EventCategory::Validation},
        {"x.job.completed", EventCategory::Complete},
        {"x.usage.recorded", EventCategory::Usage},
        {"x.billing.sandboxes", EventCategory::Usage},
        {"learning.policy.gepa.billing.updated", EventCategory::Usage},
        // order of the tests, substring matching, letter case, masking
        {"learning.policy.gepa.baseline.candidate.evaluated", EventCategory::Baseline},
        {"a.job.completed.late", EventCategory::Complete},
        {"Learning.Policy.GEPA.Job.Completed", EventCategory::Complete},
        {"[MASKED].candidate.evaluated", EventCategory::Candidate},
        {"[masked].job.failed", EventCategory::Termination},
        {"X.PROGRESS", EventCategory::Progress},
        // no leading dot before the words, or no test at all
        {"candidate.evaluated", EventCategory::Unknown},
        {"job.completed", EventCategory::Unknown},
        {"job_failed", EventCategory::Unknown},
        {"learning.policy.gepa.job.queued", EventCategory::Unknown},
        {"learning.policy.gepa.candidate.started", EventCategory::Unknown},
        {"", EventCategory::Unknown},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EventParser::get_category(c.type), c.category) << c.type;
        // The category must be the same before and after normalizing.
        // "[MASKED].candidate.evaluated" and "gepa.candidate.evaluated" are both Candidate, so
        // callers may classify either form.
        EXPECT_EQ(EventParser::get_category(EventParser::normalize_type(c.type)), c.category) << c.type;
    }
}

TEST(OrchestrationEventTypes, CategoryWordsAndDebugTexts) {
    const std::pair<EventCategory, const char*> words[] = {
        {EventCategory::Baseline, "baseline"},       {EventCategory::Candidate, "candidate"},
        {EventCategory::Frontier, "frontier"},       {EventCategory::Progress, "progress"},
        {EventCategory::Generation, "generation"},   {EventCategory::Throughput, "throughput"},
        {EventCategory::Termination, "termination"}, {EventCategory::Complete, "complete"},
        {EventCategory::Validation, "validation"},   {EventCategory::Usage, "usage"},
        {EventCategory::Unknown, "unknown"}};
    // The running index pins the numeric value of each enumerator, from Baseline as 0 to Unknown
    // as 10. Inserting or reordering enumerators fails here even when the words still match.
    int index = 0;
    for (const auto& [c, word] : words) {
        EXPECT_EQ(static_cast<int>(c), index++);
        EXPECT_EQ(category_word(c), word);
        std::string debug(word);
        // The debug text is the word with a capital first letter. The arithmetic is ASCII: 'b' -
        // 'a' + 'A' is 98 - 97 + 65 = 66, which is 'B'.
        debug[0] = static_cast<char>(debug[0] - 'a' + 'A');
        EXPECT_EQ(category_debug_text(c), debug);
    }
}

// Terminal status is stricter than the category. The dotted words must be the whole type or its
// end after a dot, so "x.job.completed.late" is not terminal although such a type has the category
// Complete. In the other direction, a bare "job.completed" is terminal while its category is
// Unknown.
TEST(OrchestrationEventTypes, TerminalTable) {
    struct Case {
        const char* type;
        std::optional<TerminalStatus> status;
    };
    // Both spellings of cancelled work with a dot, but the underscore form exists for
    // "job_cancelled" alone: "job_canceled" and "job_paused" give no status. "xjob.completed"
    // fails because no dot separates the prefix from the word.
    const Case cases[] = {
        {"job.completed", TerminalStatus::Completed},
        {"job_completed", TerminalStatus::Completed},
        {"learning.policy.gepa.job.completed", TerminalStatus::Completed},
        {"Learning.Policy.GEPA.Job.Completed", TerminalStatus::Completed},
        {"job.failed", TerminalStatus::Failed},
        {"job_failed", TerminalStatus::Failed},
        {"[masked].job.failed", TerminalStatus::Failed},
        {"job.cancelled", TerminalStatus::Cancelled},
        {"job_cancelled", TerminalStatus::Cancelled},
        {"job.canceled", TerminalStatus::Cancelled},
        {"x.job.cancelled", TerminalStatus::Cancelled},
        {"x.job.canceled", TerminalStatus::Cancelled},
        {"job.paused", TerminalStatus::Paused},
        {"learning.policy.gepa.job.paused", TerminalStatus::Paused},
        {"job_canceled", std::nullopt},
        {"job_paused", std::nullopt},
        {"x.job.completed.late", std::nullopt},
        {"xjob.completed", std::nullopt},
        {"learning.policy.gepa.job.started", std::nullopt},
        {"", std::nullopt},
    };
    // Three entry points answer the same question and must agree: the status itself, the yes-or-no
    // test, and the terminal field that classify fills in.
    for (const auto& c : cases) {
        EXPECT_EQ(EventParser::terminal_status(c.type), c.status) << c.type;
        EXPECT_EQ(EventParser::is_terminal_event_type(c.type), c.status.has_value()) << c.type;
        EXPECT_EQ(EventParser::classify(c.type).terminal, c.status) << c.type;
    }
    // The job status word for Completed is "succeeded", not "completed"; the other three words
    // match their enumerators.
    EXPECT_EQ(job_status_word(TerminalStatus::Completed), "succeeded");
    EXPECT_EQ(job_status_word(TerminalStatus::Failed), "failed");
    EXPECT_EQ(job_status_word(TerminalStatus::Cancelled), "cancelled");
    EXPECT_EQ(job_status_word(TerminalStatus::Paused), "paused");
}

// Each complete "[MASKED]" becomes "gepa", including adjacent ones. The marker is matched with its
// exact letter case, an unclosed marker stays as text, and the rest of the type keeps its
// capitals.
TEST(OrchestrationEventTypes, NormalizeReplacesMaskedMarker) {
    EXPECT_EQ(EventParser::normalize_type("[MASKED].candidate.evaluated"), "gepa.candidate.evaluated");
    EXPECT_EQ(EventParser::normalize_type("[MASKED][MASKED]"), "gepagepa");
    EXPECT_EQ(EventParser::normalize_type("a[MASKED]b[MASKED"), "agepab[MASKED");
    EXPECT_EQ(EventParser::normalize_type("[masked]"), "[masked]");
    EXPECT_EQ(EventParser::normalize_type("Plain.Type"), "Plain.Type");
}

TEST(OrchestrationEventTypes, NonAsciiTypesAreCaseMappedInFull) {
    // Text beyond ASCII goes through full case mapping, which lower-cases its ASCII
    // letters as well; "İ" lower-cases to "i" and a combining dot, so it is no "i".
    EXPECT_EQ(EventParser::get_category("X.BASELINE.\xC3\x9F"), EventCategory::Baseline);
    EXPECT_EQ(EventParser::get_category("\xC3\x84.JOB.COMPLETED"), EventCategory::Complete);
    // The terminal test needs the same case mapping as the category, or a type with a non-ASCII
    // prefix could be shown as failed and yet not end the job.
    EXPECT_EQ(EventParser::terminal_status("\xC3\x84.JOB.FAILED"), TerminalStatus::Failed);
    EXPECT_EQ(EventParser::get_category("x.BASEL\xC4\xB0NE"), EventCategory::Unknown);
    // A byte that is not valid UTF-8 must neither throw nor hide the ASCII words before it.
    EXPECT_EQ(EventParser::get_category("x.progress.\xFF"), EventCategory::Progress);  // ill-formed bytes
}

TEST(OrchestrationEventTypes, GenerationStartIsTold) {
    EXPECT_TRUE(EventParser::classify("learning.policy.gepa.generation.started").generation_started);
    EXPECT_FALSE(EventParser::classify("learning.policy.gepa.generation.completed").generation_started);
    // When a type contains both the completion and the start words, completion wins and no start
    // is reported.
    EXPECT_FALSE(EventParser::classify("x.generation.complete.generation.started").generation_started);
}

// ---------------------------------------------------------------- parse

TEST(OrchestrationEventParse, FieldsOfARawEvent) {
    const ParsedEvent e = EventParser::parse(J(R"({"type": "[MASKED].candidate.evaluated", "seq": 7, "data": {"reward": 0.5}})"));
    // The stored type is the normalized one, with the marker already replaced.
    EXPECT_EQ(e.event_type, "gepa.candidate.evaluated");
    EXPECT_EQ(e.category, EventCategory::Candidate);
    EXPECT_EQ(e.seq, 7);
    EXPECT_FALSE(e.timestamp_ms);
    EXPECT_EQ(e.data, J(R"({"reward": 0.5})"));
    // Absent optional values are written as null and not left out. The terminal status is a field
    // of the struct but does not appear in this text.
    EXPECT_EQ(record::to_json_text(e),
              R"({"event_type":"gepa.candidate.evaluated","category":"candidate","data":{"reward":0.5},"seq":7,"timestamp_ms":null})");

    const ParsedEvent kept = EventParser::parse(J(R"({"type": "Learning.Policy.GEPA.Job.Completed"})"));
    // Letter case is ignored for the category and the terminal status, but the stored type keeps
    // the sender's capitals. Comparing event_type directly with a lower-case literal would
    // therefore miss this event.
    EXPECT_EQ(kept.event_type, "Learning.Policy.GEPA.Job.Completed");
    EXPECT_EQ(kept.category, EventCategory::Complete);
    EXPECT_EQ(kept.terminal, TerminalStatus::Completed);
}

TEST(OrchestrationEventParse, MalformedEventsGiveDefaults) {
    // A missing type, a type that is not text and a raw value that is not an object all end in the
    // same default event. A bare JSON text "job.completed" is not taken as the type. Nothing is
    // thrown, so a caller detects bad input by the Unknown category and the empty type.
    for (const char* raw : {R"({})", R"({"type": 5})", R"([1, 2])", "null", R"("job.completed")", "3.5"}) {
        const ParsedEvent e = EventParser::parse(J(raw));
        EXPECT_EQ(e.event_type, "") << raw;
        EXPECT_EQ(e.category, EventCategory::Unknown) << raw;
        EXPECT_TRUE(e.data.is_object() && e.data.empty()) << raw;
        EXPECT_FALSE(e.seq) << raw;
        EXPECT_FALSE(e.timestamp_ms) << raw;
        EXPECT_FALSE(e.terminal) << raw;
    }
    // Data of any other JSON kind is replaced by an empty object, so after parse the data is an
    // object in all these cases.
    for (const char* data : {R"([1, 2])", "null", R"("text")", "4", "true"}) {
        const std::string raw = std::string(R"({"type": "x.progress", "data": )") + data + "}";
        EXPECT_EQ(EventParser::parse(orvex::test::parse(raw)).data, Value::object()) << raw;
    }
    EXPECT_EQ(EventParser::parse(J(R"({"data": {}})")).data, Value::object());
}

TEST(OrchestrationEventParse, SequenceNumbers) {
    struct Case {
        const char* seq;
        std::optional<std::int64_t> expected;
    };
    // The sequence number must be a JSON integer within the signed 64-bit range.
    // 9223372036854775808 is one above the maximum and gives no value where a cast would wrap to a
    // negative number. Unlike the payload integers, the text "5" is not converted, and neither is
    // the float 5.0.
    const Case cases[] = {{"5", 5},
                          {"-3", -3},
                          {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
                          {"9223372036854775808", std::nullopt},
                          {"5.0", std::nullopt},
                          {"\"5\"", std::nullopt},
                          {"null", std::nullopt},
                          {"true", std::nullopt}};
    for (const auto& c : cases) {
        const std::string raw = std::string(R"({"seq": )") + c.seq + "}";
        EXPECT_EQ(EventParser::parse(orvex::test::parse(raw)).seq, c.expected) << raw;
    }
}

TEST(OrchestrationEventParse, TimeStamps) {
    struct Case {
        const char* fields;
        std::optional<std::int64_t> expected;
    };
    // An integer timestamp_ms wins over ts. If it is a float or exceeds the signed 64-bit range,
    // ts is read in its place: 03:04:05.678+02:00 is 01:04:05.678 UTC, giving 1704157445678.
    // Fractions beyond milliseconds are cut, so .6789 counts as 678. Times before 1970 are
    // negative: 1.5 seconds before the epoch is -1500. A numeric ts and a timestamp_ms in text
    // form are ignored.
    const Case cases[] = {
        {R"("timestamp_ms": 1700000000123, "ts": "2024-01-02T03:04:05Z")", 1700000000123},
        {R"("timestamp_ms": -5)", -5},
        {R"("timestamp_ms": 1.7e12, "ts": "2024-01-02T03:04:05.678+02:00")", 1704157445678},
        {R"("ts": "2024-01-02T01:04:05.6789Z")", 1704157445678},
        {R"("timestamp_ms": 18446744073709551615, "ts": "2024-01-02T01:04:05Z")", 1704157445000},
        {R"("ts": "1969-12-31T23:59:58.5Z")", -1500},
        {R"("ts": 1704157445.678)", std::nullopt},
        {R"("ts": "yesterday")", std::nullopt},
        {R"("timestamp_ms": "1700000000123")", std::nullopt},
        {R"("ts": null)", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::string raw = std::string("{") + c.fields + "}";
        EXPECT_EQ(EventParser::parse(orvex::test::parse(raw)).timestamp_ms, c.expected) << raw;
    }
}

TEST(OrchestrationEventParse, MovingTheEventTakesItsDataWithoutCopy) {
    Value raw = J(R"({"type": "x.progress", "data": {"rollouts_completed": 3, "big": [1, 2, 3]}})");
    const Value* before = &raw["data"]["big"];
    // This is the address of the array's element storage. It has to be taken before the move,
    // since raw may not be read for its old contents afterwards.
    const auto* items_before = before->get_ptr<const Value::array_t*>()->data();
    const ParsedEvent e = EventParser::parse(std::move(raw));
    EXPECT_EQ(e.data["rollouts_completed"], 3);
    // Moving an array hands over its storage, while copying allocates a new one, so an equal
    // address proves that the data was moved all the way into the event.
    EXPECT_EQ(e.data["big"].get_ptr<const Value::array_t*>()->data(), items_before);
}

// ---------------------------------------------------------------- value rules

TEST(OrchestrationEventValues, FloatRule) {
    struct Case {
        const char* json;
        std::optional<double> expected;  // NaN compares by isnan
    };
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Numeric text is accepted with a sign, a missing digit group on one side of the point, an
    // exponent, or infinity and NaN in any letter case. Overflow gives infinity and underflow
    // gives zero; neither is an error. Spaces, thousands separators, underscores, hexadecimal and
    // partial words are refused, and true is not a number.
    const Case cases[] = {
        {"0.5", 0.5},          {"7", 7.0},           {"-7", -7.0},           {"18446744073709551615", 18446744073709551615.0},
        {"\"0.75\"", 0.75},    {"\"+1.5\"", 1.5},    {"\"-2\"", -2.0},       {"\".5\"", 0.5},
        {"\"5.\"", 5.0},       {"\"1e3\"", 1000.0},  {"\"1E-2\"", 0.01},     {"\"2.5e+1\"", 25.0},
        {"\"inf\"", inf},      {"\"-Infinity\"", -inf}, {"\"NaN\"", nan},    {"\"nAn\"", nan},
        {"\"1e400\"", inf},    {"\"-1e400\"", -inf}, {"\"1e-400\"", 0.0},    {"\"0.000e999\"", 0.0},
        {"\" 1\"", std::nullopt}, {"\"1 \"", std::nullopt}, {"\"1,000\"", std::nullopt}, {"\"1_0\"", std::nullopt},
        {"\".\"", std::nullopt},  {"\"e5\"", std::nullopt}, {"\"1e\"", std::nullopt},   {"\"+\"", std::nullopt},
        {"\"++1\"", std::nullopt}, {"\"0x10\"", std::nullopt}, {"\"infinit\"", std::nullopt}, {"\"\"", std::nullopt},
        {"\"high\"", std::nullopt}, {"true", std::nullopt}, {"null", std::nullopt}, {"[1]", std::nullopt},
    };
    for (const auto& c : cases) {
        const Value v = orvex::test::parse(c.json);
        const auto got = EventParser::float_rule(&v);
        // Presence is compared first, and fatally, because the lines below dereference both
        // optionals.
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.json;
        if (!got) continue;
        // NaN is unequal to itself, so EXPECT_EQ would fail even on the right result.
        if (std::isnan(*c.expected)) EXPECT_TRUE(std::isnan(*got)) << c.json;
        else EXPECT_EQ(*got, *c.expected) << c.json;
    }
    // A null pointer means that there is no value to read, and it gives no number, as a JSON null
    // does.
    EXPECT_FALSE(EventParser::float_rule(nullptr));
}

TEST(OrchestrationEventValues, IntegerAndStringCoercions) {
    struct Case {
        const char* json;
        std::optional<std::int32_t> i32;
        std::optional<std::string> text;
    };
    // The same input is read as a 32-bit integer and as text. 2147483648 is one above the integer
    // maximum and gives no integer, but its text is still available. Floats are never rounded to
    // integers, even 3.0, and their text keeps the ".0". Text passes through unchanged, so "-0012"
    // reads as -12 while its text keeps the zeros. Booleans, null and objects convert to neither.
    const Case cases[] = {
        {"3", 3, "3"},
        {"-3", -3, "-3"},
        {"2147483647", 2147483647, "2147483647"},
        {"-2147483648", -2147483648, "-2147483648"},
        {"2147483648", std::nullopt, "2147483648"},
        {"3000000000", std::nullopt, "3000000000"},
        {"3.0", std::nullopt, "3.0"},
        {"1.5", std::nullopt, "1.5"},
        {"1e16", std::nullopt, "1e16"},
        {"\"12\"", 12, "12"},
        {"\"+12\"", 12, "+12"},
        {"\"-0012\"", -12, "-0012"},
        {"\"2147483648\"", std::nullopt, "2147483648"},
        {"\" 12\"", std::nullopt, " 12"},
        {"\"1.0\"", std::nullopt, "1.0"},
        {"\"-\"", std::nullopt, "-"},
        {"true", std::nullopt, std::nullopt},
        {"null", std::nullopt, std::nullopt},
        {"{}", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const Value v = orvex::test::parse(c.json);
        EXPECT_EQ(EventParser::coerce_i32(&v), c.i32) << c.json;
        EXPECT_EQ(EventParser::coerce_string(&v), c.text) << c.json;
    }
    EXPECT_FALSE(EventParser::coerce_i32(nullptr));
    EXPECT_FALSE(EventParser::coerce_string(nullptr));
}

TEST(OrchestrationEventValues, MapsAndLists) {
    const auto map = [](const char* json) {
        const Value v = orvex::test::parse(json);
        return EventParser::parse_f64_map(&v);
    };
    // The map is all or nothing. In {"a": 1, "b": "x"} the unreadable "b" also discards the good
    // "a". An empty object gives no map either, so a returned map has at least one entry.
    EXPECT_EQ(map(R"({"a": 1, "b": "0.5"})"), (FloatMap{{"a", 1.0}, {"b", 0.5}}));
    EXPECT_FALSE(map("{}"));
    EXPECT_FALSE(map(R"({"a": 1, "b": "x"})"));
    EXPECT_FALSE(map("[1]"));

    const auto strings = [](const char* json) {
        const Value v = orvex::test::parse(json);
        return EventParser::parse_vec_string(&v);
    };
    // Numbers in the list become text as coerce_string gives it: 2 is "2" and 1.5 is "1.5". One
    // null rejects the whole list, and a lone text is not treated as a list of one.
    EXPECT_EQ(strings(R"(["a", 2, "c", 1.5])"), (std::vector<std::string>{"a", "2", "c", "1.5"}));
    EXPECT_FALSE(strings(R"(["a", null])"));
    EXPECT_FALSE(strings("[]"));
    EXPECT_FALSE(strings(R"("a")"));

    const auto maps = [](const char* json) {
        const Value v = orvex::test::parse(json);
        return EventParser::parse_vec_f64_map(&v);
    };
    EXPECT_EQ(maps(R"([{"a": 1}, {"b": 2}])"), (std::vector<FloatMap>{{{"a", 1.0}}, {{"b", 2.0}}}));
    // An empty inner object gives no map, and that one failure discards the list, including the
    // valid first map.
    EXPECT_FALSE(maps(R"([{"a": 1}, {}])"));
    EXPECT_FALSE(maps("[]"));
}

TEST(OrchestrationEventValues, RewardOfAValue) {
    struct Case {
        const char* json;
        std::optional<double> expected;
    };
    // A number or numeric text is the reward itself. In an object, known keys are tried in turn,
    // and an unreadable value moves on to the next key: "mean_reward": "n/a" is passed over and
    // accuracy gives 0.55. "reward" comes before "mean_reward", and "outcome_reward" before
    // "score".
    const Case cases[] = {
        {"0.7", 0.7},
        {"\"0.7\"", 0.7},
        {R"({"mean_reward": "n/a", "accuracy": 0.55})", 0.55},
        {R"({"reward": 0.1, "mean_reward": 0.2})", 0.1},
        {R"({"outcome_reward": 0.3, "score": 0.4})", 0.3},
        {R"({"score": "0.4"})", 0.4},
        {R"({"other": 1})", std::nullopt},
        {"[0.5]", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(EventParser::extract_reward_from_value(orvex::test::parse(c.json)), c.expected) << c.json;
}

TEST(OrchestrationEventValues, InstanceRewards) {
    struct Case {
        const char* json;
        std::optional<std::vector<double>> expected;
    };
    // The list is all or nothing, so that positions keep matching the instances. If an item has an
    // objectives object, the reward must be in it: {"objectives": {"cost": 1}, "reward": 0.5}
    // gives nothing despite the outer reward. If objectives is not an object, as with 3, the
    // item's own reward is used.
    const Case cases[] = {
        {R"({"instance_objectives": [{"objectives": {"reward": 0.5}}, {"reward": "0.25", "seed": 3}]})",
         std::vector<double>{0.5, 0.25}},
        {R"({"instance_objectives": [{"reward": 0.5}, {}]})", std::nullopt},
        {R"({"instance_objectives": [{"objectives": {"cost": 1}, "reward": 0.5}]})", std::nullopt},
        {R"({"instance_objectives": [{"objectives": 3, "reward": 0.5}]})", std::vector<double>{0.5}},
        {R"({"instance_objectives": []})", std::nullopt},
        {R"({"instance_objectives": [1]})", std::nullopt},
        {R"({})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(EventParser::extract_instance_rewards(orvex::test::parse(c.json)), c.expected) << c.json;
}

// ---------------------------------------------------------------- typed payloads

TEST(OrchestrationEventPayloads, CandidateKeyChains) {
    auto c = EventParser::parse_candidate(with_data(R"({"candidate_id": "cand-a", "version_id": "ver-b", "score": 0.4})"));
    // version_id is preferred to candidate_id when both are present. The score is not among the
    // keys for a candidate's reward here, although extract_reward_from_value accepts it inside an
    // object.
    EXPECT_EQ(c.candidate_id, "ver-b");
    EXPECT_FALSE(c.reward);
    EXPECT_FALSE(c.objectives);

    c = EventParser::parse_candidate(with_data(R"({"candidate_id": 12, "reward": "0.75"})"));
    EXPECT_EQ(c.candidate_id, "12");
    EXPECT_EQ(c.reward, 0.75);
    // Without objectives in the data, a map is built from the reward, so a scored candidate has at
    // least that entry.
    EXPECT_EQ(c.objectives, (FloatMap{{"reward", 0.75}}));

    c = EventParser::parse_candidate(with_data(R"({"objectives": {"reward": 0.6, "cost": 2}, "reward": 0.9})"));
    // The reward inside objectives overrides the top-level one: 0.6 is taken and 0.9 ignored.
    EXPECT_EQ(c.reward, 0.6);
    EXPECT_EQ(c.objectives, (FloatMap{{"cost", 2.0}, {"reward", 0.6}}));

    c = EventParser::parse_candidate(with_data(R"({"objectives": {"cost": 2}, "reward": 0.9})"));
    EXPECT_EQ(c.reward, 0.9);
    // A readable objectives map is kept as sent. The top-level reward fills the reward field but
    // is not added to the map.
    EXPECT_EQ(c.objectives, (FloatMap{{"cost", 2.0}}));

    c = EventParser::parse_candidate(with_data(R"({"objectives": {"reward": "high"}, "reward": 0.9})"));
    EXPECT_EQ(c.reward, 0.9);
    // The text "high" makes the whole map unreadable, so the result is the same as with no
    // objectives: the reward comes from the top level and the map is rebuilt from it.
    EXPECT_EQ(c.objectives, (FloatMap{{"reward", 0.9}}));

    c = EventParser::parse_candidate(
        with_data(R"({"program_candidate": {"reward": 0.3}, "reward": 0.8, "accepted": "true", "generation": "4"})"));
    // The nested program_candidate supplies the reward, 0.3, ahead of the outer 0.8. Acceptance
    // and generation are still found in the outer object, from the text forms "true" and "4".
    EXPECT_EQ(c.reward, 0.3);
    EXPECT_TRUE(c.accepted);
    EXPECT_EQ(c.generation, 4);

    c = EventParser::parse_candidate(with_data(R"({"program_candidate": {}, "reward": 0.8, "parent_id": 7, "operator": "crossover"})"));
    // Even an empty program_candidate takes over the reward lookup: the outer 0.8 is not used as a
    // fallback. The parent and the operator, in contrast, are read from the outer object.
    EXPECT_FALSE(c.reward);
    EXPECT_EQ(c.parent_id, "7");
    EXPECT_EQ(c.mutation_type, "crossover");

    // Among non-boolean values, the exact lower-case text "true" counts as accepted. Other
    // spellings, the number 1 and null count as false, not as an error.
    for (const char* accepted : {R"("True")", "1", R"("yes")", "null"}) {
        const std::string data = std::string(R"({"accepted": )") + accepted + ", \"is_pareto\": true}";
        c = EventParser::parse_candidate(with_data(data.c_str()));
        EXPECT_FALSE(c.accepted) << accepted;
        EXPECT_TRUE(c.is_pareto);
    }

    // outcome_objectives may be an object, searched by the usual reward keys, or a bare number. It
    // is preferred to outcome_reward, and so is accuracy.
    c = EventParser::parse_candidate(with_data(R"({"outcome_objectives": {"mean_reward": "n/a", "accuracy": 0.55}})"));
    EXPECT_EQ(c.reward, 0.55);
    c = EventParser::parse_candidate(with_data(R"({"outcome_objectives": 0.7, "outcome_reward": 0.1})"));
    EXPECT_EQ(c.reward, 0.7);
    c = EventParser::parse_candidate(with_data(R"({"accuracy": "0.2", "outcome_reward": 0.1})"));
    EXPECT_EQ(c.reward, 0.2);

    c = EventParser::parse_candidate(with_data(
        R"({"program_candidate": {"instance_objectives": [{"reward": 0.5, "seed": 3}]}, "instance_objectives": [{"reward": 0.1}]})"));
    // The instance list also comes from program_candidate when it has one, so the outer 0.1 is
    // ignored. The rewards list keeps just the reward, while the objective maps keep all numeric
    // fields, including the seed as 3.0.
    EXPECT_EQ(c.instance_rewards, (std::vector<double>{0.5}));
    EXPECT_EQ(c.instance_objectives, (std::vector<FloatMap>{{{"reward", 0.5}, {"seed", 3.0}}}));

    // With nothing to read, the identifier is an empty text and not null, and the flags are false.
    // A consumer must test for the empty identifier.
    EXPECT_EQ(record::to_json_text(EventParser::parse_candidate(with_data("{}"))),
              R"({"candidate_id":"","reward":null,"objectives":null,"accepted":false,"generation":null,"parent_id":null,"is_pareto":false,"mutation_type":null,"instance_rewards":null,"instance_objectives":null})");
}

TEST(OrchestrationEventPayloads, BaselineRewardChain) {
    struct Case {
        const char* data;
        std::optional<double> reward;
    };
    // The rows fix the order of preference: objectives.reward, reward, accuracy, baseline_reward,
    // baseline_accuracy. An unreadable value passes the search on, so "reward": "n/a" leads to
    // accuracy, 0.4. outcome_objectives precedes outcome_reward and gives way to it when it holds
    // no known key. A bare score is not a baseline reward.
    const Case cases[] = {
        {R"({"objectives": {"reward": 0.6}, "reward": 0.9, "accuracy": 0.1})", 0.6},
        // the baseline's own "reward", before the older key names
        {R"({"reward": 0.9})", 0.9},
        {R"({"reward": "0.9", "accuracy": 0.4})", 0.9},
        {R"({"reward": "n/a", "accuracy": 0.4, "baseline_reward": 0.5})", 0.4},
        {R"({"baseline_reward": 0.5, "baseline_accuracy": 0.6})", 0.5},
        {R"({"baseline_accuracy": "0.6"})", 0.6},
        {R"({"outcome_objectives": {"mean_reward": "n/a", "accuracy": 0.55}})", 0.55},
        {R"({"outcome_objectives": {"x": 1}, "outcome_reward": 0.2})", 0.2},
        {R"({"score": 0.3})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(EventParser::parse_baseline(with_data(c.data)).reward, c.reward) << c.data;

    const BaselineEvent b = EventParser::parse_baseline(with_data(
        R"({"objectives": {"f1": 0.7}, "prompt": null, "instance_objectives": [{"reward": 0.5, "seed": 3}]})"));
    EXPECT_EQ(b.objectives, (FloatMap{{"f1", 0.7}}));
    // A prompt sent as null is kept as a present JSON null, distinct in the struct from a prompt
    // that was not sent. In the JSON text an absent prompt is also written as null, so that
    // difference is lost there.
    ASSERT_TRUE(b.prompt);
    EXPECT_TRUE(b.prompt->is_null());
    EXPECT_EQ(b.instance_rewards, (std::vector<double>{0.5}));
    EXPECT_EQ(record::to_json_text(EventParser::parse_baseline(with_data("{}"))),
              R"({"reward":null,"objectives":null,"instance_rewards":null,"instance_objectives":null,"prompt":null})");
}

TEST(OrchestrationEventPayloads, FrontierProgressGenerationComplete) {
    FrontierEvent f = EventParser::parse_frontier(with_data(R"({"frontier": ["a", 2, "c"], "best_reward": "0.9"})"));
    EXPECT_EQ(f.frontier, (std::vector<std::string>{"a", "2", "c"}));
    // With no frontier_size in the data, the size is the length of the list that was read.
    EXPECT_EQ(f.frontier_size, 3);
    EXPECT_EQ(f.best_reward, 0.9);
    f = EventParser::parse_frontier(with_data(R"({"frontier": ["a", null], "frontier_size": "5"})"));
    // The null entry discards the whole list, but a size sent by the service still stands, here
    // the text "5". The size can therefore be larger than the list, and must not be used to index
    // it. Without a sent size, the discarded list counts as 0.
    EXPECT_TRUE(f.frontier.empty());
    EXPECT_EQ(f.frontier_size, 5);
    EXPECT_EQ(EventParser::parse_frontier(with_data(R"({"frontier": ["a", null]})")).frontier_size, 0);

    ProgressEvent p = EventParser::parse_progress(
        with_data(R"({"rollouts_completed": 2.0, "rollouts_executed": 7, "rollouts_total": "12"})"));
    // 2.0 is a float and so not a valid count. The search moves on to rollouts_executed and finds
    // 7.
    EXPECT_EQ(p.rollouts_completed, 7);
    EXPECT_EQ(p.rollouts_total, 12);
    p = EventParser::parse_progress(with_data(R"({"rollouts_total": 3000000000})"));
    // 3000000000 does not fit in 32 bits, so the total is left unknown and not cut to a wrong
    // number. The completed count has no unknown state and falls back to 0.
    EXPECT_FALSE(p.rollouts_total);
    EXPECT_EQ(p.rollouts_completed, 0);
    p = EventParser::parse_progress(with_data(R"({"total_rollouts": 9, "trials_completed": "4"})"));
    // total_rollouts is an alternative key for the same field.
    EXPECT_EQ(p.rollouts_total, 9);
    EXPECT_EQ(p.trials_completed, 4);

    // The generation's "best_reward" is its own key; "best_accuracy" stays the fallback.
    EXPECT_EQ(EventParser::parse_generation(with_data(R"({"best_reward": 0.8})")).best_reward, 0.8);
    // The fallback also applies when best_reward is present but unreadable, not just when it is
    // missing.
    EXPECT_EQ(EventParser::parse_generation(with_data(R"({"best_reward": "x", "best_accuracy": "0.7"})")).best_reward, 0.7);
    EXPECT_EQ(EventParser::parse_generation(with_data(R"({"best_accuracy": "0.8"})")).best_reward, 0.8);
    const GenerationEvent g = EventParser::parse_generation(with_data(R"({"best_accuracy": "NaN", "generation": "3"})"));
    // The text "NaN" is a valid number under the float rule, so it reaches the field. JSON cannot
    // express NaN, which is why the text below has null for best_reward even though the field is a
    // plain double.
    EXPECT_TRUE(std::isnan(g.best_reward));
    EXPECT_EQ(g.generation, 3);
    EXPECT_EQ(record::to_json_text(g),
              R"({"generation":3,"best_reward":null,"candidates_proposed":0,"candidates_accepted":0})");

    CompleteEvent c = EventParser::parse_complete(with_data(R"({"finish_reason": true, "reason_terminated": "budget"})"));
    // true does not convert to text, so the alternative key reason_terminated is read; a number
    // would have been accepted, as the next check shows.
    EXPECT_EQ(c.finish_reason, "budget");
    EXPECT_EQ(EventParser::parse_complete(with_data(R"({"finish_reason": 3})")).finish_reason, "3");
    // A termination always has a reason text: missing and null both become "unknown", whereas a
    // completion without a reason leaves finish_reason null.
    EXPECT_EQ(EventParser::parse_termination(with_data("{}")).reason, "unknown");
    EXPECT_EQ(EventParser::parse_termination(with_data(R"({"reason": null})")).reason, "unknown");
    EXPECT_EQ(EventParser::parse_termination(with_data(R"({"reason": "budget"})")).reason, "budget");
}

TEST(OrchestrationEventPayloads, UsageCosts) {
    UsageEvent u = EventParser::parse_usage(with_data(R"({"total_usd": "1.25", "tokens_usd": 0.5, "usd_tokens": 0.75})"));
    EXPECT_EQ(u.total_usd, 1.25);
    // usd_tokens is the service's key and wins over the field's own name, so 0.75 is taken and 0.5
    // ignored.
    EXPECT_EQ(u.tokens_usd, 0.75);
    EXPECT_EQ(record::to_value(u), J(R"({"sandbox_usd": 0.0, "tokens_usd": 0.75, "total_usd": 1.25})"));
    // The text also fixes the order in which the keys are written, with total_usd first. The
    // sandbox cost that was not sent is written as 0.0.
    EXPECT_EQ(record::to_json_text(u), R"({"total_usd":1.25,"tokens_usd":0.75,"sandbox_usd":0.0})");
    // The field's own name when the service's key is missing.
    u = EventParser::parse_usage(with_data(R"({"tokens_usd": 0.5, "sandbox_usd": 2})"));
    EXPECT_EQ(u.tokens_usd, 0.5);
    EXPECT_EQ(u.sandbox_usd, 2.0);
}

// Pins what a consumer sees when nothing was sent: lists are empty, counts are 0 and optional
// rewards are null. Costs and a generation's best_reward are 0.0 instead of null, so for those a
// missing value cannot be told from a real zero.
TEST(OrchestrationEventPayloads, EmptyDataGivesDefaultsForEveryReader) {
    const ParsedEvent e = with_data("{}");
    EXPECT_EQ(record::to_value(EventParser::parse_frontier(e)),
              J(R"({"added": [], "best_reward": null, "frontier": [], "frontier_objectives": null, "frontier_rewards": null, "frontier_size": 0, "removed": []})"));
    EXPECT_EQ(record::to_value(EventParser::parse_progress(e)),
              J(R"({"baseline_reward": null, "best_reward": null, "rollouts_completed": 0, "rollouts_total": null, "trials_completed": 0})"));
    EXPECT_EQ(record::to_value(EventParser::parse_complete(e)),
              J(R"({"baseline_reward": null, "best_reward": null, "finish_reason": null, "total_candidates": 0})"));
    EXPECT_EQ(record::to_value(EventParser::parse_generation(e)),
              J(R"({"best_reward": 0.0, "candidates_accepted": 0, "candidates_proposed": 0, "generation": 0})"));
    EXPECT_EQ(record::to_value(EventParser::parse_usage(e)), J(R"({"sandbox_usd": 0.0, "tokens_usd": 0.0, "total_usd": 0.0})"));
    // A data value that is not an object reads like an empty one.
    ParsedEvent odd;
    // The array is assigned directly because parse would have replaced it with an empty object.
    // The readers must handle an event built by hand as well.
    odd.data = J("[1, 2]");
    EXPECT_EQ(record::to_value(EventParser::parse_candidate(odd)), record::to_value(EventParser::parse_candidate(e)));
}

}  // namespace
