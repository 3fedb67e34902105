// The record kit: a JSON text that reads as a record (object or positional form) is
// written by each of the kit's writers (the sorted JSON value, the declaration-order
// value, the direct text writer), and each written form reads back as the same record.
// The direct text and the declaration-order value's text are the same text. A read
// that fails gives a message. Two records cover every kind and rule of the kit: one
// readable from arrays too, one with a flattened part, kept keys, an alias, a default
// and a field that is read but never written. Read with the option of secret-bearing
// answers (record::secret_bearing), the same text reads as the same record or fails at
// the same place, and its message quotes no value: no '"' at all, and between backticks
// only the records' own field names and variant words. Each reads from the parts of the
// text that its reading keeps as it reads from the whole text.
#include "core/base/json.hpp"
#include "core/base/record.hpp"
#include "record_round_trip.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

namespace json = orvex::json;
namespace record = orvex::record;
using orvex::datetime::UtcTime;

enum class Color { Red, Green, Blue };
constexpr auto record_enum(Color) {
    return record::enum_words<Color>({{Color::Red, "red"}, {Color::Green, "green"}, {Color::Blue, "blue"}});
}

struct Inner {
    std::string name;
    std::int32_t count = 0;
    std::optional<double> weight;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        return fields("Inner", field("name", &Inner::name).required(), field("count", &Inner::count),
                      field("weight", &Inner::weight).skip_if_absent());
    }
    friend bool operator==(const Inner&, const Inner&) = default;
};

struct Sample {
    std::string text;
    bool flag = false;
    std::int8_t small = 0;
    std::uint16_t port = 0;
    std::int64_t big = 0;
    std::uint64_t ubig = 0;
    double real = 0;
    json::Value any;
    std::optional<UtcTime> when;
    std::optional<std::string> note;
    std::vector<Inner> items;
    std::map<std::string, std::int32_t> counts;
    std::unordered_map<std::string, std::vector<Color>> colors;
    Color color = Color::Red;
    std::optional<Inner> inner;
    std::vector<std::optional<std::vector<double>>> grid;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using S = Sample;
        return fields("Sample", field("text", &S::text).required(), field("flag", &S::flag),
                      field("small", &S::small), field("port", &S::port), field("big", &S::big),
                      field("ubig", &S::ubig), field("real", &S::real).required_in_array(), field("any", &S::any),
                      field("when", &S::when), field("note", &S::note).skip_if_absent(),
                      field("items", &S::items).skip_if_empty(), field("counts", &S::counts),
                      field("colors", &S::colors), field("color", &S::color), field("inner", &S::inner),
                      field("grid", &S::grid));
    }
    friend bool operator==(const Sample&, const Sample&) = default;
};

std::string filled() { return "filled"; }

struct Wide {
    std::string kind;
    std::string label;
    std::string hidden;
    std::optional<std::vector<std::string>> tags;
    Inner part;
    std::map<std::string, json::Value> extra;

    static constexpr auto record_fields() {
        using namespace orvex::record;
        using W = Wide;
        return fields("Wide", field("kind", &W::kind).required().alias("type"),
                      field("label", &W::label).default_with(&filled), field("hidden", &W::hidden).never_written(),
                      field("tags", &W::tags).skip_if_empty(), flatten(&W::part), rest(&W::extra));
    }
    friend bool operator==(const Wide&, const Wide&) = default;
};

// The words a message may quote between backticks: the records' own.
constexpr std::string_view own_words[] = {"text", "flag", "small", "port", "big", "ubig", "real", "any", "when",
                                          "note", "items", "counts", "colors", "color", "inner", "grid", "name",
                                          "count", "weight", "kind", "type", "label", "hidden", "tags", "red",
                                          "green", "blue"};

template <class T>
void check_quiet(const json::Value& v) {
    auto quoted = record::read<T>(v);
    auto quiet = record::read<T>(v, record::secret_bearing);
    FUZZ_CHECK(quoted.has_value() == quiet.has_value(), quoted ? quiet.error().message : quoted.error().message);
    if (quiet) return;
    const std::string& m = quiet.error().message;
    FUZZ_CHECK(!m.empty() && m.find('"') == std::string::npos, m);
    for (std::size_t open = m.find('`'); open != std::string::npos; open = m.find('`', open + 1)) {
        const std::size_t close = m.find('`', open + 1);
        FUZZ_CHECK(close != std::string::npos, m);
        const std::string_view word = std::string_view(m).substr(open + 1, close - open - 1);
        FUZZ_CHECK(std::find(std::begin(own_words), std::end(own_words), word) != std::end(own_words), m);
        open = close;
    }
    // The same fault: both messages begin with the same two words ("invalid type",
    // "unknown variant", "missing field").
    const auto head = [](const std::string& text) {
        const std::size_t first = text.find(' ');
        const std::size_t second = first == std::string::npos ? first : text.find_first_of(" :,", first + 1);
        return text.substr(0, second);
    };
    const std::string& q = quoted.error().message;
    FUZZ_CHECK(head(q) == head(m), q + "\n" + m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto v = json::parse(text);
    if (!v) return 0;
    orvex::fuzz::check_kept_parts<Sample>(text, *v);
    orvex::fuzz::check_kept_parts<Wide>(text, *v);
    orvex::fuzz::check_kept_parts<std::vector<Inner>>(text, *v);
    orvex::fuzz::check_kept_parts<std::map<std::string, Sample>>(text, *v);
    orvex::fuzz::check_round_trip<Sample>(*v, [](const Sample& s) { return s; });
    orvex::fuzz::check_round_trip<Wide>(*v, [](Wide w) {
        w.hidden.clear();                               // read, never written
        if (w.tags && w.tags->empty()) w.tags.reset();  // an empty list is left out
        return w;
    });
    orvex::fuzz::check_round_trip<std::vector<Inner>>(*v, [](const std::vector<Inner>& l) { return l; });
    check_quiet<Sample>(*v);
    check_quiet<Wide>(*v);
    check_quiet<std::vector<Inner>>(*v);
    return 0;
}
