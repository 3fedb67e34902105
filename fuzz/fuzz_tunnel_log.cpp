// The log lines of a tunnel child: any bytes, cut into reads at any places, give the
// same lines as one read of the whole (each valid UTF-8, without a line feed), and the
// ring of those lines gives the same quick-tunnel URL (or none) and the same answer to
// the connection test.
//
// Input: one byte that seeds the cut points, then the bytes.
#include "core/text.hpp"
#include "core/tunnels/log_lines.hpp"
#include "fuzz_check.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace {

namespace cf = orvex::tunnels::cloudflared;

std::vector<std::string> lines_of(std::string_view bytes, std::uint32_t seed) {
    std::vector<std::string> lines;
    auto push = [&](std::string l) { lines.push_back(std::move(l)); };
    cf::LineSplitter s;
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

std::deque<std::string> ring_of(const std::vector<std::string>& lines) {
    cf::LogRing ring;
    for (const auto& l : lines) cf::push_log(ring, l);
    auto kept = ring.lines();
    return {kept.begin(), kept.end()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint32_t seed = data[0];
    std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto whole = lines_of(bytes, 0);
    const auto pieces = lines_of(bytes, seed | 1);
    FUZZ_CHECK(whole == pieces);
    for (const auto& l : whole) {
        FUZZ_CHECK(orvex::text::is_valid_utf8(l), l);
        FUZZ_CHECK(l.find('\n') == std::string::npos, l);
    }
    const auto a = ring_of(whole);
    const auto b = ring_of(pieces);
    FUZZ_CHECK(cf::find_quick_tunnel_url(a) == cf::find_quick_tunnel_url(b));
    FUZZ_CHECK(cf::has_connect_line(a) == cf::has_connect_line(b));
    if (auto url = cf::find_quick_tunnel_url(a)) {
        FUZZ_CHECK(url->starts_with("https://") && url->ends_with(".trycloudflare.com"), *url);
        FUZZ_CHECK(cf::find_quick_tunnel_url_in(*url) == url, *url);
    }
    return 0;
}
