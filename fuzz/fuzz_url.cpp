// WHATWG URLs and form encoding. The input is a URL, or a base URL and a reference on
// the line after it. Checks:
// - a parsed URL's serialisation parses again to the same URL (idempotence), also after
//   its path, query, fragment and port are set from the input;
// - every getter answers without fault;
// - form-decoded pairs, encoded and decoded again, are the same pairs;
// - percent-decoding undoes percent-encoding in every encode set;
// - a text put in a path segment comes back as exactly that one segment.
#include "core/url.hpp"
#include "fuzz_check.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using orvex::url::EncodeSet;
using orvex::url::Url;

std::string show(const Url& u) { return u.href(); }

// The serialisation of `u` reads back as `u`.
void idempotent(const Url& u, std::string_view origin_text) {
    const std::string href = u.href();
    auto again = Url::parse(href);
    FUZZ_CHECK(again.has_value(), std::string(origin_text) + "\n-> " + href);
    FUZZ_CHECK(again->href() == href, std::string(origin_text) + "\n-> " + href + "\n-> " + again->href());
    FUZZ_CHECK(*again == u, std::string(origin_text) + "\n-> " + href);
    FUZZ_CHECK(u.serialize(true) == href.substr(0, u.fragment() ? href.size() - u.fragment()->size() - 1 : href.size()),
               href);
}

void getters(const Url& u) {
    (void)u.host();
    (void)u.host_and_port();
    (void)u.port_or_known_default();
    (void)u.path();
    (void)u.query_pairs();
    const std::string origin = u.origin();
    FUZZ_CHECK(origin == "null" || origin.find("://") != std::string::npos, origin);
}

void check_url(const Url& u, std::string_view input) {
    idempotent(u, input);
    getters(u);

    Url p = u;
    p.set_path(input);
    idempotent(p, "set_path: " + std::string(input) + " on " + show(u));
    Url q = u;
    q.set_query(input);
    idempotent(q, "set_query: " + std::string(input) + " on " + show(u));
    Url f = u;
    f.set_fragment(input);
    idempotent(f, "set_fragment: " + std::string(input) + " on " + show(u));
    Url port = u;
    const std::uint16_t number = static_cast<std::uint16_t>(input.size() * 977u);
    if (port.set_port(number)) idempotent(port, "set_port on " + show(u));
    Url pairs = u;
    const std::pair<std::string_view, std::string_view> pair[] = {{input, input}};
    pairs.append_query_pairs(pair);
    idempotent(pairs, "append_query_pairs on " + show(u));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const auto nl = input.find('\n');
    if (nl == std::string_view::npos) {
        if (auto u = Url::parse(input)) check_url(*u, input);
    } else {
        const std::string_view base_text = input.substr(0, nl), reference = input.substr(nl + 1);
        if (auto base = Url::parse(base_text)) {
            check_url(*base, base_text);
            if (auto u = Url::parse(reference, &*base)) check_url(*u, reference);
            if (auto u = base->join(reference)) idempotent(*u, reference);
        }
    }

    // Form encoding.
    const auto pairs = orvex::url::form_urldecode(input);
    const std::string encoded = orvex::url::form_urlencode(pairs);
    FUZZ_CHECK(orvex::url::form_urldecode(encoded) == pairs, encoded);

    // Percent-encoding, in every set.
    // The sets from Component on encode "%" itself, so decoding gives the input back;
    // the smaller ones leave escapes as they are, so decoding gives what decoding the
    // input gives.
    const std::string decoded = orvex::url::percent_decode(input);
    for (int s = 0; s <= static_cast<int>(EncodeSet::NonUnreserved); ++s) {
        const std::string enc = orvex::url::percent_encode(input, static_cast<EncodeSet>(s));
        const bool encodes_percent = s >= static_cast<int>(EncodeSet::Component);
        FUZZ_CHECK(orvex::url::percent_decode(enc) == (encodes_percent ? std::string(input) : decoded), enc);
    }

    // A path segment.
    const std::string segment = orvex::url::encode_path_segment(input);
    FUZZ_CHECK(orvex::url::percent_decode(segment) == input, segment);
    if (input != "." && input != "..") {
        auto u = Url::parse("http://h/" + segment);
        FUZZ_CHECK(u.has_value(), segment);
        FUZZ_CHECK(u->path_segments().size() == 1 && u->path_segments()[0] == segment, segment + " -> " + u->href());
    }
    return 0;
}
