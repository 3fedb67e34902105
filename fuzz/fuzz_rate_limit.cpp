// Rate-limit answers (HTTP 429 bodies). A body either reads to a usage limit, whose
// text can be shown, or fails as a protocol error that names the API and the status;
// the body read from the error's snippet (its first 200 characters) behaves the same
// way as a full body that short.
#include "core/errors.hpp"
#include "core/base/text.hpp"
#include "fuzz_check.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

void check(const orvex::Result<orvex::UsageLimitInfo>& r) {
    if (r) {
        FUZZ_CHECK(r->api_name == "fuzz");
        FUZZ_CHECK(!orvex::text::trim(r->tier).empty(), r->tier);
        const std::string shown = r->to_string();
        FUZZ_CHECK(shown.starts_with("Rate limit exceeded: "), shown);
        FUZZ_CHECK(orvex::CoreError::usage_limit(*r).to_string() == shown);
    } else {
        FUZZ_CHECK(r.error().kind() == orvex::CoreError::Kind::Protocol);
        const std::string& m = r.error().message();
        FUZZ_CHECK(m.starts_with("Corrupted HTTP 429 rate-limit payload for api 'fuzz': "), m);
        FUZZ_CHECK(m.find("status=429 url=http://127.0.0.1/x") != std::string::npos, m);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const orvex::CoreError e = orvex::CoreError::http_response(429, "http://127.0.0.1/x", "rate limited", body);
    const orvex::HttpErrorInfo& info = *e.http_info();
    FUZZ_CHECK(info.body_snippet.has_value());
    FUZZ_CHECK(orvex::text::take_chars(body, 200) == *info.body_snippet);
    (void)e.to_string();

    auto full = orvex::UsageLimitInfo::from_http_429("fuzz", info, body);
    check(full);
    auto from_snippet = orvex::UsageLimitInfo::from_http_429("fuzz", info);
    check(from_snippet);
    if (info.body_snippet->size() == body.size()) FUZZ_CHECK(full.has_value() == from_snippet.has_value());

    orvex::HttpErrorInfo bare = info;
    bare.body_snippet.reset();
    auto empty = orvex::UsageLimitInfo::from_http_429("fuzz", bare);
    FUZZ_CHECK(!empty.has_value());
    return 0;
}
