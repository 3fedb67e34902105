// Records written straight into Python objects.
//
// The record kit writes a record field by field into a writer (its direct writing);
// PyBuilder is such a writer that builds the Python objects themselves: a dict per
// record or map with its keys in the order written (a record's declaration order), a
// list per list, plain values, and JSON values inside a record through
// value_to_pyobject (their objects' keys sorted). No JSON value or text is made on the
// way.
//
//     py::ref d = py::record_to_pyobject(trace, py::NonFinite::keep);
#pragma once

#include "core/base/json.hpp"
#include "core/base/record.hpp"
#include "python/bridge/convert.hpp"
#include "python/bridge/pending.hpp"
#include "python/bridge/ref.hpp"
#include "python/bridge/values.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <string_view>
#include <vector>

namespace orvex::py {

// What a NaN or infinite float becomes in the built objects.
enum class NonFinite : std::uint8_t {
    none,  // None, as in the record's JSON forms
    keep,  // the float itself
};

template <class Source>
class PyBuilder {
public:
    using Node = typename Source::Node;

    PyBuilder(Source& source, NonFinite non_finite) : source_(source), non_finite_(non_finite) {}

    // Builds the object of `n`.
    ref build(const Node& n) {
        value(n);
        return std::move(last_);
    }

    // (The source is C++ records; lists and dicts are filled as items come, whole at
    // every step, so a signal point may run the signal handlers here.)
    bool value(const Node& n) {
        signal_point();
        return source_.visit(n, *this);
    }

    void null() { last_ = ref::borrow(Py_None); }
    void boolean(bool b) { last_ = ref::borrow(b ? Py_True : Py_False); }
    void integer(std::int64_t v) { last_ = ref::checked(PyLong_FromLongLong(v)); }
    void unsigned_integer(std::uint64_t v) { last_ = ref::checked(PyLong_FromUnsignedLongLong(v)); }
    void floating(double v) {
        if (!std::isfinite(v) && non_finite_ == NonFinite::none) null();
        else last_ = ref::checked(PyFloat_FromDouble(v));
    }
    void string(std::string_view s) { last_ = text(s); }
    void json_value(const json::Value& v) { last_ = value_to_pyobject(v); }

    class Array {
    public:
        bool item(const Node& n) {
            b_.value(n);
            if (PyList_Append(list_.get(), b_.last_.get()) < 0) throw error_already_set{};
            return true;
        }
        void close() { b_.last_ = std::move(list_); }

    private:
        friend class PyBuilder;
        explicit Array(PyBuilder& b) : b_(b), list_(list(0)) {}
        PyBuilder& b_;
        ref list_;
    };

    // Members are set in the order given (the record kit gives them in declaration
    // order, a later member of an equal key replacing the earlier one's value).
    class Object {
    public:
        void member(std::string_view key, const Node& n) {
            ref k = b_.key(key);
            b_.value(n);
            set_item(dict_.get(), k, b_.last_);
        }
        bool close() {
            b_.last_ = std::move(dict_);
            return true;
        }

    private:
        friend class PyBuilder;
        explicit Object(PyBuilder& b) : b_(b), dict_(dict()) {}
        PyBuilder& b_;
        ref dict_;
    };

    Array array() { return Array(*this); }
    Object object(json::KeyOrder) { return Object(*this); }

private:
    static ref text(std::string_view s) { return ref::checked(utf8_to_str(s)); }

    // The key objects of one build, found by where the key's text lies (the same field
    // names come back for every record of a list) and checked against their content, so
    // that text at a reused address never gives a stale key. A found key also brings
    // its hash along.
    ref key(std::string_view s) {
        if (s.size() > 64) return text(s);
        ref& slot = keys_[s.data()];
        if (slot) {
            Py_ssize_t n = 0;
            const char* p = PyUnicode_AsUTF8AndSize(slot.get(), &n);
            if (p && static_cast<std::size_t>(n) == s.size() && (s.empty() || std::memcmp(p, s.data(), s.size()) == 0))
                return slot;
            if (!p) skip_or_throw();
        }
        slot = text(s);
        return slot;
    }

    Source& source_;
    NonFinite non_finite_;
    ref last_;
    std::unordered_map<const char*, ref> keys_;
};

// `v` (a record or any kind of the record kit) as a new Python object.
template <class T>
ref record_to_pyobject(const T& v, NonFinite non_finite = NonFinite::none) {
    using Source = record::DirectSource<PyBuilder>;
    Source source;
    PyBuilder<Source> builder(source, non_finite);
    return builder.build(Source::Node{&v, &record::detail::emit<PyBuilder<Source>, T>});
}

}  // namespace orvex::py
