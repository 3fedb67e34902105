// Answers of a remote libSQL server (Hrana version 3 pipelines), read for 0 to 3
// statements, one at a time and as one batch. An answer either fails with a text, or
// gives one result per statement; those results, written back as an answer of the
// same shape, read back to the same results (values bit for bit).
#include "core/base/encoding.hpp"
#include "core/base/json.hpp"
#include "core/tracing/sql_backend.hpp"
#include "fuzz_check.hpp"

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace sql = orvex::tracing::sql;
namespace json = orvex::json;

json::Value value_json(const sql::Value& v) {
    switch (v.index()) {
        case 0: return {{"type", "null"}};
        case 1: return {{"type", "integer"}, {"value", std::to_string(std::get<1>(v))}};
        case 2: {
            const double d = std::get<2>(v);
            return {{"type", "float"}, {"value", std::isfinite(d) ? json::Value(d) : json::Value(nullptr)}};
        }
        case 3: return {{"type", "text"}, {"value", std::get<3>(v)}};
        default: return {{"type", "blob"}, {"base64", orvex::encoding::base64_encode(std::get<4>(v).bytes)}};
    }
}

json::Value result_json(const sql::StmtResult& r) {
    json::Value cols = json::Value::array();
    for (const auto& c : r.columns) cols.push_back(c ? json::Value{{"name", *c}} : json::Value::object());
    json::Value rows = json::Value::array();
    for (const auto& row : r.rows) {
        json::Value cells = json::Value::array();
        for (const auto& v : row) cells.push_back(value_json(v));
        rows.push_back(std::move(cells));
    }
    json::Value out = {{"cols", cols}, {"rows", rows}, {"affected_row_count", r.changes}};
    out["last_insert_rowid"] = r.last_insert_rowid ? json::Value(std::to_string(*r.last_insert_rowid)) : json::Value();
    return out;
}

// One execute result per statement, then the close result.
std::string answer_of(const std::vector<sql::StmtResult>& results) {
    json::Value list = json::Value::array();
    for (const auto& r : results)
        list.push_back({{"type", "ok"}, {"response", {{"type", "execute"}, {"result", result_json(r)}}}});
    list.push_back({{"type", "ok"}, {"response", {{"type", "close"}}}});
    json::Value body = json::Value::object();
    body["baton"] = nullptr;
    body["results"] = std::move(list);
    return json::dump(body);
}

bool same_value(const sql::Value& a, const sql::Value& b) {
    if (a.index() != b.index()) return false;
    if (a.index() == 2) return std::bit_cast<std::uint64_t>(std::get<2>(a)) == std::bit_cast<std::uint64_t>(std::get<2>(b));
    return a == b;
}

bool same(const std::vector<sql::StmtResult>& a, const std::vector<sql::StmtResult>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].columns != b[i].columns || a[i].changes != b[i].changes ||
            a[i].last_insert_rowid != b[i].last_insert_rowid || a[i].rows.size() != b[i].rows.size())
            return false;
        for (std::size_t r = 0; r < a[i].rows.size(); ++r) {
            if (a[i].rows[r].size() != b[i].rows[r].size()) return false;
            for (std::size_t c = 0; c < a[i].rows[r].size(); ++c)
                if (!same_value(a[i].rows[r][c], b[i].rows[r][c])) return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    for (std::size_t count = 0; count <= 3; ++count) {
        for (bool atomic : {false, true}) {
            auto out = sql::hrana_read_answer(body, count, atomic);
            if (!out) {
                // A server's own error text may be anything, even empty; the reader's
                // texts are fixed.
                continue;
            }
            FUZZ_CHECK(out->size() == count);
            const std::string again_text = answer_of(*out);
            auto again = sql::hrana_read_answer(again_text, count, false);
            FUZZ_CHECK(again.has_value(), again_text + "\n" + again.error());
            FUZZ_CHECK(same(*out, *again), again_text);
        }
    }
    return 0;
}
