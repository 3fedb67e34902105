// A record read key by key from a source the record kit's readers do not walk
// themselves (the entries of a Python mapping): one of the kit's readers, beside the
// JSON-value readers of record.hpp, with the same rules for keys, repeats, missing
// fields and defaults.
#pragma once

#include "core/base/record.hpp"

#include <array>
#include <cstddef>
#include <expected>
#include <string_view>
#include <type_traits>

namespace orvex::record {

// A record read key by key from a source the readers do not know (the entries of a
// Python mapping, walked by its owner): the keys select fields as the object form's do
// (by key or alias; others are passed over), a field met twice is "duplicate field",
// and finish() reports the first required field not met, in declaration order, and
// settles the defaults of the rest.
template <Record T>
class KeyedRead {
public:
    using codec = RecordCodec<T>;
    explicit KeyedRead(T& out) : out_(out) {}

    // Calls read(member, field_key) with the member of the named field that `key`
    // selects; false when it selects none.
    template <class F>
    std::expected<bool, ReadError> take(std::string_view key, F&& read) {
        const auto& keys = codec::keys();
        const std::size_t i = detail::match_field(keys, key);
        if (i == codec::size) return false;
        if (seen_[i]) return std::unexpected(duplicate_field(keys[i].key));
        seen_[i] = true;
        detail::for_each_field(codec::table().fields, [&](auto index, const auto& f) {
            using Fd = std::remove_cvref_t<decltype(f)>;
            if constexpr (detail::is_named<Fd>::value) {
                if (index == i) read(out_.*(f.member), f.key);
            }
        });
        return true;
    }

    Status finish() {
        const auto& keys = codec::keys();
        if (const std::size_t i = detail::first_missing(keys, seen_); i < codec::size)
            return std::unexpected(missing_field(keys[i].key));
        codec::settle_defaults(out_, seen_);
        return {};
    }

private:
    T& out_;
    std::array<bool, codec::size> seen_{};
};

}  // namespace orvex::record
