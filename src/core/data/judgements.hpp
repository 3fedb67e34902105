// Judgements: the outcome of judging something against a rubric, with the optional
// per-criterion result and its totals. Plain data: totals, normalised values and pass
// flags travel exactly as they arrive; nothing recomputes or cross-checks them.
#pragma once

#include "core/base/json.hpp"
#include "core/base/record.hpp"

#include <map>
#include <optional>
#include <string>

namespace orvex::data::judgements {

// The result for one criterion.
struct CriterionScoreData {
    double score = 0.0;
    std::optional<std::string> reason;
    double weight = 1.0;
    std::optional<double> normalized_score;
    std::optional<bool> passed;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        return fields("CriterionScoreData", field("score", &CriterionScoreData::score).required(),
                      field("reason", &CriterionScoreData::reason), field("weight", &CriterionScoreData::weight),
                      field("normalized_score", &CriterionScoreData::normalized_score),
                      field("passed", &CriterionScoreData::passed));
    }
};

// The per-criterion result of a rubric, keyed by criterion.
struct RubricAssignment {
    std::map<std::string, CriterionScoreData> criterion_scores;
    double total = 0.0;
    std::optional<std::string> rubric_ref;
    std::optional<std::string> summary;
    std::optional<bool> all_required_passed;
    std::optional<double> normalized_total;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        return fields("RubricAssignment", field("criterion_scores", &RubricAssignment::criterion_scores),
                      field("total", &RubricAssignment::total), field("rubric_ref", &RubricAssignment::rubric_ref),
                      field("summary", &RubricAssignment::summary),
                      field("all_required_passed", &RubricAssignment::all_required_passed),
                      field("normalized_total", &RubricAssignment::normalized_total));
    }
};

// One verdict.
struct Judgement {
    std::optional<RubricAssignment> rubric_assignment;
    std::map<std::string, json::Tree> annotation;
    std::optional<bool> passed;
    std::optional<double> confidence;
    std::optional<std::string> source;
    std::optional<std::string> judged_at;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        return fields("Judgement", field("rubric_assignment", &Judgement::rubric_assignment),
                      field("annotation", &Judgement::annotation), field("passed", &Judgement::passed),
                      field("confidence", &Judgement::confidence), field("source", &Judgement::source),
                      field("judged_at", &Judgement::judged_at));
    }
};

}  // namespace orvex::data::judgements
