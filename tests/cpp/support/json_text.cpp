/*
 * Reads JSON literals with nlohmann's throwing parse, so a malformed text raises an exception
 * instead of giving a value, and prints values for GoogleTest as compact one-line dumps.
 */
#include "support/json_text.hpp"

#include <ostream>
#include <string>

namespace orvex::test {

json::Value parse(std::string_view text) { return json::Value::parse(text); }
json::Ordered parse_ordered(std::string_view text) { return json::Ordered::parse(text); }
json::Value J(std::string_view text) { return json::Value::parse(text); }

}  // namespace orvex::test

NLOHMANN_JSON_NAMESPACE_BEGIN
void PrintTo(const orvex::json::Value& v, std::ostream* os) { *os << v.dump(); }
void PrintTo(const orvex::json::Ordered& v, std::ostream* os) { *os << v.dump(); }
NLOHMANN_JSON_NAMESPACE_END
