// The built-in table of the string vocabularies of data payloads and job settings: for
// each vocabulary its constant names and their string values. Data only: no reader or
// validator consults it, and it is not kept in step with the enumerations of
// enums.hpp (it lists three of the five objective keys and three of the seven reward
// sources).
#pragma once

#include "core/errors.hpp"
#include "core/base/json.hpp"

#include <string_view>

namespace orvex::data::enum_values {

// The embedded JSON text of the table.
extern const std::string_view data_enum_values_text;

// Reads a vocabulary table text: an object of vocabularies, each an object of constant
// names to string values. A text that does not parse, or is not of that shape, is an
// internal error.
Result<json::Value> parse_data_enum_values(std::string_view text);

// A copy of the table, parsed from the embedded text on first use (once, whatever the
// number of threads asking). An embedded text that cannot be read is an internal error
// on every call.
Result<json::Value> data_enum_values();

}  // namespace orvex::data::enum_values
