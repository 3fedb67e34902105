// The scrub of an upload error's texts (the unescaping of percent, JSON and XML escapes,
// the automaton of a query's values). The input is a presigned URL's query on its first
// line (made valid UTF-8, as a URL read from JSON is) and a refused upload's body after
// it. Checks:
// - the excerpt is the note that withholds it or at most 200 characters;
// - a scrub gives the same text when run again;
// - in a body with no "?" of its own, an echo of the whole URL leaves no "?" behind:
//   the URL goes whole, or is cut at its query, wherever the window ends;
// - a text scrubbed against a URL without a query loses only the queries of the URLs
//   written in it (the query values' part has nothing to remove), and is never
//   withheld.
#include "core/base/text.hpp"
#include "core/trace_upload_scrub.hpp"
#include "fuzz_check.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tu = orvex::trace_upload;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t line = input.find('\n');
    // A presigned URL comes in a JSON string: valid UTF-8.
    const std::string query = orvex::text::decode_utf8_lossy(input.substr(0, line));
    const std::string_view body = line == std::string_view::npos ? std::string_view() : input.substr(line + 1);
    const std::string url = "https://store.example/bucket/key?" + query;

    const std::string shown = tu::scrubbed_excerpt(body, url, 200);
    FUZZ_CHECK(shown == tu::withheld_text || orvex::text::char_count(shown) <= 200, shown);
    FUZZ_CHECK(tu::scrubbed_excerpt(body, url, 200) == shown, shown);
    const std::string scrubbed = tu::scrub_url(body, url);
    FUZZ_CHECK(tu::scrub_url(body, url) == scrubbed, scrubbed);

    std::string plain(body);
    std::replace(plain.begin(), plain.end(), '?', '.');
    const std::string echo = plain + url + plain;
    const std::string echoed = tu::scrubbed_excerpt(echo, url, 200);
    FUZZ_CHECK(echoed.find('?') == std::string::npos, echoed);
    const std::string whole = tu::scrub_url(echo, url);
    FUZZ_CHECK(whole.find('?') == std::string::npos, whole);

    const std::string no_query = tu::scrub_url(body, "https://store.example/bucket/key");
    // (A body may itself spell the note; only the scrub must never withhold it.)
    FUZZ_CHECK(no_query != tu::withheld_text || body == tu::withheld_text, no_query);
    FUZZ_CHECK(no_query.size() <= body.size(), no_query);
    return 0;
}
