// The trace store on the embedded SQL engine: SQLite for ":memory:" and database
// files, a remote libSQL server (Hrana over HTTP) for "libsql://", "https://" and
// "http://" URLs.
//
// One connection per store, behind an asynchronous lock that each operation holds from
// its first statement to its last row, so the operations of a store reach the database
// one at a time. Each operation is one transaction:
//   - an insert and the row id it returns come from the same statement run (the
//     engine's last-insert id), so a failure stores nothing and a retry stores once;
//   - `ensure_timestep`'s insert and the read of the step's id, the two reads of
//     `get_session`, the six deletes of `delete_session` and the schema each run
//     together, all or nothing.
// `close` closes the connection: later operations fail with
// "database error: the database connection is closed".
//
// A new database file is created with mode 0600 and uses write-ahead logging. The SQL
// of `query` is the caller's and runs as given (one statement; values only as bound
// parameters), on a connection with extension loading off and SQLite's defensive mode
// on.
#pragma once

#include "core/base/async_mutex.hpp"
#include "core/tracing/sql_backend.hpp"
#include "core/tracing/storage.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

namespace orvex::tracing {

class LibsqlTraceStorage final : public TraceStorage {
public:
    // Opens the store that `config.url` names (classify_location) and, with
    // `auto_initialize`, creates the schema.
    static Op<std::shared_ptr<LibsqlTraceStorage>> open(StorageConfig config);
    // Opens the database file at `path`, whatever the path looks like (never a remote
    // or in-memory database).
    static Op<std::shared_ptr<LibsqlTraceStorage>> open_file(std::string path);

    LibsqlTraceStorage(std::unique_ptr<sql::Backend> backend, StorageConfig config);
    ~LibsqlTraceStorage() override;

    const StorageConfig& config() const { return config_; }
    StorageLocation location() const { return location_; }

    Op<void> initialize() override;
    Op<void> close() override;
    Op<void> ensure_session(const std::string& session_id, const datetime::UtcTime& created_at,
                            const json::Value& metadata) override;
    Op<std::optional<models::SessionTrace>> get_session(const std::string& session_id) override;
    Op<bool> delete_session(const std::string& session_id) override;
    Op<std::int64_t> ensure_timestep(const std::string& session_id, const models::SessionTimeStep& step) override;
    Op<void> update_timestep(const std::string& session_id, const std::string& step_id,
                             const std::optional<datetime::UtcTime>& completed_at) override;
    Op<std::int64_t> insert_event(const std::string& session_id, std::optional<std::int64_t> timestep_id,
                                  const models::TracingEvent& event) override;
    Op<std::int64_t> insert_message(const std::string& session_id, std::optional<std::int64_t> timestep_id,
                                    const models::MarkovBlanketMessage& message) override;
    std::optional<TraceResult<std::int64_t>> insert_event_now(const std::string& session_id,
                                                              std::optional<std::int64_t> timestep_id,
                                                              const models::TracingEvent& event) override;
    std::optional<TraceResult<std::int64_t>> insert_message_now(const std::string& session_id,
                                                                std::optional<std::int64_t> timestep_id,
                                                                const models::MarkovBlanketMessage& message) override;
    Op<std::int64_t> insert_outcome_reward(const std::string& session_id, const models::OutcomeReward& reward) override;
    Op<std::int64_t> insert_event_reward(const std::string& session_id, std::int64_t event_id,
                                         std::optional<std::int64_t> message_id,
                                         std::optional<std::int32_t> turn_number,
                                         const models::EventReward& reward) override;
    Op<std::vector<json::Value>> query(const std::string& sql, QueryParams params) override;
    Op<void> update_session_counts(const std::string& session_id) override;
    Op<void> store_session(const SessionToStore& session) override;
    void refuse_reentry() const override;

private:
    static Op<std::shared_ptr<LibsqlTraceStorage>> open_at(StorageConfig config, StorageLocation location);
    // Runs statements under the connection lock; engine failures become Database.
    Op<std::vector<sql::StmtResult>> run(std::vector<sql::Statement> statements, bool atomic);
    // The same run done here and now when the connection is free and the engine answers
    // at once (the embedded one); nullopt otherwise (then `run`).
    std::optional<TraceResult<std::vector<sql::StmtResult>>> run_at_once(std::span<const sql::Statement> statements,
                                                                         bool atomic);
    Op<std::int64_t> insert(sql::Statement statement);
    // One insert run at once as `run_at_once` does; its row id.
    std::optional<TraceResult<std::int64_t>> insert_now(const sql::Statement& statement);

    std::unique_ptr<sql::Backend> backend_;
    rt::AsyncMutex connection_{"LibsqlTraceStorage"};
    StorageConfig config_;
    StorageLocation location_ = StorageLocation::Memory;
    rt::AsyncMutex initialized_lock_{"LibsqlTraceStorage"};
    bool initialized_ = false;  // under initialized_lock_
    std::atomic<bool> closed_{false};
};

// ---- the parts below are the store's own rules, exposed for tests

// The schema: six tables and six indexes, "IF NOT EXISTS" (2,620 bytes).
extern const std::string_view schema_text;
// The schema's statements: the text cut at ";", trimmed, empty pieces dropped.
std::vector<std::string_view> schema_statements();

// A JSON value as a SQL parameter: null NULL, booleans 1/0, integers INTEGER (above the
// signed 64-bit range REAL), floats REAL, strings TEXT, arrays and objects their
// compact JSON text (keys sorted).
sql::Value json_to_libsql(const json::Value& value);
// A result column's value as JSON: NULL null, INTEGER, REAL (null when not finite),
// TEXT (invalid UTF-8 replaced), BLOB an array of its bytes.
json::Value sql_to_json(const sql::Value& value);
// The time text of the database: RFC 3339, offset "+00:00".
std::string time_text(const datetime::UtcTime& t);
// Dollars to whole cents, halves away from zero, NaN 0, saturated.
std::int64_t cost_cents(double usd);

}  // namespace orvex::tracing
