// The output lines of a tunnel child: bytes cut into lines, the 200-line ring that keeps
// them, and the patterns looked for in them (the quick tunnel's public URL, the token
// tunnel's registered connection).
//
// Pure text work, without I/O: the readers of a child's pipes feed it, and the tunnel
// loops scan it.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::tunnels::cloudflared {

// The vendor's quick-tunnel domain.
inline constexpr std::string_view quick_tunnel_domain = "trycloudflare.com";

// Bytes in, lines out, whatever the pieces the bytes arrive in: a line is the bytes up
// to a line feed, without it and without one carriage return before it, decoded as
// UTF-8 with every invalid sequence replaced (so a bad line never stops the reading).
// An empty line gives an empty entry; the last bytes without a line feed give a line
// at the end.
//
// A line is at most `max_line_bytes` long (of decoded text): a longer one is cut at the
// last character boundary within the limit, and the rest starts the next line (cut in
// its turn), so a child that never writes a line feed holds no more than about one line
// here. A cut piece is as long as the limit allows, so the lines of a stream are the
// same however its bytes arrive.
class LineSplitter {
public:
    static constexpr std::size_t default_max_line_bytes = 64 * 1024;

    explicit LineSplitter(std::size_t max_line_bytes = default_max_line_bytes)
        : max_(max_line_bytes < 4 ? 4 : max_line_bytes) {}

    void feed(std::string_view bytes, const std::function<void(std::string)>& on_line);
    void finish(const std::function<void(std::string)>& on_line);

private:
    // Decodes `raw` (bytes of the current line, no line feed) onto the line, keeping an
    // unfinished character back unless the line ends here; cuts what is too long.
    void append(std::string_view raw, bool line_ends, const std::function<void(std::string)>& on_line);
    void cut(const std::function<void(std::string)>& on_line);
    void end_line(const std::function<void(std::string)>& on_line);

    std::size_t max_;
    std::string line_;     // the current line's text so far, valid UTF-8
    std::string partial_;  // the raw bytes of a character not finished yet (at most 3)
};

// The captured lines of one child, both streams together: at most `capacity`, the
// oldest dropped first. Shared by the child's record and its readers.
class LogRing {
public:
    static constexpr std::size_t capacity = 200;

    void push(std::string line);
    // A copy of the lines, oldest first.
    std::vector<std::string> lines() const;
    // Runs `scan` over the lines under the ring's lock (one scan at a time).
    template <class F>
    auto scan(F&& f) const {
        std::lock_guard g(mu_);
        return std::forward<F>(f)(static_cast<const std::deque<std::string>&>(lines_));
    }

private:
    mutable std::mutex mu_;
    std::deque<std::string> lines_;
};

// Appends one line to a ring.
void push_log(LogRing& ring, std::string line);

// The public URL of a quick tunnel in the lines, oldest first: in the first line that
// holds one, the leftmost "https://" followed by lower-case letters, digits and
// hyphens, a dot and the quick-tunnel domain; nothing after the domain.
std::optional<std::string> find_quick_tunnel_url(const std::deque<std::string>& lines);
std::optional<std::string> find_quick_tunnel_url_in(std::string_view line);

// True when a line reports a registered connection of a token tunnel: it holds
// "Registered tunnel connection", or "Connection " followed later by " registered".
bool has_connect_line(const std::deque<std::string>& lines);
bool is_connect_line(std::string_view line);

}  // namespace orvex::tunnels::cloudflared
