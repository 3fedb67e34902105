/*
 * Turns raw JSON job events into typed records. A parse first normalises the type name, classifies
 * it by table lookup into a category and an optional terminal status, then lifts out the sequence
 * number, the time and the data object. The typed readers take that ParsedEvent and read its data
 * only; they do not check that the category fits, so the caller chooses the reader. They share a
 * set of coercions that report unusable input as an empty optional, which lets each reader fall
 * back to an older key or a default. No state is kept between calls; the tables are constants.
 */
#include "core/orchestration/events.hpp"

#include "core/base/datetime.hpp"
#include "core/base/text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

namespace orvex::orchestration {

using json::Value;

std::string_view category_word(EventCategory c) { return record::enum_word(c); }

// The texts are indexed by the enumerator's numeric value, so their order must follow the
// declaration order of EventCategory. A value past the end yields "Unknown" instead of reading
// outside the array.
std::string_view category_debug_text(EventCategory c) {
    static constexpr std::array<std::string_view, 11> texts = {
        "Baseline", "Candidate", "Frontier",   "Progress", "Generation", "Throughput",
        "Termination", "Complete", "Validation", "Usage",    "Unknown"};
    const auto i = static_cast<std::size_t>(c);
    return i < texts.size() ? texts[i] : std::string_view("Unknown");
}

// A completed job is worded "succeeded", not "completed"; the other three keep their own names.
// The switch has no default, so a compiler can warn when an enumerator is added, and a value
// outside the enumeration ends as "failed".
std::string_view job_status_word(TerminalStatus s) {
    switch (s) {
        case TerminalStatus::Completed: return "succeeded";
        case TerminalStatus::Failed: return "failed";
        case TerminalStatus::Cancelled: return "cancelled";
        case TerminalStatus::Paused: return "paused";
    }
    return "failed";
}

// ---------------------------------------------------------------- value rules

std::optional<double> json_number(const Value* v) {
    // Stricter than float_rule: a numeric string such as "0.5" gives nothing here.
    if (v == nullptr || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

// ---------------------------------------------------------------- types

namespace {

constexpr std::string_view kMasked = "[MASKED]";

struct CategoryTest {
    std::string_view text;
    EventCategory category;
};

// Index of the ".generation.started" row in the table below, counted from zero. Inserting,
// removing or moving a row before it requires changing this number, or generation_started will be
// set for the wrong events.
constexpr std::size_t kGenerationStartedRow = 2;

// Substring tests, first match wins.
constexpr std::array<CategoryTest, 39> kCategoryTests = {{
    {".generation.complete", EventCategory::Generation},
    {".generation.completed", EventCategory::Generation},
    {".generation.started", EventCategory::Generation},
    {".baseline", EventCategory::Baseline},
    {".candidate.evaluated", EventCategory::Candidate},
    {".candidate.new_best", EventCategory::Candidate},
    {".proposal.scored", EventCategory::Candidate},
    {".optimized.scored", EventCategory::Candidate},
    {".candidate_scored", EventCategory::Candidate},
    {".frontier_updated", EventCategory::Frontier},
    {".frontier.updated", EventCategory::Frontier},
    {".progress", EventCategory::Progress},
    {".rollouts_limit_progress", EventCategory::Progress},
    {".rollouts.progress", EventCategory::Progress},
    {".rollout.failures", EventCategory::Progress},
    {".proposer.invoked", EventCategory::Progress},
    {".job.started", EventCategory::Progress},
    {".bootstrap.started", EventCategory::Progress},
    {".bootstrap.complete", EventCategory::Progress},
    {".bootstrap.completed", EventCategory::Progress},
    {".trial.started", EventCategory::Progress},
    {".trial.completed", EventCategory::Progress},
    {".iteration.started", EventCategory::Progress},
    {".iteration.completed", EventCategory::Progress},
    {".throughput", EventCategory::Throughput},
    {".rollout.concurrency", EventCategory::Throughput},
    {".rollout_concurrency", EventCategory::Throughput},
    {".termination.triggered", EventCategory::Termination},
    {".termination", EventCategory::Termination},
    {".job.failed", EventCategory::Termination},
    {".job.cancelled", EventCategory::Termination},
    {".job.canceled", EventCategory::Termination},
    {".job.paused", EventCategory::Termination},
    {".validation.scored", EventCategory::Validation},
    {".validation.completed", EventCategory::Validation},
    {".job.completed", EventCategory::Complete},
    {".usage.recorded", EventCategory::Usage},
    {".billing.sandboxes", EventCategory::Usage},
    {".billing.updated", EventCategory::Usage},
}};

// One status with the whole names and the endings that select it. Unused slots hold empty views,
// which the matching loop must skip.
struct TerminalRow {
    TerminalStatus status;
    std::array<std::string_view, 3> equals;
    std::array<std::string_view, 2> suffixes;
};

// The whole names cover types without a prefix, and the suffixes begin with a dot so that they
// match only at a segment boundary. "learning.policy.gepa.job.completed" matches by suffix,
// "job.completed" by equality, and "subjob.completed" not at all.
constexpr std::array<TerminalRow, 4> kTerminalRows = {{
    {TerminalStatus::Completed, {"job.completed", "job_completed", {}}, {".job.completed", {}}},
    {TerminalStatus::Failed, {"job.failed", "job_failed", {}}, {".job.failed", {}}},
    {TerminalStatus::Cancelled, {"job.cancelled", "job_cancelled", "job.canceled"}, {".job.cancelled", ".job.canceled"}},
    {TerminalStatus::Paused, {"job.paused", {}, {}}, {".job.paused", {}}},
}};

// Expects lower-case text. The empty checks matter: ends_with on an empty view is true for any
// text, so without them the first row would claim unrelated types as Completed, and an empty type
// would equal an empty slot.
std::optional<TerminalStatus> terminal_of_lower(std::string_view n) {
    for (const auto& row : kTerminalRows) {
        for (const auto e : row.equals)
            if (!e.empty() && n == e) return row.status;
        for (const auto s : row.suffixes)
            if (!s.empty() && n.ends_with(s)) return row.status;
    }
    return std::nullopt;
}

// The row of the first category test that holds, or the table size.
std::size_t category_row_of_lower(std::string_view n) {
    // Every test text begins with "."; a type without one matches none.
    if (n.find('.') == std::string_view::npos) return kCategoryTests.size();
    // Row order decides when several texts occur in one type, so a new row can change the category
    // of types that matched a later one. "learning.policy.gepa.job.progress" stops at ".progress"
    // and gives Progress.
    for (std::size_t i = 0; i < kCategoryTests.size(); ++i)
        if (n.find(kCategoryTests[i].text) != std::string_view::npos) return i;
    return kCategoryTests.size();
}

// Category and terminal status are decided independently. A bare "job.completed" is terminal but
// matches no category row, because the row text needs a dot before "job"; the category then keeps
// the default of TypeFacts.
TypeFacts facts_of_normalized(std::string_view normalized) {
    const std::string n = text::to_lower(normalized);
    TypeFacts facts;
    const std::size_t row = category_row_of_lower(n);
    if (row < kCategoryTests.size()) {
        facts.category = kCategoryTests[row].category;
        facts.generation_started = row == kGenerationStartedRow;
    }
    facts.terminal = terminal_of_lower(n);
    return facts;
}

}  // namespace

// Replaces each "[MASKED]" with "gepa" and leaves the rest untouched. In
// "learning.policy.[MASKED].job.started" the marker is found at 16, the copy resumes at 24, and
// the result is "learning.policy.gepa.job.started". The search is case-sensitive, so it has to run
// before lower-casing.
std::string EventParser::normalize_type(std::string_view type) {
    std::size_t at = type.find(kMasked);
    if (at == std::string_view::npos) return std::string(type);
    std::string out;
    // The replacement is shorter than the marker, so the input length is always enough room.
    out.reserve(type.size());
    std::size_t from = 0;
    while (at != std::string_view::npos) {
        out.append(type.substr(from, at - from));
        out += "gepa";
        from = at + kMasked.size();
        at = type.find(kMasked, from);
    }
    out.append(type.substr(from));
    return out;
}

TypeFacts EventParser::classify(std::string_view type) { return facts_of_normalized(normalize_type(type)); }

EventCategory EventParser::get_category(std::string_view type) { return classify(type).category; }

// Runs the same normalising and lower-casing as classify but skips the category scan, so both give
// the same terminal answer.
std::optional<TerminalStatus> EventParser::terminal_status(std::string_view type) {
    return terminal_of_lower(text::to_lower(normalize_type(type)));
}

bool EventParser::is_terminal_event_type(std::string_view type) { return terminal_status(type).has_value(); }

// ---------------------------------------------------------------- parse

namespace {

// Serves both parse overloads. Event deduces to a const or a mutable reference, and that constness
// alone decides whether the data object is copied or moved.
template <class Event>
ParsedEvent parse_event(Event&& event) {
    ParsedEvent out;
    const Value* type = json::find(event, "type");
    // A missing or non-string type becomes an empty event_type, which matches no table row; the
    // event is still returned. The stored type keeps its original letter case, since only the
    // classification works on lower-case text.
    out.event_type = EventParser::normalize_type(type && type->is_string() ? std::string_view(type->template get_ref<const std::string&>()) : std::string_view());
    const TypeFacts facts = facts_of_normalized(out.event_type);
    out.category = facts.category;
    out.terminal = facts.terminal;
    out.generation_started = facts.generation_started;

    out.seq = json::int64_of(json::find(event, "seq"));
    out.timestamp_ms = json::int64_of(json::find(event, "timestamp_ms"));
    // The text timestamp is consulted only when timestamp_ms gave no integer.
    // "1970-01-01T00:00:01.5Z" gives 1 second and 500,000,000 nanoseconds, hence 1 * 1000 + 500 =
    // 1500. If neither can be read, the time stays empty.
    if (!out.timestamp_ms) {
        const Value* ts = json::find(event, "ts");
        if (ts && ts->is_string()) {
            if (auto t = datetime::parse_rfc3339(ts->template get_ref<const std::string&>())) {
                out.timestamp_ms = t->unix_seconds() * 1000 + static_cast<std::int64_t>(t->subsec_nanos() / 1'000'000);
            }
        }
    }

    if (event.is_object()) {
        auto& obj = event.template get_ref<std::conditional_t<std::is_const_v<std::remove_reference_t<Event>>,
                                                               const Value::object_t&, Value::object_t&>>();
        auto it = obj.find(std::string_view("data"));
        // Data of another kind, such as an array or a string, is ignored and leaves out.data at
        // its default.
        if (it != obj.end() && it->second.is_object()) {
            if constexpr (std::is_const_v<std::remove_reference_t<Event>>) out.data = it->second;
            else out.data = std::move(it->second);
        }
    }
    return out;
}

}  // namespace

ParsedEvent EventParser::parse(const Value& event) { return parse_event(event); }

// The named parameter is an lvalue, so the template sees a mutable Value& and moves the data
// object out. The caller's event must not be used for its data afterwards.
ParsedEvent EventParser::parse(Value&& event) { return parse_event(event); }

namespace {
// An object whole; anything else by its kind.
constexpr json::Shape kDataObject{.whole = false, .arrays = false, .objects = true, .others = &json::keep_whole};
// Shape members refer to nested shapes through a function, so the constant needs this accessor.
const json::Shape& data_object() { return kDataObject; }
}  // namespace

// Lists the top-level keys that parse_event looks up. Keep the two in step: a key newly read there
// needs an entry here as well.
const json::Shape& EventParser::shape() {
    static constexpr json::ShapeMember members[] = {{"data", &data_object},
                                                    {"seq", &json::keep_kind},
                                                    {"timestamp_ms", &json::keep_kind},
                                                    {"ts", &json::keep_kind},
                                                    {"type", &json::keep_kind}};
    static constexpr json::Shape event{.whole = false, .arrays = false, .objects = true, .members = members};
    return event;
}

// ---------------------------------------------------------------- coercions

std::optional<double> EventParser::float_rule(const Value* v) {
    // Booleans, null, arrays and objects give nothing, as does a string the text conversion
    // rejects. Absent and unusable values look the same to the caller, which is what makes the key
    // fallbacks work.
    if (v == nullptr) return std::nullopt;
    if (v->is_number()) return v->get<double>();
    if (v->is_string()) return text::float_from_text(v->get_ref<const std::string&>(), {.words = true});
    return std::nullopt;
}

// Takes integer JSON numbers and integer text only, so 3.0 is refused even though its value is
// whole. The value is widened to 64 bits first and then range-checked: 2147483648 gives nothing
// instead of wrapping to a negative number.
std::optional<std::int32_t> EventParser::coerce_i32(const Value* v) {
    if (v == nullptr) return std::nullopt;
    std::optional<std::int64_t> wide;
    if (v->is_number_integer() || v->is_number_unsigned()) wide = json::int64_of(v);
    else if (v->is_string()) wide = text::integer_from_text(v->get_ref<const std::string&>());
    if (!wide || *wide < std::numeric_limits<std::int32_t>::min() || *wide > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(*wide);
}

std::optional<std::string> EventParser::coerce_string(const Value* v) {
    if (v == nullptr) return std::nullopt;
    if (v->is_string()) return v->get_ref<const std::string&>();
    // A numeric identifier becomes its JSON text, so 7 and "7" lead to the same string.
    if (v->is_number()) return json::dump(*v);
    return std::nullopt;
}

// All or nothing: one entry that is not a number drops the whole map, so a returned map is
// complete. An empty object also counts as absent, which means a returned map has at least one
// entry.
std::optional<FloatMap> EventParser::parse_f64_map(const Value* v) {
    if (v == nullptr || !v->is_object() || v->empty()) return std::nullopt;
    FloatMap out;
    for (const auto& [k, e] : v->get_ref<const Value::object_t&>()) {
        auto f = float_rule(&e);
        if (!f) return std::nullopt;
        // The end hint saves a search when keys arrive in ascending order; the result does not
        // depend on it.
        out.emplace_hint(out.end(), k, *f);
    }
    return out;
}

std::optional<std::vector<std::string>> EventParser::parse_vec_string(const Value* v) {
    if (v == nullptr || !v->is_array() || v->empty()) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(v->size());
    for (const auto& e : *v) {
        // Admits exactly the two kinds coerce_string converts, which is why the dereference on the
        // next line needs no check of its own.
        if (!e.is_string() && !e.is_number()) return std::nullopt;
        out.push_back(*coerce_string(&e));
    }
    return out;
}

// An element that is empty or holds a non-numeric entry voids the whole list. Positions in a
// returned list therefore always match those in the input.
std::optional<std::vector<FloatMap>> EventParser::parse_vec_f64_map(const Value* v) {
    if (v == nullptr || !v->is_array() || v->empty()) return std::nullopt;
    std::vector<FloatMap> out;
    out.reserve(v->size());
    for (const auto& e : *v) {
        auto m = parse_f64_map(&e);
        if (!m) return std::nullopt;
        out.push_back(std::move(*m));
    }
    return out;
}

// A number or string is the reward itself. In an object the keys are tried in the listed order,
// and an unreadable one passes to the next: {"reward": null, "score": 0.4} gives 0.4.
std::optional<double> EventParser::extract_reward_from_value(const Value& v) {
    if (v.is_number() || v.is_string()) return float_rule(&v);
    if (!v.is_object()) return std::nullopt;
    for (const std::string_view key : {"reward", "mean_reward", "outcome_reward", "accuracy", "score"}) {
        if (auto f = float_rule(json::find(v, key))) return f;
    }
    return std::nullopt;
}

// Gives one reward per element or nothing, so index i stays tied to instance i. [{"objectives":
// {"reward": 1}}, {"reward": 0.5}] gives 1.0 and 0.5.
std::optional<std::vector<double>> EventParser::extract_instance_rewards(const Value& source) {
    const Value* list = json::find(source, "instance_objectives");
    if (list == nullptr || !list->is_array() || list->empty()) return std::nullopt;
    std::vector<double> out;
    out.reserve(list->size());
    for (const auto& e : *list) {
        if (!e.is_object() || e.empty()) return std::nullopt;
        const Value* objectives = json::find(e, "objectives");
        // Once "objectives" is an object, only its own "reward" counts; a "reward" beside it is
        // not used as a fallback.
        const Value* reward = objectives && objectives->is_object() ? json::find(*objectives, "reward") : json::find(e, "reward");
        auto f = float_rule(reward);
        if (!f) return std::nullopt;
        out.push_back(*f);
    }
    return out;
}

// The second key is read when the first is missing or not a usable 32-bit integer. A reported 0 is
// a value and stops the fallback.
std::optional<std::int32_t> EventParser::reported_rollouts(const Value& data) {
    if (auto n = coerce_i32(json::find(data, "rollouts_completed"))) return n;
    return coerce_i32(json::find(data, "rollouts_executed"));
}

// ---------------------------------------------------------------- typed readers

namespace {

// The alternative is passed as a callable so that the second key is looked up only if the first
// gave nothing.
template <class T>
std::optional<T> first_of(std::optional<T> a, auto&& next) {
    if (a) return a;
    return next();
}

std::optional<double> float_key(const Value& obj, std::string_view key) {
    return EventParser::float_rule(json::find(obj, key));
}

// Only true and the exact text "true" count. The number 1, "True" and a missing key are all false.
bool boolean_rule(const Value* v) {
    if (v == nullptr) return false;
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_string()) return v->get_ref<const std::string&>() == "true";
    return false;
}

std::optional<double> reward_entry(const std::optional<FloatMap>& objectives) {
    if (!objectives) return std::nullopt;
    const auto it = objectives->find("reward");
    if (it == objectives->end()) return std::nullopt;
    return it->second;
}

}  // namespace

// The reward comes from the first source that can be read: the objectives map, the four direct
// keys, outcome_objectives, then outcome_reward. With "accuracy" 0.7 and "baseline_reward" 0.6 and
// no earlier source, the result is 0.7. Unlike the candidate reader, this one does not fill in
// missing objectives from the reward.
BaselineEvent EventParser::parse_baseline(const ParsedEvent& event) {
    const Value& data = event.data;
    BaselineEvent b;
    b.objectives = parse_f64_map(json::find(data, "objectives"));
    b.reward = reward_entry(b.objectives);
    // The data's own "reward" is read as the candidate reader reads it, before the
    // older key names.
    for (const std::string_view key : {"reward", "accuracy", "baseline_reward", "baseline_accuracy"}) {
        if (b.reward) break;
        b.reward = float_key(data, key);
    }
    if (!b.reward) {
        if (const Value* outcome = json::find(data, "outcome_objectives")) b.reward = extract_reward_from_value(*outcome);
    }
    if (!b.reward) b.reward = float_key(data, "outcome_reward");
    // Both fields come from the same key but accept different shapes. [{"reward": 1}] fills both,
    // while [{"objectives": {"reward": 1}}] fills only the rewards, because the inner object is
    // not a number.
    b.instance_rewards = extract_instance_rewards(data);
    b.instance_objectives = parse_vec_f64_map(json::find(data, "instance_objectives"));
    if (const Value* prompt = json::find(data, "prompt")) b.prompt = *prompt;
    return b;
}

CandidateEvent EventParser::parse_candidate(const ParsedEvent& event) { return candidate_of(event.data); }

CandidateEvent EventParser::candidate_of(const Value& data) {
    const Value* nested = json::find(data, "program_candidate");
    // Scores are read from the nested program_candidate when it is an object, with no fallback to
    // the outer data for them. Identity, lineage and flags are read from the outer data in either
    // case.
    const Value& source = nested && nested->is_object() ? *nested : data;

    CandidateEvent c;
    // version_id takes precedence over candidate_id. With neither usable the id is an empty
    // string, so callers must be ready for that.
    c.candidate_id = first_of(coerce_string(json::find(data, "version_id")), [&] {
                         return coerce_string(json::find(data, "candidate_id"));
                     }).value_or(std::string());
    c.objectives = parse_f64_map(json::find(source, "objectives"));
    c.reward = reward_entry(c.objectives);
    if (!c.reward) c.reward = float_key(source, "reward");
    if (!c.reward) c.reward = float_key(source, "accuracy");
    if (!c.reward) {
        if (const Value* outcome = json::find(source, "outcome_objectives")) c.reward = extract_reward_from_value(*outcome);
    }
    if (!c.reward) c.reward = float_key(source, "outcome_reward");
    // A candidate scored by a single number gets a one-entry map, so readers of objectives see it
    // too. A map that was present but lacked "reward" is left as sent.
    if (!c.objectives && c.reward) c.objectives = FloatMap{{"reward", *c.reward}};
    c.accepted = boolean_rule(json::find(data, "accepted"));
    c.generation = coerce_i32(json::find(data, "generation"));
    c.parent_id = coerce_string(json::find(data, "parent_id"));
    c.is_pareto = boolean_rule(json::find(data, "is_pareto"));
    c.mutation_type = first_of(coerce_string(json::find(data, "mutation_type")),
                               [&] { return coerce_string(json::find(data, "operator")); });
    c.instance_rewards = extract_instance_rewards(source);
    c.instance_objectives = parse_vec_f64_map(json::find(source, "instance_objectives"));
    return c;
}

FrontierEvent EventParser::parse_frontier(const ParsedEvent& event) {
    const Value& data = event.data;
    FrontierEvent f;
    // A list that is missing, empty or holds an element that is neither string nor number becomes
    // an empty vector, so these cases cannot be told apart afterwards.
    f.frontier = parse_vec_string(json::find(data, "frontier")).value_or(std::vector<std::string>{});
    f.added = parse_vec_string(json::find(data, "added")).value_or(std::vector<std::string>{});
    f.removed = parse_vec_string(json::find(data, "removed")).value_or(std::vector<std::string>{});
    // A reported size wins even if it differs from the list length. Otherwise the length is used,
    // so three listed ids give 3; it is capped at the 32-bit maximum before the cast so that it
    // cannot turn negative.
    f.frontier_size = coerce_i32(json::find(data, "frontier_size"))
                          .value_or(static_cast<std::int32_t>(std::min<std::size_t>(
                              f.frontier.size(), static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))));
    f.best_reward = float_key(data, "best_reward");
    f.frontier_rewards = parse_f64_map(json::find(data, "frontier_rewards"));
    f.frontier_objectives = parse_vec_f64_map(json::find(data, "frontier_objectives"));
    return f;
}

ProgressEvent EventParser::parse_progress(const ParsedEvent& event) {
    const Value& data = event.data;
    ProgressEvent p;
    p.rollouts_completed = reported_rollouts(data).value_or(0);
    // The total stays empty when neither key is usable, keeping an unknown total distinct from 0,
    // while the completed counts fall back to 0.
    p.rollouts_total = first_of(coerce_i32(json::find(data, "rollouts_total")),
                                [&] { return coerce_i32(json::find(data, "total_rollouts")); });
    p.trials_completed = coerce_i32(json::find(data, "trials_completed")).value_or(0);
    p.best_reward = float_key(data, "best_reward");
    p.baseline_reward = float_key(data, "baseline_reward");
    return p;
}

GenerationEvent EventParser::parse_generation(const ParsedEvent& event) {
    const Value& data = event.data;
    GenerationEvent g;
    // Absent numbers in this record become zero, so a generation without a reported best reward
    // looks the same as one whose best was 0.0.
    g.generation = coerce_i32(json::find(data, "generation")).value_or(0);
    // The field's own key first, then the older "best_accuracy".
    g.best_reward = first_of(float_key(data, "best_reward"), [&] { return float_key(data, "best_accuracy"); })
                        .value_or(0.0);
    g.candidates_proposed = coerce_i32(json::find(data, "candidates_proposed")).value_or(0);
    g.candidates_accepted = coerce_i32(json::find(data, "candidates_accepted")).value_or(0);
    return g;
}

CompleteEvent EventParser::parse_complete(const ParsedEvent& event) {
    const Value& data = event.data;
    CompleteEvent c;
    // The rewards stay optional here, so a job that finished without a score is not shown as
    // scoring zero.
    c.best_reward = float_key(data, "best_reward");
    c.baseline_reward = float_key(data, "baseline_reward");
    c.finish_reason = first_of(coerce_string(json::find(data, "finish_reason")),
                               [&] { return coerce_string(json::find(data, "reason_terminated")); });
    c.total_candidates = coerce_i32(json::find(data, "total_candidates")).value_or(0);
    return c;
}

TerminationEvent EventParser::parse_termination(const ParsedEvent& event) {
    TerminationEvent t;
    // The field is assigned only when a reason was found; otherwise it keeps the default of
    // TerminationEvent.
    if (auto reason = coerce_string(json::find(event.data, "reason"))) t.reason = std::move(*reason);
    return t;
}

UsageEvent EventParser::parse_usage(const ParsedEvent& event) {
    const Value& data = event.data;
    UsageEvent u;
    // The total is taken as reported and not summed from the two parts below, so the three amounts
    // need not agree. Each falls back to 0.0 on its own.
    u.total_usd = float_key(data, "total_usd").value_or(0.0);
    // "usd_tokens" as the service sends it, then the field's own name.
    u.tokens_usd = first_of(float_key(data, "usd_tokens"), [&] { return float_key(data, "tokens_usd"); }).value_or(0.0);
    u.sandbox_usd = float_key(data, "sandbox_usd").value_or(0.0);
    return u;
}

}  // namespace orvex::orchestration
