// Server-sent events: the incremental parser of a "text/event-stream" body.
//
// The parser follows the event stream format of the HTML standard: UTF-8 lines ended by
// CR LF, LF or CR, a byte-order mark at the very start skipped, comment lines (":")
// ignored, the fields event, data, id and retry, one space after the colon dropped, and
// an empty line dispatching the event gathered so far (an event without any data line
// is dropped). It works on bytes and keeps only the unfinished line and the event being
// gathered, so any split of the body into chunks gives the same events.
//
// Plain code: no transport, no runtime. The request that reads such a body is in sse.hpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvex::sse {

// One dispatched event.
struct SseEvent {
    std::string event = "message";  // the event type
    std::string data;               // the data lines joined by "\n"
    std::string id;                 // the last event id seen so far in the stream ("" before one)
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

    // Parses the bytes, appending the events and issues they complete. A line that is
    // not valid UTF-8 is dropped with a Utf8 issue; the event around it goes on.
    void feed(std::string_view bytes, std::vector<ParserItem>& out);

    // True after a fatal issue.
    bool failed() const { return failed_; }

private:
    void take_line(std::string_view line, std::vector<ParserItem>& out);
    void fail(std::string message, std::vector<ParserItem>& out);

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
    std::string last_id_;
};

}  // namespace orvex::sse
