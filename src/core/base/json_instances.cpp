// The explicit instantiations that core/base/json.hpp declares for unoptimised builds.
#include "core/base/json.hpp"

template class nlohmann::basic_json<>;
template class nlohmann::basic_json<nlohmann::ordered_map>;
