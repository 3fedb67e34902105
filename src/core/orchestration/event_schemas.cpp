/*
 * Supplies JSON schemas for job events and derives an algorithm's own schema from a base one. The
 * schemas are kept as one text; the first use fills in its placeholders, parses it and indexes it
 * by name, and later calls read that same document. Callers get copies, so merge_event_schema and
 * its users can change what they hold without touching the shared document. Extending a schema
 * adds to its "data" part and leaves the common event fields alone.
 */
#include "core/orchestration/event_schemas.hpp"

#include "core/base/text.hpp"
#include "core/endpoints.hpp"
#include "core/urls.hpp"

#include <array>
#include <utility>

namespace orvex::orchestration::event_schemas {

using json::Value;

namespace {

// Stands in for each "@DRAFT@" in the text below.
constexpr std::string_view kDraft = "https://json-schema.org/draft/2020-12/schema";
// Must match the marker in the text below character for character; a marker left unreplaced would
// still parse and end up in the ids.
constexpr std::string_view kIdPlaceholder = "@SCHEMA_BASE@";

// The seven schemas under their short keys; every "$id" starts with the placeholder,
// which the service's schema location replaces.
constexpr std::string_view kBaseEventSchemas = R"json({
  "base": {
    "$id": "@SCHEMA_BASE@base-job-event.json",
    "$schema": "@DRAFT@",
    "title": "BaseJobEvent",
    "description": "Base event structure for all job-related events",
    "type": "object",
    "additionalProperties": false,
    "required": ["job_id", "seq", "ts", "type", "level", "message"],
    "properties": {
      "data": {"type": "object", "additionalProperties": true, "description": "Event-specific payload data"},
      "job_id": {"type": "string", "description": "Unique identifier for the job"},
      "level": {"type": "string", "enum": ["info", "warn", "error"], "description": "Event severity level"},
      "message": {"type": "string", "description": "Human-readable event description"},
      "run_id": {"type": ["string", "null"], "description": "Optional run identifier for grouping related events"},
      "seq": {"type": "integer", "minimum": 0, "description": "Monotonically increasing sequence number within a job"},
      "ts": {"type": "string", "format": "date-time", "description": "ISO 8601 timestamp of when the event occurred"},
      "type": {"type": "string", "description": "Event type identifier (e.g., 'job.started', 'gepa:candidate.evaluated')"}
    }
  },
  "candidate.added": {
    "$id": "@SCHEMA_BASE@candidate-added.json",
    "$schema": "@DRAFT@",
    "title": "CandidateAddedEvent",
    "description": "Event emitted when a new candidate is created",
    "allOf": [
      {"$ref": "base-job-event.json"},
      {"properties": {
        "data": {"type": "object",
                 "properties": {"candidate_id": {"type": "string"},
                                "generation": {"type": "integer"},
                                "mutation_type": {"type": "string"},
                                "parent_id": {"type": ["string", "null"]},
                                "status": {"type": "string", "enum": ["in_progress"]},
                                "version_id": {"type": "string"}},
                 "required": ["candidate_id", "status"]},
        "type": {"const": "candidate.added"}}}
    ]
  },
  "candidate.completed": {
    "$id": "@SCHEMA_BASE@candidate-completed.json",
    "$schema": "@DRAFT@",
    "title": "CandidateCompletedEvent",
    "description": "Event emitted when a candidate lifecycle is complete",
    "allOf": [
      {"$ref": "base-job-event.json"},
      {"properties": {
        "data": {"type": "object",
                 "properties": {"candidate_id": {"type": "string"},
                                "status": {"type": "string", "enum": ["completed", "rejected", "accepted"]}},
                 "required": ["candidate_id", "status"]},
        "type": {"const": "candidate.completed"}}}
    ]
  },
  "candidate.evaluated": {
    "$id": "@SCHEMA_BASE@candidate-evaluated.json",
    "$schema": "@DRAFT@",
    "title": "CandidateEvaluatedEvent",
    "description": "Event emitted when a candidate has been evaluated",
    "allOf": [
      {"$ref": "base-job-event.json"},
      {"properties": {
        "data": {"type": "object",
                 "properties": {"candidate_id": {"type": "string"},
                                "generation": {"type": "integer"},
                                "is_pareto": {"type": "boolean"},
                                "mutation_type": {"type": "string"},
                                "parent_id": {"type": ["string", "null"]},
                                "reward": {"type": "number"},
                                "status": {"type": "string", "enum": ["completed", "failed"]},
                                "version_id": {"type": "string"}},
                 "required": ["candidate_id", "reward"]},
        "type": {"const": "candidate.evaluated"}}}
    ]
  },
  "job.completed": {
    "$id": "@SCHEMA_BASE@job-completed.json",
    "$schema": "@DRAFT@",
    "title": "JobCompletedEvent",
    "description": "Event emitted when a job completes successfully",
    "allOf": [
      {"$ref": "base-job-event.json"},
      {"properties": {
        "data": {"type": "object",
                 "properties": {"best_candidate_id": {"type": ["string", "null"]},
                                "best_reward": {"type": ["number", "null"]},
                                "duration_s": {"type": ["number", "null"]},
                                "status": {"type": "string", "enum": ["completed"]},
                                "total_candidates": {"type": "integer"},
                                "total_cost_usd": {"type": ["number", "null"]}}},
        "type": {"const": "job.completed"}}}
    ]
  },
  "job.failed": {
    "$id": "@SCHEMA_BASE@job-failed.json",
    "$schema": "@DRAFT@",
    "title": "JobFailedEvent",
    "description": "Event emitted when a job fails",
    "allOf": [
      {"$ref": "base-job-event.json"},
      {"properties": {
        "data": {"type": "object",
                 "properties": {"error": {"type": "string"},
                                "error_type": {"type": "string"},
                                "status": {"type": "string", "enum": ["failed"]}}},
        "level": {"const": "error"},
        "type": {"const": "job.failed"}}}
    ]
  },
  "job.started": {
    "$id": "@SCHEMA_BASE@job-started.json",
    "$schema": "@DRAFT@",
    "title": "JobStartedEvent",
    "description": "Event emitted when a job starts execution",
    "allOf": [
      {"$ref": "base-job-event.json"},
      {"properties": {
        "data": {"type": "object",
                 "properties": {"algorithm": {"type": "string"},
                                "job_type": {"type": "string"},
                                "status": {"type": "string", "enum": ["in_progress"]}}},
        "type": {"const": "job.started"}}}
    ]
  }
})json";

// The top-level names of the document and the short key of the schema each holds.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kNamedSchemas = {{
    {"BASE_JOB_EVENT_SCHEMA", "base"},
    {"CANDIDATE_ADDED_EVENT_SCHEMA", "candidate.added"},
    {"CANDIDATE_COMPLETED_EVENT_SCHEMA", "candidate.completed"},
    {"CANDIDATE_EVALUATED_EVENT_SCHEMA", "candidate.evaluated"},
    {"JOB_COMPLETED_EVENT_SCHEMA", "job.completed"},
    {"JOB_FAILED_EVENT_SCHEMA", "job.failed"},
    {"JOB_STARTED_EVENT_SCHEMA", "job.started"},
}};

// The search goes on behind the inserted text, so a replacement that contains `what` isn't
// replaced again. `what` must not be empty: an empty text is found at every position and the loop
// would not end.
void replace_all(std::string& s, std::string_view what, std::string_view with) {
    for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
        s.replace(at, what.size(), with);
}

// Parsed once; a text that does not parse leaves an empty document.
const Value& document() {
    // Never destroyed: a call on another thread may read it while the process exits.
    static const Value& doc = *new Value([] {
        // The markers are filled before parsing, so the URL goes into JSON text unescaped. A quote
        // or backslash in it would break the parse and leave the document empty.
        std::string text(kBaseEventSchemas);
        replace_all(text, kIdPlaceholder, schema_base_url());
        replace_all(text, "@DRAFT@", kDraft);
        auto parsed = json::parse(text);
        // Even on failure the document is an object, which get_base_schema relies on when it takes
        // the map by reference.
        if (!parsed || !parsed->is_object()) return Value::object();
        Value out = Value::object();
        for (const auto& [name, key] : kNamedSchemas) {
            const auto it = parsed->find(key);
            // Copies the schema under its long name, "job.failed" becoming
            // JOB_FAILED_EVENT_SCHEMA. A short key missing from the text is skipped.
            if (it != parsed->end()) out[std::string(name)] = *it;
        }
        // Has to follow the loop, which still reads `parsed`; the move empties it.
        out["BASE_EVENT_SCHEMAS"] = std::move(*parsed);
        return out;
    }());
    return doc;
}

// JSON equality that tells an integer from a float and a number from a text.
bool same_value(const Value& a, const Value& b) {
    // The library's own == holds 1 and 1.0 equal, so the number kinds are sorted out first. Signed
    // and unsigned integers count as one kind: 1 equals 1 however it is stored, but not 1.0 or
    // "1".
    const bool a_int = a.is_number_integer() || a.is_number_unsigned();
    const bool b_int = b.is_number_integer() || b.is_number_unsigned();
    if (a_int || b_int) return a_int && b_int && a == b;
    if (a.is_number_float() || b.is_number_float()) return a.is_number_float() && b.is_number_float() && a == b;
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        // Elements are compared through same_value again, so the strict number rule holds at any
        // depth: [1] and [1.0] differ.
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same_value(a[i], b[i])) return false;
        return true;
    }
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        // Walks both objects in step, which needs just one pass but counts them as equal only if
        // their keys come in the same order. The size test above keeps `ib` from running past its
        // end.
        for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
            if (ia.key() != ib.key() || !same_value(ia.value(), ib.value())) return false;
        return true;
    }
    return a == b;
}

// "candidate.evaluated" -> "CandidateEvaluated".
std::string title_words(std::string_view event_type) {
    // Dots become blanks so that one split handles both; repeated or outer dots then leave no
    // empty words.
    std::string spaced(event_type);
    for (char& c : spaced)
        if (c == '.') c = ' ';
    std::string out;
    for (const std::string_view piece : text::split_white_space(spaced)) {
        // The rest is cut by the byte length of the character as it was before upper-casing, so a
        // character of several bytes isn't split. Only that first one changes: "best_score.found"
        // gives "Best_scoreFound".
        const std::string_view first = text::take_chars(piece, 1);
        out += text::to_upper(first);
        out += piece.substr(first.size());
    }
    return out;
}

// Gives a pointer for changing the member in place. The type test comes first because get_ref
// throws on a value that is no object.
Value* object_member(Value& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto& map = obj.get_ref<Value::object_t&>();
    const auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

}  // namespace

// The two parts are joined as they are, and callers append file names directly, so the slashes
// must come from the parts themselves.
std::string schema_base_url() { return std::string(urls::default_frontend_url()) + std::string(endpoints::event_schemas); }

// Returns a full copy: each schema under its long name, and the whole set again by short key under
// "BASE_EVENT_SCHEMAS".
Value base_event_schemas() { return document(); }

// Looks up the long names, so "JOB_FAILED_EVENT_SCHEMA" is found and "job.failed" is not.
// "BASE_EVENT_SCHEMAS" is a valid name too and gives the whole set.
std::optional<Value> get_base_schema(std::string_view name) {
    const Value& doc = document();
    const auto& map = doc.get_ref<const Value::object_t&>();
    const auto it = map.find(name);
    if (it == map.end()) return std::nullopt;
    return it->second;
}

// An empty object stands for a missing schema, so callers can't tell the two apart from the type.
Value base_job_event_schema() { return get_base_schema("BASE_JOB_EVENT_SCHEMA").value_or(Value::object()); }

Value merge_event_schema(const Value& base, const Value& extension, std::string_view algorithm,
                         std::string_view event_type) {
    // Works on a copy, so `base` stays as it was and can be extended again for another algorithm.
    // A base that is no object is returned unchanged.
    Value result = base;
    if (!result.is_object()) return result;

    std::string file(event_type);
    for (char& c : file)
        if (c == '.') c = '-';
    // For "gepa" and "candidate.evaluated" the id ends in "gepa/candidate-evaluated.json" and the
    // title is "GEPACandidateEvaluatedEvent". Both replace the base's values, so that the derived
    // schema doesn't share its identity.
    result["$id"] = schema_base_url() + std::string(algorithm) + "/" + file + ".json";
    result["title"] = text::to_upper(algorithm) + title_words(event_type) + "Event";
    if (extension.is_object()) {
        if (const auto it = extension.find("description"); it != extension.end()) result["description"] = *it;
    }

    Value* all_of = object_member(result, "allOf");
    // A schema without "allOf", such as the base job event, stops here: it has its new id, title
    // and description, but the extension's properties and required names are not applied.
    if (all_of == nullptr || !all_of->is_array() || all_of->empty()) return result;
    Value* data = nullptr;
    // Finds the first element that describes "data" as an object. The embedded event schemas open
    // with a bare "$ref" element, which has no properties and is passed over.
    for (auto& element : *all_of) {
        Value* properties = object_member(element, "properties");
        if (properties == nullptr || !properties->is_object() || properties->empty()) continue;
        Value* d = object_member(*properties, "data");
        if (d && d->is_object()) {
            data = d;
            break;
        }
    }
    if (data == nullptr) return result;
    // Done even when there is no usable extension, so a schema with a "data" part leaves here with
    // a "properties" key. An existing one is kept, whatever its type.
    if (object_member(*data, "properties") == nullptr) (*data)["properties"] = Value::object();
    if (!extension.is_object()) return result;

    Value& data_properties = (*data)["properties"];
    if (const auto it = extension.find("properties"); data_properties.is_object() && it != extension.end() &&
                                                      it->is_object()) {
        // A property of the same name is replaced whole, not merged: extending "reward" drops the
        // base's definition of it. Properties that the extension doesn't name stay.
        for (const auto& [k, v] : it->get_ref<const Value::object_t&>()) data_properties[k] = v;
    }
    if (const auto it = extension.find("required"); it != extension.end() && it->is_array()) {
        // Created only when the extension brings a list, so a schema without required names isn't
        // given an empty one for nothing.
        if (object_member(*data, "required") == nullptr) (*data)["required"] = Value::array();
        Value& required = (*data)["required"];
        // An existing "required" that is no array is left untouched rather than overwritten.
        if (required.is_array()) {
            for (const auto& name : *it) {
                // Base names keep their order and new ones follow: ["candidate_id", "reward"] with
                // ["reward", "score"] gives ["candidate_id", "reward", "score"]. Names added
                // earlier are compared too, so a name repeated in the extension goes in once.
                bool present = false;
                for (const auto& existing : required)
                    if (same_value(existing, name)) present = true;
                // Appended after the inner loop has ended, since growing the array while it is
                // being walked would invalidate the iterators.
                if (!present) required.push_back(name);
            }
        }
    }
    return result;
}

}  // namespace orvex::orchestration::event_schemas
