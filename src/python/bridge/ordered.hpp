// Records to and from Python dicts with their keys in a meaningful order.
//
// A record written for Python (record::to_ordered) becomes a dict whose keys follow
// the record's declaration order; a dict read into a record keeps the dict's own key
// order, so the record reader visits its keys as the caller wrote them.
#pragma once

#include "core/base/json.hpp"
#include "python/bridge/ref.hpp"

#include <string>

namespace orvex::py {

// The direct conversion (direct_value_from_pyobject) with the keys of every dict in
// the dict's iteration order. On failure returns false with `message` set.
bool direct_ordered_from_pyobject(PyObject* obj, json::Ordered& out, std::string& message);

// An ordered JSON value as a Python object: an object becomes a dict with its keys in
// the value's order (the members' values converted by value_to_pyobject, nested
// objects with sorted keys); anything else as value_to_pyobject converts it.
ref ordered_to_pyobject(const json::Ordered& value);

// An ordered JSON value as a Python object whose objects keep the value's key order at
// every level (a record written straight into a dict: declaration order throughout).
ref ordered_tree_to_pyobject(const json::Ordered& value);

}  // namespace orvex::py
