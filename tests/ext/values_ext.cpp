// Functions of the companion test extension that expose the value bridge's converters
// one by one.
#include "testext.hpp"

#include "python/bridge/values.hpp"

namespace orvex::testext {
namespace {

using py::ref;

// value_roundtrip(obj): value_from_pyobject, then value_to_pyobject.
const py::Function value_roundtrip{"value_roundtrip", "(obj)",
    [](PyObject* obj) { return py::value_to_pyobject(py::value_from_pyobject(obj)); }};

// value_direct(obj): the direct conversion alone (ValueError with its message).
const py::Function value_direct{"value_direct", "(obj)", [](PyObject* obj) {
    json::Value out;
    std::string message;
    if (!py::direct_value_from_pyobject(obj, out, message)) py::raise(PyExc_ValueError, message);
    if (PyErr_Occurred()) py::raise(PyExc_AssertionError, "the direct conversion left an exception set");
    return py::value_to_pyobject(out);
}};

// kwargs_value(**kwargs): kwargs_to_value of the call's keyword arguments.
const py::Function kwargs_value{"kwargs_value", "(**kwargs)",
    [](PyObject* kwargs) { return py::value_to_pyobject(py::kwargs_to_value(kwargs)); }};

// map_value(obj=None): py_to_map, as a dict.
const py::Function map_value{"map_value", "(obj=None)", [](PyObject* obj) {
    std::map<std::string, json::Tree> map = py::py_to_map(obj);
    json::Value v = json::Value::object();
    for (auto& [k, val] : map) v[k] = std::move(val);
    return py::value_to_pyobject(v);
}};

// value_convert(obj): value_from_pyobject alone, the result dropped (for benchmarks).
const py::Function value_convert{"value_convert", "(obj)", [](PyObject* obj) {
    json::Value v = py::value_from_pyobject(obj);
    return v.is_null();
}};

// json_to_py(text): the JSON text parsed in C++, then value_to_pyobject.
const py::Function json_to_py{"json_to_py", "(text)",
    [](std::string text) { return py::value_to_pyobject(json::Value::parse(text)); }};

// json_value_path(text): the text read as a JSON value (json::parse), then
// value_to_pyobject; ValueError with the reader's message for a refused text.
const py::Function json_value_path{"json_value_path", "(text)", [](std::string_view text) {
    auto v = json::parse(text);
    if (!v) py::raise(PyExc_ValueError, v.error().message);
    return py::value_to_pyobject(*v);
}};

// json_direct_path(text): the text read straight into Python objects
// (json_to_pyobject); ValueError with the reader's message for a refused text.
const py::Function json_direct_path{"json_direct_path", "(text)", [](std::string_view text) {
    auto v = py::json_to_pyobject(text);
    if (!v) py::raise(PyExc_ValueError, v.error().message);
    if (PyErr_Occurred()) py::raise(PyExc_AssertionError, "the direct path left an exception set");
    return std::move(*v);
}};

// The bytes of a bytes object.
std::string_view bytes_view(PyObject* data) {
    char* p = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(data, &p, &n) < 0) throw py::error_already_set{};
    return std::string_view(p, static_cast<std::size_t>(n));
}

// json_direct_path_bytes(data) and json_value_path_bytes(data): the same for the bytes of
// a JSON text (any bytes, also ones that are not UTF-8).
const py::Function json_direct_path_bytes{"json_direct_path_bytes", "(data)", [](PyObject* data) {
    auto v = py::json_to_pyobject(bytes_view(data));
    if (!v) py::raise(PyExc_ValueError, v.error().message);
    return std::move(*v);
}};

const py::Function json_value_path_bytes{"json_value_path_bytes", "(data)", [](PyObject* data) {
    auto v = json::parse(bytes_view(data));
    if (!v) py::raise(PyExc_ValueError, v.error().message);
    return py::value_to_pyobject(*v);
}};

}  // namespace

std::vector<py::Entry> values_entries() {
    return {value_roundtrip, value_direct,    value_convert,    kwargs_value,          map_value,
            json_to_py,      json_value_path, json_direct_path, json_direct_path_bytes, json_value_path_bytes};
}

}  // namespace orvex::testext
