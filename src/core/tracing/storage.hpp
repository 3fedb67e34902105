// Where traces are stored and the interface of a trace store.
//
// `TraceStorage` is what the session tracer programs against; `LibsqlTraceStorage`
// (libsql_storage.hpp) is its one implementation. A store is shared through a
// reference-counted handle and may serve several callers on several threads at once.
//
// Every operation is one transaction: it happens whole or not at all, so a failed call
// can be repeated without storing anything twice.
#pragma once

#include "core/base/datetime.hpp"
#include "core/base/json.hpp"
#include "core/tracing/error.hpp"
#include "core/tracing/models.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace orvex::tracing {

// The location of a store.
//   url ":memory:"                                   a private in-memory database
//   url beginning "libsql://", "https://", "http://"  a remote libSQL database
//   anything else                                    the path of a local database file
struct StorageConfig {
    std::string url;
    std::optional<std::string> auth_token;  // remote databases only
    bool auto_initialize = true;            // create the schema while opening

    static StorageConfig memory() { return {":memory:", std::nullopt, true}; }
    static StorageConfig turso(std::string url, std::string auth_token) {
        return {std::move(url), std::move(auth_token), true};
    }
};

enum class StorageLocation : std::uint8_t { Memory, File, Remote };

// The location rule above (prefixes compared exactly, case-sensitively).
StorageLocation classify_location(std::string_view url);

// The parameters of a free query.
struct QueryParams {
    struct None {};
    using Positional = std::vector<json::Value>;                          // ?1, ?2, ...
    using Named = std::vector<std::pair<std::string, json::Value>>;       // ":id", "@id", "$id"
    std::variant<None, Positional, Named> params;
};

// A finished session as the tracer hands it over for storing at once: the trace and,
// for each entry of its event and message histories, the step it was recorded in.
struct SessionToStore {
    const models::SessionTrace* trace = nullptr;
    std::vector<std::optional<std::string>> event_steps;    // parallel to trace->event_history
    std::vector<std::optional<std::string>> message_steps;  // parallel to markov_blanket_message_history
};

template <class T>
using Op = boost::asio::awaitable<TraceResult<T>>;

class TraceStorage {
public:
    virtual ~TraceStorage() = default;

    // Creates the schema (once per store).
    virtual Op<void> initialize() = 0;
    // Closes the connection; every later operation fails with a database error.
    virtual Op<void> close() = 0;
    // Creates the session's row unless it exists.
    virtual Op<void> ensure_session(const std::string& session_id, const datetime::UtcTime& created_at,
                                    const json::Value& metadata) = 0;
    // The stored outline of a session (steps, no events or messages), if stored.
    virtual Op<std::optional<models::SessionTrace>> get_session(const std::string& session_id) = 0;
    // Removes every row of a session; true when its session row existed.
    virtual Op<bool> delete_session(const std::string& session_id) = 0;
    // Creates the step's row unless it exists; the row's id either way.
    virtual Op<std::int64_t> ensure_timestep(const std::string& session_id, const models::SessionTimeStep& step) = 0;
    virtual Op<void> update_timestep(const std::string& session_id, const std::string& step_id,
                                     const std::optional<datetime::UtcTime>& completed_at) = 0;
    virtual Op<std::int64_t> insert_event(const std::string& session_id, std::optional<std::int64_t> timestep_id,
                                          const models::TracingEvent& event) = 0;
    virtual Op<std::int64_t> insert_message(const std::string& session_id, std::optional<std::int64_t> timestep_id,
                                            const models::MarkovBlanketMessage& message) = 0;
    // The same inserts done here and now when the store can do them without waiting (the
    // embedded engine, its connection free); null when it cannot, and nothing is done.
    virtual std::optional<TraceResult<std::int64_t>> insert_event_now(const std::string& session_id,
                                                                      std::optional<std::int64_t> timestep_id,
                                                                      const models::TracingEvent& event) {
        (void)session_id, (void)timestep_id, (void)event;
        return std::nullopt;
    }
    virtual std::optional<TraceResult<std::int64_t>> insert_message_now(const std::string& session_id,
                                                                        std::optional<std::int64_t> timestep_id,
                                                                        const models::MarkovBlanketMessage& message) {
        (void)session_id, (void)timestep_id, (void)message;
        return std::nullopt;
    }
    virtual Op<std::int64_t> insert_outcome_reward(const std::string& session_id,
                                                   const models::OutcomeReward& reward) = 0;
    virtual Op<std::int64_t> insert_event_reward(const std::string& session_id, std::int64_t event_id,
                                                 std::optional<std::int64_t> message_id,
                                                 std::optional<std::int32_t> turn_number,
                                                 const models::EventReward& reward) = 0;
    // Runs the caller's SQL as given; one object per row, column name to value.
    virtual Op<std::vector<json::Value>> query(const std::string& sql, QueryParams params) = 0;
    // Recounts the session's steps, events and messages into its row.
    virtual Op<void> update_session_counts(const std::string& session_id) = 0;
    // Stores a whole finished session at once (rows created when missing: the session,
    // its steps with their end times, every event and message, the counts).
    virtual Op<void> store_session(const SessionToStore& session) = 0;

    // Throws rt::ReEntered when a call that encloses the calling one on its thread holds
    // or waits for the store (a signal handler, a finalizer or a callback run inside a
    // call on the store): a wait for it could only end with that call.
    virtual void refuse_reentry() const {}
};

}  // namespace orvex::tracing
