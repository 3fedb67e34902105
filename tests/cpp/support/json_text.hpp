// JSON text in tests: literals read into values, and how GoogleTest prints a value. Both
// are compiled once (json_text.cpp), so that no test file instantiates the JSON parser
// or its printer again.
#pragma once

#include "core/base/json.hpp"

#include <iosfwd>
#include <string_view>

namespace orvex::test {

json::Value parse(std::string_view text);
json::Ordered parse_ordered(std::string_view text);
// The same as `parse`, short for the JSON literals of test tables.
json::Value J(std::string_view text);

}  // namespace orvex::test

// Found by GoogleTest (argument-dependent lookup) before its own printer, which would use
// the value's operator<<.
NLOHMANN_JSON_NAMESPACE_BEGIN
void PrintTo(const orvex::json::Value& v, std::ostream* os);
void PrintTo(const orvex::json::Ordered& v, std::ostream* os);
NLOHMANN_JSON_NAMESPACE_END
