// A JSON answer of the service HTTP client read straight into Python objects.
#pragma once

#include "core/errors.hpp"
#include "core/http.hpp"
#include "python/bridge/convert.hpp"
#include "python/bridge/values.hpp"

namespace orvex::py {

// The Python objects of the answer's text (as json_to_pyobject reads them); a text that
// is not one JSON document is the answer's HttpError::JsonParse as a core error, the one
// that reading it as a JSON value gives.
inline Result<ref> answer_to_pyobject(const http::JsonText& answer) {
    auto objects = json_to_pyobject(answer.body);
    if (!objects) return std::unexpected(http::to_core_error(answer.refused(objects.error())));
    return std::move(*objects);
}

// The same for an answer that may have failed already.
inline Result<ref> answer_to_pyobject(const Result<http::JsonText>& answer) {
    if (!answer) return std::unexpected(answer.error());
    return answer_to_pyobject(*answer);
}

}  // namespace orvex::py
