#include "python/bridge/convert.hpp"

#include "core/json.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <vector>

namespace orvex::py {

std::string type_name(PyObject* obj) {
    PyObject* name = PyType_GetName(Py_TYPE(obj));
    if (!name) {
        PyErr_Clear();
        return "object";
    }
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(name, &n);
    std::string out = s ? std::string(s, static_cast<std::size_t>(n)) : std::string("object");
    if (!s) PyErr_Clear();
    Py_DECREF(name);
    return out;
}

void raise_arg_type_error(const char* name, std::string_view expected, PyObject* obj) {
    std::string got = type_name(obj);
    if (name) raise(PyExc_TypeError, fmt::format("argument '{}' must be {}, not {}", name, expected, got));
    raise(PyExc_TypeError, fmt::format("expected {}, not {}", expected, got));
}

void raise_key_type_error(const char* name, PyObject* key) {
    std::string got = type_name(key);
    if (name) raise(PyExc_TypeError, fmt::format("argument '{}' keys must be str, not {}", name, got));
    raise(PyExc_TypeError, fmt::format("dict keys must be str, not {}", got));
}

void raise_int_range_error(const char* name, std::string_view ctype) {
    if (name) raise(PyExc_OverflowError, fmt::format("argument '{}': int out of range for {}", name, ctype));
    raise(PyExc_OverflowError, fmt::format("int out of range for {}", ctype));
}

std::string item_name(const char* name, Py_ssize_t index) {
    return fmt::format("{}[{}]", name ? name : "", index);
}

std::string item_name(const char* name, std::string_view key) {
    return fmt::format("{}['{}']", name ? name : "", key);
}

std::string Load<std::string>::get(PyObject* o, const char* name) {
    return std::string(Load<std::string_view>::get(o, name));
}

std::string_view Load<std::string_view>::get(PyObject* o, const char* name) {
    if (!PyUnicode_Check(o)) raise_arg_type_error(name, expected, o);
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (!s) throw error_already_set{};
    return {s, static_cast<std::size_t>(n)};
}

long long load_long_long(PyObject* o, const char* name) {
    if (!PyLong_Check(o)) raise_arg_type_error(name, "int", o);
    long long v = PyLong_AsLongLong(o);
    if (v == -1 && PyErr_Occurred()) throw error_already_set{};
    return v;
}

unsigned long long load_unsigned_long_long(PyObject* o, const char* name) {
    if (!PyLong_Check(o)) raise_arg_type_error(name, "int", o);
    unsigned long long v = PyLong_AsUnsignedLongLong(o);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw error_already_set{};
    return v;
}

double load_double(PyObject* o, const char* name) {
    if (PyFloat_Check(o)) return PyFloat_AsDouble(o);
    if (PyLong_Check(o)) {
        double v = PyLong_AsDouble(o);
        if (v == -1.0 && PyErr_Occurred()) throw error_already_set{};
        return v;
    }
    raise_arg_type_error(name, "float", o);
}

namespace {

// Index of the first byte of `p[0..n)` that is not ASCII, or `n`.
std::size_t first_non_ascii(const char* p, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        if (w & 0x8080808080808080ull) break;
    }
    for (; i < n; ++i)
        if (static_cast<unsigned char>(p[i]) >= 0x80) return i;
    return n;
}

// Long text beyond ASCII: the interpreter's UTF-16 decoder takes several characters a
// step where its UTF-8 decoder takes one, so the text is turned into UTF-16 here (ASCII
// sixteen bytes a step) and decoded from that. `i` is the first byte that is not ASCII.
PyObject* long_utf8_to_str(const char* p, std::size_t n, std::size_t i) {
    // No Python code runs while the buffer is filled and read.
    static std::vector<std::uint16_t>* const buffer = new std::vector<std::uint16_t>;
    if (buffer->size() < n) buffer->resize(n);
    std::uint16_t* out = buffer->data();
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    std::size_t count = 0, k = 0;
    auto ascii_run = [&](std::size_t stop) {
#if defined(__SSE2__)
        const __m128i zero = _mm_setzero_si128();
        for (; k + 16 <= stop; k += 16, count += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + k));
            if (_mm_movemask_epi8(v)) break;
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + count), _mm_unpacklo_epi8(v, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + count + 8), _mm_unpackhi_epi8(v, zero));
        }
#endif
        for (; k < stop && u[k] < 0x80; ++k) out[count++] = u[k];
    };
    ascii_run(i);
    while (k < n) {
        if (u[k] < 0x80) {
            ascii_run(n);
            continue;
        }
        const std::size_t len = json::detail::utf8_sequence(u + k, u + n);
        if (len == 0) return PyUnicode_DecodeUTF8(p, static_cast<Py_ssize_t>(n), nullptr);  // its error
        const unsigned char c = u[k];
        std::uint32_t cp = len == 2 ? (c & 0x1Fu) : len == 3 ? (c & 0x0Fu) : (c & 0x07u);
        for (std::size_t j = 1; j < len; ++j) cp = (cp << 6) | (u[k + j] & 0x3Fu);
        if (cp < 0x10000) {
            out[count++] = static_cast<std::uint16_t>(cp);
        } else {
            cp -= 0x10000;
            out[count++] = static_cast<std::uint16_t>(0xD800 + (cp >> 10));
            out[count++] = static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF));
        }
        k += len;
    }
    int byteorder = std::endian::native == std::endian::little ? -1 : 1;
    PyObject* text = PyUnicode_DecodeUTF16(reinterpret_cast<const char*>(out), static_cast<Py_ssize_t>(count * 2),
                                           nullptr, &byteorder);
    if (buffer->size() > (std::size_t{4} << 20)) std::vector<std::uint16_t>().swap(*buffer);  // no huge buffer kept
    return text;
}

}  // namespace

PyObject* utf8_to_str(std::string_view s) {
    const char* p = s.data();
    const std::size_t n = s.size();
    if constexpr (sizeof(wchar_t) != 4) return PyUnicode_DecodeUTF8(p, static_cast<Py_ssize_t>(n), nullptr);
    std::size_t i = first_non_ascii(p, n);
    // The interpreter's decoder costs little per character but much per str beyond ASCII
    // (its buffer grows wider, then shrinks): short text is decoded here instead, into
    // code points, which then make one str of the right width.
    constexpr std::size_t kShort = 256;
    if (i == n) return PyUnicode_DecodeUTF8(p, static_cast<Py_ssize_t>(n), nullptr);
    if (n > kShort) return long_utf8_to_str(p, n, i);
    wchar_t out[kShort];
    for (std::size_t k = 0; k < i; ++k) out[k] = static_cast<unsigned char>(p[k]);
    std::size_t count = i;
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    while (i < n) {
        const unsigned char c = u[i];
        if (c < 0x80) {
            out[count++] = c;
            ++i;
            continue;
        }
        const std::size_t len = json::detail::utf8_sequence(u + i, u + n);
        if (len == 0) return PyUnicode_DecodeUTF8(p, static_cast<Py_ssize_t>(n), nullptr);  // its error
        std::uint32_t cp = len == 2 ? (c & 0x1Fu) : len == 3 ? (c & 0x0Fu) : (c & 0x07u);
        for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (u[i + k] & 0x3Fu);
        out[count++] = static_cast<wchar_t>(cp);
        i += len;
    }
    return PyUnicode_FromWideChar(out, static_cast<Py_ssize_t>(count));
}

ref str_to_py(std::string_view s) { return ref::checked(utf8_to_str(s)); }

}  // namespace orvex::py
