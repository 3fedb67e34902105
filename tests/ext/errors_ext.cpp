// Functions of the companion test extension that fail with chosen core errors, so that
// the tests can see how each kind reaches Python.
#include "testext.hpp"

#include "core/base/diagnostics.hpp"
#include "core/base/secrets.hpp"
#include "core/errors.hpp"
#include "core/net/http_transport.hpp"

#include <stdexcept>

namespace orvex::testext {
namespace {

CoreError text_error(std::string_view kind, std::string message) {
    if (kind == "invalid_input") return CoreError::invalid_input(std::move(message));
    if (kind == "url_parse") return CoreError::url_parse(std::move(message));
    if (kind == "authentication") return CoreError::authentication(std::move(message));
    if (kind == "validation") return CoreError::validation(std::move(message));
    if (kind == "config") return CoreError::config(std::move(message));
    if (kind == "timeout") return CoreError::timeout(std::move(message));
    if (kind == "protocol") return CoreError::protocol(std::move(message));
    if (kind == "internal") return CoreError::internal(std::move(message));
    throw std::invalid_argument("unknown text error kind: " + std::string(kind));
}

// raise_text_error(kind, message): one of the kinds that carry a message.
const py::Function raise_text_error{"raise_text_error", "(kind, message)",
    [](std::string kind, std::string message) -> Result<void> {
        return std::unexpected(text_error(kind, std::move(message)));
    }};

// raise_transport_error(message, status=0): a failure of the HTTP transport.
const py::Function raise_transport_error{"raise_transport_error", "(message, status=0, is_connect=False, is_timeout=False)",
    [](std::string message, std::uint16_t status, bool is_connect, bool is_timeout) -> Result<void> {
        return std::unexpected(CoreError::http(TransportError{std::move(message), status, is_connect, is_timeout}));
    }};

// raise_http_response_error(status, url, message, body=None): through
// CoreError::http_response, which keeps the first 200 characters of the body.
const py::Function raise_http_response_error{"raise_http_response_error", "(status, url, message, body=None)",
    [](std::uint16_t status, std::string url, std::string message, std::optional<std::string> body) -> Result<void> {
        std::optional<std::string_view> view;
        if (body) view = *body;
        return std::unexpected(CoreError::http_response(status, std::move(url), std::move(message), view));
    }};

// raise_http_error_info(status, url, message, snippet=None): the record as given (a
// snippet of any length).
const py::Function raise_http_error_info{"raise_http_error_info", "(status, url, message, snippet=None)",
    [](std::uint16_t status, std::string url, std::string message, std::optional<std::string> snippet) -> Result<void> {
        return std::unexpected(CoreError::http_response(HttpErrorInfo{status, std::move(url), std::move(message),
                                                                      std::move(snippet)}));
    }};

// raise_usage_limit_error(reason, api_name, current, limit, tier, retry_after_seconds=None)
const py::Function raise_usage_limit_error{"raise_usage_limit_error",
    "(reason, api_name, current, limit, tier, retry_after_seconds=None)",
    [](std::string reason, std::string api_name, double current, double limit, std::string tier,
       std::optional<std::int64_t> retry_after) -> Result<void> {
        return std::unexpected(CoreError::usage_limit(UsageLimitInfo{std::move(reason), std::move(api_name), current,
                                                                     limit, std::move(tier), retry_after,
                                                                     std::string(upgrade_url())}));
    }};

// raise_job_error(job_id, message, code=None)
const py::Function raise_job_error{"raise_job_error", "(job_id, message, code=None)",
    [](std::string job_id, std::string message, std::optional<std::string> code) -> Result<void> {
        return std::unexpected(CoreError::job_failed(JobErrorInfo{std::move(job_id), std::move(message), std::move(code)}));
    }};

// core_upgrade_url(): the fixed upgrade link carried by usage-limit errors.
const py::Function core_upgrade_url{"core_upgrade_url", "()", []() { return std::string(upgrade_url()); }};

// note_api_key(key): notes a key as the transport does for a request that carries it.
const py::Function note_api_key{"note_api_key", "(key)", [](std::string key) { secrets::note_api_key(key); }};

// write_error_line(text): one line for the user on standard error (diag::error_line).
const py::Function write_error_line{"write_error_line", "(text)",
    [](std::string text) { diag::error_line(text + "\n"); }};

// fault_text(text): a fault of native code with that text (PanicException).
const py::Function fault_text{"fault_text", "(text)", [](std::string text) -> int { throw std::runtime_error(text); }};

// api_key_of_header(name, value): the key the transport notes for that header, or None.
const py::Function api_key_of_header{"api_key_of_header", "(name, value)",
    [](std::string name, std::string value) -> std::optional<std::string> {
        auto key = http::api_key_of_header(name, value);
        if (!key) return std::nullopt;
        return std::string(*key);
    }};

}  // namespace

std::vector<py::Entry> errors_entries() {
    return {raise_text_error, raise_transport_error, raise_http_response_error, raise_http_error_info,
            raise_usage_limit_error, raise_job_error, core_upgrade_url, note_api_key, write_error_line,
            api_key_of_header, fault_text};
}

}  // namespace orvex::testext
