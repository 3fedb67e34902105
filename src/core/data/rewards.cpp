/*
 * Supplies the objective key that reward records start with.
 */
#include "core/data/rewards.hpp"

namespace orvex::data::rewards {

std::string default_objective_key() { return "reward"; }

}  // namespace orvex::data::rewards
