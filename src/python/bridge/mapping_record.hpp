// Records read straight from Python mappings (a rollout request given as a dict), by
// the record kit's keyed read (core/base/record_keyed.hpp) over the mapping's entries.
//
// Keys must be str and name fields (others are skipped without looking at their
// values), a key met twice is "duplicate field `k`", required fields missing are
// "missing field `k`" (after all keys, in declaration order), absent fields keep their
// defaults. A mapping is a dict's own entries, else keys() and values() paired by
// position, len() of them. Per field type:
//   std::string                     a str
//   integers                        an int or anything with __index__, within range
//   bool                            the truth value, a str refused (TypeError)
//   json::Value                     the direct conversion, a non-str dict key failing as
//                                   a key of the record's own maps does
//   unordered_map<string, Value>,   a mapping with str keys (and str values)
//   map<string, string>
//   optional<T>                     None is none
//   vector<T>                       any sequence or set, by iteration
//   records                         a mapping, read the same way
// Texts of the failures (MappingReadFailure): "unexpected type: '{type}' object cannot
// be converted to '{Mapping|PyString|Sequence}'", "dict keys must have type str", the
// direct conversion's message for a free-form value, and "{exception type}: {message}"
// for an error the interpreter raised (an integer conversion, the mapping's own
// keys()/values()/len()). An exception that must reach the caller (pending.hpp) is
// thrown as it is (error_already_set).
#pragma once

#include "core/base/json.hpp"
#include "core/base/record.hpp"
#include "core/base/record_keyed.hpp"
#include "python/bridge/convert.hpp"
#include "python/bridge/object.hpp"
#include "python/bridge/pending.hpp"
#include "python/bridge/values.hpp"

#include <fmt/format.h>

#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvex::py {

// A mapping that could not be read as its record, with the reader's text.
struct MappingReadFailure {
    std::string message;
};

namespace mapping_read {

[[noreturn]] inline void fail(std::string message) { throw MappingReadFailure{std::move(message)}; }

[[noreturn]] inline void cannot_convert(PyObject* obj, std::string_view target) {
    fail(fmt::format("unexpected type: '{}' object cannot be converted to '{}'", type_name(obj), target));
}

// The pending Python error as a read failure ("{qualified type name}: {message}").
[[noreturn]] inline void fail_with_python_error() { fail(describe_pending()); }

// Runs `step`, its Python error a read failure.
template <class F>
decltype(auto) python_step(F&& step) {
    try {
        return step();
    } catch (const error_already_set&) {
        fail_with_python_error();
    }
}

// A flag read by its truth value (a bool as it is, an int non-zero, None, empty
// containers and 0.0 false), except that a str is refused with TypeError "'{key}' must
// be a bool, not {type} (text is not read as a truth value)", so that "no" or "false"
// never means yes. An error raised by the truth test is a read failure.
inline bool truth_value_field(PyObject* obj, std::string_view key) {
    if (is_str(obj))
        raise(Exc::TypeError,
              fmt::format("'{}' must be a bool, not {} (text is not read as a truth value)", key, type_name(obj)));
    return python_step([&] { return truth(obj); });
}

inline bool mapping(PyObject* obj) {
    return python_step([&] { return is_mapping(obj); });
}
inline bool sequence_or_set(PyObject* obj) {
    if (is_any_set(obj)) return true;
    return python_step([&] { return is_sequence(obj); });
}
inline std::string_view str_text(PyObject* s) {
    return python_step([&] { return str_view(s); });
}
// The entries of a mapping (MappingWalk::keys_values): a failure of the walk is a
// read failure, what `fn` throws passes as it is.
template <class F>
void entries(PyObject* obj, F&& fn) {
    bool in_fn = false;
    try {
        for_each_entry(obj, MappingWalk::keys_values, [&](PyObject* k, PyObject* v) {
            in_fn = true;
            fn(k, v);
            in_fn = false;
        });
    } catch (const error_already_set&) {
        if (in_fn) throw;
        fail_with_python_error();
    }
}

// The items of an iterable, the same way.
template <class F>
void items(PyObject* obj, F&& fn) {
    bool in_fn = false;
    try {
        for_each(obj, [&](PyObject* item) {
            in_fn = true;
            fn(item);
            in_fn = false;
        });
    } catch (const error_already_set&) {
        if (in_fn) throw;
        fail_with_python_error();
    }
}

// A JSON-valued field, or a value of a map of JSON values: a dict key inside it that is
// not a str fails as a key of the map itself does ("... cannot be converted to
// 'PyString'").
inline json::Value free_value(PyObject* obj) {
    json::Value v;
    std::string message;
    if (!direct_value_from_pyobject(obj, v, message, NonStrKey::py_string)) fail(std::move(message));
    return v;
}

template <class R>
void read_record(PyObject* obj, R& out);
template <class T>
void read_field(PyObject* obj, std::optional<T>& out, std::string_view key);
template <class T>
void read_field(PyObject* obj, std::vector<T>& out, std::string_view key);
template <class R>
    requires record::Record<R>
void read_field(PyObject* obj, R& out, std::string_view);

inline void read_field(PyObject* obj, std::string& out, std::string_view) {
    if (!is_str(obj)) cannot_convert(obj, "PyString");
    out = str_text(obj);
}

template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
void read_field(PyObject* obj, I& out, std::string_view) {
    const long long v = python_step([&] { return index_value(obj); });  // an int, or anything with __index__
    if (v < std::numeric_limits<I>::min() || v > std::numeric_limits<I>::max())
        fail("OverflowError: out of range integral type conversion attempted");
    out = static_cast<I>(v);
}

inline void read_field(PyObject* obj, bool& out, std::string_view key) { out = truth_value_field(obj, key); }

inline void read_field(PyObject* obj, json::Tree& out, std::string_view) { out = free_value(obj); }

inline void read_field(PyObject* obj, std::unordered_map<std::string, json::Tree>& out, std::string_view) {
    if (!mapping(obj)) cannot_convert(obj, "Mapping");
    std::unordered_map<std::string, json::Tree> read;
    entries(obj, [&](PyObject* k, PyObject* v) {
        if (!is_str(k)) cannot_convert(k, "PyString");
        read.insert_or_assign(std::string(str_text(k)), free_value(v));
    });
    out = std::move(read);
}

inline void read_field(PyObject* obj, std::map<std::string, std::string>& out, std::string_view) {
    if (!mapping(obj)) cannot_convert(obj, "Mapping");
    std::map<std::string, std::string> read;
    entries(obj, [&](PyObject* k, PyObject* v) {
        if (!is_str(k)) cannot_convert(k, "PyString");
        if (!is_str(v)) cannot_convert(v, "PyString");
        read.insert_or_assign(std::string(str_text(k)), std::string(str_text(v)));
    });
    out = std::move(read);
}

template <class T>
void read_field(PyObject* obj, std::optional<T>& out, std::string_view key) {
    if (obj == Py_None) {
        out.reset();
        return;
    }
    T value{};
    read_field(obj, value, key);
    out = std::move(value);
}

template <class T>
void read_field(PyObject* obj, std::vector<T>& out, std::string_view key) {
    if (!sequence_or_set(obj)) cannot_convert(obj, "Sequence");
    std::vector<T> read;
    items(obj, [&](PyObject* item) {
        T value{};
        read_field(item, value, key);
        read.push_back(std::move(value));
    });
    out = std::move(read);
}

template <class R>
    requires record::Record<R>
void read_field(PyObject* obj, R& out, std::string_view) {
    read_record(obj, out);
}

template <class R>
void read_record(PyObject* obj, R& out) {
    if (!mapping(obj)) cannot_convert(obj, "Mapping");
    record::KeyedRead<R> read(out);
    entries(obj, [&](PyObject* key, PyObject* value) {
        if (!is_str(key)) fail("dict keys must have type str");
        auto taken = read.take(str_text(key), [&](auto& member, std::string_view field_key) {
            read_field(value, member, field_key);
        });
        if (!taken) fail(std::move(taken.error().message));
    });
    if (auto done = read.finish(); !done) fail(std::move(done.error().message));
}

}  // namespace mapping_read

// Record `R` read from the Python mapping `obj` (see the top of this file); throws
// MappingReadFailure.
template <class R>
R read_mapping_record(PyObject* obj) {
    R out{};
    mapping_read::read_record(obj, out);
    return out;
}

}  // namespace orvex::py
