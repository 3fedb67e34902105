// The object layer: what the bridge and the faces do with Python objects (type tests,
// attributes, calls, items, walks, dicts, lists and sets), over `ref`, so that no face
// writes the interpreter's API by hand.
//
// Arguments are borrowed; results are new references. A failure throws
// error_already_set with the interpreter's exception pending: nothing here takes,
// clears or replaces it (that is the error boundary's, pending.hpp). The functions of
// `attempt` make the same calls but give a failure as an empty result (or -1), the
// exception pending, for callers that go on after one (a hook that fails is skipped).
//
// Every call into Python code is made here, and only here. Python code (a method, an
// attribute's getter, an iterator, __index__, __hash__, a signal handler, an import, an
// exception class's constructor, and a finalizer that the cycle collector runs when a
// new container, instance or exception is allocated: the interpreters before 3.12
// collect as they allocate) may give up the interpreter lock and take it back;
// when the interpreter finalizes meanwhile, CPython ends every thread but its own as it
// takes the lock back, by a forced unwind (abi::__forced_unwind, from pthread_exit) that
// leaves the call without returning. Each call below is made through
// `detail::python_code`, which then marks the thread as one without the interpreter
// (ref.hpp): on the way out nothing touches a Python object (`ref`, Pending and every
// other holder leave theirs alone), and the thread counts as inside the module's work
// until it has ended (runtime.hpp). The unwind must reach the thread's start: no frame
// between such a call and the interpreter is noexcept, and no catch-all swallows it
// (frame.hpp). The names of the interpreter's functions that may run Python code are
// checked to appear nowhere else under src/python (tests/python/test_bridge_faces.py).
#pragma once

#include "python/bridge/pending.hpp"
#include "python/bridge/ref.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orvex::py {

namespace detail {
// Runs `f`, one call of the interpreter's API that may run Python code, and marks the
// thread when CPython ends it inside (see the top of this file).
template <class F>
decltype(auto) python_code(F&& f) {
    try {
        return std::forward<F>(f)();
    } catch (abi::__forced_unwind&) {
        thread_ended_by_interpreter();
        throw;
    }
}
}  // namespace detail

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

// ---------------------------------------------------------------- calls into Python code, failures pending

// One keyword argument of a call.
struct Kw {
    const char* name;
    ref value;
};

namespace attempt {
// New containers (empty ones, slots of a list or tuple to fill), a slice of a list, a
// dict's items: each allocation may run the collector.
inline ref new_list(Py_ssize_t n) { return detail::python_code([&] { return ref::steal(PyList_New(n)); }); }
inline ref new_tuple(Py_ssize_t n) { return detail::python_code([&] { return ref::steal(PyTuple_New(n)); }); }
inline ref new_dict() { return detail::python_code([] { return ref::steal(PyDict_New()); }); }
inline ref new_set() { return detail::python_code([] { return ref::steal(PySet_New(nullptr)); }); }
inline ref list_slice(PyObject* l, Py_ssize_t from, Py_ssize_t to) { return detail::python_code([&] { return ref::steal(PyList_GetSlice(l, from, to)); }); }
inline ref dict_items(PyObject* d) { return detail::python_code([&] { return ref::steal(PyDict_Items(d)); }); }
// A new instance of a class of the module (its tp_alloc), a class, a function, a module
// and an exception class.
inline ref alloc_instance(PyTypeObject* type, allocfunc alloc) { return detail::python_code([&] { return ref::steal(alloc(type, 0)); }); }
inline ref new_type(PyType_Spec* spec) { return detail::python_code([&] { return ref::steal(PyType_FromSpec(spec)); }); }
inline ref new_function(PyMethodDef* def, PyObject* self, PyObject* module) { return detail::python_code([&] { return ref::steal(PyCFunction_NewEx(def, self, module)); }); }
inline ref new_module(PyModuleDef* def) { return detail::python_code([&] { return ref::steal(PyModule_Create2(def, 3)); }); }
inline ref new_exception_class(const char* name, const char* doc, PyObject* base) { return detail::python_code([&] { return ref::steal(PyErr_NewExceptionWithDoc(name, doc, base, nullptr)); }); }
// o.name
inline ref attr(PyObject* o, const char* name) { return detail::python_code([&] { return ref::steal(PyObject_GetAttrString(o, name)); }); }
inline ref attr(PyObject* o, PyObject* name) { return detail::python_code([&] { return ref::steal(PyObject_GetAttr(o, name)); }); }
// The attribute found by the object's type and its dict (descriptors, properties), for
// a type's own attribute lookup.
inline ref generic_attr(PyObject* o, PyObject* name) { return detail::python_code([&] { return ref::steal(PyObject_GenericGetAttr(o, name)); }); }
// f(), f(*args), f(*args, **kwargs) (`args` a tuple, `kwargs` a dict or null).
inline ref call(PyObject* f) { return detail::python_code([&] { return ref::steal(PyObject_CallNoArgs(f)); }); }
inline ref call(PyObject* f, PyObject* args, PyObject* kwargs) { return detail::python_code([&] { return ref::steal(PyObject_Call(f, args, kwargs)); }); }
// str(o), repr(o).
inline ref str(PyObject* o) { return detail::python_code([&] { return ref::steal(PyObject_Str(o)); }); }
inline ref repr(PyObject* o) { return detail::python_code([&] { return ref::steal(PyObject_Repr(o)); }); }
// bool(o), len(o), isinstance(o, cls): -1 on failure.
inline int truth(PyObject* o) { return detail::python_code([&] { return PyObject_IsTrue(o); }); }
inline Py_ssize_t len(PyObject* o) { return detail::python_code([&] { return PyObject_Size(o); }); }
inline int isinstance(PyObject* o, PyObject* cls) { return detail::python_code([&] { return PyObject_IsInstance(o, cls); }); }
// iter(o); next(it), empty at the end too (a failure then leaves its exception pending).
inline ref iter(PyObject* o) { return detail::python_code([&] { return ref::steal(PyObject_GetIter(o)); }); }
inline ref next(PyObject* it) { return detail::python_code([&] { return ref::steal(PyIter_Next(it)); }); }
// import name; the module in sys.modules (empty with nothing pending when it is not there).
inline ref import(const char* module) { return detail::python_code([&] { return ref::steal(PyImport_ImportModule(module)); }); }
inline ref loaded_module(PyObject* name) { return detail::python_code([&] { return ref::steal(PyImport_GetModule(name)); }); }
// operator.index(o), float(o), a >> b.
inline ref number_index(PyObject* o) { return detail::python_code([&] { return ref::steal(PyNumber_Index(o)); }); }
inline ref number_float(PyObject* o) { return detail::python_code([&] { return ref::steal(PyNumber_Float(o)); }); }
inline ref shift_right(PyObject* a, PyObject* b) { return detail::python_code([&] { return ref::steal(PyNumber_Rshift(a, b)); }); }
// The value of any object as a C double (by __float__ or __index__) or a long long (by
// __index__): -1 with the exception pending on failure.
inline double float_value(PyObject* o) { return detail::python_code([&] { return PyFloat_AsDouble(o); }); }
inline long long long_long_value(PyObject* o) { return detail::python_code([&] { return PyLong_AsLongLong(o); }); }
inline long long long_long_value(PyObject* o, int& overflow) { return detail::python_code([&] { return PyLong_AsLongLongAndOverflow(o, &overflow); }); }
// list(o) by iteration; mapping.items() as a list.
inline ref sequence_list(PyObject* o) { return detail::python_code([&] { return ref::steal(PySequence_List(o)); }); }
inline ref mapping_items(PyObject* o) { return detail::python_code([&] { return ref::steal(PyMapping_Items(o)); }); }
// dict[key] = value (the key hashed and compared: its own __hash__ and __eq__ run); 0 or -1.
inline int set_item(PyObject* dict, PyObject* key, PyObject* value) { return detail::python_code([&] { return PyDict_SetItem(dict, key, value); }); }
// o[key] = value for any object; 0 or -1.
inline int set_object_item(PyObject* o, PyObject* key, PyObject* value) { return detail::python_code([&] { return PyObject_SetItem(o, key, value); }); }
// Runs the signal handlers that are due (and, on newer interpreters, a collection that
// is due): -1 with a handler's exception pending.
inline int check_signals() { return detail::python_code([] { return PyErr_CheckSignals(); }); }
}  // namespace attempt

// ---------------------------------------------------------------- the same, failures thrown

// str(o), repr(o).
inline ref str(PyObject* o) { return check_ref(attempt::str(o)); }
inline ref repr(PyObject* o) { return check_ref(attempt::repr(o)); }
// bool(o).
inline bool truth(PyObject* o) {
    const int t = attempt::truth(o);
    if (t < 0) throw error_already_set{};
    return t == 1;
}
// len(o).
inline Py_ssize_t len(PyObject* o) {
    const Py_ssize_t n = attempt::len(o);
    if (n < 0) throw error_already_set{};
    return n;
}
// isinstance(o, cls).
inline bool isinstance(PyObject* o, PyObject* cls) {
    const int r = attempt::isinstance(o, cls);
    if (r < 0) throw error_already_set{};
    return r == 1;
}
// An int, or an object with __index__, as a long long (OverflowError beyond it).
inline long long index_value(PyObject* o) {
    const long long v = attempt::long_long_value(o);
    if (v == -1 && PyErr_Occurred()) throw error_already_set{};
    return v;
}
// iter(o); next(it), empty at the end.
inline ref iter(PyObject* o) { return check_ref(attempt::iter(o)); }
inline ref next(PyObject* it) {
    ref item = attempt::next(it);
    if (!item && PyErr_Occurred()) throw error_already_set{};
    return item;
}
inline ref import(const char* module) { return check_ref(attempt::import(module)); }
inline ref attr(PyObject* o, const char* name) { return check_ref(attempt::attr(o, name)); }
inline void set_attr(PyObject* o, const char* name, PyObject* value) {
    if (detail::python_code([&] { return PyObject_SetAttrString(o, name, value); }) < 0) throw error_already_set{};
}
inline void set_attr(PyObject* o, PyObject* name, PyObject* value) {
    if (detail::python_code([&] { return PyObject_SetAttr(o, name, value); }) < 0) throw error_already_set{};
}
// Raises `type` (an exception class) with `value` (an instance of it, the argument of
// its constructor, or null for none): the class's constructor may run.
inline void set_exception(PyObject* type, PyObject* value) {
    detail::python_code([&] { value ? PyErr_SetObject(type, value) : PyErr_SetNone(type); });
}
// Raises `type(value)` for a class whose constructor is BaseException's own (the
// interpreter's exceptions, PanicException), or type(text): no Python code of the class
// runs, but the instance's allocation may run the collector.
inline void set_builtin_exception(PyObject* type, PyObject* value) {
    detail::python_code([&] { PyErr_SetObject(type, value); });
}
inline void set_error_text(PyObject* type, const char* text) {
    detail::python_code([&] { PyErr_SetString(type, text); });
}
// MemoryError, raised; null (for a caller that returns its failure).
inline PyObject* set_no_memory() { return detail::python_code([] { return PyErr_NoMemory(); }); }
// The pending exception's three parts made an instance and its class (as Pending takes
// them): an exception class's constructor may run.
inline void normalize_exception(PyObject** type, PyObject** value, PyObject** traceback) {
    detail::python_code([&] { PyErr_NormalizeException(type, value, traceback); });
}
// Takes the interpreter lock back after PyEval_SaveThread (wait.hpp's GilRelease): where
// CPython ends a thread at its exit, and where a waiting thread runs Python code again.
inline void take_lock_back(PyThreadState* state) {
    detail::python_code([&] { PyEval_RestoreThread(state); });
}

// ---------------------------------------------------------------- scalars (no Python code)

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
// The value of a float (or a subclass) as it stores it; runs no Python code.
inline double stored_float(PyObject* f) noexcept { return PyFloat_AsDouble(f); }  // runs no Python code: a float
// The value of an int (or a subclass) as a long long, `overflow` set (+1, -1) beyond it,
// or -1 with MemoryError pending; runs no Python code.
inline long long stored_long_long(PyObject* i, int& overflow) noexcept {
    return PyLong_AsLongLongAndOverflow(i, &overflow);  // runs no Python code: an int
}
inline ref int_value(long long v) { return ref::checked(PyLong_FromLongLong(v)); }
inline ref float_value(double v) { return ref::checked(PyFloat_FromDouble(v)); }

// ---------------------------------------------------------------- calls

namespace detail {
inline PyObject* arg_object(PyObject* o) noexcept { return o; }
inline PyObject* arg_object(const ref& o) noexcept { return o.get(); }
inline ref args_tuple(std::initializer_list<PyObject*> positional) {
    ref args = check_ref(attempt::new_tuple(static_cast<Py_ssize_t>(positional.size())));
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
        return check_ref(attempt::call(f));
    } else {
        ref args = detail::args_tuple({detail::arg_object(positional)...});
        return check_ref(attempt::call(f, args.get(), nullptr));
    }
}
// f(*positional, **keywords), the keywords in the order given.
inline ref call(PyObject* f, std::initializer_list<PyObject*> positional, std::initializer_list<Kw> keywords) {
    ref args = detail::args_tuple(positional);
    ref kwargs = check_ref(attempt::new_dict());
    for (const Kw& k : keywords)
        if (PyDict_SetItemString(kwargs.get(), k.name, k.value.get()) < 0) throw error_already_set{};
    return check_ref(attempt::call(f, args.get(), kwargs.get()));
}
// o.name(*positional).
template <class... A>
ref call_method(PyObject* o, const char* name, const A&... positional) {
    ref method = attr(o, name);
    return call(method.get(), positional...);
}
namespace attempt {
// o.name(*positional), a failure of the lookup or of the call pending.
template <class... A>
ref call_method(PyObject* o, const char* name, const A&... positional) {
    ref method = attr(o, name);
    if (!method) return method;
    if constexpr (sizeof...(A) == 0) {
        return call(method.get());
    } else {
        ref args = detail::args_tuple({detail::arg_object(positional)...});
        return call(method.get(), args.get(), nullptr);
    }
}
}  // namespace attempt

// ---------------------------------------------------------------- containers

// A str made at its first use and kept for the process (a key of the dicts a function
// makes many of); a constant with no destructor.
class InternedText {
public:
    constexpr explicit InternedText(const char* text) : text_(text) {}
    // Borrowed; throws error_already_set when it cannot be made.
    PyObject* get() const {
        if (!object_) object_ = PyUnicode_InternFromString(text_);
        if (!object_) throw error_already_set{};
        return object_;
    }

private:
    const char* text_;
    mutable PyObject* object_ = nullptr;
};

inline ref dict() { return check_ref(attempt::new_dict()); }
// A list of `n` empty slots (filled with set_list_item), or an empty one.
inline ref list(Py_ssize_t n = 0) { return check_ref(attempt::new_list(n)); }
// A tuple of `n` empty slots (filled with set_tuple_item).
inline ref tuple(Py_ssize_t n) { return check_ref(attempt::new_tuple(n)); }
inline ref set() { return check_ref(attempt::new_set()); }
// list[from:to] of a list.
inline ref list_slice(PyObject* l, Py_ssize_t from, Py_ssize_t to) { return check_ref(attempt::list_slice(l, from, to)); }

// dict[key] = value: the one item setter, over a C string, an object or a kept text.
inline void set_item(PyObject* dict, const char* key, PyObject* value) {
    if (PyDict_SetItemString(dict, key, value) < 0) throw error_already_set{};
}
inline void set_item(PyObject* dict, PyObject* key, PyObject* value) {
    if (attempt::set_item(dict, key, value) < 0) throw error_already_set{};
}
inline void set_item(PyObject* dict, const InternedText& key, PyObject* value) { set_item(dict, key.get(), value); }
inline void set_item(PyObject* dict, const char* key, const ref& value) { set_item(dict, key, value.get()); }
inline void set_item(PyObject* dict, PyObject* key, const ref& value) { set_item(dict, key, value.get()); }
inline void set_item(PyObject* dict, const InternedText& key, const ref& value) { set_item(dict, key.get(), value.get()); }
inline void set_item(PyObject* dict, const ref& key, const ref& value) { set_item(dict, key.get(), value.get()); }
// o[key] = value for any object (a mapping's own __setitem__).
inline void set_object_item(PyObject* o, PyObject* key, PyObject* value) {
    if (attempt::set_object_item(o, key, value) < 0) throw error_already_set{};
}

inline void append(PyObject* list, PyObject* value) {
    if (PyList_Append(list, value) < 0) throw error_already_set{};
}
inline void append(PyObject* list, const ref& value) { append(list, value.get()); }
// Fills slot `i` of a list made by list(n); takes `value` over. Cannot fail.
inline void set_list_item(PyObject* list, Py_ssize_t i, ref value) noexcept {
    PyList_SetItem(list, i, value.release());
}
// set.add(value) (its __hash__ and __eq__ run).
inline void add(PyObject* set, PyObject* value) {
    if (detail::python_code([&] { return PySet_Add(set, value); }) < 0) throw error_already_set{};
}

// mapping[key].
inline ref get_item(PyObject* mapping, PyObject* key) {
    return check_ref(detail::python_code([&] { return ref::steal(PyObject_GetItem(mapping, key)); }));
}
// The entry `key` of a dict (a lookup that runs no Python code); none when absent.
inline std::optional<ref> dict_find(PyObject* dict, const char* key) noexcept {
    PyObject* v = PyDict_GetItemString(dict, key);  // borrowed; a str key raises nothing
    if (!v) return std::nullopt;
    return ref::borrow(v);
}
// The entry `key` of a dict, borrowed, or null when absent (the key's __hash__ and
// __eq__ run; their failure throws).
inline PyObject* dict_lookup(PyObject* dict, PyObject* key) {
    PyObject* v = detail::python_code([&] { return PyDict_GetItemWithError(dict, key); });
    if (!v && PyErr_Occurred()) throw error_already_set{};
    return v;
}
// mapping[key] of any mapping: a dict's lookup runs no Python code; for another mapping
// a KeyError is none (skipped by the boundary's rule), any other failure throws.
inline std::optional<ref> find_item(PyObject* mapping, const char* key) {
    if (PyDict_Check(mapping)) return dict_find(mapping, key);
    ref v = detail::python_code([&] { return ref::steal(PyMapping_GetItemString(mapping, key)); });
    if (v) return v;
    if (!skip_failure_of(PyExc_KeyError)) throw error_already_set{};
    return std::nullopt;
}
// dict.update(mapping) for a mapping (its keys() and items looked up), later keys
// replacing earlier ones.
inline void merge(PyObject* dict, PyObject* mapping) {
    if (detail::python_code([&] { return PyDict_Merge(dict, mapping, 1); }) < 0) throw error_already_set{};
}
// A new dict with the entries of a dict (a subclass's own iteration runs).
inline ref dict_copy(PyObject* dict) { return check_ref(detail::python_code([&] { return ref::steal(PyDict_Copy(dict)); })); }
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
// list(o) by iteration.
inline ref sequence_list(PyObject* o) { return check_ref(attempt::sequence_list(o)); }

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
        ref it = iter(mapping);
        while (ref key = next(it.get())) {
            ref value = get_item(mapping, key.get());
            fn(key.get(), value.get());
        }
        return;
    }
    if (how == MappingWalk::keys_values) {
        ref keys = check_ref(detail::python_code([&] { return ref::steal(PyMapping_Keys(mapping)); }));
        ref values = check_ref(detail::python_code([&] { return ref::steal(PyMapping_Values(mapping)); }));
        Py_ssize_t n = len(mapping);
        n = std::min({n, PyList_Size(keys.get()), PyList_Size(values.get())});
        for (Py_ssize_t i = 0; i < n; ++i) {
            ref k = ref::borrow(PyList_GetItem(keys.get(), i));
            ref v = ref::borrow(PyList_GetItem(values.get(), i));
            fn(k.get(), v.get());
        }
        return;
    }
    ref items = check_ref(PyDict_Check(mapping) ? attempt::dict_items(mapping) : attempt::mapping_items(mapping));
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
    ref it = iter(iterable);
    while (ref item = next(it.get())) fn(item.get());
}

// len(sequence) by the sequence protocol (a failure throws).
inline Py_ssize_t sequence_size(PyObject* sequence) {
    const Py_ssize_t n = detail::python_code([&] { return PySequence_Size(sequence); });
    if (n < 0) throw error_already_set{};
    return n;
}
// sequence[i] by the sequence protocol.
inline ref sequence_item(PyObject* sequence, Py_ssize_t i) {
    return check_ref(detail::python_code([&] { return ref::steal(PySequence_GetItem(sequence, i)); }));
}
// Whether `o` supports the sequence protocol (never fails).
inline bool has_sequence_protocol(PyObject* o) noexcept { return PySequence_Check(o); }

}  // namespace orvex::py
