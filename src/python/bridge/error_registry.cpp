// The rows of the error registry that need the whole error type.
#include "python/bridge/error_registry.hpp"

#include "core/http.hpp"

namespace orvex::py {

void raise_http_error(const http::HttpError& error) {
    set_core_error(http::to_core_error(error));
    throw error_already_set{};
}

}  // namespace orvex::py
