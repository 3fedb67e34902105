// The registered reason phrases of HTTP status codes, and the "503 Service Unavailable"
// text that messages show for an answer's status.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvex::http {

// The registered reason phrase of `status` ("Service Unavailable"); empty for a code
// without one.
std::string_view reason_phrase(std::uint16_t status);

// "503 Service Unavailable": the status and its reason phrase, or
// "{status} <unknown status code>" for a code without one.
std::string status_text(std::uint16_t status);

}  // namespace orvex::http
