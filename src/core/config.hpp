// Shared client settings of a client of the service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace orvex::config {

struct CoreConfig {
    std::string backend_url;
    std::optional<std::string> api_key;
    std::string user_agent;
    std::uint64_t timeout_ms = 0;
    std::uint32_t max_retries = 0;

    // From the environment: `ORVEX_BACKEND_URL` (when not blank) else
    // urls::backend_url_base(); `ORVEX_API_KEY` when set (even empty);
    // "orvex-core/0.1", 30000 ms, 3 retries.
    // (The settings' one constructor; `default` itself is a C++ keyword.)
    static CoreConfig defaults();
};

}  // namespace orvex::config
