/*
 * Keeps tracing sessions with their steps, events, messages and rewards in SQL tables, on an
 * embedded or a remote engine. Model values become the bound arguments of fixed statements, which
 * go to the backend under the connection lock and only while the store is open; rows read back are
 * turned into models or JSON. Inserts that return a row id first try to finish without suspending
 * and wait only if that is not possible. The tables must exist before the first write: opening
 * creates them when auto_initialize is set, otherwise initialize has to be called. Closing is
 * final.
 */
#include "core/tracing/libsql_storage.hpp"

#include "core/base/runtime.hpp"
#include "core/base/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>

namespace orvex::tracing {

using sql::Statement;
using sql::StmtResult;
using SqlValue = sql::Value;

// ---------------------------------------------------------------- texts

const std::string_view schema_text = R"(
CREATE TABLE IF NOT EXISTS session_traces (
    session_id TEXT PRIMARY KEY,
    created_at TEXT NOT NULL,
    num_timesteps INTEGER NOT NULL DEFAULT 0,
    num_events INTEGER NOT NULL DEFAULT 0,
    num_messages INTEGER NOT NULL DEFAULT 0,
    metadata TEXT
);

CREATE TABLE IF NOT EXISTS session_timesteps (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id TEXT NOT NULL,
    step_id TEXT NOT NULL,
    step_index INTEGER NOT NULL,
    turn_number INTEGER,
    started_at TEXT,
    completed_at TEXT,
    step_metadata TEXT,
    UNIQUE(session_id, step_id)
);

CREATE TABLE IF NOT EXISTS events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id TEXT NOT NULL,
    timestep_id INTEGER,
    event_type TEXT NOT NULL,
    system_instance_id TEXT,
    event_time REAL,
    message_time INTEGER,
    model_name TEXT,
    provider TEXT,
    input_tokens INTEGER,
    output_tokens INTEGER,
    total_tokens INTEGER,
    cost_cents INTEGER,
    latency_ms INTEGER,
    call_records TEXT,
    reward REAL,
    terminated INTEGER,
    truncated INTEGER,
    system_state_before TEXT,
    system_state_after TEXT,
    metadata TEXT,
    event_metadata TEXT
);

CREATE TABLE IF NOT EXISTS messages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id TEXT NOT NULL,
    timestep_id INTEGER,
    message_type TEXT NOT NULL,
    content TEXT NOT NULL,
    event_time REAL,
    message_time INTEGER,
    metadata TEXT
);

CREATE TABLE IF NOT EXISTS outcome_rewards (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id TEXT NOT NULL,
    objective_key TEXT DEFAULT 'reward',
    total_reward REAL NOT NULL,
    achievements_count INTEGER NOT NULL,
    total_steps INTEGER NOT NULL,
    created_at TEXT NOT NULL,
    reward_metadata TEXT,
    annotation TEXT
);

CREATE TABLE IF NOT EXISTS event_rewards (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    event_id INTEGER NOT NULL,
    session_id TEXT NOT NULL,
    message_id INTEGER,
    turn_number INTEGER,
    objective_key TEXT DEFAULT 'reward',
    reward_value REAL NOT NULL,
    reward_type TEXT,
    key TEXT,
    annotation TEXT,
    source TEXT,
    created_at TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_timesteps_session ON session_timesteps(session_id);
CREATE INDEX IF NOT EXISTS idx_events_session ON events(session_id);
CREATE INDEX IF NOT EXISTS idx_events_timestep ON events(timestep_id);
CREATE INDEX IF NOT EXISTS idx_messages_session ON messages(session_id);
CREATE INDEX IF NOT EXISTS idx_outcome_rewards_session ON outcome_rewards(session_id);
CREATE INDEX IF NOT EXISTS idx_event_rewards_session ON event_rewards(session_id);
)";

namespace {

// Leaves an existing row as it is: a later call with the same session_id does not overwrite
// created_at or metadata.
constexpr std::string_view kEnsureSession =
    "INSERT INTO session_traces (session_id, created_at, metadata)\n"
    "             VALUES (?1, ?2, ?3)\n"
    "             ON CONFLICT(session_id) DO NOTHING";

// A step already stored under the same session_id and step_id is kept unchanged, so repeating the
// write does no harm. Such a conflict inserts no row, which is why the id is read with kTimestepId
// and not taken from the last inserted row id.
constexpr std::string_view kEnsureTimestep =
    "INSERT INTO session_timesteps (session_id, step_id, step_index, turn_number, started_at, step_metadata)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
    "             ON CONFLICT(session_id, step_id) DO NOTHING";

constexpr std::string_view kTimestepId = "SELECT id FROM session_timesteps WHERE session_id = ?1 AND step_id = ?2";

constexpr std::string_view kUpdateTimestep =
    "UPDATE session_timesteps SET completed_at = ?1 WHERE session_id = ?2 AND step_id = ?3";

// Counts the rows afresh instead of adding to the old numbers, so running it twice gives the same
// result. It does not create a missing session row.
constexpr std::string_view kUpdateCounts =
    "UPDATE session_traces SET\n"
    "                num_timesteps = (SELECT COUNT(*) FROM session_timesteps WHERE session_id = ?1),\n"
    "                num_events = (SELECT COUNT(*) FROM events WHERE session_id = ?1),\n"
    "                num_messages = (SELECT COUNT(*) FROM messages WHERE session_id = ?1)\n"
    "             WHERE session_id = ?1";

// The numbers ?1 to ?21 are the places that event_args fills, one higher: a[11], the cost, is ?12.
// A new column needs a change here, in kInsertEventInStep and in event_args.
constexpr std::string_view kInsertEvent =
    "INSERT INTO events (session_id, timestep_id, event_type, system_instance_id, event_time, message_time,\n"
    "                                 model_name, provider, input_tokens, output_tokens, total_tokens, cost_cents, "
    "latency_ms,\n"
    "                                 call_records, reward, terminated, truncated, system_state_before, "
    "system_state_after,\n"
    "                                 metadata, event_metadata)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, "
    "?21)";

// The same insert when a whole session is stored at once: the step's row id is looked
// up by the step's text id (?22; ?2 stays unused).
constexpr std::string_view kInsertEventInStep =
    "INSERT INTO events (session_id, timestep_id, event_type, system_instance_id, event_time, message_time,\n"
    "                                 model_name, provider, input_tokens, output_tokens, total_tokens, cost_cents, "
    "latency_ms,\n"
    "                                 call_records, reward, terminated, truncated, system_state_before, "
    "system_state_after,\n"
    "                                 metadata, event_metadata)\n"
    "             VALUES (?1, (SELECT id FROM session_timesteps WHERE session_id = ?1 AND step_id = ?22), ?3, ?4, "
    "?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21)";

constexpr std::string_view kInsertMessage =
    "INSERT INTO messages (session_id, timestep_id, message_type, content, event_time, message_time, metadata)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

// The step is found by its text id in ?8, and ?2 is bound but not used. A NULL or unknown step id
// finds no row and leaves timestep_id NULL.
constexpr std::string_view kInsertMessageInStep =
    "INSERT INTO messages (session_id, timestep_id, message_type, content, event_time, message_time, metadata)\n"
    "             VALUES (?1, (SELECT id FROM session_timesteps WHERE session_id = ?1 AND step_id = ?8), ?3, ?4, "
    "?5, ?6, ?7)";

constexpr std::string_view kInsertEventReward =
    "INSERT INTO event_rewards (event_id, session_id, message_id, turn_number, objective_key,\n"
    "                                        reward_value, reward_type, key, annotation, source, created_at)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";

constexpr std::string_view kInsertOutcomeReward =
    "INSERT INTO outcome_rewards (session_id, objective_key, total_reward, achievements_count,\n"
    "                                          total_steps, created_at, reward_metadata, annotation)\n"
    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

constexpr std::string_view kGetSession = "SELECT session_id, created_at, metadata FROM session_traces WHERE session_id = ?1";

// read_step takes the columns by position, so their order here must not change without it.
constexpr std::string_view kGetSteps =
    "SELECT id, step_id, step_index, turn_number, started_at, completed_at, step_metadata\n"
    "                 FROM session_timesteps WHERE session_id = ?1 ORDER BY step_index";

// The schema declares no foreign keys, so each table is cleared by a statement of its own. The
// delete from session_traces has to stay last, because delete_session reads the change count of
// the last statement.
constexpr std::string_view kDeletes[] = {
    "DELETE FROM event_rewards WHERE session_id = ?1",   "DELETE FROM outcome_rewards WHERE session_id = ?1",
    "DELETE FROM messages WHERE session_id = ?1",        "DELETE FROM events WHERE session_id = ?1",
    "DELETE FROM session_timesteps WHERE session_id = ?1", "DELETE FROM session_traces WHERE session_id = ?1",
};

// Marks a statement as one of the store's own texts. run looks at the flag: a list of only such
// statements may be executed at once even on a thread that must stay free.
Statement fixed(std::string_view sql, std::vector<SqlValue> args) {
    Statement s;
    s.sql = sql;
    s.args = std::move(args);
    s.fixed = true;
    return s;
}

// ---------------------------------------------------------------- value conversions

SqlValue text(const std::string& s) { return SqlValue(s); }
// An absent value becomes SQL NULL, while an empty string is stored as empty text, so the two stay
// distinct.
SqlValue opt_text(const std::optional<std::string>& s) { return s ? SqlValue(*s) : SqlValue(); }
SqlValue integer(std::int64_t v) { return SqlValue(v); }
template <class I>
SqlValue opt_int(const std::optional<I>& v) {
    return v ? SqlValue(static_cast<std::int64_t>(*v)) : SqlValue();
}
SqlValue real(double v) { return SqlValue(v); }
SqlValue time_value(const datetime::UtcTime& t) { return SqlValue(time_text(t)); }
SqlValue map_text(const models::Map& m) {
    std::string out;
    record::append_json_text(out, m);
    return SqlValue(std::move(out));
}
SqlValue opt_json_text(const std::optional<json::Value>& v) { return v ? SqlValue(json::dump(*v)) : SqlValue(); }
// Only an absent list gives NULL; an empty one is still written as JSON text.
SqlValue opt_list_text(const std::optional<std::vector<json::Value>>& v) {
    if (!v) return SqlValue();
    std::string out;
    record::append_json_text(out, *v);
    return SqlValue(std::move(out));
}

// Fills the values in the order of kInsertEvent, with a[0] bound to ?1. Places that are not
// written stay NULL, so each kind of event fills its own columns: an LMCAISEvent leaves reward,
// terminated and truncated NULL, an EnvironmentEvent leaves model, tokens and cost NULL, and any
// other kind leaves a[6] to a[18] NULL.
std::vector<SqlValue> event_args(const std::string& session_id, std::optional<std::int64_t> timestep_id,
                                 const models::TracingEvent& event) {
    const auto& base = event.base();
    std::vector<SqlValue> a(21);
    a[0] = text(session_id);
    a[1] = opt_int(timestep_id);
    a[2] = SqlValue(std::string(record::enum_word(event.kind())));
    a[3] = text(base.system_instance_id);
    a[4] = real(base.time_record.event_time);
    a[5] = opt_int(base.time_record.message_time);
    if (const auto* c = std::get_if<models::LMCAISEvent>(&event.event)) {
        a[6] = text(c->model_name);
        a[7] = opt_text(c->provider);
        a[8] = opt_int(c->input_tokens);
        a[9] = opt_int(c->output_tokens);
        a[10] = opt_int(c->total_tokens);
        // Only whole cents are stored, so a cost of 0.004 dollars becomes 0. A missing cost stays
        // NULL and can be told from a zero one.
        if (c->cost_usd) a[11] = integer(cost_cents(*c->cost_usd));
        a[12] = opt_int(c->latency_ms);
        if (c->call_records) {
            std::string out;
            models::append_call_records_text(out, *c->call_records);
            a[13] = SqlValue(std::move(out));
        }
        a[17] = opt_json_text(c->system_state_before);
        a[18] = opt_json_text(c->system_state_after);
    } else if (const auto* e = std::get_if<models::EnvironmentEvent>(&event.event)) {
        a[14] = real(e->reward);
        // SQLite has no separate boolean type, so the flags are stored as 0 and 1.
        a[15] = integer(e->terminated ? 1 : 0);
        a[16] = integer(e->truncated ? 1 : 0);
        a[17] = opt_json_text(e->system_state_before);
        a[18] = opt_json_text(e->system_state_after);
    }
    a[19] = map_text(base.metadata);
    a[20] = opt_list_text(base.event_metadata);
    return a;
}

// Gives the seven values of kInsertMessage in order; store_session appends an eighth, the step's
// text id.
std::vector<SqlValue> message_args(const std::string& session_id, std::optional<std::int64_t> timestep_id,
                                   const models::MarkovBlanketMessage& m) {
    // Plain text wins over a JSON payload when both are set. With neither, an empty string is
    // stored, because the content column is NOT NULL.
    std::string content = m.content.text ? *m.content.text : m.content.json_payload ? *m.content.json_payload : "";
    return {text(session_id),          opt_int(timestep_id), text(m.message_type), SqlValue(std::move(content)),
            real(m.time_record.event_time), opt_int(m.time_record.message_time), map_text(m.metadata)};
}

// The completion time is not among these values; it reaches the row only through kUpdateTimestep.
std::vector<SqlValue> timestep_args(const std::string& session_id, const models::SessionTimeStep& step) {
    return {text(session_id), text(step.step_id), integer(step.step_index), opt_int(step.turn_number),
            time_value(step.timestamp), map_text(step.step_metadata)};
}

// A JSON null is stored as SQL NULL and not as the four-letter text, so reading it back gives no
// metadata.
SqlValue metadata_value(const json::Value& metadata) {
    return metadata.is_null() ? SqlValue() : SqlValue(json::dump(metadata));
}

// ---------------------------------------------------------------- reading rows

std::string_view class_name(const SqlValue& v) {
    // The order has to match the alternatives of the value variant, since its index picks the name
    // directly.
    static constexpr std::string_view names[] = {"NULL", "INTEGER", "REAL", "TEXT", "BLOB"};
    return names[v.index()];
}

// Names the column and the kind of value found but not the value, so stored content does not get
// into error texts.
TracingError column_error(std::string_view column, const SqlValue& v, std::string_view expected) {
    return TracingError::database(
        fmt::format("column {} holds {} where {} is expected", column, class_name(v), expected));
}

// No conversion between kinds is tried. SQLite does not enforce declared column types in ordinary
// tables, so a BLOB can sit in a TEXT column; that is reported as an error.
TraceResult<std::string> read_text(const SqlValue& v, std::string_view column) {
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    return std::unexpected(column_error(column, v, "TEXT"));
}

TraceResult<std::optional<std::string>> read_opt_text(const SqlValue& v, std::string_view column) {
    if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    return std::unexpected(column_error(column, v, "TEXT or NULL"));
}

TraceResult<std::int64_t> read_int(const SqlValue& v, std::string_view column) {
    if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
    return std::unexpected(column_error(column, v, "INTEGER"));
}

// Metadata text: a JSON object's members; NULL and anything else give an empty map.
models::Map read_metadata(const std::optional<std::string>& text) {
    models::Map out;
    if (!text) return out;
    auto parsed = json::parse(*text);
    // Unreadable metadata counts as none, so one bad text does not make the whole session
    // unreadable.
    if (!parsed || !parsed->is_object()) return out;
    for (auto& [k, v] : parsed->get_ref<json::Value::object_t&>()) out.emplace(k, std::move(v));
    return out;
}

// Text that cannot be parsed gives the same nullopt as NULL. What that means is left to read_step:
// the present time for a start, no completion for an end.
std::optional<datetime::UtcTime> read_time(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto t = datetime::parse_rfc3339(*text);
    if (!t) return std::nullopt;
    return *t;
}

// Keeps the low 32 bits instead of refusing a larger number: 4294967301 (2^32 + 5) becomes 5, and
// 4294967295 becomes -1.
std::int32_t low32(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

// Turns one row of kGetSteps into a step. A value of the wrong kind is an error, while an
// unreadable time or metadata text is not. row[0], the row id, is not carried into the model.
TraceResult<models::SessionTimeStep> read_step(const std::vector<SqlValue>& row) {
    if (row.size() < 7) return std::unexpected(TracingError::database("a step row has too few columns"));
    models::SessionTimeStep step;
    auto step_id = read_text(row[1], "step_id");
    if (!step_id) return std::unexpected(step_id.error());
    step.step_id = std::move(*step_id);
    auto index = read_int(row[2], "step_index");
    if (!index) return std::unexpected(index.error());
    step.step_index = low32(*index);
    // The schema lets turn_number be NULL, unlike step_index, so NULL is passed over before
    // read_int, which would refuse it.
    if (!std::holds_alternative<std::monostate>(row[3])) {
        auto turn = read_int(row[3], "turn_number");
        if (!turn) return std::unexpected(turn.error());
        step.turn_number = low32(*turn);
    }
    auto started = read_opt_text(row[4], "started_at");
    if (!started) return std::unexpected(started.error());
    // A step without a readable start gets the moment of reading, so two reads of such a row can
    // give different times.
    step.timestamp = read_time(*started).value_or(datetime::UtcTime::now());
    auto completed = read_opt_text(row[5], "completed_at");
    if (!completed) return std::unexpected(completed.error());
    step.completed_at = read_time(*completed);
    auto meta = read_opt_text(row[6], "step_metadata");
    if (!meta) return std::unexpected(meta.error());
    step.step_metadata = read_metadata(*meta);
    return step;
}

// The callers run plain INSERTs without a conflict clause, so a missing row id is an internal
// failure and not an ordinary outcome.
TraceResult<std::int64_t> inserted_id(const StmtResult& r) {
    if (!r.last_insert_rowid) return std::unexpected(TracingError::internal("failed to get last insert id"));
    return *r.last_insert_rowid;
}

}  // namespace

// ---------------------------------------------------------------- rules

std::vector<std::string_view> schema_statements() {
    // The text is cut at each semicolon without any reading of SQL, so schema_text must not hold
    // one inside a literal or a comment. The pieces are views into that static text and stay valid
    // after the return.
    std::vector<std::string_view> out;
    std::string_view rest = schema_text;
    for (;;) {
        const auto cut = rest.find(';');
        std::string_view piece = rest.substr(0, cut);
        while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front()))) piece.remove_prefix(1);
        while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) piece.remove_suffix(1);
        // The line break after the last semicolon trims to an empty piece and is dropped here,
        // which leaves twelve statements: six tables and six indexes.
        if (!piece.empty()) out.push_back(piece);
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    return out;
}

// Gives a query parameter the nearest SQL value: true becomes 1, and an array or object becomes
// its JSON text, since SQL has no value of that kind.
sql::Value json_to_libsql(const json::Value& v) {
    using nlohmann::detail::value_t;
    switch (v.type()) {
        case value_t::null: return SqlValue();
        case value_t::boolean: return SqlValue(static_cast<std::int64_t>(v.get<bool>() ? 1 : 0));
        case value_t::number_integer: return SqlValue(v.get<std::int64_t>());
        case value_t::number_unsigned: {
            const auto u = v.get<std::uint64_t>();
            // SQL integers are signed 64-bit numbers. A larger one becomes a REAL, which keeps its
            // size but not each digit: 18446744073709551615 is stored as about
            // 1.8446744073709552e19.
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return SqlValue(static_cast<std::int64_t>(u));
            return SqlValue(static_cast<double>(u));
        }
        case value_t::number_float: return SqlValue(v.get<double>());
        case value_t::string: return SqlValue(v.get<std::string>());
        default: return SqlValue(json::dump(v));
    }
}

// Not an exact reverse of json_to_libsql: JSON stored as text comes back as a string, and a blob
// becomes an array of its byte numbers, so the bytes 01 FF give [1, 255].
json::Value sql_to_json(const sql::Value& v) {
    switch (v.index()) {
        case 0: return nullptr;
        case 1: return std::get<1>(v);
        case 2: {
            const double d = std::get<2>(v);
            // JSON can express neither infinities nor NaN, so they become null.
            if (!std::isfinite(d)) return nullptr;
            return d;
        }
        case 3: {
            const auto& s = std::get<3>(v);
            // SQLite does not check that TEXT is valid UTF-8, but JSON strings have to be. Bad
            // text is decoded with loss, so the row can still be returned.
            if (text::is_valid_utf8(s)) return s;
            return text::decode_utf8_lossy(s);
        }
        default: {
            json::Value bytes = json::Value::array();
            for (unsigned char c : std::get<4>(v).bytes) bytes.push_back(static_cast<std::uint64_t>(c));
            return bytes;
        }
    }
}

std::string time_text(const datetime::UtcTime& t) { return datetime::to_rfc3339_offset(t); }

// Rounds to the nearest cent, halves away from zero: 0.0149 dollars is 1.49 cents and gives 1.
// Amounts beyond 64 bits are held at the nearer limit, since converting them to an integer would
// be undefined.
std::int64_t cost_cents(double usd) {
    const double cents = std::round(usd * 100.0);
    // NaN compares false with both limits below and would reach the conversion, so it is caught
    // first.
    if (std::isnan(cents)) return 0;
    // The limit is 2^63 with >=, because INT64_MAX itself has no exact double. The lower test is
    // strict, as -2^63 is a valid result.
    if (cents >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (cents < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(cents);
}

// The prefixes are matched exactly and in lower case. Whatever is not recognised counts as a file
// path, including an empty string or a scheme in capitals.
StorageLocation classify_location(std::string_view url) {
    if (url == ":memory:") return StorageLocation::Memory;
    if (url.starts_with("libsql://") || url.starts_with("https://") || url.starts_with("http://"))
        return StorageLocation::Remote;
    return StorageLocation::File;
}

// ---------------------------------------------------------------- lifecycle

LibsqlTraceStorage::LibsqlTraceStorage(std::unique_ptr<sql::Backend> backend, StorageConfig config)
    : backend_(std::move(backend)), config_(std::move(config)) {}

LibsqlTraceStorage::~LibsqlTraceStorage() = default;

// A call that waits for a lock held by the call enclosing it would wait for ever, so this throws
// instead. Both locks are checked because either can be the one held.
void LibsqlTraceStorage::refuse_reentry() const {
    for (const rt::AsyncMutex* lock : {&initialized_lock_, &connection_})
        if (lock->held_by_enclosing_call()) throw rt::ReEntered(lock->reentry_text());
}

Op<std::shared_ptr<LibsqlTraceStorage>> LibsqlTraceStorage::open(StorageConfig config) {
    const StorageLocation where = classify_location(config.url);
    auto store = co_await open_at(std::move(config), where);
    co_return store;
}

// Skips classify_location, so a path that reads :memory: or looks like a URL is still opened as a
// file. No access token is passed, and the schema is created as part of opening.
Op<std::shared_ptr<LibsqlTraceStorage>> LibsqlTraceStorage::open_file(std::string path) {
    StorageConfig config{std::move(path), std::nullopt, true};
    auto store = co_await open_at(std::move(config), StorageLocation::File);
    co_return store;
}

// Both open and open_file end here. With auto_initialize set, a store is returned only once its
// schema is in place; if that fails, the caller gets the error and the new store is dropped.
Op<std::shared_ptr<LibsqlTraceStorage>> LibsqlTraceStorage::open_at(StorageConfig config, StorageLocation where) {
    std::expected<std::unique_ptr<sql::Backend>, std::string> backend;
    switch (where) {
        case StorageLocation::Memory: backend = sql::open_memory(); break;
        case StorageLocation::File: backend = sql::open_file(config.url); break;
        case StorageLocation::Remote: backend = sql::open_remote(config.url, config.auth_token.value_or("")); break;
    }
    if (!backend) co_return std::unexpected(TracingError::database(std::move(backend.error())));
    // config is moved only now, because the backend above was opened with its URL and token.
    auto store = std::make_shared<LibsqlTraceStorage>(std::move(*backend), std::move(config));
    store->location_ = where;
    if (store->config_.auto_initialize) {
        auto init = co_await store->initialize();
        if (!init) co_return std::unexpected(std::move(init.error()));
    }
    co_return store;
}

// Runs the statements without suspending. An empty optional means the lock is held elsewhere or
// the engine cannot answer at once; a filled one is final, be it rows or an error. After an empty
// one insert sends the same statement through run, so it must mean that nothing was executed.
std::optional<TraceResult<std::vector<StmtResult>>> LibsqlTraceStorage::run_at_once(
    std::span<const Statement> statements, bool atomic) {
    auto guard = connection_.try_guard();
    if (!guard.owns_lock()) return std::nullopt;
    using Result = TraceResult<std::vector<StmtResult>>;
    if (closed_) return Result(std::unexpected(TracingError::database("the database connection is closed")));
    std::optional<sql::Outcome> out = backend_->run_at_once(statements, atomic);
    if (!out) return std::nullopt;
    if (!*out) return Result(std::unexpected(TracingError::database(std::move(out->error()))));
    return Result(std::move(**out));
}

// The awaited way to the backend, used by both reads and writes. Callers index the returned list
// by the place of their statement, so they rely on one result per statement in the same order.
Op<std::vector<StmtResult>> LibsqlTraceStorage::run(std::vector<Statement> statements, bool atomic) {
    // A free lock is taken without suspending; only a held one is waited for.
    auto guard = connection_.try_guard();
    if (!guard.owns_lock()) guard = co_await connection_.lock();
    // Tested after the lock is held, because a close may have finished while this call was
    // waiting.
    if (closed_) co_return std::unexpected(TracingError::database("the database connection is closed"));
    // The embedded engine runs here and now, but the caller's free SQL (which may run
    // for ever) not on a thread that must stay free: that one waits for it, and its
    // cancellation interrupts it. A remote engine is waited for.
    std::optional<sql::Outcome> out;
    if (!(rt::must_stay_free() && std::ranges::any_of(statements, [](const Statement& s) { return !s.fixed; })))
        out = backend_->run_at_once(statements, atomic);
    // The attempt above only borrowed the statements, so they can still be moved here. The
    // connection lock stays held during this wait, and other calls queue behind it.
    if (!out) out = co_await backend_->run(std::move(statements), atomic);
    if (!*out) co_return std::unexpected(TracingError::database(std::move(out->error())));
    co_return std::move(**out);
}

// insert_now only borrows the statement, so after an empty answer it is still whole and can be
// moved into the list for run. An error from insert_now is final and is not tried again.
Op<std::int64_t> LibsqlTraceStorage::insert(Statement statement) {
    if (auto now = insert_now(statement)) co_return std::move(*now);
    std::vector<Statement> one;
    one.push_back(std::move(statement));
    auto r = co_await run(std::move(one), false);
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return inserted_id(r->front());
}

std::optional<TraceResult<std::int64_t>> LibsqlTraceStorage::insert_now(const Statement& statement) {
    auto r = run_at_once(std::span(&statement, 1), false);
    if (!r) return std::nullopt;
    if (!*r) return TraceResult<std::int64_t>(std::unexpected(std::move(r->error())));
    return inserted_id((*r)->front());
}

// The lock is held from the test of initialized_ until it is set, so of two calls at the same time
// the second waits and then finds the work done. The order is initialized_lock_ first, then
// connection_ inside run; code that took them the other way round could block both.
Op<void> LibsqlTraceStorage::initialize() {
    auto guard = co_await initialized_lock_.lock();
    if (closed_) co_return std::unexpected(TracingError::database("the database connection is closed"));
    if (initialized_) co_return TraceResult<void>{};
    std::vector<Statement> statements;
    for (auto piece : schema_statements()) statements.push_back(fixed(piece, {}));
    // The schema goes in as one atomic list. After a failure initialized_ stays false, so a later
    // call may try again, and IF NOT EXISTS lets it run on a database that already has the tables.
    auto r = co_await run(std::move(statements), true);
    if (!r) co_return std::unexpected(std::move(r.error()));
    initialized_ = true;
    co_return TraceResult<void>{};
}

// Waits for the connection lock, so a statement that is under way finishes before the backend is
// closed. A second close does nothing and succeeds.
Op<void> LibsqlTraceStorage::close() {
    auto guard = co_await connection_.lock();
    if (!closed_) {
        backend_->close();
        closed_ = true;
    }
    co_return TraceResult<void>{};
}

// ---------------------------------------------------------------- writes

Op<void> LibsqlTraceStorage::ensure_session(const std::string& session_id, const datetime::UtcTime& created_at,
                                            const json::Value& metadata) {
    std::vector<Statement> s;
    s.push_back(fixed(kEnsureSession, {text(session_id), time_value(created_at), metadata_value(metadata)}));
    auto r = co_await run(std::move(s), false);
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return TraceResult<void>{};
}

// Returns the row id whether the step is inserted now or was stored before. Insert and lookup form
// one atomic list, so nothing can remove the step between them. For a step stored before, the
// values passed here are not written.
Op<std::int64_t> LibsqlTraceStorage::ensure_timestep(const std::string& session_id,
                                                     const models::SessionTimeStep& step) {
    std::vector<Statement> s;
    s.push_back(fixed(kEnsureTimestep, timestep_args(session_id, step)));
    s.push_back(fixed(kTimestepId, {text(session_id), text(step.step_id)}));
    auto r = co_await run(std::move(s), true);
    if (!r) co_return std::unexpected(std::move(r.error()));
    // Index 1 is the SELECT. The result of the insert at index 0 is of no use, because a conflict
    // inserts nothing.
    const auto& rows = (*r)[1].rows;
    if (rows.empty() || rows.front().empty()) co_return std::unexpected(TracingError::internal("failed to get timestep id"));
    co_return read_int(rows.front().front(), "id");
}

Op<void> LibsqlTraceStorage::update_timestep(const std::string& session_id, const std::string& step_id,
                                             const std::optional<datetime::UtcTime>& completed_at) {
    if (!completed_at) {
        // Nothing to write; the lock is still taken, and a closed store still says so.
        auto guard = co_await connection_.lock();
        if (closed_) co_return std::unexpected(TracingError::database("the database connection is closed"));
        co_return TraceResult<void>{};
    }
    std::vector<Statement> s;
    // An unknown step matches no row, and the call still succeeds because the change count is not
    // looked at.
    s.push_back(fixed(kUpdateTimestep, {time_value(*completed_at), text(session_id), text(step_id)}));
    auto r = co_await run(std::move(s), false);
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return TraceResult<void>{};
}

// The single inserts do not touch the counts in session_traces, so this has to run after them for
// the numbers to be right. store_session does it within its own list.
Op<void> LibsqlTraceStorage::update_session_counts(const std::string& session_id) {
    std::vector<Statement> s;
    s.push_back(fixed(kUpdateCounts, {text(session_id)}));
    auto r = co_await run(std::move(s), false);
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return TraceResult<void>{};
}

// The statement's values are taken at the call; the insert runs when awaited.
Op<std::int64_t> LibsqlTraceStorage::insert_event(const std::string& session_id,
                                                  std::optional<std::int64_t> timestep_id,
                                                  const models::TracingEvent& event) {
    return insert(fixed(kInsertEvent, event_args(session_id, timestep_id, event)));
}

Op<std::int64_t> LibsqlTraceStorage::insert_message(const std::string& session_id,
                                                    std::optional<std::int64_t> timestep_id,
                                                    const models::MarkovBlanketMessage& message) {
    return insert(fixed(kInsertMessage, message_args(session_id, timestep_id, message)));
}

// Never waits: an empty answer means the event was not stored and the caller has to await
// insert_event instead.
std::optional<TraceResult<std::int64_t>> LibsqlTraceStorage::insert_event_now(
    const std::string& session_id, std::optional<std::int64_t> timestep_id, const models::TracingEvent& event) {
    return insert_now(fixed(kInsertEvent, event_args(session_id, timestep_id, event)));
}

std::optional<TraceResult<std::int64_t>> LibsqlTraceStorage::insert_message_now(
    const std::string& session_id, std::optional<std::int64_t> timestep_id,
    const models::MarkovBlanketMessage& message) {
    return insert_now(fixed(kInsertMessage, message_args(session_id, timestep_id, message)));
}

// The values follow ?1 to ?11 of kInsertEventReward, where event_id comes before session_id,
// unlike in the other inserts. created_at is the time of this call and not something the reward
// carries.
Op<std::int64_t> LibsqlTraceStorage::insert_event_reward(const std::string& session_id, std::int64_t event_id,
                                                         std::optional<std::int64_t> message_id,
                                                         std::optional<std::int32_t> turn_number,
                                                         const models::EventReward& reward) {
    std::vector<SqlValue> a{integer(event_id),         text(session_id),       opt_int(message_id),
                            opt_int(turn_number),      text(reward.objective_key), real(reward.reward_value),
                            opt_text(reward.reward_type), opt_text(reward.key), opt_json_text(reward.annotation),
                            opt_text(reward.source),   time_value(datetime::UtcTime::now())};
    Statement s = fixed(kInsertEventReward, std::move(a));
    auto id = co_await insert(std::move(s));
    co_return id;
}

// The table has no unique key besides its row id, so each call adds a row, even for an objective
// that already has one. created_at is the time of the call.
Op<std::int64_t> LibsqlTraceStorage::insert_outcome_reward(const std::string& session_id,
                                                           const models::OutcomeReward& reward) {
    std::vector<SqlValue> a{text(session_id),
                            text(reward.objective_key),
                            real(reward.total_reward),
                            integer(reward.achievements_count),
                            integer(reward.total_steps),
                            time_value(datetime::UtcTime::now()),
                            map_text(reward.reward_metadata),
                            opt_json_text(reward.annotation)};
    Statement s = fixed(kInsertOutcomeReward, std::move(a));
    auto id = co_await insert(std::move(s));
    co_return id;
}

// Writes a whole session as one atomic list, so it is stored completely or not at all. The order
// matters: the inserts of events and messages look up a step's row id, so the steps come first,
// and the counts come last to include the new rows. Session and step rows that exist are kept,
// whereas events and messages are added on each call.
Op<void> LibsqlTraceStorage::store_session(const SessionToStore& session) {
    const models::SessionTrace& trace = *session.trace;
    const std::string& id = trace.session_id;
    // Starting from an object stores empty metadata as {} and not as NULL.
    json::Value metadata = json::Value::object();
    for (const auto& [k, v] : trace.metadata) metadata[k] = v;
    std::vector<Statement> s;
    s.push_back(fixed(kEnsureSession, {text(id), time_value(trace.created_at), metadata_value(metadata)}));
    for (const auto& step : trace.session_time_steps) {
        s.push_back(fixed(kEnsureTimestep, timestep_args(id, step)));
        if (step.completed_at)
            s.push_back(fixed(kUpdateTimestep, {time_value(*step.completed_at), text(id), text(step.step_id)}));
    }
    for (std::size_t i = 0; i < trace.event_history.size(); ++i) {
        auto a = event_args(id, std::nullopt, trace.event_history[i]);
        // event_steps may be shorter than the history. An event without an entry gets nullopt,
        // which is bound as NULL; NULL equals no step_id, so the event is stored without a step.
        const auto& step = i < session.event_steps.size() ? session.event_steps[i] : std::nullopt;
        // Lands at ?22, right behind the 21 values of event_args. The NULL passed as the row id
        // sits at ?2, which kInsertEventInStep does not use.
        a.push_back(opt_text(step));
        s.push_back(fixed(kInsertEventInStep, std::move(a)));
    }
    for (std::size_t i = 0; i < trace.markov_blanket_message_history.size(); ++i) {
        auto a = message_args(id, std::nullopt, trace.markov_blanket_message_history[i]);
        const auto& step = i < session.message_steps.size() ? session.message_steps[i] : std::nullopt;
        // Becomes ?8, behind the seven values of message_args.
        a.push_back(opt_text(step));
        s.push_back(fixed(kInsertMessageInStep, std::move(a)));
    }
    s.push_back(fixed(kUpdateCounts, {text(id)}));
    auto r = co_await run(std::move(s), true);
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return TraceResult<void>{};
}

// ---------------------------------------------------------------- reads

Op<std::optional<models::SessionTrace>> LibsqlTraceStorage::get_session(const std::string& session_id) {
    std::vector<Statement> s;
    s.push_back(fixed(kGetSession, {text(session_id)}));
    s.push_back(fixed(kGetSteps, {text(session_id)}));
    // Session row and steps are read as one atomic list, so both show the same state even if
    // another writer is active.
    auto r = co_await run(std::move(s), true);
    if (!r) co_return std::unexpected(std::move(r.error()));
    const auto& head = (*r)[0].rows;
    // An unknown session is an empty optional and not an error.
    if (head.empty()) co_return std::optional<models::SessionTrace>{};
    const auto& row = head.front();
    if (row.size() < 3) co_return std::unexpected(TracingError::database("a session row has too few columns"));
    models::SessionTrace trace;
    auto id = read_text(row[0], "session_id");
    if (!id) co_return std::unexpected(id.error());
    trace.session_id = std::move(*id);
    auto created = read_text(row[1], "created_at");
    if (!created) co_return std::unexpected(created.error());
    auto when = datetime::parse_rfc3339(*created);
    // Stricter than read_step: an unreadable created_at fails the whole read instead of being
    // replaced by the present time.
    if (!when) co_return std::unexpected(TracingError::internal(fmt::format("invalid datetime: {}", when.error().message())));
    trace.created_at = *when;
    auto meta = read_opt_text(row[2], "metadata");
    if (!meta) co_return std::unexpected(meta.error());
    trace.metadata = read_metadata(*meta);
    // Only the steps are added to the trace. Its events and messages are not read here, so a
    // caller that needs them has to query for them.
    for (const auto& step_row : (*r)[1].rows) {
        auto step = read_step(step_row);
        if (!step) co_return std::unexpected(step.error());
        trace.session_time_steps.push_back(std::move(*step));
    }
    co_return std::optional<models::SessionTrace>(std::move(trace));
}

Op<bool> LibsqlTraceStorage::delete_session(const std::string& session_id) {
    std::vector<Statement> s;
    for (auto sql : kDeletes) s.push_back(fixed(sql, {text(session_id)}));
    auto r = co_await run(std::move(s), true);
    if (!r) co_return std::unexpected(std::move(r.error()));
    // The last statement is the delete from session_traces, so the answer tells whether the
    // session row existed. Deleting an unknown session succeeds and gives false.
    co_return r->back().changes > 0;
}

// Runs the caller's own SQL and gives one JSON object per row. The statement is not marked as
// fixed, so run does not execute it at once on a thread that must stay free.
Op<std::vector<json::Value>> LibsqlTraceStorage::query(const std::string& sql_text, QueryParams params) {
    Statement s;
    s.sql = sql_text;
    if (auto* p = std::get_if<QueryParams::Positional>(&params.params)) {
        s.args.reserve(p->size());
        for (const auto& v : *p) s.args.push_back(json_to_libsql(v));
    } else if (auto* n = std::get_if<QueryParams::Named>(&params.params)) {
        s.named.reserve(n->size());
        for (auto& [name, v] : *n) s.named.emplace_back(std::move(name), json_to_libsql(v));
    }
    std::vector<Statement> one;
    one.push_back(std::move(s));
    auto r = co_await run(std::move(one), false);
    if (!r) co_return std::unexpected(std::move(r.error()));
    const StmtResult& result = r->front();
    std::vector<json::Value> rows;
    rows.reserve(result.rows.size());
    for (const auto& row : result.rows) {
        json::Value obj = json::Value::object();
        for (std::size_t i = 0; i < row.size(); ++i) {
            // A column without a name is called by its position from zero, so the third becomes
            // col_2. Columns with the same name share one member, and the later one wins.
            const bool named = i < result.columns.size() && result.columns[i] && !result.columns[i]->empty();
            obj[named ? *result.columns[i] : fmt::format("col_{}", i)] = sql_to_json(row[i]);
        }
        rows.push_back(std::move(obj));
    }
    co_return rows;
}

}  // namespace orvex::tracing
