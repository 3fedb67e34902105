// The embedded engine: SQLite through its C library, one connection per store.
//
// The connection is used by one operation at a time (the store's connection lock), from
// whichever thread runs that operation, so it is opened without SQLite's own mutex.
// Statements run at once on the thread of the operation (`run_at_once`), where they stop
// when their caller wants them to (rt::interrupted: the statement fails and SQLite undoes
// it, the run's own transaction is rolled back), or on the runtime's threads (`run`),
// interruptible by the operation's cancellation.
// Safety settings of every connection: extension loading off (also through SQL), the
// defensive mode on (no writes to the schema table, no shadow-table tampering). The
// store's own fixed statements stay prepared for the connection's life; free SQL is
// prepared for each run and must be a single statement.
//
// A connection belongs to the process that opened it: SQLite forbids using one across
// a fork. In a forked child every run fails at once, and closing (or dropping) it there
// leaves it as it is, never sqlite3_close'd: closing would act on the parent's database
// files (checkpoint the write-ahead log, end its journal) behind the parent's back.
//
// SQLite's own process-wide mutexes (its memory allocator's, the file layer's, the
// random generator's, ...) are taken by every user of the library in this process: our
// connections' statements, whichever thread runs them, and any other code linked to the
// same SQLite (Python's own sqlite3 module among them). A fork while a thread of the
// parent held one would leave the child a mutex that nobody there lets go of: its first
// allocation in SQLite (a new store) would wait for ever. So a fork takes all of them,
// or none: when one is held it lets go of what it took and tries again, for a short
// bound in all (a holder may need the forking thread's interpreter lock to go on); both
// processes let go of them after it. A child forked while one stayed held cannot use
// SQLite: every open of a connection there fails at once (rt::InheritedState).
// SQLite is started when this library is loaded (the module's import), as Python's
// sqlite3 module starts it at its own: a fork then never meets a start-up under way,
// whose lock is not one a fork can try.
#include "core/tracing/sql_backend.hpp"

#include "core/base/interrupt.hpp"
#include "core/base/runtime.hpp"
#include "core/base/text.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sqlite3.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

namespace orvex::tracing::sql {
namespace {

class SqliteBackend final : public Backend {
public:
    explicit SqliteBackend(sqlite3* db) : db_(db) {}
    ~SqliteBackend() override { close(); }

    // Off the calling thread, on the runtime's: for a caller that must stay free while
    // the statements run (rt::must_stay_free). The work's cancellation interrupts them
    // (sqlite3_interrupt: the running statement fails, SQLite rolls its changes back and
    // the run's own transaction is undone; a wait for another connection's lock ends
    // too, and a statement not yet begun does not begin); the run still completes only
    // once they have stopped, so that nothing they use goes away while they run.
    boost::asio::awaitable<Outcome> run(std::vector<Statement> statements, bool atomic) override {
        namespace asio = boost::asio;
        return asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
            [this, atomic](auto handler, std::vector<Statement> statements) {
                auto cancelled = std::make_shared<std::atomic<bool>>(false);
                auto slot = asio::get_associated_cancellation_slot(handler);
                if (slot.is_connected())
                    slot.assign([cancelled, db = db_](asio::cancellation_type) {
                        cancelled->store(true, std::memory_order_relaxed);
                        sqlite3_interrupt(db);
                    });
                asio::post(rt::runtime(), [this, atomic, cancelled, statements = std::move(statements),
                                           handler = std::move(handler)]() mutable {
                    cancelled_ = cancelled.get();
                    Outcome out = run_now(statements, atomic);
                    cancelled_ = nullptr;
                    auto ex = asio::get_associated_executor(handler);
                    asio::post(ex, [handler = std::move(handler), out = std::move(out)]() mutable {
                        // On the caller's executor, where the cancellation is emitted.
                        asio::get_associated_cancellation_slot(handler).clear();
                        std::move(handler)(std::move(out));
                    });
                });
            },
            asio::use_awaitable, std::move(statements));
    }

    std::optional<Outcome> run_at_once(std::span<const Statement> statements, bool atomic) override {
        return run_now(statements, atomic);
    }

    void close() override {
        if (!opened_here()) {
            // Left to the parent (see the top of this file): the handle and its
            // statements are never freed in this process.
            cache_.clear();
            db_ = nullptr;
            return;
        }
        for (auto& [key, stmt] : cache_) sqlite3_finalize(stmt);
        cache_.clear();
        if (db_) sqlite3_close_v2(db_);
        db_ = nullptr;
    }

    // Settings of a newly opened connection; an error text on failure.
    std::optional<std::string> configure(bool file) {
        sqlite3_extended_result_codes(db_, 1);
        int on = 0;
        if (sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, &on) != SQLITE_OK)
            return std::string(sqlite3_errmsg(db_));
        sqlite3_enable_load_extension(db_, 0);
        if (sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, &on) != SQLITE_OK || on != 1)
            return std::string("cannot enable the defensive mode");
        // A statement run on the thread that waits for it looks for its caller now and
        // then (rt::interrupted), and so does the wait for a lock that another
        // connection holds: a caller that wants it to stop stops it.
        sqlite3_progress_handler(db_, kProgressSteps, &SqliteBackend::on_progress, this);
        sqlite3_busy_handler(db_, &SqliteBackend::on_busy, this);
        if (file) {
            if (auto e = exec("PRAGMA journal_mode=WAL")) return e;
        }
        return std::nullopt;
    }

private:
    static constexpr int kProgressSteps = 10000;  // virtual-machine steps between two looks
    static constexpr std::chrono::milliseconds kBusyTimeout{5000};

    // Interrupts the running statement when its caller wants it to stop: the statement
    // fails ("interrupted") and SQLite undoes what it did. Never within the statements
    // that end or undo a run's transaction.
    static int on_progress(void* self) { return static_cast<SqliteBackend*>(self)->stop_wanted() ? 1 : 0; }

    // The caller wants the running statements to stop: the run's cancellation (run) or
    // the waiting thread's watch (run_at_once).
    bool stop_wanted() const {
        if (quiet_) return false;
        if (cancelled_ && cancelled_->load(std::memory_order_relaxed)) return true;
        return rt::interrupted();
    }

    // Waits, in short sleeps, up to kBusyTimeout for a lock that another connection holds;
    // gives up early when the caller wants the statement to stop.
    static int on_busy(void* self, int count) {
        auto* b = static_cast<SqliteBackend*>(self);
        const auto now = std::chrono::steady_clock::now();
        if (count == 0) b->busy_since_ = now;
        const auto waited = now - b->busy_since_;
        if (waited >= kBusyTimeout || b->stop_wanted()) return 0;
        static constexpr int pauses_ms[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
        const int step = pauses_ms[std::min<std::size_t>(static_cast<std::size_t>(count), std::size(pauses_ms) - 1)];
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(step),
                                                                                  kBusyTimeout - waited));
        return 1;
    }

    // Runs `sql` (no parameters, rows dropped); an error text on failure. Not
    // interrupted: these are the statements that begin, end and undo a run's
    // transaction.
    std::optional<std::string> exec(const char* sql) {
        const bool was_quiet = std::exchange(quiet_, true);
        struct Restore {
            bool& flag;
            bool value;
            ~Restore() { flag = value; }
        } restore{quiet_, was_quiet};
        char* err = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) == SQLITE_OK) return std::nullopt;
        std::string text = err ? err : sqlite3_errmsg(db_);
        sqlite3_free(err);
        return text;
    }

    std::string last_error() const { return sqlite3_errmsg(db_); }

    bool opened_here() const { return generation_ == rt::fork_generation(); }

    Outcome run_now(std::span<const Statement> statements, bool atomic) {
        if (db_ && !opened_here())
            return std::unexpected(std::string(
                "the database connection was opened before this process was forked from its parent, and SQLite "
                "connections cannot be used across a fork: open the store again in this process"));
        if (!db_) return std::unexpected(std::string("the database connection is closed"));
        // A transaction of our own when the connection is outside one; a savepoint
        // inside one that a caller's free SQL opened.
        const bool transaction = atomic && statements.size() > 1;
        const bool own = transaction && sqlite3_get_autocommit(db_) != 0;
        if (transaction) {
            if (auto e = exec(own ? "BEGIN" : "SAVEPOINT orvex_op")) return std::unexpected(std::move(*e));
        }
        auto undo = [&] {
            if (!transaction) return;
            if (own) {
                if (sqlite3_get_autocommit(db_) == 0) exec("ROLLBACK");
            } else {
                exec("ROLLBACK TO orvex_op");
                exec("RELEASE orvex_op");
            }
        };
        std::vector<StmtResult> results;
        results.reserve(statements.size());
        for (const auto& s : statements) {
            auto r = run_one(s);
            if (!r) {
                undo();
                return std::unexpected(std::move(r.error()));
            }
            results.push_back(std::move(*r));
        }
        if (transaction) {
            if (auto e = exec(own ? "COMMIT" : "RELEASE orvex_op")) {
                undo();
                return std::unexpected(std::move(*e));
            }
        }
        return results;
    }

    // The prepared statement of `s`: kept for fixed statements, else owned by `owned`.
    std::expected<sqlite3_stmt*, std::string> prepare(const Statement& s, sqlite3_stmt*& owned) {
        if (s.fixed) {
            auto it = cache_.find(s.sql.data());
            if (it != cache_.end()) return it->second;
        }
        sqlite3_stmt* stmt = nullptr;
        const char* tail = nullptr;
        const unsigned flags = s.fixed ? SQLITE_PREPARE_PERSISTENT : 0;
        if (sqlite3_prepare_v3(db_, s.sql.data(), static_cast<int>(s.sql.size()), flags, &stmt, &tail) != SQLITE_OK) {
            sqlite3_finalize(stmt);
            return std::unexpected(last_error());
        }
        if (!stmt) return std::unexpected(std::string("not an SQL statement (the text holds no statement)"));
        if (!s.fixed) {
            owned = stmt;
            // Free SQL is one statement: anything after it but white space and comments
            // is refused before the first statement has run.
            const char* end = s.sql.data() + s.sql.size();
            if (tail && tail < end) {
                sqlite3_stmt* next = nullptr;
                const int rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &next, nullptr);
                const bool more = rc != SQLITE_OK || next != nullptr;
                sqlite3_finalize(next);
                if (more) return std::unexpected(std::string("only one statement can be run at a time"));
            }
            return stmt;
        }
        cache_.emplace(s.sql.data(), stmt);
        return stmt;
    }

    static int bind(sqlite3_stmt* stmt, int index, const Value& v) {
        switch (v.index()) {
            case 0: return sqlite3_bind_null(stmt, index);
            case 1: return sqlite3_bind_int64(stmt, index, std::get<1>(v));
            case 2: return sqlite3_bind_double(stmt, index, std::get<2>(v));
            case 3: {
                const auto& t = std::get<3>(v);
                return sqlite3_bind_text64(stmt, index, t.data(), t.size(), SQLITE_STATIC, SQLITE_UTF8);
            }
            default: {
                const auto& b = std::get<4>(v).bytes;
                return sqlite3_bind_blob64(stmt, index, b.data(), b.size(), SQLITE_STATIC);
            }
        }
    }

    static Value column(sqlite3_stmt* stmt, int i) {
        switch (sqlite3_column_type(stmt, i)) {
            case SQLITE_INTEGER: return Value(static_cast<std::int64_t>(sqlite3_column_int64(stmt, i)));
            case SQLITE_FLOAT: return Value(sqlite3_column_double(stmt, i));
            case SQLITE_TEXT: {
                const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
                return Value(std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))));
            }
            case SQLITE_BLOB: {
                const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
                return Value(Blob{std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)))});
            }
            default: return Value();
        }
    }

    std::expected<StmtResult, std::string> run_one(const Statement& s) {
        sqlite3_stmt* owned = nullptr;
        struct Finish {
            sqlite3_stmt*& owned;
            sqlite3_stmt* used = nullptr;
            ~Finish() {
                if (owned) sqlite3_finalize(owned);
                else if (used) {
                    sqlite3_reset(used);
                    sqlite3_clear_bindings(used);
                }
            }
        } finish{owned};
        auto prepared = prepare(s, owned);
        if (!prepared) return std::unexpected(std::move(prepared.error()));
        sqlite3_stmt* stmt = *prepared;
        finish.used = stmt;

        const int count = sqlite3_bind_parameter_count(stmt);
        if (s.args.size() > static_cast<std::size_t>(count))
            return std::unexpected("the statement takes " + std::to_string(count) + " parameters, " +
                                   std::to_string(s.args.size()) + " were given");
        for (std::size_t i = 0; i < s.args.size(); ++i) {
            if (bind(stmt, static_cast<int>(i + 1), s.args[i]) != SQLITE_OK) return std::unexpected(last_error());
        }
        for (const auto& [name, value] : s.named) {
            if (!text::fits_c_string(name)) return std::unexpected(std::string(text::embedded_nul));
            const int index = sqlite3_bind_parameter_index(stmt, name.c_str());
            if (index == 0) continue;  // a name the statement does not use
            if (bind(stmt, index, value) != SQLITE_OK) return std::unexpected(last_error());
        }

        StmtResult result;
        const int ncol = sqlite3_column_count(stmt);
        result.columns.reserve(static_cast<std::size_t>(ncol));
        for (int i = 0; i < ncol; ++i) {
            const char* name = sqlite3_column_name(stmt, i);
            result.columns.push_back(name ? std::optional<std::string>(name) : std::nullopt);
        }
        for (;;) {
            const int rc = sqlite3_step(stmt);
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW) return std::unexpected(last_error());
            std::vector<Value> row;
            row.reserve(static_cast<std::size_t>(ncol));
            for (int i = 0; i < ncol; ++i) row.push_back(column(stmt, i));
            result.rows.push_back(std::move(row));
        }
        if (!sqlite3_stmt_readonly(stmt)) result.changes = sqlite3_changes64(db_);
        result.last_insert_rowid = sqlite3_last_insert_rowid(db_);
        return result;
    }

    sqlite3* db_;
    bool quiet_ = false;  // within exec: no interruption
    const std::atomic<bool>* cancelled_ = nullptr;  // the cancellation of the run on the runtime's threads
    std::chrono::steady_clock::time_point busy_since_{};
    const std::uint64_t generation_ = rt::fork_generation();  // of the process that opened it
    std::unordered_map<const char*, sqlite3_stmt*> cache_;  // fixed statements, by their text
};

// ---- SQLite's process-wide mutexes across a fork

// Held while this process starts SQLite: sqlite3_initialize holds a lock of its own
// (not one a fork can try) while it runs, so a fork that finds the gate held treats
// SQLite as in use.
std::mutex start_gate;
// True once this process has started SQLite.
std::atomic<bool> sqlite_started{false};
// True in a process forked while a thread of its parent was inside SQLite (and in the
// processes forked from it): one of SQLite's own locks is held there for ever.
std::atomic<bool> forked_inside_sqlite{false};

constexpr std::string_view forked_inside_sqlite_text =
    "this process was forked while another thread was inside SQLite, and cannot use SQLite (a lock of SQLite's "
    "own stays held here for ever): fork before other threads use trace stores, or use the spawn start method "
    "of multiprocessing";

void refuse_if_forked_inside_sqlite() {
    if (forked_inside_sqlite.load(std::memory_order_relaxed))
        throw rt::InheritedState(std::string(forked_inside_sqlite_text));
}

// Starts SQLite once per process. When this process is the first to start it, its
// allocator keeps no usage counts (they take a lock of SQLite's at every allocation,
// which a fork would then find held far more often); where another user of the library
// started it first, SQLite takes no settings any more and keeps its own, counts
// included: a fork then meets that lock held more often, and waits for it as for any
// other.
void start_sqlite_once() {
    if (sqlite_started.load(std::memory_order_acquire)) return;
    std::lock_guard gate(start_gate);
    if (sqlite_started.load(std::memory_order_relaxed)) return;
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);  // SQLITE_MISUSE when started already: kept as it is
    if (sqlite3_initialize() == SQLITE_OK) sqlite_started.store(true, std::memory_order_release);
}

// Before a connection is opened: refused in a child forked inside SQLite; SQLite started
// (again, when it could not be at load).
void start_sqlite() {
    refuse_if_forked_inside_sqlite();
    start_sqlite_once();
}

// Outer ones first, SQLite's allocator's last (every other one may allocate while it is
// held). Every static mutex SQLite has; none needs SQLite started to be found.
constexpr int fork_mutex_ids[] = {
    SQLITE_MUTEX_STATIC_PRNG, SQLITE_MUTEX_STATIC_MAIN, SQLITE_MUTEX_STATIC_OPEN, SQLITE_MUTEX_STATIC_VFS1,
    SQLITE_MUTEX_STATIC_VFS2, SQLITE_MUTEX_STATIC_VFS3, SQLITE_MUTEX_STATIC_APP1, SQLITE_MUTEX_STATIC_APP2,
    SQLITE_MUTEX_STATIC_APP3, SQLITE_MUTEX_STATIC_LRU,  SQLITE_MUTEX_STATIC_PMEM, SQLITE_MUTEX_STATIC_MEM,
};
constexpr std::size_t fork_mutex_count = sizeof fork_mutex_ids / sizeof fork_mutex_ids[0];
// The longest a fork waits for them, in all.
constexpr std::chrono::milliseconds fork_wait_bound{100};
// What the thread that forks took for the fork under way (two threads may fork at
// once: each takes all of them in its turn), and whether it found SQLite in use.
thread_local sqlite3_mutex* fork_mutexes[fork_mutex_count];
thread_local std::size_t fork_mutexes_taken = 0;
thread_local bool fork_gate_taken = false;
thread_local bool fork_found_sqlite_in_use = false;

void let_go_for_fork() {
    while (fork_mutexes_taken > 0) sqlite3_mutex_leave(fork_mutexes[--fork_mutexes_taken]);
    if (std::exchange(fork_gate_taken, false)) start_gate.unlock();
}

// One try at the gate and each of SQLite's mutexes: all taken, or none (what was taken
// is let go of when one is held).
bool try_take_all_for_fork() {
    if (!start_gate.try_lock()) return false;
    fork_gate_taken = true;
    for (int id : fork_mutex_ids) {
        sqlite3_mutex* m = sqlite3_mutex_alloc(id);  // a static one: never allocates, never waits
        if (!m) continue;                            // a build of SQLite without mutexes
        if (sqlite3_mutex_try(m) != SQLITE_OK) {
            let_go_for_fork();
            return false;
        }
        fork_mutexes[fork_mutexes_taken++] = m;
    }
    return true;
}

// A fork takes the gate and SQLite's mutexes all or none. While one is held (another
// thread is inside SQLite) it tries again after a short pause, holding none of them, so
// that the holder goes on; once the bound is spent it takes none and the fork goes on
// (the child then cannot use SQLite: see `forked_inside_sqlite`).
void take_before_fork() {
    fork_found_sqlite_in_use = false;
    if (forked_inside_sqlite.load(std::memory_order_relaxed)) return;  // its children inherit the flag
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + fork_wait_bound;
    for (unsigned round = 0;; ++round) {
        if (try_take_all_for_fork()) return;
        const auto now = clock::now();
        if (now >= deadline) break;
        // 10 us, doubling up to 1 ms: a holder inside SQLite lets go within microseconds
        // unless it was preempted.
        const auto pause = std::chrono::microseconds(std::min(10 << std::min(round, 7u), 1000));
        std::this_thread::sleep_for(std::min<clock::duration>(pause, deadline - now));
    }
    fork_found_sqlite_in_use = true;
}

void after_fork_in_parent() { let_go_for_fork(); }

void after_fork_in_child() {
    if (fork_found_sqlite_in_use) forked_inside_sqlite.store(true, std::memory_order_relaxed);
    let_go_for_fork();
}

// At load: the fork handlers first (a fork by another thread during the start-up finds
// the gate held), then SQLite's start-up.
[[maybe_unused]] const bool sqlite_ready_for_forks = [] {
    ::pthread_atfork(&take_before_fork, &after_fork_in_parent, &after_fork_in_child);
    start_sqlite_once();
    return true;
}();

std::expected<std::unique_ptr<Backend>, std::string> open_path(const std::string& name, bool file) {
    start_sqlite();
    sqlite3* db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    const int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        return std::unexpected(std::move(text));
    }
    auto backend = std::make_unique<SqliteBackend>(db);
    if (auto e = backend->configure(file)) return std::unexpected(std::move(*e));
    return backend;
}

}  // namespace

std::expected<std::unique_ptr<Backend>, std::string> open_memory() { return open_path(":memory:", false); }

std::expected<std::unique_ptr<Backend>, std::string> open_file(const std::string& path) {
    refuse_if_forked_inside_sqlite();  // before the file is made
    if (path.empty()) return std::unexpected(std::string("unable to open database file: the path is empty"));
    if (!text::fits_c_string(path))
        return std::unexpected("unable to open database file: " + std::string(text::embedded_nul));
    // SQLite reads "file:..." as a URI and ":memory:" as no file at all: a relative
    // path is given with "./" in front, so that it always names a file.
    std::string name = path;
    if (name.front() != '/') name = "./" + name;
    // A new database file holds raw prompts and answers: it is made private before
    // SQLite opens it (its journal, WAL and shared-memory files take its mode). SQLite
    // follows a symbolic link to the file, so a link to a missing file has its target
    // made here, private too. An existing file is not touched and keeps its mode.
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0 && errno == ENOENT) {
        const int fd = ::open(name.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
        if (fd >= 0) ::close(fd);
    }
    return open_path(name, true);
}

}  // namespace orvex::tracing::sql
