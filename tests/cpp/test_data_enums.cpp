/*
 * Checks the word enumerations of the data layer and the embedded vocabulary table that repeats
 * many of their words. The first half drives the record reader and writers through templates, so
 * one helper serves each enumeration: words are compared in declaration order, then accepted
 * forms, exact error texts and round trips. The second half parses the embedded table and compares
 * it with those enumerations. Test order matters there: the concurrent test has to make the first
 * call to the cached table, so the test before it goes through the parser instead.
 */
#include "core/data/context_override.hpp"
#include "core/data/enum_values.hpp"
#include "core/data/enums.hpp"
#include "core/base/record.hpp"
#include "support/json_text.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using orvex::json::Ordered;
using orvex::json::Value;
namespace record = orvex::record;
namespace enums = orvex::data::enums;
namespace overrides = orvex::data::context_override;
namespace enum_values = orvex::data::enum_values;

// Needed for inputs that are not plain strings, such as maps or numbers; a bare word can be built
// directly as a Value.
Value parse(const char* text) { return orvex::test::parse(text); }

// Turns a read into one comparable string: the error message on failure, or the marker "<read>" on
// success. A row that unexpectedly reads then fails with a visible mismatch instead of touching an
// error that is not there. Each instantiation has the same signature, which lets the error table
// hold them as function pointers.
template <class E>
std::string read_error(const Value& v) {
    auto r = record::read<E>(v);
    return r ? std::string("<read>") : r.error().message;
}

// Every word of E, in declaration order.
template <class E>
std::vector<std::string> words() {
    // Copies the words into owned strings so that they can be compared with a vector of literals
    // and printed on failure.
    std::vector<std::string> out;
    for (auto w : record::enum_table<E>().words) out.emplace_back(w);
    return out;
}

// Vectors compare position by position, so reordering an enumeration fails here even when its set
// of words is unchanged. The order is visible outside: the "expected one of" messages list the
// words in the same sequence.
TEST(DataEnums, WordsInDeclarationOrder) {
    using V = std::vector<std::string>;
    EXPECT_EQ(words<enums::ObjectiveDirection>(), (V{"maximize", "minimize"}));
    EXPECT_EQ(words<enums::RewardType>(), (V{"shaped", "sparse", "penalty", "evaluator", "human", "achievement",
                                             "achievement_delta", "unique_achievement_delta"}));
    EXPECT_EQ(words<enums::RewardScope>(), (V{"event", "outcome"}));
    EXPECT_EQ(words<enums::ObjectiveKey>(), (V{"reward", "latency_ms", "cost_usd", "tokens_total", "turns_count"}));
    EXPECT_EQ(words<enums::RewardSource>(),
              (V{"container", "verifier", "fused", "environment", "runner", "evaluator", "human"}));
    EXPECT_EQ(words<enums::SuccessStatus>(),
              (V{"success", "timeout", "network_error", "apply_failed", "runtime_error", "failure"}));
    EXPECT_EQ(words<overrides::ApplicationStatus>(), (V{"applied", "partial", "failed", "skipped"}));
    EXPECT_EQ(words<overrides::ApplicationErrorType>(), (V{"validation", "path_traversal", "permission", "size_limit",
                                                           "timeout", "runtime", "not_found", "unknown"}));
}

TEST(DataEnums, ReadingForms) {
    EXPECT_EQ(*record::read<enums::ObjectiveDirection>(Value("maximize")), enums::ObjectiveDirection::Maximize);
    // An enumeration value may also be written as a map with one key, the word, whose payload must
    // be null. Here {"outcome": null} reads as the same value as the plain string "outcome" would.
    EXPECT_EQ(*record::read<enums::RewardScope>(parse(R"({"outcome": null})")), enums::RewardScope::Outcome);
    // The word "evaluator" belongs to both RewardType and RewardSource. The template argument
    // alone decides which enumeration it is looked up in.
    EXPECT_EQ(*record::read<enums::RewardType>(Value("evaluator")), enums::RewardType::Evaluator);
    EXPECT_EQ(*record::read<enums::RewardSource>(Value("evaluator")), enums::RewardSource::Evaluator);
    EXPECT_EQ(*record::read<enums::RewardSource>(Value("verifier")), enums::RewardSource::Verifier);
    EXPECT_EQ(*record::read<enums::ObjectiveKey>(Value("cost_usd")), enums::ObjectiveKey::CostUsd);
}

TEST(DataEnums, ErrorTable) {
    // An enumeration of two words is described as "`a` or `b`"; longer ones use "one of" followed
    // by a comma-separated list.
    const std::string direction = "expected `maximize` or `minimize`";
    const std::string sources =
        "expected one of `container`, `verifier`, `fused`, `environment`, `runner`, `evaluator`, `human`";
    // One row of the table. The reader is a function pointer, so rows for different enumerations
    // can share one array.
    struct Case {
        std::string (*read)(const Value&);
        const char* input;
        std::string message;
    };
    // Matching is exact: neither case nor a leading space is forgiven. In the map form the key is
    // checked before its payload, so {"later": 1} reports the unknown variant and not the integer,
    // while {"outcome": 1} gets as far as "expected unit". A map with no key and one with two give
    // the same message. Any other kind of value is refused with "expected string or map".
    const Case cases[] = {
        {read_error<enums::ObjectiveDirection>, R"("Maximize")", "unknown variant `Maximize`, " + direction},
        {read_error<enums::ObjectiveDirection>, R"("MAXIMIZE")", "unknown variant `MAXIMIZE`, " + direction},
        {read_error<enums::ObjectiveDirection>, R"(" maximize")", "unknown variant ` maximize`, " + direction},
        {read_error<enums::ObjectiveDirection>, R"("")", "unknown variant ``, " + direction},
        {read_error<enums::RewardScope>, R"({"outcome": 1})", "invalid type: integer `1`, expected unit"},
        {read_error<enums::RewardScope>, R"({"later": null})",
         "unknown variant `later`, expected `event` or `outcome`"},
        {read_error<enums::RewardScope>, R"({"later": 1})", "unknown variant `later`, expected `event` or `outcome`"},
        {read_error<enums::RewardScope>, "{}", "invalid value: map, expected map with a single key"},
        {read_error<enums::RewardScope>, R"({"event": null, "outcome": null})",
         "invalid value: map, expected map with a single key"},
        {read_error<enums::SuccessStatus>, "3", "invalid type: integer `3`, expected string or map"},
        {read_error<enums::SuccessStatus>, "-3", "invalid type: integer `-3`, expected string or map"},
        {read_error<enums::SuccessStatus>, "1.5", "invalid type: floating point `1.5`, expected string or map"},
        {read_error<enums::SuccessStatus>, "true", "invalid type: boolean `true`, expected string or map"},
        {read_error<enums::SuccessStatus>, R"(["success"])", "invalid type: sequence, expected string or map"},
        {read_error<enums::SuccessStatus>, "null", "invalid type: null, expected string or map"},
        {read_error<enums::RewardSource>, R"("agent")", "unknown variant `agent`, " + sources},
        {read_error<enums::RewardType>, R"("verifier")",
         "unknown variant `verifier`, expected one of `shaped`, `sparse`, `penalty`, `evaluator`, `human`, "
         "`achievement`, `achievement_delta`, `unique_achievement_delta`"},
        {read_error<enums::RewardSource>, R"("cost_usd")", "unknown variant `cost_usd`, " + sources},
        {read_error<overrides::ApplicationStatus>, R"("done")",
         "unknown variant `done`, expected one of `applied`, `partial`, `failed`, `skipped`"},
    };
    // The input is streamed into the failure text because all rows share this one assertion and
    // its line number.
    for (const auto& c : cases) EXPECT_EQ(c.read(parse(c.input)), c.message) << c.input;
}

// Takes every value listed for E through its word, its JSON value, its JSON text and its
// declaration-ordered value, and expects each form to read back as the same enumerator. For
// Maximize the word is maximize and the text is the same word in double quotes.
template <class E>
void expect_round_trips() {
    for (E e : record::enum_table<E>().values) {
        const std::string word(record::enum_word(e));
        const Value v = record::to_value(e);
        EXPECT_EQ(v, Value(word));
        EXPECT_EQ(*record::read<E>(v), e) << word;
        EXPECT_EQ(record::to_json_text(e), "\"" + word + "\"");
        // The temporary string behind c_str() lives until the end of the full expression, so the
        // pointer stays valid while parse runs.
        EXPECT_EQ(*record::read<E>(parse(record::to_json_text(e).c_str())), e) << word;
        EXPECT_EQ(*record::read<E>(record::to_ordered(e)), e) << word;
    }
}

// An enumeration is covered only if it is named here; a new one needs its own line.
TEST(DataEnums, EveryValueRoundTrips) {
    expect_round_trips<enums::ObjectiveDirection>();
    expect_round_trips<enums::RewardType>();
    expect_round_trips<enums::RewardScope>();
    expect_round_trips<enums::ObjectiveKey>();
    expect_round_trips<enums::RewardSource>();
    expect_round_trips<enums::SuccessStatus>();
    expect_round_trips<overrides::ApplicationStatus>();
    expect_round_trips<overrides::ApplicationErrorType>();
}

// ---------------------------------------------------------------- vocabulary table

TEST(DataEnumValues, EmbeddedTextHoldsEighteenVocabulariesAndSeventyOneEntries) {
    // Parses the embedded text directly rather than calling data_enum_values(), which leaves the
    // first use of the cached table to the next test.
    auto table = enum_values::parse_data_enum_values(enum_values::data_enum_values_text);
    ASSERT_TRUE(table) << table.error().to_string();
    ASSERT_TRUE(table->is_object());
    EXPECT_EQ(table->size(), 18u);
    // The total is summed over all vocabularies, so adding or removing a single constant in the
    // embedded text means changing the 71 below, and a whole vocabulary also the 18.
    std::size_t entries = 0;
    for (const auto& [name, vocabulary] : table->items()) {
        ASSERT_TRUE(vocabulary.is_object()) << name;
        entries += vocabulary.size();
    }
    EXPECT_EQ(entries, 71u);
}

// Kept before every other use of the cached table in this file.
TEST(DataEnumValues, ConcurrentFirstUseGivesOneTable) {
    std::vector<std::thread> threads;
    // Sized before any thread starts. Each thread assigns only its own element and the vector
    // never reallocates, so no lock is needed around the results.
    std::vector<Value> seen(8);
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] { seen[i] = *enum_values::data_enum_values(); });
    // All threads must be joined before the results are read; the join is also what makes their
    // writes visible here.
    for (auto& t : threads) t.join();
    for (const auto& v : seen) EXPECT_EQ(v, seen[0]);
    EXPECT_EQ(seen[0].size(), 18u);
}

// Pins the table's names and a sample of its contents. Iteration and dump() both give keys in
// sorted order, so the expected lists are alphabetical whatever order the embedded text uses.
TEST(DataEnumValues, VocabulariesAndConstants) {
    const Value table = *enum_values::data_enum_values();
    std::vector<std::string> names;
    for (const auto& [name, _] : table.items()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{
                         "AdaptiveBatchLevel", "AdaptiveCurriculumLevel", "GraphType", "InferenceMode", "JobStatus",
                         "JobType", "ObjectiveDirection", "ObjectiveKey", "OptimizationMode", "OrvexModelName",
                         "OutputMode", "ProviderName", "RewardScope", "RewardSource", "RewardType", "SuccessStatus",
                         "TrainingType", "VerifierMode"}));
    EXPECT_EQ(table["RewardSource"].dump(), R"({"CONTAINER":"container","FUSED":"fused","VERIFIER":"verifier"})");
    EXPECT_EQ(table["ObjectiveKey"].dump(), R"({"COST_USD":"cost_usd","LATENCY_MS":"latency_ms","REWARD":"reward"})");
    EXPECT_EQ(table["AdaptiveBatchLevel"]["MODERATE"], "MODERATE");
    EXPECT_EQ(table["AdaptiveCurriculumLevel"].dump(),
              R"({"HIGH":"HIGH","LOW":"LOW","MODERATE":"MODERATE","NONE":"NONE"})");
    EXPECT_EQ(table["ProviderName"]["OPENAI"], "openai");
    EXPECT_EQ(table["TrainingType"]["GRAPH_EVOLVE"], "graph_evolve");
    EXPECT_EQ(table["OrvexModelName"].dump(), R"({"ORVEX_MEDIUM":"orvex-medium","ORVEX_SMALL":"orvex-small"})");
    // Every other value is its constant in lower case.
    for (const auto& [name, vocabulary] : table.items()) {
        // These three do not follow the lower-case rule. The two level vocabularies keep their
        // values in upper case, and the model names use a hyphen: ORVEX_SMALL would become
        // orvex_small, but its value is orvex-small.
        if (name == "AdaptiveBatchLevel" || name == "AdaptiveCurriculumLevel" || name == "OrvexModelName") continue;
        for (const auto& [constant, value] : vocabulary.items()) {
            std::string lower = constant;
            // The cast to unsigned char is required because std::tolower is undefined for negative
            // values other than EOF, and plain char may be signed.
            for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            EXPECT_EQ(value, lower) << name << "." << constant;
        }
    }
}

TEST(DataEnumValues, TableEntriesOfTheEnumerationsAreTheirWords) {
    // The vocabularies that share a name with an enumeration list only its words; four
    // list them all, ObjectiveKey and RewardSource fewer.
    const Value table = *enum_values::data_enum_values();
    // Collected into a set because the table is ordered by constant while the enumerations are
    // ordered by declaration; only membership is compared.
    auto values_of = [&](const char* name) {
        std::set<std::string> out;
        for (const auto& [_, v] : table[name].items()) out.insert(v.get<std::string>());
        return out;
    };
    // The argument is passed for its type alone. decltype(tag) recovers the enumeration, so the
    // value given by the empty braces does not matter.
    auto words_of = [](auto tag) {
        using E = decltype(tag);
        std::set<std::string> out;
        for (auto w : record::enum_table<E>().words) out.emplace(w);
        return out;
    };
    EXPECT_EQ(values_of("ObjectiveDirection"), words_of(enums::ObjectiveDirection{}));
    EXPECT_EQ(values_of("RewardScope"), words_of(enums::RewardScope{}));
    EXPECT_EQ(values_of("RewardType"), words_of(enums::RewardType{}));
    EXPECT_EQ(values_of("SuccessStatus"), words_of(enums::SuccessStatus{}));
    // The enumeration also has tokens_total and turns_count, which the table leaves out.
    // RewardSource likewise lacks environment, runner, evaluator and human.
    EXPECT_EQ(values_of("ObjectiveKey"), (std::set<std::string>{"cost_usd", "latency_ms", "reward"}));
    EXPECT_EQ(values_of("RewardSource"), (std::set<std::string>{"container", "fused", "verifier"}));
}

TEST(DataEnumValues, UnreadableTextIsAnInternalError) {
    struct Case {
        const char* text;
        const char* message_part;
    };
    // The rows go from text that is not JSON, through a wrong top level and a wrong vocabulary, to
    // a wrong entry. Structural errors name the place, as in JobType.SFT. For the first two rows
    // only the prefix is pinned, since the rest is parser detail.
    const Case cases[] = {
        {R"({"JobType": {"SFT": "sft",}})", "data vocabulary table: "},
        {"", "data vocabulary table: "},
        {"[]", "data vocabulary table: not an object"},
        {R"({"JobType": ["sft"]})", "data vocabulary table: JobType is not an object"},
        {R"({"JobType": {"SFT": 1}})", "data vocabulary table: JobType.SFT is not a string"},
    };
    for (const auto& c : cases) {
        auto r = enum_values::parse_data_enum_values(c.text);
        // Must stop the test here on success, because the next lines use r.error().
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().kind(), orvex::CoreError::Kind::Internal) << c.text;
        EXPECT_NE(r.error().to_string().find(c.message_part), std::string::npos) << r.error().to_string();
    }
    // An empty object parses: the count of 18 is a property of the embedded text, not a rule of
    // the parser.
    EXPECT_TRUE(enum_values::parse_data_enum_values("{}"));
}

// Callers may change what they receive. The test removes an entry and adds a vocabulary in one
// copy, then expects a later call to show neither change.
TEST(DataEnumValues, EveryCallGetsItsOwnCopy) {
    Value first = *enum_values::data_enum_values();
    first["JobType"].erase("SFT");
    first["Extra"] = Value::object();
    const Value second = *enum_values::data_enum_values();
    EXPECT_EQ(second.size(), 18u);
    EXPECT_TRUE(second["JobType"].contains("SFT"));
}

}  // namespace
