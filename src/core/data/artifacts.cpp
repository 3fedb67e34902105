/*
 * Measures artifact content for size limits and reads artifact lists through the generic record
 * reader.
 */
#include "core/data/artifacts.hpp"

#include <new>
#include <stdexcept>

namespace orvex::data::artifacts {

std::uint64_t ArtifactContent::size_bytes() const noexcept {
    if (const auto* t = text()) return t->size();
    try {
        // Keys, quotes and braces count too: a single entry a with value 1 dumps as {"a":1}, 7
        // bytes.
        json::Value obj = json::Value::object();
        for (const auto& [k, e] : *structured()) obj[k] = e;
        return json::dump(obj).size();
    } catch (const std::bad_alloc&) {
        // The method is noexcept, so an escaping exception would terminate the process.
        return unmeasurable;
    } catch (const std::length_error&) {
        return unmeasurable;
    }
}

record::ReadResult<std::vector<Artifact>> read_artifact_list(const json::Value& value) {
    return record::read<std::vector<Artifact>>(value);
}

}  // namespace orvex::data::artifacts
