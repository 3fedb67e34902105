// Python faces of orchestration: the record classes of job events and candidate
// programs, the functions over the job-event vocabulary, the progress tracker and the
// prompt-learning job handle.
//
// The handle's calls that talk to the service wait through py::block_on (the
// interpreter lock is released while the request, the poll or the stream waits, and
// Ctrl-C on the main thread ends the call); the handle and the tracker serialise their
// calls with a lock of their own (py::HandleLock). Every failure of the handle and the
// tracker is a ValueError with the error's text.
#include "core/base/json.hpp"
#include "core/orchestration/base_events.hpp"
#include "core/orchestration/event_extraction.hpp"
#include "core/orchestration/event_schemas.hpp"
#include "core/orchestration/event_types.hpp"
#include "core/orchestration/events.hpp"
#include "core/orchestration/job_events.hpp"
#include "core/orchestration/progress.hpp"
#include "core/orchestration/prompt_learning_job.hpp"
#include "core/orchestration/schemas.hpp"
#include "core/base/record.hpp"
#include "python/bridge/class.hpp"
#include "python/bridge/function.hpp"
#include "python/bridge/handle_lock.hpp"
#include "python/bridge/record_class.hpp"
#include "python/bridge/values.hpp"
#include "python/bridge/wait.hpp"

#include <fmt/format.h>

#include <memory>
#include <stdexcept>

namespace orvex::pyapi {

namespace orch = orchestration;
namespace pl = orchestration::prompt_learning;
namespace be = orchestration::base_events;
namespace extraction = orchestration::event_extraction;

// ---------------------------------------------------------------- record classes (steps 198-208)

struct MutationTypeStatsPy { orch::MutationTypeStats record; };
// Each wrapper holds its record by value in a member called `record`, and each is a type of its
// own so that py::Class can be instantiated once per Python class. They stay outside the unnamed
// namespace because the registration table declares them by name in another translation unit;
// renaming one means changing its table entry too.
struct MutationSummaryPy { orch::MutationSummary record; };
struct SeedAnalysisPy { orch::SeedAnalysis record; };
struct PhaseSummaryPy { orch::PhaseSummary record; };
struct StageInfoPy { orch::StageInfo record; };
struct SeedInfoPy { orch::SeedInfo record; };
struct TokenUsagePy { orch::TokenUsage record; };
struct ProgramCandidatePy { orch::ProgramCandidate record; };
// This and the next two are the event records, which are registered below with EventDictFaces in
// place of the default faces.
struct BaseJobEventPy { be::BaseJobEvent record; };
struct JobEventPy { be::JobEvent record; };
struct CandidateEventPy { be::CandidateEvent record; };

namespace {

// The event records give their dict through their own builder (the status, and a
// candidate event's candidate id, inside "data"); attributes and the text stay the
// writer's.
template <class R>
struct EventDictFaces {
    // Passed as the second template argument of py::record_class, which is how to_dict gets
    // replaced for one record type without touching the others. R must offer to_dict_value().
    static json::Value to_dict(const R& r) { return r.to_dict_value(); }
};

}  // namespace

// With only the wrapper given, record_class derives the whole Python class from the record, so a
// class without extra methods needs no more than its name here.
extern const py::Class<MutationTypeStatsPy> MutationTypeStats =
    py::record_class<MutationTypeStatsPy>("MutationTypeStats");
extern const py::Class<MutationSummaryPy> MutationSummary = py::record_class<MutationSummaryPy>("MutationSummary");
extern const py::Class<SeedAnalysisPy> SeedAnalysis = py::record_class<SeedAnalysisPy>("SeedAnalysis");
extern const py::Class<PhaseSummaryPy> PhaseSummary = py::record_class<PhaseSummaryPy>("PhaseSummary");
extern const py::Class<StageInfoPy> StageInfo = py::record_class<StageInfoPy>("StageInfo");
extern const py::Class<SeedInfoPy> SeedInfo = py::record_class<SeedInfoPy>("SeedInfo");
extern const py::Class<TokenUsagePy> TokenUsage = py::record_class<TokenUsagePy>("TokenUsage");
// record_class returns a descriptor that can be extended, so a hand-written method is chained onto
// the generated ones.
extern const py::Class<ProgramCandidatePy> ProgramCandidate =
    py::record_class<ProgramCandidatePy>("ProgramCandidate")
        .method("get_prompt_summary", "($self, max_length=500)",
                [](const ProgramCandidatePy& self, std::uint64_t max_length) {
                    // The argument arrives as a fixed 64-bit unsigned number; the cast changes its
                    // value only on a platform whose size_t is narrower.
                    return self.record.prompt_summary(static_cast<std::size_t>(max_length));
                });
// The faces must be given the core record type and not the wrapper, since to_dict receives the
// record itself.
extern const py::Class<BaseJobEventPy> BaseJobEvent =
    py::record_class<BaseJobEventPy, EventDictFaces<be::BaseJobEvent>>("BaseJobEvent");
extern const py::Class<JobEventPy> JobEvent = py::record_class<JobEventPy, EventDictFaces<be::JobEvent>>("JobEvent");
extern const py::Class<CandidateEventPy> CandidateEvent =
    py::record_class<CandidateEventPy, EventDictFaces<be::CandidateEvent>>("CandidateEvent");

// ---------------------------------------------------------------- event functions (steps 235-253)

extern const py::Function parse_orchestration_event{"parse_orchestration_event", "(payload)",
    [](PyObject* payload) { return py::record_dict(orch::EventParser::parse(py::direct_arg(payload))); }};

namespace {

// The typed record of an event's category merged into `out` (none for throughput,
// validation and unknown events).
void merge_typed_payload(json::Value& out, const orch::ParsedEvent& e) {
    using C = orch::EventCategory;
    using P = orch::EventParser;
    // Starts as JSON null and stays so unless a case below assigns it, which the object check
    // after the switch relies on.
    json::Value typed;
    // There is no default label, so a compiler that checks enum switches can point out a category
    // added later. Until it gets a case here, such a category falls through with `typed` still
    // null and adds no keys.
    switch (e.category) {
        case C::Baseline: typed = record::to_value(P::parse_baseline(e)); break;
        case C::Candidate: typed = record::to_value(P::parse_candidate(e)); break;
        case C::Frontier: typed = record::to_value(P::parse_frontier(e)); break;
        case C::Progress: typed = record::to_value(P::parse_progress(e)); break;
        case C::Generation: typed = record::to_value(P::parse_generation(e)); break;
        case C::Termination: typed = record::to_value(P::parse_termination(e)); break;
        case C::Complete: typed = record::to_value(P::parse_complete(e)); break;
        case C::Usage: typed = record::to_value(P::parse_usage(e)); break;
        case C::Throughput:
        case C::Validation:
        case C::Unknown: return;
    }
    // Only an object has keys to merge; anything else leaves `out` as the caller built it.
    if (!typed.is_object()) return;
    // Assignment by key overwrites. If `out` already holds "seq": 7 and the typed record has a
    // "seq" of its own, the typed value replaces the 7. The values can be moved because `typed` is
    // local and is dropped right after.
    for (auto& [key, value] : typed.items()) out[key] = std::move(value);
}

}  // namespace

// Gives one flat dict: the envelope keys first, then the fields of the category's typed record at
// the same level. parse_orchestration_event runs the same parser but returns the parsed event's
// record without that merge.
extern const py::Function parse_optimization_event{"parse_optimization_event", "(payload)",
    [](PyObject* payload) -> json::Value {
        const orch::ParsedEvent e = orch::EventParser::parse(py::direct_arg(payload));
        json::Value out = json::Value::object();
        out["event_type"] = e.event_type;
        out["category"] = orch::category_word(e.category);
        out["data"] = e.data;
        // Absent numbers leave their key out altogether instead of giving None, so Python callers
        // must test for the key. The test is for presence and not for value: a seq of 0 is still
        // written.
        if (e.seq) out["seq"] = *e.seq;
        if (e.timestamp_ms) out["timestamp_ms"] = *e.timestamp_ms;
        // Has to come after the envelope keys are set, because the later write wins. Moved
        // earlier, the envelope would overwrite typed fields of the same name.
        merge_typed_payload(out, e);
        return out;
    }};

extern const py::Function parse_job_event{"parse_job_event", "(payload, job_id=None)",
    [](PyObject* payload, std::optional<std::string> job_id) -> py::ref {
        auto parsed = orch::job_events::parse_job_event(py::direct_arg(payload), job_id);
        // A payload that yields no event is reported as None and not as an exception. The lambda
        // spells out its return type so that this path and the dict path agree.
        if (!parsed) return py::ref::borrow(Py_None);
        return py::record_dict(*parsed);
    }};

// Unlike parse_job_event there is no None path: the result goes straight into a dict.
extern const py::Function validate_base_event{"validate_base_event", "(payload)",
    [](PyObject* payload) { return py::record_dict(orch::job_events::validate_base_event(py::direct_arg(payload))); }};

extern const py::Function orchestration_seed_reward_entry{"orchestration_seed_reward_entry", "(seed, score=None)",
    [](std::int64_t seed, PyObject* score) {
        // The converted score is kept in a named local because the core function takes a pointer
        // to it; the local must outlive the call. Without a score the pointer is null, which is
        // distinct from pointing at a value such as 0.
        auto s = py::optional_direct_arg(score);
        return extraction::seed_reward_entry(seed, s ? &*s : nullptr);
    }};

extern const py::Function orchestration_extract_stages_from_candidate{"orchestration_extract_stages_from_candidate",
    "(candidate, require_stages=False, candidate_id=None)",
    [](PyObject* candidate, bool require_stages, std::optional<std::string> candidate_id)
        -> std::optional<json::Value> {
        const json::Value c = py::direct_arg(candidate);
        // Three outcomes are kept apart: a refusal raises with the error's text, a result without
        // stages becomes None, and a stage map becomes a dict.
        auto stages = py::unwrap(extraction::extract_stages_from_candidate(c, require_stages, candidate_id), py::Raise::display);
        if (!stages) return std::nullopt;
        json::Value out = json::Value::object();
        // Keyed by stage id, each value being that stage's record as JSON. A map that is present
        // but empty gives {} and not None.
        for (const auto& [id, stage] : *stages) out[id] = record::to_value(stage);
        return out;
    }};

// The candidate is converted to a JSON tree first, so the extraction works on that tree and not on
// the Python object.
extern const py::Function orchestration_extract_program_candidate_content{
    "orchestration_extract_program_candidate_content", "(candidate)",
    [](PyObject* candidate) { return extraction::extract_program_candidate_content(py::direct_arg(candidate)); }};

extern const py::Function orchestration_normalize_transformation{"orchestration_normalize_transformation",
    "(transformation)",
    [](PyObject* transformation) { return extraction::normalize_transformation(py::direct_arg(transformation)); }};

extern const py::Function orchestration_build_program_candidate{"orchestration_build_program_candidate",
    "(candidate, candidate_id=None, seed_info=None, token_usage=None, cost_usd=None, timestamp_ms=None)",
    [](PyObject* candidate, std::optional<std::string> candidate_id, PyObject* seed_info, PyObject* token_usage,
       std::optional<double> cost_usd, std::optional<std::int64_t> timestamp_ms) {
        // All three conversions finish before the build starts, in the order candidate, seed_info,
        // token_usage; with several bad arguments the first of these is the one reported.
        const json::Value c = py::direct_arg(candidate);
        const auto seeds = py::optional_direct_arg(seed_info);
        const auto usage = py::optional_direct_arg(token_usage);
        // seed_info and token_usage go in as pointers into the locals above, null when not
        // supplied. Those locals must therefore stay in scope for the whole call.
        return extraction::build_program_candidate(c, candidate_id, seeds ? &*seeds : nullptr,
                                                   usage ? &*usage : nullptr, cost_usd, timestamp_ms);
    }};

// This and the two functions after it expose the core's own constants, so Python code can read the
// limits instead of repeating the numbers. Each is widened to a 64-bit type, which keeps the
// Python-facing signature independent of how the constant is declared.
extern const py::Function orchestration_max_instruction_length{"orchestration_max_instruction_length", "()",
    []() -> std::uint64_t { return orch::kMaxInstructionLength; }};

extern const py::Function orchestration_max_rollout_samples{"orchestration_max_rollout_samples", "()",
    []() -> std::uint64_t { return orch::kMaxRolloutSamples; }};

extern const py::Function orchestration_max_seed_info_count{"orchestration_max_seed_info_count", "()",
    []() -> std::uint64_t { return orch::kMaxSeedInfoCount; }};

extern const py::Function orchestration_event_enum_values{"orchestration_event_enum_values", "()",
    [] { return orch::event_types::event_enum_values(); }};

// Passes the check's answer back as a value; orchestration_validate_event_type is the variant for
// callers who want a refusal raised.
extern const py::Function orchestration_is_valid_event_type{"orchestration_is_valid_event_type", "(event_type)",
    [](std::string event_type) { return orch::event_types::is_valid_event_type(event_type); }};

// The one function here whose refusal is the package's ValidationError.
extern const py::Function orchestration_validate_event_type{"orchestration_validate_event_type", "(event_type)",
    [](std::string event_type) { return orch::event_types::validate_event_type(event_type); }};

extern const py::Function orchestration_base_event_schemas{"orchestration_base_event_schemas", "()",
    [] { return orch::event_schemas::base_event_schemas(); }};

extern const py::Function orchestration_base_job_event_schema{"orchestration_base_job_event_schema", "()",
    [] { return orch::event_schemas::base_job_event_schema(); }};

extern const py::Function orchestration_get_base_schema{"orchestration_get_base_schema", "(name)",
    [](std::string name) { return orch::event_schemas::get_base_schema(name); }};

extern const py::Function orchestration_merge_event_schema{"orchestration_merge_event_schema",
    "(base, extension, algorithm, event_type)",
    [](PyObject* base, PyObject* extension, std::string algorithm, std::string event_type) {
        // Base and extension are converted into separate const trees, so the merge cannot alter
        // the dicts the caller passed in. Base is converted first, and its error is the one seen
        // if both are unusable.
        const json::Value b = py::direct_arg(base);
        const json::Value e = py::direct_arg(extension);
        return orch::event_schemas::merge_event_schema(b, e, algorithm, event_type);
    }};

// ---------------------------------------------------------------- ProgressTracker (step 254)

struct ProgressTrackerState {
    // The lock sits beside the tracker it guards, in one shared allocation. Code that reaches
    // `tracker` must go through lock.run, as update and state both do.
    py::HandleLock lock{"ProgressTracker"};
    orch::ProgressTracker tracker;
};

struct ProgressTrackerPy {
    // A shared_ptr keeps the lock and tracker at one fixed address while the wrapper itself is
    // moved into its Python object. It also explains the const self in the methods: constness of
    // the wrapper does not extend to the state it points to, so update can still change the
    // tracker.
    std::shared_ptr<ProgressTrackerState> state;
};

namespace {

// The tracker's whole state (seven keys; sorted once converted).
json::Value progress_tracker_state(const orch::ProgressTracker& t) {
    // Builds a detached copy: everything is turned into JSON values here, so the caller can let
    // the lock go before using the result. It must run while the lock is held, since it reads
    // several parts of the tracker that have to match each other.
    json::Value out = json::Value::object();
    out["progress"] = record::to_value(t.progress());
    json::Value candidates = json::Value::array();
    for (const auto& c : t.candidates()) candidates.push_back(record::to_value(c));
    out["candidates"] = std::move(candidates);
    // The key is present even before there is a baseline; its value is then null, which lets
    // readers index it without a test.
    out["baseline"] = t.baseline() ? record::to_value(*t.baseline()) : json::Value();
    // Assigned directly, without the record conversion that the entries of frontier_history need
    // below.
    out["frontier"] = t.frontier();
    json::Value frontier_history = json::Value::array();
    for (const auto& f : t.frontier_history()) frontier_history.push_back(record::to_value(f));
    out["frontier_history"] = std::move(frontier_history);
    json::Value generation_history = json::Value::array();
    for (const auto& g : t.generation_history()) generation_history.push_back(record::to_value(g));
    out["generation_history"] = std::move(generation_history);
    out["last_seq"] = t.last_seq();
    return out;
}

// Handed to lock.run as the action for a poisoned lock. It must not return, because there would be
// no state to give back; a Python caller sees a ValueError.
[[noreturn]] void tracker_poisoned() { py::raise(py::Exc::ValueError, "progress tracker lock poisoned"); }

}  // namespace

extern const py::Class<ProgressTrackerPy> ProgressTracker =
    py::Class<ProgressTrackerPy>("ProgressTracker")
        .constructor("()", [] { return ProgressTrackerPy{std::make_shared<ProgressTrackerState>()}; })
        .method("update", "($self, payload)",
                [](const ProgressTrackerPy& self, PyObject* payload) -> py::ref {
                    // Parsing comes before the lock is taken, so a payload that cannot be
                    // converted or parsed raises without touching the tracker or holding up
                    // another caller.
                    orch::ParsedEvent event = orch::EventParser::parse(py::direct_arg(payload));
                    ProgressTrackerState& s = *self.state;
                    // The update and the copy share one locked step. If two threads send events 4
                    // and 5, each gets the state as it stood right after its own event; with two
                    // separate steps, the first could receive a state that already includes the
                    // other's.
                    json::Value state = s.lock.run(tracker_poisoned, [&] {
                        s.tracker.update(std::move(event));
                        return progress_tracker_state(s.tracker);
                    });
                    return py::value_to_pyobject(state);  // made once the lock is let go
                })
        .method("state", "($self)", [](const ProgressTrackerPy& self) -> py::ref {
            ProgressTrackerState& s = *self.state;
            // Same pattern as update: copy under the lock, then build the Python objects from the
            // copy after it is released.
            json::Value state = s.lock.run(tracker_poisoned, [&] { return progress_tracker_state(s.tracker); });
            return py::value_to_pyobject(state);
        });

// ---------------------------------------------------------------- PromptLearningJob (step 256)

struct PromptLearningJobState {
    // Takes the job by value and moves it in, so the handle becomes its sole holder and later
    // access goes through with_job.
    explicit PromptLearningJobState(pl::PromptLearningJob j) : job(std::move(j)) {}
    py::HandleLock lock{"PromptLearningJob"};
    pl::PromptLearningJob job;
};

struct PromptLearningJobPy {
    // As with the tracker, the shared state allows methods on a const self to work on a mutable
    // job.
    std::shared_ptr<PromptLearningJobState> state;
};

namespace {

// A lock left by a fault is the binding layer's panic.
[[noreturn]] void job_poisoned() { throw std::runtime_error("PromptLearningJob lock poisoned"); }

// Runs `op(job)` under the handle's lock.
template <class F>
auto with_job(const PromptLearningJobPy& self, F op) {
    // The whole of `op` runs under the lock, including any py::block_on inside it. A poll or
    // stream therefore holds the handle until it ends, and a cancel on the same handle from
    // another thread waits its turn. A second handle made with from_job_id has its own state and
    // lock and does not wait for this one.
    PromptLearningJobState& s = *self.state;
    // The result comes back by value, since a plain `auto` return drops references; no reference
    // into the job leaves the locked step this way.
    return s.lock.run(job_poisoned, [&] { return op(s.job); });
}

PromptLearningJobPy wrap_job(Result<pl::PromptLearningJob> job) {
    // The unwrap runs before the state is built, so a failed creation raises with the error's text
    // and no handle comes into being.
    return PromptLearningJobPy{std::make_shared<PromptLearningJobState>(py::unwrap(std::move(job), py::Raise::display))};
}

// Shared ending of get_status and the two until_complete calls. They call it on what with_job
// returned, so both the raise and the dict building happen outside the lock.
py::ref result_dict(Result<pl::PromptLearningResult> r) { return py::record_dict(py::unwrap(std::move(r), py::Raise::display)); }

}  // namespace

// No constructor is registered; the two static methods are the ways this class offers to obtain a
// handle, and both pass through wrap_job.
extern const py::Class<PromptLearningJobPy> PromptLearningJob =
    py::Class<PromptLearningJobPy>("PromptLearningJob")
        .static_method("from_dict", "(config, api_key=None, base_url=None, container_worker_token=None)",
                       [](PyObject* config, std::optional<py::CString> api_key, std::optional<py::CString> base_url,
                          std::optional<py::CString> container_worker_token) {
                           json::Value value;
                           std::string message;
                           // Uses the converter that reports failure by return value, where the
                           // other functions here use py::direct_arg, because the message needs a
                           // prefix: a message "X" reaches Python as "invalid config: X".
                           if (!py::direct_value_from_pyobject(config, value, message))
                               py::raise(py::Exc::ValueError, fmt::format("invalid config: {}", message));
                           // The config tree and the optional strings are moved, as they are not
                           // read again here. An omitted argument stays an empty optional, and
                           // handling that case is left to the core factory.
                           return wrap_job(pl::PromptLearningJob::from_dict(std::move(value), std::move(api_key),
                                                                            std::move(base_url),
                                                                            std::move(container_worker_token)));
                       })
        .static_method("from_job_id", "(job_id, api_key=None, base_url=None)",
                       [](std::string job_id, std::optional<py::CString> api_key, std::optional<py::CString> base_url) {
                           return wrap_job(pl::PromptLearningJob::from_job_id(std::move(job_id), std::move(api_key),
                                                                              std::move(base_url)));
                       })
        .getter("job_id",
                [](const PromptLearningJobPy& self) {
                    // Even this plain read takes the lock, so it waits while another thread's call
                    // on the same handle is in progress.
                    return with_job(self, [](pl::PromptLearningJob& job) { return job.job_id(); });
                })
        .method("submit", "($self)",
                [](const PromptLearningJobPy& self) {
                    // The wait happens inside with_job but the unwrap outside it, so a service
                    // error becomes a ValueError only after the locked step is over. Keep this
                    // order in new methods: raising inside the lambda would send the exception
                    // through the lock.
                    return py::unwrap(
                        with_job(self, [](pl::PromptLearningJob& job) { return py::block_on(job.submit()); }), py::Raise::display);
                })
        .method("get_status", "($self)",
                [](const PromptLearningJobPy& self) {
                    return result_dict(
                        with_job(self, [](pl::PromptLearningJob& job) { return py::block_on(job.get_status()); }));
                })
        .method("poll_until_complete", "($self, timeout_secs=3600.0, interval_secs=15.0)",
                [](const PromptLearningJobPy& self, double timeout_secs, double interval_secs) {
                    // Capturing the two numbers by reference is sound because with_job runs the
                    // lambda before it returns. With the defaults, 3600 / 15 leaves room for about
                    // 240 intervals before the timeout.
                    return result_dict(with_job(self, [&](pl::PromptLearningJob& job) {
                        return py::block_on(job.poll_until_complete(timeout_secs, interval_secs));
                    }));
                })
        .method("stream_until_complete", "($self, timeout_secs=3600.0)",
                [](const PromptLearningJobPy& self, double timeout_secs) {
                    // Takes a timeout but no interval, since this call follows a stream instead of
                    // asking repeatedly. It ends in the same result dict as poll_until_complete,
                    // so callers can swap one for the other.
                    return result_dict(with_job(self, [&](pl::PromptLearningJob& job) {
                        return py::block_on(job.stream_until_complete(timeout_secs));
                    }));
                })
        .method("cancel", "($self, reason=None)",
                [](const PromptLearningJobPy& self, std::optional<std::string> reason) {
                    // The reason is moved out through a reference capture, which is fine only
                    // because the lambda runs at most once per call. The unwrap is there for its
                    // raise: the lambda returns nothing, so success gives Python no value.
                    py::unwrap(with_job(self, [&](pl::PromptLearningJob& job) {
                        return py::block_on(job.cancel(std::move(reason)));
                    }), py::Raise::display);
                })
        .method("pause", "($self, reason=None)",
                [](const PromptLearningJobPy& self, std::optional<std::string> reason) {
                    // Same shape as cancel: wait under the lock, raise on failure outside it,
                    // return nothing.
                    py::unwrap(with_job(self, [&](pl::PromptLearningJob& job) {
                        return py::block_on(job.pause(std::move(reason)));
                    }), py::Raise::display);
                })
        .method("resume", "($self, reason=None)",
                [](const PromptLearningJobPy& self, std::optional<std::string> reason) {
                    py::unwrap(with_job(self, [&](pl::PromptLearningJob& job) {
                        return py::block_on(job.resume(std::move(reason)));
                    }), py::Raise::display);
                })
        .method("get_results", "($self)",
                [](const PromptLearningJobPy& self) {
                    // Does by hand what result_dict does, because that helper accepts only a
                    // PromptLearningResult; `auto` takes whatever record type get_results yields.
                    auto r = with_job(self, [](pl::PromptLearningJob& job) { return py::block_on(job.get_results()); });
                    return py::record_dict(py::unwrap(std::move(r), py::Raise::display));
                })
        .method("tracker_summary", "($self)", [](const PromptLearningJobPy& self) {
            // The summary is made inside the lambda so that the tracker is read only under the
            // lock. There is no block_on and no unwrap: this reads what the handle already holds,
            // without a request to wait for.
            return with_job(self, [](pl::PromptLearningJob& job) { return job.tracker().to_summary(); });
        });

}  // namespace orvex::pyapi
