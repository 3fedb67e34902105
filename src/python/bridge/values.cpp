// Conversions between Python objects and JSON values.
//
// Three converters live here:
// - the direct conversion (strict, no Python hooks for JSON-shaped input),
// - the normalisation pass (hooks: to_dict, dataclasses, dates, bytes, enums,
//   decimals, numpy), used when the direct conversion fails and always before
//   writing JSON text,
// - the tolerant conversion of record keyword arguments (`to_jsonable_inner`),
//   which replaces what it cannot carry by placeholder texts.
//
// Exact built-in containers and scalars (dict, list, tuple, set, frozenset, str,
// int, float, bool, bytes, bytearray, None) cannot carry attributes of their own, are
// no dataclasses, enums, decimals or numpy objects, so the hook probes of the
// normalisation and of the tolerant conversion are skipped for them: the result is
// the same and plain JSON-shaped payloads take no import and raise no
// AttributeError internally. Values made of such types alone ("plain" values) are
// normalised by copying and written as JSON text straight from the objects, through the
// core's one JSON writer.
#include "python/bridge/values.hpp"

#include "core/base/encoding.hpp"
#include "python/bridge/convert.hpp"
#include "python/bridge/pending.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <string_view>
#include <vector>

namespace orvex::py {
namespace {

// Nesting bound of the direct conversion and of the normalisation pass. Real payloads
// are far shallower; a structure that contains itself reaches it quickly and fails
// cleanly instead of exhausting the C stack.
constexpr int kMaxNesting = 256;
constexpr const char* kTooDeep = "value nested too deeply";
// Depth limit of the tolerant conversion (the keyword-argument dict is depth 0).
constexpr int kJsonableMaxDepth = 32;

// ---------------------------------------------------------------- small helpers

// Text of the pending Python exception (str() of it), which is taken, for an error in
// the module's own words. An exception that must reach the caller (pending.hpp) is left
// pending and thrown instead; so is a MemoryError, given a text, so that the call fails
// with it instead of an error worded from its empty text.
std::string take_error_message() {
    if (pending_memory_error()) throw error_already_set{};
    if (!PyErr_Occurred()) return "unknown error";
    Pending e = take_replaceable();
    std::string out;
    bool have_text = false;
    if (e.value()) {
        // str() runs Python code, which may fail in turn.
        if (ref s = attempt::str(e.value())) {
            Py_ssize_t n = 0;
            if (const char* p = PyUnicode_AsUTF8AndSize(s.get(), &n)) {
                out.assign(p, static_cast<std::size_t>(n));
                have_text = true;
            }
        }
        skip_or_throw();
    }
    if (!have_text) {
        if (const char* name = PyExceptionClass_Name(e.type())) out = name;
    }
    return out;
}

[[noreturn]] void raise_value_error(std::string_view message) { raise(PyExc_ValueError, message); }

// Looks up an attribute: the value, or null when the object has no such attribute
// (AttributeError skipped); any other error is thrown.
ref optional_attr(PyObject* obj, const char* name) {
    if (ref v = attempt::attr(obj, name)) return v;
    skip_or_throw(PyExc_AttributeError);
    return {};
}

// A module through the interpreter's module cache, importing it when it is not loaded
// yet. Null (the failure skipped) when the import fails.
ref import_module(const char* name) {
    if (ref m = attempt::loaded_module(ref::checked(PyUnicode_FromString(name)).get())) return m;
    skip_or_throw();
    ref m = attempt::import(name);
    if (!m) skip_or_throw();
    return m;
}

// A module that is loaded already, or null; never imports it. numpy's values exist only
// once numpy is loaded, so its classes are looked for among the loaded modules: a
// conversion that imported numpy itself would load a large library as a side effect of
// converting a value, and a Ctrl-C during that import leaves numpy unusable for the rest
// of the process (its extension cannot be loaded twice) and comes back from numpy as an
// ImportError, which the conversion would skip, trying the import again for every item.
ref loaded_module(const char* name) {
    ref module = attempt::loaded_module(ref::checked(PyUnicode_FromString(name)).get());
    if (!module) skip_or_throw();
    if (module.get() == Py_None) return {};  // the import is blocked (sys.modules holds None)
    return module;
}

// An attribute of an imported module, or null (the failure skipped).
ref module_attr(const char* module, const char* name) {
    ref m = import_module(module);
    if (!m) return {};
    ref v = attempt::attr(m.get(), name);
    if (!v) skip_or_throw();
    return v;
}

// `dataclasses.asdict(obj)` when `dataclasses.is_dataclass(obj)` holds; null when the
// module is missing, the test fails or asdict fails. An error of the test's truth value
// is raised. Without `classes_too` a dataclass class itself is skipped.
ref dataclass_asdict(PyObject* obj, bool classes_too) {
    ref dc = import_module("dataclasses");
    if (!dc) return {};
    ref is_dc = attempt::call_method(dc.get(), "is_dataclass", obj);
    if (!is_dc) {
        skip_or_throw();
        return {};
    }
    if (!truth(is_dc.get()) || (!classes_too && PyType_Check(obj))) return {};
    ref d = attempt::call_method(dc.get(), "asdict", obj);
    if (!d) skip_or_throw();
    return d;
}

// Calls obj.<name>() when the attribute can be read and the call succeeds; null (the
// failure skipped) otherwise.
ref try_call_method(PyObject* obj, const char* name) {
    ref r = attempt::call_method(obj, name);
    if (!r) skip_or_throw();
    return r;
}

bool is_exact_builtin(PyObject* obj) {
    return obj == Py_None || PyDict_CheckExact(obj) || PyList_CheckExact(obj) || PyTuple_CheckExact(obj) ||
           PyUnicode_CheckExact(obj) || PyLong_CheckExact(obj) || PyFloat_CheckExact(obj) || PyBool_Check(obj) ||
           PyBytes_CheckExact(obj) || PyByteArray_CheckExact(obj) || PySet_CheckExact(obj) ||
           PyFrozenSet_CheckExact(obj);
}

// type(obj).__qualname__, or "unknown".
std::string type_qualname(PyObject* obj) {
    PyObject* n = PyType_GetQualName(Py_TYPE(obj));
    std::string out = "unknown";
    if (n) {
        Py_ssize_t len = 0;
        if (const char* p = PyUnicode_AsUTF8AndSize(n, &len)) out.assign(p, static_cast<std::size_t>(len));
        Py_DECREF(n);
    }
    skip_or_throw();
    return out;
}

// type(obj).__name__; an error is thrown.
std::string type_short_name(PyObject* obj) {
    ref n = ref::checked(PyType_GetName(Py_TYPE(obj)));
    Py_ssize_t len = 0;
    const char* p = PyUnicode_AsUTF8AndSize(n.get(), &len);
    if (!p) throw error_already_set{};
    return std::string(p, static_cast<std::size_t>(len));
}

// The content of a bytes or bytearray (or a subclass); false with the error set.
bool bytes_data(PyObject* obj, std::string_view& out) {
    char* data = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_Check(obj)) {
        if (PyBytes_AsStringAndSize(obj, &data, &n) < 0) return false;
    } else {
        data = PyByteArray_AsString(obj);
        n = PyByteArray_Size(obj);
        if (!data || n < 0) return false;
    }
    out = std::string_view(data, static_cast<std::size_t>(n));
    return true;
}

// The standard Base64 text of `data` as a str.
ref base64_text(std::string_view data) {
    std::string encoded = encoding::base64_encode(data);
    return ref::checked(PyUnicode_FromStringAndSize(encoded.data(), static_cast<Py_ssize_t>(encoded.size())));
}

void append_utf8(std::string& out, Py_UCS4 c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// str(key) as a str whose lone surrogates are replaced by U+FFFD; errors are thrown.
ref key_text_lossy(PyObject* key) {
    ref s = str(key);
    Py_ssize_t n = 0;
    if (PyUnicode_AsUTF8AndSize(s.get(), &n)) {
        if (PyUnicode_CheckExact(s.get())) return s;
        return ref::checked(PyUnicode_FromStringAndSize(PyUnicode_AsUTF8AndSize(s.get(), &n), n));
    }
    skip_or_throw(PyExc_UnicodeEncodeError);
    Py_UCS4* chars = PyUnicode_AsUCS4Copy(s.get());
    if (!chars) throw error_already_set{};
    Py_ssize_t len = PyUnicode_GetLength(s.get());
    std::string text;
    for (Py_ssize_t i = 0; i < len; ++i) {
        Py_UCS4 c = chars[i];
        append_utf8(text, (c >= 0xD800 && c <= 0xDFFF) ? 0xFFFD : c);
    }
    PyMem_Free(chars);
    return ref::checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// ---------------------------------------------------------------- direct conversion

bool string_to_value(PyObject* obj, json::Value& out, std::string& message) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(obj, &n);
    if (!p) {
        message = take_error_message();
        return false;
    }
    out = std::string(p, static_cast<std::size_t>(n));
    return true;
}

// int (or a subclass): unsigned 64 bits, negative signed 64 bits, else out of range
// (within 128 bits) or the interpreter's own overflow text (beyond).
bool int_to_value(PyObject* obj, json::Value& out, std::string& message) {
    int overflow = 0;
    long long v = stored_long_long(obj, overflow);
    if (overflow == 0) {
        if (v == -1 && PyErr_Occurred()) {
            message = take_error_message();
            return false;
        }
        if (v >= 0)
            out = static_cast<std::uint64_t>(v);
        else
            out = static_cast<std::int64_t>(v);
        return true;
    }
    if (overflow > 0) {
        unsigned long long u = PyLong_AsUnsignedLongLong(obj);
        if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
            out = static_cast<std::uint64_t>(u);
            return true;
        }
        skip_or_throw();
    }
    // Beyond 64 bits: within 128 bits when the value shifted right by 64 fits in 64 bits
    // (unsigned for positive values, signed for negative ones).
    // (A subclass's own >> runs, and may give anything.)
    ref shift = ref::steal(PyLong_FromLong(64));
    ref high = shift ? attempt::shift_right(obj, shift.get()) : ref{};
    if (!high) {
        message = take_error_message();
        return false;
    }
    bool fits;
    if (overflow > 0) {
        unsigned long long h = PyLong_AsUnsignedLongLong(high.get());
        fits = !(h == static_cast<unsigned long long>(-1) && PyErr_Occurred());
    } else {
        long long h = attempt::long_long_value(high.get());
        fits = !(h == -1 && PyErr_Occurred());
    }
    if (fits) {
        skip_or_throw();
        message = "JSON number out of range";
    } else {
        message = take_error_message();
    }
    return false;
}

bool direct(PyObject* obj, json::Value& out, std::string& message, int depth, NonStrKey keys);

bool iterable_to_array(PyObject* obj, json::Value& out, std::string& message, int depth, NonStrKey keys) {
    ref iter = attempt::iter(obj);
    if (!iter) {
        message = take_error_message();
        return false;
    }
    out = json::Value::array();
    auto& arr = out.get_ref<json::Value::array_t&>();
    while (ref item = attempt::next(iter.get())) {
        if (!direct(item.get(), arr.emplace_back(), message, depth + 1, keys)) return false;
    }
    if (PyErr_Occurred()) {
        message = take_error_message();
        return false;
    }
    return true;
}

bool entry_to_object(PyObject* key, PyObject* value, json::Value::object_t& obj, std::string& message,
                     int depth, NonStrKey keys) {
    if (!PyUnicode_Check(key)) {
        if (keys == NonStrKey::py_string)
            message = fmt::format("unexpected type: '{}' object cannot be converted to 'PyString'", type_name(key));
        else
            message = "dict keys must have type str";
        return false;
    }
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(key, &n);
    if (!p) {
        message = take_error_message();
        return false;
    }
    // Made in its place in the object (a mapping that gives a key again: the later value).
    json::Value& slot = obj[std::string(p, static_cast<std::size_t>(n))];
    json::dispose(slot);
    slot = nullptr;
    return direct(value, slot, message, depth + 1, keys);
}

bool mapping_to_object(PyObject* obj, json::Value& out, std::string& message, int depth, NonStrKey keys) {
    ref hold = attempt::mapping_items(obj);
    if (!hold) {
        message = take_error_message();
        return false;
    }
    PyObject* items = hold.get();
    out = json::Value::object();
    auto& map = out.get_ref<json::Value::object_t&>();
    Py_ssize_t n = PyList_Size(items);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* pair = PyList_GetItem(items, i);
        if (!pair || !PyTuple_Check(pair) || PyTuple_Size(pair) != 2) {
            skip_or_throw();
            message = "mapping items must be key-value pairs";
            return false;
        }
        ref pair_hold = ref::borrow(pair);
        if (!entry_to_object(PyTuple_GetItem(pair, 0), PyTuple_GetItem(pair, 1), map, message, depth, keys)) return false;
    }
    return true;
}

// The abstract base classes of step 10 and 11 (only reached for non-JSON types).
int abc_check(PyObject* obj, const char* name, std::string& message) {
    ref cls = module_attr("collections.abc", name);
    if (!cls) return 0;
    int r = attempt::isinstance(obj, cls.get());
    if (r < 0) message = take_error_message();
    return r;
}

bool direct(PyObject* obj, json::Value& out, std::string& message, int depth, NonStrKey keys) {
    if (depth > kMaxNesting) {
        message = kTooDeep;
        return false;
    }
    // (Every item of the walk is held by reference, the value made is C++ alone.)
    signal_point();
    if (obj == Py_None) {
        out = nullptr;
        return true;
    }
    if (PyBool_Check(obj)) {
        out = obj == Py_True;
        return true;
    }
    if (PyLong_Check(obj)) return int_to_value(obj, out, message);
    if (PyList_Check(obj)) {
        out = json::Value::array();
        auto& arr = out.get_ref<json::Value::array_t&>();
        arr.reserve(static_cast<std::size_t>(PyList_Size(obj)));
        for (Py_ssize_t i = 0; i < PyList_Size(obj); ++i) {
            ref item = ref::borrow(PyList_GetItem(obj, i));
            if (!direct(item.get(), arr.emplace_back(), message, depth + 1, keys)) return false;
        }
        return true;
    }
    if (PyTuple_Check(obj)) {
        Py_ssize_t n = PyTuple_Size(obj);
        out = json::Value::array();
        auto& arr = out.get_ref<json::Value::array_t&>();
        arr.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i)
            if (!direct(PyTuple_GetItem(obj, i), arr.emplace_back(), message, depth + 1, keys)) return false;
        return true;
    }
    if (PyDict_Check(obj)) {
        out = json::Value::object();
        auto& map = out.get_ref<json::Value::object_t&>();
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(obj, &pos, &key, &value)) {
            ref k = ref::borrow(key), v = ref::borrow(value);
            if (!entry_to_object(key, value, map, message, depth, keys)) return false;
        }
        return true;
    }
    if (PyUnicode_Check(obj)) return string_to_value(obj, out, message);
    if (PyFloat_Check(obj)) {
        double d = stored_float(obj);
        if (std::isfinite(d))
            out = d;
        else
            out = nullptr;
        return true;
    }
    if (PyBytes_Check(obj) || PyByteArray_Check(obj)) {
        message = fmt::format("unsupported type {}", type_qualname(obj));
        return false;
    }
    if (PyAnySet_Check(obj)) return iterable_to_array(obj, out, message, depth, keys);
    int r = abc_check(obj, "Sequence", message);
    if (r < 0) return false;
    if (r == 1) return iterable_to_array(obj, out, message, depth, keys);
    r = abc_check(obj, "Mapping", message);
    if (r < 0) return false;
    if (r == 1) return mapping_to_object(obj, out, message, depth, keys);
    message = fmt::format("unsupported type {}", type_qualname(obj));
    return false;
}

// ---------------------------------------------------------------- plain values
//
// A *plain* value is made of exact built-in types only: None, bool, int, float, str,
// bytes, bytearray, and dict (with str keys), list and tuple of plain values. No hook
// applies to them, so their normalisation and their text have fast paths below, which
// give up without side effects as soon as anything else appears (the full way then
// decides, with the same result). Checking and writing them allocates no object that
// the cycle collector tracks, so no collection (and no finalizer, which could change
// the containers) can run while they walk borrowed references. (Sets are left to the
// full way: iterating one takes such an object.)

// The base types tested by identity (abi3 exports the type objects).
inline bool has_type(PyObject* obj, PyTypeObject& type) { return Py_TYPE(obj) == &type; }

// A str's UTF-8 text (kept by the str itself); false for one that has none (a lone
// surrogate), with no Python error left set (memory that cannot be had is thrown).
bool utf8_view(PyObject* text, std::string_view& out) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(text, &n);
    if (!p) {
        skip_or_throw();
        return false;
    }
    out = std::string_view(p, static_cast<std::size_t>(n));
    return true;
}

// An int within the 64-bit ranges as the JSON value holds it: a negative one signed, the
// rest unsigned. False beyond them, with no Python error left set (memory that cannot be
// had is thrown).
struct Int64 {
    bool negative = false;
    std::int64_t signed_value = 0;
    std::uint64_t unsigned_value = 0;
};
bool int64_of(PyObject* obj, Int64& out) {
    int overflow = 0;
    const long long v = stored_long_long(obj, overflow);
    if (overflow == 0) {
        if (v == -1 && PyErr_Occurred()) {
            skip_or_throw();
            return false;
        }
        out.negative = v < 0;
        if (out.negative)
            out.signed_value = v;
        else
            out.unsigned_value = static_cast<std::uint64_t>(v);
        return true;
    }
    if (overflow < 0) return false;
    const unsigned long long u = PyLong_AsUnsignedLongLong(obj);
    if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        skip_or_throw();
        return false;
    }
    out.negative = false;
    out.unsigned_value = u;
    return true;
}

// A str value that the JSON text holds as it is: its UTF-8 text at `offset` of the text,
// `bytes` long, beyond ASCII and without an escape, so that the str of the whole text can
// take the object's own characters there (composed_text). Only texts of some length are
// noted; shorter ones cost less to decode with the rest.
struct TextPiece {
    static constexpr std::size_t kMinBytes = 16;
    std::size_t offset, bytes;
    PyObject* text;  // borrowed from the value written
};

// A plain value as a value source of the JSON writer: what the direct conversion of its
// normalised form gives, written without building a JSON value. Gives up on anything
// else (a foreign or derived type, an int beyond the 64-bit ranges, text with lone
// surrogates, nesting deeper than the bound), leaving no Python error set.
class PlainSource {
public:
    using Node = PyObject*;
    using Writer = json::Writer<PlainSource>;

    // `normalising`: the object has not been normalised yet, so bytes and bytearray
    // stand for their Base64 text; on a normalised object they give up, as the direct
    // conversion refuses them. With `pieces`, the source notes there where it wrote str
    // values beyond ASCII that took no escape (see TextPiece).
    explicit PlainSource(bool normalising, std::vector<TextPiece>* pieces = nullptr)
        : normalising_(normalising), pieces_(pieces) {}

    bool visit(PyObject* obj, Writer& w) {
        if (w.depth() > kMaxNesting) return false;
        if (has_type(obj, PyUnicode_Type)) return text(obj, w);
        if (has_type(obj, PyDict_Type)) return dict(obj, w);
        if (has_type(obj, PyLong_Type)) return integer(obj, w);
        if (has_type(obj, PyFloat_Type)) {
            w.floating(stored_float(obj));  // NaN and infinities are written as null
            return true;
        }
        if (has_type(obj, PyList_Type)) {
            const Py_ssize_t n = PyList_Size(obj);
            auto a = w.array();
            for (Py_ssize_t i = 0; i < n; ++i)
                if (!a.item(PyList_GetItem(obj, i))) return false;
            a.close();
            return true;
        }
        if (obj == Py_None) {
            w.null();
            return true;
        }
        if (has_type(obj, PyBool_Type)) {
            w.boolean(obj == Py_True);
            return true;
        }
        if (has_type(obj, PyTuple_Type)) {
            const Py_ssize_t n = PyTuple_Size(obj);
            auto a = w.array();
            for (Py_ssize_t i = 0; i < n; ++i)
                if (!a.item(PyTuple_GetItem(obj, i))) return false;
            a.close();
            return true;
        }
        if (normalising_ && (has_type(obj, PyBytes_Type) || has_type(obj, PyByteArray_Type))) return bytes(obj, w);
        return false;
    }

private:
    bool text(PyObject* obj, Writer& w) {
        std::string_view t;
        if (!utf8_view(obj, t)) return false;
        if (!pieces_ || t.size() < TextPiece::kMinBytes) {
            w.string(t);
            return true;
        }
        const std::size_t at = w.size();
        w.string(t);
        // Written as it is (no escape: the quotation marks alone were added) and beyond
        // ASCII (fewer characters than bytes).
        if (w.size() - at == t.size() + 2 && PyUnicode_GetLength(obj) != static_cast<Py_ssize_t>(t.size()))
            pieces_->push_back({at + 1, t.size(), obj});
        return true;
    }

    static bool integer(PyObject* obj, Writer& w) {
        Int64 v;
        if (!int64_of(obj, v)) return false;
        if (v.negative)
            w.integer(v.signed_value);
        else
            w.unsigned_integer(v.unsigned_value);
        return true;
    }

    // Keys are str (an exact dict holds no two equal ones); the writer sorts them.
    static bool dict(PyObject* obj, Writer& w) {
        auto o = w.object(json::KeyOrder::sort);
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(obj, &pos, &key, &value)) {
            std::string_view k;
            if (!has_type(key, PyUnicode_Type) || !utf8_view(key, k)) return false;
            o.member(k, value);
        }
        return o.close();
    }

    static bool bytes(PyObject* obj, Writer& w) {
        std::string_view data;
        if (!bytes_data(obj, data)) {
            skip_or_throw();
            return false;
        }
        w.string(encoding::base64_encode(data));
        return true;
    }

    bool normalising_;
    std::vector<TextPiece>* pieces_;
};

// Writes plain `obj` as compact JSON text; false (nothing set) when it is not plain.
// With `pieces`, the str values beyond ASCII written as they are (see TextPiece).
bool write_plain(std::string& out, PyObject* obj, bool normalising, std::vector<TextPiece>* pieces = nullptr) {
    PlainSource source(normalising, pieces);
    return json::write(out, source, obj);
}

// The str of JSON text `text` (valid UTF-8) in which `pieces` (in the order written) are
// the UTF-8 texts of their str objects: the code points of the text between them
// decoded, those of the pieces copied by the interpreter from the objects as they hold
// them (so text beyond ASCII is not decoded again), then made into one str. The pieces'
// objects are borrowed from a value that nothing has touched since it was written, and
// nothing here runs Python code or the collector.
ref composed_text(std::string_view text, const std::vector<TextPiece>& pieces) {
    static json::detail::UnitBuffer<char32_t>* const units = new json::detail::UnitBuffer<char32_t>;
    units->clear();
    std::uint32_t all = 0;  // every code point or'ed together
    std::size_t at = 0;
    for (std::size_t i = 0; i <= pieces.size(); ++i) {
        const std::size_t end = i < pieces.size() ? pieces[i].offset : text.size();
        if (!append_utf8_code_points(text.substr(at, end - at), *units, all)) return str_to_py(text);  // never
        if (i == pieces.size()) break;
        const Py_ssize_t n = PyUnicode_GetLength(pieces[i].text);
        if (n < 0) throw error_already_set{};
        char32_t* to = units->room(static_cast<std::size_t>(n));
        if (!PyUnicode_AsUCS4(pieces[i].text, reinterpret_cast<Py_UCS4*>(to), n, 0)) throw error_already_set{};
        all |= or_of_code_points(std::u32string_view(to, static_cast<std::size_t>(n)));
        units->commit(static_cast<std::size_t>(n));
        at = pieces[i].offset + pieces[i].bytes;
    }
    ref out = ref::checked(code_points_to_str(std::u32string_view(units->data(), units->size()), all));
    units->shrink(std::size_t{1} << 20);  // no huge buffer kept
    return out;
}

// ---------------------------------------------------------------- normalisation

ref normalize(PyObject* obj, int depth);

ref normalize_items(PyObject* obj, int depth, bool as_tuple) {
    ref items = sequence_list(obj);
    Py_ssize_t n = PyList_Size(items.get());
    ref out = as_tuple ? tuple(n) : list(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        ref v = normalize(PyList_GetItem(items.get(), i), depth + 1);
        if (as_tuple)
            PyTuple_SetItem(out.get(), i, v.release());
        else
            PyList_SetItem(out.get(), i, v.release());
    }
    return out;
}

// What a plain value is checked for: its normalisation, or a read in place by PlainValue
// (below), which takes what the direct conversion takes as it is: no bytes, every int
// within the 64-bit ranges, every text (keys too) valid UTF-8.
enum class PlainUse { normalize, read };

// True when `obj` is plain (see above) for `use` and no deeper than the nesting bound, so
// that its normalisation or read runs no Python code and cannot fail but for memory.
bool is_plain(PyObject* obj, int depth, PlainUse use = PlainUse::normalize) {
    const bool reading = use == PlainUse::read;
    if (has_type(obj, PyUnicode_Type)) {
        std::string_view text;
        return !reading || utf8_view(obj, text);
    }
    if (has_type(obj, PyLong_Type)) {
        Int64 v;
        return !reading || int64_of(obj, v);
    }
    if (has_type(obj, PyFloat_Type) || obj == Py_None || has_type(obj, PyBool_Type)) return true;
    if (has_type(obj, PyBytes_Type) || has_type(obj, PyByteArray_Type)) return !reading;
    if (depth >= kMaxNesting) return false;  // a container whose items would be too deep
    if (has_type(obj, PyDict_Type)) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        std::string_view text;
        while (PyDict_Next(obj, &pos, &key, &value))
            if (!has_type(key, PyUnicode_Type) || (reading && !utf8_view(key, text)) ||
                !is_plain(value, depth + 1, use))
                return false;
        return true;
    }
    if (has_type(obj, PyList_Type) || has_type(obj, PyTuple_Type)) {
        const bool list = has_type(obj, PyList_Type);
        const Py_ssize_t n = list ? PyList_Size(obj) : PyTuple_Size(obj);
        for (Py_ssize_t i = 0; i < n; ++i)
            if (!is_plain(list ? PyList_GetItem(obj, i) : PyTuple_GetItem(obj, i), depth + 1, use)) return false;
        return true;
    }
    return false;
}

// Plain scalars that the normalisation returns as they are.
bool normalizes_to_itself(PyObject* obj) {
    if (has_type(obj, PyFloat_Type)) return std::isfinite(stored_float(obj));
    return has_type(obj, PyUnicode_Type) || has_type(obj, PyLong_Type) || obj == Py_None || has_type(obj, PyBool_Type);
}

// The normalisation of a plain value: the same result as `normalize`, built by copying
// containers and replacing only the members that change. Null (nothing set) when `obj`
// turns out not to be plain (it never is for a value that `is_plain` accepted); nothing
// but the copying has run then.
ref normalize_plain(PyObject* obj, int depth) {
    if (normalizes_to_itself(obj)) return ref::borrow(obj);
    if (has_type(obj, PyFloat_Type)) return ref::borrow(Py_None);
    if (has_type(obj, PyBytes_Type) || has_type(obj, PyByteArray_Type)) {
        std::string_view data;
        if (!bytes_data(obj, data)) throw error_already_set{};
        return base64_text(data);
    }
    if (depth >= kMaxNesting) return {};  // a container whose items would be too deep
    if (has_type(obj, PyDict_Type)) {
        // An exact dict has unique str keys, so the copy keeps every key in storage order.
        // The copy is walked (only values replaced, as iteration allows): nothing else can
        // reach it while building the new members runs the collector.
        ref out = dict_copy(obj);
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(out.get(), &pos, &key, &value)) {
            if (!has_type(key, PyUnicode_Type)) return {};
            if (normalizes_to_itself(value)) continue;
            ref nv = normalize_plain(value, depth + 1);
            if (!nv) return {};
            set_item(out.get(), key, nv);
        }
        return out;
    }
    if (has_type(obj, PyList_Type)) {
        const Py_ssize_t n = PyList_Size(obj);
        ref out = list_slice(obj, 0, n);  // walked, as the dict's copy
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = PyList_GetItem(out.get(), i);
            if (normalizes_to_itself(item)) continue;
            ref nv = normalize_plain(item, depth + 1);
            if (!nv) return {};
            if (PyList_SetItem(out.get(), i, nv.release()) < 0) throw error_already_set{};
        }
        return out;
    }
    if (has_type(obj, PyTuple_Type)) {
        const Py_ssize_t n = PyTuple_Size(obj);
        ref out = tuple(n);
        for (Py_ssize_t i = 0; i < n; ++i) {
            ref nv = normalize_plain(PyTuple_GetItem(obj, i), depth + 1);
            if (!nv) return {};
            if (PyTuple_SetItem(out.get(), i, nv.release()) < 0) throw error_already_set{};
        }
        return out;
    }
    return {};
}

ref normalize(PyObject* obj, int depth) {
    if (depth > kMaxNesting) raise_value_error(kTooDeep);
    signal_point();
    // Plain values (the common case) take the copying path, which gives the same result.
    if (normalizes_to_itself(obj)) return ref::borrow(obj);
    if ((has_type(obj, PyDict_Type) || has_type(obj, PyList_Type) || has_type(obj, PyTuple_Type)) &&
        is_plain(obj, depth))
        return normalize_plain(obj, depth);
    // 1. None.
    if (obj == Py_None) return ref::borrow(obj);
    const bool exact = is_exact_builtin(obj);
    if (!exact) {
        // 2. to_dict().
        if (ref f = optional_attr(obj, "to_dict")) {
            if (ref result = attempt::call(f.get())) return normalize(result.get(), depth + 1);
            skip_or_throw();  // a hook that fails is skipped, a signal handler's exception is not
        }
        // 3. dataclass instances.
        if (ref d = dataclass_asdict(obj, /*classes_too=*/false)) return normalize(d.get(), depth + 1);
    }
    // 4. dict: str() of every key, normalised values, in storage order.
    if (PyDict_Check(obj)) {
        ref out = dict();
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(obj, &pos, &key, &value)) {
            ref k = ref::borrow(key), v = ref::borrow(value);
            // str() of an exact str is the str itself.
            ref text = has_type(key, PyUnicode_Type) ? k : str(key);
            ref nv = normalize(value, depth + 1);
            set_item(out.get(), text, nv);
        }
        return out;
    }
    // 5. list.
    if (PyList_Check(obj)) {
        ref out = list(0);
        for (Py_ssize_t i = 0; i < PyList_Size(obj); ++i) {
            ref item = ref::borrow(PyList_GetItem(obj, i));
            ref v = normalize(item.get(), depth + 1);
            if (PyList_Append(out.get(), v.get()) < 0) throw error_already_set{};
        }
        return out;
    }
    // 6. tuple.
    if (PyTuple_Check(obj)) return normalize_items(obj, depth, true);
    // 7. set (not frozenset): a list in iteration order.
    if (PySet_Check(obj)) return normalize_items(obj, depth, false);
    if (!exact) {
        // 8. date and datetime: isoformat(), not normalised further.
        if (is_datetime_like(obj)) {
            if (ref iso = try_call_method(obj, "isoformat")) return iso;
        }
    }
    // 9. bytes: standard Base64 with padding.
    if (PyBytes_Check(obj) || PyByteArray_Check(obj)) {
        std::string_view data;
        if (!bytes_data(obj, data)) throw error_already_set{};
        return base64_text(data);
    }
    if (!exact) {
        // 10. enum members: their value.
        if (ref enum_cls = module_attr("enum", "Enum")) {
            if (isinstance(obj, enum_cls.get())) {
                if (ref value = attempt::attr(obj, "value")) return normalize(value.get(), depth + 1);
                skip_or_throw();
            }
        }
        // 11. Decimal: a finite float, else its text ("NaN", "Infinity").
        if (ref decimal_cls = module_attr("decimal", "Decimal")) {
            if (isinstance(obj, decimal_cls.get())) {
                if (ref fl = attempt::number_float(obj)) {
                    if (std::isfinite(stored_float(fl.get()))) return fl;
                } else {
                    skip_or_throw();
                }
                return str(obj);
            }
        }
        // 12. numpy scalars and arrays.
        if (ref np = loaded_module("numpy")) {
            if (ref generic = attempt::attr(np.get(), "generic")) {
                if (isinstance(obj, generic.get())) {
                    if (ref item = try_call_method(obj, "item")) return normalize(item.get(), depth + 1);
                }
            } else {
                skip_or_throw();
            }
            if (ref ndarray = attempt::attr(np.get(), "ndarray")) {
                if (isinstance(obj, ndarray.get())) {
                    if (ref list = try_call_method(obj, "tolist")) return normalize(list.get(), depth + 1);
                }
            } else {
                skip_or_throw();
            }
        }
    }
    // 13. bool.
    if (PyBool_Check(obj)) return ref::borrow(obj);
    // 14. float: a plain float when finite, else None.
    if (PyFloat_Check(obj)) {
        double d = stored_float(obj);
        if (!std::isfinite(d)) return ref::borrow(Py_None);
        if (PyFloat_CheckExact(obj)) return ref::borrow(obj);
        return ref::checked(PyFloat_FromDouble(d));
    }
    // 15. Anything else, unchanged.
    return ref::borrow(obj);
}

// ---------------------------------------------------------------- tolerant conversion

bool in_seen(const SeenSet& seen, PyObject* obj) {
    for (PyObject* p : seen.path)
        if (p == obj) return true;
    return false;
}

struct SeenGuard {
    SeenSet& seen;
    SeenGuard(SeenSet& s, PyObject* obj) : seen(s) { seen.path.push_back(obj); }
    ~SeenGuard() { seen.path.pop_back(); }
};

ref make_str(std::string_view s) {
    return ref::checked(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

// repr() of an attribute for the ndarray placeholder: None when missing, the given
// stand-in when repr fails.
std::string repr_attr(PyObject* obj, const char* name, const char* stand_in) {
    ref v = attempt::attr(obj, name);
    if (!v) {
        skip_or_throw();
        v = ref::borrow(Py_None);
    }
    ref r = attempt::repr(v.get());
    Py_ssize_t n = 0;
    const char* p = r ? PyUnicode_AsUTF8AndSize(r.get(), &n) : nullptr;
    if (!p) {
        skip_or_throw();
        return stand_in;
    }
    return std::string(p, static_cast<std::size_t>(n));
}

ref jsonable_dict(PyObject* obj, SeenSet& seen, int depth) {
    SeenGuard guard(seen, obj);
    ref out = dict();
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(obj, &pos, &key, &value)) {
        ref k = ref::borrow(key), v = ref::borrow(value);
        ref name = key_text_lossy(key);
        ref converted = to_jsonable_inner(value, seen, depth + 1);
        set_item(out.get(), name, converted);
    }
    return out;
}

ref jsonable_list(PyObject* obj, SeenSet& seen, int depth) {
    SeenGuard guard(seen, obj);
    ref out = list(0);
    ref it = iter(obj);
    while (ref item = next(it.get())) {
        ref converted = to_jsonable_inner(item.get(), seen, depth + 1);
        append(out.get(), converted);
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------- public entries

// ---------------------------------------------------------------- plain values read in place

bool is_plain_readable(PyObject* obj) { return is_plain(obj, 0, PlainUse::read); }

// The values below are checked plain for reading: their texts are valid UTF-8 (kept by
// the str, so these views stay valid while the read runs) and their ints within range.

PlainValue::PlainValue(PyObject* obj, Arena& arena) : obj_(obj), arena_(&arena) {
    if (has_type(obj, PyUnicode_Type)) {
        type_ = value_t::string;
        utf8_view(obj, text_);
    } else if (has_type(obj, PyDict_Type)) {
        type_ = value_t::object;
        size_ = static_cast<std::size_t>(PyDict_Size(obj));
    } else if (has_type(obj, PyLong_Type)) {
        Int64 v;
        int64_of(obj, v);
        type_ = v.negative ? value_t::number_integer : value_t::number_unsigned;
        integer_ = v.signed_value;
        unsigned_ = v.unsigned_value;
    } else if (has_type(obj, PyFloat_Type)) {
        floating_ = stored_float(obj);
        type_ = std::isfinite(floating_) ? value_t::number_float : value_t::null;
    } else if (has_type(obj, PyBool_Type)) {
        type_ = value_t::boolean;
        boolean_ = obj == Py_True;
    } else if (has_type(obj, PyList_Type)) {
        type_ = value_t::array;
        size_ = static_cast<std::size_t>(PyList_Size(obj));
    } else if (has_type(obj, PyTuple_Type)) {
        type_ = value_t::array;
        size_ = static_cast<std::size_t>(PyTuple_Size(obj));
    }
}

const PlainValue::Item* PlainValue::items() const {
    if (items_ || size_ == 0) return items_;
    std::pmr::polymorphic_allocator<Item> alloc(&arena_->memory);
    Item* items = alloc.allocate(size_);
    if (type_ == value_t::object) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        std::size_t i = 0;
        std::string_view k;
        while (i < size_ && PyDict_Next(obj_, &pos, &key, &value)) {
            utf8_view(key, k);
            ::new (static_cast<void*>(items + i++)) Item{k, PlainValue(value, *arena_)};
        }
    } else {
        const bool list = has_type(obj_, PyList_Type);
        for (std::size_t i = 0; i < size_; ++i) {
            PyObject* item = list ? PyList_GetItem(obj_, static_cast<Py_ssize_t>(i))
                                  : PyTuple_GetItem(obj_, static_cast<Py_ssize_t>(i));
            ::new (static_cast<void*>(items + i)) Item{{}, PlainValue(item, *arena_)};
        }
    }
    items_ = items;
    return items_;
}

json::Value PlainValue::to_value() const {
    // The plain value is a view of objects that only this read may touch meanwhile.
    NoSignalPoints no_handlers;
    json::Value v;
    std::string message;
    if (!direct_value_from_pyobject(obj_, v, message)) arena_->failed = true;
    return v;
}

bool direct_value_from_pyobject(PyObject* obj, json::Value& out, std::string& message, NonStrKey keys) {
    // The tree is made in place under one root, let go of quietly when the conversion
    // fails (memory that cannot be had included).
    json::Value v;
    json::DisposeGuard guard(v);
    if (!direct(obj, v, message, 0, keys)) {
        skip_or_throw();
        return false;
    }
    json::dispose(out);
    out = std::move(v);
    return true;
}

json::Value value_from_pyobject(PyObject* obj) {
    // (A failed conversion leaves `out` empty: the direct conversion lets its own tree go.)
    json::Value out;
    std::string message;
    if (direct_value_from_pyobject(obj, out, message)) return out;
    ref normalized = normalize_python_json(obj);
    message.clear();
    if (direct_value_from_pyobject(normalized.get(), out, message)) return out;
    raise_value_error(message);
}

namespace {

// An abstract base class of collections.abc, kept for the process.
PyObject* collections_abc(const char* name) {
    ref module = import("collections.abc");
    return attr(module.get(), name).release();
}

}  // namespace

bool is_mapping(PyObject* obj) {
    if (PyDict_Check(obj)) return true;
    static PyObject* const mapping = collections_abc("Mapping");
    return isinstance(obj, mapping);
}

bool is_sequence(PyObject* obj) {
    if (PyList_Check(obj) || PyTuple_Check(obj)) return true;
    static PyObject* const sequence = collections_abc("Sequence");
    return isinstance(obj, sequence);
}

json::Value direct_arg(PyObject* obj) {
    json::Value out;
    std::string message;
    if (!direct_value_from_pyobject(obj, out, message)) raise_value_error(message);
    return out;
}

std::optional<json::Value> optional_direct_arg(PyObject* obj) {
    if (obj == Py_None) return std::nullopt;
    return direct_arg(obj);
}

std::optional<json::Value> optional_value_arg(PyObject* obj) {
    if (obj == Py_None) return std::nullopt;
    return value_from_pyobject(obj);
}

ref normalize_python_json(PyObject* obj) {
    // Plain input (the common case) in one copying pass; anything else the full way.
    if (ref plain = normalize_plain(obj, 0)) return plain;
    return normalize(obj, 0);
}

bool is_datetime_like(PyObject* obj) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
    ref module = attempt::attr(type, "__module__");
    ref name = module ? attempt::attr(type, "__name__") : ref{};
    if (!module || !name) {
        skip_or_throw();
        return false;
    }
    if (!PyUnicode_Check(module.get()) || !PyUnicode_Check(name.get())) return false;
    bool result = PyUnicode_CompareWithASCIIString(module.get(), "datetime") == 0 &&
                  (PyUnicode_CompareWithASCIIString(name.get(), "date") == 0 ||
                   PyUnicode_CompareWithASCIIString(name.get(), "datetime") == 0);
    skip_or_throw();
    return result;
}

ref to_jsonable_inner(PyObject* obj, SeenSet& seen, int depth) {
    signal_point();
    // 1. Depth limit, for every object.
    if (depth > kJsonableMaxDepth) return make_str(fmt::format("<max_depth type={}>", type_short_name(obj)));
    // 2. None.
    if (obj == Py_None) return ref::borrow(obj);
    // 3. Scalars, unchanged.
    if (PyUnicode_Check(obj) || PyBool_Check(obj) || PyFloat_Check(obj) || PyLong_Check(obj)) return ref::borrow(obj);
    const bool exact = is_exact_builtin(obj);
    // 4. date and datetime.
    if (!exact && is_datetime_like(obj)) {
        if (ref iso = try_call_method(obj, "isoformat")) return iso;
    }
    // 5. bytes: only their length (or their Base64 text when asked).
    if (PyBytes_Check(obj) || PyByteArray_Check(obj)) {
        if (seen.bytes_as_base64) {
            std::string_view data;
            if (!bytes_data(obj, data)) throw error_already_set{};
            return base64_text(data);
        }
        Py_ssize_t n = attempt::len(obj);
        if (n < 0) {
            skip_or_throw();
            n = 0;
        }
        return make_str(fmt::format("<bytes len={}>", n));
    }
    // 6. A container already on the current path.
    if (in_seen(seen, obj)) return make_str(fmt::format("<circular type={}>", type_short_name(obj)));
    if (!exact) {
        // 7. numpy arrays (shape and dtype only) and scalars.
        if (ref np = loaded_module("numpy")) {
            if (ref ndarray = attempt::attr(np.get(), "ndarray")) {
                if (isinstance(obj, ndarray.get()))
                    return make_str(fmt::format("<ndarray shape={} dtype={}>", repr_attr(obj, "shape", "<shape>"),
                                            repr_attr(obj, "dtype", "<dtype>")));
            } else {
                skip_or_throw();
            }
            if (ref generic = attempt::attr(np.get(), "generic")) {
                if (isinstance(obj, generic.get())) {
                    if (ref item = try_call_method(obj, "item")) return to_jsonable_inner(item.get(), seen, depth + 1);
                }
            } else {
                skip_or_throw();
            }
        }
        // 8. enum members.
        if (ref enum_cls = module_attr("enum", "Enum")) {
            if (isinstance(obj, enum_cls.get())) {
                if (ref value = attempt::attr(obj, "value")) return to_jsonable_inner(value.get(), seen, depth + 1);
                skip_or_throw();
            }
        }
        // 9. dataclasses (a dataclass class is tried too and fails in asdict).
        if (ref d = dataclass_asdict(obj, /*classes_too=*/true)) return to_jsonable_inner(d.get(), seen, depth + 1);
        // 10. dict-producing methods.
        for (const char* method : {"model_dump", "dict", "to_dict", "to_json"}) {
            ref f = optional_attr(obj, method);
            if (!f || !PyCallable_Check(f.get())) continue;
            if (ref result = attempt::call(f.get())) return to_jsonable_inner(result.get(), seen, depth + 1);
            skip_or_throw();
            ref args = tuple(0);
            ref kwargs = dict();
            if (PyDict_SetItemString(kwargs.get(), "exclude_none", Py_False) < 0) throw error_already_set{};
            if (ref result = attempt::call(f.get(), args.get(), kwargs.get()))
                return to_jsonable_inner(result.get(), seen, depth + 1);
            skip_or_throw();
        }
    }
    // 11. dict.
    if (PyDict_Check(obj)) return jsonable_dict(obj, seen, depth);
    if (!exact) {
        // 12. Other objects with items(): its 2-tuples.
        if (ref f = optional_attr(obj, "items")) {
            if (ref items = attempt::call(f.get())) {
                SeenGuard guard(seen, obj);
                ref out = dict();
                ref it = iter(items.get());
                while (ref elem = next(it.get())) {
                    PyObject* e = elem.get();
                    if (!PyTuple_Check(e) || PyTuple_Size(e) != 2) continue;
                    ref name = key_text_lossy(PyTuple_GetItem(e, 0));
                    ref converted = to_jsonable_inner(PyTuple_GetItem(e, 1), seen, depth + 1);
                    set_item(out.get(), name, converted);
                }
                return out;
            }
            skip_or_throw();
        }
    }
    // 13. list, tuple, set (not frozenset).
    if (PyList_Check(obj) || PyTuple_Check(obj) || PySet_Check(obj)) return jsonable_list(obj, seen, depth);
    if (!exact) {
        // 14. An instance dict.
        if (ref d = optional_attr(obj, "__dict__")) {
            if (PyDict_Check(d.get())) return to_jsonable_inner(d.get(), seen, depth + 1);
        }
    }
    // 15. repr().
    return repr(obj);
}

json::Value kwargs_to_value(PyObject* kwargs, bool bytes_as_base64) {
    if (!kwargs) return json::Value::object();
    SeenSet seen;
    seen.bytes_as_base64 = bytes_as_base64;
    ref jsonable = to_jsonable_inner(kwargs, seen, 0);
    json::Value out;
    std::string message;
    if (!direct_value_from_pyobject(jsonable.get(), out, message)) raise_value_error(message);
    return out;
}

std::map<std::string, json::Tree> py_to_map(PyObject* obj) {
    std::map<std::string, json::Tree> out;
    if (!obj || obj == Py_None) return out;
    json::Value v;
    json::DisposeGuard guard(v);
    std::string message;
    if (!direct_value_from_pyobject(obj, v, message)) raise_value_error(message);
    if (!v.is_object()) raise_value_error(fmt::format("expected a dict, got {}", type_qualname(obj)));
    for (auto& [key, value] : v.get_ref<json::Value::object_t&>()) out.emplace(key, std::move(value));
    return out;
}

namespace {

// A JSON value (either kind) as new Python objects: null with the interpreter's error
// set when one cannot be made. Objects list their keys in the value's own order when
// `keep_order`, else sorted (a JSON value's own order is sorted already). The items of
// an array are made first, each held on `made` (shared by the whole conversion), and
// moved into their list once all are there: no half-filled list exists when a signal
// point runs the signal handlers.
template <class J>
PyObject* to_py(const J& value, bool keep_order, std::vector<PyObject*>& made) {
    using nlohmann::detail::value_t;
    if (!signals_pass()) return nullptr;
    switch (value.type()) {
        case value_t::null: Py_RETURN_NONE;
        case value_t::boolean: return PyBool_FromLong(value.template get<bool>());
        case value_t::number_unsigned: return PyLong_FromUnsignedLongLong(value.template get<std::uint64_t>());
        case value_t::number_integer: return PyLong_FromLongLong(value.template get<std::int64_t>());
        case value_t::number_float: return PyFloat_FromDouble(value.template get<double>());
        case value_t::string: {
            const auto& s = value.template get_ref<const std::string&>();
            return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr);
        }
        case value_t::array: {
            const auto& arr = value.template get_ref<const typename J::array_t&>();
            const std::size_t base = made.size();
            auto let_go = [&] {
                for (std::size_t i = base; i < made.size(); ++i) detail::let_go(made[i]);
                made.resize(base);
                return nullptr;
            };
            for (const auto& item : arr) {
                PyObject* v = to_py(item, keep_order, made);
                if (!v) return let_go();
                try {
                    made.push_back(v);
                } catch (const std::bad_alloc&) {
                    Py_DECREF(v);
                    let_go();
                    return set_no_memory();
                }
            }
            PyObject* list = attempt::new_list(static_cast<Py_ssize_t>(arr.size())).release();
            if (!list) return let_go();
            for (std::size_t i = 0; i < arr.size(); ++i) PyList_SetItem(list, static_cast<Py_ssize_t>(i), made[base + i]);
            made.resize(base);
            return list;
        }
        case value_t::object: {
            PyObject* dict = attempt::new_dict().release();
            if (!dict) return nullptr;
            auto add = [&](const std::string& k, const J& item) {
                PyObject* key = PyUnicode_DecodeUTF8(k.data(), static_cast<Py_ssize_t>(k.size()), nullptr);
                PyObject* v = key ? to_py(item, keep_order, made) : nullptr;
                const int rc = v ? attempt::set_item(dict, key, v) : -1;
                Py_XDECREF(key);
                Py_XDECREF(v);
                return rc == 0;
            };
            bool ok = true;
            if (std::is_same_v<J, json::Value> || keep_order) {
                for (auto it = value.cbegin(); it != value.cend() && ok; ++it) ok = add(it.key(), it.value());
            } else {
                std::vector<typename J::const_iterator> members;
                try {
                    members.reserve(value.size());
                } catch (const std::bad_alloc&) {
                    Py_DECREF(dict);
                    return set_no_memory();
                }
                for (auto it = value.cbegin(); it != value.cend(); ++it) members.push_back(it);
                // Of equal keys (which an ordered value may repeat) the one given last.
                std::stable_sort(members.begin(), members.end(),
                                 [](const auto& a, const auto& b) { return json::key_compare(a.key(), b.key()) < 0; });
                for (std::size_t i = 0; i < members.size() && ok; ++i)
                    if (i + 1 == members.size() || members[i + 1].key() != members[i].key())
                        ok = add(members[i].key(), members[i].value());
            }
            if (!ok) {
                Py_DECREF(dict);
                return nullptr;
            }
            return dict;
        }
        case value_t::binary:
        case value_t::discarded:
        default: Py_RETURN_NONE;
    }
}

}  // namespace

ref value_to_pyobject(const json::Value& value) {
    std::vector<PyObject*> made;
    PyObject* out = to_py(value, false, made);
    if (!out) raise_pending_as_value_error();
    return ref::steal(out);
}

ref value_to_pyobject(const json::Ordered& value, bool keep_order) {
    std::vector<PyObject*> made;
    PyObject* out = to_py(value, keep_order, made);
    if (!out) raise_pending_as_value_error();
    return ref::steal(out);
}

void raise_pending_as_value_error() {
    // Memory that cannot be had stays what it is (with a text).
    if (pending_memory_error()) throw error_already_set{};
    raise_value_error(take_error_message());
}

namespace {

ref plain_copy(PyObject* obj, int depth) {
    if (has_type(obj, PyFloat_Type)) return std::isfinite(stored_float(obj)) ? ref::borrow(obj) : ref::borrow(Py_None);
    if (has_type(obj, PyUnicode_Type) || has_type(obj, PyLong_Type) || obj == Py_None || has_type(obj, PyBool_Type)) {
        if (is_plain(obj, depth, PlainUse::read)) return ref::borrow(obj);
    } else if (depth < kMaxNesting && has_type(obj, PyDict_Type)) {
        // The items are held before anything is made: making the copies can run the
        // collector, and so finalizers, which could change the dict.
        struct Item {
            std::string_view key;
            ref key_obj, value;
        };
        std::vector<Item> items;
        items.reserve(static_cast<std::size_t>(PyDict_Size(obj)));
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        bool plain_keys = true;
        while (PyDict_Next(obj, &pos, &key, &value)) {
            std::string_view k;
            if (!has_type(key, PyUnicode_Type) || !utf8_view(key, k)) {
                plain_keys = false;
                break;
            }
            items.push_back({k, ref::borrow(key), ref::borrow(value)});
        }
        if (plain_keys) {
            std::sort(items.begin(), items.end(),
                      [](const Item& a, const Item& b) { return json::key_compare(a.key, b.key) < 0; });
            ref out = dict();
            for (const Item& item : items) {
                ref v = plain_copy(item.value.get(), depth + 1);
                set_item(out.get(), item.key_obj.get(), v);
            }
            return out;
        }
    } else if (depth < kMaxNesting && (has_type(obj, PyList_Type) || has_type(obj, PyTuple_Type))) {
        // A list is copied first (the copy holds its items), then its items replaced.
        ref out = has_type(obj, PyList_Type) ? list_slice(obj, 0, PyList_Size(obj)) : sequence_list(obj);
        const Py_ssize_t n = PyList_Size(out.get());
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = PyList_GetItem(out.get(), i);
            if (has_type(item, PyUnicode_Type) || has_type(item, PyLong_Type) || item == Py_None ||
                has_type(item, PyBool_Type))
                if (is_plain(item, depth + 1, PlainUse::read)) continue;
            ref v = plain_copy(item, depth + 1);
            if (PyList_SetItem(out.get(), i, v.release()) < 0) throw error_already_set{};
        }
        return out;
    }
    return value_to_pyobject(value_from_pyobject(obj));
}

}  // namespace

ref plain_json_copy(PyObject* obj) { return plain_copy(obj, 0); }

namespace {

// The text of a value that is not plain: of its normalised form.
std::string dumps_normalized(PyObject* obj) {
    ref normalized = normalize_python_json(obj);
    std::string out;
    if (write_plain(out, normalized.get(), /*normalising=*/false)) return out;
    // Derived or foreign types left by the normalisation: the direct conversion decides.
    json::Value v;
    std::string message;
    if (!direct_value_from_pyobject(normalized.get(), v, message)) raise_value_error(message);
    return json::dump(v);
}

}  // namespace

std::string dumps_http_json(PyObject* obj) {
    std::string out;
    // Plain input: its normalised form is an equal structure (bytes becoming their
    // Base64 text), so the text is written straight from the objects.
    if (write_plain(out, obj, /*normalising=*/true)) return out;
    return dumps_normalized(obj);
}

ref dumps_http_json_str(PyObject* obj) {
    // Writing a plain value and making the str run no Python code, so nothing else can
    // use the buffers meanwhile.
    static std::string* const buffer = new std::string;
    static std::vector<TextPiece>* const pieces = new std::vector<TextPiece>;
    buffer->clear();
    pieces->clear();
    if (write_plain(*buffer, obj, /*normalising=*/true, pieces)) {
        ref text = pieces->empty() ? str_to_py(*buffer) : composed_text(*buffer, *pieces);
        // No huge buffers kept.
        if (buffer->capacity() > (std::size_t{4} << 20)) std::string().swap(*buffer);
        if (pieces->capacity() > (std::size_t{1} << 16)) std::vector<TextPiece>().swap(*pieces);
        return text;
    }
    return str_to_py(dumps_normalized(obj));
}

}  // namespace orvex::py
