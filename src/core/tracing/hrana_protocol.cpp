// The Hrana version 3 JSON of the remote engine: pipeline bodies, the pipeline URL and
// the reading of pipeline answers. Plain code: the requests go out in hrana_backend.cpp.
#include "core/base/encoding.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/tracing/sql_backend.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

namespace orvex::tracing::sql {
namespace {

// The server's own words are quoted in part: a message of any length gives a text of a
// bounded one.
constexpr std::size_t kMaxQuoted = text::quoted_word_bytes;

std::string base64_unpadded(std::string_view bytes) {
    std::string s = encoding::base64_encode(bytes);
    while (!s.empty() && s.back() == '=') s.pop_back();
    return s;
}

// Accepts Base64 with or without padding by filling the text up to a multiple of four before the
// strict decoder sees it: AQ becomes AQ==, and a padded text is unchanged. A length that cannot be
// right, such as 5, is left for the decoder to judge.
std::optional<std::string> base64_any(std::string_view text) {
    std::string padded(text);
    while (padded.size() % 4 != 0) padded.push_back('=');
    return encoding::base64_decode_strict(padded);
}

// The case numbers are the positions of the alternatives in Value (null, integer, real, text,
// blob), so reordering that variant changes what is sent here.
json::Value value_json(const Value& v) {
    switch (v.index()) {
        case 0: return {{"type", "null"}};
        // Integers travel as decimal text because a JSON reader that holds numbers as doubles
        // would round them above 2^53: 9007199254740993 would arrive as 9007199254740992.
        case 1: return {{"type", "integer"}, {"value", std::to_string(std::get<1>(v))}};
        case 2: return {{"type", "float"}, {"value", std::get<2>(v)}};
        case 3: return {{"type", "text"}, {"value", std::get<3>(v)}};
        default: return {{"type", "blob"}, {"base64", base64_unpadded(std::get<4>(v).bytes)}};
    }
}

json::Value stmt_json(const Statement& s) {
    json::Value stmt = json::Value::object();
    stmt["sql"] = std::string(s.sql);
    json::Value args = json::Value::array();
    for (const auto& a : s.args) args.push_back(value_json(a));
    stmt["args"] = std::move(args);
    json::Value named = json::Value::array();
    for (const auto& [name, value] : s.named) named.push_back({{"name", name}, {"value", value_json(value)}});
    stmt["named_args"] = std::move(named);
    stmt["want_rows"] = true;
    return stmt;
}

// Holds when the batch step of that number succeeded. Steps count from zero over the whole batch,
// so BEGIN is step 0. A skipped step does not count as succeeded, which is how one failure skips
// the statements after it.
json::Value ok_cond(std::size_t step) { return {{"type", "ok"}, {"step", step}}; }

// Reads one typed cell, the reverse of value_json but wider: an integer may come as text or as a
// JSON number, a blob with or without padding. Its error texts carry no prefix; hrana_read_answer
// adds one.
std::expected<Value, std::string> read_value(const json::Value& v) {
    if (!v.is_object()) return std::unexpected(std::string("a value is not an object"));
    auto type = v.find("type");
    if (type == v.end() || !type->is_string()) return std::unexpected(std::string("a value has no type"));
    const auto& t = type->get_ref<const std::string&>();
    auto value = v.find("value");
    if (t == "null") return Value();
    if (t == "integer") {
        std::int64_t n = 0;
        if (value != v.end() && value->is_string()) {
            const auto& s = value->get_ref<const std::string&>();
            auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
            // The whole text has to be consumed: 12x stops early, an empty text does not parse and
            // 9223372036854775808 overflows, and all three end at the error below.
            if (ec == std::errc() && p == s.data() + s.size()) return Value(n);
        } else if (value != v.end() && value->is_number_integer()) {
            // Numbers above INT64_MAX are held as unsigned, and reading one as a signed integer
            // would wrap to a negative value, so it is refused first.
            if (value->is_number_unsigned() && value->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
                return std::unexpected(std::string("an integer value is out of range"));
            return Value(value->get<std::int64_t>());
        }
        return std::unexpected(std::string("an integer value is not a decimal text"));
    }
    if (t == "float") {
        // A non-finite REAL arrives as null (JSON has no infinities).
        if (value != v.end() && value->is_null()) return Value(std::numeric_limits<double>::infinity());
        if (value != v.end() && value->is_number()) return Value(value->get<double>());
        return std::unexpected(std::string("a float value is not a number"));
    }
    if (t == "text") {
        if (value != v.end() && value->is_string()) return Value(value->get<std::string>());
        return std::unexpected(std::string("a text value is not a string"));
    }
    if (t == "blob") {
        auto b = v.find("base64");
        if (b != v.end() && b->is_string()) {
            if (auto bytes = base64_any(b->get_ref<const std::string&>())) return Value(Blob{std::move(*bytes)});
        }
        return std::unexpected(std::string("a blob value is not Base64 text"));
    }
    return std::unexpected("unknown value type " + text::excerpt(t, kMaxQuoted));
}

// A null or non-object error gives the fixed sentence, so callers may pass whatever the answer
// held. The server's message goes through hrana_excerpt, which bounds its length and replaces the
// token.
std::string error_text(const json::Value& e, std::string_view token) {
    if (e.is_object()) {
        auto m = e.find("message");
        if (m != e.end() && m->is_string()) return hrana_excerpt(m->get_ref<const std::string&>(), token);
    }
    return "the server reported an error without a message";
}

// Missing cols or rows leave that part empty instead of failing, whereas one malformed row or cell
// fails the whole result.
std::expected<StmtResult, std::string> read_stmt_result(const json::Value& r) {
    if (!r.is_object()) return std::unexpected(std::string("a statement result is not an object"));
    StmtResult out;
    if (auto cols = r.find("cols"); cols != r.end() && cols->is_array()) {
        for (const auto& c : *cols) {
            // A column without a name still takes its place as nullopt, since cells are matched to
            // columns by position.
            auto name = c.is_object() ? c.find("name") : c.end();
            if (c.is_object() && name != c.end() && name->is_string()) out.columns.emplace_back(name->get<std::string>());
            else out.columns.emplace_back(std::nullopt);
        }
    }
    if (auto rows = r.find("rows"); rows != r.end() && rows->is_array()) {
        for (const auto& row : *rows) {
            if (!row.is_array()) return std::unexpected(std::string("a row is not an array"));
            std::vector<Value> values;
            values.reserve(row.size());
            for (const auto& cell : row) {
                auto v = read_value(cell);
                if (!v) return std::unexpected(std::move(v.error()));
                values.push_back(std::move(*v));
            }
            out.rows.push_back(std::move(values));
        }
    }
    if (auto n = r.find("affected_row_count"); n != r.end() && n->is_number_integer()) out.changes = n->get<std::int64_t>();
    if (auto id = r.find("last_insert_rowid"); id != r.end() && !id->is_null()) {
        // The row id is wrapped as an integer cell so that the rules of read_value apply: both the
        // number 7 and the text 7 are accepted.
        auto v = read_value(json::Value{{"type", "integer"}, {"value", *id}});
        if (!v) return std::unexpected(std::string("last_insert_rowid is not an integer"));
        out.last_insert_rowid = std::get<std::int64_t>(*v);
    }
    return out;
}

// The response of one pipeline result, or the error it reports.
std::expected<const json::Value*, std::string> ok_response(const json::Value& result, std::string_view token) {
    if (!result.is_object()) return std::unexpected(std::string("a pipeline result is not an object"));
    auto type = result.find("type");
    if (type != result.end() && *type == "error") {
        auto e = result.find("error");
        return std::unexpected(error_text(e != result.end() ? *e : json::Value(), token));
    }
    if (type == result.end() || *type != "ok") return std::unexpected(std::string("a pipeline result has no type"));
    auto resp = result.find("response");
    if (resp == result.end() || !resp->is_object()) return std::unexpected(std::string("a pipeline result has no response"));
    // Points into the parsed answer, so it is valid only as long as that document lives and stays
    // unchanged.
    return &*resp;
}

// Marks an answer of the wrong shape. Errors that the server itself reports go out without this
// prefix, so the two can be told apart.
std::string protocol(std::string_view what) { return fmt::format("unexpected answer from the database server: {}", what); }

}  // namespace

// Query and fragment are cut before the path is added, or the path would end up inside them.
// Trailing slashes go too, so the result has a single slash before v3 either way.
std::string hrana_pipeline_url(std::string_view url) {
    std::string base(url.substr(0, url.find_first_of("?#")));
    if (base.starts_with("libsql://")) base = "https://" + base.substr(9);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/v3/pipeline";
}

// Builds the request whose answer hrana_read_answer takes apart; both need the same statement
// count and atomic flag. With two atomic statements, step 0 is BEGIN, steps 1 and 2 are the
// statements, step 3 is COMMIT and step 4 is ROLLBACK.
std::string hrana_pipeline_body(const std::vector<Statement>& statements, bool atomic) {
    json::Value requests = json::Value::array();
    // One statement is atomic by itself, so it goes as a plain execute. hrana_read_answer repeats
    // this test to know which form of answer to expect.
    if (atomic && statements.size() > 1) {
        json::Value steps = json::Value::array();
        steps.push_back({{"stmt", {{"sql", "BEGIN"}}}});
        // Statement i sits at step i + 1 behind BEGIN, so the step before it is number i.
        for (std::size_t i = 0; i < statements.size(); ++i)
            steps.push_back({{"stmt", stmt_json(statements[i])}, {"condition", ok_cond(i)}});
        const std::size_t last = statements.size();
        steps.push_back({{"stmt", {{"sql", "COMMIT"}}}, {"condition", ok_cond(last)}});
        // The condition asks about COMMIT (step last + 1), so ROLLBACK runs when a failed
        // statement caused COMMIT to be skipped, and also when COMMIT itself failed.
        steps.push_back({{"stmt", {{"sql", "ROLLBACK"}}},
                         {"condition", {{"type", "not"}, {"cond", ok_cond(last + 1)}}}});
        requests.push_back({{"type", "batch"}, {"batch", {{"steps", std::move(steps)}}}});
    } else {
        for (const auto& s : statements) requests.push_back({{"type", "execute"}, {"stmt", stmt_json(s)}});
    }
    requests.push_back({{"type", "close"}});
    json::Value body = json::Value::object();
    // A null baton asks for a new stream instead of continuing an earlier one.
    body["baton"] = nullptr;
    body["requests"] = std::move(requests);
    return json::dump(body);
}

// Replaces the token before cutting, because a cut through the middle of a token would leave a
// part that no longer matches.
std::string hrana_excerpt(std::string_view text, std::string_view token) {
    // The whole of a token that starts within the excerpt is in this window.
    std::string window(text.substr(0, kMaxQuoted + token.size() + 4));
    const bool goes_on = window.size() < text.size();
    // An empty token would match at every position, so tokens under four characters are not looked
    // for. The search goes on 7 characters further, the length of [token], so the inserted text is
    // not searched again.
    if (token.size() >= 4)
        for (std::size_t at = window.find(token); at != std::string::npos; at = window.find(token, at + 7))
            window.replace(at, token.size(), "[token]");
    std::string out = text::excerpt(window, kMaxQuoted);
    if (goes_on && !out.ends_with("...")) out += "...";
    return out;
}

namespace {

// What the reading of a pipeline answer looks at.
using json::keep_kind;

// Hands out a shape through a function, so that a shape can refer to one that is only declared so
// far; the cycle between results and step results needs this.
template <const json::Shape& S>
const json::Shape& ref() {
    return S;
}
constexpr json::ShapeMember kCell[] = {{"type", &keep_kind}, {"value", &keep_kind}, {"base64", &keep_kind}};
constexpr json::Shape kCellShape{.whole = false, .arrays = false, .objects = true, .members = kCell};
constexpr json::Shape kRowShape{.whole = false, .arrays = true, .items = &ref<kCellShape>, .objects = false};
constexpr json::Shape kRowsShape{.whole = false, .arrays = true, .items = &ref<kRowShape>, .objects = false};
constexpr json::ShapeMember kColumn[] = {{"name", &keep_kind}};
constexpr json::Shape kColumnShape{.whole = false, .arrays = false, .objects = true, .members = kColumn};
constexpr json::Shape kColumnsShape{.whole = false, .arrays = true, .items = &ref<kColumnShape>, .objects = false};
constexpr json::ShapeMember kError[] = {{"message", &keep_kind}};
constexpr json::Shape kErrorShape{.whole = false, .arrays = false, .objects = true, .members = kError};
constexpr json::Shape kErrorsShape{.whole = false, .arrays = true, .items = &ref<kErrorShape>, .objects = false};
// Declared ahead because the shapes are recursive: a batch's result holds step_results, whose
// items have the shape of a result again.
extern const json::Shape kResultShape;
constexpr json::Shape kResultsShape{.whole = false, .arrays = true, .items = &ref<kResultShape>, .objects = false};
// A statement's result, or a batch's (its steps' results and errors).
constexpr json::ShapeMember kResult[] = {{"cols", &ref<kColumnsShape>},
                                         {"rows", &ref<kRowsShape>},
                                         {"affected_row_count", &keep_kind},
                                         {"last_insert_rowid", &keep_kind},
                                         {"step_results", &ref<kResultsShape>},
                                         {"step_errors", &ref<kErrorsShape>}};
constexpr json::Shape kResultShape{.whole = false, .arrays = false, .objects = true, .members = kResult};
constexpr json::ShapeMember kResponse[] = {{"result", &ref<kResultShape>}};
constexpr json::Shape kResponseShape{.whole = false, .arrays = false, .objects = true, .members = kResponse};
constexpr json::ShapeMember kPipelineResult[] = {
    {"type", &keep_kind}, {"error", &ref<kErrorShape>}, {"response", &ref<kResponseShape>}};
constexpr json::Shape kPipelineResultShape{.whole = false, .arrays = false, .objects = true, .members = kPipelineResult};
constexpr json::Shape kPipelineResultsShape{
    .whole = false, .arrays = true, .items = &ref<kPipelineResultShape>, .objects = false};
constexpr json::ShapeMember kAnswer[] = {{"results", &ref<kPipelineResultsShape>}};
constexpr json::Shape kAnswerShape{.whole = false, .arrays = false, .objects = true, .members = kAnswer};

}  // namespace

// Gives one StmtResult per statement in the order they were sent, or the first error found. BEGIN,
// COMMIT, ROLLBACK and the closing of the stream are left out, so index 1 is the caller's own
// second statement.
Outcome hrana_read_answer(std::string_view text, std::size_t count, bool atomic, std::string_view token) {
    auto parsed = json::parse(text, kAnswerShape);
    if (!parsed) return std::unexpected(protocol("the body is not JSON"));
    const json::Value& body = *parsed;
    auto results = body.is_object() ? body.find("results") : body.end();
    if (!body.is_object() || results == body.end() || !results->is_array())
        return std::unexpected(protocol("no results"));
    std::vector<StmtResult> out;
    if (atomic && count > 1) {
        if (results->empty()) return std::unexpected(protocol("no batch result"));
        auto resp = ok_response((*results)[0], token);
        if (!resp) return std::unexpected(std::move(resp.error()));
        auto result = (*resp)->find("result");
        if (result == (*resp)->end() || !result->is_object()) return std::unexpected(protocol("no batch result"));
        auto step_results = result->find("step_results");
        auto step_errors = result->find("step_errors");
        // BEGIN, COMMIT and ROLLBACK add three steps, so two statements must give five entries; a
        // skipped step is present as null.
        if (step_results == result->end() || !step_results->is_array() || step_results->size() != count + 3)
            return std::unexpected(protocol("the batch has the wrong number of steps"));
        // Errors are read before missing steps are looked for: a failed statement also leaves
        // later steps null, and its own message tells more than that a step did not run.
        if (step_errors != result->end() && step_errors->is_array()) {
            for (const auto& e : *step_errors)
                if (!e.is_null()) return std::unexpected(error_text(e, token));
        }
        // Every statement and the COMMIT must have run.
        for (std::size_t i = 0; i <= count + 1; ++i)
            if ((*step_results)[i].is_null()) return std::unexpected(protocol("a step of the batch did not run"));
        // Step 0 is BEGIN, so the statements are steps 1 to count. ROLLBACK, at count + 2, is not
        // checked above because it is skipped after a successful COMMIT.
        for (std::size_t i = 1; i <= count; ++i) {
            auto r = read_stmt_result((*step_results)[i]);
            if (!r) return std::unexpected(protocol(r.error()));
            out.push_back(std::move(*r));
        }
        return out;
    }
    // Closing the stream is a request with a result of its own, so more results than statements is
    // normal and only fewer is an error: two statements give three entries.
    if (results->size() < count) return std::unexpected(protocol("too few results"));
    for (std::size_t i = 0; i < count; ++i) {
        auto resp = ok_response((*results)[i], token);
        if (!resp) return std::unexpected(std::move(resp.error()));
        auto result = (*resp)->find("result");
        if (result == (*resp)->end()) return std::unexpected(protocol("an execute result is missing"));
        auto r = read_stmt_result(*result);
        if (!r) return std::unexpected(protocol(r.error()));
        out.push_back(std::move(*r));
    }
    return out;
}

}  // namespace orvex::tracing::sql
