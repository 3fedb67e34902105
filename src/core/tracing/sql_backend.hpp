// The SQL engines behind a trace store: SQLite through its C library for in-memory and
// file databases, and a remote libSQL server over Hrana (version 3, HTTP pipelines).
// Only the trace store includes this header; SQLite's own header stays in
// sqlite_backend.cpp.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace orvex::tracing::sql {

struct Blob {
    std::string bytes;
    friend bool operator==(const Blob&, const Blob&) = default;
};

// A SQL value: NULL, INTEGER, REAL, TEXT or BLOB.
using Value = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

struct Statement {
    std::string_view sql;  // valid until the run completes
    std::vector<Value> args;                            // ?1, ?2, ...
    std::vector<std::pair<std::string, Value>> named;   // by full name (":id")
    // One of the store's own fixed statements: an engine may keep it prepared.
    bool fixed = false;
};

struct StmtResult {
    std::vector<std::optional<std::string>> columns;  // a column without a name: nullopt
    std::vector<std::vector<Value>> rows;
    std::int64_t changes = 0;  // rows changed by an INSERT, UPDATE or DELETE
    std::optional<std::int64_t> last_insert_rowid;
};

// Failures carry the engine's message.
using Outcome = std::expected<std::vector<StmtResult>, std::string>;

class Backend {
public:
    virtual ~Backend() = default;
    // Runs the statements one after the other and returns one result each. With
    // `atomic`, in one transaction: on a failure nothing of them stays. The embedded
    // engine runs them on the runtime's threads, where the awaiting operation's
    // cancellation interrupts them (the run ends once they have stopped). Memory that
    // cannot be had throws std::bad_alloc, an answer too large to hold included.
    virtual boost::asio::awaitable<Outcome> run(std::vector<Statement> statements, bool atomic) = 0;
    // The same run done at once on the calling thread, for an engine that never waits
    // (the embedded one); nullopt from an engine that must wait (then `run`).
    virtual std::optional<Outcome> run_at_once(std::span<const Statement> statements, bool atomic) {
        (void)statements;
        (void)atomic;
        return std::nullopt;
    }
    // Closes the connection (idempotent).
    virtual void close() = 0;
};

// A private in-memory database.
// Both embedded opens throw rt::InheritedState, before anything is touched, in a
// process forked while another thread of its parent was inside SQLite (its fork took
// none of SQLite's own locks, see sqlite_backend.cpp): SQLite cannot be used there.
std::expected<std::unique_ptr<Backend>, std::string> open_memory();
// The database file at `path`, created (mode 0600) when missing; write-ahead logging.
// The path is always a file name: it is never read as a URI or as ":memory:".
std::expected<std::unique_ptr<Backend>, std::string> open_file(const std::string& path);
// A remote database: `url` with scheme libsql, https or http; `auth_token` sent as the
// bearer token when not empty.
std::expected<std::unique_ptr<Backend>, std::string> open_remote(const std::string& url, const std::string& auth_token);

// ---- Hrana JSON, exposed for tests

// The pipeline body of one run (statements as a batch inside a transaction when
// `atomic`, else one execute request each), ending with a close request.
std::string hrana_pipeline_body(const std::vector<Statement>& statements, bool atomic);
// The results of a pipeline answer for `count` statements run as `hrana_pipeline_body`
// sent them. An error the server reports is quoted as hrana_excerpt gives it.
Outcome hrana_read_answer(std::string_view body, std::size_t count, bool atomic, std::string_view token = {});
// What an error text quotes of the server's words (a statement's error message, the
// body of an error answer): at most the first 200 bytes, cut on a character boundary
// (text::excerpt), with every whole `token` in them (when it has 4 bytes or more)
// written "[token]" before the cut, so that no part of it is quoted.
std::string hrana_excerpt(std::string_view text, std::string_view token);
// The pipeline endpoint of a database URL ("libsql://h" -> "https://h/v3/pipeline");
// query and fragment are dropped.
std::string hrana_pipeline_url(std::string_view url);

}  // namespace orvex::tracing::sql
