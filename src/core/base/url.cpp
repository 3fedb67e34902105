/*
 * Parses, edits and writes URLs with the state machine of the URL Standard, and does the
 * percent-encoding and form-encoding that go with it. Url::parse and the setters for path, query
 * and fragment all run Parser::run, which reads byte by byte, fills the Url's fields and gives the
 * host text to parse_host. The fields hold text that is already encoded, so writing a URL is
 * mostly joining strings. Those setters parse into a copy and replace the URL only on success. The
 * functions that drop user information or build a request form edit the caller's own text, guided
 * by what the parser found.
 */
#include "core/base/url.hpp"

#include "core/base/text.hpp"

#include <unicode/uidna.h>

#include <array>
#include <climits>
#include <cstddef>
#include <memory>
#include <stdexcept>

namespace orvex::url {

// The views point at string literals, so they stay valid for the whole run. The return after the
// switch covers a value that matches no case.
std::string_view UrlError::message() const {
    switch (kind) {
        case Kind::EmptyHost: return "empty host";
        case Kind::IdnaError: return "invalid international domain name";
        case Kind::InvalidPort: return "invalid port number";
        case Kind::InvalidIpv4Address: return "invalid IPv4 address";
        case Kind::InvalidIpv6Address: return "invalid IPv6 address";
        case Kind::InvalidDomainCharacter: return "invalid domain character";
        case Kind::RelativeUrlWithoutBase: return "relative URL without a base";
        case Kind::RelativeUrlWithOpaqueBase: return "relative URL with a cannot-be-a-base base";
        case Kind::InvalidUtf8: return "invalid UTF-8 in URL";
        case Kind::OpaquePath: return "URL has an opaque path";
        case Kind::CannotHavePort: return "URL cannot have a port";
    }
    return "invalid URL";
}

namespace {

using Error = std::unexpected<UrlError>;
// Its result converts to a std::expected of whatever value type, so functions with different
// results can all write `return fail(kind)`.
Error fail(UrlError::Kind kind) { return Error(UrlError{kind}); }

// ------------------------------------------------------------ characters

constexpr bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// These tests take an int so that the parsers can pass -1 for the end of input, which fails them.
constexpr bool is_digit(int c) { return c >= '0' && c <= '9'; }
constexpr bool is_alnum(int c) { return is_alpha(c) || is_digit(c); }
constexpr bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character that is_hex accepts; other input falls into the last branch and gives a
// meaningless number. Both 'f' and 'F' give 15.
constexpr int hex_value(int c) {
    return is_digit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : c - 'A' + 10;
}

constexpr bool is_forbidden_host_code_point(unsigned char c) {
    switch (c) {
        case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
        case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

// Used on a domain after percent-decoding and mapping, so a '%' can still turn up, for example
// from "%25". It is refused together with DEL and the control characters that the host set leaves
// out.
constexpr bool is_forbidden_domain_code_point(unsigned char c) {
    return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// ------------------------------------------------------------ percent-encoding

bool in_set(unsigned char c, EncodeSet set) {
    if (set == EncodeSet::NonUnreserved) return !(is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~');
    // Bytes of multi-byte characters are above 0x7E, so they are escaped one by one: "é" becomes
    // %C3%A9.
    if (c <= 0x1F || c > 0x7E) return true;
    if (set == EncodeSet::C0Control) return false;
    if (set == EncodeSet::Fragment) return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    // query
    if (c == ' ' || c == '"' || c == '#' || c == '<' || c == '>') return true;
    if (set == EncodeSet::Query) return false;
    // Returns for either answer, so the characters that the path adds are not tested: a '?' inside
    // a query stays as it is.
    if (set == EncodeSet::SpecialQuery) return c == '\'';
    // path
    if (c == '?' || c == '`' || c == '{' || c == '}') return true;
    if (set == EncodeSet::Path) return false;
    // userinfo
    if (c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|') return true;
    if (set == EncodeSet::Userinfo) return false;
    // component
    if ((c >= '$' && c <= '&') || c == '+' || c == ',') return true;
    if (set == EncodeSet::Component) return false;
    // application/x-www-form-urlencoded
    return c == '!' || (c >= '\'' && c <= ')') || c == '~';
}

void append_escape(std::string& out, unsigned char c) {
    static constexpr char digits[] = "0123456789ABCDEF";
    out += '%';
    out += digits[c >> 4];
    out += digits[c & 0xF];
}

void append_encoded_byte(std::string& out, unsigned char c, EncodeSet set) {
    if (in_set(c, set)) append_escape(out, c);
    else out += static_cast<char>(c);
}

void form_encode_append(std::string& out, std::string_view text) {
    for (unsigned char c : text) {
        // The space is taken before the set is asked, which would make it %20. A literal '+' is in
        // the set and becomes %2B, so the two stay distinct when decoded.
        if (c == ' ') out += '+';
        else append_encoded_byte(out, c, EncodeSet::FormUrlencoded);
    }
}

// One body for both public overloads: it works for pairs of strings and pairs of views. It writes
// no '&' before the first pair, so append_query_pairs adds that itself when there is already a
// query.
template <class Pairs>
void form_urlencode_append(std::string& out, const Pairs& pairs) {
    bool first = true;
    for (const auto& [name, value] : pairs) {
        if (!first) out += '&';
        first = false;
        form_encode_append(out, name);
        out += '=';
        form_encode_append(out, value);
    }
}

// ------------------------------------------------------------ schemes

constexpr std::array<std::pair<std::string_view, int>, 6> special_schemes{{
    {"ftp", 21}, {"file", -1}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}}};

// Compares exactly, so the scheme must be in lower case; the parser lower-cases it while reading.
bool scheme_is_special(std::string_view scheme) {
    for (const auto& [name, port] : special_schemes)
        if (name == scheme) return true;
    return false;
}

// ------------------------------------------------------------ hosts

struct Host {
    HostKind kind = HostKind::None;
    // The serialized form: an IPv6 host has its brackets, and an IPv4 host is in dotted decimal.
    std::string text;
};

// The IPv4 number parser: nothing on failure. Values beyond 32 bits saturate
// (they are refused by the caller anyway).
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
    if (input.empty()) return std::nullopt;
    int radix = 10;
    // The prefix picks the base: "0x1F" is 31 and "017" is 15. A lone "0" stays decimal, since
    // both tests need two characters.
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        radix = 16;
        input.remove_prefix(2);
    } else if (input.size() >= 2 && input[0] == '0') {
        radix = 8;
        input.remove_prefix(1);
    }
    // A bare "0x" has no digits left and counts as zero.
    if (input.empty()) return 0;
    std::uint64_t value = 0;
    for (char ch : input) {
        int d;
        if (radix == 16 && is_hex(ch)) d = hex_value(ch);
        else if (radix == 10 && is_digit(ch)) d = ch - '0';
        else if (radix == 8 && ch >= '0' && ch <= '7') d = ch - '0';
        else return std::nullopt;
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
        // Capping after each digit keeps the 64-bit product from wrapping: 2^40 * 16 is only 2^44.
        // The capped value is still above the largest limit in parse_ipv4, which is 2^32.
        if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;  // saturate
    }
    return value;
}

// Gives at least one part, even for empty input, so callers may use back() without a test. "1.2."
// gives "1", "2" and an empty part.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
}

bool ends_in_a_number(std::string_view input) {
    std::vector<std::string_view> parts = split_dots(input);
    if (parts.back().empty()) {
        // Empty input is a single empty part; removing it would leave nothing for back() below.
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty()) {
        bool all_digits = true;
        for (char ch : last) all_digits = all_digits && is_digit(ch);
        if (all_digits) return true;
    }
    return parse_ipv4_number(last).has_value();
}

std::expected<std::uint32_t, UrlError> parse_ipv4(std::string_view input) {
    std::vector<std::string_view> parts = split_dots(input);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return fail(UrlError::Kind::InvalidIpv4Address);
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return fail(UrlError::Kind::InvalidIpv4Address);
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return fail(UrlError::Kind::InvalidIpv4Address);
    const std::uint64_t last = numbers.back();
    // The last number fills the bytes that the earlier ones leave. "127.1" has two numbers, so the
    // last must be below 2^24; the sum 1 + (127 << 24) is then 127.0.0.1.
    if (last >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return fail(UrlError::Kind::InvalidIpv4Address);
    std::uint64_t ipv4 = last;
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t address) {
    std::string out;
    for (int i = 3; i >= 0; --i) {
        out += std::to_string((address >> (8 * i)) & 0xFF);
        if (i != 0) out += '.';
    }
    return out;
}

// Reads the text between the brackets into eight 16-bit pieces. `compress` remembers the piece
// index just after a "::". The pieces behind it are first stored right there and moved to the end
// once their number is known.
std::expected<std::array<std::uint16_t, 8>, UrlError> parse_ipv6(std::string_view input) {
    std::array<std::uint16_t, 8> address{};
    std::size_t piece_index = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    // -1 stands for the end of input and equals no byte, so looking ahead needs no length test.
    const auto at = [&](std::size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : -1; };
    const auto bad = [] { return fail(UrlError::Kind::InvalidIpv6Address); };

    if (at(p) == ':') {
        // A leading colon is valid only as half of "::".
        if (at(p + 1) != ':') return bad();
        p += 2;
        ++piece_index;
        compress = piece_index;
    }
    while (at(p) != -1) {
        if (piece_index == 8) return bad();
        if (at(p) == ':') {
            // The first colon of a "::" was consumed after the piece before it, so a colon at this
            // point is the second one. A second "::" would leave the lengths of the two gaps open
            // and is refused.
            if (compress) return bad();
            ++p;
            ++piece_index;
            compress = piece_index;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && is_hex(at(p))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return bad();
            // The digits just read were the start of a dotted IPv4 part, so they are read again as
            // decimal. That part fills two pieces, hence at most six may come before it.
            p -= length;
            if (piece_index > 6) return bad();
            int numbers_seen = 0;
            while (at(p) != -1) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) ++p;
                    else return bad();
                }
                if (!is_digit(at(p))) return bad();
                while (is_digit(at(p))) {
                    const unsigned number = static_cast<unsigned>(at(p) - '0');
                    // A number that is already 0 takes no further digit, which refuses leading
                    // zeros as in "01".
                    if (!ipv4_piece) ipv4_piece = number;
                    else if (*ipv4_piece == 0) return bad();
                    else ipv4_piece = *ipv4_piece * 10 + number;
                    if (*ipv4_piece > 255) return bad();
                    ++p;
                }
                // Two numbers share one piece: 192 and then 168 give 192 * 256 + 168 = 49320,
                // which is 0xC0A8. The index moves on after the second and the fourth.
                address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
            }
            if (numbers_seen != 4) return bad();
            break;
        } else if (at(p) == ':') {
            ++p;
            // "1:" ends in a single colon with no piece behind it. In "1::" another colon follows,
            // which the next round of the loop takes.
            if (at(p) == -1) return bad();
        } else if (at(p) != -1) {
            return bad();
        }
        address[piece_index] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    if (compress) {
        // For "1::2:3" the pieces are 1, 0, 2, 3 with compress = 2 and piece_index = 4, so there
        // are two swaps: 3 goes to index 7 and 2 to index 6. The zeros they change places with
        // fill the gap.
        std::size_t swaps = piece_index - *compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[*compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        // Without a "::" all eight pieces must have been written out.
        return bad();
    }
    return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
    // The first longest run of two or more zero pieces is compressed.
    std::optional<std::size_t> compress;
    std::size_t best_len = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && address[j] == 0) ++j;
        // With best_len starting at 1, the strict comparison passes over a single zero and keeps
        // the earlier of two runs of equal length.
        if (j - i > best_len) {
            best_len = j - i;
            compress = i;
        }
        i = j;
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore0 = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0) continue;
        ignore0 = false;
        if (compress == i) {
            // The piece before has already written one colon, so a second is enough, except at
            // index 0. The pieces 1, 0, 0, 0, 0, 0, 2, 3 give [1::2:3].
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        const unsigned v = address[i];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned d = (v >> shift) & 0xF;
            // Leading zeros are dropped, but the last digit is written in any case: 0x00A0 gives
            // "a0" and 0 gives "0".
            if (d != 0 || started || shift == 0) {
                out += digits[d];
                started = true;
            }
        }
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

// UTS #46 processing with the URL Standard's options (not strict): CheckBidi,
// CheckJoiners, nontransitional; hyphen and DNS length checks are off.
const UIDNA* url_idna() {
    // Never closed: a URL may be parsed on another thread while the process exits.
    static const UIDNA* const idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* p = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
        // An exception leaves the static uninitialised, so the next call tries again.
        if (U_FAILURE(status) || p == nullptr) throw std::runtime_error("uidna_openUTS46 failed");
        return p;
    }();
    return idna;
}

std::expected<std::string, UrlError> domain_to_ascii(std::string_view domain) {
    // Plain ASCII without punycode labels only needs lower-casing.
    bool ascii = true;
    for (unsigned char c : domain) ascii = ascii && c < 0x80;
    bool punycode = false;
    // An "xn--" label is ASCII too, but its punycode has to be checked, so it keeps the text off
    // the short way.
    if (ascii) {
        for (std::string_view label : split_dots(domain))
            punycode = punycode || (label.size() >= 4 && text::iequals_ascii(label.substr(0, 4), "xn--"));
    }
    if (ascii && !punycode) return text::ascii_lower(domain);
    // Keeps the int32_t casts below in range, including the one for a buffer of twice the length
    // plus 16.
    if (domain.size() > static_cast<std::size_t>(INT32_MAX / 4)) return fail(UrlError::Kind::IdnaError);
    // ICU sets one bit in info.errors for each kind of problem. These bits are masked out, so
    // "ä..b" gets through in spite of its empty label, while a bit that remains refuses the host.
    constexpr std::uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                      UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                      UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    std::string out(domain.size() * 2 + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const int32_t len = uidna_nameToASCII_UTF8(url_idna(), domain.data(), static_cast<int32_t>(domain.size()),
                                                   out.data(), static_cast<int32_t>(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            // On overflow `len` is the length needed, so the second attempt has room for the
            // result and its NUL.
            out.assign(static_cast<std::size_t>(len) + 1, '\0');
            continue;
        }
        if (U_FAILURE(status) || (info.errors & ~ignored) != 0) return fail(UrlError::Kind::IdnaError);
        out.resize(static_cast<std::size_t>(len));
        return out;
    }
    return fail(UrlError::Kind::IdnaError);
}

// The host of a URL whose scheme is not special. It is neither decoded nor lower-cased and not
// tested for an IPv4 address; control characters and bytes above 0x7E are escaped.
std::expected<Host, UrlError> parse_opaque_host(std::string_view input) {
    for (unsigned char c : input)
        if (is_forbidden_host_code_point(c)) return fail(UrlError::Kind::InvalidDomainCharacter);
    return Host{HostKind::Opaque, percent_encode(input, EncodeSet::C0Control)};
}

// A leading '[' means IPv6 under any scheme. Otherwise an opaque host is kept nearly as written,
// and a special scheme's host is decoded, mapped to ASCII, checked, and read as IPv4 if it ends in
// a number. The check has to come after decoding and mapping: "a%2Fb" holds a '/' only then, and
// is refused.
std::expected<Host, UrlError> parse_host(std::string_view input, bool is_opaque) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) return fail(UrlError::Kind::InvalidIpv6Address);
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return std::unexpected(address.error());
        return Host{HostKind::Ipv6, serialize_ipv6(*address)};
    }
    if (is_opaque) return parse_opaque_host(input);
    // Percent-decoding can give bytes that are not UTF-8, and the mapping needs valid text.
    const std::string domain = text::decode_utf8_lossy(percent_decode(input));
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return std::unexpected(ascii.error());
    // Mapping can remove characters, such as the soft hyphen U+00AD, and leave nothing of a host
    // that was not empty.
    if (ascii->empty()) return fail(UrlError::Kind::EmptyHost);
    for (unsigned char c : *ascii)
        if (is_forbidden_domain_code_point(c)) return fail(UrlError::Kind::InvalidDomainCharacter);
    if (ends_in_a_number(*ascii)) {
        auto v4 = parse_ipv4(*ascii);
        if (!v4) return std::unexpected(v4.error());
        return Host{HostKind::Ipv4, serialize_ipv4(*v4)};
    }
    return Host{HostKind::Domain, std::move(*ascii)};
}

// ------------------------------------------------------------ path pieces

bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}
// The two characters count only at the end of the text or before a delimiter: "C|/x" starts with a
// drive letter and "C|x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
    if (s.size() == 2) return true;
    const char c = s[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}
// Dot segments are recognised in their escaped spelling too, because the path buffer keeps "%2e"
// as it was written.
bool is_single_dot(std::string_view s) { return s == "." || text::iequals_ascii(s, "%2e"); }
bool is_double_dot(std::string_view s) {
    return s == ".." || text::iequals_ascii(s, ".%2e") || text::iequals_ascii(s, "%2e.") || text::iequals_ascii(s, "%2e%2e");
}

}  // namespace

// ------------------------------------------------------------ public helpers

std::string encode_path_segment(std::string_view text) {
    if (text == ".") return "%2E";
    if (text == "..") return "%2E%2E";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        // '/' is not among the kept characters, so "a/b" gives "a%2Fb". Neither is '%', so a text
        // that is already encoded is encoded once more: "a%2Fb" gives "a%252Fb".
        const bool keep = is_alnum(c) || std::string_view("-._~!$&'()*+,;=:@").find(static_cast<char>(c)) !=
                                              std::string_view::npos;
        if (keep) out += static_cast<char>(c);
        else append_escape(out, c);
    }
    return out;
}

// No value means that the id can be used; otherwise the result is the complete error text. `what`
// is the noun in it: "item" gives "an item is one path segment".
std::optional<std::string> path_segment_id_refusal(std::string_view what, std::string_view id) {
    if (!id.empty() && id != "." && id != "..") return std::nullopt;
    const bool vowel = !what.empty() && std::string_view("aeiou").find(what.front()) != std::string_view::npos;
    std::string out = "invalid ";
    // The id can only be empty, "." or ".." here, so it is quoted without escaping.
    out.append(what).append(" \"").append(id).append("\": ").append(vowel ? "an " : "a ").append(what);
    out += " is one path segment and cannot be empty, \".\" or \"..\"";
    return out;
}

namespace {

// The text without the user information that the URL parser reads in it, found on the
// text as the parser finds the authority (special schemes but file with any number of
// "/" or "\\", other schemes after "//", the last "@" before the path, query or
// fragment). For a text that parses, the result parses to the same URL less that.
std::string without_parsed_userinfo(std::string_view text) {
    // Tabs and line breaks are not part of a URL: the parser drops them wherever they are.
    const auto skipped = [](char c) { return c == '\t' || c == '\n' || c == '\r'; };
    std::size_t i = 0;
    while (i < text.size() && static_cast<unsigned char>(text[i]) <= 0x20) ++i;
    std::string scheme;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (skipped(c)) continue;
        // As in the parser, the first character must be a letter, and digits, '+', '-' and '.' are
        // allowed after it.
        if (scheme.empty() ? !is_alpha(c) : !(is_alnum(c) || c == '+' || c == '-' || c == '.')) break;
        scheme += text::ascii_lower(c);
    }
    // A file URL has no user information (its host cannot hold an "@").
    if (scheme.empty() || i >= text.size() || text[i] != ':' || scheme == "file") return std::string(text);
    ++i;
    const bool special = scheme_is_special(scheme);
    if (special) {
        while (i < text.size() && (text[i] == '/' || text[i] == '\\' || skipped(text[i]))) ++i;
    } else {
        // Skipped characters advance `i` but not the count, so a tab between the two slashes makes
        // no difference.
        for (int slashes = 0; slashes < 2; ++i) {
            if (i >= text.size()) return std::string(text);
            if (skipped(text[i])) continue;
            if (text[i] != '/') return std::string(text);
            ++slashes;
        }
    }
    const std::size_t start = i;
    std::size_t at = std::string_view::npos;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '/' || c == '?' || c == '#' || (special && c == '\\')) break;
        // Overwriting `at` keeps the last '@': in "a@b@h" the host is "h" and "a@b" is the user
        // name.
        if (c == '@') at = i;
    }
    if (at == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size() - (at + 1 - start));
    out.append(text.substr(0, start));
    out.append(text.substr(at + 1));
    return out;
}

// A text whose user information the parser does not read: whoever reads it (another
// URL parser, a person) may take anything before an "@" for a user name and password,
// whatever characters they hold ("\\", "/", "?", "#" included). Everything after the
// text's scheme (its ":" and the slashes after it), or from its start when it has none,
// up to the last "@" of the text goes.
std::string without_any_userinfo(std::string_view text) {
    const std::size_t at = text.rfind('@');
    if (at == std::string_view::npos) return std::string(text);
    // The scheme and its slashes stay, when the text begins with one.
    std::size_t start = 0;
    while (start < at && static_cast<unsigned char>(text[start]) <= 0x20) ++start;
    // `colon` moves over a scheme name if the text begins with one. In "foo:/u:p@h" it stops at 3,
    // `start` goes past the colon and the slash to 5, and the last '@' is at 8, which gives
    // "foo:/h".
    std::size_t colon = start;
    if (colon < at && is_alpha(text[colon]))
        while (colon < at && (is_alnum(text[colon]) || text[colon] == '+' || text[colon] == '-' || text[colon] == '.'))
            ++colon;
    if (colon > start && colon < at && text[colon] == ':') {
        start = colon + 1;
        while (start < at && (text[start] == '/' || text[start] == '\\')) ++start;
    } else {
        // Without a scheme the cut begins at the very start, so leading white space goes as well.
        start = 0;
    }
    std::string out;
    out.reserve(text.size() - (at + 1 - start));
    out.append(text.substr(0, start));
    out.append(text.substr(at + 1));
    return out;
}

}  // namespace

std::string without_userinfo(std::string_view text) {
    if (text.find('@') == std::string_view::npos) return std::string(text);
    // A URL with a host the parser reads: what it reads as user information goes. Any
    // other text (no URL, or one whose "user:pw@host" the parser reads as a path, as in
    // "user:pw@host/x" or "foo:/u:p@h") loses all that may be taken for it.
    if (auto u = Url::parse(text); u && u->is_special() && u->scheme() != "file") return without_parsed_userinfo(text);
    return without_any_userinfo(text);
}

// Takes scheme, authority and everything before the path from the parsed URL, but path and query
// from `text`, so that their spelling stays as the caller wrote it. `read` must be the result of
// parsing `text`, because the two are spliced together at the start of the path. Where the splice
// does not apply, the parser's own serialization without the fragment is returned.
std::string request_form(const Url& read, std::string_view text) {
    std::string out = read.serialize(true);
    // A tab or line break in the text rules the splice out: the parser drops these characters, and
    // copying from the text would bring them back.
    if (!read.is_special() || read.scheme() == "file" || !read.has_host() ||
        text.find_first_of("\t\n\r") != std::string_view::npos)
        return out;
    // Where the text's authority ends, as the parser finds it: after the scheme's ":"
    // and any "/" or "\\", at the first "/", "\\", "?" or "#".
    std::size_t i = 0;
    while (i < text.size() && static_cast<unsigned char>(text[i]) <= 0x20) ++i;
    const std::size_t colon = text.find(':', i);
    if (colon == std::string_view::npos) return out;
    i = colon + 1;
    while (i < text.size() && (text[i] == '/' || text[i] == '\\')) ++i;
    const std::size_t end = text.find_first_of("/\\?#", i);
    if (end == std::string_view::npos || text[end] != '/') return out;
    std::string_view rest = text.substr(end);
    rest = rest.substr(0, rest.find('#'));
    while (!rest.empty() && static_cast<unsigned char>(rest.back()) <= 0x20) rest.remove_suffix(1);
    out.resize(out.find('/', read.scheme().size() + 3));
    out.append(rest);
    return out;
}

std::string percent_encode(std::string_view bytes, EncodeSet set) {
    std::string out;
    out.reserve(bytes.size());
    percent_encode_append(out, bytes, set);
    return out;
}

void percent_encode_append(std::string& out, std::string_view bytes, EncodeSet set) {
    for (unsigned char c : bytes) append_encoded_byte(out, c, set);
}

// A text made of slashes alone becomes empty.
std::string_view trim_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A '%' without two hex digits behind it is copied as it is, so "100%" comes back
        // unchanged. Decoded bytes are not looked at again: "%2541" gives "%41", not "A".
        if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string form_urlencode(std::span<const QueryPair> pairs) {
    std::string out;
    form_urlencode_append(out, pairs);
    return out;
}

std::string form_urlencode(std::span<const std::pair<std::string_view, std::string_view>> pairs) {
    std::string out;
    form_urlencode_append(out, pairs);
    return out;
}

std::vector<QueryPair> form_urldecode(std::string_view text) {
    std::vector<QueryPair> out;
    // '+' becomes a space before the percent-decoding; the other way round, an escaped plus
    // ("%2B") would end up as a space too.
    const auto decode = [](std::string_view s) {
        std::string plus(s);
        for (char& ch : plus)
            if (ch == '+') ch = ' ';
        return text::decode_utf8_lossy(percent_decode(plus));
    };
    std::size_t start = 0;
    // After a trailing '&', `start` equals the size, and the empty piece found there is dropped.
    // The step to amp + 1 then goes past the end and stops the loop.
    while (start <= text.size()) {
        std::size_t amp = text.find('&', start);
        if (amp == std::string_view::npos) amp = text.size();
        const std::string_view piece = text.substr(start, amp - start);
        if (!piece.empty()) {
            // The first '=' splits the piece, so "a=b=c" is the name "a" with the value "b=c". A
            // piece without one is a name with an empty value.
            const std::size_t eq = piece.find('=');
            if (eq == std::string_view::npos) out.emplace_back(decode(piece), std::string());
            else out.emplace_back(decode(piece.substr(0, eq)), decode(piece.substr(eq + 1)));
        }
        start = amp + 1;
    }
    return out;
}

// ------------------------------------------------------------ the parser

enum class State {
    SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative, RelativeSlash,
    SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port, File, FileSlash, FileHost,
    PathStart, Path, OpaquePath, Query, Fragment,
};

// Holds no data: its static functions write straight into the fields of the Url they are given.
// After an error that Url may be half filled, so the callers pass one that they can throw away.
class Parser {
public:
    // The basic URL parser. With `state_override` (PathStart, Query or Fragment)
    // it runs as the setters do, on `url` in place.
    static std::expected<void, UrlError> run(std::string_view raw, const Url* base, Url& url,
                                             std::optional<State> state_override);

    static void shorten_path(Url& url) {
        if (url.scheme_ == "file" && url.path_.size() == 1 && is_normalized_windows_drive_letter(url.path_[0])) return;
        if (!url.path_.empty()) url.path_.pop_back();
    }

    // Username, password, host and port taken over from the base.
    static void copy_authority(Url& url, const Url& base) {
        url.username_ = base.username_;
        url.password_ = base.password_;
        url.host_kind_ = base.host_kind_;
        url.host_ = base.host_;
        url.port_ = base.port_;
    }
};

std::expected<void, UrlError> Parser::run(std::string_view raw, const Url* base, Url& url,
                                          std::optional<State> state_override) {
    // Checked once up front, because the states below work on single bytes and do not decode them.
    if (!text::is_valid_utf8(raw)) return fail(UrlError::Kind::InvalidUtf8);
    // Only a whole URL is trimmed. The outer spaces of a setter's text belong to it and are
    // escaped.
    if (!state_override) {
        // Leading and trailing C0 controls and spaces.
        while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
        while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    }
    std::string input;
    input.reserve(raw.size());
    for (char ch : raw)
        if (ch != '\t' && ch != '\n' && ch != '\r') input += ch;

    State state = state_override.value_or(State::SchemeStart);
    // Collects the current scheme, host, port, path segment or query until its end is found. A
    // state that hands over has to leave it empty, with one exception in FileHost.
    std::string buffer;
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;
    // Positions are signed because `p` becomes -1 when the text is read again from its start.
    const auto n = static_cast<std::ptrdiff_t>(input.size());
    const auto char_at = [&](std::ptrdiff_t i) -> int {
        return (i >= 0 && i < n) ? static_cast<unsigned char>(input[static_cast<std::size_t>(i)]) : -1;
    };
    const auto remaining = [&](std::ptrdiff_t i) -> std::string_view {
        return (i + 1 < n) ? std::string_view(input).substr(static_cast<std::size_t>(i + 1)) : std::string_view();
    };
    // Includes the character at `i`, while `remaining` begins after it.
    const auto from = [&](std::ptrdiff_t i) -> std::string_view {
        return (i < n) ? std::string_view(input).substr(static_cast<std::size_t>(i)) : std::string_view();
    };
    constexpr int eof = -1;
    // Whether url's scheme is special, kept in step with every change of scheme.
    bool special = scheme_is_special(url.scheme_);
    const auto set_scheme = [&](std::string scheme) {
        url.scheme_ = std::move(scheme);
        special = scheme_is_special(url.scheme_);
    };

    // One character is handled per round. A state that wants its successor to see the same
    // character steps back with --p, which the loop's ++p undoes. The end of input arrives as a
    // character of its own, -1, so that states can finish what they have collected.
    for (std::ptrdiff_t p = 0;; ++p) {
        const int c = char_at(p);
        switch (state) {
            case State::SchemeStart:
                if (is_alpha(c)) {
                    buffer += text::ascii_lower(static_cast<char>(c));
                    state = State::Scheme;
                } else {
                    state = State::NoScheme;
                    --p;
                }
                break;

            case State::Scheme:
                if (is_alnum(c) || c == '+' || c == '-' || c == '.') {
                    buffer += text::ascii_lower(static_cast<char>(c));
                } else if (c == ':') {
                    set_scheme(std::move(buffer));
                    buffer.clear();
                    // "file" has states of its own. A special scheme equal to the base's may still
                    // be a relative reference, as "http:x" is against an http base. Other special
                    // schemes lead to an authority however many slashes follow. For the rest, a
                    // '/' means an authority or a path, and its absence an opaque path, as in
                    // "mailto:a".
                    if (url.scheme_ == "file") {
                        state = State::File;
                    } else if (special && base != nullptr && base->scheme_ == url.scheme_) {
                        state = State::SpecialRelativeOrAuthority;
                    } else if (special) {
                        state = State::SpecialAuthoritySlashes;
                    } else if (remaining(p).starts_with('/')) {
                        state = State::PathOrAuthority;
                        ++p;
                    } else {
                        url.opaque_path_ = true;
                        url.opaque_path_text_.clear();
                        state = State::OpaquePath;
                    }
                } else {
                    buffer.clear();
                    state = State::NoScheme;
                    // What was read is no scheme, so the text is read again as a relative
                    // reference; the loop's ++p makes this 0.
                    p = -1;
                }
                break;

            case State::NoScheme:
                if (base == nullptr) return fail(UrlError::Kind::RelativeUrlWithoutBase);
                // An opaque base such as "mailto:a" has no segments to resolve against, so only a
                // fragment can be added to it.
                if (base->opaque_path_ && c != '#') return fail(UrlError::Kind::RelativeUrlWithOpaqueBase);
                if (base->opaque_path_ && c == '#') {
                    set_scheme(base->scheme_);
                    url.opaque_path_ = true;
                    url.opaque_path_text_ = base->opaque_path_text_;
                    url.path_.clear();
                    url.query_ = base->query_;
                    url.fragment_ = std::string();
                    state = State::Fragment;
                } else if (base->scheme_ != "file") {
                    state = State::Relative;
                    --p;
                } else {
                    state = State::File;
                    --p;
                }
                break;

            case State::SpecialRelativeOrAuthority:
                if (c == '/' && remaining(p).starts_with('/')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    // Uses up one of the two slashes; the loop's own step passes the other.
                    ++p;
                } else {
                    state = State::Relative;
                    --p;
                }
                break;

            case State::PathOrAuthority:
                // One '/' was consumed along with the scheme's colon. A second one opens an
                // authority; otherwise the path has already begun and the host kind stays None, so
                // "foo:/a" has no host and the path "/a".
                if (c == '/') {
                    state = State::Authority;
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::Relative:
                // `base` is not null here: NoScheme has tested it, and SpecialRelativeOrAuthority
                // is entered only with a base of the same scheme.
                set_scheme(base->scheme_);
                if (c == '/') {
                    state = State::RelativeSlash;
                } else if (special && c == '\\') {
                    state = State::RelativeSlash;
                } else {
                    copy_authority(url, *base);
                    url.path_ = base->path_;
                    url.query_ = base->query_;
                    if (c == '?') {
                        url.query_ = std::string();
                        state = State::Query;
                    } else if (c == '#') {
                        url.fragment_ = std::string();
                        state = State::Fragment;
                    } else if (c != eof) {
                        url.query_.reset();
                        shorten_path(url);
                        state = State::Path;
                        --p;
                    }
                }
                break;

            case State::RelativeSlash:
                if (special && (c == '/' || c == '\\')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                } else if (c == '/') {
                    state = State::Authority;
                } else {
                    // After a single slash the authority comes from the base, but the path starts
                    // afresh.
                    copy_authority(url, *base);
                    state = State::Path;
                    --p;
                }
                break;

            case State::SpecialAuthoritySlashes:
                if (c == '/' && remaining(p).starts_with('/')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    ++p;
                } else {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    --p;
                }
                break;

            case State::SpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') {
                    state = State::Authority;
                    --p;
                }
                break;

            case State::Authority:
                if (c == '@') {
                    // The earlier '@' was part of the user information after all, so it is put
                    // back in escaped form. In "a@b@h" the user name becomes "a%40b"; '%' is not
                    // in the Userinfo set, so it is not escaped twice.
                    if (at_sign_seen) buffer.insert(0, "%40");
                    at_sign_seen = true;
                    for (char ch : buffer) {
                        // The first colon separates name and password, and later ones are escaped
                        // as %3A. The flag stays set across further '@' signs, so text after them
                        // still goes to the password.
                        if (ch == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        std::string& target = password_token_seen ? url.password_ : url.username_;
                        append_encoded_byte(target, static_cast<unsigned char>(ch), EncodeSet::Userinfo);
                    }
                    buffer.clear();
                } else if (c == eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    if (at_sign_seen && buffer.empty()) return fail(UrlError::Kind::EmptyHost);
                    p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::Host;
                } else {
                    buffer += static_cast<char>(c);
                }
                break;

            case State::Host:
                // Colons between brackets belong to an IPv6 address and do not start a port.
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) return fail(UrlError::Kind::EmptyHost);
                    auto host = parse_host(buffer, !special);
                    if (!host) return std::unexpected(host.error());
                    url.host_kind_ = host->kind;
                    url.host_ = std::move(host->text);
                    buffer.clear();
                    state = State::Port;
                } else if (c == eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    --p;
                    if (special && buffer.empty()) return fail(UrlError::Kind::EmptyHost);
                    if (buffer.empty()) {
                        url.host_kind_ = HostKind::Empty;
                        url.host_.clear();
                    } else {
                        auto host = parse_host(buffer, !special);
                        if (!host) return std::unexpected(host.error());
                        url.host_kind_ = host->kind;
                        url.host_ = std::move(host->text);
                    }
                    buffer.clear();
                    state = State::PathStart;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer += static_cast<char>(c);
                }
                break;

            case State::Port:
                if (is_digit(c)) {
                    buffer += static_cast<char>(c);
                } else if (c == eof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    if (!buffer.empty()) {
                        std::uint32_t port = 0;
                        for (char d : buffer) {
                            port = port * 10 + static_cast<std::uint32_t>(d - '0');
                            // Tested after each digit, so a long number is refused before the sum
                            // could overflow; leading zeros do no harm.
                            if (port > 65535) return fail(UrlError::Kind::InvalidPort);
                        }
                        if (Url::default_port(url.scheme_) == port) url.port_.reset();
                        else url.port_ = static_cast<std::uint16_t>(port);
                        buffer.clear();
                    }
                    state = State::PathStart;
                    --p;
                } else {
                    return fail(UrlError::Kind::InvalidPort);
                }
                break;

            case State::File:
                // Set here because a relative reference against a file base arrives without a
                // scheme of its own.
                set_scheme("file");
                url.host_kind_ = HostKind::Empty;
                url.host_.clear();
                if (c == '/' || c == '\\') {
                    state = State::FileSlash;
                } else if (base != nullptr && base->scheme_ == "file") {
                    url.host_kind_ = base->host_kind_;
                    url.host_ = base->host_;
                    url.path_ = base->path_;
                    url.query_ = base->query_;
                    if (c == '?') {
                        url.query_ = std::string();
                        state = State::Query;
                    } else if (c == '#') {
                        url.fragment_ = std::string();
                        state = State::Fragment;
                    } else if (c != eof) {
                        url.query_.reset();
                        if (!starts_with_windows_drive_letter(from(p))) shorten_path(url);
                        else url.path_.clear();
                        state = State::Path;
                        --p;
                    }
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::FileSlash:
                if (c == '/' || c == '\\') {
                    state = State::FileHost;
                } else {
                    if (base != nullptr && base->scheme_ == "file") {
                        url.host_kind_ = base->host_kind_;
                        url.host_ = base->host_;
                        if (!starts_with_windows_drive_letter(from(p)) && !base->path_.empty() &&
                            is_normalized_windows_drive_letter(base->path_[0]))
                            url.path_.push_back(base->path_[0]);
                    }
                    state = State::Path;
                    --p;
                }
                break;

            case State::FileHost:
                if (c == eof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --p;
                    if (is_windows_drive_letter(buffer)) {
                        // The buffer is kept: it becomes the first path segment.
                        state = State::Path;
                    } else if (buffer.empty()) {
                        url.host_kind_ = HostKind::Empty;
                        url.host_.clear();
                        state = State::PathStart;
                    } else {
                        auto host = parse_host(buffer, false);
                        if (!host) return std::unexpected(host.error());
                        if (host->kind == HostKind::Domain && host->text == "localhost") {
                            host->kind = HostKind::Empty;
                            host->text.clear();
                        }
                        url.host_kind_ = host->kind;
                        url.host_ = std::move(host->text);
                        buffer.clear();
                        state = State::PathStart;
                    }
                } else {
                    buffer += static_cast<char>(c);
                }
                break;

            case State::PathStart:
                if (special) {
                    state = State::Path;
                    if (c != '/' && c != '\\') --p;
                } else if (!state_override && c == '?') {
                    url.query_ = std::string();
                    state = State::Query;
                } else if (!state_override && c == '#') {
                    url.fragment_ = std::string();
                    state = State::Fragment;
                } else if (c != eof) {
                    state = State::Path;
                    if (c != '/') --p;
                } else if (state_override && url.host_kind_ == HostKind::None) {
                    // Setting an empty path on a URL without a host leaves one empty segment,
                    // which is written as "/".
                    url.path_.emplace_back();
                }
                break;

            case State::Path:
                // While set_path runs, '?' and '#' do not end the path; they are escaped as %3F
                // and %23.
                if (c == eof || c == '/' || (special && c == '\\') || (!state_override && (c == '?' || c == '#'))) {
                    const bool slash = c == '/' || (special && c == '\\');
                    // A dot segment at the very end leaves an empty segment behind, so that the
                    // final slash is kept: "/a/b/.." gives "/a/". Before a further slash nothing
                    // is added.
                    if (is_double_dot(buffer)) {
                        shorten_path(url);
                        if (!slash) url.path_.emplace_back();
                    } else if (is_single_dot(buffer) && !slash) {
                        url.path_.emplace_back();
                    } else if (!is_single_dot(buffer)) {
                        if (url.scheme_ == "file" && url.path_.empty() && is_windows_drive_letter(buffer))
                            buffer[1] = ':';
                        url.path_.push_back(buffer);
                    }
                    buffer.clear();
                    if (c == '?') {
                        url.query_ = std::string();
                        state = State::Query;
                    } else if (c == '#') {
                        url.fragment_ = std::string();
                        state = State::Fragment;
                    }
                } else {
                    // Characters are escaped as they arrive, so the dot and drive-letter tests
                    // above see escaped text. Letters, '.', ':' and '|' are not in the Path set
                    // and reach them unchanged.
                    append_encoded_byte(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
                }
                break;

            case State::OpaquePath:
                if (c == '?') {
                    url.query_ = std::string();
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment_ = std::string();
                    state = State::Fragment;
                } else if (c != eof) {
                    // An opaque path is a single string: slashes and dots in it have no meaning
                    // here.
                    append_encoded_byte(url.opaque_path_text_, static_cast<unsigned char>(c), EncodeSet::C0Control);
                }
                break;

            case State::Query:
                if ((!state_override && c == '#') || c == eof) {
                    if (!url.query_) url.query_ = std::string();
                    // Escaped as a whole when its end is reached. For special URLs the apostrophe
                    // is escaped as well.
                    percent_encode_append(*url.query_, buffer, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
                    buffer.clear();
                    if (c == '#') {
                        url.fragment_ = std::string();
                        state = State::Fragment;
                    }
                } else {
                    buffer += static_cast<char>(c);
                }
                break;

            case State::Fragment:
                if (c != eof) {
                    if (!url.fragment_) url.fragment_ = std::string();
                    append_encoded_byte(*url.fragment_, static_cast<unsigned char>(c), EncodeSet::Fragment);
                }
                break;
        }
        // Reading the end is not enough to stop: a state may have stepped back (p = n - 1) or
        // started over (p = -1), and the next state then still has to see the text or its end.
        if (c == eof && p >= n) break;
    }
    return {};
}

// ------------------------------------------------------------ Url

std::expected<Url, UrlError> Url::parse(std::string_view input, const Url* base) {
    // The parts taken from `base` are copied, so it needs to live only during the call.
    Url url;
    auto ok = Parser::run(input, base, url, std::nullopt);
    if (!ok) return std::unexpected(ok.error());
    return url;
}

bool Url::is_special() const { return scheme_is_special(scheme_); }

std::optional<std::uint16_t> Url::default_port(std::string_view scheme) {
    // The -1 stored for "file" means that this scheme has no default port.
    for (const auto& [name, port] : special_schemes)
        if (name == scheme) return port < 0 ? std::nullopt : std::optional<std::uint16_t>(static_cast<std::uint16_t>(port));
    return std::nullopt;
}

std::optional<std::uint16_t> Url::port_or_known_default() const {
    if (port_) return port_;
    return default_port(scheme_);
}

std::optional<std::string_view> Url::host() const {
    if (host_kind_ == HostKind::None) return std::nullopt;
    // The view points into this Url. An Empty host gives an empty view, which is not the same as
    // no host.
    return std::string_view(host_);
}

std::string Url::host_and_port() const {
    std::string out = host_;
    if (port_) out += ":" + std::to_string(*port_);
    return out;
}

std::string Url::path() const {
    if (opaque_path_) return opaque_path_text_;
    std::string out;
    // A slash goes before each segment, so an empty last one gives the trailing slash: "a" and ""
    // make "/a/".
    for (const std::string& segment : path_) {
        out += '/';
        out += segment;
    }
    return out;
}

std::string Url::serialize(bool exclude_fragment) const {
    std::string out = scheme_;
    out += ':';
    if (host_kind_ != HostKind::None) {
        out += "//";
        // A password without a user name is written as ":p@"; when both are empty, the "@" is left
        // out too.
        if (!username_.empty() || !password_.empty()) {
            out += username_;
            if (!password_.empty()) {
                out += ':';
                out += password_;
            }
            out += '@';
        }
        out += host_;
        if (port_) {
            out += ':';
            out += std::to_string(*port_);
        }
    }
    // Without a host, a path that begins with "//" would be read back as an authority. The
    // segments "" and "x" are written as "foo:/.//x", and parsing drops the "." again.
    if (host_kind_ == HostKind::None && !opaque_path_ && path_.size() > 1 && path_[0].empty()) out += "/.";
    out += path();
    if (query_) {
        out += '?';
        out += *query_;
    }
    if (!exclude_fragment && fragment_) {
        out += '#';
        out += *fragment_;
    }
    return out;
}

std::vector<QueryPair> Url::query_pairs() const {
    if (!query_) return {};
    return form_urldecode(*query_);
}

std::string Url::origin() const {
    if (scheme_ == "blob") {
        // A blob URL carries another URL as its path and takes its origin from it. Only http and
        // https are followed, so the recursion goes one level deep.
        auto inner = Url::parse(path());
        if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
        return "null";
    }
    if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" || scheme_ == "ftp") {
        std::string out = scheme_ + "://" + host_;
        // A default port does not show up here, because it is not stored in `port_`.
        if (port_) out += ":" + std::to_string(*port_);
        return out;
    }
    // "null" is how an opaque origin is written.
    return "null";
}

std::expected<void, UrlError> Url::set_path(std::string_view path) {
    if (opaque_path_) return fail(UrlError::Kind::OpaquePath);
    Url copy = *this;
    // The state machine appends to the segments it finds, so the old ones have to go first.
    copy.path_.clear();
    if (auto r = Parser::run(path, nullptr, copy, State::PathStart); !r) return r;
    *this = std::move(copy);
    return {};
}

std::expected<void, UrlError> Url::set_query(std::string_view query) {
    Url copy = *this;
    // Present but empty, and not absent: set_query("") leaves a bare "?" in the URL, while
    // clear_query removes the query altogether.
    copy.query_ = std::string();
    if (auto r = Parser::run(query, nullptr, copy, State::Query); !r) return r;
    *this = std::move(copy);
    return {};
}

// Trailing spaces of an opaque path survive parsing only while a '?' or '#' comes after them,
// because the parser trims the end of its input. Once neither is left they are removed, so that
// the URL reads back the same: "data:x #f" without its fragment becomes "data:x".
void Url::strip_opaque_path_spaces() {
    if (!opaque_path_ || fragment_ || query_) return;
    while (!opaque_path_text_.empty() && opaque_path_text_.back() == ' ') opaque_path_text_.pop_back();
}

void Url::clear_query() {
    query_.reset();
    // Has to come after the reset, since it does nothing while a query is still set.
    strip_opaque_path_spaces();
}

void Url::clear_fragment() {
    fragment_.reset();
    strip_opaque_path_spaces();
}

std::expected<void, UrlError> Url::set_fragment(std::string_view fragment) {
    Url copy = *this;
    copy.fragment_ = std::string();
    if (auto r = Parser::run(fragment, nullptr, copy, State::Fragment); !r) return r;
    *this = std::move(copy);
    return {};
}

std::expected<void, UrlError> Url::set_port(std::optional<std::uint16_t> port) {
    if (host_kind_ == HostKind::None || host_kind_ == HostKind::Empty || scheme_ == "file")
        return fail(UrlError::Kind::CannotHavePort);
    // As in the parser, the default port is stored as none: setting 443 on an https URL clears the
    // port.
    if (port && default_port(scheme_) == *port) port.reset();
    port_ = port;
    return {};
}

// Adds to the encoded query as it stands, without decoding it: "a=1" with the pair "b", "c d"
// becomes "a=1&b=c+d". An empty span returns early, so that an absent query does not turn into an
// empty one.
void Url::append_query_pairs(std::span<const QueryPair> pairs) {
    if (pairs.empty()) return;
    std::string q = query_.value_or(std::string());
    if (!q.empty()) q += '&';
    form_urlencode_append(q, pairs);
    query_ = std::move(q);
}

// The same steps for pairs of views. Their text is encoded into the query, so it needs to live
// only during the call.
void Url::append_query_pairs(std::span<const std::pair<std::string_view, std::string_view>> pairs) {
    if (pairs.empty()) return;
    std::string q = query_.value_or(std::string());
    if (!q.empty()) q += '&';
    form_urlencode_append(q, pairs);
    query_ = std::move(q);
}

}  // namespace orvex::url
