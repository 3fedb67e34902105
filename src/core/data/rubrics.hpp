// Rubrics: how an output is to be judged. A rubric is a versioned set of criteria with
// an optional goal, the name of its aggregation method and free metadata; a criterion
// carries its weight, a required flag, an optional top of its scale and examples.
// Plain data: nothing here aggregates, checks weights or relates fields.
#pragma once

#include "core/base/json.hpp"
#include "core/base/record.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvex::data::rubrics {

// The aggregation of a rubric that names none.
std::string default_aggregation();

// One sample content with the score it is expected to get.
struct CriterionExample {
    std::string content;
    double expected_score = 0.0;
    std::optional<std::string> explanation;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        return fields("CriterionExample", field("content", &CriterionExample::content).required(),
                      field("expected_score", &CriterionExample::expected_score).required(),
                      field("explanation", &CriterionExample::explanation));
    }
};

struct Criterion {
    std::string id;
    std::string description;
    double weight = 1.0;
    bool required = false;
    std::optional<double> scale_max;
    std::vector<CriterionExample> examples;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        return fields("Criterion", field("id", &Criterion::id).required(),
                      field("description", &Criterion::description).required(), field("weight", &Criterion::weight),
                      field("required", &Criterion::required), field("scale_max", &Criterion::scale_max),
                      field("examples", &Criterion::examples));
    }
};

struct Rubric {
    std::string version;
    std::optional<std::string> goal_text;
    std::vector<Criterion> criteria;
    std::string aggregation = default_aggregation();
    std::map<std::string, json::Tree> metadata;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        return fields("Rubric", field("version", &Rubric::version).required(), field("goal_text", &Rubric::goal_text),
                      field("criteria", &Rubric::criteria), field("aggregation", &Rubric::aggregation),
                      field("metadata", &Rubric::metadata));
    }
};

}  // namespace orvex::data::rubrics
