/*
 * Turns chunks of bytes into events and issues, keeping state between calls so that a chunk may
 * stop anywhere. `next` cuts the bytes at line ends, joins a line split over chunks in `partial_`,
 * and gives the finished line to `take_line`, which updates the event being gathered or, on an
 * empty line, moves it into `item`. `feed` repeats `next` until the chunk is used up, and `fail`
 * ends the parsing for good.
 */
#include "core/streaming/sse_parser.hpp"

#include "core/base/text.hpp"

#include <fmt/format.h>

#include <limits>

namespace orvex::sse {

namespace {

// The first CR or LF in [p, end), or end.
const char* find_line_end(const char* p, const char* end) {
    for (; p != end; ++p)
        if (*p == '\n' || *p == '\r') return p;
    return end;
}

// A retry value: ASCII digits only, as a number of milliseconds that fits.
std::optional<std::chrono::milliseconds> read_retry(std::string_view value) {
    if (value.empty()) return std::nullopt;
    std::int64_t ms = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        const int d = c - '0';
        // Tested before multiplying, since signed overflow is undefined: with 922337203685477580
        // read so far, a digit 7 gives exactly the largest int64, while 8 lowers the bound to
        // 922337203685477579 and the value is refused.
        if (ms > (std::numeric_limits<std::int64_t>::max() - d) / 10) return std::nullopt;
        ms = ms * 10 + d;
    }
    return std::chrono::milliseconds(ms);
}

}  // namespace

EventId::EventId(std::string id) {
    if (!id.empty()) text_ = std::make_shared<const std::string>(std::move(id));
}

void Parser::fail(std::string message, ParserItem& item) {
    failed_ = true;
    partial_.clear();
    partial_.shrink_to_fit();
    data_.clear();
    data_.shrink_to_fit();
    item = ParseIssue{ParseIssue::Kind::Line, std::move(message), true};
}

bool Parser::next(std::string_view& bytes, ParserItem& item) {
    const char* p = bytes.data();
    const char* const end = p + bytes.size();
    bool made = false;
    while (p != end && !failed_ && !made) {
        // The flag outlives the call, so a CR LF split over two chunks is still one line end and
        // not an extra empty line, which would dispatch the event early.
        if (after_cr_) {
            after_cr_ = false;
            if (*p == '\n') {
                ++p;
                continue;
            }
        }
        const char* eol = find_line_end(p, end);
        const auto piece = static_cast<std::size_t>(eol - p);
        // Checked before the append, so `partial_` cannot grow past the limit; a line of exactly
        // `max_line_bytes`, its ending not counted, passes.
        if (partial_.size() + piece > max_line_bytes) {
            fail(fmt::format("line {} is longer than {} bytes", line_no_ + 1, max_line_bytes), item);
            made = true;
            break;
        }
        if (eol == end) {
            partial_.append(p, piece);
            p = end;
            break;
        }
        after_cr_ = *eol == '\r';
        if (partial_.empty()) {
            made = take_line(std::string_view(p, piece), item);
        } else {
            partial_.append(p, piece);
            // Moved out so that `line` does not point into `partial_`, which `fail` clears when
            // `take_line` calls it.
            std::string line = std::move(partial_);
            partial_.clear();
            made = take_line(line, item);
        }
        p = eol + 1;
    }
    bytes = failed_ ? std::string_view() : std::string_view(p, static_cast<std::size_t>(end - p));
    return made;
}

void Parser::feed(std::string_view bytes, std::vector<ParserItem>& out) {
    ParserItem item;
    while (!bytes.empty())
        if (next(bytes, item)) out.push_back(std::move(item));
}

bool Parser::take_line(std::string_view line, ParserItem& item) {
    ++line_no_;
    if (first_line_) {
        first_line_ = false;
        if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
    }
    if (!text::is_valid_utf8(line)) {
        item = ParseIssue{ParseIssue::Kind::Utf8, fmt::format("line {} is not valid UTF-8", line_no_), false};
        return true;
    }
    if (line.empty()) {
        // Dispatch.
        bool made = false;
        // Each data line adds its own line feed, so `data_` is empty only when there was no data
        // line: a bare "data:" leaves one line feed and dispatches an event with empty data.
        if (!data_.empty()) {
            data_.pop_back();  // the line feed after the last data line
            SseEvent& ev = item.emplace<SseEvent>();
            if (!event_.empty()) ev.event = std::move(event_);
            ev.data = std::move(data_);
            ev.id = last_id_;
            ev.retry = retry_;
            made = true;
        }
        // Cleared even when nothing was dispatched, so that a type or retry without data does not
        // reach the next event; `last_id_` stays.
        event_.clear();
        data_.clear();
        retry_.reset();
        return made;
    }
    if (line.front() == ':') return false;  // a comment
    std::string_view field = line, value;
    if (auto colon = line.find(':'); colon != std::string_view::npos) {
        field = line.substr(0, colon);
        value = line.substr(colon + 1);
        if (value.starts_with(' ')) value.remove_prefix(1);
    }
    if (field == "data") {
        if (data_.size() + value.size() + 1 > max_line_bytes) {
            fail(fmt::format("the data of an event is longer than {} bytes", max_line_bytes), item);
            return true;
        }
        data_.append(value);
        data_.push_back('\n');
    } else if (field == "event") {
        event_.assign(value);
    } else if (field == "id") {
        // The id held so far is let go only for another one.
        if (value.find('\0') == std::string_view::npos && value != last_id_.view()) last_id_ = EventId(std::string(value));
    } else if (field == "retry") {
        if (auto r = read_retry(value)) retry_ = r;
    }
    return false;
}

}  // namespace orvex::sse
