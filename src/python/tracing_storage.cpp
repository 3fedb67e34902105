// Python faces of trace storage: LibsqlTraceStorage, SessionTracer and the cost and
// provider helpers. Every tracing failure is a ValueError with the error's text; every
// call that reaches the store waits through py::block_on (the interpreter lock is
// released meanwhile).
#include "core/base/text.hpp"
#include "core/tracing/libsql_storage.hpp"
#include "core/tracing/tracer.hpp"
#include "core/tracing/utils.hpp"
#include "python/bridge/class.hpp"
#include "python/bridge/function.hpp"
#include "python/bridge/record_class.hpp"
#include "python/bridge/values.hpp"
#include "python/bridge/wait.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace orvex::pyapi {

namespace models = tracing::models;
using tracing::TraceResult;

// The store is held by shared_ptr because a SessionTracer built from this object takes a share of
// the same store. It lives as long as either of them, and closing it here closes the one that the
// tracer uses.
struct LibsqlTraceStoragePy {
    std::shared_ptr<tracing::LibsqlTraceStorage> store;
};

struct SessionTracerPy {
    std::shared_ptr<tracing::SessionTracer> tracer;
};

namespace {

// A call that the tracer can often do at once (`now`, with the interpreter lock released
// and Ctrl-C answered as for any wait; nothing done when it cannot), else waited for
// (`later`).
template <class Now, class Later>
auto now_or_wait(Now&& now, Later&& later) {
    // `now` answers with an optional result. Empty means that it did nothing, and `later` then
    // runs with the same captured variables, so `now` must leave them intact: callers let it read
    // them and let only `later` move them away.
    auto done = py::run_released(now);
    // A result from `now` is final even when it is a failure. The failure is raised here and
    // `later` is not tried, so one call is not carried out twice.
    if (done) return py::unwrap(std::move(*done), py::Raise::display);
    // `later` is called only at this point, so its moves do not happen on the quick path. Both
    // returns must have the same type, since the function's return type is deduced from them.
    return py::unwrap(py::block_on(later()), py::Raise::display);
}

// Opening may have to wait, so the store is ready when this returns; a failure is raised and no
// wrapper is made around a missing store.
std::shared_ptr<tracing::LibsqlTraceStorage> open_store(tracing::StorageConfig config) {
    return py::unwrap(py::block_on(tracing::LibsqlTraceStorage::open(std::move(config))), py::Raise::display);
}

std::shared_ptr<tracing::LibsqlTraceStorage> open_file_store(std::string path) {
    return py::unwrap(py::block_on(tracing::LibsqlTraceStorage::open_file(std::move(path))), py::Raise::display);
}

// The params of a query: None, a mapping (named; ":" put before a name without one of
// the prefixes ":", "@", "$") or a sequence (positional).
tracing::QueryParams parse_tracing_query_params(PyObject* params) {
    // A null pointer and None both mean a query without parameters.
    if (!params || params == Py_None) return {};
    json::Value v;
    std::string message;
    // An object that cannot be converted, and one that converts to neither an object nor an array,
    // such as a number, both fall through to the single error at the end.
    if (py::direct_value_from_pyobject(params, v, message)) {
        if (v.is_object()) {
            tracing::QueryParams::Named named;
            named.reserve(v.size());
            for (auto& [key, value] : v.items()) {
                // A name reaches the engine as a C string: cut at a NUL, it would bind
                // the value to another parameter.
                if (!text::fits_c_string(key)) py::raise(py::Exc::ValueError, text::embedded_nul);
                // The key "id" is bound as ":id", while "@id" and "$id" stay as they are. The test
                // for an empty key comes first, so key[0] is read only when there is a character;
                // an empty key becomes ":".
                const bool prefixed = !key.empty() && (key[0] == ':' || key[0] == '@' || key[0] == '$');
                // The values can be moved out because `v` is this function's own converted copy,
                // not the caller's dict.
                named.emplace_back(prefixed ? key : ":" + key, std::move(value));
            }
            return {std::move(named)};
        }
        // Items keep their order, so the first one in the list is the first positional parameter.
        if (v.is_array()) return {tracing::QueryParams::Positional(v.begin(), v.end())};
    }
    py::raise(py::Exc::ValueError, "query params must be a dict of named params or a list of positional params");
}

std::vector<json::Value> run_query(tracing::TraceStorage& store, std::string sql, PyObject* params) {
    // The parameters are parsed before the wait, while the interpreter lock is held. Wrong ones
    // therefore raise before the store is asked anything.
    tracing::QueryParams p = parse_tracing_query_params(params);
    return py::unwrap(py::block_on(store.query(sql, std::move(p))), py::Raise::display);
}

// A record argument: read in place when it is plain and readable, else the full way
// (which gives the error).
template <class R>
R read_record(PyObject* obj) {
    // An empty answer is not an error yet, only a sign that the quick reading does not apply. R
    // appears in no parameter, so callers have to name it.
    if (auto r = py::read_plain_record<R>(obj)) return std::move(*r);
    return py::or_value_error(record::read<R>(py::direct_arg(obj)));
}

// An event dict without "event_type" gets the kind its keys name.
models::TracingEvent read_event(PyObject* obj) {
    if (auto e = py::read_plain_record<models::TracingEvent>(obj)) return std::move(*e);  // has "event_type"
    json::Value v = py::direct_arg(obj);
    // A value that is not an object enters this branch as well. It finds no kind there and raises,
    // so the assignment to "event_type" below is reached only with an object. An "event_type" that
    // is already present is left for the read to judge.
    if (!v.is_object() || !v.contains("event_type")) {
        // The order of the rows decides when keys of several kinds are present, since the first
        // match wins: an event with both "reward" and "model_name" becomes "cais", and one with
        // "actions" and "reward" becomes "environment". Only the presence of a key counts, not its
        // value.
        static constexpr std::pair<std::string_view, std::string_view> groups[] = {
            {"model_name", "cais"}, {"call_records", "cais"},  {"input_tokens", "cais"}, {"output_tokens", "cais"},
            {"reward", "environment"}, {"terminated", "environment"}, {"truncated", "environment"},
            {"actions", "runtime"},
        };
        std::string_view kind;
        if (v.is_object()) {
            for (const auto& [key, k] : groups) {
                if (v.contains(key)) {
                    kind = k;
                    break;
                }
            }
        }
        // An empty dict, or one with none of the listed keys, ends here: there is no fallback
        // kind.
        if (kind.empty()) py::raise(py::Exc::ValueError, "unable to infer tracing event_type");
        // The kind is written into the converted value, so the dict that the caller passed in does
        // not gain a key.
        v["event_type"] = std::string(kind);
    }
    return py::or_value_error(record::read<models::TracingEvent>(v));
}

// Takes the general storage type, to which the shared_ptr of a Libsql store converts. The new
// tracer shares ownership of that store.
SessionTracerPy make_tracer(std::shared_ptr<tracing::TraceStorage> store, std::optional<bool> auto_save) {
    auto tracer = std::make_shared<tracing::SessionTracer>(std::move(store));
    // Without a value the tracer keeps its own default. The setting is made before the tracer is
    // wrapped, so it holds from the first call out of Python.
    if (auto_save) tracer->auto_save = *auto_save;
    return SessionTracerPy{std::move(tracer)};
}

// No trace is an ordinary answer and becomes None; failures have already been raised by the
// caller's unwrap.
py::ref trace_dict(const std::optional<models::SessionTrace>& trace) {
    if (!trace) return py::ref::borrow(Py_None);
    return py::record_dict(*trace);
}

}  // namespace

// ---------------------------------------------------------------- cost and provider (steps 257-258)

extern const py::Function tracing_detect_provider{
    "tracing_detect_provider", "(model_name=None)",
    [](std::optional<std::string> model_name) -> std::string {
        // A missing name is passed on as missing and not as an empty string, so the helper can
        // tell the two apart.
        if (!model_name) return tracing::utils::detect_provider(std::nullopt);
        return tracing::utils::detect_provider(std::string_view(*model_name));
    }};

extern const py::Function tracing_calculate_cost{
    "tracing_calculate_cost", "(model_name, input_tokens, output_tokens)",
    [](std::string model_name, std::int64_t input_tokens, std::int64_t output_tokens) -> std::optional<double> {
        // The answer may be empty, which callers must keep apart from a cost of 0.0.
        return tracing::utils::calculate_cost(model_name, input_tokens, output_tokens);
    }};

// ---------------------------------------------------------------- LibsqlTraceStorage (step 259)

extern const py::Class<LibsqlTraceStoragePy> LibsqlTraceStorage =
    py::Class<LibsqlTraceStoragePy>("LibsqlTraceStorage")
        .static_method("memory", "()",
                       []() { return LibsqlTraceStoragePy{open_store(tracing::StorageConfig::memory())}; })
        .static_method("file", "(path)", [](py::CString path) { return LibsqlTraceStoragePy{open_file_store(std::move(path))}; })
        .static_method("turso", "(url, auth_token)",
                       [](py::CString url, py::CString auth_token) {
                           // The factories of this class only open a store; `initialize` is a
                           // separate call, and none of them makes it here.
                           return LibsqlTraceStoragePy{
                               open_store(tracing::StorageConfig::turso(std::move(url), std::move(auth_token)))};
                       })
        .method("initialize", "($self)",
                [](const LibsqlTraceStoragePy& self) { py::unwrap(py::block_on(self.store->initialize()), py::Raise::display); })
        .method("close", "($self)", [](const LibsqlTraceStoragePy& self) { py::unwrap(py::block_on(self.store->close()), py::Raise::display); })
        .method("query", "($self, sql, params=None)",
                [](const LibsqlTraceStoragePy& self, py::CString sql, PyObject* params) {
                    return run_query(*self.store, std::move(sql), params);
                });

// ---------------------------------------------------------------- SessionTracer (step 260)

extern const py::Class<SessionTracerPy> SessionTracer =
    py::Class<SessionTracerPy>("SessionTracer")
        .constructor("(storage=None, auto_save=None)",
                     [](PyObject* storage, std::optional<bool> auto_save) -> SessionTracerPy {
                         // Without a storage argument the tracer gets a new in-memory store. No
                         // LibsqlTraceStorage object exists for it, so from Python it is reached
                         // through the tracer's own methods, such as `query`.
                         if (storage == Py_None) return make_tracer(open_store(tracing::StorageConfig::memory()), auto_save);
                         // The type has to be checked before instance_value, which reads the
                         // object as a LibsqlTraceStoragePy.
                         if (!py::is_instance<LibsqlTraceStoragePy>(storage))
                             py::raise_arg_type_error("storage", "LibsqlTraceStorage", storage);
                         // Copies the shared_ptr and not the store: the tracer and the storage
                         // object work on the same data from here on.
                         return make_tracer(py::instance_value<LibsqlTraceStoragePy>(storage).store, auto_save);
                     })
        .static_method("memory", "()",
                       []() { return make_tracer(open_store(tracing::StorageConfig::memory()), std::nullopt); })
        .static_method("file", "(path)",
                       [](py::CString path) { return make_tracer(open_file_store(std::move(path)), std::nullopt); })
        .static_method("turso", "(url, auth_token)",
                       [](py::CString url, py::CString auth_token) {
                           // The factories have no auto_save argument and so leave the tracer's
                           // default in place. To set it, pass a storage object to the
                           // constructor.
                           return make_tracer(
                               open_store(tracing::StorageConfig::turso(std::move(url), std::move(auth_token))),
                               std::nullopt);
                       })
        .method("start_session", "($self, session_id=None, metadata=None)",
                [](const SessionTracerPy& self, std::optional<std::string> session_id, PyObject* metadata) {
                    // The metadata is turned into a map before the wait, since reading the Python
                    // dict needs the interpreter lock.
                    auto meta = py::py_to_map(metadata);
                    return py::unwrap(py::block_on(self.tracer->start_session(std::move(session_id), std::move(meta))), py::Raise::display);
                })
        .method("start_timestep", "($self, step_id, turn_number=None, metadata=None)",
                [](const SessionTracerPy& self, std::string step_id, std::optional<std::int32_t> turn_number,
                   PyObject* metadata) {
                    auto meta = py::py_to_map(metadata);
                    py::unwrap(py::block_on(self.tracer->start_timestep(std::move(step_id), turn_number, std::move(meta))), py::Raise::display);
                })
        .method("end_timestep", "($self)",
                [](const SessionTracerPy& self) { py::unwrap(py::block_on(self.tracer->end_timestep()), py::Raise::display); })
        .method("record_event", "($self, event)",
                [](const SessionTracerPy& self, PyObject* event) {
                    // The event is read completely before the tracer is touched, so a malformed
                    // one raises with nothing recorded.
                    models::TracingEvent e = read_event(event);
                    // The first lambda only lends `e` and the second moves it. Both capture by
                    // reference, which works because now_or_wait finishes with them before this
                    // call returns.
                    return now_or_wait([&] { return self.tracer->record_event_now(e); },
                                       [&] { return self.tracer->record_event(std::move(e)); });
                })
        .method("record_message", "($self, message)",
                [](const SessionTracerPy& self, PyObject* message) {
                    auto m = read_record<models::MarkovBlanketMessage>(message);
                    // Of the message record, its content, type and metadata are what the tracer is
                    // given. The quick attempt passes them without moving, so they are still whole
                    // if the waiting call has to follow.
                    return now_or_wait(
                        [&] { return self.tracer->record_message_now(m.content, m.message_type, m.metadata); },
                        [&] {
                            return self.tracer->record_message(std::move(m.content), std::move(m.message_type),
                                                               std::move(m.metadata));
                        });
                })
        .method("record_outcome_reward", "($self, reward)",
                [](const SessionTracerPy& self, PyObject* reward) {
                    auto r = read_record<models::OutcomeReward>(reward);
                    // Rewards have no quick attempt: this call and record_event_reward go straight
                    // to the wait, so the record can be moved at once.
                    return py::unwrap(py::block_on(self.tracer->record_outcome_reward(std::move(r))), py::Raise::display);
                })
        .method("record_event_reward", "($self, event_id, reward, message_id=None, turn_number=None)",
                [](const SessionTracerPy& self, std::int64_t event_id, PyObject* reward,
                   std::optional<std::int64_t> message_id, std::optional<std::int32_t> turn_number) {
                    auto r = read_record<models::EventReward>(reward);
                    // An omitted message_id or turn_number reaches the tracer as an empty optional
                    // and is not replaced by a number here.
                    return py::unwrap(py::block_on(
                        self.tracer->record_event_reward(event_id, std::move(r), message_id, turn_number)), py::Raise::display);
                })
        .method("end_session", "($self, save=True)",
                [](const SessionTracerPy& self, bool save) {
                    // The finished trace is returned as a dict whether `save` is true or false, so
                    // a caller who does not save still receives it. If ending the session fails,
                    // the error is raised and there is no dict.
                    auto trace = py::unwrap(py::block_on(self.tracer->end_session(save)), py::Raise::display);
                    return py::record_dict(trace);
                })
        .method("current_session_id", "($self)",
                [](const SessionTracerPy& self) { return py::block_on(self.tracer->current_session_id()); })
        .method("current_step_id", "($self)",
                [](const SessionTracerPy& self) { return py::block_on(self.tracer->current_step_id()); })
        .method("get_session", "($self, session_id)",
                [](const SessionTracerPy& self, std::string session_id) {
                    // A failed lookup raises, while an empty answer gives None, so callers need to
                    // check for None before using the dict.
                    return trace_dict(py::unwrap(py::block_on(self.tracer->get_session(std::move(session_id))), py::Raise::display));
                })
        .method("delete_session", "($self, session_id)",
                [](const SessionTracerPy& self, std::string session_id) {
                    return py::unwrap(py::block_on(self.tracer->delete_session(std::move(session_id))), py::Raise::display);
                })
        .method("query", "($self, sql, params=None)",
                [](const SessionTracerPy& self, py::CString sql, PyObject* params) {
                    // Uses the tracer's own storage and the same helper as
                    // LibsqlTraceStorage.query, so both accept the same forms of params and raise
                    // the same errors.
                    return run_query(*self.tracer->storage(), std::move(sql), params);
                });

}  // namespace orvex::pyapi
