// The one HTTP transport of the system, on libcurl's multi interface.
//
// Each `HttpTransport` owns one connection pool, made at the first request, never at
// construction, and closed (its connections with it) when the last user goes: the
// handles, the requests in flight and the open body streams. The pool has no thread of
// its own: its multi handles (one at first, more when requests run side by side, up to
// one per core and at most eight, so that their libcurl work runs in parallel too) are
// driven through libcurl's multi-socket interface from the shared runtime, whose
// reactor watches the sockets. Requests made one after the other keep to the same multi handle and its
// connections. Requests are awaited from coroutines; a request goes out from the thread
// that makes it (or from the one driving the pool at that moment), and its answer
// resumes the awaiting coroutine on the thread that read it when the coroutine's
// executor allows (else the completion is posted to that executor). A thread that
// blocks until its own request is done (rt::LentWait, as every blocking call from
// Python does) watches that request's sockets itself, instead of the reactor, so that
// the answer wakes that thread directly. Cancelling the awaiting operation (its
// cancellation slot) ends the request and drops its connection.
// Copies of a transport share its pool; separately built transports share nothing.
//
// Rules the transport enforces on every request, whatever its caller:
// - a URL is read once, by the project's URL parser (url::Url), and libcurl is handed
//   its request form (url::request_form: scheme, user information, host and port as
//   serialised, the path and query as written, no fragment), never the text as given,
//   so that libcurl reaches and authenticates with what the rest of the system reads;
//   a text the parser refuses is refused here ("invalid URL: {}"); a redirect's target
//   is the serialisation of its Location resolved against the URL that answered;
// - only http and https, for the request and for every redirect;
// - header names must be tokens and header values must hold no control byte (below
//   0x20 except tab, or 0x7F): such a request is refused before it reaches libcurl;
// - libcurl adds no headers of its own ("Accept", "Expect", a form content type);
// - proxies come only from the settings, which read the proxy variables through the
//   environment lock at construction; libcurl never looks at the environment;
// - the trusted certificate authorities are the system's, or those that SSL_CERT_FILE
//   and SSL_CERT_DIR name (read the same way), as OpenSSL-based clients take them;
//   what the environment names is read here, through the one reader of whole files,
//   and handed to libcurl from memory (`TrustedCertificates`), never as a name to open;
// - libcurl writes no TLS keys to what SSLKEYLOGFILE names unless it is a regular file
//   or a file to create (anything else is ignored, with one warning line);
// - redirects are followed here, not by libcurl (at most `max_redirects`): a redirect
//   to another origin drops every header that `is_sensitive_header` names, for the rest
//   of the request;
//   301/302 turn a POST into a body-less GET, 303 turns anything but HEAD into one,
//   307/308 keep method and body (the same buffer, sent again);
// - the path goes out as it is in the URL (no dot segment removed);
// - a HEAD request carries no body (one with a body is refused) and waits for none;
// - no answer body held in memory grows beyond `max_body_bytes` (below);
// - a URL in an error text shows no user information (url::without_userinfo);
// - the API key of every request's authorization header is noted (api_key_of_header).
#pragma once

#include "core/net/transport_error.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace orvex::http {

template <class T>
using TransportResult = std::expected<T, TransportError>;

// The most bytes of one answer body that are held in memory: a whole answer (`send`),
// or the rest of a streamed one read at once (`BodyStream::read_all`). A body that is
// announced longer, or grows longer, aborts its transfer at once: what was held is
// freed and the request fails with "error reading response body for url ({}): body
// exceeds the limit of {} bytes". Streamed chunks taken one by one are bounded by the
// stream's buffer instead. (A test may lower the limit with the environment variable
// ORVEX_HTTP_BODY_LIMIT_BYTES, read once per process; it can never be raised.)
inline constexpr std::size_t max_body_bytes = std::size_t{256} << 20;

// The limit in force: `max_body_bytes`, or the lower one a test set.
std::size_t body_limit();

// True for a header that carries a secret (a key, a token, a signature, a session) or
// says who the caller is: dropped from a request, whoever set it, once a redirect leaves
// its origin (scheme, host and port). Names compare without regard to case: the
// `Authorization` and `Proxy-Authorization` headers, the `Cookie` family (every name
// holding "cookie"), every name holding "key", "token", "secret", "auth", "session" or
// "signature" (so "X-API-Key", "X-Auth-Token", "PAYMENT-SIGNATURE",
// "X-OrvexTunnel-Worker-Token", "X-Orvex-Container-Authorization"), and the identity
// headers of the service client, "X-User-ID" and "X-Org-ID".
bool is_sensitive_header(std::string_view name);

// The API key a request header carries: the credential of the Bearer scheme (any case;
// spaces and tabs around it left out) in `Authorization` or a header whose name ends in
// "-Authorization" ("X-Orvex-Container-Authorization"), or the whole value of
// `X-API-Key`; none for any other header. Every request notes it (secrets::note_api_key)
// before it goes out, so that no text of the module shows it when a server echoes it.
std::optional<std::string_view> api_key_of_header(std::string_view name, std::string_view value);

// Request headers in the order they are sent. Names compare without regard to case.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Response headers: lower-case names, values in arrival order.
using HeaderMap = std::multimap<std::string, std::string>;

// One file part of a multipart form.
struct MultipartFilePart {
    std::string field;
    std::string filename;
    std::string bytes;
    std::optional<std::string> content_type;  // must already be a valid media type
};

// A multipart/form-data body: the text parts first, then the file parts.
struct MultipartForm {
    std::vector<std::pair<std::string, std::string>> fields;
    std::vector<MultipartFilePart> files;
};

using Millis = std::chrono::milliseconds;

// The whole-request time-out of one request, given in place of the transport's
// `request_timeout`: a total time from connecting until the whole body is read
// (redirects included; for a streamed request, until the stream's end), or none at all,
// for a stream that may last as long as its server keeps it open (server-sent events).
// The transport's connect time-out applies either way. A zero total times out at once
// (the request is never sent), as the transport's own does.
//
//     req.timeout = RequestTimeout::none();                    // no deadline
//     req.timeout = RequestTimeout::after(std::chrono::minutes(10));
struct RequestTimeout {
    std::optional<Millis> total;  // absent: no time-out

    static RequestTimeout none() { return {}; }
    static RequestTimeout after(Millis total) { return {total}; }
};

struct Request {
    std::string method = "GET";
    std::string url;
    HeaderList headers;
    std::optional<std::string> body;          // raw bytes, moved into the request (never copied)
    std::optional<MultipartForm> multipart;   // used instead of `body` when present
    // Absent: the transport's `request_timeout`.
    std::optional<RequestTimeout> timeout;
    // Used instead of `body` when set: a buffer that several requests send as it is
    // (the hops of one request handed on, say), shared, never copied.
    std::shared_ptr<const std::string> shared_body;

    // True when the body can be sent a second time (a multipart form is a streamed
    // body that is sent only once).
    bool replayable() const { return !multipart.has_value(); }
};

struct Response {
    std::uint16_t status = 0;
    HeaderMap headers;
    std::string body;
    std::string url;  // the URL that gave this answer, after redirects, as sent (see above)

    // The first value of a header (name in any case), if present.
    std::optional<std::string_view> header(std::string_view name) const;
};

class BodyStream;

// The failure of reading, in a forked child, a stream that its parent opened.
extern const char* const inherited_stream_error;

// The answer of a streamed request: status and headers at once, the body in chunks.
struct StreamedResponse {
    std::uint16_t status = 0;
    HeaderMap headers;
    std::string url;
    std::unique_ptr<BodyStream> body;

    std::optional<std::string_view> header(std::string_view name) const;
};

namespace detail {
struct Engine;
struct StreamState;
}  // namespace detail

// The body of a streamed answer, delivered in chunks as they arrive. Dropping the
// stream before its end aborts the transfer (and closes its connection).
class BodyStream {
public:
    ~BodyStream();
    BodyStream(const BodyStream&) = delete;
    BodyStream& operator=(const BodyStream&) = delete;

    // The next chunk (never empty), nothing at the end of the body, or the failure
    // that ended the transfer. A cancelled wait reports an error and leaves the stream
    // usable.
    boost::asio::awaitable<TransportResult<std::optional<std::string>>> next();

    // Reads the rest of the body into one string.
    boost::asio::awaitable<TransportResult<std::string>> read_all();

    // False in a process forked from the one that opened the stream: there it cannot be
    // read (`next` fails at once with `inherited_stream_error`, the connection being
    // the parent's), and dropping it leaves the parent's transfer alone.
    bool opened_in_this_process() const;

private:
    friend struct detail::Engine;
    BodyStream(std::shared_ptr<detail::Engine> engine, std::shared_ptr<detail::StreamState> state);
    std::shared_ptr<detail::Engine> engine_;
    std::shared_ptr<detail::StreamState> state_;
};

// A fixed address for a host and port, as libcurl's CURLOPT_RESOLVE.
struct ResolveOverride {
    std::string host;
    std::uint16_t port = 0;
    std::string address;  // IPv4 or IPv6 literal (without brackets)
};

// The proxy variables of the environment, as read at construction.
struct ProxyConfig {
    std::optional<std::string> http;   // http_proxy, HTTP_PROXY (not under CGI), all_proxy, ALL_PROXY
    std::optional<std::string> https;  // https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY
    std::optional<std::string> no_proxy;  // no_proxy, NO_PROXY

    // Reads the variables through the environment lock.
    static ProxyConfig from_env();
};

// The trusted certificate authorities named by the environment, as OpenSSL-based
// clients take them: SSL_CERT_FILE (a bundle file, in place of the system's) and
// SSL_CERT_DIR (hashed directories separated by ":", in place of the system's).
// Unset: the system's, as libcurl was built.
struct TrustConfig {
    std::optional<std::string> ca_file;
    std::optional<std::string> ca_dir;

    // Reads the variables through the environment lock.
    static TrustConfig from_env();
};

// The certificates (and revocation lists) that a `TrustConfig` names, read and parsed
// once and held in memory, for TLS contexts to trust: a TLS library is never handed a
// name of theirs to open (OpenSSL opens with a blocking open: a FIFO there, or a silent
// pipe such as /dev/stdin, would hold a connection for good, deaf to its time-out and
// to Ctrl-C).
class TrustedCertificates {
public:
    // Reads what `config` names through the one reader of whole files: SSL_CERT_FILE
    // whole, then the certificate files of each directory of SSL_CERT_DIR as OpenSSL
    // looks them up (for each subject hash "H.0", "H.1", ... up to the first that is
    // missing; a directory that does not exist holds none, nor does a file that is no
    // PEM). What is no regular file (a FIFO, a socket, a device, a directory, after
    // links) is refused with a text that names it, before anything is sent, and nothing
    // blocks; so is a bundle file that holds no certificate, and more than
    // `max_trust_bytes` in all. What the last load of the process read is taken again,
    // unread, while the variables are the same and none of the files and directories it
    // read has changed (identity, size and times). A long step (core/base/interrupt.hpp).
    static std::expected<std::shared_ptr<const TrustedCertificates>, std::string> load(const TrustConfig& config);

    ~TrustedCertificates();
    TrustedCertificates(const TrustedCertificates&) = delete;
    TrustedCertificates& operator=(const TrustedCertificates&) = delete;

    // Adds them to the certificate store of an OpenSSL context (an SSL_CTX); false when
    // the store could not take them (no memory).
    bool add_to(ssl_ctx_st* context) const;

    std::size_t size() const;

    struct Items;  // OpenSSL's parsed items (opaque here)

private:
    explicit TrustedCertificates(std::unique_ptr<Items> items);
    std::unique_ptr<Items> items_;
};

// The most bytes of trusted certificates read for one `TrustedCertificates`: some
// three hundred times the system's own bundle.
inline constexpr std::size_t max_trust_bytes = std::size_t{64} << 20;

struct TransportSettings {
    // Whole request, from connecting until the whole body is read, redirects included.
    // Absent: no time-out. Zero: the request times out at once (it is never sent).
    // A request may give its own instead (`Request::timeout`).
    std::optional<Millis> request_timeout;
    // Connecting (TCP and TLS) to one address. Absent: libcurl's default. Zero: times
    // out at once, as above.
    std::optional<Millis> connect_timeout;
    // Idle connections kept by each multi handle of the pool, and how long an idle one
    // may stay.
    long max_idle_connections = 5;
    std::optional<std::chrono::seconds> idle_lifetime;
    bool tcp_keepalive = false;
    std::chrono::seconds tcp_keepalive_idle{60};
    bool tcp_nodelay = true;
    // Sent with every request unless the request sets a header of the same name.
    HeaderList default_headers;
    int max_redirects = 10;
    // Fixed addresses for host names (CURLOPT_RESOLVE).
    std::vector<ResolveOverride> resolve;
    // When false, no proxy is used whatever the environment says.
    bool use_proxy = true;
    // Absent: read from the environment when the transport is built.
    std::optional<ProxyConfig> proxy;
    // Absent: read from the environment when the transport is built.
    std::optional<TrustConfig> trust;
    // Bytes a streamed body may hold unread before the transfer is paused.
    std::size_t stream_buffer_limit = 1 << 20;
};

class HttpTransport {
public:
    // Never fails and starts nothing: the pool is made at the first request. A failure
    // to make it is reported by that request.
    explicit HttpTransport(TransportSettings settings = {});

    const TransportSettings& settings() const;

    // Sends the request (following redirects) and reads the whole answer.
    boost::asio::awaitable<TransportResult<Response>> send(Request request) const;

    // Sends the request (following redirects) and completes when the status and headers
    // of the final answer are in; the body follows through the stream.
    boost::asio::awaitable<TransportResult<StreamedResponse>> send_streamed(Request request) const;

    // True when both handles are the same pool.
    bool same_pool(const HttpTransport& other) const { return engine_ == other.engine_; }

private:
    std::shared_ptr<detail::Engine> engine_;
};

// The check applied to every header value given to the transport: no byte below 0x20
// except tab, and no 0x7F. Bytes from 0x80 up are allowed.
bool is_valid_header_value(std::string_view value);

// An RFC 9110 token (the form of header names and methods).
bool is_token(std::string_view s);

// True when the request that follows a redirect answer of `status` to a `method`
// request is a body-less GET (its content headers dropped): 301 and 302 turn a POST
// into one, 303 anything but GET and HEAD; 307 and 308 keep method and body.
bool redirect_turns_into_get(std::uint16_t status, std::string_view method);

}  // namespace orvex::http
