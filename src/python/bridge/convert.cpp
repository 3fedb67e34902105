#include "python/bridge/convert.hpp"

#include "core/base/json.hpp"
#include "core/polling.hpp"
#include "core/base/text.hpp"
#include "python/bridge/pending.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <vector>

namespace orvex::py {

std::string type_name(PyObject* obj) {
    ref name = ref::steal(PyType_GetName(Py_TYPE(obj)));
    if (!name) {
        skip_or_throw();
        return "object";
    }
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(name.get(), &n);
    if (!s) {
        skip_or_throw();
        return "object";
    }
    return std::string(s, static_cast<std::size_t>(n));
}

void raise_arg_type_error(const char* name, std::string_view expected, PyObject* obj) {
    std::string got = type_name(obj);
    if (name) raise(PyExc_TypeError, fmt::format("argument '{}' must be {}, not {}", name, expected, got));
    raise(PyExc_TypeError, fmt::format("expected {}, not {}", expected, got));
}

void raise_arg_error(const char* name, std::string_view message) {
    if (name) raise(PyExc_TypeError, fmt::format("argument '{}': {}", name, message));
    raise(PyExc_TypeError, std::string(message));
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

CString Load<CString>::get(PyObject* o, const char* name) {
    std::string_view text = Load<std::string_view>::get(o, name);
    if (!text::fits_c_string(text)) raise(PyExc_ValueError, text::embedded_nul);
    return CString(std::string(text));
}

std::uint64_t load_integer(PyObject* o, const char* name, std::int64_t min, std::uint64_t max, std::string_view ctype) {
    if (!PyLong_Check(o)) raise_arg_type_error(name, "int", o);
    int overflow = 0;
    const long long v = stored_long_long(o, overflow);  // an int: runs no Python code
    if (overflow == 0) {
        if (v == -1 && PyErr_Occurred()) throw error_already_set{};
        if (v < min || (v > 0 && static_cast<std::uint64_t>(v) > max)) raise_int_range_error(name, ctype);
        return static_cast<std::uint64_t>(v);
    }
    // Beyond the signed 64-bit range: only an unsigned 64-bit type may hold it.
    if (overflow < 0 || max <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        raise_int_range_error(name, ctype);
    const unsigned long long u = PyLong_AsUnsignedLongLong(o);
    if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        skip_or_throw(PyExc_OverflowError);  // beyond 64 bits: told in the argument's words
        raise_int_range_error(name, ctype);
    }
    if (u > max) raise_int_range_error(name, ctype);
    return u;
}

namespace {

// An int as a float; one too large to become a float is not convertible to float, a
// TypeError naming the argument.
double int_as_double(PyObject* o, const char* name) {
    const double v = PyLong_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) {
        skip_or_throw(PyExc_OverflowError);
        raise_arg_error(name, "int too large to convert to float");
    }
    return v;
}

}  // namespace

double load_double(PyObject* o, const char* name) {
    if (PyFloat_Check(o)) return stored_float(o);
    if (PyLong_Check(o)) return int_as_double(o, name);
    // Any other number that converts to float as float() takes it: its __float__, else
    // its __index__; a str, bytes or None has neither. An error that such a method
    // raises is the caller's as raised; the int that __index__ gives follows the rule of
    // ints.
    PyTypeObject* type = Py_TYPE(o);
    if (PyType_GetSlot(type, Py_nb_float)) {
        const double v = attempt::float_value(o);
        if (v == -1.0 && PyErr_Occurred()) throw error_already_set{};
        return v;
    }
    if (!PyType_GetSlot(type, Py_nb_index)) raise_arg_type_error(name, "float", o);
    const ref index = check_ref(attempt::number_index(o));
    return int_as_double(index.get(), name);
}

ref sequence_items(PyObject* o, const char* name) {
    if (PyUnicode_Check(o)) raise_arg_error(name, "Can't extract `str` to `Vec`");
    if (!is_sequence(o))
        raise_arg_error(name, fmt::format("'{}' object cannot be converted to 'Sequence'", type_name(o)));
    return sequence_list(o);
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
        std::uint32_t cp = 0;
        const std::size_t len = json::detail::utf8_decode(u + k, u + n, cp);
        if (len == 0) return PyUnicode_DecodeUTF8(p, static_cast<Py_ssize_t>(n), nullptr);  // its error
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
        std::uint32_t cp = 0;
        const std::size_t len = json::detail::utf8_decode(u + i, u + n, cp);
        if (len == 0) return PyUnicode_DecodeUTF8(p, static_cast<Py_ssize_t>(n), nullptr);  // its error
        out[count++] = static_cast<wchar_t>(cp);
        i += len;
    }
    return PyUnicode_FromWideChar(out, static_cast<Py_ssize_t>(count));
}

PyObject* code_points_to_str(std::u32string_view s) {
    if constexpr (sizeof(wchar_t) == sizeof(char32_t))
        return PyUnicode_FromWideChar(reinterpret_cast<const wchar_t*>(s.data()), static_cast<Py_ssize_t>(s.size()));
    int byteorder = std::endian::native == std::endian::little ? -1 : 1;
    return PyUnicode_DecodeUTF32(reinterpret_cast<const char*>(s.data()), static_cast<Py_ssize_t>(s.size() * 4), nullptr,
                                 &byteorder);
}

namespace {

// Narrow copies of code points for the interpreter's decoders, kept from one call to the
// next (no Python code runs while one is filled and read).
template <class T>
json::detail::UnitBuffer<T>& narrow_buffer() {
    static auto* const buffer = new json::detail::UnitBuffer<T>;
    return *buffer;
}

}  // namespace

PyObject* code_points_to_str(std::u32string_view s, std::uint32_t all) {
    const std::size_t n = s.size();
    const char32_t* p = s.data();
    std::size_t i = 0;
    if (all < 0x100) {
        // Latin-1: one byte a character, which the interpreter copies as it is.
        auto& bytes = narrow_buffer<char>();
        bytes.clear();
        char* to = bytes.room(n);
#if defined(__SSE2__)
        for (; i + 16 <= n; i += 16) {
            const auto* q = reinterpret_cast<const __m128i*>(p + i);
            const __m128i ab = _mm_packs_epi32(_mm_loadu_si128(q), _mm_loadu_si128(q + 1));
            const __m128i cd = _mm_packs_epi32(_mm_loadu_si128(q + 2), _mm_loadu_si128(q + 3));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), _mm_packus_epi16(ab, cd));
        }
#endif
        for (; i < n; ++i) to[i] = static_cast<char>(p[i]);
        PyObject* text = PyUnicode_DecodeLatin1(to, static_cast<Py_ssize_t>(n), nullptr);
        bytes.shrink(std::size_t{4} << 20);
        return text;
    }
    if (all < 0x10000) {
        // Within the BMP: UTF-16 without surrogates, which the interpreter decodes
        // several characters a step.
        auto& units = narrow_buffer<char16_t>();
        units.clear();
        char16_t* to = units.room(n);
#if defined(__SSE2__)
        // Packed with signed saturation around 0x8000, so that every value within 16 bits
        // passes.
        const __m128i bias32 = _mm_set1_epi32(0x8000), bias16 = _mm_set1_epi16(static_cast<short>(0x8000));
        for (; i + 8 <= n; i += 8) {
            const auto* q = reinterpret_cast<const __m128i*>(p + i);
            const __m128i packed = _mm_packs_epi32(_mm_sub_epi32(_mm_loadu_si128(q), bias32),
                                                   _mm_sub_epi32(_mm_loadu_si128(q + 1), bias32));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), _mm_xor_si128(packed, bias16));
        }
#endif
        for (; i < n; ++i) to[i] = static_cast<char16_t>(p[i]);
        int byteorder = std::endian::native == std::endian::little ? -1 : 1;
        PyObject* text = PyUnicode_DecodeUTF16(reinterpret_cast<const char*>(to), static_cast<Py_ssize_t>(n * 2),
                                               nullptr, &byteorder);
        units.shrink(std::size_t{2} << 20);
        return text;
    }
    return code_points_to_str(s);
}

bool append_utf8_code_points(std::string_view s, json::detail::UnitBuffer<char32_t>& out, std::uint32_t& all) {
    const auto* u = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    // Room for every byte as a code point, and a step's slack.
    char32_t* to = out.room(n + 16);
    std::size_t i = 0, k = 0;
    std::uint32_t seen = 0;
    while (i < n) {
#if defined(__SSE2__)
        // ASCII sixteen bytes a step: widened whole, then counted up to the first byte
        // beyond ASCII.
        while (i + 16 <= n) {
            const int mask = json::detail::widen16(s.data() + i, to + k);
            if (mask == 0) {
                i += 16;
                k += 16;
                continue;
            }
            const int ascii = __builtin_ctz(static_cast<unsigned>(mask));
            i += static_cast<std::size_t>(ascii);
            k += static_cast<std::size_t>(ascii);
            break;
        }
#endif
        for (; i < n && u[i] < 0x80; ++i) to[k++] = u[i];
        while (i < n && u[i] >= 0x80) {
            std::uint32_t cp = 0;
            const std::size_t len = json::detail::utf8_decode(u + i, u + n, cp);
            if (len == 0) return false;
            to[k++] = static_cast<char32_t>(cp);
            seen |= cp;
            i += len;
        }
    }
    out.commit(k);
    all |= seen;
    return true;
}

std::uint32_t or_of_code_points(std::u32string_view s) {
    const char32_t* p = s.data();
    const std::size_t n = s.size();
    std::size_t i = 0;
    std::uint32_t all = 0;
#if defined(__SSE2__)
    __m128i acc = _mm_setzero_si128();
    for (; i + 4 <= n; i += 4) acc = _mm_or_si128(acc, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
    acc = _mm_or_si128(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(1, 0, 3, 2)));
    acc = _mm_or_si128(acc, _mm_shuffle_epi32(acc, _MM_SHUFFLE(2, 3, 0, 1)));
    all = static_cast<std::uint32_t>(_mm_cvtsi128_si32(acc));
#endif
    for (; i < n; ++i) all |= p[i];
    return all;
}

ref str_to_py(std::string_view s) { return ref::checked(utf8_to_str(s)); }

Seconds checked_seconds(std::string_view name, double value) {
    auto d = polling::seconds_argument(name, value);
    if (!d) raise(PyExc_ValueError, d.error());
    return Seconds{value, *d};
}

}  // namespace orvex::py
