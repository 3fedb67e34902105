// Python faces of tracing: the eighteen trace record classes, the trace normalisers,
// and the trace upload client.
#include "core/trace_upload.hpp"
#include "core/tracing/models.hpp"
#include "python/bridge/class.hpp"
#include "python/bridge/function.hpp"
#include "python/bridge/record_class.hpp"
#include "python/bridge/values.hpp"
#include "python/bridge/wait.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace orvex::pyapi {

namespace models = tracing::models;

namespace {

// The faces every trace record class shares: a bytes keyword argument arrives as its
// Base64 text, as it does through from_dict.
struct TraceFaces {
    static json::Value kwargs(PyObject* kw) { return py::kwargs_to_value(kw, /*bytes_as_base64=*/true); }
};

// A TracingEvent whose event_type is changed is read back as the new kind; a field of
// the old kind that the new one cannot hold refuses the change unless it holds no more
// than the old kind's default (so nothing is dropped unseen).
struct TracingEventFaces : TraceFaces {
    using R = models::TracingEvent;

    // `changed` is the whole record after the edit and `before` the record as it stood. The change
    // is judged in two passes: `changed` is first read as a TracingEvent, then its keys are
    // compared with what that reading kept. The comparison is by field name alone, so a field that
    // both kinds have under one name passes, whatever its value.
    static record::ReadResult<R> read_back(const json::Value& changed, const R& before) {
        auto r = record::read<R>(changed);
        // A failed read goes out with its own error, and an edit that keeps the kind needs no
        // check for lost fields. Below this line `r` holds a record of a different kind, which the
        // error text relies on when it names r->kind().
        if (!r || r->kind() == before.kind()) return r;
        // Writing the new record back out shows which fields the new kind holds: a key of
        // `changed` that is absent from `now` was left behind by the read.
        const json::Value now = record::to_value(*r);
        R blank;
        // The visit is used only for the type of the old event. Assigning a default-made value of
        // that type puts the variant of `blank` on the same alternative as `before`, so the
        // defaults below are those of the old kind and not those of the variant's first one.
        std::visit([&](const auto& e) { blank.event = std::remove_cvref_t<decltype(e)>{}; }, before.event);
        const json::Value defaults = record::to_value(blank);
        for (auto it = changed.begin(); it != changed.end(); ++it) {
            // Three outcomes for each key: held by the new kind, it passes; not held but equal to
            // the old kind's default, it is dropped without complaint; otherwise the change is
            // refused. If `actions` were a field only of the old kind, a list with one action in
            // it would refuse the change, while the value that a fresh event has would not.
            if (now.contains(it.key())) continue;
            auto d = defaults.find(it.key());
            // A key that the old kind's defaults do not list has nothing to be compared with, so
            // it counts as a loss too.
            if (d != defaults.end() && *d == it.value()) continue;
            // The first lost field ends the loop, so the message names one field even when several
            // would be lost.
            return std::unexpected(record::ReadError{
                fmt::format("cannot change event_type to `{}`: field `{}` would be lost",
                            record::enum_word(r->kind()), it.key())});
        }
        return r;
    }
};

}  // namespace

// ---------------------------------------------------------------- normalisers (steps 173, 174, 178)

extern const py::Function normalize_trace{"normalize_trace", "(payload)", [](PyObject* payload) {
    // Both normalisers hand NonFinite::keep to the same helper and differ only in the record type,
    // so the two treat non-finite numbers by one policy.
    return py::normalize_record<models::SessionTrace>(payload, py::NonFinite::keep);
}};

extern const py::Function normalize_llm_call_record{"normalize_llm_call_record", "(payload)", [](PyObject* payload) {
    return py::normalize_record<models::LLMCallRecord>(payload, py::NonFinite::keep);
}};

// No record type is named here, unlike in the normalisers: the object goes to the JSON writer as
// it was given, without first being read as a SessionTrace.
extern const py::Function serialize_trace_for_http{"serialize_trace_for_http", "(trace)",
    [](PyObject* trace) { return py::dumps_http_json_str(trace); }};

// ---------------------------------------------------------------- record classes (steps 211-228)

struct TimeRecordPy { models::TimeRecord record; };
// The wrappers in this group each hold one model by value, under the member name `record`. They
// give each model a C++ type of its own for py::Class, and record_class receives that wrapper type
// rather than the model.
struct MessageContentPy { models::MessageContent record; };
struct BaseEventFieldsPy { models::BaseEventFields record; };
struct LMCAISEventPy { models::LMCAISEvent record; };
struct EnvironmentEventPy { models::EnvironmentEvent record; };
struct RuntimeEventPy { models::RuntimeEvent record; };
struct TracingEventPy { models::TracingEvent record; };
struct MarkovBlanketMessagePy { models::MarkovBlanketMessage record; };
struct SessionTimeStepPy { models::SessionTimeStep record; };
struct SessionTracePy { models::SessionTrace record; };
struct LLMUsagePy { models::LLMUsage record; };
struct LLMRequestParamsPy { models::LLMRequestParams record; };
struct LLMContentPartPy { models::LLMContentPart record; };
struct LLMMessagePy { models::LLMMessage record; };
struct ToolCallSpecPy { models::ToolCallSpec record; };
struct ToolCallResultPy { models::ToolCallResult record; };
struct LLMChunkPy { models::LLMChunk record; };
struct LLMCallRecordPy { models::LLMCallRecord record; };

// A const object at namespace scope has internal linkage unless it is declared extern, so the
// keyword is what lets other source files refer to these class objects.
extern const py::Class<TimeRecordPy> TimeRecord = py::record_class<TimeRecordPy, TraceFaces>("TimeRecord");
// The name given to Python is the string, which need not match the model: MessageContent appears
// as SessionMessageContent, and MarkovBlanketMessage further down as
// SessionEventMarkovBlanketMessage.
extern const py::Class<MessageContentPy> SessionMessageContent =
    py::record_class<MessageContentPy, TraceFaces>("SessionMessageContent");
extern const py::Class<BaseEventFieldsPy> BaseEventFields =
    py::record_class<BaseEventFieldsPy, TraceFaces>("BaseEventFields");
extern const py::Class<LMCAISEventPy> LMCAISEvent = py::record_class<LMCAISEventPy, TraceFaces>("LMCAISEvent");
extern const py::Class<EnvironmentEventPy> EnvironmentEvent =
    py::record_class<EnvironmentEventPy, TraceFaces>("EnvironmentEvent");
extern const py::Class<RuntimeEventPy> RuntimeEvent = py::record_class<RuntimeEventPy, TraceFaces>("RuntimeEvent");
// The one class here with faces of its own. An edit can turn this record into another kind of
// event, so it needs the read_back check; TracingEventFaces inherits the shared kwargs from
// TraceFaces.
extern const py::Class<TracingEventPy> TracingEvent =
    py::record_class<TracingEventPy, TracingEventFaces>("TracingEvent");
extern const py::Class<MarkovBlanketMessagePy> SessionEventMarkovBlanketMessage =
    py::record_class<MarkovBlanketMessagePy, TraceFaces>("SessionEventMarkovBlanketMessage");
extern const py::Class<SessionTimeStepPy> SessionTimeStep =
    py::record_class<SessionTimeStepPy, TraceFaces>("SessionTimeStep");
extern const py::Class<SessionTracePy> SessionTrace = py::record_class<SessionTracePy, TraceFaces>("SessionTrace");
extern const py::Class<LLMUsagePy> LLMUsage = py::record_class<LLMUsagePy, TraceFaces>("LLMUsage");
extern const py::Class<LLMRequestParamsPy> LLMRequestParams =
    py::record_class<LLMRequestParamsPy, TraceFaces>("LLMRequestParams");
extern const py::Class<LLMContentPartPy> LLMContentPart =
    py::record_class<LLMContentPartPy, TraceFaces>("LLMContentPart");
extern const py::Class<LLMMessagePy> LLMMessage = py::record_class<LLMMessagePy, TraceFaces>("LLMMessage");
extern const py::Class<ToolCallSpecPy> ToolCallSpec = py::record_class<ToolCallSpecPy, TraceFaces>("ToolCallSpec");
extern const py::Class<ToolCallResultPy> ToolCallResult =
    py::record_class<ToolCallResultPy, TraceFaces>("ToolCallResult");
extern const py::Class<LLMChunkPy> LLMChunk = py::record_class<LLMChunkPy, TraceFaces>("LLMChunk");
extern const py::Class<LLMCallRecordPy> LLMCallRecord =
    py::record_class<LLMCallRecordPy, TraceFaces>("LLMCallRecord");

// ---------------------------------------------------------------- TraceUploadClient (step 164)

struct TraceUploadClientPy {
    // Filled by the constructor below only after create has succeeded, so a wrapper made there
    // holds a finished client. The methods take the wrapper as const and change nothing in it.
    trace_upload::TraceUploadClient client;
};

extern const py::Class<TraceUploadClientPy> TraceUploadClient =
    py::Class<TraceUploadClientPy>("TraceUploadClient")
        .constructor("(base_url, api_key, timeout_secs=120)",
                     [](py::CString base_url, py::CString api_key,
                        std::uint64_t timeout_secs) -> Result<TraceUploadClientPy> {
                         // Creation can fail, so the client comes back in a Result: an error is
                         // passed on as the constructor's own error, and no wrapper is made.
                         auto c = trace_upload::TraceUploadClient::create(base_url, api_key, timeout_secs);
                         if (!c) return std::unexpected(std::move(c.error()));
                         return TraceUploadClientPy{std::move(*c)};
                     })
        .static_method("trace_size", "(trace)",
                       [](PyObject* trace) -> Result<std::uint64_t> {
                           // The Python object is first turned into a JSON value and the size is
                           // taken from that. No wait is involved, so the interpreter lock stays
                           // held throughout.
                           auto n = trace_upload::TraceUploadClient::trace_size(py::direct_arg(trace));
                           if (!n) return std::unexpected(std::move(n.error()));
                           return static_cast<std::uint64_t>(*n);
                       })
        .static_method("should_upload", "(trace, threshold_bytes)",
                       [](PyObject* trace, std::size_t threshold_bytes) -> Result<bool> {
                           return trace_upload::TraceUploadClient::should_upload(py::direct_arg(trace), threshold_bytes);
                       })
        .method("create_upload_url", "($self, content_type=None, expires_in_seconds=None)",
                [](const TraceUploadClientPy& self, std::optional<std::string> content_type,
                   std::optional<std::int64_t> expires_in_seconds) -> Result<py::ref> {
                    // Arguments left out stay empty optionals, which leaves the choice of content
                    // type and expiry to the client.
                    auto r = py::block_on(self.client.create_upload_url(std::move(content_type), expires_in_seconds));
                    if (!r) return std::unexpected(std::move(r.error()));
                    // The dict is made after block_on has returned, because building Python
                    // objects needs the interpreter lock that the wait gives up.
                    return py::record_dict(*r);
                })
        .method("upload_trace", "($self, trace, content_type=None, expires_in_seconds=None)",
                [](const TraceUploadClientPy& self, PyObject* trace, std::optional<py::CString> content_type,
                   std::optional<std::int64_t> expires_in_seconds) -> Result<std::string> {
                    // The trace is converted before the wait starts: reading Python objects needs
                    // the interpreter lock, and the upload then works on a value of its own, which
                    // later changes to the caller's object do not reach.
                    json::Value value = py::direct_arg(trace);
                    return py::block_on(
                        self.client.upload_trace(std::move(value), std::move(content_type), expires_in_seconds));
                })
        .getter("base_url", [](const TraceUploadClientPy& self) { return self.client.base_url(); });

}  // namespace orvex::pyapi
