// Wrapper types of data record classes that other area files hand back as instances.
#pragma once

#include "core/data/context_override.hpp"

namespace orvex::pyapi {

// The class ContextOverrideStatus (data.cpp); container_apply_context_overrides returns
// its instances.
struct ContextOverrideStatusPy {
    data::context_override::ContextOverrideStatus record;
};

}  // namespace orvex::pyapi
