// Independent implementations judging this system's results: Python scripts of
// tests/python/support run on one request each.
#pragma once

#include "core/base/json.hpp"

#include <string_view>

namespace orvex::testing {

// Runs `python3 tests/python/support/<script> <file>` with the request written to that
// temporary file as JSON, and returns the JSON the script prints. A failed run throws
// "<script> failed (<hint>): <its output>" (the hint says what it needs installed).
json::Value run_python_oracle(std::string_view script, const json::Value& request, std::string_view hint);

}  // namespace orvex::testing
