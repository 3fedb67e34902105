// URLs as the WHATWG URL Standard parses and serialises them, and
// application/x-www-form-urlencoded name/value pairs.
//
// The parser is the Standard's basic URL parser: special schemes (http, https,
// ws, wss, ftp, file) with their default ports dropped and "/" as the empty
// path, non-special schemes with opaque hosts or opaque paths, parsing against
// a base URL, domains to ASCII through ICU's UTS #46, IPv4 in all its number
// forms, bracketed IPv6, percent-encoding by component, dot segments and the
// Windows drive letters of file URLs. Input and output are UTF-8 text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvex::url {

// Why a text is not a URL. message() gives the short text shown to users.
struct UrlError {
    enum class Kind : std::uint8_t {
        EmptyHost,               // "empty host"
        IdnaError,               // "invalid international domain name"
        InvalidPort,             // "invalid port number"
        InvalidIpv4Address,      // "invalid IPv4 address"
        InvalidIpv6Address,      // "invalid IPv6 address"
        InvalidDomainCharacter,  // "invalid domain character"
        RelativeUrlWithoutBase,  // "relative URL without a base"
        RelativeUrlWithOpaqueBase,  // "relative URL with a cannot-be-a-base base"
        InvalidUtf8,             // "invalid UTF-8 in URL"
        // Refusals of the setters (the URL is left as it was):
        OpaquePath,      // "URL has an opaque path": its path cannot be set ("mailto:x")
        CannotHavePort,  // "URL cannot have a port": no host, the empty host, or a file URL
    };
    Kind kind;

    std::string_view message() const;
    bool operator==(const UrlError&) const = default;
};

enum class HostKind : std::uint8_t {
    None,    // no host ("mailto:x", "foo:/p")
    Empty,   // the empty host ("file:///p", "foo:///p")
    Domain,  // an ASCII domain of a special URL
    Ipv4,
    Ipv6,    // serialised in square brackets
    Opaque,  // the percent-encoded host of a non-special URL
};

// The percent-encode sets of the Standard, each a superset of the one before
// (from C0Control to FormUrlencoded), plus NonUnreserved: every byte except the
// RFC 3986 unreserved characters ALPHA / DIGIT / "-" / "." / "_" / "~".
enum class EncodeSet : std::uint8_t {
    C0Control,
    Fragment,
    Query,
    SpecialQuery,
    Path,
    Userinfo,
    Component,
    FormUrlencoded,
    NonUnreserved,
};

// Percent-encodes each byte of `bytes` that is in `set` as "%XX" (upper-case
// hex); bytes from 0x80 up are always encoded, so UTF-8 text is encoded as the
// UTF-8 bytes of its characters.
std::string percent_encode(std::string_view bytes, EncodeSet set);
void percent_encode_append(std::string& out, std::string_view bytes, EncodeSet set);

// One path segment, for putting a caller's or a service's text (an id) between two
// "/" of a path: every byte outside RFC 3986's segment characters (unreserved,
// sub-delims, ":" and "@") is percent-encoded, "%" included, so "/", "\\", "?", "#"
// and spaces cannot leave the segment; text made only of such characters comes out
// unchanged. The segments "." and ".." are written "%2E" and "%2E%2E" (a URL parser
// still reads those as dot segments, so a caller that sends such a path refuses them
// first).
std::string encode_path_segment(std::string_view text);

// The one check of an id that a caller gives to stand as one segment of a path (put in
// by encode_path_segment) and name one item of a collection: the empty id would name
// the collection itself, and "." and ".." stay dot segments however they are written,
// so a request would reach another route. Such an id is refused before anything is
// sent, with the text "invalid {what} \"{id}\": a {what} is one path segment and cannot
// be empty, \".\" or \"..\"" ("an" before a vowel; `what` names the id: "job id",
// "deployment id", ...); none for an id that can stand.
std::optional<std::string> path_segment_id_refusal(std::string_view what, std::string_view id);

// A URL as shown in a message (an error text, a log line, a repr): the user name and
// password written before its host taken out ("http://user:pw@host/p" gives
// "http://host/p"), the rest of the text as it stands. A text that parses as a URL with
// a host (a special scheme but file) loses exactly what the parser reads as its user
// information, found on the text as the parser finds it (any number of "/" or "\\"
// after the scheme, the last "@" before the path, query or fragment), which is what the
// HTTP transport sends (request_form). Any other text (no URL, or a password holding
// "\\", "/", "?" or "#", which ends the parser's authority early) loses everything from
// after its scheme (its ":" and the slashes there; from its start without one) up to its
// last "@", all that another reader may take for a user name and password. A text
// without "@" comes back unchanged.
std::string without_userinfo(std::string_view text);

// The text with every "/" at its end taken off ("a//" gives "a", "///" gives "").
std::string_view trim_trailing_slashes(std::string_view text);

// Decodes "%XX" escapes to bytes; a "%" not followed by two hex digits stays.
// The result may be any bytes (see text::decode_utf8_lossy).
std::string percent_decode(std::string_view text);

using QueryPair = std::pair<std::string, std::string>;

// The application/x-www-form-urlencoded serialisation: "name=value" pairs joined
// with "&", space as "+", alphanumerics and "*-._" kept, every other byte
// percent-encoded.
std::string form_urlencode(std::span<const QueryPair> pairs);
std::string form_urlencode(std::span<const std::pair<std::string_view, std::string_view>> pairs);

// The application/x-www-form-urlencoded parser: pieces between "&" (empty ones
// skipped), split at the first "=", "+" read as space, escapes decoded, invalid
// UTF-8 replaced by U+FFFD.
std::vector<QueryPair> form_urldecode(std::string_view text);

class Url {
public:
    // Parses `input` as an absolute URL, or as a reference relative to `base`.
    static std::expected<Url, UrlError> parse(std::string_view input, const Url* base = nullptr);
    // parse(reference, this).
    std::expected<Url, UrlError> join(std::string_view reference) const { return parse(reference, this); }

    // The serialisation ("href").
    std::string href() const { return serialize(false); }
    std::string serialize(bool exclude_fragment) const;

    // The scheme, lower-case, without ":".
    const std::string& scheme() const { return scheme_; }
    bool is_special() const;
    const std::string& username() const { return username_; }
    const std::string& password() const { return password_; }

    HostKind host_kind() const { return host_kind_; }
    bool has_host() const { return host_kind_ != HostKind::None; }
    // The serialised host ("example.com", "127.0.0.1", "[::1]", "" for the empty
    // host); nothing when the URL has no host.
    std::optional<std::string_view> host() const;
    // The serialised host, or "" when there is none.
    std::string_view hostname() const { return host_; }
    // The host followed by ":" and the port when one is set ("h:8080").
    std::string host_and_port() const;

    // The port written in the URL, unless it is the scheme's default.
    std::optional<std::uint16_t> port() const { return port_; }
    // The port, else the scheme's default port (80, 443, 21; none for file and
    // non-special schemes).
    std::optional<std::uint16_t> port_or_known_default() const;
    static std::optional<std::uint16_t> default_port(std::string_view scheme);

    // The serialised path ("/a/b", "" for a non-special URL without one, or the
    // opaque path of "mailto:x").
    std::string path() const;
    bool has_opaque_path() const { return opaque_path_; }
    // The path segments (still percent-encoded); empty for an opaque path.
    std::span<const std::string> path_segments() const { return path_; }

    // Query and fragment without their "?" and "#"; nothing when absent
    // (an empty query, as in "http://h/?", is present and empty).
    const std::optional<std::string>& query() const { return query_; }
    const std::optional<std::string>& fragment() const { return fragment_; }
    // The query read as form-encoded pairs (empty without a query).
    std::vector<QueryPair> query_pairs() const;

    // The ASCII serialisation of the origin: "scheme://host[:port]" for http,
    // https, ws, wss and ftp (and blob: URLs of those), else "null".
    std::string origin() const;

    // The setters either set their part or say why not, and then leave the URL as it was.
    //
    // Replaces the path as the Standard's pathname setter does (percent-encoded,
    // dot segments resolved; a special URL's empty path becomes "/"). Refused: text
    // that is not UTF-8 (InvalidUtf8), a URL with an opaque path (OpaquePath).
    [[nodiscard]] std::expected<void, UrlError> set_path(std::string_view path);
    // Sets the query to the text, percent-encoded with the query set of the scheme.
    // A leading "?" is part of the query. Refused: text that is not UTF-8.
    [[nodiscard]] std::expected<void, UrlError> set_query(std::string_view query);
    // Removes the query (or the fragment), as the Standard's search (hash) setter does
    // given "": an opaque path left with neither then loses its trailing spaces.
    void clear_query();
    // Sets the fragment to the text, percent-encoded. Refused: text that is not UTF-8.
    [[nodiscard]] std::expected<void, UrlError> set_fragment(std::string_view fragment);
    void clear_fragment();
    // Sets or removes the port; the scheme's default port is removed. Refused
    // (CannotHavePort) when the URL cannot have a port: no host, the empty host, or a
    // file URL.
    [[nodiscard]] std::expected<void, UrlError> set_port(std::optional<std::uint16_t> port);
    // Appends form-encoded pairs to the query ("&" between them and an existing
    // non-empty query, which stays as it is). No pairs: the URL is unchanged.
    void append_query_pairs(std::span<const QueryPair> pairs);
    void append_query_pairs(std::span<const std::pair<std::string_view, std::string_view>> pairs);

    bool operator==(const Url& other) const = default;

private:
    friend class Parser;

    // The Standard's "potentially strip trailing spaces from an opaque path".
    void strip_opaque_path_spaces();

    std::string scheme_;
    std::string username_;
    std::string password_;
    HostKind host_kind_ = HostKind::None;
    std::string host_;
    std::optional<std::uint16_t> port_;
    bool opaque_path_ = false;
    std::string opaque_path_text_;
    std::vector<std::string> path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

// The form in which an HTTP client sends the URL `text`, which parsed as `read`: the
// scheme, user information, host and port as `read` serialises them (so that any reader
// splits them alike: one "@" at most, no "\\", the authority ended by the first "/"),
// then the text's own path and query byte for byte (no dot segment resolved, no escape
// added or undone) when the text writes its path with a "/" right after its authority;
// otherwise (a "\\" or "?" ends the authority, or the text holds a tab or a line break,
// which the parser drops) the serialisation's path and query. Never a fragment.
std::string request_form(const Url& read, std::string_view text);

// The last few URL texts that a thread used, each with what it gave (what it read as,
// its written-back form): requests made one after the other often go to the same URLs.
// One of a thread's own (a thread_local), never shared.
template <class T, std::size_t N = 8>
class RecentUrls {
public:
    // What `text` gave when it was last remembered, or null.
    const T* find(std::string_view text) const {
        for (const auto& [url, value] : seen_)
            if (!url.empty() && url == text) return &value;
        return nullptr;
    }
    // Remembers what `text` gave, in place of the oldest one (an empty text is never
    // remembered: it marks a place not taken yet).
    void remember(std::string text, T value) {
        if (text.empty()) return;
        seen_[next_] = {std::move(text), std::move(value)};
        next_ = (next_ + 1) % N;
    }

private:
    std::array<std::pair<std::string, T>, N> seen_;
    std::size_t next_ = 0;
};

}  // namespace orvex::url
