/*
 * Moves values between Python and ordered JSON without losing key order. Inbound, the direct
 * conversion first yields a json::Value with sorted keys; the Python object is then walked again
 * beside it, the value supplying the data and the dicts the order. Outbound, either the top-level
 * object is rebuilt key by key or the whole tree goes to value_to_pyobject.
 */
#include "python/bridge/ordered.hpp"

#include "python/bridge/frame.hpp"
#include "python/bridge/values.hpp"

namespace orvex::py {

namespace {

// `value` (a JSON value) made into `out` in place, its keys sorted: every item is made
// where it stays, so a failure leaves one tree to let go.
void copy_into(const json::Value& value, json::Ordered& out) {
    if (value.is_object()) {
        out = json::Ordered::object();
        for (auto it = value.cbegin(); it != value.cend(); ++it) copy_into(it.value(), out[it.key()]);
    } else if (value.is_array()) {
        out = json::Ordered::array();
        for (const auto& item : value) copy_into(item, out.emplace_back());
    } else if (value.is_string()) {
        out = value.get_ref<const std::string&>();
    } else if (value.is_boolean()) {
        out = value.get<bool>();
    } else if (value.is_number_unsigned()) {
        // Must precede the signed test, since is_number_integer is true for unsigned values as
        // well: 18446744073709551615 read as int64_t would come out as -1.
        out = value.get<std::uint64_t>();
    } else if (value.is_number_integer()) {
        out = value.get<std::int64_t>();
    } else if (value.is_number_float()) {
        out = value.get<double>();
    } else {
        out = nullptr;
    }
}

// `value` (the direct conversion of `obj`) made into `out` with the keys of `obj`'s
// dicts in their iteration order, in place as copy_into.
void reorder(PyObject* obj, const json::Value& value, json::Ordered& out) {
    if (value.is_object() && PyDict_Check(obj)) {
        out = json::Ordered::object();
        Py_ssize_t pos = 0;
        PyObject *key, *item;
        // Insertion in this order is what sets the result: for {"b": 1, "a": 2}, `value` holds a,
        // b but `out` gets b, a. PyDict_Next gives borrowed references and needs the dict's size
        // unchanged during the walk.
        while (PyDict_Next(obj, &pos, &key, &item)) {
            Py_ssize_t n = 0;
            const char* p = PyUnicode_AsUTF8AndSize(key, &n);  // str keys: the conversion checked them
            if (!p) throw error_already_set{};
            std::string k(p, static_cast<std::size_t>(n));
            auto it = value.find(k);
            if (it != value.end()) reorder(item, *it, out[k]);
        }
        return;
    }
    if (value.is_array() && (PyList_Check(obj) || PyTuple_Check(obj))) {
        const bool list = PyList_Check(obj);
        const Py_ssize_t n = list ? PyList_Size(obj) : PyTuple_Size(obj);
        // A list longer than the converted array would be indexed past its end, so on any mismatch
        // copy_into takes over and nested keys come out sorted.
        if (static_cast<std::size_t>(n) == value.size()) {
            out = json::Ordered::array();
            for (Py_ssize_t i = 0; i < n; ++i)
                reorder(list ? PyList_GetItem(obj, i) : PyTuple_GetItem(obj, i), value[static_cast<std::size_t>(i)],
                        out.emplace_back());
            return;
        }
    }
    copy_into(value, out);
}

}  // namespace

bool direct_ordered_from_pyobject(PyObject* obj, json::Ordered& out, std::string& message) {
    json::Value v;
    json::DisposeGuard guard(v);
    if (!direct_value_from_pyobject(obj, v, message)) return false;
    // Built apart from `out`, so an exception thrown by reorder leaves the caller's old tree
    // untouched.
    json::Ordered made;
    json::DisposeGuard made_guard(made);
    reorder(obj, v, made);
    json::dispose(out);
    out = std::move(made);
    return true;
}

ref ordered_to_pyobject(const json::Ordered& value) {
    if (!value.is_object()) return value_to_pyobject(value, false);
    ref dict = py::dict();
    for (auto it = value.begin(); it != value.end(); ++it) {
        const std::string& k = it.key();
        // The explicit length keeps a key with an embedded NUL whole.
        ref key = ref::checked(PyUnicode_FromStringAndSize(k.data(), static_cast<Py_ssize_t>(k.size())));
        ref item = value_to_pyobject(it.value(), false);
        set_item(dict.get(), key, item);
    }
    return dict;
}

ref ordered_tree_to_pyobject(const json::Ordered& value) { return value_to_pyobject(value, true); }

}  // namespace orvex::py
