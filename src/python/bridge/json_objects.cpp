// JSON text straight into Python objects: the JSON reader with a sink that makes the
// objects as the values come, in one pass and without a JSON value in between.
//
// The objects are the ones value_to_pyobject makes of the JSON value that json::parse
// reads from the same text: a dict lists its keys in sorted order (code points, i.e. the
// bytes of their UTF-8 text) and, of a key given twice, holds the last value.
#include "python/bridge/values.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace orvex::py {
namespace {

// The str objects of recent short keys, kept for the process: most answers repeat the
// same few keys, and a key taken from here costs no new object. Only touched with the
// interpreter lock held.
class KeyCache {
public:
    static constexpr std::size_t kMaxLength = 64;

    // A new reference to the str of `text` (valid UTF-8); null with the error set.
    PyObject* get(std::string_view text) {
        if (text.size() > kMaxLength) return decode(text);
        Entry& e = entries_[hash(text) & (kSize - 1)];
        if (e.key && e.length == text.size() && std::memcmp(e.bytes, text.data(), text.size()) == 0) {
            Py_INCREF(e.key);
            return e.key;
        }
        PyObject* key = decode(text);
        if (!key) return nullptr;
        Py_XDECREF(e.key);
        Py_INCREF(key);
        e.key = key;
        e.length = static_cast<std::uint8_t>(text.size());
        std::memcpy(e.bytes, text.data(), text.size());
        return key;
    }

private:
    static constexpr std::size_t kSize = 1024;
    struct Entry {
        PyObject* key = nullptr;
        std::uint8_t length = 0;
        char bytes[kMaxLength];
    };

    static PyObject* decode(std::string_view text) {
        return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
    }

    static std::size_t hash(std::string_view text) {
        std::uint64_t h = 0x9E3779B97F4A7C15ull ^ text.size();
        std::size_t i = 0;
        for (; i + 8 <= text.size(); i += 8) {
            std::uint64_t w;
            std::memcpy(&w, text.data() + i, 8);
            h = (h ^ w) * 0xFF51AFD7ED558CCDull;
            h ^= h >> 32;
        }
        if (i < text.size()) {
            std::uint64_t w = 0;
            std::memcpy(&w, text.data() + i, text.size() - i);
            h = (h ^ w) * 0xFF51AFD7ED558CCDull;
            h ^= h >> 32;
        }
        return static_cast<std::size_t>(h ^ (h >> 29));
    }

    Entry entries_[kSize];
};

KeyCache& key_cache() {
    // Never destroyed: its objects stay for the process, as the interpreter's own do.
    static KeyCache* const cache = new KeyCache;
    return *cache;
}

// The sink: the values of the open containers wait on one stack, the keys of the open
// objects on another (with their UTF-8 text, for the order of the dict); a container
// takes its items off the stacks when it closes.
class ObjectSink {
public:
    ObjectSink() {
        values_.reserve(64);
        frames_.reserve(16);
    }
    ~ObjectSink() {
        for (PyObject* v : values_) Py_DECREF(v);
        for (const Key& k : keys_) Py_DECREF(k.object);
    }
    ObjectSink(const ObjectSink&) = delete;
    ObjectSink& operator=(const ObjectSink&) = delete;

    bool null() { return push(Py_NewRef(Py_None)); }
    bool boolean(bool b) { return push(Py_NewRef(b ? Py_True : Py_False)); }
    bool integer(std::int64_t v) { return push(PyLong_FromLongLong(v)); }
    bool unsigned_integer(std::uint64_t v) { return push(PyLong_FromUnsignedLongLong(v)); }
    bool floating(double v) { return push(PyFloat_FromDouble(v)); }
    bool string(std::string_view s) {
        return push(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr));
    }

    bool begin_array() {
        frames_.push_back({values_.size(), keys_.size(), text_.size(), true});
        return true;
    }
    bool end_array(std::size_t n) {
        const Frame f = frames_.back();
        frames_.pop_back();
        PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
        if (!list) return false;
        for (std::size_t i = 0; i < n; ++i) PyList_SetItem(list, static_cast<Py_ssize_t>(i), values_[f.values + i]);
        values_.resize(f.values);
        return push(list);
    }

    bool begin_object() {
        frames_.push_back({values_.size(), keys_.size(), text_.size(), true});
        return true;
    }
    bool key(std::string_view k) {
        Frame& f = frames_.back();
        if (f.sorted && keys_.size() > f.keys) f.sorted = json::key_compare(text_of(keys_.back()), k) < 0;
        PyObject* object = key_cache().get(k);
        if (!object) return false;
        keys_.push_back({object, text_.size(), k.size()});
        text_.append(k);
        return true;
    }
    bool end_object(std::size_t n) {
        const Frame f = frames_.back();
        frames_.pop_back();
        PyObject* dict = PyDict_New();
        bool ok = dict != nullptr;
        if (ok && f.sorted) {
            for (std::size_t i = 0; i < n && ok; ++i)
                ok = PyDict_SetItem(dict, keys_[f.keys + i].object, values_[f.values + i]) == 0;
        } else if (ok) {
            // Members in key order, of equal keys the one given last.
            order_.resize(n);
            for (std::size_t i = 0; i < n; ++i) order_[i] = i;
            const Key* keys = keys_.data() + f.keys;
            std::stable_sort(order_.begin(), order_.end(), [&](std::size_t a, std::size_t b) {
                return json::key_compare(text_of(keys[a]), text_of(keys[b])) < 0;
            });
            for (std::size_t i = 0; i < n && ok; ++i) {
                if (i + 1 < n && text_of(keys[order_[i]]) == text_of(keys[order_[i + 1]])) continue;
                ok = PyDict_SetItem(dict, keys[order_[i]].object, values_[f.values + order_[i]]) == 0;
            }
        }
        for (std::size_t i = 0; i < n; ++i) {
            Py_DECREF(values_[f.values + i]);
            Py_DECREF(keys_[f.keys + i].object);
        }
        values_.resize(f.values);
        keys_.resize(f.keys);
        text_.resize(f.text);
        if (!ok) {
            Py_XDECREF(dict);
            return false;
        }
        return push(dict);
    }

    // The value read (once the reading succeeded).
    ref take() {
        PyObject* v = values_.back();
        values_.pop_back();
        return ref::steal(v);
    }

private:
    struct Frame {
        std::size_t values, keys, text;
        bool sorted;  // the keys so far come in ascending order, none repeated
    };
    struct Key {
        PyObject* object;
        std::size_t offset, length;  // its text in text_
    };

    std::string_view text_of(const Key& k) const { return std::string_view(text_).substr(k.offset, k.length); }

    bool push(PyObject* v) {
        if (!v) return false;
        values_.push_back(v);
        return true;
    }

    std::vector<PyObject*> values_;
    std::vector<Key> keys_;
    std::string text_;  // the keys' texts, one after the other
    std::vector<Frame> frames_;
    std::vector<std::size_t> order_;
};

}  // namespace

std::expected<ref, json::ParseFailure> json_to_pyobject(std::string_view text, const json::ParseOptions& options) {
    ObjectSink sink;
    auto r = json::read(text, sink, options);
    if (r) return sink.take();
    if (r.error().by_sink) raise_pending_as_value_error();
    return std::unexpected(std::move(r.error()));
}

}  // namespace orvex::py
