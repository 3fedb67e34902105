// The built-in event vocabulary and event schemas: their contents, the operations on
// them, their agreement with each other, and the schemas' validity as draft 2020-12
// schemas checked by the jsonschema package in a child Python process.
#include "core/orchestration/event_schemas.hpp"
#include "core/orchestration/event_types.hpp"

#include "support/record_reading.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using orvex::json::Value;
namespace types = orvex::orchestration::event_types;
namespace schemas = orvex::orchestration::event_schemas;
namespace fs = std::filesystem;

using orvex::test::J;

// Iterating a JSON object yields its member values, not its names, so this works for an
// enumeration object and for a schema's "enum" array alike. Values shared by several names
// collapse into one entry of the set. A value that is not a string makes get throw, which fails
// the calling test.
std::set<std::string> values_of(const Value& enumeration) {
    std::set<std::string> out;
    for (const auto& v : enumeration) out.insert(v.get<std::string>());
    return out;
}

// ---------------------------------------------------------------- vocabulary

TEST(OrchestrationEventVocabulary, Enumerations) {
    const Value doc = types::event_enum_values();
    std::vector<std::string> names;
    for (auto it = doc.begin(); it != doc.end(); ++it) names.push_back(it.key());
    // Comparing vectors fixes the order in which the enumerations are iterated as well as their
    // names.
    EXPECT_EQ(names, (std::vector<std::string>{"CandidateStatus", "ErrorType", "EventLevel", "EventType", "JobEventType",
                                               "JobStatus", "MutationType", "Phase", "TerminationReason"}));
    // The sizes count member names, not distinct values, so an alias adds to them.
    const std::pair<const char*, std::size_t> sizes[] = {{"CandidateStatus", 8}, {"ErrorType", 6}, {"EventLevel", 3},
                                                         {"EventType", 54},      {"JobEventType", 8}, {"JobStatus", 9},
                                                         {"MutationType", 9},    {"Phase", 5},     {"TerminationReason", 8}};
    for (const auto& [name, size] : sizes) EXPECT_EQ(doc[name].size(), size) << name;
    // EventType has 54 names but 37 distinct values, so 17 names repeat the value of another. Code
    // that maps a value back to a name therefore cannot expect a single answer.
    EXPECT_EQ(values_of(doc["EventType"]).size(), 37u);
    // Lower-case member names, with the one exception.
    for (const char* name : {"CandidateStatus", "ErrorType", "EventLevel", "JobStatus", "MutationType", "Phase",
                             "TerminationReason"}) {
        // EventType and JobEventType are left out of this loop because their values are dotted
        // event names, which cannot be derived by lower-casing the member name.
        for (auto it = doc[name].begin(); it != doc[name].end(); ++it) {
            std::string lower = it.key();
            // The cast to unsigned char is required because tolower has undefined behaviour for a
            // negative char.
            for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (it.key() == "GENERATION_LIMIT") EXPECT_EQ(it.value(), "max_generations_reached");
            else EXPECT_EQ(it.value(), lower) << name << "." << it.key();
        }
    }
    // These names differ in wording from their values: a minibatch score is sent as a candidate
    // evaluation, and recorded usage as a billing update. Looking at the name alone would give the
    // wrong event type.
    EXPECT_EQ(doc["EventType"]["MIPRO_MINIBATCH_SCORE"], "learning.policy.mipro.candidate.evaluated");
    EXPECT_EQ(doc["EventType"]["USAGE_RECORDED"], "learning.policy.gepa.billing.updated");
    // The underscore inside "in_progress" survives in the value. The separator after "job" is the
    // one that becomes a dot.
    EXPECT_EQ(doc["JobEventType"]["JOB_IN_PROGRESS"], "job.in_progress");
    // Every call hands out its own copy.
    Value copy = types::event_enum_values();
    copy.clear();
    EXPECT_EQ(types::event_enum_values(), doc);
}

TEST(OrchestrationEventVocabulary, ValidTypes) {
    for (const char* valid : {"learning.policy.gepa.job.started", "inference.job.cancelled",
                              "learning.policy.mipro.trial.started", "learning.policy.gepa.billing.updated"}) {
        EXPECT_TRUE(types::is_valid_event_type(valid)) << valid;
        auto r = types::validate_event_type(valid);
        ASSERT_TRUE(r) << valid;
        EXPECT_EQ(*r, valid);
    }
    // Matching is exact: a member name, a type without its prefix, a capital letter, an empty text
    // and a trailing space are all refused. Nothing is trimmed or case-folded first.
    for (const char* invalid : {"GEPA_START", "job.started", "Learning.policy.gepa.job.started", "",
                                "learning.policy.gepa.job.started "}) {
        EXPECT_FALSE(types::is_valid_event_type(invalid)) << invalid;
    }
    // "job.started" is a value of JobEventType, yet it is refused here, because validation goes by
    // the long names of EventType.
    auto r = types::validate_event_type("job.started");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), orvex::CoreError::Kind::Validation);
    EXPECT_EQ(r.error().message(),
              "Unknown event type: \"job.started\". Use EventType enum or add new type to events/types");
    // The offending type is quoted with JSON-style escapes. The quote and the newline in the input
    // come out as backslash sequences, so the message stays on one line.
    auto escaped = types::validate_event_type("a\"b\n");
    ASSERT_FALSE(escaped);
    EXPECT_EQ(escaped.error().message(),
              "Unknown event type: \"a\\\"b\\n\". Use EventType enum or add new type to events/types");
}

// ---------------------------------------------------------------- schemas

const std::array<std::pair<const char*, const char*>, 7> kSchemaFiles = {{
    {"base", "base-job-event.json"},
    {"candidate.added", "candidate-added.json"},
    {"candidate.completed", "candidate-completed.json"},
    {"candidate.evaluated", "candidate-evaluated.json"},
    {"job.completed", "job-completed.json"},
    {"job.failed", "job-failed.json"},
    {"job.started", "job-started.json"},
}};

// The document holds each schema twice: once under a constant-like name at the top level, and once
// under its event type inside BASE_EVENT_SCHEMAS. One map and seven named schemas make the eight
// members, and both copies must stay equal.
TEST(OrchestrationEventSchemas, Document) {
    const Value doc = schemas::base_event_schemas();
    ASSERT_EQ(doc.size(), 8u);
    EXPECT_EQ(doc.begin().key(), "BASE_EVENT_SCHEMAS");
    const Value& all = doc["BASE_EVENT_SCHEMAS"];
    ASSERT_EQ(all.size(), 7u);
    const std::pair<const char*, const char*> named[] = {
        {"BASE_JOB_EVENT_SCHEMA", "base"},
        {"CANDIDATE_ADDED_EVENT_SCHEMA", "candidate.added"},
        {"CANDIDATE_COMPLETED_EVENT_SCHEMA", "candidate.completed"},
        {"CANDIDATE_EVALUATED_EVENT_SCHEMA", "candidate.evaluated"},
        {"JOB_COMPLETED_EVENT_SCHEMA", "job.completed"},
        {"JOB_FAILED_EVENT_SCHEMA", "job.failed"},
        {"JOB_STARTED_EVENT_SCHEMA", "job.started"},
    };
    for (const auto& [name, key] : named) {
        EXPECT_EQ(doc[name], all[key]) << name;
        EXPECT_EQ(schemas::get_base_schema(name), all[key]) << name;
    }
    for (const auto& [key, file] : kSchemaFiles) {
        const Value& s = all[key];
        EXPECT_EQ(s["$schema"], "https://json-schema.org/draft/2020-12/schema") << key;
        // The file names come from the table above, so a renamed schema file must change there and
        // in its "$id" together. The next check also ties the base URL to the "/schemas/events/"
        // folder.
        EXPECT_EQ(s["$id"], schemas::schema_base_url() + file) << key;
        EXPECT_TRUE(s["$id"].get<std::string>().ends_with(std::string("/schemas/events/") + file));
        EXPECT_TRUE(s.contains("title") && s.contains("description")) << key;
    }
    // Lookup takes the constant-like names and gives an empty result for anything else, including
    // the event-type keys that work inside BASE_EVENT_SCHEMAS.
    EXPECT_FALSE(schemas::get_base_schema("base"));
    EXPECT_FALSE(schemas::get_base_schema("job.failed"));
    EXPECT_FALSE(schemas::get_base_schema(""));
    EXPECT_EQ(schemas::base_job_event_schema(), all["base"]);

    const Value& base = all["base"];
    EXPECT_EQ(base["title"], "BaseJobEvent");
    EXPECT_EQ(base["required"], J(R"(["job_id", "seq", "ts", "type", "level", "message"])"));
    // A specific schema includes the base by "$ref", so this false applies to its events too. It
    // can narrow top-level fields the base declares, such as data, but cannot introduce new ones.
    EXPECT_EQ(base["additionalProperties"], false);
    EXPECT_EQ(base["properties"]["seq"], J(R"({"type": "integer", "minimum": 0,
        "description": "Monotonically increasing sequence number within a job"})"));
    // In the specific schemas, element 0 of allOf refers to the base and element 1 holds the
    // event's own constraints. The index 1 used in these tests depends on that order.
    EXPECT_EQ(all["job.failed"]["allOf"][1]["properties"]["level"], J(R"({"const": "error"})"));
    EXPECT_EQ(all["candidate.evaluated"]["allOf"][0], J(R"({"$ref": "base-job-event.json"})"));
    EXPECT_EQ(all["candidate.evaluated"]["allOf"][1]["properties"]["data"]["required"], J(R"(["candidate_id", "reward"])"));
    EXPECT_FALSE(all["job.started"]["allOf"][1]["properties"]["data"].contains("required"));
}

// Guards against one side being edited alone: levels must match exactly, each specific schema's
// key must be a JobEventType value, and its status words must come from the matching status
// enumeration.
TEST(OrchestrationEventSchemas, AgreeWithTheVocabulary) {
    const Value vocabulary = types::event_enum_values();
    const Value all = schemas::base_event_schemas()["BASE_EVENT_SCHEMAS"];
    const auto job_event_types = values_of(vocabulary["JobEventType"]);
    EXPECT_EQ(values_of(all["base"]["properties"]["level"]["enum"]), values_of(vocabulary["EventLevel"]));
    for (auto it = all.begin(); it != all.end(); ++it) {
        // The base schema has no allOf and no fixed type, so the checks below do not apply to it.
        if (it.key() == "base") continue;
        EXPECT_TRUE(job_event_types.contains(it.key())) << it.key();
        const Value& own = it.value()["allOf"][1]["properties"];
        EXPECT_EQ(own["type"]["const"], it.key());
        const Value& status = own["data"]["properties"]["status"]["enum"];
        // The prefix selects the enumeration: candidate events use CandidateStatus and the job
        // events use JobStatus. The schema may list a subset, since the loop tests membership and
        // not equality.
        const auto& allowed = it.key().starts_with("candidate.") ? vocabulary["CandidateStatus"] : vocabulary["JobStatus"];
        for (const auto& s : status) EXPECT_TRUE(values_of(allowed).contains(s.get<std::string>())) << it.key() << " " << s;
    }
}

TEST(OrchestrationEventSchemas, MergeAnAlgorithmsSchema) {
    const Value evaluated = *schemas::get_base_schema("CANDIDATE_EVALUATED_EVENT_SCHEMA");
    const Value merged = schemas::merge_event_schema(
        evaluated, J(R"({"description": "GEPA scored a candidate", "properties": {"x": {"type": "number"}, "reward": {"type": "integer"}},
                         "required": ["x", "candidate_id"]})"),
        "gepa", "candidate.evaluated");
    // The title joins the upper-cased algorithm, each dot-separated part with a capital first
    // letter, and "Event": "gepa" and "candidate.evaluated" give GEPA + Candidate + Evaluated +
    // Event. For "$id", the algorithm becomes a folder and the dots become hyphens.
    EXPECT_EQ(merged["title"], "GEPACandidateEvaluatedEvent");
    EXPECT_EQ(merged["$id"], schemas::schema_base_url() + "gepa/candidate-evaluated.json");
    EXPECT_EQ(merged["description"], "GEPA scored a candidate");
    const Value& data = merged["allOf"][1]["properties"]["data"];
    EXPECT_EQ(data["properties"]["x"], J(R"({"type": "number"})"));
    // The extension's definition of "reward" replaces the base's definition whole; the two are not
    // combined.
    EXPECT_EQ(data["properties"]["reward"], J(R"({"type": "integer"})"));
    // Base names keep their place and new ones are appended: ["candidate_id", "reward"] merged
    // with ["x", "candidate_id"] adds "x" and skips the repeated "candidate_id".
    EXPECT_EQ(data["required"], J(R"(["candidate_id", "reward", "x"])"));
    EXPECT_EQ(merged["allOf"][0], evaluated["allOf"][0]);

    struct TitleCase {
        const char* algorithm;
        const char* event_type;
        const char* title;
        const char* file;
    };
    // Underscores do not split words, so "in_progress" gets one capital. The empty part of "a..b"
    // adds nothing to the title but leaves two hyphens in the file name. Unicode whitespace also
    // separates title words, and "ß" upper-cases to "SS", while the file name keeps both
    // characters as they are.
    const TitleCase titles[] = {
        {"mipro", "job.in_progress", "MIPROJobIn_progressEvent", "mipro/job-in_progress.json"},
        {"gepa", "a..b", "GEPAABEvent", "gepa/a--b.json"},
        {"gepa", "x\xE3\x80\x80y.\xC3\x9F", "GEPAXYSSEvent", "gepa/x\xE3\x80\x80y-\xC3\x9F.json"},  // ideographic space; ß
        {"", "", "Event", "/.json"},
    };
    for (const auto& t : titles) {
        const Value m = schemas::merge_event_schema(Value::object(), Value(nullptr), t.algorithm, t.event_type);
        EXPECT_EQ(m["title"], t.title) << t.event_type;
        EXPECT_EQ(m["$id"], schemas::schema_base_url() + t.file) << t.event_type;
    }

    // The base schema has no allOf: only $id, title and description change.
    const Value base = schemas::base_job_event_schema();
    // A description is copied whatever its JSON kind, here the number 5. The extension's
    // properties are dropped because there is no data object inside an allOf to receive them.
    Value merged_base = schemas::merge_event_schema(base, J(R"({"description": 5, "properties": {"x": {}}})"), "gepa", "job.x");
    EXPECT_EQ(merged_base["description"], 5);
    for (const char* key : {"$id", "title", "description"}) merged_base.erase(key);
    Value expected_base = base;
    for (const char* key : {"$id", "title", "description"}) expected_base.erase(key);
    EXPECT_EQ(merged_base, expected_base);

    // A base that is not an object comes back unchanged, without a title or "$id".
    EXPECT_EQ(schemas::merge_event_schema(Value("text"), J("{}"), "gepa", "x"), Value("text"));
    const Value null_extension = schemas::merge_event_schema(evaluated, Value(nullptr), "gepa", "candidate.evaluated");
    EXPECT_EQ(null_extension["allOf"], evaluated["allOf"]);
    EXPECT_EQ(null_extension["description"], evaluated["description"]);
}

TEST(OrchestrationEventSchemas, MergeRulesOfTheDataObject) {
    // Required names already present are not added again; another JSON kind is another value.
    const Value base = J(R"({"allOf": [{"$ref": "b"}, {"properties": {}}, {"properties": {"data": {"required": ["a", 1]}}}]})");
    // Trace: "a" is present and skipped, the text "1" is added beside the number 1, the integer 1
    // is skipped, 1.0 is added because a float is a different kind, and the second "b" finds the
    // first one already added.
    Value m = schemas::merge_event_schema(base, J(R"({"required": ["a", "1", 1, 1.0, "b", "b"], "properties": {"p": true}})"),
                                          "alg", "t");
    EXPECT_EQ(m["allOf"][2]["properties"]["data"]["required"], J(R"(["a", 1, "1", 1.0, "b"])"));
    EXPECT_EQ(m["allOf"][2]["properties"]["data"]["properties"], J(R"({"p": true})"));
    EXPECT_EQ(m["allOf"][1], J(R"({"properties": {}})"));

    // A data object without properties gains them even without an extension.
    m = schemas::merge_event_schema(J(R"({"allOf": [{"properties": {"data": {}}}]})"), Value(nullptr), "a", "t");
    EXPECT_EQ(m["allOf"][0]["properties"]["data"], J(R"({"properties": {}})"));
    // Properties or required that are not of the kind to merge into are left alone.
    m = schemas::merge_event_schema(J(R"({"allOf": [{"properties": {"data": {"properties": 3, "required": "r"}}}]})"),
                                    J(R"({"properties": {"p": 1}, "required": ["x"]})"), "a", "t");
    EXPECT_EQ(m["allOf"][0]["properties"]["data"], J(R"({"properties": 3, "required": "r"})"));
    // No qualifying element: nothing inside allOf changes.
    const Value no_data = J(R"({"allOf": [{"properties": {"data": 1}}, 5, {"properties": {"other": {}}}]})");
    m = schemas::merge_event_schema(no_data, J(R"({"required": ["x"]})"), "a", "t");
    EXPECT_EQ(m["allOf"], no_data["allOf"]);
}

// ---------------------------------------------------------------- draft 2020-12 check

// Runs `command`, giving its exit status and its standard output and error.
std::pair<int, std::string> run(const std::string& command) {
    std::string output;
    // The pipe carries standard output alone, so the shell redirects standard error into it. That
    // way a Python traceback reaches the assertion message.
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return {-1, "popen failed"};
    std::array<char, 4096> buf{};
    // Output is read to its end before pclose. Waiting first could hang, because the child blocks
    // once the pipe is full.
    std::size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) output.append(buf.data(), n);
    const int status = ::pclose(pipe);
    // The wait status must be decoded before it is an exit code. A child ended by a signal has
    // none and gives -1, which is different from success.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// The script takes the folder as its argument, checks every .json file there as a draft 2020-12
// schema, and registers each under its "$id", so the relative "$ref" to the base resolves without
// network access. It then validates sample events: a job.failed event at level "info" must fail
// and the same event at "error" must pass. A failed assert raises, which gives a non-zero exit
// status.
constexpr const char* kCheckScript = R"py(
import json, pathlib, sys
from jsonschema import Draft202012Validator
from referencing import Registry, Resource

folder = pathlib.Path(sys.argv[1])
schemas = {}
for path in sorted(folder.glob("*.json")):
    schema = json.loads(path.read_text())
    Draft202012Validator.check_schema(schema)
    schemas[path.name] = schema
    print("valid", path.name)

registry = Registry().with_resources(
    (s["$id"], Resource.from_contents(s)) for s in schemas.values())

def errors(file, event):
    validator = Draft202012Validator(schemas[file], registry=registry)
    return sorted(e.message for e in validator.iter_errors(event))

base = {"job_id": "j", "seq": 1, "ts": "2024-01-01T00:00:00Z", "level": "info", "message": "m"}
assert errors("job-started.json", dict(base, type="job.started", data={"status": "in_progress"})) == []
assert errors("job-started.json", dict(base, type="job.completed")) != []
assert errors("job-failed.json", dict(base, type="job.failed")) != []
assert errors("job-failed.json", dict(base, type="job.failed", level="error")) == []
assert errors("candidate-evaluated.json", dict(base, type="candidate.evaluated", data={"candidate_id": "c"})) != []
assert errors("candidate-evaluated.json",
              dict(base, type="candidate.evaluated", data={"candidate_id": "c", "reward": 0.5})) == []
assert errors("base-job-event.json", dict(base, type="x", level="debug")) != []
assert errors("base-job-event.json", dict(base, type="x", extra=1)) != []
print("events checked")
)py";

TEST(OrchestrationEventSchemas, AreValidDraft202012Schemas) {
    // mkdtemp writes the generated name over the X characters, so this must be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/orvex-event-schemas-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path dir(pattern);
    const Value all = schemas::base_event_schemas()["BASE_EVENT_SCHEMAS"];
    for (const auto& [key, file] : kSchemaFiles) {
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before Python reads it.
        std::ofstream(dir / file) << orvex::json::dump_pretty(all[key], true);
    }
    // The .txt ending keeps the script out of the "*.json" pattern it uses to find schemas; Python
    // runs a file whatever its ending.
    const fs::path script = dir / "check.py.txt";
    std::ofstream(script) << kCheckScript;

    const auto [status, output] = run("python3 " + script.string() + " " + dir.string());
    // The folder is removed before the assertions because a failing ASSERT_EQ returns from the
    // test at once and would leave it behind.
    fs::remove_all(dir);
    // The build machine installs jsonschema: a missing interpreter or package is a failure.
    ASSERT_EQ(status, 0) << output;
    // Exit status 0 does not tell which schemas were seen, so each of the seven file names must
    // appear in the output.
    for (const auto& [key, file] : kSchemaFiles) EXPECT_NE(output.find(std::string("valid ") + file), std::string::npos) << output;
    EXPECT_NE(output.find("events checked"), std::string::npos) << output;
}

}  // namespace
