// The project's JSON value, its one text writer and its one reader.
//
// The JSON value is nlohmann::json: objects keep their keys sorted, numbers are
// unsigned, negative signed or float. `ordered_json` keeps insertion order and
// serves records written in declaration order. Every JSON text that the system
// writes goes through `Writer` below (`dump` / `dump_pretty` for JSON values, other
// value sources such as Python objects in the bridge), so numbers, strings and key order
// follow one set of rules whatever the values come from.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

// The two JSON value types are instantiated once, in json_instances.cpp. Unoptimised
// translation units (the tests, the sanitizer build) use those and compile in about two
// thirds of the time; optimised ones instantiate what they use as usual, so that the
// compiler keeps inlining as it likes.
#ifndef __OPTIMIZE__
extern template class nlohmann::basic_json<>;
extern template class nlohmann::basic_json<nlohmann::ordered_map>;
#endif

namespace orvex::json {

using Value = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// Float text of the writer: shortest round-trip digits; positional with at least one
// fractional digit for 1e-5 <= |v| < 1e16 ("3.0", "0.00001"), otherwise exponent form
// without plus sign or padding ("1e16", "1.5e300", "1e-6"). Non-finite values give "null".
std::string format_float(double v);

// Float text of reading errors: as `format_float`, but the exponent carries its sign
// ("1e+16", "1.5e-7").
std::string format_float_signed_exponent(double v);

// Float text that never uses an exponent ("100000000000000000000.0", "0.0000001").
std::string format_float_positional(double v);

// Appends `s` as a JSON string literal (quotes included).
void append_string(std::string& out, std::string_view s);

// Folds `source` into `target`: when `source` is an object its entries are moved in, in
// key order, replacing the values of keys that `target` already has; any other value is
// dropped without effect.
void merge_json_map(Value::object_t& target, Value source);

// Reading JSON text. Every JSON document that the system reads goes through `parse`.
struct ParseOptions {
    // Nesting deeper than this fails ("nesting too deep"), so no input can exhaust the
    // stack of the recursive code that later walks the value.
    std::size_t max_depth = 512;
};

// A key that an object of the text gives more than once (the value keeps the last).
struct DuplicateKey {
    std::size_t depth;  // 1 for the members of the top-level object
    std::string key;
};

struct ParseFailure {
    std::string message;  // the reader's error text
};

struct Parsed {
    Value value;
    std::vector<DuplicateKey> duplicate_keys;  // in the order met
};

// Reads exactly one JSON document; only white space may follow it.
std::expected<Value, ParseFailure> parse(std::string_view text, const ParseOptions& options = {});
// The same, also reporting the keys that objects repeat.
std::expected<Parsed, ParseFailure> parse_tracking_duplicates(std::string_view text, const ParseOptions& options = {});
// The same for a target held as a JSON value, which must be an object (or null, which
// becomes an empty object).
void merge_json_map(Value& target, Value source);

// The member `key` of `obj`; null when `obj` is not an object or has no such member.
const Value* find(const Value& obj, std::string_view key);
Value* find(Value& obj, std::string_view key);

// ---------------------------------------------------------------- the writer
//
// One writer for every JSON text, whatever tree the values come from. The writer owns
// the text rules (separators, indentation, number and string forms, key order); a
// *value source* owns the tree. A source `S` has a handle type `S::Node` (cheap to copy)
// and a member
//     bool visit(S::Node n, Writer<S>& w);
// which tells the writer what `n` is through exactly one of the writer's value entries:
//     w.null(); w.boolean(b); w.integer(i); w.unsigned_integer(u); w.floating(d);
//     w.string(text);
//     auto a = w.array();        for each item:   if (!a.item(child)) return false;
//                                 then a.close();
//     auto o = w.object(order);  for each member: o.member(key, child);
//                                 then return o.close();
// and returns true, or false when it cannot give that value (the writing stops; the text
// written so far is incomplete). Keys handed to `member` must stay valid until `close`.
// `w.depth()` is the number of containers open around the value being visited (0 for
// the top value).

// Key order of an object's members.
enum class KeyOrder {
    // Sorted by the writer: ascending code points, which is the byte order of the keys'
    // UTF-8 text; of members whose keys are equal, the one given last is written.
    sort,
    // Written as given (the source's keys are unique and already in the order wanted).
    as_given,
};

// The writer's key order: code points, i.e. UTF-8 bytes compared as unsigned values
// (which is also the order of `Value`'s sorted map). Negative, zero or positive.
inline int key_compare(std::string_view a, std::string_view b) {
    if (!a.empty() && !b.empty() && a.front() != b.front())
        return static_cast<unsigned char>(a.front()) < static_cast<unsigned char>(b.front()) ? -1 : 1;
    return a.compare(b);
}

namespace detail {
void append_float(std::string& out, double v);
void append_integer(std::string& out, std::int64_t v);
void append_unsigned(std::string& out, std::uint64_t v);
void append_indent(std::string& out, int depth);
}  // namespace detail

template <class Source>
class Writer {
public:
    using Node = typename Source::Node;

private:
    struct Member {
        std::string_view key;
        Node node;
        std::size_t seq;  // position among the object's members as given
    };

public:
    // indent < 0: compact text; otherwise pretty text with two spaces per level.
    Writer(std::string& out, Source& source, int indent = -1) : out_(out), source_(source), pretty_(indent >= 0) {}

    // Writes one value; false when the source gave up on it or on a value inside it.
    bool value(const Node& n) { return source_.visit(n, *this); }

    int depth() const { return depth_; }

    void null() { out_ += "null"; }
    void boolean(bool b) { out_ += b ? "true" : "false"; }
    void integer(std::int64_t v) { detail::append_integer(out_, v); }
    void unsigned_integer(std::uint64_t v) { detail::append_unsigned(out_, v); }
    void floating(double v) { detail::append_float(out_, v); }
    void string(std::string_view s) { append_string(out_, s); }

    class Array {
    public:
        // Writes the next item.
        bool item(const Node& n) {
            if (count_++ > 0) w_.out_ += ',';
            if (w_.pretty_) detail::append_indent(w_.out_, w_.depth_);
            return w_.value(n);
        }
        void close() {
            --w_.depth_;
            if (count_ > 0 && w_.pretty_) detail::append_indent(w_.out_, w_.depth_);
            w_.out_ += ']';
        }

    private:
        friend class Writer;
        explicit Array(Writer& w) : w_(w) {}
        Writer& w_;
        std::size_t count_ = 0;
    };

    class Object {
    public:
        // Adds a member; nothing is written before `close`.
        void member(std::string_view key, const Node& n) {
            w_.members_.push_back({key, n, w_.members_.size() - start_});
        }
        // Writes the members in the object's key order.
        bool close() {
            auto& members = w_.members_;
            std::size_t end = members.size();
            if (order_ == KeyOrder::sort && end - start_ > 1 && sort(members.data() + start_, end - start_)) {
                // Of equal keys only the last given stays.
                std::size_t keep = start_;
                for (std::size_t i = start_; i < end; ++i) {
                    if (i + 1 < end && members[i + 1].key == members[i].key) continue;
                    members[keep++] = members[i];
                }
                members.resize(keep);
                end = keep;
            }
            w_.out_ += '{';
            bool ok = true;
            for (std::size_t i = start_; i < end; ++i) {
                if (i > start_) w_.out_ += ',';
                if (w_.pretty_) detail::append_indent(w_.out_, w_.depth_);
                append_string(w_.out_, members[i].key);
                w_.out_ += w_.pretty_ ? ": " : ":";
                // `members` may grow (and move) while the value is written.
                Node child = members[i].node;
                if (!w_.value(child)) {
                    ok = false;
                    break;
                }
            }
            --w_.depth_;
            if (ok && end > start_ && w_.pretty_) detail::append_indent(w_.out_, w_.depth_);
            members.resize(start_);
            if (ok) w_.out_ += '}';
            return ok;
        }

    private:
        friend class Writer;

        // Sorts by key, members of equal keys in the order given; true when two keys are
        // equal.
        static bool sort(Member* m, std::size_t n) {
            bool equal = false;
            if (n <= 16) {
                for (std::size_t i = 1; i < n; ++i) {
                    Member x = m[i];
                    std::size_t j = i;
                    for (; j > 0; --j) {
                        const int c = key_compare(m[j - 1].key, x.key);
                        if (c <= 0) {
                            equal |= c == 0;
                            break;
                        }
                        m[j] = m[j - 1];
                    }
                    m[j] = x;
                }
                return equal;
            }
            std::sort(m, m + n, [](const Member& a, const Member& b) {
                const int c = key_compare(a.key, b.key);
                return c != 0 ? c < 0 : a.seq < b.seq;
            });
            for (std::size_t i = 1; i < n && !equal; ++i) equal = m[i].key == m[i - 1].key;
            return equal;
        }

        Object(Writer& w, KeyOrder order) : w_(w), order_(order), start_(w.members_.size()) {}
        Writer& w_;
        KeyOrder order_;
        std::size_t start_;
    };

    Array array() {
        out_ += '[';
        ++depth_;
        return Array(*this);
    }
    Object object(KeyOrder order) {
        ++depth_;
        return Object(*this, order);
    }

private:
    std::string& out_;
    Source& source_;
    bool pretty_;
    int depth_ = 0;
    // The members of every object being written, innermost last.
    std::vector<Member> members_;
};

// Writes `root` of `source` to `out`; false when the source gave up (then `out` holds an
// incomplete text).
template <class Source>
bool write(std::string& out, Source& source, const typename Source::Node& root, int indent = -1) {
    Writer<Source> w(out, source, indent);
    return w.value(root);
}

// The nlohmann values (`Value`, `Ordered`) as a value source: keys in the value's own
// order (sorted for `Value`, insertion order for `Ordered`).
template <class J>
struct NlohmannSource {
    using Node = const J*;

    bool visit(const J* v, Writer<NlohmannSource>& w) {
        using nlohmann::detail::value_t;
        switch (v->type()) {
            case value_t::object: {
                auto o = w.object(KeyOrder::as_given);
                for (auto it = v->cbegin(); it != v->cend(); ++it) o.member(it.key(), &it.value());
                return o.close();
            }
            case value_t::array: {
                auto a = w.array();
                for (const auto& item : *v) a.item(&item);
                a.close();
                return true;
            }
            case value_t::string: w.string(v->template get_ref<const typename J::string_t&>()); return true;
            case value_t::boolean: w.boolean(v->template get<bool>()); return true;
            case value_t::number_integer: w.integer(v->template get<std::int64_t>()); return true;
            case value_t::number_unsigned: w.unsigned_integer(v->template get<std::uint64_t>()); return true;
            case value_t::number_float: w.floating(v->template get<double>()); return true;
            case value_t::null:
            case value_t::binary:
            case value_t::discarded:
            default: w.null(); return true;
        }
    }
};

// Compact JSON text: no white space, object keys in the value's own order
// (sorted for `Value`, insertion order for `Ordered`).
template <class J>
void dump_to(std::string& out, const J& v) {
    NlohmannSource<J> source;
    write(out, source, &v);
}

template <class J>
std::string dump(const J& v) {
    std::string out;
    dump_to(out, v);
    return out;
}

// Pretty JSON text: two-space indentation, ": " between key and value.
template <class J>
std::string dump_pretty(const J& v, bool final_newline = false) {
    std::string out;
    NlohmannSource<J> source;
    write(out, source, &v, 0);
    if (final_newline) out += '\n';
    return out;
}

}  // namespace orvex::json
