// The JSON reader and writer: any text either fails to read with a message, or reads
// to a value that the writer's compact and pretty texts give back exactly (same types,
// same numbers bit for bit, same keys), and writing that value again gives the same
// text. Reading with duplicate tracking gives the same value as reading without.
//
// The reader agrees with nlohmann's own reader on every text (accepted or refused
// alike, the same value and repeated keys; a NUL byte after the value, which ends
// nlohmann's text, is refused as trailing characters). A refused text's error is the
// reader's own: the fault's few words and its line and column, which match the offset
// it names, and nothing of the text; a reading that keeps number texts refuses the same
// texts the same way, and a document it reads is written back by the pretty writer with
// those texts as the writer's own texts of the same values. A second sink, which checks
// the order of what it is handed (keys before their values, the counts of the closing
// calls), sees the same accept or refusal; that sink's structure is the one the bridge's
// Python-object sink relies on. A sink that takes string values as code points is handed
// the same texts as one that takes UTF-8.
#include "core/base/json.hpp"
#include "fuzz_check.hpp"
#include "../tests/cpp/support/json_reference.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using orvex::json::Value;
using nlohmann::detail::value_t;

// Equal in type and value; floats compared bit for bit (-0.0 is not 0.0), so 1 and 1.0
// differ, as they do in text. Integers compare by value whether signed or unsigned:
// "-0" reads as a signed zero, which is written "0" and reads back unsigned.
bool same(const Value& a, const Value& b) {
    if (a.is_number_integer() && b.is_number_integer()) return a == b;
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case value_t::object: {
            if (a.size() != b.size()) return false;
            auto i = a.begin(), j = b.begin();
            for (; i != a.end(); ++i, ++j)
                if (i.key() != j.key() || !same(i.value(), j.value())) return false;
            return true;
        }
        case value_t::array: {
            if (a.size() != b.size()) return false;
            for (std::size_t k = 0; k < a.size(); ++k)
                if (!same(a[k], b[k])) return false;
            return true;
        }
        case value_t::number_float:
            return std::bit_cast<std::uint64_t>(a.get<double>()) == std::bit_cast<std::uint64_t>(b.get<double>());
        default: return a == b;
    }
}

// Checks the calls it is handed: in an object a key before each value, the counts that
// the closing calls give, one value at the top.
class CheckingSink {
public:
    bool null() { return value(); }
    bool boolean(bool) { return value(); }
    bool integer(std::int64_t v) {
        FUZZ_CHECK(v <= 0);  // "-0" too
        return value();
    }
    bool unsigned_integer(std::uint64_t) { return value(); }
    bool floating(double v) {
        FUZZ_CHECK(v - v == 0);  // finite
        return value();
    }
    bool string(std::string_view) { return value(); }
    bool begin_array() {
        FUZZ_CHECK(value());
        open_.push_back({false, 0, false});
        return true;
    }
    bool begin_object() {
        FUZZ_CHECK(value());
        open_.push_back({true, 0, false});
        return true;
    }
    bool key(std::string_view) {
        FUZZ_CHECK(!open_.empty() && open_.back().object && !open_.back().keyed);
        open_.back().keyed = true;
        return true;
    }
    bool end_array(std::size_t n) { return close(false, n); }
    bool end_object(std::size_t n) { return close(true, n); }

    bool done() const { return open_.empty() && top_ == 1; }

private:
    struct Open {
        bool object;
        std::size_t count;
        bool keyed;
    };
    bool value() {
        if (open_.empty()) {
            ++top_;
            return true;
        }
        Open& o = open_.back();
        FUZZ_CHECK(!o.object || o.keyed);
        o.keyed = false;
        ++o.count;
        return true;
    }
    bool close(bool object, std::size_t n) {
        FUZZ_CHECK(!open_.empty() && open_.back().object == object && !open_.back().keyed);
        FUZZ_CHECK(open_.back().count == n);
        open_.pop_back();
        return true;
    }
    std::vector<Open> open_;
    std::size_t top_ = 0;
};

// Writes down the strings it is handed (values and keys, as UTF-8); with `Wide`, it
// takes string values as code points, and checks that `string` is handed ASCII alone.
template <bool Wide>
struct StringsSink {
    std::vector<std::string> seen;

    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool integer(std::int64_t) { return true; }
    bool unsigned_integer(std::uint64_t) { return true; }
    bool floating(double) { return true; }
    bool string(std::string_view s) {
        if constexpr (Wide)
            for (char c : s) FUZZ_CHECK(static_cast<unsigned char>(c) < 0x80 && c != '\\');
        seen.emplace_back(s);
        return true;
    }
    bool key(std::string_view k) {
        seen.push_back("key " + std::string(k));
        return true;
    }
    bool begin_array() { return true; }
    bool end_array(std::size_t) { return true; }
    bool begin_object() { return true; }
    bool end_object(std::size_t) { return true; }
};

struct CodePointSink : StringsSink<true> {
    bool code_points(std::u32string_view s) {
        orvex::json::detail::UnitBuffer<char> utf8;
        for (char32_t c : s) {
            FUZZ_CHECK(c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF));
            orvex::json::detail::append_code_point(utf8, c);
        }
        seen.emplace_back(utf8.data(), utf8.size());
        return true;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto read = orvex::json::parse(text);
    auto tracked = orvex::json::parse_tracking_duplicates(text);

    const auto want = orvex::test::reference_read(text);
    FUZZ_CHECK(read.has_value() == want.ok, want.message);
    if (read) {
        FUZZ_CHECK(orvex::test::same_json(*read, want.value), want.value.dump());
        FUZZ_CHECK(tracked && tracked->duplicate_keys.size() == want.duplicates.size());
        for (std::size_t i = 0; i < want.duplicates.size(); ++i)
            FUZZ_CHECK(tracked->duplicate_keys[i].key == want.duplicates[i].key &&
                       tracked->duplicate_keys[i].depth == want.duplicates[i].depth);
    } else {
        const auto& e = read.error();
        FUZZ_CHECK(e.fault != orvex::json::Fault::none && e.offset <= text.size());
        const std::string_view before = text.substr(0, e.offset);
        const auto last_line = before.rfind('\n');
        FUZZ_CHECK(e.line == 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')));
        FUZZ_CHECK(e.column == e.offset - (last_line == std::string_view::npos ? 0 : last_line + 1) + 1);
        const std::string where = " at line " + std::to_string(e.line) + " column " + std::to_string(e.column);
        FUZZ_CHECK(e.message == std::string(orvex::json::fault_description(e.fault)) + where, e.message);
    }
    // Numbers kept as read: the same acceptance, value and error.
    auto kept = orvex::json::parse_keeping_numbers(text);
    FUZZ_CHECK(kept.has_value() == read.has_value());
    if (!kept) FUZZ_CHECK(kept.error().message == read.error().message);
    CheckingSink checking;
    const auto checked = orvex::json::read(text, checking);
    FUZZ_CHECK(checked.has_value() == read.has_value());
    if (checked) FUZZ_CHECK(checking.done());
    FUZZ_CHECK(read.has_value() == tracked.has_value());
    // String values taken as code points are the same texts, accepted or refused alike.
    StringsSink<false> utf8_strings;
    CodePointSink wide_strings;
    const bool utf8_read = orvex::json::read(text, utf8_strings).has_value();
    FUZZ_CHECK(orvex::json::read(text, wide_strings).has_value() == utf8_read);
    FUZZ_CHECK(utf8_read == read.has_value());
    if (utf8_read) FUZZ_CHECK(wide_strings.seen == utf8_strings.seen);
    if (!read) {
        FUZZ_CHECK(!read.error().message.empty());
        FUZZ_CHECK(read.error().message == tracked.error().message, read.error().message + " / " + tracked.error().message);
        return 0;
    }
    FUZZ_CHECK(same(*read, tracked->value));
    FUZZ_CHECK(tracked->duplicate_keys.empty() || tracked->duplicate_keys.front().depth >= 1);

    const std::string compact = orvex::json::dump(*read);
    auto again = orvex::json::parse(compact);
    FUZZ_CHECK(again.has_value(), compact);
    FUZZ_CHECK(same(*read, *again), compact);
    FUZZ_CHECK(orvex::json::dump(*again) == compact, compact);

    const std::string pretty = orvex::json::dump_pretty(*read);
    auto from_pretty = orvex::json::parse(pretty);
    FUZZ_CHECK(from_pretty.has_value(), pretty);
    FUZZ_CHECK(same(*read, *from_pretty), pretty);

    // With the kept texts: the value of `parse`; the pretty text reads back to the same
    // value keeping the same texts, and writes the same text again.
    FUZZ_CHECK(orvex::test::same_json(kept->value, *read));
    const std::string kept_pretty = orvex::json::dump_pretty(kept->value, kept->numbers);
    auto kept_again = orvex::json::parse_keeping_numbers(kept_pretty);
    FUZZ_CHECK(kept_again.has_value(), kept_pretty);
    FUZZ_CHECK(same(*read, kept_again->value), kept_pretty);
    FUZZ_CHECK(orvex::json::dump_pretty(kept_again->value, kept_again->numbers) == kept_pretty, kept_pretty);

    // The insertion-ordered value writes the same text when its keys are sorted.
    const orvex::json::Ordered ordered = static_cast<const orvex::json::Value&>(*read);
    FUZZ_CHECK(orvex::json::dump(ordered) == compact);
    return 0;
}
