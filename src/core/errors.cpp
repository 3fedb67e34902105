#include "core/errors.hpp"

#include "core/json.hpp"
#include "core/text.hpp"

#include <fmt/format.h>

namespace orvex {
namespace {

// Counts in the rate-limit text: shortest round-trip form, no exponent, no ".0".
std::string format_count(double v) {
    std::string s = json::format_float_positional(v);
    if (s.ends_with(".0")) s.resize(s.size() - 2);
    return s;
}

}  // namespace

std::string_view upgrade_url() { return ORVEX_UPGRADE_URL; }

std::string HttpErrorInfo::to_string() const {
    std::string out = fmt::format("HTTP {} for {}: {}", status, url, message);
    if (body_snippet) {
        out += " | body[0:200]=";
        out += text::take_chars(*body_snippet, 200);
    }
    return out;
}

std::string UsageLimitInfo::to_string() const {
    return fmt::format("Rate limit exceeded: {} ({}/{}) for tier '{}'. Upgrade at {}", reason,
                       format_count(current), format_count(limit), tier, upgrade_url);
}

std::string JobErrorInfo::to_string() const {
    std::string out = fmt::format("Job {} failed: {}", job_id, message);
    if (code) out += fmt::format(" (code: {})", *code);
    return out;
}

CoreError CoreError::http_response(std::uint16_t status, std::string url, std::string message,
                                   std::optional<std::string_view> body) {
    HttpErrorInfo info{status, std::move(url), std::move(message), std::nullopt};
    if (body) info.body_snippet = std::string(text::take_chars(*body, 200));
    return http_response(std::move(info));
}

const std::string& CoreError::message() const {
    static const std::string empty;
    if (auto* s = std::get_if<std::string>(&payload_)) return *s;
    if (auto* t = std::get_if<TransportError>(&payload_)) return t->message;
    return empty;
}

std::string CoreError::to_string() const {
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
