// Python functions and classes of event streaming: the server-sent-event reader
// (stream_sse_events and its iterator), one-shot event polling (poll_events), and the
// job streamer with its configuration and endpoint sets (StreamConfig,
// StreamEndpoints, JobStreamer).
//
// Every wait runs through py::block_on: the interpreter lock is released while the
// request, the stream or the streamer's loop waits, and Ctrl-C on the main thread ends
// the wait. The objects that hold a stream or a streamer serialise their calls with a
// lock of their own (py::HandleLock), waited for through the same wait.
#include "core/config.hpp"
#include "core/net/http_transport.hpp"
#include "core/base/record.hpp"
#include "core/streaming/config.hpp"
#include "core/streaming/endpoints.hpp"
#include "core/streaming/events.hpp"
#include "core/streaming/sse.hpp"
#include "core/streaming/streamer.hpp"
#include "core/base/text.hpp"
#include "core_types/events.hpp"
#include "python/bridge/class.hpp"
#include "python/bridge/function.hpp"
#include "python/bridge/handle_lock.hpp"
#include "python/bridge/json_answer.hpp"
#include "python/bridge/object.hpp"
#include "python/bridge/values.hpp"
#include "python/bridge/wait.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>

namespace orvex::pyapi {

namespace sm = orvex::streaming;

namespace {

// A number of seconds as a whole-request deadline, rounded up to a millisecond.
http::Millis timeout_arg(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0 || seconds >= 18446744073709551616.0)
        py::raise(py::Exc::ValueError,
                  fmt::format("timeout must be a finite, non-negative number of seconds below 2^64, not {}", seconds));
    // Past a century a deadline is none; the count stays far from overflowing.
    const double ms = std::ceil(std::min(seconds, 100.0 * 365 * 24 * 3600 + 1) * 1000.0);
    return http::Millis(static_cast<http::Millis::rep>(ms));
}

}  // namespace

// ---------------------------------------------------------------- stream_sse_events (steps 54-55)

// The state of one iterator: its stream while it is open. Calls on one iterator are
// served one after the other.
struct SseIteratorState {
    py::HandleLock lock{"SseEventIterator"};
    std::optional<sse::SseEventStream> stream;
};

struct SseIteratorPy {
    std::shared_ptr<SseIteratorState> state;
};

namespace {

// The data of the next event, read under the iterator's lock; none at "[DONE]" or at
// the end (the stream is dropped, which closes its connection). Error items are
// returned; the stream stays open.
Result<std::optional<std::string>> next_data(SseIteratorState& s) {
    if (!s.stream) return std::optional<std::string>();
    sse::SseEventStream::Item item;
    if (auto ready = s.stream->try_next()) item = std::move(*ready);
    else item = py::block_on(s.stream->next());
    if (!item) {
        s.stream.reset();
        return std::optional<std::string>();
    }
    if (!*item) return std::unexpected(std::move(item->error()));
    std::string& data = (*item)->data;
    if (text::trim(data) == "[DONE]") {
        s.stream.reset();
        return std::optional<std::string>();
    }
    return std::optional<std::string>(std::move(data));
}

// The next event's JSON object, made once the iterator's lock is let go (a finalizer
// that the allocations run may use the iterator); an event whose data is not a JSON
// object is passed over.
Result<std::optional<py::ref>> next_object(SseIteratorState& s) {
    for (;;) {
        auto data = s.lock.run([] { py::raise(py::Exc::ValueError, "sse stream lock poisoned"); },
                               [&] { return next_data(s); });
        if (!data) return std::unexpected(std::move(data.error()));
        if (!*data) return std::optional<py::ref>();
        auto value = py::json_to_pyobject(**data);
        if (value && py::is_dict(value->get())) return std::optional<py::ref>(std::move(*value));
    }
}

// A header value as sent: a str unchanged, anything else through str().
std::string header_value_text(PyObject* value) {
    if (py::is_str(value)) return py::from_py<std::string>(value, "headers");
    py::ref text = py::str(value);
    return py::from_py<std::string>(text.get(), "headers");
}

// The headers dict as a header list: lower-case names, the later of two names that
// differ only in case winning.
http::HeaderList headers_arg(PyObject* headers) {
    http::HeaderList out;
    if (headers == Py_None) return out;
    if (!py::is_dict(headers)) py::raise(py::Exc::ValueError, "headers must be a dict");
    py::for_each_entry(headers, py::MappingWalk::storage, [&](PyObject* key, PyObject* value) {
        std::string name = py::from_py<std::string>(key, "headers");
        std::string text = header_value_text(value);
        if (!http::is_token(name)) py::raise(py::Exc::ValueError, fmt::format("invalid header name: {}", name));
        if (!http::is_valid_header_value(text))
            py::raise(py::Exc::ValueError, fmt::format("invalid header value for {}", name));
        name = text::ascii_lower(name);
        auto same = std::find_if(out.begin(), out.end(), [&](const auto& h) { return h.first == name; });
        if (same != out.end()) same->second = std::move(text);
        else out.emplace_back(std::move(name), std::move(text));
    });
    return out;
}

}  // namespace

extern const py::Class<SseIteratorPy> SseEventIterator =
    py::Class<SseIteratorPy>("SseEventIterator")
        .iterator([](const SseIteratorPy& self) -> Result<std::optional<py::ref>> {
            return next_object(*self.state);
        });

extern const py::Function stream_sse_events{"stream_sse_events",
    "(url, headers=None, method=\"GET\", json_payload=None, timeout=None)",
    [](py::CString url, PyObject* headers, std::string method, PyObject* json_payload,
       std::optional<double> timeout) -> Result<SseIteratorPy> {
        http::HeaderList header_list = headers_arg(headers);
        auto m = sse::parse_method(method);
        if (!m) py::raise(py::Exc::ValueError, "invalid HTTP method");
        std::optional<json::Value> body = py::optional_direct_arg(json_payload);
        std::optional<http::Millis> deadline;
        if (timeout) deadline = timeout_arg(*timeout);
        auto stream = py::block_on(sse::stream_sse_request(std::move(url), std::move(*m), std::move(header_list),
                                                           std::move(body), deadline));
        if (!stream) return std::unexpected(std::move(stream.error()));
        auto state = std::make_shared<SseIteratorState>();
        state->stream.emplace(std::move(*stream));
        return SseIteratorPy{std::move(state)};
    }};

// ---------------------------------------------------------------- poll_events (step 52)

namespace {

// The keys of the dicts that the polls make, one str each for the process.
constexpr py::InternedText kSeq("seq"), kType("type"), kMessage("message"), kDataJson("data_json"), kTs("ts"),
    kEvents("events"), kNextSeq("next_seq"), kHasMore("has_more"), kUnknown("unknown");

// A handle of the document, or None.
PyObject* or_none(PyObject* node) { return node ? node : Py_None; }

py::ref int_or_none(std::optional<std::int64_t> v) {
    return v ? py::int_value(*v) : py::ref::borrow(Py_None);
}

}  // namespace

// The page is read once, straight into Python objects, and each event's dict takes the
// objects of its event as they are (its data, its texts): nothing of it is copied.
extern const py::Function poll_events{"poll_events",
    "(kind, job_id, backend_base_url=None, api_key=None, since_seq=None, limit=None, timeout_ms=None)",
    [](std::string kind, std::string job_id, std::optional<py::CString> backend_base_url,
       std::optional<py::CString> api_key, std::optional<std::int64_t> since_seq, std::optional<std::uint64_t> limit,
       std::optional<std::uint64_t> timeout_ms) -> py::ref {
        auto config = config::CoreConfig::defaults();
        if (backend_base_url) config.backend_url = std::move(*backend_base_url);
        if (api_key) config.api_key = std::move(*api_key);
        if (timeout_ms) config.timeout_ms = *timeout_ms;
        auto event_kind = events::event_kind_from_str(kind);
        if (!event_kind) py::raise(py::Exc::ValueError, fmt::format("unknown event kind: {}", kind));
        auto text = py::block_on(
            events::fetch_event_page(std::move(config), *event_kind, std::move(job_id), since_seq, limit));
        if (!text) py::raise_core_error(text.error());
        auto body = py::json_to_pyobject(*text);
        if (!body) py::raise_core_error(events::page_decoding_error(body.error()));
        std::string().swap(*text);

        using A = py::ObjectAccess;
        py::CollectorPause pause;
        py::ref list = py::list();
        const events::PageTail tail =
            events::read_page<A>(body->get(), since_seq, [&](const events::EventFields<A>& f) {
                py::ref event = py::dict();
                py::set_item(event.get(), kSeq, py::int_value(f.seq));
                py::set_item(event.get(), kType, f.type ? f.type : kUnknown.get());
                py::set_item(event.get(), kMessage, or_none(f.message));
                py::set_item(event.get(), kDataJson, f.data);
                py::set_item(event.get(), kTs, or_none(f.ts));
                py::append(list.get(), event.get());
            });
        py::ref page = py::dict();
        py::set_item(page.get(), kEvents, list.get());
        py::set_item(page.get(), kNextSeq, int_or_none(tail.next_seq));
        py::set_item(page.get(), kHasMore, tail.has_more ? (*tail.has_more ? Py_True : Py_False) : Py_None);
        return page;
    }};

// ---------------------------------------------------------------- StreamConfig (step 261)

struct StreamConfigPy {
    sm::StreamConfig config;
};

namespace {

sm::StreamType stream_type_arg(std::string_view word) {
    auto t = sm::parse_stream_type(word);
    if (!t) py::raise(py::Exc::ValueError, "unknown stream type");
    return *t;
}

}  // namespace

extern const py::Class<StreamConfigPy> StreamConfig =
    py::Class<StreamConfigPy>("StreamConfig")
        .constructor("()", [] { return StreamConfigPy{sm::StreamConfig::with_default_filters()}; })
        .static_method("all", "()", [] { return StreamConfigPy{sm::StreamConfig::all()}; })
        .static_method("minimal", "()", [] { return StreamConfigPy{sm::StreamConfig::minimal()}; })
        .static_method("errors_only", "()", [] { return StreamConfigPy{sm::StreamConfig::errors_only()}; })
        .static_method("metrics_only", "()", [] { return StreamConfigPy{sm::StreamConfig::metrics_only()}; })
        .method("enable_stream", "($self, stream_type)",
                [](StreamConfigPy& self, std::string stream_type) {
                    self.config = self.config.enable_stream(stream_type_arg(stream_type));
                })
        .method("disable_stream", "($self, stream_type)",
                [](StreamConfigPy& self, std::string stream_type) {
                    self.config = self.config.disable_stream(stream_type_arg(stream_type));
                })
        .method("include_event_type", "($self, event_type)",
                [](StreamConfigPy& self, std::string event_type) {
                    self.config = self.config.include_event_type(event_type);
                })
        .method("exclude_event_type", "($self, event_type)",
                [](StreamConfigPy& self, std::string event_type) {
                    self.config = self.config.exclude_event_type(event_type);
                })
        .method("with_levels", "($self, levels)",
                [](StreamConfigPy& self, std::vector<std::string> levels) {
                    self.config = self.config.with_levels(levels);
                })
        .method("with_interval", "($self, seconds)",
                [](StreamConfigPy& self, double seconds) {
                    self.config.interval_seconds = py::checked_seconds("interval", seconds).value;
                })
        .method("with_sample_rate", "($self, rate)",
                [](StreamConfigPy& self, double rate) {
                    if (std::isnan(rate)) py::raise(py::Exc::ValueError, "sample rate must be a number, not nan");
                    self.config = self.config.with_sample_rate(rate);
                })
        .method("without_deduplication", "($self)", [](StreamConfigPy& self) { self.config.deduplicate = false; })
        .method("set_max_events_per_poll", "($self, max_events=None)",
                [](StreamConfigPy& self, std::optional<std::uint64_t> max_events) {
                    self.config.max_events_per_poll = max_events;
                });

// ---------------------------------------------------------------- StreamEndpoints (step 262)

struct StreamEndpointsPy {
    sm::StreamEndpoints endpoints;
};

extern const py::Class<StreamEndpointsPy> StreamEndpoints =
    py::Class<StreamEndpointsPy>("StreamEndpoints")
        .constructor("()", [] { return StreamEndpointsPy{}; })
        .static_method("learning", "(job_id)",
                       [](std::string job_id) {
                           return StreamEndpointsPy{py::unwrap(sm::StreamEndpoints::learning(job_id), py::Raise::display)};
                       })
        .static_method("prompt_learning", "(job_id)",
                       [](std::string job_id) {
                           return StreamEndpointsPy{py::unwrap(sm::StreamEndpoints::prompt_learning(job_id), py::Raise::display)};
                       })
        .static_method("sft", "(job_id)",
                       [](std::string job_id) {
                           return StreamEndpointsPy{py::unwrap(sm::StreamEndpoints::sft(job_id), py::Raise::display)};
                       })
        .static_method("graph_optimization", "(job_id)",
                       [](std::string job_id) {
                           return StreamEndpointsPy{py::unwrap(sm::StreamEndpoints::graph_optimization(job_id), py::Raise::display)};
                       })
        .static_method("custom", "(status=None, events=None, metrics=None, timeline=None)",
                       [](std::optional<py::CString> status, std::optional<py::CString> events,
                          std::optional<py::CString> metrics, std::optional<py::CString> timeline) {
                           StreamEndpointsPy out;
                           out.endpoints.status = std::move(status);
                           out.endpoints.events = std::move(events);
                           out.endpoints.metrics = std::move(metrics);
                           out.endpoints.timeline = std::move(timeline);
                           return out;
                       })
        .method("with_status_strict", "($self, endpoint)",
                [](StreamEndpointsPy& self, py::CString endpoint) {
                    self.endpoints = self.endpoints.with_status_strict(endpoint);
                })
        .method("with_event_strict", "($self, endpoint)",
                [](StreamEndpointsPy& self, py::CString endpoint) {
                    self.endpoints = self.endpoints.with_event_strict(endpoint);
                })
        .method("events_stream_url", "($self)",
                [](const StreamEndpointsPy& self) { return self.endpoints.events_stream_url(); })
        .getter("status", [](const StreamEndpointsPy& self) { return self.endpoints.status; })
        .getter("events", [](const StreamEndpointsPy& self) { return self.endpoints.events; })
        .getter("metrics", [](const StreamEndpointsPy& self) { return self.endpoints.metrics; })
        .getter("timeline", [](const StreamEndpointsPy& self) { return self.endpoints.timeline; });

// ---------------------------------------------------------------- JobStreamer (step 263)

// One streamer behind its own lock: a call waits for the one before it (through the
// one wait) and holds the lock for its whole run.
struct JobStreamerState {
    explicit JobStreamerState(sm::JobStreamer s) : streamer(std::move(s)) {}
    py::HandleLock lock{"JobStreamer"};
    sm::JobStreamer streamer;
};

struct JobStreamerPy {
    std::shared_ptr<JobStreamerState> state;
};

namespace {

// A copy of the value a StreamEndpoints or StreamConfig argument holds now.
template <class C>
const C* instance_arg(PyObject* obj, const char* name, std::string_view class_name) {
    if (obj == Py_None) return nullptr;
    if (!py::is_instance<C>(obj)) py::raise_arg_type_error(name, class_name, obj);
    return &py::instance_value<C>(obj);
}

// Runs one of the streamer's operations under its lock, the interpreter lock released
// for its waits. Memory that cannot be had is the call's MemoryError and leaves the lock
// sound: the streamer's polls keep their cursor as it was when they fail.
template <class F>
auto with_streamer(const JobStreamerPy& self, F op) {
    JobStreamerState& s = *self.state;
    return s.lock.run([] { py::raise(py::Exc::ValueError, "job streamer lock poisoned"); }, [&] {
        try {
            return op(s.streamer);
        } catch (const std::bad_alloc&) {
            py::set_memory_error();
            throw py::error_already_set{};
        }
    });
}

// The answer of a poll read straight into Python objects; none when there was none. A
// core failure is ValueError with its text.
std::optional<py::ref> answer_objects(Result<std::optional<http::JsonText>> answer) {
    auto text = py::unwrap(std::move(answer), py::Raise::display);
    if (!text) return std::nullopt;
    return py::unwrap(py::answer_to_pyobject(*text), py::Raise::display);
}

// The keys of the message dicts.
constexpr py::InternedText kStreamType("stream_type"), kTimestamp("timestamp"), kJobId("job_id"), kData("data"),
    kStep("step"), kPhase("phase"), kEventType("event_type"), kLevel("level");

// A message dict of the events or metrics stream, with the keys in the message's field
// order: the raw item as it is, its seq or step, and for events the item's string type
// and level.
py::ref message_dict(sm::StreamType type, PyObject* item, std::int64_t number, const std::string& timestamp,
                     PyObject* job_id) {
    using A = py::ObjectAccess;
    const bool event = type == sm::StreamType::Events;
    py::ref n = py::int_value(number);
    py::ref d = py::dict();
    py::set_item(d.get(), kStreamType, py::str_to_py(sm::stream_type_word(type)));
    py::set_item(d.get(), kTimestamp, py::str_to_py(timestamp));
    py::set_item(d.get(), kJobId, job_id);
    py::set_item(d.get(), kData, item);
    py::set_item(d.get(), kSeq, event ? n.get() : Py_None);
    py::set_item(d.get(), kStep, event ? Py_None : n.get());
    py::set_item(d.get(), kPhase, Py_None);
    py::set_item(d.get(), kEventType, event ? or_none(sm::event_type_of<A>(item)) : Py_None);
    py::set_item(d.get(), kLevel, event ? or_none(sm::event_level_of<A>(item)) : Py_None);
    return d;
}

// One poll of the events or metrics stream: the answer fetched and read straight into
// Python objects, the streamer's rules run over them (cursor, keys, handlers), and a
// message dict for each item kept. The dicts are made under the streamer's lock, as the
// items are taken: a poll that fails on the way leaves the cursor where it was, so no
// event is passed over that the caller did not get.
py::ref message_list(const JobStreamerPy& self, sm::StreamType type) {
    using A = py::ObjectAccess;
    const bool events = type == sm::StreamType::Events;
    return with_streamer(self, [&](sm::JobStreamer& s) {
        std::optional<py::ref> body = answer_objects(py::block_on(events ? s.fetch_events() : s.fetch_metrics()));
        py::ref list = py::list();
        if (!body) return list;
        py::CollectorPause pause;
        py::ref job = py::str_to_py(s.job_id());
        auto make = [&](PyObject* item, std::int64_t number, const std::string& timestamp) -> const sm::StreamMessage* {
            py::ref d = message_dict(type, item, number, timestamp, job.get());
            py::append(list.get(), d.get());
            return nullptr;
        };
        if (events) s.take_events<A>(body->get(), make);
        else s.take_metrics<A>(body->get(), make);
        return list;
    });
}

}  // namespace

extern const py::Class<JobStreamerPy> JobStreamer =
    py::Class<JobStreamerPy>("JobStreamer")
        .constructor("(base_url, api_key, job_id, endpoints=None, config=None)",
                     [](py::CString base_url, py::CString api_key, std::string job_id, PyObject* endpoints,
                        PyObject* config) {
                         const auto* e = instance_arg<StreamEndpointsPy>(endpoints, "endpoints", "StreamEndpoints");
                         const auto* c = instance_arg<StreamConfigPy>(config, "config", "StreamConfig");
                         auto state = std::make_shared<JobStreamerState>(
                             sm::JobStreamer(base_url, std::move(api_key), std::move(job_id)));
                         if (e) {
                             py::SharedBorrow borrow(endpoints);
                             state->streamer.with_endpoints(e->endpoints);
                         }
                         if (c) {
                             py::SharedBorrow borrow(config);
                             state->streamer.with_config(c->config);
                         }
                         return JobStreamerPy{std::move(state)};
                     })
        .method("poll_status", "($self)",
                [](const JobStreamerPy& self) -> py::ref {
                    std::optional<py::ref> body;
                    with_streamer(self, [&](sm::JobStreamer& s) {
                        body = answer_objects(py::block_on(s.fetch_status()));
                        if (body) s.take_status<py::ObjectAccess>(body->get());
                    });
                    if (!body) return py::ref::borrow(Py_None);
                    return std::move(*body);
                })
        .method("poll_events", "($self)",
                [](const JobStreamerPy& self) { return message_list(self, sm::StreamType::Events); })
        .method("poll_metrics", "($self)",
                [](const JobStreamerPy& self) { return message_list(self, sm::StreamType::Metrics); })
        .method("stream_until_terminal", "($self)", [](const JobStreamerPy& self) -> json::Value {
            return py::unwrap(
                with_streamer(self, [](sm::JobStreamer& s) { return py::block_on(s.stream_until_terminal()); }), py::Raise::display);
        });

}  // namespace orvex::pyapi
