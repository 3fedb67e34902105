// The server-sent-event parser and the method check: the event rules, line endings,
// byte-order mark, UTF-8 and length faults, and the same events for every split of a
// body into chunks.
#include "core/base/runtime.hpp"
#include "core/streaming/sse.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <variant>
#include <vector>

using orvex::sse::ParseIssue;
using orvex::sse::Parser;
using orvex::sse::ParserItem;
using orvex::sse::SseEvent;
using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

// One parser takes all the chunks, so half lines, a pending event and the last id carry over from
// one to the next. Nothing marks the end of input, so whatever is unfinished after the last chunk
// simply produces no item.
std::vector<ParserItem> parse_chunks(const std::vector<std::string>& chunks) {
    Parser p;
    std::vector<ParserItem> out;
    for (const auto& c : chunks) p.feed(c, out);
    return out;
}

// The body as a single chunk: the reference result that the split tests compare against.
std::vector<ParserItem> parse(const std::string& body) { return parse_chunks({body}); }

// Data comes first here because most cases set nothing else. The defaults are what the parser
// reports when a body has no id, event or retry line.
SseEvent ev(std::string data, std::string id = "", std::string type = "message",
            std::optional<std::chrono::milliseconds> retry = std::nullopt) {
    return SseEvent{std::move(type), std::move(data), std::move(id), retry};
}

// Each event is converted to the variant type the parser returns, so expected and actual lists
// have the same type.
std::vector<ParserItem> events(std::vector<SseEvent> list) {
    return std::vector<ParserItem>(list.begin(), list.end());
}

// Comparing these texts instead of the items makes a failed check print something readable. A
// missing retry shows as "-", which keeps it apart from a retry of 0, and fatal issues are marked
// as such.
std::string show(const std::vector<ParserItem>& items) {
    std::string out;
    for (const auto& it : items) {
        if (auto* e = std::get_if<SseEvent>(&it)) {
            out += "event{" + e->event + "|" + e->data + "|" + std::string(e->id.view()) + "|" +
                   (e->retry ? std::to_string(e->retry->count()) : "-") + "} ";
        } else {
            const auto& i = std::get<ParseIssue>(it);
            out += std::string("issue{") + (i.kind == ParseIssue::Kind::Utf8 ? "utf8" : "line") + "|" + i.message +
                   (i.fatal ? "|fatal" : "") + "} ";
        }
    }
    return out;
}

// ---------------------------------------------------------------- the event rules

struct Case {
    const char* name;
    std::string body;
    std::vector<ParserItem> want;
};

// Two spellings in this table matter. The body with a NUL needs the s suffix, because a
// std::string built from a plain literal would end at the NUL. The byte-order mark is a literal of
// its own, because a hex escape takes in all hex digits that follow and would swallow the "da" of
// "data". In the LF CR case the LF ends the data line and the CR ends an empty one, which
// dispatches the event.
std::vector<Case> rule_cases() {
    return {
        {"two data lines join with one line feed", "data: a\ndata: b\n\n", events({ev("a\nb")})},
        {"an event line without data is not dispatched", "event: x\n\ndata: y\n\n", events({ev("y")})},
        {"the type of an event applies to that event only", "event: t\ndata: 1\n\ndata: 2\n\n",
         events({ev("1", "", "t"), ev("2")})},
        {"an empty event value is the type message", "event:\ndata: 1\n\n", events({ev("1")})},
        {"the id is carried over to later events", "id: 7\ndata: a\n\ndata: b\n\n", events({ev("a", "7"), ev("b", "7")})},
        {"an id line alone still sets the id", "id: 3\n\ndata: a\n\n", events({ev("a", "3")})},
        {"an empty id resets it", "id: 3\ndata: a\n\nid\ndata: b\n\n", events({ev("a", "3"), ev("b", "")})},
        {"an id holding NUL is ignored", "id: 1\ndata: a\n\nid: x\0y\ndata: b\n\n"s,
         events({ev("a", "1"), ev("b", "1")})},
        {"one data line with an empty value dispatches empty data", "data\n\ndata:\n\n", events({ev(""), ev("")})},
        {"data lines with empty values keep their line feeds", "data\ndata\n\n", events({ev("\n")})},
        {"only one space after the colon is dropped", "data:  two\ndata:none\n\n", events({ev(" two\nnone")})},
        {"comments and unknown fields are ignored", ": hi\nfoo: bar\ndata: x\n: there\n\n", events({ev("x")})},
        {"a field name is compared exactly", "Data: x\ndata : y\ndata: z\n\n", events({ev("z")})},
        {"a colon inside the value stays", "data: a:b: c\n\n", events({ev("a:b: c")})},
        {"retry is a whole number of milliseconds", "retry: 1500\ndata: a\n\n",
         events({ev("a", "", "message", 1500ms)})},
        {"retry belongs to its event", "retry: 10\ndata: a\n\ndata: b\n\n",
         events({ev("a", "", "message", 10ms), ev("b")})},
        {"an invalid retry is ignored", "retry: 1.5\ndata: a\n\nretry: -1\ndata: b\n\nretry:\ndata: c\n\n",
         events({ev("a"), ev("b"), ev("c")})},
        {"a retry too large for milliseconds is ignored", "retry: 99999999999999999999\ndata: a\n\n",
         events({ev("a")})},
        {"CR LF, CR and LF all end lines", "data: a\r\ndata: b\rdata: c\n\r\n", events({ev("a\nb\nc")})},
        {"a lone CR dispatches", "data: a\r\rdata: b\r\r", events({ev("a"), ev("b")})},
        {"LF CR is two line ends", "data: a\n\rdata: b\n\n", events({ev("a"), ev("b")})},
        {"a byte-order mark at the start is skipped", "\xEF\xBB\xBF" "data: a\n\n", events({ev("a")})},
        {"a byte-order mark later makes an unknown field", "data: a\n\n\xEF\xBB\xBF" "data: b\n\n", events({ev("a")})},
        {"a second byte-order mark is no field", "\xEF\xBB\xBF\xEF\xBB\xBF" "data: a\n\n", events({})},
        {"an event unfinished at the end is dropped", "data: a\n\ndata: b\n", events({ev("a")})},
        {"a last line without its end is dropped", "data: a\n\ndata: b", events({ev("a")})},
        {"multi-byte text passes unchanged", "data: \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\n\n",
         events({ev("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80")})},
        {"[DONE] is data like any other", "data: [DONE]\n\n", events({ev("[DONE]")})},
        {"an empty body gives nothing", "", events({})},
    };
}

TEST(StreamingSseParser, EventRules) {
    for (const auto& c : rule_cases()) EXPECT_EQ(show(parse(c.body)), show(c.want)) << c.name;
}

TEST(StreamingSseParser, LinesThatAreNotUtf8AreDroppedWithAnIssue) {
    auto items = parse("data: a\ndata: \xFF\xFE\ndata: b\n\n: \xC3\n\ndata: c\n\n");
    EXPECT_EQ(show(items), show({ParseIssue{ParseIssue::Kind::Utf8, "line 2 is not valid UTF-8", false}, ev("a\nb"),
                                 ParseIssue{ParseIssue::Kind::Utf8, "line 5 is not valid UTF-8", false}, ev("c")}));
    // Overlong forms and surrogates are not UTF-8 either.
    for (std::string bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80"}) {
        // The third sample would decode to U+110000, one past the last Unicode code point. In each
        // case the bad line is dropped and the good one after it still makes an event.
        auto r = parse("data: " + bad + "\ndata: ok\n\n");
        ASSERT_EQ(r.size(), 2u) << show(r);
        EXPECT_TRUE(std::holds_alternative<ParseIssue>(r[0]));
        EXPECT_EQ(show({r[1]}), show({ev("ok")}));
    }
}

TEST(StreamingSseParser, AnOverlongLineEndsTheStream) {
    const std::size_t max = Parser::max_line_bytes;
    const std::string fatal = "issue{line|line 3 is longer than 16777216 bytes|fatal} ";
    // Unfinished or finished, in one chunk or many, the line fails the same way, and
    // nothing after it is read.
    std::string body = "data: a\n\n" + std::string(max + 1, 'x') + "\n\ndata: b\n\n";
    EXPECT_EQ(show(parse(body)), show(events({ev("a")})) + fatal);
    std::vector<std::string> chunks;
    // Pieces of 1 MiB leave the line unfinished through many calls, so its length has to be
    // counted across chunks and not within one.
    for (std::size_t i = 0; i < body.size(); i += 1 << 20) chunks.push_back(body.substr(i, 1 << 20));
    EXPECT_EQ(show(parse_chunks(chunks)), show(events({ev("a")})) + fatal);
    Parser p;
    std::vector<ParserItem> out;
    p.feed("data: a\n\n", out);
    // Sixteen pieces reach exactly the limit, which is still allowed; the seventeenth goes over
    // it. No line end has been fed by then, so the parser gives up without waiting for one.
    for (int i = 0; i < 17; ++i) p.feed(std::string(1 << 20, 'y'), out);
    EXPECT_TRUE(p.failed());
    // Once the parser has failed, further input is ignored. The line feeds would otherwise end the
    // long line and let "later" through as an event.
    p.feed("\n\ndata: later\n\n", out);
    EXPECT_EQ(show(out), show(events({ev("a")})) + fatal);
    // A line of exactly the limit is read.
    std::string at_limit = "data:" + std::string(max - 5, 'z');
    // The 5 bytes of "data:" and max - 5 times "z" fill the limit exactly, and the line feed that
    // ends the line is not counted. All 16777211 bytes of the value must arrive.
    auto ok = parse(at_limit + "\n\n");
    ASSERT_EQ(ok.size(), 1u);
    EXPECT_EQ(std::get<SseEvent>(ok[0]).data.size(), max - 5);
}

TEST(StreamingSseParser, EventDataBeyondTheLimitEndsTheStream) {
    // Each line is far below the line limit, so only the sum can fail. Sixteen values alone make
    // 16777216 bytes before any joining line feeds, and the seventeenth is past the limit either
    // way.
    std::string line = "data: " + std::string(1 << 20, 'd') + "\n";
    std::string body;
    for (int i = 0; i < 17; ++i) body += line;
    auto items = parse(body + "\n");
    // The fatal issue is the only item: the data gathered so far is not handed out as a shortened
    // event.
    ASSERT_EQ(items.size(), 1u);
    const auto& issue = std::get<ParseIssue>(items[0]);
    EXPECT_TRUE(issue.fatal);
    EXPECT_EQ(issue.message, "the data of an event is longer than 16777216 bytes");
}

// ---------------------------------------------------------------- chunk boundaries

// Bodies with every awkward place: CR LF pairs, lone CRs, a byte-order mark, multi-byte
// characters, comments, carried ids, retry, a bad line, "[DONE]".
std::vector<std::string> boundary_corpus() {
    // A CR LF cut in two is the main trap: taking the late LF as another line end would add a
    // blank line and dispatch an event too early. The last body ends in the middle of a line, so
    // each split must also agree on dropping that tail.
    return {
        "\xEF\xBB\xBF" "data: first\r\n\r\nid: 1\r\nevent: e\r\ndata: \xC3\xA9t\xC3\xA9\r\ndata: \xF0\x9F\x98\x80\r\n\r\n"
        ": comment\rdata: lone cr\r\rretry: 250\ndata: x\n\ndata: [DONE]\n\n",
        "data\n\ndata:\r\n\r\nid: a\r\r\ndata: b\n\r\n\ndata: \xFF bad\ndata: good\n\ndata: \xE2\x82\xAC\n\n",
        "\xEF\xBB\xBF\r\ndata:no space\n\nevent:x\ndata:  two\r\n\r\n:\r\n\r\ndata: tail without end",
    };
}

TEST(StreamingSseParser, EverySplitInTwoOrThreeGivesTheSameItems) {
    for (const auto& body : boundary_corpus()) {
        const std::string whole = show(parse(body));
        // Without this check, a parser that returned nothing for any input would pass all the
        // comparisons below.
        ASSERT_FALSE(whole.empty());
        // Both ends are included, so the first or the last chunk is empty once for each body.
        // Stopping at the first mismatch keeps one fault from printing hundreds of failures.
        for (std::size_t i = 0; i <= body.size(); ++i) {
            ASSERT_EQ(show(parse_chunks({body.substr(0, i), body.substr(i)})), whole) << "split at " << i;
            // Starting at i makes the middle chunk empty once as well. The second cut moves 3
            // bytes at a time, since the number of pairs grows with the square of the body's
            // length.
            for (std::size_t j = i; j <= body.size(); j += 3)
                ASSERT_EQ(show(parse_chunks({body.substr(0, i), body.substr(i, j - i), body.substr(j)})), whole)
                    << "splits at " << i << ", " << j;
        }
    }
}

TEST(StreamingSseParser, ByteByByteAndRandomChunksGiveTheSameItems) {
    // A fixed seed gives the same chunks on each run with the same standard library, so the round
    // named in a failure can be run again.
    std::mt19937 rng(12345);
    for (const auto& body : boundary_corpus()) {
        const std::string whole = show(parse(body));
        std::vector<std::string> bytes;
        for (char c : body) bytes.emplace_back(1, c);
        EXPECT_EQ(show(parse_chunks(bytes)), whole);
        for (int round = 0; round < 200; ++round) {
            std::vector<std::string> chunks;
            // n may be 0, in which case i stays put and an empty chunk is fed, or it may reach
            // past the end, where substr cuts it short and the loop stops.
            for (std::size_t i = 0; i < body.size();) {
                std::size_t n = std::uniform_int_distribution<std::size_t>(0, 9)(rng);
                chunks.push_back(body.substr(i, n));  // empty chunks too
                i += n;
            }
            ASSERT_EQ(show(parse_chunks(chunks)), whole) << "round " << round;
        }
    }
}

// ---------------------------------------------------------------- one item at a time

TEST(StreamingSseParser, NextTakesTheBytesUpToOneItemAndLeavesTheRest) {
    Parser p;
    ParserItem item;
    // next() moves the start of this view past what it has used, so the view itself shows how far
    // the parser has read. The three calls that follow return event a, event b and the issue for
    // the 0xFF line.
    std::string_view bytes = "data: a\n\n: c\ndata: b\n\ndata: \xFF\ndata: tail";
    ASSERT_TRUE(p.next(bytes, item));
    EXPECT_EQ(show({item}), show(events({ev("a")})));
    EXPECT_EQ(bytes, ": c\ndata: b\n\ndata: \xFF\ndata: tail");
    // The comment line yields no item, so this call reads over it and goes on until the second
    // event is complete.
    ASSERT_TRUE(p.next(bytes, item));
    EXPECT_EQ(show({item}), show(events({ev("b")})));
    ASSERT_TRUE(p.next(bytes, item));
    EXPECT_TRUE(std::holds_alternative<ParseIssue>(item));
    // The bad line is used up together with its line feed, so the next call starts on a fresh
    // line.
    EXPECT_EQ(bytes, "data: tail");
    // Bytes that complete nothing are all taken (the line waits for its end).
    EXPECT_FALSE(p.next(bytes, item));
    EXPECT_TRUE(bytes.empty());
    // The parser has kept "data: tail" from the call before. The first line feed ends that line
    // and the second is the blank line that dispatches it.
    std::string_view rest = "\n\n";
    ASSERT_TRUE(p.next(rest, item));
    EXPECT_EQ(std::get<SseEvent>(item).data, "tail");
}

TEST(StreamingSseParser, TheLastIdIsHeldOnceAndSharedByItsEvents) {
    // With an id of 1 MiB and 1000 events under it, one copy per event would take about 1 GB.
    const std::string id(1 << 20, 'i');
    std::string body = "id: " + id + "\n";
    for (int i = 0; i < 1000; ++i) body += "data: " + std::to_string(i) + "\n\n";
    // The same id is sent twice in a row, to see whether a repeat replaces the text already held.
    body += "id: next\ndata: x\n\nid: next\ndata: y\n\n";
    auto items = parse(body);
    // The 1000 numbered events plus x and y.
    ASSERT_EQ(items.size(), 1002u);
    const auto& a = std::get<SseEvent>(items[0]).id;
    const auto& b = std::get<SseEvent>(items[999]).id;
    // The events are read after the parser is gone, since parse() has returned, so the shared text
    // must be kept alive by the events themselves.
    EXPECT_EQ(a.view(), id);
    // The same text, not a copy of it.
    EXPECT_EQ(a.view().data(), b.view().data());
    const auto& c = std::get<SseEvent>(items[1000]).id;
    const auto& d = std::get<SseEvent>(items[1001]).id;
    EXPECT_EQ(c.view(), "next");
    EXPECT_EQ(c.view().data(), d.view().data());  // the same id again keeps its text
    EXPECT_TRUE(SseEvent{}.id.empty());
}

// ---------------------------------------------------------------- the method

TEST(StreamingSseMethod, TokensAreMethodsExactlyAsWritten) {
    // The last sample runs through the punctuation that HTTP allows in a token. "get" must come
    // back in lower case, because methods are case-sensitive and are not normalised.
    for (std::string m : {"GET", "get", "POST", "M-SEARCH", "x!#$%&'*+.^_`|~9"}) {
        auto r = orvex::sse::parse_method(m);
        ASSERT_TRUE(r) << m;
        EXPECT_EQ(r->token, m);
    }
    struct Bad {
        std::string text;
        std::string reason;
    };
    // Positions count bytes from 0: the space in "GE T" is at 2 and the line feed after "GET" at
    // 3. In the last row the accented letter takes two bytes, and the first of them, at 1, is the
    // one reported.
    for (const auto& b : std::vector<Bad>{{"", "empty method"},
                                          {"GE T", "invalid character at byte 2"},
                                          {"GET\n", "invalid character at byte 3"},
                                          {"(GET)", "invalid character at byte 0"},
                                          {"G\xC3\xA9T", "invalid character at byte 1"}}) {
        auto r = orvex::sse::parse_method(b.text);
        ASSERT_FALSE(r) << b.text;
        EXPECT_EQ(r.error(), b.reason);
    }
}

TEST(StreamingSseMethod, AnInvalidMethodFailsBeforeAnyConnection) {
    // No server listens on this address; a refused method never gets there.
    auto r = orvex::rt::block_on(orvex::sse::stream_sse_events("http://127.0.0.1:9/", "", {}, std::nullopt, std::nullopt));
    ASSERT_FALSE(r);
    // The empty method leaves nothing between the space and the colon.
    EXPECT_EQ(r.error().to_string(), "invalid input: invalid HTTP method : empty method");
    r = orvex::rt::block_on(
        orvex::sse::stream_sse_events("http://127.0.0.1:9/", "G\nT", {}, std::nullopt, std::nullopt));
    ASSERT_FALSE(r);
    // The line feed appears as a backslash and an "n", so the message stays on one line.
    EXPECT_EQ(r.error().to_string(), "invalid input: invalid HTTP method G\\nT: invalid character at byte 1");
}

}  // namespace
