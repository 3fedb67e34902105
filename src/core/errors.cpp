/*
 * Builds the errors of the core and turns them into text. A CoreError pairs a kind with a payload,
 * and to_string picks the prefix or the payload's own formatter by kind. HTTP failures pass
 * through the http_response factories, which shorten the body and strip user information from the
 * URL. A 429 body is parsed into a UsageLimitInfo, and a body that does not fit becomes a protocol
 * error that says what was wrong.
 */
#include "core/errors.hpp"

#include "core/base/json.hpp"
#include "core/base/record.hpp"
#include "core/base/text.hpp"
#include "core/base/url.hpp"

#include <fmt/format.h>

namespace orvex {
namespace {

// Counts in the rate-limit text: shortest round-trip form, no exponent, no ".0".
std::string format_count(double v) {
    std::string s = json::format_float_positional(v);
    if (s.ends_with(".0")) s.resize(s.size() - 2);
    return s;
}

// The rate-limit fields of a 429 body, under "detail" or at its top level. As an
// array ("detail" only) all eight elements are needed.
struct ParsedRateLimitFields {
    std::optional<std::string> error;
    std::optional<std::string> code;
    std::optional<std::string> message;
    std::optional<double> limit;
    std::optional<double> current;
    std::optional<double> current_active;
    std::optional<std::string> tier;
    std::optional<std::int64_t> retry_after_seconds;

    // The fields stay optional in an object, so from_http_429 can name the one that is missing. In
    // an array the position identifies the field, so the order here is part of the format.
    static constexpr auto record_fields() {
        using namespace record;
        using F = ParsedRateLimitFields;
        return fields("ParsedRateLimitFields", field("error", &F::error).required_in_array(),
                      field("code", &F::code).required_in_array(),
                      field("message", &F::message).required_in_array(),
                      field("limit", &F::limit).required_in_array(),
                      field("current", &F::current).required_in_array(),
                      field("current_active", &F::current_active).required_in_array(),
                      field("tier", &F::tier).required_in_array(),
                      field("retry_after_seconds", &F::retry_after_seconds).required_in_array());
    }
};

// The same field set is read twice: once from the nested object and once, flattened, from the keys
// beside it. That gives from_http_429 a second place to look for each value.
struct ParsedRateLimitBody {
    std::optional<ParsedRateLimitFields> detail;
    ParsedRateLimitFields top_level;

    static constexpr auto record_fields() {
        using namespace record;
        return fields("ParsedRateLimitBody", field("detail", &ParsedRateLimitBody::detail),
                      flatten(&ParsedRateLimitBody::top_level));
    }
};

template <class T>
const std::optional<T>& first_present(const std::optional<T>& a, const std::optional<T>& b) {
    // Returns a reference to one of the arguments, so both must outlive the result; do not pass
    // temporaries and keep the reference. When both are empty the result is the empty `b`.
    return a ? a : b;
}

}  // namespace

Result<UsageLimitInfo> UsageLimitInfo::from_http_429(std::string_view api_name, const HttpErrorInfo& info,
                                                     std::optional<std::string_view> full_body) {
    const std::string_view snippet = info.body_snippet ? std::string_view(*info.body_snippet) : "<empty>";
    auto fail = [&](std::string_view what) -> Result<UsageLimitInfo> {
        return std::unexpected(CoreError::protocol(
            fmt::format("Corrupted HTTP 429 rate-limit payload for api '{}': {}. status={} url={} body_snippet={}",
                        api_name, what, info.status, url::without_userinfo(info.url), snippet)));
    };

    // The full body is preferred because a snippet cut to 200 characters is usually broken JSON.
    // With neither, the placeholder "<empty>" is parsed, fails, and is reported as invalid JSON.
    auto doc = json::parse(full_body ? *full_body : snippet);
    if (!doc) return fail(fmt::format("body is not valid JSON ({})", doc.error().message));
    auto body = record::read<ParsedRateLimitBody>(*doc);
    if (!body) {
        return fail(fmt::format(
            "payload schema mismatch ({}). Expected detail object with {{message, limit, current, tier}}",
            body.error().message));
    }
    // The top-level fields only fill gaps in `detail`; they cannot replace it. A body with all its
    // values at the top level is refused here.
    if (!body->detail) {
        return fail(
            "required key `detail` is missing or not an object. Expected detail object with "
            "{message, limit, current, tier}");
    }
    const ParsedRateLimitFields& detail = *body->detail;
    const ParsedRateLimitFields& top = body->top_level;

    const auto& message = first_present(detail.message, top.message);
    if (!message) return fail("missing required field `detail.message` (string)");
    const auto& limit = first_present(detail.limit, top.limit);
    if (!limit) return fail("missing required field `detail.limit` (number)");
    // Searches `detail` completely before the top level. With detail.current_active 5 and a
    // top-level current of 7, the result is 5.
    const auto& current = first_present(first_present(detail.current, detail.current_active),
                                        first_present(top.current, top.current_active));
    if (!current) return fail("missing required field `detail.current` (number)");
    const auto& tier = first_present(detail.tier, top.tier);
    // The fallback tests presence, not content: a blank tier in `detail` is refused even if the
    // top level has a usable one.
    if (!tier || text::trim(*tier).empty()) return fail("missing required field `detail.tier` (non-empty string)");

    // The service's words, which the error's text shows, each by its excerpt when long.
    UsageLimitInfo out;
    // The dereference holds because `message` was checked above and ends the chain. A top-level
    // error or code is not consulted.
    out.reason = text::quote_word(*first_present(first_present(detail.error, detail.code), message));
    out.api_name = std::string(api_name);
    out.current = *current;
    out.limit = *limit;
    out.tier = text::quote_word(*tier);
    out.retry_after_seconds = first_present(detail.retry_after_seconds, top.retry_after_seconds);
    // The qualification is needed: inside this class the plain name means the data member, not the
    // function.
    out.upgrade_url = std::string(orvex::upgrade_url());
    return out;
}

std::string_view upgrade_url() { return ORVEX_UPGRADE_URL; }

std::string HttpErrorInfo::to_string() const {
    std::string out = fmt::format("HTTP {} for {}: {}", status, url::without_userinfo(url), message);
    // The snippet is cut again here because an HttpErrorInfo filled in directly may hold a longer
    // one.
    if (body_snippet) {
        out += " | body[0:200]=";
        out += text::take_chars(*body_snippet, 200);
    }
    return out;
}

std::string UsageLimitInfo::to_string() const {
    // A current count of 12.0 and a limit of 10.0 appear as (12/10).
    return fmt::format("Rate limit exceeded: {} ({}/{}) for tier '{}'. Upgrade at {}", reason,
                       format_count(current), format_count(limit), tier, upgrade_url);
}

std::string JobErrorInfo::to_string() const {
    std::string out = fmt::format("Job {} failed: {}", job_id, message);
    if (code) out += fmt::format(" (code: {})", *code);
    return out;
}

CoreError CoreError::http_response(HttpErrorInfo info) {
    // User information in a URL ends with "@", so a URL without that character is left untouched.
    if (info.url.find('@') != std::string::npos) info.url = url::without_userinfo(info.url);
    return {Kind::HttpResponse, std::move(info)};
}

CoreError CoreError::http_response(std::uint16_t status, std::string url, std::string message,
                                   std::optional<std::string_view> body) {
    HttpErrorInfo info{status, std::move(url), std::move(message), std::nullopt};
    // An absent body leaves the snippet unset, while an empty body gives an empty snippet, so
    // to_string shows the body label only for the latter.
    if (body) info.body_snippet = std::string(text::take_chars(*body, 200));
    return http_response(std::move(info));
}

const std::string& CoreError::message() const {
    // Never destroyed: a call on another thread may use it while the process exits.
    static const std::string& empty = *new std::string;
    // The returned reference points into this error for text and transport payloads, so it must
    // not outlive the error. The structured payloads yield the shared empty string, even where
    // they hold a message of their own.
    if (auto* s = std::get_if<std::string>(&payload_)) return *s;
    if (auto* t = std::get_if<TransportError>(&payload_)) return t->message;
    return empty;
}

std::string CoreError::to_string() const {
    // Kind and payload must agree: std::get throws std::bad_variant_access if, say, a JobFailed
    // error does not hold a JobErrorInfo. A new kind needs a case here, or it is reported as an
    // internal error.
    switch (kind_) {
        case Kind::InvalidInput: return "invalid input: " + message();
        case Kind::UrlParse: return "url parse error: " + message();
        case Kind::Http: return "http error: " + message();
        case Kind::HttpResponse: return std::get<HttpErrorInfo>(payload_).to_string();
        case Kind::Authentication: return "authentication failed: " + message();
        case Kind::Validation: return "validation error: " + message();
        case Kind::UsageLimit: return std::get<UsageLimitInfo>(payload_).to_string();
        case Kind::JobFailed: return std::get<JobErrorInfo>(payload_).to_string();
        case Kind::Config: return "config error: " + message();
        case Kind::Timeout: return "timeout: " + message();
        case Kind::Protocol: return "protocol error: " + message();
        case Kind::Internal: return "internal error: " + message();
    }
    return "internal error: " + message();
}

}  // namespace orvex
