// What every fuzz target shares: a check that stops the run with a readable report
// when two readings of one input disagree.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace orvex::fuzz {

[[noreturn]] inline void fail(const char* what, const char* file, int line, std::string_view detail = {}) {
    std::fprintf(stderr, "\n==fuzz check failed== %s (%s:%d)\n", what, file, line);
    if (!detail.empty()) std::fprintf(stderr, "%.*s\n", static_cast<int>(detail.size()), detail.data());
    std::abort();
}

}  // namespace orvex::fuzz

// FUZZ_CHECK(condition) or FUZZ_CHECK(condition, detail text).
#define FUZZ_CHECK(cond, ...)                                                      \
    do {                                                                           \
        if (!(cond)) ::orvex::fuzz::fail(#cond, __FILE__, __LINE__ __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)
