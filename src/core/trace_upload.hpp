// Upload of a trace through a presigned URL: the service hands out an upload URL
// ("/v1/traces/upload-url", through the service client: bearer key, identity headers,
// the paid 402 re-send), then the trace's compact JSON text goes to that URL with a
// plain PUT that carries no service credentials.
//
// The presigned URL is a capability: its query (the signature) and fragment never
// appear in an error or a text of this module; errors name the URL without them, and
// quote the transport's message and the start of a refused PUT's body scrubbed of them
// (trace_upload_scrub.hpp).
//
// The PUT:
//   - goes only to an http or https URL, and follows no redirect (an answer of 3xx is
//     a failed upload, as any status outside 200-299 is): a redirect turned into a GET
//     would report an upload that stored nothing;
//   - verifies TLS against the system's trust store (the transport's defaults);
//   - carries exactly one header of its own, "Content-Type", whose value is checked for
//     control bytes before anything at all is sent;
//   - uses a fresh transport for each upload, with the client's time-out.
#pragma once

#include "core/endpoints.hpp"
#include "core/errors.hpp"
#include "core/http.hpp"
#include "core/net/http_transport.hpp"
#include "core/base/json.hpp"
#include "core/base/record.hpp"
#include "core/trace_upload_scrub.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvex::trace_upload {

// The service's answer to an upload-URL request.
struct UploadUrlResponse {
    std::string trace_id;
    std::string trace_ref;
    std::string upload_url;
    std::int64_t expires_in_seconds = 0;
    std::string storage_key;
    std::optional<std::int64_t> max_size_bytes;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using R = UploadUrlResponse;
        return fields("UploadUrlResponse", field("trace_id", &R::trace_id).required(),
                      field("trace_ref", &R::trace_ref).required(), field("upload_url", &R::upload_url).required(),
                      field("expires_in_seconds", &R::expires_in_seconds).required(),
                      field("storage_key", &R::storage_key).required(), field("max_size_bytes", &R::max_size_bytes));
    }
};

// The service path of upload-URL requests.
inline constexpr std::string_view upload_url_path = endpoints::trace_upload_url;

// The core error of a service-client error: Request -> Http (the transport's error),
// Response -> HttpResponse (same fields), InvalidUrl and JsonParse -> Internal with the
// error's own text ("invalid url: {}", "json parse error: {}").
CoreError map_http_error(const http::HttpError& error);

// Reads the service's answer to an upload-URL request sent to `url`: a status outside
// 200-299 is the response error; a body that is not an UploadUrlResponse (a field key
// given twice included: "duplicate field `k`") is the JSON parse error of the reader's
// message alone (the answer carries a secret: no value of it is quoted).
http::HttpResult<UploadUrlResponse> read_upload_url_answer(std::uint16_t status, std::string_view url,
                                                           std::string_view body);

// The transport of one upload PUT: no default headers, no redirects, a whole-request
// time-out of `timeout_secs` seconds.
http::TransportSettings upload_transport_settings(std::uint64_t timeout_secs);

class TraceUploadClient {
public:
    // The service client for `base_url` and `api_key` with a request time-out of
    // `timeout_secs`; InvalidInput "timeout_secs of {} seconds is too large for a
    // duration" (polling::seconds_argument) for one that no duration can hold, Internal
    // "failed to create http client: {}" when it cannot be made.
    static Result<TraceUploadClient> create(std::string_view base_url, std::string_view api_key,
                                            std::uint64_t timeout_secs);

    // The base URL without trailing "/".
    const std::string& base_url() const { return base_url_; }
    std::uint64_t timeout_secs() const { return timeout_secs_; }
    const http::HttpClient& client() const { return client_; }

    // Byte length of the trace as compact JSON text (object keys sorted).
    static Result<std::size_t> trace_size(const json::Value& trace);
    // True when trace_size(trace) > threshold_bytes.
    static Result<bool> should_upload(const json::Value& trace, std::size_t threshold_bytes);

    // Asks the service for an upload URL: {"content_type": given or "application/json",
    // "expires_in_seconds": only when given}.
    boost::asio::awaitable<Result<UploadUrlResponse>> create_upload_url(
        std::optional<std::string> content_type, std::optional<std::int64_t> expires_in_seconds) const;

    // Uploads the trace; its trace_ref on success.
    boost::asio::awaitable<Result<std::string>> upload_trace(json::Value trace,
                                                             std::optional<std::string> content_type,
                                                             std::optional<std::int64_t> expires_in_seconds) const;

private:
    TraceUploadClient(http::HttpClient client, std::string base_url, std::uint64_t timeout_secs)
        : client_(std::move(client)), base_url_(std::move(base_url)), timeout_secs_(timeout_secs) {}

    static boost::asio::awaitable<Result<UploadUrlResponse>> request_upload_url(
        TraceUploadClient self, std::optional<std::string> content_type, std::optional<std::int64_t> expires);
    static boost::asio::awaitable<Result<std::string>> upload(TraceUploadClient self, json::Value trace,
                                                              std::optional<std::string> content_type,
                                                              std::optional<std::int64_t> expires);

    http::HttpClient client_;
    std::string base_url_;
    std::uint64_t timeout_secs_ = 0;
};

}  // namespace orvex::trace_upload
