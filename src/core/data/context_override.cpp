/*
 * Reads a JSON array into context overrides through the generic record reader, using
 * ContextOverride::record_fields.
 */
#include "core/data/context_override.hpp"

namespace orvex::data::context_override {

record::ReadResult<std::vector<ContextOverride>> read_context_override_list(const json::Value& value) {
    return record::read<std::vector<ContextOverride>>(value);
}

}  // namespace orvex::data::context_override
