// The progress tracker: scripted event streams folded into the running summary, the
// baseline, the candidates, the frontier and the histories.
#include "core/orchestration/progress.hpp"

#include "support/record_reading.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using orvex::json::Value;
using namespace orvex::orchestration;
namespace record = orvex::record;
using namespace std::chrono_literals;

using orvex::test::J;

// A monotonic clock that moves only when the test says so.
struct ManualClock {
    // The start lies far from the clock's zero point, so a tracker that reported the raw clock
    // reading instead of the time since its first event would fail at once.
    std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
    void advance(std::chrono::duration<double> d) {
        // Fractional seconds do not convert implicitly to the clock's integer ticks, so the cast
        // is needed for steps such as 0.5s.
        now += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    }
};

// Bundles a tracker with the clock it reads, so each test controls time and feeds events as raw
// JSON. The tracker's clock function captures the address of this fixture and reads the clock at
// each call, so advancing it takes effect with the next event. The clock must be declared before
// the tracker, because members are built in that order, and a fixture must not be copied or moved,
// since the captured address would still point at the old object.
struct Fixture {
    ManualClock clock;
    ProgressTracker tracker{[this] { return clock.now; }};

    // Feeds one raw event of the given type and data.
    void feed(const std::string& type, const std::string& data = "{}", std::optional<std::int64_t> seq = std::nullopt) {
        // The event goes through the real parser, so these tests also cover how a type string is
        // sorted into a category, not only how the tracker folds the result.
        Value raw = Value::object();
        raw["type"] = type;
        raw["data"] = J(data);
        // Without a number the key is left out altogether, which is the case of an event that
        // carries no sequence; the tracker then keeps the number it has.
        if (seq) raw["seq"] = *seq;
        tracker.update(EventParser::parse(std::move(raw)));
    }
    Value summary() const { return tracker.to_summary(); }
    const GEPAProgress& progress() const { return tracker.progress(); }
};

// The type strings used most often. The kind of event is decided by the type, so two strings with
// the same ending, such as the two candidate ones, should reach the same handling.
constexpr const char* kCandidate = "learning.policy.gepa.candidate.evaluated";
constexpr const char* kMiproScore = "learning.policy.mipro.candidate.evaluated";
constexpr const char* kBaseline = "learning.policy.gepa.baseline";
constexpr const char* kProgress = "learning.policy.gepa.job.progress";
constexpr const char* kFrontier = "learning.policy.gepa.frontier.updated";
constexpr const char* kGenerationDone = "learning.policy.gepa.generation.completed";
constexpr const char* kGenerationStart = "learning.policy.gepa.generation.started";
constexpr const char* kTermination = "learning.policy.gepa.termination.triggered";
constexpr const char* kComplete = "learning.policy.gepa.job.completed";
constexpr const char* kValidation = "learning.policy.gepa.validation.scored";

// ---------------------------------------------------------------- summary and clock

TEST(OrchestrationTracker, NewTrackerSummary) {
    Fixture f;
    // Before any event the best reward is 0.0 while the baseline and the lift are null: 0.0 stands
    // for "nothing seen yet" in the best reward, a fact the baseline handling relies on.
    EXPECT_EQ(f.summary(), J(R"({"baseline_reward": null, "best_reward": 0.0, "candidates_evaluated": 0,
        "elapsed_seconds": 0.0, "frontier_size": 0, "generations_completed": 0, "lift": null, "phase": "init",
        "rollouts_completed": 0, "rollouts_total": 0})"));
    // -1 lies below any sequence number counted from zero, so a first event numbered 0 would still
    // raise it.
    EXPECT_EQ(f.tracker.last_seq(), -1);
    EXPECT_FALSE(f.tracker.baseline());
    EXPECT_EQ(record::to_value(f.progress()), record::to_value(GEPAProgress{}));
}

TEST(OrchestrationTracker, ClockStartsWithTheFirstEventAndSequenceKeepsTheHighest) {
    Fixture f;
    f.clock.advance(30s);  // time before the first event does not count
    // This event sets the zero point, so the elapsed time is 0 although the clock has already
    // moved by 30 seconds.
    f.feed("learning.policy.gepa.throughput", "{}", 5);
    EXPECT_EQ(f.progress().elapsed_seconds, 0.0);
    f.clock.advance(2s);
    // An event with a lower number is still folded in and still moves the elapsed time; only the
    // stored sequence number stays at 5.
    f.feed("x.unknown.kind", "{}", 3);
    EXPECT_DOUBLE_EQ(f.progress().elapsed_seconds, 2.0);
    f.clock.advance(0.5s);
    f.feed("learning.policy.gepa.usage.recorded");
    EXPECT_DOUBLE_EQ(f.progress().elapsed_seconds, 2.5);
    EXPECT_EQ(f.tracker.last_seq(), 5);
    // Throughput, usage and unknown events change nothing else.
    Value s = f.summary();
    // The elapsed time is the one field these events may change, so it is removed from both
    // summaries before the rest is compared.
    s.erase("elapsed_seconds");
    Value fresh = Fixture().summary();
    fresh.erase("elapsed_seconds");
    EXPECT_EQ(s, fresh);
    f.feed("x", "{}", -7);
    EXPECT_EQ(f.tracker.last_seq(), 5);
    f.feed("x", "{}", 9);
    EXPECT_EQ(f.tracker.last_seq(), 9);
}

TEST(OrchestrationTracker, ProgressCountsAndEstimate) {
    Fixture f;
    // Starts the clock with nothing completed, so the 50 seconds that follow are the whole time
    // spent on the first 25 rollouts.
    f.feed(kProgress, R"({"rollouts_completed": 0})");
    f.clock.advance(50s);
    f.feed(kProgress, R"({"rollouts_completed": 25, "rollouts_total": 100})");
    EXPECT_EQ(f.progress().rollouts_completed, 25);
    EXPECT_EQ(f.progress().rollouts_total, 100);
    // 25 rollouts in 50 seconds make 2 seconds each, and 75 are left, so 150 seconds remain.
    EXPECT_DOUBLE_EQ(*f.progress().eta_seconds, 150.0);
    // Zero is a valid count and is stored, but no rate can be worked out from it, so the earlier
    // estimate stays instead of a division by zero.
    f.feed(kProgress, R"({"rollouts_completed": 0})");
    EXPECT_EQ(f.progress().rollouts_completed, 0);
    EXPECT_DOUBLE_EQ(*f.progress().eta_seconds, 150.0);
    // The count may also arrive as rollouts_executed. With 120 done out of 100 the estimate is -20
    // times 50/120, about -8.3 seconds; it is not clamped at zero, and the total is not raised to
    // match.
    f.feed(kProgress, R"({"rollouts_executed": 120})");
    EXPECT_EQ(f.progress().rollouts_total, 100);
    EXPECT_DOUBLE_EQ(*f.progress().eta_seconds, (100.0 - 120.0) * (50.0 / 120.0));
    // The total has a second name too, and a number written as text is read. Both rewards are
    // taken here because the best so far is 0.0 and no baseline is known yet.
    f.feed(kProgress, R"({"total_rollouts": "200", "best_reward": 0.3, "baseline_reward": 0.2})");
    EXPECT_EQ(f.progress().rollouts_total, 200);
    EXPECT_EQ(f.progress().best_reward, 0.3);
    EXPECT_EQ(f.progress().baseline_reward, 0.2);
    // A progress event may raise the best reward but not lower it, and it may fill in a missing
    // baseline but not replace one. So 0.1 and 0.7 both change nothing.
    f.feed(kProgress, R"({"best_reward": 0.1, "baseline_reward": 0.7})");
    EXPECT_EQ(f.progress().best_reward, 0.3);
    EXPECT_EQ(f.progress().baseline_reward, 0.2);
}

TEST(OrchestrationTracker, ProgressEventWithoutACountKeepsTheCount) {
    Fixture f;
    f.feed(kProgress, R"({"rollouts_completed": 25, "rollouts_total": 100})");
    // A phase's start or a trial's end carries no rollout count.
    for (const char* type : {"learning.policy.gepa.job.started", "learning.policy.mipro.trial.completed",
                             "learning.policy.gepa.bootstrap.started"}) {
        // trials_completed must not be mistaken for a rollout count. If a missing count were read
        // as 0, each of these events would throw the progress back to the start.
        f.feed(type, R"({"trials_completed": 3})");
        EXPECT_EQ(f.progress().rollouts_completed, 25) << type;
    }
    // Text that is no number counts as no value, not as zero.
    f.feed(kProgress, R"({"rollouts_completed": "x"})");
    EXPECT_EQ(f.progress().rollouts_completed, 25);
    f.feed(kProgress, R"({"rollouts_completed": 30})");
    EXPECT_EQ(f.progress().rollouts_completed, 30);
}

// ---------------------------------------------------------------- baseline, complete, termination

TEST(OrchestrationTracker, BaselineEvents) {
    Fixture f;
    // The lists mix good and bad entries on purpose. Only whole-number JSON values count as seeds,
    // so 2.0 and "3" are dropped and 1 and -4 stay; the rollout sample loses "x", which is no
    // object. With no instance_rewards given, they are drawn from the reward of each instance
    // objective.
    f.feed(kBaseline, R"({"reward": 0.4, "seeds_evaluated": [1, 2.0, "3", -4], "prompt": {"p": 1},
                          "rollout_sample": [{"seed": 1}, "x"], "instance_objectives": [{"reward": 0.5}]})");
    EXPECT_EQ(f.progress().baseline_reward, 0.4);
    // The best reward was still 0.0, so the baseline supplies its first value.
    EXPECT_EQ(f.progress().best_reward, 0.4);
    EXPECT_EQ(f.progress().phase, "optimization");
    ASSERT_TRUE(f.tracker.baseline());
    EXPECT_EQ(f.tracker.baseline()->reward, 0.4);
    EXPECT_EQ(f.tracker.baseline()->seeds_evaluated, (std::vector<std::int64_t>{1, -4}));
    EXPECT_EQ(f.tracker.baseline()->prompt, J(R"({"p": 1})"));
    EXPECT_EQ(f.tracker.baseline()->rollout_sample.size(), 1u);
    EXPECT_EQ(f.tracker.baseline()->instance_rewards, (std::vector<double>{0.5}));

    // A second baseline event replaces the whole record, which is why the seeds are empty
    // afterwards. The best reward stays at 0.4 although 0.5 is higher, because a baseline only
    // fills in a best reward of 0.0.
    f.feed(kBaseline, R"({"accuracy": 0.5, "prompt": null})");
    EXPECT_EQ(f.progress().baseline_reward, 0.5);
    EXPECT_EQ(f.progress().best_reward, 0.4);
    EXPECT_TRUE(f.tracker.baseline()->seeds_evaluated.empty());
    // A prompt that is present but null differs from a missing one: the optional holds a JSON null
    // here, and holds nothing after the empty event at the end of this test.
    ASSERT_TRUE(f.tracker.baseline()->prompt);
    EXPECT_TRUE(f.tracker.baseline()->prompt->is_null());

    // A progress event cannot replace the known baseline, but the complete event that follows can.
    // Its figures are taken as final, so the best reward even drops from 0.4 to 0.3.
    f.feed(kProgress, R"({"baseline_reward": 0.7})");
    EXPECT_EQ(f.progress().baseline_reward, 0.5);
    f.feed(kComplete, R"({"baseline_reward": 0.7, "best_reward": 0.3})");
    EXPECT_EQ(f.progress().baseline_reward, 0.7);
    EXPECT_EQ(f.progress().best_reward, 0.3);
    EXPECT_EQ(f.progress().phase, "complete");
    // No guard on phases: a baseline after the end sets "optimization" again.
    f.feed(kBaseline, "{}");
    EXPECT_EQ(f.progress().phase, "optimization");
    // The empty event still creates a fresh record without a prompt, yet it names no reward, so
    // the baseline of 0.7 in the progress stays.
    EXPECT_FALSE(f.tracker.baseline()->prompt);
    EXPECT_EQ(f.progress().baseline_reward, 0.7);
}

TEST(OrchestrationTracker, BestRewardRulesPerCategory) {
    Fixture f;
    // A frontier event can raise the best reward just as a progress event can; here it goes from
    // 0.0 to 0.9.
    f.feed(kFrontier, R"({"best_reward": 0.9, "frontier": ["a"]})");
    EXPECT_EQ(f.progress().best_reward, 0.9);
    // The two lower values are ignored. The generation's 0.95 is ignored too although it is
    // higher, because a generation's best goes only into the history.
    f.feed(kFrontier, R"({"best_reward": 0.3})");
    f.feed(kProgress, R"({"best_reward": 0.3})");
    f.feed(kGenerationDone, R"({"best_reward": 0.95, "generation": 1})");
    EXPECT_EQ(f.progress().best_reward, 0.9);
    f.feed(kBaseline, R"({"reward": 0.2})");
    EXPECT_EQ(f.progress().best_reward, 0.9);  // not 0.0: left alone
    // Only the complete event may lower the best reward, here from 0.9 to 0.3.
    f.feed(kComplete, R"({"best_reward": 0.3})");
    EXPECT_EQ(f.progress().best_reward, 0.3);
}

TEST(OrchestrationTracker, TerminationAndCompleteReasons) {
    Fixture f;
    f.feed(kTermination, R"({"reason": "budget"})");
    EXPECT_EQ(f.progress().phase, "complete");
    EXPECT_EQ(f.progress().finish_reason, "budget");
    // A complete event without a reason keeps the termination's reason.
    f.feed(kComplete, "{}");
    EXPECT_EQ(f.progress().phase, "complete");
    EXPECT_EQ(f.progress().finish_reason, "budget");
    f.feed(kComplete, R"({"reason_terminated": "max_generations_reached"})");
    EXPECT_EQ(f.progress().finish_reason, "max_generations_reached");
    // Unlike a complete event with no reason, a failed job with no reason overwrites the stored
    // one with "unknown".
    f.feed("learning.policy.gepa.job.failed", "{}");
    EXPECT_EQ(f.progress().finish_reason, "unknown");
}

TEST(OrchestrationTracker, TerminalTypesWithoutAPrefixEndTheJob) {
    struct Case {
        const char* type;
        const char* data;
        const char* reason;
    };
    // The rows cover three keys for the reason, the dotted and underscored spellings, both
    // spellings of cancelled, and uppercase letters. A failure without a reason gets "unknown".
    const Case cases[] = {
        {"job.completed", R"({"finish_reason": "done", "best_reward": 0.8})", "done"},
        {"job_completed", R"({"reason_terminated": "done"})", "done"},
        {"job.failed", R"({"reason": "crash"})", "crash"},
        {"job_failed", "{}", "unknown"},
        {"job.cancelled", R"({"reason": "user"})", "user"},
        {"job_cancelled", R"({"reason": "user"})", "user"},
        {"job.canceled", R"({"reason": "user"})", "user"},
        {"job.paused", R"({"reason": "pause"})", "pause"},
        {"JOB.COMPLETED", R"({"finish_reason": "done"})", "done"},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.feed(kProgress, R"({"rollouts_completed": 1})");
        f.feed(c.type, c.data);
        EXPECT_EQ(f.progress().phase, "complete") << c.type;
        EXPECT_EQ(f.progress().finish_reason, c.reason) << c.type;
    }
    Fixture f;
    // The short type must carry its rewards into the progress as the full type does, not just end
    // the job.
    f.feed("job.completed", R"({"best_reward": 0.8, "baseline_reward": 0.4})");
    EXPECT_EQ(f.summary()["best_reward"], 0.8);
    EXPECT_EQ(f.summary()["baseline_reward"], 0.4);
    // Not terminal: stays unknown and changes nothing.
    Fixture g;
    // Only the dotted form of paused is terminal, so the underscored one leaves both the phase and
    // the finish reason untouched.
    g.feed("job_paused", R"({"reason": "x"})");
    g.feed("job.started", "{}");
    EXPECT_EQ(g.progress().phase, "init");
    EXPECT_FALSE(g.progress().finish_reason);
}

// ---------------------------------------------------------------- validation, generations, frontier

TEST(OrchestrationTracker, ValidationEvents) {
    Fixture f;
    // The parent id keeps this candidate from being taken as the baseline, so the test is about
    // validation alone.
    f.feed(kCandidate, R"({"candidate_id": "c1", "parent_id": "p", "reward": 0.5})");
    // An unknown id still moves the phase to validation; only the score finds no candidate to
    // attach to, and no candidate is created for it.
    f.feed(kValidation, R"({"candidate_id": "nobody", "val_accuracy": 0.8})");
    EXPECT_EQ(f.progress().phase, "validation");
    EXPECT_FALSE(f.tracker.find_candidate("c1")->val_reward);
    // Here the score must be a real number: the text "0.8" is not converted, unlike the text
    // numbers a progress event accepts.
    f.feed(kValidation, R"({"candidate_id": "c1", "val_accuracy": "0.8"})");
    EXPECT_FALSE(f.tracker.find_candidate("c1")->val_reward);
    // A numeric id is not turned into text, so it matches no candidate even though the score
    // itself is good.
    f.feed(kValidation, R"({"candidate_id": 1, "val_accuracy": 0.8})");
    EXPECT_FALSE(f.tracker.find_candidate("c1")->val_reward);
    // A second spelling of the event, with a matching id and a numeric score, finally sets the
    // value.
    f.feed("learning.policy.gepa.validation.completed", R"({"candidate_id": "c1", "val_accuracy": 0.8})");
    EXPECT_EQ(f.tracker.find_candidate("c1")->val_reward, 0.8);
}

TEST(OrchestrationTracker, GenerationHistory) {
    Fixture f;
    f.clock.advance(1s);
    // The event mixes forms on purpose: best_accuracy stands in for best_reward, "4" is read as a
    // number, and the size 4294967298 is 2^32 + 2, which keeps only its low 32 bits and so gives
    // 2. The children are kept as they are, even the bare 7.
    f.feed(kGenerationDone, R"({"generation": 3, "timestamp": 12, "best_accuracy": 0.6, "candidates_proposed": "4",
                                "candidates_accepted": 2, "frontier_size": 4294967298, "children": [{"id": "a"}, 7],
                                "duration_ms": 1500})");
    f.clock.advance(3s);
    // Another spelling of the type, with no timestamp of its own, so the record takes the 3
    // seconds since the first event. The size 2.5 is no whole number and becomes 0.
    f.feed("learning.policy.gepa.generation.complete", R"({"generation": 4, "frontier_size": 2.5})");
    EXPECT_EQ(f.progress().generations_completed, 4);
    // The size is asserted before the elements are used, because the references below would be
    // invalid in a shorter list.
    ASSERT_EQ(f.tracker.generation_history().size(), 2u);
    const GenerationInfo& g = f.tracker.generation_history()[0];
    EXPECT_EQ(g.timestamp, 12.0);
    EXPECT_EQ(g.best_reward, 0.6);
    EXPECT_EQ(g.candidates_proposed, 4);
    EXPECT_EQ(g.frontier_size, 2);
    EXPECT_EQ(g.children, (std::vector<orvex::json::Tree>{J(R"({"id": "a"})"), Value(7)}));
    EXPECT_EQ(g.duration_ms, 1500.0);
    const GenerationInfo& h = f.tracker.generation_history()[1];
    EXPECT_DOUBLE_EQ(h.timestamp, 3.0);
    EXPECT_EQ(h.frontier_size, 0);
    EXPECT_FALSE(h.duration_ms);
    EXPECT_EQ(f.progress().best_reward, 0.0);  // generations leave the best reward alone

    // Generations are set, not counted up.
    f.feed(kGenerationDone, R"({"generation": 2})");
    EXPECT_EQ(f.progress().generations_completed, 2);
}

TEST(OrchestrationTracker, GenerationStartIsNoFinishedGeneration) {
    Fixture f;
    // The start event carries a generation number as well. If it were read like a finished one,
    // the count would run one ahead and the history would gain an empty entry.
    f.feed(kGenerationStart, R"({"generation": 1})");
    EXPECT_EQ(f.progress().generations_completed, 0);
    EXPECT_TRUE(f.tracker.generation_history().empty());
    f.feed(kGenerationDone, R"({"generation": 1, "best_reward": 0.5})");
    // Generation 2 has begun but only generation 1 is finished, so the count stays at 1 and the
    // stored record keeps its 0.5.
    f.feed(kGenerationStart, R"({"generation": 2})");
    EXPECT_EQ(f.progress().generations_completed, 1);
    ASSERT_EQ(f.tracker.generation_history().size(), 1u);
    EXPECT_EQ(f.tracker.generation_history()[0].best_reward, 0.5);
    EXPECT_EQ(f.summary()["generations_completed"], 1);
}

TEST(OrchestrationTracker, FrontierHistory) {
    Fixture f;
    f.clock.advance(1s);
    // The generation 4294967297 is 2^32 + 1 and is stored as 1. No size is given, so the record
    // uses the length of the list, 4; the best reward given as text is still read.
    f.feed(kFrontier, R"({"frontier": ["a", "b", "c", "d"], "added": ["a"], "generation": 4294967297,
                          "baseline_reward": 0.25, "frontier_rewards": {"a": 0.5}, "best_reward": "0.7"})");
    f.clock.advance(1s);
    // A stated size of 9 goes into the history record as it is, while the summary counts the ids
    // in the current list and says 2. The generation and the baseline are not converted from text
    // here, so both stay unset.
    f.feed("x.frontier_updated", R"({"frontier": ["a", "b"], "removed": ["c", "d"], "generation": "4",
                                     "frontier_size": 9, "baseline_reward": "0.3"})");
    EXPECT_EQ(f.summary()["frontier_size"], 2);
    EXPECT_EQ(f.tracker.frontier(), (std::vector<std::string>{"a", "b"}));
    ASSERT_EQ(f.tracker.frontier_history().size(), 2u);
    const FrontierUpdate& u = f.tracker.frontier_history()[0];
    EXPECT_EQ(u.generation, 1);
    EXPECT_EQ(u.baseline_reward, 0.25);
    EXPECT_EQ(u.frontier_size, 4);
    EXPECT_EQ(u.optimistic_reward, 0.7);
    EXPECT_EQ(u.frontier_rewards, (FloatMap{{"a", 0.5}}));
    EXPECT_EQ(u.added, (std::vector<std::string>{"a"}));
    // The clock was moved before the first event, which itself marks time zero, so this record is
    // at 0 and the next one at 1 second.
    EXPECT_DOUBLE_EQ(u.timestamp, 0.0);
    const FrontierUpdate& v = f.tracker.frontier_history()[1];
    EXPECT_FALSE(v.generation);
    EXPECT_FALSE(v.baseline_reward);
    EXPECT_EQ(v.frontier_size, 9);
    EXPECT_TRUE(v.frontier_rewards.empty());
    EXPECT_DOUBLE_EQ(v.timestamp, 1.0);
    // The first event's best reward, given as the text "0.7", also reached the progress; the
    // second event named none and left it there.
    EXPECT_EQ(f.progress().best_reward, 0.7);
}

TEST(OrchestrationTracker, LiftInTheSummary) {
    struct Case {
        const char* baseline;
        const char* best;
        Value lift;
    };
    // The lift is (best - baseline) / baseline, for example (0.6 - 0.5) / 0.5. A baseline that is
    // not above zero, NaN included, gives 0.0 instead of a division. An infinite best makes the
    // lift infinite, which JSON cannot hold, so it is written as null.
    const Case cases[] = {
        {"0.5", "0.6", Value((0.6 - 0.5) / 0.5)},
        {"0.0", "0.6", Value(0.0)},
        {"-1.0", "0.6", Value(0.0)},
        {"\"NaN\"", "0.6", Value(0.0)},
        {"0.5", "\"inf\"", Value(nullptr)},
    };
    // Each row uses a complete event because that one sets both rewards outright, with no rule
    // about raising or keeping earlier values in the way.
    for (const auto& c : cases) {
        Fixture f;
        f.feed(kComplete, std::string(R"({"baseline_reward": )") + c.baseline + R"(, "best_reward": )" + c.best + "}");
        EXPECT_EQ(f.summary()["lift"], c.lift) << c.baseline << " " << c.best;
    }
    // Both rewards are not finite here, and each is written as null. The infinite baseline does
    // count as above zero, so the lift is computed, comes out as NaN and is null as well.
    Fixture nan_best;
    nan_best.feed(kComplete, R"({"best_reward": "nan", "baseline_reward": "inf"})");
    EXPECT_TRUE(nan_best.summary()["best_reward"].is_null());
    EXPECT_TRUE(nan_best.summary()["baseline_reward"].is_null());
    EXPECT_TRUE(nan_best.summary()["lift"].is_null());
}

// ---------------------------------------------------------------- candidates

TEST(OrchestrationTrackerCandidates, FieldsOfANewCandidate) {
    Fixture f;
    f.clock.advance(1s);
    f.feed("x", "{}");  // starts the clock
    f.clock.advance(4s);
    // The raw event is built by hand because timestamp_ms stands beside the data, not inside it,
    // and the fixture's feed function has no place for that.
    Value raw = J(R"({"type": "learning.policy.gepa.candidate.evaluated", "timestamp_ms": 1700000000000, "data": {
        "version_id": "v1", "parent_id": "p0", "accuracy": 0.1, "accepted": true, "is_pareto": "true",
        "generation": 2, "operator": "crossover",
        "token_usage": {"prompt_tokens": 10, "completion_tokens": 5, "total_tokens": 15},
        "cost_usd": 0.01, "stages": {"b": {"instruction": "Do B"}, "a": {"instruction": "Do A"},
                                     "c": {"instruction": ""}, "d": {"rules": {}}},
        "mutation_params": {"k": 1}, "transformation": {"text_replacements": []}, "transformation_extra": 1,
        "seed_rewards": [{"seed": 1}, 3], "seeds_evaluated": [1, 2.0, "3", -4],
        "seed_info": [{"seed": 1, "query": "q"}, {"query": "no seed"}],
        "rollout_sample": [{"seed": 5, "correct": true}, [6], {"seed": "x"}],
        "evaluation_duration_ms": 1500, "minibatch_rewards": [0.1, "0.2", "x", null],
        "skip_reason": "none", "program_candidate": {"cost_usd": 0.02, "accuracy": 0.7}}})");
    f.tracker.update(EventParser::parse(raw));
    const CandidateInfo* c = f.tracker.find_candidate("v1");
    ASSERT_NE(c, nullptr);
    // The nested program_candidate's accuracy of 0.7 wins over the outer 0.1 and is taken as the
    // reward.
    EXPECT_EQ(c->reward, 0.7);
    // No objectives are given, so a map with just the reward is made. The train reward falls back
    // to the same value, but the validation reward does not.
    EXPECT_EQ(c->objectives, (FloatMap{{"reward", 0.7}}));
    EXPECT_EQ(c->train_reward, 0.7);
    EXPECT_FALSE(c->val_reward);
    EXPECT_EQ(c->generation, 2);
    EXPECT_EQ(c->parent_id, "p0");
    EXPECT_TRUE(c->accepted);
    // This flag arrives as the text "true" and still counts, whereas the is_baseline flag in a
    // later test accepts only a real boolean.
    EXPECT_TRUE(c->is_pareto);
    // With no mutation_type in the data, the operator is used instead.
    EXPECT_EQ(c->mutation_type, "crossover");
    ASSERT_TRUE(c->token_usage);
    EXPECT_EQ(c->token_usage->total_tokens, 15);
    EXPECT_EQ(c->cost_usd, 0.02);  // the program_candidate's entry wins
    EXPECT_DOUBLE_EQ(c->timestamp, 4.0);
    EXPECT_EQ(c->timestamp_ms, 1700000000000);
    EXPECT_EQ(c->stages.size(), 3u);
    // The summary goes through the stages by name, not by their order in the event, and writes
    // each name in uppercase. Stages with an empty or missing instruction add no line.
    EXPECT_EQ(c->prompt_summary, "[A]: Do A\n[B]: Do B");
    EXPECT_EQ(c->mutation_params, (JsonMap{{"k", 1}}));
    // The similarly named transformation_extra must not leak in here; it is found in the raw data
    // below.
    EXPECT_EQ(c->transformation, (JsonMap{{"text_replacements", Value::array()}}));
    EXPECT_EQ(c->seed_rewards, (std::vector<orvex::json::Tree>{J(R"({"seed": 1})"), Value(3)}));
    EXPECT_EQ(c->seeds_evaluated, (std::vector<std::int64_t>{1, -4}));
    // The second entry has no seed and is dropped, since there is nothing to tie its query to.
    ASSERT_EQ(c->seed_info.size(), 1u);
    EXPECT_EQ(c->seed_info[0].query, "q");
    ASSERT_EQ(c->rollout_sample.size(), 2u);
    // A sample may also be a list whose first element is the seed, so [6] is read as seed 6. The
    // entry with the seed "x" is dropped, which leaves two of three.
    EXPECT_EQ(c->rollout_sample[1].seed, 6);
    EXPECT_EQ(c->evaluation_duration_ms, 1500);
    // In this list text is converted, so "0.2" stays, while "x" and null are left out without
    // spoiling the rest.
    EXPECT_EQ(c->minibatch_rewards, (std::vector<double>{0.1, 0.2}));
    EXPECT_EQ(c->skip_reason, "none");
    // The raw data is the merged form: the outer fields with the nested ones written over them,
    // and the nested object itself still present.
    EXPECT_EQ(c->raw_data.at("cost_usd"), 0.02);
    EXPECT_EQ(c->raw_data.at("accuracy"), 0.7);
    EXPECT_EQ(c->raw_data.at("transformation_extra"), 1);
    EXPECT_TRUE(c->raw_data.contains("program_candidate"));
    EXPECT_EQ(f.progress().candidates_evaluated, 1);
    EXPECT_EQ(f.progress().best_reward, 0.7);
    // The written record has 26 keys, so a field added to or lost from its written form shows up
    // here.
    EXPECT_EQ(record::to_value(*c).size(), 26u);
}

TEST(OrchestrationTrackerCandidates, SourcesAndFallbacks) {
    // One candidate event's data with the checks for its effect. Each row runs in its own fixture,
    // so no earlier candidate or baseline can influence it.
    struct Case {
        const char* data;
        std::function<void(const CandidateInfo&)> check;
    };
    // Together the rows fix the order in which sources are tried. For validation, val_reward comes
    // before val_accuracy, and full_reward is used when the accuracy is text. A nested value wins
    // over the same key outside.
    const Case cases[] = {
        {R"({"val_accuracy": 0.2, "program_candidate": {"val_accuracy": 0.7}})",
         [](const CandidateInfo& c) { EXPECT_EQ(c.val_reward, 0.7); }},
        {R"({"val_accuracy": "0.7", "full_reward": 0.6})", [](const CandidateInfo& c) { EXPECT_EQ(c.val_reward, 0.6); }},
        {R"({"val_reward": 0.9, "val_accuracy": 0.7})", [](const CandidateInfo& c) { EXPECT_EQ(c.val_reward, 0.9); }},
        {R"({"reward": 0.4})",
         [](const CandidateInfo& c) {
             // A plain reward fills in the train reward but says nothing about validation, so that
             // one stays unset.
             EXPECT_FALSE(c.val_reward);
             EXPECT_EQ(c.train_reward, 0.4);
         }},
        {R"({"reward": 0.4, "train_accuracy": 0.3, "minibatch_reward": 0.2})",
         [](const CandidateInfo& c) {
             // The explicit train accuracy wins over the minibatch reward, which in turn wins over
             // the plain reward, as the next row shows. The single minibatch reward also becomes a
             // list of one.
             EXPECT_EQ(c.train_reward, 0.3);
             EXPECT_EQ(c.minibatch_rewards, (std::vector<double>{0.2}));
         }},
        {R"({"reward": 0.4, "minibatch_reward": 0.3})", [](const CandidateInfo& c) { EXPECT_EQ(c.train_reward, 0.3); }},
        {R"({"minibatch_rewards": 5, "minibatch_reward": "0.3"})",
         [](const CandidateInfo& c) {
             // The list key is no list and the single value is text, so neither gives a minibatch
             // reward, and with no plain reward there is no train reward either.
             EXPECT_TRUE(c.minibatch_rewards.empty());
             EXPECT_FALSE(c.train_reward);
         }},
        {R"({"prompt_summary": 3, "prompt_text": "short", "stages": {"a": {"instruction": "x"}}})",
         [](const CandidateInfo& c) { EXPECT_EQ(c.prompt_summary, "short"); }},
        {R"({"prompt_summary": "given", "prompt_text": "short"})",
         [](const CandidateInfo& c) { EXPECT_EQ(c.prompt_summary, "given"); }},
        {R"({"stages": {"a": {"instruction": ""}}})", [](const CandidateInfo& c) { EXPECT_FALSE(c.prompt_summary); }},
        {R"({"stages": {"\u00df": {"instruction": "x"}}})",
         [](const CandidateInfo& c) { EXPECT_EQ(c.prompt_summary, "[SS]: x"); }},
        {R"({"evaluation_duration_ms": 1500.0, "cost_usd": "0.1"})",
         [](const CandidateInfo& c) {
             // The duration needs a whole-number JSON value, so 1500.0 is refused although nothing
             // would be lost, and a cost given as text is not converted.
             EXPECT_FALSE(c.evaluation_duration_ms);
             EXPECT_FALSE(c.cost_usd);
         }},
        {R"({"token_usage": {"prompt_tokens": 10}, "mutation_params": [1], "transformation": "t", "skip_reason": 3})",
         [](const CandidateInfo& c) {
             // Token usage with some of its counts missing is dropped as a whole instead of being
             // filled up with zeros.
             EXPECT_FALSE(c.token_usage);
             EXPECT_FALSE(c.mutation_params);
             EXPECT_FALSE(c.transformation);
             EXPECT_FALSE(c.skip_reason);
         }},
        {"{}",
         [](const CandidateInfo& c) {
             // Even an event without data adds a candidate, with an empty id and no reward.
             EXPECT_EQ(c.candidate_id, "");
             EXPECT_FALSE(c.reward);
             EXPECT_TRUE(c.raw_data.empty());
         }},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.feed(kCandidate, c.data);
        // Stops here on a wrong count, because the check below reads the first element. A row
        // without a parent id may also be recorded as the baseline, but it still appears in this
        // list.
        ASSERT_EQ(f.tracker.candidates().size(), 1u) << c.data;
        c.check(f.tracker.candidates()[0]);
    }
}

TEST(OrchestrationTrackerCandidates, LaterScoreOfAKnownCandidateUpdatesIt) {
    Fixture f;
    f.feed(kMiproScore, R"({"candidate_id": "c1", "parent_id": "p", "minibatch_reward": 0.5, "reward": 0.5,
                            "mutation_type": "instruction", "seeds_evaluated": [1, 2], "accepted": true})");
    f.clock.advance(3s);
    // The same id again, three seconds later, with new scores and without the mutation type,
    // parent and accepted flag, to show what is replaced and what is kept.
    f.feed(kMiproScore, R"({"candidate_id": "c1", "reward": 0.75, "val_accuracy": 0.7, "seeds_evaluated": [1, 2, 3, 4],
                            "minibatch_reward": 0.6})");
    ASSERT_EQ(f.tracker.candidates().size(), 1u);
    // The count follows distinct candidates, not score events.
    EXPECT_EQ(f.progress().candidates_evaluated, 1);
    const CandidateInfo& c = f.tracker.candidates()[0];
    EXPECT_EQ(c.reward, 0.75);
    EXPECT_EQ(c.objectives, (FloatMap{{"reward", 0.75}}));
    EXPECT_EQ(c.val_reward, 0.7);
    // The minibatch reward of 0.6 is preferred to the plain 0.75, as for a new candidate.
    EXPECT_EQ(c.train_reward, 0.6);
    // Minibatch rewards pile up over the events, 0.5 and then 0.6, while the seed list below is
    // replaced by the newer one.
    EXPECT_EQ(c.minibatch_rewards, (std::vector<double>{0.5, 0.6}));
    EXPECT_EQ(c.seeds_evaluated, (std::vector<std::int64_t>{1, 2, 3, 4}));
    EXPECT_EQ(c.mutation_type, "instruction");  // kept: the later event has none
    EXPECT_EQ(c.parent_id, "p");
    EXPECT_TRUE(c.accepted);  // kept: the later event does not say
    EXPECT_DOUBLE_EQ(c.timestamp, 3.0);
    EXPECT_EQ(c.raw_data.at("reward"), 0.75);
    // The raw data is merged key by key, so a key that only the first event had is still there.
    EXPECT_EQ(c.raw_data.at("accepted"), true);
    EXPECT_EQ(f.progress().best_reward, 0.75);

    // A lower score replaces the candidate's reward but not the best reward seen.
    f.feed(kMiproScore, R"({"candidate_id": "c1", "reward": 0.1, "accepted": false})");
    EXPECT_EQ(f.tracker.candidates()[0].reward, 0.1);
    EXPECT_FALSE(f.tracker.candidates()[0].accepted);
    EXPECT_EQ(f.progress().best_reward, 0.75);
    // This last event named no train or minibatch score, so the known 0.6 stays and is not
    // overwritten by the plain reward of 0.1.
    EXPECT_EQ(f.tracker.candidates()[0].train_reward, 0.6);
}

TEST(OrchestrationTrackerCandidates, BaselineCandidate) {
    Fixture f;
    // No parent id and no baseline so far: that combination makes the first candidate the
    // baseline. The second has no parent either but comes too late. Both are still listed as
    // candidates.
    f.feed(kCandidate, R"({"candidate_id": "base", "reward": 0.3})");
    f.feed(kCandidate, R"({"candidate_id": "other", "reward": 0.35})");
    ASSERT_TRUE(f.tracker.baseline());
    EXPECT_EQ(f.tracker.baseline()->reward, 0.3);
    EXPECT_EQ(f.progress().baseline_reward, 0.3);
    EXPECT_EQ(f.tracker.candidates().size(), 2u);
    EXPECT_EQ(f.progress().best_reward, 0.35);
    EXPECT_EQ(f.progress().phase, "init");  // the candidate handling leaves the phase alone

    struct FlagCase {
        const char* data;
        bool baseline;
    };
    // A real true wins even over a parent id. Text is no flag, so the missing or present parent id
    // decides: "true" with a parent is no baseline, "false" without one is. A flag inside
    // program_candidate is not consulted.
    const FlagCase flags[] = {
        {R"({"candidate_id": "c", "is_baseline": true, "parent_id": "p0"})", true},
        {R"({"candidate_id": "c", "is_baseline": "true", "parent_id": "p0"})", false},
        {R"({"candidate_id": "c", "is_baseline": false})", false},  // an explicit false is respected
        {R"({"candidate_id": "c", "is_baseline": "false"})", true},
        {R"({"candidate_id": "c", "parent_id": "p0", "program_candidate": {"is_baseline": true}})", false},
    };
    for (const auto& c : flags) {
        // A fresh fixture for each row is essential, since a baseline left by one row would keep a
        // later row from setting its own.
        Fixture g;
        g.feed(kCandidate, c.data);
        EXPECT_EQ(g.tracker.baseline().has_value(), c.baseline) << c.data;
        EXPECT_EQ(g.tracker.candidates().size(), 1u) << c.data;
    }

    // A baseline already known from a baseline event: the candidate is a plain one.
    Fixture h;
    h.feed(kBaseline, R"({"reward": 0.2})");
    h.feed(kCandidate, R"({"candidate_id": "c", "reward": 0.9})");
    EXPECT_EQ(h.tracker.baseline()->reward, 0.2);
    EXPECT_EQ(h.progress().baseline_reward, 0.2);
}

TEST(OrchestrationTrackerCandidates, BaselineIsRecordedBeforeTheKnownIdTest) {
    Fixture f;
    // The parent id keeps the first event from becoming the baseline.
    f.feed(kCandidate, R"({"candidate_id": "c1", "parent_id": "p", "reward": 0.2})");
    EXPECT_FALSE(f.tracker.baseline());
    // The same id now comes without a parent. It must be recorded as the baseline and also update
    // the known candidate; if the known-id test ran first and returned, the baseline would be
    // lost.
    f.feed(kCandidate, R"({"candidate_id": "c1", "reward": 0.4})");
    ASSERT_TRUE(f.tracker.baseline());
    EXPECT_EQ(f.tracker.baseline()->reward, 0.4);
    EXPECT_EQ(f.tracker.candidates().size(), 1u);
    EXPECT_EQ(f.progress().candidates_evaluated, 1);
}

TEST(OrchestrationTrackerCandidates, BaselineRecordFromCandidateData) {
    // Candidate data without a parent id, and what the baseline record made from it should hold.
    // An expected reward without a value means that none could be read.
    struct Case {
        const char* data;
        std::optional<double> reward;
        std::optional<FloatMap> objectives;
        std::vector<double> instance_rewards;
    };
    // Text is converted inside objectives but not for the top-level reward. An unreadable
    // objective falls back to that reward, and an empty objectives map stays empty. One bad entry
    // rejects the whole instance_rewards list in favour of the instance objectives, but an empty
    // list is accepted as the answer. One instance without a reward leaves the derived list empty,
    // not shorter, so positions cannot slip.
    const Case cases[] = {
        {R"({"objectives": {"reward": "0.5", "f1": 0.7}})", 0.5, FloatMap{{"f1", 0.7}, {"reward", 0.5}}, {}},
        {R"({"objectives": {"reward": "n/a"}, "reward": 0.4})", 0.4, FloatMap{{"reward", 0.4}}, {}},
        {R"({"score": {"objectives": {"reward": 0.3}}})", 0.3, FloatMap{{"reward", 0.3}}, {}},
        {R"({"reward": "0.4"})", std::nullopt, std::nullopt, {}},
        {R"({"objectives": {}, "accuracy": 0.6})", 0.6, FloatMap{}, {}},
        {R"({"instance_rewards": [0.1, "bad"], "instance_objectives": [{"reward": 0.3}, {"objectives": {"reward": "0.5"}}]})",
         std::nullopt, std::nullopt, {0.3, 0.5}},
        {R"({"instance_rewards": [], "instance_objectives": [{"reward": 0.3}]})", std::nullopt, std::nullopt, {}},
        {R"({"instance_rewards": [0.1, "0.2"]})", std::nullopt, std::nullopt, {0.1, 0.2}},
        {R"({"instance_objectives": [{"reward": 0.3}, {"objectives": {}}]})", std::nullopt, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.feed(kCandidate, c.data);
        ASSERT_TRUE(f.tracker.baseline()) << c.data;
        const BaselineInfo& b = *f.tracker.baseline();
        EXPECT_EQ(b.reward, c.reward) << c.data;
        EXPECT_EQ(b.objectives, c.objectives) << c.data;
        EXPECT_EQ(b.instance_rewards, c.instance_rewards) << c.data;
        EXPECT_FALSE(b.val_reward);
        // The progress must agree with the record, also when the record has no reward.
        EXPECT_EQ(f.progress().baseline_reward, c.reward) << c.data;
    }
    Fixture g;
    // The second instance has no objectives and must stay as an empty map, so that the list still
    // lines up with the instances.
    g.feed(kCandidate, R"({"instance_objectives": [{"a": 1, "b": "2"}, {}], "prompt": null, "seeds_evaluated": [3]})");
    ASSERT_TRUE(g.tracker.baseline()->instance_objectives);
    EXPECT_EQ(*g.tracker.baseline()->instance_objectives, (std::vector<FloatMap>{{{"a", 1.0}, {"b", 2.0}}, {}}));
    EXPECT_TRUE(g.tracker.baseline()->prompt->is_null());
    EXPECT_EQ(g.tracker.baseline()->seeds_evaluated, (std::vector<std::int64_t>{3}));
    Fixture h;
    // The only value here cannot be read as a number, so the whole field stays unset instead of
    // holding an empty map.
    h.feed(kCandidate, R"({"instance_objectives": [{"a": "x"}]})");
    EXPECT_FALSE(h.tracker.baseline()->instance_objectives);
}

TEST(OrchestrationTrackerCandidates, NestedProgramCandidateOverTheTopLevel) {
    Fixture f;
    // The nested object's own "program_candidate" replaces the outer one in the merged
    // data; the outer object is still the source of the reward.
    f.feed(kCandidate, R"({"candidate_id": "c1", "parent_id": "p", "reward": 0.8, "cost_usd": 1,
                          "program_candidate": {"reward": 0.3, "cost_usd": 2, "program_candidate": {"x": 1},
                                                "skip_reason": "dup"}})");
    const CandidateInfo* c = f.tracker.find_candidate("c1");
    ASSERT_NE(c, nullptr);
    // The nested reward wins although it is the lower one: the source decides, not the size.
    EXPECT_EQ(c->reward, 0.3);
    EXPECT_EQ(c->cost_usd, 2.0);
    EXPECT_EQ(c->skip_reason, "dup");
    EXPECT_EQ(c->raw_data.at("program_candidate"), J(R"({"x": 1})"));
    EXPECT_EQ(c->raw_data.at("reward"), 0.3);
    // The six keys are the union of both levels: two ids, the reward, the cost, the nested object
    // and the skip reason.
    EXPECT_EQ(c->raw_data.size(), 6u);
}

TEST(OrchestrationTrackerCandidates, BestRewardIgnoresAcceptance) {
    Fixture f;
    // The best reward follows the score alone, so a rejected candidate raises it as well.
    f.feed(kCandidate, R"({"candidate_id": "a", "parent_id": "p", "reward": 0.9, "accepted": false})");
    EXPECT_EQ(f.progress().best_reward, 0.9);
    // A candidate without a reward is counted but cannot touch the best reward.
    f.feed(kCandidate, R"({"candidate_id": "b", "parent_id": "p"})");
    EXPECT_EQ(f.progress().best_reward, 0.9);
    EXPECT_EQ(f.progress().candidates_evaluated, 2);
}

// ---------------------------------------------------------------- a whole job

TEST(OrchestrationTrackerStream, AGepaJobFromStartToEnd) {
    Fixture f;
    std::int64_t seq = 0;
    // Time moves before the event is fed, and the number is raised first, so numbering starts at
    // 1. The delay of 0 for the first event is for clarity only, since that event sets the zero
    // point anyway.
    auto feed = [&](const char* type, const std::string& data, double after_seconds = 1.0) {
        f.clock.advance(std::chrono::duration<double>(after_seconds));
        f.feed(type, data, ++seq);
    };
    feed("learning.policy.gepa.job.started", R"({"rollouts_total": 40})", 0.0);
    feed(kBaseline, R"({"accuracy": 0.5, "instance_objectives": [{"reward": 0.5}, {"reward": 0.5}]})");
    feed(kGenerationStart, R"({"generation": 1})");
    feed(kCandidate, R"({"candidate_id": "g1-a", "parent_id": "base", "reward": 0.55, "generation": 1})");
    feed(kCandidate, R"({"candidate_id": "g1-b", "parent_id": "base", "reward": 0.6, "generation": 1})");
    feed(kFrontier, R"({"frontier": ["g1-a", "g1-b"], "added": ["g1-a", "g1-b"], "best_reward": 0.6})");
    feed(kProgress, R"({"rollouts_completed": 20})");
    feed(kGenerationDone, R"({"generation": 1, "best_accuracy": 0.6, "candidates_proposed": 2, "candidates_accepted": 2})");
    feed(kGenerationStart, R"({"generation": 2})");
    feed(kCandidate, R"({"candidate_id": "g2-a", "parent_id": "g1-b", "reward": 0.7, "generation": 2})");
    feed(kFrontier, R"({"frontier": ["g2-a"], "added": ["g2-a"], "removed": ["g1-a", "g1-b"], "best_reward": 0.7})");
    feed("learning.policy.gepa.rollout.concurrency", R"({"active": 4})");
    feed(kProgress, R"({"rollouts_completed": 40})");
    feed(kGenerationDone, R"({"generation": 2, "best_reward": 0.7})");
    feed(kValidation, R"({"candidate_id": "g2-a", "val_accuracy": 0.68})");
    feed(kTermination, R"({"reason": "rollout_limit"})");
    feed(kComplete, R"({"best_reward": 0.7})");

    // Sixteen events follow the first at one second each, which gives 16.0. The lift is (0.7 -
    // 0.5) / 0.5, written with the rounding of doubles, and the frontier size is that of the last
    // update, which left one id.
    EXPECT_EQ(f.summary(), J(R"({"baseline_reward": 0.5, "best_reward": 0.7, "candidates_evaluated": 3,
        "elapsed_seconds": 16.0, "frontier_size": 1, "generations_completed": 2, "lift": 0.3999999999999999,
        "phase": "complete", "rollouts_completed": 40, "rollouts_total": 40})"));
    // The complete event named no reason, so the one from the termination event is still there.
    EXPECT_EQ(f.progress().finish_reason, "rollout_limit");
    EXPECT_EQ(f.tracker.last_seq(), 17);
    EXPECT_EQ(f.tracker.generation_history().size(), 2u);
    EXPECT_EQ(f.tracker.frontier_history().size(), 2u);
    EXPECT_EQ(f.tracker.find_candidate("g2-a")->val_reward, 0.68);
    EXPECT_EQ(f.tracker.baseline()->instance_rewards, (std::vector<double>{0.5, 0.5}));
    // All 40 rollouts are done, so nothing is left to estimate and the result is 0, not a missing
    // value.
    EXPECT_DOUBLE_EQ(*f.progress().eta_seconds, 0.0);
}

TEST(OrchestrationTrackerStream, LentAndMovedEventsFoldAlike) {
    // The rows touch the different kinds of record the tracker keeps, because each takes its data
    // out of an event in its own place: baseline, new and known candidates, frontier, generation,
    // validation and the end of the job.
    const char* stream[][2] = {
        {kProgress, R"({"rollouts_total": 40, "rollouts_completed": 2})"},
        {kCandidate, R"({"candidate_id": "base", "accuracy": 0.4, "seeds_evaluated": [1, 2], "prompt": "p",
                        "stages": {"s": {"instruction": "Do it"}}, "rollout_sample": [{"seed": 1}]})"},
        {kCandidate, R"({"version_id": "c1", "parent_id": "base", "is_baseline": false,
                        "program_candidate": {"reward": 0.5, "token_usage": {"prompt_tokens": 1, "completion_tokens": 2,
                                                                             "total_tokens": 3}},
                        "seed_info": [{"seed": 1, "score": 0.5}], "minibatch_rewards": [0.5]})"},
        {kMiproScore, R"({"candidate_id": "c1", "reward": 0.7, "val_accuracy": 0.6, "accepted": true})"},
        {kFrontier, R"({"frontier": ["c1"], "added": ["c1"], "best_reward": 0.7})"},
        {kGenerationDone, R"({"generation": 1, "best_reward": 0.7, "children": [{"id": "c1"}]})"},
        {kValidation, R"({"candidate_id": "c1", "val_accuracy": 0.65})"},
        {"job.completed", R"({"finish_reason": "done"})"},
    };
    Fixture lent;
    Fixture moved;
    for (const auto& [type, data] : stream) {
        Value raw = Value::object();
        raw["type"] = type;
        raw["data"] = J(data);
        const ParsedEvent event = EventParser::parse(raw);
        // The text of the event before the call is the reference: an event that is only lent must
        // come back unchanged.
        const std::string before = record::to_json_text(event);
        lent.tracker.update(event);
        EXPECT_EQ(record::to_json_text(event), before) << type;
        // A separate copy is given away, so that the shared event stays whole for the comparison
        // and for the other tracker.
        ParsedEvent own = event;
        moved.tracker.update(std::move(own));
        EXPECT_TRUE(own.data.is_object());  // what is left of a moved event is still an event
        // Both clocks move in step, otherwise the timestamps in the records would differ and hide
        // a real difference.
        lent.clock.advance(1s);
        moved.clock.advance(1s);
    }
    EXPECT_EQ(moved.summary(), lent.summary());
    EXPECT_EQ(record::to_value(moved.progress()), record::to_value(lent.progress()));
    ASSERT_TRUE(moved.tracker.baseline());
    EXPECT_EQ(record::to_value(*moved.tracker.baseline()), record::to_value(*lent.tracker.baseline()));
    // The list holds the baseline candidate and c1, whose second score updated it instead of
    // adding a third entry.
    ASSERT_EQ(moved.tracker.candidates().size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(record::to_value(moved.tracker.candidates()[i]), record::to_value(lent.tracker.candidates()[i]));
    }
    // These fixed values guard against both trackers being wrong in the same way: the second score
    // raised the reward from 0.5 to 0.7, and the validation event replaced 0.6 with 0.65.
    EXPECT_EQ(lent.tracker.find_candidate("c1")->reward, 0.7);
    EXPECT_EQ(lent.tracker.find_candidate("c1")->val_reward, 0.65);
    EXPECT_FALSE(lent.tracker.candidates()[1].raw_data.empty());
    EXPECT_EQ(record::to_value(moved.tracker.generation_history()[0]), record::to_value(lent.tracker.generation_history()[0]));
    EXPECT_EQ(record::to_value(moved.tracker.frontier_history()[0]), record::to_value(lent.tracker.frontier_history()[0]));

    // The candidate handling on its own, both ways.
    ProgressTracker direct;
    // The type is unknown on purpose: the candidate handler is called directly here and does not
    // ask for a candidate type.
    ParsedEvent e = EventParser::parse(J(R"({"type": "x", "data": {"candidate_id": "d", "parent_id": "p", "reward": 0.2}})"));
    direct.handle_candidate(e);
    EXPECT_EQ(e.data, J(R"({"candidate_id": "d", "parent_id": "p", "reward": 0.2})"));
    // The same event again, now given away. Its id is known by then, so it updates the record and
    // the list stays at one entry.
    direct.handle_candidate(std::move(e));
    EXPECT_TRUE(e.data.is_object());
    ASSERT_EQ(direct.candidates().size(), 1u);
    EXPECT_EQ(direct.candidates()[0].raw_data.at("reward"), 0.2);

    // Records stay where they are while the list grows.
    const CandidateInfo* first = direct.find_candidate("d");
    for (int i = 0; i < 5000; ++i) {
        direct.update(EventParser::parse(Value{{"type", kCandidate}, {"data", {{"candidate_id", "n" + std::to_string(i)}}}}));
    }
    EXPECT_EQ(direct.find_candidate("d"), first);
    EXPECT_EQ(first->raw_data.at("reward"), 0.2);
    // The 5000 new ids and the first candidate d make 5001.
    EXPECT_EQ(direct.progress().candidates_evaluated, 5001);
}

}  // namespace
