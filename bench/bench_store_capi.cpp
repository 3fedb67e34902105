// The peer of bench_store.py: the trace store's statements for N events with messages,
// straight through SQLite's C API with prepared statements, one commit per insert (as
// the store does), on the same schema and connection settings.
//
//     bench_store_capi PATH|:memory: N     prints "seconds <elapsed>"
#include "core/tracing/libsql_storage.hpp"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The bind calls in main address these 21 placeholders by number, so a change to the column order
// must be made there too: ?9 is input_tokens and gets 100, ?20 is metadata and gets the JSON text.
const char* insert_event =
    "INSERT INTO events (session_id, timestep_id, event_type, system_instance_id, event_time, message_time,\n"
    "                                 model_name, provider, input_tokens, output_tokens, total_tokens, cost_cents, "
    "latency_ms,\n"
    "                                 call_records, reward, terminated, truncated, system_state_before, "
    "system_state_after,\n"
    "                                 metadata, event_metadata)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, "
    "?21)";
const char* insert_message =
    "INSERT INTO messages (session_id, timestep_id, message_type, content, event_time, message_time, metadata)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

// Accepts the three success codes because exec and prepare answer SQLITE_OK, while a finished
// insert answers SQLITE_DONE. Anything else prints the connection's last message and ends the
// process with status 1.
void check(int rc, sqlite3* db) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_store_capi PATH|:memory: N\n");
        return 2;
    }
    const std::string path = argv[1];
    const int n = std::atoi(argv[2]);
    sqlite3* db = nullptr;
    // NOMUTEX drops the connection's own locking, which holds only while a single thread uses it,
    // as here.
    check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr),
          db);
    if (path != ":memory:") check(sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), db);
    for (auto stmt : orvex::tracing::schema_statements())
        check(sqlite3_exec(db, std::string(stmt).c_str(), nullptr, nullptr, nullptr), db);
    check(sqlite3_exec(db,
                       "INSERT INTO session_traces (session_id, created_at, metadata) VALUES "
                       "('bench', '2024-01-01T00:00:00+00:00', '{}');"
                       "INSERT INTO session_timesteps (session_id, step_id, step_index, started_at, step_metadata) "
                       "VALUES ('bench', 'step', 0, '2024-01-01T00:00:00+00:00', '{}')",
                       nullptr, nullptr, nullptr),
          db);
    // The step's row was the last one inserted, so this is its id; every event and message below
    // refers to it.
    const std::int64_t step = sqlite3_last_insert_rowid(db);
    sqlite3_stmt* ev = nullptr;
    sqlite3_stmt* msg = nullptr;
    // Both statements are compiled once, before the clock starts, and reused for each row.
    check(sqlite3_prepare_v2(db, insert_event, -1, &ev, nullptr), db);
    check(sqlite3_prepare_v2(db, insert_message, -1, &msg, nullptr), db);

    const auto start = std::chrono::steady_clock::now();
    std::int64_t sum = 0;
    for (int i = 0; i < n; ++i) {
        // SQLITE_STATIC makes SQLite keep the pointer instead of copying the text, so this string
        // must outlive the step that reads it. For i = 3 it is {"i":3,"tag":"bench"}.
        const std::string meta = "{\"i\":" + std::to_string(i) + ",\"tag\":\"bench\"}";
        sqlite3_bind_text(ev, 1, "bench", -1, SQLITE_STATIC);
        sqlite3_bind_int64(ev, 2, step);
        sqlite3_bind_text(ev, 3, "cais", -1, SQLITE_STATIC);
        sqlite3_bind_text(ev, 4, "agent", -1, SQLITE_STATIC);
        sqlite3_bind_double(ev, 5, 1700000000.0 + i);
        sqlite3_bind_null(ev, 6);
        sqlite3_bind_text(ev, 7, "gpt-4", -1, SQLITE_STATIC);
        sqlite3_bind_text(ev, 8, "openai", -1, SQLITE_STATIC);
        sqlite3_bind_int64(ev, 9, 100);
        sqlite3_bind_int64(ev, 10, 20);
        sqlite3_bind_int64(ev, 11, 120);
        sqlite3_bind_int64(ev, 12, 1);
        sqlite3_bind_int64(ev, 13, 250);
        // Placeholders 14 to 19, call_records through system_state_after, stay null.
        for (int k = 14; k <= 19; ++k) sqlite3_bind_null(ev, k);
        sqlite3_bind_text(ev, 20, meta.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_null(ev, 21);
        // No transaction is open, so this step also commits the row, and the timing includes that
        // commit.
        check(sqlite3_step(ev), db);
        sum += sqlite3_last_insert_rowid(db);
        // A stepped statement takes new bindings only after a reset, so the next round depends on
        // this.
        sqlite3_reset(ev);

        const std::string text = "message number " + std::to_string(i);
        sqlite3_bind_text(msg, 1, "bench", -1, SQLITE_STATIC);
        sqlite3_bind_int64(msg, 2, step);
        sqlite3_bind_text(msg, 3, "assistant", -1, SQLITE_STATIC);
        sqlite3_bind_text(msg, 4, text.c_str(), -1, SQLITE_STATIC);
        // The tracer stamps a message with the time it is recorded.
        const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        sqlite3_bind_double(msg, 5, now);
        sqlite3_bind_null(msg, 6);
        sqlite3_bind_text(msg, 7, "{}", -1, SQLITE_STATIC);
        check(sqlite3_step(msg), db);
        sum += sqlite3_last_insert_rowid(db);
        sqlite3_reset(msg);
    }
    // The clock is read before the cleanup, so finalizing and closing, with any checkpoint of the
    // log, are not counted.
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Statements go before the connection, since sqlite3_close refuses with SQLITE_BUSY while any
    // remain.
    sqlite3_finalize(ev);
    sqlite3_finalize(msg);
    sqlite3_close(db);
    std::printf("seconds %.6f ids %lld\n", secs, static_cast<long long>(sum));
    return 0;
}
