/*
 * Renders a tracing error as one line of display text, chosen by its kind, with the carried text
 * appended for the kinds that have one.
 */
#include "core/tracing/error.hpp"

namespace orvex::tracing {

std::string TracingError::to_string() const {
    switch (kind_) {
        case Kind::Database: return "database error: " + text_;
        case Kind::NoActiveSession: return "no active session";
        case Kind::NoActiveTimestep: return "no active timestep";
        case Kind::SessionAlreadyActive: return "session already active: " + text_;
        case Kind::InvalidState: return "invalid state: " + text_;
        case Kind::Serialization: return "serialization error: " + text_;
        case Kind::StorageNotInitialized: return "storage not initialized";
        case Kind::Internal: return "internal error: " + text_;
    }
    // Reached only if `kind_` holds no listed enumerator; without it control would run off the end
    // of a non-void function.
    return "internal error: " + text_;
}

}  // namespace orvex::tracing
