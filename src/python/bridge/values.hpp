// Conversions between Python objects and JSON values.
//
// Every function that fails throws error_already_set with the Python exception set
// (ValueError with the converter's message, or the exception a hook raised).
#pragma once

#include "core/base/json.hpp"
#include "core/base/record.hpp"
#include "python/bridge/object.hpp"
#include "python/bridge/ref.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvex::py {

// What a key of a dict (at any depth) that is not a str fails with in the direct
// conversion: "dict keys must have type str", or, for the records read straight from
// Python mappings (a rollout request's JSON values), "unexpected type: '{type}' object
// cannot be converted to 'PyString'", as a key of their own maps does.
enum class NonStrKey : bool { plain, py_string };

// Strict conversion alone; on failure returns false and leaves `message` set (no
// Python exception is left set), except that memory that cannot be had is thrown
// (error_already_set with MemoryError).
bool direct_value_from_pyobject(PyObject* obj, json::Value& out, std::string& message,
                                NonStrKey keys = NonStrKey::plain);

// The general entry for free-form arguments: direct conversion, else normalisation and
// a second direct conversion.
json::Value value_from_pyobject(PyObject* obj);

// Whether `obj` is a collections.abc.Mapping (a dict is, at once) or a
// collections.abc.Sequence (a list or a tuple is, at once); the abstract classes are
// looked up once. An error of the check (an __instancecheck__ that raises) is raised.
bool is_mapping(PyObject* obj);
bool is_sequence(PyObject* obj);

// Arguments converted to JSON values. direct_arg: the direct conversion alone (no
// normalisation: dataclasses, objects with to_dict(), record objects and dates are
// refused), ValueError with the converter's message. The optional forms take None as
// no value and anything else as direct_arg or value_from_pyobject.
json::Value direct_arg(PyObject* obj);
std::optional<json::Value> optional_direct_arg(PyObject* obj);
std::optional<json::Value> optional_value_arg(PyObject* obj);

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
std::map<std::string, json::Tree> py_to_map(PyObject* obj);

// A plain Python value (exact built-in types only: None, bool, int within 64 bits,
// float, str, and list, tuple and dict with str keys of plain values, no deeper than the
// direct conversion's bound) seen by the record kit's readers as the JSON value its
// direct conversion would give: a non-finite float is null, an int >= 0 unsigned, a
// list or tuple an array, a dict an object. Nothing is copied but the scalars; the
// items of a list or dict are listed when first asked for, in the read's arena. Made
// only by read_plain_record, which checks the value first; the read runs no Python
// code and creates no Python object, so nothing can change the value meanwhile.
class PlainValue {
public:
    using string_t = std::string_view;
    using value_t = nlohmann::detail::value_t;
    struct Item;

    // The memory of one read; `failed` is set when a json::Value field could not be
    // converted (which the check rules out; the read is then not used).
    struct Arena {
        std::byte initial[2048];
        std::pmr::monotonic_buffer_resource memory{initial, sizeof initial};
        bool failed = false;
    };

    class const_iterator {
    public:
        explicit const_iterator(const Item* p) : p_(p) {}
        const PlainValue& operator*() const;
        const PlainValue* operator->() const { return &**this; }
        std::string_view key() const;
        const PlainValue& value() const { return **this; }
        const_iterator& operator++();
        friend bool operator==(const const_iterator&, const const_iterator&) = default;

    private:
        const Item* p_;
    };

    PlainValue(PyObject* obj, Arena& arena);

    value_t type() const { return type_; }
    bool is_null() const { return type_ == value_t::null; }
    bool is_boolean() const { return type_ == value_t::boolean; }
    bool is_string() const { return type_ == value_t::string; }
    bool is_array() const { return type_ == value_t::array; }
    bool is_object() const { return type_ == value_t::object; }
    bool is_number() const {
        return type_ == value_t::number_integer || type_ == value_t::number_unsigned || type_ == value_t::number_float;
    }

    template <class T>
    T get() const {
        if constexpr (std::is_same_v<T, bool>) return boolean_;
        else if constexpr (std::is_same_v<T, double>) {
            if (type_ == value_t::number_unsigned) return static_cast<double>(unsigned_);
            if (type_ == value_t::number_integer) return static_cast<double>(integer_);
            return floating_;
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
            return type_ == value_t::number_unsigned ? static_cast<std::int64_t>(unsigned_) : integer_;
        } else {
            static_assert(std::is_same_v<T, std::uint64_t>, "PlainValue::get: bool or a number type");
            return type_ == value_t::number_integer ? static_cast<std::uint64_t>(integer_) : unsigned_;
        }
    }
    template <class R>
    R get_ref() const {
        static_assert(std::is_same_v<R, const string_t&>, "PlainValue::get_ref: the text only");
        return text_;
    }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const_iterator begin() const { return const_iterator(items()); }
    const_iterator end() const;
    const PlainValue& operator[](std::size_t i) const;

    // The JSON value itself (the direct conversion).
    json::Value to_value() const;
    // The Python object read (borrowed from the value read).
    PyObject* object() const { return obj_; }

private:
    const Item* items() const;

    PyObject* obj_;
    Arena* arena_;
    value_t type_ = value_t::null;
    bool boolean_ = false;
    std::int64_t integer_ = 0;
    std::uint64_t unsigned_ = 0;
    double floating_ = 0;
    std::string_view text_;
    std::size_t size_ = 0;
    mutable const Item* items_ = nullptr;
};

struct PlainValue::Item {
    std::string_view key;  // empty for an item of a list
    PlainValue value;
};

inline const PlainValue& PlainValue::const_iterator::operator*() const { return p_->value; }
inline std::string_view PlainValue::const_iterator::key() const { return p_->key; }
inline PlainValue::const_iterator& PlainValue::const_iterator::operator++() {
    ++p_;
    return *this;
}
inline PlainValue::const_iterator PlainValue::end() const { return const_iterator(items() + size_); }
inline const PlainValue& PlainValue::operator[](std::size_t i) const { return items()[i].value; }

// True when `obj` is plain in the sense of PlainValue; never fails, leaves no Python
// error set.
bool is_plain_readable(PyObject* obj);

// Record `R` read in place from plain `obj` (record::read_from over a PlainValue). Null
// when `obj` is not plain or the reader refuses it: the caller then takes the full way
// (direct conversion, then record::read), which gives the same record or the error.
template <class R>
std::optional<R> read_plain_record(PyObject* obj) {
    if (!is_plain_readable(obj)) return std::nullopt;
    PlainValue::Arena arena;
    const PlainValue value(obj, arena);
    auto r = record::read_from<R>(value);
    if (!r || arena.failed) return std::nullopt;
    return std::move(*r);
}

// JSON value to a new Python object.
ref value_to_pyobject(const json::Value& value);
// An ordered JSON value to a new Python object: dicts with their keys in the value's
// order at every level when `keep_order`, else sorted as value_to_pyobject gives them.
ref value_to_pyobject(const json::Ordered& value, bool keep_order);

// JSON text straight to new Python objects, in one pass of the JSON reader: what
// value_to_pyobject(json::parse(text)) gives (dicts list their keys in sorted order and
// hold the last value of a repeated key), made without the JSON value. A text that
// json::parse refuses gives the same failure; an interpreter failure raises ValueError
// with the converter's text, as value_to_pyobject does.
std::expected<ref, json::ParseFailure> json_to_pyobject(std::string_view text, const json::ParseOptions& options = {});

// The Python objects of a document that json_to_pyobject read (exact dict, list, str,
// int, float, bool and None, nothing else) as an access of the core's rules that read a
// few members of a document (json.hpp): a node is a borrowed object, null for no value.
// What the interpreter cannot do (memory) throws error_already_set.
struct ObjectAccess {
    using Node = PyObject*;

    static Node member(Node n, std::string_view key);
    static std::optional<std::string_view> text(Node n);
    static std::optional<std::int64_t> int64(Node n);
    static std::optional<bool> boolean(Node n) {
        if (n == Py_True) return true;
        if (n == Py_False) return false;
        return std::nullopt;
    }
    static bool is_array(Node n) { return n && PyList_CheckExact(n); }
    static std::size_t size(Node n) { return is_array(n) ? static_cast<std::size_t>(PyList_Size(n)) : 0; }
    static Node item(Node n, std::size_t i) { return PyList_GetItem(n, static_cast<Py_ssize_t>(i)); }
    static void append_compact(Node n, std::string& out);
    static json::Value value(Node n);
};

// The cycle collector paused while many containers are made that nothing can free
// before the end (a document read, a long list of new dicts): a collection would only
// walk them again and again. A collection that is due runs at the next allocation after.
class CollectorPause {
public:
    explicit CollectorPause(bool pause = true) : was_enabled_(pause && PyGC_Disable() == 1) {}
    ~CollectorPause() {
        if (was_enabled_) PyGC_Enable();
    }
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;

private:
    bool was_enabled_;
};

// Raises the pending Python exception's text as ValueError (the converters' failure);
// a MemoryError stays one (with a text).
[[noreturn]] void raise_pending_as_value_error();

// What value_to_pyobject(value_from_pyobject(obj)) gives, made without the JSON value:
// new dicts (keys in sorted order) and lists (tuples too), None for a non-finite float,
// and the str, int, finite float, bool and None objects themselves (they cannot change).
// For an `obj` that is_plain_readable accepts; anything else in it (as a finalizer run by
// the copying could leave) takes the full way.
ref plain_json_copy(PyObject* obj);

// Compact JSON text of a Python value: the text of the direct conversion of its
// normalised form, keys sorted. Plain values (exact built-in types only) are written
// straight from the objects, without building a JSON value.
std::string dumps_http_json(PyObject* obj);
// The same text as a str (the Python function's result), written into a buffer kept for
// the next call.
ref dumps_http_json_str(PyObject* obj);

}  // namespace orvex::py
