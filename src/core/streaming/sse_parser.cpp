#include "core/streaming/sse_parser.hpp"

#include "core/text.hpp"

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
        if (ms > (std::numeric_limits<std::int64_t>::max() - d) / 10) return std::nullopt;
        ms = ms * 10 + d;
    }
    return std::chrono::milliseconds(ms);
}

}  // namespace

EventId::EventId(std::string id) {
    if (!id.empty()) text_ = std::make_shared<const std::string>(std::move(id));
}

ParserItem Parser::fail(std::string message) {
    failed_ = true;
    partial_.clear();
    partial_.shrink_to_fit();
    data_.clear();
    data_.shrink_to_fit();
    return ParseIssue{ParseIssue::Kind::Line, std::move(message), true};
}

std::optional<ParserItem> Parser::next(std::string_view& bytes) {
    const char* p = bytes.data();
    const char* const end = p + bytes.size();
    std::optional<ParserItem> item;
    while (p != end && !failed_ && !item) {
        if (after_cr_) {
            after_cr_ = false;
            if (*p == '\n') {
                ++p;
                continue;
            }
        }
        const char* eol = find_line_end(p, end);
        const auto piece = static_cast<std::size_t>(eol - p);
        if (partial_.size() + piece > max_line_bytes) {
            item = fail(fmt::format("line {} is longer than {} bytes", line_no_ + 1, max_line_bytes));
            break;
        }
        if (eol == end) {
            partial_.append(p, piece);
            p = end;
            break;
        }
        after_cr_ = *eol == '\r';
        if (partial_.empty()) {
            item = take_line(std::string_view(p, piece));
        } else {
            partial_.append(p, piece);
            std::string line = std::move(partial_);
            partial_.clear();
            item = take_line(line);
        }
        p = eol + 1;
    }
    bytes = failed_ ? std::string_view() : std::string_view(p, static_cast<std::size_t>(end - p));
    return item;
}

void Parser::feed(std::string_view bytes, std::vector<ParserItem>& out) {
    while (!bytes.empty())
        if (auto item = next(bytes)) out.push_back(std::move(*item));
}

std::optional<ParserItem> Parser::take_line(std::string_view line) {
    ++line_no_;
    if (first_line_) {
        first_line_ = false;
        if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
    }
    if (!text::is_valid_utf8(line))
        return ParseIssue{ParseIssue::Kind::Utf8, fmt::format("line {} is not valid UTF-8", line_no_), false};
    if (line.empty()) {
        // Dispatch.
        std::optional<ParserItem> out;
        if (!data_.empty()) {
            data_.pop_back();  // the line feed after the last data line
            SseEvent ev;
            if (!event_.empty()) ev.event = std::move(event_);
            ev.data = std::move(data_);
            ev.id = last_id_;
            ev.retry = retry_;
            out = std::move(ev);
        }
        event_.clear();
        data_.clear();
        retry_.reset();
        return out;
    }
    if (line.front() == ':') return std::nullopt;  // a comment
    std::string_view field = line, value;
    if (auto colon = line.find(':'); colon != std::string_view::npos) {
        field = line.substr(0, colon);
        value = line.substr(colon + 1);
        if (value.starts_with(' ')) value.remove_prefix(1);
    }
    if (field == "data") {
        if (data_.size() + value.size() + 1 > max_line_bytes)
            return fail(fmt::format("the data of an event is longer than {} bytes", max_line_bytes));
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
    return std::nullopt;
}

}  // namespace orvex::sse
