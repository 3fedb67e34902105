#include "python/bridge/convert.hpp"

#include <fmt/format.h>

namespace orvex::py {

std::string type_name(PyObject* obj) {
    PyObject* name = PyType_GetName(Py_TYPE(obj));
    if (!name) {
        PyErr_Clear();
        return "object";
    }
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(name, &n);
    std::string out = s ? std::string(s, static_cast<std::size_t>(n)) : std::string("object");
    if (!s) PyErr_Clear();
    Py_DECREF(name);
    return out;
}

void raise_arg_type_error(const char* name, std::string_view expected, PyObject* obj) {
    std::string got = type_name(obj);
    if (name) raise(PyExc_TypeError, fmt::format("argument '{}' must be {}, not {}", name, expected, got));
    raise(PyExc_TypeError, fmt::format("expected {}, not {}", expected, got));
}

void raise_key_type_error(const char* name, PyObject* key) {
    std::string got = type_name(key);
    if (name) raise(PyExc_TypeError, fmt::format("argument '{}' keys must be str, not {}", name, got));
    raise(PyExc_TypeError, fmt::format("dict keys must be str, not {}", got));
}

void raise_int_range_error(const char* name, std::string_view ctype) {
    if (name) raise(PyExc_OverflowError, fmt::format("argument '{}': int out of range for {}", name, ctype));
    raise(PyExc_OverflowError, fmt::format("int out of range for {}", ctype));
}

std::string item_name(const char* name, Py_ssize_t index) {
    return fmt::format("{}[{}]", name ? name : "", index);
}

std::string item_name(const char* name, std::string_view key) {
    return fmt::format("{}['{}']", name ? name : "", key);
}

std::string Load<std::string>::get(PyObject* o, const char* name) {
    return std::string(Load<std::string_view>::get(o, name));
}

std::string_view Load<std::string_view>::get(PyObject* o, const char* name) {
    if (!PyUnicode_Check(o)) raise_arg_type_error(name, expected, o);
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (!s) throw error_already_set{};
    return {s, static_cast<std::size_t>(n)};
}

long long load_long_long(PyObject* o, const char* name) {
    if (!PyLong_Check(o)) raise_arg_type_error(name, "int", o);
    long long v = PyLong_AsLongLong(o);
    if (v == -1 && PyErr_Occurred()) throw error_already_set{};
    return v;
}

unsigned long long load_unsigned_long_long(PyObject* o, const char* name) {
    if (!PyLong_Check(o)) raise_arg_type_error(name, "int", o);
    unsigned long long v = PyLong_AsUnsignedLongLong(o);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw error_already_set{};
    return v;
}

double load_double(PyObject* o, const char* name) {
    if (PyFloat_Check(o)) return PyFloat_AsDouble(o);
    if (PyLong_Check(o)) {
        double v = PyLong_AsDouble(o);
        if (v == -1.0 && PyErr_Occurred()) throw error_already_set{};
        return v;
    }
    raise_arg_type_error(name, "float", o);
}

ref str_to_py(std::string_view s) {
    return ref::checked(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

}  // namespace orvex::py
