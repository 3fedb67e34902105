// Prompt-learning configuration from C++: the value readers and message display, the
// operations without a Python function of their own (termination limits, the model
// rule, algorithm resolution, the ontology switch, pipeline names, the builder's
// helpers), the known-key lists shared by the checks, non-finite numbers in every
// numeric rule, and the nesting bounds of TOML documents and overrides.
#include "core/base/env.hpp"
#include "core/orchestration/builders.hpp"
#include "core/orchestration/prompt_learning.hpp"
#include "core/orchestration/validation.hpp"
#include "support/record_reading.hpp"
#include "support/stop_after.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace pl = orvex::orchestration;
using orvex::CoreError;
using orvex::json::Value;
using Strings = std::vector<std::string>;

namespace {

// A parse failure is recorded with EXPECT_TRUE, not ASSERT_TRUE, because a fatal assertion can
// only be used in a function that returns void. The test therefore goes on with a default Value,
// and the failure names the text that did not parse.
Value j(const char* text) {
    auto v = orvex::json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : Value();
}

using orvex::test::kInf;
using orvex::test::kNaN;

// The third argument is the start of the result, and n copies of s are appended to it. So
// repeat(".a", 299, "a") gives a dotted key of 300 segments, one more than the count passed. The
// depth tests below rely on that extra segment when they aim at a bound.
std::string repeat(std::string_view s, std::size_t n, std::string out = {}) {
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// ---------------------------------------------------------------- value readers

TEST(OrchestrationConfigReaders, ParseIntTakesWholeNumbersOnly) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    // Text and numbers follow different rules at the edges of the range. Text one past the limit,
    // such as "9223372036854775808", gives nothing, while a number too large, such as 1e300 or the
    // largest unsigned value, is clamped to the nearest limit. In the same way the text "3.0" is
    // refused but the number 12.0 gives 12. Space around the digits is dropped, including the
    // Unicode spaces U+3000 and U+00A0.
    struct Case {
        Value v;
        std::optional<std::int64_t> want;
    } cases[] = {
        {Value("+7"), 7},
        {Value(" 42 "), 42},
        {Value("\u3000-0\u00a0"), 0},
        {Value("-9223372036854775808"), min},
        {Value("9223372036854775807"), max},
        {Value("9223372036854775808"), std::nullopt},
        {Value("-9223372036854775809"), std::nullopt},
        {Value("3.0"), std::nullopt},
        {Value("1e3"), std::nullopt},
        {Value("0x10"), std::nullopt},
        {Value("-"), std::nullopt},
        {Value(""), std::nullopt},
        {Value("1 2"), std::nullopt},
        {Value(std::int64_t{-5}), -5},
        {Value(std::uint64_t{18446744073709551615u}), max},
        {Value(12.0), 12},
        {Value(-0.0), 0},
        // a fraction is not an integer (the Part would cut 2.5 to 2)
        {Value(2.5), std::nullopt},
        {Value(-2.9), std::nullopt},
        {Value(kNaN), std::nullopt},
        {Value(kInf), std::nullopt},
        {Value(-kInf), std::nullopt},
        {Value(1e300), max},
        {Value(-1e300), min},
        {Value(true), std::nullopt},
        {Value(nullptr), std::nullopt},
        {j("[1]"), std::nullopt},
        {j(R"({"a":1})"), std::nullopt},
    };
    // EXPECT rather than ASSERT keeps the loop going, so one run shows every row that differs,
    // each labelled with the JSON form of its input.
    for (const auto& c : cases) EXPECT_EQ(pl::parse_int(c.v), c.want) << c.v.dump();
}

TEST(OrchestrationConfigReaders, ParseFloatRefusesNonFiniteValues) {
    // Text too small for a double is accepted as 0 ("1e-400"), but text too large ("1e400") is
    // refused, because it would become infinity. The comparison is exact, so "+1E-2" has to give
    // the same double as the literal 0.01. The largest unsigned value has no exact double: both
    // sides round it to 18446744073709551616.
    struct Case {
        Value v;
        std::optional<double> want;
    } cases[] = {
        {Value("1e3"), 1000.0},
        {Value(" .5 "), 0.5},
        {Value("5."), 5.0},
        {Value("+1E-2"), 0.01},
        {Value("-0"), -0.0},
        {Value("1e-400"), 0.0},
        {Value(0.25), 0.25},
        {Value(std::int64_t{-3}), -3.0},
        {Value(std::uint64_t{18446744073709551615u}), 18446744073709551615.0},
        // NaN and the infinities are not numbers for any check
        {Value("NaN"), std::nullopt},
        {Value("nan"), std::nullopt},
        {Value("inf"), std::nullopt},
        {Value("-Infinity"), std::nullopt},
        {Value("1e400"), std::nullopt},
        {Value(kNaN), std::nullopt},
        {Value(-kInf), std::nullopt},
        {Value(""), std::nullopt},
        {Value("."), std::nullopt},
        {Value("e5"), std::nullopt},
        {Value("1e"), std::nullopt},
        {Value("0x10"), std::nullopt},
        {Value("1_000"), std::nullopt},
        {Value(nullptr), std::nullopt},
        {Value(false), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(pl::parse_float(c.v), c.want) << c.v.dump();
}

TEST(OrchestrationConfigReaders, KindNamesTextsAndDisplays) {
    // Signed, unsigned, fractional and NaN values share the one word "number". The same words end
    // the messages of other checks in this document, for instance "got None" for a null auto_start
    // and "got str" for a text, so changing one here changes those messages too.
    const std::pair<Value, std::string_view> kinds[] = {
        {Value(nullptr), "None"}, {Value(true), "bool"},      {Value(1), "number"},     {Value(-1), "number"},
        {Value(1.5), "number"},   {Value(kNaN), "number"},    {Value("x"), "str"},      {j("[]"), "list"},
        {j("{}"), "dict"},
    };
    for (const auto& [v, want] : kinds) EXPECT_EQ(orvex::json::kind_name(v, orvex::json::KindWords::python), want) << v.dump();

    // Scalars turn into text and containers and null give nothing. A string comes back as it is,
    // with its spaces, so a caller that needs it trimmed has to do that itself. A float keeps its
    // form as a float: 1.0 gives "1.0" and not "1".
    const std::pair<Value, std::optional<std::string>> texts[] = {
        {Value(false), "false"},           {Value(1.0), "1.0"},      {Value(0.5), "0.5"},
        {Value(1e-7), "1e-7"},             {Value(std::int64_t{-4}), "-4"},
        {Value(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
        {Value(" a "), " a "},             {Value(nullptr), std::nullopt},
        {j("[1]"), std::nullopt},          {j("{}"), std::nullopt},
    };
    for (const auto& [v, want] : texts) EXPECT_EQ(pl::value_to_string(v), want) << v.dump();

    // The display form differs from value_to_string above: a whole float loses its ".0" and no
    // exponent is used, so 1e-7 is written out as "0.0000001" where value_to_string gives "1e-7".
    // The sum 0.1 + 0.2 shows that digits are not rounded away for display.
    const std::pair<double, std::string_view> floats[] = {
        {1.0, "1"},          {-1.0, "-1"},  {0.0, "0"},       {0.25, "0.25"}, {1e-7, "0.0000001"},
        {1e21, "1000000000000000000000"},   {0.1 + 0.2, "0.30000000000000004"},
        {kNaN, "NaN"},       {kInf, "inf"}, {-kInf, "-inf"},
    };
    for (const auto& [x, want] : floats) EXPECT_EQ(pl::float_display(x), want) << x;

    EXPECT_EQ(pl::list_display({}), "[]");
    EXPECT_EQ(pl::list_display({"1", "a\"b\\", "x\ny\t\r\x01"}), R"(["1", "a\"b\\", "x\ny\t\r\u{1}"])");
}

// ---------------------------------------------------------------- merging

TEST(OrchestrationConfigMerge, DottedUpdatesAndTheirDepth) {
    // A dotted key is split at each dot, and an empty segment becomes an empty key: ".a" writes
    // "a" under "". Objects are merged, so "x" survives next to "y", while a number or an array
    // standing in the way is replaced by an object. Overrides that are not an object change
    // nothing, yet a base that is not an object gives way to overrides that are.
    struct Case {
        const char *base, *overrides, *want;
    } cases[] = {
        {R"({"a":{"b":7}})", R"({"a.b.c":1})", R"({"a":{"b":{"c":1}}})"},
        {R"({})", R"({".a":1,"b.":2,"c..d":3})", R"({"":{"a":1},"b":{"":2},"c":{"":{"d":3}}})"},
        {R"({"a":{"x":1}})", R"({"a":{"y.z":2}})", R"({"a":{"x":1,"y":{"z":2}}})"},
        {R"({"a":[1]})", R"({"a":{"b":1}})", R"({"a":{"b":1}})"},
        {R"("text")", R"([1])", R"("text")"},
        {R"(5)", R"({"k":1})", R"({"k":1})"},
    };
    for (const auto& c : cases) {
        // deep_update changes its first argument in place, so each case parses a fresh base.
        Value base = j(c.base);
        pl::deep_update(base, j(c.overrides));
        EXPECT_EQ(base, j(c.want)) << c.base << " + " << c.overrides;
    }

    // Depth counts each segment of a dotted key and each array. In the fourth row "a.b" with two
    // arrays makes 4, while "c", "d", the empty segment, "e" and "f" make 5, and the deeper branch
    // wins. Overrides that are not an object have depth 0, because the update ignores them.
    const std::pair<const char*, std::size_t> depths[] = {
        {R"([[[1]]])", 0},
        {R"({})", 0},
        {R"({"a":1})", 1},
        {R"({"a.b":[[1]],"c":{"d..e":{"f":1}}})", 5},
        {R"({"x":[{"y.z":1}]})", 4},
    };
    for (const auto& [overrides, want] : depths) EXPECT_EQ(pl::update_depth(j(overrides)), want) << overrides;
    // The depth a dotted key gives is the depth the update builds.
    Value built = Value::object();
    // The key has 300 segments: the leading "a" and 299 more.
    const Value deep = {{repeat(".a", 299, "a"), 1}};
    pl::deep_update(built, deep);
    std::size_t levels = 0;
    // The walk follows the first member at each level. That is enough, and begin() is valid each
    // time, because a single dotted key builds a chain of objects with exactly one member each,
    // ending in the number 1.
    for (const Value* v = &built; v->is_object(); v = &v->begin().value()) ++levels;
    EXPECT_EQ(levels, pl::update_depth(deep));
}

TEST(OrchestrationConfigMerge, OnlyTheFirstUnknownKeyIsReported) {
    const Value base = j(R"({"a":{"p":{"size":1}},"b":{"q":1}})");
    // The check goes down only where the base and the overrides both hold an object. "b.q" is a
    // number in the base, so the unknown key "deeper" under it passes. Dots are not split here:
    // "a.p" is looked up as one literal key and refused, although deep_update would accept it as a
    // path. In the first row "b" is written first and "a" is reported, so the order of writing
    // does not decide which key comes first.
    struct Case {
        const char* overrides;
        std::optional<std::string> error;
    } cases[] = {
        {R"({"b":{"zz":1},"a":{"p":{"sise":2}}})", "unknown config key: a.p.sise"},
        {R"({"a":{"p":5},"b":{"q":{"deeper":1}}})", std::nullopt},
        {R"({"a.p":1})", "unknown config key: a.p"},
        {R"({"c":{"d":1}})", "unknown config key: c"},
        {R"([1])", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = pl::validate_overrides(base, j(c.overrides));
        if (!c.error) {
            EXPECT_TRUE(r) << c.overrides;
            continue;
        }
        ASSERT_FALSE(r) << c.overrides;
        EXPECT_EQ(r.error().kind(), CoreError::Kind::Config);
        EXPECT_EQ(r.error().message(), *c.error);
    }
    // The third argument is put in front of the reported path, joined by a dot, for a caller that
    // checks only a part of a larger configuration.
    auto prefixed = pl::validate_overrides(base, j(R"({"x":1})"), "root");
    ASSERT_FALSE(prefixed);
    EXPECT_EQ(prefixed.error().message(), "unknown config key: root.x");
}

// ---------------------------------------------------------------- seeds

TEST(OrchestrationConfigSeeds, RangesNearTheLimitsAndTheCountBound) {
    // The end is exclusive, so -3 to 4 by 3 gives -3, 0, 3. In the first row the start is two
    // below the largest value and the step is 5: computing the next seed would overflow, so the
    // list has to end after one. A step that cannot be used, the text "2" or a number beyond the
    // signed range, counts as 1. Equal bounds give an empty list, not an error.
    struct Case {
        const char* spec;
        std::vector<std::int64_t> want;
    } cases[] = {
        {R"({"start":9223372036854775805,"end":9223372036854775807,"step":5})", {9223372036854775805}},
        {R"({"start":-9223372036854775808,"end":-9223372036854775806})", {std::numeric_limits<std::int64_t>::min(),
                                                                          std::numeric_limits<std::int64_t>::min() + 1}},
        {R"({"start":-3,"end":4,"step":3,"other":1})", {-3, 0, 3}},
        {R"({"start":0,"end":5,"step":"2"})", {0, 1, 2, 3, 4}},
        {R"({"start":0,"end":2,"step":18446744073709551615})", {0, 1}},
        {R"({"start":5,"end":5})", {}},
    };
    for (const auto& c : cases) {
        auto r = pl::resolve_seed_spec(j(c.spec));
        ASSERT_TRUE(r) << c.spec;
        EXPECT_EQ(*r, c.want) << c.spec;
    }
    // A million seeds are built; one more, or a span across the whole range, is refused
    // before anything is allocated.
    auto million = pl::resolve_seed_spec(j(R"({"start":-500000,"end":500000})"));
    ASSERT_TRUE(million);
    EXPECT_EQ(million->size(), 1'000'000u);
    // The last seed is 499999 and not 500000, as the end is not part of the range.
    EXPECT_EQ(million->back(), 499'999);
    // The number of seeds is what is bounded, not the span. The second range spans 2^64 - 1, which
    // does not fit a signed 64-bit integer, so the count cannot be a plain signed subtraction. In
    // the third, 0 to 2000001 by 2, the count rounds up to 1000001 and is one too many.
    for (const char* spec : {R"({"start":0,"end":1000001})", R"({"start":-9223372036854775808,"end":9223372036854775807})",
                             R"({"start":0,"end":2000001,"step":2})"}) {
        auto r = pl::resolve_seed_spec(j(spec));
        ASSERT_FALSE(r) << spec;
        EXPECT_EQ(r.error().kind(), CoreError::Kind::Validation);
        EXPECT_NE(r.error().message().find("at most 1000000"), std::string::npos) << r.error().message();
    }
    // The same step with the end at 2000000 gives exactly 1000000 seeds, the largest list allowed.
    EXPECT_TRUE(pl::resolve_seed_spec(j(R"({"start":0,"end":2000000,"step":2})")));
}

TEST(OrchestrationConfigSeeds, TerminationLimits) {
    // One known limit in the table is enough to switch the limits on, and then max_cost_usd and
    // max_trials get defaults if they are absent. max_seconds and max_rollouts appear only when
    // given. Given values are copied without a check, even "many" or null, and keys outside the
    // four are dropped.
    struct Case {
        const char* table;
        const char* want;  // nullptr: no limits
    } cases[] = {
        {R"({})", nullptr},
        {R"({"other":1})", nullptr},
        {R"([1])", nullptr},
        {R"({"max_seconds":60})", R"({"max_cost_usd":1000.0,"max_seconds":60,"max_trials":100000})"},
        {R"({"max_trials":"many","max_rollouts":null})", R"({"max_cost_usd":1000.0,"max_rollouts":null,"max_trials":"many"})"},
        {R"({"max_cost_usd":5,"max_rollouts":9,"max_seconds":1.5,"max_trials":2,"x":1})",
         R"({"max_cost_usd":5,"max_rollouts":9,"max_seconds":1.5,"max_trials":2})"},
    };
    for (const auto& c : cases) {
        auto t = pl::build_termination_config(j(c.table));
        if (!c.want) {
            EXPECT_FALSE(t) << c.table;
            continue;
        }
        ASSERT_TRUE(t) << c.table;
        EXPECT_EQ(*t, j(c.want)) << c.table;
        // The type is looked at separately from the value: a default cost has to be stored as a
        // float. A table that sets its own cost, such as the integer 5, keeps the type it had.
        EXPECT_TRUE((*t)["max_cost_usd"].is_number_float() || j(c.table).contains("max_cost_usd"));
    }
}

// ---------------------------------------------------------------- expansion

Value gepa_minimal() {
    // The keys about seeds are left out, and each test adds its own, either total_seeds or the
    // separate lists. The proposer settings are in capitals, so the tests that run the checks on
    // the expansion also show that this spelling gets through them.
    return j(R"({"container_url":"http://h","proposer_effort":"LOW","proposer_output_tokens":"FAST",
                 "num_generations":2,"children_per_generation":2,"auto_discover_patterns":true})");
}

TEST(OrchestrationConfigExpansion, ExpandedConfigurationsPassBothChecks) {
    // 19 is the smallest total that expands, because 19 * 70 / 100 is 13, the fewest training
    // seeds allowed. 90 is where floating point would go wrong: 0.7 * 90 is just below 63 and
    // would be cut to 62. 1000000 is the largest total allowed.
    for (std::int64_t total : {19, 20, 30, 90, 91, 500, 1'000'000}) {
        Value minimal = gepa_minimal();
        minimal["total_seeds"] = total;
        auto e = pl::expand_gepa_config(minimal);
        ASSERT_TRUE(e) << total;
        const auto& ev = (*e)["gepa"]["evaluation"];
        // integer arithmetic: 70 % of 90 is 63
        EXPECT_EQ(ev["train_seeds"].size(), static_cast<std::size_t>(total * 70 / 100)) << total;
        // Whatever the division drops goes to validation, so no seed is lost: a total of 91 gives
        // 63 training seeds and 28 validation seeds.
        EXPECT_EQ(ev["train_seeds"].size() + ev["validation_seeds"].size(), static_cast<std::size_t>(total));
        // The expansion returns the contents of the prompt_learning table without that key, and
        // both checks expect the whole configuration, so it is wrapped first.
        Value config = Value::object();
        config["prompt_learning"] = *e;
        EXPECT_EQ(pl::validate_prompt_learning_config_strict(config), Strings{}) << total;
        auto lenient = pl::validate_prompt_learning_config(config, std::nullopt);
        EXPECT_EQ(lenient.errors, Strings{}) << total;
        // No warnings means that the expansion writes no key the lenient check would call unknown.
        // A key added to the expansion therefore has to be added to the known-key lists as well.
        EXPECT_EQ(lenient.warnings, Strings{}) << total;
    }
    // Explicit seed lists, a user population that would ask for a Pareto set larger
    // than the training seeds leave room for.
    Value minimal = gepa_minimal();
    // The range gives 15 training seeds. Three are kept for feedback, so the Pareto set is cut to
    // 12 even though a population of 30 gives an archive of 60. Without that cut the result would
    // leave too few feedback seeds.
    minimal["train_seeds"] = j(R"({"start":0,"end":15})");
    minimal["validation_seeds"] = j("[100, 101]");
    minimal["population_size"] = 30;
    auto e = pl::expand_gepa_config(minimal);
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)["gepa"]["archive"]["size"], 60);
    EXPECT_EQ((*e)["gepa"]["archive"]["pareto_set_size"], 12);
    Value config = Value::object();
    config["prompt_learning"] = *e;
    EXPECT_EQ(pl::validate_prompt_learning_config_strict(config), Strings{});
}

TEST(OrchestrationConfigExpansion, TooFewTrainingSeedsForAParetoSetAreRefused) {
    // The training share is total * 70 / 100 in integers: 18 gives 12 and is refused, 19 gives 13
    // and passes, 2 gives 1, and 1 gives 0, which is reported as empty rather than too few.
    // val_seeds stands in for validation_seeds only when the latter is absent: an empty
    // validation_seeds is an error even with val_seeds filled.
    struct Case {
        const char* seeds;  // the seed keys of the minimal configuration
        std::optional<std::string> error;
    } cases[] = {
        {R"({"total_seeds":18})", "train_seeds has 12 seeds; at least 13 are needed (a Pareto set of 10 plus 3 feedback seeds)"},
        {R"({"total_seeds":19})", std::nullopt},
        {R"({"total_seeds":2})", "train_seeds has 1 seeds; at least 13 are needed (a Pareto set of 10 plus 3 feedback seeds)"},
        {R"({"total_seeds":1})", "train_seeds cannot be empty"},
        {R"({"total_seeds":-4})", "train_seeds cannot be empty"},
        {R"({"total_seeds":1000001})", "total_seeds is 1000001; at most 1000000 seeds are allowed"},
        {R"({"train_seeds":{"start":0,"end":13},"val_seeds":[1]})", std::nullopt},
        {R"({"train_seeds":[1,2],"validation_seeds":[],"val_seeds":[3]})", "validation_seeds cannot be empty"},
        {R"({"train_seeds":{"start":0,"end":13}})", "validation_seeds cannot be empty"},
    };
    for (const auto& c : cases) {
        Value minimal = gepa_minimal();
        minimal.update(j(c.seeds));
        auto e = pl::expand_gepa_config(minimal);
        if (!c.error) {
            // The text after << is evaluated only when the expectation fails, so error() is not
            // called on a result that holds a value. The same form is used in the later tests.
            EXPECT_TRUE(e) << c.seeds << ": " << e.error().message();
            continue;
        }
        ASSERT_FALSE(e) << c.seeds;
        EXPECT_EQ(e.error().kind(), CoreError::Kind::Validation);
        EXPECT_EQ(e.error().message(), *c.error);
    }
    // A wrong defaults version is a Config error, unlike the Validation errors for seeds above, so
    // callers can tell the two apart by kind.
    auto version = pl::expansion_defaults(std::string("V1"));
    ASSERT_FALSE(version);
    EXPECT_EQ(version.error().kind(), CoreError::Kind::Config);
    EXPECT_EQ(version.error().message(), "unknown defaults version: V1");
}

// ---------------------------------------------------------------- models

TEST(OrchestrationConfigModels, TheProviderRule) {
    const auto& sets = pl::supported_model_sets();
    ASSERT_TRUE(sets);
    // These counts pin the model lists. Adding or removing a model in one of these sets has to be
    // matched here.
    EXPECT_EQ(sets->openai.size(), 15u);
    EXPECT_EQ(sets->groq.size(), 20u);
    EXPECT_EQ(sets->google.size(), 6u);

    // The rows fix the order of the checks: an empty model first, then the models that are too
    // expensive, then nano models, then the provider. So "gpt-5-pro" with the provider "nobody" is
    // reported for its price, and allowing nano models does not let it through. Only one prefix is
    // taken off: "openai/gpt-4o" passes and "a/b/gpt-4o" does not. A nano model is one that ends
    // in "-nano"; plain "nano" gets as far as the provider check.
    struct Case {
        const char *model, *provider;
        bool nano;
        const char* first_line;  // nullptr: accepted
    } cases[] = {
        {" GPT-4o-mini", "OpenAI ", false, nullptr},
        {"openai/gpt-4o", "openai", false, nullptr},
        {"gpt-image-1", "openai", false, nullptr},
        {"a/b/gpt-4o", "openai", true, "Unsupported OpenAI model: 'a/b/gpt-4o'"},
        {"gemini-3-pro-image-preview", "google", false, nullptr},
        {"gemini-1.5-pro", "google", false, "Unsupported Google/Gemini model: 'gemini-1.5-pro'"},
        {"meta/llama-3.3-70b-versatile", "groq", false, nullptr},
        {"llama-3.3-70b-versatile", "groq", false, nullptr},
        {"llama-3.1-70b-versatile", "groq", true, "Unsupported Groq model: 'llama-3.1-70b-versatile'"},
        {"gpt-4o", "groq", true, "Unsupported Groq model: 'gpt-4o'"},
        {"gpt-5-pro", "nobody", true, "Model 'gpt-5-pro' is not supported for prompt learning (too expensive)."},
        {"openai/GPT-5-pro", "openai", false, "Model 'openai/GPT-5-pro' is not supported for prompt learning (too expensive)."},
        {"gpt-4.1-nano", "openai", true, nullptr},
        {"gpt-4.1-nano", "openai", false, "Model 'gpt-4.1-nano' is not supported for the.path."},
        {"groq/x-nano", "anthropic", false, "Model 'groq/x-nano' is not supported for the.path."},
        {"-nano", "openai", false, "Model '-nano' is not supported for the.path."},
        {"nano", "nobody", false, "Unsupported provider: 'nobody'"},
        {"claude-3-5-haiku-latest", "anthropic", true, "Unsupported provider: 'anthropic'"},
        {"gpt-4o", "", true, "Unsupported provider: ''"},
        {" ", "openai", true, "Missing or empty the.path"},
    };
    for (const auto& c : cases) {
        auto got = pl::validate_model_for_provider(c.model, c.provider, "the.path", c.nano);
        if (!c.first_line) {
            EXPECT_EQ(got, Strings{}) << c.model << " / " << c.provider;
            continue;
        }
        ASSERT_EQ(got.size(), 1u) << c.model << " / " << c.provider;
        // Only the first line is compared, as the rest of a message can hold further detail. When
        // there is no line break, find gives npos and substr takes the whole message.
        EXPECT_EQ(got[0].substr(0, got[0].find('\n')), c.first_line);
    }
    auto provider = pl::validate_model_for_provider("x", " Odd ", "f", true);
    ASSERT_EQ(provider.size(), 1u);
    // The rule trims the provider and ignores its case when it compares, but the message shows the
    // text as it was given, spaces included, so that a user can find it in the configuration.
    EXPECT_TRUE(provider[0].ends_with("\n  Got: ' Odd '")) << provider[0];
}

TEST(OrchestrationConfigModels, DetectionLooksAtTheListsFirst) {
    // Every listed model is detected as the provider whose list holds it, and that
    // provider then accepts it (nano models allowed, as for policy models).
    const Value doc = pl::supported_models();
    // The image lists are separate entries in the document but belong to the same providers, so a
    // model from "openai_image" has to be detected as "openai".
    const std::pair<const char*, const char*> lists[] = {
        {"openai", "openai"}, {"openai_image", "openai"}, {"groq", "groq"}, {"google", "google"}, {"google_image", "google"}};
    for (const auto& [entry, provider] : lists) {
        for (const auto& model : doc["prompt_optimization"][entry]["models"]) {
            const auto& name = model.get_ref<const std::string&>();
            auto detected = pl::detect_model_provider(name);
            ASSERT_TRUE(detected) << name;
            EXPECT_EQ(detected.value_or("?"), provider) << name;
            // The detected provider is passed straight on to the model rule. This ties the two
            // functions together: a model that one places with a provider must not be refused by
            // the other.
            EXPECT_EQ(pl::validate_model_for_provider(name, *detected, "f", true), Strings{}) << name;
        }
    }
    // Here the form of the name decides. The beginning settles names like "gpt-9" and "claude-x",
    // a family name can also stand in the middle ("my-llama-fork"), capitals do not matter, and a
    // name that fits nothing falls to openai rather than failing.
    const std::pair<const char*, const char*> rules[] = {
        {"o1-mini", "openai"},          {"gpt-9", "openai"},   {"Gemini-9", "google"},  {"claude-x", "anthropic"},
        {"my-llama-fork", "groq"},      {"mixtral-8x7b", "groq"}, {"QWEN/QWEN3-32B", "groq"}, {"unknown", "openai"},
    };
    for (const auto& [model, provider] : rules)
        EXPECT_EQ(pl::detect_model_provider(model).value_or("?"), provider) << model;
}

// ---------------------------------------------------------------- lenient check

TEST(OrchestrationConfigLenient, AlgorithmResolution) {
    // The algorithm is trimmed and lower-cased but not compared with a list, so "voyager" and
    // "gepa_offline" come back as they are. A blank algorithm, or one that is not text, hands over
    // to kind. There the ending matters: "gepa_offline" gives "gepa", "voyager_online" gives
    // "mipro", and plain "gepa" gives nothing.
    struct Case {
        const char *config, *want;  // want nullptr: none
    } cases[] = {
        {R"({"prompt_learning":{"algorithm":" GePa "}})", "gepa"},
        {R"({"prompt_learning":{"algorithm":"Voyager"}})", "voyager"},
        {R"({"prompt_learning":{"algorithm":"GEPÀ"}})", "gepÀ"},  // ASCII letters only
        {R"({"prompt_learning":{"algorithm":"gepa_offline"}})", "gepa_offline"},
        {R"({"kind":"MIPRO_Online","prompt_learning":{"algorithm":"  "}})", "mipro"},
        {R"({"kind":"gepa_online","prompt_learning":{"algorithm":7}})", "gepa"},
        {R"({"kind":" gepa_offline ","prompt_learning":{}})", "gepa"},
        {R"({"kind":"voyager_online","prompt_learning":{}})", "mipro"},
        {R"({"kind":"gepa","prompt_learning":{}})", nullptr},
        {R"({"kind":5,"prompt_learning":{}})", nullptr},
        {R"({"prompt_learning":{}})", nullptr},
    };
    for (const auto& c : cases) {
        // The configuration is const, so indexing it cannot add a missing table. Each row
        // therefore has to contain prompt_learning, even if it is empty.
        const Value config = j(c.config);
        auto got = pl::resolve_prompt_learning_algorithm(config, config["prompt_learning"]);
        if (c.want) EXPECT_EQ(got, std::string(c.want)) << c.config;
        else EXPECT_FALSE(got) << c.config << " gave " << *got;
    }
}

// Every key that a check validates, the builder writes or the expansion writes, by the
// table that holds it.
const char* const kKeysLookedAt[] = {
    "kind",
    "prompt_learning.algorithm", "prompt_learning.container_url", "prompt_learning.container_id",
    "prompt_learning.initial_prompt", "prompt_learning.policy", "prompt_learning.auto_discover_patterns",
    "prompt_learning.train_seeds", "prompt_learning.evaluation_seeds", "prompt_learning.env_name",
    "prompt_learning._defaults_version", "prompt_learning.task_data", "prompt_learning.env_config",
    "prompt_learning.use_byok", "prompt_learning.bootstrap_train_seeds", "prompt_learning.online_pool",
    "prompt_learning.reference_pool", "prompt_learning.test_pool",
    "prompt_learning.termination_config.max_cost_usd", "prompt_learning.termination_config.max_trials",
    "prompt_learning.termination_config.max_rollouts", "prompt_learning.termination_config.max_seconds",
    "prompt_learning.proxy_models.hi_provider", "prompt_learning.proxy_models.hi_model",
    "prompt_learning.proxy_models.lo_provider", "prompt_learning.proxy_models.lo_model",
    "prompt_learning.proxy_models.n_min_hi", "prompt_learning.proxy_models.r2_thresh",
    "prompt_learning.proxy_models.r2_stop", "prompt_learning.proxy_models.sigma_max",
    "prompt_learning.proxy_models.sigma_stop", "prompt_learning.proxy_models.verify_every",
    "prompt_learning.verifier.reward_source", "prompt_learning.verifier.weight_event",
    "prompt_learning.verifier.weight_outcome",
    "prompt_learning.ontology.reads", "prompt_learning.ontology.read", "prompt_learning.ontology.writes",
    "prompt_learning.ontology.write", "prompt_learning.ontology.enabled",
    "prompt_learning.gepa.initial_candidate", "prompt_learning.gepa.modules",
    "prompt_learning.gepa.initial_population_size", "prompt_learning.gepa.num_generations",
    "prompt_learning.gepa.children_per_generation", "prompt_learning.gepa.max_concurrent_rollouts",
    "prompt_learning.gepa.mutation_rate", "prompt_learning.gepa.crossover_rate",
    "prompt_learning.gepa.selection_pressure", "prompt_learning.gepa.patience_generations",
    "prompt_learning.gepa.pareto_eps", "prompt_learning.gepa.feedback_fraction", "prompt_learning.gepa.max_spend_usd",
    "prompt_learning.gepa.rollout_budget", "prompt_learning.gepa.minibatch_size",
    "prompt_learning.gepa.proposer_backend", "prompt_learning.gepa.proposer", "prompt_learning.gepa.proposer_type",
    "prompt_learning.gepa.proposer_effort", "prompt_learning.gepa.proposer_output_tokens",
    "prompt_learning.gepa.spec_path", "prompt_learning.gepa.spec_max_tokens",
    "prompt_learning.gepa.spec_priority_threshold", "prompt_learning.gepa.archive_size",
    "prompt_learning.gepa.pareto_set_size", "prompt_learning.gepa.token_counting_model",
    "prompt_learning.gepa.env_name",
    "prompt_learning.gepa.rollout.budget", "prompt_learning.gepa.rollout.max_concurrent",
    "prompt_learning.gepa.rollout.minibatch_size",
    "prompt_learning.gepa.population.initial_size", "prompt_learning.gepa.population.num_generations",
    "prompt_learning.gepa.population.children_per_generation", "prompt_learning.gepa.population.crossover_rate",
    "prompt_learning.gepa.population.selection_pressure",
    "prompt_learning.gepa.archive.size", "prompt_learning.gepa.archive.pareto_set_size",
    "prompt_learning.gepa.archive.pareto_eps", "prompt_learning.gepa.archive.feedback_fraction",
    "prompt_learning.gepa.mutation.llm_model", "prompt_learning.gepa.mutation.llm_provider",
    "prompt_learning.gepa.mutation.rate",
    "prompt_learning.gepa.evaluation.seeds", "prompt_learning.gepa.evaluation.train_seeds",
    "prompt_learning.gepa.evaluation.validation_seeds", "prompt_learning.gepa.evaluation.val_seeds",
    "prompt_learning.gepa.token.counting_model", "prompt_learning.gepa.prompt_budget.counting_model",
    "prompt_learning.gepa.adaptive_pool.level", "prompt_learning.gepa.adaptive_pool.anchor_size",
    "prompt_learning.gepa.adaptive_pool.pool_init_size", "prompt_learning.gepa.adaptive_pool.pool_min_size",
    "prompt_learning.gepa.adaptive_pool.warmup_iters", "prompt_learning.gepa.adaptive_pool.anneal_stop_iter",
    "prompt_learning.gepa.adaptive_pool.pool_update_period", "prompt_learning.gepa.adaptive_pool.min_evals_per_example",
    "prompt_learning.gepa.adaptive_pool.k_info_prompts", "prompt_learning.gepa.adaptive_pool.info_buffer_factor",
    "prompt_learning.gepa.adaptive_pool.info_epsilon", "prompt_learning.gepa.adaptive_pool.anchor_selection_method",
    "prompt_learning.gepa.adaptive_pool.exploration_strategy", "prompt_learning.gepa.adaptive_pool.heatup_trigger",
    "prompt_learning.gepa.adaptive_pool.heatup_schedule", "prompt_learning.gepa.adaptive_pool.heatup_size",
    "prompt_learning.gepa.adaptive_pool.heatup_cooldown_trials", "prompt_learning.gepa.adaptive_pool.heatup_reserve_pool",
    "prompt_learning.mipro.num_iterations", "prompt_learning.mipro.num_evaluations_per_iteration",
    "prompt_learning.mipro.batch_size", "prompt_learning.mipro.max_concurrent", "prompt_learning.mipro.max_demo_set_size",
    "prompt_learning.mipro.max_demo_sets", "prompt_learning.mipro.max_instruction_sets",
    "prompt_learning.mipro.full_eval_every_k", "prompt_learning.mipro.instructions_per_batch",
    "prompt_learning.mipro.max_instructions", "prompt_learning.mipro.duplicate_retry_limit",
    "prompt_learning.mipro.meta_model", "prompt_learning.mipro.meta_model_provider",
    "prompt_learning.mipro.meta_model_temperature", "prompt_learning.mipro.meta_model_max_tokens",
    "prompt_learning.mipro.generate_at_iterations", "prompt_learning.mipro.spec_path",
    "prompt_learning.mipro.spec_max_tokens", "prompt_learning.mipro.spec_priority_threshold",
    "prompt_learning.mipro.modules", "prompt_learning.mipro.bootstrap_train_seeds", "prompt_learning.mipro.online_pool",
    "prompt_learning.mipro.few_shot_score_threshold", "prompt_learning.mipro.min_bootstrap_demos",
    "prompt_learning.mipro.reference_pool", "prompt_learning.mipro.test_pool", "prompt_learning.mipro.env_name",
    "prompt_learning.mipro.ontology.reads", "prompt_learning.mipro.ontology.read",
    "prompt_learning.mipro.ontology.writes", "prompt_learning.mipro.ontology.write",
    "prompt_learning.mipro.ontology.enabled",
    "prompt_learning.mipro.adaptive_pool.level", "prompt_learning.mipro.adaptive_pool.heatup_reserve_pool",
    "prompt_learning.mipro.text_dreamer.enabled", "prompt_learning.mipro.text_dreamer.mode",
    "prompt_learning.mipro.text_dreamer.world_model_mode", "prompt_learning.mipro.text_dreamer.on_overlap",
    "prompt_learning.mipro.text_dreamer.runtime_backend",
    "prompt_learning.mipro.text_dreamer.max_pending_jobs_per_system",
    "prompt_learning.mipro.text_dreamer.max_replay_rollouts",
    "prompt_learning.mipro.text_dreamer.observation_trigger_every_rollouts",
    "prompt_learning.mipro.text_dreamer.observation_log_window", "prompt_learning.mipro.text_dreamer.shadow_max_turns",
    "prompt_learning.mipro.text_dreamer.shadow_timeout_seconds", "prompt_learning.mipro.text_dreamer.shadow_rollouts",
    "prompt_learning.mipro.text_dreamer.shadow_seed_base", "prompt_learning.mipro.text_dreamer.container_url",
};

TEST(OrchestrationConfigLenient, KeysTheChecksAndTheBuilderUseAreNeverIgnored) {
    // The lenient check looks into the section of the resolved algorithm only: once as
    // GEPA, once as MIPRO.
    for (const char* algorithm : {"gepa", "mipro"}) {
        Value patch = Value::object();
        // Each path becomes one literal dotted key with the value 1, and deep_update turns them
        // into nested tables later. An entry must not name a table whose own keys are listed too,
        // since the number and the table would replace each other. The number is the wrong type
        // for many settings, which does not matter here.
        for (const char* path : kKeysLookedAt) patch[path] = 1;
        // This has to follow the loop, which sets the algorithm to 1 like the other entries.
        // Without a real name the check would not look into the intended section.
        patch["prompt_learning.algorithm"] = algorithm;
        Value config = Value::object();
        pl::deep_update(config, patch);
        auto r = pl::validate_prompt_learning_config(config, std::nullopt);
        Strings ignored;
        // Errors and other warnings are expected with such values, so only the warnings about
        // ignored keys are collected.
        for (const auto& w : r.warnings)
            if (w.find("will be ignored") != std::string::npos) ignored.push_back(w);
        EXPECT_EQ(ignored, Strings{}) << algorithm;
    }
    // A key outside every list is still reported, with its table.
    Value config = j(R"({"prompt_learning":{"algorithm":"gepa","container_url":"u","gepa":{"rollout":{"budgett":1}}}})");
    // The whole list of warnings is compared, so this also shows that the correctly spelled keys
    // around the wrong one cause no warning of their own.
    EXPECT_EQ(pl::validate_prompt_learning_config(config, std::nullopt).warnings,
              Strings{"Unknown field 'budgett' in [prompt_learning.gepa.rollout]. This field will be ignored. Check "
                      "spelling or remove it."});
}

TEST(OrchestrationConfigLenient, ContainerAndMissingSections) {
    // A container_url that is text is enough for this check, even when empty, and without one a
    // container_id that is not blank will do. A container_url of the wrong type is an error even
    // when a usable container_id stands beside it. A missing algorithm section is only a warning,
    // and a section that is not a table counts as missing.
    struct Case {
        const char* prompt_learning;
        Strings errors, warnings;
    } cases[] = {
        {R"({"algorithm":"gepa","container_id":"c1","gepa":{}})", {}, {}},
        {R"({"algorithm":"mipro","container_id":"c1","mipro":{}})", {}, {}},
        {R"({"algorithm":"gepa","container_id":"  ","gepa":{}})", {"Missing required 'container_url' in [prompt_learning]"}, {}},
        {R"({"algorithm":"gepa","container_id":7,"gepa":{}})", {"Missing required 'container_url' in [prompt_learning]"}, {}},
        {R"({"algorithm":"gepa","container_url":5,"container_id":"c","gepa":{}})",
         {"Missing required 'container_url' in [prompt_learning]"}, {}},
        {R"({"algorithm":"gepa","container_url":"","gepa":"x"})", {}, {"No [prompt_learning.gepa] section found for GEPA algorithm"}},
        {R"({"algorithm":"mipro","container_url":"u"})", {}, {"No [prompt_learning.mipro] section found for MIPRO algorithm"}},
    };
    for (const auto& c : cases) {
        Value config = Value::object();
        config["prompt_learning"] = j(c.prompt_learning);
        auto r = pl::validate_prompt_learning_config(config, std::nullopt);
        EXPECT_EQ(r.errors, c.errors) << c.prompt_learning;
        EXPECT_EQ(r.warnings, c.warnings) << c.prompt_learning;
    }
}

// ---------------------------------------------------------------- strict check

TEST(OrchestrationConfigStrict, NonFiniteNumbersFailEveryNumericRule) {
    // Each setting, given NaN as a number and as text, and infinity: what the setting's
    // rule says of a value that is not numeric.
    struct Case {
        const char* path;  // the setting, as a dotted path under prompt_learning
        Strings messages;
    } cases[] = {
        {"proxy_models.r2_thresh", {"prompt_learning.proxy_models.r2_thresh must be numeric, got {kind}"}},
        {"proxy_models.sigma_max", {"prompt_learning.proxy_models.sigma_max must be numeric, got {kind}"}},
        {"verifier.weight_event",
         {"prompt_learning.verifier.weight_event must be numeric",
          "prompt_learning.verifier.reward_source='fused' requires weight_event > 0 or weight_outcome > 0"}},
        {"gepa.mutation_rate", {"prompt_learning.gepa.mutation_rate must be numeric"}},
        {"gepa.selection_pressure", {"prompt_learning.gepa.selection_pressure must be numeric"}},
        {"gepa.pareto_eps",
         {"prompt_learning.gepa.pareto_eps must be numeric", "prompt_learning.gepa.archive.pareto_eps (or pareto_eps) must be numeric"}},
        {"gepa.feedback_fraction",
         {"prompt_learning.gepa.feedback_fraction must be numeric",
          "prompt_learning.gepa.archive.feedback_fraction (or feedback_fraction) must be numeric"}},
        {"gepa.max_spend_usd", {"prompt_learning.gepa.max_spend_usd must be numeric"}},
        {"gepa.num_generations", {"prompt_learning.gepa.num_generations must be an integer"}},
        {"gepa.adaptive_pool.info_epsilon", {"\u274C gepa.adaptive_pool.info_epsilon must be numeric, got {kind}"}},
        {"gepa.adaptive_pool.info_buffer_factor", {"\u274C gepa.adaptive_pool.info_buffer_factor must be numeric, got {kind}"}},
        {"gepa.adaptive_pool.warmup_iters", {"\u274C gepa.adaptive_pool.warmup_iters must be an integer, got {kind}"}},
        {"mipro.meta_model_temperature", {"prompt_learning.mipro.meta_model_temperature must be numeric"}},
        {"mipro.few_shot_score_threshold", {"prompt_learning.mipro.few_shot_score_threshold must be a number"}},
        {"mipro.batch_size", {"prompt_learning.mipro.batch_size must be an integer"}},
        {"mipro.text_dreamer.shadow_rollouts", {"prompt_learning.mipro.text_dreamer.shadow_rollouts must be an integer"}},
    };
    // The second member is the word that replaces {kind} in the message. The text " NaN " has
    // spaces around it to show that trimming does not make the value acceptable.
    const std::pair<Value, const char*> bad_values[] = {
        {Value(kNaN), "number"}, {Value(-kInf), "number"}, {Value(" NaN "), "str"}, {Value("inf"), "str"}};
    for (const auto& c : cases) {
        const std::string_view path = c.path;
        // Each base is just complete enough to pass the strict check by itself, so that whatever
        // is reported later comes from the one patched value. The mipro base needs the two seed
        // lists outside its own section.
        Value config = path.starts_with("mipro.")
                           ? j(R"({"prompt_learning":{"algorithm":"mipro","container_id":"c",
                                  "bootstrap_train_seeds":[1],"online_pool":[2],"mipro":{}}})")
                           : j(R"({"prompt_learning":{"algorithm":"gepa","container_id":"c",
                                  "auto_discover_patterns":true,"gepa":{}}})");
        auto& table = config["prompt_learning"];
        if (path.starts_with("verifier.")) table["verifier"] = {{"reward_source", "fused"}};
        // The four provider and model keys are filled in so that their absence adds no messages to
        // the one under test.
        if (path.starts_with("proxy_models."))
            table["proxy_models"] = j(R"({"hi_provider":"openai","hi_model":"gpt-4o","lo_provider":"openai",
                                         "lo_model":"gpt-4o"})");
        // The base is checked before it is patched. With "fused" and no weights, the verifier base
        // already gives one error, and that same error is the second message expected for
        // weight_event. A base with other errors would make the comparisons below meaningless, so
        // the test stops here.
        ASSERT_EQ(pl::validate_prompt_learning_config_strict(config).size(), path.starts_with("verifier.") ? 1u : 0u);
        for (const auto& [bad, kind] : bad_values) {
            // The base is copied for each bad value, because deep_update changes it in place and
            // the next value must start from a configuration that is still good.
            Value patched = config;
            pl::deep_update(patched, Value{{std::string("prompt_learning.") + c.path, bad}});
            Strings want;
            // The message is taken by value because its placeholder is replaced below, and the
            // template is needed again for the next bad value. The 6 in the replacement is the
            // length of "{kind}".
            for (std::string m : c.messages) {
                if (auto at = m.find("{kind}"); at != std::string::npos) m.replace(at, 6, kind);
                want.push_back(m);
            }
            EXPECT_EQ(pl::validate_prompt_learning_config_strict(patched), want) << c.path << " = " << bad.dump();
        }
    }
}

TEST(OrchestrationConfigStrict, OntologyConnectorSwitch) {
    // The mipro setting hides the outer one as soon as its key is present, even as null or text.
    // Inside a table "reads" and "writes" come before "read" and "write", and a present "reads" of
    // the wrong type still hides "read". One true side turns the connector on. "enabled" is
    // consulted only when neither side holds a boolean, so a false "reads" beats a true "enabled".
    struct Case {
        const char *prompt_learning_ontology, *mipro_ontology;  // nullptr: key absent
        bool want;
    } cases[] = {
        {nullptr, nullptr, false},
        {nullptr, "true", true},
        {nullptr, "false", false},
        {nullptr, R"({"reads":false,"writes":true})", true},
        {nullptr, R"({"reads":false,"enabled":true})", false},
        {nullptr, R"({"reads":"yes","writes":true})", true},
        {nullptr, R"({"reads":"yes","read":true,"enabled":true})", true},  // reads unset, so enabled decides
        {nullptr, R"({"reads":"yes","read":true})", false},
        {nullptr, R"({"read":true})", true},
        {nullptr, R"({"write":true,"writes":false})", false},
        {nullptr, R"({"enabled":true})", true},
        {nullptr, R"({"enabled":"true"})", false},
        {nullptr, R"({})", false},
        {R"({"writes":true})", R"("text")", false},
        {R"(true)", "null", false},
        {R"({"writes":true})", nullptr, true},
        {R"(true)", nullptr, true},
        {R"([true])", nullptr, false},
    };
    for (const auto& c : cases) {
        // A key is added only when the row gives one, so that absent and null stay different: with
        // mipro null the outer setting is hidden, with mipro absent it is used.
        Value p = Value::object(), m = Value::object();
        if (c.prompt_learning_ontology) p["ontology"] = j(c.prompt_learning_ontology);
        if (c.mipro_ontology) m["ontology"] = j(c.mipro_ontology);
        EXPECT_EQ(pl::ontology_connector_enabled_for_text_dreamer(p, m), c.want)
            << (c.prompt_learning_ontology ? c.prompt_learning_ontology : "-") << " / "
            << (c.mipro_ontology ? c.mipro_ontology : "-");
    }
}

TEST(OrchestrationConfigStrict, PipelineModuleNames) {
    // For an object, the first key present out of name, module_id and stage_id decides, and the
    // entry is dropped if that value is not usable text. So {"module_id":3,"stage_id":"x"} gives
    // nothing, and so does a blank name beside the module_id "e". Names are trimmed, and repeats
    // are kept: "b" appears twice. Data of any other shape gives an empty list, not an error.
    struct Case {
        const char* candidate;
        Strings want;
    } cases[] = {
        {R"({"stages":[{"metadata":{"pipeline_modules":[" a ",{"name":"b"},{"module_id":3,"stage_id":"x"},"",
            {"stage_id":" d "},{"module_id":"e","name":" "},5,null,"b"]}}]})",
         {"a", "b", "d", "b"}},
        {R"({"stages":["x"]})", {}},
        {R"({"stages":[{"metadata":"m"}]})", {}},
        {R"({"stages":[{}]})", {}},
        {R"({"stages":[]})", {}},
        {R"({"stages":[{"metadata":{"pipeline_modules":"a"}}]})", {}},
        {R"([1])", {}},
    };
    for (const auto& c : cases) {
        const Value candidate = j(c.candidate);
        EXPECT_EQ(pl::extract_pipeline_modules(&candidate), c.want) << c.candidate;
    }
    // The argument is a pointer so that a missing candidate can be passed as null, which gives an
    // empty list.
    EXPECT_EQ(pl::extract_pipeline_modules(nullptr), Strings{});
}

// ---------------------------------------------------------------- payload builder

TEST(OrchestrationConfigBuilder, ApiBaseIsStableAndKeepsTheHost) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://b", "http://b/api"},
        {"http://b/", "http://b/api"},
        {" http://b/api/ ", "http://b/api"},
        {"http://b/v1", "http://b/api"},
        {"http://b/v1/api", "http://b/api"},
        {"http://b/api/v1", "http://b/api"},
        {"http://b/api/v1/v1/api//", "http://b/api"},
        {"https://h:8000/base/api/v1", "https://h:8000/base/api"},
        // a host named api or v1 is not a suffix
        {"http://api", "http://api/api"},
        {"http://api/", "http://api/api"},
        {"http://v1/v1", "http://v1/api"},
        {"b/api/", "b/api"},
        {"/v1", "/api"},
        {"  ", "/api"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(pl::ensure_api_base(in), want) << in;
}

TEST(OrchestrationConfigBuilder, HelpersOfTheBuilder) {
    // A null counts as missing, so "a" becomes 2 while "b" keeps its 1. A default of nullopt adds
    // no key at all, not a null: "c" does not appear in the result.
    Value object = j(R"({"a":null,"b":1})");
    pl::set_if_missing(object, "a", Value(2));
    pl::set_if_missing(object, "b", Value(3));
    pl::set_if_missing(object, "c", std::nullopt);
    pl::set_if_missing(object, "d", Value(4));
    EXPECT_EQ(object, j(R"({"a":2,"b":1,"d":4})"));

    // A configuration without a prompt_learning table is taken to be that table itself. Its whole
    // content, "kind" included, is moved one level down.
    Value bare = j(R"({"algorithm":"mipro","kind":"x"})");
    auto table = pl::prompt_learning_section_mut(bare);
    ASSERT_TRUE(table);
    EXPECT_EQ(bare, j(R"({"prompt_learning":{"algorithm":"mipro","kind":"x"}})"));
    // The result points into the configuration and is not a copy, so what the builder writes
    // through it lands in the configuration it was given.
    EXPECT_EQ(*table, &bare["prompt_learning"]);
    for (const auto& [config, message] : {std::pair{"[1]", "config must be an object"},
                                          std::pair{R"({"prompt_learning":[]})", "prompt_learning must be an object"}}) {
        Value v = j(config);
        auto r = pl::prompt_learning_section_mut(v);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), message);
    }

    // Missing or null pools inside mipro are filled from the outer table, and env_name is copied
    // outwards. In the third row the text "s" is replaced by a table made from the two outer
    // pools, while the null test_pool is not copied into it. With neither a section nor both
    // pools, the section is reported as missing; with a section, the missing pool is named.
    struct Case {
        const char* table;
        const char* want;  // the table after a successful normalisation
        const char* error;
    } cases[] = {
        {R"({})", nullptr, "MIPRO config missing [prompt_learning.mipro] section."},
        {R"({"online_pool":[1]})", nullptr, "MIPRO config missing [prompt_learning.mipro] section."},
        {R"({"mipro":"s","bootstrap_train_seeds":[1],"online_pool":[2],"test_pool":null})",
         R"({"mipro":{"bootstrap_train_seeds":[1],"online_pool":[2]},"bootstrap_train_seeds":[1],"online_pool":[2],
             "test_pool":null})",
         nullptr},
        {R"({"mipro":{"bootstrap_train_seeds":null,"online_pool":[3],"env_name":"e"},"bootstrap_train_seeds":[1]})",
         R"({"mipro":{"bootstrap_train_seeds":[1],"online_pool":[3],"env_name":"e"},"bootstrap_train_seeds":[1],
             "env_name":"e"})",
         nullptr},
        {R"({"mipro":{"bootstrap_train_seeds":[1],"online_pool":[3],"env_name":"e"},"container_id":null})",
         R"({"mipro":{"bootstrap_train_seeds":[1],"online_pool":[3],"env_name":"e"},"container_id":null})", nullptr},
        {R"({"mipro":{"online_pool":[3]}})", nullptr, "MIPRO config missing bootstrap_train_seeds."},
        {R"({"mipro":{"bootstrap_train_seeds":[1],"online_pool":null},"online_pool":null})", nullptr,
         "MIPRO config missing online_pool."},
    };
    for (const auto& c : cases) {
        Value t = j(c.table);
        auto r = pl::normalize_mipro(t);
        if (c.error) {
            ASSERT_FALSE(r) << c.table;
            EXPECT_EQ(r.error().message(), c.error);
        } else {
            ASSERT_TRUE(r) << c.table << ": " << r.error().message();
            EXPECT_EQ(t, j(c.want)) << c.table;
        }
    }
}

// A complete GEPA configuration that the builder accepts: a URL, training seeds and validation
// seeds. It is built anew for each call, so a test can change its copy freely.
Value gepa_config() {
    return j(R"({"prompt_learning":{"algorithm":"gepa","container_url":"http://h",
                 "gepa":{"evaluation":{"seeds":[1,2],"validation_seeds":[3]}}}})");
}

TEST(OrchestrationConfigBuilder, SourcesOfTheContainerUrl) {
    struct Case {
        const char* env;  // CONTAINER_URL, nullptr: unset
        const char* table_url;  // nullptr: absent
        const char* table_id;
        std::optional<std::string> argument;
        const char* override_url;
        std::optional<std::string> want;  // none: the call fails
    } cases[] = {
        {"http://env", "http://t", nullptr, "http://arg", "http://ov", "http://ov"},
        {"http://env", "http://t", nullptr, "http://arg", "  ", "http://arg"},
        {"http://env", "http://t", nullptr, " ", nullptr, "http://t"},
        {"http://env", "", nullptr, std::nullopt, nullptr, "http://env"},
        {"http://env", nullptr, nullptr, std::nullopt, nullptr, "http://env"},
        {" \t", " ", "c1", std::nullopt, nullptr, ""},
        {nullptr, "", " c1 ", std::nullopt, nullptr, ""},
        {nullptr, "", " ", std::nullopt, nullptr, std::nullopt},
        {"", nullptr, nullptr, std::nullopt, nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        // The variable belongs to the whole process and outlives a case, so each row sets it or
        // removes it explicitly.
        if (c.env) orvex::env::set("CONTAINER_URL", c.env);
        else orvex::env::unset("CONTAINER_URL");
        Value config = gepa_config();
        auto& table = config["prompt_learning"];
        // The URL from the shared configuration is removed first, so that a row without one really
        // tests an absent key and not an empty text.
        table.erase("container_url");
        if (c.table_url) table["container_url"] = c.table_url;
        if (c.table_id) table["container_id"] = c.table_id;
        std::optional<Value> overrides;
        if (c.override_url) overrides = Value{{"task_url", c.override_url}};
        auto r = pl::build_prompt_learning_payload(config, c.argument, overrides);
        const std::string label = std::string(c.env ? c.env : "-") + " | " + (c.table_url ? c.table_url : "-");
        if (!c.want) {
            ASSERT_FALSE(r) << label;
            EXPECT_EQ(r.error().message(), "container_url or container_id is required");
            continue;
        }
        ASSERT_TRUE(r) << label << ": " << r.error().message();
        // The result is a pair: the payload first, then the URL that was chosen.
        EXPECT_EQ(r->second, *c.want) << label;
        const auto& written = r->first["config_body"]["prompt_learning"];
        // An empty URL means that the container is named by its id alone, and then there is no URL
        // to look for in the table.
        if (!c.want->empty()) {
            EXPECT_EQ(written["container_url"], *c.want) << label;
        }
        // the caller's configuration is untouched
        EXPECT_EQ(config["prompt_learning"].value("container_url", std::string("-")), c.table_url ? c.table_url : "-");
    }
    // The variable is removed again so that tests running later in this process do not pick up the
    // last value.
    orvex::env::unset("CONTAINER_URL");
}

TEST(OrchestrationConfigBuilder, OverridesArePatchedFirstAndInstructionsChecked) {
    orvex::env::unset("CONTAINER_URL");
    // The overrides can be given directly or inside an "overrides" table. They are applied before
    // the checks, so setting the evaluation seeds to null makes the training seeds missing, and a
    // new algorithm brings in the rules of that algorithm. auto_start is checked only at the outer
    // level: in the last row it lies inside the inner table and passes as text.
    struct Case {
        const char* overrides;
        const char* error;  // nullptr: success
    } cases[] = {
        // the patch settles the URL and the seeds that are checked
        {R"({"prompt_learning.container_url":"http://p"})", nullptr},
        {R"({"overrides":{"prompt_learning.gepa.evaluation.seeds":null},"x":1})",
         "GEPA config missing train_seeds: provide [prompt_learning.task_data.train_pools] (reflection_seeds/pareto_seeds) "
         "or [prompt_learning.gepa.evaluation] seeds"},
        {R"({"prompt_learning.algorithm":"MIPRO"})", "MIPRO config missing [prompt_learning.mipro] section."},
        {R"({"prompt_learning":5})", "prompt_learning must be an object"},
        {R"({"auto_start":1})", "overrides.auto_start must be a boolean, got number"},
        {R"({"auto_start":"false"})", "overrides.auto_start must be a boolean, got str"},
        {R"({"auto_start":null})", "overrides.auto_start must be a boolean, got None"},
        {R"({"overrides":{"auto_start":"x","backend":1}})", nullptr},
    };
    for (const auto& c : cases) {
        auto r = pl::build_prompt_learning_payload(gepa_config(), std::nullopt, j(c.overrides));
        if (c.error) {
            ASSERT_FALSE(r) << c.overrides;
            EXPECT_EQ(r.error().kind(), CoreError::Kind::Validation);
            EXPECT_EQ(r.error().message(), c.error) << c.overrides;
        } else {
            EXPECT_TRUE(r) << c.overrides << ": " << r.error().message();
        }
    }
    auto patched = pl::build_prompt_learning_payload(gepa_config(), std::nullopt,
                                                     j(R"({"prompt_learning.container_url":"http://p","auto_start":false})"));
    ASSERT_TRUE(patched);
    EXPECT_EQ(patched->second, "http://p");
    EXPECT_EQ(patched->first["auto_start"], false);
    // auto_start is an instruction to the builder, not a setting. It is moved to its own field of
    // the payload and no longer appears among the overrides.
    EXPECT_EQ(patched->first["overrides"], j(R"({"prompt_learning.container_url":"http://p"})"));
    // The configuration gives its seeds only under gepa.evaluation, and the builder copies them up
    // to the outer table.
    EXPECT_EQ(patched->first["config_body"]["prompt_learning"]["train_seeds"], j("[1,2]"));

    // A dotted key of a thousand segments would nest the configuration a thousand deep.
    Value deep = Value::object();
    deep[repeat(".a", 1000, "x")] = 1;
    auto too_deep = pl::build_prompt_learning_payload(gepa_config(), std::nullopt, deep);
    ASSERT_FALSE(too_deep);
    EXPECT_EQ(too_deep.error().message(), "overrides would nest the configuration deeper than 256 levels");
    deep = Value::object();
    // This key has 256 segments, the leading "x" and 255 more, which is exactly the depth allowed.
    deep[repeat(".a", 255, "x")] = 1;
    EXPECT_TRUE(pl::build_prompt_learning_payload(gepa_config(), std::nullopt, deep));
}

TEST(OrchestrationConfigBuilder, AlgorithmAndSeedsAsTheChecksSeeThem) {
    orvex::env::unset("CONTAINER_URL");
    // A null seed list is passed over, so train_seeds null with seeds [7] gives [7]. In the row
    // with pools, the reflection seeds 1, 2, 2 are kept as they are, and a Pareto seed is added
    // only if it is not there yet: 2 is skipped, 3 is added once, and 1.0 is added because it
    // differs from 1. In the last row the table keeps its own train_seeds [5] while
    // evaluation_seeds comes from the evaluation table.
    struct Case {
        const char* config;
        const char* algorithm;
        const char* train_seeds;  // the table's train_seeds after the build, nullptr: absent
        const char* evaluation_seeds;
    } cases[] = {
        {R"({"kind":"mipro_offline","prompt_learning":{"container_url":"u","mipro":{},"bootstrap_train_seeds":[1],
            "online_pool":[2]}})",
         "mipro", nullptr, nullptr},
        {R"({"kind":"mipro_online","mipro":{},"bootstrap_train_seeds":[1],"online_pool":[2],"container_url":"u"})",
         "mipro", nullptr, nullptr},
        {R"({"prompt_learning":{"algorithm":" Gepa ","container_url":"u",
            "gepa":{"evaluation":{"train_seeds":null,"seeds":[7],"val_seeds":null,"validation_seeds":[8]}}}})",
         "gepa", "[7]", "[7]"},
        {R"({"prompt_learning":{"container_url":"u","train_seeds":null,"gepa":{"evaluation":{}},
            "task_data":{"train_pools":{"reflection_seeds":[1,2,2],"pareto_seeds":[2,3,3,1.0]},
                         "validation_pools":{"main_seeds":null},"validation_seeds":[9]}}})",
         "gepa", "[1,2,2,3,1.0]", "[1,2,2,3,1.0]"},
        {R"({"prompt_learning":{"algorithm":"voyager","container_url":"u"}})", "voyager", nullptr, nullptr},
        {R"({"prompt_learning":{"algorithm":7,"container_url":"u","train_seeds":[5],
            "gepa":{"evaluation":{"seeds":[1],"validation_seeds":[2]}}}})",
         "gepa", "[5]", "[1]"},
    };
    for (const auto& c : cases) {
        auto r = pl::build_prompt_learning_payload(j(c.config), std::nullopt, std::nullopt);
        ASSERT_TRUE(r) << c.config << ": " << r.error().message();
        EXPECT_EQ(r->first["algorithm"], c.algorithm) << c.config;
        const auto& table = r->first["config_body"]["prompt_learning"];
        if (c.train_seeds) {
            EXPECT_EQ(table["train_seeds"], j(c.train_seeds)) << c.config;
            EXPECT_EQ(table["evaluation_seeds"], j(c.evaluation_seeds)) << c.config;
        } else {
            EXPECT_FALSE(table.contains("train_seeds")) << c.config;
        }
    }
    // The JSON value 1 and 1.0 are different seeds in a pool.
    auto r = pl::build_prompt_learning_payload(j(R"({"prompt_learning":{"container_url":"u","gepa":{},
        "task_data":{"train_pools":{"pareto_seeds":[1,1.0,1]},"validation_seeds":[2]}}})"),
                                               std::nullopt, std::nullopt);
    ASSERT_TRUE(r);
    const auto& seeds = r->first["config_body"]["prompt_learning"]["train_seeds"];
    ASSERT_EQ(seeds.size(), 2u);
    // The types are checked one by one because the numbers are equal in value. The third entry of
    // the pool, another integer 1, is the one that was dropped.
    EXPECT_TRUE(seeds[0].is_number_integer());
    EXPECT_TRUE(seeds[1].is_number_float());
}

// ---------------------------------------------------------------- TOML

TEST(OrchestrationConfigToml, DateTimeTexts) {
    // Dates and times come out as text in one form: a space becomes T, z becomes Z, and zeros at
    // the end of a fraction go, so .500 gives .5. An offset of -00:00 is written +00:00 but is not
    // turned into Z. All nine digits of a fraction are kept.
    struct Case {
        const char *toml, *want;
    } cases[] = {
        {"1979-05-27 07:32:00z", "1979-05-27T07:32:00Z"},
        {"1979-05-27T07:32:00.500+00:00", "1979-05-27T07:32:00.5+00:00"},
        {"1979-05-27T07:32:00-00:00", "1979-05-27T07:32:00+00:00"},
        {"1979-05-27T07:32:00.123456789-07:30", "1979-05-27T07:32:00.123456789-07:30"},
        {"0001-01-01", "0001-01-01"},
        {"23:59:59.000000001", "23:59:59.000000001"},
        {"1979-05-27T00:00:00", "1979-05-27T00:00:00"},
    };
    for (const auto& c : cases) {
        // alone, inside an inline table and inside an array, after a multi-byte key
        auto v = pl::parse_toml(std::string("a = ") + c.toml + "\nb = { x = " + c.toml + " }\n\"é\" = [" + c.toml + ", " +
                                c.toml + "]\n");
        ASSERT_TRUE(v) << c.toml << ": " << v.error().message();
        EXPECT_EQ((*v)["a"], c.want) << c.toml;
        EXPECT_EQ((*v)["b"]["x"], c.want) << c.toml;
        EXPECT_EQ((*v)["é"], Value::array({c.want, c.want})) << c.toml;
    }
}

TEST(OrchestrationConfigToml, NestingIsBoundedExactly) {
    // The bound is 256 levels. A key of 256 segments passes and one of 257 fails. A header's
    // segments count together with the key below it: 255 and "k" pass, 256 and "k" fail, yet 256
    // with nothing below pass. An array of tables adds one level for its array, so 254 segments,
    // the array and "k" make 256.
    struct Case {
        std::string toml;
        bool accepted;
    } cases[] = {
        {"a" + repeat(".a", 255) + " = 1", true},
        {"a" + repeat(".a", 256) + " = 1", false},
        {"[a" + repeat(".a", 254) + "]\nk = 1", true},
        {"[a" + repeat(".a", 255) + "]\nk = 1", false},
        {"[a" + repeat(".a", 255) + "]", true},
        {"[[a" + repeat(".a", 253) + "]]\nk = 1", true},
        {"[[a" + repeat(".a", 254) + "]]\nk = 1", false},
        {"a = " + repeat("{ b = ", 127) + "1" + repeat(" }", 127), true},
        // arrays of tables inside arrays of tables nest two levels a header segment
        {"[[a]]\n[[a.b]]\n[[a.b.c]]\nk = 1", true},
        {[] {
             // Each header is one segment longer than the one before and opens an array of tables
             // inside the last. Every segment costs two levels, so 130 headers would reach 260.
             std::string doc, path = "a";
             for (int i = 0; i < 130; ++i, path += ".a") doc += "[[" + path + "]]\n";
             return doc;
         }(),
         false},
        // a million segments are refused before the parser sees them
        {"a" + repeat(".a", 1'000'000) + " = 1", false},
        {"[a" + repeat(".a", 1'000'000) + "]", false},
        {"a = " + repeat("[", 100'000) + repeat("]", 100'000), false},
    };
    for (const auto& c : cases) {
        auto v = pl::parse_toml(c.toml);
        // Some of these documents are megabytes long, so a failure shows only the first 40
        // characters.
        const std::string head = c.toml.substr(0, 40);
        if (c.accepted) {
            EXPECT_TRUE(v) << head << ": " << v.error().message();
            continue;
        }
        ASSERT_FALSE(v) << head;
        EXPECT_EQ(v.error().kind(), CoreError::Kind::Config);
        EXPECT_TRUE(v.error().message().starts_with("failed to parse TOML: ")) << v.error().message();
    }
}

TEST(OrchestrationConfigToml, DotsAndBracketsOutsideKeysDoNotCount) {
    // Quoted keys, strings of every form, comments and numbers full of dots and brackets:
    // none of them nests anything.
    const std::string many = repeat(".[{", 400);
    std::string doc = repeat("k.", 400, "\"");
    doc += "\" = 1\n";                                     // a quoted key
    doc += "s = \"" + many + "\\\"" + many + "\"\n";       // basic string with an escape
    doc += "l = '" + many + "'\n";                         // literal string
    doc += "m = \"\"\"\n" + many + "\n\"\"\"\"\"\n";       // multi-line, ending in quotes
    doc += "n = '''" + many + "\n'''\n";                   // multi-line literal
    doc += "# " + many + "\n";                             // comment
    doc += "f = [" + repeat("1.5, ", 400) + "]\n";         // floats
    doc += "t = 07:32:00.999\n";
    doc += "[x]\ny = [ { a = [1, 2], b = { c = \"]}\" } }, # ]]]\n  {}, [], ]\n";
    auto v = pl::parse_toml(doc);
    ASSERT_TRUE(v) << v.error().message();
    // The quoted key is looked up as one flat name: its 400 dots must not have split it.
    EXPECT_EQ((*v)[repeat("k.", 400)], 1);
    EXPECT_EQ((*v)["s"], many + "\"" + many);
    EXPECT_EQ((*v)["l"], many);
    // The line break straight after the opening quotes is dropped, as TOML requires. Of the five
    // quotes at the end the last three close the string, and the two before them belong to the
    // text.
    EXPECT_EQ((*v)["m"], many + "\n\"\"");
    EXPECT_EQ((*v)["n"], many + "\n");
    EXPECT_EQ((*v)["f"].size(), 400u);
    EXPECT_EQ((*v)["t"], "07:32:00.999");
    EXPECT_EQ((*v)["x"]["y"], j(R"([{"a":[1,2],"b":{"c":"]}"}},{},[]])"));
}

TEST(OrchestrationConfigToml, FileErrors) {
    auto missing = pl::load_toml("/nonexistent/dir/c.toml");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), CoreError::Kind::Config);
    EXPECT_TRUE(missing.error().message().starts_with("failed to read TOML file: ")) << missing.error().message();
    // The byte C3 starts a two-byte UTF-8 character, but a quote follows it, so the text is not
    // valid UTF-8.
    auto utf8 = pl::parse_toml(std::string("a = '\xC3'\n"));
    ASSERT_FALSE(utf8);
    EXPECT_TRUE(utf8.error().message().starts_with("failed to parse TOML: "));
    // This document is valid TOML, but JSON has no infinity. The error therefore comes from the
    // conversion and does not carry the "failed to parse" prefix. The value sits in a nested array
    // of the second table, to show that the conversion reaches that far.
    auto inf = pl::parse_toml("[[a]]\n[[a]]\nb = [1.0, [2.0, -inf]]\n");
    ASSERT_FALSE(inf);
    EXPECT_EQ(inf.error().message(), "invalid float value");
    // A FIFO in place of the file is refused at once, naming it, instead of holding the
    // caller until something writes to it.
    char dir[] = "/tmp/orvex_toml_XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so the path has to be a writable array
    // and not a pointer to a literal.
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string fifo = std::string(dir) + "/c.toml";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto pipe = pl::load_toml(fifo);
    ::unlink(fifo.c_str());
    ::rmdir(dir);
    // The pipe and its directory are removed before this line, because a failing ASSERT leaves the
    // test at once and would leave them behind.
    ASSERT_FALSE(pipe);
    EXPECT_EQ(pipe.error().message(), "failed to read TOML file: \"" + fifo + "\" is a named pipe (FIFO), not a regular file");
}

TEST(OrchestrationConfigToml, ParsingStopsWhenItsCallerWantsItTo) {
    // A document long enough for every stage to look more than once: the scan of its
    // nesting, the parser's pieces of text and the conversion.
    std::string doc;
    for (int i = 0; i < 60000; ++i) doc += "k" + std::to_string(i) + " = [1, 2, {a = \"x\"}]\n";
    // The number is far above what the parse can reach, so this one only counts how often the
    // parser asks whether to stop.
    orvex::testing::StopAfter never(1L << 40);
    {
        // The scope makes this stopper the current one until the block ends. The block closes
        // before the others are set up, so that one alone is in force at a time.
        orvex::rt::InterruptScope scope(&never);
        auto whole = pl::parse_toml(doc);
        ASSERT_TRUE(whole) << whole.error().message();
        EXPECT_EQ(whole->size(), 60000u);
    }
    const int looks = never.asked;
    // With at least four looks, the stopping points 0, 1, looks / 2 and looks - 1 below are all
    // different: for four looks they are 0, 1, 2 and 3. Fewer would repeat a case.
    ASSERT_GT(looks, 3);
    // Told to stop at any look (the scan's, the parser's or the conversion's), it stops
    // there with the same error, never with a parse error of the text cut short.
    for (int after : {0, 1, looks / 2, looks - 1}) {
        orvex::testing::StopAfter stop(after);
        orvex::rt::InterruptScope scope(&stop);
        auto r = pl::parse_toml(doc);
        ASSERT_FALSE(r) << after;
        EXPECT_EQ(r.error().kind(), CoreError::Kind::Config);
        EXPECT_EQ(r.error().message(), "failed to parse TOML: interrupted") << after;
        // The look that said stop must be the last one: after three that passed, the count is 4. A
        // higher count would mean that some stage went on working after it had been told to stop.
        EXPECT_EQ(stop.asked, after + 1) << after;
    }
}

}  // namespace
