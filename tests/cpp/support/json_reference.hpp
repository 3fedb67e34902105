// The judge of the JSON reader in tests and fuzzing: nlohmann's own DOM reader, with the
// nesting bound, the acceptance and the repeated keys (with their depth, in the order
// met) that the reader must give for every text. Where the two readers differ, the judge
// says what ours does: a NUL byte ends nlohmann's text, while ours refuses it (and
// anything after the value) as trailing characters. The error texts are the reader's
// own and are not judged here. Header-only, so that the fuzz target (which links no test
// support) uses the same one.
#pragma once

#include "core/base/json.hpp"

#include <bit>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::test {

struct ReferenceRead {
    bool ok = false;
    json::Value value;
    std::string message;  // nlohmann's text, for the reports of a failed check
    std::vector<json::DuplicateKey> duplicates;
};

namespace detail {

// The nesting bound: `enter` at each container, false beyond `max_depth`.
struct NestingBound {
    std::size_t max_depth;
    std::size_t depth = 0;

    bool enter(std::string& message) {
        if (++depth > max_depth) {
            message = "nesting too deep";
            return false;
        }
        return true;
    }
    void leave() { --depth; }
};

class ReferenceBuilder : public nlohmann::detail::json_sax_dom_parser<json::Value> {
    using Base = nlohmann::detail::json_sax_dom_parser<json::Value>;

public:
    ReferenceBuilder(json::Value& root, std::size_t max_depth) : Base(root, false), bound_{max_depth} {}

    bool start_object(std::size_t n) {
        if (!enter()) return false;
        keys_.emplace_back();
        return Base::start_object(n);
    }
    bool end_object() {
        bound_.leave();
        keys_.pop_back();
        return Base::end_object();
    }
    bool start_array(std::size_t n) { return enter() && Base::start_array(n); }
    bool end_array() {
        bound_.leave();
        return Base::end_array();
    }
    bool key(std::string& k) {
        if (!keys_.back().insert(k).second) duplicates.push_back({bound_.depth, k});
        return Base::key(k);
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        message = e.what();
        return false;
    }

    std::string message;
    std::vector<json::DuplicateKey> duplicates;

private:
    bool enter() { return bound_.enter(message); }

    NestingBound bound_;
    std::vector<std::set<std::string>> keys_;
};

}  // namespace detail

inline ReferenceRead reference_read(std::string_view text, std::size_t max_depth = json::ParseOptions{}.max_depth) {
    ReferenceRead out;
    detail::ReferenceBuilder sax(out.value, max_depth);
    const bool ok = json::Value::sax_parse(text, &sax);
    out.ok = ok && sax.message.empty();
    // nlohmann takes a NUL byte for the end of the text; a text it accepts with one holds
    // it after the value (a string cannot hold one, and nowhere else may the text end).
    if (out.ok && text.find('\0') != std::string_view::npos) {
        out.ok = false;
        sax.message = "trailing characters (a NUL byte after the value)";
    }
    if (!out.ok) {
        out.message = sax.message.empty() ? std::string("invalid JSON") : sax.message;
        out.value = nullptr;
    }
    out.duplicates = std::move(sax.duplicates);
    return out;
}

// Equal in kind and value: numbers of the same kind (signed, unsigned, float), floats bit
// for bit, keys in the same order.
inline bool same_json(const json::Value& a, const json::Value& b) {
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case json::Value::value_t::object: {
            if (a.size() != b.size()) return false;
            for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
                if (i.key() != j.key() || !same_json(i.value(), j.value())) return false;
            return true;
        }
        case json::Value::value_t::array: {
            if (a.size() != b.size()) return false;
            for (std::size_t k = 0; k < a.size(); ++k)
                if (!same_json(a[k], b[k])) return false;
            return true;
        }
        case json::Value::value_t::number_float:
            return std::bit_cast<std::uint64_t>(a.get<double>()) == std::bit_cast<std::uint64_t>(b.get<double>());
        default: return a == b;
    }
}

}  // namespace orvex::test
