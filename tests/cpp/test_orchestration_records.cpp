// The orchestration records: readers in the object and positional forms with their exact
// refusal texts, and both writers (JSON value sorted, JSON text in declaration order).
#include "core/orchestration/progress.hpp"
#include "core/orchestration/schemas.hpp"

#include "support/record_reading.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using orvex::json::Value;
using namespace orvex::orchestration;
namespace record = orvex::record;

using orvex::test::J;

using orvex::test::read_error;

// One row of a refusal table: the JSON text to read and the whole message expected back. The
// comparison is exact, so a change of quoting, backticks or wording in a message fails the row.
struct ErrorCase {
    std::string json;
    std::string error;
};

// T appears only in the body, so a caller has to name the record type explicitly. Each row uses
// EXPECT rather than ASSERT, so one wrong message doesn't hide the rows after it, and the row's
// JSON is printed to tell which one failed.
template <class T>
void expect_errors(const std::vector<ErrorCase>& cases) {
    for (const auto& c : cases) EXPECT_EQ(read_error<T>(c.json), c.error) << c.json;
}

// Returns the keys in the order the value iterates them, not sorted here, so that callers can
// check the order itself.
std::vector<std::string> keys_of(const Value& v) {
    std::vector<std::string> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    return keys;
}

// A positional candidate of `n` elements, each valid for its place (null for the
// optional fields).
std::string array_of(std::size_t n) {
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) {
        // The comma goes before each element but the first, so n = 0 gives "[]" and n = 2 gives
        // ["c",1].
        if (i > 0) out += ',';
        // The places that refuse null get a real value. Places 0, 1, 2, 4 and 6 are candidate_id,
        // generation, stages, mutation_type and reward in declaration order, and place 23 takes a
        // string. If a field is inserted or moved in the record, these indices must move with it.
        switch (i) {
            case 0: out += "\"c\""; break;
            case 1: out += "1"; break;
            case 2: out += "{}"; break;
            case 4: out += "\"m\""; break;
            case 6: out += "0.5"; break;
            case 23: out += "\"done\""; break;
            default: out += "null";
        }
    }
    return out + "]";
}

using orvex::test::kInf;
using orvex::test::kNaN;

// ---------------------------------------------------------------- candidate details

TEST(OrchestrationSeedInfoRecord, ReadsBothForms) {
    // "score" is accepted as a second name for reward. Only seed is required: absent strings
    // become empty and absent optionals stay unset.
    auto s = record::read<SeedInfo>(J(R"({"seed": 3, "score": 0.5})"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->seed, 3);
    EXPECT_EQ(s->query, "");
    EXPECT_EQ(s->expected, "");
    EXPECT_FALSE(s->predicted);
    EXPECT_FALSE(s->correct);
    EXPECT_EQ(s->reward, 0.5);

    // An explicit null for an optional field reads the same as leaving the key out, and an unknown
    // key is skipped even when it holds a nested object.
    s = record::read<SeedInfo>(J(R"({"seed": 1, "predicted": null, "correct": null, "unknown": {"x": 1}})"));
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->predicted);
    EXPECT_FALSE(s->correct);

    // The positional form fills fields from the front in declaration order, and trailing ones may
    // be left off once the required ones are there. Here one element is enough.
    s = record::read<SeedInfo>(J("[7]"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->seed, 7);
    // All six places filled. The integer 1 in the last place is accepted for the floating-point
    // reward and becomes 1.0.
    s = record::read<SeedInfo>(J(R"([2, "q", "e", "p", true, 1])"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->predicted, "p");
    EXPECT_EQ(s->correct, true);
    EXPECT_EQ(s->reward, 1.0);
}

TEST(OrchestrationSeedInfoRecord, RefusalTexts) {
    // "reward" and "score" fill the same field, so giving both is a duplicate, reported under the
    // name reward. 9223372036854775808 is 2^63, one above the largest i64, so it is refused for
    // its value and not for its type. The length message for "[]" quotes all 6 fields although one
    // element would do, and the 7-element row fails on its count.
    expect_errors<SeedInfo>({
        {R"({"seed": 3, "reward": 1, "score": 0.5})", "duplicate field `reward`"},
        {R"({"query": "q"})", "missing field `seed`"},
        {R"({"seed": 1.5})", "invalid type: floating point `1.5`, expected i64"},
        {R"({"seed": null})", "invalid type: null, expected i64"},
        {R"({"seed": "1"})", "invalid type: string \"1\", expected i64"},
        {R"({"seed": 9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"seed": 1, "query": null})", "invalid type: null, expected a string"},
        {R"({"seed": 1, "correct": "yes"})", "invalid type: string \"yes\", expected a boolean"},
        {R"({"seed": 1, "reward": "0.5"})", "invalid type: string \"0.5\", expected f64"},
        {R"({"expected": 5, "seed": "x"})", "invalid type: integer `5`, expected a string"},  // first bad key in key order
        {"[]", "invalid length 0, expected struct SeedInfo with 6 elements"},
        {R"([1, "", "", null, null, null, 9])", "invalid length 7, expected fewer elements in array"},
        {R"("x")", "invalid type: string \"x\", expected struct SeedInfo"},
        {"null", "invalid type: null, expected struct SeedInfo"},
    });
}

TEST(OrchestrationSeedInfoRecord, WritersAndNaN) {
    // Aggregate initialisation follows declaration order: seed, query, expected, predicted,
    // correct, reward.
    SeedInfo s{4, "q", "e", std::nullopt, true, kNaN};
    // JSON has no NaN, so the writer puts null in its place. An unset optional is written as null
    // too, which keeps every key present.
    EXPECT_EQ(record::to_json_text(s), R"({"seed":4,"query":"q","expected":"e","predicted":null,"correct":true,"reward":null})");
    EXPECT_EQ(keys_of(record::to_value(s)),
              (std::vector<std::string>{"correct", "expected", "predicted", "query", "reward", "seed"}));
    // The null written for NaN reads back as an unset optional, so the record is readable again
    // but the NaN itself does not survive. A ProgramCandidate's reward behaves differently, as its
    // own NaN test shows.
    auto back = record::read<SeedInfo>(record::to_value(s));
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->reward);
}

TEST(OrchestrationTokenUsageRecord, ReadsAndRefuses) {
    // The first three counts are required, while reasoning_tokens and cached_tokens fall back to
    // 0.
    auto t = record::read<TokenUsage>(J(R"({"prompt_tokens": 10, "completion_tokens": 5, "total_tokens": 15})"));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->reasoning_tokens, 0);
    EXPECT_EQ(t->cached_tokens, 0);
    // Four elements are enough, with cached_tokens left at its default. Two are refused below
    // because the third count is required.
    t = record::read<TokenUsage>(J("[1, 2, 3, 4]"));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->reasoning_tokens, 4);
    // When several required fields are missing, the first in declaration order is named: the row
    // with only completion_tokens lacks both prompt_tokens and total_tokens and reports
    // prompt_tokens. The default for cached_tokens covers an absent key, not a null one.
    expect_errors<TokenUsage>({
        {"[10, 5]", "invalid length 2, expected struct TokenUsage with 5 elements"},
        {R"({"completion_tokens": 5})", "missing field `prompt_tokens`"},
        {R"({"prompt_tokens": 1, "total_tokens": 3})", "missing field `completion_tokens`"},
        {R"({"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 1, "cached_tokens": null})",
         "invalid type: null, expected i64"},
        {"[1, 2, 3, 4, 5, 6]", "invalid length 6, expected fewer elements in array"},
        {"true", "invalid type: boolean `true`, expected struct TokenUsage"},
    });
    // The five values all differ, so two fields swapped in the text writer would show up in the
    // expected string.
    const TokenUsage u{10, 5, 15, 1, 2};
    EXPECT_EQ(keys_of(record::to_value(u)), (std::vector<std::string>{"cached_tokens", "completion_tokens", "prompt_tokens",
                                                                       "reasoning_tokens", "total_tokens"}));
    EXPECT_EQ(record::to_json_text(u),
              R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"reasoning_tokens":1,"cached_tokens":2})");
}

TEST(OrchestrationStageInfoRecord, ReadsAndRefuses) {
    auto s = record::read<StageInfo>(J(R"({"instruction": "x"})"));
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->rules.empty());
    EXPECT_FALSE(s->temperature);
    EXPECT_FALSE(s->prompts);
    // Values under rules are kept as arbitrary JSON, here an array, whereas prompts must hold
    // strings and temperature is widened from 1 to 1.0.
    s = record::read<StageInfo>(J(R"({"instruction": "x", "temperature": 1, "rules": {"k": [1]}, "prompts": ["a"]})"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->temperature, 1.0);
    EXPECT_EQ(s->rules.at("k"), J("[1]"));
    // rules may be absent but not null, unlike temperature and prompts. A bad element inside
    // prompts is reported by its own type, with no mention of the key or index it came from.
    expect_errors<StageInfo>({
        {R"({"instruction": "x", "rules": null})", "invalid type: null, expected a map"},
        {R"({"rules": {}})", "missing field `instruction`"},
        {R"({"instruction": "x", "prompts": ["a", 1]})", "invalid type: integer `1`, expected a string"},
        {R"({"instruction": "x", "prompts": "a"})", "invalid type: string \"a\", expected a sequence"},
        {"[]", "invalid length 0, expected struct StageInfo with 4 elements"},
        {R"(["x", {}, null, null, 1])", "invalid length 5, expected fewer elements in array"},
    });
    StageInfo w;
    w.instruction = "i";
    // "z" is given before "a", yet the text lists "a" first. Declaration order applies to a
    // record's own fields, while the entries of a map come out sorted by key.
    w.rules = {{"z", 1}, {"a", true}};
    w.temperature = kInf;
    EXPECT_EQ(record::to_json_text(w), R"({"instruction":"i","rules":{"a":true,"z":1},"temperature":null,"prompts":null})");
}

TEST(OrchestrationRolloutSampleRecord, ReadsRefusesAndRoundTrips) {
    // correct is a plain boolean in this record, so it defaults to false and refuses null, whereas
    // SeedInfo leaves it unset.
    auto r = record::read<RolloutSample>(J("[7]"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->seed, 7);
    EXPECT_EQ(r->predicted, "");
    EXPECT_FALSE(r->correct);
    const RolloutSample full{3, "q", "e", "p", true};
    // The round trip is compared through the text writer, whose output lists all five fields, so a
    // field lost on the way changes the string.
    auto back = record::read<RolloutSample>(record::to_value(full));
    ASSERT_TRUE(back);
    EXPECT_EQ(record::to_json_text(*back), record::to_json_text(full));
    EXPECT_EQ(record::to_json_text(full), R"({"seed":3,"query":"q","expected":"e","predicted":"p","correct":true})");
    expect_errors<RolloutSample>({
        {"{}", "missing field `seed`"},
        {"[]", "invalid length 0, expected struct RolloutSample with 5 elements"},
        {R"({"seed": 1, "correct": null})", "invalid type: null, expected a boolean"},
        {R"({"seed": 1, "predicted": null})", "invalid type: null, expected a string"},
        {R"([1, "q", "e", "p", true, 0.5])", "invalid length 6, expected fewer elements in array"},
    });
    // "score" is no key of a rollout sample: ignored like any unknown key.
    EXPECT_EQ(read_error<RolloutSample>(R"({"seed": 1, "score": "x"})"), "<read>");
}

TEST(OrchestrationRolloutSampleRecord, LenientListDropsWhatDoesNotRead) {
    // Of the five entries, {"seed": 1} and the positional [2] can be read. The string, the object
    // without seed and the one with a non-boolean correct are dropped without an error, and the
    // survivors keep their order.
    const Value list = J(R"([{"seed": 1}, "s", {"query": "q"}, [2], {"seed": 3, "correct": "no"}])");
    const auto samples = read_rollout_samples(&list);
    // ASSERT stops the test here on a wrong size, since the lines below index the vector.
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples[0].seed, 1);
    EXPECT_EQ(samples[1].seed, 2);
    // A lone object is not treated as a list of one, even though it would read as a sample by
    // itself. It gives an empty result, as a null pointer does.
    const Value not_a_list = J(R"({"seed": 1})");
    EXPECT_TRUE(read_rollout_samples(&not_a_list).empty());
    EXPECT_TRUE(read_rollout_samples(nullptr).empty());
}

// ---------------------------------------------------------------- tracker records

TEST(OrchestrationTrackerRecords, WritersWriteEveryKey) {
    EXPECT_EQ(record::to_value(GEPAProgress{}),
              J(R"({"baseline_reward": null, "best_reward": 0.0, "candidates_evaluated": 0, "elapsed_seconds": 0.0,
                    "eta_seconds": null, "finish_reason": null, "generations_completed": 0, "phase": "init",
                    "rollouts_completed": 0, "rollouts_total": 0})"));

    CandidateInfo c;
    c.candidate_id = "c1";
    // A default record still writes all 26 keys. Unset optionals become null, while empty
    // containers stay an empty array or object, so a consumer can iterate them without a null
    // check.
    const Value cv = record::to_value(c);
    EXPECT_EQ(cv.size(), 26u);
    EXPECT_TRUE(cv["token_usage"].is_null());
    EXPECT_TRUE(cv["cost_usd"].is_null());
    EXPECT_EQ(cv["seed_rewards"], Value::array());
    EXPECT_EQ(cv["stages"], Value::object());
    EXPECT_EQ(cv["raw_data"], Value::object());
    const auto keys = keys_of(cv);
    // The positions of three similar keys pin down bytewise sorting: "seed_info" precedes
    // "seed_rewards" because i < r, and "seed_rewards" precedes "seeds_evaluated" because '_'
    // (0x5F) is below 's' (0x73).
    const auto seed_info = std::find(keys.begin(), keys.end(), "seed_info");
    const auto seed_rewards = std::find(keys.begin(), keys.end(), "seed_rewards");
    const auto seeds_evaluated = std::find(keys.begin(), keys.end(), "seeds_evaluated");
    EXPECT_LT(seed_info, seed_rewards);
    EXPECT_LT(seed_rewards, seeds_evaluated);

    FrontierUpdate f;
    f.optimistic_reward = kNaN;
    // Non-finite numbers are replaced inside maps as well, and the entry keeps its key: "a" stays
    // present with null.
    f.frontier_rewards = {{"a", kInf}, {"b", 0.5}};
    f.generation = -2;
    const Value fv = record::to_value(f);
    EXPECT_TRUE(fv["optimistic_reward"].is_null());
    EXPECT_EQ(fv["frontier_rewards"], J(R"({"a": null, "b": 0.5})"));
    EXPECT_EQ(fv["generation"], -2);
    EXPECT_EQ(fv.size(), 11u);

    BaselineInfo b;
    // Inside a list a non-finite number becomes null in place. The length stays 3, so the rewards
    // keep their positions.
    b.instance_rewards = {0.5, kInf, -kInf};
    // A prompt that holds JSON null and a prompt that was never set, as in the default record
    // below, are both written as null, so the output cannot tell them apart.
    b.prompt = Value(nullptr);
    const Value bv = record::to_value(b);
    EXPECT_EQ(bv["instance_rewards"], J("[0.5, null, null]"));
    EXPECT_TRUE(bv["prompt"].is_null());
    BaselineInfo no_prompt;
    EXPECT_EQ(record::to_value(no_prompt), J(R"({"instance_objectives": null, "instance_rewards": [], "objectives": null,
        "prompt": null, "reward": null, "rollout_sample": [], "seeds_evaluated": [], "val_reward": null})"));

    EXPECT_EQ(keys_of(record::to_value(GenerationInfo{})),
              (std::vector<std::string>{"best_reward", "candidates_accepted", "candidates_proposed", "children",
                                        "duration_ms", "frontier_size", "generation", "timestamp"}));
}

// ---------------------------------------------------------------- candidate program

TEST(OrchestrationProgramCandidateRecord, DefaultsAndAliases) {
    // candidate_id and generation are the only required keys of the 29.
    auto p = record::read<ProgramCandidate>(J(R"({"candidate_id": "c", "generation": 1})"));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->mutation_type, "unknown");
    EXPECT_EQ(p->status, "evaluated");
    EXPECT_EQ(p->reward, 0.0);
    EXPECT_TRUE(p->stages.empty());
    EXPECT_FALSE(p->parent_id);
    const Value written = record::to_value(*p);
    EXPECT_EQ(written.size(), 29u);
    // 23 of the 29 values are null. The other six are candidate_id, generation, stages (an empty
    // object), mutation_type, reward and status. A new field changes both counts, or only the
    // total if its default is not null.
    int nulls = 0;
    for (const auto& v : written) nulls += v.is_null() ? 1 : 0;
    EXPECT_EQ(nulls, 23);

    // "accuracy" and "val_accuracy" are read as reward and val_reward. They are input names only:
    // the writer uses the main names, so a record read from the old keys is written back with the
    // new ones.
    p = record::read<ProgramCandidate>(J(R"({"candidate_id": "c", "generation": 1, "accuracy": 0.5, "val_accuracy": 0.25})"));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->reward, 0.5);
    EXPECT_EQ(p->val_reward, 0.25);
    const Value aliased = record::to_value(*p);
    EXPECT_FALSE(aliased.contains("accuracy"));
    EXPECT_EQ(aliased["reward"], 0.5);

    // Null is accepted for these optional fields and leaves them unset. The fields with defaults,
    // status and mutation_type, refuse it in the refusal table below.
    p = record::read<ProgramCandidate>(
        J(R"({"candidate_id": "c", "generation": 1, "reward": 1, "parent_id": null, "objectives": null,
              "seed_info": null, "mutation_params": null, "transformation": null, "token_usage": null})"));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->reward, 1.0);
    EXPECT_FALSE(p->parent_id);
    EXPECT_FALSE(p->objectives);
    EXPECT_FALSE(p->seed_info);
    EXPECT_FALSE(p->mutation_params);
    EXPECT_FALSE(p->transformation);

    p = record::read<ProgramCandidate>(J(R"(["c", 2])"));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->candidate_id, "c");
    EXPECT_EQ(p->generation, 2);
    EXPECT_EQ(p->status, "evaluated");
    EXPECT_EQ(default_status(), "evaluated");
    EXPECT_EQ(default_mutation_type(), "unknown");
}

TEST(OrchestrationProgramCandidateRecord, RefusalTexts) {
    // A fragment without braces that holds the two required fields, so each row that adds a key to
    // it can fail only on that key.
    const std::string base = R"("candidate_id": "c", "generation": 1)";
    // Errors from nested records come through unchanged and without a path: a stage without
    // instruction reports just that field. 3.0 is refused for generation although it is a whole
    // number, because the check is on the JSON number's type. One element is still too short,
    // since two are required, and the message quotes the full 29.
    expect_errors<ProgramCandidate>({
        {"{}", "missing field `candidate_id`"},
        {R"({"generation": 1})", "missing field `candidate_id`"},
        {R"({"candidate_id": "c"})", "missing field `generation`"},
        {"{" + base + R"(, "reward": 0.1, "accuracy": 0.2})", "duplicate field `reward`"},
        {"{" + base + R"(, "val_reward": 0.1, "val_accuracy": 0.2})", "duplicate field `val_reward`"},
        {R"({"candidate_id": "c", "generation": 3.0})", "invalid type: floating point `3.0`, expected i64"},
        {R"({"candidate_id": "c", "generation": null})", "invalid type: null, expected i64"},
        {R"({"candidate_id": "c", "generation": 9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"{" + base + R"(, "status": null})", "invalid type: null, expected a string"},
        {"{" + base + R"(, "mutation_type": null})", "invalid type: null, expected a string"},
        {"{" + base + R"(, "stages": null})", "invalid type: null, expected a map"},
        {"{" + base + R"(, "stages": {"a": {"rules": {}}}})", "missing field `instruction`"},
        {"{" + base + R"(, "seed_info": [{"seed": 1}, {"query": "q"}]})", "missing field `seed`"},
        {"{" + base + R"(, "token_usage": {"prompt_tokens": 1}})", "missing field `completion_tokens`"},
        {"{" + base + R"(, "seed_rewards": {}})", "invalid type: map, expected a sequence"},
        {"{" + base + R"(, "newly_solved_seeds": [1, 2.5]})", "invalid type: floating point `2.5`, expected i64"},
        {"{" + base + R"(, "reward": "0.5"})", "invalid type: string \"0.5\", expected f64"},
        {"[]", "invalid length 0, expected struct ProgramCandidate with 29 elements"},
        {R"(["c"])", "invalid length 1, expected struct ProgramCandidate with 29 elements"},
        {array_of(30), "invalid length 30, expected fewer elements in array"},
        {"5", "invalid type: integer `5`, expected struct ProgramCandidate"},
        {R"("c")", "invalid type: string \"c\", expected struct ProgramCandidate"},
    });
    // "<read>" is what read_error gives when reading succeeds. With 29 elements accepted, the
    // refusal of 30 above can only come from the count.
    EXPECT_EQ(read_error<ProgramCandidate>(array_of(29)), "<read>");
}

TEST(OrchestrationProgramCandidateRecord, NaNRewardReadsBackWhatItWrites) {
    ProgramCandidate p;
    p.candidate_id = "c";
    p.reward = kNaN;
    p.cost_usd = kInf;
    const Value written = record::to_value(p);
    EXPECT_TRUE(written["reward"].is_null());
    EXPECT_TRUE(written["cost_usd"].is_null());
    // reward is a plain number, so its null has to read back as NaN, while cost_usd is optional
    // and its null reads back as unset. For reward, a null key and an absent key therefore differ:
    // NaN against the default 0.0.
    auto back = record::read<ProgramCandidate>(written);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_TRUE(std::isnan(back->reward));
    EXPECT_FALSE(back->cost_usd);
    // The positional form as well.
    auto from_array = record::read<ProgramCandidate>(J(R"(["c", 1, {}, null, "m", null, null])"));
    ASSERT_TRUE(from_array);
    EXPECT_TRUE(std::isnan(from_array->reward));
}

TEST(OrchestrationProgramCandidateRecord, WritersAndNestedRecords) {
    // The two input forms can be mixed: token_usage is positional inside a record given as an
    // object, and its two missing counts are written as 0.
    auto p = record::read<ProgramCandidate>(
        J(R"({"candidate_id": "c", "generation": 1, "stages": {"s": {"instruction": "i"}},
              "seed_info": [{"seed": 1, "score": 0.5}], "token_usage": [1, 2, 3], "objectives": {"b": 1, "a": 2}})"));
    ASSERT_TRUE(p);
    const std::string text = record::to_json_text(*p);
    // rfind with start position 0 can match only at the very beginning, so a result of 0 means the
    // text starts with this prefix.
    EXPECT_EQ(text.rfind(R"({"candidate_id":"c","generation":1,"stages":{"s":{"instruction":"i","rules":{},"temperature":null,"prompts":null}},"parent_id":null,"mutation_type":"unknown","mutation_params":null,"reward":0.0,)",
                         0),
              0u)
        << text;
    // "score" was read inside the nested record and is written as "reward".
    EXPECT_NE(text.find(R"("seed_info":[{"seed":1,"query":"","expected":"","predicted":null,"correct":null,"reward":0.5}])"),
              std::string::npos);
    EXPECT_NE(text.find(R"("token_usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"reasoning_tokens":0,"cached_tokens":0})"),
              std::string::npos);
    // Objectives keep their integer form, 2 and not 2.0, and are sorted by key even in the text
    // writer.
    EXPECT_NE(text.find(R"("objectives":{"a":2,"b":1})"), std::string::npos);
    const auto keys = keys_of(record::to_value(*p));
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(keys.front(), "artifact_refs");
}

TEST(OrchestrationProgramCandidateRecord, PromptSummary) {
    ProgramCandidate p;
    EXPECT_EQ(p.prompt_summary(500), "");
    // A stage with an empty instruction adds nothing, not even its label.
    p.stages["x"].instruction = "";
    EXPECT_EQ(p.prompt_summary(500), "");

    // Stages come out in byte order of their names and not in insertion order: "A" (0x41), "a"
    // (0x61), "b" (0x62), then the name starting with 0xC3. Labels are uppercased beyond ASCII, so
    // ß becomes SS. Names that differ only in case give equal labels but stay separate sections.
    p.stages.clear();
    p.stages["b"].instruction = "Do B";
    p.stages["A"].instruction = "Do A";
    p.stages["a"].instruction = "lower a";
    p.stages["\xC3\x9F"].instruction = "sharp";  // ß
    EXPECT_EQ(p.prompt_summary(500), "[A]: Do A\n\n[A]: lower a\n\n[B]: Do B\n\n[SS]: sharp");

    ProgramCandidate long_one;
    // Each instruction has its own limit of 4000, whatever the total allowed. Exactly 4000 passes
    // untouched, and 4001 loses one character and gains "...".
    long_one.stages["s"].instruction = std::string(4000, 'x');
    EXPECT_EQ(long_one.prompt_summary(100000), "[S]: " + std::string(4000, 'x'));
    long_one.stages["s"].instruction = std::string(4001, 'x');
    EXPECT_EQ(long_one.prompt_summary(100000), "[S]: " + std::string(4000, 'x') + "...");

    ProgramCandidate cut;
    cut.stages["s"].instruction = "abcdef";
    const std::string whole = "[S]: abcdef";
    EXPECT_EQ(cut.prompt_summary(whole.size()), whole);
    // The whole text is 11 bytes. A limit of 10 keeps the first 10 and then appends "...", so the
    // result is 13 bytes long: the limit covers the kept text, not the dots. That is also why a
    // limit of 0 still returns three characters.
    EXPECT_EQ(cut.prompt_summary(whole.size() - 1), "[S]: abcde...");
    EXPECT_EQ(cut.prompt_summary(0), "...");

    // A cut inside a character keeps whole characters.
    ProgramCandidate wide;
    wide.stages["s"].instruction = "\xC3\xA9\xC3\xA9";  // éé
    // "[S]: " takes 5 bytes and each é takes 2, 9 in all. A cut at 8 would split the second é, so
    // the text is shortened to 7 bytes before the dots.
    EXPECT_EQ(wide.prompt_summary(8), "[S]: \xC3\xA9...");
    ProgramCandidate wide_stage;
    // 3999 + 2 makes 4001 bytes but only 4000 characters, and it is still shortened, so the
    // per-stage limit counts bytes. Byte 4000 falls inside the é, which is dropped whole.
    wide_stage.stages["s"].instruction = std::string(3999, 'x') + "\xC3\xA9";
    EXPECT_EQ(wide_stage.prompt_summary(100000), "[S]: " + std::string(3999, 'x') + "...");
}

// ---------------------------------------------------------------- summary records

TEST(OrchestrationSummaryRecords, PhaseSummary) {
    auto p = record::read<PhaseSummary>(J(R"({"phase": "optimization"})"));
    ASSERT_TRUE(p);
    // The same record goes through both writers: keys sorted in the value, declaration order in
    // the text below. extra is written as an empty object, not as null.
    EXPECT_EQ(record::to_value(*p), J(R"({"best_reward": null, "candidates_evaluated": null, "duration_seconds": null,
                                          "extra": {}, "phase": "optimization", "rollouts_completed": null})"));
    EXPECT_EQ(record::to_json_text(*p),
              R"({"phase":"optimization","duration_seconds":null,"rollouts_completed":null,"candidates_evaluated":null,"best_reward":null,"extra":{}})");
    p = record::read<PhaseSummary>(J(R"(["bootstrap"])"));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->phase, "bootstrap");
    p = record::read<PhaseSummary>(J(R"({"phase": "p", "duration_seconds": 2, "rollouts_completed": null, "extra": {"k": [1]}})"));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->duration_seconds, 2.0);
    EXPECT_EQ(p->extra.at("k"), J("[1]"));
    // extra refuses null although the number fields accept it. In "[[]]" the outer array is taken
    // as the positional form, so the inner one lands in the place of phase and is refused as not a
    // string.
    expect_errors<PhaseSummary>({
        {"{}", "missing field `phase`"},
        {R"({"phase": "p", "extra": null})", "invalid type: null, expected a map"},
        {R"({"phase": "p", "rollouts_completed": 1.5})", "invalid type: floating point `1.5`, expected i64"},
        {"[]", "invalid length 0, expected struct PhaseSummary with 6 elements"},
        {R"(["p", null, null, null, null, {}, 1])", "invalid length 7, expected fewer elements in array"},
        {"[[]]", "invalid type: sequence, expected a string"},
        {"1.5", "invalid type: floating point `1.5`, expected struct PhaseSummary"},
    });
}

TEST(OrchestrationSummaryRecords, SeedAnalysisAndMutations) {
    // All five fields are required, but empty lists and zeros satisfy them.
    EXPECT_EQ(read_error<SeedAnalysis>(R"({"hard_seeds": [], "easy_seeds": [], "baseline_failures": [],
                                           "total_seeds_evaluated": 0, "total_candidates": 0})"),
              "<read>");
    // A null hard_seeds is reported as a type error although four other fields are missing: values
    // are checked as they are read, and missing fields only afterwards.
    expect_errors<SeedAnalysis>({
        {"{}", "missing field `hard_seeds`"},
        {R"({"hard_seeds": null})", "invalid type: null, expected a sequence"},
        {R"({"hard_seeds": [], "easy_seeds": [], "baseline_failures": [], "total_seeds_evaluated": 0})",
         "missing field `total_candidates`"},
        {"[[], [], [], 1]", "invalid length 4, expected struct SeedAnalysis with 5 elements"},
        {"[[], [], [], 1, 2, 3]", "invalid length 6, expected fewer elements in array"},
    });
    // attempts refuses 2.0 as it must be an integer, while acceptance_rate, read further down,
    // accepts the integer 1 as 1.0.
    expect_errors<MutationTypeStats>({
        {"{}", "missing field `attempts`"},
        {R"({"attempts": 1, "acceptances": 1})", "missing field `acceptance_rate`"},
        {R"({"attempts": 2.0, "acceptances": 1, "acceptance_rate": 0.5})", "invalid type: floating point `2.0`, expected i64"},
        {"[1, 2]", "invalid length 2, expected struct MutationTypeStats with 3 elements"},
        {"null", "invalid type: null, expected struct MutationTypeStats"},
    });
    auto stats = record::read<MutationTypeStats>(J(R"({"attempts": 2, "acceptances": 1, "acceptance_rate": 1})"));
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->acceptance_rate, 1.0);

    // An empty array does not pass for an empty map. In the row before it the error comes from the
    // inner record, which has attempts but lacks acceptances.
    expect_errors<MutationSummary>({
        {"{}", "missing field `by_mutation_type`"},
        {R"({"by_mutation_type": {"x": {"attempts": 1}}, "total_attempts": 0, "total_acceptances": 0})",
         "missing field `acceptances`"},
        {R"({"by_mutation_type": [], "total_attempts": 0, "total_acceptances": 0})", "invalid type: sequence, expected a map"},
    });
    auto summary = record::read<MutationSummary>(J(R"({"by_mutation_type": {}, "total_attempts": 0, "total_acceptances": 0})"));
    ASSERT_TRUE(summary);
    summary->by_mutation_type["crossover"] = MutationTypeStats{3, 1, kNaN};
    // Nested records follow the order of the writer in use: attempts comes first in this text,
    // acceptance_rate first in the value below.
    EXPECT_EQ(record::to_json_text(*summary),
              R"({"by_mutation_type":{"crossover":{"attempts":3,"acceptances":1,"acceptance_rate":null}},"total_attempts":0,"total_acceptances":0})");
    EXPECT_EQ(record::to_value(*summary),
              J(R"({"by_mutation_type": {"crossover": {"acceptance_rate": null, "acceptances": 1, "attempts": 3}},
                    "total_acceptances": 0, "total_attempts": 0})"));
    // Positional records nest as well: the map entry "m" is itself an array, whose third element
    // is the rate.
    auto positional = record::read<MutationSummary>(J(R"([{"m": [1, 1, 0.5]}, 1, 1])"));
    ASSERT_TRUE(positional);
    EXPECT_EQ(positional->by_mutation_type.at("m").acceptance_rate, 0.5);
}

}  // namespace
