// Conversions between Python objects and C++ values: `from_py<T>` for arguments,
// `to_py(value)` for results.
//
// Argument types (from_py):
//   std::string, std::string_view   str only (the view points into the str object and
//                                   is valid while the argument is: during the call);
//                                   text that is data, NUL bytes and all
//   CString                         str that becomes a C string (a path, a URL, a
//                                   header, an environment name or value, a command
//                                   argument, SQL): one holding a NUL byte is refused
//                                   with ValueError "embedded null byte" before the
//                                   call does anything
//   bool                            bool only
//   signed/unsigned integers        int only, within the C++ type's range, else
//                                   OverflowError naming the argument and the type
//                                   ("argument 'port': int out of range for uint16")
//   double, float                   any object convertible to float: a float, an int,
//                                   or an object with __float__ or __index__ (Decimal,
//                                   Fraction, numpy scalars); what those raise passes on
//   Seconds                         a float (as above) that a duration can hold, else
//                                   ValueError naming the argument (time-outs, pauses)
//   std::optional<T>                None gives nullopt (in a signature only where the
//                                   default is None, see function.hpp)
//   std::vector<T>                  any sequence: a list, a tuple or another
//                                   collections.abc.Sequence (deque, UserList, ...); a
//                                   str is refused ("Can't extract `str` to `Vec`")
//   std::map<std::string, T>        dict with str keys
//   json::Value                     any JSON-shaped value, through value_from_pyobject
//                                   (ValueError with the converter's message)
//   PyObject*                       borrowed, passed through (absent/None default: Py_None)
//   ref                             new reference, passed through
//   const C&, C&                    an instance of the Python class declared for C
//                                   (class.hpp): shared / exclusive borrow for the call
// A value of the wrong Python type raises TypeError naming the argument:
//   "argument 'path' must be str, not int".
//
// Result types (to_py): void/std::monostate (None), bool, integers, floating point,
// std::string, std::string_view, const char*, std::optional (nullopt is None),
// std::vector (list), std::map<std::string, V> (dict), std::pair/std::tuple (tuple),
// json::Value (value_to_pyobject), ref (as is), Result<V> (the error raised through
// set_core_error), and any C++ type with a declared class (a new instance).
#pragma once

#include "core/errors.hpp"
#include "core/base/json.hpp"
#include "python/bridge/error_registry.hpp"
#include "python/bridge/errors.hpp"
#include "python/bridge/frame.hpp"
#include "python/bridge/instance.hpp"
#include "python/bridge/ref.hpp"
#include "python/bridge/values.hpp"

#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

namespace orvex::py {

// ------------------------------------------------------------------ errors

// "argument '{name}' must be {expected}, not {type of obj}" (without name:
// "expected {expected}, not {type}") as TypeError; throws error_already_set.
[[noreturn]] void raise_arg_type_error(const char* name, std::string_view expected, PyObject* obj);
// "argument '{name}': {message}" (without name: the message) as TypeError.
[[noreturn]] void raise_arg_error(const char* name, std::string_view message);
// "argument '{name}' keys must be str, not {type}" as TypeError.
[[noreturn]] void raise_key_type_error(const char* name, PyObject* key);
// OverflowError for an int outside the range of a narrow C++ type.
[[noreturn]] void raise_int_range_error(const char* name, std::string_view ctype);

// The Python type name of `obj` ("int", "NoneType").
std::string type_name(PyObject* obj);

// ------------------------------------------------------------------ loaders

// Load<T>::get(obj, name) converts `obj` (null = absent, only for types that accept
// absence) to T. `expected` names the Python type in messages.
template <class T, class = void>
struct Load {
    static constexpr bool defined = false;
};

template <>
struct Load<std::string> {
    static constexpr bool defined = true, accepts_absent = false, optional = false;
    static constexpr std::string_view expected = "str";
    static std::string get(PyObject* o, const char* name);
};

template <>
struct Load<std::string_view> {
    static constexpr bool defined = true, accepts_absent = false, optional = false;
    static constexpr std::string_view expected = "str";
    static std::string_view get(PyObject* o, const char* name);
};

// Text that becomes a C string (see the top of this file): a std::string that holds no
// NUL byte, so C reads all of it. It goes wherever a std::string or a path is taken.
struct CString : std::string {
    CString() = default;
    explicit CString(std::string s) : std::string(std::move(s)) {}
    // A literal of the code (a default value): "0.0.0.0".
    template <std::size_t N>
    CString(const char (&literal)[N]) : std::string(literal, N - 1) {}
    operator std::filesystem::path() const { return std::filesystem::path(static_cast<const std::string&>(*this)); }
};

template <>
struct Load<CString> {
    static constexpr bool defined = true, accepts_absent = false, optional = false;
    static constexpr std::string_view expected = "str";
    static CString get(PyObject* o, const char* name);
};

template <>
struct Load<bool> {
    static constexpr bool defined = true, accepts_absent = false, optional = false;
    static constexpr std::string_view expected = "bool";
    static bool get(PyObject* o, const char* name) {
        if (!PyBool_Check(o)) raise_arg_type_error(name, expected, o);
        return o == Py_True;
    }
};

// The one conversion of an int argument, for every width: `o` must be an int (else
// TypeError naming the argument) within [min, max] (else OverflowError "argument
// '{name}': int out of range for {ctype}", beyond 64 bits too). The value's bits as an
// unsigned 64-bit integer (two's complement for a negative one).
std::uint64_t load_integer(PyObject* o, const char* name, std::int64_t min, std::uint64_t max, std::string_view ctype);

// The name of an integer type in range errors: "int8" ... "int64", "uint8" ... "uint64".
template <class T>
constexpr std::string_view integer_type_name() {
    constexpr bool s = std::is_signed_v<T>;
    switch (sizeof(T)) {
        case 1: return s ? "int8" : "uint8";
        case 2: return s ? "int16" : "uint16";
        case 4: return s ? "int32" : "uint32";
        default: return s ? "int64" : "uint64";
    }
}

template <class T>
struct Load<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static_assert(sizeof(T) <= sizeof(std::uint64_t));
    static constexpr bool defined = true, accepts_absent = false, optional = false;
    static constexpr std::string_view expected = "int";
    static T get(PyObject* o, const char* name) {
        return static_cast<T>(load_integer(o, name, static_cast<std::int64_t>(std::numeric_limits<T>::min()),
                                           static_cast<std::uint64_t>(std::numeric_limits<T>::max()),
                                           integer_type_name<T>()));
    }
};

double load_double(PyObject* o, const char* name);

template <class T>
struct Load<T, std::enable_if_t<std::is_floating_point_v<T>>> {
    static constexpr bool defined = true, accepts_absent = false, optional = false;
    static constexpr std::string_view expected = "float";
    static T get(PyObject* o, const char* name) { return static_cast<T>(load_double(o, name)); }
};

// A number of seconds that a call waits (a time-out, a pause): converted as a float is,
// then refused with ValueError "{name} must be a finite, non-negative number of seconds,
// not {}" or "{name} of {} seconds is too large for a duration" when no duration can
// hold it (polling::seconds_argument), before the call does anything. `name` is the
// argument's own for a Seconds argument; a method whose argument is named otherwise
// calls checked_seconds with the name its messages use.
struct Seconds {
    double value = 0;                      // as given
    std::chrono::nanoseconds duration{0};  // the same, as a duration
};
Seconds checked_seconds(std::string_view name, double value);

template <>
struct Load<Seconds> {
    static constexpr bool defined = true, accepts_absent = false, optional = false;
    static constexpr std::string_view expected = "float";
    static Seconds get(PyObject* o, const char* name) {
        return checked_seconds(name ? name : "seconds", load_double(o, name));
    }
};

template <class T>
struct Load<std::optional<T>> {
    static_assert(Load<T>::defined, "no conversion from Python for this optional's value type");
    static constexpr bool defined = true, accepts_absent = true, optional = true;
    static constexpr std::string_view expected = Load<T>::expected;
    static std::optional<T> get(PyObject* o, const char* name) {
        if (!o || o == Py_None) return std::nullopt;
        return Load<T>::get(o, name);
    }
};

// Name of an item for messages: "{name}[{index}]" or "{name}['{key}']".
std::string item_name(const char* name, Py_ssize_t index);
std::string item_name(const char* name, std::string_view key);

// The items of a sequence argument other than a list or a tuple, as a new list (its
// own iteration, whose errors pass on); TypeError for a str and for what is no
// collections.abc.Sequence ("'{type}' object cannot be converted to 'Sequence'").
ref sequence_items(PyObject* o, const char* name);

template <class T>
struct Load<std::vector<T>> {
    static_assert(Load<T>::defined, "no conversion from Python for this vector's value type");
    static constexpr bool defined = true, accepts_absent = false, optional = false;
    static constexpr std::string_view expected = "a sequence";
    static std::vector<T> get(PyObject* o, const char* name) {
        ref items;
        if (!PyList_Check(o) && !PyTuple_Check(o)) {
            items = sequence_items(o, name);
            o = items.get();
        }
        const bool list = PyList_Check(o);
        Py_ssize_t n = list ? PyList_Size(o) : PyTuple_Size(o);
        std::vector<T> out;
        out.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = check(list ? PyList_GetItem(o, i) : PyTuple_GetItem(o, i));
            std::string iname = item_name(name, i);
            out.push_back(Load<T>::get(item, iname.c_str()));
        }
        return out;
    }
};

template <class T>
struct Load<std::map<std::string, T>> {
    static_assert(Load<T>::defined, "no conversion from Python for this map's value type");
    static constexpr bool defined = true, accepts_absent = false, optional = false;
    static constexpr std::string_view expected = "dict";
    static std::map<std::string, T> get(PyObject* o, const char* name) {
        if (!PyDict_Check(o)) raise_arg_type_error(name, expected, o);
        std::map<std::string, T> out;
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(o, &pos, &key, &value)) {
            if (!PyUnicode_Check(key)) raise_key_type_error(name, key);
            std::string k = Load<std::string>::get(key, name);
            std::string iname = item_name(name, k);
            out.insert_or_assign(std::move(k), Load<T>::get(value, iname.c_str()));
        }
        return out;
    }
};

template <>
struct Load<json::Value> {
    static constexpr bool defined = true, accepts_absent = true, optional = false;
    static constexpr std::string_view expected = "a JSON-shaped value";
    static json::Value get(PyObject* o, const char*) {
        if (!o) return json::Value(nullptr);
        return value_from_pyobject(o);
    }
};

template <>
struct Load<PyObject*> {
    static constexpr bool defined = true, accepts_absent = true, optional = false;
    static constexpr std::string_view expected = "object";
    static PyObject* get(PyObject* o, const char*) { return o ? o : Py_None; }
};

template <>
struct Load<ref> {
    static constexpr bool defined = true, accepts_absent = true, optional = false;
    static constexpr std::string_view expected = "object";
    static ref get(PyObject* o, const char*) { return ref::borrow(o ? o : Py_None); }
};

// Converts a Python value to T (a type with a Load specialisation); `name` names the
// argument in error messages (may be null).
template <class T>
T from_py(PyObject* obj, const char* name = nullptr) {
    static_assert(Load<T>::defined, "no conversion from Python for this type");
    return Load<T>::get(obj, name);
}

// ------------------------------------------------------------------ parameters

// How a declared C++ parameter type P is loaded: by value through Load<decay P>, or, for
// a reference to a class type without a Load, as a borrowed class instance.
template <class P>
inline constexpr bool is_instance_param =
    std::is_lvalue_reference_v<P> && std::is_class_v<std::remove_cvref_t<P>> &&
    !Load<std::remove_cvref_t<P>>::defined;

template <class P, class = void>
struct Param {
    using V = std::remove_cvref_t<P>;
    static_assert(Load<V>::defined, "no conversion from Python for this parameter type");
    static_assert(!std::is_lvalue_reference_v<P> || std::is_const_v<std::remove_reference_t<P>>,
                  "converted parameters are taken by value or by const reference");
    static constexpr bool accepts_absent = Load<V>::accepts_absent;
    static constexpr bool optional = Load<V>::optional;
    static constexpr std::string_view expected = Load<V>::expected;

    std::optional<V> value;
    void load(PyObject* o, const char* name) { value.emplace(Load<V>::get(o, name)); }
    decltype(auto) get() {
        if constexpr (std::is_lvalue_reference_v<P>) return static_cast<P>(*value);
        else return std::move(*value);
    }
};

template <class P>
struct Param<P, std::enable_if_t<is_instance_param<P>>> {
    using C = std::remove_cvref_t<P>;
    static constexpr bool exclusive = !std::is_const_v<std::remove_reference_t<P>>;
    static constexpr bool accepts_absent = false, optional = false;
    static constexpr std::string_view expected = "an instance of the class";

    std::optional<std::conditional_t<exclusive, ExclusiveBorrow, SharedBorrow>> borrow;
    C* value = nullptr;
    void load(PyObject* o, const char* name) {
        if (!is_instance<C>(o)) raise_instance_type_error(name, o);
        borrow.emplace(o);
        value = &instance_value<C>(o);
    }
    P get() { return *value; }

private:
    [[noreturn]] static void raise_instance_type_error(const char* name, PyObject* o) {
        ref tname = ref::checked(PyType_GetName(class_type<C>()));
        raise_arg_type_error(name, PyUnicode_AsUTF8AndSize(tname.get(), nullptr), o);
    }
};

// ------------------------------------------------------------------ results

template <class T, class = void>
struct ToPy {
    static constexpr bool defined = false;
};

template <class T>
ref to_py(T&& value);

template <>
struct ToPy<ref> {
    static constexpr bool defined = true;
    static ref convert(ref v) {
        if (!v) throw error_already_set{};
        return v;
    }
};
template <>
struct ToPy<std::monostate> {
    static constexpr bool defined = true;
    static ref convert(std::monostate) { return ref::borrow(Py_None); }
};
template <>
struct ToPy<bool> {
    static constexpr bool defined = true;
    static ref convert(bool v) { return ref::borrow(v ? Py_True : Py_False); }
};
template <class T>
struct ToPy<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static constexpr bool defined = true;
    static ref convert(T v) {
        if constexpr (std::is_signed_v<T>) return ref::checked(PyLong_FromLongLong(v));
        else return ref::checked(PyLong_FromUnsignedLongLong(v));
    }
};
template <class T>
struct ToPy<T, std::enable_if_t<std::is_floating_point_v<T>>> {
    static constexpr bool defined = true;
    static ref convert(T v) { return ref::checked(PyFloat_FromDouble(static_cast<double>(v))); }
};
ref str_to_py(std::string_view s);
// The str of UTF-8 text `s`: a new reference, or null with the decoder's error set (as
// PyUnicode_DecodeUTF8 gives them; text with other than ASCII is decoded here in one
// pass, without the interpreter decoder's widening and shrinking of its buffer).
PyObject* utf8_to_str(std::string_view s);
// The str of code points `s` (none a surrogate, none beyond U+10FFFF): a new reference,
// or null with the interpreter's error set.
PyObject* code_points_to_str(std::u32string_view s);
// The same when `all` is every code point of `s` or'ed together (which tells the width
// the str needs: below 0x100, below 0x10000 or beyond).
PyObject* code_points_to_str(std::u32string_view s, std::uint32_t all);
// Appends the code points of UTF-8 text `s` to `out`, or'ing each into `all`; false (with
// `out` partly written) when `s` is not valid UTF-8.
bool append_utf8_code_points(std::string_view s, json::detail::UnitBuffer<char32_t>& out, std::uint32_t& all);
// Every code point of `s` or'ed together.
std::uint32_t or_of_code_points(std::u32string_view s);
template <>
struct ToPy<std::string> {
    static constexpr bool defined = true;
    static ref convert(const std::string& v) { return str_to_py(v); }
};
template <>
struct ToPy<std::string_view> {
    static constexpr bool defined = true;
    static ref convert(std::string_view v) { return str_to_py(v); }
};
template <>
struct ToPy<const char*> {
    static constexpr bool defined = true;
    static ref convert(const char* v) { return str_to_py(v); }
};
template <>
struct ToPy<json::Value> {
    static constexpr bool defined = true;
    static ref convert(const json::Value& v) { return value_to_pyobject(v); }
    // A result that is let go here goes without needing memory (json::dispose).
    static ref convert(json::Value&& v) {
        json::DisposeGuard guard(v);
        return value_to_pyobject(v);
    }
};
template <>
struct ToPy<json::Tree> {
    static constexpr bool defined = true;
    static ref convert(const json::Tree& v) { return value_to_pyobject(v); }
};
template <class T>
struct ToPy<std::optional<T>> {
    static constexpr bool defined = true;
    template <class U>
    static ref convert(U&& v) {
        if (!v) return ref::borrow(Py_None);
        return to_py(*std::forward<U>(v));
    }
};
template <class T>
struct ToPy<std::vector<T>> {
    static constexpr bool defined = true;
    template <class U>
    static ref convert(U&& v) {
        ref list = py::list(static_cast<Py_ssize_t>(v.size()));
        Py_ssize_t i = 0;
        for (auto&& item : v) {
            ref o = [&]() -> ref {
                if constexpr (std::is_rvalue_reference_v<U&&>) return to_py(std::move(item));
                else return to_py(item);
            }();
            PyList_SetItem(list.get(), i++, o.release());  // steals
        }
        return list;
    }
};
template <class T>
struct ToPy<std::map<std::string, T>> {
    static constexpr bool defined = true;
    template <class U>
    static ref convert(U&& v) {
        ref dict = py::dict();
        for (auto&& [k, item] : v) {
            ref key = str_to_py(k);
            ref o = [&]() -> ref {
                if constexpr (std::is_rvalue_reference_v<U&&>) return to_py(std::move(item));
                else return to_py(item);
            }();
            set_item(dict.get(), key, o);
        }
        return dict;
    }
};
template <class... Ts>
struct ToPy<std::tuple<Ts...>> {
    static constexpr bool defined = true;
    template <class U>
    static ref convert(U&& v) {
        ref tuple = py::tuple(sizeof...(Ts));
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (PyTuple_SetItem(tuple.get(), I, to_py(std::get<I>(std::forward<U>(v))).release()), ...);
        }(std::index_sequence_for<Ts...>{});
        return tuple;
    }
};
template <class A, class B>
struct ToPy<std::pair<A, B>> {
    static constexpr bool defined = true;
    template <class U>
    static ref convert(U&& v) {
        ref a = to_py(std::forward<U>(v).first);
        ref b = to_py(std::forward<U>(v).second);
        ref tuple = py::tuple(2);
        PyTuple_SetItem(tuple.get(), 0, a.release());
        PyTuple_SetItem(tuple.get(), 1, b.release());
        return tuple;
    }
};
// ------------------------------------------------------------------ error results
//
// The one translation of a failed result into a Python exception, for every face: the
// row of the error's type in the error registry (error_registry.hpp), or its display form
// where the caller asks for that.

// How a failed result is raised.
enum class Raise : std::uint8_t {
    mapped,        // the class of the error's kind (the error type's row, error_registry.hpp)
    display,       // ValueError with the error's display text; MemoryError with it for memory
                   // that could not be had (where the error type tells)
    auth_display,  // mapped, but an Authentication error re-made with its display text
};

template <class E>
[[noreturn]] void raise_error(const E& e, Raise how) {
    if (how == Raise::display) {
        if constexpr (requires { e.out_of_memory(); })
            raise(e.out_of_memory() ? Exc::MemoryError : Exc::ValueError, e.to_string());
        else
            raise(Exc::ValueError, e.to_string());
    }
    if constexpr (std::is_same_v<E, CoreError>) {
        if (how == Raise::auth_display && e.kind() == CoreError::Kind::Authentication)
            raise_listed(CoreError::authentication(e.to_string()));
    }
    raise_listed(e);  // an error type without a row stops the compile here, whatever `how`
}

// The value of a result, or its error raised as `how` says.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"  // g++ 12 misreads std::expected here
template <class T, class E>
T unwrap(std::expected<T, E> r, Raise how = Raise::mapped) {
    if (!r) raise_error(r.error(), how);
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}
#pragma GCC diagnostic pop

// A function returning a result raises its error mapped (Raise::mapped).
template <class T, class E>
struct ToPy<std::expected<T, E>> {
    static constexpr bool defined = true;
    template <class U>
    static ref convert(U&& v) {
        if (!v) raise_error(v.error(), Raise::mapped);
        if constexpr (std::is_void_v<T>) return ref::borrow(Py_None);
        else return to_py(*std::forward<U>(v));
    }
};

// Converts a C++ value to a new Python object; throws error_already_set on failure.
template <class T>
ref to_py(T&& value) {
    using V = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<V, char*>) {
        return str_to_py(value);
    } else if constexpr (ToPy<V>::defined) {
        return ToPy<V>::convert(std::forward<T>(value));
    } else {
        static_assert(std::is_class_v<V>, "no conversion to Python for this type");
        return wrap_instance<V>(V(std::forward<T>(value)));  // a class declared with py::Class<V>
    }
}

// Raises the mapped exception for `error` (set_core_error) and throws error_already_set.
[[noreturn]] inline void raise_core_error(const CoreError& error) { raise_listed(error); }

}  // namespace orvex::py
