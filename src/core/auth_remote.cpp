// Demo keys and device login: the calls to the service made without an API key,
// through the plain pooled client.
#include "core/auth.hpp"

#include "core/base/datetime.hpp"
#include "core/endpoints.hpp"
#include "core/http.hpp"
#include "core/net/http_status.hpp"
#include "core/base/text.hpp"
#include "core/urls.hpp"

#include <fmt/format.h>

#include <limits>
#include <unordered_set>

namespace orvex::auth {

namespace asio = boost::asio;

namespace {

// Removes every trailing slash, not just one, so "base//" becomes "base" and a string made only of
// slashes becomes empty. The callers append an endpoint path directly to the result.
std::string strip_trailing_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// The answer's body for an error message: trimmed, and of it a bounded excerpt.
std::string trimmed_body(std::string_view body) { return text::quote_body(text::trim(body)); }

// What the readers below look at in their answers.
constexpr json::ShapeMember kDemoKeyMembers[] = {{"api_key", &json::keep_kind}};
// The shape and the lookups in mint_demo_key belong together: a member that function starts to
// read has to be named here as well.
constexpr json::Shape kDemoKeyAnswer{.whole = false, .arrays = false, .objects = true, .members = kDemoKeyMembers};
constexpr json::ShapeMember kDeviceInitMembers[] = {
    {"device_code", &json::keep_kind}, {"verification_uri", &json::keep_kind}, {"expires_in", &json::keep_kind}};
constexpr json::Shape kDeviceInitAnswer{.whole = false, .arrays = false, .objects = true, .members = kDeviceInitMembers};

// Without a body the request gets no Content-Type header either; init_device_auth relies on this
// form.
http::Request post_request(std::string url, std::optional<std::string> json_body) {
    http::Request req;
    req.method = "POST";
    req.url = std::move(url);
    if (json_body) {
        req.headers.emplace_back("Content-Type", "application/json");
        req.body = std::move(json_body);
    }
    return req;
}

// One attempt of the device-token poll: the answer's status and, for a 2xx answer
// only, its body as read (or why it could not be read: cut off, past the answer cap,
// which ends the transfer at once). Any other answer goes unread, its connection with
// it.
struct TokenAnswer {
    std::uint16_t status = 0;
    // Starts as an empty string, not as an error, so a skipped body looks like one that was read
    // and found empty. Test the status before using it.
    http::TransportResult<std::string> body = std::string();
};

// Failures come back at two levels. The outer error means that no status arrived at all; an error
// inside `body` means that a 2xx status arrived but its content could not be read. Both parameters
// are taken by value, so the coroutine's frame owns them across its suspensions.
asio::awaitable<http::TransportResult<TokenAnswer>> ask_for_token(http::HttpTransport client, http::Request req) {
    auto res = co_await client.send_streamed(std::move(req));
    if (!res) co_return std::unexpected(std::move(res.error()));
    TokenAnswer answer;
    answer.status = res->status;
    if (is_success(res->status)) answer.body = co_await res->body->read_all();
    co_return answer;
}

}  // namespace

// ---------------------------------------------------------------- demo keys

asio::awaitable<Result<std::string>> mint_demo_key(std::optional<std::string> backend_url,
                                                   std::optional<std::uint32_t> ttl_hours) {
    // Only an absent argument selects the configured backend; an empty string counts as given.
    const std::string base = strip_trailing_slashes(backend_url ? std::move(*backend_url) : urls::backend_url_base());
    json::Value body = json::Value::object();
    // An explicit 0 is sent as 0, since the default replaces only an absent value.
    body["ttl_hours"] = ttl_hours.value_or(4);
    const auto client = http::build_pooled_client(30);
    auto res = co_await client.send(post_request(base + std::string(endpoints::demo_keys), json::dump(body)));
    if (!res)
        co_return std::unexpected(CoreError::authentication(fmt::format("failed to mint demo key: {}", res.error().message))
                                      .caused_by(res.error()));
    // The status is tested before the body is parsed, so an error page that is not JSON is
    // reported with its status and an excerpt instead of as invalid JSON.
    if (!is_success(res->status))
        co_return std::unexpected(CoreError::authentication(fmt::format(
            "demo key minting failed ({}): {}", http::status_text(res->status), trimmed_body(res->body))));
    json::Tree v;
    if (auto err = http::detail::parse_value(res->body, v, kDemoKeyAnswer))
        co_return std::unexpected(CoreError::authentication(fmt::format("invalid JSON: {}", *err)));
    // An answer that is no object, lacks the member, or holds a non-string or empty key falls
    // through to the one error at the end.
    if (v.is_object()) {
        auto it = v.find("api_key");
        if (it != v.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
            co_return it->get<std::string>();
    }
    co_return std::unexpected(CoreError::authentication("no api_key in response"));
}

// get_api_key yields nothing for an unreadable configuration too, so that case also leads to
// minting when it is allowed. The minted key is only returned, not stored: unless the caller saves
// it, the next call finds no key and mints another.
asio::awaitable<Result<std::string>> get_or_mint_api_key(std::optional<std::string> backend_url, bool allow_mint) {
    if (auto key = get_api_key()) co_return std::move(*key);
    if (!allow_mint) co_return std::unexpected(CoreError::authentication("ORVEX_API_KEY is required but missing"));
    co_return co_await mint_demo_key(std::move(backend_url));
}

// ---------------------------------------------------------------- device login

json::Ordered DeviceAuthSession::to_ordered() const {
    json::Ordered o = json::Ordered::object();
    o["device_code"] = device_code;
    o["verification_uri"] = verification_uri;
    o["expires_at"] = expires_at;
    return o;
}

// Works in three stages, each ending with its own error text: parse while noting repeated members,
// reject a repeated field, then read the fields. The repetition check needs the whole parse
// result, while the read takes only the value.
std::expected<DeviceAuthResponse, std::string> parse_device_auth_response(std::string_view body) {
    auto parsed = json::parse_tracking_duplicates(body, record::shape_of<DeviceAuthResponse>());
    if (!parsed) return std::unexpected(std::move(parsed.error().message));
    if (auto st = record::check_repeated_fields<DeviceAuthResponse>(*parsed); !st)
        return std::unexpected(std::move(st.error().message));
    auto r = record::read<DeviceAuthResponse>(parsed->value, record::secret_bearing);
    if (!r) return std::unexpected(std::move(r.error().message));
    return std::move(*r);
}

// The result has at most one entry, under kApiKeyName whichever source supplied it; other entries
// of `keys` are dropped. poll_device_token takes an empty map as a reply without a key.
Credentials extract_credentials(DeviceAuthResponse response) {
    Credentials out;
    // An empty orvex_api_key counts as absent, so the lookup goes on to `keys`.
    if (response.orvex_api_key && !response.orvex_api_key->empty()) {
        out.emplace(std::string(kApiKeyName), std::move(*response.orvex_api_key));
        return out;
    }
    if (response.keys) {
        auto it = response.keys->find("orvex");
        if (it != response.keys->end() && !it->second.empty()) out.emplace(std::string(kApiKeyName), std::move(it->second));
    }
    return out;
}

double now_timestamp() { return datetime::unix_timestamp_now(); }

std::string device_auth_base(const std::optional<std::string>& frontend_url) {
    return strip_trailing_slashes(frontend_url ? *frontend_url : std::string(urls::default_frontend_url()));
}

// Checks in order the transport, the status, the JSON and the two required members, so the first
// failure decides the message. The expiry time is computed on the local clock once the answer is
// in.
asio::awaitable<Result<DeviceAuthSession>> init_device_auth(std::optional<std::string> frontend_url) {
    const std::string url = device_auth_base(frontend_url) + std::string(endpoints::device_init);
    const auto client = http::build_pooled_client(10);
    auto res = co_await client.send(post_request(url, std::nullopt));
    if (!res)
        co_return std::unexpected(
            CoreError::authentication(fmt::format("failed to reach init endpoint: {}", res.error().message))
                .caused_by(res.error()));
    if (!is_success(res->status))
        co_return std::unexpected(CoreError::authentication(
            fmt::format("init failed ({}): {}", http::status_text(res->status), trimmed_body(res->body))));
    json::Tree v;
    if (auto err = http::detail::parse_value(res->body, v, kDeviceInitAnswer))
        co_return std::unexpected(CoreError::authentication(fmt::format("invalid JSON response: {}", *err)));

    auto non_empty_string = [&](std::string_view key) -> std::optional<std::string> {
        // An answer such as an array is thus reported as a missing device_code.
        if (!v.is_object()) return std::nullopt;
        auto it = v.find(key);
        if (it == v.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
        return it->get<std::string>();
    };
    auto device_code = non_empty_string("device_code");
    if (!device_code) co_return std::unexpected(CoreError::authentication("missing device_code"));
    auto verification_uri = non_empty_string("verification_uri");
    if (!verification_uri) co_return std::unexpected(CoreError::authentication("missing verification_uri"));

    // Stays at 600 when expires_in is absent, is not an integer or does not fit a signed 64-bit
    // value. For example, 1800 gives 1800, but the string "1800" and the fraction 1800.5 both give
    // 600.
    std::int64_t lifetime = 600;
    // `v` is known to be an object here: otherwise the device_code lookup would already have ended
    // the function.
    if (auto it = v.find("expires_in"); it != v.end()) {
        if (it->is_number_integer() && !it->is_number_unsigned()) {
            lifetime = it->get<std::int64_t>();
        } else if (it->is_number_unsigned()) {
            const auto u = it->get<std::uint64_t>();
            // Tested before the cast, which would turn a larger value into a negative lifetime.
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                lifetime = static_cast<std::int64_t>(u);
        }
    }
    DeviceAuthSession session;
    session.device_code = std::move(*device_code);
    session.verification_uri = std::move(*verification_uri);
    // The sum is done in double, so even the largest lifetime cannot overflow an integer.
    session.expires_at = now_timestamp() + static_cast<double>(lifetime);
    co_return session;
}

asio::awaitable<Result<Credentials>> poll_device_token(std::optional<std::string> frontend_url, std::string device_code,
                                                       std::optional<std::uint64_t> poll_interval_secs,
                                                       std::optional<std::uint64_t> timeout_secs, PollTiming timing) {
    const std::string url = device_auth_base(frontend_url) + std::string(endpoints::device_token);
    // Whole seconds. A time-out that the poll clock's duration cannot hold is refused;
    // the pause is held at a century, so that its conversions cannot overflow.
    constexpr std::uint64_t kMaxSecs = 100ULL * 366 * 24 * 3600;
    // The cast rounds down, so this many seconds still fits when converted back to nanoseconds.
    // With a 64-bit count the limit is 9223372036 seconds: that value is accepted and 9223372037
    // is refused.
    constexpr auto kMaxTimeout = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max());
    const auto interval = std::chrono::seconds(std::min(poll_interval_secs.value_or(3), kMaxSecs));
    const std::uint64_t timeout_s = timeout_secs.value_or(600);
    // Compared as unsigned and before the signed cast below, so a huge value cannot slip through
    // as a negative one.
    if (timeout_s > static_cast<std::uint64_t>(kMaxTimeout.count()))
        co_return std::unexpected(CoreError::invalid_input(fmt::format(
            "device auth timeout must be a number of seconds that a duration can hold, not {}", timeout_s)));
    const auto timeout = std::chrono::seconds(static_cast<std::int64_t>(timeout_s));

    // Made once, outside the loop, so the time-out covers the whole poll and not each attempt.
    const polling::Budget budget(timing, timeout);
    const auto client = http::build_pooled_client(10);
    json::Value body = json::Value::object();
    body["device_code"] = std::move(device_code);
    const std::string body_text = json::dump(body);
    auto timed_out = [] { return CoreError::timeout("device auth timed out before credentials were returned"); };

    for (;;) {
        // With a time-out of 0 this holds at once, and the poll ends without sending a request.
        if (budget.elapsed() >= budget.length()) co_return std::unexpected(timed_out());
        // An attempt that outlasts the time-out ends the poll, however the front end stalls.
        auto bounded = co_await budget.bounded(ask_for_token(client, post_request(url, body_text)));
        if (!bounded) co_return std::unexpected(timed_out());
        // Three results are nested here: `bounded` is empty when time ran out, `res` holds the
        // transport's outcome, and `res->body` tells whether a 2xx body could be read.
        auto& res = *bounded;
        if (res) {
            if (is_success(res->status)) {
                // A body that could not be read ends the poll as one that cannot be
                // parsed: nothing more is asked (or downloaded).
                if (!res->body) {
                    auto& failure = res->body.error();
                    // Tested first so that a lack of memory keeps its transport error and is not
                    // reported as bad JSON.
                    if (failure.out_of_memory) co_return std::unexpected(CoreError::http(std::move(failure)));
                    co_return std::unexpected(CoreError::authentication(fmt::format("invalid JSON: {}", failure.message)));
                }
                auto reply = parse_device_auth_response(*res->body);
                if (!reply) co_return std::unexpected(CoreError::authentication(fmt::format("invalid JSON: {}", reply.error())));
                auto creds = extract_credentials(std::move(*reply));
                // A readable 2xx reply without a key is final, not a sign to keep waiting; a login
                // still pending has to be answered with another status.
                if (creds.empty())
                    co_return std::unexpected(CoreError::authentication(
                        "device token response holds no API key (neither orvex_api_key nor keys.orvex is set)"));
                co_return creds;
            }
            // Other statuses outside 2xx, such as 429 or 500, fall through to the pause and
            // another attempt.
            if (res->status == 404 || res->status == 410)
                co_return std::unexpected(CoreError::authentication("device code expired or was revoked"));
        } else if (res.error().out_of_memory) {
            // (Not a failure to wait out: the next answer could not be held either.)
            co_return std::unexpected(CoreError::http(std::move(res.error())));
        }
        // The pause is not cut short by the budget. With a time-out of 10 and an interval of 3, an
        // attempt that fails at second 9 is followed by the full wait, and the time-out is
        // reported at about second 12.
        co_await timing.wait(interval);
    }
}

}  // namespace orvex::auth
