// Context overrides applied to real directories, with real bash scripts.
#include "core/container/override_helpers.hpp"
#include "core/base/env.hpp"
#include "core/base/process.hpp"
#include "core/base/runtime.hpp"
#include "support/scoped.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace container_overrides_test {

using namespace orvex;
using namespace orvex::container::override_helpers;
using data::context_override::ApplicationErrorType;
using data::context_override::ApplicationStatus;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using orvex::testing::read_file;
using orvex::testing::ScopedVar;
using orvex::testing::TempDir;
using orvex::testing::wait_gone;
using orvex::testing::write_file;

// The artifacts are a map, so they are visited in byte order of their keys, not in the order a
// test writes them. The checks for the first error and for the lists in the status depend on that.
ContextOverride files(std::map<std::string, std::string> f) {
    ContextOverride o;
    o.file_artifacts = std::move(f);
    return o;
}

// Puts the variables into the same override as the script, since those are the ones the script is
// expected to see.
ContextOverride script(std::string text, std::map<std::string, std::string> vars = {}) {
    ContextOverride o;
    o.preflight_script = std::move(text);
    o.env_vars = std::move(vars);
    return o;
}

// Applies a single override and unwraps its status. It throws on trouble because gtest's ASSERT
// macros can be used only in functions returning void; gtest reports an exception thrown in the
// test body as a failure.
ContextOverrideStatus apply_one(ContextOverride o, const fs::path& ws, bool allow_global = false,
                                ApplyOptions options = {}) {
    auto r = apply_context_overrides({std::move(o)}, ws.string(), allow_global, std::nullopt, options);
    if (!r) throw std::runtime_error(r.error().to_string());
    if (r->size() != 1) throw std::runtime_error("one status expected");
    return std::move(r->front());
}

// The substitute text makes a missing message show up plainly in a failed comparison.
std::string error_text(const ContextOverrideStatus& s) { return s.error_message.value_or("<none>"); }

// Looks only at the workspace's top level, which is where the script file is placed while it runs.
// A hit means that some way of ending did not remove it.
bool leftover_scripts(const fs::path& ws) {
    for (const auto& e : fs::directory_iterator(ws))
        if (e.path().filename().string().starts_with(".orvex_preflight")) return true;
    return false;
}

// ------------------------------------------------------------------ the call

TEST(ContainerOverridesApply, AnEmptyListCreatesNothing) {
    TempDir tmp;
    // Two levels are missing, and the check below is on the upper one, so a partly created path
    // would be noticed too.
    const fs::path ws = tmp.path() / "not" / "yet";
    auto r = apply_context_overrides({}, ws.string(), false, "b");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
    EXPECT_FALSE(fs::exists(tmp.path() / "not"));
}

TEST(ContainerOverridesApply, CreatesTheWorkspaceOrFails) {
    TempDir tmp;
    const fs::path ws = tmp.path() / "a" / "b";
    // Overrides without an id of their own get the batch id, an underscore and their position:
    // "b7_0" and "b7_1".
    auto r = apply_context_overrides({ContextOverride{}, ContextOverride{}}, ws.string(), false, "b7");
    ASSERT_TRUE(r);
    EXPECT_TRUE(fs::is_directory(ws));
    ASSERT_EQ(r->size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& s = (*r)[i];
        EXPECT_EQ(s.override_id, "b7_" + std::to_string(i));
        EXPECT_EQ(s.overall_status, ApplicationStatus::Applied);
        EXPECT_FALSE(s.error_type);
        // The field is an optional, so this checks that it is empty: no script was given. A script
        // that failed would hold false, which is a different state.
        EXPECT_FALSE(s.preflight_succeeded);
        ASSERT_TRUE(s.duration_ms);
        EXPECT_LT(*s.duration_ms, 1000);
    }
    // An override's own id is kept as it is, and with neither an own id nor a batch id the status
    // has none.
    ContextOverride named;
    named.override_id = "mine";
    auto ids = apply_context_overrides({named, ContextOverride{}}, ws.string(), false, std::nullopt);
    EXPECT_EQ((*ids)[0].override_id, "mine");
    EXPECT_FALSE((*ids)[1].override_id);

    // A regular file stands where a parent directory is needed. This fails the whole call with an
    // error and gives no statuses, unlike a problem inside a single override.
    write_file(tmp.path() / "plain", "x");
    auto bad = apply_context_overrides({ContextOverride{}}, (tmp.path() / "plain" / "ws").string(), false, std::nullopt);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), CoreError::Kind::InvalidInput);
}

// ------------------------------------------------------------------ files

TEST(ContainerOverridesFiles, WritesBelowTheWorkspaceAndRefusesTheRest) {
    TempDir tmp;
    const fs::path ws = tmp.path() / "ws";
    const std::string abs_inside = (ws / "sub" / "abs.txt").string();
    // The sibling's name begins with the workspace's name, so comparing the paths as plain strings
    // would take "ws-other" for something inside "ws". The comparison has to go component by
    // component.
    const std::string abs_sibling = tmp.str() + "/ws-other/f";
    const std::string abs_outside = tmp.str() + "/outside/f";
    struct Case {
        std::string key;
        std::optional<fs::path> written;  // none: refused
        ApplicationErrorType kind = ApplicationErrorType::Unknown;
        std::string message;
    };
    // Blanks around a key are trimmed, and ".." is refused only as a whole component: "notes..txt"
    // passes, while "a/../b" is refused although it would end up inside the workspace. "dir/"
    // passes the path checks and fails only when it is written.
    const std::vector<Case> cases = {
        {"a.txt", ws / "a.txt"},
        {"  b.txt \t", ws / "b.txt"},
        {"d/e/f.txt", ws / "d" / "e" / "f.txt"},
        {"notes..txt", ws / "notes..txt"},
        {"x/./y..z/w", ws / "x" / "y..z" / "w"},
        {abs_inside, ws / "sub" / "abs.txt"},
        {"   ", std::nullopt, ApplicationErrorType::Validation, "Empty path"},
        {"a/../b", std::nullopt, ApplicationErrorType::PathTraversal, "Path traversal not allowed: a/../b"},
        {"../up", std::nullopt, ApplicationErrorType::PathTraversal, "Path traversal not allowed: ../up"},
        {"..", std::nullopt, ApplicationErrorType::PathTraversal, "Path traversal not allowed: .."},
        {"~/x", std::nullopt, ApplicationErrorType::PathTraversal, "Global paths require explicit opt-in: ~/x"},
        {"~x/y", std::nullopt, ApplicationErrorType::PathTraversal, "Global paths require explicit opt-in: ~x/y"},
        {abs_sibling, std::nullopt, ApplicationErrorType::PathTraversal,
         "Absolute paths outside workspace not allowed: " + abs_sibling},
        {abs_outside, std::nullopt, ApplicationErrorType::PathTraversal,
         "Absolute paths outside workspace not allowed: " + abs_outside},
        {"dir/", std::nullopt, ApplicationErrorType::Permission, "Failed to write file: Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        auto s = apply_one(files({{c.key, "content of " + c.key}}), ws);
        if (c.written) {
            EXPECT_EQ(s.overall_status, ApplicationStatus::Applied) << error_text(s);
            // The status lists the key as it was given, blanks included, so a caller can match it
            // with its own input.
            EXPECT_EQ(s.files_applied, std::vector<std::string>{c.key});
            EXPECT_EQ(read_file(*c.written), "content of " + c.key);
        } else {
            EXPECT_EQ(s.overall_status, ApplicationStatus::Failed);
            EXPECT_EQ(s.files_failed, std::vector<std::string>{c.key});
            EXPECT_EQ(s.error_type, c.kind);
            EXPECT_EQ(error_text(s), c.message);
        }
    }
    // These are the places the refused keys would have reached if they had been followed,
    // including a literal "~" directory in the workspace.
    EXPECT_FALSE(fs::exists(tmp.path() / "up"));
    EXPECT_FALSE(fs::exists(tmp.path() / "b"));
    EXPECT_FALSE(fs::exists(tmp.path() / "ws-other"));
    EXPECT_FALSE(fs::exists(tmp.path() / "outside"));
    EXPECT_FALSE(fs::exists(ws / "~"));
}

TEST(ContainerOverridesFiles, ReportsTheFirstFailureAndKeepsGoing) {
    TempDir tmp;
    // In byte order "../a" comes first, then "/elsewhere", then "b". The error is therefore that
    // of "../a", and "b", though visited after two refusals, is still written.
    auto s = apply_one(files({{"../a", "x"}, {"b", "ok"}, {"/elsewhere", "x"}}), tmp.path());
    EXPECT_EQ(s.overall_status, ApplicationStatus::Partial);
    EXPECT_EQ(s.files_applied, std::vector<std::string>{"b"});
    EXPECT_EQ(s.files_failed, (std::vector<std::string>{"../a", "/elsewhere"}));
    EXPECT_EQ(error_text(s), "Path traversal not allowed: ../a");
    EXPECT_EQ(read_file(tmp.path() / "b"), "ok");
}

TEST(ContainerOverridesFiles, HomePathsNeedTheOptInAndNameNoOtherUser) {
    TempDir tmp;
    const fs::path ws = tmp.path() / "ws";
    const fs::path home = tmp.path() / "home";
    fs::create_directories(home);
    {
        ScopedVar h("HOME", home.string());
        // With the opt-in, both "~/" and absolute paths below HOME are accepted. "~" alone names
        // no file, and "~x/y" and "~~/y" do not start with "~/", so these three fail.
        auto s = apply_one(files({{"~/.codex/skills.yaml", "skills"},
                                  {(home / "abs" / "f").string(), "abs"},
                                  {"~", "x"},
                                  {"~x/y", "x"},
                                  {"~~/y", "x"}}),
                           ws, /*allow_global=*/true);
        EXPECT_EQ(read_file(home / ".codex" / "skills.yaml"), "skills");
        EXPECT_EQ(read_file(home / "abs" / "f"), "abs");
        EXPECT_EQ(s.files_applied.size(), 2u);
        EXPECT_EQ(s.files_failed, (std::vector<std::string>{"~", "~x/y", "~~/y"}));
        // A home directory for a user x would lie beside HOME, so this is where an expanded "~x/y"
        // could have landed.
        EXPECT_FALSE(fs::exists(tmp.path() / "x"));
        // Without the opt-in an absolute path below HOME is outside the workspace.
        auto refused = apply_one(files({{(home / "g").string(), "x"}}), ws);
        EXPECT_EQ(error_text(refused), "Absolute paths outside workspace not allowed: " + (home / "g").string());
        // The opt-in changes the reason: without it "~x/y" is refused for want of the opt-in, with
        // it because the path belongs to another user.
        auto other_user = apply_one(files({{"~x/y", "x"}}), ws, true);
        EXPECT_EQ(other_user.error_type, ApplicationErrorType::PathTraversal);
        EXPECT_EQ(error_text(other_user), "Paths in another user's home are not allowed: ~x/y");
    }
    {
        // HOME unset: "~/x" is a relative path below the workspace.
        ScopedVar h("HOME", std::nullopt);
        // With nothing to expand to, "~" becomes an ordinary directory name, so the write still
        // stays in the workspace.
        auto s = apply_one(files({{"~/x", "here"}}), ws, true);
        EXPECT_EQ(s.overall_status, ApplicationStatus::Applied) << error_text(s);
        EXPECT_EQ(read_file(ws / "~" / "x"), "here");
    }
}

TEST(ContainerOverridesFiles, NoLinkOnTheWayRedirectsAWrite) {
    TempDir tmp;
    const fs::path ws = tmp.path() / "ws";
    const fs::path outside = tmp.path() / "outside";
    fs::create_directories(ws);
    fs::create_directories(outside);
    write_file(outside / "target", "original");
    write_file(outside / "hard", "original");
    // The links cover the ways out of the workspace: a directory link at the first level and one
    // further down, a link to an existing file, and one to a missing file that a plain open for
    // writing would create.
    fs::create_directory_symlink(outside, ws / "dirlink");
    fs::create_symlink(outside / "target", ws / "filelink");
    fs::create_symlink(outside / "missing", ws / "dangling");
    fs::create_directories(ws / "d");
    fs::create_directory_symlink(outside, ws / "d" / "deep");
    // A hard link is a second name for the same file, with no link to detect. Writing into it
    // would change the file outside as well.
    fs::create_hard_link(outside / "hard", ws / "hard");
    // Opening a FIFO for writing normally blocks until a reader appears, so this entry must be
    // refused without hanging the call.
    ASSERT_EQ(mkfifo((ws / "fifo").c_str(), 0600), 0);

    // The absolute key leads through the same directory link as "dirlink/f": passing the test for
    // being inside the workspace does not spare a path the check of its links.
    auto s = apply_one(files({{"dirlink/f", "x"},
                              {"filelink", "x"},
                              {"dangling", "x"},
                              {"d/deep/f", "x"},
                              {(ws / "dirlink" / "g").string(), "x"},
                              {"fifo", "x"},
                              {"hard", "replaced"}}),
                       ws);
    // The hard link is the one that succeeds, because its name is given a new file; the content
    // shared with the outside name stays "original", as checked below.
    EXPECT_EQ(s.files_applied, std::vector<std::string>{"hard"});
    EXPECT_EQ(s.files_failed.size(), 6u);
    EXPECT_EQ(s.overall_status, ApplicationStatus::Partial);
    EXPECT_EQ(read_file(outside / "target"), "original");
    EXPECT_EQ(read_file(outside / "hard"), "original");
    EXPECT_EQ(read_file(ws / "hard"), "replaced");
    EXPECT_FALSE(fs::exists(outside / "f"));
    EXPECT_FALSE(fs::exists(outside / "g"));
    EXPECT_FALSE(fs::exists(outside / "missing"));
    EXPECT_TRUE(fs::is_symlink(ws / "filelink"));
    // The first key in byte order is the absolute one, since "/" sorts before the letters. It
    // fails while its parent directories are being walked, hence the message about a directory.
    EXPECT_EQ(s.error_type, ApplicationErrorType::Permission);
    EXPECT_TRUE(error_text(s).starts_with("Failed to create directory: ")) << error_text(s);
}

TEST(ContainerOverridesFiles, ALinkMadeByAScriptRedirectsNoLaterWrite) {
    TempDir tmp;
    const fs::path ws = tmp.path() / "ws";
    const fs::path outside = tmp.path() / "outside";
    fs::create_directories(outside);
    // Overrides are applied in list order, so the links exist by the time the second one writes.
    // Checking all paths once before the start would miss them.
    auto r = apply_context_overrides({script("#!/bin/bash\nln -s \"$OUT\" made\nln -s \"$OUT/t\" madefile\n",
                                             {{"OUT", outside.string()}}),
                                      files({{"made/f", "x"}, {"madefile", "x"}})},
                                     ws.string(), false, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[0].preflight_succeeded, true) << error_text((*r)[0]);
    EXPECT_TRUE(fs::is_symlink(ws / "made"));
    // Both files fail, so the status is Failed and not Partial. "madefile" points to a missing
    // file, and the empty outside directory shows that it was not created through the link.
    EXPECT_EQ((*r)[1].overall_status, ApplicationStatus::Failed);
    EXPECT_TRUE(fs::is_empty(outside));
}

TEST(ContainerOverridesFiles, ItemsPastALimitAreRefused) {
    TempDir tmp;
    std::map<std::string, std::string> many;
    // The zero padding makes byte order equal to number order, so "f20" is the twenty-first file
    // visited and the one past the limit of 20.
    for (int i = 0; i < 21; ++i) many[fmt::format("f{:02}", i)] = "x";
    auto s = apply_one(files(many), tmp.path());
    EXPECT_EQ(s.overall_status, ApplicationStatus::Partial);
    EXPECT_EQ(s.error_type, ApplicationErrorType::SizeLimit);
    EXPECT_EQ(error_text(s), "Too many files: 21 > 20");
    EXPECT_EQ(s.files_applied.size(), 20u);
    EXPECT_EQ(s.files_failed, std::vector<std::string>{"f20"});
    EXPECT_TRUE(fs::exists(tmp.path() / "f19"));
    EXPECT_FALSE(fs::exists(tmp.path() / "f20"));

    // 1048576 bytes is exactly the limit and is accepted; one byte more is refused. "../bad"
    // breaks both the path rule and the size rule and is visited first, so its message shows which
    // check runs first.
    auto sized = apply_one(files({{"ok", std::string(1048576, 'a')}, {"big", std::string(1048577, 'a')},
                                  {"../bad", std::string(2000000, 'a')}}),
                           tmp.path());
    EXPECT_EQ(sized.files_applied, std::vector<std::string>{"ok"});
    EXPECT_EQ(error_text(sized), "Path traversal not allowed: ../bad");  // the path comes before the size
    // Applied alone, because in the mixed override above the path error came first and hid the
    // size message.
    auto big = apply_one(files({{"big", std::string(1048577, 'a')}}), tmp.path());
    EXPECT_EQ(big.error_type, ApplicationErrorType::SizeLimit);
    EXPECT_EQ(error_text(big), "File too large: 1048577 > 1048576 bytes");
    EXPECT_FALSE(fs::exists(tmp.path() / "big"));
}

// ------------------------------------------------------------------ variables

TEST(ContainerOverridesVars, AcceptsOnlyPlainNamesThatChangeNoTrust) {
    struct Case {
        std::string name;
        std::string value;
        std::string refusal;  // empty: accepted
    };
    // Names are compared with their letter case except for the proxy variables, so "ld_preload"
    // passes. The prefix rule includes the underscore: "ORVEX_" is refused, "ORVEX" and "ORVEXX_A"
    // are not. Near misses such as "SSL_CERT_FILES" guard against matching by prefix where a whole
    // name is meant. Values may have 10240 bytes, and the NUL case gives its length because a C
    // string would end at the null byte.
    const Case cases[] = {
        {"A", "1", ""},
        {"_private", "1", ""},
        {"ENVIRONMENT", "dev", ""},
        {"ld_preload", "x", ""},
        {"1ABC", "x", "Invalid env var name (must start with letter or underscore): 1ABC"},
        {"", "x", "Invalid env var name (must start with letter or underscore): "},
        {"_x-y", "x", "Invalid env var name (letters, digits and underscores only): _x-y"},
        {"A=B", "x", "Invalid env var name (letters, digits and underscores only): A=B"},
        {"LD_PRELOAD", "/tmp/x.so", "Env var not allowed: LD_PRELOAD"},
        {"LD_LIBRARY_PATH", "/tmp", "Env var not allowed: LD_LIBRARY_PATH"},
        {"BASH_ENV", "/tmp/x", "Env var not allowed: BASH_ENV"},
        {"ENV", "/tmp/x", "Env var not allowed: ENV"},
        {"ORVEX_CONTAINER_TRUSTED_PUBKEYS", "k", "Env var not allowed: ORVEX_CONTAINER_TRUSTED_PUBKEYS"},
        {"ORVEX_CONTAINER_AUTH_ISSUER", "i", "Env var not allowed: ORVEX_CONTAINER_AUTH_ISSUER"},
        {"ORVEX_TUNNEL_TRUSTED_HOSTS", "h", "Env var not allowed: ORVEX_TUNNEL_TRUSTED_HOSTS"},
        {"ORVEX_MANAGED_TUNNEL_HOSTS", "h", "Env var not allowed: ORVEX_MANAGED_TUNNEL_HOSTS"},
        // Every setting of this system, by its prefix.
        {"ORVEX_CLOUDFLARED_RELEASES_URL", "http://x", "Env var not allowed: ORVEX_CLOUDFLARED_RELEASES_URL"},
        {"ORVEX_TUNNEL_DNS_SERVERS", "10.0.0.1", "Env var not allowed: ORVEX_TUNNEL_DNS_SERVERS"},
        {"ORVEX_BACKEND_URL", "http://x", "Env var not allowed: ORVEX_BACKEND_URL"},
        {"ORVEX_API_KEY", "k", "Env var not allowed: ORVEX_API_KEY"},
        {"ORVEX_", "x", "Env var not allowed: ORVEX_"},
        {"ORVEX", "x", ""},
        {"ORVEXX_A", "x", ""},
        {"orvex_backend_url", "x", ""},  // no setting is read by that name
        // Whom TLS clients trust: the names as the libraries read them.
        {"SSL_CERT_FILE", "/tmp/ca.pem", "Env var not allowed: SSL_CERT_FILE"},
        {"SSL_CERT_DIR", "/tmp", "Env var not allowed: SSL_CERT_DIR"},
        {"CURL_CA_BUNDLE", "/tmp/ca.pem", "Env var not allowed: CURL_CA_BUNDLE"},
        {"REQUESTS_CA_BUNDLE", "/tmp/ca.pem", "Env var not allowed: REQUESTS_CA_BUNDLE"},
        {"SSL_CERT_FILES", "x", ""},
        // Proxies, in any letter case.
        {"HTTP_PROXY", "http://p", "Env var not allowed: HTTP_PROXY"},
        {"http_proxy", "http://p", "Env var not allowed: http_proxy"},
        {"Http_Proxy", "http://p", "Env var not allowed: Http_Proxy"},
        {"HTTPS_PROXY", "http://p", "Env var not allowed: HTTPS_PROXY"},
        {"https_proxy", "http://p", "Env var not allowed: https_proxy"},
        {"hTtPs_PrOxY", "http://p", "Env var not allowed: hTtPs_PrOxY"},
        {"ALL_PROXY", "socks5://p", "Env var not allowed: ALL_PROXY"},
        {"all_proxy", "socks5://p", "Env var not allowed: all_proxy"},
        {"NO_PROXY", "*", "Env var not allowed: NO_PROXY"},
        {"no_proxy", "*", "Env var not allowed: no_proxy"},
        {"No_Proxy", "*", "Env var not allowed: No_Proxy"},
        {"HTTP_PROXY_HOST", "x", ""},
        {"XHTTP_PROXY", "x", ""},
        {"BIG", std::string(10240, 'v'), ""},
        {"BIGGER", std::string(10241, 'v'), "Value too large for BIGGER: 10241 > 10240"},
        {"NUL", std::string("a\0b", 3), "Invalid env var value for NUL: embedded null byte"},
    };
    for (const auto& c : cases) {
        auto p = env_var_problem(c.name, c.value);
        // No problem is treated as an empty message, which matches the empty refusal of the
        // accepted cases.
        EXPECT_EQ(p ? p->message : "", c.refusal) << c.name;
        if (p && c.refusal.starts_with("Env var not allowed"))
            EXPECT_EQ(p->kind, ApplicationErrorType::Validation) << c.name;
    }
    // Refused names are reported in the status like every refusal, and never applied.
    {
        TempDir dir;
        ContextOverride o;
        // Upper-case letters sort before lower-case ones, so the visit order is GOOD, HTTPS_PROXY,
        // ORVEX_CLOUDFLARED_RELEASES_URL, SSL_CERT_FILE, no_proxy.
        o.env_vars = {{"GOOD", "1"},
                      {"HTTPS_PROXY", "http://p"},
                      {"ORVEX_CLOUDFLARED_RELEASES_URL", "http://x"},
                      {"SSL_CERT_FILE", "/tmp/ca.pem"},
                      {"no_proxy", "*"}};
        auto st = apply_one(o, dir.path());
        EXPECT_EQ(st.overall_status, ApplicationStatus::Partial);
        EXPECT_EQ(st.error_type, ApplicationErrorType::Validation);
        EXPECT_EQ(error_text(st), "Env var not allowed: HTTPS_PROXY");  // the first in visit order
        EXPECT_EQ(st.env_vars_applied, std::vector<std::string>{"GOOD"});
        // This function takes the overrides, not their statuses, so it has to apply the same rules
        // again. The check keeps its result in step with env_vars_applied.
        const ContextOverride list[] = {o};
        EXPECT_EQ(get_applied_env_vars(list), (std::map<std::string, std::string>{{"GOOD", "1"}}));
    }
    TempDir tmp;
    // An empty text still counts as a script and is checked as one; only an override without the
    // field has no script. Its failure does not keep GOOD from being accepted.
    auto s = apply_one(script("", {{"GOOD", "1"}, {"LD_PRELOAD", "x"}, {"9", "x"}}), tmp.path());
    // The script fails first (no shebang); then the variables in visit order.
    EXPECT_EQ(error_text(s), "Preflight script must start with a shebang (e.g., #!/bin/bash)");
    EXPECT_EQ(s.env_vars_applied, std::vector<std::string>{"GOOD"});
    ContextOverride only_vars;
    // "9" sorts before the letters, so its error is the one reported, ahead of LD_PRELOAD.
    only_vars.env_vars = {{"GOOD", "1"}, {"LD_PRELOAD", "x"}, {"9", "x"}};
    auto v = apply_one(only_vars, tmp.path());
    EXPECT_EQ(v.overall_status, ApplicationStatus::Partial);
    EXPECT_EQ(error_text(v), "Invalid env var name (must start with letter or underscore): 9");
    // The assignment replaces the whole map. With its one variable refused, nothing is applied,
    // which makes the status Failed instead of Partial.
    only_vars.env_vars = {{"LD_PRELOAD", "x"}};
    EXPECT_EQ(apply_one(only_vars, tmp.path()).overall_status, ApplicationStatus::Failed);
}

TEST(ContainerOverridesVars, ChecksAtMostFiftyAndMergesTheAccepted) {
    TempDir tmp;
    ContextOverride o;
    // The names run from V00 to V50, padded so that byte order is number order. The first 50 are
    // accepted, up to V49, and V50 is the one left over.
    for (int i = 0; i < 51; ++i) o.env_vars[fmt::format("V{:02}", i)] = std::to_string(i);
    auto s = apply_one(o, tmp.path());
    EXPECT_EQ(error_text(s), "Too many env vars: 51 > 50");
    EXPECT_EQ(s.env_vars_applied.size(), 50u);
    EXPECT_EQ(s.env_vars_applied.back(), "V49");
    EXPECT_EQ(s.overall_status, ApplicationStatus::Partial);
    // Leaves exactly 50, the largest number that gives no error.
    o.env_vars.erase("V50");
    EXPECT_EQ(apply_one(o, tmp.path()).overall_status, ApplicationStatus::Applied);

    ContextOverride first, second;
    first.env_vars = {{"A", "1"}, {"B", "b"}, {"LD_AUDIT", "x"}};
    second.env_vars = {{"A", "2"}, {"bad-name", "x"}};
    const std::vector<ContextOverride> both = {first, second};
    // A later override wins for the same name, so A ends as "2", while B is kept from the first.
    // LD_AUDIT and "bad-name" are dropped without failing the merge.
    EXPECT_EQ(get_applied_env_vars(both), (std::map<std::string, std::string>{{"A", "2"}, {"B", "b"}}));
    EXPECT_TRUE(get_applied_env_vars({}).empty());
}

TEST(ContainerOverridesVars, NamesTheSkillsFile) {
    // The agent's name is trimmed and put into lower case, and the flag decides whether the path
    // starts at the home directory ("~/") or is relative.
    EXPECT_EQ(get_agent_skills_path("  Codex ", false), ".codex/skills.yaml");
    EXPECT_EQ(get_agent_skills_path("Claude", true), "~/.claude/skills.yaml");
    EXPECT_EQ(get_agent_skills_path("opencode", true), "~/.opencode/skills.yaml");
}

// ------------------------------------------------------------------ the script

TEST(ContainerOverridesScript, RunsUnderBashInTheWorkspaceWithTheAcceptedVariables) {
    TempDir tmp;
    const fs::path ws = tmp.path() / "ws";
    // The process's variables play three parts: one is passed on untouched, one is replaced by an
    // accepted override, and one has an override that is refused.
    ScopedVar parent("OVERRIDE_TEST_PARENT", "from-parent");
    ScopedVar shadowed("OVERRIDE_TEST_SHADOWED", "old");
    ScopedVar setting("ORVEX_OVERRIDE_TEST_SETTING", "from-parent");
    // No "#!" line names bash, yet bash runs it ($BASH_VERSION is set).
    auto s = apply_one(script("  \n#!/bin/sh\n"
                              "pwd -P > pwd.txt\n"
                              "env > env.txt\n"
                              "echo \"$BASH_VERSION\" > bash.txt\n"
                              "echo \"$0\" > zero.txt\n"
                              "echo noise; echo noise >&2\n",
                              {{"GOOD", "good value"},
                               {"OVERRIDE_TEST_SHADOWED", "new"},
                               {"ORVEX_OVERRIDE_TEST_SETTING", "from-override"},
                               {"https_proxy", "http://127.0.0.1:9/override"},
                               {"LD_PRELOAD", "/nonexistent.so"},
                               {"BIGGER", std::string(10241, 'v')}}),
                       ws);
    // The script text begins with a line of blanks, which the shebang check skips. The kernel
    // honors "#!" only as the first two bytes of a file, so the script has to be handed to bash
    // explicitly.
    EXPECT_EQ(s.preflight_succeeded, true) << error_text(s);
    // "pwd -P" prints the path with symbolic links resolved, so the expected path is made
    // canonical too; the temporary directory may itself lie behind a link.
    EXPECT_EQ(read_file(ws / "pwd.txt"), fs::canonical(ws).string() + "\n");
    EXPECT_FALSE(read_file(ws / "bash.txt").empty());
    const std::string envs = read_file(ws / "env.txt");
    // The line breaks around the pair make it match a whole line of the env output, not the tail
    // of a longer name or the start of a longer value.
    EXPECT_NE(envs.find("\nGOOD=good value\n"), std::string::npos);
    EXPECT_NE(envs.find("\nOVERRIDE_TEST_PARENT=from-parent\n"), std::string::npos);
    EXPECT_NE(envs.find("\nOVERRIDE_TEST_SHADOWED=new\n"), std::string::npos);
    EXPECT_EQ(envs.find("OVERRIDE_TEST_SHADOWED=old"), std::string::npos);
    // A refused variable leaves the process's own value (or none) to the script.
    EXPECT_NE(envs.find("\nORVEX_OVERRIDE_TEST_SETTING=from-parent\n"), std::string::npos);
    EXPECT_EQ(envs.find("from-override"), std::string::npos);
    // Searches for the override's value and not for the name https_proxy, because the process
    // running the tests may have a proxy of its own, which the script inherits.
    EXPECT_EQ(envs.find("/override"), std::string::npos);
    EXPECT_EQ(envs.find("LD_PRELOAD"), std::string::npos);
    EXPECT_EQ(envs.find("BIGGER"), std::string::npos);
    // Started by its name in the workspace entered through its handle, not by a path.
    const std::string zero = read_file(ws / "zero.txt");
    EXPECT_TRUE(zero.starts_with("./" + std::string(preflight_script_prefix))) << zero;
    EXPECT_FALSE(leftover_scripts(ws));
    EXPECT_EQ(s.env_vars_applied, (std::vector<std::string>{"GOOD", "OVERRIDE_TEST_SHADOWED"}));
    EXPECT_EQ(s.overall_status, ApplicationStatus::Partial);  // the refused variables
    // BIGGER is the first refused name in byte order; LD_PRELOAD, the ORVEX_ setting and
    // https_proxy come after it.
    EXPECT_EQ(error_text(s), "Value too large for BIGGER: 10241 > 10240");
    // The process's own environment is unchanged.
    EXPECT_FALSE(env::get("GOOD"));
    // The script's environment is built apart from the process's own. Setting the variables in the
    // process would show up here and would leak between concurrent applications.
    EXPECT_EQ(env::get("OVERRIDE_TEST_SHADOWED"), "old");
    EXPECT_EQ(env::get("ORVEX_OVERRIDE_TEST_SETTING"), "from-parent");
}

TEST(ContainerOverridesScript, BashIsFoundOnAbsoluteEntriesOfPathOutsideTheWorkspace) {
    TempDir tmp;
    const fs::path ws = tmp.path() / "ws";
    const fs::path marker = tmp.path() / "impostor-ran";
    // Writes an executable that leaves the marker file behind when it runs, so running the wrong
    // bash is noticed even though it exits with 0.
    auto impostor = [&](const fs::path& file) {
        fs::create_directories(file.parent_path());
        write_file(file, "#!/bin/sh\ntouch '" + marker.string() + "'\nexit 0\n");
        fs::permissions(file, fs::perms::owner_all);
    };
    impostor(ws / "bash");
    impostor(ws / "bin" / "bash");
    // By its spelling this PATH entry lies outside the workspace, but it leads into it, so entries
    // must be resolved before they are compared.
    fs::create_directory_symlink(ws, tmp.path() / "link-to-ws");
    // Looked up before PATH is changed, so that real_dir names the directory of the system's own
    // bash.
    auto real = process::find_on_path("bash");
    ASSERT_TRUE(real);
    const std::string real_dir = fs::path(*real).parent_path().string();
    const std::string w = ws.string();
    orvex::testing::ScopedChdir here(ws);  // where an empty or relative entry would look

    // In each PATH an entry leading into the workspace comes before real_dir, so a plain
    // left-to-right search would find the impostor first. The entries are empty, ".", the relative
    // "bin", the workspace, its "bin", and the link to it. An empty entry means the current
    // directory by Unix convention.
    for (const std::string& path : {":" + real_dir, ".:" + real_dir, "bin:" + real_dir, w + ":" + real_dir,
                                    w + "/bin:" + real_dir, tmp.str() + "/link-to-ws:" + real_dir}) {
        ScopedVar p("PATH", path);
        auto s = apply_one(script("#!/bin/bash\necho \"$BASH_VERSION\" > version.txt\n"), ws);
        EXPECT_EQ(s.preflight_succeeded, true) << path << ": " << error_text(s);
        EXPECT_FALSE(read_file(ws / "version.txt").empty()) << path;
        EXPECT_FALSE(fs::exists(marker)) << path;
        // Removed so that the next round cannot pass on the file left by this one.
        fs::remove(ws / "version.txt");
    }
    // No bash outside the workspace: nothing runs.
    ScopedVar p("PATH", w + ":" + w + "/bin::.");
    // Every entry now leads into the workspace or is relative, so none qualifies. The outcome is a
    // failed script with the system's text for a missing file, not a fallback to the impostor.
    auto none = apply_one(script("#!/bin/bash\ntrue\n"), ws);
    EXPECT_EQ(none.preflight_succeeded, false);
    EXPECT_EQ(none.error_type, ApplicationErrorType::Runtime);
    EXPECT_EQ(error_text(none), "Script execution failed: No such file or directory");
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(leftover_scripts(ws));
}

TEST(ContainerOverridesScript, ReportsHowTheScriptEnded) {
    TempDir tmp;
    struct Case {
        std::string text;
        std::optional<bool> succeeded;
        ApplicationErrorType kind;
        std::string message;
    };
    // A script ended by a signal has no exit code, so "kill -9" gives the message without a
    // number. In the last case the first line has 12 bytes, and 12 + 1048576 = 1048588, which is
    // past the limit even though the filler alone is not.
    const std::vector<Case> cases = {
        {"echo hi\n", false, ApplicationErrorType::Validation, "Preflight script must start with a shebang (e.g., #!/bin/bash)"},
        {"", false, ApplicationErrorType::Validation, "Preflight script must start with a shebang (e.g., #!/bin/bash)"},
        {"#!/bin/bash\nexit 3\n", false, ApplicationErrorType::Runtime, "Script exited with code 3"},
        {"#!/bin/bash\nkill -9 $$\n", false, ApplicationErrorType::Runtime, "Script execution failed"},
        {"#!/bin/bash\n" + std::string(1048576, '#'), false, ApplicationErrorType::SizeLimit, "Script too large: 1048588 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto s = apply_one(script(c.text), tmp.path());
        EXPECT_EQ(s.preflight_succeeded, c.succeeded);
        EXPECT_EQ(s.overall_status, ApplicationStatus::Failed);
        EXPECT_EQ(s.error_type, c.kind);
        EXPECT_EQ(error_text(s), c.message);
    }
    EXPECT_FALSE(leftover_scripts(tmp.path()));
    // The duration is the script's run.
    auto slow = apply_one(script("#!/bin/bash\nsleep 0.3\nexit 3\n"), tmp.path());
    ASSERT_TRUE(slow.duration_ms);
    // The lower bound follows from the 0.3 s sleep; the upper one is generous, so that a busy
    // machine does not fail the test.
    EXPECT_GE(*slow.duration_ms, 300);
    EXPECT_LT(*slow.duration_ms, 5000);
    // A script that succeeds counts as applied even alone.
    auto ok = apply_one(script("#!/bin/bash\ntrue\n"), tmp.path());
    EXPECT_EQ(ok.overall_status, ApplicationStatus::Applied);
    EXPECT_EQ(ok.preflight_succeeded, true);
}

TEST(ContainerOverridesScript, ATimeOutKillsTheWholeGroup) {
    TempDir tmp;
    ApplyOptions quick;
    quick.script_timeout = 300ms;
    const auto start = std::chrono::steady_clock::now();
    // The background sleep is a child of bash in the same process group. Killing bash alone would
    // leave it running for five minutes, so its pid is written down to be checked afterwards.
    auto s = apply_one(script("#!/bin/bash\nsleep 300 &\necho $! > grandchild.pid\nsleep 300\n"), tmp.path(), false, quick);
    // Both sleeps last 300 s, so finishing within 10 s shows that the call did not wait for either
    // of them.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(s.preflight_succeeded, false);
    EXPECT_EQ(s.error_type, ApplicationErrorType::Timeout);
    EXPECT_EQ(error_text(s), "Script timed out after 0.3s");
    ASSERT_TRUE(s.duration_ms);
    EXPECT_GE(*s.duration_ms, 300);
    EXPECT_FALSE(leftover_scripts(tmp.path()));
    const pid_t grandchild = std::stoi(read_file(tmp.path() / "grandchild.pid"));
    // A killed process disappears a moment after the signal, so the test waits for it instead of
    // checking once.
    EXPECT_TRUE(wait_gone(grandchild)) << grandchild;

    // The limit is shown in seconds without needless decimals: 300 ms reads "0.3s" and 1000 ms
    // reads "1s".
    quick.script_timeout = 1000ms;
    auto whole = apply_one(script("#!/bin/bash\nsleep 30\n"), tmp.path(), false, quick);
    EXPECT_EQ(error_text(whole), "Script timed out after 1s");
}

// Waits for a pid file that a running script is still producing. The shell creates the file before
// echo fills it, so the text counts as complete only once it ends with a line break; otherwise an
// empty or cut-off number could be parsed.
pid_t read_pid_when_written(const fs::path& p) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        const std::string text = read_file(p);
        if (!text.empty() && text.back() == '\n') return std::stoi(text);
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("no pid in " + p.string());
        std::this_thread::sleep_for(5ms);
    }
}

// Both ways of seeing the script end (a process descriptor, or looking every 50 ms) give
// the same outcomes, and a cancelled wait kills the group and lets the cancellation go on.
class ContainerOverridesWatch : public ::testing::TestWithParam<bool> {
protected:
    // The test parameter chooses how the script's end is noticed. The default limit of 60 s is far
    // longer than the short scripts run, so a time-out happens only where a test passes a smaller
    // one.
    ApplyOptions options(std::chrono::milliseconds timeout = 60s) const {
        ApplyOptions o;
        o.script_timeout = timeout;
        o.process_descriptor = GetParam();
        return o;
    }
};

TEST_P(ContainerOverridesWatch, SeesEveryEnd) {
    TempDir tmp;
    EXPECT_EQ(apply_one(script("#!/bin/bash\nexit 0\n"), tmp.path(), false, options()).preflight_succeeded, true);
    // The sleep of 0.1 s is longer than the 50 ms between two looks, so in the polling variant the
    // script is still running at the first look and its end is found by a later one.
    EXPECT_EQ(error_text(apply_one(script("#!/bin/bash\nsleep 0.1; exit 7\n"), tmp.path(), false, options())),
              "Script exited with code 7");
    EXPECT_EQ(error_text(apply_one(script("#!/bin/bash\nkill -TERM $$\n"), tmp.path(), false, options())),
              "Script execution failed");
    // Repeats the check on the whole group here because each way of watching has to kill the
    // background child as well, not just notice that time is up.
    auto timed = apply_one(script("#!/bin/bash\nsleep 300 &\necho $! > gc.pid\nsleep 300\n"), tmp.path(), false,
                           options(200ms));
    EXPECT_EQ(error_text(timed), "Script timed out after 0.2s");
    const pid_t gc = read_pid_when_written(tmp.path() / "gc.pid");
    EXPECT_TRUE(wait_gone(gc));
}

TEST_P(ContainerOverridesWatch, ACancelledWaitKillsTheGroup) {
    namespace asio = boost::asio;
    TempDir tmp;
    asio::cancellation_signal signal;
    // A cancellation signal must not be emitted while the coroutine is changing its handler on
    // another thread. Running both on one strand keeps them apart.
    auto strand = asio::make_strand(rt::runtime());
    std::vector<ContextOverride> list = {
        script("#!/bin/bash\nsleep 300 &\necho $! > gc.pid\necho $$ > bash.pid\nsleep 300\n")};
    // The slot is bound to the completion token, which is how the signal reaches the coroutine.
    // The signal must outlive the operation, so it is declared before it.
    auto done = asio::co_spawn(strand,
                               apply_context_overrides_async(std::move(list), tmp.str(), false, std::nullopt, options()),
                               asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    // The script writes bash.pid after gc.pid, so once this one is there both processes exist and
    // the cancellation hits a script that is really running.
    const pid_t bash = read_pid_when_written(tmp.path() / "bash.pid");
    const pid_t gc = read_pid_when_written(tmp.path() / "gc.pid");
    // Posted to the strand and not emitted from the test thread, for the reason the strand exists.
    asio::post(strand, [&signal] { signal.emit(asio::cancellation_type::terminal); });
    // The bounded wait comes before get(), so a cancellation that has no effect fails the test
    // here instead of blocking until the script's own limit.
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    // The cancellation comes out as an exception and not as a status with a failed script: the
    // caller asked to stop, and no result should suggest otherwise.
    EXPECT_THROW(done.get(), boost::system::system_error);
    EXPECT_TRUE(wait_gone(bash));
    EXPECT_TRUE(wait_gone(gc));
    // The script file has to be removed on this path as well, although the coroutine leaves
    // through an exception.
    EXPECT_FALSE(leftover_scripts(tmp.path()));
}

// Runs every test of the suite once with each value; the names replace the default numbering, so a
// failure shows which way of watching was in use.
INSTANTIATE_TEST_SUITE_P(Ways, ContainerOverridesWatch, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "ProcessDescriptor" : "Polling"; });

TEST(ContainerOverridesScript, ConcurrentApplicationsShareNoScriptFile) {
    TempDir tmp;
    const fs::path ws = tmp.path();
    // Sized before the threads start, so each one writes to its own element and needs no lock;
    // growing the vector meanwhile would move the elements.
    std::vector<ContextOverrideStatus> results(4);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            // The sleep makes the four runs overlap in one workspace. With a shared script file
            // name, one run could overwrite or delete the file another is still using. WHO gives
            // each run its own output file, so a mix-up shows in the contents.
            results[i] = apply_one(script("#!/bin/bash\nsleep 0.2\necho \"$WHO\" > \"out_$WHO\"\n",
                                          {{"WHO", std::to_string(i)}}),
                                   ws);
        });
    for (auto& t : threads) t.join();
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(results[i].preflight_succeeded, true) << error_text(results[i]);
        EXPECT_EQ(read_file(ws / ("out_" + std::to_string(i))), std::to_string(i) + "\n");
    }
    EXPECT_FALSE(leftover_scripts(ws));
}

}  // namespace container_overrides_test
