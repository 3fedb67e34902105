// Python functions of the value bridge: the normalisation pass and compact JSON text.
#include "python/bridge/function.hpp"
#include "python/bridge/values.hpp"

namespace orvex::pyapi {

// normalize_for_json(payload): the JSON-shaped form of a Python value.
extern const py::Function normalize_for_json{"normalize_for_json", "(payload)",
    [](PyObject* payload) -> py::ref { return py::normalize_python_json(payload); }};

// dumps_http_json(payload): compact JSON text, keys sorted.
extern const py::Function dumps_http_json{"dumps_http_json", "(payload)",
    [](PyObject* payload) -> py::ref { return py::dumps_http_json_str(payload); }};

}  // namespace orvex::pyapi
