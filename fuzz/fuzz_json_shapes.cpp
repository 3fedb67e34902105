// The JSON reader keeping what a shape says: the input's first byte picks a shape (of a
// few written here, recursive ones among them), the rest is the text. The text is
// accepted or refused exactly as without a shape (the same message at the same offset);
// an accepted one gives the tree that the whole tree cut down by the shape gives (a
// reference cut, written here from the shape's rules); the reading that tracks repeated
// keys gives the same tree, and with the whole shape the same repeated keys as without a
// shape; and a text of a kept tree, read with the same shape, keeps all of it.
#include "core/base/json.hpp"
#include "fuzz_check.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

namespace json = orvex::json;
using json::keep_kind;
using json::keep_whole;
using json::Shape;
using json::ShapeMember;
using json::ShapeRef;
using json::Value;

// The tree that `shape` keeps of `v`, by the rules of json::Shape.
Value cut(const Value& v, const Shape& shape) {
    if (shape.whole) return v;
    if (v.is_array()) {
        Value out = Value::array();
        if (!shape.arrays) return out;
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i < shape.positions.size()) out.push_back(cut(v[i], shape.positions[i]()));
            else if (shape.items) out.push_back(cut(v[i], shape.items()));
            else out.push_back(nullptr);
        }
        return out;
    }
    if (v.is_object()) {
        Value out = Value::object();
        if (!shape.objects) return out;
        for (auto it = v.begin(); it != v.end(); ++it) {
            ShapeRef by = shape.others;
            for (const auto& m : shape.members)
                if (m.key == it.key()) {
                    by = m.shape;
                    break;
                }
            if (by) out[it.key()] = cut(*it, by());
        }
        return out;
    }
    return v;
}

template <const Shape& S>
const Shape& ref() {
    return S;
}

// {"id": scalar, "blob": whole, "items": [{"n": scalar}], "pair": [scalar, whole]},
// or that pair as an array.
constexpr ShapeMember kItemMembers[] = {{"n", &keep_kind}};
constexpr Shape kItem{.whole = false, .arrays = false, .objects = true, .members = kItemMembers};
constexpr Shape kItems{.whole = false, .arrays = true, .items = &ref<kItem>, .objects = false};
constexpr ShapeRef kPairPositions[] = {&keep_kind, &keep_whole};
constexpr Shape kPair{.whole = false, .arrays = true, .positions = kPairPositions, .objects = false};
constexpr ShapeMember kDocMembers[] = {
    {"id", &keep_kind}, {"blob", &keep_whole}, {"items", &ref<kItems>}, {"pair", &ref<kPair>}, {"id", &keep_whole}};
constexpr Shape kDoc{.whole = false, .arrays = true, .positions = kPairPositions, .objects = true,
                     .members = kDocMembers};
// Every member by the item shape.
constexpr Shape kMap{.whole = false, .arrays = false, .objects = true, .others = &ref<kItem>};
// A tree of nodes: {"children": [node, ...], "name": scalar}, anything else whole.
extern const Shape kNode;
constexpr Shape kChildren{.whole = false, .arrays = true, .items = &ref<kNode>, .objects = false};
constexpr ShapeMember kNodeMembers[] = {{"children", &ref<kChildren>}, {"name", &keep_kind}};
constexpr Shape kNode{.whole = false, .arrays = true, .items = &ref<kNode>, .objects = true, .members = kNodeMembers,
                      .others = &keep_whole};
// Arrays of arrays by position, objects dropped.
extern const Shape kNested;
constexpr ShapeRef kNestedPositions[] = {&ref<kNested>, &keep_kind, &ref<kNested>};
constexpr Shape kNested{.whole = false, .arrays = true, .positions = kNestedPositions, .objects = true};

constexpr ShapeRef kShapes[] = {&keep_whole, &keep_kind, &ref<kDoc>, &ref<kMap>, &ref<kNode>, &ref<kNested>,
                                &ref<kItems>, &ref<kPair>};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const Shape& shape = kShapes[data[0] % std::size(kShapes)]();
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    auto whole = json::parse(text);
    auto kept = json::parse(text, shape);
    FUZZ_CHECK(kept.has_value() == whole.has_value());
    if (!whole) {
        FUZZ_CHECK(kept.error().message == whole.error().message, kept.error().message + "\n" + whole.error().message);
        FUZZ_CHECK(kept.error().offset == whole.error().offset);
        return 0;
    }
    const Value want = cut(*whole, shape);
    FUZZ_CHECK(*kept == want, json::dump(want) + "\n" + json::dump(*kept));

    auto tracked = json::parse_tracking_duplicates(text, shape);
    FUZZ_CHECK(tracked && tracked->value == want);
    if (&shape == &keep_whole()) {
        auto all = json::parse_tracking_duplicates(text);
        FUZZ_CHECK(all && all->duplicate_keys.size() == tracked->duplicate_keys.size());
        for (std::size_t i = 0; i < all->duplicate_keys.size(); ++i)
            FUZZ_CHECK(all->duplicate_keys[i].key == tracked->duplicate_keys[i].key &&
                       all->duplicate_keys[i].depth == tracked->duplicate_keys[i].depth);
    }
    // What a shape keeps, it keeps again.
    const std::string again = json::dump(want);
    auto twice = json::parse(again, shape);
    FUZZ_CHECK(twice && *twice == want, again);
    return 0;
}
