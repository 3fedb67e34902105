// A caller that wants a long step to stop (core/base/interrupt.hpp) once it has looked a given
// number of times, for tests of steps that answer their caller.
#pragma once

#include "core/base/interrupt.hpp"

namespace orvex::testing {

// Answers false to the first `after` looks and true from then on; counts every look.
// StopAfter(0) wants the step to stop from its first look on.
struct StopAfter final : rt::InterruptWatch {
    explicit StopAfter(long after) : left(after) {}
    long left;
    int asked = 0;
    bool interrupted() override {
        ++asked;
        return left-- <= 0;
    }
};

}  // namespace orvex::testing
