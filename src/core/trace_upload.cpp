/*
 * Sends a trace in two steps: a JSON POST through the service client obtains an upload URL, then a
 * separate transport PUTs the serialised trace there. The public members only start static
 * coroutines, which hold their own copy of the client. upload() checks the content type,
 * serialises, asks for the URL, checks size and scheme, and sends, so each failure ends the work
 * before the next step. Service errors are mapped to CoreError, while texts from the PUT are
 * scrubbed of the URL's secret parts first.
 */
#include "core/trace_upload.hpp"

#include "core/polling.hpp"
#include "core/base/url.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <utility>

namespace orvex::trace_upload {

namespace asio = boost::asio;

namespace {

TransportError transport_error(std::string message) {
    TransportError e;
    e.message = std::move(message);
    return e;
}

constexpr std::string_view kDefaultContentType = "application/json";

// The end of an upload's time-out, started now; none for no time-out (0) or one beyond
// any upload's life.
ScrubDeadline scrub_deadline(std::uint64_t timeout_secs) {
    // A hundred years is 3,153,600,000 seconds, about 3.15e18 ns. That fits a signed 64-bit
    // nanosecond count (about 9.22e18), so the cap also keeps the cast and the addition below from
    // overflowing.
    constexpr std::uint64_t max_secs = std::uint64_t{100} * 365 * 24 * 3600;
    if (timeout_secs == 0 || timeout_secs > max_secs) return std::nullopt;
    return std::chrono::steady_clock::now() + std::chrono::seconds(static_cast<std::int64_t>(timeout_secs));
}

}  // namespace

CoreError map_http_error(const http::HttpError& error) {
    switch (error.kind()) {
        // The transport error is dereferenced without a test, so this relies on a Request error
        // carrying one; the Response case relies on detail() in the same way.
        case http::HttpError::Kind::Request: return CoreError::http(*error.transport());
        case http::HttpError::Kind::Response: return CoreError::http_response(error.detail()->to_info());
        case http::HttpError::Kind::InvalidUrl:
        case http::HttpError::Kind::JsonParse:
        case http::HttpError::Kind::InvalidInput: return CoreError::internal(error.to_string());
    }
    // Reached only if kind() holds a value outside the enumerators. The switch has no default, so
    // a compiler can warn when a new kind is left out.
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

    // Parsing keeps track of repeated keys because an ordinary parsed object could no longer show
    // them. The check below needs that record, so it must run on this result before the fields are
    // read.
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
    // The largest number of whole seconds whose milliseconds fit in int64: 9223372036854775.
    // Larger values are clamped to it before the multiplication, which would otherwise overflow.
    constexpr std::uint64_t max_secs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000);
    http::TransportSettings s = http::service_transport_settings(
        http::Millis(static_cast<std::int64_t>(std::min(timeout_secs, max_secs)) * 1000));
    // Whatever headers the service settings bring are dropped, so they cannot travel to the
    // storage URL.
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

// Uses the same json::dump_to as upload(), so the size measured here is the length of the body
// that would be sent. The whole text is built just to be counted, which costs memory in proportion
// to the trace.
Result<std::size_t> TraceUploadClient::trace_size(const json::Value& trace) {
    std::string text;
    json::dump_to(text, trace);
    return text.size();
}

Result<bool> TraceUploadClient::should_upload(const json::Value& trace, std::size_t threshold_bytes) {
    auto size = trace_size(trace);
    if (!size) return std::unexpected(std::move(size.error()));
    // A trace of exactly threshold_bytes gives false.
    return *size > threshold_bytes;
}

asio::awaitable<Result<UploadUrlResponse>> TraceUploadClient::create_upload_url(
    std::optional<std::string> content_type, std::optional<std::int64_t> expires_in_seconds) const {
    // This function is not itself a coroutine: *this is copied into the static coroutine's
    // parameter at the call. The awaitable can therefore outlive the client object it came from; a
    // member coroutine would hold only a pointer to it.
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
    // Used only to name the request in a response error; the request itself is sent by path.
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
    // Serialised once, so the size check and the PUT body work on the same bytes.
    json::dump_to(text, trace);
    trace = json::Value();  // the text is all that is needed from here on

    // The same type string goes into the URL request and the PUT header, so the two cannot differ.
    auto answer = co_await request_upload_url(self, type, expires);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    UploadUrlResponse target = std::move(*answer);

    // The limit arrives with the upload URL, so it cannot be checked sooner. No limit means no
    // check, and a text of exactly the limit passes. The size is cast to signed so that a negative
    // limit is not turned into a huge unsigned one.
    if (target.max_size_bytes && static_cast<std::int64_t>(text.size()) > *target.max_size_bytes)
        co_return std::unexpected(
            CoreError::validation(fmt::format("trace exceeds max size {} bytes", *target.max_size_bytes)));

    // Made before any failure can be reported, as later errors name the target by this text
    // instead of the full URL.
    const std::string shown = redact_url(target.upload_url);
    auto parsed = url::Url::parse(target.upload_url);
    if (!parsed)
        co_return std::unexpected(CoreError::http(
            transport_error(fmt::format("invalid upload URL ({}): {}", shown, parsed.error().message()))));
    if (parsed->scheme() != "http" && parsed->scheme() != "https")
        co_return std::unexpected(CoreError::http(
            transport_error(fmt::format("upload URL scheme is not allowed: {}", parsed->scheme()))));

    // Scrubbing the texts of a failed upload ends by the upload's time-out too.
    const ScrubDeadline deadline = scrub_deadline(self.timeout_secs_);
    http::HttpTransport transport(upload_transport_settings(self.timeout_secs_));
    http::Request put;
    put.method = "PUT";
    // Copied, not moved: both failure paths below still need the full URL to know what to scrub.
    put.url = target.upload_url;
    put.headers.emplace_back("Content-Type", type);
    put.body = std::move(text);
    auto response = co_await transport.send(std::move(put));
    if (!response) {
        TransportError e = std::move(response.error());
        // (No deadline: the time-out may be what ended the request, and the message is
        // the transport's few words and the URL.)
        e.message = scrub_url(e.message, target.upload_url);
        // The scrubber gives back exactly withheld_text when it gives up. Alone that would not say
        // which request failed, so the redacted URL is put in front.
        if (e.message == withheld_text)
            e.message = fmt::format("error sending request for url ({}): {}", shown, withheld_text);
        co_return std::unexpected(CoreError::http(std::move(e)));
    }
    // Success is judged by the status alone, and the response body is not read.
    if (response->status >= 200 && response->status <= 299) co_return std::move(target.trace_ref);
    // At most 200 characters of the refusal are shown. If the deadline has passed, the excerpt
    // becomes withheld_text, but the status is still reported.
    const std::string body = scrubbed_excerpt(response->body, target.upload_url, 200, deadline);
    co_return std::unexpected(
        CoreError::http_response(response->status, shown, "trace_upload_failed", std::string_view(body)));
}

}  // namespace orvex::trace_upload
