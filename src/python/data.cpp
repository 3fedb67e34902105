// Python faces of the data records: the twenty record classes, the eight normalisers
// and the vocabulary table.
#include "core/data/artifacts.hpp"
#include "core/data/context_override.hpp"
#include "core/data/enum_values.hpp"
#include "core/data/judgements.hpp"
#include "core/data/objectives.hpp"
#include "core/data/rewards.hpp"
#include "core/data/rubrics.hpp"
#include "python/bridge/function.hpp"
#include "python/bridge/record_class.hpp"
#include "python/data_records.hpp"

namespace orvex::pyapi {

namespace rubrics = data::rubrics;
namespace judgements = data::judgements;
namespace objectives = data::objectives;
namespace rewards = data::rewards;
namespace artifacts = data::artifacts;
namespace overrides = data::context_override;

// ---------------------------------------------------------------- normalisers (steps 165-172)

extern const py::Function normalize_rubric{"normalize_rubric", "(payload)",
    [](PyObject* payload) { return py::normalize_record<rubrics::Rubric>(payload); }};

// The template argument is all that ties this Python name to a record shape. It names the core
// record, not the wrapper struct defined further down, and the payload is handed over unconverted
// for normalize_record to read.
extern const py::Function normalize_judgement{"normalize_judgement", "(payload)",
    [](PyObject* payload) { return py::normalize_record<judgements::Judgement>(payload); }};

extern const py::Function normalize_objective_spec{"normalize_objective_spec", "(payload)",
    [](PyObject* payload) { return py::normalize_record<objectives::ObjectiveSpec>(payload); }};

// Despite its name, this record belongs to the objectives namespace and not to rewards, where the
// two reward records below are found.
extern const py::Function normalize_reward_observation{"normalize_reward_observation", "(payload)",
    [](PyObject* payload) { return py::normalize_record<objectives::RewardObservation>(payload); }};

extern const py::Function normalize_outcome_reward_record{"normalize_outcome_reward_record", "(payload)",
    [](PyObject* payload) { return py::normalize_record<rewards::OutcomeRewardRecord>(payload); }};

extern const py::Function normalize_event_reward_record{"normalize_event_reward_record", "(payload)",
    [](PyObject* payload) { return py::normalize_record<rewards::EventRewardRecord>(payload); }};

extern const py::Function normalize_context_override{"normalize_context_override", "(payload)",
    [](PyObject* payload) { return py::normalize_record<overrides::ContextOverride>(payload); }};

// Only the single artifact has a normaliser; ArtifactBundle, like Criterion and several others, is
// exposed just as a record class.
extern const py::Function normalize_artifact{"normalize_artifact", "(payload)",
    [](PyObject* payload) { return py::normalize_record<artifacts::Artifact>(payload); }};

// ---------------------------------------------------------------- vocabulary table (step 175)

extern const py::Function data_enum_values{"data_enum_values", "()",
    []() -> Result<json::Value> { return data::enum_values::data_enum_values(); }};

// ---------------------------------------------------------------- record classes (steps 179-196, 209-210)

struct CriterionExamplePy { rubrics::CriterionExample record; };
// Each wrapper is a separate C++ type holding one core record, which gives each Python class a
// type of its own to be built on. As plain aggregates they can be made from a record with braces,
// the way container_apply_context_overrides makes its statuses. The member is called `record`
// throughout, and a new wrapper should keep to that.
struct CriterionPy { rubrics::Criterion record; };
struct RubricPy { rubrics::Rubric record; };
struct CriterionScoreDataPy { judgements::CriterionScoreData record; };
struct RubricAssignmentPy { judgements::RubricAssignment record; };
struct JudgementPy { judgements::Judgement record; };
struct ObjectiveSpecPy { objectives::ObjectiveSpec record; };
struct RewardObservationPy { objectives::RewardObservation record; };
struct OutcomeObjectiveAssignmentPy { objectives::OutcomeObjectiveAssignment record; };
struct EventObjectiveAssignmentPy { objectives::EventObjectiveAssignment record; };
struct InstanceObjectiveAssignmentPy { objectives::InstanceObjectiveAssignment record; };
struct OutcomeRewardRecordPy { rewards::OutcomeRewardRecord record; };
struct EventRewardRecordPy { rewards::EventRewardRecord record; };
struct RewardAggregatesPy { rewards::RewardAggregates record; };
struct CalibrationExamplePy { rewards::CalibrationExample record; };
struct GoldExamplePy { rewards::GoldExample record; };
// There is no wrapper for ContextOverrideStatus next to this one: ContextOverrideStatusPy is also
// used by container_overrides.cpp, so it can't be private to this source file.
struct ContextOverridePy { overrides::ContextOverride record; };
struct ArtifactPy { artifacts::Artifact record; };
struct ArtifactBundlePy { artifacts::ArtifactBundle record; };

// The bare name is now the Python class object, while the core type of the same name is reached
// through its namespace, as in rubrics::CriterionExample. The string is the name given for the
// Python class. The compiler doesn't compare it with the template argument, so a copied line needs
// all its places changed: the two wrapper types, the variable and the string.
extern const py::Class<CriterionExamplePy> CriterionExample = py::record_class<CriterionExamplePy>("CriterionExample");
extern const py::Class<CriterionPy> Criterion = py::record_class<CriterionPy>("Criterion");
extern const py::Class<RubricPy> Rubric = py::record_class<RubricPy>("Rubric");
extern const py::Class<CriterionScoreDataPy> CriterionScoreData =
    py::record_class<CriterionScoreDataPy>("CriterionScoreData");
extern const py::Class<RubricAssignmentPy> RubricAssignment = py::record_class<RubricAssignmentPy>("RubricAssignment");
extern const py::Class<JudgementPy> Judgement = py::record_class<JudgementPy>("Judgement");
extern const py::Class<ObjectiveSpecPy> ObjectiveSpec = py::record_class<ObjectiveSpecPy>("ObjectiveSpec");
extern const py::Class<RewardObservationPy> RewardObservation =
    py::record_class<RewardObservationPy>("RewardObservation");
// Outcome, event and instance assignments are three separate classes over three core records, so
// an object of one is not an instance of another merely because their fields may look alike.
extern const py::Class<OutcomeObjectiveAssignmentPy> OutcomeObjectiveAssignment =
    py::record_class<OutcomeObjectiveAssignmentPy>("OutcomeObjectiveAssignment");
extern const py::Class<EventObjectiveAssignmentPy> EventObjectiveAssignment =
    py::record_class<EventObjectiveAssignmentPy>("EventObjectiveAssignment");
extern const py::Class<InstanceObjectiveAssignmentPy> InstanceObjectiveAssignment =
    py::record_class<InstanceObjectiveAssignmentPy>("InstanceObjectiveAssignment");
extern const py::Class<OutcomeRewardRecordPy> OutcomeRewardRecord =
    py::record_class<OutcomeRewardRecordPy>("OutcomeRewardRecord");
extern const py::Class<EventRewardRecordPy> EventRewardRecord =
    py::record_class<EventRewardRecordPy>("EventRewardRecord");
extern const py::Class<RewardAggregatesPy> RewardAggregates = py::record_class<RewardAggregatesPy>("RewardAggregates");
extern const py::Class<CalibrationExamplePy> CalibrationExample =
    py::record_class<CalibrationExamplePy>("CalibrationExample");
extern const py::Class<GoldExamplePy> GoldExample = py::record_class<GoldExamplePy>("GoldExample");
extern const py::Class<ContextOverridePy> ContextOverride = py::record_class<ContextOverridePy>("ContextOverride");
// This registers the type of the items returned by container_apply_context_overrides. The wrapper
// type has to be the same in both places, or the returned statuses would not belong to this class.
extern const py::Class<ContextOverrideStatusPy> ContextOverrideStatus =
    py::record_class<ContextOverrideStatusPy>("ContextOverrideStatus");
extern const py::Class<ArtifactPy> Artifact = py::record_class<ArtifactPy>("Artifact");
// A new record class takes two additions here: a wrapper struct above and an object like this one.
// A normaliser is separate and optional.
extern const py::Class<ArtifactBundlePy> ArtifactBundle = py::record_class<ArtifactBundlePy>("ArtifactBundle");

}  // namespace orvex::pyapi
