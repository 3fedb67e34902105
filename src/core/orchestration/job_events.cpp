/*
 * Turns raw job events into `ParsedJobEvent` records and checks raw events against the base event
 * shape. `parse_job_event` first maps the type through `canonical_type` and gives up when no row
 * of the type table fits. It then settles the remaining fields, filling gaps with defaults that
 * depend on the canonical type. `validate_base_event` is a separate path that does not parse: it
 * collects problems as path and message pairs and fills in nothing. Neither path keeps state
 * between calls.
 */
#include "core/orchestration/job_events.hpp"

#include "core/base/datetime.hpp"
#include "core/orchestration/events.hpp"
#include "core/base/text.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>
#include <utility>

namespace orvex::orchestration::job_events {

using json::Value;

namespace {

// One row of the type table, with `raw` in lower case because `canonical_type` lower-cases its
// input before comparing. Both views point at string literals, so a canonical type handed out
// stays valid for the whole program.
struct TypeRow {
    std::string_view raw;
    std::string_view canonical;
};

// Exact matches first, then the first row whose raw type ends the given type.
constexpr std::array<TypeRow, 29> kTypeRows = {{
    {"job.started", "job.started"},
    {"job.in_progress", "job.in_progress"},
    {"job.paused", "job.paused"},
    {"job.completed", "job.completed"},
    {"job.failed", "job.failed"},
    {"job.cancelled", "job.cancelled"},
    // The service spells it both ways.
    {"job.canceled", "job.cancelled"},
    {"learning.policy.gepa.job.started", "job.started"},
    {"learning.policy.gepa.job.completed", "job.completed"},
    {"learning.policy.gepa.job.failed", "job.failed"},
    {"learning.policy.mipro.job.started", "job.started"},
    {"learning.policy.mipro.job.completed", "job.completed"},
    {"learning.policy.mipro.job.failed", "job.failed"},
    {"learning.graph.gepa.job.started", "job.started"},
    {"learning.graph.gepa.job.completed", "job.completed"},
    {"learning.graph.gepa.job.failed", "job.failed"},
    {"eval.policy.job.started", "job.started"},
    {"eval.policy.job.completed", "job.completed"},
    {"eval.policy.job.failed", "job.failed"},
    {"eval.verifier.rlm.job.started", "job.started"},
    {"eval.verifier.rlm.job.completed", "job.completed"},
    {"eval.verifier.rlm.job.failed", "job.failed"},
    {"candidate.added", "candidate.added"},
    {"candidate.evaluated", "candidate.evaluated"},
    {"candidate.completed", "candidate.completed"},
    {"learning.policy.gepa.candidate.new_best", "candidate.evaluated"},
    {"learning.policy.gepa.candidate.evaluated", "candidate.evaluated"},
    {"learning.policy.mipro.candidate.new_best", "candidate.evaluated"},
    {"learning.graph.gepa.candidate.evaluated", "candidate.evaluated"},
}};

// Takes the canonical type, not the raw one. A raw type with a longer prefix would fail this test.
bool is_candidate_type(std::string_view canonical) { return canonical.starts_with("candidate."); }

// Seconds since the epoch as RFC 3339 text; none outside the years 0000 to 9999.
std::optional<std::string> time_text_of_seconds(double seconds) {
    // NaN skips the block below and leaves both parts at zero, which reads as the epoch itself.
    std::int64_t whole = 0;
    std::uint32_t nanos = 0;
    if (!std::isnan(seconds)) {
        // The instant itself: whole seconds by floor, so that a negative fraction
        // counts back from the second before.
        const double floored = std::floor(seconds);
        // Casting a double outside the 64-bit range is undefined behaviour, so such values are
        // pinned to the limits first. The pinned values, infinities included, then fail the year
        // check below.
        if (floored >= 0x1p63) whole = std::numeric_limits<std::int64_t>::max();
        else if (floored < -0x1p63) whole = std::numeric_limits<std::int64_t>::min();
        else whole = static_cast<std::int64_t>(floored);
        // For -0.25 the floor is -1 and the fraction 0.75, giving 750,000,000 nanoseconds after
        // second -1. Infinity minus infinity would be NaN, hence the finite test.
        const double fraction = std::isfinite(seconds) ? (seconds - floored) * 1e9 : 0.0;
        // The multiplication can round up to a full second, so the result is capped at the largest
        // valid nanosecond count.
        if (fraction > 0.0) nanos = static_cast<std::uint32_t>(std::min(fraction, 999'999'999.0));
    }
    constexpr std::int64_t kFirst = -62'167'219'200;  // 0000-01-01T00:00:00Z
    constexpr std::int64_t kLast = 253'402'300'799;   // 9999-12-31T23:59:59Z
    // The bounds apply to whole seconds, so a fraction within the last second of 9999 still
    // passes.
    if (whole < kFirst || whole > kLast) return std::nullopt;
    const auto t = datetime::UtcTime::from_unix(whole, nanos);
    if (!t) return std::nullopt;
    return datetime::to_rfc3339_offset(*t);
}

std::string now_text() { return datetime::to_rfc3339_offset(datetime::UtcTime::now()); }

// The first key found decides, in the order listed. A text is passed on unchecked and a number is
// read as seconds. If that first value is of another kind, or out of range, the current time is
// used and the later keys are not tried.
std::string event_time(const Value& payload) {
    const Value* source = nullptr;
    for (const std::string_view key : {"ts", "timestamp", "created_at"}) {
        if ((source = json::find(payload, key))) break;
    }
    if (source == nullptr) return now_text();
    if (source->is_string()) return source->get<std::string>();
    if (source->is_number()) {
        if (auto text = time_text_of_seconds(source->get<double>())) return *text;
    }
    return now_text();
}

// Points into `obj`, so the result is valid only while that value lives unchanged. A missing key
// and a value that is not a string both give null.
const std::string* string_member(const Value& obj, std::string_view key) {
    const Value* v = json::find(obj, key);
    return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

}  // namespace

// The exact pass over the table must finish before the suffix pass begins, so that a full match
// wins whatever its row. For example, "learning.policy.gepa.job.canceled" equals no row but ends
// with "job.canceled", and so becomes "job.cancelled". Empty input is refused up front.
std::optional<std::string_view> canonical_type(std::string_view raw_type) {
    const std::string lower = text::to_lower(raw_type);
    if (lower.empty()) return std::nullopt;
    for (const auto& row : kTypeRows)
        if (lower == row.raw) return row.canonical;
    for (const auto& row : kTypeRows)
        if (lower.ends_with(row.raw)) return row.canonical;
    return std::nullopt;
}

std::optional<ParsedJobEvent> parse_job_event(const Value& payload, const std::optional<std::string>& job_id) {
    const std::string* raw_type = string_member(payload, "type");
    const auto canonical = canonical_type(raw_type ? std::string_view(*raw_type) : std::string_view());
    // An absent type, or one that is not a string, arrives here as empty text and ends the parse
    // like an unrecognised one.
    if (!canonical) return std::nullopt;

    ParsedJobEvent e;
    e.type = std::string(*canonical);
    // The event's own id wins over the argument. With neither, the field stays empty.
    if (const std::string* id = string_member(payload, "job_id")) e.job_id = *id;
    else if (job_id) e.job_id = *job_id;
    // A sequence number that is missing or not an integer becomes 0, so 0 does not prove that the
    // event carried one.
    e.seq = json::int64_of(json::find(payload, "seq")).value_or(0);
    e.ts = event_time(payload);
    // Without a level text, the canonical type picks one: failure gives "error", cancellation
    // "warn" and the rest "info".
    if (const std::string* level = string_member(payload, "level")) e.level = *level;
    else e.level = e.type == "job.failed" ? "error" : e.type == "job.cancelled" ? "warn" : "info";
    if (const std::string* message = string_member(payload, "message")) e.message = *message;
    else e.message = fmt::format("Event: {}", e.type);
    if (const std::string* run = string_member(payload, "run_id")) e.run_id = *run;
    // The data value is kept as given, even when it is not an object, which is why the lookups
    // below test its kind first.
    if (const Value* data = json::find(payload, "data")) e.data = *data;
    else e.data = Value::object();

    if (e.data.is_object()) {
        if (const std::string* id = string_member(e.data, "candidate_id")) e.candidate_id = *id;
        else if (const std::string* version = string_member(e.data, "version_id")) e.candidate_id = *version;
    }
    // The outer candidate id is a last resort, after "candidate_id" and then "version_id" in the
    // data object.
    if (!e.candidate_id) {
        if (const std::string* id = string_member(payload, "candidate_id")) e.candidate_id = *id;
    }

    if (is_candidate_type(e.type)) {
        // A candidate event whose data is not an object gets no status at all. Otherwise a status
        // text in the data wins over the one derived from the type.
        if (e.data.is_object()) {
            if (const std::string* s = string_member(e.data, "status")) e.status = *s;
            else e.status = e.type == "candidate.added" ? "in_progress" : "completed";
        }
        e.event_kind = "candidate";
    } else {
        static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kJobStatus = {{
            {"job.started", "in_progress"},
            {"job.in_progress", "in_progress"},
            {"job.paused", "paused"},
            {"job.completed", "completed"},
            {"job.failed", "failed"},
            {"job.cancelled", "cancelled"},
        }};
        // The table covers the six canonical job types, so a job event leaves this loop with a
        // status.
        for (const auto& [type, status] : kJobStatus)
            if (e.type == type) e.status = std::string(status);
        e.event_kind = "job";
    }
    return e;
}

// Integers go through `json::int64_of`, the same rule that `parse_job_event` applies to "seq". The
// message holds the whole offending value as JSON, so it can be long for a large object.
std::optional<ValidationError> validate_field_type(const Value& value, std::string_view expected,
                                                   std::string_view path) {
    bool passes = true;
    if (expected == "string") passes = value.is_string();
    else if (expected == "integer") passes = json::int64_of(&value).has_value();
    else if (expected == "number") passes = value.is_number();
    else if (expected == "object") passes = value.is_object();
    else if (expected == "boolean") passes = value.is_boolean();
    if (passes) return std::nullopt;
    return ValidationError{std::string(path), fmt::format("Expected {}, got {}", expected, json::dump(value)),
                           std::nullopt};
}

ValidationResult validate_base_event(const Value& payload) {
    ValidationResult result;
    if (const std::string* type = string_member(payload, "type")) result.event_type = *type;
    if (!payload.is_object()) {
        result.valid = false;
        result.errors.push_back({"", "Event must be an object", std::nullopt});
        return result;
    }
    static constexpr std::array<std::string_view, 6> kRequired = {"job_id", "seq", "ts", "type", "level", "message"};
    for (const auto name : kRequired) {
        if (json::find(payload, name) == nullptr)
            result.errors.push_back({std::string(name), fmt::format("Required field '{}' is missing", name), std::nullopt});
    }
    // Missing fields are reported together and end the check here. The steps below dereference the
    // result of `json::find` without a test and rely on this return.
    if (!result.errors.empty()) {
        result.valid = false;
        return result;
    }
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kTypes = {{
        {"job_id", "string"},
        {"seq", "integer"},
        {"ts", "string"},
        {"type", "string"},
        {"level", "string"},
        {"message", "string"},
    }};
    for (const auto& [name, kind] : kTypes) {
        if (auto error = validate_field_type(*json::find(payload, name), kind, name)) result.errors.push_back(std::move(*error));
    }
    const Value& level = *json::find(payload, "level");
    // A level that is not a string gets two entries, one from the type table above and one from
    // the branch below. A string outside the three words gets one.
    if (level.is_string()) {
        const auto& text = level.get_ref<const std::string&>();
        if (text != "info" && text != "warn" && text != "error") {
            result.errors.push_back({"level",
                                     fmt::format("Value '{}' not in allowed values: {}", text,
                                                 R"(["info", "warn", "error"])"),
                                     std::nullopt});
        }
    } else {
        result.errors.push_back({"level", fmt::format("Expected string enum, got {}", json::dump(level)), std::nullopt});
    }
    // For the optional members "data" and "run_id", an explicit null counts the same as leaving
    // the key out.
    if (const Value* data = json::find(payload, "data"); data && !data->is_null()) {
        if (auto error = validate_field_type(*data, "object", "data")) result.errors.push_back(std::move(*error));
    }
    if (const Value* run = json::find(payload, "run_id"); run && !run->is_null()) {
        if (auto error = validate_field_type(*run, "string", "run_id")) result.errors.push_back(std::move(*error));
    }
    result.valid = result.errors.empty();
    return result;
}

}  // namespace orvex::orchestration::job_events
