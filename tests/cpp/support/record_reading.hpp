// Reading records from JSON text in tests: a reader's message for a text, a record that
// must read, and tables of inputs with the message each must give.
#pragma once

#include "core/base/json.hpp"
#include "core/base/record.hpp"
#include "support/json_text.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>
#include <string_view>

namespace orvex::test {


inline const double kNaN = std::numeric_limits<double>::quiet_NaN();
inline const double kInf = std::numeric_limits<double>::infinity();

// `kept` is `whole`, but for the values that a reading takes from the clock (the texts
// that `whole` and `again`, two readings of the same tree, give differently), which
// need only be texts too.
inline bool same_but_clock(const json::Value& kept, const json::Value& whole, const json::Value& again) {
    if (whole == again) return kept == whole;
    if (whole.is_string() && again.is_string()) return kept.is_string();
    if (kept.type() != whole.type() || again.type() != whole.type() || kept.size() != whole.size() ||
        again.size() != whole.size())
        return false;
    if (whole.is_object()) {
        for (auto it = whole.begin(); it != whole.end(); ++it) {
            auto k = kept.find(it.key());
            auto a = again.find(it.key());
            if (k == kept.end() || a == again.end() || !same_but_clock(*k, *it, *a)) return false;
        }
        return true;
    }
    if (whole.is_array()) {
        for (std::size_t i = 0; i < whole.size(); ++i)
            if (!same_but_clock(kept[i], whole[i], again[i])) return false;
        return true;
    }
    return false;
}

// Reading the tree of the parts of `text` that reading an R looks at (json::parse with
// record::shape_of<R>(), as the answer readers read) gives what reading the whole tree
// gives: the same record (as written back) or the same message. A text the reader
// refuses is left to the reader's tests.
template <class R>
void expect_kept_parts_read_alike(std::string_view text) {
    auto whole = json::parse(text);
    if (!whole) return;
    auto kept = json::parse(text, record::shape_of<R>());
    ASSERT_TRUE(kept) << text;
    auto from_whole = record::read<R>(*whole);
    auto from_kept = record::read<R>(*kept);
    ASSERT_EQ(from_kept.has_value(), from_whole.has_value())
        << text << ": " << (from_whole ? from_kept.error().message : from_whole.error().message);
    if (!from_whole) {
        EXPECT_EQ(from_kept.error().message, from_whole.error().message) << text;
        return;
    }
    const json::Value got = record::to_value(*from_kept), expected = record::to_value(*from_whole);
    if (got == expected) return;
    auto again = record::read<R>(*whole);
    ASSERT_TRUE(again) << text;
    EXPECT_TRUE(same_but_clock(got, expected, record::to_value(*again)))
        << text << "\nkept:  " << got.dump() << "\nwhole: " << expected.dump();
}

// The reader's message for `text`, or "<read>" when it reads (and the same of the parts
// the reader keeps: expect_kept_parts_read_alike).
template <class R>
std::string read_error(const std::string& text) {
    expect_kept_parts_read_alike<R>(text);
    auto r = record::read<R>(parse(text));
    return r ? std::string("<read>") : r.error().message;
}

// The record `text` reads as; a failure to read fails the test with the reader's message.
template <class R>
R read_ok(const std::string& text) {
    expect_kept_parts_read_alike<R>(text);
    auto r = record::read<R>(parse(text));
    EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message);
    return r ? *r : R{};
}

struct ReadCase {
    std::string (*read)(const std::string&);  // read_error<R>
    std::string input;
    std::string message;  // "<read>": the input reads
};

inline void check_reads(const std::vector<ReadCase>& cases) {
    for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.message) << c.input;
}

}  // namespace orvex::test
