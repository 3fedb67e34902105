/*
 * Builds the client settings from two environment variables and constants; both variables are read
 * anew on each call, so earlier results keep their values.
 */
#include "core/config.hpp"

#include "core/base/env.hpp"
#include "core/urls.hpp"

namespace orvex::config {

CoreConfig CoreConfig::defaults() {
    CoreConfig c;
    if (auto v = env::get_non_blank("ORVEX_BACKEND_URL"))
        c.backend_url = std::move(*v);
    else
        c.backend_url = urls::backend_url_base();
    c.api_key = env::get("ORVEX_API_KEY");
    c.user_agent = "orvex-core/0.1";
    c.timeout_ms = 30000;
    c.max_retries = 3;
    return c;
}

}  // namespace orvex::config
