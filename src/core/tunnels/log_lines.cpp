#include "core/tunnels/log_lines.hpp"

#include "core/text.hpp"

#include <re2/re2.h>

namespace orvex::tunnels::cloudflared {
namespace {

std::string line_text(std::string_view raw) {
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    return text::decode_utf8_lossy(raw);
}

const RE2& url_re() {
    static const RE2 re("(https://[a-z0-9-]+\\." + RE2::QuoteMeta(std::string(quick_tunnel_domain)) + ")");
    return re;
}

const RE2& registered_re() {
    static const RE2 re("Registered tunnel connection");
    return re;
}

const RE2& connection_re() {
    static const RE2 re("Connection .* registered");
    return re;
}

}  // namespace

void LineSplitter::feed(std::string_view bytes, const std::function<void(std::string)>& on_line) {
    for (;;) {
        auto nl = bytes.find('\n');
        if (nl == std::string_view::npos) {
            pending_.append(bytes);
            return;
        }
        if (pending_.empty()) {
            on_line(line_text(bytes.substr(0, nl)));
        } else {
            pending_.append(bytes.substr(0, nl));
            on_line(line_text(pending_));
            pending_.clear();
        }
        bytes.remove_prefix(nl + 1);
    }
}

void LineSplitter::finish(const std::function<void(std::string)>& on_line) {
    if (pending_.empty()) return;
    on_line(line_text(pending_));
    pending_.clear();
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
