// Results that are mostly their input.
//
// The request and response helpers of a task container return a copy of a payload with
// a few members added, replaced or removed. They run on every model call, over payloads
// that carry a whole conversation, so they describe their result instead of copying the
// input: a `Node` is either a value of the input (referred to, not copied), a new JSON
// value, or an object or array built from nodes. The caller makes the result it needs of
// the description: a JSON value here (`to_json`), Python objects in the extension module
// (where the input's values are copied as Python objects, never through JSON).
//
// The helpers read their input through a *value source* `V`: json::Value, or another
// type with the reading interface of a JSON value (type(), the is_…() tests, get<T>(),
// get_ref<const string_t&>(), size(), begin()/end() with key() and value() for members,
// operator[], to_value()), as the record kit reads it (record::read_from). The input
// must outlive the description.
#pragma once

#include "core/base/json.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace orvex::container::edit {

// ---------------------------------------------------------------- reading a source

template <class V>
std::string_view text(const V& v) {
    return v.template get_ref<const typename V::string_t&>();
}

// The member `key` of `obj`; null when `obj` is not an object or has no such member.
template <class V>
const V* member(const V& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    if constexpr (std::is_same_v<V, json::Value>) {
        return json::find(obj, key);
    } else {
        for (auto it = obj.begin(); it != obj.end(); ++it)
            if (it.key() == key) return &it.value();
        return nullptr;
    }
}

template <class V>
const V* member(const V* obj, std::string_view key) {
    return obj ? member(*obj, key) : nullptr;
}

// The text of `v` when it is a string.
template <class V>
std::optional<std::string_view> string_of(const V* v) {
    if (v && v->is_string()) return text(*v);
    return std::nullopt;
}

// `v` when it is an object (or an array, or a non-empty array).
template <class V>
const V* object_of(const V* v) {
    return v && v->is_object() ? v : nullptr;
}
template <class V>
const V* array_of(const V* v) {
    return v && v->is_array() ? v : nullptr;
}
template <class V>
const V* non_empty_array_of(const V* v) {
    return v && v->is_array() && !v->empty() ? v : nullptr;
}

// The first item of a non-empty array.
template <class V>
const V* first_item(const V* v) {
    return non_empty_array_of(v) ? &(*v)[0] : nullptr;
}

// ---------------------------------------------------------------- the description

template <class V>
struct Node;
template <class V>
struct Member;

template <class V>
struct Object {
    std::vector<Member<V>> members;  // unique keys, in no particular order
};

template <class V>
struct Array {
    std::vector<Node<V>> items;
};

template <class V>
struct Node {
    // The input's value at this place, taken whole.
    struct Copy {
        const V* source;
    };
    std::variant<Copy, json::Value, Object<V>, Array<V>> value;

    static Node copy(const V& source) { return Node{Copy{&source}}; }
    static Node json(json::Value v) { return Node{std::move(v)}; }
};

template <class V>
struct Member {
    std::string key;
    Node<V> value;
};

// The members of an object being rebuilt: each starts as a copy of the input's member.
template <class V>
class ObjectEdit {
public:
    ObjectEdit() = default;

    // The members of `obj` when it is an object; none otherwise.
    static ObjectEdit of(const V* obj) {
        ObjectEdit e;
        if (obj && obj->is_object()) {
            e.members_.reserve(obj->size() + 2);
            for (auto it = obj->begin(); it != obj->end(); ++it)
                e.members_.push_back({std::string(it.key()), Node<V>::copy(it.value())});
        }
        return e;
    }
    static ObjectEdit of(const V& obj) { return of(&obj); }

    bool contains(std::string_view key) const { return index(key) != npos; }

    Node<V>* find(std::string_view key) {
        const std::size_t i = index(key);
        return i == npos ? nullptr : &members_[i].value;
    }

    // Sets `key`, replacing the value it had.
    void set(std::string_view key, Node<V> value) {
        if (Node<V>* n = find(key)) *n = std::move(value);
        else members_.push_back({std::string(key), std::move(value)});
    }
    void set(std::string_view key, json::Value value) { set(key, Node<V>::json(std::move(value))); }

    // Sets `key` only when it is absent.
    void set_if_absent(std::string_view key, Node<V> value) {
        if (!contains(key)) members_.push_back({std::string(key), std::move(value)});
    }
    void set_if_absent(std::string_view key, json::Value value) { set_if_absent(key, Node<V>::json(std::move(value))); }

    // Removes `key` and gives its value.
    std::optional<Node<V>> take(std::string_view key) {
        const std::size_t i = index(key);
        if (i == npos) return std::nullopt;
        Node<V> n = std::move(members_[i].value);
        members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(i));
        return n;
    }
    void erase(std::string_view key) { (void)take(key); }

    Node<V> done() && { return Node<V>{Object<V>{std::move(members_)}}; }

private:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    std::size_t index(std::string_view key) const {
        for (std::size_t i = 0; i < members_.size(); ++i)
            if (members_[i].key == key) return i;
        return npos;
    }

    std::vector<Member<V>> members_;
};

// Calls `f` with the value a node stands for (const V& for a copy, const json::Value& for
// a new value); false, without calling it, for a built object or array.
template <class V, class F>
bool visit_value(const Node<V>& n, F&& f) {
    if (const auto* c = std::get_if<typename Node<V>::Copy>(&n.value)) {
        f(*c->source);
        return true;
    }
    if (const auto* j = std::get_if<json::Value>(&n.value)) {
        f(*j);
        return true;
    }
    return false;
}

// ---------------------------------------------------------------- as a JSON value

template <class V>
json::Value source_value(const V& v) {
    if constexpr (std::is_same_v<V, json::Value>) return v;
    else return v.to_value();
}

template <class V>
json::Value to_json(Node<V>&& n) {
    if (auto* c = std::get_if<typename Node<V>::Copy>(&n.value)) return source_value(*c->source);
    if (auto* j = std::get_if<json::Value>(&n.value)) return std::move(*j);
    if (auto* o = std::get_if<Object<V>>(&n.value)) {
        json::Value out = json::Value::object();
        auto& map = out.get_ref<json::Value::object_t&>();
        for (auto& m : o->members) map.insert_or_assign(std::move(m.key), to_json(std::move(m.value)));
        return out;
    }
    auto& a = std::get<Array<V>>(n.value);
    json::Value out = json::Value::array();
    auto& items = out.get_ref<json::Value::array_t&>();
    items.reserve(a.items.size());
    for (auto& item : a.items) items.push_back(to_json(std::move(item)));
    return out;
}

}  // namespace orvex::container::edit
