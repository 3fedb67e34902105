/*
 * Supplies the aggregation name that a rubric starts with.
 */
#include "core/data/rubrics.hpp"

namespace orvex::data::rubrics {

std::string default_aggregation() { return "weighted_sum"; }

}  // namespace orvex::data::rubrics
