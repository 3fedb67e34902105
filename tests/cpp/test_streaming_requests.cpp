// The server-sent-event request and the event poll against the stand-in service on
// 127.0.0.1: events out of chunks, a cancelled read that loses nothing, the end of the
// stream after a transport error, bounded error bodies, and a poll's page.
#include "core/base/runtime.hpp"
#include "core/streaming/events.hpp"
#include "core/streaming/sse.hpp"
#include "support/service_stub.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using orvex::json::Value;
namespace t = orvex::testing;
namespace asio = boost::asio;
using orvex::sse::SseEventStream;

namespace {

// Shared by serve(), which scripts the answer, and open(), which requests it; the two must name
// the same path.
const std::string route = "/sse/cpp";

// Bytes as the stand-in's "raw" chunks carry them: one Latin-1 character per byte.
std::string latin1(std::string_view bytes) {
    // A byte from 0x80 up becomes the two-byte UTF-8 form of the character with that number: 0xC3
    // turns into 0xC3 0x83. The unsigned loop variable matters, since a signed char would make
    // such bytes negative and send them down the first branch.
    std::string out;
    for (unsigned char b : bytes) {
        if (b < 0x80) {
            out += static_cast<char>(b);
        } else {
            out += static_cast<char>(0xC0 | (b >> 6));
            out += static_cast<char>(0x80 | (b & 0x3F));
        }
    }
    return out;
}

// Scripts a single answer for the route. Whatever extra holds, such as "raw" and "gap", sits
// beside the "sse" items in the same object.
void serve(Value items, Value extra = Value::object()) {
    extra["sse"] = std::move(items);
    t::script(t::stub_base(), "GET", route, Value::array({extra}));
}

// GoogleTest's ASSERT macros need a function returning void, so a failed request is thrown
// instead, which fails the calling test with the error's text.
SseEventStream open() {
    auto r = orvex::rt::block_on(orvex::sse::stream_sse_events(t::stub_base() + route, "GET", {}, std::nullopt, std::nullopt));
    if (!r) throw std::runtime_error(r.error().to_string());
    return std::move(*r);
}

// Every item of the stream: "data" of events, the text of errors.
std::vector<std::string> drain(SseEventStream& s) {
    // An error item does not stop the loop; only the empty result at the end of the stream does.
    // That lets a test see events that follow a bad line.
    std::vector<std::string> out;
    for (;;) {
        auto item = orvex::rt::block_on(s.next());
        if (!item) return out;
        out.push_back(*item ? (*item)->data : "error: " + item->error().to_string());
    }
}

class StreamingSseRequest : public ::testing::Test {
protected:
    void SetUp() override { t::reset_scripts(t::stub_base()); }
    void TearDown() override { t::reset_scripts(t::stub_base()); }
};

TEST_F(StreamingSseRequest, EventsOutOfChunks) {
    serve({"data: a\r", "\ndata: b\r\n", latin1("\r\nid: 4\ndata: \xC3"), latin1("\xA9\n\n"),
           latin1("data: \xFF\n\ndata: c\n\n"), "data: cut"},
          {{"raw", true}, {"gap", 0.005}});
    auto s = open();
    EXPECT_EQ(drain(s), (std::vector<std::string>{"a\nb", "\xC3\xA9", "error: protocol error: UTF8 error: line 7 is not valid UTF-8",
                                                  "c"}));
    EXPECT_TRUE(s.ended());
    EXPECT_FALSE(orvex::rt::block_on(s.next()));
}

TEST_F(StreamingSseRequest, ACancelledReadLosesNothing) {
    // The gate holds back the second event until it is opened by name, so the read in between has
    // nothing to return.
    serve({"data: 1\n\n", Value{{"gate", "cpp"}}, "data: 2\n\n"});
    auto s = open();
    EXPECT_EQ((*orvex::rt::block_on(s.next()))->data, "1");
    // A read that a timer beats: cancelled, and the stream goes on afterwards.
    using namespace asio::experimental::awaitable_operators;
    // The || operator cancels whichever side loses, and index 1 means the timer won. The lambda
    // captures by reference and its coroutine uses those captures, which is fine because block_on
    // finishes before the temporary lambda is destroyed.
    auto raced = orvex::rt::block_on([&]() -> asio::awaitable<bool> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
        auto r = co_await (s.next() || timer.async_wait(asio::use_awaitable));
        co_return r.index() == 1;
    }());
    EXPECT_TRUE(raced);
    EXPECT_FALSE(s.ended());
    t::control_request("POST", t::stub_base() + "/__gate", R"({"name": "cpp"})");
    EXPECT_EQ(drain(s), std::vector<std::string>{"2"});
}

TEST_F(StreamingSseRequest, ATransportErrorIsTheLastItem) {
    // Ticks keep arriving every 0.01 seconds, yet the 300 ms limit still ends the stream: it
    // bounds the whole stream and not the pause between two events.
    serve({Value{{"every", 0.01}, {"data", "tick"}}});
    auto r = orvex::rt::block_on(
        orvex::sse::stream_sse_events(t::stub_base() + route, "GET", {}, std::nullopt, std::chrono::milliseconds(300)));
    ASSERT_TRUE(r);
    auto items = drain(*r);
    // How many ticks arrive depends on timing, so only the least is required: one tick and the
    // closing error.
    ASSERT_GE(items.size(), 2u);
    EXPECT_EQ(items.front(), "tick");
    EXPECT_TRUE(items.back().starts_with("error: protocol error: Transport error: ")) << items.back();
    EXPECT_NE(items.back().find("timed out"), std::string::npos) << items.back();
}

TEST_F(StreamingSseRequest, ErrorAnswersAndRequests) {
    t::script(t::stub_base(), "GET", route, Value::array({{{"status", 503}, {"sse", {Value{{"every", 0}, {"data", std::string(500, 'x')}}}}}}));
    auto r = orvex::rt::block_on(orvex::sse::stream_sse_events(t::stub_base() + route, "GET", {}, std::nullopt, std::nullopt));
    ASSERT_FALSE(r);
    const auto* info = r.error().http_info();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->status, 503);
    EXPECT_EQ(info->message, "sse_stream_failed");
    // The snippet is cut at 200 characters: the 6 of "data: " and 194 of the 500 x's.
    EXPECT_EQ(info->body_snippet, "data: " + std::string(194, 'x'));
    // The method as written, the body as compact sorted JSON with its content type.
    t::script(t::stub_base(), "patch", "/echo-sse", Value::array({{{"sse", Value::array()}}}));
    // The result is dropped on purpose: reading the log here clears out the earlier requests, so
    // the next read holds just the one under test.
    t::stub_log(t::stub_base());
    auto p = orvex::rt::block_on(orvex::sse::stream_sse_events(t::stub_base() + "/echo-sse", "patch", {{"X-A", "1"}},
                                                               Value{{"b", 1}, {"a", {2, 1}}}, std::nullopt));
    ASSERT_TRUE(p) << p.error().to_string();
    auto log = t::stub_log(t::stub_base());
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["method"], "patch");
    EXPECT_EQ(log[0]["body"], R"({"a":[2,1],"b":1})");
    EXPECT_EQ(t::header_values(log[0], "content-type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(t::header_values(log[0], "x-a"), std::vector<std::string>{"1"});
    // A URL with a scheme other than HTTP comes back as an error value of kind Http, not as an
    // exception.
    auto bad = orvex::rt::block_on(orvex::sse::stream_sse_events("file:///etc/passwd", "GET", {}, std::nullopt, std::nullopt));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), orvex::CoreError::Kind::Http);
}

TEST_F(StreamingSseRequest, AnEventPoll) {
    const std::string path = "/api/v1/offline/jobs/j%2F1/events";
    t::script(t::stub_base(), "GET", path,
              Value::array({{{"events_since", {{{"seq", 1}}, {{"seq", 2}, {"type", "t"}}, {{"type", "x"}}}},
                             {"extra", {{"has_more", true}}}}}));
    auto config = orvex::config::CoreConfig::defaults();
    // This base already ends in "/api/", so the poll must still arrive at the path scripted above,
    // with one "/api" in it.
    config.backend_url = t::stub_base() + "/api/";
    config.api_key = "k";
    config.timeout_ms = 5000;
    auto r = orvex::rt::block_on(orvex::events::poll_events(config, orvex::events::EventKind::Eval, "j/1", 1, 5));
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->events.size(), 2u);
    EXPECT_EQ(r->events[0].type, "t");
    // The event without a seq is kept on the page and carries -1.
    EXPECT_EQ(r->events[1].seq, -1);
    // One past the highest seq of the page, 2; the unnumbered event does not pull it down.
    EXPECT_EQ(r->next_seq, 3);
    EXPECT_EQ(r->has_more, true);
    t::script(t::stub_base(), "GET", path, Value::array({{{"status", 404}, {"json", {{"detail", "Not Found"}}}}}));
    // With both optional arguments absent the URL has no query, which is why the expected message
    // goes straight from the path to the colon.
    auto missing = orvex::rt::block_on(orvex::events::poll_events(config, orvex::events::EventKind::Eval, "j/1", std::nullopt, std::nullopt));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(),
              "HTTP 404 for " + t::stub_base() + path + ": request_failed | body[0:200]={\"detail\": \"Not Found\"}");
}

}  // namespace
