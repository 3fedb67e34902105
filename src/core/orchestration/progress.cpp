/*
 * Folds a stream of parsed events into the running state of one optimisation job: progress
 * figures, the baseline, the candidates and the histories of frontier and generations. `update`
 * first runs `begin_update`, which sets the elapsed time and picks the category, and then hands
 * the event to the handler of that category. The handlers stamp their records with that elapsed
 * time, so the order matters. Candidate events take a longer path, in which nested data is merged,
 * a record is built, and that record is either added or folded into the one already held under the
 * same id. `to_summary` reads the state without changing it.
 */
#include "core/orchestration/progress.hpp"

#include "core/base/text.hpp"

#include <cmath>
#include <utility>

namespace orvex::orchestration {

using json::Value;

namespace {

// Integer rule, cut to the low 32 bits where a 32-bit field takes it.
std::optional<std::int32_t> int32_cut(const Value* v) {
    // Going through unsigned types keeps the low 32 bits instead of refusing a large value:
    // 4,294,967,297 becomes 1, and 2,147,483,648 becomes -2,147,483,648.
    const auto wide = json::int64_of(v);
    if (!wide) return std::nullopt;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(*wide)));
}

// Elements that are not integers are skipped, so a position in the result need not match the
// position in the source list.
std::vector<std::int64_t> integer_elements(const Value* list) {
    std::vector<std::int64_t> out;
    if (list == nullptr || !list->is_array()) return out;
    out.reserve(list->size());
    for (const auto& e : *list)
        if (auto n = json::int64_of(&e)) out.push_back(*n);
    return out;
}

// Points into `obj`, so the result must be used before that value is moved or changed.
const std::string* string_member(const Value& obj, std::string_view key) {
    const Value* v = json::find(obj, key);
    return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

std::optional<std::string> optional_string(const Value& obj, std::string_view key) {
    if (const std::string* s = string_member(obj, key)) return *s;
    return std::nullopt;
}

// Gives an independent copy, which lets `build_candidate` move the source away afterwards.
std::optional<JsonMap> object_copy(const Value& obj, std::string_view key) {
    const Value* v = json::find(obj, key);
    if (v == nullptr || !v->is_object()) return std::nullopt;
    return v->get_ref<const JsonMap&>();
}

// Every value by the float rule; an empty object gives an empty map.
std::optional<FloatMap> read_numeric_map(const Value* v) {
    if (v == nullptr || !v->is_object()) return std::nullopt;
    FloatMap out;
    for (const auto& [k, e] : v->get_ref<const JsonMap&>()) {
        auto f = EventParser::float_rule(&e);
        // One value that fails the rule discards the whole map, so a caller does not mistake part
        // of the entries for the full set.
        if (!f) return std::nullopt;
        // The hint only speeds up insertion when keys arrive in order. The result is the same
        // without it.
        out.emplace_hint(out.end(), k, *f);
    }
    return out;
}

// Instance rewards of a baseline candidate: the "instance_rewards" list when every
// element is a number, else derived from "instance_objectives", else empty.
std::vector<double> baseline_instance_rewards(const Value& m) {
    if (const Value* list = json::find(m, "instance_rewards"); list && list->is_array()) {
        std::vector<double> out;
        out.reserve(list->size());
        bool complete = true;
        for (const auto& e : *list) {
            auto f = EventParser::float_rule(&e);
            if (!f) {
                // One bad element gives up the list, and the values read so far are dropped in
                // favour of the fallback below. An empty list counts as complete and gives an
                // empty result.
                complete = false;
                break;
            }
            out.push_back(*f);
        }
        if (complete) return out;
    }
    return EventParser::extract_instance_rewards(m).value_or(std::vector<double>{});
}

// All or nothing: an element that is not an object, or that holds a value failing the float rule,
// makes the whole result absent. An empty list gives an empty vector, which is distinct from
// absent.
std::optional<std::vector<FloatMap>> baseline_instance_objectives(const Value& m) {
    const Value* list = json::find(m, "instance_objectives");
    if (list == nullptr || !list->is_array()) return std::nullopt;
    std::vector<FloatMap> out;
    out.reserve(list->size());
    for (const auto& e : *list) {
        if (!e.is_object()) return std::nullopt;
        auto map = read_numeric_map(&e);
        if (!map) return std::nullopt;
        out.push_back(std::move(*map));
    }
    return out;
}

// An absent map and a map without a "reward" entry give the same absent result, so callers can go
// straight on to their next source.
std::optional<double> reward_of(const std::optional<FloatMap>& map) {
    if (!map) return std::nullopt;
    const auto it = map->find("reward");
    if (it == map->end()) return std::nullopt;
    return it->second;
}

// "[ID]: instruction" lines of the stages with an instruction, ids in byte order.
std::optional<std::string> summary_of_stages(const StageMap& stages) {
    std::string out;
    bool any = false;
    for (const auto& [id, stage] : stages) {
        // Skipped stages leave no blank line, because the separator depends on `any` and not on
        // the position. Stages a = "x", b = "" and c = "y" give the lines "[A]: x" and "[C]: y".
        // With no instruction at all the result is absent, not empty text.
        if (stage.instruction.empty()) continue;
        if (any) out += '\n';
        any = true;
        out += '[';
        out += text::to_upper(id);
        out += "]: ";
        out += stage.instruction;
    }
    if (!any) return std::nullopt;
    return out;
}

// The data object (taken over) with the entries of its "program_candidate" object set
// over it.
Value merged_candidate_data(Value&& data) {
    // The result is an object even for other input, which the `JsonMap` accesses here and in
    // `build_candidate` require.
    Value m = data.is_object() ? std::move(data) : Value::object();
    auto& target = m.get_ref<JsonMap&>();
    const auto nested = target.find(std::string_view("program_candidate"));
    if (nested != target.end() && nested->second.is_object()) {
        // One copy of the entries (the nested object stays in M as it is), moved in one
        // by one; copied out first, since setting them may replace "program_candidate"
        // itself.
        JsonMap entries = nested->second.get_ref<const JsonMap&>();
        // Nested entries win over outer ones: an outer "cost_usd" of 1 with a nested 2 ends as 2.
        for (auto& [k, v] : entries) target.insert_or_assign(k, std::move(v));
    }
    return m;
}

// What a candidate event brought beyond the optional fields of its record.
struct CandidatePresence {
    // These flags tell a value the event stated from one filled in by default. The record alone
    // cannot show that, since `accepted` is false both when stated so and when missing, and
    // `train_reward` may be borrowed from the overall reward.
    bool train_reward = false;  // from "train_accuracy" or "minibatch_reward"
    bool accepted = false;
    bool is_pareto = false;
};

// Fields already typed come from `c`, the rest from the merged object `m`, which is emptied at the
// end. Of `presence`, only `train_reward` is set here; the caller fills in the other two flags.
CandidateInfo build_candidate(const CandidateEvent& c, Value&& m, std::optional<std::int64_t> timestamp_ms,
                              double elapsed, CandidatePresence& presence) {
    CandidateInfo info;
    info.candidate_id = c.candidate_id;
    info.reward = c.reward;
    info.objectives = c.objectives;
    // The record's own key first, then the older names.
    for (const std::string_view key : {"val_reward", "val_accuracy", "full_reward"}) {
        if (info.val_reward) break;
        info.val_reward = json_number(json::find(m, key));
    }
    info.train_reward = json_number(json::find(m, "train_accuracy"));
    if (!info.train_reward) info.train_reward = json_number(json::find(m, "minibatch_reward"));
    // Must be noted before the next step, which borrows the overall reward and would make a
    // missing training score look stated.
    presence.train_reward = info.train_reward.has_value();
    if (!info.train_reward) info.train_reward = c.reward;
    info.generation = c.generation;
    info.parent_id = c.parent_id;
    info.is_pareto = c.is_pareto;
    info.accepted = c.accepted;
    info.mutation_type = c.mutation_type;
    if (const Value* usage = json::find(m, "token_usage")) {
        // Usage that does not read as a `TokenUsage` leaves the field absent and does not reject
        // the candidate.
        if (auto t = record::read<TokenUsage>(*usage)) info.token_usage = *t;
    }
    info.cost_usd = json_number(json::find(m, "cost_usd"));
    info.timestamp = elapsed;
    info.timestamp_ms = timestamp_ms;
    if (const Value* stages = json::find(m, "stages"); stages && stages->is_object()) {
        for (const auto& [id, v] : stages->get_ref<const JsonMap&>()) {
            if (auto s = record::read<StageInfo>(v)) info.stages.emplace_hint(info.stages.end(), id, std::move(*s));
        }
    }
    // The fallback built from the stages needs `info.stages` filled, so this step has to follow
    // the loop above.
    if (const std::string* s = string_member(m, "prompt_summary")) info.prompt_summary = *s;
    else if (const std::string* t = string_member(m, "prompt_text")) info.prompt_summary = *t;
    else info.prompt_summary = summary_of_stages(info.stages);
    info.mutation_params = object_copy(m, "mutation_params");
    info.transformation = object_copy(m, "transformation");
    if (const Value* list = json::find(m, "seed_rewards"); list && list->is_array()) {
        info.seed_rewards.assign(list->begin(), list->end());
    }
    info.seeds_evaluated = integer_elements(json::find(m, "seeds_evaluated"));
    if (const Value* list = json::find(m, "seed_info"); list && list->is_array()) {
        info.seed_info.reserve(list->size());
        for (const auto& e : *list)
            if (auto s = record::read<SeedInfo>(e)) info.seed_info.push_back(std::move(*s));
    }
    info.rollout_sample = read_rollout_samples(json::find(m, "rollout_sample"));
    info.evaluation_duration_ms = json::int64_of(json::find(m, "evaluation_duration_ms"));
    // A "minibatch_rewards" list, even an empty one, takes precedence over the single
    // "minibatch_reward". Elements that are not numbers are left out.
    if (const Value* list = json::find(m, "minibatch_rewards"); list && list->is_array()) {
        for (const auto& e : *list)
            if (auto f = EventParser::float_rule(&e)) info.minibatch_rewards.push_back(*f);
    } else if (auto one = json_number(json::find(m, "minibatch_reward"))) {
        info.minibatch_rewards.push_back(*one);
    }
    info.skip_reason = optional_string(m, "skip_reason");
    // This has to stay last, since the lookups above read from `m` and this step takes its entries
    // away.
    info.raw_data = std::move(m.get_ref<JsonMap&>());
    return info;
}

// An absent new value leaves the old one in place, so a later event cannot clear a field through
// this helper.
template <class T>
void take_if_present(std::optional<T>& into, std::optional<T>&& from) {
    if (from) into = std::move(from);
}

// Replaces the container as a whole and does not merge elements. An empty one counts as not sent,
// because the record does not tell an empty list from a missing key.
template <class L>
void take_if_nonempty(L& into, L&& from) {
    if (!from.empty()) into = std::move(from);
}

// A later event of a known candidate (the full score after the minibatch score, a
// re-evaluation): what it brings replaces what the record held; the rest stays.
void absorb(CandidateInfo& into, CandidateInfo&& later, const CandidatePresence& presence) {
    take_if_present(into.reward, std::move(later.reward));
    take_if_present(into.objectives, std::move(later.objectives));
    take_if_present(into.val_reward, std::move(later.val_reward));
    // A borrowed training reward may fill a gap but not replace a real one. If a minibatch event
    // gave 0.6 and a later event brings only a reward of 0.8, `train_reward` stays 0.6 while
    // `reward` becomes 0.8.
    if (presence.train_reward || !into.train_reward) take_if_present(into.train_reward, std::move(later.train_reward));
    take_if_present(into.generation, std::move(later.generation));
    take_if_present(into.parent_id, std::move(later.parent_id));
    // Replaced only when the event carried the key; otherwise the default false would undo an
    // earlier true.
    if (presence.is_pareto) into.is_pareto = later.is_pareto;
    if (presence.accepted) into.accepted = later.accepted;
    take_if_present(into.mutation_type, std::move(later.mutation_type));
    take_if_present(into.token_usage, std::move(later.token_usage));
    take_if_present(into.cost_usd, std::move(later.cost_usd));
    into.timestamp = later.timestamp;
    take_if_present(into.timestamp_ms, std::move(later.timestamp_ms));
    take_if_nonempty(into.stages, std::move(later.stages));
    take_if_present(into.prompt_summary, std::move(later.prompt_summary));
    take_if_present(into.mutation_params, std::move(later.mutation_params));
    take_if_present(into.transformation, std::move(later.transformation));
    take_if_nonempty(into.seed_rewards, std::move(later.seed_rewards));
    take_if_nonempty(into.seeds_evaluated, std::move(later.seeds_evaluated));
    take_if_nonempty(into.seed_info, std::move(later.seed_info));
    take_if_nonempty(into.rollout_sample, std::move(later.rollout_sample));
    take_if_present(into.evaluation_duration_ms, std::move(later.evaluation_duration_ms));
    // Minibatch scores add up across events, unlike the other lists, which are replaced. Scores of
    // 0.5 and then 0.7 leave both, in order of arrival.
    into.minibatch_rewards.insert(into.minibatch_rewards.end(), later.minibatch_rewards.begin(),
                                  later.minibatch_rewards.end());
    take_if_present(into.skip_reason, std::move(later.skip_reason));
    // Merged key by key, so entries that only an earlier event had remain available.
    for (auto& [k, v] : later.raw_data) into.raw_data.insert_or_assign(k, std::move(v));
}

// JSON has no form for NaN or infinity, so those become null.
Value finite_or_null(double v) { return std::isfinite(v) ? Value(v) : Value(nullptr); }

}  // namespace

// Elements that do not read as a `RolloutSample` are dropped, and a null pointer or a value that
// is not an array gives an empty list.
std::vector<RolloutSample> read_rollout_samples(const Value* list) {
    std::vector<RolloutSample> out;
    if (list == nullptr || !list->is_array()) return out;
    out.reserve(list->size());
    for (const auto& e : *list)
        if (auto s = record::read<RolloutSample>(e)) out.push_back(std::move(*s));
    return out;
}

// ---------------------------------------------------------------- tracker

ProgressTracker::ProgressTracker() : ProgressTracker(Clock(&std::chrono::steady_clock::now)) {}

// The clock is stored but not read here. Time starts with the first event, not with construction.
ProgressTracker::ProgressTracker(Clock clock) : clock_(std::move(clock)) {}

// Null for an unknown id. The pointer leads into the tracker's own list, so look it up again after
// an update, which may add to that list or change the record.
const CandidateInfo* ProgressTracker::find_candidate(std::string_view candidate_id) const {
    const auto it = candidate_index_.find(candidate_id);
    return it == candidate_index_.end() ? nullptr : &candidates_[it->second];
}

// Runs once per event, before its handler. The first event fixes the start and so has an elapsed
// time of 0; later ones are measured from it by the tracker's clock, not by the time stamps in the
// events.
EventCategory ProgressTracker::begin_update(const ParsedEvent& event) {
    const auto now = clock_();
    if (!start_) start_ = now;
    progress_.elapsed_seconds = std::chrono::duration<double>(now - *start_).count();

    // Keeps the highest number seen: 5 followed by 3 leaves 5. The event numbered 3 is still
    // handled, since this does not filter.
    if (event.seq && *event.seq > last_seq_) last_seq_ = *event.seq;

    // A terminal type without the algorithm's prefix ("job.completed", "job_failed")
    // ends the job all the same.
    if (event.category == EventCategory::Unknown && event.terminal) {
        // Failed, cancelled and paused share the termination handler. An event that already has a
        // known category keeps it, even when its type is also terminal.
        return *event.terminal == TerminalStatus::Completed ? EventCategory::Complete : EventCategory::Termination;
    }
    return event.category;
}

void ProgressTracker::update(const ParsedEvent& event) { dispatch(begin_update(event), event); }

// The category is worked out before the event is moved from. Only the candidate handler takes the
// data over; the other handlers read it through a const reference.
void ProgressTracker::update(ParsedEvent&& event) {
    const EventCategory category = begin_update(event);
    if (category == EventCategory::Candidate) handle_candidate(std::move(event));
    else dispatch(category, event);
}

// Throughput, usage and unknown events change nothing beyond the time and sequence number already
// set. With no default label, compilers can warn when a new category is not handled here.
void ProgressTracker::dispatch(EventCategory category, const ParsedEvent& event) {
    switch (category) {
        case EventCategory::Baseline: on_baseline(event); break;
        case EventCategory::Candidate: handle_candidate(event); break;
        case EventCategory::Frontier: on_frontier(event); break;
        case EventCategory::Progress: on_progress(event); break;
        case EventCategory::Generation: on_generation(event); break;
        case EventCategory::Termination: on_termination(event); break;
        case EventCategory::Complete: on_complete(event); break;
        case EventCategory::Validation: on_validation(event); break;
        case EventCategory::Throughput:
        case EventCategory::Usage:
        case EventCategory::Unknown: break;
    }
}

// Replaces whatever baseline was held, including one taken from a candidate event. An event
// without a reward still does so, but leaves the reward figures in `progress_` alone.
void ProgressTracker::on_baseline(const ParsedEvent& event) {
    const Value& data = event.data;
    BaselineEvent b = EventParser::parse_baseline(event);
    BaselineInfo info;
    info.reward = b.reward;
    info.objectives = std::move(b.objectives);
    info.instance_rewards = std::move(b.instance_rewards).value_or(std::vector<double>{});
    info.instance_objectives = std::move(b.instance_objectives);
    info.seeds_evaluated = integer_elements(json::find(data, "seeds_evaluated"));
    if (const Value* prompt = json::find(data, "prompt")) info.prompt = *prompt;
    info.rollout_sample = read_rollout_samples(json::find(data, "rollout_sample"));
    baseline_ = std::move(info);
    if (b.reward) {
        progress_.baseline_reward = b.reward;
        // A best reward of exactly 0.0 is taken to mean that none is known yet. A baseline of 0.4
        // then becomes the best so far, and so does a negative one, which a greater-than test
        // would refuse.
        if (progress_.best_reward == 0.0) progress_.best_reward = *b.reward;
    }
    progress_.phase = "optimization";
}

void ProgressTracker::on_frontier(const ParsedEvent& event) {
    const Value& data = event.data;
    FrontierEvent f = EventParser::parse_frontier(event);
    // Copied here because the same list is moved into the history entry further down.
    frontier_ = f.frontier;
    // The best reward can only rise here. The event's own figure goes into the history entry
    // unchanged, even when it is lower.
    if (f.best_reward && *f.best_reward > progress_.best_reward) progress_.best_reward = *f.best_reward;
    FrontierUpdate u;
    u.timestamp = progress_.elapsed_seconds;
    u.added = std::move(f.added);
    u.removed = std::move(f.removed);
    u.frontier = std::move(f.frontier);
    u.frontier_rewards = std::move(f.frontier_rewards).value_or(FloatMap{});
    u.frontier_objectives = std::move(f.frontier_objectives);
    u.frontier_size = f.frontier_size;
    u.optimistic_reward = f.best_reward;
    u.generation = int32_cut(json::find(data, "generation"));
    u.baseline_reward = json_number(json::find(data, "baseline_reward"));
    u.timestamp_ms = event.timestamp_ms;
    frontier_history_.push_back(std::move(u));
}

void ProgressTracker::on_progress(const ParsedEvent& event) {
    const ProgressEvent p = EventParser::parse_progress(event);
    // An event that reports no rollout count (a phase's start, a trial's end) leaves
    // the count as it was.
    if (EventParser::reported_rollouts(event.data)) progress_.rollouts_completed = p.rollouts_completed;
    if (p.rollouts_total) progress_.rollouts_total = *p.rollouts_total;
    if (p.best_reward && *p.best_reward > progress_.best_reward) progress_.best_reward = *p.best_reward;
    // Fills a gap only, so a baseline reward already known is not replaced by a progress event.
    if (p.baseline_reward && !progress_.baseline_reward) progress_.baseline_reward = p.baseline_reward;
    const std::int32_t total = progress_.rollouts_total;
    const std::int32_t done = progress_.rollouts_completed;
    // Before both counts are positive there is no rate to work from, and the previous estimate is
    // left as it is. This also prevents a division by zero.
    if (total > 0 && done > 0) {
        const auto remaining =
            static_cast<std::int32_t>(static_cast<std::uint32_t>(total) - static_cast<std::uint32_t>(done));
        // Remaining rollouts times the average time per finished one: with 25 of 100 done after 50
        // seconds, 75 times 2 gives 150 seconds.
        progress_.eta_seconds =
            static_cast<double>(remaining) * (progress_.elapsed_seconds / static_cast<double>(done));
    }
}

void ProgressTracker::on_generation(const ParsedEvent& event) {
    // A generation's start is announced in the same category; only its end counts.
    if (event.generation_started) return;
    const Value& data = event.data;
    const GenerationEvent g = EventParser::parse_generation(event);
    // Takes the generation number the event reports; it does not count events.
    progress_.generations_completed = g.generation;
    GenerationInfo info;
    info.generation = g.generation;
    info.best_reward = g.best_reward;
    info.candidates_proposed = g.candidates_proposed;
    info.candidates_accepted = g.candidates_accepted;
    info.frontier_size = int32_cut(json::find(data, "frontier_size")).value_or(0);
    if (const Value* children = json::find(data, "children"); children && children->is_array()) {
        info.children.assign(children->begin(), children->end());
    }
    info.duration_ms = json_number(json::find(data, "duration_ms"));
    // The event's own time stamp wins when it is a number; otherwise the elapsed time from
    // `begin_update` is used.
    info.timestamp = json_number(json::find(data, "timestamp")).value_or(progress_.elapsed_seconds);
    generation_history_.push_back(std::move(info));
}

// Overwrites an earlier finish reason, whereas `on_complete` replaces it only when it brings one
// of its own.
void ProgressTracker::on_termination(const ParsedEvent& event) {
    progress_.phase = "complete";
    progress_.finish_reason = EventParser::parse_termination(event).reason;
}

void ProgressTracker::on_complete(const ParsedEvent& event) {
    CompleteEvent c = EventParser::parse_complete(event);
    progress_.phase = "complete";
    // A complete event without a reason keeps the one a termination event gave.
    if (c.finish_reason) progress_.finish_reason = std::move(c.finish_reason);
    // The final figures are taken as they are, without the greater-than test used elsewhere. A
    // tracked best of 0.9 drops to 0.85 if the complete event says so.
    if (c.best_reward) progress_.best_reward = *c.best_reward;
    if (c.baseline_reward) progress_.baseline_reward = c.baseline_reward;
}

// The phase changes even when the event names no candidate or gives no score. A score for an id
// not yet seen is dropped, and no record is created for it.
void ProgressTracker::on_validation(const ParsedEvent& event) {
    progress_.phase = "validation";
    const std::string* id = string_member(event.data, "candidate_id");
    if (id == nullptr) return;
    const auto value = json_number(json::find(event.data, "val_accuracy"));
    if (!value) return;
    const auto it = candidate_index_.find(std::string_view(*id));
    if (it != candidate_index_.end()) candidates_[it->second].val_reward = value;
}

// Builds the baseline from a merged candidate object. Objectives come from the top level or else
// from inside "score"; the reward comes from those objectives, then "reward", then "accuracy".
// Unlike `on_baseline`, it leaves the phase and the best reward alone.
void ProgressTracker::record_baseline_candidate(const Value& m) {
    std::optional<FloatMap> objectives = read_numeric_map(json::find(m, "objectives"));
    if (!objectives) {
        if (const Value* score = json::find(m, "score"); score && score->is_object())
            objectives = read_numeric_map(json::find(*score, "objectives"));
    }
    std::optional<double> reward = reward_of(objectives);
    if (!reward) reward = json_number(json::find(m, "reward"));
    if (!reward) reward = json_number(json::find(m, "accuracy"));

    BaselineInfo info;
    info.reward = reward;
    // A bare reward is also stored as an objective, so an accuracy of 0.7 without objectives gives
    // a map with "reward" at 0.7. The reward was read earlier because this step moves the map
    // away.
    if (objectives) info.objectives = std::move(objectives);
    else if (reward) info.objectives = FloatMap{{"reward", *reward}};
    info.instance_rewards = baseline_instance_rewards(m);
    info.instance_objectives = baseline_instance_objectives(m);
    info.seeds_evaluated = integer_elements(json::find(m, "seeds_evaluated"));
    if (const Value* prompt = json::find(m, "prompt")) info.prompt = *prompt;
    info.rollout_sample = read_rollout_samples(json::find(m, "rollout_sample"));
    baseline_ = std::move(info);
    if (reward) progress_.baseline_reward = reward;
}

void ProgressTracker::handle_candidate(const ParsedEvent& event) {
    // The caller keeps its event, so the data is copied once here and the folding works on the
    // copy.
    fold_candidate(Value(event.data), event.timestamp_ms);
}

void ProgressTracker::handle_candidate(ParsedEvent&& event) {
    Value data = std::move(event.data);
    // Restores the rule that an event's data is an object, which a moved-from value does not
    // promise.
    event.data = Value::object();
    fold_candidate(std::move(data), event.timestamp_ms);
}

void ProgressTracker::fold_candidate(Value&& data, std::optional<std::int64_t> timestamp_ms) {
    const CandidateEvent c = EventParser::candidate_of(data);

    // An explicit "is_baseline" decides; without one, a candidate without a parent is
    // the baseline.
    const Value* flag = json::find(data, "is_baseline");
    // `flag` points into `data`, so it must be read before the move below. A flag that is not a
    // boolean is ignored, and the parent decides.
    const bool is_baseline = flag && flag->is_boolean() ? flag->get<bool>() : !c.parent_id.has_value();
    CandidatePresence presence;
    // Presence of the key is what counts, so an explicit false is noted as stated and can later
    // overwrite a true in `absorb`.
    presence.accepted = json::find(data, "accepted") != nullptr;
    presence.is_pareto = json::find(data, "is_pareto") != nullptr;

    Value m = merged_candidate_data(std::move(data));
    // Only fills an empty slot, so later candidates without a parent do not displace the baseline.
    // It must come before `build_candidate`, which empties `m`.
    if (is_baseline && !baseline_) record_baseline_candidate(m);

    CandidateInfo info = build_candidate(c, std::move(m), timestamp_ms, progress_.elapsed_seconds, presence);
    // Compared for repeat events too, before the branch below, so a better score from a
    // re-evaluation counts.
    if (c.reward && *c.reward > progress_.best_reward) progress_.best_reward = *c.reward;

    const auto known = candidate_index_.find(std::string_view(c.candidate_id));
    if (known != candidate_index_.end()) {
        absorb(candidates_[known->second], std::move(info), presence);
        // Returning here keeps `candidates_evaluated` a count of distinct ids, not of candidate
        // events.
        return;
    }
    // The index stored is the size before the append, which is the position the new record gets.
    // Swapping the two steps would point one past it.
    candidate_index_.emplace(c.candidate_id, candidates_.size());
    candidates_.push_back(std::move(info));
    progress_.candidates_evaluated += 1;
}

// The summary has the same keys in each state; figures that are unknown or not finite appear as
// null.
json::Value ProgressTracker::to_summary() const {
    Value s = Value::object();
    s["phase"] = progress_.phase;
    s["rollouts_completed"] = progress_.rollouts_completed;
    s["rollouts_total"] = progress_.rollouts_total;
    s["candidates_evaluated"] = progress_.candidates_evaluated;
    s["generations_completed"] = progress_.generations_completed;
    s["best_reward"] = finite_or_null(progress_.best_reward);
    s["baseline_reward"] = progress_.baseline_reward ? finite_or_null(*progress_.baseline_reward) : Value(nullptr);
    if (!progress_.baseline_reward) {
        s["lift"] = nullptr;
    } else {
        const double b = *progress_.baseline_reward;
        // Relative gain over the baseline: a baseline of 0.5 and a best of 0.6 give 0.2. A zero or
        // negative baseline gives 0.0, as the ratio would be undefined or have a misleading sign,
        // while a missing baseline gives null above.
        const double lift = b > 0.0 ? (progress_.best_reward - b) / b : 0.0;
        s["lift"] = finite_or_null(lift);
    }
    s["elapsed_seconds"] = progress_.elapsed_seconds;
    // Counts the ids in the latest frontier list, not the `frontier_size` figure an event
    // reported.
    s["frontier_size"] = frontier_.size();
    return s;
}

}  // namespace orvex::orchestration
