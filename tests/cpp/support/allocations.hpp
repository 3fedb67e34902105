// The allocations of the test executable, seen and failed on purpose: every plain form
// of operator new and delete is replaced (support/allocations.cpp), so that a test can
// count what some code allocates on its thread, or make memory run out under it.
#pragma once

#include <functional>

namespace orvex::test {

// The allocations that `f` makes on the calling thread.
long allocations_of(const std::function<void()>& f);

// How code run with memory gone ended.
enum class Ended { returned, out_of_memory };

// Runs `f` with memory gone from its `n`-th allocation on the calling thread on (1: the
// first): that allocation and every later one fails, as at an address-space limit,
// until `f` returns or throws std::bad_alloc (which is taken here). Memory that cannot be
// had where an exception is unwinding, or in a destructor, ends the process.
Ended with_memory_gone_from(long n, const std::function<void()>& f);

}  // namespace orvex::test
