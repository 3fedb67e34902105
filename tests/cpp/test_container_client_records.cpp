// The records of the task-container protocol: what each reader accepts, the exact text
// of each refusal, defaults, both read forms, and what the writers give.
#include "core/container/types.hpp"
#include "support/json_text.hpp"
#include "support/record_reading.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace orvex;
using namespace orvex::container::types;
using orvex::test::J;
using orvex::test::read_error;
using orvex::test::read_ok;

// ---------------------------------------------------------------- health, info, task info

TEST(ContainerRecordsInfo, HealthReads) {
    // Only "healthy" is required. Absent optional fields read as empty and are written as null, in
    // the order the record declares them, and an unknown key such as "x" is passed over.
    auto h = read_ok<HealthResponse>(R"({"healthy": true})");
    EXPECT_TRUE(h.healthy);
    EXPECT_FALSE(h.auth);
    EXPECT_FALSE(h.version);
    EXPECT_EQ(record::to_json_text(h), R"({"healthy":true,"auth":null,"version":null})");
    auto full = read_ok<HealthResponse>(R"({"healthy": false, "auth": {"required": false}, "version": "1", "x": {}})");
    ASSERT_TRUE(full.auth);
    EXPECT_FALSE(full.auth->required);
    EXPECT_FALSE(full.auth->expected_prefix);
    // A null for an optional record means the same as leaving it out.
    EXPECT_FALSE(read_ok<HealthResponse>(R"({"healthy": true, "auth": null})").auth);
    // The array form gives fields by position, and optional ones at the end may be left off.
    EXPECT_TRUE(read_ok<HealthResponse>("[true]").healthy);
}

TEST(ContainerRecordsInfo, HealthRefusals) {
    // Each row holds a reader, a text and the expected message, with "<read>" where reading
    // succeeds. Keys match by exact case, and values are not converted: "true" in quotes is no
    // boolean. In the array form elements are read in order before the length is judged, so [true,
    // 1, null, null] reports the bad second element and not the extra fourth.
    test::check_reads({
        {read_error<HealthResponse>, R"({})", "missing field `healthy`"},
        {read_error<HealthResponse>, R"({"Healthy": true})", "missing field `healthy`"},
        {read_error<HealthResponse>, R"({"healthy": "true"})", "invalid type: string \"true\", expected a boolean"},
        {read_error<HealthResponse>, R"({"healthy": null})", "invalid type: null, expected a boolean"},
        {read_error<HealthResponse>, R"("up")", "invalid type: string \"up\", expected struct HealthResponse"},
        {read_error<HealthResponse>, R"({"healthy": true, "auth": {}})", "missing field `required`"},
        {read_error<HealthResponse>, "[]", "invalid length 0, expected struct HealthResponse with 3 elements"},
        {read_error<HealthResponse>, "[true, null, null, null]", "invalid length 4, expected fewer elements in array"},
        {read_error<HealthResponse>, "[true, 1, null, null]", "invalid type: integer `1`, expected struct AuthInfo"},
        {read_error<AuthInfo>, "[]", "invalid length 0, expected struct AuthInfo with 2 elements"},
    });
}

TEST(ContainerRecordsInfo, InfoAndItsParts) {
    // No field is required here, so an empty object and an empty array both read, and both write
    // five nulls.
    for (const char* empty : {"{}", "[]"}) {
        auto info = read_ok<InfoResponse>(empty);
        EXPECT_EQ(record::to_json_text(info),
                  R"({"service":null,"dataset":null,"rubrics":null,"inference":null,"limits":null})");
    }
    // The free-form parts take what JSON they are given: "service" keeps a nested list and a null,
    // and "rubrics" may be a plain number. Only the typed parts are checked.
    auto info = read_ok<InfoResponse>(
        R"({"service": {"b": [1], "a": null}, "dataset": {"splits": ["t"], "default_split": "other"}, "rubrics": 3,
            "limits": {"max_turns": -1, "timeout_seconds": 2147483647}, "dataset_extra": 1})");
    EXPECT_EQ(*info.service, J(R"({"a": null, "b": [1]})"));
    EXPECT_EQ(info.dataset->default_split, "other");  // need not be a split
    // The limits are checked for the range of their type and not for sense: -1 is accepted, and
    // 2147483647 is the largest value that fits.
    EXPECT_EQ(info.limits->max_turns, -1);
    EXPECT_EQ(info.limits->timeout_seconds, 2147483647);
    EXPECT_FALSE(read_ok<InfoResponse>(R"({"dataset": null})").dataset);
    // A number with a fraction part is the wrong type even when whole, as 10.0 is, while an
    // integer that does not fit is the wrong value; 2147483648 is the first past the i32 range.
    // The last rows show how far the array forms reach: four elements are too many for
    // InferenceInfo but fit LimitsInfo, and an empty array is enough for DatasetInfo.
    test::check_reads({
        {read_error<InfoResponse>, R"({"limits": {"max_turns": 10.0}})",
         "invalid type: floating point `10.0`, expected i32"},
        {read_error<InfoResponse>, R"({"limits": {"max_turns": 3000000000}})",
         "invalid value: integer `3000000000`, expected i32"},
        {read_error<InfoResponse>, R"({"limits": {"max_turns": 2147483648}})",
         "invalid value: integer `2147483648`, expected i32"},
        {read_error<InfoResponse>, R"({"dataset": {"splits": null}})", "invalid type: null, expected a sequence"},
        {read_error<InfoResponse>, R"({"dataset": {"splits": ["a", 1]}})", "invalid type: integer `1`, expected a string"},
        {read_error<InfoResponse>, "[null, null, null, null, null, null]", "invalid length 6, expected fewer elements in array"},
        {read_error<DatasetInfo>, "[]", "<read>"},
        {read_error<InferenceInfo>, "[null, null, null, null]", "invalid length 4, expected fewer elements in array"},
        {read_error<LimitsInfo>, "[1, 2, 3, 4]", "<read>"},
    });
}

TEST(ContainerRecordsInfo, TaskInfoDefaultsAndOrder) {
    // Only "task" is required; the dataset, inference and limits parts come out as records with
    // nothing set, not as missing ones.
    auto t = read_ok<TaskInfo>(R"({"task": {"id": "a", "name": "A"}, "task_metadata": {"k": null}})");
    EXPECT_TRUE(t.dataset.splits.empty());
    EXPECT_FALSE(t.dataset.id);
    EXPECT_FALSE(t.inference.model);
    EXPECT_FALSE(t.limits.max_turns);
    // A metadata key whose value is null stays in the map, so "present but null" can still be told
    // from "absent".
    ASSERT_EQ(t.task_metadata.count("k"), 1u);
    EXPECT_TRUE(t.task_metadata.at("k").is_null());
    // A part with a default may be left out but may not be null, so "dataset": null is refused
    // here although InfoResponse accepts it. The array row at the end reads because the task
    // descriptor needs only its id and name, and the other four parts of TaskInfo may be left off.
    test::check_reads({
        {read_error<TaskInfo>, R"({})", "missing field `task`"},
        {read_error<TaskInfo>, R"({"task": {}})", "missing field `id`"},
        {read_error<TaskInfo>, R"({"task": {"id": "a"}})", "missing field `name`"},
        {read_error<TaskInfo>, R"({"task": ["a"]})", "invalid length 1, expected struct TaskDescriptor with 4 elements"},
        {read_error<TaskInfo>, R"({"task": {"id": "a", "name": "A"}, "dataset": null})",
         "invalid type: null, expected struct DatasetInfo"},
        {read_error<TaskInfo>, R"({"task": {"id": "a", "name": "A"}, "task_metadata": null})",
         "invalid type: null, expected a map"},
        // "limits" sorts before "task": its fault is the one reported.
        {read_error<TaskInfo>, R"({"task": {"id": "a"}, "limits": {"max_turns": "x"}})",
         "invalid type: string \"x\", expected i32"},
        {read_error<TaskInfo>, "[]", "invalid length 0, expected struct TaskInfo with 5 elements"},
        {read_error<TaskInfo>, R"([["a", "A"]])", "<read>"},
    });
    // One bad item fails the whole list: the first record is fine, but no partial list comes back
    // when the second lacks its task. An empty list is valid.
    auto list = read_task_info_list(J(R"([{"task": {"id": "a", "name": "A"}}, {"dataset": {}}])"));
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().message, "missing field `task`");
    EXPECT_TRUE(read_task_info_list(J("[]"))->empty());
}

// ---------------------------------------------------------------- rollout request

TEST(ContainerRecordsRequest, MinimalRequestAndItsDefaults) {
    // Three fields are enough for a request. The written form then spells out the rest: on_done is
    // "reset", the safety part has 3600 and true, and optional fields appear as null. The unknown
    // "zzz" is not carried over.
    auto r = read_ok<RolloutRequest>(R"({"trace_correlation_id": "t", "env": {}, "policy": {}, "zzz": [1]})");
    EXPECT_EQ(to_value(r), J(R"({"trace_correlation_id": "t", "on_done": "reset",
        "env": {"env_id": null, "env_name": null, "config": {}, "seed": null},
        "policy": {"policy_id": null, "policy_name": null, "config": {}, "output_mode": null, "structured_config": null},
        "safety": {"max_time_s": 3600, "max_memory_mb": null, "allow_network": true},
        "training_session_id": null, "orvex_base_url": null, "planner_mode": null, "paired_eval": null,
        "waypoint_plan_request": null, "context_overrides": null, "override_bundle_id": null})"));
    // The default is also available as a function, and it must agree with what reading fills in.
    EXPECT_EQ(default_on_done(), "reset");
    // The three required fields come first in the array form, so this short array is complete and
    // equals the object form in all its fields.
    auto a = read_ok<RolloutRequest>(R"(["t", {}, {}])");
    EXPECT_EQ(to_value(a), to_value(r));
    // An empty correlation id is accepted, since only its presence and type are checked. A partly
    // filled safety record keeps the defaults of the fields it does not name, here 3600 and true.
    auto s = read_ok<RolloutRequest>(R"({"trace_correlation_id": "", "env": [], "policy": [], "safety": {"max_memory_mb": 512}})");
    EXPECT_EQ(s.safety.max_time_s, 3600);
    EXPECT_EQ(s.safety.max_memory_mb, 512);
    EXPECT_TRUE(s.safety.allow_network);
    // Position decides the meaning at both levels: safety is the fifth element of the request, and
    // allow_network the third element within it.
    EXPECT_FALSE(read_ok<RolloutRequest>(R"(["t", {}, {}, "reset", [3600, null, false]])").safety.allow_network);
    // The list mixes both forms: the first override is an object and the second an array, whose
    // first element is file_artifacts. So {"f": "x"} lands there without being named.
    auto p = read_ok<RolloutRequest>(
        R"({"trace_correlation_id": "t", "env": {"seed": -5}, "policy": {}, "paired_eval": {"b": 1},
            "training_session_id": null, "context_overrides": [{"env_vars": {"A": "1"}}, [{"f": "x"}]]})");
    EXPECT_EQ(p.env.seed, -5);
    EXPECT_EQ(*p.paired_eval, J(R"({"b": 1})"));
    EXPECT_FALSE(p.training_session_id);
    ASSERT_EQ(p.context_overrides->size(), 2u);
    EXPECT_EQ((*p.context_overrides)[1].file_artifacts.at("f"), "x");
}

TEST(ContainerRecordsRequest, Refusals) {
    // The base holds the three required fields, so the member added by with() is the only thing
    // that can be refused in those rows.
    const std::string base = R"("trace_correlation_id": "t", "env": {}, "policy": {})";
    auto with = [&](const std::string& more) { return "{" + base + ", " + more + "}"; };
    // Missing fields are reported in the order of declaration: an empty object names
    // trace_correlation_id, although "env" sorts before it. Numbers are checked against their type
    // alone, so a max_time_s of -1 reads, while 9223372036854775808, which is 2^63, is one too
    // many for the seed. The last two rows differ only in their first element: with 13 elements
    // the length is reported, unless an earlier element is already wrong.
    test::check_reads({
        {read_error<RolloutRequest>, "{}", "missing field `trace_correlation_id`"},
        {read_error<RolloutRequest>, R"({"trace_correlation_id": "t"})", "missing field `env`"},
        {read_error<RolloutRequest>, R"({"trace_correlation_id": null, "env": {}, "policy": {}})",
         "invalid type: null, expected a string"},
        {read_error<RolloutRequest>, with(R"("on_done": null)"), "invalid type: null, expected a string"},
        {read_error<RolloutRequest>, with(R"("safety": null)"), "invalid type: null, expected struct RolloutSafetyConfig"},
        {read_error<RolloutRequest>, with(R"("safety": {"max_time_s": 3600.0})"),
         "invalid type: floating point `3600.0`, expected i32"},
        {read_error<RolloutRequest>, with(R"("safety": {"max_time_s": 2147483648})"),
         "invalid value: integer `2147483648`, expected i32"},
        {read_error<RolloutRequest>, with(R"("safety": {"max_time_s": -1})"), "<read>"},
        {read_error<RolloutRequest>, with(R"("safety": {"allow_network": "no"})"),
         "invalid type: string \"no\", expected a boolean"},
        {read_error<RolloutRequest>, with(R"("safety": [3600, null, false, 1])"),
         "invalid length 4, expected fewer elements in array"},
        {read_error<RolloutRequest>, R"({"trace_correlation_id": "t", "env": {"seed": 9223372036854775808}, "policy": {}})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {read_error<RolloutRequest>, R"({"trace_correlation_id": "t", "env": {"config": null}, "policy": {}})",
         "invalid type: null, expected a map"},
        {read_error<RolloutRequest>, with(R"("context_overrides": {})"), "invalid type: map, expected a sequence"},
        {read_error<RolloutRequest>, R"("t")", "invalid type: string \"t\", expected struct RolloutRequest"},
        {read_error<RolloutRequest>, "[]", "invalid length 0, expected struct RolloutRequest with 12 elements"},
        {read_error<RolloutRequest>, R"(["t"])", "invalid length 1, expected struct RolloutRequest with 12 elements"},
        {read_error<RolloutRequest>, R"(["t", {}])", "invalid length 2, expected struct RolloutRequest with 12 elements"},
        {read_error<RolloutRequest>, R"(["t", {}, {}, "reset", {}, null, null, null, null, null, null, null, 1])",
         "invalid length 13, expected fewer elements in array"},
        {read_error<RolloutRequest>, R"([1, {}, {}, "reset", {}, null, null, null, null, null, null, null, 1])",
         "invalid type: integer `1`, expected a string"},
    });
}

// ---------------------------------------------------------------- rollout response

TEST(ContainerRecordsResponse, MetricsDefaultsAndForms) {
    // An integer is accepted where a floating figure is expected, so 1 reads as 1.0 and is written
    // that way. The details default to an empty map and not to null, unlike the other fields that
    // may be left out.
    auto m = read_ok<RolloutMetrics>(R"({"outcome_reward": 1})");
    EXPECT_EQ(m.outcome_reward, 1.0);
    EXPECT_TRUE(m.details.empty());
    EXPECT_EQ(record::to_value(m), J(R"({"outcome_reward": 1.0, "event_rewards": null, "outcome_objectives": null,
        "event_objectives": null, "instance_objectives": null, "details": {}, "horizon_bin_success": null,
        "eta": null, "reach": null, "pi_gap": null, "planner_used": null, "planner_failure_code": null,
        "multi_agent": null})"));
    EXPECT_EQ(read_ok<RolloutMetrics>("[0.5]").outcome_reward, 0.5);
    // An empty object is a value in its own right here and does not turn into null.
    EXPECT_EQ(read_ok<RolloutMetrics>(R"({"outcome_reward": 0, "multi_agent": {}})").multi_agent, J("{}"));
    // Null may stand for event_rewards as a whole, but not for one of its elements. In the first
    // row of 14 elements the second is a number where a list belongs, and that is found before the
    // length; the other row puts valid values in all 13 places, with a map in the sixth for
    // details, so only the surplus element is left to report.
    test::check_reads({
        {read_error<RolloutMetrics>, "{}", "missing field `outcome_reward`"},
        {read_error<RolloutMetrics>, R"({"eta": 1})", "missing field `outcome_reward`"},
        {read_error<RolloutMetrics>, R"({"outcome_reward": 1, "details": null})", "invalid type: null, expected a map"},
        {read_error<RolloutMetrics>, R"({"outcome_reward": 1, "planner_used": 1})",
         "invalid type: integer `1`, expected a boolean"},
        {read_error<RolloutMetrics>, R"({"outcome_reward": 1, "eta": "0.5"})",
         "invalid type: string \"0.5\", expected f64"},
        {read_error<RolloutMetrics>, R"({"outcome_reward": 1, "event_rewards": [1, null]})",
         "invalid type: null, expected f64"},
        {read_error<RolloutMetrics>, R"({"outcome_reward": 1, "event_rewards": null})", "<read>"},
        {read_error<RolloutMetrics>, R"({"outcome_reward": 1, "event_objectives": [{}, null]})",
         "invalid type: null, expected a map"},
        // "details" sorts first of the faulty keys.
        {read_error<RolloutMetrics>, R"({"outcome_reward": 1, "details": null, "eta": "x"})",
         "invalid type: null, expected a map"},
        {read_error<RolloutMetrics>, "[]", "invalid length 0, expected struct RolloutMetrics with 13 elements"},
        {read_error<RolloutMetrics>, "[1,2,3,4,5,6,7,8,9,10,11,12,13,14]", "invalid type: integer `2`, expected a sequence"},
        {read_error<RolloutMetrics>, "[1,null,null,null,null,{},null,null,null,null,null,null,null,14]",
         "invalid length 14, expected fewer elements in array"},
        {read_error<RolloutMetrics>, "true", "invalid type: boolean `true`, expected struct RolloutMetrics"},
    });
}

TEST(ContainerRecordsResponse, ResponseReadsAndRefusals) {
    // "metrics" is read as another name for reward_info, and its value may itself be in the array
    // form, so [2] gives an outcome reward of 2.0.
    auto r = read_ok<RolloutResponse>(R"({"trace_correlation_id": "x", "metrics": [2], "artifact": [],
        "success_status": "success", "trace": null})");
    EXPECT_EQ(r.reward_info.outcome_reward, 2.0);
    // An empty artifact list differs from none: it is kept and written back as [], whereas the
    // null trace reads as absent.
    ASSERT_TRUE(r.artifact);
    EXPECT_TRUE(r.artifact->empty());
    EXPECT_FALSE(r.trace);
    json::Value written = to_value(r);
    // The writer uses only the name reward_info, so a response read under the other name changes
    // its key when written. Its size is 8 because absent fields are written as null and not
    // dropped.
    EXPECT_TRUE(written.contains("reward_info"));
    EXPECT_FALSE(written.contains("metrics"));
    EXPECT_EQ(written.at("artifact"), J("[]"));
    EXPECT_EQ(written.at("success_status"), "success");
    EXPECT_EQ(written.size(), 8u);
    EXPECT_EQ(read_ok<RolloutResponse>(R"(["x", {"outcome_reward": 1}])").reward_info.outcome_reward, 1.0);
    // The two names fill one field, so giving both is a duplicate even when the contents are
    // equal, and the message uses the name reward_info in this case as in the missing one. A
    // success_status must be one of the six listed words, but null is accepted and means none.
    test::check_reads({
        {read_error<RolloutResponse>, R"({"trace_correlation_id": "x", "metrics": {"outcome_reward": 1}, "reward_info": {"outcome_reward": 1}})",
         "duplicate field `reward_info`"},
        {read_error<RolloutResponse>, "{}", "missing field `trace_correlation_id`"},
        {read_error<RolloutResponse>, R"({"trace_correlation_id": "x"})", "missing field `reward_info`"},
        {read_error<RolloutResponse>, R"({"trace_correlation_id": 1, "reward_info": [1]})",
         "invalid type: integer `1`, expected a string"},
        {read_error<RolloutResponse>, R"({"trace_correlation_id": "x", "reward_info": null})",
         "invalid type: null, expected struct RolloutMetrics"},
        {read_error<RolloutResponse>, R"({"trace_correlation_id": "x", "reward_info": [1], "artifact": {}})",
         "invalid type: map, expected a sequence"},
        {read_error<RolloutResponse>, R"({"trace_correlation_id": "x", "reward_info": [1], "override_application_results": {}})",
         "invalid type: map, expected a sequence"},
        {read_error<RolloutResponse>, R"({"trace_correlation_id": "x", "reward_info": [1], "success_status": "won"})",
         "unknown variant `won`, expected one of `success`, `timeout`, `network_error`, `apply_failed`, `runtime_error`, `failure`"},
        {read_error<RolloutResponse>, R"({"trace_correlation_id": "x", "reward_info": [1], "success_status": null})", "<read>"},
        {read_error<RolloutResponse>, R"(["x"])", "invalid length 1, expected struct RolloutResponse with 8 elements"},
        {read_error<RolloutResponse>, "[]", "invalid length 0, expected struct RolloutResponse with 8 elements"},
        {read_error<RolloutResponse>, "3", "invalid type: integer `3`, expected struct RolloutResponse"},
    });
}

TEST(ContainerRecordsResponse, NonFiniteFiguresAreNullInJson) {
    // The record is filled in directly because JSON text has no way to write NaN or infinity, so
    // no reader could produce these figures.
    RolloutResponse r;
    r.trace_correlation_id = "x";
    r.reward_info.outcome_reward = std::nan("");
    r.reward_info.event_rewards = std::vector<double>{1.0, test::kInf};
    r.reward_info.outcome_objectives = ObjectiveValues{{"acc", -test::kInf}};
    r.reward_info.eta = test::kNaN;
    json::Value v = to_value(r);
    EXPECT_TRUE(v.at("reward_info").at("outcome_reward").is_null());
    // The infinite entry becomes null in its place, so the list keeps its length and the other
    // figures keep their positions.
    EXPECT_EQ(v.at("reward_info").at("event_rewards"), J("[1.0, null]"));
    EXPECT_EQ(v.at("reward_info").at("outcome_objectives"), J(R"({"acc": null})"));
    EXPECT_TRUE(v.at("reward_info").at("eta").is_null());
    // Read back, the null outcome reward is refused.
    auto back = read_rollout_response(v);
    ASSERT_FALSE(back);
    // The message names a type and no field. A null inside event_rewards is refused in the same
    // words, and that key sorts before outcome_reward. The null eta alone would read as an absent
    // figure.
    EXPECT_EQ(back.error().message, "invalid type: null, expected f64");
}

}  // namespace
