// Pure parts of event streaming: endpoint sets, stream messages and their keys, the
// event poll's readers and URL, and the streamer's terminal test and de-duplication.
#include "core/base/datetime.hpp"
#include "core/streaming/endpoints.hpp"
#include "core/streaming/events.hpp"
#include "core/streaming/handler.hpp"
#include "core/streaming/streamer.hpp"
#include "core/streaming/types.hpp"
#include "support/json_text.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

using orvex::json::Value;
using namespace orvex::streaming;
namespace ev = orvex::events;

namespace {

using Paths = std::vector<std::string>;

// ---------------------------------------------------------------- endpoints

TEST(StreamingEndpointSets, FamiliesAsListed) {
    // value() takes the set out of the Result, so a refused id would fail the test here. Of the
    // four families, this is the one whose timeline list has an entry.
    auto l = StreamEndpoints::learning("j1").value();
    EXPECT_EQ(l.all_status_endpoints(), Paths{"/learning/jobs/j1"});
    EXPECT_EQ(l.all_event_endpoints(), Paths{"/learning/jobs/j1/events"});
    EXPECT_EQ(l.all_metric_endpoints(), Paths{"/learning/jobs/j1/metrics"});
    EXPECT_EQ(l.all_timeline_endpoints(), Paths{"/learning/jobs/j1/timeline"});
    // Each row pairs a set with the path its other URLs are built on. For these three families the
    // status endpoint is that path itself, and the timeline list stays empty instead of holding an
    // empty string.
    struct Row {
        StreamEndpoints e;
        std::string base;
    };
    for (const auto& r : std::vector<Row>{{StreamEndpoints::sft("j1").value(), "/sft/jobs/j1"},
                                          {StreamEndpoints::graph_optimization("j1").value(), "/graphs/optimization/jobs/j1"},
                                          {StreamEndpoints::prompt_learning("j1").value(), "/api/v1/offline/jobs/j1"}}) {
        EXPECT_EQ(r.e.status, r.base);
        EXPECT_EQ(r.e.events, r.base + "/events");
        EXPECT_EQ(r.e.metrics, r.base + "/metrics");
        EXPECT_TRUE(r.e.all_timeline_endpoints().empty());
        EXPECT_EQ(r.e.events_stream_url(), r.base + "/events/stream");
    }
}

TEST(StreamingEndpointSets, JobIdsStayInTheirSegment) {
    // Left as they are, "/" would start a new segment, "?" a query and "#" a fragment, so the
    // request would go to another resource. Escaped, they become %2F, %3F and %23, and the space
    // becomes %20.
    EXPECT_EQ(StreamEndpoints::learning("a/b?c#d e")->status, "/learning/jobs/a%2Fb%3Fc%23d%20e");
    // The dots stay as written: once both slashes are escaped, ".." is only part of the segment
    // "x%2F..%2Fy" and can no longer climb out of the path.
    EXPECT_EQ(StreamEndpoints::prompt_learning("x/../y")->events, "/api/v1/offline/jobs/x%2F..%2Fy/events");
    // Only one or two dots on their own have a meaning in a path; three dots are an ordinary name.
    EXPECT_EQ(StreamEndpoints::sft("...")->status, "/sft/jobs/...");
    EXPECT_EQ(StreamEndpoints::learning("job-1_A.b~c:d@e")->status, "/learning/jobs/job-1_A.b~c:d@e");
}

TEST(StreamingEndpointSets, IdsThatCannotStandAsASegmentAreRefused) {
    using Make = orvex::Result<StreamEndpoints> (*)(std::string_view);
    // The four makers share one signature, so a function pointer runs the same ids through each of
    // them. A new family belongs in this list too.
    for (Make make : {&StreamEndpoints::learning, &StreamEndpoints::sft, &StreamEndpoints::graph_optimization,
                      &StreamEndpoints::prompt_learning}) {
        // Escaping cannot rescue these ids. An empty one leaves no segment at all, and dot
        // segments are removed when a URL is normalised, so "/jobs/../events" would turn into
        // "/events".
        for (const char* id : {"", ".", ".."}) {
            auto e = make(id);
            ASSERT_FALSE(e) << id;
            EXPECT_EQ(e.error().to_string(), std::string("validation error: invalid job id \"") + id +
                                                 "\": a job id is one path segment and cannot be empty, \".\" or \"..\"");
        }
    }
}

TEST(StreamingEndpointSets, FallbacksFollowThePrimary) {
    // Each call returns a set, which is what makes the chain work. Order is the order of the
    // calls, and the second "/a" is kept: the list is not de-duplicated.
    auto e = StreamEndpoints::learning("j")->with_event_strict("/a").with_event_strict("/b").with_event_strict("/a");
    EXPECT_EQ(e.all_event_endpoints(), (Paths{"/learning/jobs/j/events", "/a", "/b", "/a"}));
    auto c = StreamEndpoints{};
    c.status = "/s";
    // A primary that was never set is left out of the list, so callers do not get an empty path to
    // request.
    EXPECT_TRUE(c.all_event_endpoints().empty());
    EXPECT_FALSE(c.events_stream_url());
    c = c.with_event_strict("/e").with_status_strict("/s2");
    EXPECT_EQ(c.all_event_endpoints(), Paths{"/e"});
    EXPECT_EQ(c.all_status_endpoints(), (Paths{"/s", "/s2"}));
    // The stream URL comes from the primary events endpoint alone; the fallback "/e" added above
    // does not stand in for it.
    EXPECT_FALSE(c.events_stream_url());
}

// ---------------------------------------------------------------- messages

const std::regex stamp_form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)");

TEST(StreamingMessages, KindsAndFields) {
    // The seq of the message is the separate third argument, while type and level are read out of
    // the data object.
    auto e = StreamMessage::event("j", Value{{"type", "t"}, {"level", "info"}, {"seq", 12}}, 12);
    EXPECT_EQ(e.stream_type, StreamType::Events);
    EXPECT_EQ(e.seq, 12);
    EXPECT_EQ(e.event_type, "t");
    EXPECT_EQ(e.level, "info");
    EXPECT_TRUE(std::regex_match(e.timestamp, stamp_form)) << e.timestamp;
    // A type that is not a string counts as absent; the number 5 is not turned into "5".
    auto n = StreamMessage::event("j", Value{{"type", 5}}, 0);
    EXPECT_FALSE(n.event_type);
    EXPECT_FALSE(n.level);
    auto m = StreamMessage::metric("j", Value{{"name", "loss"}, {"step", 4}});
    EXPECT_EQ(m.step, 4);
    EXPECT_FALSE(m.seq);
    // Only an integer that fits a signed 64-bit value is taken as a step. 4.0 is a floating-point
    // number in JSON terms, and 18446744073709551615 is 2^64 - 1, so both fall back to 0.
    EXPECT_EQ(StreamMessage::metric("j", Value{{"step", 4.0}}).step, 0);
    EXPECT_EQ(StreamMessage::metric("j", Value{{"step", 18446744073709551615ull}}).step, 0);
    auto t = StreamMessage::timeline("j", "", Value::object());
    // An empty phase is still a phase: it is held as "" and not as an absent value, unlike the
    // phase of the status message below, which is written as null.
    EXPECT_EQ(t.phase, "");
    auto s = StreamMessage::status("j", Value{{"status", "running"}});
    // The first 34 characters end just before the closing quote of "timestamp", so the comparison
    // covers the field order and leaves out the time, which differs on each run.
    EXPECT_EQ(orvex::record::to_json_text(s).substr(0, 34), R"({"stream_type":"status","timestamp)");
    auto written = orvex::record::to_ordered(s);
    std::vector<std::string> keys;
    // Walking the ordered form gives the keys in the order they are written. Optional fields
    // without a value keep their place as null, so a reader finds the same nine keys for each kind
    // of message.
    for (auto it = written.begin(); it != written.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (Paths{"stream_type", "timestamp", "job_id", "data", "seq", "step", "phase", "event_type", "level"}));
    for (auto k : {"seq", "step", "phase", "event_type", "level"}) EXPECT_TRUE(written[k].is_null()) << k;
    // The written stream type is the plural "metrics", while the de-duplication key of the same
    // message starts with the singular "metric:".
    EXPECT_EQ(orvex::record::to_ordered(m)["stream_type"], "metrics");
}

TEST(StreamingMessages, Keys) {
    EXPECT_EQ(StreamMessage::event("j", Value{{"seq", 12}}, 12).key(), "event:12");
    EXPECT_EQ(StreamMessage::event("j", Value{{"seq", -3}}, -3).key(), "event:-3");
    // Without an integer seq an event is keyed by its content, not all under one key.
    auto a = StreamMessage::event("j", Value{{"seq", 3.0}, {"type", "a"}}, 0);
    // The 0 passed as seq does not reach the key, because the data holds no integer seq. The "~"
    // in front of the JSON text keeps such a key apart from a numeric one like "event:12".
    auto b = StreamMessage::event("j", Value{{"type", "b"}}, 0);
    EXPECT_EQ(a.key(), R"(event:~{"seq":3.0,"type":"a"})");
    EXPECT_NE(a.key(), b.key());
    // The job id is not part of the key: jobs "j" and "k" give the same key for the same content.
    // Keys are therefore only comparable within one job.
    EXPECT_EQ(b.key(), StreamMessage::event("k", Value{{"type", "b"}}, 0).key());
    // A missing name becomes "unknown" and a missing step becomes 0, so metrics lacking both share
    // the key "metric:unknown:0".
    EXPECT_EQ(StreamMessage::metric("j", Value{{"step", 2}}).key(), "metric:unknown:2");
    EXPECT_EQ(StreamMessage::metric("j", Value{{"name", "loss"}}).key(), "metric:loss:0");
    auto s = StreamMessage::status("j", Value::object());
    // The message's own timestamp ends the key, so the same status word reported at two different
    // times counts as two messages.
    EXPECT_EQ(s.key(), "status:unknown:" + s.timestamp);
    EXPECT_EQ(StreamMessage::status("j", Value{{"status", "running"}}).key().substr(0, 15), "status:running:");
    // A timeline entry is keyed by its own content (its time included).
    auto t1 = StreamMessage::timeline("j", "", Value{{"at", 1}});
    // The empty phase leaves two colons side by side, followed by the content as JSON.
    EXPECT_EQ(t1.key(), R"(timeline::{"at":1})");
    EXPECT_NE(t1.key(), StreamMessage::timeline("j", "", Value{{"at", 2}}).key());
}

// ---------------------------------------------------------------- the event poll

TEST(StreamingEventPoll, KindsAndUrls) {
    for (auto t : {"prompt_learning", "prompt-learning", "promptlearning"})
        EXPECT_EQ(ev::event_kind_from_str(t), ev::EventKind::PromptLearning) << t;
    for (auto t : {"eval", "evaluation"}) EXPECT_EQ(ev::event_kind_from_str(t), ev::EventKind::Eval) << t;
    // Names are compared exactly, without trimming or folding case, and an unknown one gives an
    // empty result instead of a default kind.
    for (auto t : {"Eval", " eval", "eval ", "prompt learning", ""}) EXPECT_FALSE(ev::event_kind_from_str(t)) << t;
    EXPECT_EQ(ev::event_kind_path(ev::EventKind::Eval, "j/1"), "/api/v1/offline/jobs/j%2F1/events");
    // All trailing slashes of the base go, not just one; otherwise the path would begin with "//".
    EXPECT_EQ(ev::poll_url("http://h:1///", ev::EventKind::Eval, "j"), "http://h:1/api/v1/offline/jobs/j/events");
    // A base that already ends in /api gets no second one.
    EXPECT_EQ(ev::poll_url("http://h/api/", ev::EventKind::PromptLearning, "j"), "http://h/api/v1/offline/jobs/j/events");
    // Only a whole last segment "api" counts. "/x/apis" merely begins with those letters, so it
    // still gets the full path.
    EXPECT_EQ(ev::poll_url("http://h/x/apis", ev::EventKind::PromptLearning, "j"),
              "http://h/x/apis/api/v1/offline/jobs/j/events");
}

TEST(StreamingEventPoll, UniformEvents) {
    // For each field the first candidate of the right type wins. The integer seq 4 beats sequence
    // 9, type 5 is no string so event_type is used, and the numeric ts is passed over for
    // timestamp. A data key that is present wins even when its value is null.
    auto e = ev::to_core_event(orvex::test::parse(
        R"({"seq": 4, "sequence": 9, "type": 5, "event_type": "job.started", "message": "m", "data": null,
            "ts": 1, "timestamp": "t2", "created_at": "t3"})"));
    EXPECT_EQ(e.seq, 4);
    EXPECT_EQ(e.type, "job.started");
    EXPECT_EQ(e.message, "m");
    EXPECT_TRUE(e.data_json.is_null());
    EXPECT_EQ(e.ts, "t2");
    // With no data key, the whole event becomes data_json. 3.0 is not an integer, so sequence
    // supplies the number, negative as it is.
    auto f = ev::to_core_event(orvex::test::parse(R"({"seq": 3.0, "sequence": -2, "message": 1})"));
    EXPECT_EQ(f.seq, -2);
    EXPECT_EQ(f.type, "unknown");
    EXPECT_FALSE(f.message);
    EXPECT_EQ(f.data_json, orvex::test::parse(R"({"seq": 3.0, "sequence": -2, "message": 1})"));
    EXPECT_FALSE(f.ts);
    EXPECT_EQ(ev::to_core_event(orvex::test::parse(R"({"seq": 3.0})")).seq, -1);
    // 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds, so it counts as no
    // number and gives -1.
    EXPECT_EQ(ev::to_core_event(orvex::test::parse(R"({"seq": 9223372036854775808})")).seq, -1);
    EXPECT_EQ(ev::to_core_event(Value(7)).data_json, Value(7));
    EXPECT_EQ(orvex::record::to_json_text(ev::to_core_event(orvex::test::parse(R"({"type":"x"})"))),
              R"({"seq":-1,"type":"x","message":null,"data_json":{"type":"x"},"ts":null})");
}

TEST(StreamingEventPoll, EventListsAndNextSeq) {
    Value arr = orvex::test::parse(R"([{"seq":1}])");
    // Comparing addresses shows that the result points into the argument and is no copy, so the
    // argument has to outlive it.
    EXPECT_EQ(ev::extract_events(arr), &arr);
    Value both = orvex::test::parse(R"({"events":[{"seq":1}],"data":[{"seq":2}]})");
    EXPECT_EQ(*ev::extract_events(both), both["events"]);
    Value data_only = orvex::test::parse(R"({"events":{},"data":[{"seq":2}]})");
    // An "events" value that is not an array is passed over, and "data" gets its turn.
    EXPECT_EQ(*ev::extract_events(data_only), data_only["data"]);
    EXPECT_EQ(ev::extract_events(orvex::test::parse(R"({"events":"x"})")), nullptr);
    auto list = [](std::vector<std::int64_t> seqs) {
        std::vector<orvex::core_types::CoreEvent> out;
        for (auto s : seqs) out.push_back({s});
        return out;
    };
    // The result is one past a real sequence number. The -1 of an unnumbered event is ignored: 6
    // and -1 give 7, and -1 alone gives nothing rather than 0.
    EXPECT_EQ(ev::extract_next_seq(Value::object(), list({6, -1})), 7);
    EXPECT_EQ(ev::extract_next_seq(Value::object(), list({-1})), std::nullopt);
    EXPECT_EQ(ev::extract_next_seq(Value::object(), list({})), std::nullopt);
    // An integer next_seq in the page wins over the events, even a negative one. The string "9" in
    // the next check is not accepted, so the event with seq 0 decides and gives 1.
    EXPECT_EQ(ev::extract_next_seq(orvex::test::parse(R"({"next_seq":-3})"), list({6})), -3);
    EXPECT_EQ(ev::extract_next_seq(orvex::test::parse(R"({"next_seq":"9"})"), list({0})), 1);
}

// ---------------------------------------------------------------- the streamer

TEST(StreamingJobStreamer, ConstructionAndTerminalWords) {
    EXPECT_EQ(JobStreamer("http://h///", "k", "j").base_url(), "http://h");
    EXPECT_EQ(JobStreamer("///", "", "j").base_url(), "");
    JobStreamer s("http://h", "", "j/1");
    EXPECT_EQ(s.endpoints().status, "/learning/jobs/j%2F1");
    EXPECT_FALSE(s.last_seq());
    // "paused" is in the list, so a paused job counts as finished for streaming. Both spellings of
    // cancelled are accepted.
    for (auto w : {"completed", "succeeded", "failed", "error", "paused", "canceled", "cancelled"})
        EXPECT_TRUE(JobStreamer::is_terminal(Value{{"status", w}})) << w;
    for (Value v : {Value{{"status", "Completed"}}, Value{{"status", " failed"}}, Value{{"status", "running"}},
                    Value{{"status", 3}}, Value::object(), Value(nullptr), Value("succeeded")})
        EXPECT_FALSE(JobStreamer::is_terminal(v)) << v.dump();
}

// Keeps the keys of the messages it is given, in order of arrival. The accept flag is its answer
// to should_handle, which decides whether handle is called for it.
struct Recorder : StreamHandler {
    std::vector<std::string> seen;
    bool accept = true;
    void handle(const StreamMessage& m) override { seen.push_back(m.key()); }
    bool should_handle(const StreamMessage&) override { return accept; }
};

TEST(StreamingJobStreamer, DispatchDeduplicatesByKey) {
    JobStreamer s("http://h", "", "j");
    auto a = std::make_shared<Recorder>();
    auto b = std::make_shared<Recorder>();
    b->accept = false;
    s.add_handler(a);
    s.add_handler(b);
    auto e12 = StreamMessage::event("j", Value{{"seq", 12}}, 12);
    s.dispatch_message(e12);
    s.dispatch_message(e12);
    // These three have no seq, so content decides: "x" and the first "y" pass, the second "y" is
    // dropped. With a key made from the 0 alone, the first "y" would be lost as well.
    s.dispatch_message(StreamMessage::event("j", Value{{"type", "x"}}, 0));
    s.dispatch_message(StreamMessage::event("j", Value{{"type", "y"}}, 0));
    s.dispatch_message(StreamMessage::event("j", Value{{"type", "y"}}, 0));
    EXPECT_EQ(a->seen, (Paths{"event:12", R"(event:~{"type":"x"})", R"(event:~{"type":"y"})"}));
    EXPECT_TRUE(b->seen.empty());
    // One set of keys serves the whole streamer: event 12, "x" and "y" make three, whatever the
    // handlers accepted.
    EXPECT_EQ(s.seen_keys().size(), 3u);
    // Without de-duplication every message goes through and nothing is recorded.
    auto c = StreamConfig();
    c.deduplicate = false;
    JobStreamer t("http://h", "", "j");
    // The return value is not used here, so the setting has to take hold on t itself.
    t.with_config(c);
    auto r = std::make_shared<Recorder>();
    t.add_handler(r);
    t.dispatch_message(e12);
    t.dispatch_message(e12);
    EXPECT_EQ(r->seen.size(), 2u);
    EXPECT_TRUE(t.seen_keys().empty());
    // Keys are recorded even without handlers.
    JobStreamer u("http://h", "", "j");
    u.dispatch_message(e12);
    EXPECT_EQ(u.seen_keys().size(), 1u);
}

}  // namespace
