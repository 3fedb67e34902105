// JSON text straight into Python objects: the JSON reader with a sink that makes the
// objects as the values come, in one pass and without a JSON value in between.
//
// The objects are the ones value_to_pyobject makes of the JSON value that json::parse
// reads from the same text: a dict lists its keys in sorted order (code points, i.e. the
// bytes of their UTF-8 text) and, of a key given twice, holds the last value.
#include "python/bridge/convert.hpp"
#include "python/bridge/values.hpp"

#include <algorithm>
#include <cstring>
#include <utility>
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

    static PyObject* decode(std::string_view text) { return utf8_to_str(text); }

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

struct Frame {
    std::size_t values, keys, text;
    bool sorted;  // the keys so far come in ascending order, none repeated
};
struct Key {
    PyObject* object;
    std::size_t offset, length;  // its text in Stacks::text
};

// The working memory of one reading, kept for the next one (most answers are small, and
// an event stream reads one after the other).
struct Stacks {
    std::vector<PyObject*> values;
    std::vector<Key> keys;
    std::string text;  // the keys' texts, one after the other
    std::vector<Frame> frames;
    std::vector<std::size_t> order;
};

// The sink: the values of the open containers wait on one stack, the keys of the open
// objects on another (with their UTF-8 text, for the order of the dict); a container
// takes its items off the stacks when it closes.
class ObjectSink {
public:
    ObjectSink() : s_(spare_ ? *std::exchange(spare_, nullptr) : *new Stacks) {}
    ~ObjectSink() {
        for (PyObject* v : s_.values) Py_DECREF(v);
        for (const Key& k : s_.keys) Py_DECREF(k.object);
        s_.values.clear();
        s_.keys.clear();
        s_.text.clear();
        s_.frames.clear();
        // A reading that ran while this one made its objects (a finalizer's) may have
        // left its memory already.
        if (spare_) delete &s_;
        else spare_ = &s_;
    }
    ObjectSink(const ObjectSink&) = delete;
    ObjectSink& operator=(const ObjectSink&) = delete;

    bool null() { return push(Py_NewRef(Py_None)); }
    bool boolean(bool b) { return push(Py_NewRef(b ? Py_True : Py_False)); }
    bool integer(std::int64_t v) { return push(PyLong_FromLongLong(v)); }
    bool unsigned_integer(std::uint64_t v) { return push(PyLong_FromUnsignedLongLong(v)); }
    bool floating(double v) { return push(PyFloat_FromDouble(v)); }
    bool string(std::string_view s) {
        return push(utf8_to_str(s));
    }

    bool begin_array() {
        s_.frames.push_back({s_.values.size(), s_.keys.size(), s_.text.size(), true});
        return true;
    }
    bool end_array(std::size_t n) {
        const Frame f = s_.frames.back();
        s_.frames.pop_back();
        PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
        if (!list) return false;
        for (std::size_t i = 0; i < n; ++i) PyList_SetItem(list, static_cast<Py_ssize_t>(i), s_.values[f.values + i]);
        s_.values.resize(f.values);
        return push(list);
    }

    bool begin_object() {
        s_.frames.push_back({s_.values.size(), s_.keys.size(), s_.text.size(), true});
        return true;
    }
    bool key(std::string_view k) {
        Frame& f = s_.frames.back();
        if (f.sorted && s_.keys.size() > f.keys) f.sorted = json::key_compare(text_of(s_.keys.back()), k) < 0;
        PyObject* object = key_cache().get(k);
        if (!object) return false;
        s_.keys.push_back({object, s_.text.size(), k.size()});
        s_.text.append(k);
        return true;
    }
    bool end_object(std::size_t n) {
        const Frame f = s_.frames.back();
        s_.frames.pop_back();
        PyObject* dict = PyDict_New();
        bool ok = dict != nullptr;
        PyObject* const* values = s_.values.data() + f.values;
        const Key* keys = s_.keys.data() + f.keys;
        if (ok && f.sorted) {
            for (std::size_t i = 0; i < n && ok; ++i) ok = PyDict_SetItem(dict, keys[i].object, values[i]) == 0;
        } else if (ok) {
            // Members in key order, of equal keys the one given last.
            auto& order = s_.order;
            order.resize(n);
            for (std::size_t i = 0; i < n; ++i) order[i] = i;
            std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
                return json::key_compare(text_of(keys[a]), text_of(keys[b])) < 0;
            });
            for (std::size_t i = 0; i < n && ok; ++i) {
                if (i + 1 < n && text_of(keys[order[i]]) == text_of(keys[order[i + 1]])) continue;
                ok = PyDict_SetItem(dict, keys[order[i]].object, values[order[i]]) == 0;
            }
        }
        for (std::size_t i = 0; i < n; ++i) {
            Py_DECREF(values[i]);
            Py_DECREF(keys[i].object);
        }
        s_.values.resize(f.values);
        s_.keys.resize(f.keys);
        s_.text.resize(f.text);
        if (!ok) {
            Py_XDECREF(dict);
            return false;
        }
        return push(dict);
    }

    // The value read (once the reading succeeded).
    ref take() {
        PyObject* v = s_.values.back();
        s_.values.pop_back();
        return ref::steal(v);
    }

private:
    std::string_view text_of(const Key& k) const { return std::string_view(s_.text).substr(k.offset, k.length); }

    bool push(PyObject* v) {
        if (!v) return false;
        s_.values.push_back(v);
        return true;
    }

    // Only touched with the interpreter lock held.
    static inline Stacks* spare_ = nullptr;
    Stacks& s_;
};

// The cycle collector paused while a long text is read: every container made meanwhile is
// held by the reading, so a collection could free nothing and only walk them again and
// again. A collection that is due runs at the next allocation after.
class CollectorPause {
public:
    explicit CollectorPause(bool pause) : was_enabled_(pause && PyGC_Disable() == 1) {}
    ~CollectorPause() {
        if (was_enabled_) PyGC_Enable();
    }
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;

private:
    bool was_enabled_;
};

}  // namespace

std::expected<ref, json::ParseFailure> json_to_pyobject(std::string_view text, const json::ParseOptions& options) {
    CollectorPause pause(text.size() > 4096);
    ObjectSink sink;
    auto r = json::read(text, sink, options);
    if (r) return sink.take();
    if (r.error().by_sink) raise_pending_as_value_error();
    return std::unexpected(std::move(r.error()));
}

}  // namespace orvex::py
