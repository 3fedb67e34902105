// Server-sent events: the incremental parser of a "text/event-stream" body.
//
// The parser follows the event stream format of the HTML standard: UTF-8 lines ended by
// CR LF, LF or CR, a byte-order mark at the very start skipped, comment lines (":")
// ignored, the fields event, data, id and retry, one space after the colon dropped, and
// an empty line dispatching the event gathered so far (an event without any data line
// is dropped). It works on bytes and keeps only the unfinished line, the event being
// gathered and the last event id (one copy, shared by the events that carry it), so
// any split of the body into chunks gives the same events. A reader takes the items one
// at a time (`next`), so that no more than one is held however many a chunk completes.
//
// Plain code: no transport, no runtime. The request that reads such a body is in sse.hpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvex::sse {

// The last event id of a stream: one text, shared by the parser and every event that
// carries it, so that a long id costs its length once however many events follow it.
class EventId {
public:
    EventId() = default;
    EventId(std::string id);  // NOLINT(google-explicit-constructor): an id is its text
    std::string_view view() const { return text_ ? std::string_view(*text_) : std::string_view(); }
    operator std::string_view() const { return view(); }  // NOLINT(google-explicit-constructor)
    bool empty() const { return view().empty(); }
    friend bool operator==(const EventId& a, const EventId& b) { return a.view() == b.view(); }

private:
    std::shared_ptr<const std::string> text_;
};

// One dispatched event.
struct SseEvent {
    std::string event = "message";  // the event type
    std::string data;               // the data lines joined by "\n"
    EventId id;                     // the last event id seen so far in the stream ("" before one)
    std::optional<std::chrono::milliseconds> retry;  // this event's valid retry field

    friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

// Something the parser could not read. A fatal issue ends the stream: the parser reads
// nothing after it.
struct ParseIssue {
    enum class Kind : std::uint8_t { Utf8, Line };
    Kind kind = Kind::Line;
    std::string message;
    bool fatal = false;

    friend bool operator==(const ParseIssue&, const ParseIssue&) = default;
};

using ParserItem = std::variant<SseEvent, ParseIssue>;

// The incremental event-stream parser.
class Parser {
public:
    // A line, or the data of one event, longer than this ends the stream with a fatal
    // issue: a body that never ends its line cannot make the reader hold it all.
    static constexpr std::size_t max_line_bytes = std::size_t{16} << 20;

    // Parses `bytes` from their start up to the first item they complete (an event or an
    // issue), which it puts in `item`, and returns true, `bytes` left holding what
    // follows for the next call; false when they complete nothing (then every byte is
    // taken). A line that is not valid UTF-8 is dropped with a Utf8 issue; the event
    // around it goes on. After a fatal issue every byte is taken and nothing comes out.
    bool next(std::string_view& bytes, ParserItem& item);

    // Parses all of `bytes`, appending the items they complete.
    void feed(std::string_view bytes, std::vector<ParserItem>& out);

    // True after a fatal issue.
    bool failed() const { return failed_; }

private:
    bool take_line(std::string_view line, ParserItem& item);
    void fail(std::string message, ParserItem& item);

    std::string partial_;    // the unfinished line
    bool after_cr_ = false;  // the last byte was a CR (an LF right after it ends nothing)
    bool first_line_ = true;
    bool failed_ = false;
    std::uint64_t line_no_ = 0;
    // The event being gathered.
    std::string event_;
    std::string data_;
    bool has_data_ = false;
    std::optional<std::chrono::milliseconds> retry_;
    EventId last_id_;
};

}  // namespace orvex::sse
