// The log lines of a tunnel child: any bytes, cut into reads at any places, give the
// same lines as one read of the whole (each valid UTF-8, without a line feed, no longer
// than the line limit), and those lines are the lines of the whole without a limit, each
// cut into pieces as long as the limit allows. The ring of the lines gives the same
// quick-tunnel URL (or none) and the same answer to the connection test, and what a cut
// line shows of either was in the uncut lines too.
//
// Input: one byte that seeds the cut points, one that sets the line limit (4 to 67
// bytes, so that short inputs reach it), then the bytes.
#include "core/base/text.hpp"
#include "core/tunnels/log_lines.hpp"
#include "fuzz_check.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <string>
#include <vector>

namespace {

namespace cf = orvex::tunnels::cloudflared;

std::vector<std::string> lines_of(std::string_view bytes, std::uint32_t seed, std::size_t limit) {
    std::vector<std::string> lines;
    auto push = [&](std::string l) { lines.push_back(std::move(l)); };
    cf::LineSplitter s(limit);
    std::uint32_t x = seed * 2654435761u + 1;
    while (!bytes.empty()) {
        std::size_t n = 1;
        if (seed != 0) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            n = 1 + x % 7;
        } else {
            n = bytes.size();
        }
        n = std::min(n, bytes.size());
        s.feed(bytes.substr(0, n), push);
        bytes.remove_prefix(n);
    }
    s.finish(push);
    return lines;
}

// Each uncut line in pieces of at most `limit` bytes, each as long as it can be without
// splitting a character; an empty line stays one empty line.
std::vector<std::string> cut_each(const std::vector<std::string>& uncut, std::size_t limit) {
    std::vector<std::string> out;
    for (std::string_view rest : uncut) {
        if (rest.empty()) out.emplace_back();
        while (!rest.empty()) {
            std::string_view piece = orvex::text::take_bytes(rest, limit);
            out.emplace_back(piece);
            rest.remove_prefix(piece.size());
        }
    }
    return out;
}

std::deque<std::string> ring_of(const std::vector<std::string>& lines) {
    cf::LogRing ring;
    for (const auto& l : lines) cf::push_log(ring, l);
    auto kept = ring.lines();
    return {kept.begin(), kept.end()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint32_t seed = data[0];
    const std::size_t limit = 4 + data[1] % 64;
    std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);
    const auto whole = lines_of(bytes, 0, limit);
    const auto pieces = lines_of(bytes, seed | 1, limit);
    FUZZ_CHECK(whole == pieces);
    for (const auto& l : whole) {
        FUZZ_CHECK(orvex::text::is_valid_utf8(l), l);
        FUZZ_CHECK(l.find('\n') == std::string::npos, l);
        FUZZ_CHECK(l.size() <= limit, l);
    }
    const auto uncut = lines_of(bytes, seed | 1, std::numeric_limits<std::size_t>::max());
    FUZZ_CHECK(cut_each(uncut, limit) == whole);

    const auto a = ring_of(whole);
    const auto b = ring_of(pieces);
    FUZZ_CHECK(cf::find_quick_tunnel_url(a) == cf::find_quick_tunnel_url(b));
    FUZZ_CHECK(cf::has_connect_line(a) == cf::has_connect_line(b));
    const auto all = std::deque<std::string>(uncut.begin(), uncut.end());
    if (auto url = cf::find_quick_tunnel_url(a)) {
        FUZZ_CHECK(url->starts_with("https://") && url->ends_with(".trycloudflare.com"), *url);
        FUZZ_CHECK(cf::find_quick_tunnel_url_in(*url) == url, *url);
        bool seen = false;
        for (const auto& l : uncut) seen = seen || l.find(*url) != std::string::npos;
        FUZZ_CHECK(seen, *url);
    }
    if (cf::has_connect_line(a)) FUZZ_CHECK(cf::has_connect_line(all));
    return 0;
}
