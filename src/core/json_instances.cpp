// The explicit instantiations that core/json.hpp declares for unoptimised builds.
#include "core/json.hpp"

template class nlohmann::basic_json<>;
template class nlohmann::basic_json<nlohmann::ordered_map>;
