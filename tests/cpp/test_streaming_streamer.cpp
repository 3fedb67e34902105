// The job streamer with handlers against the stand-in service on 127.0.0.1: a run to a
// terminal status delivers every item once, in order, through every handler; the
// cursor, the endpoint walk and the end of a run.
#include "core/base/runtime.hpp"
#include "core/streaming/streamer.hpp"
#include "support/service_stub.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using orvex::json::Value;
using namespace orvex::streaming;
namespace t = orvex::testing;
namespace asio = boost::asio;

namespace {

using Lines = std::vector<std::string>;

// Writes every call it gets to a shared journal, under its own name.
struct Journal : StreamHandler {
    // Both arguments are taken by value and moved. Handlers built with the same vector append to
    // one list, so the journal shows the order between handlers as well as within one.
    Journal(std::string name, std::shared_ptr<Lines> out) : name(std::move(name)), out(std::move(out)) {}
    std::string name;
    std::shared_ptr<Lines> out;
    void handle(const StreamMessage& m) override {
        std::string what;
        // A status body without a "status" member is written as "?". Events are written as their
        // whole JSON, since two notes without a seq differ in their text alone; metrics and
        // timeline entries are told apart by their key.
        switch (m.stream_type) {
            case StreamType::Status: what = "status " + m.data.value("status", "?"); break;
            case StreamType::Events: what = "event " + orvex::json::dump(m.data); break;
            case StreamType::Metrics: what = "metric " + m.key(); break;
            case StreamType::Timeline: what = "timeline " + m.key(); break;
        }
        out->push_back(name + ": " + what);
    }
    void flush() override { out->push_back(name + ": flush"); }
    void on_start(std::string_view job) override { out->push_back(name + ": start " + std::string(job)); }
    // A run that ends without a status is written with "-" in its place, so "A: end j1 -" can be
    // told from an end with a word.
    void on_end(std::string_view job, std::optional<std::string_view> status) override {
        out->push_back(name + ": end " + std::string(job) + " " + std::string(status.value_or("-")));
    }
};

// A wait that returns at once and counts the pauses asked for.
orvex::polling::PollTiming counted(std::shared_ptr<std::vector<long long>> pauses) {
    // Starts from the real timing and replaces the wait alone; the other members stay as real()
    // sets them.
    orvex::polling::PollTiming timing = orvex::polling::PollTiming::real();
    // The captured pointer lives in the lambda object, not in the coroutine's frame, so
    // timing.wait has to stay alive until the returned awaitable has run.
    timing.wait = [pauses](std::chrono::milliseconds d) -> asio::awaitable<void> {
        pauses->push_back(d.count());
        co_return;
    };
    return timing;
}

// The scripted replies of one path, in the order they are served. A list of one also answers
// repeated requests, which the event cap test relies on.
Value replies(std::initializer_list<Value> list) { return Value(list); }
// The word goes into the JSON body under "json". A "status" member beside "json", as in {"status",
// 404}, is the HTTP code instead.
Value status(const char* word) { return Value{{"json", {{"status", word}}}}; }
// The list stands under a key of its own instead of "json". It may repeat items of earlier
// replies, as e1 does in the run below.
Value events_since(Value events) { return Value{{"events_since", std::move(events)}}; }

// The paths and queries of the logged requests.
Lines requests() {
    // Reading the log also empties it: a second call returns just what was sent since the first.
    // The checks for Lines{} after an earlier call depend on that.
    Lines out;
    for (const auto& r : t::stub_log(t::stub_base())) {
        std::string q = r.at("query").get<std::string>();
        out.push_back(r.at("path").get<std::string>() + (q.empty() ? "" : "?" + q));
    }
    return out;
}

class StreamingStreamerRun : public ::testing::Test {
protected:
    void SetUp() override {
        t::reset_scripts(t::stub_base());
        // The result is dropped on purpose; the call empties the log of requests left by an
        // earlier test.
        t::stub_log(t::stub_base());
    }
    void TearDown() override { t::reset_scripts(t::stub_base()); }
};

TEST_F(StreamingStreamerRun, EveryItemOnceInOrderThroughEveryHandler) {
    const std::string J = "/learning/jobs/j1";
    // Three statuses make three passes, and the third is terminal.
    t::script(t::stub_base(), "GET", J, replies({status("running"), status("running"), status("succeeded")}));
    Value e1 = {{"seq", 1}, {"type", "a"}}, e2 = {{"seq", 2}, {"type", "b"}}, e3 = {{"seq", 3}, {"type", "c"}};
    Value hidden = {{"seq", 4}, {"type", "sft.loss"}};  // filtered out by the default configuration
    Value e5 = {{"seq", 5}, {"type", "late"}};
    // Without a seq the cursor cannot hold these back. note_a is in the first two replies and must
    // still arrive once, so it has to be recognised by its content.
    Value note_a = {{"type", "note"}, {"text", "a"}}, note_b = {{"type", "note"}, {"text", "b"}};  // no seq
    // One reply per pass. The second repeats the first and adds e3, note_b and hidden; the third,
    // served after the terminal status, adds e5.
    t::script(t::stub_base(), "GET", J + "/events",
              replies({events_since({e1, note_a, e2}), events_since({e1, note_a, e2, e3, note_b, hidden}),
                       events_since({e1, e2, e3, hidden, e5})}));
    // The same point is there on both passes that ask for metrics, so the second has nothing new
    // to deliver.
    t::script(t::stub_base(), "GET", J + "/metrics", replies({Value{{"json", {{"points", {{{"name", "loss"}, {"step", 1}}}}}}}}));
    t::script(t::stub_base(), "GET", J + "/timeline",
              replies({Value{{"json", {{"events", {{{"phase", "setup"}, {"at", 1}}}}}}},
                       Value{{"json", {{"events", {{{"phase", "setup"}, {"at", 1}}, {{"phase", "run"}, {"at", 2}}}}}}}}));

    auto journal = std::make_shared<Lines>();
    auto pauses = std::make_shared<std::vector<long long>>();
    // The base ends in a slash while the logged paths begin with a single one, so joining must not
    // double it.
    JobStreamer s(t::stub_base() + "/", "sk-test", "j1");
    // The rate of 1.0 goes with the expectation that no unfiltered item is lost. The counted wait
    // keeps the run from really sleeping.
    s.with_config(StreamConfig().with_sample_rate(1.0)).with_timing(counted(pauses));
    s.add_handler(std::make_shared<Journal>("A", journal));
    s.add_handler(std::make_shared<Journal>("B", journal));
    auto end = orvex::rt::block_on(s.stream_until_terminal());
    ASSERT_TRUE(end) << end.error().to_string();
    EXPECT_EQ(*end, Value({{"status", "succeeded"}}));

    Lines both;
    // Each message goes to A and then to B before the next message is handed out, so expected
    // lines come in pairs.
    auto twice = [&](const std::string& what) {
        both.push_back("A: " + what);
        both.push_back("B: " + what);
    };
    both = {"A: start j1", "B: start j1"};
    twice("status running");
    twice("event " + orvex::json::dump(e1));
    twice("event " + orvex::json::dump(note_a));
    twice("event " + orvex::json::dump(e2));
    // The key joins the metric's name and its step: loss at step 1 gives metric:loss:1.
    twice("metric metric:loss:1");
    // A timeline key carries the phase and then the entry's JSON with sorted members, so "at"
    // comes before "phase" although the script has them the other way round.
    twice("timeline timeline:setup:{\"at\":1,\"phase\":\"setup\"}");
    // The status is reported again although the word is unchanged; items are held back as
    // duplicates, statuses are not.
    twice("status running");
    twice("event " + orvex::json::dump(e3));
    twice("event " + orvex::json::dump(note_b));
    twice("timeline timeline:run:{\"at\":2,\"phase\":\"run\"}");
    twice("status succeeded");
    twice("event " + orvex::json::dump(e5));  // published after the last pass, still delivered
    // At the end the order is by handler, not by call: A gets its end and its flush before B gets
    // either.
    both.insert(both.end(), {"A: end j1 succeeded", "A: flush", "B: end j1 succeeded", "B: flush"});
    EXPECT_EQ(*journal, both);

    // Two pauses of 2000 ms lie between three passes. None follows the terminal status.
    EXPECT_EQ(*pauses, (std::vector<long long>{2000, 2000}));
    // The cursor goes from 2 to 4 to 5 over the three passes. The terminal pass asks for events
    // once more, but not for metrics or timeline.
    EXPECT_EQ(s.last_seq(), 5);
    // The cursor passed over the filtered seq 4 as well.
    EXPECT_EQ(requests(), (Lines{J, J + "/events", J + "/metrics", J + "/timeline", J, J + "/events?since_seq=2",
                                 J + "/metrics", J + "/timeline", J, J + "/events?since_seq=4"}));
}

TEST_F(StreamingStreamerRun, FallbacksAfter404AndNoneAfterOtherFailures) {
    t::script(t::stub_base(), "GET", "/s1", replies({Value{{"status", 404}, {"text", "gone"}}}));
    t::script(t::stub_base(), "GET", "/s2", replies({status("completed")}));
    t::script(t::stub_base(), "GET", "/e1", replies({Value{{"status", 404}}}));
    // A 500 ends the walk at once, so /e3 is not asked even though it stands next in line.
    t::script(t::stub_base(), "GET", "/e2", replies({Value{{"status", 500}, {"text", "boom"}}}));
    StreamEndpoints e;
    e.status = "/s1";
    e.events = "/e1";
    JobStreamer s(t::stub_base(), "", "j");
    // The fallbacks are tried in the order they were added, after the endpoint set in e.
    s.with_endpoints(e.with_status_strict("/s2").with_event_strict("/e2").with_event_strict("/e3"));
    auto st = orvex::rt::block_on(s.poll_status());
    ASSERT_TRUE(st);
    // The first star opens the result, the second the status it may hold.
    EXPECT_EQ(**st, Value({{"status", "completed"}}));
    auto ev = orvex::rt::block_on(s.poll_events());
    ASSERT_FALSE(ev);
    EXPECT_EQ(ev.error().to_string(), "HTTP 500 for " + t::stub_base() + "/e2: request_failed | body[0:200]=boom");
    EXPECT_EQ(requests(), (Lines{"/s1", "/s2", "/e1", "/e2"}));
    // The failed event poll leaves no key behind.
    EXPECT_TRUE(s.seen_keys().size() == 1);  // the status message only
}

TEST_F(StreamingStreamerRun, AJobIdThatCannotStandAsASegmentSendsNothing) {
    // "." and ".." are dot segments in a URL path and would resolve to another path than the
    // job's; an empty id would leave the segment out.
    for (const char* id : {"", ".", ".."}) {
        JobStreamer s(t::stub_base(), "secret-key", id);
        auto journal = std::make_shared<Lines>();
        s.add_handler(std::make_shared<Journal>("h", journal));
        const std::string text = std::string("validation error: invalid job id \"") + id +
                                 "\": a job id is one path segment and cannot be empty, \".\" or \"..\"";
        auto st = orvex::rt::block_on(s.poll_status());
        ASSERT_FALSE(st) << id;
        EXPECT_EQ(st.error().to_string(), text);
        auto ev = orvex::rt::block_on(s.poll_events());
        ASSERT_FALSE(ev) << id;
        EXPECT_EQ(ev.error().to_string(), text);
        EXPECT_FALSE(orvex::rt::block_on(s.poll_metrics()));
        EXPECT_FALSE(orvex::rt::block_on(s.poll_timeline()));
        // The full run reports the same text as the single polls, before a handler is started.
        auto run = orvex::rt::block_on(s.stream_until_terminal());
        ASSERT_FALSE(run) << id;
        EXPECT_EQ(run.error().to_string(), text);
        EXPECT_EQ(*journal, Lines{});  // not even on_start
        EXPECT_EQ(requests(), Lines{}) << id;
        // Endpoints of the caller's own choosing carry no job id: they are used.
        t::script(t::stub_base(), "GET", "/s", replies({status("succeeded")}));
        StreamEndpoints own;
        own.status = "/s";
        // Replacing the endpoints on the same streamer is enough to make it usable, though its job
        // id is still the refused one.
        s.with_endpoints(own);
        auto body = orvex::rt::block_on(s.poll_status());
        ASSERT_TRUE(body) << body.error().to_string();
        EXPECT_EQ(requests(), Lines{"/s"});
    }
}

TEST_F(StreamingStreamerRun, ARunEndsWhenNoStatusEndpointAnswers) {
    const std::string J = "/learning/jobs/j404";
    // Nothing is scripted for these paths, and the service answers them with 404.
    JobStreamer s(t::stub_base(), "", "j404");
    s.with_endpoints(StreamEndpoints::learning("j404")->with_status_strict("/other"));
    auto r = orvex::rt::block_on(s.stream_until_terminal());
    ASSERT_FALSE(r);
    // When the walk runs out, the error names the endpoint tried last, not the first.
    EXPECT_EQ(r.error().to_string(), "HTTP 404 for " + t::stub_base() + "/other: status_not_found");
    EXPECT_EQ(requests(), (Lines{J, "/other"}));

    JobStreamer none(t::stub_base(), "", "j");
    // Without a status endpoint the end of a job could not be noticed, so the run is refused
    // before a request is sent.
    none.with_endpoints(StreamEndpoints{});
    auto n = orvex::rt::block_on(none.stream_until_terminal());
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().to_string(), "invalid input: job j cannot be followed: the streamer has no status endpoint");

    JobStreamer bad(t::stub_base(), "", "j");
    auto c = StreamConfig();
    // NaN needs a check of its own, as it compares false with everything and would pass a plain
    // "less than zero" test. Infinity is no usable pause either.
    for (double v : {-1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
        c.interval_seconds = v;
        bad.with_config(c);
        auto b = orvex::rt::block_on(bad.stream_until_terminal());
        ASSERT_FALSE(b);
        EXPECT_EQ(b.error().kind(), orvex::CoreError::Kind::InvalidInput) << b.error().to_string();
    }
    EXPECT_EQ(requests(), Lines{});
}

TEST_F(StreamingStreamerRun, EventCapsAndDisabledStreams) {
    const std::string J = "/learning/jobs/j";
    Value page = Value::array();
    for (int i = 1; i <= 5; ++i) page.push_back({{"seq", i}});
    t::script(t::stub_base(), "GET", J + "/events", replies({events_since(page)}));
    auto c = StreamConfig();
    c.max_events_per_poll = 2;
    JobStreamer s(t::stub_base(), "", "j");
    s.with_config(c);
    auto first = orvex::rt::block_on(s.poll_events());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 2u);
    // The cursor stops at the last item delivered, not at the last one received. Were it 5 here,
    // items 3 to 5 would be lost to the next poll.
    EXPECT_EQ(s.last_seq(), 2);
    auto second = orvex::rt::block_on(s.poll_events());
    ASSERT_EQ(second->size(), 2u);
    EXPECT_EQ((*second)[0].seq, 3);
    // A cap of 0 still sends its request but delivers nothing, and the cursor stays at 4. The new
    // configuration does not reset the cursor.
    c.max_events_per_poll = 0;
    s.with_config(c);
    EXPECT_TRUE(orvex::rt::block_on(s.poll_events())->empty());
    EXPECT_EQ(s.last_seq(), 4);
    // A disabled stream gives an empty success without a request, which is why the log below ends
    // with since_seq=4.
    s.with_config(StreamConfig::minimal());
    EXPECT_TRUE(orvex::rt::block_on(s.poll_events())->empty());
    EXPECT_TRUE(orvex::rt::block_on(s.poll_metrics())->empty());
    EXPECT_TRUE(orvex::rt::block_on(s.poll_timeline()));
    EXPECT_EQ(requests(), (Lines{J + "/events", J + "/events?since_seq=2", J + "/events?since_seq=4"}));
}

}  // namespace
