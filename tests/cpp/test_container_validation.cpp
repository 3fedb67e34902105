// URL classes of container URLs and the input limits on artifacts, context snapshots and
// lists of context overrides.
#include "core/container/validation.hpp"
#include "core/base/env.hpp"
#include "support/json_text.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace container_validation_test {

using namespace orvex;
using namespace orvex::container::validation;
using data::artifacts::Artifact;
using data::context_override::ContextOverride;
using orvex::test::J;

using orvex::testing::ScopedVar;

// There are three kinds of pattern. "*.x" needs at least one character before ".x"; ".x" is a
// plain suffix test that the host ".x" itself passes; anything else must be equal to the host.
TEST(ContainerValidationHosts, MatchesPatternsByteForByte) {
    struct Case {
        const char* host;
        const char* pattern;
        bool matches;
    };
    // The first two kinds differ on the host .example.test: the star needs something in front of
    // the dot, the bare dot does not. An empty pattern matches nothing, not even an empty host.
    // Letter case is compared as it stands, so callers have to lower-case both sides first.
    const Case cases[] = {
        {"a.example.test", "*.example.test", true}, {"example.test", "*.example.test", false},
        {"badexample.test", "*.example.test", false}, {".example.test", "*.example.test", false},
        {"x..example.test", "*.example.test", true}, {"a.example.test", ".example.test", true},
        {".example.test", ".example.test", true},    {"example.test", ".example.test", false},
        {"example.test", "example.test", true},      {"a.example.test", "example.test", false},
        {"", "", false},                             {"x", "", false},
        {"EXAMPLE.test", "example.test", false},
    };
    for (const auto& c : cases) EXPECT_EQ(host_matches_pattern(c.host, c.pattern), c.matches) << c.host << " ~ " << c.pattern;
}

// Goes from the parser to its effect: the patterns are read from a comma-separated variable and
// extend the hosts that count as tunnels.
TEST(ContainerValidationHosts, ReadsExtraPatternsFromAVariable) {
    // Entries are trimmed and lower-cased, and empty ones are dropped. The lower-casing matters
    // because the pattern match itself is case-sensitive, and a kept empty entry would be a
    // pattern that matches nothing.
    EXPECT_EQ(parse_host_list("  .Example.test ,  *.corp.test , , "),
              (std::vector<std::string>{".example.test", "*.corp.test"}));
    EXPECT_TRUE(parse_host_list(" \t ").empty());
    // The value is set before the URL checks, which have to see it when they are called.
    ScopedVar v(std::string(trusted_hosts_var), "  .example.test ,  *.corp.test , , ");
    for (const char* url : {"https://a.example.test/s/rt_1", "https://b.corp.test/s/rt_1"})
        EXPECT_TRUE(is_orvextunnel_url(url)) << url;
    // Neither form of pattern covers the bare domain, so a list that should admit example.test has
    // to name it separately.
    for (const char* url : {"https://example.test/s/rt_1", "https://corp.test/s/rt_1"})
        EXPECT_FALSE(is_orvextunnel_url(url)) << url;
}

// A relay tunnel URL needs both an accepted host and a path that starts with /s/rt_. Failing
// either one, or not parsing, gives false and not an error.
TEST(ContainerValidationUrls, TellsRelayTunnelUrls) {
    // The extra patterns are cleared so that a value set in the surrounding environment cannot add
    // hosts and change the answers.
    ScopedVar v(std::string(trusted_hosts_var), std::nullopt);
    const std::string relay = std::string(relay_host);
    struct Case {
        std::string url;
        bool relay;
    };
    // Loopback names and the API hosts are matched exactly, which is why x. before the API host
    // fails. The relay host also admits subdomains, but needs the dot: eu. passes and evil without
    // one does not. Host case is ignored, path case is not: /S/rt_abc fails. The prefix must open
    // the path, and nothing has to follow rt_. The mailto row fails because such a URL has no
    // host.
    const Case cases[] = {
        {"http://localhost:8000/s/rt_abc", true},
        {"https://LOCALHOST/s/rt_abc", true},
        {"ws://127.0.0.1:1/s/rt_", true},
        {"foo://localhost/s/rt_x", true},  // any scheme
        {"http://[::1]:9/s/rt_abc", true},
        {"http://localhost/s/xyz", false},
        {"http://localhost/S/rt_abc", false},
        {"http://localhost/x/s/rt_abc", false},
        {"https://" + relay + "/s/rt_1", true},
        {"https://eu." + relay + "/s/rt_1", true},
        {"https://evil" + relay + "/s/rt_1", false},
        {"https://" + std::string(api_host) + "/s/rt_1", true},
        {"https://" + std::string(dev_api_host) + "/s/rt_1", true},
        {"https://" + std::string(infra_api_host) + "/s/rt_1", true},
        {"https://" + std::string(dev_infra_api_host) + "/s/rt_1", true},
        {"https://x." + std::string(api_host) + "/s/rt_1", false},
        {"https://example.test/s/rt_1", false},
        {"/s/rt_abc", false},
        {"not a url", false},
        {"mailto:localhost/s/rt_1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_orvextunnel_url(c.url), c.relay) << c.url;
}

// A managed URL must use https and have a host that is orvex.ai, one of its subdomains, or a
// subdomain of a managed tunnel suffix.
TEST(ContainerValidationUrls, TellsManagedTunnelUrls) {
    // Cleared for the table below; the variable gets a value of its own near the end of the test.
    ScopedVar v(std::string(managed_hosts_var), std::nullopt);
    struct Case {
        std::string url;
        bool managed;
    };
    // A vector and not an array, because the loop below adds four rows for each suffix. The rows
    // here fix the special case: orvex.ai itself counts, as do deeper subdomains.
    std::vector<Case> cases = {
        {"https://orvex.ai/x", true},
        {"https://a.b.orvex.ai", true},
        {"http://a.orvex.ai", false},
        {"https://notorvex.ai", false},
        {"https://example.test", false},
        {"garbage", false},
    };
    // The rows are derived from the list in the code, so a suffix added there is covered without a
    // change here.
    for (const auto suffix : managed_tunnel_suffixes) {
        // The first character, the dot, is cut off so that the bare domain can be tested as well.
        // Unlike orvex.ai, a bare tunnel domain is not managed.
        const std::string domain(suffix.substr(1));
        cases.push_back({"https://abc." + domain + "/path", true});
        cases.push_back({"https://ABC." + domain, true});
        cases.push_back({"http://abc." + domain, false});
        cases.push_back({"https://" + domain, false});
    }
    for (const auto& c : cases) EXPECT_EQ(is_orvex_managed_ngrok_url(c.url), c.managed) << c.url;
    // A second guard on the same variable. Locals are destroyed in reverse order, so this one is
    // undone before the outer guard restores the value from before the test.
    ScopedVar extra(std::string(managed_hosts_var), "*.tunnels.example.test");
    EXPECT_TRUE(is_orvex_managed_ngrok_url("https://x.tunnels.example.test"));
    // The star form needs a label in front, so the domain named in the pattern is not matched
    // itself.
    EXPECT_FALSE(is_orvex_managed_ngrok_url("https://tunnels.example.test"));
}

// Three things must hold: the scheme is http, the URL parses, and the host is one of a few fixed
// local names. Padding, port, path and host case do not matter.
TEST(ContainerValidationUrls, TellsLocalPlainHttpUrls) {
    struct Case {
        std::string url;
        bool local;
    };
    const Case cases[] = {
        {"http://0.0.0.0:8000", true},
        {"  http://localhost:8001/x \n", true},
        {"http://127.0.0.1", true},
        {"http://LocalHost", true},
        {"http://" + std::string(host_gateway_name) + ":9000", true},
        {"https://localhost", false},
        {"http://[::1]:8000", false},
        {"http://127.0.0.2", false},
        {"http://localhost.example.test", false},
        {"localhost:8000", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_local_http_container_url(c.url), c.local) << c.url;
}

// The second argument says whether a key is present. With one, all the URLs tried here pass;
// without one, the URL decides between Ok and two errors that tell a relay tunnel from other
// remote hosts.
TEST(ContainerValidationUrls, SaysWhenAGepaJobNeedsASigningKey) {
    ScopedVar v(std::string(trusted_hosts_var), std::nullopt);
    EXPECT_EQ(validate_gepa_container_auth("http://localhost:8000", false), GepaAuth::Ok);
    EXPECT_EQ(validate_gepa_container_auth("http://localhost:8000", true), GepaAuth::Ok);
    // The host is local but the scheme is https, so the plain-http exception does not apply; the
    // /s/rt_ path then makes it a relay URL.
    EXPECT_EQ(validate_gepa_container_auth("https://localhost/s/rt_1", false), GepaAuth::RelayNeedsKey);
    EXPECT_EQ(validate_gepa_container_auth("https://localhost/s/rt_1", true), GepaAuth::Ok);
    EXPECT_EQ(validate_gepa_container_auth("https://example.test", false), GepaAuth::RemoteNeedsKey);
    // Text that does not parse is neither local nor a relay, so it ends up in the remote case and
    // needs a key.
    EXPECT_EQ(validate_gepa_container_auth("::::", false), GepaAuth::RemoteNeedsKey);
    EXPECT_EQ(validate_gepa_container_auth("::::", true), GepaAuth::Ok);
}

// ------------------------------------------------------------------ limits

Artifact text_artifact(std::string text) {
    // size_bytes is left alone, so unless a test declares a size, the measured text decides.
    Artifact a;
    a.content.value = std::move(text);
    return a;
}

// Folds success and failure into one string, so one EXPECT_EQ checks both the outcome and the
// exact message, and a mismatch prints the error text.
std::string failure(const Result<void>& r) { return r ? "passes" : r.error().to_string(); }

TEST(ContainerValidationLimits, MeasuresOneArtifactByTheLargerOfDeclaredAndMeasured) {
    // A small declaration does not hide large content, nor small content a large declaration.
    Artifact declared = text_artifact(std::string(1 << 20, 'x'));
    // The content is 1 << 20 = 1048576 bytes. The declared 10 is under the limit, so the error
    // must come from the measured size.
    declared.size_bytes = 10;
    EXPECT_EQ(failure(validate_artifact_size(declared, 65536)),
              "invalid input: Artifact size 1048576 bytes exceeds maximum 65536 bytes");
    Artifact claims = text_artifact("abc");
    // The reverse case: 3 bytes of content, but a declaration one byte over the limit.
    claims.size_bytes = 65537;
    EXPECT_EQ(failure(validate_artifact_size(claims, 65536)),
              "invalid input: Artifact size 65537 bytes exceeds maximum 65536 bytes");
    // The limit is inclusive: a size equal to it passes.
    claims.size_bytes = 65536;
    EXPECT_EQ(failure(validate_artifact_size(claims, 65536)), "passes");
    // A declared 0 does not switch the check off; the 3 measured bytes are used, passing at 3 and
    // failing at 2.
    claims.size_bytes = 0;
    EXPECT_EQ(failure(validate_artifact_size(claims, 3)), "passes");
    EXPECT_EQ(failure(validate_artifact_size(claims, 2)), "invalid input: Artifact size 3 bytes exceeds maximum 2 bytes");
    claims.size_bytes = std::numeric_limits<std::int64_t>::max();
    // The largest signed value on both sides must compare as equal; adding one to either would
    // overflow.
    EXPECT_EQ(failure(validate_artifact_size(claims, std::numeric_limits<std::int64_t>::max())), "passes");
    EXPECT_EQ(failure(validate_artifact_size(text_artifact(std::string(65536, 'x')), 65536)), "passes");
    EXPECT_EQ(failure(validate_artifact_size(text_artifact(std::string(65537, 'x')), 65536)),
              "invalid input: Artifact size 65537 bytes exceeds maximum 65536 bytes");
    Artifact structured;
    structured.content.value = data::artifacts::StructuredContent{{"k", J("[1,2]")}};  // {"k":[1,2]}
    // Structured content is measured as compact JSON: {"k":[1,2]} is 11 bytes, with no spaces
    // counted.
    EXPECT_EQ(failure(validate_artifact_size(structured, 11)), "passes");
    EXPECT_EQ(failure(validate_artifact_size(structured, 10)),
              "invalid input: Artifact size 11 bytes exceeds maximum 10 bytes");
    // The comparison is signed.
    EXPECT_EQ(failure(validate_artifact_size(text_artifact(""), -1)),
              "invalid input: Artifact size 0 bytes exceeds maximum -1 bytes");
    EXPECT_EQ(failure(validate_artifact_size(text_artifact(""), 0)), "passes");
}

// Covers the order of the checks as well as the limits: the count first, then content type and
// metadata of the items, and the total last. The order decides which error is reported when
// several apply.
TEST(ContainerValidationLimits, HoldsAListOfArtifactsToItsBounds) {
    EXPECT_EQ(failure(validate_artifacts_list({})), "passes");
    // Ten is the highest count accepted, and empty artifacts count like others.
    std::vector<Artifact> ten(10, text_artifact(""));
    EXPECT_EQ(failure(validate_artifacts_list(ten)), "passes");
    std::vector<Artifact> eleven(11, text_artifact(""));
    eleven[0].content_type = std::string(500, 'x');  // not looked at: the count comes first
    EXPECT_EQ(failure(validate_artifacts_list(eleven)), "invalid input: Too many artifacts: 11 > 10");

    Artifact typed = text_artifact("");
    typed.content_type = std::string(128, 'x');
    EXPECT_EQ(failure(validate_artifacts_list(std::vector{typed})), "passes");
    std::string three_byte;
    // The length is measured in bytes, not characters: 43 characters would be far below 128, but
    // 43 * 3 = 129 bytes are over it.
    for (int i = 0; i < 43; ++i) three_byte += "\xe2\x82\xac";  // 43 euro signs, 129 bytes
    typed.content_type = three_byte;
    EXPECT_EQ(failure(validate_artifacts_list(std::vector{typed})), "invalid input: Artifact content_type too long: 129 > 128");

    Artifact meta = text_artifact("");
    meta.metadata["k"] = std::string(16384 - 8, 'x');  // {"k":"…"} is 16384 bytes
    EXPECT_EQ(failure(validate_artifacts_list(std::vector{meta})), "passes");
    // The wrapping {"k":""} takes 8 bytes, so 16384 - 7 characters give 16385, one more than
    // allowed.
    meta.metadata["k"] = std::string(16384 - 7, 'x');
    EXPECT_EQ(failure(validate_artifacts_list(std::vector{meta})), "invalid input: Artifact metadata too large: 16385 > 16384");

    // The total counts each artifact as the one-artifact check does (the larger of declared
    // and measured); checked after the last item.
    Artifact big = text_artifact(std::string(1 << 20, 'x'));
    big.size_bytes = 10;
    // The error names the total, not the artifact: within a list, size is limited through the sum.
    EXPECT_EQ(failure(validate_artifacts_list(std::vector{big})), "invalid input: Total artifacts size 1048576 exceeds 262144 bytes");
    Artifact claims = text_artifact("x");
    // The declared size fills the total exactly, though the text has one byte. Adding "y" with its
    // single measured byte then gives 262145.
    claims.size_bytes = 262144;
    EXPECT_EQ(failure(validate_artifacts_list(std::vector{claims})), "passes");
    EXPECT_EQ(failure(validate_artifacts_list(std::vector{claims, text_artifact("y")})),
              "invalid input: Total artifacts size 262145 exceeds 262144 bytes");
    // Twice this value is 2^64 - 2, which still fits in 64 unsigned bits. The third item is what
    // overflows; a sum that wrapped around could end up small and pass.
    claims.size_bytes = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(failure(validate_artifacts_list(std::vector{claims, claims, claims})),
              "invalid input: Total artifacts size 18446744073709551615 exceeds 262144 bytes");  // saturates
    EXPECT_EQ(failure(validate_artifacts_list(std::vector{text_artifact(std::string(262144, 'x'))})), "passes");
    EXPECT_EQ(failure(validate_artifacts_list(std::vector{text_artifact(std::string(262144, 'x')), text_artifact("y")})),
              "invalid input: Total artifacts size 262145 exceeds 262144 bytes");
    // The first artifact alone already exceeds the total, yet the second one's content type is
    // reported, because the total is not compared until the loop over the items is done.
    Artifact late = text_artifact("");
    late.content_type = std::string(200, 'x');
    EXPECT_EQ(failure(validate_artifacts_list(std::vector{big, late})),
              "invalid input: Artifact content_type too long: 200 > 128");
}

// The snapshot's size is that of its serialised text, so a string costs its two quotes in
// addition: 1048576 - 2 characters come to exactly the limit.
TEST(ContainerValidationLimits, MeasuresASnapshotAsCompactJson) {
    EXPECT_EQ(failure(validate_context_snapshot(json::Value(std::string(1048576 - 2, 'x')))), "passes");
    EXPECT_EQ(failure(validate_context_snapshot(json::Value(std::string(1048576 - 1, 'x')))),
              "invalid input: Context snapshot size 1048577 exceeds 1048576 bytes");
    // Escapes count as written.
    EXPECT_EQ(failure(validate_context_snapshot(json::Value(std::string(524288, '"')))),
              "invalid input: Context snapshot size 1048578 exceeds 1048576 bytes");
    EXPECT_EQ(failure(validate_context_snapshot(J(R"({"a":[1,2,{"b":null}]})"))), "passes");
}

// Three limits apply: the number of overrides, the number of files and the total size, with files
// and sizes summed over the whole list.
TEST(ContainerValidationLimits, HoldsAListOfOverridesToItsBounds) {
    // Default-made overrides have no files, script or variables, so nothing but their count can
    // fail.
    EXPECT_EQ(failure(validate_context_overrides(std::vector<ContextOverride>(20))), "passes");
    EXPECT_EQ(failure(validate_context_overrides(std::vector<ContextOverride>(21))),
              "invalid input: Too many context overrides: 21 > 20");

    // 50 files pass, 51 fail; paths do not count toward the size.
    std::vector<ContextOverride> files(2);
    for (int i = 0; i < 25; ++i) files[0].file_artifacts[std::string(1000, 'a') + std::to_string(i)] = "x";
    for (int i = 0; i < 25; ++i) files[1].file_artifacts["f" + std::to_string(i)] = "x";
    EXPECT_EQ(failure(validate_context_overrides(files)), "passes");
    // A new path, so the map grows by one entry; reusing a path would overwrite its content and
    // leave the count at 50.
    files[1].file_artifacts["one more"] = "x";
    EXPECT_EQ(failure(validate_context_overrides(files)), "invalid input: Too many file artifacts across overrides: 51 > 50");

    // Contents, script and variable names and values count; exactly the limit passes.
    std::vector<ContextOverride> sized(1);
    // The content is 1048566 bytes; the script adds 2, and the variable 4 for its name and 4 for
    // its value, which makes 1048576. The path "p" must be left out: counting it would go one over
    // the limit.
    sized[0].file_artifacts["p"] = std::string(1048576 - 10, 'x');
    sized[0].preflight_script = "#!";    // 2
    sized[0].env_vars["ABCD"] = "1234";  // 8
    EXPECT_EQ(failure(validate_context_overrides(sized)), "passes");
    // One more byte in a variable's value tips the total over.
    sized[0].env_vars["ABCD"] = "12345";
    EXPECT_EQ(failure(validate_context_overrides(sized)), "invalid input: Total context override size 1048577 exceeds 1048576 bytes");
    // Too large and too many files: the size is reported.
    for (int i = 0; i < 60; ++i) sized[0].file_artifacts["g" + std::to_string(i)] = "";
    // The 60 added files are empty, so the size stays at 1048577 while the count rises to 61. Both
    // limits are now broken, and the message shows that size takes precedence over the file count.
    EXPECT_EQ(failure(validate_context_overrides(sized)), "invalid input: Total context override size 1048577 exceeds 1048576 bytes");
}

}  // namespace container_validation_test
