// Candidate extraction: number readers, per-seed reward entries, transformations, the
// candidate program object, the candidate's stages and its prompt text in every shape.
#include "core/orchestration/event_extraction.hpp"
#include "core/orchestration/schemas.hpp"

#include "support/record_reading.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using orvex::json::Value;
using namespace orvex::orchestration;
using namespace orvex::orchestration::event_extraction;
namespace record = orvex::record;

using orvex::test::J;

// Fixes the timestamp at 42 so results do not depend on the clock, and passes no seed info, token
// usage or cost. Leaving out the id lets the builder look for one in the candidate; an empty
// string still counts as a given id.
Value build(const std::string& candidate, std::optional<std::string> id = std::nullopt) {
    return build_program_candidate(J(candidate), id, nullptr, nullptr, std::nullopt, 42);
}

std::string content(const std::string& candidate) { return extract_program_candidate_content(J(candidate)); }

// The stages as {id: instruction}, or "none".
std::string stages_text(const std::string& candidate) {
    // The result has two layers: the outer one carries an error, the inner one is empty when no
    // stage was found. Passing false makes a missing stage a normal outcome, so it shows up here
    // as "none" and not as an error.
    auto r = extract_stages_from_candidate(J(candidate), false, std::nullopt);
    if (!r) return "error: " + r.error().to_string();
    if (!*r) return "none";
    Value out = Value::object();
    // Only the instruction is kept, so rules, temperature and prompts need checks of their own.
    // The ids come out sorted: in the messages test "assistant" precedes "user" although the user
    // message stands first.
    for (const auto& [id, s] : **r) out[id] = s.instruction;
    return orvex::json::dump(out);
}

// ---------------------------------------------------------------- number readers

TEST(OrchestrationExtractionNumbers, ValueToI64) {
    struct Case {
        const char* json;
        std::optional<std::int64_t> expected;
    };
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    const std::int64_t min = std::numeric_limits<std::int64_t>::min();
    // Real numbers are cut toward zero (-3.9 gives -3) and clamped to the 64-bit range, so 1e300
    // gives the maximum. Text is stricter: an optional sign and digits only, with no blanks or
    // fraction, and a value out of range gives nothing instead of being clamped. Thus
    // 18446744073709551615 reads as the maximum when it is a number, while "9223372036854775808"
    // as text does not read.
    const Case cases[] = {
        {"7", 7},           {"-7", -7},         {"\"7\"", 7},        {"\"+7\"", 7},           {"\"-3\"", -3},
        {"7.9", 7},         {"-3.9", -3},       {"1e300", max},      {"-1e300", min},         {"18446744073709551615", max},
        {"\"7.0\"", std::nullopt}, {"\" 7\"", std::nullopt}, {"\"\"", std::nullopt}, {"\"+\"", std::nullopt},
        {"\"9223372036854775808\"", std::nullopt}, {"\"-9223372036854775808\"", min}, {"null", std::nullopt},
        {"true", std::nullopt}, {"[1]", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(value_to_i64(J(c.json)), c.expected) << c.json;
    // JSON has no literal for NaN, so the value is built directly. It reads as 0, not as a missing
    // number.
    Value nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(value_to_i64(nan), 0);
}

TEST(OrchestrationExtractionNumbers, ValueToF64) {
    EXPECT_EQ(value_to_f64(J("1")), 1.0);
    EXPECT_EQ(value_to_f64(J("\"0.25\"")), 0.25);
    // Text that parses to NaN or infinity still counts as read, so code that stores the result
    // must check for finite values itself. The tests below show what the builder and the seed
    // entries do with such numbers.
    EXPECT_TRUE(std::isnan(*value_to_f64(J("\"NaN\""))));
    EXPECT_TRUE(std::isinf(*value_to_f64(J("\"1e400\""))));
    EXPECT_FALSE(value_to_f64(J("\"high\"")));
    EXPECT_FALSE(value_to_f64(J("false")));
}

// ---------------------------------------------------------------- entries and transformations

TEST(OrchestrationExtractionEntries, SeedRewardEntry) {
    // A null pointer and a JSON null mean the same thing: the seed has no score, and its status is
    // "failed".
    EXPECT_EQ(seed_reward_entry(3, nullptr), J(R"({"seed": 3, "reward": null, "status": "failed"})"));
    const Value null_score(nullptr);
    EXPECT_EQ(seed_reward_entry(3, &null_score), J(R"({"seed": 3, "reward": null, "status": "failed"})"));
    // A score that is present but unusable gets "invalid", which keeps it apart from a missing
    // one. Text such as "1e400" and "nan" does parse, but the result is not finite and so lands
    // here too.
    for (const char* invalid : {"\"abc\"", "true", "\"1e400\"", "\"nan\"", "[1]", "{}"}) {
        const Value score = J(invalid);
        EXPECT_EQ(seed_reward_entry(3, &score), J(R"({"seed": 3, "reward": null, "status": "invalid"})")) << invalid;
    }
    const Value two = J("2");
    const Value entry = seed_reward_entry(3, &two);
    EXPECT_EQ(entry, J(R"({"seed": 3, "reward": 2.0})"));
    // The score came in as the integer 2, yet the stored reward has to be a floating-point number,
    // so its kind is checked separately from its value.
    EXPECT_TRUE(entry["reward"].is_number_float());
    const Value text = J("\"0.7\"");
    // A usable score carries no status key at all, and numeric text is turned into a number.
    // Negative seeds pass through unchanged.
    EXPECT_EQ(seed_reward_entry(-1, &text), J(R"({"seed": -1, "reward": 0.7})"));
}

TEST(OrchestrationExtractionEntries, NormalizeTransformation) {
    // A bare array is taken to be the list of replacements and is wrapped under that key.
    EXPECT_EQ(normalize_transformation(J(R"([{"new_text": "x"}])")), J(R"({"text_replacements": [{"new_text": "x"}]})"));
    // Replacements inside "data" win over those at the top level, and the other keys are dropped:
    // of 1 and 2, the 2 survives and "note" disappears.
    EXPECT_EQ(normalize_transformation(J(R"({"text_replacements": 1, "data": {"text_replacements": 2}, "note": 3})")),
              J(R"({"text_replacements": 2})"));
    // Without replacements, an object holding these three keys is reduced to them, and a null
    // among them is kept. An object with none of them, as in the next check, is returned whole.
    EXPECT_EQ(normalize_transformation(J(R"({"mutation_type": "m", "parent_id": null, "version_id": 4, "note": 1})")),
              J(R"({"mutation_type": "m", "parent_id": null, "version_id": 4})"));
    EXPECT_EQ(normalize_transformation(J(R"({"note": 1, "data": {"x": 1}})")), J(R"({"note": 1, "data": {"x": 1}})"));
    EXPECT_EQ(normalize_transformation(J("{}")), J("{}"));
    // Scalars and null give no transformation, which is different from the empty object above.
    for (const char* none : {"\"t\"", "null", "3", "true"}) EXPECT_FALSE(normalize_transformation(J(none))) << none;
}

// ---------------------------------------------------------------- the candidate object

TEST(OrchestrationExtractionCandidate, DefaultsOfANonObject) {
    // With no timestamp argument the builder takes the current time, so the call is bracketed by
    // two clock readings.
    const auto before = std::chrono::system_clock::now();
    const Value c = build_program_candidate(J("[1, 2]"), std::nullopt, nullptr, nullptr, std::nullopt, std::nullopt);
    const auto after = std::chrono::system_clock::now();
    // The seven keys checked below are the ones present even when the candidate is not an object.
    // Optional keys are left out, not written as null, so a new unconditional key breaks this
    // count.
    EXPECT_EQ(c.size(), 7u);
    EXPECT_EQ(c["candidate_id"], "unknown");
    EXPECT_EQ(c["generation"], 0);
    EXPECT_EQ(c["mutation_type"], "unknown");
    EXPECT_EQ(c["reward"], 0.0);
    EXPECT_EQ(c["status"], "evaluated");
    // When nothing yields an instruction there is still one "system" stage with empty text, so
    // readers can rely on a stage being there.
    EXPECT_EQ(c["stages"], J(R"({"system": {"instruction": "", "prompts": null, "rules": {}, "temperature": null}})"));
    const auto ms = [](auto t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    };
    // Both bounds are cut to whole milliseconds and the call may finish within one, so the
    // comparisons have to include equality.
    EXPECT_GE(c["timestamp_ms"].get<std::int64_t>(), ms(before));
    EXPECT_LE(c["timestamp_ms"].get<std::int64_t>(), ms(after));
}

TEST(OrchestrationExtractionCandidate, IdentityAndLineage) {
    // The id argument wins even when it is empty, then "version_id", then "candidate_id". A
    // version_id that is not text, such as 7, is passed over and not converted.
    EXPECT_EQ(build(R"({"version_id": "ver-1", "candidate_id": "cand-1"})", "abc")["candidate_id"], "abc");
    EXPECT_EQ(build(R"({"version_id": "ver-1"})", "")["candidate_id"], "");
    EXPECT_EQ(build(R"({"version_id": "ver-1", "candidate_id": "cand-1"})")["candidate_id"], "ver-1");
    EXPECT_EQ(build(R"({"version_id": 7, "candidate_id": "cand-1"})")["candidate_id"], "cand-1");
    struct GenerationCase {
        const char* value;
        std::int64_t expected;
    };
    // Generations give the same results as the integer reader for these inputs, with 0 standing in
    // for what does not read: 7.9 becomes 7, but the text "7.0" becomes 0.
    for (const auto& g : {GenerationCase{"\"7\"", 7}, {"\"+7\"", 7}, {"7.9", 7}, {"\"7.0\"", 0}, {"\" 7\"", 0},
                          {"null", 0}}) {
        EXPECT_EQ(build(std::string(R"({"generation": )") + g.value + "}")["generation"], g.expected) << g.value;
    }
    // An operator name is used only when "mutation_type" holds no text.
    EXPECT_EQ(build(R"({"mutation_type": 5, "operator": "crossover"})")["mutation_type"], "crossover");
    EXPECT_EQ(build(R"({"mutation_type": "m", "operator": "crossover"})")["mutation_type"], "m");
    // Values of the wrong kind are treated as absent. An optional key like the parent id is then
    // left out, while the status falls back to its default.
    const Value odd = build(R"({"parent_id": 12, "status": 3})");
    EXPECT_FALSE(odd.contains("parent_id"));
    EXPECT_EQ(odd["status"], "evaluated");
    EXPECT_EQ(build(R"({"parent_id": "p", "status": "rejected"})")["parent_id"], "p");
}

TEST(OrchestrationExtractionCandidate, Rewards) {
    struct Case {
        const char* candidate;
        Value reward;
    };
    // A value that does not read lets the search go on, and 0.0 is the end of the line. NaN does
    // read, so it ends the search, but is stored as null: "high" gives 0.0 while "NaN" gives null.
    const Case cases[] = {
        {R"({"accuracy": "0.25"})", Value(0.25)},
        {R"({"accuracy": "high"})", Value(0.0)},
        {R"({"accuracy": "NaN"})", Value(nullptr)},
        {R"({"accuracy": 1})", Value(1.0)},
        // The record's own key comes first.
        {R"({"reward": 0.9})", Value(0.9)},
        {R"({"reward": 0.9, "accuracy": 0.1})", Value(0.9)},
        {R"({"reward": "x", "accuracy": 0.1})", Value(0.1)},
    };
    for (const auto& c : cases) EXPECT_EQ(build(c.candidate)["reward"], c.reward) << c.candidate;

    // The order is "val_reward", "val_accuracy", "full_reward". Text that is no number is skipped,
    // so "x" leads to 0.6.
    EXPECT_EQ(build(R"({"val_accuracy": 0.8, "full_reward": 0.6})")["val_reward"], 0.8);
    EXPECT_EQ(build(R"({"val_accuracy": "x", "full_reward": 0.6})")["val_reward"], 0.6);
    // "inf" reads as a number and so stops the search before 0.6 is tried; not being finite, it is
    // then left out altogether. Unlike the main reward, no null is written.
    EXPECT_FALSE(build(R"({"val_accuracy": "inf", "full_reward": 0.6})").contains("val_reward"));
    EXPECT_EQ(build(R"({"val_reward": 0.7, "val_accuracy": 0.8})")["val_reward"], 0.7);
    EXPECT_FALSE(build("{}").contains("val_reward"));
    EXPECT_EQ(build(R"({"minibatch_reward": "0.3"})")["minibatch_reward"], 0.3);
    EXPECT_FALSE(build(R"({"minibatch_reward": "nan"})").contains("minibatch_reward"));
}

TEST(OrchestrationExtractionCandidate, SeedRewards) {
    // Rewards and seeds are paired by position up to the shorter list: four rewards and three
    // seeds give three entries, and the trailing true is not used. Seeds go through integer
    // reading, so "4" gives 4 and 5.9 gives 5.
    const Value c = build(R"({"instance_rewards": [0.5, "0.7", null, true],
                               "seed_eval_info": {"seeds": [3, "4", 5.9]}})");
    EXPECT_EQ(c["seed_rewards"], J(R"([{"seed": 3, "reward": 0.5}, {"seed": 4, "reward": 0.7},
                                       {"seed": 5, "reward": null, "status": "failed"}])"));
    // The record's own "seed_rewards" is taken by presence, so even a null keeps the pairs from
    // being computed.
    EXPECT_TRUE(build(R"({"seed_rewards": null, "instance_rewards": [1], "seed_eval_info": {"seeds": [1]}})")["seed_rewards"]
                    .is_null());
    // An empty reward list with a valid seed list gives an empty array, whereas a missing or
    // non-list "seeds" gives no key at all. Readers can tell the two apart.
    EXPECT_EQ(build(R"({"instance_rewards": [], "seed_eval_info": {"seeds": [1]}})")["seed_rewards"], Value::array());
    EXPECT_FALSE(build(R"({"instance_rewards": [1], "seed_eval_info": {"seeds": 1}})").contains("seed_rewards"));
    EXPECT_FALSE(build(R"({"instance_rewards": [1]})").contains("seed_rewards"));
    // A reward whose seed does not read belongs to no seed: it is left out, not given seed 0.
    EXPECT_EQ(build(R"({"instance_rewards": [0.1, 0.2, 0.3], "seed_eval_info": {"seeds": ["s1", 0, null]}})")["seed_rewards"],
              J(R"([{"seed": 0, "reward": 0.2}])"));
}

TEST(OrchestrationExtractionCandidate, ArgumentsAndCopies) {
    const Value seed_info = J(R"([{"seed": 1, "score": 0.5, "extra": 1}])");
    const Value usage = J(R"({"prompt_tokens": 10, "completion_tokens": 5, "total_tokens": 15})");
    // Several fields hold null or an unexpected kind on purpose, to show that they are copied
    // without conversion. The arguments for seed info, usage, cost and time follow the candidate.
    Value c = build_program_candidate(J(R"({"instance_rewards": "x", "objectives": {"a": 1}, "instance_objectives": null,
        "newly_solved_seeds": [1], "artifact_refs": [], "success_statuses": [true], "evaluation_duration_ms": "5",
        "prompt_length": 9, "context_override_bundle_id": "b", "context_overrides": [], "override_application_status": "ok",
        "override_application_errors": [], "context_snapshot_ref": "r", "mutation_params": null,
        "transformation": [{"new_text": "t"}]})"),
                                      "c1", &seed_info, &usage, 0.0, 5);
    // Seed info that reads as records is written back in full record form: "score" becomes
    // "reward", unknown keys such as "extra" vanish, and missing fields get their defaults.
    EXPECT_EQ(c["seed_info"], J(R"([{"seed": 1, "query": "", "expected": "", "predicted": null, "correct": null, "reward": 0.5}])"));
    EXPECT_EQ(c["token_usage"], J(R"({"prompt_tokens": 10, "completion_tokens": 5, "total_tokens": 15,
                                       "reasoning_tokens": 0, "cached_tokens": 0})"));
    // A cost of zero is a known cost and must be written; only a missing or NaN one is left out in
    // these tests.
    EXPECT_EQ(c["cost_usd"], 0.0);
    EXPECT_EQ(c["timestamp_ms"], 5);
    // Presence alone decides the copying, so "instance_objectives" and "mutation_params" must
    // appear although both are null.
    for (const char* key : {"instance_rewards", "objectives", "instance_objectives", "newly_solved_seeds", "artifact_refs",
                            "success_statuses", "evaluation_duration_ms", "prompt_length", "context_override_bundle_id",
                            "context_overrides", "override_application_status", "override_application_errors",
                            "context_snapshot_ref", "mutation_params"}) {
        EXPECT_TRUE(c.contains(key)) << key;
    }
    EXPECT_EQ(c["instance_rewards"], "x");  // copied values keep their kind
    EXPECT_EQ(c["transformation"], J(R"({"text_replacements": [{"new_text": "t"}]})"));

    // Arguments that do not read as records are copied as they are.
    const Value mixed = J(R"([{"seed": 1, "score": 0.5}, {"query": "no seed"}])");
    const Value partial = J(R"({"prompt_tokens": 10})");
    // One element without a seed is enough to keep the whole list from reading, so the first
    // element also keeps its "score" key unconverted. The usage lacks two of its counts and is
    // likewise copied without zeros filled in.
    c = build_program_candidate(J("{}"), std::nullopt, &mixed, &partial, std::numeric_limits<double>::quiet_NaN(), 5);
    EXPECT_EQ(c["seed_info"], mixed);
    EXPECT_EQ(c["token_usage"], partial);
    EXPECT_FALSE(c.contains("cost_usd"));
    EXPECT_FALSE(build(R"({"transformation": "text"})").contains("transformation"));
    EXPECT_FALSE(build("{}").contains("seed_info"));
}

TEST(OrchestrationExtractionCandidate, ReadsBackAsACandidateRecord) {
    const Value c = build(R"({"version_id": "v", "generation": 2, "accuracy": 0.5, "val_accuracy": 0.4,
        "genome": {"s": {"instruction_lines": ["a", "b"]}}, "parent_id": "p"})");
    // The builder's output has to stay readable as the record type, so a key renamed or retyped on
    // one side only fails here.
    auto p = record::read<ProgramCandidate>(c);
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(p->candidate_id, "v");
    EXPECT_EQ(p->reward, 0.5);
    EXPECT_EQ(p->val_reward, 0.4);
    EXPECT_EQ(p->stages.at("s").instruction, "a\nb");
    // The summary labels a stage with its upper-cased id, the same form that the prompt content
    // uses.
    EXPECT_EQ(p->prompt_summary(500), "[S]: a\nb");
}

// ---------------------------------------------------------------- stages

TEST(OrchestrationExtractionStages, Genome) {
    auto r = extract_stages_from_candidate(
        J(R"({"genome": {"b": {"instruction_lines": ["x", 2, null], "temperature": 1, "rules": {"k": true}},
                         "a": {"instruction_lines": []}, "c": 5, "d": {"instruction_lines": "x"}}})"),
        false, std::nullopt);
    ASSERT_TRUE(r && *r);
    // Only "b" makes a stage: "a" has no lines, "c" is not an object, and the lines of "d" are not
    // a list. Such entries are skipped without failing the others.
    ASSERT_EQ((*r)->size(), 1u);
    const StageInfo& b = (*r)->at("b");
    // Lines that are not text are written as JSON and joined with the rest, so 2 and null both
    // leave a line.
    EXPECT_EQ(b.instruction, "x\n2\nnull");
    EXPECT_EQ(b.temperature, 1.0);
    EXPECT_EQ(b.rules.at("k"), true);
    EXPECT_FALSE(b.prompts);

    EXPECT_EQ(stages_text(R"({"genome": {"s": {"instruction_lines": ["g"]}}, "text_replacements": [{"new_text": "r"}]})"),
              R"({"s":"g"})");
    // A genome that yields no stage does not block the later sources, so the replacements are
    // used.
    EXPECT_EQ(stages_text(R"({"genome": {"s": {}}, "text_replacements": [{"new_text": "r"}]})"), R"({"system":"r"})");
    EXPECT_EQ(stages_text(R"({"object": {"genome": {"o": {"instruction_lines": ["from object"]}}}})"),
              R"({"o":"from object"})");
    // The nested genome is consulted only when the candidate has no such key. A "genome" of the
    // wrong kind still hides it, and the result is "none".
    EXPECT_EQ(stages_text(R"({"genome": "text", "object": {"genome": {"o": {"instruction_lines": ["x"]}}}})"), "none");
    EXPECT_EQ(stages_text(R"({"genome": {"s": {"instruction_lines": [{"k": [1, 2]}, true]}}})"), R"({"s":"{\"k\":[1,2]}\ntrue"})");
}

TEST(OrchestrationExtractionStages, TextReplacements) {
    // Roles are lower-cased and default to "system", and texts for one role are joined by line
    // breaks in order of appearance. Null or empty text, a missing "new_text" and elements that
    // are not objects add nothing.
    EXPECT_EQ(stages_text(R"({"text_replacements": [
                  {"new_text": "Be brief", "apply_to_role": "System"},
                  {"new_text": {"instruction": "Use JSON"}},
                  {"new_text": null}, "bare text", {"apply_to_role": "user"},
                  {"new_text": "Ask", "apply_to_role": "USER"}, {"new_text": ""}]})"),
              R"({"system":"Be brief\nUse JSON","user":"Ask"})");
    struct Case {
        const char* new_text;
        const char* text;
    };
    // Text that holds a JSON object is searched for a known key with a text value, so a "prompt"
    // of 5 yields to "content". Failing that, a sufficiently long text value is taken: "a long
    // enough value" is, "short" is not. Otherwise the original text stays with its spacing, while
    // a real object is written as compact JSON.
    const Case cases[] = {
        {R"("  {\"text\": \"hello\"}  ")", "hello"},
        {R"("{\"other\": \"short\"}")", R"({"other": "short"})"},
        {R"("{\"b\": \"a long enough value\", \"a\": 1}")", "a long enough value"},
        {R"("{not json}")", "{not json}"},
        {R"("{\"prompt\": 5, \"content\": \"c\"}")", "c"},
        {"42", "42"},
        {"[1, \"a\"]", R"([1,"a"])"},
        {"false", "false"},
        {R"({"x": 1})", R"({"x":1})"},
        {R"({"prompt": "p", "text": 3})", "p"},
    };
    for (const auto& c : cases) {
        // The case is spliced in as raw JSON, so "new_text" can be of any kind and not just text.
        const std::string candidate = std::string(R"({"text_replacements": [{"new_text": )") + c.new_text + "}]}";
        auto r = extract_stages_from_candidate(J(candidate), false, std::nullopt);
        ASSERT_TRUE(r && *r) << candidate;
        EXPECT_EQ((*r)->at("system").instruction, c.text) << candidate;
    }
    // Where the replacements may stand, first found wins.
    EXPECT_EQ(stages_text(R"({"object": {"text_replacements": [{"new_text": "o"}], "data": {"text_replacements": [{"new_text": "d"}]}},
                              "text_replacements": [{"new_text": "c"}]})"),
              R"({"system":"o"})");
    // Unlike a genome, replacements that are not a list do not hide the next place, so the search
    // moves on to the nested "data".
    EXPECT_EQ(stages_text(R"({"object": {"text_replacements": 1, "data": {"text_replacements": [{"new_text": "d"}]}}})"),
              R"({"system":"d"})");
    EXPECT_EQ(stages_text(R"({"transformation": {"text_replacements": [{"new_text": "t"}]}, "text_replacements": [{"new_text": "c"}]})"),
              R"({"system":"t"})");
}

TEST(OrchestrationExtractionStages, Messages) {
    // "pattern" stands in only when "content" is missing. The message with content 5 adds nothing,
    // so "Q" does not appear, and "system" gets just "S".
    EXPECT_EQ(stages_text(R"({"messages": [
                  {"role": "User", "content": "Hi"}, {"role": "user", "content": "There"}, {"content": ""},
                  {"role": "assistant", "pattern": "P"}, {"content": 5, "pattern": "Q"}, "x", {"content": "S"}]})"),
              R"({"assistant":"P","system":"S","user":"Hi\nThere"})");
    EXPECT_EQ(stages_text(R"({"pattern": {"messages": [{"content": "from pattern"}]}, "messages": [{"content": "m"}]})"),
              R"({"system":"from pattern"})");
    EXPECT_EQ(stages_text(R"({"pattern": 1, "messages": [{"content": "m"}]})"), R"({"system":"m"})");
    EXPECT_EQ(stages_text(R"({"object": {"messages": [{"content": "om"}]}})"), R"({"system":"om"})");
    // A "messages" key of the wrong kind hides the one in "object", whereas a "pattern" that is
    // not an object, as above, is simply passed over.
    EXPECT_EQ(stages_text(R"({"messages": 1, "object": {"messages": [{"content": "om"}]}})"), "none");
    EXPECT_EQ(stages_text(R"({"transformation": {"messages": [{"content": "tm"}]}})"), R"({"system":"tm"})");
    // Sources that are present but give no text count as no stages, not as an empty set of them.
    EXPECT_EQ(stages_text(R"({"messages": [{"content": ""}], "text_replacements": [{"new_text": null}]})"), "none");
}

TEST(OrchestrationExtractionStages, RequiredStagesFailWithTheKeys) {
    const Value candidate = J(R"({"version_id": "ver-9", "foo": 1, "object": {"bar": 2}})");
    auto r = extract_stages_from_candidate(candidate, true, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), orvex::CoreError::Kind::Validation);
    // The keys are listed in sorted order to show what the candidate did contain. The id comes
    // from the argument if given, else from a text "version_id", else it is "unknown".
    EXPECT_EQ(r.error().message(),
              R"(Failed to extract stages for candidate ver-9. candidate keys: ["foo", "object", "version_id"], object keys: ["bar"]. Expected one of: genome, text_replacements, messages)");
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    // The kind of error is added by the string form and is not part of the message.
    EXPECT_EQ(r.error().to_string().rfind("validation error: Failed to extract stages for candidate ver-9.", 0), 0u);
    auto none = extract_stages_from_candidate(candidate, false, std::nullopt);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    auto named = extract_stages_from_candidate(candidate, true, std::string("cand-1"));
    ASSERT_FALSE(named);
    EXPECT_NE(named.error().message().find("for candidate cand-1."), std::string::npos);

    auto bare = extract_stages_from_candidate(J(R"("text")"), true, std::nullopt);
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error().message(),
              "Failed to extract stages for candidate unknown. candidate keys: [], object keys: []. Expected one of: genome, "
              "text_replacements, messages");
    auto escaped = extract_stages_from_candidate(J(R"({"a\"b\\c\nd\u0001": 1, "version_id": 3})"), true, std::nullopt);
    ASSERT_FALSE(escaped);
    EXPECT_NE(escaped.error().message().find(R"(candidate keys: ["a\"b\\c\nd\u{1}", "version_id"])"), std::string::npos)
        << escaped.error().message();
    EXPECT_NE(escaped.error().message().find("for candidate unknown."), std::string::npos);
}

// ---------------------------------------------------------------- prompt content

TEST(OrchestrationExtractionContent, SourcesInOrder) {
    struct Case {
        const char* candidate;
        const char* text;
    };
    const Case cases[] = {
        // 1: pattern messages (role, else name; pattern, else content)
        {R"({"pattern": {"messages": [{"role": "system", "pattern": "You are {x}"}, {"name": "user", "content": "Q"}]}})",
         "[SYSTEM]: You are {x}\n[USER]: Q"},
        // an empty "pattern" hides "content" here; the stages read the content instead
        {R"({"pattern": {"messages": [{"role": 1, "content": "c", "pattern": ""}]}, "prompt_text": "later"})", "[SYSTEM]: c"},
        {R"({"object": {"pattern": {"messages": [{"content": "obj"}]}}})", "[SYSTEM]: obj"},
        // 2: template sections
        {R"({"template": {"sections": [{"name": "intro", "content": "Hello"}, {"content": ""}, {"role": "r", "content": "x"}]}})",
         "[INTRO]: Hello\n[R]: x"},
        // 3: stages, ids in byte order, upper-cased in full
        {R"({"genome": {"b": {"instruction_lines": ["B"]}, "a": {"instruction_lines": ["A"]}}})", "[A]: A\n[B]: B"},
        {R"({"genome": {"\u00df": {"instruction_lines": ["x"]}}})", "[SS]: x"},
        // 4: prompt text; an empty one is passed over
        {R"({"prompt_text": "Hello"})", "Hello"},
        {R"({"prompt_text": "", "sections": [{"content": "sec"}]})", "[SYSTEM]: sec"},
        // 5: text replacements, only text values
        {R"({"text_replacements": [{"new_text": {"text": "obj"}}, {"new_text": null}]})", "[SYSTEM]: obj"},
        // 6: messages by content only
        {R"({"messages": [{"role": "user", "pattern": "P"}]})", "[USER]: P"},
        // 7: sections of the object map, its data, then the candidate
        {R"({"object": {"data": {"sections": [{"content": "d"}]}}, "sections": [{"content": "c"}]})", "[SYSTEM]: d"},
        {R"({"object": {"sections": 1}, "sections": [{"name": "n", "content": "c"}]})", "[N]: c"},
        // 8 and 9: instruction texts
        {R"({"object": {"instruction_text": "", "prompt_text": "p"}, "transformation": {"prompt_text": "T"}})", ""},
        {R"({"object": {"prompt_text": "op"}})", "op"},
        {R"({"object": {"instruction_text": 5, "prompt_text": "op"}, "transformation": {"instruction_text": "ti"}})", "ti"},
        {R"({"transformation": {"prompt_text": "T"}})", "T"},
        // 10: nothing
        {R"({"other": 1})", ""},
        {R"("text")", ""},
        {"null", ""},
    };
    // An empty "prompt_text" on the candidate is passed over, but an empty "instruction_text" in
    // the object is a final answer and hides "p" and "T". Both places are searched for
    // "instruction_text" before either "prompt_text", which is why "ti" beats "op".
    for (const auto& c : cases) EXPECT_EQ(content(c.candidate), c.text) << c.candidate;
}

TEST(OrchestrationExtractionContent, FirstFiveElementsOnly) {
    std::string seven = R"({"pattern": {"messages": [)";
    // Builds messages m0 to m6, with a comma before each but the first; the limit of five must
    // then drop m5 and m6.
    for (int i = 0; i < 7; ++i) seven += std::string(i ? "," : "") + R"({"content": "m)" + std::to_string(i) + "\"}";
    seven += "]}}";
    EXPECT_EQ(content(seven), "[SYSTEM]: m0\n[SYSTEM]: m1\n[SYSTEM]: m2\n[SYSTEM]: m3\n[SYSTEM]: m4");
    // Five places that give no line leave the pattern without lines even when the sixth would.
    const std::string late = R"({"pattern": {"messages": [1, {}, {"content": ""}, "x", null, {"content": "sixth"}]},
                                 "template": {"sections": [{"content": "tmpl"}]}})";
    EXPECT_EQ(content(late), "[SYSTEM]: tmpl");
}

TEST(OrchestrationExtractionContent, BuilderFallsBackToTheContentStage) {
    // Neither field gives a stage, so the builder puts the prompt content into a single "system"
    // stage.
    const Value c = build(R"({"prompt_text": "Say hi", "template": 3})");
    EXPECT_EQ(c["stages"], J(R"({"system": {"instruction": "Say hi", "prompts": null, "rules": {}, "temperature": null}})"));
    const Value staged = build(R"({"messages": [{"role": "User", "content": "Hi"}]})");
    // When stages are found the content text is not used, so the instruction is the plain "Hi"
    // without the "[USER]: " label.
    EXPECT_EQ(staged["stages"], J(R"({"user": {"instruction": "Hi", "prompts": null, "rules": {}, "temperature": null}})"));
}

TEST(OrchestrationExtractionCollectors, MessagesAndReplacements) {
    const Value object_map = J(R"({"messages": [{"content": "o"}], "text_replacements": [{"new_text": "o"}]})");
    // The candidate's own messages come first and are returned unfiltered, even when they are
    // plain numbers. The object map is used only if the key is missing, so a null there gives an
    // empty list.
    EXPECT_EQ(collect_messages(J(R"({"messages": [1, 2]})"), &object_map), (std::vector<Value>{Value(1), Value(2)}));
    EXPECT_EQ(collect_messages(J("{}"), &object_map), (std::vector<Value>{J(R"({"content": "o"})")}));
    EXPECT_TRUE(collect_messages(J(R"({"messages": null})"), &object_map).empty());
    // The order is reversed for replacements: the object map wins over the candidate, which is
    // read when the map pointer is null.
    EXPECT_EQ(collect_text_replacements(J(R"({"text_replacements": [3]})"), &object_map),
              (std::vector<Value>{J(R"({"new_text": "o"})")}));
    EXPECT_EQ(collect_text_replacements(J(R"({"text_replacements": [3]})"), nullptr), (std::vector<Value>{Value(3)}));
    EXPECT_TRUE(collect_text_replacements(J("[]"), nullptr).empty());
}

}  // namespace
