// Conversions between Python objects and JSON values.
//
// Every function that fails throws error_already_set with the Python exception set
// (ValueError with the converter's message, or the exception a hook raised).
#pragma once

#include "core/json.hpp"
#include "python/bridge/ref.hpp"

#include <map>
#include <string>
#include <vector>

namespace orvex::py {

// Strict conversion alone; on failure returns false and leaves `message` set (no
// Python exception is left set).
bool direct_value_from_pyobject(PyObject* obj, json::Value& out, std::string& message);

// The general entry for free-form arguments: direct conversion, else normalisation and
// a second direct conversion.
json::Value value_from_pyobject(PyObject* obj);

// The normalisation pass: a JSON-shaped Python object.
ref normalize_python_json(PyObject* obj);

// True when the type of `obj` is datetime.date or datetime.datetime (by module and
// type name); never fails.
bool is_datetime_like(PyObject* obj);

// The state of one `to_jsonable_inner` walk: the containers being converted on the
// current path (by identity; empty for each top-level call), and how bytes are given.
struct SeenSet {
    std::vector<PyObject*> path;
    // bytes and bytearray as their padded standard Base64 text (as the normalisation
    // pass gives them) instead of "<bytes len=…>".
    bool bytes_as_base64 = false;
};

// The tolerant conversion of record keyword arguments: a JSON-able Python object, with
// placeholder texts for what it cannot carry ("<bytes len=…>", "<circular type=…>",
// "<max_depth type=…>" beyond depth 32, "<ndarray shape=… dtype=…>").
ref to_jsonable_inner(PyObject* obj, SeenSet& seen, int depth);

// Keyword arguments of record constructors (null or a dict); `bytes_as_base64` as in
// SeenSet.
json::Value kwargs_to_value(PyObject* kwargs, bool bytes_as_base64 = false);

// Optional metadata dict (null or None gives an empty map).
std::map<std::string, json::Value> py_to_map(PyObject* obj);

// JSON value to a new Python object.
ref value_to_pyobject(const json::Value& value);

// Compact JSON text of a Python value: the text of the direct conversion of its
// normalised form, keys sorted. Plain values (exact built-in types only) are written
// straight from the objects, without building a JSON value.
std::string dumps_http_json(PyObject* obj);

}  // namespace orvex::py
