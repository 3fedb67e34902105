#include "python/bridge/ordered.hpp"

#include "python/bridge/frame.hpp"
#include "python/bridge/values.hpp"

namespace orvex::py {

namespace {

// `value` (the direct conversion of `obj`) rebuilt with the keys of `obj`'s dicts in
// their iteration order.
json::Ordered reorder(PyObject* obj, const json::Value& value) {
    if (value.is_object() && PyDict_Check(obj)) {
        json::Ordered out = json::Ordered::object();
        Py_ssize_t pos = 0;
        PyObject *key, *item;
        while (PyDict_Next(obj, &pos, &key, &item)) {
            Py_ssize_t n = 0;
            const char* p = PyUnicode_AsUTF8AndSize(key, &n);  // str keys: the conversion checked them
            if (!p) throw error_already_set{};
            std::string k(p, static_cast<std::size_t>(n));
            auto it = value.find(k);
            if (it != value.end()) out[k] = reorder(item, *it);
        }
        return out;
    }
    if (value.is_array() && (PyList_Check(obj) || PyTuple_Check(obj))) {
        const bool list = PyList_Check(obj);
        const Py_ssize_t n = list ? PyList_Size(obj) : PyTuple_Size(obj);
        if (static_cast<std::size_t>(n) == value.size()) {
            json::Ordered out = json::Ordered::array();
            for (Py_ssize_t i = 0; i < n; ++i)
                out.push_back(reorder(list ? PyList_GetItem(obj, i) : PyTuple_GetItem(obj, i),
                                      value[static_cast<std::size_t>(i)]));
            return out;
        }
    }
    return json::Ordered(value);
}

}  // namespace

bool direct_ordered_from_pyobject(PyObject* obj, json::Ordered& out, std::string& message) {
    json::Value v;
    if (!direct_value_from_pyobject(obj, v, message)) return false;
    out = reorder(obj, v);
    return true;
}

ref ordered_to_pyobject(const json::Ordered& value) {
    if (!value.is_object()) return value_to_pyobject(json::Value(value));
    ref dict = ref::checked(PyDict_New());
    for (auto it = value.begin(); it != value.end(); ++it) {
        const std::string& k = it.key();
        ref key = ref::checked(PyUnicode_FromStringAndSize(k.data(), static_cast<Py_ssize_t>(k.size())));
        ref item = value_to_pyobject(json::Value(it.value()));
        if (PyDict_SetItem(dict.get(), key.get(), item.get()) < 0) throw error_already_set{};
    }
    return dict;
}

ref ordered_tree_to_pyobject(const json::Ordered& value) {
    if (value.is_object()) {
        ref dict = ref::checked(PyDict_New());
        for (auto it = value.begin(); it != value.end(); ++it) {
            const std::string& k = it.key();
            ref key = ref::checked(PyUnicode_FromStringAndSize(k.data(), static_cast<Py_ssize_t>(k.size())));
            ref item = ordered_tree_to_pyobject(it.value());
            if (PyDict_SetItem(dict.get(), key.get(), item.get()) < 0) throw error_already_set{};
        }
        return dict;
    }
    if (value.is_array()) {
        ref list = ref::checked(PyList_New(static_cast<Py_ssize_t>(value.size())));
        Py_ssize_t i = 0;
        for (const auto& item : value) PyList_SetItem(list.get(), i++, ordered_tree_to_pyobject(item).release());
        return list;
    }
    return value_to_pyobject(json::Value(value));
}

}  // namespace orvex::py
