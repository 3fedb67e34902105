// Stream configuration: presets, builders, the three filters, sampling, and SipHash-1-3
// judged by CPython's own (hash() of bytes under PYTHONHASHSEED=0).
#include "core/streaming/config.hpp"
#include "core/streaming/siphash.hpp"
#include "support/json_text.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using orvex::json::Value;
using namespace orvex::streaming;

namespace {

using Streams = std::unordered_set<StreamType>;
// The set expected of the presets that leave all four of these streams on.
const Streams every{StreamType::Status, StreamType::Events, StreamType::Metrics, StreamType::Timeline};

// Builds a small event for the filter tests. With a null level the key is left out altogether, so
// a test can tell a missing level from one that is merely not listed.
Value event(const char* type, const char* level = nullptr) {
    Value e = {{"type", type}, {"seq", 1}};
    if (level) e["level"] = level;
    return e;
}

TEST(StreamingConfigPresets, EachPresetAsListed) {
    struct Row {
        const char* name;
        StreamConfig c;
        Streams streams;
        double interval;
    };
    // The temporary vector lives until the loop ends, so the references in r stay valid
    // throughout.
    for (auto& r : std::vector<Row>{{"default", StreamConfig(), every, 2.0},
                                    {"with_default_filters", StreamConfig::with_default_filters(), every, 2.0},
                                    {"all", StreamConfig::all(), every, 2.0},
                                    {"minimal", StreamConfig::minimal(), {StreamType::Status}, 5.0},
                                    {"errors_only", StreamConfig::errors_only(), {StreamType::Status, StreamType::Events}, 2.0},
                                    {"metrics_only", StreamConfig::metrics_only(), {StreamType::Status, StreamType::Metrics}, 1.0}}) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.c.enabled_streams, r.streams);
        EXPECT_EQ(r.c.interval_seconds, r.interval);
        EXPECT_EQ(r.c.sample_rate, 1.0);
        EXPECT_TRUE(r.c.deduplicate);
        EXPECT_FALSE(r.c.max_events_per_poll);
        EXPECT_FALSE(r.c.include_event_types);
        // These test whether a set is present, not whether it has members: an empty set here would
        // fail too, and rightly, since an empty filter differs from no filter.
        EXPECT_FALSE(r.c.metric_names || r.c.metric_phases || r.c.timeline_phases);
        // Only these two carry the exclusion list. The others must leave it unset, which is why
        // errors_only can let an "sft.loss" warning through.
        const bool defaults = std::string(r.name) == "default" || std::string(r.name) == "with_default_filters";
        EXPECT_EQ(r.c.exclude_event_types.has_value(), defaults);
        EXPECT_EQ(r.c.levels.has_value(), std::string(r.name) == "errors_only");
    }
    EXPECT_EQ(*StreamConfig().exclude_event_types,
              (TextSet{"sft.progress", "sft.loss", "sft.upstream.status", "internal.heartbeat"}));
    EXPECT_EQ(*StreamConfig::errors_only().levels, (TextSet{"error", "warning"}));
}

TEST(StreamingConfigFilters, EventFiltersInOrder) {
    const StreamConfig defaults;
    for (const char* t : {"sft.progress", "sft.loss", "sft.upstream.status", "internal.heartbeat"})
        EXPECT_FALSE(defaults.should_include_event(event(t))) << t;
    // Matching is on the whole text, so a change of case or a trailing space is enough to escape
    // the exclusion list.
    for (const char* t : {"SFT.progress", "sft.progress ", "job.started", ""})
        EXPECT_TRUE(defaults.should_include_event(event(t))) << t;
    // A type that is not a string is the empty text.
    EXPECT_TRUE(defaults.should_include_event(Value{{"type", 5}}));
    EXPECT_TRUE(defaults.should_include_event(Value("not an object")));
    // Adding one type turns the include set into an allow-list: whatever is not in it is refused,
    // including a numeric type, which reads as the empty text.
    auto only_a = StreamConfig::all().include_event_type("a");
    EXPECT_TRUE(only_a.should_include_event(event("a")));
    EXPECT_FALSE(only_a.should_include_event(event("b")));
    EXPECT_FALSE(only_a.should_include_event(Value{{"type", 5}}));
    // A missing type also reads as the empty text, so "" in either set matches an event that has
    // no type at all.
    EXPECT_TRUE(StreamConfig::all().include_event_type("").should_include_event(Value::object()));
    EXPECT_FALSE(StreamConfig::all().exclude_event_type("").should_include_event(Value::object()));
    // Exclusion wins over inclusion.
    EXPECT_FALSE(only_a.exclude_event_type("a").should_include_event(event("a")));
    // With levels set, the type plays no part here, while a level that is missing, unlisted or not
    // a string is refused.
    auto errors = StreamConfig::errors_only();
    EXPECT_TRUE(errors.should_include_event(event("anything", "error")));
    EXPECT_TRUE(errors.should_include_event(event("sft.loss", "warning")));
    EXPECT_FALSE(errors.should_include_event(event("x", "info")));
    EXPECT_FALSE(errors.should_include_event(event("x")));
    EXPECT_FALSE(errors.should_include_event(Value{{"type", "x"}, {"level", 3}}));
    // Present but empty sets.
    EXPECT_FALSE(StreamConfig::all().with_levels({}).should_include_event(event("x", "error")));
    auto empty_include = StreamConfig::all();
    // emplace makes the field hold an empty set, which is not the same as leaving it unset: an
    // empty include set admits nothing, while an empty exclude set refuses nothing.
    empty_include.include_event_types.emplace();
    EXPECT_FALSE(empty_include.should_include_event(event("x")));
    auto empty_exclude = StreamConfig::all();
    empty_exclude.exclude_event_types.emplace();
    EXPECT_TRUE(empty_exclude.should_include_event(event("x")));
    EXPECT_EQ(*StreamConfig::all().with_levels({"a", "b", "a"}).levels, (TextSet{"a", "b"}));
}

TEST(StreamingConfigFilters, MetricAndTimelineFilters) {
    StreamConfig c = StreamConfig::all();
    EXPECT_TRUE(c.should_include_metric(Value::object()));
    EXPECT_TRUE(c.should_include_timeline(Value::array()));
    c.metric_names = TextSet{"loss"};
    EXPECT_TRUE(c.should_include_metric(Value{{"name", "loss"}}));
    EXPECT_FALSE(c.should_include_metric(Value{{"name", "acc"}}));
    EXPECT_FALSE(c.should_include_metric(Value::object()));
    // The numeric name below reads as the empty text, so a set holding "" admits it.
    c.metric_names = TextSet{""};
    EXPECT_TRUE(c.should_include_metric(Value{{"name", 1}}));
    // The name set from above still applies. The values below have no name, so they pass it as the
    // empty text, and the phase alone decides.
    c.metric_phases = TextSet{"train"};
    EXPECT_FALSE(c.should_include_metric(Value{{"phase", "eval"}}));
    EXPECT_TRUE(c.should_include_metric(Value{{"phase", "train"}}));
    c.timeline_phases = TextSet{"setup"};
    EXPECT_TRUE(c.should_include_timeline(Value{{"phase", "setup"}}));
    EXPECT_FALSE(c.should_include_timeline(Value{{"phase", "run"}}));
}

TEST(StreamingConfigBuilders, StreamsRatesAndCopies) {
    auto c = StreamConfig::minimal();
    // minimal has only Status on, so switching Events off or Status on again must change nothing.
    EXPECT_EQ(c.disable_stream(StreamType::Events).enabled_streams, c.enabled_streams);
    EXPECT_EQ(c.enable_stream(StreamType::Status).enabled_streams, c.enabled_streams);
    auto more = c.enable_stream(StreamType::Timeline);
    EXPECT_TRUE(more.is_stream_enabled(StreamType::Timeline));
    EXPECT_FALSE(c.is_stream_enabled(StreamType::Timeline));  // a builder changes a copy
    EXPECT_FALSE(more.disable_stream(StreamType::Status).is_stream_enabled(StreamType::Status));
    // The rate is clamped to 0.0 through 1.0, except that NaN is kept as it is. NaN never equals
    // itself, hence the isnan check below.
    EXPECT_EQ(c.with_sample_rate(-0.5).sample_rate, 0.0);
    EXPECT_EQ(c.with_sample_rate(7.0).sample_rate, 1.0);
    EXPECT_EQ(c.with_sample_rate(0.25).sample_rate, 0.25);
    EXPECT_TRUE(std::isnan(c.with_sample_rate(std::nan("")).sample_rate));
    for (auto w : {"status", "events", "metrics", "timeline"}) EXPECT_EQ(stream_type_word(*parse_stream_type(w)), w);
    for (auto w : {"Status", "EVENTS", " metrics", "timelines", ""}) EXPECT_FALSE(parse_stream_type(w)) << w;
}

TEST(StreamingConfigSampling, ThresholdsAreGuarded) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(sample_threshold(0.0), 0u);
    EXPECT_EQ(sample_threshold(-3.0), 0u);
    EXPECT_EQ(sample_threshold(std::nan("")), 0u);
    EXPECT_EQ(sample_threshold(-std::numeric_limits<double>::infinity()), 0u);
    // Scaling 1.0 by 2^64 gives a number one too large for 64 bits, so rates from 1.0 up are
    // pinned to the maximum instead of being converted.
    EXPECT_EQ(sample_threshold(1.0), max);
    EXPECT_EQ(sample_threshold(1e300), max);
    EXPECT_EQ(sample_threshold(std::numeric_limits<double>::infinity()), max);
    EXPECT_EQ(sample_threshold(0.5), std::uint64_t{1} << 63);
    // The largest double below 1 is 1 - 2^-53. Times 2^64 that is 2^64 - 2048, which is max -
    // 2047.
    EXPECT_EQ(sample_threshold(std::nextafter(1.0, 0.0)), max - 2047);
}

TEST(StreamingConfigSampling, DecisionsArePureFunctionsOfContent) {
    auto half = StreamConfig::all().with_sample_rate(0.5);
    // a and b hold the same members in a different order, at the top level and inside data, so
    // equal hashes show that key order does not count.
    Value a = orvex::test::parse(R"({"type":"t","seq":1,"data":{"x":1,"y":[1,2]}})");
    Value b = orvex::test::parse(R"({"data":{"y":[1,2],"x":1},"seq":1,"type":"t"})");
    EXPECT_EQ(event_sample_hash(a), event_sample_hash(b));
    EXPECT_EQ(half.should_include_event(a), half.should_include_event(b));
    // The hash is SipHash-1-3 of the compact text and one 0xFF byte.
    EXPECT_EQ(event_sample_hash(a), siphash13(0, 0, orvex::json::dump(a) + "\xFF"));
    // About half of many events pass at 0.5; at 0.0 only a zero hash would.
    int passed = 0, none = 0;
    // Only seq changes, which is enough to give each event its own text to hash. Nothing is
    // random, so the counts repeat from run to run.
    for (int i = 0; i < 2000; ++i) {
        Value e = {{"type", "t"}, {"seq", i}};
        passed += half.should_include_event(e);
        none += StreamConfig::all().with_sample_rate(0.0).should_include_event(e);
        // The comparison is inclusive: a hash equal to the threshold passes. This is why a zero
        // hash would pass even at rate 0.0.
        EXPECT_EQ(half.should_include_event(e), event_sample_hash(e) <= (std::uint64_t{1} << 63));
    }
    // For 2000 even chances the mean is 1000 and the standard deviation about 22, so these bounds
    // are loose.
    EXPECT_GT(passed, 800);
    EXPECT_LT(passed, 1200);
    EXPECT_EQ(none, 0);
    // Sampling comes after the set filters; a NaN rate samples nothing out.
    EXPECT_FALSE(half.exclude_event_type("t").should_include_event(a));
    // sample_threshold gives 0 for NaN, so these events cannot be passing by the threshold
    // comparison; the filter has to let a NaN rate through separately.
    auto nan_rate = StreamConfig::all();
    nan_rate.sample_rate = std::nan("");
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(nan_rate.should_include_event(Value{{"seq", i}}));
}

// CPython's hash() of bytes is SipHash-1-3 under the key of PYTHONHASHSEED; with seed 0
// the key is all zero bits, and the hash shows as a signed 64-bit number (-1 is -2).
TEST(StreamingSipHash, AgreesWithCPython) {
    // The command fails both when python3 is missing and when its hash is another algorithm.
    // Either way the test fails rather than being skipped.
    if (std::system("python3 -c 'import sys; assert sys.hash_info.algorithm == \"siphash13\"' >/dev/null 2>&1") != 0) {
        ADD_FAILURE() << "python3 with SipHash-1-3 as its bytes hash is needed as the oracle";
        return;
    }
    std::mt19937_64 rng(2024);
    // SipHash takes its input in 8-byte words, so lengths 7, 8 and 9 cover a partial word, a full
    // one and one byte over. The count constructor keeps the 64 zero bytes, which a literal would
    // cut short.
    std::vector<std::string> inputs = {"\xFF", "a", "abcdefg", "abcdefgh", "abcdefghi", std::string(64, '\0')};
    for (int i = 0; i < 300; ++i) {
        // Lengths start at 1 because CPython hashes empty bytes to 0 without running SipHash.
        std::string s(std::uniform_int_distribution<int>(1, 70)(rng), '\0');
        for (char& c : s) c = static_cast<char>(rng());
        inputs.push_back(s);
    }
    // The process id keeps runs going on at the same time out of each other's files.
    auto dir = std::filesystem::temp_directory_path() / ("orvex_siphash_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    {
        // The enclosing block closes the stream, so the text is flushed to disk before python3
        // reads it.
        std::ofstream in(dir / "in.txt");
        // One line per input, two hex digits per byte, so newlines and zero bytes survive the
        // trip: 0x0A is written as 0a. Reading as unsigned char keeps the shift from giving
        // negative numbers for bytes above 0x7F.
        for (const auto& s : inputs) {
            for (unsigned char c : s) in << std::hex << (c >> 4) << (c & 15);
            in << "\n";
        }
    }
    // The \n is a real line break inside the quoted script; Python does not accept a for statement
    // after a semicolon on the import line.
    const std::string cmd = "PYTHONHASHSEED=0 python3 -c 'import sys\nfor l in sys.stdin: print(hash(bytes.fromhex(l.strip())))' < '" +
                            (dir / "in.txt").string() + "' > '" + (dir / "out.txt").string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream out(dir / "out.txt");
    // Answers come back in the order the inputs were written, so the two are paired by position,
    // and a missing line ends the test.
    for (const auto& s : inputs) {
        long long py = 0;
        ASSERT_TRUE(out >> py);
        std::int64_t ours = static_cast<std::int64_t>(siphash13(0, 0, s));
        // CPython keeps -1 as its error return and reports -2 in its place, so a hash with all 64
        // bits set must be mapped the same way before comparing.
        if (ours == -1) ours = -2;
        EXPECT_EQ(ours, py) << "input of " << s.size() << " bytes";
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
