// WHATWG URLs and form encoding. The input is a URL, or a base URL and a reference on
// the line after it. Checks:
// - a parsed URL's serialisation parses again to the same URL (idempotence), also after
//   its path, query, fragment and port are set from the input;
// - a setter refuses exactly when it must (text that is not UTF-8, an opaque path, a
//   URL that cannot have a port), with that reason, and a refused setter changes nothing;
// - every getter answers without fault;
// - form-decoded pairs, encoded and decoded again, are the same pairs;
// - percent-decoding undoes percent-encoding in every encode set;
// - a text put in a path segment comes back as exactly that one segment;
// - a URL shown without its user information parses to the same URL less that, and any
//   other text shown so holds no "@" at all;
// - the form handed to libcurl (url::request_form) splits the same way for an RFC 3986
//   reader such as libcurl's: one "@" at most in the authority, which ends at the first
//   "/", "?" or "#" and holds no "\\", space or control byte, no ":" in the user name;
//   its path and query are the input's own or the serialisation's, never a fragment.
#include "core/base/text.hpp"
#include "core/base/url.hpp"
#include "fuzz_check.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace {

using orvex::url::EncodeSet;
using orvex::url::Url;
using orvex::url::UrlError;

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

// A setter's outcome: set, and the URL reads back as itself; or refused with `expected`
// (the reason the setter gives when it must refuse), and the URL as it was.
void set_or_refused(const Url& before, const Url& after, const std::expected<void, UrlError>& r,
                    std::optional<UrlError::Kind> expected, const std::string& what) {
    if (r) {
        FUZZ_CHECK(!expected, what + ": set where it must be refused");
        idempotent(after, what);
        return;
    }
    FUZZ_CHECK(expected && r.error().kind == *expected, what + ": refused with " + std::string(r.error().message()));
    FUZZ_CHECK(after == before, what + ": refused, yet changed to " + show(after));
}

void check_url(const Url& u, std::string_view input) {
    idempotent(u, input);
    getters(u);

    const bool utf8 = orvex::text::is_valid_utf8(input);
    const auto not_utf8 = utf8 ? std::nullopt : std::optional(UrlError::Kind::InvalidUtf8);
    const std::string on = std::string(input) + " on " + show(u);

    Url p = u;
    auto rp = p.set_path(input);
    set_or_refused(u, p, rp, u.has_opaque_path() ? std::optional(UrlError::Kind::OpaquePath) : not_utf8, "set_path: " + on);
    Url q = u;
    auto rq = q.set_query(input);
    set_or_refused(u, q, rq, not_utf8, "set_query: " + on);
    if (rq) FUZZ_CHECK(q.query().has_value(), "set_query left no query: " + on);
    Url f = u;
    auto rf = f.set_fragment(input);
    set_or_refused(u, f, rf, not_utf8, "set_fragment: " + on);
    Url port = u;
    const std::uint16_t number = static_cast<std::uint16_t>(input.size() * 977u);
    const bool portless =
        u.host_kind() == orvex::url::HostKind::None || u.host_kind() == orvex::url::HostKind::Empty || u.scheme() == "file";
    auto rport = port.set_port(number);
    set_or_refused(u, port, rport, portless ? std::optional(UrlError::Kind::CannotHavePort) : std::nullopt,
                   "set_port on " + show(u));
    if (rport) FUZZ_CHECK(port.port_or_known_default() == number, "set_port: another port on " + show(u));
    Url cleared = u;
    cleared.clear_query();
    cleared.clear_fragment();
    FUZZ_CHECK(!cleared.query() && !cleared.fragment(), show(cleared));
    idempotent(cleared, "clear_query, clear_fragment on " + show(u));
    Url pairs = u;
    const std::pair<std::string_view, std::string_view> pair[] = {{input, input}};
    pairs.append_query_pairs(pair);
    idempotent(pairs, "append_query_pairs on " + show(u));
}

// What the HTTP transport hands libcurl for `u`, read from `input` (url::request_form):
// its authority splits the same way for a reader that takes the first "@" and ends the
// authority at the first "/", "?" or "#" (and knows nothing of "\\"), and the path that
// follows is the input's own or the serialisation's.
void transport_form(const Url& u, std::string_view input) {
    if (!u.is_special() || u.scheme() == "file") return;
    const std::string sent = orvex::url::request_form(u, input);
    FUZZ_CHECK(sent.find('#') == std::string::npos, sent);
    const std::size_t start = u.scheme().size() + 3;
    FUZZ_CHECK(sent.compare(0, start, u.scheme() + "://") == 0, sent);
    const std::size_t end = sent.find_first_of("/?#", start);
    FUZZ_CHECK(end != std::string::npos && sent[end] == '/', sent);  // a special URL's path starts with "/"
    const std::string_view authority = std::string_view(sent).substr(start, end - start);
    for (unsigned char c : authority) FUZZ_CHECK(c > 0x20 && c != 0x7F && c != '\\', sent);
    const std::size_t at = authority.find('@');
    FUZZ_CHECK(at == authority.rfind('@'), sent);
    const std::string_view userinfo = at == std::string_view::npos ? std::string_view() : authority.substr(0, at);
    const std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
    const std::size_t colon = userinfo.find(':');
    FUZZ_CHECK(std::string(userinfo.substr(0, colon)) == u.username(), sent);
    FUZZ_CHECK(colon == std::string_view::npos ? u.password().empty() : std::string(userinfo.substr(colon + 1)) == u.password(),
               sent);
    FUZZ_CHECK(host_port == u.host_and_port(), sent);
    const std::string_view tail = std::string_view(sent).substr(end);
    const std::string serialized = u.serialize(true);
    FUZZ_CHECK(tail == std::string_view(serialized).substr(serialized.find('/', start)) || input.find(tail) != std::string_view::npos,
               sent);
}

// The text of `u` without its user information is `u` without it.
void without_userinfo(const Url& u, std::string_view input) {
    if (!u.is_special() || u.scheme() == "file") {
        // The parser reads no user information here: all that may be taken for it goes.
        FUZZ_CHECK(orvex::url::without_userinfo(input).find('@') == std::string::npos, std::string(input));
        return;
    }
    const std::string shown = orvex::url::without_userinfo(input);
    auto again = Url::parse(shown);
    FUZZ_CHECK(again.has_value(), std::string(input) + "\n-> " + shown);
    FUZZ_CHECK(again->username().empty() && again->password().empty(), std::string(input) + "\n-> " + shown);
    FUZZ_CHECK(again->scheme() == u.scheme() && again->host() == u.host() && again->port() == u.port() &&
                   again->path() == u.path() && again->query() == u.query() && again->fragment() == u.fragment(),
               std::string(input) + "\n-> " + shown + "\n-> " + again->href());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const auto nl = input.find('\n');
    if (nl == std::string_view::npos) {
        if (auto u = Url::parse(input)) {
            check_url(*u, input);
            without_userinfo(*u, input);
            transport_form(*u, input);
        } else {
            FUZZ_CHECK(orvex::url::without_userinfo(input).find('@') == std::string::npos, std::string(input));
        }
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
