// Trace store, session tracer and their pure rules.
#include "core/base/async_mutex.hpp"
#include "core/base/env.hpp"
#include "core/base/interrupt.hpp"
#include "core/base/runtime.hpp"
#include "core/tracing/libsql_storage.hpp"
#include "core/tracing/sql_backend.hpp"
#include "core/tracing/tracer.hpp"
#include "core/tracing/utils.hpp"
#include "support/run.hpp"
#include "support/stop_after.hpp"
#include "support/stand_in.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <stdexcept>
#include <thread>

using namespace orvex;
using namespace orvex::tracing;
namespace models = orvex::tracing::models;

namespace {

using orvex::testing::run;

// Opening is a coroutine, so run() drives it to completion here. The tests that need a store open
// one of their own and never meet another's rows.
std::shared_ptr<LibsqlTraceStorage> memory_store() {
    auto s = run(LibsqlTraceStorage::open(StorageConfig::memory()));
    EXPECT_TRUE(s.has_value());
    return *s;
}

// Fails the calling test with the error text when the query fails, then returns no rows. Callers
// also send statements such as DROP TABLE through it and ignore the empty result.
std::vector<json::Value> q(TraceStorage& s, const std::string& sql, QueryParams p = {}) {
    auto r = run(s.query(sql, std::move(p)));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    return r ? *r : std::vector<json::Value>{};
}

// Only system_instance_id is filled in; the remote test later looks for this "sys" to see that an
// event was left untouched.
models::TracingEvent runtime_event() {
    models::RuntimeEvent e;
    e.base.system_instance_id = "sys";
    return models::TracingEvent{e};
}

}  // namespace

// Kinds that carry a detail print a fixed prefix, a colon and the detail unchanged. The three
// kinds without one print the prefix alone, with no trailing colon.
TEST(TracingStoreError, DisplayTexts) {
    EXPECT_EQ(TracingError::database("x").to_string(), "database error: x");
    EXPECT_EQ(TracingError::no_active_session().to_string(), "no active session");
    EXPECT_EQ(TracingError::no_active_timestep().to_string(), "no active timestep");
    EXPECT_EQ(TracingError::session_already_active("abc").to_string(), "session already active: abc");
    EXPECT_EQ(TracingError::invalid_state("s").to_string(), "invalid state: s");
    EXPECT_EQ(TracingError::serialization("j").to_string(), "serialization error: j");
    EXPECT_EQ(TracingError::storage_not_initialized().to_string(), "storage not initialized");
    EXPECT_EQ(TracingError::internal("failed to get timestep id").to_string(),
              "internal error: failed to get timestep id");
}

TEST(TracingStoreConfig, ConstructorsAndLocations) {
    auto mem = StorageConfig::memory();
    EXPECT_EQ(mem.url, ":memory:");
    EXPECT_FALSE(mem.auth_token.has_value());
    EXPECT_TRUE(mem.auto_initialize);
    // An empty token is still a token: the optional stays engaged and holds "", unlike the memory
    // configuration, which has none.
    auto remote = StorageConfig::turso("libsql://h", "");
    ASSERT_TRUE(remote.auth_token.has_value());
    EXPECT_EQ(*remote.auth_token, "");
    struct Case {
        const char* url;
        StorageLocation where;
    } cases[] = {
        {":memory:", StorageLocation::Memory},       {":memory:x", StorageLocation::File},
        {"memory", StorageLocation::File},           {"libsql://db.example", StorageLocation::Remote},
        {"https://db.example", StorageLocation::Remote}, {"http://127.0.0.1:8081", StorageLocation::Remote},
        {"LIBSQL://db.example", StorageLocation::File},  {"traces.db", StorageLocation::File},
        {"", StorageLocation::File},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_location(c.url), c.where) << c.url;
}

TEST(TracingStoreSchema, TextLayout) {
    // Size and line count pin the schema text, so an edit to the schema that changes either has to
    // update these numbers too.
    EXPECT_EQ(schema_text.size(), 2620u);
    EXPECT_EQ(std::count(schema_text.begin(), schema_text.end(), '\n'), 91);
    EXPECT_EQ(schema_text.front(), '\n');
    EXPECT_EQ(schema_text.back(), '\n');
    // No tabs and no blanks at line ends: whitespace that an editor might slip in unseen is caught
    // here.
    EXPECT_EQ(schema_text.find('\t'), std::string_view::npos);
    EXPECT_EQ(schema_text.find(" \n"), std::string_view::npos);
    // The pieces come back trimmed: the text begins with a newline but the first piece begins with
    // CREATE, and the last one ends at its closing parenthesis, without semicolon or newline.
    auto pieces = schema_statements();
    ASSERT_EQ(pieces.size(), 12u);
    EXPECT_TRUE(pieces[0].starts_with("CREATE TABLE IF NOT EXISTS session_traces ("));
    EXPECT_EQ(pieces[11], "CREATE INDEX IF NOT EXISTS idx_event_rewards_session ON event_rewards(session_id)");
}

TEST(TracingStoreValues, JsonToSql) {
    EXPECT_EQ(json_to_libsql(nullptr), sql::Value());
    // SQLite has no boolean storage class, so true and false are stored as the integers 1 and 0.
    EXPECT_EQ(json_to_libsql(true), sql::Value(std::int64_t{1}));
    EXPECT_EQ(json_to_libsql(false), sql::Value(std::int64_t{0}));
    EXPECT_EQ(json_to_libsql(-1), sql::Value(std::int64_t{-1}));
    // An unsigned value above the signed 64-bit maximum cannot be an SQL integer and becomes a
    // double, losing exactness. The next check is the boundary: 9223372036854775807 still fits and
    // stays an integer.
    EXPECT_EQ(json_to_libsql(std::numeric_limits<std::uint64_t>::max()), sql::Value(18446744073709551615.0));
    EXPECT_EQ(json_to_libsql(std::uint64_t{9223372036854775807ULL}), sql::Value(std::int64_t{9223372036854775807LL}));
    EXPECT_EQ(json_to_libsql(1.5), sql::Value(1.5));
    EXPECT_EQ(json_to_libsql("x"), sql::Value(std::string("x")));
    // Arrays and objects are stored as compact JSON text with sorted keys: "b" is inserted first
    // here, yet "a" is written first.
    json::Value obj = json::Value::object();
    obj["b"] = 1;
    obj["a"] = json::Value::array({1, "t"});
    EXPECT_EQ(json_to_libsql(obj), sql::Value(std::string(R"({"a":[1,"t"],"b":1})")));
}

TEST(TracingStoreValues, SqlToJson) {
    EXPECT_TRUE(sql_to_json(sql::Value()).is_null());
    EXPECT_EQ(sql_to_json(sql::Value(std::int64_t{-5})), json::Value(-5));
    // JSON can write neither infinity nor NaN, so both turn into null instead of producing text
    // that no parser would read.
    EXPECT_TRUE(sql_to_json(sql::Value(std::numeric_limits<double>::infinity())).is_null());
    EXPECT_TRUE(sql_to_json(sql::Value(std::nan(""))).is_null());
    // A blob becomes an array of its byte values. The length is given explicitly because the
    // literal starts with a zero byte, which would otherwise end the string at once.
    EXPECT_EQ(sql_to_json(sql::Value(sql::Blob{std::string("\x00\xff", 2)})), json::Value::array({0, 255}));
    // The byte 0xFF is never valid UTF-8. It is replaced by U+FFFD, the three bytes EF BF BD, so
    // that the result can be written as JSON.
    EXPECT_EQ(sql_to_json(sql::Value(std::string("a\xff"))), json::Value("a\xEF\xBF\xBD"));
}

TEST(TracingStoreValues, TimeTextAndCents) {
    auto t = *datetime::UtcTime::from_unix(1704196800, 0);  // 2024-01-02T12:00:00Z
    EXPECT_EQ(time_text(t), "2024-01-02T12:00:00+00:00");
    // The fraction is as long as it needs to be: none for a whole second, three digits for 500 ms,
    // nine for a single nanosecond. The zone is written as +00:00, not Z.
    EXPECT_EQ(time_text(*datetime::UtcTime::from_unix(1704196800, 500'000'000)), "2024-01-02T12:00:00.500+00:00");
    EXPECT_EQ(time_text(*datetime::UtcTime::from_unix(1704196800, 1)), "2024-01-02T12:00:00.000000001+00:00");
    // Dollars times 100, rounded half away from zero: 0.125 gives 12.5 and so 13, -0.015 gives
    // -1.5 and so -2, 0.0049 gives 0.49 and so 0. Amounts out of range clamp to the 64-bit limits
    // and NaN counts as 0, since converting such doubles directly would be undefined behaviour.
    struct Case {
        double usd;
        std::int64_t cents;
    } cases[] = {{0.125, 13}, {0.0049, 0}, {-0.015, -2}, {1e300, std::numeric_limits<std::int64_t>::max()},
                 {-1e300, std::numeric_limits<std::int64_t>::min()}, {std::nan(""), 0}, {2.5, 250}};
    for (const auto& c : cases) EXPECT_EQ(cost_cents(c.usd), c.cents) << c.usd;
}

TEST(TracingStoreHrana, PipelineUrlAndBody) {
    // The libsql scheme is spoken over https, while an explicit http stays http. A trailing slash
    // is not doubled, and the query and fragment are dropped before the path is added.
    EXPECT_EQ(sql::hrana_pipeline_url("libsql://db.example"), "https://db.example/v3/pipeline");
    EXPECT_EQ(sql::hrana_pipeline_url("https://db.example/"), "https://db.example/v3/pipeline");
    EXPECT_EQ(sql::hrana_pipeline_url("http://127.0.0.1:8081?authToken=x#f"), "http://127.0.0.1:8081/v3/pipeline");

    std::vector<sql::Statement> two(2);
    two[0].sql = "INSERT INTO t VALUES (?1)";
    // One argument for each wire form checked below: integer, blob, null and float.
    two[0].args = {sql::Value(std::int64_t{7}), sql::Value(sql::Blob{"\x01\x02"}), sql::Value(), sql::Value(0.5)};
    two[1].sql = "SELECT :a";
    two[1].named = {{":a", sql::Value(std::string("x"))}};
    // The second argument asks for one transaction around both statements.
    auto body = json::parse(sql::hrana_pipeline_body(two, true));
    ASSERT_TRUE(body);
    const auto& reqs = (*body)["requests"];
    ASSERT_EQ(reqs.size(), 2u);
    // The closing request ends the stream on the server, so that it does not stay open after this
    // one exchange.
    EXPECT_EQ(reqs[1]["type"], "close");
    const auto& steps = reqs[0]["batch"]["steps"];
    // Two statements become five steps: BEGIN, the two statements, COMMIT and ROLLBACK.
    ASSERT_EQ(steps.size(), 5u);
    EXPECT_EQ(steps[0]["stmt"]["sql"], "BEGIN");
    // Each condition names an earlier step by index. This insert is skipped unless BEGIN, step 0,
    // went through.
    EXPECT_EQ(steps[1]["condition"], json::parse(R"({"type":"ok","step":0})").value());
    // Integers travel as decimal strings because a JSON number read as a double loses exactness
    // above 2^53. Floats are plain numbers, and blobs are base64 without padding, so 01 02 becomes
    // AQI.
    EXPECT_EQ(steps[1]["stmt"]["args"], json::parse(R"([{"type":"integer","value":"7"},{"type":"blob","base64":"AQI"},
                                                       {"type":"null"},{"type":"float","value":0.5}])").value());
    EXPECT_EQ(steps[2]["stmt"]["named_args"][0]["name"], ":a");
    EXPECT_EQ(steps[3]["stmt"]["sql"], "COMMIT");
    // COMMIT hangs on step 2, the last of the caller's statements, so a failure there leaves the
    // transaction uncommitted.
    EXPECT_EQ(steps[3]["condition"]["step"], 2);
    EXPECT_EQ(steps[4]["stmt"]["sql"], "ROLLBACK");
    // ROLLBACK runs whenever COMMIT, step 3, did not succeed. That includes a COMMIT skipped
    // because a statement before it failed, so one condition covers each way of failing.
    EXPECT_EQ(steps[4]["condition"], json::parse(R"({"type":"not","cond":{"type":"ok","step":3}})").value());

    // A single statement is atomic in SQLite by itself, so even with the transaction flag set it
    // is sent as a plain execute rather than a batch.
    auto one = json::parse(sql::hrana_pipeline_body({two[1]}, true));
    EXPECT_EQ((*one)["requests"][0]["type"], "execute");
}

TEST(TracingStoreHrana, ReadingAnswers) {
    // The last two arguments give the number of statements sent and whether they went as a batch;
    // the reader needs both to know what shape of answer to expect.
    auto ok = sql::hrana_read_answer(R"({"baton":null,"results":[{"type":"ok","response":{"type":"execute","result":{
        "cols":[{"name":"a"},{"name":null}],"rows":[[{"type":"integer","value":"-9"},{"type":"float","value":null}],
        [{"type":"blob","base64":"AP8="},{"type":"text","value":"t"}]],"affected_row_count":0,
        "last_insert_rowid":"42"}}},{"type":"ok","response":{"type":"close"}}]})",
                                      1, false);
    ASSERT_TRUE(ok) << ok.error();
    const auto& r = ok->front();
    ASSERT_EQ(r.columns.size(), 2u);
    EXPECT_EQ(r.columns[0], "a");
    // A column the server leaves unnamed stays distinguishable from one named "".
    EXPECT_FALSE(r.columns[1].has_value());
    EXPECT_EQ(r.rows[0][0], sql::Value(std::int64_t{-9}));
    // A float sent as null is read back as infinity, because JSON has no way to write the number
    // itself.
    EXPECT_TRUE(std::isinf(std::get<double>(r.rows[0][1])));
    // Padded base64 is accepted here, although the request side writes it without padding: AP8= is
    // the bytes 00 FF.
    EXPECT_EQ(r.rows[1][0], sql::Value(sql::Blob{std::string("\x00\xff", 2)}));
    EXPECT_EQ(r.last_insert_rowid, 42);

    // The server's message is passed on as it stands, and its separate code is not added to it.
    auto failed = sql::hrana_read_answer(
        R"({"results":[{"type":"error","error":{"message":"SQLite error: no such table: x","code":"SQLITE_ERROR"}}]})", 1,
        false);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "SQLite error: no such table: x");

    // A batch of two statements whose first one failed: BEGIN and ROLLBACK have results, step 1
    // has the error, and steps 2 and 3 were skipped and have neither. The whole call fails with
    // the step's message, although the outer result is marked "ok".
    auto batch = sql::hrana_read_answer(R"({"results":[{"type":"ok","response":{"type":"batch","result":{
        "step_results":[{},null,null,null,{}],"step_errors":[null,{"message":"boom"},null,null,null]}}}]})",
                                        2, true);
    ASSERT_FALSE(batch);
    EXPECT_EQ(batch.error(), "boom");
    // Text that is no JSON, results that are no array, and an ok entry without a response: each
    // must come back as an error, not as a crash or an empty success.
    for (const char* bad : {"not json", R"({"results":{}})", R"({"results":[{"type":"ok"}]})"})
        EXPECT_FALSE(sql::hrana_read_answer(bad, 1, false)) << bad;
}

TEST(TracingStoreHrana, AServerMessageIsQuotedInPartWithoutTheToken) {
    const std::string token = "tok-secret-value";
    struct Case {
        std::string message;
        std::string want;
    };
    // The quote is limited to 200 bytes, followed by "..." when something was cut. In the third
    // case a two-byte character starts at byte 199, so the cut moves back to 199 rather than split
    // it. In the fourth, 190 letters, the 7 of "[token]" and 3 more make 200. The last has a
    // prefix of 19 bytes, which leaves room for 181.
    const std::vector<Case> cases = {
        {"short", "short"},
        {std::string(16 << 20, 'm'), std::string(200, 'm') + "..."},
        {std::string(199, 'x') + "\xC3\xA9" + "rest", std::string(199, 'x') + "..."},
        // A token that the cut would split is written whole as "[token]" before the cut.
        {std::string(190, 'a') + token + std::string(50, 'b'), std::string(190, 'a') + "[token]bbb..."},
        {"near " + token + " and " + token, "near [token] and [token]"},
        {"unknown value type " + std::string(1000, 'v'), "unknown value type " + std::string(181, 'v') + "..."},
    };
    for (const auto& c : cases) {
        json::Value body = {{"results", json::Value::array({{{"type", "error"}, {"error", {{"message", c.message}}}}})}};
        // The token is handed to the reader so that it can replace it in whatever the server
        // echoes back.
        auto r = sql::hrana_read_answer(json::dump(body), 1, false, token);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.want) << c.message.size();
    }
    // An unknown value type of the server's is quoted the same way.
    json::Value cell = {{"type", std::string(1000, 'q')}};
    // An otherwise well-formed answer with one cell of a type no reader knows, so the error comes
    // from decoding the cell and not from the server.
    json::Value answer = {{"results", json::Value::array({{{"type", "ok"}, {"response", {{"type", "execute"}, {"result",
        {{"cols", json::Value::array()}, {"rows", json::Value::array({json::Value::array({cell})})}}}}}}})}};
    auto bad = sql::hrana_read_answer(json::dump(answer), 1, false);
    ASSERT_FALSE(bad);
    // Only an upper bound is checked, since the reader may put words of its own around the quoted
    // part.
    EXPECT_LT(bad.error().size(), 300u);
    EXPECT_NE(bad.error().find("unknown value type " + std::string(100, 'q')), std::string::npos);
}

TEST(TracingStoreEmbedded, EnsureOperationsKeepTheFirstRow) {
    auto s = memory_store();
    auto t0 = *datetime::UtcTime::from_unix(1000, 0);
    json::Value first = json::Value::object();
    first["v"] = 1;
    // The first call creates the row. The second passes another time and null metadata, and must
    // change neither column.
    ASSERT_TRUE(run(s->ensure_session("s", t0, first)));
    ASSERT_TRUE(run(s->ensure_session("s", datetime::UtcTime::now(), json::Value())));
    auto rows = q(*s, "SELECT created_at, metadata FROM session_traces");
    ASSERT_EQ(rows.size(), 1u);
    // 1000 seconds after the epoch is 16 minutes and 40 seconds.
    EXPECT_EQ(rows[0]["created_at"], "1970-01-01T00:16:40+00:00");
    EXPECT_EQ(rows[0]["metadata"], R"({"v":1})");
    // Null metadata is stored as SQL NULL, not as the four-letter text "null".
    ASSERT_TRUE(run(s->ensure_session("null-meta", t0, json::Value())));
    EXPECT_TRUE(q(*s, "SELECT metadata FROM session_traces WHERE session_id = 'null-meta'")[0]["metadata"].is_null());

    auto step = models::SessionTimeStep::create("a", 0);
    auto id1 = run(s->ensure_timestep("s", step));
    // The step id stays "a" and only the index changes, so the second call finds the existing row,
    // returns its id and leaves the stored index at 0.
    step.step_index = 5;
    auto id2 = run(s->ensure_timestep("s", step));
    // A step is identified by session and step id together: the same "a" in another session gets a
    // row of its own.
    auto id3 = run(s->ensure_timestep("other", step));
    ASSERT_TRUE(id1 && id2 && id3);
    EXPECT_EQ(*id1, *id2);
    EXPECT_NE(*id1, *id3);
    EXPECT_EQ(q(*s, "SELECT step_index FROM session_timesteps WHERE session_id = 's'")[0]["step_index"], 0);
    // Without a completion time the update succeeds and the column stays NULL, as the query below
    // shows.
    EXPECT_TRUE(run(s->update_timestep("s", "a", std::nullopt)));
    // Updating a step that does not exist touches no row and is not an error.
    EXPECT_TRUE(run(s->update_timestep("s", "never", datetime::UtcTime::now())));
    EXPECT_TRUE(q(*s, "SELECT completed_at FROM session_timesteps WHERE session_id = 's'")[0]["completed_at"].is_null());
    EXPECT_TRUE(run(s->initialize()));  // already initialised
    // Recounting an unknown session is likewise a success, so callers need not check that it
    // exists first.
    EXPECT_TRUE(run(s->update_session_counts("no-such-session")));
}

TEST(TracingStoreEmbedded, InsertsAndMissingTables) {
    auto s = memory_store();
    // Neither the session "s" nor a timestep 3 was created in this test, yet both inserts are
    // accepted; the ids grow in order of insertion.
    auto a = run(s->insert_event("s", std::nullopt, runtime_event()));
    auto b = run(s->insert_event("s", 3, runtime_event()));
    ASSERT_TRUE(a && b);
    EXPECT_LT(*a, *b);
    // With both forms of content set, the text is what gets stored. With neither set, the column
    // gets an empty string rather than NULL.
    models::MarkovBlanketMessage m;
    m.content.json_payload = "{}";
    m.content.text = "text wins";
    ASSERT_TRUE(run(s->insert_message("s", std::nullopt, m)));
    m.content = {};
    ASSERT_TRUE(run(s->insert_message("s", std::nullopt, m)));
    auto contents = q(*s, "SELECT content FROM messages ORDER BY id");
    EXPECT_EQ(contents[0]["content"], "text wins");
    EXPECT_EQ(contents[1]["content"], "");
    // With its table gone, the insert must fail as a Database error that carries SQLite's own
    // message after the prefix.
    q(*s, "DROP TABLE events");
    auto e = run(s->insert_event("s", std::nullopt, runtime_event()));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind(), TracingError::Kind::Database);
    EXPECT_EQ(e.error().to_string(), "database error: no such table: events");
}

TEST(TracingStoreEmbedded, NamedAndPositionalBinding) {
    auto s = memory_store();
    // Positional values bind to ?1, ?2 and ?3 in order. typeof reports the storage class SQLite
    // really received, which the values alone would not show.
    QueryParams pos{QueryParams::Positional{json::Value(1), json::Value("x"), json::Value()}};
    auto rows = q(*s, "SELECT typeof(?1) AS a, typeof(?2) AS b, typeof(?3) AS c", pos);
    EXPECT_EQ(rows[0], json::parse(R"({"a":"integer","b":"text","c":"null"})").value());
    // Names are given with their prefix character. A name the statement does not use is ignored,
    // so one set of parameters can serve several statements.
    QueryParams named{QueryParams::Named{{"@b", json::Value(2)}, {":unused", json::Value(3)}}};
    EXPECT_EQ(q(*s, "SELECT @b AS b", named)[0]["b"], 2);
    // Surplus positional values are an error, unlike surplus names: the statement takes one value
    // and two are given.
    QueryParams too_many{QueryParams::Positional{json::Value(1), json::Value(2)}};
    auto r = run(s->query("SELECT ?1", too_many));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), TracingError::Kind::Database);
}

TEST(TracingStoreTracer, HooksAndLifecycle) {
    auto s = memory_store();
    SessionTracer t(s);
    std::vector<std::string> seen;
    // Builds a hook that logs its name, the session id and the step id, with "-" where the context
    // has none, plus a suffix when an event or message is attached. It writes through a reference,
    // so the list must be alive whenever a hook fires.
    auto record = [&seen](const char* name) {
        return std::make_shared<const std::function<void(const HookContext&)>>([&seen, name](const HookContext& c) {
            seen.push_back(std::string(name) + ":" + c.session_id.value_or("-") + ":" + c.step_id.value_or("-") +
                           (c.event ? ":event" : "") + (c.message ? ":message" : ""));
        });
    };
    run(t.add_hook(HookKind::SessionStart, record("start")));
    run(t.add_hook(HookKind::TimestepStart, record("step")));
    run(t.add_hook(HookKind::TimestepEnd, record("stepend")));
    run(t.add_hook(HookKind::EventRecorded, record("event")));
    run(t.add_hook(HookKind::MessageRecorded, record("message")));
    run(t.add_hook(HookKind::SessionEnd, record("end")));
    ASSERT_TRUE(run(t.start_session(std::string("s"), {})));
    ASSERT_TRUE(run(t.start_timestep("a", 1, {})));
    ASSERT_TRUE(run(t.record_event(runtime_event())));
    ASSERT_TRUE(run(t.record_message({std::string("hi"), std::nullopt}, "user", {})));
    // Starting "b" while "a" is still open ends "a" first, which is why "stepend:s:a" comes before
    // "step:s:b" in the log.
    ASSERT_TRUE(run(t.start_timestep("b", std::nullopt, {})));
    // Ending the session closes the open step "b" before the session's own hook fires, so "end" is
    // last.
    auto trace = run(t.end_session(true));
    ASSERT_TRUE(trace);
    // Event and message hooks get no step id, even though both were recorded while "a" was open.
    EXPECT_EQ(seen, (std::vector<std::string>{"start:s:-", "step:s:a", "event:s:-:event", "message:s:-:message",
                                              "stepend:s:a", "step:s:b", "stepend:s:b", "end:s:-"}));
    ASSERT_EQ(trace->session_time_steps.size(), 2u);
    // Step indexes count from 0 in the order the steps were started, so "b" has 1.
    EXPECT_EQ(trace->session_time_steps[1].step_index, 1);
    EXPECT_TRUE(trace->session_time_steps[0].completed_at.has_value());
    EXPECT_FALSE(run(t.current_session_id()).has_value());
    // A failed start writes nothing and fires no hook.
    seen.clear();
    // Without this table the session row cannot be written. The start must then fail before the
    // tracer takes the new session as its current one.
    q(*s, "DROP TABLE session_traces");
    auto failed = run(t.start_session(std::string("s2"), {}));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(seen.empty());
    EXPECT_FALSE(run(t.current_session_id()).has_value());
}

TEST(TracingStoreTracer, AutoSaveOffWritesNothing) {
    auto s = memory_store();
    SessionTracer t(s);
    // Set before the session starts, so that not even the session row is written.
    t.auto_save = false;
    ASSERT_TRUE(run(t.start_session(std::nullopt, {})));
    auto id = run(t.record_event(runtime_event()));
    ASSERT_TRUE(id);
    // The call succeeds but the optional row id is empty: no row was inserted, so there is no id
    // to give.
    EXPECT_FALSE(id->has_value());
    ASSERT_TRUE(run(t.end_session(false)));
    EXPECT_TRUE(q(*s, "SELECT * FROM session_traces").empty());
    EXPECT_TRUE(q(*s, "SELECT * FROM events").empty());
}

TEST(TracingStoreTracer, RecordsAtOnceOrLeavesEverythingAsItWas) {
    auto s = memory_store();
    SessionTracer t(s);
    auto event = runtime_event();
    models::MessageContent content{std::string("hi"), std::nullopt};
    std::string type = "user";
    models::Map meta{{"k", json::Value(1)}};

    // No session: the error at once.
    auto none = t.record_event_now(event);
    ASSERT_TRUE(none && !*none);
    EXPECT_EQ(none->error().to_string(), TracingError::no_active_session().to_string());

    ASSERT_TRUE(run(t.start_session(std::string("s"), {})));
    ASSERT_TRUE(run(t.start_timestep("a", 1, {})));
    auto ev = t.record_event_now(event);
    ASSERT_TRUE(ev && *ev && (*ev)->has_value());
    auto msg = t.record_message_now(content, type, meta);
    ASSERT_TRUE(msg && *msg && (*msg)->has_value());
    // Joining without a condition gives events times messages, so a single row proves there is
    // exactly one of each. "same" is 1 only if both have a timestep and it is the same one, since
    // comparing NULLs yields NULL.
    auto rows = q(*s, "SELECT e.id AS e, m.id AS m, e.timestep_id = m.timestep_id AS same, m.metadata AS meta "
                      "FROM events e, messages m");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["e"], ***ev);
    EXPECT_EQ(rows[0]["m"], ***msg);
    EXPECT_EQ(rows[0]["same"], 1);
    EXPECT_EQ(rows[0]["meta"], R"({"k":1})");

    // A failed insert: the error, nothing appended, the arguments kept.
    q(*s, "CREATE TRIGGER refuse BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // The arguments are filled again, since the successful call above may have taken their
    // contents.
    content = {std::string("again"), std::nullopt};
    type = "user";
    meta = {{"k", json::Value(1)}};
    auto failed = t.record_message_now(content, type, meta);
    ASSERT_TRUE(failed && !*failed);
    EXPECT_EQ(failed->error().to_string(), "database error: refused");
    EXPECT_EQ(content.text, "again");
    EXPECT_EQ(type, "user");
    EXPECT_EQ(meta.size(), 1u);

    // Hooks are fired by the waiting way: nothing done at once.
    run(t.add_hook(HookKind::EventRecorded,
                   std::make_shared<const std::function<void(const HookContext&)>>([](const HookContext&) {})));
    // The empty outer optional tells the caller to go through record_event instead, which can wait
    // for the hooks.
    EXPECT_FALSE(t.record_event_now(event).has_value());
    auto trace = run(t.end_session(false));
    ASSERT_TRUE(trace);
    // Still one of each: neither the refused message nor the event turned away because of the hook
    // got into the history, nor into the step's own lists below.
    EXPECT_EQ(trace->event_history.size(), 1u);
    EXPECT_EQ(trace->markov_blanket_message_history.size(), 1u);
    ASSERT_EQ(trace->session_time_steps.size(), 1u);
    EXPECT_EQ(trace->session_time_steps[0].events.size(), 1u);
    EXPECT_EQ(trace->session_time_steps[0].markov_blanket_messages.size(), 1u);
}


TEST(TracingStoreEngine, AStatementStopsWhenItsCallerWantsItToAndIsUndone) {
    auto backend = sql::open_memory();
    ASSERT_TRUE(backend) << backend.error();
    auto& db = **backend;
    // Runs one statement and unwraps the outer optional. value() throws if the database could not
    // run it at once, so the result seen by callers is the statement's own success or error.
    auto once = [&](std::string_view text, bool fixed = false, bool atomic = false) {
        std::vector<sql::Statement> s(1);
        s[0].sql = text;
        s[0].fixed = fixed;
        return db.run_at_once(s, atomic).value();
    };
    ASSERT_TRUE(once("CREATE TABLE t(x)"));
    // Fills the table with 1 to 50000 in one statement, which gives the delete below enough work
    // to be stopped in the middle.
    ASSERT_TRUE(once("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 50000) "
                     "INSERT INTO t SELECT x FROM c"));
    auto count = [&] { return std::get<std::int64_t>(once("SELECT count(*) FROM t")->front().rows.at(0).at(0)); };
    {
        orvex::testing::StopAfter stop(0);  // the statement is to stop from its first look on
        // The watch applies to statements run while this scope lives. It ends with the block, so
        // the count that follows is not interrupted.
        rt::InterruptScope scope(&stop);
        auto r = once("DELETE FROM t WHERE x > 0", true);  // row by row (no truncation)
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "interrupted");
        // Shows that the running statement really consulted the watch, and did not fail for some
        // other reason.
        EXPECT_GE(stop.asked, 1);
        // A run of several statements in its own transaction: undone whole, the
        // transaction ended.
        std::vector<sql::Statement> two(2);
        // An extra row written before the long delete. If only the interrupted statement were
        // undone and this one kept, the count below would be 50001.
        two[0].sql = "INSERT INTO t VALUES (0)";
        two[1].sql = "DELETE FROM t WHERE x > 0";
        auto both = db.run_at_once(two, true).value();
        ASSERT_FALSE(both);
        EXPECT_EQ(both.error(), "interrupted");
    }
    EXPECT_EQ(count(), 50000);
    // Usable afterwards, and without a watch nothing stops.
    ASSERT_TRUE(once("DELETE FROM t WHERE x > 10", true));
    EXPECT_EQ(count(), 10);
}

TEST(TracingStoreMutex, WaitersInOrderAndCancellation) {
    namespace asio = boost::asio;
    rt::AsyncMutex mu;
    // The test holds the lock itself, so that the three coroutines have to queue.
    ASSERT_TRUE(mu.try_lock());
    // One strand for all three: they reach the lock in the order they were spawned, and the plain
    // vector is written by one at a time.
    auto strand = asio::make_strand(rt::runtime());
    std::vector<int> order;
    std::promise<void> done;
    std::atomic<int> finished{0};
    asio::cancellation_signal cancel_second;
    // (A coroutine's parameters live in its frame; a lambda's captures would not.)
    auto body = [](rt::AsyncMutex& m, std::vector<int>& out, std::atomic<int>& n, std::promise<void>& all,
                   int i) -> asio::awaitable<void> {
        try {
            auto g = co_await m.lock();
            // A coroutine that got the lock logs its number, a cancelled one the negative of it.
            // Only number 1 is cancelled, so the missing sign of 0 does not matter.
            out.push_back(i);
        } catch (const boost::system::system_error&) {
            out.push_back(-i);
        }
        // The guard was destroyed at the end of the try block, so once the third coroutine fulfils
        // the promise the lock has been released by all of them.
        if (++n == 3) all.set_value();
    };
    for (int i = 0; i < 3; ++i) {
        if (i == 1)
            asio::co_spawn(strand, body(mu, order, finished, done, i),
                           asio::bind_cancellation_slot(cancel_second.slot(), asio::detached));
        else
            asio::co_spawn(strand, body(mu, order, finished, done, i), asio::detached);
    }
    // Let the three reach the lock, then cancel the second one's wait.
    std::promise<void> queued;
    // Posted to the same strand after the three coroutines, so it runs only once each of them has
    // started and been suspended in its wait.
    asio::post(strand, [&] { queued.set_value(); });
    queued.get_future().wait();
    std::promise<void> cancelled;
    // A cancellation signal is not thread-safe and must be emitted where its coroutine runs, hence
    // the post to the strand instead of a direct call.
    asio::post(strand, [&] {
        cancel_second.emit(asio::cancellation_type::terminal);
        cancelled.set_value();
    });
    cancelled.get_future().wait();
    mu.unlock();
    done.get_future().wait();
    // The cancelled wait ends first, while the lock is still held. After the unlock the lock goes
    // to 0 and then to 2, passing over the place that 1 gave up.
    EXPECT_EQ(order, (std::vector<int>{-1, 0, 2}));
    // Nobody holds the lock any more: the cancelled waiter was not handed it by mistake.
    EXPECT_TRUE(mu.try_lock());
    mu.unlock();
}

// Threads that take the lock at once (try_lock) and coroutines on the runtime that wait
// for it, all at the same time: one holder at any moment, and every taker served.
TEST(TracingStoreMutex, OneHolderAtATimeUnderContention) {
    namespace asio = boost::asio;
    rt::AsyncMutex mu;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    long counter = 0;  // written only under the lock
    // fetch_add returns the number already inside, so anything but 0 means two holders at once.
    // The counter is deliberately not atomic: if the lock failed to exclude, increments could get
    // lost and the total at the end would not match.
    auto critical = [&] {
        if (inside.fetch_add(1) != 0) overlapped = true;
        ++counter;
        inside.fetch_sub(1);
    };
    // The coroutines take the lock 64 * 200 = 12800 times, while the threads make 4 * 20000 =
    // 80000 tries, of which any number may fail.
    constexpr int kCoroutines = 64, kRounds = 200, kThreads = 4, kTries = 20000;
    std::promise<void> all_done;
    std::atomic<int> done{0};
    auto waiter = [](rt::AsyncMutex& m, decltype(critical)& body, std::atomic<int>& n,
                     std::promise<void>& all) -> asio::awaitable<void> {
        for (int r = 0; r < kRounds; ++r) {
            // The guard lasts for one round, so each round queues anew and competes with the
            // threads again.
            auto g = co_await m.lock();
            body();
        }
        if (++n == kCoroutines) all.set_value();
    };
    for (int i = 0; i < kCoroutines; ++i)
        asio::co_spawn(rt::runtime(), waiter(mu, critical, done, all_done), asio::detached);
    std::vector<std::thread> threads;
    // Counts the tries that succeeded, since their number differs from run to run and the final
    // sum needs it.
    std::atomic<long> taken{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kTries; ++i) {
                // A failed try is dropped, not repeated, so these threads cannot block and always
                // finish.
                if (!mu.try_lock()) continue;
                critical();
                ++taken;
                mu.unlock();
            }
        });
    for (auto& t : threads) t.join();
    // A waiter that is never woken would hang the test for good; the time limit turns that into a
    // failure.
    ASSERT_EQ(all_done.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_FALSE(overlapped);
    // Each entry added exactly one: 12800 from the coroutines plus the successful tries of the
    // threads.
    EXPECT_EQ(counter, kCoroutines * kRounds + taken.load());
    EXPECT_TRUE(mu.try_lock());
    mu.unlock();
}

namespace {

// Runs `mu.lock()` on this thread (inside its call under way) until it holds the lock
// or fails; "held", or the text of what it threw.
std::string lock_here(rt::AsyncMutex& mu) {
    namespace asio = boost::asio;
    // A context of its own, run below by the calling thread, keeps the coroutine inside the call
    // scopes open on this thread. On the shared runtime it would run on other threads, where those
    // scopes do not apply.
    asio::io_context io;
    std::string out;
    // The lock and the text are passed as parameters, because the lambda object is a temporary
    // that is gone before the coroutine runs.
    asio::co_spawn(io, [](rt::AsyncMutex& m, std::string& o) -> asio::awaitable<void> {
        try {
            auto g = co_await m.lock();
            // The guard ends with this block, so "held" means the lock was obtained and has
            // already been released when the function returns.
            o = "held";
        } catch (const rt::ReEntered& e) {
            o = e.what();
        }
    }(mu, out), asio::detached);
    io.run();
    return out;
}

}  // namespace

// A call nested in another on its thread (a signal handler, a finalizer run inside it)
// is refused a lock that an enclosing call holds or waits for, at once; every other
// holder is waited for as before.
TEST(TracingStoreMutex, RefusesACallNestedInTheHolder) {
    namespace asio = boost::asio;
    // The name given here starts the message of the refusal checked below.
    rt::AsyncMutex mu("TheObject");
    {
        rt::CallScope outer;
        ASSERT_TRUE(mu.try_lock());
        EXPECT_FALSE(mu.held_by_enclosing_call());  // the holder itself: an ordinary wait
        {
            rt::CallScope inner;
            EXPECT_TRUE(mu.held_by_enclosing_call());
            EXPECT_EQ(lock_here(mu), "TheObject is already in use in this thread");
            rt::CallScope deeper;  // any depth
            EXPECT_TRUE(mu.held_by_enclosing_call());
        }
        // Once the outer call has let go, a nested call may take the lock like anyone else: the
        // refusal depends on who holds it now, not on who once did.
        mu.unlock();
        rt::CallScope inner;
        EXPECT_FALSE(mu.held_by_enclosing_call());  // free again
        EXPECT_EQ(lock_here(mu), "held");
    }

    // An enclosing call that waits for the lock (another thread holds it) counts as
    // holding it: the lock would pass to it, and it goes on only after the nested call.
    ASSERT_TRUE(mu.try_lock());  // held by no call
    asio::io_context io;
    bool outer_got = false;
    {
        rt::CallScope outer;
        asio::co_spawn(io, [](rt::AsyncMutex& m, bool& got) -> asio::awaitable<void> {
            auto g = co_await m.lock();
            got = true;
        }(mu, outer_got), asio::detached);
        // poll runs what is ready and returns without blocking, which leaves the coroutine
        // suspended in the lock's queue as part of the outer call.
        io.poll();  // queued
        {
            rt::CallScope inner;
            EXPECT_TRUE(mu.held_by_enclosing_call());
            // Waiting here could never end: the lock would go to the outer call first, and that
            // call cannot continue until this nested one returns.
            EXPECT_EQ(lock_here(mu), "TheObject is already in use in this thread");
        }
    }
    mu.unlock();  // handed to the waiting call
    // Only now is the suspended coroutine resumed, so the refused nested attempt did not cost the
    // outer call its place in the queue.
    io.run();
    EXPECT_TRUE(outer_got);

    // Held by a call of another thread, or by a call that has ended (its guard handed
    // on): no call encloses the holder here.
    std::promise<void> taken, release;
    // This thread takes the lock inside a call scope of its own and keeps it until told to
    // release, so the check below runs while it is certainly held.
    std::thread other([&] {
        rt::CallScope theirs;
        const bool got = mu.try_lock();
        EXPECT_TRUE(got);
        // Signalled even when the lock was not obtained, since the main thread would otherwise
        // wait for ever.
        taken.set_value();
        if (!got) return;
        release.get_future().wait();
        mu.unlock();
    });
    taken.get_future().wait();
    {
        rt::CallScope outer;
        rt::CallScope inner;
        // The holder's scope is on the other thread. An ordinary wait would end when that thread
        // unlocks, so there is nothing to refuse.
        EXPECT_FALSE(mu.held_by_enclosing_call());
    }
    release.set_value();
    other.join();
    // Declared outside the block so that the lock stays held after the call that took it has
    // ended.
    rt::AsyncMutex::Guard kept;
    {
        rt::CallScope ended;
        kept = mu.try_guard();
        ASSERT_TRUE(kept.owns_lock());
    }
    rt::CallScope outer;
    rt::CallScope inner;
    // The lock is still held, but these two scopes were opened after the holder's had ended, and
    // new scopes must not be mistaken for it.
    EXPECT_FALSE(mu.held_by_enclosing_call());
}

TEST(TracingStoreUtils, CostAndProvider) {
    // The model name is matched without regard to case and surrounding blanks.
    EXPECT_DOUBLE_EQ(*utils::calculate_cost(" GPT-4 ", 1000, 1000), 0.09);
    // The name contains both "gpt-4" and "gpt-4-turbo", and the longer one must win: the plain
    // price would give 0.09 instead of 0.04.
    EXPECT_DOUBLE_EQ(*utils::calculate_cost("x-gpt-4-turbo-y", 1000, 1000), 0.04);
    // A model without a known price gives no value, which is different from a cost of zero.
    EXPECT_FALSE(utils::calculate_cost("claude-3-5-sonnet", 1, 1));
    EXPECT_FALSE(utils::calculate_cost("\u00a0", 1, 1));
    EXPECT_EQ(utils::detect_provider(std::nullopt), "unknown");
    // The order of the rules decides when several match: "gpt" wins over "azure", and "azure" over
    // "llama". Only a name with neither of the first two is taken as local.
    EXPECT_EQ(utils::detect_provider("azure-gpt-4"), "openai");
    EXPECT_EQ(utils::detect_provider("azure-llama"), "azure");
    EXPECT_EQ(utils::detect_provider("\u0130LLAMA"), "local");  // full lower-case mapping
}

namespace {

// The stand-in libSQL server (tests/python/support/hrana_stub.py) as a child process:
// it prints "PORT <port>" and exits when its stdin closes.
class HranaStub {
public:
    // Starts the child and waits for its announcement, so the url is complete when the constructor
    // returns. The token is the one the server will accept.
    explicit HranaStub(const char* token) : proc_("hrana_stub.py", {token}) {
        unsigned port = 0;
        proc_.announcement("PORT %u", "the stand-in gave no port", &port);
        url = "http://127.0.0.1:" + std::to_string(port);
    }
    std::string url;

private:
    // The child belongs to this member, so the stub has to stay alive for as long as a store talks
    // to its url.
    orvex::testing::StandIn proc_;
};

}  // namespace

TEST(TracingStoreRemote, OperationsOverHrana) {
    HranaStub stub("remote-token-123");
    auto opened = run(LibsqlTraceStorage::open(StorageConfig::turso(stub.url, "remote-token-123")));
    ASSERT_TRUE(opened) << opened.error().to_string();
    auto s = *opened;
    EXPECT_EQ(s->location(), StorageLocation::Remote);
    SessionTracer t(s);
    ASSERT_TRUE(run(t.start_session(std::string("r"), {})));
    ASSERT_TRUE(run(t.start_timestep("a", 2, {})));
    // A remote store is waited for: nothing is done at once, the arguments are kept.
    auto event = runtime_event();
    models::MessageContent content{std::string("hi"), std::nullopt};
    std::string type = "user";
    models::Map meta{{"k", json::Value(1)}};
    EXPECT_FALSE(t.record_event_now(event).has_value());
    EXPECT_FALSE(t.record_message_now(content, type, meta).has_value());
    EXPECT_EQ(event.base().system_instance_id, "sys");
    EXPECT_EQ(content.text, "hi");
    EXPECT_EQ(type, "user");
    EXPECT_EQ(meta.size(), 1u);
    // Given away only now: the refused attempt above left the event whole, so the same object can
    // be sent the waiting way.
    auto ev = run(t.record_event(std::move(event)));
    ASSERT_TRUE(ev && ev->has_value());
    ASSERT_TRUE(run(t.end_session(true)));
    auto got = run(s->get_session("r"));
    ASSERT_TRUE(got && got->has_value());
    ASSERT_EQ((*got)->session_time_steps.size(), 1u);
    // The turn number given to start_timestep comes back after a full trip through the server.
    EXPECT_EQ((*got)->session_time_steps[0].turn_number, 2);
    // Checks blob, negative integer and stored count over the wire in one row. num_events is 1, so
    // the attempt that was turned away above wrote nothing.
    auto rows = q(*s, "SELECT x'00ff' AS b, ?1 AS n, num_events FROM session_traces",
                  QueryParams{QueryParams::Positional{json::Value(-3)}});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], json::parse(R"({"b":[0,255],"n":-3,"num_events":1})").value());
    auto missing = run(s->query("SELECT * FROM nope", {}));
    ASSERT_FALSE(missing);
    // Two prefixes appear because the server's message already has one, and the store adds its own
    // in front.
    EXPECT_EQ(missing.error().to_string(), "database error: SQLite error: no such table: nope");
    auto deleted = run(s->delete_session("r"));
    ASSERT_TRUE(deleted);
    // True tells that there was a session to delete.
    EXPECT_TRUE(*deleted);
    // After closing, a query gets an ordinary database error and no attempt is made to reconnect.
    ASSERT_TRUE(run(s->close()));
    auto closed = run(s->query("SELECT 1", {}));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().to_string(), "database error: the database connection is closed");

    // The same server with another token: opening already talks to it, so a wrong token shows here
    // and not at the first query.
    auto refused = run(LibsqlTraceStorage::open(StorageConfig::turso(stub.url, "not-the-token")));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().to_string().find("HTTP 401"), std::string::npos);
    // The error names the HTTP status but must not repeat the token, since error texts tend to end
    // up in logs.
    EXPECT_EQ(refused.error().to_string().find("not-the-token"), std::string::npos);
}
