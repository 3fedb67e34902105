// Arbitrary JSON shapes fed to every entry point of the orchestration code: seeded random
// values built around the keys the readers look for, with numbers at their limits,
// numbers as text, non-finite floats, odd text and deep nesting. Nothing may throw, and
// the tracker's invariants hold after every event.
#include "core/orchestration/base_events.hpp"
#include "core/orchestration/event_extraction.hpp"
#include "core/orchestration/event_schemas.hpp"
#include "core/orchestration/event_types.hpp"
#include "core/orchestration/events.hpp"
#include "core/orchestration/job_events.hpp"
#include "core/orchestration/progress.hpp"
#include "core/orchestration/schemas.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using orvex::json::Value;
using namespace orvex::orchestration;
namespace record = orvex::record;

// Object keys for Shapes::object(), and also plain string values through Shapes::text(), so a key
// name can turn up where a reader expects a number or a list. Entries are picked by index: adding,
// removing or moving one changes what each seed generates.
constexpr auto kKeys = std::to_array<const char*>({
    "type", "seq", "ts", "timestamp", "timestamp_ms", "created_at", "data", "job_id", "level", "message", "run_id",
    "status", "candidate_id", "version_id", "event_kind", "reward", "accuracy", "score", "objectives", "outcome_objectives",
    "outcome_reward", "mean_reward", "baseline_reward", "baseline_accuracy", "instance_rewards", "instance_objectives",
    "prompt", "program_candidate", "accepted", "generation", "parent_id", "is_pareto", "mutation_type", "operator",
    "frontier", "added", "removed", "frontier_size", "best_reward", "best_accuracy", "frontier_rewards",
    "frontier_objectives", "rollouts_completed", "rollouts_executed", "rollouts_total", "total_rollouts",
    "trials_completed", "candidates_proposed", "candidates_accepted", "finish_reason", "reason_terminated",
    "total_candidates", "reason", "total_usd", "usd_tokens", "tokens_usd", "sandbox_usd", "children", "duration_ms",
    "val_accuracy", "val_reward", "full_reward", "train_accuracy", "minibatch_reward", "minibatch_rewards",
    "token_usage", "cost_usd", "stages", "prompt_summary", "prompt_text", "mutation_params", "transformation",
    "seed_rewards", "seeds_evaluated", "seed_info", "rollout_sample", "evaluation_duration_ms", "skip_reason",
    "is_baseline", "seed_eval_info", "seeds", "newly_solved_seeds", "artifact_refs", "success_statuses",
    "prompt_length", "context_override_bundle_id", "context_overrides", "override_application_status",
    "override_application_errors", "context_snapshot_ref", "object", "genome", "instruction_lines", "rules",
    "temperature", "text_replacements", "new_text", "apply_to_role", "messages", "pattern", "role", "name", "content",
    "template", "sections", "instruction_text", "instruction", "text", "prompts", "query", "expected", "predicted",
    "correct", "seed", "prompt_tokens", "completion_tokens", "total_tokens", "description", "properties", "required",
    "allOf"});

// Event types for Shapes::event(). Full dotted names sit beside short ones, and one is in
// capitals, so matching by exact name, by ending and by case all get input.
constexpr auto kTypes = std::to_array<const char*>({
    "learning.policy.gepa.candidate.evaluated", "[MASKED].candidate.evaluated", "learning.policy.gepa.baseline",
    "learning.policy.gepa.frontier.updated", "learning.policy.gepa.job.progress", "learning.policy.gepa.job.started",
    "learning.policy.gepa.generation.started", "learning.policy.gepa.generation.completed",
    "learning.policy.gepa.termination.triggered", "learning.policy.gepa.job.completed", "job.completed", "job_failed",
    "job.canceled", "learning.policy.gepa.job.paused", "learning.policy.gepa.validation.scored",
    "learning.policy.gepa.billing.updated", "learning.policy.mipro.candidate.evaluated", "x.rollout.concurrency",
    "candidate.added", "candidate.completed", "JOB.STARTED", "learning.policy.mipro.trial.completed", "", "\xC3\x84.job.failed"});

// Strings that nearly pass as something else. "1e400" is beyond the range of a double,
// 9223372036854775808 is one more than the largest int64 and -9223372036854775809 one less than
// the smallest. Two entries look like JSON objects with text in them, one is broken JSON,
// "\xFF\xFE" and the lone "\xC3" are not valid UTF-8, and the 1969 time lies before the Unix
// epoch.
constexpr auto kTexts = std::to_array<const char*>({
    "0.5", "+7", "-3", "7.0", " 7", "1e400", "-1e400", "inf", "NaN", "-Infinity", "true", "false", "", "x",
    "{\"text\": \"hello there, world\"}", "{not json}", "  {\"instruction\": 5}  ", "[MASKED]", "\xC3\x9F\xC4\xB0",
    "\xFF\xFE", "\xC3", "a\nb\t\x01", "9223372036854775808", "-9223372036854775809", "2024-01-02T03:04:05.678+02:00",
    "1969-12-31T23:59:58.5Z"});

// Generator of random JSON. Every draw comes from the one engine, so a value depends on the seed
// and on all draws made before it: an extra call anywhere shifts everything generated afterwards.
class Shapes {
public:
    explicit Shapes(std::uint64_t seed) : rng_(seed) {}

    // Uniform index from 0 to n - 1. n must be at least 1, because 0 - 1 wraps round to the
    // largest size_t.
    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
    // below(100) gives 0 to 99, so chance(5) is true for 0 to 4, which is five draws in a hundred;
    // 0 is never true and 100 always is.
    bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }

    Value number() {
        switch (below(12)) {
            case 0: return std::numeric_limits<std::int64_t>::max();
            case 1: return std::numeric_limits<std::int64_t>::min();
            case 2: return std::numeric_limits<std::uint64_t>::max();
            case 3: return std::numeric_limits<double>::quiet_NaN();
            case 4: return std::numeric_limits<double>::infinity();
            case 5: return -std::numeric_limits<double>::infinity();
            case 6: return -0.0;
            case 7: return std::numeric_limits<double>::max();
            case 8: return std::numeric_limits<double>::denorm_min();
            // The cast comes before the subtraction so that the result is signed, from -3 to 6. In
            // size_t, 0 - 3 would wrap to a huge number.
            case 9: return static_cast<std::int64_t>(below(10)) - 3;
            // This is 2^32 + 1: a reader that simply cut it down to 32 bits would get a
            // harmless-looking 1.
            case 10: return 4294967297LL;
            default: return std::uniform_real_distribution<double>(-2.0, 2.0)(rng_);
        }
    }

    std::string text() {
        switch (below(5)) {
            case 0: return kTypes[below(kTypes.size())];
            case 1: return kKeys[below(kKeys.size())];
            // One character repeated 60 or 4001 times, for code that shortens or measures text.
            // The index is 0 to 2, so the character is 'a', 'b' or the byte 0xC3, and a run of
            // 0xC3 is not valid UTF-8.
            case 2: return std::string(below(2) ? 4001 : 60, "ab\xC3\xA9"[below(3)]);
            default: return kTexts[below(kTexts.size())];
        }
    }

    Value scalar() {
        switch (below(5)) {
            case 0: return nullptr;
            case 1: return chance(50);
            case 2: return number();
            default: return text();
        }
    }

    // `depth` bounds the nesting: each array or object hands depth - 1 to its children and 0
    // always gives a scalar, so value(3) holds at most three containers inside one another. Above
    // 0, about 40% are scalars, 27% arrays and 33% objects.
    Value value(int depth) {
        if (depth <= 0 || chance(40)) return scalar();
        if (chance(45)) {
            Value a = Value::array();
            const std::size_t n = below(6);
            for (std::size_t i = 0; i < n; ++i) a.push_back(value(depth - 1));
            return a;
        }
        // The same depth is passed on because object() takes one off itself for its members.
        return object(depth);
    }

    // Always an object, even at depth 0, where its members are all scalars. Up to seven members
    // are drawn; a key drawn twice keeps the later value, so there may be fewer.
    Value object(int depth) {
        Value o = Value::object();
        const std::size_t n = below(8);
        for (std::size_t i = 0; i < n; ++i) {
            // About one key in seven comes from text() and can be very long, a type name or
            // invalid UTF-8.
            const std::string key = chance(85) ? kKeys[below(kKeys.size())] : text();
            o[key] = value(depth - 1);
        }
        return o;
    }

    // A raw stream event: mostly of the known types, data of any shape.
    Value event() {
        // A few events are not event-shaped at all and may be a bare scalar or an array.
        if (chance(5)) return value(3);
        Value e = object(2);
        // Replaces any "type" that object() happened to draw. In the other tenth the type is
        // missing or holds a value of any kind.
        if (chance(90)) e["type"] = kTypes[below(kTypes.size())];
        if (chance(70)) e["data"] = chance(85) ? object(4) : value(3);
        // Sequence numbers are drawn without order from 0 to 999, so a tracker sees repeats, gaps
        // and steps backwards.
        if (chance(50)) e["seq"] = chance(80) ? Value(static_cast<std::int64_t>(below(1000))) : scalar();
        return e;
    }

private:
    std::mt19937_64 rng_;
};

// Builds a chain of objects under "program_candidate", in a loop rather than by recursion.
// nested(2) gives an object within an object within an object; the innermost is empty, and each
// one above it also has a one-entry "stages" list.
Value nested(int depth) {
    Value v = Value::object();
    Value* at = &v;
    for (int i = 0; i < depth; ++i) {
        (*at)["program_candidate"] = Value::object();
        (*at)["stages"] = Value::array({Value::object()});
        // The pointer is taken after both members are in, so no later insert into that object can
        // leave it pointing at a moved member.
        at = &(*at)["program_candidate"];
    }
    return v;
}

// Runs `fn`; an exception is a failure that shows the input.
void no_throw(const char* what, const Value& input, const std::function<void()>& fn) {
    // Failures are recorded without stopping the test, so the remaining calls and events still
    // run. Whatever follows the throwing call inside `fn` is skipped, though, which is why callers
    // wrap small groups of calls.
    try {
        fn();
    } catch (const std::exception& e) {
        // Cut to 2000 bytes, as one generated string alone can be 4001 long.
        ADD_FAILURE() << what << " threw " << e.what() << " on " << orvex::json::dump(input).substr(0, 2000);
    } catch (...) {
        ADD_FAILURE() << what << " threw on " << orvex::json::dump(input).substr(0, 2000);
    }
}

// Reads `v` as a T and, if that works, writes the record back in both forms. A refused read is a
// normal outcome here, provided the error says something; only a throw or an empty message fails.
template <class T>
void read_and_write(const char* what, const Value& v) {
    no_throw(what, v, [&] {
        auto r = record::read<T>(v);
        if (r) {
            (void)record::to_value(*r);
            (void)record::to_json_text(*r);
        } else {
            EXPECT_FALSE(r.error().message.empty());
        }
    });
}

// Offers one value to each record type in turn, whether or not it resembles that type, so many
// reads are expected to be refused.
void every_reader(const Value& v) {
    read_and_write<SeedInfo>("SeedInfo", v);
    read_and_write<StageInfo>("StageInfo", v);
    read_and_write<TokenUsage>("TokenUsage", v);
    read_and_write<RolloutSample>("RolloutSample", v);
    read_and_write<ProgramCandidate>("ProgramCandidate", v);
    read_and_write<PhaseSummary>("PhaseSummary", v);
    read_and_write<SeedAnalysis>("SeedAnalysis", v);
    read_and_write<MutationSummary>("MutationSummary", v);
    read_and_write<MutationTypeStats>("MutationTypeStats", v);
    read_and_write<base_events::BaseJobEvent>("BaseJobEvent", v);
    read_and_write<base_events::JobEvent>("JobEvent", v);
    read_and_write<base_events::CandidateEvent>("CandidateEvent", v);
    read_and_write<std::vector<SeedInfo>>("SeedInfo list", v);
    // read_and_write() keeps its record to itself, so the types with further methods are read
    // again here to call those.
    no_throw("dict forms", v, [&] {
        if (auto e = record::read<base_events::CandidateEvent>(v)) (void)e->to_dict_value();
        if (auto e = record::read<base_events::JobEvent>(v)) (void)e->to_dict_value();
        if (auto p = record::read<ProgramCandidate>(v)) {
            (void)p->prompt_summary(0);
            (void)p->prompt_summary(7);
            (void)p->prompt_summary(500);
        }
    });
}

// Calls the extraction functions with `candidate` in each role, and with the optional arguments
// sometimes given and sometimes absent.
void every_extraction(Shapes& shapes, const Value& candidate) {
    no_throw("extraction", candidate, [&] {
        const Value seed_info = shapes.value(3);
        const Value usage = shapes.value(2);
        const std::optional<std::string> id = shapes.chance(30) ? std::optional<std::string>(shapes.text()) : std::nullopt;
        // Drawn with number(), not scalar(), so that there is a numeric value to convert. The cost
        // can still be NaN, infinite or negative.
        const std::optional<double> cost =
            shapes.chance(50) ? std::optional<double>(shapes.number().get<double>()) : std::nullopt;
        const Value built = event_extraction::build_program_candidate(candidate, id, shapes.chance(50) ? &seed_info : nullptr,
                                                                      shapes.chance(50) ? &usage : nullptr, cost, 5);
        EXPECT_TRUE(built.is_object());
        (void)orvex::json::dump(built);
        (void)record::read<ProgramCandidate>(built);
        // Three outcomes are possible: an error, success without stages, or success with stages.
        // An error is allowed only when stages are required, and a list that is returned must not
        // be empty; "none" has to be reported as absent.
        for (const bool required : {false, true}) {
            auto stages = event_extraction::extract_stages_from_candidate(candidate, required, id);
            if (stages && *stages) {
                EXPECT_FALSE((*stages)->empty());
            }
            if (!stages) {
                EXPECT_TRUE(required);
            }
        }
        (void)event_extraction::extract_program_candidate_content(candidate);
        (void)event_extraction::normalize_transformation(candidate);
        (void)event_extraction::collect_messages(candidate, &candidate);
        (void)event_extraction::collect_text_replacements(candidate, nullptr);
        (void)event_extraction::seed_reward_entry(-1, &candidate);
        (void)event_extraction::value_to_i64(candidate);
        (void)event_extraction::value_to_f64(candidate);
    });
}

// Checks that the answers of the job event functions agree with themselves, whatever the input: a
// parsed event is of one of two kinds, and a result is valid exactly when it lists no errors.
void every_job_event_function(Shapes& shapes, const Value& raw) {
    no_throw("job events", raw, [&] {
        if (auto e = job_events::parse_job_event(raw, shapes.chance(50) ? std::optional<std::string>("j") : std::nullopt)) {
            EXPECT_TRUE(e->event_kind == "job" || e->event_kind == "candidate");
            (void)record::to_json_text(*e);
        }
        const auto result = job_events::validate_base_event(raw);
        EXPECT_EQ(result.valid, result.errors.empty());
        (void)record::to_value(result);
        const Value extension = shapes.value(3);
        (void)event_schemas::merge_event_schema(raw, extension, shapes.text(), shapes.text());
        // Above, `raw` was the schema being extended; here it is the extension laid over a real
        // base schema, so both argument positions meet odd shapes.
        const auto evaluated = event_schemas::get_base_schema("CANDIDATE_EVALUATED_EVENT_SCHEMA");
        (void)event_schemas::merge_event_schema(*evaluated, raw, "gepa", shapes.text());
        // Held in a variable so that both functions judge the same string. About one draw in five
        // is taken from kTypes, which gives names they may accept as well as noise.
        const std::string t = shapes.text();
        EXPECT_EQ(event_types::is_valid_event_type(t), event_types::validate_event_type(t).has_value());
    });
}

// Compares addresses, not contents, so this also shows that ids are unique: if entries 0 and 3
// shared an id, the lookup could return only one of them and the other would fail. A negative
// count would become huge in the cast and fail too.
void check_tracker(const ProgressTracker& tracker) {
    EXPECT_EQ(static_cast<std::size_t>(tracker.progress().candidates_evaluated), tracker.candidates().size());
    for (std::size_t i = 0; i < tracker.candidates().size(); ++i) {
        EXPECT_EQ(tracker.find_candidate(tracker.candidates()[i].candidate_id), &tracker.candidates()[i]);
    }
}

// The whole state of a tracker as text (through the writers: NaN differs from itself as
// a value).
std::string state_text(const ProgressTracker& tracker) {
    // The pieces are joined without separators, as the text is only compared with another made the
    // same way and never read back.
    std::string out = orvex::json::dump(tracker.to_summary());
    out += record::to_json_text(tracker.progress());
    if (tracker.baseline()) out += record::to_json_text(*tracker.baseline());
    for (const auto& c : tracker.candidates()) out += record::to_json_text(c);
    for (const auto& f : tracker.frontier_history()) out += record::to_json_text(f);
    for (const auto& g : tracker.generation_history()) out += record::to_json_text(g);
    out += std::to_string(tracker.last_seq());
    return out;
}

TEST(OrchestrationArbitraryShapes, NeverThrowAnywhere) {
    // Fixed seeds, so that a failure comes back on the next run. Each seed gets new trackers,
    // whose state then builds up over all 1500 events.
    for (const std::uint64_t seed : {1ULL, 2ULL, 3ULL, 20240101ULL}) {
        Shapes shapes(seed);
        // A clock that moves 1 ms per reading keeps real time out of the state. Each tracker has
        // its own, since with a shared one the two would read different times and could not be
        // compared. The lambda refers to the variable, which therefore has to be declared before
        // its tracker.
        auto now = std::chrono::steady_clock::time_point{};
        ProgressTracker tracker([&] { return now += std::chrono::milliseconds(1); });
        // Fed the same events, moved in instead of lent.
        auto moved_now = std::chrono::steady_clock::time_point{};
        ProgressTracker moved_tracker([&] { return moved_now += std::chrono::milliseconds(1); });
        for (int i = 0; i < 1500; ++i) {
            const Value raw = shapes.event();
            no_throw("stream event", raw, [&] {
                ParsedEvent parsed = EventParser::parse(raw);
                EXPECT_TRUE(parsed.data.is_object());
                EXPECT_EQ(parsed.category, EventParser::get_category(parsed.event_type));
                EXPECT_EQ(parsed.terminal, EventParser::terminal_status(parsed.event_type));
                (void)record::to_json_text(parsed);
                (void)record::to_json_text(EventParser::parse_baseline(parsed));
                (void)record::to_json_text(EventParser::parse_candidate(parsed));
                (void)record::to_json_text(EventParser::parse_frontier(parsed));
                (void)record::to_json_text(EventParser::parse_progress(parsed));
                (void)record::to_json_text(EventParser::parse_generation(parsed));
                (void)record::to_json_text(EventParser::parse_complete(parsed));
                (void)record::to_json_text(EventParser::parse_termination(parsed));
                (void)record::to_value(EventParser::parse_usage(parsed));
                // The readers look only at the data: any data on any category.
                ParsedEvent other = parsed;
                // Keeps the type and category but swaps in data that may be a scalar or an array,
                // which parse() is expected never to hand over.
                other.data = shapes.value(3);
                (void)EventParser::parse_candidate(other);
                (void)EventParser::parse_baseline(other);
                (void)EventParser::parse_frontier(other);
                const std::string parsed_before = record::to_json_text(parsed);
                // Both trackers must get `parsed` and then `other`, in this order, or the final
                // comparison of their states means nothing.
                tracker.update(parsed);
                tracker.update(other);
                EXPECT_EQ(record::to_json_text(parsed), parsed_before);  // a lent event is left as it was
                // The temporary is a copy, so the tracker may take its contents while `parsed`
                // stays whole for the comparison below.
                moved_tracker.update(ParsedEvent(parsed));
                moved_tracker.update(ParsedEvent(other));
                ParsedEvent moved = EventParser::parse(Value(raw));
                // (Through the writer: NaN differs from itself as a value.)
                EXPECT_EQ(orvex::json::dump(moved.data), orvex::json::dump(parsed.data));
            });
            // Checked after every event, so a broken invariant shows up at the event that caused
            // it and not at the end of the run.
            check_tracker(tracker);
            check_tracker(moved_tracker);
            // Without a "data" member the whole event stands in. `raw` is const, so "data" is
            // looked up only once it is known to be there.
            const Value data = raw.is_object() && raw.contains("data") ? raw["data"] : raw;
            every_extraction(shapes, data);
            every_reader(data);
            every_reader(shapes.value(4));
            every_job_event_function(shapes, raw);
            no_throw("coercions", data, [&] {
                (void)EventParser::float_rule(&data);
                (void)EventParser::coerce_i32(&data);
                (void)EventParser::coerce_string(&data);
                (void)EventParser::parse_f64_map(&data);
                (void)EventParser::parse_vec_string(&data);
                (void)EventParser::parse_vec_f64_map(&data);
                (void)EventParser::extract_reward_from_value(data);
                (void)EventParser::extract_instance_rewards(data);
                (void)read_rollout_samples(&data);
            });
        }
        // No single input led to this state, so a null value is passed for the message.
        no_throw("tracker state", Value(), [&] {
            // Compared inside EXPECT_TRUE so that a failure prints the seed and not two very long
            // texts. If an earlier event threw between the updates, the trackers were fed
            // differently and this fails as a consequence.
            EXPECT_TRUE(state_text(moved_tracker) == state_text(tracker)) << "seed " << seed;
            (void)orvex::json::dump(tracker.to_summary());
            (void)record::to_value(tracker.progress());
            if (tracker.baseline()) (void)record::to_value(*tracker.baseline());
            for (const auto& c : tracker.candidates()) (void)record::to_json_text(c);
            for (const auto& f : tracker.frontier_history()) (void)record::to_value(f);
            for (const auto& g : tracker.generation_history()) (void)record::to_value(g);
        });
    }
}

TEST(OrchestrationArbitraryShapes, DeepNestingIsRefusedOrWalkedWithoutHarm) {
    // Far deeper than anything Shapes makes: 300 levels below the outermost object.
    const Value deep = nested(300);
    Value event = Value::object();
    event["type"] = "learning.policy.gepa.candidate.evaluated";
    event["data"] = deep;
    no_throw("deep", deep, [&] {
        ProgressTracker tracker;
        tracker.update(EventParser::parse(event));
        // The event must still count as one candidate; dropping it because of its depth would fail
        // here.
        EXPECT_EQ(tracker.candidates().size(), 1u);
        (void)event_extraction::build_program_candidate(deep, std::nullopt, &deep, &deep, std::nullopt, 1);
        (void)event_extraction::extract_program_candidate_content(deep);
        (void)job_events::parse_job_event(event, std::nullopt);
    });
    every_reader(deep);
    // every_reader() accepts either outcome, so the refusal of this depth as a ProgramCandidate is
    // checked separately.
    auto r = record::read<ProgramCandidate>(deep);
    EXPECT_FALSE(r);
}

}  // namespace
