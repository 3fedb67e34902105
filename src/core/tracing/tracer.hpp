// The session tracer: one traced session at a time, kept in memory and, while
// `auto_save` is on, written through to a trace store as it happens.
//
// Nothing a caller recorded is dropped on a failure:
//   - a write that fails leaves memory as it was and fires no hook, so the call can be
//     repeated (the store's operations are single transactions: nothing half-stored);
//   - a step whose end cannot be stored is still appended to the session, and the
//     error is returned;
//   - when `end_session` cannot store the counts (or the whole session), the session
//     stays current and the error is returned, so the caller can try again;
//   - `end_session(save = true)` with `auto_save` off stores the whole session (rows
//     created when missing), its steps, events and messages, in one transaction.
// A step's `step_index` is the number of finished steps once an open step has been
// ended, so back-to-back `start_timestep` calls never repeat an index.
//
// Three asynchronous locks guard the state; when two are held, `current_step` is
// taken before `current_session`, and `hooks` is always the innermost.
//
// A call made while a call that encloses it on its thread (rt::CallScope) is inside the
// tracer or its store (a signal handler, a finalizer or a callback) is refused before it
// does anything when it needs what that call holds: every operation throws rt::ReEntered
// first when a lock it uses is held or waited for by such a call ("SessionTracer is
// already in use in this thread", or the store's own text). Its wait could only end with
// the enclosing call, and a refusal half-way would drop what the operation had taken out
// (an ended step). What an operation does not use stays free for it: the readers of the
// current session and step take one lock of the tracer's own each, and an operation
// that neither writes (`auto_save` off, `end_session` without `save`) nor reads the
// store never needs the store, so they work inside a call that holds the store.
#pragma once

#include "core/base/async_mutex.hpp"
#include "core/tracing/hooks.hpp"
#include "core/tracing/storage.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvex::tracing {

class SessionTracer {
public:
    explicit SessionTracer(std::shared_ptr<TraceStorage> storage);

    // Write-through on or off; read once by every operation as it starts, and kept for
    // the whole of it.
    std::atomic<bool> auto_save{true};

    const std::shared_ptr<TraceStorage>& storage() const { return storage_; }

    // The session id: the given one or a new UUID version 4.
    Op<std::string> start_session(std::optional<std::string> session_id, models::Map metadata);
    Op<void> start_timestep(std::string step_id, std::optional<std::int32_t> turn_number, models::Map metadata);
    Op<void> end_timestep();
    // Row ids only while `auto_save` is on.
    Op<std::optional<std::int64_t>> record_event(models::TracingEvent event);
    Op<std::optional<std::int64_t>> record_message(models::MessageContent content, std::string message_type,
                                                   models::Map metadata);
    // The same records done here and now when nothing has to wait (no hooks, the locks
    // free, a store that inserts at once); null when something would, and then nothing
    // is done and the arguments are left as they were. Done at once, the insert and the
    // append to the trace happen under one holding of the locks.
    std::optional<TraceResult<std::optional<std::int64_t>>> record_event_now(models::TracingEvent& event);
    std::optional<TraceResult<std::optional<std::int64_t>>> record_message_now(models::MessageContent& content,
                                                                               std::string& message_type,
                                                                               models::Map& metadata);
    // `message_id` and `turn_number` reach the stored row; an absent `turn_number` is the
    // open step's.
    Op<std::optional<std::int64_t>> record_event_reward(std::int64_t event_id, models::EventReward reward,
                                                        std::optional<std::int64_t> message_id = std::nullopt,
                                                        std::optional<std::int32_t> turn_number = std::nullopt);
    Op<std::optional<std::int64_t>> record_outcome_reward(models::OutcomeReward reward);
    Op<models::SessionTrace> end_session(bool save);

    Op<std::optional<models::SessionTrace>> get_session(std::string session_id);
    Op<bool> delete_session(std::string session_id);
    Op<std::vector<json::Value>> query(std::string sql, QueryParams params);

    boost::asio::awaitable<std::optional<std::string>> current_session_id();
    boost::asio::awaitable<std::optional<std::string>> current_step_id();

    // Adds a hook callback.
    boost::asio::awaitable<void> add_hook(HookKind kind, HookCallback callback, std::int64_t priority = 0);

private:
    // The current session's id and the open step's stored row id, read together.
    struct Place {
        std::string session_id;
        std::optional<std::int64_t> timestep_id;
    };
    // The step and session locks together (in that order): at once when both are free
    // (else none), or waited for.
    struct BothLocks {
        rt::AsyncMutex::Guard step, session;
    };
    std::optional<BothLocks> try_lock_both();
    boost::asio::awaitable<BothLocks> lock_both();
    boost::asio::awaitable<std::optional<Place>> current_place();
    // The same read done at once when both locks are free; false when one is held.
    bool current_place_now(std::optional<Place>& place);

    struct OpenSession {
        models::SessionTrace trace;
        // The step each history entry was recorded in (for storing the session at once).
        std::vector<std::optional<std::string>> event_steps;
        std::vector<std::optional<std::string>> message_steps;
    };
    struct CurrentStep {
        models::SessionTimeStep step;
        std::optional<std::int64_t> timestep_id;
    };

    boost::asio::awaitable<void> trigger(HookKind kind, HookContext context);
    // The body of record_event and record_message: once the session is found, `make()`
    // gives the item, `insert(session_id, timestep_id, item)` stores it when saving,
    // `hook(session_id, item)` runs the hooks when there are any, and `append(item)`
    // keeps it, both locks held. Taken by value: the coroutine outlives its caller's
    // temporaries.
    template <class Make, class Insert, class Hook, class Append>
    Op<std::optional<std::int64_t>> record_item(Make make, Insert insert, Hook hook, Append append);
    // The body of the records done at once: `insert(session_id, timestep_id)` is the
    // store's insert at once (null when it cannot), `append()` keeps the record.
    template <class Insert, class Append>
    std::optional<TraceResult<std::optional<std::int64_t>>> record_now(Insert&& insert, Append&& append);
    // Appends to the session's history and to the open step; both locks held.
    void append_event(models::TracingEvent event);
    void append_message(models::MarkovBlanketMessage message);

    // The body of end_timestep (also ending an open step for start_timestep and
    // end_session), writing to the store when `writes`.
    Op<void> end_open_step(bool writes);

    std::shared_ptr<TraceStorage> storage_;
    // What an operation uses, for refuse_reentry.
    enum Uses : unsigned { kSessionLock = 1, kStepLock = 2, kHooksLock = 4, kStore = 8 };
    // Throws rt::ReEntered as the top of this file says, for what `uses` names.
    void refuse_reentry(unsigned uses) const;

    rt::AsyncMutex hooks_lock_{"SessionTracer"};
    HookManager hooks_;
    std::atomic<bool> has_hooks_{false};
    rt::AsyncMutex session_lock_{"SessionTracer"};
    std::optional<OpenSession> session_;
    rt::AsyncMutex step_lock_{"SessionTracer"};
    std::optional<CurrentStep> step_;
};

}  // namespace orvex::tracing
