// The error of every trace storage and session tracer operation.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace orvex::tracing {

class TracingError {
public:
    enum class Kind : std::uint8_t {
        Database,               // "database error: {}"
        NoActiveSession,        // "no active session"
        NoActiveTimestep,       // "no active timestep"
        SessionAlreadyActive,   // "session already active: {}" (the current session's id)
        InvalidState,           // "invalid state: {}"
        Serialization,          // "serialization error: {}"
        StorageNotInitialized,  // "storage not initialized"
        Internal,               // "internal error: {}"
    };

    // A failure reported by the SQL engine (local or remote), with its own text.
    static TracingError database(std::string text) { return {Kind::Database, std::move(text)}; }
    static TracingError no_active_session() { return {Kind::NoActiveSession, {}}; }
    static TracingError no_active_timestep() { return {Kind::NoActiveTimestep, {}}; }
    static TracingError session_already_active(std::string id) { return {Kind::SessionAlreadyActive, std::move(id)}; }
    static TracingError invalid_state(std::string text) { return {Kind::InvalidState, std::move(text)}; }
    static TracingError serialization(std::string text) { return {Kind::Serialization, std::move(text)}; }
    static TracingError storage_not_initialized() { return {Kind::StorageNotInitialized, {}}; }
    static TracingError internal(std::string text) { return {Kind::Internal, std::move(text)}; }

    Kind kind() const { return kind_; }
    // The carried text (empty for the kinds that carry none).
    const std::string& text() const { return text_; }
    // The display form of the table above.
    std::string to_string() const;

    friend bool operator==(const TracingError&, const TracingError&) = default;

private:
    TracingError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
    Kind kind_;
    std::string text_;
};

template <class T>
using TraceResult = std::expected<T, TracingError>;

}  // namespace orvex::tracing
