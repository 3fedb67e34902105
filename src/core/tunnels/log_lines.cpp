/*
 * Turns the raw output bytes of a child process into whole text lines and searches such lines for
 * a few fixed patterns. Bytes enter through LineSplitter::feed, which hands each finished line to
 * the callback; finish gives out what is left, so it comes after the last feed. LogRing keeps the
 * newest lines behind its own mutex, and the deque searches take the type that LogRing::scan
 * passes to its callback.
 */
#include "core/tunnels/log_lines.hpp"

#include "core/base/text.hpp"

#include <re2/re2.h>

namespace orvex::tunnels::cloudflared {
namespace {

// Compiled once, on first use, and never destroyed: a tunnel loop of another thread may
// be matching a line while the process exits.
const RE2& url_re() {
    // QuoteMeta escapes the dot of the domain, which would otherwise match any character. The
    // outer group is what PartialMatch writes into its output argument.
    static const RE2& re = *new RE2("(https://[a-z0-9-]+\\." + RE2::QuoteMeta(std::string(quick_tunnel_domain)) + ")");
    return re;
}

const RE2& registered_re() {
    static const RE2& re = *new RE2("Registered tunnel connection");
    return re;
}

const RE2& connection_re() {
    static const RE2& re = *new RE2("Connection .* registered");
    return re;
}

}  // namespace

void LineSplitter::feed(std::string_view bytes, const std::function<void(std::string)>& on_line) {
    while (!bytes.empty()) {
        const auto nl = bytes.find('\n');
        if (nl == std::string_view::npos) {
            append(bytes, false, on_line);
            return;
        }
        append(bytes.substr(0, nl), true, on_line);
        end_line(on_line);
        bytes.remove_prefix(nl + 1);
    }
}

void LineSplitter::finish(const std::function<void(std::string)>& on_line) {
    append({}, true, on_line);
    if (!line_.empty()) end_line(on_line);
}

void LineSplitter::append(std::string_view raw, bool line_ends, const std::function<void(std::string)>& on_line) {
    std::string joined;
    if (!partial_.empty()) {
        joined = std::move(partial_) + std::string(raw);
        partial_.clear();
        // The view now points into joined, which therefore has to live until the end of the
        // function.
        raw = joined;
    }
    if (!line_ends) {
        // With "abc" and the first two bytes of a three-byte character, tail is 2: those two wait
        // in partial_ and only "abc" is decoded.
        const std::size_t tail = text::incomplete_utf8_tail(raw);
        partial_.assign(raw.substr(raw.size() - tail));
        raw.remove_suffix(tail);
    }
    if (raw.empty()) return;
    line_ += text::decode_utf8_lossy(raw);
    cut(on_line);
}

void LineSplitter::cut(const std::function<void(std::string)>& on_line) {
    // A carriage return just past the limit waits for the next byte: before a line
    // feed it is no part of the line.
    while (line_.size() > max_ && !(line_.size() == max_ + 1 && line_.back() == '\r')) {
        // The limit is at least 4, the longest UTF-8 character, so a piece is never empty and the
        // loop moves on.
        const std::size_t n = text::take_bytes(line_, max_).size();
        on_line(line_.substr(0, n));
        line_.erase(0, n);
    }
}

void LineSplitter::end_line(const std::function<void(std::string)>& on_line) {
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    on_line(std::move(line_));
    // A moved-from string has unspecified content, so it is emptied before the next line starts.
    line_.clear();
}

void LogRing::push(std::string line) {
    std::lock_guard g(mu_);
    lines_.push_back(std::move(line));
    if (lines_.size() > capacity) lines_.pop_front();
}

void push_log(LogRing& ring, std::string line) { ring.push(std::move(line)); }

std::vector<std::string> LogRing::lines() const {
    std::lock_guard g(mu_);
    return {lines_.begin(), lines_.end()};
}

std::optional<std::string> find_quick_tunnel_url_in(std::string_view line) {
    re2::StringPiece match;
    if (!RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), url_re(), &match)) return std::nullopt;
    // The match points into the caller's line; the copy lets the result outlive it.
    return std::string(match.data(), match.size());
}

std::optional<std::string> find_quick_tunnel_url(const std::deque<std::string>& lines) {
    for (const auto& line : lines)
        if (auto url = find_quick_tunnel_url_in(line)) return url;
    return std::nullopt;
}

bool is_connect_line(std::string_view line) {
    const re2::StringPiece text(line.data(), line.size());
    return RE2::PartialMatch(text, registered_re()) || RE2::PartialMatch(text, connection_re());
}

bool has_connect_line(const std::deque<std::string>& lines) {
    for (const auto& line : lines)
        if (is_connect_line(line)) return true;
    return false;
}

}  // namespace orvex::tunnels::cloudflared
