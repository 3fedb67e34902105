// Every route of the service as the client writes it, from every builder that writes
// one: the literal texts below are what goes on the wire, for ids that need no encoding
// and for ids that hold "/", "?", "#", "%", a space, non-ASCII text or "..".
#include "core/api/container.hpp"
#include "core/api/routes.hpp"
#include "core/endpoints.hpp"
#include "core/orchestration/event_schemas.hpp"
#include "core/orchestration/prompt_learning_job.hpp"
#include "core/streaming/endpoints.hpp"
#include "core/streaming/events.hpp"
#include "core/trace_upload.hpp"
#include "core/urls.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

namespace route_table {

using orvex::api::routes::ApiVersion;
namespace routes = orvex::api::routes;
namespace endpoints = orvex::endpoints;

// Both fields view string literals with static storage, so the table can be read at any time
// without owning text.
struct IdCase {
    std::string_view id;
    std::string_view segment;  // as encode_path_segment writes it
};

// A slash inside an id must become %2F, or it would split the id into two segments. Non-ASCII text
// is encoded byte by byte, so "é" (C3 A9) gives %C3%A9. Dots stay as they are in "../x", where the
// encoded slash already makes one harmless segment, but an id that is exactly ".." has both dots
// encoded.
const IdCase kIds[] = {
    {"pl_1", "pl_1"},
    {"a/b", "a%2Fb"},
    {"a?b", "a%3Fb"},
    {"a#b", "a%23b"},
    {"100%", "100%25"},
    {"a b", "a%20b"},
    {"\xC3\xA9t\xC3\xA9", "%C3%A9t%C3%A9"},
    {"..", "%2E%2E"},
    {"../x", "..%2Fx"},
};

// Makes an owning string, because a string_view cannot be joined to a literal with +.
std::string s(std::string_view v) { return std::string(v); }

TEST(ApiRouteTable, FixedPaths) {
    EXPECT_EQ(endpoints::offline_jobs, "/api/v1/offline/jobs");
    EXPECT_EQ(endpoints::worker_token_header, "X-OrvexTunnel-Worker-Token");
    EXPECT_EQ(endpoints::demo_keys, "/api/demo/keys");
    EXPECT_EQ(endpoints::device_init, "/api/auth/device/init");
    EXPECT_EQ(endpoints::device_token, "/api/auth/device/token");
    EXPECT_EQ(orvex::api::container::deployments_path, "/api/container/deployments");
    EXPECT_EQ(orvex::trace_upload::upload_url_path, "/v1/traces/upload-url");
    EXPECT_EQ(endpoints::tunnels, "/api/v1/tunnels");
    // Differs from the tunnels path above only by its closing slash; the two constants are
    // separate and must not be merged.
    EXPECT_EQ(endpoints::tunnel_create, "/api/v1/tunnels/");
    EXPECT_EQ(endpoints::tunnel_rotate, "/api/v1/tunnels/rotate");
    EXPECT_EQ(endpoints::leases, "/lease");
    EXPECT_EQ(endpoints::lease_action("l-1", "release"), "/lease/l-1/release");
    // The id is encoded and the action is appended after it: "/" becomes %2F, the space %20, ":"
    // %3A and "é" its two bytes.
    EXPECT_EQ(endpoints::lease_action("a/b c:\xC3\xA9", "renew"), "/lease/a%2Fb%20c%3A%C3%A9/renew");
    // This one is relative: no leading slash and no "/api/v1", unlike offline_jobs at the top of
    // the test.
    EXPECT_EQ(endpoints::offline_jobs_collection, "offline/jobs");

    // The versioned bases start at "/v1" or "/v2" without "/api"; a caller that needs the full
    // path puts "/api" in front.
    EXPECT_EQ(routes::offline_jobs_base(ApiVersion::V1), "/v1/offline/jobs");
    EXPECT_EQ(routes::offline_jobs_base(ApiVersion::V2), "/v2/offline/jobs");
    EXPECT_EQ(routes::online_sessions_base(ApiVersion::V1), "/v1/online/sessions");
    EXPECT_EQ(routes::online_sessions_base(ApiVersion::V2), "/v2/online/sessions");
    EXPECT_EQ(routes::policy_systems_base(ApiVersion::V1), "/v1/policy-optimization/systems");
    EXPECT_EQ(routes::policy_systems_base(ApiVersion::V2), "/v2/policy-optimization/systems");

    // The base has a path of its own, "/x", which has to survive: routes are appended to it and do
    // not replace it.
    const std::string base = "https://svc.example/x";
    EXPECT_EQ(orvex::urls::backend_me_url(base), base + "/api/v1/me");
    EXPECT_EQ(orvex::urls::backend_health_url(base), base + "/health");
    EXPECT_EQ(orvex::urls::backend_demo_keys_url(base), base + "/api/demo/keys");
    // Trailing slashes of the base are dropped before joining, so "x//" does not give
    // "x///api/v1/me".
    EXPECT_EQ(orvex::urls::backend_me_url(base + "//"), base + "/api/v1/me");
    EXPECT_EQ(orvex::orchestration::event_schemas::schema_base_url(),
              s(orvex::urls::default_frontend_url()) + "/schemas/events/");
}

// Runs each id through the separate builders and compares them with the same literal text, so a
// builder that skips the encoding or changes a prefix fails here.
TEST(ApiRouteTable, JobPathsAgreeAcrossBuilders) {
    using orvex::streaming::StreamEndpoints;
    for (const auto& c : kIds) {
        const std::string id(c.id), seg(c.segment);
        // Adds the id to each failure message inside this round; without it a failed line would
        // not tell which id broke.
        SCOPED_TRACE(id);
        // The job as the jobs client and the streams reach it: the same text both ways.
        EXPECT_EQ(endpoints::offline_job(id), "/api/v1/offline/jobs/" + seg);
        // Ties the two families together: the versioned V1 path with "/api" in front is exactly
        // the path of the jobs client.
        EXPECT_EQ("/api" + routes::offline_job_path(id, ApiVersion::V1), endpoints::offline_job(id));
        for (const auto v : {ApiVersion::V1, ApiVersion::V2}) {
            const std::string w(routes::version_word(v));
            EXPECT_EQ(routes::offline_job_path(id, v), "/" + w + "/offline/jobs/" + seg);
            EXPECT_EQ(routes::offline_job_subpath(id, "events", v), "/" + w + "/offline/jobs/" + seg + "/events");
            EXPECT_EQ(routes::online_session_path(id, v), "/" + w + "/online/sessions/" + seg);
            // The subpath carries its own leading slash here, while "events" above has none; in
            // both cases a single slash joins it.
            EXPECT_EQ(routes::online_session_subpath(id, "/metrics", v), "/" + w + "/online/sessions/" + seg + "/metrics");
            EXPECT_EQ(routes::policy_system_path(id, v), "/" + w + "/policy-optimization/systems/" + seg);
        }
        // Eval and PromptLearning events are read from the same offline job route, so the kind
        // does not show in the path.
        EXPECT_EQ(orvex::events::event_kind_path(orvex::events::EventKind::PromptLearning, id),
                  "/api/v1/offline/jobs/" + seg + "/events");
        EXPECT_EQ(orvex::events::event_kind_path(orvex::events::EventKind::Eval, id),
                  "/api/v1/offline/jobs/" + seg + "/events");
        EXPECT_EQ(orvex::events::poll_url("http://h:1/", orvex::events::EventKind::Eval, id),
                  "http://h:1/api/v1/offline/jobs/" + seg + "/events");
        // The stream hangs below the events path, and both trailing slashes of the base are
        // removed first.
        EXPECT_EQ(orvex::orchestration::prompt_learning::event_stream_url("http://h:1//", id),
                  "http://h:1/api/v1/offline/jobs/" + seg + "/events/stream");

        // URL parsers treat "%2E%2E" as a parent step just like "..", so encoding alone does not
        // keep this id in its place. "../x" is not refused, since it encodes to the ordinary
        // segment "..%2Fx".
        if (id == "..") {
            // An id that cannot stand as one segment is refused before any path is used.
            EXPECT_FALSE(StreamEndpoints::learning(id).has_value());
            EXPECT_FALSE(StreamEndpoints::prompt_learning(id).has_value());
            EXPECT_FALSE(orvex::api::container::deployment_path(id).has_value());
            // Leaves before the ASSERT_TRUE lines below, which would end the test and leave the
            // next id unchecked.
            continue;
        }
        const auto learning = StreamEndpoints::learning(id);
        ASSERT_TRUE(learning.has_value());
        EXPECT_EQ(learning->status, "/learning/jobs/" + seg);
        EXPECT_EQ(learning->events, "/learning/jobs/" + seg + "/events");
        EXPECT_EQ(learning->metrics, "/learning/jobs/" + seg + "/metrics");
        EXPECT_EQ(learning->timeline, "/learning/jobs/" + seg + "/timeline");
        EXPECT_EQ(learning->events_stream_url(), "/learning/jobs/" + seg + "/events/stream");
        const auto sft = StreamEndpoints::sft(id);
        ASSERT_TRUE(sft.has_value());
        EXPECT_EQ(sft->status, "/sft/jobs/" + seg);
        EXPECT_EQ(sft->events, "/sft/jobs/" + seg + "/events");
        EXPECT_EQ(sft->metrics, "/sft/jobs/" + seg + "/metrics");
        // No timeline route exists for this kind, so the field is empty instead of holding a path
        // that would be requested in vain.
        EXPECT_EQ(sft->timeline, std::nullopt);
        const auto graph = StreamEndpoints::graph_optimization(id);
        ASSERT_TRUE(graph.has_value());
        EXPECT_EQ(graph->status, "/graphs/optimization/jobs/" + seg);
        EXPECT_EQ(graph->events, "/graphs/optimization/jobs/" + seg + "/events");
        EXPECT_EQ(graph->metrics, "/graphs/optimization/jobs/" + seg + "/metrics");
        const auto pl = StreamEndpoints::prompt_learning(id);
        ASSERT_TRUE(pl.has_value());
        // Prompt learning jobs live under the offline job route with "/api/v1", unlike the three
        // kinds above, whose paths have no such prefix.
        EXPECT_EQ(pl->status, endpoints::offline_job(id));
        EXPECT_EQ(pl->events, "/api/v1/offline/jobs/" + seg + "/events");
        EXPECT_EQ(pl->metrics, "/api/v1/offline/jobs/" + seg + "/metrics");
        EXPECT_EQ(pl->timeline, std::nullopt);
        EXPECT_EQ(pl->events_stream_url(), "/api/v1/offline/jobs/" + seg + "/events/stream");
        // A refusal turns into the word "refused", which shows up as a plain mismatch and avoids
        // reading an empty result.
        EXPECT_EQ(orvex::api::container::deployment_path(id).value_or("refused"),
                  "/api/container/deployments/" + seg);
    }
}

}  // namespace route_table

}  // namespace
