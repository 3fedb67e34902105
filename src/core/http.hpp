// The service HTTP client: default headers, absolute URLs, JSON requests and answers,
// multipart uploads, and the one sender through which every request goes.
#pragma once

#include "core/errors.hpp"
#include "core/net/http_transport.hpp"
#include "core/base/json.hpp"

#include <boost/asio/awaitable.hpp>

#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvex::x402 {
class X402Payer;
}

namespace orvex::http {

// A failed answer, as kept by the client: at most 4096 characters of body.
struct HttpErrorDetail {
    std::uint16_t status = 0;
    std::string url;
    std::string message;
    std::optional<std::string> body_snippet;

    HttpErrorInfo to_info() const { return {status, url, message, body_snippet}; }
    // The text form of HttpErrorInfo.
    std::string to_string() const { return to_info().to_string(); }
};

class HttpError {
public:
    // InvalidInput: an argument other than the URL refused before anything is sent (an
    // API key holding a control character), shown as its text alone.
    enum class Kind : std::uint8_t { Request, Response, InvalidUrl, JsonParse, InvalidInput };

    static HttpError request(TransportError e) { return HttpError(Kind::Request, std::move(e)); }
    static HttpError response(HttpErrorDetail d) { return HttpError(Kind::Response, std::move(d)); }
    static HttpError invalid_url(std::string text) { return HttpError(Kind::InvalidUrl, std::move(text)); }
    static HttpError json_parse(std::string text) { return HttpError(Kind::JsonParse, std::move(text)); }
    static HttpError invalid_input(std::string text) { return HttpError(Kind::InvalidInput, std::move(text)); }

    // The detail of a failed answer: message "request_failed", the first 4096
    // characters of `body` as snippet when a body is given.
    static HttpErrorDetail from_response(std::uint16_t status, std::string_view url,
                                         std::optional<std::string_view> body);

    Kind kind() const { return kind_; }
    const TransportError* transport() const { return std::get_if<TransportError>(&payload_); }
    const HttpErrorDetail* detail() const { return std::get_if<HttpErrorDetail>(&payload_); }
    // The text of InvalidUrl, JsonParse and InvalidInput; empty otherwise.
    const std::string& text() const;

    // "request failed: {} (is_connect={}, is_timeout={})", the HttpErrorInfo text,
    // "invalid url: {}", "json parse error: {}" or the InvalidInput text.
    std::string to_string() const;

private:
    using Payload = std::variant<TransportError, HttpErrorDetail, std::string>;
    HttpError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
    Kind kind_;
    Payload payload_;
};

template <class T>
using HttpResult = std::expected<T, HttpError>;

// The core error for an HttpError, kind by kind: Request -> CoreError::Http (the
// transport's error), Response -> CoreError::HttpResponse (same fields), InvalidUrl and
// InvalidInput -> CoreError::InvalidInput, JsonParse -> CoreError::Protocol (each with
// its text).
CoreError to_core_error(const HttpError& error);

// The header that carries the signed payment on the paid second send.
inline constexpr std::string_view payment_signature_header = "PAYMENT-SIGNATURE";

// One file part of a multipart upload.
struct MultipartFile {
    std::string field;
    std::string filename;
    std::string bytes;
    std::optional<std::string> content_type;

    MultipartFile(std::string_view field_, std::string_view filename_, std::string bytes_,
                  std::optional<std::string> content_type_)
        : field(field_), filename(filename_), bytes(std::move(bytes_)), content_type(std::move(content_type_)) {}
};

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// A JSON request body, written once with the project's writer: from a JSON value
// (keys sorted), an ordered value (insertion order), or text already written.
struct JsonBody {
    std::string text;
    JsonBody(const json::Value& v) : text(json::dump(v)) {}
    JsonBody(const json::Ordered& v) : text(json::dump(v)) {}
    static JsonBody from_text(std::string t) {
        JsonBody b;
        b.text = std::move(t);
        return b;
    }

private:
    JsonBody() = default;
};

// A 2xx answer whose JSON text is read by the caller, into the sink of the JSON reader it
// chooses (a JSON value with `value`; the bridge reads it into Python objects).
struct JsonText {
    std::string url;
    std::string body;

    // The body read as a JSON value (of it what `keep` keeps); a body that is not one
    // JSON document is HttpError::JsonParse ("{reader error}: {first 100 bytes}").
    HttpResult<json::Tree> value(const json::Shape& keep = json::keep_whole()) const;
    // The HttpError::JsonParse of a body that the reader refused with `failure`.
    HttpError refused(const json::ParseFailure& failure) const;
};

// The one rule that joins a service path to a base URL (without trailing "/"): a path
// starting with "http://" or "https://" unchanged; otherwise the base, "/" and the path
// without its leading "/", and without a leading "api/" when the base already ends in
// "/api" (so a base from backend_url_api() never gives "/api/api/").
std::string join_base_path(std::string_view base, std::string_view path);

// True when `s` is a media type: type "/" subtype, then any "; name=value"
// parameters (value a token or a quoted string).
bool is_media_type(std::string_view s);

namespace detail {
// The text of a reader's error: a string, or a type with `message` or `to_string()`.
template <class E>
std::string error_text(const E& e) {
    if constexpr (std::is_convertible_v<const E&, std::string>) return std::string(e);
    else if constexpr (requires { e.message; }) return std::string(e.message);
    else return e.to_string();
}

// The first `max_bytes` bytes of `body`, cut back to the start of a character that
// would be split, decoded lossily.
std::string body_prefix(std::string_view body, std::size_t max_bytes);

// The JSON reader's error text for a body that is not one JSON document; else the body
// read into `out`, of it what `keep` keeps.
std::optional<std::string> parse_value(std::string_view body, json::Tree& out,
                                       const json::Shape& keep = json::keep_whole());

// What of an answer a reader reads: its static `shape()` when it names one, else the
// whole answer.
template <class Reader>
const json::Shape& reader_shape() {
    if constexpr (requires { { Reader::shape() } -> std::convertible_to<const json::Shape&>; }) return Reader::shape();
    else return json::keep_whole();
}

// The reader of the verbs without one: the answer's whole tree, as read.
struct WholeAnswer {};

// What an answer reader is handed: the body's JSON value, or, for a reader that takes
// a json::Parsed, the value with the keys that the body's objects repeat (a record read
// from the body bytes refuses a field given twice: record::check_repeated_fields).
template <class Reader>
using read_input_t =
    std::conditional_t<std::is_invocable_v<Reader&, const json::Parsed&>, json::Parsed, json::Value>;
template <class Reader>
struct read_value {
    using type = typename std::invoke_result_t<Reader&, const read_input_t<Reader>&>::value_type;
};
template <>
struct read_value<WholeAnswer> {
    using type = json::Tree;
};
template <class Reader>
using read_value_t = typename read_value<Reader>::type;
template <class Reader>
concept AnswerReader = std::is_same_v<Reader, WholeAnswer> || std::is_invocable_v<Reader&, const json::Parsed&> ||
                       std::is_invocable_v<Reader&, const json::Value&>;
}  // namespace detail

class HttpClient {
public:
    // A client for `base_url` (trailing "/" removed) with the bearer key (none when
    // empty), the user and organisation ids of the environment, the payer of the
    // environment's key (if any) and a whole-request time-out of `timeout_secs` (0 fails
    // every request at once as timed out).
    static HttpResult<HttpClient> create(std::string_view base_url, std::string_view api_key,
                                         std::uint64_t timeout_secs);

    const std::string& base_url() const { return s_->base_url; }
    const std::string& api_key() const { return s_->api_key; }
    const HttpTransport& transport() const { return s_->transport; }
    bool has_payer() const { return s_->payer != nullptr; }

    // The absolute URL for a path: "http://" / "https://" paths unchanged, else the
    // base, "/" and the path without leading "/" (and without a leading "api/" when
    // the base ends in "/api").
    std::string abs_url(std::string_view path) const;

    // The verbs. Each reads a JSON answer once, into one tree; the overloads with a
    // reader hand that tree to `read` (const json::Value& -> std::expected<T, E>), or the
    // tree with the body's repeated keys to a reader of a const json::Parsed&. A reader
    // that names a `shape()` (record::shape_of, say) has the tree of those parts alone.
    boost::asio::awaitable<HttpResult<json::Tree>> get(std::string path,
                                                       std::optional<QueryPairs> query = std::nullopt) const;
    boost::asio::awaitable<HttpResult<json::Tree>> post_json(std::string path, JsonBody body) const;
    boost::asio::awaitable<HttpResult<json::Tree>> post_json_with_headers(
        std::string path, JsonBody body, std::optional<HeaderList> headers) const;
    boost::asio::awaitable<HttpResult<json::Tree>> patch_json(std::string path, JsonBody body) const;
    boost::asio::awaitable<HttpResult<void>> delete_(std::string path) const;
    boost::asio::awaitable<HttpResult<json::Tree>> post_multipart(
        std::string path, std::vector<std::pair<std::string, std::string>> fields,
        std::vector<MultipartFile> files) const;

    // The same requests, answered with the unread text of the answer (a status outside
    // 200-299 is HttpError::Response) for a caller that reads it itself.
    boost::asio::awaitable<HttpResult<JsonText>> get_text(std::string path,
                                                          std::optional<QueryPairs> query = std::nullopt) const;
    boost::asio::awaitable<HttpResult<JsonText>> post_json_text(std::string path, JsonBody body) const;
    boost::asio::awaitable<HttpResult<JsonText>> post_multipart_text(
        std::string path, std::vector<std::pair<std::string, std::string>> fields,
        std::vector<MultipartFile> files) const;

    template <class Reader>
    auto get(std::string path, std::optional<QueryPairs> query, Reader read) const {
        return call_json(*this, "GET", abs_url(path), std::move(query), std::nullopt, std::nullopt, std::move(read));
    }
    template <class Reader>
    auto post_json(std::string path, JsonBody body, Reader read) const {
        return call_json(*this, "POST", abs_url(path), std::nullopt, std::move(body), std::nullopt, std::move(read));
    }
    template <class Reader>
    auto post_json_with_headers(std::string path, JsonBody body, std::optional<HeaderList> headers,
                                Reader read) const {
        return call_json(*this, "POST", abs_url(path), std::nullopt, std::move(body), std::move(headers),
                         std::move(read));
    }
    template <class Reader>
    auto patch_json(std::string path, JsonBody body, Reader read) const {
        return call_json(*this, "PATCH", abs_url(path), std::nullopt, std::move(body), std::nullopt, std::move(read));
    }

    // Sends a JSON request to `path` (resolved by abs_url; `body` with its content
    // type, `headers` added) through send_with_x402_retry and returns the answer
    // whatever its status, for a caller that reads the answer itself (an empty body,
    // the whole body of an error answer, its headers). The coroutine holds a copy of
    // the client.
    boost::asio::awaitable<HttpResult<Response>> send_json_request(std::string method, std::string path,
                                                                   std::optional<JsonBody> body,
                                                                   std::optional<HeaderList> headers = std::nullopt) const;

    // Sends a fully built request (absolute URL) with the client's default headers and
    // returns the last answer whatever its status. When the client holds a payer, a 402
    // answer with a payable requirement is paid and the request sent once more with
    // "PAYMENT-SIGNATURE" -- only for a request to the client's own origin (scheme,
    // host, port of the base URL) whose answer did not come through a redirect, and
    // never for a multipart body (sent once). Every payment problem gives back the 402;
    // the one error of its own is a signature that cannot be a header value
    // (HttpError::InvalidUrl "invalid x402 payment signature header").
    boost::asio::awaitable<HttpResult<Response>> send_with_x402_retry(Request request) const;

    // Reads one answer: a status outside 200-299 is HttpError::Response; a body that is
    // not one JSON document is HttpError::JsonParse ("{reader error}: {first 100 bytes}").
    // Of the body what `keep` keeps.
    static HttpResult<json::Tree> parse_json(std::uint16_t status, std::string_view url, std::string_view body,
                                             const json::Shape& keep = json::keep_whole());
    // The same, with the keys that the body's objects give more than once.
    static HttpResult<json::Parsed> parse_json_tracking_duplicates(std::uint16_t status, std::string_view url,
                                                                   std::string_view body,
                                                                   const json::Shape& keep = json::keep_whole());
    // The same answer left unread: its text, or HttpError::Response.
    static HttpResult<JsonText> answer_text(std::uint16_t status, std::string url, std::string body);

    // The answer read by `read` (const json::Value& or const json::Parsed& ->
    // std::expected<T, E>), of it what the reader's shape keeps; its error is
    // HttpError::JsonParse as above.
    template <class Reader>
        requires detail::AnswerReader<std::remove_cvref_t<Reader>>
    static auto parse_json(std::uint16_t status, std::string_view url, std::string_view body, Reader&& read)
        -> HttpResult<detail::read_value_t<std::remove_cvref_t<Reader>>> {
        using R = std::remove_cvref_t<Reader>;
        if constexpr (std::is_same_v<R, detail::WholeAnswer>) return parse_json(status, url, body);
        else return read_answer(status, url, body, read);
    }

private:
    template <class Reader>
    static auto read_answer(std::uint16_t status, std::string_view url, std::string_view body, Reader& read)
        -> HttpResult<detail::read_value_t<Reader>> {
        using Input = detail::read_input_t<Reader>;
        const json::Shape& keep = detail::reader_shape<Reader>();
        auto v = [&] {
            if constexpr (std::is_same_v<Input, json::Parsed>)
                return parse_json_tracking_duplicates(status, url, body, keep);
            else
                return parse_json(status, url, body, keep);
        }();
        if (!v) return std::unexpected(std::move(v.error()));
        auto r = read(static_cast<const Input&>(*v));
        if (!r)
            return std::unexpected(
                HttpError::json_parse(detail::error_text(r.error()) + ": " + detail::body_prefix(body, 100)));
        return std::move(*r);
    }

    struct State {
        std::string base_url;
        std::string api_key;
        // The payment signer (X402Payer::from_env at construction); none without a usable key.
        std::shared_ptr<const x402::X402Payer> payer;
        HttpTransport transport;
    };
    explicit HttpClient(std::shared_ptr<const State> s) : s_(std::move(s)) {}

    template <class Reader>
    using ReadT = detail::read_value_t<Reader>;

    // The coroutines hold a copy of the client, so the caller's handle may go away.
    template <class Reader>
    static boost::asio::awaitable<HttpResult<ReadT<Reader>>> call_json(
        HttpClient self, std::string method, std::string url, std::optional<QueryPairs> query,
        std::optional<JsonBody> body, std::optional<HeaderList> headers, Reader read) {
        auto r = co_await self.send_json(std::move(method), url, std::move(query), std::move(body), std::move(headers));
        if (!r) co_return std::unexpected(std::move(r.error()));
        co_return parse_json(r->status, url, r->body, read);
    }

    static boost::asio::awaitable<HttpResult<JsonText>> call_text(HttpClient self, std::string method,
                                                                  std::string url, std::optional<QueryPairs> query,
                                                                  std::optional<JsonBody> body);

    static boost::asio::awaitable<HttpResult<Response>> send_json_owned(HttpClient self, std::string method,
                                                                        std::string url, std::optional<JsonBody> body,
                                                                        std::optional<HeaderList> headers);

    // Builds and sends a JSON request to the absolute `url`; the answer whatever its status.
    boost::asio::awaitable<HttpResult<Response>> send_json(std::string method, std::string url,
                                                           std::optional<QueryPairs> query,
                                                           std::optional<JsonBody> body,
                                                           std::optional<HeaderList> headers) const;

    std::shared_ptr<const State> s_;
};

// The transport settings of the service client: whole-request time-out, 30 s connect
// time-out, 200 idle connections for 90 s, TCP keep-alive after 60 s idle, no-delay.
TransportSettings service_transport_settings(std::optional<Millis> request_timeout);

// A plain client without default headers: the transport settings of HttpClient and a
// request time-out of `timeout_secs` seconds, 300 when not given. Never fails.
HttpTransport build_pooled_client(std::optional<std::uint64_t> timeout_secs = std::nullopt);

}  // namespace orvex::http
