// The object layer: what the faces do with Python objects (type tests, attributes,
// calls, items, walks, dicts, lists and sets), over `ref`, so that no face writes the
// interpreter's API by hand.
//
// Arguments are borrowed; results are new references. A failure throws
// error_already_set with the interpreter's exception pending: nothing here takes,
// clears or replaces it (that is the error boundary's, pending.hpp).
#pragma once

#include "python/bridge/errors.hpp"
#include "python/bridge/pending.hpp"
#include "python/bridge/ref.hpp"
#include "python/bridge/values.hpp"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orvex::py {

// ---------------------------------------------------------------- type tests (never fail)

inline bool is_str(PyObject* o) noexcept { return PyUnicode_Check(o); }
inline bool is_bytes(PyObject* o) noexcept { return PyBytes_Check(o); }
inline bool is_bytearray(PyObject* o) noexcept { return PyByteArray_Check(o); }
inline bool is_dict(PyObject* o) noexcept { return PyDict_Check(o); }
inline bool is_exact_dict(PyObject* o) noexcept { return PyDict_CheckExact(o); }
inline bool is_list(PyObject* o) noexcept { return PyList_Check(o); }
inline bool is_tuple(PyObject* o) noexcept { return PyTuple_Check(o); }
inline bool is_any_set(PyObject* o) noexcept { return PyAnySet_Check(o); }
// A tuple of `n` items.
inline bool is_tuple_of(PyObject* o, Py_ssize_t n) noexcept { return PyTuple_Check(o) && PyTuple_Size(o) == n; }
// is_mapping / is_sequence (which may run Python code) are in values.hpp.

// ---------------------------------------------------------------- scalars

// The UTF-8 text of a str, valid while the str is.
inline std::string_view str_view(PyObject* s) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s, &n);
    if (!p) throw error_already_set{};
    return {p, static_cast<std::size_t>(n)};
}
// The bytes of a bytes object, valid while it is.
inline std::string_view bytes_view(PyObject* b) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(b, &data, &size) < 0) throw error_already_set{};
    return {data, static_cast<std::size_t>(size)};
}
// str(o).
inline ref str(PyObject* o) { return ref::checked(PyObject_Str(o)); }
// bool(o).
inline bool truth(PyObject* o) {
    const int t = PyObject_IsTrue(o);
    if (t < 0) throw error_already_set{};
    return t == 1;
}
// An int, or an object with __index__, as a long long (OverflowError beyond it).
inline long long index_value(PyObject* o) {
    const long long v = PyLong_AsLongLong(o);
    if (v == -1 && PyErr_Occurred()) throw error_already_set{};
    return v;
}
// len(o).
inline Py_ssize_t len(PyObject* o) {
    const Py_ssize_t n = PyObject_Size(o);
    if (n < 0) throw error_already_set{};
    return n;
}
inline ref int_value(long long v) { return ref::checked(PyLong_FromLongLong(v)); }
inline ref float_value(double v) { return ref::checked(PyFloat_FromDouble(v)); }

// ---------------------------------------------------------------- attributes, modules, calls

inline ref import(const char* module) { return ref::checked(PyImport_ImportModule(module)); }
inline ref attr(PyObject* o, const char* name) { return ref::checked(PyObject_GetAttrString(o, name)); }
inline void set_attr(PyObject* o, const char* name, PyObject* value) {
    if (PyObject_SetAttrString(o, name, value) < 0) throw error_already_set{};
}

// One keyword argument of a call.
struct Kw {
    const char* name;
    ref value;
};

namespace detail {
inline PyObject* arg_object(PyObject* o) noexcept { return o; }
inline PyObject* arg_object(const ref& o) noexcept { return o.get(); }
inline ref args_tuple(std::initializer_list<PyObject*> positional) {
    ref args = ref::checked(PyTuple_New(static_cast<Py_ssize_t>(positional.size())));
    Py_ssize_t i = 0;
    for (PyObject* a : positional) {
        Py_INCREF(a);
        PyTuple_SetItem(args.get(), i++, a);  // steals; cannot fail here
    }
    return args;
}
}  // namespace detail

// f(*positional): each argument a borrowed PyObject* or a ref.
template <class... A>
ref call(PyObject* f, const A&... positional) {
    if constexpr (sizeof...(A) == 0) {
        return ref::checked(PyObject_CallNoArgs(f));
    } else {
        ref args = detail::args_tuple({detail::arg_object(positional)...});
        return ref::checked(PyObject_Call(f, args.get(), nullptr));
    }
}
// f(*positional, **keywords), the keywords in the order given.
inline ref call(PyObject* f, std::initializer_list<PyObject*> positional, std::initializer_list<Kw> keywords) {
    ref args = detail::args_tuple(positional);
    ref kwargs = ref::checked(PyDict_New());
    for (const Kw& k : keywords)
        if (PyDict_SetItemString(kwargs.get(), k.name, k.value.get()) < 0) throw error_already_set{};
    return ref::checked(PyObject_Call(f, args.get(), kwargs.get()));
}
// o.name(*positional).
template <class... A>
ref call_method(PyObject* o, const char* name, const A&... positional) {
    ref method = attr(o, name);
    return call(method.get(), positional...);
}

// ---------------------------------------------------------------- containers

inline ref dict() { return ref::checked(PyDict_New()); }
// A list of `n` empty slots (filled with set_list_item), or an empty one.
inline ref list(Py_ssize_t n = 0) { return ref::checked(PyList_New(n)); }
inline ref set() { return ref::checked(PySet_New(nullptr)); }

// dict[key] = value: the one item setter, over a C string, an object or a kept text.
inline void set_item(PyObject* dict, const char* key, PyObject* value) {
    if (PyDict_SetItemString(dict, key, value) < 0) throw error_already_set{};
}
inline void set_item(PyObject* dict, PyObject* key, PyObject* value) {
    if (PyDict_SetItem(dict, key, value) < 0) throw error_already_set{};
}
inline void set_item(PyObject* dict, const InternedText& key, PyObject* value) { set_item(dict, key.get(), value); }
inline void set_item(PyObject* dict, const char* key, const ref& value) { set_item(dict, key, value.get()); }
inline void set_item(PyObject* dict, PyObject* key, const ref& value) { set_item(dict, key, value.get()); }
inline void set_item(PyObject* dict, const InternedText& key, const ref& value) { set_item(dict, key.get(), value.get()); }

inline void append(PyObject* list, PyObject* value) {
    if (PyList_Append(list, value) < 0) throw error_already_set{};
}
inline void append(PyObject* list, const ref& value) { append(list, value.get()); }
// Fills slot `i` of a list made by list(n); takes `value` over. Cannot fail.
inline void set_list_item(PyObject* list, Py_ssize_t i, ref value) noexcept {
    PyList_SetItem(list, i, value.release());
}
inline void add(PyObject* set, PyObject* value) {
    if (PySet_Add(set, value) < 0) throw error_already_set{};
}

// mapping[key].
inline ref get_item(PyObject* mapping, PyObject* key) { return ref::checked(PyObject_GetItem(mapping, key)); }
// The entry `key` of a dict (a lookup that runs no Python code); none when absent.
inline std::optional<ref> dict_find(PyObject* dict, const char* key) noexcept {
    PyObject* v = PyDict_GetItemString(dict, key);  // borrowed; a str key raises nothing
    if (!v) return std::nullopt;
    return ref::borrow(v);
}
// mapping[key] of any mapping: a dict's lookup runs no Python code; for another mapping
// a KeyError is none (skipped by the boundary's rule), any other failure throws.
inline std::optional<ref> find_item(PyObject* mapping, const char* key) {
    if (PyDict_Check(mapping)) return dict_find(mapping, key);
    PyObject* v = PyMapping_GetItemString(mapping, key);
    if (v) return ref::steal(v);
    if (!skip_failure_of(PyExc_KeyError)) throw error_already_set{};
    return std::nullopt;
}
// dict.update(mapping) for a mapping (its keys() and items looked up), later keys
// replacing earlier ones.
inline void merge(PyObject* dict, PyObject* mapping) {
    if (PyDict_Merge(dict, mapping, 1) < 0) throw error_already_set{};
}
// A new dict with the entries of a dict.
inline ref dict_copy(PyObject* dict) { return ref::checked(PyDict_Copy(dict)); }
// The items of a list or a tuple as they are stored (no __getitem__ of a subclass);
// borrowed.
inline Py_ssize_t stored_size(PyObject* list_or_tuple) noexcept {
    return PyList_Check(list_or_tuple) ? PyList_Size(list_or_tuple) : PyTuple_Size(list_or_tuple);
}
inline PyObject* stored_item(PyObject* list_or_tuple, Py_ssize_t i) noexcept {
    return PyList_Check(list_or_tuple) ? PyList_GetItem(list_or_tuple, i) : PyTuple_GetItem(list_or_tuple, i);
}
// Item `i` of a tuple known to hold it; borrowed.
inline PyObject* tuple_item(PyObject* tuple, Py_ssize_t i) noexcept { return PyTuple_GetItem(tuple, i); }
inline Py_ssize_t tuple_size(PyObject* tuple) noexcept { return PyTuple_Size(tuple); }

// ---------------------------------------------------------------- walks

// How a mapping's entries are walked (each face keeps the walk its callers know).
enum class MappingWalk : std::uint8_t {
    // A dict's own storage, subclasses included (no Python code runs).
    storage,
    // An exact dict's storage; otherwise iter(m), and m[key] for each key.
    iteration,
    // An exact dict's storage, key and value held during the call; otherwise keys() and
    // values() paired by position, as many as len() (the shortest of the three).
    keys_values,
    // items() in the mapping's own order (a dict's items() too); an item that is no
    // key-value pair throws MappingItemShape.
    items,
};

// An item of items() that is not a 2-tuple.
struct MappingItemShape {};

// Calls fn(key, value) (both borrowed, alive during the call) for each entry of
// `mapping`, walked as `how` says.
template <class F>
void for_each_entry(PyObject* mapping, MappingWalk how, F&& fn) {
    if (how == MappingWalk::storage || (how != MappingWalk::items && PyDict_CheckExact(mapping))) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(mapping, &pos, &key, &value)) {
            if (how == MappingWalk::keys_values) {
                ref k = ref::borrow(key), v = ref::borrow(value);  // held while read
                fn(k.get(), v.get());
            } else {
                fn(key, value);
            }
        }
        return;
    }
    if (how == MappingWalk::iteration) {
        ref it = ref::checked(PyObject_GetIter(mapping));
        while (ref key = ref::steal(PyIter_Next(it.get()))) {
            ref value = get_item(mapping, key.get());
            fn(key.get(), value.get());
        }
        if (PyErr_Occurred()) throw error_already_set{};
        return;
    }
    if (how == MappingWalk::keys_values) {
        ref keys = ref::checked(PyMapping_Keys(mapping));
        ref values = ref::checked(PyMapping_Values(mapping));
        Py_ssize_t n = len(mapping);
        n = std::min({n, PyList_Size(keys.get()), PyList_Size(values.get())});
        for (Py_ssize_t i = 0; i < n; ++i) {
            ref k = ref::borrow(PyList_GetItem(keys.get(), i));
            ref v = ref::borrow(PyList_GetItem(values.get(), i));
            fn(k.get(), v.get());
        }
        return;
    }
    ref items = ref::checked(PyDict_Check(mapping) ? PyDict_Items(mapping) : PyMapping_Items(mapping));
    const Py_ssize_t n = PyList_Size(items.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* pair = check(PyList_GetItem(items.get(), i));
        if (!PyTuple_Check(pair) || PyTuple_Size(pair) != 2) throw MappingItemShape{};
        fn(PyTuple_GetItem(pair, 0), PyTuple_GetItem(pair, 1));
    }
}

// Calls fn(item) (borrowed, alive during the call) for each item of iter(iterable).
template <class F>
void for_each(PyObject* iterable, F&& fn) {
    ref it = ref::checked(PyObject_GetIter(iterable));
    while (PyObject* raw = PyIter_Next(it.get())) {
        ref item = ref::steal(raw);
        fn(item.get());
    }
    if (PyErr_Occurred()) throw error_already_set{};
}

// len(sequence) by the sequence protocol (a failure throws).
inline Py_ssize_t sequence_size(PyObject* sequence) {
    const Py_ssize_t n = PySequence_Size(sequence);
    if (n < 0) throw error_already_set{};
    return n;
}
// sequence[i] by the sequence protocol.
inline ref sequence_item(PyObject* sequence, Py_ssize_t i) { return ref::checked(PySequence_GetItem(sequence, i)); }
// Whether `o` supports the sequence protocol (never fails).
inline bool has_sequence_protocol(PyObject* o) noexcept { return PySequence_Check(o); }

}  // namespace orvex::py
