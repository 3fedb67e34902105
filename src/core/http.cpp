/*
 * Sends JSON, multipart and DELETE requests for a client with one base URL and turns the outcomes
 * into responses, JSON trees, JSON text or HttpError values. Calls that take a path join it to the
 * base and hand a copy of the client to a coroutine, which normalises the URL, fills in a Request
 * and passes it to send_with_x402_retry, where a 402 may be paid once. Only afterwards is the
 * status judged: outside 200 to 299 the body becomes an error snippet, inside it JSON is parsed or
 * kept as text. Copies of a client share one State; the cache of built URLs belongs to the thread.
 */
#include "core/http.hpp"

#include "core/base/env.hpp"
#include "core/base/text.hpp"
#include "core/base/thread_state.hpp"
#include "core/base/url.hpp"
#include "core/x402.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <mutex>

namespace asio = boost::asio;

namespace orvex::http {
namespace {

// The written-back form of the last few URLs without a query of this thread.
url::RecentUrls<std::string>& urls_built() {
    // One cache per thread, so lookups and inserts need no lock. It is constructed when a thread
    // first calls this function.
    thread_local url::RecentUrls<std::string> built;
    return built;
}

// The lambda only touches the cache, which is enough to construct it on the thread that runs the
// lambda.
const rt::ThreadStateMaker make_urls_built{[] { rt::use(&urls_built()); }};

// The request URL: `url` parsed and written back as a WHATWG URL, with the query pairs
// (when given) form-encoded and appended in order. A URL that does not parse is a
// request that cannot be built.
HttpResult<std::string> build_url(const std::string& url, const std::optional<QueryPairs>& query) {
    // The cache is keyed by the text as given and used only without separate query pairs. A hit
    // skips parsing altogether and is copied out, so the caller holds no pointer into the cache.
    if (!query) {
        if (const std::string* href = urls_built().find(url)) return *href;
    }
    auto parsed = url::Url::parse(url);
    if (!parsed) {
        // A parse failure is reported as a transport failure of kind Request, not as InvalidUrl,
        // so callers see it like a send that failed. It is not cached, and the same bad URL is
        // parsed again next time.
        TransportError e;
        e.message = fmt::format("builder error: {}", parsed.error().message());
        return std::unexpected(HttpError::request(std::move(e)));
    }
    if (query) {
        parsed->append_query_pairs(*query);
        return parsed->href();
    }
    std::string href = parsed->href();
    urls_built().remember(url, href);
    return href;
}

bool is_tchar(char ch) {
    unsigned char c = static_cast<unsigned char>(ch);
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
}

// The fallback is read only when the primary variable is unset. A primary value that is set but
// unfit for a header gives no identity at all; the fallback is not tried then.
std::optional<std::string> env_identity(std::string_view primary, std::string_view fallback) {
    // Held over both reads, so that another holder of the lock cannot change the environment
    // between them.
    std::lock_guard guard(env::lock());
    auto v = env::get(primary);
    if (!v) v = env::get(fallback);
    if (v && !is_valid_header_value(*v)) return std::nullopt;
    return v;
}

// True when `answer` came from `asked` itself, not from a redirect's target: the
// transport reports the URL it asked last in the form it sent it.
bool answered_by(const Response& answer, std::string_view asked) {
    // Both sides must be in the form the transport sends, hence request_form; comparing with the
    // raw text could fail on spelling alone. A URL that does not parse counts as not answered.
    auto u = url::Url::parse(asked);
    return u && answer.url == url::request_form(*u, asked);
}

}  // namespace

// Walks the text once with the shared index i: type, slash, subtype, then parameters of the form
// name=value. "text/plain; charset=utf-8" passes, while "text/plain; charset" fails for want of
// '='. Spaces and tabs are accepted around ';' but not around '/' or '='.
bool is_media_type(std::string_view s) {
    std::size_t i = 0;
    // Moves i past a run of token characters and reports whether there was at least one, so an
    // empty type, name or value is refused.
    auto token = [&] {
        std::size_t start = i;
        while (i < s.size() && is_tchar(s[i])) ++i;
        return i > start;
    };
    auto ows = [&] {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    };
    if (!token() || i >= s.size() || s[i] != '/') return false;
    ++i;
    if (!token()) return false;
    for (;;) {
        ows();
        if (i == s.size()) return true;
        if (s[i] != ';') return false;
        ++i;
        ows();
        // A trailing ';' with nothing behind it is accepted.
        if (i == s.size()) return true;
        // An empty parameter is skipped: in "a/b;;c=d" the second ';' is left in place for the
        // next round to consume.
        if (s[i] == ';') continue;
        if (!token() || i >= s.size() || s[i] != '=') return false;
        ++i;
        if (i < s.size() && s[i] == '"') {
            ++i;
            bool closed = false;
            while (i < s.size()) {
                unsigned char c = static_cast<unsigned char>(s[i]);
                if (c == '"') { ++i; closed = true; break; }
                if (c == '\\') {
                    // A backslash must have a character to escape; without this test the next read
                    // would pass the end of the text.
                    if (i + 1 >= s.size()) return false;
                    unsigned char e = static_cast<unsigned char>(s[i + 1]);
                    if ((e < 0x20 && e != '\t') || e == 0x7F) return false;
                    // Both bytes are skipped together, so an escaped quote does not end the
                    // string.
                    i += 2;
                    continue;
                }
                if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
                ++i;
            }
            if (!closed) return false;
        } else if (!token()) {
            return false;
        }
    }
}

namespace detail {

// Gives at most max_bytes bytes of the body, decoded, without cutting a valid UTF-8 character in
// two. The limit counts bytes before decoding, not characters.
std::string body_prefix(std::string_view body, std::size_t max_bytes) {
    std::size_t cut = std::min(max_bytes, body.size());
    if (cut < body.size()) {
        // Step back over the continuation bytes of a character that the cut would split.
        std::size_t back = cut;
        while (back > 0 && cut - back < 3 && (static_cast<unsigned char>(body[back]) & 0xC0) == 0x80) --back;
        // If back stayed at cut, the cut already lies on a boundary. If it still points at a
        // continuation byte after three steps, the bytes are not valid UTF-8 and the lossy decoder
        // deals with them.
        if ((static_cast<unsigned char>(body[back]) & 0xC0) != 0x80 && back != cut) {
            unsigned char lead = static_cast<unsigned char>(body[back]);
            std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
            // With a limit of 100 and a three-byte character at bytes 98 to 100, back stops at 98;
            // 98 + 3 is above 100, so the cut moves to 98 and the whole character is left out.
            if (back + len > cut) cut = back;
        }
    }
    return text::decode_utf8_lossy(body.substr(0, cut));
}

// The result is the error text, so nullopt means success. On failure `out` keeps what it held
// before.
std::optional<std::string> parse_value(std::string_view body, json::Tree& out, const json::Shape& keep) {
    auto parsed = json::parse(body, keep);
    if (!parsed) return std::move(parsed.error().message);
    out = std::move(*parsed);
    return std::nullopt;
}

}  // namespace detail

// ---------------------------------------------------------------- HttpError

HttpErrorDetail HttpError::from_response(std::uint16_t status, std::string_view url,
                                         std::optional<std::string_view> body) {
    HttpErrorDetail d;
    d.status = status;
    // User information is removed here because this URL ends up in error texts.
    d.url = url::without_userinfo(url);
    d.message = "request_failed";
    // 4096 characters come from at most 4 bytes each: only those bytes are decoded.
    if (body) d.body_snippet = std::string(text::take_chars(text::decode_utf8_lossy(body->substr(0, 4 * 4096)), 4096));
    return d;
}

// Returns a reference in either case: to the payload for kinds that carry a string, else to a
// shared empty string. The first stays valid only as long as this error does.
const std::string& HttpError::text() const {
    // Never destroyed: a call on another thread may use it while the process exits.
    static const std::string& empty = *new std::string;
    if (auto* s = std::get_if<std::string>(&payload_)) return *s;
    return empty;
}

// Relies on kind and payload agreeing: std::get throws if a Request error does not hold a
// TransportError or a Response error does not hold an HttpErrorDetail.
std::string HttpError::to_string() const {
    switch (kind_) {
        case Kind::Request: {
            const auto& e = std::get<TransportError>(payload_);
            return fmt::format("request failed: {} (is_connect={}, is_timeout={})", e.message, e.is_connect,
                               e.is_timeout);
        }
        case Kind::Response:
            return std::get<HttpErrorDetail>(payload_).to_string();
        case Kind::InvalidUrl:
            return fmt::format("invalid url: {}", text());
        case Kind::JsonParse:
            return fmt::format("json parse error: {}", text());
        case Kind::InvalidInput:
            return text();
    }
    return {};
}

// Maps the HTTP layer's kinds to those of the core. Request and Response keep their structured
// data, so time-out flags, out_of_memory and the status remain readable; the other kinds carry
// over only their text, without the prefix that to_string adds.
CoreError to_core_error(const HttpError& error) {
    switch (error.kind()) {
        case HttpError::Kind::Request: return CoreError::http(*error.transport());
        case HttpError::Kind::Response: return CoreError::http_response(error.detail()->to_info());
        case HttpError::Kind::InvalidUrl:
        case HttpError::Kind::InvalidInput: return CoreError::invalid_input(error.text());
        case HttpError::Kind::JsonParse: return CoreError::protocol(error.text());
    }
    // Reached only if the kind is none of the enumerators handled above.
    return CoreError::internal(error.to_string());
}

// ---------------------------------------------------------------- transport settings

TransportSettings service_transport_settings(std::optional<Millis> request_timeout) {
    TransportSettings s;
    // An empty value is passed on as it is and means no limit for the whole request; the connect
    // limit below is set regardless.
    s.request_timeout = request_timeout;
    s.connect_timeout = std::chrono::seconds(30);
    s.max_idle_connections = 200;
    s.idle_lifetime = std::chrono::seconds(90);
    s.tcp_keepalive = true;
    s.tcp_keepalive_idle = std::chrono::seconds(60);
    s.tcp_nodelay = true;
    return s;
}

namespace {
// Seconds as a time-out; beyond a century it is no time-out at all.
std::optional<Millis> seconds_timeout(std::uint64_t secs) {
    // This is 3,162,240,000 seconds. The bound also keeps the multiplication by 1000 within range,
    // where a huge unsigned count would overflow the signed milliseconds.
    constexpr std::uint64_t century = 100ULL * 366 * 24 * 3600;
    if (secs > century) return std::nullopt;
    return Millis(static_cast<Millis::rep>(secs) * 1000);
}
}  // namespace

HttpTransport build_pooled_client(std::optional<std::uint64_t> timeout_secs) {
    // Building a transport cannot fail (its pool is made at the first request), so
    // the fallback to a client with default settings is never needed.
    return HttpTransport(service_transport_settings(seconds_timeout(timeout_secs.value_or(300))));
}

// ---------------------------------------------------------------- HttpClient

HttpResult<HttpClient> HttpClient::create(std::string_view base_url, std::string_view api_key,
                                          std::uint64_t timeout_secs) {
    HeaderList defaults;
    // An empty key is allowed and simply leaves the Authorization header out.
    if (!api_key.empty()) {
        std::string value = fmt::format("Bearer {}", api_key);
        // The text names the key, not the URL (nothing is sent).
        if (!is_valid_header_value(value)) return std::unexpected(HttpError::invalid_input("invalid api key characters"));
        defaults.emplace_back("Authorization", std::move(value));
    }
    // Both identities are read once, when the client is created; later changes to the environment
    // do not reach an existing client.
    if (auto user = env_identity("ORVEX_USER_ID", "X_USER_ID")) defaults.emplace_back("X-User-ID", std::move(*user));
    if (auto org = env_identity("ORVEX_ORG_ID", "X_ORG_ID")) defaults.emplace_back("X-Org-ID", std::move(*org));

    auto settings = service_transport_settings(seconds_timeout(timeout_secs));
    // The default headers belong to the transport, so they are not part of the Request objects
    // built below.
    settings.default_headers = std::move(defaults);

    std::string base(base_url);
    while (!base.empty() && base.back() == '/') base.pop_back();

    // A missing or malformed key leaves the client without payer; that is no error.
    std::shared_ptr<const x402::X402Payer> payer;
    if (auto p = x402::X402Payer::from_env()) payer = std::make_shared<const x402::X402Payer>(std::move(*p));

    // Held by shared_ptr so that copying a client is cheap and the copies use the same transport
    // and payer.
    auto state = std::make_shared<State>(State{std::move(base), std::string(api_key), std::move(payer),
                                               HttpTransport(std::move(settings))});
    return HttpClient(std::move(state));
}

// A path that is already an absolute http or https URL is returned unchanged and ignores the base.
// The prefix test is case-sensitive. An empty path gives the base with a slash after it.
std::string join_base_path(std::string_view base, std::string_view path) {
    if (path.starts_with("http://") || path.starts_with("https://")) return std::string(path);
    while (path.starts_with('/')) path.remove_prefix(1);
    if (base.ends_with("/api") && path.starts_with("api/")) path.remove_prefix(4);
    std::string out(base);
    out += '/';
    out += path;
    return out;
}

std::string HttpClient::abs_url(std::string_view path) const { return join_base_path(s_->base_url, path); }

// Sends once, or twice when a 402 can be paid. An HTTP status is not an error here; only transport
// failures and an unusable signature are, so callers must check the status themselves.
asio::awaitable<HttpResult<Response>> HttpClient::send_with_x402_retry(Request request) const {
    // Keeps the transport and payer alive across the suspensions below, even if the client object
    // goes away after the coroutine has started.
    auto self = s_;
    if (!request.replayable()) {
        // A streamed body goes once; its answer comes back whatever the status.
        auto r = co_await self->transport.send(std::move(request));
        if (!r) co_return std::unexpected(HttpError::request(std::move(r.error())));
        co_return std::move(*r);
    }
    if (!self->payer) {
        // Nothing to pay with: the answer is the answer, a 402 included.
        auto r = co_await self->transport.send(std::move(request));
        if (!r) co_return std::unexpected(HttpError::request(std::move(r.error())));
        co_return std::move(*r);
    }
    Request first = request;  // `request` stays unsent for a paid second send
    auto r = co_await self->transport.send(std::move(first));
    if (!r) co_return std::unexpected(HttpError::request(std::move(r.error())));
    if (r->status != 402) co_return std::move(*r);

    // Only the client's own origin is paid, and only for an answer that came from the
    // URL that was asked (a redirected request never carries a payment): any other
    // server that answers 402 gets its 402 back unpaid.
    if (!x402::same_origin(request.url, self->base_url) || !answered_by(*r, request.url)) co_return std::move(*r);
    // The payment terms are taken from the headers and body of the 402, so this must run before
    // the answer is moved out. Without a signature the caller gets the original 402.
    auto signature = x402::payment_signature_for(*self->payer, r->headers, r->body);
    if (!signature) co_return std::move(*r);
    if (!is_valid_header_value(*signature))
        co_return std::unexpected(HttpError::invalid_url("invalid x402 payment signature header"));

    // An existing header of that name, in whatever letter case, is removed first so that the
    // second request carries exactly one signature.
    std::erase_if(request.headers, [](const auto& h) { return text::iequals_ascii(h.first, payment_signature_header); });
    request.headers.emplace_back(std::string(payment_signature_header), std::move(*signature));
    auto second = co_await self->transport.send(std::move(request));
    if (!second) co_return std::unexpected(HttpError::request(std::move(second.error())));
    co_return std::move(*second);  // a second 402 included: there is never a third send
}

// Being a member coroutine, it holds only a pointer to the client, which must still exist when the
// body starts to run. Callers that cannot promise this go through a static or free coroutine that
// owns a copy.
asio::awaitable<HttpResult<Response>> HttpClient::send_json(std::string method, std::string url,
                                                            std::optional<QueryPairs> query,
                                                            std::optional<JsonBody> body,
                                                            std::optional<HeaderList> headers) const {
    auto target = build_url(url, query);
    if (!target) co_return std::unexpected(std::move(target.error()));
    Request req;
    req.method = std::move(method);
    req.url = std::move(*target);
    if (body) {
        req.body = std::move(body->text);
        req.headers.emplace_back("Content-Type", "application/json");
    }
    if (headers) {
        for (const auto& h : *headers)
            std::erase_if(req.headers, [&](const auto& old) { return text::iequals_ascii(old.first, h.first); });
        // Appending starts only after the erasing is done. A caller's "content-type" thus replaces
        // the default one, while two headers of the same name in the caller's list are both sent.
        for (auto& h : *headers) req.headers.push_back(std::move(h));
    }
    co_return co_await send_with_x402_retry(std::move(req));
}

// Not a coroutine itself: the path is joined and the client copied at once, so the returned
// awaitable may outlive this client.
asio::awaitable<HttpResult<Response>> HttpClient::send_json_request(std::string method, std::string path,
                                                                     std::optional<JsonBody> body,
                                                                     std::optional<HeaderList> headers) const {
    return send_json_owned(*this, std::move(method), abs_url(path), std::move(body), std::move(headers));
}

// Takes `self` by value, which places the copy in the coroutine frame, where it lasts until
// send_json has finished.
asio::awaitable<HttpResult<Response>> HttpClient::send_json_owned(HttpClient self, std::string method, std::string url,
                                                                  std::optional<JsonBody> body,
                                                                  std::optional<HeaderList> headers) {
    co_return co_await self.send_json(std::move(method), std::move(url), std::nullopt, std::move(body),
                                      std::move(headers));
}

// The status is checked before the body is parsed, so an HTML error page with status 500 is a
// Response error and not a JsonParse error. `keep` is handed to the parser unchanged.
HttpResult<json::Tree> HttpClient::parse_json(std::uint16_t status, std::string_view url, std::string_view body,
                                              const json::Shape& keep) {
    if (status < 200 || status > 299)
        return std::unexpected(HttpError::response(HttpError::from_response(status, url, body)));
    auto parsed = json::parse(body, keep);
    // The start of the body, at most 100 bytes, is quoted so that the message shows what arrived
    // instead of JSON.
    if (!parsed) return std::unexpected(HttpError::json_parse(parsed.error().message + ": " + detail::body_prefix(body, 100)));
    return std::move(*parsed);
}

// Follows the same order and error forms as parse_json; only the parser differs.
HttpResult<json::Parsed> HttpClient::parse_json_tracking_duplicates(std::uint16_t status, std::string_view url,
                                                                    std::string_view body, const json::Shape& keep) {
    if (status < 200 || status > 299)
        return std::unexpected(HttpError::response(HttpError::from_response(status, url, body)));
    auto parsed = json::parse_tracking_duplicates(body, keep);
    if (!parsed) return std::unexpected(HttpError::json_parse(parsed.error().message + ": " + detail::body_prefix(body, 100)));
    return std::move(*parsed);
}

// Judges the status but does not parse, so a 2xx answer with malformed JSON succeeds here and
// fails later in JsonText::value.
HttpResult<JsonText> HttpClient::answer_text(std::uint16_t status, std::string url, std::string body) {
    if (status < 200 || status > 299)
        return std::unexpected(HttpError::response(HttpError::from_response(status, url, body)));
    return JsonText{std::move(url), std::move(body)};
}

// Leaves the text in place, so it can be parsed again with another shape. The status needs no
// check, since answer_text lets only 2xx bodies through.
HttpResult<json::Tree> JsonText::value(const json::Shape& keep) const {
    auto parsed = json::parse(body, keep);
    if (!parsed) return std::unexpected(refused(parsed.error()));
    return std::move(*parsed);
}

// Builds the same message as HttpClient::parse_json, so a parse failure reads alike whether
// parsing was immediate or deferred.
HttpError JsonText::refused(const json::ParseFailure& failure) const {
    return HttpError::json_parse(failure.message + ": " + detail::body_prefix(body, 100));
}

asio::awaitable<HttpResult<json::Tree>> HttpClient::get(std::string path, std::optional<QueryPairs> query) const {
    return call_json(*this, "GET", abs_url(path), std::move(query), std::nullopt, std::nullopt, detail::WholeAnswer{});
}

asio::awaitable<HttpResult<json::Tree>> HttpClient::post_json(std::string path, JsonBody body) const {
    return call_json(*this, "POST", abs_url(path), std::nullopt, std::move(body), std::nullopt, detail::WholeAnswer{});
}

asio::awaitable<HttpResult<json::Tree>> HttpClient::post_json_with_headers(std::string path, JsonBody body,
                                                                           std::optional<HeaderList> headers) const {
    return call_json(*this, "POST", abs_url(path), std::nullopt, std::move(body), std::move(headers),
                     detail::WholeAnswer{});
}

asio::awaitable<HttpResult<JsonText>> HttpClient::call_text(HttpClient self, std::string method, std::string url,
                                                             std::optional<QueryPairs> query,
                                                             std::optional<JsonBody> body) {
    // `url` is copied, not moved, because the answer needs it below. What is reported there is
    // this URL, without the query pairs and regardless of redirects.
    auto r = co_await self.send_json(std::move(method), url, std::move(query), std::move(body), std::nullopt);
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return answer_text(r->status, std::move(url), std::move(r->body));
}

asio::awaitable<HttpResult<JsonText>> HttpClient::get_text(std::string path, std::optional<QueryPairs> query) const {
    return call_text(*this, "GET", abs_url(path), std::move(query), std::nullopt);
}

asio::awaitable<HttpResult<JsonText>> HttpClient::post_json_text(std::string path, JsonBody body) const {
    return call_text(*this, "POST", abs_url(path), std::nullopt, std::move(body));
}

asio::awaitable<HttpResult<json::Tree>> HttpClient::patch_json(std::string path, JsonBody body) const {
    return call_json(*this, "PATCH", abs_url(path), std::nullopt, std::move(body), std::nullopt, detail::WholeAnswer{});
}

namespace {

// A free coroutine that owns its client and URL. A body sent with a 2xx status is ignored, so both
// an empty 204 and a 200 with content count as success.
asio::awaitable<HttpResult<void>> delete_impl(HttpClient self, std::string url) {
    auto target = build_url(url, std::nullopt);
    if (!target) co_return std::unexpected(std::move(target.error()));
    Request req;
    req.method = "DELETE";
    req.url = std::move(*target);
    auto r = co_await self.send_with_x402_retry(std::move(req));
    if (!r) co_return std::unexpected(std::move(r.error()));
    if (r->status >= 200 && r->status <= 299) co_return HttpResult<void>();
    // Blank or not is the same question before lossy decoding (what it replaces is no
    // white space); the snippet decodes only its own bytes.
    std::optional<std::string_view> snippet;
    // The view points into the response, which outlives the call that copies the snippet out of
    // it. A blank body leaves the error without a snippet.
    if (!text::is_blank(r->body)) snippet = r->body;
    co_return std::unexpected(HttpError::response(HttpError::from_response(r->status, url, snippet)));
}

// Sets no Content-Type, since the boundary is not known here. The form is moved into the request,
// and whether a 402 can be paid depends on that request being replayable.
asio::awaitable<HttpResult<JsonText>> multipart_impl(HttpClient self, std::string url, MultipartForm form) {
    auto target = build_url(url, std::nullopt);
    if (!target) co_return std::unexpected(std::move(target.error()));
    Request req;
    req.method = "POST";
    req.url = std::move(*target);
    req.multipart = std::move(form);
    auto r = co_await self.send_with_x402_retry(std::move(req));
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return HttpClient::answer_text(r->status, std::move(url), std::move(r->body));
}

// Adds the parsing step to multipart_impl; the text object stays in this frame until the tree has
// been made.
asio::awaitable<HttpResult<json::Tree>> multipart_value(HttpClient self, std::string url, MultipartForm form) {
    auto text = co_await multipart_impl(std::move(self), std::move(url), std::move(form));
    if (!text) co_return std::unexpected(std::move(text.error()));
    co_return text->value();
}

MultipartForm multipart_form(std::vector<std::pair<std::string, std::string>> fields, std::vector<MultipartFile> files) {
    MultipartForm form;
    form.fields = std::move(fields);
    // The vector is this function's own, so names and bytes are moved and not copied. Files keep
    // their order.
    for (auto& f : files) {
        MultipartFilePart part;
        part.field = std::move(f.field);
        part.filename = std::move(f.filename);
        part.bytes = std::move(f.bytes);
        // A content type that is not a media type is dropped; the part goes without one.
        if (f.content_type && is_media_type(*f.content_type)) part.content_type = std::move(f.content_type);
        form.files.push_back(std::move(part));
    }
    return form;
}

}  // namespace

// Like the two multipart calls below, it hands over a copy of the client and an already joined
// URL, so the awaitable does not refer back to this object.
asio::awaitable<HttpResult<void>> HttpClient::delete_(std::string path) const {
    return delete_impl(*this, abs_url(path));
}

asio::awaitable<HttpResult<json::Tree>> HttpClient::post_multipart(
    std::string path, std::vector<std::pair<std::string, std::string>> fields, std::vector<MultipartFile> files) const {
    return multipart_value(*this, abs_url(path), multipart_form(std::move(fields), std::move(files)));
}

asio::awaitable<HttpResult<JsonText>> HttpClient::post_multipart_text(
    std::string path, std::vector<std::pair<std::string, std::string>> fields, std::vector<MultipartFile> files) const {
    return multipart_impl(*this, abs_url(path), multipart_form(std::move(fields), std::move(files)));
}

}  // namespace orvex::http
