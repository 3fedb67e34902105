// The read-write-read check of records of the record kit, shared by the fuzz targets of
// record readers: a JSON value that reads as the record is written by each of the kit's
// writers (the sorted JSON value, the declaration-order value, the direct text writer),
// and each written form reads back as the record. A read that fails gives a message.
// And the same record read from the parts of its text that its reading keeps.
#pragma once

#include "core/base/json.hpp"
#include "core/base/record.hpp"
#include "fuzz_check.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orvex::fuzz {

// What a record reads back as when everything it holds is written: itself.
struct Same {
    template <class T>
    const T& operator()(const T& r) const {
        return r;
    }
};

// Reads `v` as T. When that succeeds: the direct text is the declaration-order value's
// text, each written form reads back as `expect(first)` (the record with what its
// writers leave out removed), and the text read back is written as the same text.
// Returns the record read, for checks of the caller's own.
template <class T, class Expect = Same>
std::optional<T> check_round_trip(const json::Value& v, Expect expect = {}) {
    auto first = record::read<T>(v);
    if (!first) {
        FUZZ_CHECK(!first.error().message.empty());
        return std::nullopt;
    }
    const T want = expect(*first);
    const std::string direct = record::to_json_text(*first);
    const json::Ordered ordered = record::to_ordered(*first);
    FUZZ_CHECK(json::dump(ordered) == direct, direct);

    auto from_sorted = record::read<T>(record::to_value(*first));
    FUZZ_CHECK(from_sorted.has_value(), from_sorted.error().message);
    FUZZ_CHECK(*from_sorted == want, direct);

    auto from_ordered = record::read<T>(ordered);
    FUZZ_CHECK(from_ordered.has_value(), from_ordered.error().message);
    FUZZ_CHECK(*from_ordered == want, direct);

    auto text = json::parse(direct);
    FUZZ_CHECK(text.has_value(), direct);
    auto from_text = record::read<T>(*text);
    FUZZ_CHECK(from_text.has_value(), direct + "\n" + from_text.error().message);
    FUZZ_CHECK(*from_text == want, direct);
    FUZZ_CHECK(record::to_json_text(*from_text) == direct, direct);
    return std::move(*first);
}

// The same for records compared through their sorted JSON value: records that hold
// unordered maps, which two equal records may write in different orders (and which
// have no ==).
template <class T>
std::optional<T> check_round_trip_by_value(const json::Value& v) {
    auto first = record::read<T>(v);
    if (!first) {
        FUZZ_CHECK(!first.error().message.empty());
        return std::nullopt;
    }
    const json::Value sorted = record::to_value(*first);
    const std::string text = json::dump(sorted);

    auto from_sorted = record::read<T>(sorted);
    FUZZ_CHECK(from_sorted.has_value(), text + "\n" + from_sorted.error().message);
    FUZZ_CHECK(record::to_value(*from_sorted) == sorted, text);

    const std::string direct = record::to_json_text(*first);
    auto parsed = json::parse(direct);
    FUZZ_CHECK(parsed.has_value(), direct);
    auto from_text = record::read<T>(*parsed);
    FUZZ_CHECK(from_text.has_value(), direct + "\n" + from_text.error().message);
    FUZZ_CHECK(record::to_value(*from_text) == sorted, direct);

    auto from_ordered = record::read<T>(record::to_ordered(*first));
    FUZZ_CHECK(from_ordered.has_value(), text + "\n" + from_ordered.error().message);
    FUZZ_CHECK(record::to_value(*from_ordered) == sorted, text);
    return std::move(*first);
}

// Reading T from the tree of the parts of `text` that reading a T looks at (json::parse
// with record::shape_of<T>(), as the answer readers read) gives what reading `whole`, the
// text's whole tree, gives: the same record (by its sorted value) or the same message.
template <class T>
void check_kept_parts(std::string_view text, const json::Value& whole) {
    auto kept = json::parse(text, record::shape_of<T>());
    FUZZ_CHECK(kept.has_value(), kept.error().message);
    auto from_whole = record::read<T>(whole);
    auto from_kept = record::read<T>(*kept);
    FUZZ_CHECK(from_kept.has_value() == from_whole.has_value(),
               from_whole ? from_kept.error().message : from_whole.error().message);
    if (from_whole) {
        const json::Value want = record::to_value(*from_whole);
        FUZZ_CHECK(record::to_value(*from_kept) == want, json::dump(want));
    } else {
        FUZZ_CHECK(from_kept.error().message == from_whole.error().message,
                   from_whole.error().message + "\n" + from_kept.error().message);
    }
}

}  // namespace orvex::fuzz
