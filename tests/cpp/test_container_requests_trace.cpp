// Trace correlation ids and trace payloads of a task container's rollout responses.
#include "core/container/trace_helpers.hpp"
#include "core/container/validators.hpp"
#include "core/base/datetime.hpp"
#include "support/json_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace orvex {
namespace {

using json::Value;
using test::J;
namespace trace = container::trace_helpers;
namespace validators = container::validators;

// A path segment beginning with trace_, cid_ or eval_ wins over the query, and where two match,
// the later one is taken: /trace_a/x/eval_b gives eval_b. The prefix alone is enough, as cid_
// shows, but its case matters: Trace_x is passed over, so cid=q supplies the id.
TEST(ContainerRequestsTrace, ExtractId) {
    // Path ids are returned still percent-encoded (trace_a%20b), while query values are decoded:
    // cid=a%20b gives "a b", and "+" becomes a space. A query value that is empty or blank after
    // decoding is skipped, so cid=%20 falls through to trace_correlation_id, whose decoded value "
    // x " keeps its spaces. Query keys are case-sensitive too, so CID=x yields nothing. Padding
    // around the whole URL is dropped, and a URL without a scheme still has its path searched.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"http://h/v1/trace_abc/chat/completions", "trace_abc"},
        {"http://h/cid_9/v1/chat/completions", "cid_9"},
        {"http://h/trace_a/x/eval_b", "eval_b"},
        {"http://h/trace_a%20b/chat/completions", "trace_a%20b"},
        {"http://h/cid_/chat/completions", "cid_"},
        {"/trace_x/chat/completions", "trace_x"},
        {"  localhost:8000/eval_7  ", "eval_7"},
        {"http://h/Trace_x?cid=q", "q"},
        {"http://h/trace_p/chat/completions?cid=q", "trace_p"},
        {"http://h/v1?cid=&trace=t1", "t1"},
        {"http://h/v1?cid=%20&trace_correlation_id=+x+", " x "},
        {"http://h/v1?CID=x", std::nullopt},
        {"http://h/v1?cid=a%20b", "a b"},
        {"ht!tp://[broken", std::nullopt},  // holds "://" and does not parse
        {"http://h/v1/chat/completions", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& [url, id] : cases) EXPECT_EQ(trace::extract_trace_correlation_id(url), id) << url;
    // The table holds const char* inputs, so the absent URL is tested on its own here.
    EXPECT_EQ(trace::extract_trace_correlation_id(std::nullopt), std::nullopt);
}

// The third argument decides what a missing id means: true turns it into an error, false into a
// successful result that holds an empty optional. There are thus two layers, and the * in these
// checks removes the outer Result, leaving the optional to be compared.
TEST(ContainerRequestsTrace, ValidateId) {
    // A usable id is handed back with its padding; blankness is tested without trimming the value
    // itself.
    EXPECT_EQ(*trace::validate_trace_correlation_id("  x ", std::nullopt, true), "  x ");
    // A blank id counts as missing, yet with the flag off the call still succeeds.
    EXPECT_EQ(*trace::validate_trace_correlation_id(" ", std::nullopt, false), std::nullopt);
    EXPECT_EQ(*trace::validate_trace_correlation_id(std::nullopt, "http://h", false), std::nullopt);
    auto fatal = trace::validate_trace_correlation_id(std::nullopt, std::nullopt, true);
    // This has to be an ASSERT: the following lines read error(), which needs a failed result.
    ASSERT_FALSE(fatal);
    EXPECT_EQ(fatal.error().kind(), CoreError::Kind::InvalidInput);
    // The whole text is compared, so a changed word or line break fails here. UNKNOWN and NOT_SET
    // are what an absent id and an absent URL print as.
    EXPECT_EQ(fatal.error().message(),
              "CRITICAL: Cannot extract trace_correlation_id!\n\nID: UNKNOWN\nInference URL: NOT_SET\n\nChecked:\n"
              "1. inference_url path segments\n2. inference_url query params\n\nContainer CANNOT proceed without "
              "trace_correlation_id.\nThis indicates the RL trainer is not sending it correctly.\n\nSee "
              "monorepo/trace_creation_and_judgement.txt 'Fatal Guards' section.\n");
    // An empty URL is present, not absent: it prints as nothing after "Inference URL: ", where
    // std::nullopt prints NOT_SET.
    auto empty_url = trace::validate_trace_correlation_id(" ", "", true);
    ASSERT_FALSE(empty_url);
    EXPECT_NE(empty_url.error().message().find("Inference URL: \n"), std::string::npos);
}

// The parts of a payload that change from call to call, checked and taken out.
Value without_clock_and_session(Value payload) {
    // The payload is taken by value and this reference points into that copy, so the erasures
    // below show up in the returned value and not in the caller's.
    Value& event = payload["event_history"][0];
    const std::string ts = event["timestamp"].get<std::string>();
    // The suffix check pins how UTC is written: a "Z" ending would be valid RFC 3339 but fails
    // here. The parse that follows covers the rest of the timestamp.
    EXPECT_TRUE(ts.ends_with("+00:00")) << ts;
    EXPECT_TRUE(datetime::parse_rfc3339(ts)) << ts;
    // The timestamp differs on each run, so it must go before the payload can be compared with a
    // fixed JSON value. The same holds for the session id below.
    event.erase("timestamp");
    const std::string session = payload["metadata"]["session_id"].get<std::string>();
    // regex_match needs the whole string to fit. The fixed 4 is the UUID version digit for random
    // ids, and [89ab] admits the standard variant bits; upper-case hex digits fail.
    EXPECT_TRUE(std::regex_match(session, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << session;
    payload["metadata"].erase("session_id");
    return payload;
}

// Covers how messages, an optional response, an id, a session id and caller metadata are combined
// into one payload. Response and metadata are passed as pointers, with nullptr for none. Checks
// that need no generated session id pass "s" or "s-1", so their metadata can be compared exactly.
TEST(ContainerRequestsTrace, BuildPayload) {
    const Value messages = J(R"([{"role":"user","content":"hi"}])");
    // The first choice is flattened in the expected event: its message and finish_reason move up
    // beside usage, and the response's own id "r" does not appear there.
    const Value response = J(R"({"id":"r","choices":[{"message":{"role":"assistant","content":"yo"},"finish_reason":"stop"}],
                                "usage":{"total_tokens":3}})");
    // With std::nullopt as session id the builder has to make one, and the helper checks its form
    // before removing it.
    EXPECT_EQ(without_clock_and_session(trace::build_trace_payload(messages, &response, "trace_1", std::nullopt, nullptr)),
              J(R"({"schema_version":"4.0","markov_blanket_message_history":[],
                    "event_history":[{"type":"lm_call","event_type":"lm_call","api_format":"chat","correlation_id":"trace_1",
                       "llm_request":{"messages":[{"role":"user","content":"hi"}]},
                       "llm_response":{"message":{"role":"assistant","content":"yo"},"usage":{"total_tokens":3},
                                       "finish_reason":"stop"}}],
                    "metadata":{"trace_correlation_id":"trace_1","correlation_ids":{"trace_correlation_id":"trace_1"}}})"));

    // Messages that are no list, no response, a blank id.
    const Value odd = J(R"({"role":"user"})");
    // Three fallbacks in one call: an object in place of the message list becomes an empty list, a
    // null response becomes an empty object, and a blank id is treated as no id.
    const Value plain = trace::build_trace_payload(odd, nullptr, "  ", "s-1", nullptr);
    EXPECT_EQ(plain["event_history"][0]["llm_request"], J(R"({"messages":[]})"));
    EXPECT_EQ(plain["event_history"][0]["llm_response"], J("{}"));
    EXPECT_FALSE(plain["event_history"][0].contains("correlation_id"));
    // Exact equality shows that the blank id also leaves trace_correlation_id and correlation_ids
    // out of the metadata.
    EXPECT_EQ(plain["metadata"], J(R"({"session_id":"s-1"})"));

    // Responses that stay as they are.
    for (const char* kept : {R"({"choices":[]})", R"({"choices":["x"]})", R"({"message":{},"choices":[{"message":1}]})",
                             R"([1])", R"("text")", "null"}) {
        // Flattening needs an object without a message of its own and with an object as first
        // choice. An empty choices list, a string choice, an existing message or a non-object
        // response each break that, so the value passes through. It is a named variable because
        // the builder takes its address.
        const Value r = J(kept);
        EXPECT_EQ(trace::build_trace_payload(messages, &r, std::nullopt, "s", nullptr)["event_history"][0]["llm_response"], r)
            << kept;
    }
    // An empty object is still a usable first choice, so flattening happens and the gaps are
    // filled: message and finish_reason with null, usage with an empty object.
    const Value no_usage = J(R"({"choices":[{}]})");
    EXPECT_EQ(trace::build_trace_payload(messages, &no_usage, std::nullopt, "s", nullptr)["event_history"][0]["llm_response"],
              J(R"({"message":null,"usage":{},"finish_reason":null})"));

    // Caller metadata keeps its values; a correlation_ids that is no object stays.
    const Value metadata = J(R"({"session_id":"mine","trace_correlation_id":"old","extra":1})");
    // The caller's session_id "mine" beats the argument "s", and "old" beats "new" at the top of
    // the metadata. The added correlation_ids still carries "new", so the two ids may differ in
    // one payload.
    EXPECT_EQ(trace::build_trace_payload(messages, nullptr, "new", "s", &metadata)["metadata"],
              J(R"({"session_id":"mine","trace_correlation_id":"old","extra":1,
                    "correlation_ids":{"trace_correlation_id":"new"}})"));
    const Value string_ids = J(R"({"correlation_ids":"x"})");
    // The string under correlation_ids blocks just that entry; the session id and the trace id are
    // still added around it.
    EXPECT_EQ(trace::build_trace_payload(messages, nullptr, "new", "s", &string_ids)["metadata"],
              J(R"({"session_id":"s","trace_correlation_id":"new","correlation_ids":"x"})"));
    const Value object_ids = J(R"({"correlation_ids":{"other":1}})");
    // An existing object is merged into, not replaced: "other" survives beside the new id.
    EXPECT_EQ(trace::build_trace_payload(messages, nullptr, "new", "s", &object_ids)["metadata"]["correlation_ids"],
              J(R"({"other":1,"trace_correlation_id":"new"})"));

    // Two payloads without a session id have their own.
    EXPECT_NE(trace::build_trajectory_trace(messages, nullptr, std::nullopt, std::nullopt, nullptr)["metadata"]["session_id"],
              trace::build_trajectory_trace(messages, nullptr, std::nullopt, std::nullopt, nullptr)["metadata"]["session_id"]);
}

// Covers the rule for filling in a missing history: one event is built from the messages and
// response given, and what the response already says is kept. Run id "run-1" and trace id "t1" are
// fixed by the lambda, so their presence in the result shows which side supplied a value.
TEST(ContainerRequestsTrace, IncludeEventHistory) {
    const Value messages = J(R"([{"role":"user","content":"hi"}])");
    // The messages default to null, so cases about merging need not supply any; an event is built
    // even then.
    const auto include = [&](const char* response, const Value* msgs = nullptr) {
        return trace::include_event_history_in_response(J(response), msgs, nullptr, "run-1", "t1");
    };
    // Responses that already have a history, or cannot take one, come back unchanged.
    for (const char* same : {R"({"trace":{"event_history":[{"type":"x"}]}})",
                             R"({"trace":{"session_trace":{"event_history":[{"type":"x"}]}}})", R"({"trace":"str"})",
                             R"("str")", "[1]"})
        EXPECT_EQ(include(same), J(same)) << same;

    // With no trace in the response, the entire trace object has to come from the builder.
    Value built = include("{}", &messages);
    EXPECT_EQ(built["trace"]["event_history"].size(), 1u);
    EXPECT_EQ(built["trace"]["event_history"][0]["llm_request"]["messages"], messages);
    EXPECT_EQ(built["trace"]["schema_version"], "4.0");
    EXPECT_EQ(built["trace"]["markov_blanket_message_history"], Value::array());
    EXPECT_EQ(built["trace"]["metadata"]["run_id"], "run-1");
    EXPECT_EQ(built["trace"]["metadata"]["trace_correlation_id"], "t1");
    // The session id is generated, so its type is all that can be compared here.
    EXPECT_TRUE(built["trace"]["metadata"]["session_id"].is_string());

    // The trace's own entries win; an empty history is replaced; the key in `trace`
    // decides, and a session trace with its own history key is left alone.
    Value merged = include(R"({"x":1,"trace":{"schema_version":"3.0","event_history":[],
                                              "markov_blanket_message_history":[1],
                                              "metadata":{"run_id":"own","k":"v"},
                                              "session_trace":{"event_history":[{"e":1}]}}})");
    EXPECT_EQ(merged["x"], 1);
    EXPECT_EQ(merged["trace"]["schema_version"], "3.0");
    // The list was empty going in, so a size of one means that a built event took its place.
    EXPECT_EQ(merged["trace"]["event_history"].size(), 1u);
    EXPECT_EQ(merged["trace"]["markov_blanket_message_history"], J("[1]"));
    EXPECT_EQ(merged["trace"]["metadata"]["run_id"], "own");
    EXPECT_EQ(merged["trace"]["metadata"]["k"], "v");
    // The top-level history was rebuilt, but this one has its own key and keeps its value. In the
    // unchanged cases above, the session history alone was enough to stop the rebuild, because
    // there the trace had no event_history key.
    EXPECT_EQ(merged["trace"]["session_trace"]["event_history"], J(R"([{"e":1}])"));

    // Here the session trace lacks the history key, so it receives the history as well. Metadata
    // that is no object is replaced, unlike a trace that is no object, which leaves the response
    // untouched.
    Value session = include(R"({"trace":{"session_trace":{"other":2},"metadata":"odd"}})");
    // The events include a timestamp, so equality here means that both places hold the same event,
    // including its clock reading.
    EXPECT_EQ(session["trace"]["session_trace"]["event_history"], session["trace"]["event_history"]);
    EXPECT_EQ(session["trace"]["session_trace"]["other"], 2);
    EXPECT_TRUE(session["trace"]["metadata"].is_object());

    // Two trajectories with distinct texts, so that the checks below can tell which one was used.
    const Value by_trajectory = J(R"([[{"role":"user","content":"first"}],[{"role":"user","content":"second"}]])");
    const Value responses = J(R"([{"message":{"content":"r1"}},{"message":{"content":"r2"}}])");
    // The event pairs the first trajectory with the first response. That response has a message
    // and no choices, so it is stored as it stands.
    Value first = trace::include_event_history_in_trajectories(J("{}"), &by_trajectory, &responses, "r", std::nullopt);
    EXPECT_EQ(first["trace"]["event_history"][0]["llm_request"]["messages"], by_trajectory[0]);
    EXPECT_EQ(first["trace"]["event_history"][0]["llm_response"], responses[0]);
    // Empty lists have no first element to read; an event is still made, with an empty message
    // list.
    const Value none = J("[]");
    EXPECT_EQ(trace::include_event_history_in_trajectories(J("{}"), &none, &none, "r", std::nullopt)["trace"]
                  ["event_history"][0]["llm_request"]["messages"],
              Value::array());
}

// Include writes the id at the top level and, where objects allow it, into the trace's metadata;
// verify reads it back. Both ignore padding, so an id may be passed to them trimmed or not.
TEST(ContainerRequestsTrace, IncludeAndVerifyId) {
    struct Case {
        const char* response;
        const char* expected;
    };
    // Values already present are kept, even a number such as 5. A missing trace is not created,
    // whereas missing metadata inside an existing trace is. The session trace's metadata receives
    // just the id, without correlation_ids. Where a string or array stands in place of an object,
    // it is left as it is and the remaining places are still written.
    const Case cases[] = {
        {"{}", R"({"trace_correlation_id":"t"})"},
        {R"({"trace_correlation_id":5})", R"({"trace_correlation_id":5})"},
        {R"({"trace":{"session_trace":{}}})",
         R"({"trace_correlation_id":"t","trace":{"metadata":{"trace_correlation_id":"t","correlation_ids":{"trace_correlation_id":"t"}},
             "session_trace":{"metadata":{"trace_correlation_id":"t"}}}})"},
        {R"({"trace":{"metadata":{"trace_correlation_id":"old","correlation_ids":"x"},"session_trace":{"metadata":[]}}})",
         R"({"trace_correlation_id":"t","trace":{"metadata":{"trace_correlation_id":"old","correlation_ids":"x"},
             "session_trace":{"metadata":[]}}})"},
        {R"({"trace":{"metadata":{"correlation_ids":{"a":1}}}})",
         R"({"trace_correlation_id":"t","trace":{"metadata":{"trace_correlation_id":"t","correlation_ids":{"a":1,"trace_correlation_id":"t"}}}})"},
        {R"({"trace":"x"})", R"({"trace_correlation_id":"t","trace":"x"})"},
    };
    // The id is passed padded and the expected values hold plain "t", so each row also checks the
    // trimming.
    for (const auto& c : cases)
        EXPECT_EQ(trace::include_trace_correlation_id_in_response(J(c.response), " t "), J(c.expected)) << c.response;
    // A blank id writes nothing, and below, a response that is no object has no place to write to;
    // both come back as given.
    EXPECT_EQ(trace::include_trace_correlation_id_in_response(J("{}"), "  "), J("{}"));
    EXPECT_EQ(trace::include_trace_correlation_id_in_response(J("[1]"), "t"), J("[1]"));

    // What include writes, verify finds, with the same id as given.
    const Value written = trace::include_trace_correlation_id_in_response(J(R"({"trace":{}})"), " t ");
    EXPECT_TRUE(trace::verify_trace_correlation_id_in_response(written, " t "));
    EXPECT_TRUE(trace::verify_trace_correlation_id_in_response(written, "t"));
    EXPECT_FALSE(trace::verify_trace_correlation_id_in_response(written, "T"));
    // With no id to look for the answer is false, even though the response holds one. A blank id
    // gives the same.
    EXPECT_FALSE(trace::verify_trace_correlation_id_in_response(written, std::nullopt));
    EXPECT_FALSE(trace::verify_trace_correlation_id_in_response(written, " "));
    // An id in the metadata alone does not pass; the top-level key is required too.
    EXPECT_FALSE(trace::verify_trace_correlation_id_in_response(J(R"({"trace":{"metadata":{"trace_correlation_id":"t"}}})"), "t"));
    // The session trace's metadata can stand in for the trace's own metadata as the second place.
    EXPECT_TRUE(trace::verify_trace_correlation_id_in_response(
        J(R"({"trace_correlation_id":"t","trace":{"session_trace":{"metadata":{"trace_correlation_id":"t"}}}})"), "t"));
    EXPECT_FALSE(trace::verify_trace_correlation_id_in_response(
        J(R"({"trace_correlation_id":"t","trace":{"metadata":{"trace_correlation_id":"t"}}})"), "T"));

    // A padded id: the trace payload keeps it as given, include writes it trimmed; verify
    // finds it either way.
    const Value traced = trace::include_event_history_in_response(J("{}"), nullptr, nullptr, "run", " t ");
    // This unpadded-looking step sets up the mixed case: include below keeps " t " in the
    // metadata, as the entry exists, and writes "t" at the top level. Verify must therefore trim
    // the stored values as well as the id it is given.
    EXPECT_EQ(traced["trace"]["metadata"]["trace_correlation_id"], " t ");
    const Value both = trace::include_trace_correlation_id_in_response(traced, " t ");
    EXPECT_EQ(both["trace_correlation_id"], "t");
    EXPECT_TRUE(trace::verify_trace_correlation_id_in_response(both, " t "));
    EXPECT_TRUE(trace::verify_trace_correlation_id_in_response(both, "t"));
}

// The validator returns a list of problems, empty when the response passes. It reports them in a
// fixed order, id, then history, then URL, and the vectors are compared whole, so order and number
// both count.
TEST(ContainerRequestsTrace, RolloutResponseForRl) {
    const auto& id = validators::kMissingTraceId;
    const auto& history = validators::kMissingEventHistory;
    const auto& url = validators::kMissingInferenceUrl;
    // Longer than the 80 characters of the URL that the message quotes, so the cut becomes
    // visible.
    const std::string long_url(100, 'u');
    struct Case {
        std::string payload;
        std::vector<std::string> problems;
    };
    // An id in the metadata does not count by itself: with a null top-level id and no URL, the id
    // is reported missing, while the row with "?cid=t" in its URL reports just the history. An
    // absent inference_url is accepted beside a top-level id, but a present null is a type
    // problem. The "..." follows the quoted URL whether or not it was cut. An empty event_history
    // in the trace is reported even when the session trace has one, since the trace's own key
    // decides.
    const Case cases[] = {
        {R"({"trace_correlation_id":"t","trace":{"event_history":[{}]}})", {}},
        {R"({"trace_correlation_id":null,"trace":{"metadata":{"trace_correlation_id":"t"}}})",
         {std::string(id), std::string(history), std::string(url)}},
        {R"({"trace":{"metadata":{"trace_correlation_id":"t"}},"inference_url":"http://h?cid=t"})", {std::string(history)}},
        {R"({"trace":{"metadata":{"trace_correlation_id":"t"}},"inference_url":7})",
         {std::string(history), "inference_url must be a string, got: number"}},
        {R"({"trace_correlation_id":"t","inference_url":"http://h?x=1&cid=t"})",
         {std::string(history), "inference_url should contain '?cid=' for trace correlation. Got: http://h?x=1&cid=t..."}},
        {R"({"trace_correlation_id":"t","inference_url":")" + long_url + R"("})",
         {std::string(history), "inference_url should contain '?cid=' for trace correlation. Got: " +
                                    std::string(80, 'u') + "..."}},
        {R"({"trace_correlation_id":" ","trace":{"session_trace":{"event_history":[1]}}})", {std::string(id)}},
        {R"({"trace_correlation_id":"t","trace":{"event_history":[],"session_trace":{"event_history":[1]}},
             "inference_url":null})",
         {std::string(history), "inference_url must be a string, got: null"}},
        {"[]", {std::string(id), std::string(history), std::string(url)}},
    };
    for (const auto& c : cases) EXPECT_EQ(validators::validate_rollout_response_for_rl(J(c.payload)), c.problems) << c.payload;
}

}  // namespace
}  // namespace orvex
