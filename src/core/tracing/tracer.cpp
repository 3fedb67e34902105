/*
 * Keeps one open session and at most one open step in memory, and mirrors them into a
 * `TraceStorage` while `auto_save` is on. A session is started, steps open and close inside it,
 * events and messages are recorded against whichever step is open, and ending the session hands
 * the finished trace to the caller. Three async mutexes guard the step, the session and the hooks.
 * Where they nest, they are taken in the order step, session, hooks. Items can be recorded by
 * awaiting, or by a variant that never waits and declines when it would have to.
 */
#include "core/tracing/tracer.hpp"

#include "core/utils.hpp"

#include <utility>

namespace orvex::tracing {

namespace {

// A message as recorded: stamped with the time of the call.
models::MarkovBlanketMessage stamped_message(models::MessageContent content, std::string message_type,
                                             models::Map metadata) {
    models::MarkovBlanketMessage message;
    message.content = std::move(content);
    message.message_type = std::move(message_type);
    message.time_record = models::TimeRecord::now();
    message.metadata = std::move(metadata);
    return message;
}

// Starts from an object rather than a default value, so an empty map still becomes an empty
// object.
json::Value map_value(const models::Map& m) {
    json::Value v = json::Value::object();
    for (const auto& [k, x] : m) v[k] = x;
    return v;
}

}  // namespace

// The handle must not be null, because calls that reach the store dereference it without a test.
// Sharing it keeps the store alive as long as the tracer.
SessionTracer::SessionTracer(std::shared_ptr<TraceStorage> storage) : storage_(std::move(storage)) {}

// Called before the first wait of an operation, with a bit for each lock or store that operation
// may wait for. If an enclosing call on this thread holds one of them, waiting could never end, so
// this throws instead. For example, `kStepLock | kStore` tests the step lock and the store but
// ignores the other two locks. A new wait added to an operation needs its bit added to that
// operation's mask.
void SessionTracer::refuse_reentry(unsigned uses) const {
    const std::pair<unsigned, const rt::AsyncMutex*> locks[] = {
        {kStepLock, &step_lock_}, {kSessionLock, &session_lock_}, {kHooksLock, &hooks_lock_}};
    for (const auto& [use, lock] : locks)
        if ((uses & use) && lock->held_by_enclosing_call()) throw rt::ReEntered(lock->reentry_text());
    if (uses & kStore) storage_->refuse_reentry();
}

// The hooks lock stays held while the callbacks run. That is why each operation that may trigger a
// hook puts `kHooksLock` in its `refuse_reentry` mask.
boost::asio::awaitable<void> SessionTracer::trigger(HookKind kind, HookContext context) {
    auto guard = co_await hooks_lock_.lock();
    hooks_.trigger(kind, context);
}

boost::asio::awaitable<void> SessionTracer::add_hook(HookKind kind, HookCallback callback, std::int64_t priority) {
    refuse_reentry(kHooksLock);
    auto guard = co_await hooks_lock_.lock();
    hooks_.add(kind, std::move(callback), priority);
    // Set only after the hook is in place. While it is set, `record_now` declines items, since
    // running hooks means waiting for their lock.
    has_hooks_ = true;
}

boost::asio::awaitable<std::optional<std::string>> SessionTracer::current_session_id() {
    refuse_reentry(kSessionLock);
    auto guard = co_await session_lock_.lock();
    if (!session_) co_return std::nullopt;
    co_return session_->trace.session_id;
}

// Takes both locks or neither: if the session lock is busy, the step guard is released on return.
// Null means only that a lock was busy and says nothing about whether a session is open.
std::optional<SessionTracer::BothLocks> SessionTracer::try_lock_both() {
    auto step = step_lock_.try_guard();
    if (!step.owns_lock()) return std::nullopt;
    auto session = session_lock_.try_guard();
    if (!session.owns_lock()) return std::nullopt;
    return BothLocks{std::move(step), std::move(session)};
}

// The step lock comes first here and in `end_open_step`, which takes the session lock while
// holding the step lock. Taking them the other way round anywhere could leave two operations
// waiting for each other.
boost::asio::awaitable<SessionTracer::BothLocks> SessionTracer::lock_both() {
    auto step = co_await step_lock_.lock();
    auto session = co_await session_lock_.lock();
    co_return BothLocks{std::move(step), std::move(session)};
}

// Reads the session id and the step's row id under both locks, so the two belong together. The row
// id is empty when no step is open or when the step was opened without being written to the store.
boost::asio::awaitable<std::optional<SessionTracer::Place>> SessionTracer::current_place() {
    auto held = co_await lock_both();
    if (!session_) co_return std::nullopt;
    co_return Place{session_->trace.session_id, step_ ? step_->timestep_id : std::nullopt};
}

// The return value tells whether the locks were free, not whether a session exists. True with
// `place` still empty means there is no session; false means nothing was learned and the caller
// has to wait in `current_place`.
bool SessionTracer::current_place_now(std::optional<Place>& place) {
    auto held = try_lock_both();
    if (!held) return false;
    if (session_) place = Place{session_->trace.session_id, step_ ? step_->timestep_id : std::nullopt};
    return true;
}

boost::asio::awaitable<std::optional<std::string>> SessionTracer::current_step_id() {
    refuse_reentry(kStepLock);
    auto guard = co_await step_lock_.lock();
    if (!step_) co_return std::nullopt;
    co_return step_->step.step_id;
}

Op<std::string> SessionTracer::start_session(std::optional<std::string> session_id, models::Map metadata) {
    // Read once, so the reentry check and the later writes agree even if `auto_save` is switched
    // while this call is suspended. The other operations do the same.
    const bool writes = auto_save.load();
    refuse_reentry(kSessionLock | kHooksLock | (writes ? kStore : 0));
    // Held to the end, across the store call and the hooks. A second start running at the same
    // time waits here and then gets the already-active error, rather than replacing the session.
    auto guard = co_await session_lock_.lock();
    if (session_) co_return std::unexpected(TracingError::session_already_active(session_->trace.session_id));
    OpenSession open{models::SessionTrace::create(session_id ? std::move(*session_id) : utils::random_uuid()), {}, {}};
    open.trace.metadata = std::move(metadata);
    if (writes) {
        const json::Value metadata_value = map_value(open.trace.metadata);
        auto r = co_await storage_->ensure_session(open.trace.session_id, open.trace.created_at, metadata_value);
        if (!r) co_return std::unexpected(std::move(r.error()));
    }
    if (has_hooks_) {
        HookContext context = HookContext::for_session(open.trace.session_id);
        co_await trigger(HookKind::SessionStart, std::move(context));
    }
    std::string id = open.trace.session_id;
    // Assigned last: if the store refuses the session, no session is left open and the start can
    // be repeated.
    session_ = std::move(open);
    co_return id;
}

Op<void> SessionTracer::start_timestep(std::string step_id, std::optional<std::int32_t> turn_number,
                                       models::Map metadata) {
    const bool writes = auto_save.load();
    refuse_reentry(kSessionLock | kStepLock | kHooksLock | (writes ? kStore : 0));
    {
        auto current = co_await current_session_id();
        if (!current) co_return std::unexpected(TracingError::no_active_session());
    }
    bool open = false;
    {
        auto guard = co_await step_lock_.lock();
        open = step_.has_value();
    }
    // An open step is ended before the new one begins. If storing its end fails, the new step is
    // not started, but the old one is already closed and in the trace, so a repeated call goes
    // straight on to opening.
    if (open) {
        auto ended = co_await end_open_step(writes);
        if (!ended) co_return std::unexpected(std::move(ended.error()));
    }
    std::string session_id;
    std::int32_t step_index = 0;
    {
        auto guard = co_await session_lock_.lock();
        if (!session_) co_return std::unexpected(TracingError::no_active_session());
        session_id = session_->trace.session_id;
        // The index is the number of ended steps, since a step joins the trace only when it ends.
        // With two ended steps the new one gets index 2. This must be read after the open step has
        // been ended, or that step would not be counted.
        step_index = static_cast<std::int32_t>(session_->trace.session_time_steps.size());
    }
    CurrentStep current{models::SessionTimeStep::create(std::move(step_id), step_index), std::nullopt};
    current.step.turn_number = turn_number;
    current.step.step_metadata = std::move(metadata);
    if (writes) {
        auto id = co_await storage_->ensure_timestep(session_id, current.step);
        if (!id) co_return std::unexpected(std::move(id.error()));
        // Kept with the open step so that later events and messages can be stored against its row.
        // It stays empty when nothing is written.
        current.timestep_id = *id;
    }
    if (has_hooks_) {
        HookContext context = HookContext::for_session(session_id).with_step(current.step.step_id);
        co_await trigger(HookKind::TimestepStart, std::move(context));
    }
    auto guard = co_await step_lock_.lock();
    step_ = std::move(current);
    co_return TraceResult<void>{};
}

Op<void> SessionTracer::end_timestep() {
    const bool writes = auto_save.load();
    refuse_reentry(kSessionLock | kStepLock | kHooksLock | (writes ? kStore : 0));
    co_return co_await end_open_step(writes);
}

// Shared by `end_timestep`, `start_timestep` and `end_session`. Callers must have run
// `refuse_reentry` for the step lock, the hooks lock and, when writing, the store, and must not
// hold the step or session lock, since both are taken here.
Op<void> SessionTracer::end_open_step(bool writes) {
    auto session_id = co_await current_session_id();
    if (!session_id) co_return std::unexpected(TracingError::no_active_session());
    // Held until the step has been appended to the trace, so nobody holding both locks can find
    // the step neither open nor among the ended ones.
    auto step_guard = co_await step_lock_.lock();
    if (!step_) co_return std::unexpected(TracingError::no_active_timestep());
    CurrentStep current = std::move(*step_);
    // Moving out of an optional leaves it engaged, so it must be reset for `step_` to read as
    // closed.
    step_.reset();
    current.step.complete();
    // Starts out as success, so without writing the hook below still runs. After a failed write
    // the hook is skipped and the error is returned at the end.
    TraceResult<void> written;
    if (writes) written = co_await storage_->update_timestep(*session_id, current.step.step_id, current.step.completed_at);
    if (written && has_hooks_) {
        HookContext context = HookContext::for_session(*session_id).with_step(current.step.step_id);
        co_await trigger(HookKind::TimestepEnd, std::move(context));
    }
    {
        // Appended even when its end could not be stored: the step is not lost.
        auto session_guard = co_await session_lock_.lock();
        if (session_) session_->trace.session_time_steps.push_back(std::move(current.step));
    }
    co_return written;
}

// The awaiting path shared by events and messages: find the place, make the item, store it, run
// the hooks, append it in memory. The callables are taken by value because the awaitable starts
// only when awaited, after `record_event` or `record_message` has returned; references to their
// lambdas would dangle.
template <class Make, class Insert, class Hook, class Append>
Op<std::optional<std::int64_t>> SessionTracer::record_item(Make make, Insert insert, Hook hook, Append append) {
    const bool writes = auto_save.load();
    refuse_reentry(kSessionLock | kStepLock | kHooksLock | (writes ? kStore : 0));
    std::optional<Place> place;
    if (!current_place_now(place)) place = co_await current_place();
    if (!place) co_return std::unexpected(TracingError::no_active_session());
    const std::string& session_id = place->session_id;
    auto item = make();
    std::optional<std::int64_t> row;
    if (writes) {
        auto id = co_await insert(session_id, place->timestep_id, item);
        // A failed insert returns before the hook and the append, so the item appears neither to
        // hooks nor in the in-memory trace.
        if (!id) co_return std::unexpected(std::move(id.error()));
        row = *id;
    }
    if (has_hooks_) co_await hook(session_id, item);
    // The locks were free during the insert and the hook, so they are taken again here. The
    // session or step may have closed meanwhile, which is why the append functions test both.
    auto held = try_lock_both();
    if (!held) held = co_await lock_both();
    append(std::move(item));
    co_return row;
}

Op<std::optional<std::int64_t>> SessionTracer::record_event(models::TracingEvent event) {
    return record_item(
        [event = std::move(event)]() mutable { return std::move(event); },
        [this](const std::string& session_id, std::optional<std::int64_t> timestep_id,
               const models::TracingEvent& item) { return storage_->insert_event(session_id, timestep_id, item); },
        [this](const std::string& session_id, const models::TracingEvent& item) {
            // The hook gets its own clone because the item itself is moved into the histories
            // afterwards.
            return trigger(HookKind::EventRecorded, HookContext::for_session(session_id).with_event(item.clone()));
        },
        [this](models::TracingEvent item) { append_event(std::move(item)); });
}

// Needs both locks held. The session history gets a clone and the open step gets the original.
// `event_steps` grows by one entry with each event, empty when no step is open, which keeps it
// parallel to `event_history` as `store_session` requires.
void SessionTracer::append_event(models::TracingEvent event) {
    if (session_) {
        session_->trace.event_history.push_back(event.clone());
        session_->event_steps.push_back(step_ ? std::optional<std::string>(step_->step.step_id) : std::nullopt);
    }
    if (step_) step_->step.events.push_back(std::move(event));
}

// Has three outcomes. Null means nothing was done and the item must take the awaiting path,
// because hooks exist, a lock is busy or the store cannot insert at once. A result holding an
// error means the attempt failed. A result holding a value means the item is recorded, with an
// empty row id when `auto_save` is off.
template <class Insert, class Append>
std::optional<TraceResult<std::optional<std::int64_t>>> SessionTracer::record_now(Insert&& insert, Append&& append) {
    using Result = TraceResult<std::optional<std::int64_t>>;
    if (has_hooks_) return std::nullopt;
    auto held = try_lock_both();
    if (!held) return std::nullopt;
    if (!session_) return Result(std::unexpected(TracingError::no_active_session()));
    std::optional<std::int64_t> row;
    if (auto_save) {
        std::optional<TraceResult<std::int64_t>> id =
            insert(session_->trace.session_id, step_ ? step_->timestep_id : std::nullopt);
        if (!id) return std::nullopt;
        if (!*id) return Result(std::unexpected(std::move(id->error())));
        row = **id;
    }
    append();
    return Result(row);
}

// The event is moved from only in the append step, after the insert has succeeded. On null or an
// error the caller's event is therefore untouched and can be passed to `record_event`.
std::optional<TraceResult<std::optional<std::int64_t>>> SessionTracer::record_event_now(models::TracingEvent& event) {
    return record_now(
        [&](const std::string& session_id, std::optional<std::int64_t> timestep_id) {
            return storage_->insert_event_now(session_id, timestep_id, event);
        },
        [&] { append_event(std::move(event)); });
}

Op<std::optional<std::int64_t>> SessionTracer::record_message(models::MessageContent content,
                                                              std::string message_type, models::Map metadata) {
    // Stamped once the session is found: nothing is stamped when there is none.
    return record_item(
        [content = std::move(content), message_type = std::move(message_type),
         metadata = std::move(metadata)]() mutable {
            return stamped_message(std::move(content), std::move(message_type), std::move(metadata));
        },
        [this](const std::string& session_id, std::optional<std::int64_t> timestep_id,
               const models::MarkovBlanketMessage& item) {
            return storage_->insert_message(session_id, timestep_id, item);
        },
        [this](const std::string& session_id, const models::MarkovBlanketMessage& item) {
            return trigger(HookKind::MessageRecorded, HookContext::for_session(session_id).with_message(item.clone()));
        },
        [this](models::MarkovBlanketMessage item) { append_message(std::move(item)); });
}

// Follows the same rules as `append_event`: both locks held, and `message_steps` kept parallel to
// the message history.
void SessionTracer::append_message(models::MarkovBlanketMessage message) {
    if (session_) {
        session_->trace.markov_blanket_message_history.push_back(message.clone());
        session_->message_steps.push_back(step_ ? std::optional<std::string>(step_->step.step_id) : std::nullopt);
    }
    if (step_) step_->step.markov_blanket_messages.push_back(std::move(message));
}

std::optional<TraceResult<std::optional<std::int64_t>>> SessionTracer::record_message_now(
    models::MessageContent& content, std::string& message_type, models::Map& metadata) {
    // The arguments are moved into a message before it is known whether it can be recorded,
    // because the insert needs a complete one. They have to be moved back on null and on error
    // alike.
    auto message = stamped_message(std::move(content), std::move(message_type), std::move(metadata));
    auto r = record_now(
        [&](const std::string& session_id, std::optional<std::int64_t> timestep_id) {
            return storage_->insert_message_now(session_id, timestep_id, message);
        },
        [&] { append_message(std::move(message)); });
    if (!r || !*r) {
        // Nothing done: the arguments go back to the caller as they came.
        content = std::move(message.content);
        message_type = std::move(message.message_type);
        metadata = std::move(message.metadata);
    }
    return r;
}

Op<std::optional<std::int64_t>> SessionTracer::record_event_reward(std::int64_t event_id, models::EventReward reward,
                                                                   std::optional<std::int64_t> message_id,
                                                                   std::optional<std::int32_t> turn_number) {
    const bool writes = auto_save.load();
    refuse_reentry(kSessionLock | kStepLock | (writes ? kStore : 0));
    auto session_id = co_await current_session_id();
    if (!session_id) co_return std::unexpected(TracingError::no_active_session());
    // A turn number given by the caller wins. Otherwise the open step's is used, and it stays
    // empty if there is no step or the step has none.
    if (!turn_number) {
        auto guard = co_await step_lock_.lock();
        if (step_) turn_number = step_->step.turn_number;
    }
    // Rewards go only to the store, so without writing the call succeeds with an empty row id. A
    // missing session is still reported first.
    if (!writes) co_return std::optional<std::int64_t>{};
    auto id = co_await storage_->insert_event_reward(*session_id, event_id, message_id, turn_number, reward);
    if (!id) co_return std::unexpected(std::move(id.error()));
    co_return std::optional<std::int64_t>(*id);
}

Op<std::optional<std::int64_t>> SessionTracer::record_outcome_reward(models::OutcomeReward reward) {
    const bool writes = auto_save.load();
    // Needs no step lock: an outcome reward belongs to the session, whichever step is open.
    refuse_reentry(kSessionLock | (writes ? kStore : 0));
    auto session_id = co_await current_session_id();
    if (!session_id) co_return std::unexpected(TracingError::no_active_session());
    if (!writes) co_return std::optional<std::int64_t>{};
    auto id = co_await storage_->insert_outcome_reward(*session_id, reward);
    if (!id) co_return std::unexpected(std::move(id.error()));
    co_return std::optional<std::int64_t>(*id);
}

// Ends any open step, brings the store up to date, then closes the session and returns its trace.
// A store error leaves the session open so the call can be repeated; a step already ended by the
// first attempt is in the trace and is not ended again.
Op<models::SessionTrace> SessionTracer::end_session(bool save) {
    const bool writes = auto_save.load();
    refuse_reentry(kStepLock | kSessionLock | kHooksLock | (writes || save ? kStore : 0));
    bool open = false;
    {
        auto guard = co_await step_lock_.lock();
        open = step_.has_value();
    }
    if (open) {
        auto ended = co_await end_open_step(writes);
        if (!ended) co_return std::unexpected(std::move(ended.error()));
    }
    auto guard = co_await session_lock_.lock();
    if (!session_) co_return std::unexpected(TracingError::no_active_session());
    // With `auto_save` on, the rows were written as they were recorded and only the counts are
    // refreshed, whatever `save` says. With it off, `save` stores the whole trace at once, and
    // without `save` the store is not touched.
    if (writes) {
        auto r = co_await storage_->update_session_counts(session_->trace.session_id);
        if (!r) co_return std::unexpected(std::move(r.error()));
    } else if (save) {
        // Points into the open session, so the session must stay in place, under its lock, until
        // `store_session` has finished. The trace is moved out only after that.
        SessionToStore whole{&session_->trace, session_->event_steps, session_->message_steps};
        auto r = co_await storage_->store_session(whole);
        if (!r) co_return std::unexpected(std::move(r.error()));
    }
    models::SessionTrace trace = std::move(session_->trace);
    session_.reset();
    // The session is already closed when these hooks run, but its lock is still held, so a new
    // session cannot start until they finish.
    if (has_hooks_) {
        HookContext context = HookContext::for_session(trace.session_id);
        co_await trigger(HookKind::SessionEnd, std::move(context));
    }
    co_return trace;
}

// This and the two calls below use only the store, so they need no open session and take none of
// the tracer's locks. Arguments come by value so that they live in the coroutine while the store
// works with references to them.
Op<std::optional<models::SessionTrace>> SessionTracer::get_session(std::string session_id) {
    refuse_reentry(kStore);
    auto r = co_await storage_->get_session(session_id);
    co_return r;
}

Op<bool> SessionTracer::delete_session(std::string session_id) {
    refuse_reentry(kStore);
    auto r = co_await storage_->delete_session(session_id);
    co_return r;
}

Op<std::vector<json::Value>> SessionTracer::query(std::string sql, QueryParams params) {
    refuse_reentry(kStore);
    auto r = co_await storage_->query(sql, std::move(params));
    co_return r;
}

}  // namespace orvex::tracing
