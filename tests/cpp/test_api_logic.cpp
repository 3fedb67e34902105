// The jobs API without a network: route builders, status words and status answers,
// the create-job payload, the request and answer records, the mapping of HTTP failures,
// the back-off rule and the local job lifecycle.
#include "core/api/jobs.hpp"
#include "core/api/routes.hpp"
#include "core/api/types.hpp"
#include "core/jobs.hpp"
#include "core/polling.hpp"
#include "core/base/runtime.hpp"
#include "core/base/url.hpp"

#include "support/record_reading.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <limits>
#include <string>
#include <vector>

using namespace orvex;
using json::Value;
namespace asio = boost::asio;
namespace routes = api::routes;
namespace types = api::types;
namespace ajobs = api::jobs;

namespace {

using orvex::test::J;

// ---------------------------------------------------------------- routes

TEST(ApiRoutes, PathsAndVersions) {
    using routes::ApiVersion;
    // Each version gives the same path apart from its first segment, so the expected strings are
    // written out in full. Building them here with the same helpers would hide a mistake shared by
    // both sides.
    EXPECT_EQ(routes::offline_jobs_base(ApiVersion::V1), "/v1/offline/jobs");
    EXPECT_EQ(routes::offline_jobs_base(ApiVersion::V2), "/v2/offline/jobs");
    EXPECT_EQ(routes::offline_job_path("pl_1", ApiVersion::V1), "/v1/offline/jobs/pl_1");
    EXPECT_EQ(routes::offline_job_subpath("pl_1", "events", ApiVersion::V2), "/v2/offline/jobs/pl_1/events");
    // One leading slash of the suffix is absorbed, so "events" and "/events" give the same path. A
    // second one is kept: "//events" becomes "/pl_1//events", which shows that the builder drops a
    // single slash and doesn't strip a whole run.
    EXPECT_EQ(routes::offline_job_subpath("pl_1", "/events", ApiVersion::V2), "/v2/offline/jobs/pl_1/events");
    EXPECT_EQ(routes::offline_job_subpath("pl_1", "//events", ApiVersion::V2), "/v2/offline/jobs/pl_1//events");
    // An empty suffix or an empty id still leaves the joining slash. The result for an empty id is
    // therefore not equal to offline_jobs_base, and a caller who wants the collection has to use
    // the base builder.
    EXPECT_EQ(routes::offline_job_subpath("pl_1", "", ApiVersion::V2), "/v2/offline/jobs/pl_1/");
    EXPECT_EQ(routes::offline_job_path("", ApiVersion::V1), "/v1/offline/jobs/");
    EXPECT_EQ(routes::online_sessions_base(ApiVersion::V1), "/v1/online/sessions");
    EXPECT_EQ(routes::online_session_path("s1", ApiVersion::V2), "/v2/online/sessions/s1");
    EXPECT_EQ(routes::online_session_subpath("s1", "metrics/latest", ApiVersion::V1),
              "/v1/online/sessions/s1/metrics/latest");
    EXPECT_EQ(routes::policy_systems_base(ApiVersion::V2), "/v2/policy-optimization/systems");
    EXPECT_EQ(routes::policy_system_path("sys", ApiVersion::V1), "/v1/policy-optimization/systems/sys");

    // Outer blanks and letter case are ignored here, so " V2 \t" reads as V2. What remains must be
    // exactly the word: a bare number, an inner blank or a trailing dot gives nullopt and no
    // default version.
    EXPECT_EQ(routes::parse_api_version(" V2 \t"), ApiVersion::V2);
    EXPECT_EQ(routes::parse_api_version("v1"), ApiVersion::V1);
    for (const char* bad : {"2", "v3", "", "v 1", "v1."}) EXPECT_EQ(routes::parse_api_version(bad), std::nullopt) << bad;
    // The three families don't share one version: two are on v2 and one on v1. Changing one of
    // these constants changes which version its users address, so the words are pinned here.
    EXPECT_EQ(routes::version_word(routes::gepa_api_version), "v2");
    EXPECT_EQ(routes::version_word(routes::eval_api_version), "v2");
    EXPECT_EQ(routes::version_word(routes::mipro_api_version), "v1");
}

// Ids reach the path as one segment: nothing in an id can climb out of it or end
// the path, while the service's usual ids stay as they are.
TEST(ApiRoutes, IdsAreOnePathSegment) {
    // Characters that a path segment may hold stay, and other bytes become %XX, one per byte: the
    // two UTF-8 bytes C3 A9 give "%C3%A9". A percent sign is encoded too, so an id "%2F" becomes
    // "%252F" and can't turn into a slash when decoded once. "." and ".." are encoded because URL
    // handling resolves them as dot segments; "..." has no such meaning, and in "../x" the encoded
    // slash already makes one ordinary segment.
    struct Case {
        const char* id;
        const char* segment;
    } cases[] = {
        {"pl_abc-123.x~", "pl_abc-123.x~"},
        {"a:b@c!$&'()*+,;=", "a:b@c!$&'()*+,;="},
        {"../x", "..%2Fx"},
        {"a/b", "a%2Fb"},
        {"a?b", "a%3Fb"},
        {"a#b", "a%23b"},
        {"a b", "a%20b"},
        {"a\\b", "a%5Cb"},
        {"%2F", "%252F"},
        {"\xC3\xA9", "%C3%A9"},
        {"a\nb", "a%0Ab"},
        {".", "%2E"},
        {"..", "%2E%2E"},
        {"...", "..."},
    };
    // The encoder is checked alone and then through an offline and a policy builder. A builder
    // that joined the raw id would pass the plain ids in the table but fail on those with a slash
    // or a question mark.
    for (const auto& c : cases) {
        EXPECT_EQ(url::encode_path_segment(c.id), c.segment) << c.id;
        EXPECT_EQ(routes::offline_job_path(c.id, routes::ApiVersion::V1), std::string("/v1/offline/jobs/") + c.segment);
        EXPECT_EQ(routes::policy_system_path(c.id, routes::ApiVersion::V2),
                  std::string("/v2/policy-optimization/systems/") + c.segment);
    }
    // The suffix of a sub-path is a path of its own and stays as given.
    EXPECT_EQ(routes::online_session_subpath("a/b", "x/y?z=1", routes::ApiVersion::V1),
              "/v1/online/sessions/a%2Fb/x/y?z=1");
}

// ---------------------------------------------------------------- status words

TEST(ApiStatus, RemoteStatusWords) {
    using S = types::PolicyJobStatus;
    // Letter case is ignored but blanks are not trimmed, so " running" and "running\n" are
    // refused. Both spellings of cancelled are accepted. Near synonyms such as "completed" or
    // "in_progress" give nullopt here, although jobs::parse_job_status accepts them for local
    // jobs; the two parsers can't be swapped.
    struct Case {
        const char* text;
        std::optional<S> status;
    } cases[] = {
        {"pending", S::Pending},    {"QUEUED", S::Queued},      {"Running", S::Running},
        {"paused", S::Paused},      {"succeeded", S::Succeeded}, {"Failed", S::Failed},
        {"cancelled", S::Cancelled}, {"CaNcElEd", S::Cancelled}, {"canceled", S::Cancelled},
        {" running", std::nullopt}, {"running\n", std::nullopt}, {"cancel", std::nullopt},
        {"completed", std::nullopt}, {"success", std::nullopt}, {"in_progress", std::nullopt},
        {"error", std::nullopt},    {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(types::parse_policy_job_status(c.text), c.status) << c.text;
    // status_word gives the lower-case word used in records, with the double-l spelling whichever
    // one was read. status_debug_name gives the capitalised enumerator name, which
    // parse_policy_job_status would still accept since it ignores case.
    EXPECT_EQ(types::status_word(S::Cancelled), "cancelled");
    EXPECT_EQ(types::status_debug_name(S::Succeeded), "Succeeded");
    EXPECT_EQ(types::status_debug_name(S::Pending), "Pending");
}

TEST(ApiStatus, StatusAnswers) {
    // The answer has no job_id, so the id that was asked for, the second argument, fills the gap.
    // An answer with just a status is therefore enough for a usable result.
    auto r = ajobs::parse_prompt_learning_result(J(R"({"status": "running"})"), "asked");
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->job_id, "asked");
    EXPECT_EQ(r->status, types::PolicyJobStatus::Running);
    EXPECT_FALSE(r->best_reward);
    EXPECT_TRUE(r->sensor_frames.empty());
    EXPECT_TRUE(r->lever_versions.empty());
    // Unset optionals and empty containers are left out when the record is written, so the dump
    // holds two members and no nulls, [] or {}.
    EXPECT_EQ(json::dump(record::to_ordered(*r)), R"({"job_id":"asked","status":"running"})");

    r = ajobs::parse_prompt_learning_result(
        J(R"({"job_id": "other", "status": "CANCELED", "best_reward": 1, "sensor_frames": [{"a": 1}],
              "lever_versions": {"x": -3}, "best_lever_version": 7, "error": "e",
              "generations_completed": 0, "candidates_evaluated": -2, "created_at": "2024"})"),
        "asked");
    // Reading stops here on an error, because the lines below dereference the result and its
    // best_reward.
    ASSERT_TRUE(r) << r.error().to_string();
    // The answer's own job_id wins over the one asked for. The second argument is a fallback and
    // is not compared with the answer.
    EXPECT_EQ(r->job_id, "other");
    EXPECT_EQ(*r->best_reward, 1.0);
    // Writing normalises what was read: "CANCELED" comes out as "cancelled", the integer reward 1
    // as 1.0 because the field is a double, and the unnamed key created_at is gone. A count of 0
    // or -2 is kept, since a set optional is written whatever its value.
    EXPECT_EQ(json::dump(record::to_ordered(*r)),
              R"({"job_id":"other","status":"cancelled","best_reward":1.0,"sensor_frames":[{"a":1}],)"
              R"("lever_versions":{"x":-3},"best_lever_version":7,"error":"e","generations_completed":0,)"
              R"("candidates_evaluated":-2})");

    // The positional form: job_id, status, ...
    r = ajobs::parse_prompt_learning_result(J(R"(["j9", "queued"])"), "asked");
    // An array is read by position, so its first element supplies the job id and the fallback
    // "asked" is not used. The members after the second may be left off.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->job_id, "j9");
    EXPECT_EQ(r->status, types::PolicyJobStatus::Queued);

    // The checks run in a fixed order: member types first, then the presence of a status, then its
    // word. That is why {"status": null, "best_reward": "x"} reports the reward, while {"status":
    // null} alone reports a missing status. The two containers may be absent but not null. In the
    // error for " running" the blank is kept, which gives two spaces after the colon.
    struct Bad {
        const char* answer;
        const char* text;
    } bad[] = {
        {R"({"status": "running", "best_reward": "1"})",
         R"(protocol error: invalid prompt learning status payload: invalid type: string "1", expected f64)"},
        {R"({"status": "running", "sensor_frames": null})",
         "protocol error: invalid prompt learning status payload: invalid type: null, expected a sequence"},
        {R"({"status": "running", "lever_versions": null})",
         "protocol error: invalid prompt learning status payload: invalid type: null, expected a map"},
        {R"({"status": "running", "lever_versions": {"a": 1.5}})",
         "protocol error: invalid prompt learning status payload: invalid type: floating point `1.5`, expected i64"},
        {R"({"status": "running", "generations_completed": 3000000000})",
         "protocol error: invalid prompt learning status payload: invalid value: integer `3000000000`, expected i32"},
        {R"({"status": "running", "job_id": 5})",
         "protocol error: invalid prompt learning status payload: invalid type: integer `5`, expected a string"},
        {R"("x")",
         R"(protocol error: invalid prompt learning status payload: invalid type: string "x", expected struct PromptLearningResultWire)"},
        {R"([null, null, null, null, null, [], {}, null, null, null, null, null])",
         "protocol error: invalid prompt learning status payload: invalid length 12, expected fewer elements in array"},
        {R"({"job_id": "j"})", "protocol error: missing required field: status"},
        {R"({"status": null, "best_reward": "x"})",
         R"(protocol error: invalid prompt learning status payload: invalid type: string "x", expected f64)"},
        {R"({"status": null})", "protocol error: missing required field: status"},
        {R"({"status": " running"})", "protocol error: invalid job status:  running"},
        {R"({"status": "in_progress"})", "protocol error: invalid job status: in_progress"},
    };
    // Each refusal has the kind Protocol, whether the shape, a type or the status word was at
    // fault. The full text is compared because it carries the detail that tells these cases apart.
    for (const auto& b : bad) {
        auto e = ajobs::parse_prompt_learning_result(J(b.answer), "asked");
        ASSERT_FALSE(e) << b.answer;
        EXPECT_EQ(e.error().kind(), CoreError::Kind::Protocol);
        EXPECT_EQ(e.error().to_string(), b.text);
    }
    // The counts are signed 32-bit numbers checked for range but not for sign: -4 passes, while
    // 3000000000 in the table above is over 2147483647 and is refused.
    auto neg = ajobs::parse_prompt_learning_result(J(R"({"status": "failed", "generations_completed": -4})"), "a");
    ASSERT_TRUE(neg);
    EXPECT_EQ(neg->generations_completed, -4);
}

// ---------------------------------------------------------------- create-job payload

TEST(ApiPayload, KindDecision) {
    // A non-blank kind: unchanged, nothing added.
    auto r = ajobs::canonicalize_raw_offline_request(J(R"({"kind": "custom_kind", "algorithm": "gepa", "x": 1})"));
    ASSERT_TRUE(r);
    // A non-blank kind ends the decision at once, even when it is not one of the two known kinds
    // and the algorithm would have chosen another. No technique, system or config is added, so
    // such a request must already be complete.
    EXPECT_EQ(*r, J(R"({"kind": "custom_kind", "algorithm": "gepa", "x": 1})"));

    // Only an algorithm, between blanks and in another case.
    r = ajobs::canonicalize_raw_offline_request(J(R"({"algorithm": "  Voyager "})"));
    ASSERT_TRUE(r);
    // "Voyager" matches once trimmed and lower-cased, and it selects mipro_offline. The comparison
    // works on a copy: the algorithm inside config keeps its blanks and capital. The system name
    // comes from the kind, since the request has neither a system nor an env_name.
    EXPECT_EQ(*r, J(R"({"kind": "mipro_offline", "technique": "discrete_optimization", "config_mode": "DEFAULT",
                        "system": {"name": "sdk-mipro-offline", "reuse": true},
                        "config": {"prompt_learning": {"algorithm": "  Voyager "}}})"));

    // A blank, null or non-string kind counts as absent, and the algorithm decides. The nested
    // prompt_learning.algorithm is looked at before the top-level one, and any string there
    // settles the matter: a blank nested string leads to the error even with "gepa" beside it,
    // while the number 5 is passed over. The word must match as a whole, so "mipro_v2" is refused.
    struct Case {
        const char* request;
        const char* kind;  // null: the kind-required error
    } cases[] = {
        {R"({"algorithm": "GEPA"})", "gepa_offline"},
        {R"({"algorithm": "MiPro"})", "mipro_offline"},
        {R"({"kind": "  ", "algorithm": "gepa"})", "gepa_offline"},
        {R"({"kind": null, "algorithm": "mipro"})", "mipro_offline"},
        {R"({"kind": 3, "algorithm": "gepa"})", "gepa_offline"},
        {R"({"prompt_learning": {"algorithm": "gepa"}, "algorithm": "mipro"})", "gepa_offline"},
        {R"({"prompt_learning": {"algorithm": "mipro"}, "algorithm": "gepa"})", "mipro_offline"},
        {R"({"prompt_learning": {"algorithm": 5}, "algorithm": "gepa"})", "gepa_offline"},
        {R"({"prompt_learning": "gepa", "algorithm": "gepa"})", "gepa_offline"},
        {R"({"prompt_learning": {"algorithm": "  "}, "algorithm": "gepa"})", nullptr},
        {R"({"algorithm": "mipro_v2"})", nullptr},
        {R"({"kind": ""})", nullptr},
        {R"({})", nullptr},
        {R"([{"algorithm": "gepa"}])", nullptr},
        {R"("gepa")", nullptr},
    };
    for (const auto& c : cases) {
        auto out = ajobs::canonicalize_raw_offline_request(J(c.request));
        // Rows with a kind compare just that member; the shape of the rest of the payload is
        // covered by the Construction test. Rows without one all expect the same text, so
        // non-object requests, which can't hold a kind, are reported as a missing kind here.
        if (c.kind) {
            ASSERT_TRUE(out) << c.request << ": " << out.error().to_string();
            EXPECT_EQ(out->at("kind"), c.kind) << c.request;
        } else {
            ASSERT_FALSE(out) << c.request;
            EXPECT_EQ(out.error().to_string(),
                      "validation error: request kind is required; expected kind in {gepa_offline,mipro_offline}");
        }
    }
}

TEST(ApiPayload, Construction) {
    // The kind is passed in directly, which skips the decision tested above and leaves the
    // building of the payload to be tested alone. This entry point also reports a non-object
    // request with a text of its own.
    auto build = [](const char* request) { return ajobs::canonicalize_offline_create_payload(J(request), "gepa_offline"); };
    // The configuration is taken from config, else config_body, else the whole request. It is used
    // as it is when it is an object with prompt_learning and wrapped under that key otherwise, so
    // [1] becomes {"prompt_learning": [1]} and null becomes {"prompt_learning": null}. A
    // config_body that was used leaves the top level, as do overrides and algorithm. In the
    // whole-request case the copy inside config still holds them, because it is taken before they
    // are removed.
    struct Case {
        const char* request;
        const char* payload;
    } cases[] = {
        // config null / empty / holding prompt_learning
        {R"({"config": null})",
         R"({"kind": "gepa_offline", "technique": "discrete_optimization", "config_mode": "DEFAULT",
             "system": {"name": "sdk-gepa-offline", "reuse": true}, "config": {"prompt_learning": null}})"},
        {R"({"config": {}})",
         R"({"kind": "gepa_offline", "technique": "discrete_optimization", "config_mode": "DEFAULT",
             "system": {"name": "sdk-gepa-offline", "reuse": true}, "config": {"prompt_learning": {}}})"},
        {R"({"config": {"prompt_learning": {"a": 1}, "x": 2}, "env_name": " env "})",
         R"({"kind": "gepa_offline", "technique": "discrete_optimization", "config_mode": "DEFAULT", "env_name": " env ",
             "system": {"name": "env", "reuse": true}, "config": {"prompt_learning": {"a": 1}, "x": 2}})"},
        // config wins over config_body, which then stays
        {R"({"config": [1], "config_body": {"b": 1}})",
         R"({"kind": "gepa_offline", "technique": "discrete_optimization", "config_mode": "DEFAULT",
             "system": {"name": "sdk-gepa-offline", "reuse": true}, "config_body": {"b": 1},
             "config": {"prompt_learning": [1]}})"},
        {R"({"config_body": "text", "overrides": {"o": 1}})",
         R"({"kind": "gepa_offline", "technique": "discrete_optimization", "config_mode": "DEFAULT",
             "system": {"name": "sdk-gepa-offline", "reuse": true}, "config": {"prompt_learning": "text"}})"},
        // the whole request as configuration: wrapped, or itself when it has prompt_learning
        {R"({"algorithm": "gepa", "overrides": 1, "env_name": "   "})",
         R"({"kind": "gepa_offline", "technique": "discrete_optimization", "config_mode": "DEFAULT", "env_name": "   ",
             "system": {"name": "sdk-gepa-offline", "reuse": true},
             "config": {"prompt_learning": {"algorithm": "gepa", "overrides": 1, "env_name": "   "}}})"},
        {R"({"algorithm": "gepa", "prompt_learning": {"p": 1}, "env_name": 5})",
         R"({"kind": "gepa_offline", "technique": "discrete_optimization", "config_mode": "DEFAULT",
             "env_name": 5, "prompt_learning": {"p": 1}, "system": {"name": "sdk-gepa-offline", "reuse": true},
             "config": {"algorithm": "gepa", "prompt_learning": {"p": 1}, "env_name": 5}})"},
        // present members of any type stay; kind is replaced
        {R"({"kind": "old", "system": null, "technique": 7, "config_mode": "", "config": {"prompt_learning": 1}})",
         R"({"kind": "gepa_offline", "system": null, "technique": 7, "config_mode": "",
             "config": {"prompt_learning": 1}})"},
        // a configuration holding both keys passes
        {R"({"config": {"prompt_learning": {}, "policy_optimization": {}}})",
         R"({"kind": "gepa_offline", "technique": "discrete_optimization", "config_mode": "DEFAULT",
             "system": {"name": "sdk-gepa-offline", "reuse": true},
             "config": {"prompt_learning": {}, "policy_optimization": {}}})"},
    };
    // Payloads are compared as parsed values, so the layout of the expected text doesn't matter.
    // The comparison is complete: a member left over at the top level fails the test just as a
    // missing one does.
    for (const auto& c : cases) {
        auto out = build(c.request);
        ASSERT_TRUE(out) << c.request << ": " << out.error().to_string();
        EXPECT_EQ(*out, J(c.payload)) << c.request << "\n got " << json::dump(*out);
    }

    // The old key is refused wherever the configuration can come from: config, config_body or the
    // request itself. The last table row shows the limit of this rule, since policy_optimization
    // passes when prompt_learning stands beside it.
    for (const char* request : {R"({"config": {"policy_optimization": {}}})", R"({"config_body": {"policy_optimization": 1}})",
                                R"({"policy_optimization": {"a": 1}})"}) {
        auto out = build(request);
        ASSERT_FALSE(out) << request;
        EXPECT_EQ(out.error().to_string(),
                  "validation error: top-level policy_optimization is no longer supported; use prompt_learning");
    }
    // A non-object can hold none of the members to be added, so it is refused before anything is
    // built. That includes null, which is not treated as an empty request.
    for (const char* request : {"[]", "\"x\"", "null", "3"}) {
        auto out = build(request);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().to_string(), "validation error: request payload must be a JSON object");
    }
}

TEST(ApiPayload, SystemName) {
    // The name is the first usable one of system.name, env_name and a default made from the kind.
    // Both names are trimmed, and a blank one counts as absent: " " in system.name falls through
    // to "\tenv", which gives "env". A system that isn't an object is passed over in the same way.
    EXPECT_EQ(ajobs::derive_system_name(J(R"({"system": {"name": " sys "}, "env_name": "env"})"), "x"), "sys");
    EXPECT_EQ(ajobs::derive_system_name(J(R"({"system": {"name": " "}, "env_name": "\tenv"})"), "x"), "env");
    EXPECT_EQ(ajobs::derive_system_name(J(R"({"system": "s", "env_name": ""})"), "gepa_offline"), "sdk-gepa-offline");
    EXPECT_EQ(ajobs::derive_system_name(J("{}"), "mipro_offline"), "sdk-mipro-offline");
    // The kind is matched with its exact case, unlike the algorithm words. "GEPA_OFFLINE" and
    // unknown kinds get the general default name, and a request that isn't an object also ends
    // there without an error.
    EXPECT_EQ(ajobs::derive_system_name(J("{}"), "GEPA_OFFLINE"), "sdk-offline-job");
    EXPECT_EQ(ajobs::derive_system_name(J("[]"), "custom"), "sdk-offline-job");
}

// ---------------------------------------------------------------- answer and request records

TEST(ApiRecords, SubmitAnswer) {
    // The key id stands in for job_id when job_id is absent. A null job_id is present, so it is a
    // type error and doesn't fall back to id. Repeated keys matter just for the key in use: two
    // ids beside one job_id pass, two ids alone are reported under the name job_id, and repeats of
    // status or inside a nested object are ignored. In the array form the first element is the id.
    struct Case {
        const char* answer;
        const char* job_id;  // null: an error
        const char* error;
    } cases[] = {
        {R"({"job_id": "a", "status": "queued"})", "a", nullptr},
        {R"({"id": "b"})", "b", nullptr},                       // the id alone is the job's id
        {R"({"job_id": "a", "id": "b"})", "a", nullptr},        // both: job_id
        {R"({"job_id": "a", "id": 5})", "a", nullptr},          // id is not looked at then
        {R"(["c"])", "c", nullptr},
        {R"({})", nullptr, "missing field `job_id`"},
        {R"({"status": "queued"})", nullptr, "missing field `job_id`"},
        {R"({"id": 5})", nullptr, "invalid type: integer `5`, expected a string"},
        {R"({"job_id": null, "id": "b"})", nullptr, "invalid type: null, expected a string"},
        {R"([])", nullptr, "invalid length 0, expected struct JobSubmitResponse with 1 element"},
        {R"("x")", nullptr, R"(invalid type: string "x", expected struct JobSubmitResponse)"},
        // The body's text decides a key given twice (its value would keep the last).
        {R"({"job_id": "a", "job_id": "b"})", nullptr, "duplicate field `job_id`"},
        {R"({"job_id": "a", "id": "x", "job_id": "a"})", nullptr, "duplicate field `job_id`"},
        {R"({"id": "a", "id": "b"})", nullptr, "duplicate field `job_id`"},
        {R"({"job_id": "a", "id": "b", "id": "c"})", "a", nullptr},  // id is not read then
        {R"({"job_id": "a", "status": 1, "status": 2})", "a", nullptr},
        {R"({"job_id": "a", "x": {"job_id": 1, "job_id": 2}})", "a", nullptr},
        {R"([{"job_id": 1, "job_id": 2}])", nullptr, "invalid type: map, expected a string"},
    };
    for (const auto& c : cases) {
        // An ordinary parse would merge repeated keys before the reader saw them. This one keeps a
        // record of the repeats, which read_submit_response needs to refuse an answer with two job
        // ids. The texts are valid JSON, so a failure here is one of the table and not of the
        // reader.
        auto parsed = json::parse_tracking_duplicates(c.answer);
        ASSERT_TRUE(parsed) << c.answer;
        auto r = types::read_submit_response(*parsed);
        if (c.job_id) {
            ASSERT_TRUE(r) << c.answer << ": " << r.error().message;
            EXPECT_EQ(r->job_id, c.job_id);
        } else {
            ASSERT_FALSE(r) << c.answer;
            EXPECT_EQ(r.error().message, c.error);
        }
    }
}

// The text is parsed with its key order kept, because the reader visits members in that order and
// reports the first one it refuses. With sorted keys the last row of the table below would name
// another value.
template <class R>
record::ReadResult<R> read_ordered(const char* text) {
    return record::read<R>(orvex::test::parse_ordered(text));
}

TEST(ApiRecords, TypedRequests) {
    // These are the members without a default, with an empty gepa object. The same text serves
    // again for the mipro request, where it lacks the one section that differs.
    const char* minimal = R"({"container_url": "http://c", "env_name": "e",
                              "policy": {"model": "m", "provider": "p"}, "gepa": {}})";
    auto g = read_ordered<types::GepaJobRequest>(minimal);
    ASSERT_TRUE(g) << g.error().message;
    EXPECT_EQ(g->algorithm, "gepa");
    EXPECT_FALSE(g->container_worker_token);
    EXPECT_FALSE(g->policy.temperature);
    EXPECT_TRUE(g->policy.extra.empty());
    // Defaults become real values on reading and are written out, so the empty gepa object comes
    // back with its seven members and the algorithm is filled in. Empty seed lists are written as
    // [], unlike the empty containers of a status answer. A change to a default changes what is
    // sent and has to be made here too.
    EXPECT_EQ(record::to_value(*g),
              J(R"({"algorithm": "gepa", "container_url": "http://c", "env_name": "e",
                    "policy": {"model": "m", "provider": "p"},
                    "gepa": {"generations": 3, "population_size": 10, "mutation_rate": 0.1, "crossover_rate": 0.5,
                             "elite_count": 2, "train_seeds": [], "validation_seeds": []}})"));

    // The gepa section is an unknown key for this type and is passed over, so the error is about
    // the missing mipro section and not about the extra one.
    auto mipro_missing = read_ordered<types::MiproJobRequest>(minimal);
    ASSERT_FALSE(mipro_missing);
    EXPECT_EQ(mipro_missing.error().message, "missing field `mipro`");
    auto m = read_ordered<types::MiproJobRequest>(
        R"({"container_url": "c", "env_name": "e", "policy": {"model": "m", "provider": "p"}, "mipro": {},
            "algorithm": "my-own", "container_worker_token": "tok", "unknown": [1]})");
    ASSERT_TRUE(m) << m.error().message;
    // The algorithm is a default and not a fixed word: a caller's own text replaces it and is not
    // checked against the known names.
    EXPECT_EQ(m->algorithm, "my-own");
    EXPECT_EQ(m->container_worker_token, "tok");
    // The worker token is read into its field but does not appear in the written value, and the
    // unknown key is dropped. Code that needs the token must take it from the field, since a
    // written and reread request has lost it.
    EXPECT_EQ(record::to_value(*m),
              J(R"({"algorithm": "my-own", "container_url": "c", "env_name": "e", "policy": {"model": "m", "provider": "p"},
                    "mipro": {"iterations": 5, "num_candidates": 10, "train_seeds": [], "validation_seeds": []}})"));

    // The policy keeps keys it does not name; null optionals are absent.
    auto p = read_ordered<types::PolicyConfig>(
        R"({"model": "m", "provider": "p", "top_p": 0.9, "stop": ["a", "b"], "temperature": null, "max_tokens": 64})");
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(record::to_value(*p), J(R"({"model": "m", "provider": "p", "max_tokens": 64, "top_p": 0.9, "stop": ["a", "b"]})"));
    // Named members come first in their declared order, then the extra ones sorted by key: stop
    // precedes top_p although the caller gave top_p first. The comparison of values above would
    // not notice a change in this order, so the text is checked as well.
    EXPECT_EQ(json::dump(record::to_ordered(*p)), R"({"model":"m","provider":"p","max_tokens":64,"stop":["a","b"],"top_p":0.9})");

    // A default applies to an absent member, not to a null one, so "generations": null and
    // "algorithm": null are type errors. Missing members are reported by their bare name even when
    // they are nested, as with model inside policy. An empty request names container_url, the
    // first required member.
    struct Bad {
        const char* request;
        const char* error;
    } bad[] = {
        {"{}", "missing field `container_url`"},
        {R"({"container_url": "c", "policy": {"model": "m", "provider": "p"}, "gepa": {}})", "missing field `env_name`"},
        {R"({"container_url": "c", "env_name": "e", "policy": {}, "gepa": {}})", "missing field `model`"},
        {R"({"container_url": "c", "env_name": "e", "policy": {"model": "m"}, "gepa": {}})", "missing field `provider`"},
        {R"({"container_url": "c", "env_name": "e", "policy": {"model": "m", "provider": "p"}, "gepa": {"generations": null}})",
         "invalid type: null, expected i32"},
        {R"({"container_url": "c", "env_name": "e", "policy": {"model": "m", "provider": "p"}, "gepa": {"generations": 3000000000}})",
         "invalid value: integer `3000000000`, expected i32"},
        {R"({"container_url": "c", "env_name": "e", "policy": {"model": "m", "provider": "p"}, "gepa": {"train_seeds": [1, "2"]}})",
         R"(invalid type: string "2", expected i64)"},
        {R"({"container_url": "c", "env_name": "e", "algorithm": null, "policy": {"model": "m", "provider": "p"}, "gepa": {}})",
         "invalid type: null, expected a string"},
        // Keys are visited in the caller's order: the first refused one is reported.
        {R"({"env_name": 1, "container_url": 2})", "invalid type: integer `1`, expected a string"},
    };
    for (const auto& b : bad) {
        auto r = read_ordered<types::GepaJobRequest>(b.request);
        ASSERT_FALSE(r) << b.request;
        EXPECT_EQ(r.error().message, b.error) << b.request;
    }

    // The reason is an optional text. Without it the body is an empty object and not {"reason":
    // null}, so pausing without a reason still sends valid JSON.
    EXPECT_EQ(record::to_value(types::PauseRequest{}), J("{}"));
    EXPECT_EQ(record::to_value(types::PauseRequest{"why"}), J(R"({"reason": "why"})"));
}

// ---------------------------------------------------------------- HTTP failures

http::HttpError response(std::uint16_t status, std::optional<std::string> body) {
    // The inner call builds the failure record from the status, the address and the body, cutting
    // a long body to a snippet. The outer one wraps that record as the response kind of HttpError,
    // the form in which map_http_error meets a refused request.
    return http::HttpError::response(http::HttpError::from_response(status, "http://h/api/v1/offline/jobs/j", body));
}

TEST(ApiErrors, HttpFailures) {
    // No answer arrived in this case, so there is no status to map. The transport details stay
    // attached to the mapped error, which lets a caller tell a failed connection from other
    // transport failures without reading the text.
    TransportError t;
    t.message = "connection refused";
    t.is_connect = true;
    auto e = ajobs::map_http_error(http::HttpError::request(t));
    EXPECT_EQ(e.kind(), CoreError::Kind::Http);
    EXPECT_TRUE(e.transport()->is_connect);
    EXPECT_EQ(e.to_string(), "http error: connection refused");

    // The authentication text carries its prefix once.
    for (std::uint16_t status : {401, 403}) {
        // The status is visible in the text of an authentication error, so 401 and 403 remain
        // distinguishable there although they share one kind.
        e = ajobs::map_http_error(response(status, "nope"));
        EXPECT_EQ(e.kind(), CoreError::Kind::Authentication);
        EXPECT_EQ(e.to_string(), "authentication failed: HTTP " + std::to_string(status) +
                                     " for http://h/api/v1/offline/jobs/j: request_failed | body[0:200]=nope");
    }
    // Other statuses keep their parts as separate members instead of a finished text. A caller can
    // test for 404 by number, and the 400 in the list shows that a client error gets no kind of
    // its own.
    for (std::uint16_t status : {404, 500, 400}) {
        e = ajobs::map_http_error(response(status, "gone"));
        EXPECT_EQ(e.kind(), CoreError::Kind::HttpResponse);
        EXPECT_EQ(e.http_info()->status, status);
        EXPECT_EQ(e.http_info()->url, "http://h/api/v1/offline/jobs/j");
        EXPECT_EQ(e.http_info()->message, "request_failed");
        EXPECT_EQ(e.http_info()->body_snippet, "gone");
    }

    const std::string limit = R"({"detail": {"message": "slow down", "limit": 5, "current": 6, "tier": "free",
                                             "retry_after_seconds": 30}})";
    // A 429 is the one status here whose body is parsed. The figures come from its detail object,
    // while the name "jobs" is supplied by the mapper, since the body doesn't contain it.
    e = ajobs::map_http_error(response(429, limit));
    ASSERT_EQ(e.kind(), CoreError::Kind::UsageLimit);
    EXPECT_EQ(e.usage_limit_info()->api_name, "jobs");
    EXPECT_EQ(e.usage_limit_info()->retry_after_seconds, 30);

    // The whole body is read, also when it is longer than the failure record keeps.
    const std::string padded = R"({"padding": ")" + std::string(5000, 'x') + R"(", "detail": {"message": "m",
        "limit": 1, "current": 2, "tier": "pro"}})";
    // Without the second argument just the stored snippet is available. The padding is 5000
    // characters long, so the cut falls inside that string and the detail object after it is lost;
    // the outcome is a Protocol error instead of a usage limit.
    e = ajobs::map_http_error(response(429, padded));
    EXPECT_EQ(e.kind(), CoreError::Kind::Protocol);  // the 4096-character snippet is no JSON
    // The second argument hands over the full body, which takes the place of the snippet for
    // parsing. This body also has no retry_after_seconds, so that member is optional for a usage
    // limit.
    e = ajobs::map_http_error(response(429, padded), padded);
    ASSERT_EQ(e.kind(), CoreError::Kind::UsageLimit) << e.to_string();
    EXPECT_EQ(e.usage_limit_info()->tier, "pro");

    // This body is valid JSON but has no detail object. A 429 that can't be read is reported as a
    // Protocol error, not as a usage limit with made-up figures, and the text names the API
    // concerned.
    e = ajobs::map_http_error(response(429, R"({"error": "x"})"));
    EXPECT_EQ(e.kind(), CoreError::Kind::Protocol);
    EXPECT_TRUE(e.message().starts_with("Corrupted HTTP 429 rate-limit payload for api 'jobs': ")) << e.message();

    // A bad address and an unreadable body are neither transport failures nor refused requests.
    // Both become Internal errors, with the original text kept after the prefix.
    e = ajobs::map_http_error(http::HttpError::invalid_url("bad"));
    EXPECT_EQ(e.kind(), CoreError::Kind::Internal);
    EXPECT_EQ(e.to_string(), "internal error: invalid url: bad");
    e = ajobs::map_http_error(http::HttpError::json_parse("expected value: <html>"));
    EXPECT_EQ(e.to_string(), "internal error: json parse error: expected value: <html>");
}

// ---------------------------------------------------------------- back-off

TEST(ApiBackoff, Milliseconds) {
    // For n of 0 the base is returned without the cap: base 900 with cap 600 gives 900. From n of
    // 1 on the result is the smaller of the cap and base times 2 to the power n-1, with the
    // exponent held at 4. So 1000 stays at 16000 from n = 5, 5000 * 16 = 80000 is cut to 60000,
    // and 7 * 16 = 112 even for the largest n. The product saturates: 2^63 * 2 would wrap to 0 but
    // gives the maximum.
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::uint64_t base, cap;
        std::uint32_t n;
        std::uint64_t want;
    } cases[] = {
        {1000, 60000, 0, 1000},   {1000, 60000, 1, 1000},   {1000, 60000, 2, 2000},   {1000, 60000, 3, 4000},
        {1000, 60000, 4, 8000},   {1000, 60000, 5, 16000},  {1000, 60000, 9, 16000},  {5000, 60000, 5, 60000},
        {100, 500, 0, 100},       {100, 500, 1, 100},       {100, 500, 2, 200},       {100, 500, 3, 400},
        {100, 500, 4, 500},       {100, 500, 6, 500},       {900, 600, 0, 900},       {900, 600, 1, 600},
        {1ULL << 63, max, 2, max}, {max - 1, 1234, 3, 1234}, {7, 1000, 0xFFFFFFFFu, 112}, {0, 0, 3, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(polling::calculate_backoff_ms(c.base, c.cap, c.n), c.want) << c.base << " " << c.cap << " " << c.n;
}

TEST(ApiBackoff, Durations) {
    using std::chrono::milliseconds;
    // The three numbers are the interval, the cap and the largest exponent. The waits are 15 s for
    // n = 0 and n = 1, then 30 s, then 60 s; from n = 4 the product is 120 s or more and the cap
    // holds it at 60 s.
    const polling::BackoffConfig poll15{15000, 60000, 4};
    std::vector<milliseconds> waits;
    for (std::uint32_t n = 0; n <= 6; ++n) waits.push_back(polling::calculate_backoff(poll15, n));
    EXPECT_EQ(waits, (std::vector<milliseconds>{milliseconds(15000), milliseconds(15000), milliseconds(30000),
                                                 milliseconds(60000), milliseconds(60000), milliseconds(60000),
                                                 milliseconds(60000)}));
    // The interval is longer than the cap, so the first failure shortens the wait from 120 s to 60
    // s. This follows from the cap not being applied at n = 0.
    const polling::BackoffConfig poll120{120000, 60000, 4};
    EXPECT_EQ(polling::calculate_backoff(poll120, 0), milliseconds(120000));  // the interval itself
    EXPECT_EQ(polling::calculate_backoff(poll120, 1), milliseconds(60000));
    // A largest exponent of 0 makes the factor 1 for each n, which turns the growth off and leaves
    // a constant wait.
    const polling::BackoffConfig flat{300, 1000, 0};
    for (std::uint32_t n : {1u, 2u, 50u}) EXPECT_EQ(polling::calculate_backoff(flat, n), milliseconds(300));
    // With n = 80 the exponent is 79, more than a 64-bit shift allows, and 3 * 2^79 doesn't fit
    // either. The count saturates at the unsigned maximum, which a signed millisecond count can't
    // hold, so a second limit applies in the conversion. A plain cast would give a negative wait.
    const polling::BackoffConfig wide{3, std::numeric_limits<std::uint64_t>::max(), 100};
    EXPECT_EQ(polling::calculate_backoff(wide, 80), milliseconds::max());  // saturated, held at the largest duration

    // This conversion never refuses in the cases below, it clamps: fractions of a millisecond are
    // cut off, so 0.0009 s gives 0, negative numbers and NaN give 0, and a value too large gives
    // the maximum. Converting such doubles to an integer directly is undefined in C++, so the
    // limits have to be tested first.
    EXPECT_EQ(polling::seconds_to_ms(1.5), 1500u);
    EXPECT_EQ(polling::seconds_to_ms(0.0009), 0u);
    EXPECT_EQ(polling::seconds_to_ms(-1), 0u);
    EXPECT_EQ(polling::seconds_to_ms(std::nan("")), 0u);
    EXPECT_EQ(polling::seconds_to_ms(1e30), std::numeric_limits<std::uint64_t>::max());
}

TEST(ApiPollClock, SecondsToDuration) {
    using std::chrono::nanoseconds;
    EXPECT_EQ(polling::seconds_to_duration(0.0), nanoseconds(0));
    EXPECT_EQ(polling::seconds_to_duration(1.5), nanoseconds(1'500'000'000));
    // A signed 64-bit nanosecond count ends near 9.223e18, which is about 9.223e9 seconds. 9.2e9
    // still fits and 9.3e9 in the list below doesn't.
    EXPECT_EQ(polling::seconds_to_duration(9.2e9), nanoseconds(9'200'000'000'000'000'000));
    // Unlike seconds_to_ms, this function answers nullopt for what it can't represent. A caller
    // can then report the value instead of waiting for zero or for a clamped time.
    for (double bad : {-1.0, -0.0001, std::nan(""), std::numeric_limits<double>::infinity(), 9.3e9, 1e30, 1e300})
        EXPECT_FALSE(polling::seconds_to_duration(bad)) << bad;
}

TEST(ApiPollClock, SecondsArgumentTexts) {
    using std::chrono::nanoseconds;
    const double inf = std::numeric_limits<double>::infinity();
    // Two texts separate the causes: a number that is not finite or is negative, and one that is
    // valid but too long for nanoseconds. Infinity belongs to the first group. Numbers are printed
    // in their shortest form, so -1.0 shows as -1, and 18446744073709551615.0 is already rounded
    // to 2^64 as a double and shows as 1.8446744073709552e+19.
    const std::pair<double, const char*> refused[] = {
        {std::nan(""), "wait_s must be a finite, non-negative number of seconds, not nan"},
        {inf, "wait_s must be a finite, non-negative number of seconds, not inf"},
        {-inf, "wait_s must be a finite, non-negative number of seconds, not -inf"},
        {-1.0, "wait_s must be a finite, non-negative number of seconds, not -1"},
        {1e300, "wait_s of 1e+300 seconds is too large for a duration"},
        {18446744073709551615.0, "wait_s of 1.8446744073709552e+19 seconds is too large for a duration"},
    };
    for (const auto& [seconds, text] : refused) {
        // The first argument is the parameter's name and is used for nothing but the error text.
        // The error is a plain string, which leaves the choice of error kind to the caller.
        auto r = polling::seconds_argument("wait_s", seconds);
        ASSERT_FALSE(r) << seconds;
        EXPECT_EQ(r.error(), text);
    }
    EXPECT_EQ(polling::seconds_argument("wait_s", 0.0), nanoseconds(0));
    EXPECT_EQ(polling::seconds_argument("wait_s", 2.5), nanoseconds(2'500'000'000));

    // Whole seconds: up to what nanoseconds hold (about 292 years).
    EXPECT_EQ(polling::seconds_argument("timeout_secs", std::uint64_t{0}), nanoseconds(0));
    // The explicit std::uint64_t selects the whole-number form. 9223372036 seconds times 10^9
    // stays just below the limit of 9223372036854775807 nanoseconds. One second more passes it,
    // which is the first value refused below.
    EXPECT_EQ(polling::seconds_argument("timeout_secs", std::uint64_t{9'223'372'036}),
              std::chrono::seconds(9'223'372'036));
    // The number is checked before it is multiplied; the product of the largest value would wrap
    // and could look like a valid time. The text shows every digit, since the value doesn't pass
    // through a double.
    for (std::uint64_t big : {std::uint64_t{9'223'372'037}, std::numeric_limits<std::uint64_t>::max()}) {
        auto r = polling::seconds_argument("timeout_secs", big);
        ASSERT_FALSE(r) << big;
        EXPECT_EQ(r.error(), fmt::format("timeout_secs of {} seconds is too large for a duration", big));
    }
}

// A read that never ends by itself: it ends when it is cancelled, and says so.
asio::awaitable<int> stalled_read(std::shared_ptr<std::atomic<bool>> cancelled) {
    // A timer set to the largest time point doesn't expire in practice, so the wait below ends
    // through cancellation.
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    try {
        co_await never.async_wait(asio::use_awaitable);
    } catch (const boost::system::system_error&) {
        // Cancelling the wait makes it throw a system_error. The flag records that, and the
        // rethrow lets the cancellation pass on as it would from a real read; swallowing it would
        // give the value 1 as if the read had succeeded. The flag is held by shared_ptr, so the
        // coroutine owns a share of it for as long as its frame lives.
        cancelled->store(true);
        throw;
    }
    co_return 1;
}

asio::awaitable<int> quick_read() { co_return 7; }

asio::awaitable<int> failing_read() {
    throw std::runtime_error("read failed");
    // This line is not reached, but the co_return is what makes the function a coroutine. Without
    // it the exception would leave at the call, before bounded had an awaitable to run, and the
    // test would not cover a read that fails while it is awaited.
    co_return 0;
}

TEST(ApiPollClock, BudgetBoundsEachRead) {
    using namespace std::chrono_literals;
    // Real time is used because the race is between a timer and a coroutine on an executor. The
    // limits below are therefore wide enough for a slow machine.
    const polling::PollTiming timing = polling::PollTiming::real();

    // A read inside the budget gives its result.
    const polling::Budget roomy(timing, 30s);
    EXPECT_EQ(rt::block_on(roomy.bounded(quick_read())), std::optional<int>(7));
    // The budget counts from its construction and is not restarted by a read. A quick read costs
    // it almost nothing, so the same object is used again further down.
    EXPECT_GT(roomy.left(), 29s);

    // A stalled read ends with the budget, cancelled.
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    // The budget starts running on this line, before start is taken. The time measured from start
    // can thus be a little under 200 ms, which is why the lower limit is 190 ms.
    const polling::Budget tight(timing, 200ms);
    const auto start = std::chrono::steady_clock::now();
    // Running out of time is an empty optional and not an exception, so a caller can tell it from
    // a read that failed.
    EXPECT_EQ(rt::block_on(tight.bounded(stalled_read(cancelled))), std::nullopt);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 190ms);
    EXPECT_LT(took, 5s);
    // The flag is read after block_on has returned. It must already be set by then, so bounded has
    // to wait until the cancelled read has unwound and may not leave it running behind.
    EXPECT_TRUE(cancelled->load());
    // An overrun budget reports exactly zero. The remaining time is held there and doesn't go
    // negative, so it can be used as a duration directly.
    EXPECT_EQ(tight.left(), 0ns);

    // A spent budget starts no read; an exception of the read ends the race at once.
    EXPECT_EQ(rt::block_on(tight.bounded(quick_read())), std::nullopt);
    // The roomy budget is used because the spent one would not start the read. The exception keeps
    // its type on its way through bounded and block_on.
    EXPECT_THROW(rt::block_on(roomy.bounded(failing_read())), std::runtime_error);
    // More than 25 of the 30 seconds are left, which shows that the failure was passed on without
    // waiting for the timer.
    EXPECT_GT(roomy.left(), 25s);
}

// ---------------------------------------------------------------- local lifecycle

// A clock that reads the given times one after another (the last one again and again).
jobs::JobLifecycle::Clock readings(std::vector<double> times) {
    // The list and the position are held by shared_ptr because the clock is a copyable function
    // object: copies of it go on from the same position instead of starting over. The list must
    // hold at least one time, since the last index is computed as size minus one.
    auto state = std::make_shared<std::pair<std::vector<double>, std::size_t>>(std::move(times), 0);
    return [state] {
        auto& [t, i] = *state;
        // The index is limited to the last reading, while the counter itself keeps growing. A test
        // can thus list the readings it cares about and let later calls repeat the final one.
        double v = t[std::min(i, t.size() - 1)];
        ++i;
        return v;
    };
}

TEST(ApiJobLifecycle, StartThenComplete) {
    // The readings are used up in order: 10.0 for the start time, 10.5 for the start event, 12.0
    // for the end time and 12.25 for the completion event. The test therefore also fixes how often
    // the clock is read; an extra reading would shift each number after it.
    jobs::JobLifecycle l("j1", readings({10.0, 10.5, 12.0, 12.25, 13.0}));
    EXPECT_EQ(l.status(), jobs::JobStatus::Pending);
    // A job that has not started has no elapsed time, and asking for it must not read the clock. A
    // reading here would use up the 10.0 that the start time below expects.
    EXPECT_EQ(l.elapsed_seconds(), std::nullopt);
    EXPECT_TRUE(l.events().empty());

    auto started = l.start_with_data(std::nullopt, std::nullopt);
    ASSERT_TRUE(started);
    EXPECT_EQ(l.started_at(), 10.0);
    EXPECT_EQ(started->timestamp, 10.5);  // the event reads the clock afresh
    // Without a caller's data the start event has no data member at all. The sequence numbers
    // begin at 1, and the event type says in_progress although the status word for the same state
    // is running.
    EXPECT_EQ(json::dump(record::to_ordered(*started)),
              R"({"type":"job.in_progress","job_id":"j1","seq":1,"timestamp":10.5,"message":"Job started"})");

    auto done = l.complete_with_message(std::nullopt, std::nullopt);
    ASSERT_TRUE(done);
    // The elapsed time is the end time minus the start time, 12.0 - 10.0 = 2.0. The event's own
    // timestamp of 12.25 is taken later and plays no part in it.
    EXPECT_EQ(json::dump(record::to_ordered(*done)),
              R"({"type":"job.completed","job_id":"j1","seq":2,"timestamp":12.25,"data":{"elapsed_seconds":2.0},)"
              R"("message":"Job completed successfully"})");
    EXPECT_EQ(l.status(), jobs::JobStatus::Succeeded);
    // The clock would now give 13.0. The stored end time is used instead, so the answer stays 2.0
    // and not 3.0.
    EXPECT_EQ(l.elapsed_seconds(), 2.0);  // fixed after the end
    EXPECT_EQ(l.events().size(), 2u);
}

TEST(ApiJobLifecycle, DataOfTheTransitions) {
    // The start uses both readings of 1.0 and the failure ends at 4.0, which gives the 3.0 seconds
    // expected below.
    jobs::JobLifecycle a("a", readings({1.0, 1.0, 4.0}));
    auto s = a.start_with_data(orvex::test::parse(R"({"k": [1]})"), "go");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->data, orvex::test::parse(R"({"k": [1]})"));
    EXPECT_EQ(s->message, "go");
    // The elapsed time is merged into the caller's object and replaces a member of the same name,
    // so that key can't be used for own data. Other members stay. The missing message is replaced
    // by a default text.
    auto f = a.fail_with_data(std::nullopt, orvex::test::parse(R"({"mine": 1, "elapsed_seconds": "caller's"})"));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->data, orvex::test::parse(R"({"mine": 1, "elapsed_seconds": 3.0})"));
    EXPECT_EQ(f->message, "Job failed");

    jobs::JobLifecycle b("b", readings({1.0}));
    ASSERT_TRUE(b.start_with_data(std::nullopt, std::nullopt));
    // An array has no place for the elapsed time, so nothing is merged and the caller's value goes
    // out as given. Readers of the event can't count on elapsed_seconds being there.
    f = b.fail_with_data("boom", orvex::test::parse("[1, 2]"));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->data, orvex::test::parse("[1, 2]"));  // not an object: passed on unchanged
    EXPECT_EQ(f->message, "boom");

    jobs::JobLifecycle c("c", readings({5.0}));
    // A pending job may fail without having been started. No data was given, so an object is made
    // that holds the message under error; elapsed_seconds is left out because there is no start
    // time to subtract.
    f = c.fail_with_data("boom", std::nullopt);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->data, orvex::test::parse(R"({"error": "boom"})"));  // never started: no elapsed time
    EXPECT_EQ(c.elapsed_seconds(), std::nullopt);
    EXPECT_EQ(c.status(), jobs::JobStatus::Failed);

    jobs::JobLifecycle d("d", readings({5.0}));
    auto x = d.cancel_with_message(std::nullopt);
    ASSERT_TRUE(x);
    // A cancelled job that never ran still has data, an empty object, whereas the start event
    // leaves data out. Code that reads events has to allow for both.
    EXPECT_EQ(x->data, Value::object());
    EXPECT_EQ(x->message, "Job cancelled");

    // The readings are 2.0 for the start and its event, 2.5 for the question about the elapsed
    // time, 2.5 for the end and 7.0 for the cancel event. Asking a running job for its elapsed
    // time uses up one reading.
    jobs::JobLifecycle e("e", readings({2.0, 2.0, 2.5, 2.5, 7.0}));
    ASSERT_TRUE(e.start_with_data(std::nullopt, std::nullopt));
    EXPECT_EQ(e.elapsed_seconds(), 0.5);  // running: now minus start
    x = e.cancel_with_message("stop");
    ASSERT_TRUE(x);
    // The end time of 2.5 counts, not the later 7.0 of the event, so the result is 0.5 and not
    // 5.0.
    EXPECT_EQ(x->data, orvex::test::parse(R"({"elapsed_seconds": 0.5})"));
    EXPECT_EQ(x->seq, 2);
    EXPECT_EQ(x->message, "stop");

    jobs::JobLifecycle g("g", readings({1.0, 1.0, 2.0}));
    ASSERT_TRUE(g.start_with_data(std::nullopt, std::nullopt));
    // A result that is not an object is passed on unchanged here too, so completion follows the
    // same rule as failure: the elapsed time goes into objects alone.
    auto ok = g.complete_with_message(Value("text"), "done");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->data, Value("text"));
}

TEST(ApiJobLifecycle, IllegalTransitionsChangeNothing) {
    using Step = std::function<Result<jobs::JobEvent>(jobs::JobLifecycle&)>;
    // Each step supplies the same plain arguments, so the table can list transitions as values and
    // a row shows nothing but the order of the calls.
    const Step start = [](auto& l) { return l.start_with_data(std::nullopt, std::nullopt); };
    const Step complete = [](auto& l) { return l.complete_with_message(std::nullopt, std::nullopt); };
    const Step fail = [](auto& l) { return l.fail_with_data("x", std::nullopt); };
    const Step cancel = [](auto& l) { return l.cancel_with_message(std::nullopt); };
    // The steps in before must succeed and refused must not. The rows show that a pending job can
    // fail or be cancelled but not completed, that a running one can't be started again, and that
    // nothing leaves a finished state, not even a step to another finished state.
    struct Case {
        std::vector<Step> before;
        Step refused;
        const char* text;
    } cases[] = {
        {{}, complete, "Job j1 failed: Cannot complete job in pending status (code: INVALID_TRANSITION)"},
        {{start}, start, "Job j1 failed: Cannot start job in running status (code: INVALID_TRANSITION)"},
        {{start, complete}, cancel, "Job j1 failed: Cannot cancel job in succeeded status (code: INVALID_TRANSITION)"},
        {{fail}, cancel, "Job j1 failed: Cannot cancel job in failed status (code: INVALID_TRANSITION)"},
        {{start, complete}, fail, "Job j1 failed: Cannot fail job in succeeded status (code: INVALID_TRANSITION)"},
        {{cancel}, start, "Job j1 failed: Cannot start job in cancelled status (code: INVALID_TRANSITION)"},
        {{cancel}, complete, "Job j1 failed: Cannot complete job in cancelled status (code: INVALID_TRANSITION)"},
    };
    for (const auto& c : cases) {
        // Each row gets a new job, and the clock gives a different time at each of its first six
        // readings. A refused step that wrote a start or end time would therefore store a visibly
        // different number.
        jobs::JobLifecycle l("j1", readings({1.0, 2.0, 3.0, 4.0, 5.0, 6.0}));
        for (const auto& step : c.before) ASSERT_TRUE(step(l));
        // The state is copied before the refused step and compared after it. The step has to check
        // the status before it touches a time or adds an event, or one of these four values would
        // differ.
        const auto status = l.status();
        const auto started = l.started_at();
        const auto ended = l.ended_at();
        const auto count = l.events().size();
        auto r = c.refused(l);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), CoreError::Kind::JobFailed);
        // The code is the stable part to test for. The kind is JobFailed for each refused
        // transition, including a refused cancel, so the kind alone doesn't mean that the job
        // itself failed.
        EXPECT_EQ(r.error().job_info()->code, "INVALID_TRANSITION");
        EXPECT_EQ(r.error().to_string(), c.text);
        EXPECT_EQ(l.status(), status);
        EXPECT_EQ(l.started_at(), started);
        EXPECT_EQ(l.ended_at(), ended);
        EXPECT_EQ(l.events().size(), count);
    }
}

TEST(ApiJobLifecycle, StatusWords) {
    using S = jobs::JobStatus;
    // Outer blanks and case are ignored, and one inner blank counts as an underscore: " In
    // Progress " becomes in_progress. Two inner blanks or a hyphen don't match. Several words lead
    // to one status, such as complete, completed, success and succeeded, which the stricter parser
    // for remote statuses doesn't do. A blank text gives nullopt and not Pending.
    struct Case {
        const char* text;
        std::optional<S> status;
    } cases[] = {
        {" In Progress ", S::Running}, {"in_progress", S::Running}, {"in-progress", std::nullopt},
        {"in  progress", std::nullopt}, {"COMPLETE", S::Succeeded}, {"completed", S::Succeeded},
        {"Success", S::Succeeded},     {"succeeded", S::Succeeded}, {"error", S::Failed},
        {"FAILURE", S::Failed},        {"Cancel", S::Cancelled},    {"CANCELED", S::Cancelled},
        {"queued", S::Queued},         {"\tpaused\n", S::Paused},   {"pending", S::Pending},
        {"", std::nullopt},            {"   ", std::nullopt},       {"done", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(jobs::parse_job_status(c.text), c.status) << c.text;
    // The three finished states are the ones that the transition table above lets nothing leave. A
    // paused job has stopped for now but is not finished, so a loop that waits for a terminal
    // status must go on waiting for it.
    EXPECT_TRUE(jobs::is_terminal(S::Succeeded));
    EXPECT_TRUE(jobs::is_terminal(S::Failed));
    EXPECT_TRUE(jobs::is_terminal(S::Cancelled));
    EXPECT_FALSE(jobs::is_terminal(S::Paused));
    EXPECT_FALSE(jobs::is_terminal(S::Running));
    EXPECT_EQ(jobs::status_word(S::Cancelled), "cancelled");
}

}  // namespace
