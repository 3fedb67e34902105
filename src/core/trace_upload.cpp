#include "core/trace_upload.hpp"

#include "core/polling.hpp"
#include "core/base/text.hpp"
#include "core/base/url.hpp"

#include <fmt/format.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace orvex::trace_upload {

namespace asio = boost::asio;

namespace {

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    std::size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        pos += to.size();
    }
}

// The characters that end a URL written in a text (JSON strings, messages, markup).
bool ends_url(char c) {
    return c == '"' || c == '\'' || c == '<' || c == '>' || c == '\\' || c == ' ' || c == '\t' || c == '\n' ||
           c == '\r' || c == ')' || c == '`';
}

// Cuts the query and fragment of every http(s) URL in `s`.
void cut_url_queries(std::string& s) {
    for (std::string_view scheme : {"http://", "https://"}) {
        std::size_t pos = 0;
        while ((pos = s.find(scheme, pos)) != std::string::npos) {
            std::size_t end = pos + scheme.size();
            while (end < s.size() && !ends_url(s[end])) ++end;
            const std::size_t cut = s.find_first_of("?#", pos);
            if (cut != std::string::npos && cut < end) s.erase(cut, end - cut);
            pos += scheme.size();
        }
    }
}

// ---------------------------------------------------------------- query values
//
// A server may echo the query of the URL it was asked for in many spellings: as sent,
// percent-decoded, percent-encoded once more or any number of times, inside a JSON
// string ("\u0026", "\/"), inside XML ("&amp;"), or one parameter alone. Each value of
// the presigned URL's query is looked for in the text with every escape undone once,
// then twice, and so on until undoing changes nothing more, and removed wherever it
// stands: a value of at least `standalone_length` bytes anywhere, a shorter one (an
// expiry, "host") where it follows its own name ("name=value", "\"name\":\"value\"",
// "<name>value</name>").

constexpr std::size_t standalone_length = 8;

void append_utf8(std::string& out, char32_t cp) {
    char bytes[U8_MAX_LENGTH];
    std::int32_t n = 0;
    U8_APPEND_UNSAFE(bytes, n, static_cast<UChar32>(cp));
    out.append(bytes, static_cast<std::size_t>(n));
}

// A text with every escape undone once, and for each of its bytes the span of the text
// it was read from.
struct Unescaped {
    std::string bytes;
    std::vector<std::size_t> begin, end;  // of the text's piece that gave bytes[i]
};

Unescaped unescape(std::string_view t) {
    Unescaped u;
    u.bytes.reserve(t.size());
    u.begin.reserve(t.size());
    u.end.reserve(t.size());
    // The JSON reader's hexadecimal digits: four at `at` as a code unit, two as a byte.
    const auto hex4 = [&](std::size_t at) -> std::optional<char32_t> {
        std::uint32_t v = 0;
        if (at > t.size() || !json::detail::hex4(t.data() + at, t.data() + t.size(), v)) return std::nullopt;
        return static_cast<char32_t>(v);
    };
    const auto hex2 = [&](std::size_t at) -> int {
        if (at + 2 > t.size()) return -1;
        const int hi = json::detail::hex_digit(t[at]), lo = json::detail::hex_digit(t[at + 1]);
        return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
    };
    static constexpr std::pair<std::string_view, char> entities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&#39;", '\''}, {"&#x27;", '\''}};
    for (std::size_t i = 0; i < t.size();) {
        const std::size_t start = i;
        const std::size_t before = u.bytes.size();
        const char c = t[i];
        if (const int byte = c == '%' ? hex2(i + 1) : -1; byte >= 0) {
            u.bytes += static_cast<char>(byte);
            i += 3;
        } else if (c == '\\' && i + 1 < t.size() && t[i + 1] == 'u' && hex4(i + 2)) {
            char32_t cp = *hex4(i + 2);
            i += 6;
            if (cp >= 0xD800 && cp <= 0xDBFF && i + 6 <= t.size() && t[i] == '\\' && t[i + 1] == 'u') {
                if (auto low = hex4(i + 2); low && *low >= 0xDC00 && *low <= 0xDFFF) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
                    i += 6;
                }
            }
            if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
            append_utf8(u.bytes, cp);
        } else if (c == '\\' && i + 1 < t.size() && (t[i + 1] == '/' || t[i + 1] == '\\' || t[i + 1] == '"')) {
            u.bytes += t[i + 1];
            i += 2;
        } else {
            bool entity = false;
            if (c == '&') {
                for (const auto& [name, ch] : entities) {
                    if (t.substr(i).starts_with(name)) {
                        u.bytes += ch;
                        i += name.size();
                        entity = true;
                        break;
                    }
                }
            }
            if (!entity) {
                u.bytes += c;
                ++i;
            }
        }
        for (std::size_t k = before; k < u.bytes.size(); ++k) {
            u.begin.push_back(start);
            u.end.push_back(i);
        }
    }
    return u;
}

// `u` (a text with escapes undone) with its escapes undone once more, its spans those of
// the text `u` was read from; false when it has none left.
bool unescape_again(Unescaped& u) {
    Unescaped next = unescape(u.bytes);
    // (Undoing an escape always makes the text shorter.)
    if (next.bytes.size() == u.bytes.size()) return false;
    for (std::size_t i = 0; i < next.bytes.size(); ++i) {
        next.begin[i] = u.begin[next.begin[i]];
        next.end[i] = u.end[next.end[i] - 1];
    }
    u = std::move(next);
    return true;
}

// The spellings, with escapes undone, of one piece of a query as it stands in the URL:
// as written, percent-decoded (once, and until nothing changes), form-decoded ("+" as a
// space) and form-encoded (a space as "+").
std::vector<std::string> spellings(std::string_view raw) {
    std::vector<std::string> out;
    const auto add = [&](std::string s) {
        if (!s.empty() && std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
    };
    add(std::string(raw));
    const std::string decoded = url::percent_decode(raw);
    add(decoded);
    std::string plus_as_space(raw);
    std::replace(plus_as_space.begin(), plus_as_space.end(), '+', ' ');
    add(url::percent_decode(plus_as_space));
    std::string space_as_plus = decoded;
    std::replace(space_as_plus.begin(), space_as_plus.end(), ' ', '+');
    add(std::move(space_as_plus));
    std::string whole = decoded;
    for (std::string again = url::percent_decode(whole); again != whole; again = url::percent_decode(whole))
        whole = std::move(again);
    add(std::move(whole));
    return out;
}

// Marks [from, to) of the unescaped text for removal.
void mark(std::vector<std::pair<std::size_t, std::size_t>>& spans, const Unescaped& u, std::size_t from, std::size_t to) {
    if (from < to) spans.emplace_back(u.begin[from], u.end[to - 1]);
}

void find_query_values(const Unescaped& u, std::string_view query, std::vector<std::pair<std::size_t, std::size_t>>& spans);

// `text` without every spelling of the values of `url`'s query.
std::string without_query_values(std::string_view text, std::string_view url) {
    const std::size_t q = url.find('?');
    if (q == std::string_view::npos) return std::string(text);
    std::string_view query = url.substr(q + 1);
    query = query.substr(0, query.find('#'));
    if (query.empty()) return std::string(text);

    std::vector<std::pair<std::size_t, std::size_t>> spans;
    Unescaped u = unescape(text);
    do {
        find_query_values(u, query, spans);
    } while (unescape_again(u));
    if (spans.empty()) return std::string(text);
    std::sort(spans.begin(), spans.end());
    std::string out;
    out.reserve(text.size());
    std::size_t kept = 0;
    for (const auto& [a, e] : spans) {
        if (a > kept) out.append(text.substr(kept, a - kept));
        kept = std::max(kept, e);
    }
    if (kept < text.size()) out.append(text.substr(kept));
    return out;
}

// Marks in `spans` every place of the text that `u` was read from where it spells a
// value of `query`.
void find_query_values(const Unescaped& u, std::string_view query, std::vector<std::pair<std::size_t, std::size_t>>& spans) {
    const std::string& b = u.bytes;
    const auto each = [&](std::string_view needle, auto&& on_match) {
        for (std::size_t at = b.find(needle); at != std::string::npos; at = b.find(needle, at + 1)) on_match(at);
    };
    std::size_t from = 0;
    while (from <= query.size()) {
        std::size_t amp = query.find('&', from);
        if (amp == std::string_view::npos) amp = query.size();
        const std::string_view piece = query.substr(from, amp - from);
        from = amp + 1;
        const std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos) continue;
        const auto names = spellings(piece.substr(0, eq));
        for (const std::string& value : spellings(piece.substr(eq + 1))) {
            if (value.size() >= standalone_length) {
                each(value, [&](std::size_t at) { mark(spans, u, at, at + value.size()); });
                continue;
            }
            for (const std::string& name : names) {
                for (const std::string& before : {name + "=", "\"" + name + "\":\"", "\"" + name + "\": \"", "<" + name + ">"}) {
                    each(before + value, [&](std::size_t at) {
                        const std::size_t v = at + before.size();
                        const std::size_t after = v + value.size();
                        // The whole value, not the start of a longer one.
                        const char next = after < b.size() ? b[after] : '\0';
                        if (before.front() == '"' ? next == '"' : before.front() == '<' ? next == '<'
                                                                : (next == '\0' || next == '&' || next == ' ' ||
                                                                   next == '"' || next == '\'' || next == '<' ||
                                                                   next == '\n' || next == '\r' || next == '#' ||
                                                                   next == ',' || next == ';' || next == ')'))
                            mark(spans, u, v, after);
                    });
                }
            }
        }
    }
}

TransportError transport_error(std::string message) {
    TransportError e;
    e.message = std::move(message);
    return e;
}

constexpr std::string_view kDefaultContentType = "application/json";

}  // namespace

std::string redact_url(std::string_view url) { return url::without_userinfo(url.substr(0, url.find_first_of("?#"))); }

std::string scrub_url(std::string_view text, std::string_view url) {
    std::string out(text);
    const std::size_t cut = url.find_first_of("?#");
    if (cut != std::string_view::npos) {
        const std::string redacted = redact_url(url);
        replace_all(out, url, redacted);
        // As the transport writes it in its texts (the serialisation, without fragment).
        if (auto u = url::Url::parse(url)) {
            for (const std::string& written : {u->href(), u->serialize(true)})
                if (written != url) replace_all(out, written, redacted);
        }
        // The query and the fragment, each on its own and together.
        const std::string_view tail = url.substr(cut);
        replace_all(out, tail, "");
        const std::size_t hash = tail.find('#', 1);
        if (tail.front() == '?' && hash != std::string_view::npos) {
            replace_all(out, tail.substr(0, hash), "");
            replace_all(out, tail.substr(hash), "");
        }
        out = without_query_values(out, url);
    }
    cut_url_queries(out);
    return out;
}

std::string scrubbed_excerpt(std::string_view body, std::string_view url, std::size_t chars) {
    // A spelling of a value cut off by the end of the part scrubbed is not found: the
    // part grows until what is shown lies well before its end.
    const std::size_t margin = 6 * url.size() + 64;
    for (std::size_t part = 4 * chars + 4 * margin;; part *= 4) {
        const bool whole = part >= body.size();
        const std::string scrubbed = scrub_url(text::decode_utf8_lossy(body.substr(0, part)), url);
        const std::string_view shown = text::take_chars(scrubbed, chars);
        if (whole || shown.size() + 3 * margin <= scrubbed.size()) return std::string(shown);
    }
}

CoreError map_http_error(const http::HttpError& error) {
    switch (error.kind()) {
        case http::HttpError::Kind::Request: return CoreError::http(*error.transport());
        case http::HttpError::Kind::Response: return CoreError::http_response(error.detail()->to_info());
        case http::HttpError::Kind::InvalidUrl:
        case http::HttpError::Kind::JsonParse:
        case http::HttpError::Kind::InvalidInput: return CoreError::internal(error.to_string());
    }
    return CoreError::internal(error.to_string());
}

http::HttpResult<UploadUrlResponse> read_upload_url_answer(std::uint16_t status, std::string_view url,
                                                           std::string_view body) {
    if (status < 200 || status > 299)
        return std::unexpected(http::HttpError::response(http::HttpError::from_response(status, url, body)));

    // The text of a refused answer: the reader's message alone. The answer carries a
    // secret (the signed upload URL), so its reader quotes no value of it and no part
    // of its body is shown.
    auto refused = [](std::string_view message) {
        return std::unexpected(http::HttpError::json_parse(std::string(message)));
    };

    auto parsed = json::parse_tracking_duplicates(body, record::shape_of<UploadUrlResponse>());
    if (!parsed) return refused(parsed.error().message);
    // A field given twice: the answer is ambiguous (which upload_url is meant?).
    if (auto st = record::check_repeated_fields<UploadUrlResponse>(*parsed); !st)
        return refused(st.error().message);
    auto r = record::read<UploadUrlResponse>(parsed->value, record::secret_bearing);
    if (!r) return refused(r.error().message);
    return std::move(*r);
}

http::TransportSettings upload_transport_settings(std::uint64_t timeout_secs) {
    constexpr std::uint64_t max_secs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000);
    http::TransportSettings s = http::service_transport_settings(
        http::Millis(static_cast<std::int64_t>(std::min(timeout_secs, max_secs)) * 1000));
    s.default_headers.clear();
    s.max_redirects = 0;  // a 3xx is the answer
    return s;
}

Result<TraceUploadClient> TraceUploadClient::create(std::string_view base_url, std::string_view api_key,
                                                    std::uint64_t timeout_secs) {
    // A time-out that no duration can hold is refused, not cut to one that it can.
    if (auto t = polling::seconds_argument("timeout_secs", timeout_secs); !t)
        return std::unexpected(CoreError::invalid_input(std::move(t.error())));
    auto client = http::HttpClient::create(base_url, api_key, timeout_secs);
    if (!client) return std::unexpected(CoreError::internal("failed to create http client: " + client.error().to_string()));
    std::string_view base = base_url;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    return TraceUploadClient(std::move(*client), std::string(base), timeout_secs);
}

Result<std::size_t> TraceUploadClient::trace_size(const json::Value& trace) {
    std::string text;
    json::dump_to(text, trace);
    return text.size();
}

Result<bool> TraceUploadClient::should_upload(const json::Value& trace, std::size_t threshold_bytes) {
    auto size = trace_size(trace);
    if (!size) return std::unexpected(std::move(size.error()));
    return *size > threshold_bytes;
}

asio::awaitable<Result<UploadUrlResponse>> TraceUploadClient::create_upload_url(
    std::optional<std::string> content_type, std::optional<std::int64_t> expires_in_seconds) const {
    return request_upload_url(*this, std::move(content_type), expires_in_seconds);
}

asio::awaitable<Result<std::string>> TraceUploadClient::upload_trace(json::Value trace,
                                                                     std::optional<std::string> content_type,
                                                                     std::optional<std::int64_t> expires_in_seconds) const {
    return upload(*this, std::move(trace), std::move(content_type), expires_in_seconds);
}

asio::awaitable<Result<UploadUrlResponse>> TraceUploadClient::request_upload_url(
    TraceUploadClient self, std::optional<std::string> content_type, std::optional<std::int64_t> expires) {
    json::Value body = json::Value::object();
    body["content_type"] = content_type ? std::move(*content_type) : std::string(kDefaultContentType);
    if (expires) body["expires_in_seconds"] = *expires;
    const std::string url = self.client_.abs_url(upload_url_path);
    auto answer = co_await self.client_.send_json_request("POST", std::string(upload_url_path), http::JsonBody(body));
    if (!answer) co_return std::unexpected(map_http_error(answer.error()));
    auto r = read_upload_url_answer(answer->status, url, answer->body);
    if (!r) co_return std::unexpected(map_http_error(r.error()));
    co_return std::move(*r);
}

asio::awaitable<Result<std::string>> TraceUploadClient::upload(TraceUploadClient self, json::Value trace,
                                                               std::optional<std::string> content_type,
                                                               std::optional<std::int64_t> expires) {
    const std::string type = content_type ? std::move(*content_type) : std::string(kDefaultContentType);
    // Checked before anything is sent: no upload URL is asked for an upload that
    // cannot be made.
    if (!http::is_valid_header_value(type))
        co_return std::unexpected(CoreError::http(
            transport_error("invalid value for header Content-Type: control characters are not allowed")));

    std::string text;
    json::dump_to(text, trace);
    trace = json::Value();  // the text is all that is needed from here on

    auto answer = co_await request_upload_url(self, type, expires);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    UploadUrlResponse target = std::move(*answer);

    if (target.max_size_bytes && static_cast<std::int64_t>(text.size()) > *target.max_size_bytes)
        co_return std::unexpected(
            CoreError::validation(fmt::format("trace exceeds max size {} bytes", *target.max_size_bytes)));

    const std::string shown = redact_url(target.upload_url);
    auto parsed = url::Url::parse(target.upload_url);
    if (!parsed)
        co_return std::unexpected(CoreError::http(
            transport_error(fmt::format("invalid upload URL ({}): {}", shown, parsed.error().message()))));
    if (parsed->scheme() != "http" && parsed->scheme() != "https")
        co_return std::unexpected(CoreError::http(
            transport_error(fmt::format("upload URL scheme is not allowed: {}", parsed->scheme()))));

    http::HttpTransport transport(upload_transport_settings(self.timeout_secs_));
    http::Request put;
    put.method = "PUT";
    put.url = target.upload_url;
    put.headers.emplace_back("Content-Type", type);
    put.body = std::move(text);
    auto response = co_await transport.send(std::move(put));
    if (!response) {
        TransportError e = std::move(response.error());
        e.message = scrub_url(e.message, target.upload_url);
        co_return std::unexpected(CoreError::http(std::move(e)));
    }
    if (response->status >= 200 && response->status <= 299) co_return std::move(target.trace_ref);
    const std::string body = scrubbed_excerpt(response->body, target.upload_url, 200);
    co_return std::unexpected(
        CoreError::http_response(response->status, shown, "trace_upload_failed", std::string_view(body)));
}

}  // namespace orvex::trace_upload
