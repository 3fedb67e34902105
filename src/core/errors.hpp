// The error value of every core operation and its records.
#pragma once

#include "core/net/transport_error.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace orvex {

class CoreError;

// A failed HTTP exchange that the caller treats as an error.
struct HttpErrorInfo {
    std::uint16_t status = 0;
    std::string url;
    std::string message;
    std::optional<std::string> body_snippet;

    // "HTTP {} for {}: {}" plus " | body[0:200]={}" when a snippet exists.
    std::string to_string() const;
};

// A parsed HTTP 429 answer that states a usage limit.
struct UsageLimitInfo {
    std::string reason;
    std::string api_name;
    double current = 0;
    double limit = 0;
    std::string tier;
    std::optional<std::int64_t> retry_after_seconds;
    std::string upgrade_url;

    // "Rate limit exceeded: {} ({}/{}) for tier '{}'. Upgrade at {}"
    std::string to_string() const;

    // Reads the body of an HTTP 429 answer: `full_body` when the caller has it, else
    // `info.body_snippet`. A body that cannot be read is a `CoreError::Protocol` whose
    // text shows `info.status`, `info.url` and the snippet ("<empty>" without one).
    static std::expected<UsageLimitInfo, CoreError> from_http_429(
        std::string_view api_name, const HttpErrorInfo& info,
        std::optional<std::string_view> full_body = std::nullopt);
};

// A failed job.
struct JobErrorInfo {
    std::string job_id;
    std::string message;
    std::optional<std::string> code;

    // "Job {} failed: {}" plus " (code: {})" when a code exists.
    std::string to_string() const;
};

// The fixed link to the service's upgrade page.
std::string_view upgrade_url();

class CoreError {
public:
    enum class Kind : std::uint8_t {
        InvalidInput,
        UrlParse,
        Http,
        HttpResponse,
        Authentication,
        Validation,
        UsageLimit,
        JobFailed,
        Config,
        Timeout,
        Protocol,
        Internal,
    };

    static CoreError invalid_input(std::string message) { return {Kind::InvalidInput, std::move(message)}; }
    static CoreError url_parse(std::string parser_message) { return {Kind::UrlParse, std::move(parser_message)}; }
    static CoreError http(TransportError e) { return {Kind::Http, std::move(e)}; }
    // The URL is kept without its user information (url::without_userinfo).
    static CoreError http_response(HttpErrorInfo info);
    // Keeps the first 200 characters of `body` as the snippet; no body, no snippet.
    static CoreError http_response(std::uint16_t status, std::string url, std::string message,
                                   std::optional<std::string_view> body);
    static CoreError authentication(std::string message) { return {Kind::Authentication, std::move(message)}; }
    static CoreError validation(std::string message) { return {Kind::Validation, std::move(message)}; }
    static CoreError usage_limit(UsageLimitInfo info) { return {Kind::UsageLimit, std::move(info)}; }
    static CoreError job_failed(JobErrorInfo info) { return {Kind::JobFailed, std::move(info)}; }
    static CoreError config(std::string message) { return {Kind::Config, std::move(message)}; }
    static CoreError timeout(std::string message) { return {Kind::Timeout, std::move(message)}; }
    static CoreError protocol(std::string message) { return {Kind::Protocol, std::move(message)}; }
    static CoreError internal(std::string message) { return {Kind::Internal, std::move(message)}; }

    Kind kind() const { return kind_; }

    // The message of the text-carrying kinds (and the URL parser's text); empty otherwise.
    const std::string& message() const;
    const TransportError* transport() const { return std::get_if<TransportError>(&payload_); }
    // A failure for memory that could not be had (the caller's MemoryError in Python).
    bool out_of_memory() const {
        const TransportError* t = transport();
        return out_of_memory_ || (t && t->out_of_memory);
    }
    // This error (of any kind, its text quoting `cause`) failed for memory that could not
    // be had when the transport failure it reports did.
    CoreError caused_by(const TransportError& cause) && {
        out_of_memory_ = out_of_memory_ || cause.out_of_memory;
        return std::move(*this);
    }
    const HttpErrorInfo* http_info() const { return std::get_if<HttpErrorInfo>(&payload_); }
    const UsageLimitInfo* usage_limit_info() const { return std::get_if<UsageLimitInfo>(&payload_); }
    const JobErrorInfo* job_info() const { return std::get_if<JobErrorInfo>(&payload_); }

    // The display text of the error, kind prefix included.
    std::string to_string() const;

private:
    using Payload = std::variant<std::string, TransportError, HttpErrorInfo, UsageLimitInfo, JobErrorInfo>;
    CoreError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

    Kind kind_;
    Payload payload_;
    bool out_of_memory_ = false;
};

template <class T>
using Result = std::expected<T, CoreError>;

}  // namespace orvex
