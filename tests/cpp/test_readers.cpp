// The answer readers of the peers' answers, read as they are read in the client: what
// each keeps of an answer reads as the whole answer does, and memory running out at any
// point of a reading ends that reading (an error, or std::bad_alloc to the caller),
// never the process.
#include "core/api/jobs.hpp"
#include "core/api/types.hpp"
#include "core/auth.hpp"
#include "core/container/types.hpp"
#include "core/http.hpp"
#include "core/base/json.hpp"
#include "core/orchestration/events.hpp"
#include "core/base/record.hpp"
#include "core/trace_upload.hpp"
#include "core/tracing/sql_backend.hpp"
#include "core/tunnels/lease_client.hpp"
#include "core/tunnels/relay_protocol.hpp"
#include "support/allocations.hpp"
#include "support/record_reading.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

namespace json = orvex::json;
namespace record = orvex::record;
using json::Value;
using orvex::test::Ended;

// ---------------------------------------------------------------- answers changed at random

// Answers made from a well-formed one by a few random changes: members dropped, added
// (with keys the answer uses elsewhere or none of its own), values of other kinds put in
// place, an object turned into its positional form, a value put in a list.
class AnswerChanger {
public:
    // Gathers the keys from the stored copy of the sample, once. The seed alone fixes the whole
    // sequence of answers, so a failing answer comes up again at the same step of the next run
    // with the same standard library.
    AnswerChanger(const Value& sample, unsigned seed) : sample_(sample), rng_(seed) { collect_keys(sample_); }

    // Each answer starts from a fresh copy of the sample, so changes never pile up from one call
    // to the next, while the generator runs on and makes successive answers differ. The result is
    // dumped from a tree, so it is still well-formed JSON: what varies is its members and kinds,
    // not its syntax.
    std::string next() {
        Value v = sample_;
        // One to three changes; a later one may land inside what an earlier one put in.
        const int changes = 1 + pick(3);
        for (int i = 0; i < changes; ++i) change(v, 0);
        return json::dump(v);
    }

private:
    // A number from 0 to n - 1. `n` must be at least 1, since the distribution's range would
    // otherwise be upside down; callers that pass a size check for emptiness first.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

    // Walks objects and lists alike, so keys of objects nested in lists are found too. Repeats are
    // kept: a key that the sample uses three times is three times as likely to be picked.
    void collect_keys(const Value& v) {
        if (v.is_object())
            for (auto it = v.begin(); it != v.end(); ++it) keys_.push_back(it.key());
        if (v.is_structured())
            for (const auto& item : v) collect_keys(item);
    }

    // A value of a random kind. Below depth 2 only the nine scalar cases can be drawn, which is
    // what ends the recursion: a list made at depth 2 holds items of depth 3, and those are all
    // scalars.
    Value junk(int depth) {
        switch (pick(depth > 2 ? 9 : 11)) {
            case 0: return nullptr;
            case 1: return pick(2) == 0;
            case 2: return -7 - pick(100);
            // Up to 69999, so some of these numbers do not fit in 16 bits.
            case 3: return std::uint64_t(pick(70000));
            case 4: return 0.5 * pick(9);
            case 5: return "";
            case 6: return "2030-01-01T00:00:00Z";
            case 7: return fmt::format("w{}", pick(5));
            // The largest unsigned 64-bit number, which no signed 64-bit field can hold.
            case 8: return 18446744073709551615ull;
            case 9: {
                Value items = Value::array();
                for (int n = pick(4); n > 0; --n) items.push_back(junk(depth + 1));
                return items;
            }
            default: {
                Value members = Value::object();
                // A key drawn twice overwrites its earlier value, so the object may end up with
                // fewer members than `n` counted.
                for (int n = pick(4); n > 0; --n) members[key()] = junk(depth + 1);
                return members;
            }
        }
    }

    // One time in four a fixed key, otherwise one of the sample's own, which puts a known name
    // where the answer does not expect it. The "k" is for a sample without any object members,
    // where there is nothing to pick from.
    std::string key() { return pick(4) == 0 ? "pad" : keys_.empty() ? "k" : keys_[pick(int(keys_.size()))]; }

    // One change at `v` or, as often as not, somewhere inside it.
    void change(Value& v, int depth) {
        // Two times in three the change moves one level down into a random member or item. A
        // scalar or an empty container is changed where it stands, so the descent ends at the
        // leaves at the latest.
        if (v.is_structured() && !v.empty() && pick(3) != 0) {
            if (v.is_object()) {
                auto it = v.begin();
                std::advance(it, pick(int(v.size())));
                return change(*it, depth + 1);
            }
            return change(v[pick(int(v.size()))], depth + 1);
        }
        // The first three cases need an object, and the first a non-empty one; whatever does not
        // fit falls through to the next. A scalar or a list therefore ends in case 3 for four of
        // the six draws and is replaced by junk for the other two, while an empty object drawn for
        // removal gains a member instead.
        switch (pick(6)) {
            case 0:
                if (v.is_object() && !v.empty()) {
                    auto it = v.begin();
                    std::advance(it, pick(int(v.size())));
                    v.erase(it);
                    return;
                }
                [[fallthrough]];
            case 1:
                if (v.is_object()) {
                    // With a key that the object already has, this replaces that member's value,
                    // often by one of another kind, rather than adding a member.
                    v[key()] = junk(depth + 1);
                    return;
                }
                [[fallthrough]];
            case 2:
                if (v.is_object()) {
                    // Keeps the values in the object's iteration order and drops the keys:
                    // {"a":1,"b":2} becomes [1,2], and an empty object becomes an empty list.
                    Value positional = Value::array();
                    for (auto& item : v) positional.push_back(std::move(item));
                    v = std::move(positional);
                    return;
                }
                [[fallthrough]];
            case 3: v = Value::array({std::move(v)}); return;
            // Drawn at depth 0 this replaces the whole answer, so readers also meet a bare scalar
            // or a list where they expect an object.
            default: v = junk(depth); return;
        }
    }

    Value sample_;
    std::mt19937 rng_;
    std::vector<std::string> keys_;
};

// Gives each record type a plain function of the one signature that `Sampled::check` can point to.
template <class R>
void check_kept_parts(std::string_view text) {
    orvex::test::expect_kept_parts_read_alike<R>(text);
}

// An event: EventParser::parse of what its shape keeps is the event of the whole.
void check_event_parts(std::string_view text) {
    using orvex::orchestration::EventParser;
    auto whole = json::parse(text);
    // Without a whole tree there is nothing to compare the kept parts with.
    if (!whole) return;
    // The text that parsed whole must also parse when only the shape's parts are kept; skipping a
    // part may not turn into an error.
    auto kept = json::parse(text, EventParser::shape());
    ASSERT_TRUE(kept) << text;
    const auto a = EventParser::parse(*whole);
    const auto b = EventParser::parse(*kept);
    EXPECT_EQ(record::to_value(b), record::to_value(a)) << text;
    // The two flags are compared directly, so the check does not depend on the record form
    // carrying them.
    EXPECT_EQ(b.terminal, a.terminal) << text;
    EXPECT_EQ(b.generation_started, a.generation_started) << text;
}

// One reader under test: the name labels failures, `sample` is a well-formed answer that the
// changed ones are derived from, and `check` compares the two readings of a text.
struct Sampled {
    const char* name;
    const char* sample;
    void (*check)(std::string_view);
};

// A new reader needs only a row here: its sample is checked as it stands and then in 400 changed
// forms. The sample should hold as many of the reader's fields as it can, since its keys are also
// what the changes draw on.
TEST(ReadersAnswers, WhatEachKeepsReadsAsTheWholeAnswer) {
    const Sampled readers[] = {
        {"job status",
         R"({"job_id":"j1","status":"running","best_reward":0.5,"best_candidate":{"p":[1,{"q":2}]},)"
         R"("lever_summary":{"a":1},"sensor_frames":[{"f":1},[2]],"lever_versions":{"l1":3,"l2":4},)"
         R"("best_lever_version":2,"error":null,"generations_completed":3,"candidates_evaluated":9})",
         check_kept_parts<orvex::api::jobs::PromptLearningResultWire>},
        {"container info",
         R"({"service":{"name":"s","tags":["a"]},"dataset":{"id":"d","name":"n","version":"1","splits":["train","test"],)"
         R"("default_split":"train","description":"x"},"rubrics":{"r":[1]},"inference":{"model":"m",)"
         R"("inference_url":"http://i","provider":"p"},"limits":{"max_turns":3,"max_response_tokens":10,)"
         R"("timeout_seconds":5,"max_total_tokens":99}})",
         check_kept_parts<orvex::container::types::InfoResponse>},
        {"task info",
         R"({"task":{"id":"t","name":"n","description":"d","version":"v"},"dataset":{"splits":["a"]},)"
         R"("inference":{"model":"m"},"limits":{"max_turns":1},"task_metadata":{"k":{"deep":[1]},"n":null}})",
         check_kept_parts<orvex::container::types::TaskInfo>},
        {"task info list",
         R"([{"task":{"id":"t","name":"n"},"limits":{"max_turns":1}},{"task":{"id":"u","name":"m"}}])",
         check_kept_parts<std::vector<orvex::container::types::TaskInfo>>},
        {"health", R"({"healthy":true,"auth":{"required":true,"expected_prefix":"sk_"},"version":"1.2"})",
         check_kept_parts<orvex::container::types::HealthResponse>},
        {"deployments",
         R"([{"deployment_id":"d1","name":"n","status":"ready","provider":"p","container_url":"http://c",)"
         R"("created_at":"2030-01-01T00:00:00Z","updated_at":null}])",
         check_kept_parts<std::vector<orvex::api::types::ContainerDeploymentInfo>>},
        {"device token", R"({"orvex_api_key":"sk_1","keys":{"ORVEX_API_KEY":"sk_1","OTHER":"o"}})",
         check_kept_parts<orvex::auth::DeviceAuthResponse>},
        {"upload url",
         R"({"trace_id":"t","trace_ref":"r","upload_url":"https://s/k?sig=1","expires_in_seconds":600,)"
         R"("storage_key":"k","max_size_bytes":99})",
         check_kept_parts<orvex::trace_upload::UploadUrlResponse>},
        {"lease",
         R"({"lease_id":"lease-1","managed_tunnel_id":"mt-1","hostname":"h","route_prefix":"/t","public_url":"https://h/t",)"
         R"("expires_at":"2030-01-01T00:00:00Z","tunnel_token":"tok","access_client_id":"a","access_client_secret":"s",)"
         R"("gateway_port":8016,"diagnostics_hint":"d"})",
         check_kept_parts<orvex::tunnels::lease_client::LeasePayload>},
        {"lease list",
         R"([{"lease_id":"l","managed_tunnel_id":"m","hostname":"h","route_prefix":"/t","public_url":"https://h/t",)"
         R"("expires_at":"2030-01-01T00:00:00Z","gateway_port":9,"diagnostics_hint":null,"state":"expired"}])",
         check_kept_parts<std::vector<orvex::tunnels::lease_client::LeaseListItem>>},
        {"event",
         R"({"type":"prompt.learning.candidate.evaluated","seq":4,"timestamp_ms":17,"ts":"2030-01-01T00:00:00Z",)"
         R"("data":{"reward":0.5,"objectives":{"a":1},"pad":[1,2]},"pad":{"x":[1]}})",
         check_event_parts},
    };
    for (const auto& reader : readers) {
        SCOPED_TRACE(reader.name);
        reader.check(reader.sample);
        // Every reader gets a changer of its own with the same seed, so adding or reordering rows
        // does not alter the answers that another reader sees.
        AnswerChanger changer(json::Value::parse(reader.sample), 7);
        for (int i = 0; i < 400; ++i) {
            reader.check(changer.next());
            // A failed ASSERT inside `check` returns only from that function. Without this look
            // the loop would go on and repeat the failure for the answers that follow.
            if (testing::Test::HasFatalFailure()) return;
        }
    }
}

// ---------------------------------------------------------------- memory gone at every point

// An answer of `n` padding items beside the fields a reader takes.
std::string padded(std::string_view fields, int n) {
    std::string pad;
    // The first item is an empty object without a comma, and each later one brings its own comma,
    // so n = 2 gives [{},{"k":[1,"..."]}]. The long text is meant to outgrow a string's inline
    // storage, so that each item costs allocations of its own.
    for (int i = 0; i < n; ++i) pad += i ? R"(,{"k":[1,"text beyond the short form"]})" : "{}";
    // Doubled braces stand for single ones in the format. `fields` comes without its outer braces
    // and must not be empty, or the object would begin with a comma.
    return fmt::format(R"({{{},"pad":[{}]}})", fields, pad);
}

// Joins the shape of `T`, which says what to keep of an answer, with the reading of `T` from the
// kept tree, as the one argument that HttpClient::parse_json takes for both.
template <class T>
struct RecordReader {
    static const json::Shape& shape() { return record::shape_of<T>(); }
    record::ReadResult<T> operator()(const json::Value& v) const { return record::read<T>(v); }
};

// The readings capture the test's local texts by reference, so they are usable only while that
// test's body runs.
struct Reading {
    const char* name;
    std::function<bool()> read;  // whether the answer read as it should
};

// Each reading is run once to count its allocations, then once per allocation with memory failing
// from that point on. A reading of 50 allocations is thus repeated 50 times, and each time it must
// either report failure or let std::bad_alloc out. The answers are built beforehand, so that
// building them is not part of the count.
TEST(ReadersAnswers, MemoryGoneAtAnyPointEndsTheReadingNotTheProcess) {
    namespace lc = orvex::tunnels::lease_client;
    namespace sql = orvex::tracing::sql;
    using orvex::http::HttpClient;
    using orvex::orchestration::EventParser;
    const std::string status = padded(R"("job_id":"j1","status":"running","best_candidate":{"c":[1,2,3]})", 30);
    const std::string lease =
        padded(R"("lease_id":"lease-1","managed_tunnel_id":"mt-1","hostname":"h","route_prefix":"/t",)"
               R"("public_url":"https://h/t","expires_at":"2030-01-01T00:00:00Z","tunnel_token":"tok")",
               30);
    std::string leases = "[";
    for (int i = 0; i < 4; ++i)
        leases += fmt::format(R"({}{{"lease_id":"l{}","managed_tunnel_id":"m","hostname":"h","route_prefix":"/t",)"
                              R"("public_url":"https://h/t","expires_at":"2030-01-01T00:00:00Z","pad":[[1],[2],{{}}]}})",
                              i ? "," : "", i);
    leases += "]";
    const std::string token = padded(R"("orvex_api_key":"sk_1","keys":{"A":"a","B":"b"})", 30);
    const std::string upload = padded(R"("trace_id":"t","trace_ref":"r","upload_url":"https://s/k?sig=1",)"
                                      R"("expires_in_seconds":600,"storage_key":"k")",
                                      30);
    const std::string info = padded(R"("service":{"name":"s"},"dataset":{"splits":["a","b"]},"limits":{"max_turns":3})", 30);
    std::string rows;
    // These rows go into the text below as a format argument, so their braces, already reduced to
    // single ones here, are not interpreted a second time.
    for (int i = 0; i < 30; ++i)
        rows += fmt::format(R"({}[{{"type":"integer","value":"{}"}},{{"type":"text","value":"row {}"}}])", i ? "," : "", i, i);
    const std::string hrana = fmt::format(
        R"({{"baton":null,"results":[{{"type":"ok","response":{{"type":"execute","result":{{"cols":[{{"name":"a"}},)"
        R"({{"name":"b"}}],"rows":[{}],"affected_row_count":0,"last_insert_rowid":null}}}}}},)"
        R"({{"type":"ok","response":{{"type":"close"}}}}]}})",
        rows);
    const std::string frame = padded(R"("type":"REQ_HEADERS","lease_id":"l","rid":"r1","method":"GET","path":"/")", 30);
    // Padding sits both inside "data" and beside it, so parts are skipped at two levels. The
    // single braces are literal, because `padded` inserts this text as an argument and not as a
    // format.
    const std::string event = padded(
        R"("type":"prompt.learning.progress","seq":3,"data":{"rollouts_completed":4,"pad":[{},{},{"x":[1]}]})", 30);

    const Reading readings[] = {
        {"whole tree", [&] { return json::parse(status).has_value(); }},
        {"job status",
         [&] {
             // Covers both routes in one reading, the kept parts first and then the whole tree, so
             // memory also runs out in the second after the first has succeeded.
             auto tree = HttpClient::parse_json(200, "http://svc/j", status,
                                                RecordReader<orvex::api::jobs::PromptLearningResultWire>{});
             if (!tree) return false;
             auto whole = json::parse(status);
             return whole && orvex::api::jobs::parse_prompt_learning_result(*whole, "j1").has_value();
         }},
        {"container info",
         [&] {
             return HttpClient::parse_json(200, "http://c/info", info, RecordReader<orvex::container::types::InfoResponse>{})
                 .has_value();
         }},
        {"lease", [&] { return lc::lease_from_create_answer(lease, "127.0.0.1", 8000).has_value(); }},
        {"lease list", [&] { return lc::leases_from_list_answer(leases).has_value(); }},
        {"device token", [&] { return orvex::auth::parse_device_auth_response(token).has_value(); }},
        {"upload url", [&] { return orvex::trace_upload::read_upload_url_answer(200, "http://svc/u", upload).has_value(); }},
        {"remote store", [&] { return sql::hrana_read_answer(hrana, 1, false).has_value(); }},
        {"relay frame", [&] { return orvex::tunnels::orvex_tunnel::read_message(frame).has_value(); }},
        {"event",
         [&] {
             // The parser hands back an event rather than a result to test, so the sequence number
             // from the text shows that the event was really read.
             auto kept = json::parse(event, EventParser::shape());
             return kept && EventParser::parse(std::move(*kept)).seq == 3;
         }},
    };
    for (const auto& r : readings) {
        SCOPED_TRACE(r.name);
        // This run must come before the count. Something allocated only on first use would
        // otherwise be counted in `total` but missing from later runs; the highest values of `n`
        // would then never be reached, and those readings would succeed where failure is expected.
        ASSERT_TRUE(r.read());  // (and anything made once is made)
        bool read = false;
        const long total = orvex::test::allocations_of([&] { read = r.read(); });
        ASSERT_TRUE(read);
        int out_of_memory = 0;
        // Counts from 1, the very first allocation, to `total`, where only the last one fails.
        for (long n = 1; n <= total; ++n) {
            // Stays false when an exception leaves the reading before the assignment.
            bool ok = false;
            // A reading that returns normally must say that it failed: true here would mean that
            // an allocation was lost without the caller being told.
            if (orvex::test::with_memory_gone_from(n, [&] { ok = r.read(); }) == Ended::out_of_memory) ++out_of_memory;
            else EXPECT_FALSE(ok) << "memory gone from allocation " << n << " of " << total;
        }
        // At least one point must surface as std::bad_alloc. This also fails a reading that made
        // no allocations, for which the loop above would have checked nothing.
        EXPECT_GT(out_of_memory, 0);
        // And reading again, with memory, reads as before.
        EXPECT_TRUE(r.read());
    }
}

}  // namespace
