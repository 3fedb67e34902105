// Base job-event records, and raw job events normalised onto the canonical types and
// validated against the base shape.
#include "core/orchestration/base_events.hpp"
#include "core/orchestration/job_events.hpp"

#include "core/base/datetime.hpp"

#include "support/record_reading.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using orvex::json::Value;
using namespace orvex::orchestration;
using namespace orvex::orchestration::base_events;
using namespace orvex::orchestration::job_events;
namespace record = orvex::record;

using orvex::test::J;

using orvex::test::read_error;

// Six members without the enclosing braces, so that event_with can add more before closing the
// object. The text "seq": 1 must keep its exact spelling: the validation cases find it and replace
// its 8 characters. The level has to be one of info, warn or error, or the unmodified event would
// no longer pass validate_base_event.
constexpr const char* kRequired = R"("job_id": "j", "seq": 1, "ts": "2024-01-01T00:00:00Z", "type": "job.started",
                                     "level": "info", "message": "m")";

// Pass bare members, without braces or a leading comma; the separator is added only when there is
// something to add, so event_with() alone is still valid JSON. A name already in kRequired would
// appear twice in the object.
std::string event_with(const std::string& more = "") {
    return std::string("{") + kRequired + (more.empty() ? "" : ", " + more) + "}";
}

// ---------------------------------------------------------------- base records

TEST(OrchestrationBaseJobEventRecord, ReadWriteAndDict) {
    // Neither data nor run_id is in the input; both may be absent, and read as a null value and an
    // empty optional.
    auto e = record::read<BaseJobEvent>(J(event_with()));
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->data.is_null());
    EXPECT_FALSE(e->run_id);
    // The JSON text keeps the record's field order and spells out an absent run_id as null. The
    // dict form differs: it drops an absent run_id but still carries data as null.
    EXPECT_EQ(record::to_json_text(*e),
              R"({"job_id":"j","seq":1,"ts":"2024-01-01T00:00:00Z","type":"job.started","level":"info","message":"m","data":null,"run_id":null})");
    EXPECT_EQ(e->to_dict_value(), J(R"({"data": null, "job_id": "j", "level": "info", "message": "m", "seq": 1,
                                        "ts": "2024-01-01T00:00:00Z", "type": "job.started"})"));
}

TEST(OrchestrationBaseJobEventRecord, FieldRules) {
    // Reading checks only the kind of each member. A negative seq, a ts that is no date, an
    // unknown level and an empty message all get through, and the unknown member extra is ignored.
    // Stricter rules on level belong to validate_base_event.
    auto e = record::read<BaseJobEvent>(
        J(R"({"job_id": "j", "seq": -5, "ts": "yesterday", "type": "t", "level": "LOUD", "message": "",
              "data": [1], "run_id": "r", "extra": 1})"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->seq, -5);
    EXPECT_EQ(e->ts, "yesterday");
    EXPECT_EQ(e->data, J("[1]"));
    EXPECT_EQ(e->run_id, "r");
    EXPECT_EQ(record::to_value(*e)["seq"], -5);
    EXPECT_EQ(e->to_dict_value()["run_id"], "r");

    // A plain base record can also be read from an array in field order. Six elements are enough,
    // since the trailing data and run_id take their defaults; five or nine fail in the cases
    // below.
    auto positional = record::read<BaseJobEvent>(J(R"(["j", 1, "t", "x", "info", "m"])"));
    ASSERT_TRUE(positional);
    EXPECT_TRUE(positional->data.is_null());
    EXPECT_FALSE(positional->run_id);

    // One error is reported per read. For a missing member it is the first in field order: an
    // object lacking both seq and message names seq, and one holding only seq names job_id. The
    // value 9223372036854775808 is one above the largest int64, so it is an invalid value rather
    // than an invalid type.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"job_id": "j", "seq": 1.5, "ts": "t", "type": "x", "level": "info", "message": "m"})",
         "invalid type: floating point `1.5`, expected i64"},
        {R"({"job_id": "j", "seq": "3", "ts": "t", "type": "x", "level": "info", "message": "m"})",
         "invalid type: string \"3\", expected i64"},
        {R"({"job_id": "j", "seq": 9223372036854775808, "ts": "t", "type": "x", "level": "info", "message": "m"})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"job_id": "j", "ts": "t", "type": "x", "level": "info"})", "missing field `seq`"},
        {R"({"seq": 1})", "missing field `job_id`"},
        {R"({"job_id": "j", "seq": 1, "ts": "t", "type": "x", "level": "info", "message": "m", "run_id": 7})",
         "invalid type: integer `7`, expected a string"},
        {R"(["j", 1, "t", "x", "info"])", "invalid length 5, expected struct BaseJobEvent with 8 elements"},
        {R"(["j", 1, "t", "x", "info", "m", null, null, 1])", "invalid length 9, expected fewer elements in array"},
        {"5", "invalid type: integer `5`, expected struct BaseJobEvent"},
    };
    for (const auto& [json, error] : cases) EXPECT_EQ(read_error<BaseJobEvent>(json), error) << json;
}

TEST(OrchestrationJobAndCandidateEventRecords, FlattenedBaseAndOwnFields) {
    // JobEvent has no candidate_id of its own, so the one given here is ignored on reading and
    // does not come back on writing.
    auto job = record::read<JobEvent>(J(event_with(R"("status": "completed", "candidate_id": "c1", "data": {"x": 1})")));
    ASSERT_TRUE(job);
    EXPECT_EQ(job->status, "completed");
    EXPECT_EQ(job->base.job_id, "j");
    // The base members are written at the same level as the record's own, not nested under base,
    // and they come first, with status last.
    EXPECT_EQ(record::to_json_text(*job),
              R"({"job_id":"j","seq":1,"ts":"2024-01-01T00:00:00Z","type":"job.started","level":"info","message":"m","data":{"x":1},"run_id":null,"status":"completed"})");
    EXPECT_FALSE(record::to_value(*job).contains("candidate_id"));
    // In the dict form status moves inside data, beside x, and is no longer a top-level member.
    EXPECT_EQ(job->to_dict_value()["data"], J(R"({"status": "completed", "x": 1})"));
    EXPECT_FALSE(job->to_dict_value().contains("status"));

    auto candidate = record::read<base_events::CandidateEvent>(J(event_with(R"("status": "completed", "candidate_id": "c1", "data": {"x": 1})")));
    ASSERT_TRUE(candidate);
    EXPECT_EQ(candidate->candidate_id, "c1");
    // Only the tail from run_id onward is compared, which shows that the record's own fields
    // follow the flattened base, candidate_id before status.
    EXPECT_EQ(record::to_json_text(*candidate).substr(record::to_json_text(*candidate).find("\"run_id\"")),
              R"("run_id":null,"candidate_id":"c1","status":"completed"})");

    // Records with a flattened base accept objects only, so the array that reads as a BaseJobEvent
    // is refused here with the outer struct's name in the message.
    const std::vector<std::pair<std::string, std::string>> job_cases = {
        {R"(["j", 1, "t", "x", "info", "m"])", "invalid type: sequence, expected struct JobEvent"},
        {event_with(R"("status": 1)"), "invalid type: integer `1`, expected a string"},
        {R"({"status": "x", "job_id": "j"})", "missing field `seq`"},
        {R"({"status": 1})", "invalid type: integer `1`, expected a string"},  // own keys are read first
    };
    for (const auto& [json, error] : job_cases) EXPECT_EQ(read_error<JobEvent>(json), error) << json;
    EXPECT_EQ(read_error<base_events::CandidateEvent>(R"(["j", 1, "t", "x", "info", "m"])"),
              "invalid type: sequence, expected struct CandidateEvent");
    // The text "<read>" stands for a successful read: null is accepted for both of the record's
    // own fields.
    EXPECT_EQ(read_error<base_events::CandidateEvent>(event_with(R"("candidate_id": null, "status": null)")), "<read>");
}

TEST(OrchestrationJobAndCandidateEventRecords, DictForms) {
    // The record's own status wins over one already in data: "x" is replaced by "completed", while
    // the unrelated reward stays.
    auto c = record::read<base_events::CandidateEvent>(
        J(event_with(R"("candidate_id": "c1", "status": "completed", "data": {"status": "x", "reward": 0.5})")));
    ASSERT_TRUE(c);
    EXPECT_EQ(orvex::json::dump(c->to_dict_value()["data"]), R"({"candidate_id":"c1","reward":0.5,"status":"completed"})");
    // Own fields can be folded only into an object. With data that is null, a string or an array,
    // data goes out unchanged and candidate_id and status appear nowhere in the dict, so the dict
    // form loses them.
    for (const char* data : {"null", "\"text\"", "[1]"}) {
        auto odd = record::read<base_events::CandidateEvent>(J(event_with(std::string(R"("candidate_id": "c1", "status": "s", "data": )") + data)));
        ASSERT_TRUE(odd);
        const Value dict = odd->to_dict_value();
        EXPECT_EQ(dict["data"], J(data)) << data;
        EXPECT_FALSE(dict.contains("candidate_id"));
        EXPECT_FALSE(dict.contains("status"));
    }
    // Without a status of its own, the record leaves data alone, so a status already inside it
    // survives and the dict equals that of the base.
    auto plain = record::read<JobEvent>(J(event_with(R"("data": {"status": "kept"})")));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->to_dict_value(), plain->base.to_dict_value());
    EXPECT_EQ(plain->to_dict_value()["data"]["status"], "kept");
}

// ---------------------------------------------------------------- parsing raw events

TEST(OrchestrationJobEventParse, CanonicalTypes) {
    struct Case {
        const char* type;
        const char* canonical;  // nullptr: nothing
    };
    // Matching ignores case and looks at the end of the name. Job types are accepted behind a
    // prefix, even an unfamiliar one such as foo, but a trailing .late breaks the match. The
    // new_best spelling is stricter: it becomes candidate.evaluated behind the two learning.policy
    // prefixes listed, and yields nothing behind x.
    const Case cases[] = {
        {"job.started", "job.started"},
        {"JOB.STARTED", "job.started"},
        {"learning.policy.gepa.job.started", "job.started"},
        {"foo.job.started", "job.started"},
        {"job.in_progress", "job.in_progress"},
        {"job.paused", "job.paused"},
        {"learning.policy.mipro.job.completed", "job.completed"},
        {"eval.verifier.rlm.job.failed", "job.failed"},
        {"learning.graph.gepa.job.failed", "job.failed"},
        {"job.cancelled", "job.cancelled"},
        // the one-l spelling is the same type
        {"job.canceled", "job.cancelled"},
        {"learning.policy.gepa.job.canceled", "job.cancelled"},
        {"candidate.added", "candidate.added"},
        {"candidate.completed", "candidate.completed"},
        {"learning.policy.gepa.candidate.new_best", "candidate.evaluated"},
        {"learning.policy.mipro.candidate.evaluated", "candidate.evaluated"},
        {"learning.policy.mipro.candidate.new_best", "candidate.evaluated"},
        {"x.candidate.new_best", nullptr},
        {"job_started", nullptr},
        {"job.started.late", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        const auto got = canonical_type(c.type);
        if (c.canonical == nullptr) {
            EXPECT_FALSE(got) << c.type;
        } else {
            // The assertion must come before the dereference below, because got is empty for an
            // unrecognised type.
            ASSERT_TRUE(got) << c.type;
            EXPECT_EQ(*got, c.canonical) << c.type;
        }
    }
    // No event results when the input is not an object or when its type is missing, empty, not a
    // string or unknown. The job id passed in does not make up for that.
    for (const char* raw : {R"({})", R"({"type": ""})", R"({"type": 5})", R"({"type": "what.ever"})", "[1]", "null"}) {
        EXPECT_FALSE(parse_job_event(J(raw), std::string("j"))) << raw;
    }
}

TEST(OrchestrationJobEventParse, SettledFields) {
    // Only type and ts are given, so the checks below show what the parser fills in: a status
    // derived from the canonical type, level info, a message built from the canonical type rather
    // than the raw "JOB.STARTED", an empty job_id, seq 0 and an empty object for data.
    auto e = parse_job_event(J(R"({"type": "JOB.STARTED", "ts": "t"})"), std::nullopt);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->type, "job.started");
    EXPECT_EQ(e->status, "in_progress");
    EXPECT_EQ(e->event_kind, "job");
    EXPECT_EQ(e->level, "info");
    EXPECT_EQ(e->message, "Event: job.started");
    EXPECT_EQ(e->job_id, "");
    EXPECT_EQ(e->seq, 0);
    EXPECT_EQ(e->data, Value::object());
    EXPECT_FALSE(e->run_id);
    EXPECT_FALSE(e->candidate_id);
    EXPECT_EQ(record::to_json_text(*e),
              R"({"job_id":"","seq":0,"ts":"t","type":"job.started","level":"info","message":"Event: job.started","data":{},"run_id":null,"status":"in_progress","candidate_id":null,"event_kind":"job"})");

    // The candidate id is taken from inside data here, and evaluated counts as completed when data
    // names no status.
    e = parse_job_event(J(R"({"type": "learning.policy.gepa.candidate.new_best", "data": {"candidate_id": "c1"}, "ts": "t"})"),
                        std::nullopt);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->type, "candidate.evaluated");
    EXPECT_EQ(e->event_kind, "candidate");
    EXPECT_EQ(e->candidate_id, "c1");
    EXPECT_EQ(e->status, "completed");

    struct StatusCase {
        const char* event;
        std::optional<std::string> status;
        const char* level;
    };
    // A string status in data replaces the one implied by the type; a number such as 3 is passed
    // over. Absent data still gives candidate.added its in_progress, but an explicit null leaves
    // the status empty. A level that is a string is kept as written, even "DEBUG"; otherwise it
    // follows the type, with error for failed, warn for cancelled and info for the rest of these
    // cases.
    const StatusCase statuses[] = {
        {R"({"type": "candidate.added", "ts": "t"})", "in_progress", "info"},
        {R"({"type": "candidate.added", "data": null, "ts": "t"})", std::nullopt, "info"},
        {R"({"type": "candidate.completed", "data": {"status": "accepted"}, "ts": "t"})", "accepted", "info"},
        {R"({"type": "candidate.completed", "data": {"status": 3}, "ts": "t"})", "completed", "info"},
        {R"({"type": "job.paused", "ts": "t"})", "paused", "info"},
        {R"({"type": "job.completed", "ts": "t"})", "completed", "info"},
        {R"({"type": "job.failed", "ts": "t"})", "failed", "error"},
        {R"({"type": "job.cancelled", "ts": "t"})", "cancelled", "warn"},
        {R"({"type": "job.canceled", "ts": "t"})", "cancelled", "warn"},
        {R"({"type": "job.failed", "level": "DEBUG", "ts": "t"})", "failed", "DEBUG"},
        {R"({"type": "job.in_progress", "level": 3, "ts": "t"})", "in_progress", "info"},
    };
    for (const auto& c : statuses) {
        auto p = parse_job_event(J(c.event), std::nullopt);
        ASSERT_TRUE(p) << c.event;
        EXPECT_EQ(p->status, c.status) << c.event;
        EXPECT_EQ(p->level, c.level) << c.event;
    }
    // An explicit null is preserved, whereas absent data becomes an empty object.
    auto null_data = parse_job_event(J(R"({"type": "candidate.added", "data": null, "ts": "t"})"), std::nullopt);
    EXPECT_TRUE(null_data->data.is_null());
}

TEST(OrchestrationJobEventParse, IdentifiersAndCounters) {
    // The event's own job_id wins when it is a string. The number 42 is not converted: the
    // caller's id is used instead, or an empty string when there is none.
    EXPECT_EQ(parse_job_event(J(R"({"type": "job.started", "job_id": 42, "ts": "t"})"), std::string("j1"))->job_id, "j1");
    EXPECT_EQ(parse_job_event(J(R"({"type": "job.started", "job_id": 42, "ts": "t"})"), std::nullopt)->job_id, "");
    EXPECT_EQ(parse_job_event(J(R"({"type": "job.started", "job_id": "own", "ts": "t"})"), std::string("j1"))->job_id, "own");
    // Only a JSON integer that fits int64 is taken. A quoted "7", the floating point 2.0 and a
    // value one past the maximum all become 0, so a seq of 0 does not prove that the event carried
    // one.
    for (const auto& [seq, expected] : std::vector<std::pair<const char*, std::int64_t>>{
             {"\"7\"", 0}, {"2.0", 0}, {"-3", -3}, {"9223372036854775808", 0}, {"9223372036854775807", 9223372036854775807}}) {
        const std::string raw = std::string(R"({"type": "job.started", "ts": "t", "seq": )") + seq + "}";
        EXPECT_EQ(parse_job_event(J(raw), std::nullopt)->seq, expected) << seq;
    }
    // The members of data come before the top level: candidate_id there is a number and is
    // skipped, then version_id supplies "cand-b", so the outer "c9" is not used.
    auto e = parse_job_event(
        J(R"({"type": "candidate.evaluated", "ts": "t", "candidate_id": "c9", "data": {"candidate_id": 5, "version_id": "cand-b"}})"),
        std::nullopt);
    EXPECT_EQ(e->candidate_id, "cand-b");
    // With data that is not an object there is nothing to look into, so the top-level candidate_id
    // is used, and data itself is kept as the number 1.
    e = parse_job_event(J(R"({"type": "job.started", "ts": "t", "candidate_id": "c9", "data": 1, "run_id": "r",
                               "message": "hello"})"),
                        std::nullopt);
    EXPECT_EQ(e->candidate_id, "c9");
    EXPECT_EQ(e->run_id, "r");
    EXPECT_EQ(e->message, "hello");
    EXPECT_EQ(e->data, 1);
}

TEST(OrchestrationJobEventParse, TimeStamps) {
    struct Case {
        const char* member;
        const char* text;
    };
    // Numbers are seconds since 1970 and strings are copied without parsing, even an empty one,
    // which also keeps timestamp from being used. The fraction is that of the stored double, cut
    // to whole nanoseconds: near 1700000000 doubles lie about 238 ns apart, so .000001 is held as
    // roughly 953.67 ns and printed as .000000953. The values -62167219200 and 253402300799.5 lie
    // at the two ends of the range, years 0000 to 9999.
    const Case cases[] = {
        {R"("ts": 1700000000.25)", "2023-11-14T22:13:20.250+00:00"},
        {R"("ts": 1700000000)", "2023-11-14T22:13:20+00:00"},
        {R"("timestamp": 1700000000.000001)", "2023-11-14T22:13:20.000000953+00:00"},
        {R"("created_at": 0)", "1970-01-01T00:00:00+00:00"},
        // a negative fraction counts back from the second before: the true instant
        {R"("ts": -1.5)", "1969-12-31T23:59:58.500+00:00"},
        {R"("ts": -0.25)", "1969-12-31T23:59:59.750+00:00"},
        {R"("ts": -62167219200)", "0000-01-01T00:00:00+00:00"},
        {R"("ts": 253402300799.5)", "9999-12-31T23:59:59.500+00:00"},
        {R"("ts": "yesterday")", "yesterday"},
        {R"("ts": "", "timestamp": 5)", ""},
    };
    for (const auto& c : cases) {
        const std::string raw = std::string(R"({"type": "job.started", )") + c.member + "}";
        EXPECT_EQ(parse_job_event(J(raw), std::nullopt)->ts, c.text) << raw;
    }
    // Absent, null, of another kind or outside the calendar: the current time.
    for (const char* member : {R"("ts": null, "timestamp": 1700000000)", R"("ts": true)", R"("created_at": [1])", R"("x": 1)",
                               R"("ts": 1e300)", R"("ts": -62167219201)", R"("ts": 253402300800)"}) {
        // The current time cannot be compared with a fixed text, so the call is bracketed by two
        // clock readings. Whole seconds are compared inclusively because all three may fall within
        // the same second. This also shows that a null ts does not fall through to timestamp, as
        // 1700000000 would lie far before the first reading.
        const auto before = orvex::datetime::UtcTime::now();
        const std::string raw = std::string(R"({"type": "job.started", )") + member + "}";
        const std::string ts = parse_job_event(J(raw), std::nullopt)->ts;
        const auto after = orvex::datetime::UtcTime::now();
        auto t = orvex::datetime::parse_rfc3339(ts);
        ASSERT_TRUE(t) << raw << " -> " << ts;
        EXPECT_GE(t->unix_seconds(), before.unix_seconds()) << raw;
        EXPECT_LE(t->unix_seconds(), after.unix_seconds()) << raw;
        // Generated times use the numeric offset, the same form as converted ones, and not a Z
        // suffix.
        EXPECT_TRUE(ts.ends_with("+00:00")) << ts;
    }
}

// ---------------------------------------------------------------- validation

std::vector<std::pair<std::string, std::string>> errors_of(const ValidationResult& r) {
    // Keeps the errors in the order they were reported, so the comparisons below fail if the
    // validator changes its order. The schema_path is left out.
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : r.errors) out.emplace_back(e.path, e.message);
    return out;
}

TEST(OrchestrationJobEventValidation, ShapeErrors) {
    using Errors = std::vector<std::pair<std::string, std::string>>;
    // Anything but an object ends the validation at once with a single error at the empty path,
    // and no event_type can be taken from it.
    ValidationResult r = validate_base_event(J(R"([{"type": "x"}])"));
    EXPECT_FALSE(r.valid);
    EXPECT_EQ(errors_of(r), (Errors{{"", "Event must be an object"}}));
    EXPECT_FALSE(r.event_type);

    // Missing members are reported alone: level is 3 here, yet no type error appears, because
    // values are checked only once every required member is present. The event_type is filled in
    // even though validation failed.
    r = validate_base_event(J(R"({"job_id": "j", "ts": "t", "type": "x", "level": 3})"));
    EXPECT_EQ(errors_of(r), (Errors{{"seq", "Required field 'seq' is missing"}, {"message", "Required field 'message' is missing"}}));
    EXPECT_EQ(r.event_type, "x");

    // An empty object lacks all six required members, and the errors follow the order of the base
    // fields, from job_id to message.
    r = validate_base_event(J("{}"));
    EXPECT_EQ(r.errors.size(), 6u);
    EXPECT_EQ(r.errors.front().path, "job_id");
    EXPECT_EQ(r.errors.back().path, "message");

    r = validate_base_event(J(event_with()));
    EXPECT_TRUE(r.valid);
    EXPECT_TRUE(r.errors.empty());
    EXPECT_EQ(r.event_type, "job.started");
    EXPECT_EQ(record::to_json_text(r), R"({"valid":true,"errors":[],"event_type":"job.started"})");
}

TEST(OrchestrationJobEventValidation, TypeAndValueErrors) {
    using Errors = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        std::string event;
        Errors errors;
    };
    const std::string base_no_level = R"("job_id": "j", "seq": 1, "ts": "t", "type": "x", "message": "m")";
    // A level that is not a string fails two checks, type and enum, and so gives two errors. The
    // enum is case-sensitive, so "INFO" is refused. A seq of 1.0 is not an integer despite having
    // no fraction. Null is allowed for the optional data and run_id, but a null ts counts as
    // present with the wrong type, not as missing.
    const Case cases[] = {
        {"{" + base_no_level + R"(, "level": 3})", {{"level", "Expected string, got 3"}, {"level", "Expected string enum, got 3"}}},
        {"{" + base_no_level + R"(, "level": "debug"})",
         {{"level", R"(Value 'debug' not in allowed values: ["info", "warn", "error"])"}}},
        {"{" + base_no_level + R"(, "level": "INFO"})",
         {{"level", R"(Value 'INFO' not in allowed values: ["info", "warn", "error"])"}}},
        {event_with().replace(event_with().find("\"seq\": 1"), 8, "\"seq\": 1.0"), {{"seq", "Expected integer, got 1.0"}}},
        {event_with().replace(event_with().find("\"seq\": 1"), 8, "\"seq\": 9223372036854775808"),
         {{"seq", "Expected integer, got 9223372036854775808"}}},
        {event_with(R"("data": null)"), {}},
        {event_with(R"("data": [])"), {{"data", "Expected object, got []"}}},
        {event_with(R"("run_id": 7)"), {{"run_id", "Expected string, got 7"}}},
        {event_with(R"("run_id": null, "data": {"a": 1})"), {}},
        {R"({"job_id": 1, "seq": "s", "ts": null, "type": false, "level": "warn", "message": {"m": "x"}})",
         {{"job_id", "Expected string, got 1"},
          {"seq", "Expected integer, got \"s\""},
          {"ts", "Expected string, got null"},
          {"type", "Expected string, got false"},
          {"message", R"(Expected string, got {"m":"x"})"}}},
    };
    // The flag must agree with the list: valid is true exactly when there are no errors.
    for (const auto& c : cases) {
        const ValidationResult r = validate_base_event(J(c.event));
        EXPECT_EQ(errors_of(r), c.errors) << c.event;
        EXPECT_EQ(r.valid, c.errors.empty()) << c.event;
    }
    // No check on the sign of seq, the form of ts or the set of members.
    const ValidationResult loose = validate_base_event(
        J(R"({"job_id": "j", "seq": -1, "ts": "yesterday", "type": "anything", "level": "error", "message": "",
              "status": "x", "candidate_id": 3})"));
    EXPECT_TRUE(loose.valid);
    // The event_type is reported as it was received; it is neither lowercased nor mapped to a
    // canonical type.
    const ValidationResult invalid = validate_base_event(J(R"({"type": "Raw.Type"})"));
    EXPECT_EQ(invalid.event_type, "Raw.Type");
    EXPECT_EQ(record::to_value(invalid)["errors"][0], J(R"({"message": "Required field 'job_id' is missing", "path": "job_id", "schema_path": null})"));
}

TEST(OrchestrationJobEventValidation, FieldTypeWords) {
    struct Case {
        const char* value;
        const char* expected;
        bool passes;
    };
    // An integer also passes as a number, but 1.0 does not pass as an integer, and neither does
    // 18446744073709551615, which exceeds int64. An unknown type word such as anything imposes no
    // check, so a misspelt word would let every value through.
    const Case cases[] = {
        {"\"s\"", "string", true},   {"1", "string", false},     {"1", "integer", true},     {"-1", "integer", true},
        {"1.0", "integer", false},   {"18446744073709551615", "integer", false},             {"1.5", "number", true},
        {"1", "number", true},       {"\"1\"", "number", false}, {"{}", "object", true},     {"[]", "object", false},
        {"true", "boolean", true},   {"0", "boolean", false},    {"null", "anything", true}, {"[1]", "array", true},
    };
    for (const auto& c : cases) {
        // An empty result means that the value passed; otherwise the error carries the path it was
        // given.
        const auto e = validate_field_type(J(c.value), c.expected, "p");
        EXPECT_EQ(!e.has_value(), c.passes) << c.value << " " << c.expected;
        if (e) {
            EXPECT_EQ(e->path, "p");
            // The message quotes the value as compact JSON, so a string keeps its quotes: "1"
            // checked as a number ends in got "1", not got 1.
            EXPECT_EQ(e->message, std::string("Expected ") + c.expected + ", got " + orvex::json::dump(J(c.value)));
            EXPECT_FALSE(e->schema_path);
        }
    }
}

}  // namespace
