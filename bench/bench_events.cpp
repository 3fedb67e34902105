// Folding a long job's event stream into the progress tracker: parse each raw event and
// update the tracker, as the stream loop does, over a stream of 100,000 mixed events
// (candidates with stages, seed results and rollout samples, later scores of known
// candidates, frontier updates, generations, progress, usage and throughput).
//
//     bench_events [EVENTS=100000] [ROUNDS=5]
//
// Prints the events per second over the first 1,000, 10,000 and 100,000 events, and over
// the 1,000 events up to 10,000 and up to 100,000 (the cost of one more event once the
// tracker holds that many), each with its ratio against the first 1,000: a cost per
// event that stays flat as the tracker grows gives ratios near 1. A control row gives
// the first 1,000 events of a new tracker folded while the full one is still held: the
// part of the later cost that comes from the grown process's memory (cold caches, a
// larger heap), not from the size of the tracker. Each round folds the
// same stream into a new tracker; every figure is the median over the rounds. Beside
// it, in alternating rounds, the same stream with the events lent to the parser and the
// tracker instead of moved, and the ratio of the two rates. The raw events are made in
// chunks outside the timed part, so only parsing and folding are measured.
#include "core/base/json.hpp"
#include "core/orchestration/events.hpp"
#include "core/orchestration/progress.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

using orvex::json::Value;
using namespace orvex::orchestration;
using Clock = std::chrono::steady_clock;

// Makes the events of a GEPA-like run, generation after generation.
class StreamMaker {
public:
    explicit StreamMaker(std::uint64_t seed) : rng_(seed) {}

    // The next `n` raw events of the stream.
    std::vector<Value> next(std::size_t n) {
        std::vector<Value> out;
        out.reserve(n);
        while (out.size() < n) {
            if (pending_.empty()) plan_generation();
            out.push_back(std::move(pending_.back()));
            pending_.pop_back();
        }
        return out;
    }

private:
    double uniform() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng_); }

    Value raw(const char* type, Value data) {
        Value e = Value::object();
        e["type"] = type;
        e["seq"] = ++seq_;
        e["ts"] = "2024-05-01T12:00:00.250Z";
        e["data"] = std::move(data);
        return e;
    }

    Value candidate(const std::string& id, const std::string& parent) {
        Value d = Value::object();
        d["candidate_id"] = id;
        d["parent_id"] = parent;
        d["generation"] = generation_;
        d["reward"] = uniform();
        d["accepted"] = uniform() < 0.5;
        d["is_pareto"] = uniform() < 0.2;
        d["mutation_type"] = "llm_guided";
        d["minibatch_reward"] = uniform();
        d["token_usage"] = {{"prompt_tokens", 1200}, {"completion_tokens", 300}, {"total_tokens", 1500}};
        d["cost_usd"] = 0.0042;
        d["evaluation_duration_ms"] = 5300;
        Value stages = Value::object();
        for (const char* stage : {"system", "user"}) {
            stages[stage] = {{"instruction", std::string("Answer the question step by step, citing the passage; stage ") +
                                                 stage + " of candidate " + id},
                             {"rules", {{"max_words", 120}}},
                             {"temperature", 0.7}};
        }
        d["stages"] = std::move(stages);
        Value samples = Value::array();
        Value seeds = Value::array();
        for (int s = 0; s < 3; ++s) {
            samples.push_back({{"seed", s}, {"query", "What does the passage say about tides?"},
                               {"expected", "They follow the moon."}, {"predicted", "The moon drives them."},
                               {"correct", s != 1}});
            seeds.push_back({{"seed", s}, {"query", "q"}, {"expected", "e"}, {"predicted", "p"}, {"score", uniform()}});
        }
        d["rollout_sample"] = std::move(samples);
        d["seed_info"] = std::move(seeds);
        d["seeds_evaluated"] = {0, 1, 2};
        d["instance_objectives"] = {{{"reward", 0.5}}, {{"reward", 1.0}}, {{"reward", 0.0}}};
        return d;
    }

    // One generation, pushed in reverse so that `next` pops it in order.
    void plan_generation() {
        ++generation_;
        std::vector<Value> g;
        if (generation_ == 1) {
            g.push_back(raw("learning.policy.gepa.job.started", {{"rollouts_total", 1000000}}));
            g.push_back(raw("learning.policy.gepa.baseline", {{"accuracy", 0.4}, {"seeds_evaluated", {0, 1, 2}}}));
        }
        g.push_back(raw("learning.policy.gepa.generation.started", {{"generation", generation_}}));
        std::vector<std::string> ids;
        for (int c = 0; c < 8; ++c) {
            char id[32];
            std::snprintf(id, sizeof id, "g%d-c%d", generation_, c);
            ids.emplace_back(id);
            const std::string parent = frontier_.empty() ? "baseline" : frontier_[c % frontier_.size()];
            g.push_back(raw("learning.policy.gepa.candidate.evaluated", candidate(ids.back(), parent)));
            if (c % 4 == 0) {
                // The full score of a candidate after its minibatch score.
                g.push_back(raw("learning.policy.mipro.candidate.evaluated",
                                {{"candidate_id", ids.back()}, {"reward", uniform()}, {"val_accuracy", uniform()}}));
            }
            rollouts_ += 12;
            g.push_back(raw("learning.policy.gepa.job.progress", {{"rollouts_completed", rollouts_}, {"best_reward", uniform()}}));
        }
        frontier_.assign(ids.begin(), ids.begin() + 4);
        Value rewards = Value::object();
        for (const auto& id : frontier_) rewards[id] = uniform();
        g.push_back(raw("learning.policy.gepa.frontier.updated",
                        {{"frontier", frontier_}, {"added", frontier_}, {"frontier_rewards", std::move(rewards)},
                         {"best_reward", uniform()}, {"generation", generation_}}));
        g.push_back(raw("learning.policy.gepa.rollout.concurrency", {{"active", 16}}));
        g.push_back(raw("learning.policy.gepa.billing.updated", {{"total_usd", 1.5}, {"usd_tokens", 1.2}}));
        g.push_back(raw("learning.policy.gepa.generation.completed",
                        {{"generation", generation_}, {"best_accuracy", uniform()}, {"candidates_proposed", 8},
                         {"candidates_accepted", 4}, {"frontier_size", 4}, {"children", ids}}));
        for (auto it = g.rbegin(); it != g.rend(); ++it) pending_.push_back(std::move(*it));
    }

    std::mt19937_64 rng_;
    std::vector<Value> pending_;
    std::vector<std::string> frontier_;
    std::int64_t seq_ = 0;
    int generation_ = 0;
    int rollouts_ = 0;
};

struct Run {
    std::vector<double> chunk_seconds;  // folding time of each chunk of events
    std::size_t candidates = 0;
};

constexpr std::size_t kChunk = 1000;

// Moved: each raw event is moved into the parser and the parsed event into the tracker,
// as the stream loop does. Lent: both are passed by reference and copied where kept.
enum class Pass { Moved, Lent };

// Folds `total` events of the stream into the tracker, `kChunk` at a time.
Run fold_into(ProgressTracker& tracker, StreamMaker& maker, std::size_t total, Pass pass) {
    Run run;
    for (std::size_t done = 0; done < total; done += kChunk) {
        std::vector<Value> chunk = maker.next(kChunk);
        const auto start = Clock::now();
        if (pass == Pass::Moved) {
            for (auto& raw : chunk) tracker.update(EventParser::parse(std::move(raw)));
        } else {
            for (const auto& raw : chunk) {
                const ParsedEvent event = EventParser::parse(raw);
                tracker.update(event);
            }
        }
        run.chunk_seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    run.candidates = tracker.candidates().size();
    return run;
}

// A new tracker fed a new stream; `control`, when given, receives the timing of the
// first 1,000 events of yet another new tracker, folded while this one is still full:
// what the memory of a grown process costs by itself, whatever the tracker's size.
Run fold(std::size_t total, Pass pass, Run* control = nullptr) {
    StreamMaker maker(7);
    ProgressTracker tracker;
    Run run = fold_into(tracker, maker, total, pass);
    if (control) {
        StreamMaker other_maker(7);
        ProgressTracker other;
        *control = fold_into(other, other_maker, kChunk, pass);
    }
    return run;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double seconds_of(const Run& run, std::size_t from, std::size_t to) {  // events [from, to)
    double s = 0;
    for (std::size_t c = from / kChunk; c < to / kChunk; ++c) s += run.chunk_seconds[c];
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t total = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
    if (total < 100000) total = 100000;
    total -= total % kChunk;
    std::size_t rounds = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 5;
    if (rounds == 0) rounds = 1;

    fold(20 * kChunk, Pass::Moved);  // warm-up: allocator, caches, the case mapper
    // Rounds of the moved and the lent pass alternate, so that both see the same machine.
    std::vector<Run> moved, lent, beside;
    for (std::size_t r = 0; r < rounds; ++r) {
        beside.emplace_back();
        moved.push_back(fold(total, Pass::Moved, &beside.back()));
        lent.push_back(fold(total, Pass::Lent));
    }
    // Events per second over events [from, to), the median over the rounds.
    const auto rate = [](const std::vector<Run>& runs, std::size_t from, std::size_t to) {
        std::vector<double> rates;
        for (const Run& run : runs) rates.push_back(static_cast<double>(to - from) / seconds_of(run, from, to));
        return median(rates);
    };

    std::printf("folded %zu events (%zu candidate records) into one tracker, median of %zu rounds\n", total,
                moved.front().candidates, rounds);
    const double base = rate(moved, 0, 1000);
    std::printf("%-46s %12s %10s %14s\n", "events", "events/s", "us/event", "vs first 1000");
    const auto row = [&](const char* label, double r) {
        std::printf("%-46s %12.0f %10.3f %14.3f\n", label, r, 1e6 / r, r / base);
    };
    std::vector<std::size_t> marks = {1000, 10000, 100000};
    if (total != 100000) marks.push_back(total);
    char name[96];
    for (const std::size_t n : marks) {
        std::snprintf(name, sizeof name, "first %zu", n);
        row(name, rate(moved, 0, n));
    }
    // The cost of one more event once the tracker holds that many: the 1,000 events up to
    // each mark.
    for (const std::size_t n : marks) {
        if (n == 1000) continue;
        std::snprintf(name, sizeof name, "%zu to %zu", n - 999, n);
        row(name, rate(moved, n - 1000, n));
    }
    std::snprintf(name, sizeof name, "first 1000, new tracker beside one of %zu", total);
    row(name, rate(beside, 0, 1000));
    const double moved_all = rate(moved, 0, total), lent_all = rate(lent, 0, total);
    std::printf("all %zu events lent instead of moved (copied where kept): %.0f events/s; moved / lent: %.3f\n", total,
                lent_all, moved_all / lent_all);
    return 0;
}
