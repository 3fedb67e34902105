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
#include <new>
#include <utility>
#include <vector>

namespace orvex::py {
namespace {

// A key as the sink holds it: its str (a reference held) and that str's own UTF-8 text,
// which lives as long as the str.
struct Key {
    PyObject* object;
    const char* text;
    std::size_t length;

    std::string_view view() const { return {text, length}; }
};

// The key of `text` (valid UTF-8) made anew: a new reference with its text; null with the
// error set.
bool new_key(std::string_view text, Key& out) {
    PyObject* key = utf8_to_str(text);
    if (!key) return false;
    Py_ssize_t n = 0;
    const char* own = PyUnicode_AsUTF8AndSize(key, &n);
    if (!own) {
        Py_DECREF(key);
        return false;
    }
    out = {key, own, static_cast<std::size_t>(n)};
    return true;
}

// The str objects of recent short keys, kept for the process: most answers repeat the
// same few keys, and a key taken from here costs no new object. Only touched with the
// interpreter lock held.
class KeyCache {
public:
    static constexpr std::size_t kMaxLength = 64;

    // The key of `text` (valid UTF-8) with a new reference; false with the error set.
    bool get(std::string_view text, Key& out) {
        if (text.size() > kMaxLength) return new_key(text, out);
        Key& e = entries_[hash(text) & (kSize - 1)];
        if (e.object && e.length == text.size() && same_bytes(e.text, text.data(), text.size())) {
            Py_INCREF(e.object);
            out = e;
            return true;
        }
        if (!new_key(text, out)) return false;
        Py_XDECREF(e.object);
        Py_INCREF(out.object);
        e = out;
        return true;
    }

private:
    static constexpr std::size_t kSize = 1024;

    // Keys are short: their bytes are read in words of fixed sizes, the last word
    // overlapping the one before it (a copy of a varying length, read back as a word,
    // would stall on the store it was written by).
    static std::uint64_t load64(const char* p) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        return w;
    }
    static std::uint32_t load32(const char* p) {
        std::uint32_t w;
        std::memcpy(&w, p, 4);
        return w;
    }
    static std::uint64_t mix(std::uint64_t h, std::uint64_t w) {
        h = (h ^ w) * 0xFF51AFD7ED558CCDull;
        return h ^ (h >> 32);
    }

    static std::size_t hash(std::string_view text) {
        const char* p = text.data();
        const std::size_t n = text.size();
        std::uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
        if (n >= 8) {
            for (std::size_t i = 0; i + 8 < n; i += 8) h = mix(h, load64(p + i));
            h = mix(h, load64(p + n - 8));
        } else if (n >= 4) {
            h = mix(h, load32(p) | (std::uint64_t{load32(p + n - 4)} << 32));
        } else if (n > 0) {
            const auto byte = [p](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(p[i])}; };
            h = mix(h, byte(0) | (byte(n / 2) << 8) | (byte(n - 1) << 16));
        }
        return static_cast<std::size_t>(h ^ (h >> 29));
    }

    // The n bytes at a and at b are the same (n short, as keys are).
    static bool same_bytes(const char* a, const char* b, std::size_t n) {
        if (n >= 8) {
            for (std::size_t i = 0; i + 8 < n; i += 8)
                if (load64(a + i) != load64(b + i)) return false;
            return load64(a + n - 8) == load64(b + n - 8);
        }
        if (n >= 4) return load32(a) == load32(b) && load32(a + n - 4) == load32(b + n - 4);
        for (std::size_t i = 0; i < n; ++i)
            if (a[i] != b[i]) return false;
        return true;
    }

    Key entries_[kSize] = {};
};

KeyCache& key_cache() {
    // Never destroyed: its objects stay for the process, as the interpreter's own do.
    static KeyCache* const cache = new KeyCache;
    return *cache;
}

// The order in which recent objects' keys go into their dicts, kept for the process and
// found by the key objects themselves: the objects of one answer mostly share a few
// shapes (the same keys in the same order), which are then sorted once. A shape is known
// by the identity of its key objects, which the cache holds, so that no other str can
// take their places meanwhile; equal identities are equal texts and so the same order.
class OrderCache {
public:
    static constexpr std::size_t kMaxMembers = 16;

    struct Order {
        std::uint8_t kept;  // members written: of equal keys only the last given
        std::uint8_t index[kMaxMembers];
    };

    // The order of the members with `keys` (n of them), or null.
    const Order* find(const Key* keys, std::size_t n) {
        if (n > kMaxMembers) return nullptr;
        Entry& e = entries_[slot(keys, n)];
        if (e.members != n) return nullptr;
        for (std::size_t i = 0; i < n; ++i)
            if (e.keys[i] != keys[i].object) return nullptr;
        return &e.order;
    }

    // Keeps `order` for the members with `keys`.
    void keep(const Key* keys, std::size_t n, const Order& order) {
        if (n > kMaxMembers) return;
        Entry& e = entries_[slot(keys, n)];
        for (std::size_t i = 0; i < n; ++i) Py_INCREF(keys[i].object);
        for (std::size_t i = 0; i < e.members; ++i) Py_DECREF(e.keys[i]);
        for (std::size_t i = 0; i < n; ++i) e.keys[i] = keys[i].object;
        e.members = static_cast<std::uint8_t>(n);
        e.order = order;
    }

private:
    static constexpr std::size_t kSize = 256;
    struct Entry {
        std::uint8_t members = 0;
        PyObject* keys[kMaxMembers];
        Order order;
    };

    static std::size_t slot(const Key* keys, std::size_t n) {
        std::uint64_t h = n;
        for (std::size_t i = 0; i < n; ++i) {
            h = (h ^ (reinterpret_cast<std::uintptr_t>(keys[i].object) >> 4)) * 0x9E3779B97F4A7C15ull;
            h ^= h >> 29;
        }
        return static_cast<std::size_t>(h >> 7) & (kSize - 1);
    }

    Entry entries_[kSize] = {};
};

OrderCache& order_cache() {
    static OrderCache* const cache = new OrderCache;  // never destroyed, as the key cache
    return *cache;
}

struct Frame {
    std::size_t values, keys;
    bool sorted;  // the keys so far come in ascending order, none repeated
};

// The working memory of one reading, kept for the next one (most answers are small, and
// an event stream reads one after the other).
struct Stacks {
    std::vector<PyObject*> values;
    std::vector<Key> keys;
    std::vector<Frame> frames;
    std::vector<std::size_t> order;
};

// The sink: the values of the open containers wait on one stack, the keys of the open
// objects on another (with their UTF-8 text, for the order of the dict); a container
// takes its items off the stacks when it closes. String values come as code points when
// they hold escapes or characters beyond ASCII, so that each is decoded once, straight
// into its str.
class ObjectSink {
public:
    ObjectSink() : s_(spare_ ? *std::exchange(spare_, nullptr) : *new Stacks) {}
    ~ObjectSink() {
        // (Also on the way out of a thread that the interpreter ended: ref.hpp.)
        for (PyObject* v : s_.values) detail::let_go(v);
        for (const Key& k : s_.keys) detail::let_go(k.object);
        s_.values.clear();
        s_.keys.clear();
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
    // ASCII without escapes (the rest comes as code points).
    bool string(std::string_view s) {
        return push(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr));
    }
    bool code_points(std::u32string_view s) { return push(code_points_to_str(s)); }

    bool begin_array() { return push_frame(); }
    bool end_array(std::size_t n) {
        const Frame f = s_.frames.back();
        s_.frames.pop_back();
        PyObject* list = attempt::new_list(static_cast<Py_ssize_t>(n)).release();
        if (!list) return false;
        for (std::size_t i = 0; i < n; ++i) PyList_SetItem(list, static_cast<Py_ssize_t>(i), s_.values[f.values + i]);
        s_.values.resize(f.values);
        return push(list);
    }

    bool begin_object() { return push_frame(); }
    bool key(std::string_view k) {
        Key key;
        if (!key_cache().get(k, key)) return false;
        Frame& f = s_.frames.back();
        if (f.sorted && s_.keys.size() > f.keys) f.sorted = json::key_compare(s_.keys.back().view(), k) < 0;
        try {
            s_.keys.push_back(key);
        } catch (const std::bad_alloc&) {
            Py_DECREF(key.object);
            return no_memory();
        }
        return true;
    }
    bool end_object(std::size_t n) {
        const Frame f = s_.frames.back();
        s_.frames.pop_back();
        PyObject* dict = attempt::new_dict().release();
        bool ok = dict != nullptr;
        PyObject* const* values = s_.values.data() + f.values;
        const Key* keys = s_.keys.data() + f.keys;
        if (ok && f.sorted) {
            for (std::size_t i = 0; i < n && ok; ++i) ok = attempt::set_item(dict, keys[i].object, values[i]) == 0;
        } else if (ok) {
            // Members in key order, of equal keys the one given last.
            const OrderCache::Order* known = order_cache().find(keys, n);
            if (known) {
                for (std::size_t i = 0; i < known->kept && ok; ++i)
                    ok = attempt::set_item(dict, keys[known->index[i]].object, values[known->index[i]]) == 0;
            } else {
                ok = set_in_key_order(dict, keys, values, n);
            }
        }
        for (std::size_t i = 0; i < n; ++i) {
            Py_DECREF(values[i]);
            Py_DECREF(keys[i].object);
        }
        s_.values.resize(f.values);
        s_.keys.resize(f.keys);
        if (!ok) {
            Py_XDECREF(dict);
            return false;
        }
        return push(dict);
    }

    // Sets the n members in key order, of equal keys the one given last, and keeps the
    // order for the next object of the same keys.
    bool set_in_key_order(PyObject* dict, const Key* keys, PyObject* const* values, std::size_t n) {
        auto& order = s_.order;
        try {
            order.resize(n);
        } catch (const std::bad_alloc&) {
            return no_memory();
        }
        for (std::size_t i = 0; i < n; ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return json::key_compare(keys[a].view(), keys[b].view()) < 0;
        });
        OrderCache::Order kept{};
        std::size_t m = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (i + 1 < n && keys[order[i]].view() == keys[order[i + 1]].view()) continue;
            if (attempt::set_item(dict, keys[order[i]].object, values[order[i]]) != 0) return false;
            if (n <= OrderCache::kMaxMembers) kept.index[m] = static_cast<std::uint8_t>(order[i]);
            ++m;
        }
        if (n <= OrderCache::kMaxMembers) {
            kept.kept = static_cast<std::uint8_t>(m);
            order_cache().keep(keys, n, kept);
        }
        return true;
    }

    // The value read (once the reading succeeded).
    ref take() {
        PyObject* v = s_.values.back();
        s_.values.pop_back();
        return ref::steal(v);
    }

private:
    // The stacks grow by std::vector: memory that it cannot have fails the reading as
    // the interpreter's own failures do, with MemoryError set.
    static bool no_memory() {
        set_memory_error();
        return false;
    }
    // Every value made is held on the stacks (a list or dict is made whole as it closes),
    // so a signal point may run the signal handlers here.
    bool push(PyObject* v) {
        if (!v) return false;
        try {
            s_.values.push_back(v);
        } catch (const std::bad_alloc&) {
            Py_DECREF(v);
            return no_memory();
        }
        return signals_pass();
    }
    bool push_frame() {
        try {
            s_.frames.push_back({s_.values.size(), s_.keys.size(), true});
        } catch (const std::bad_alloc&) {
            return no_memory();
        }
        return true;
    }

    // Only touched with the interpreter lock held.
    static inline Stacks* spare_ = nullptr;
    Stacks& s_;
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

ObjectAccess::Node ObjectAccess::member(Node n, std::string_view key) {
    if (!n || !PyDict_CheckExact(n)) return nullptr;
    // The keys of a document read come from the key cache, so the key looked up is most
    // often the very object in the dict.
    Key k;
    if (!key_cache().get(key, k)) throw error_already_set{};
    const ref held = ref::steal(k.object);
    return dict_lookup(n, held.get());
}

std::optional<std::string_view> ObjectAccess::text(Node n) {
    if (!n || !PyUnicode_CheckExact(n)) return std::nullopt;
    Py_ssize_t size = 0;
    const char* p = PyUnicode_AsUTF8AndSize(n, &size);
    if (!p) throw error_already_set{};
    return std::string_view(p, static_cast<std::size_t>(size));
}

std::optional<std::int64_t> ObjectAccess::int64(Node n) {
    // (A bool is no int here: its type is not exactly int.)
    if (!n || !PyLong_CheckExact(n)) return std::nullopt;
    int overflow = 0;
    const long long v = stored_long_long(n, overflow);
    if (overflow != 0) return std::nullopt;
    if (v == -1 && PyErr_Occurred()) throw error_already_set{};
    return static_cast<std::int64_t>(v);
}

void ObjectAccess::append_compact(Node n, std::string& out) { out += dumps_http_json(n); }

json::Value ObjectAccess::value(Node n) {
    json::Value v;
    std::string message;
    if (!direct_value_from_pyobject(n, v, message)) raise(PyExc_ValueError, message);
    return v;
}

}  // namespace orvex::py
