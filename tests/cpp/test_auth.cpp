// Credentials and configuration: the credential stores on real files, the helpers of
// the key lookup and the user environment, and the device-token poll against a real
// HTTP server on 127.0.0.1 with an injected clock, so that nothing sleeps.
#include "core/auth.hpp"

#include "core/base/env.hpp"
#include "core/net/http_status.hpp"
#include "core/base/runtime.hpp"
#include "core/urls.hpp"
#include "support/json_text.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace orvex;

namespace {

// ---------------------------------------------------------------- helpers

using orvex::testing::read_file;
using orvex::testing::write_file;

// Keeps only the nine permission bits, so the file type held in st_mode does not disturb a
// comparison with 0600 or 0755. If stat fails, the expectation reports the path and the zeroed
// struct gives 0.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

// Sorted because directory iteration has no fixed order. Hidden names are listed too, so a
// temporary file left behind by a store makes a comparison fail.
std::vector<std::string> dir_names(const fs::path& d) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A fresh HOME for each test; the variables that steer the system are cleared.
class AuthFiles : public ::testing::Test {
protected:
    // The old values are saved before anything is changed, so TearDown can put them back. HOME
    // must point into the new tree before a store runs, or the tests would write to the real
    // user's configuration.
    void SetUp() override {
        std::random_device rd;
        // The random number and the process id together keep test processes that run side by side
        // out of each other's directories.
        root_ = fs::temp_directory_path() / ("orvex_auth_" + std::to_string(rd()) + std::to_string(::getpid()));
        fs::create_directories(root_ / "home");
        saved_home_ = env::get_raw("HOME");
        env::set("HOME", (root_ / "home").string());
        for (const char* v : {"ORVEX_API_KEY", "OTHER_KEY"}) {
            saved_.emplace_back(v, env::get_raw(v));
            env::unset(v);
        }
    }
    void TearDown() override {
        // A variable that was unset before is unset again, not set to an empty text, since the two
        // are different states for code that reads the environment.
        if (saved_home_) env::set("HOME", *saved_home_);
        else env::unset("HOME");
        for (auto& [k, v] : saved_) {
            if (v) env::set(k, *v);
            else env::unset(k);
        }
        // The error code overloads do not throw on a file system error, so a failed clean-up does
        // not fail the test. Owner rights are added back first because removing entries needs
        // write access to the directory.
        std::error_code ec;
        fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(root_, ec);
    }
    // The place the stores use when no path is given, below the HOME that SetUp replaced.
    fs::path config_dir() const { return root_ / "home" / ".orvex-ai"; }
    fs::path config_file() const { return config_dir() / "user_config.json"; }

    fs::path root_;
    std::optional<std::string> saved_home_;
    // Each name with its earlier value; nullopt records that the variable was not set.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// ---------------------------------------------------------------- stores

TEST_F(AuthFiles, StoresKeepMembersOfOtherTypesAndMergeCredentials) {
    fs::create_directories(config_dir());
    // The file mixes types on purpose: only "OLD" is a string and so counts as a credential, while
    // the number, the object and the null must survive the merge untouched.
    write_file(config_file(), R"({"retries": 3, "flags": {"b": true, "a": false}, "Z": null, "OLD": "o"})");
    // Both stores have to pass the same checks. The second round starts from the file the first
    // one left, so it also covers replacing keys that already exist. Calls through a function
    // pointer have no default arguments, hence the explicit nullopt.
    for (auto store : {&auth::store_credentials, &auth::store_credentials_atomic}) {
        ASSERT_TRUE(store({{"ORVEX_API_KEY", "k1"}}, std::nullopt).has_value());
        // The second call replaces k1 with k2 and adds NEW, which shows a merge by name rather
        // than a new file holding just the last call.
        ASSERT_TRUE(store({{"ORVEX_API_KEY", "k2"}, {"NEW", "n"}}, std::nullopt).has_value());
        auto settings = auth::load_user_config();
        ASSERT_TRUE(settings.has_value());
        EXPECT_EQ((*settings)["retries"], 3);
        EXPECT_EQ((*settings)["flags"], orvex::test::parse(R"({"a": false, "b": true})"));
        // Tests for presence first: a null member must stay in the file as null and not be
        // dropped.
        ASSERT_TRUE(settings->contains("Z"));
        EXPECT_TRUE((*settings)["Z"].is_null());
        auto creds = auth::load_credentials();
        ASSERT_TRUE(creds.has_value());
        // Only string members come back as credentials; retries, flags and Z are left out.
        EXPECT_EQ(*creds, (auth::Credentials{{"NEW", "n"}, {"OLD", "o"}, {"ORVEX_API_KEY", "k2"}}));
        const std::string text = read_file(config_file());
        // Credential stores end the file at the brace, while save_user_config and
        // update_user_config add a newline, as a later test shows.
        EXPECT_EQ(text.back(), '}');
        EXPECT_EQ(mode_of(config_file()), 0600u);
        // Only the config file may remain, so no temporary file is left by either store.
        EXPECT_EQ(dir_names(config_dir()), std::vector<std::string>{"user_config.json"});
    }
}

TEST_F(AuthFiles, OneCredentialIsThreeLines) {
    const fs::path target = root_ / "creds.json";
    ASSERT_TRUE(auth::store_credentials({{"ORVEX_API_KEY", "sk-é"}}, target.string()).has_value());
    EXPECT_EQ(read_file(target), "{\n  \"ORVEX_API_KEY\": \"sk-\xC3\xA9\"\n}");
}

// A store merges into what it reads, so a file it cannot read must stop it: writing anyway would
// lose whatever the user had there. The bytes on disk are compared after each attempt.
TEST_F(AuthFiles, UnreadableConfigIsNeverReplaced) {
    fs::create_directories(config_dir());
    // Among the samples are a trailing comma, a document cut off before its closing brace, and
    // bytes that are not UTF-8.
    const std::vector<std::string> bad = {"", "{\"a\": 1,}", "{\"ORVEX_API_KEY\": \"x\"", "\xff\xfe{}"};
    for (const auto& content : bad) {
        write_file(config_file(), content);
        for (auto store : {&auth::store_credentials, &auth::store_credentials_atomic}) {
            auto r = store({{"ORVEX_API_KEY", "new"}}, std::nullopt);
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind(), CoreError::Kind::Config);
            EXPECT_NE(r.error().message().find("refusing to replace"), std::string::npos) << r.error().message();
            EXPECT_EQ(read_file(config_file()), content);
            EXPECT_EQ(dir_names(config_dir()), std::vector<std::string>{"user_config.json"});
        }
        // The settings update follows the same rule as the credential stores and leaves the
        // content alone.
        auto upd = auth::update_user_config({{"a", 2}});
        ASSERT_FALSE(upd.has_value());
        EXPECT_EQ(read_file(config_file()), content);
    }
}

TEST_F(AuthFiles, ReadErrorsCarryTheirMessages) {
    fs::create_directories(config_dir());
    // Readable text with bad syntax gives the "invalid config JSON" message, and to_string puts
    // the error kind in front of it.
    write_file(config_file(), "[1,]");
    auto r = auth::load_credentials();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with("invalid config JSON: ")) << r.error().message();
    EXPECT_TRUE(r.error().to_string().starts_with("config error: invalid config JSON: "));

    // The lone byte C3 starts a two-byte character that never ends. The text is not UTF-8, so this
    // counts as a failed read and not as a JSON error.
    write_file(config_file(), "\"\xc3\"");
    r = auth::load_credentials();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with("failed to read config: ")) << r.error().message();

    const fs::path dir = root_ / "adir";
    fs::create_directories(dir);
    // A directory exists but cannot be read as a file, which gives the read message as well, not
    // an empty result as if nothing were stored.
    r = auth::load_credentials(dir.string());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with("failed to read config: ")) << r.error().message();

    // Documents that are not objects read as empty views.
    for (const char* doc : {"[]", "\"text\"", "null", "5"}) {
        write_file(config_file(), doc);
        auto c = auth::load_credentials();
        ASSERT_TRUE(c.has_value()) << doc;
        EXPECT_TRUE(c->empty());
        auto s = auth::load_user_config();
        ASSERT_TRUE(s.has_value());
        EXPECT_TRUE(s->empty());
    }
}

// A directory the caller already has keeps its mode 0755, since it may be shared with other uses;
// only the file itself is made private with 0600. Directories that the store has to create get
// 0700.
TEST_F(AuthFiles, StoresLeaveAnExistingDirectoryOfAnotherPathAsItIs) {
    const fs::path plain_dir = root_ / "plain";
    const fs::path atomic_dir = root_ / "atomic";
    fs::create_directories(plain_dir);
    fs::create_directories(atomic_dir);
    // Set explicitly because the mode of a new directory depends on the umask of the process.
    fs::permissions(plain_dir, fs::perms(0755), fs::perm_options::replace);
    fs::permissions(atomic_dir, fs::perms(0755), fs::perm_options::replace);
    ASSERT_TRUE(auth::store_credentials({{"A", "a"}}, (plain_dir / "c.json").string()).has_value());
    ASSERT_TRUE(auth::store_credentials_atomic({{"A", "a"}}, (atomic_dir / "c.json").string()).has_value());
    EXPECT_EQ(mode_of(plain_dir), 0755u);
    EXPECT_EQ(mode_of(atomic_dir), 0755u);
    EXPECT_EQ(mode_of(plain_dir / "c.json"), 0600u);
    EXPECT_EQ(mode_of(atomic_dir / "c.json"), 0600u);
    EXPECT_EQ(dir_names(plain_dir), std::vector<std::string>{"c.json"});
    EXPECT_EQ(dir_names(atomic_dir), std::vector<std::string>{"c.json"});

    // Missing parents are created.
    const fs::path deep = root_ / "x" / "y" / "c.json";
    ASSERT_TRUE(auth::store_credentials_atomic({{"A", "a"}}, deep.string()).has_value());
    EXPECT_EQ(mode_of(deep.parent_path()), 0700u);
}

TEST_F(AuthFiles, FailedStoresLeaveTheTargetAsItWas) {
    // The target's directory cannot be written: the temporary file cannot be made.
    const fs::path ro = root_ / "ro";
    fs::create_directories(ro);
    write_file(ro / "c.json", "{\"A\": \"old\"}");
    // Root is not held back by permission bits, so the store would succeed and the check would
    // mean nothing there.
    if (::geteuid() != 0) {
        fs::permissions(ro, fs::perms(0500), fs::perm_options::replace);
        // The plain store writes in place through the directory (the atomic one too).
        auto r = auth::store_credentials({{"A", "new"}}, (ro / "c.json").string());
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().message().starts_with("failed to write config: ")) << r.error().message();
        // Write access comes back before the test ends, because TearDown restores rights on the
        // root directory only and could not empty this one.
        fs::permissions(ro, fs::perms(0700), fs::perm_options::replace);
        EXPECT_EQ(read_file(ro / "c.json"), "{\"A\": \"old\"}");
    }
    // The target is a directory.
    const fs::path target_dir = root_ / "t" / "c.json";
    // The inner directory makes the target non-empty, so it could not be replaced by a rename
    // either.
    fs::create_directories(target_dir / "inner");
    auto r = auth::store_credentials_atomic({{"A", "a"}}, target_dir.string());
    ASSERT_FALSE(r.has_value());
    // Reading the directory fails first, and the store refuses to replace it.
    EXPECT_NE(r.error().message().find("refusing to replace"), std::string::npos) << r.error().message();
    // The failed store left nothing beside the target.
    EXPECT_EQ(dir_names(root_ / "t"), std::vector<std::string>{"c.json"});

    // A target without a parent.
    r = auth::store_credentials_atomic({{"A", "a"}}, std::string("/"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Config);
}

// A bare name has an empty parent path, which has to mean the current directory: nothing is
// created, its mode stays 0755, and the default configuration directory is not touched.
TEST_F(AuthFiles, BareFileNameIsWrittenInTheCurrentDirectory) {
    const fs::path cwd = fs::current_path();
    const fs::path work = root_ / "work";
    fs::create_directories(work);
    fs::permissions(work, fs::perms(0755), fs::perm_options::replace);
    fs::current_path(work);
    auto plain = auth::store_credentials({{"A", "a"}}, std::string("plain.json"));
    auto atomic = auth::store_credentials_atomic({{"B", "b"}}, std::string("atomic.json"));
    // The old directory is restored before any ASSERT, which would return early and leave the
    // process inside a tree that TearDown removes.
    fs::current_path(cwd);
    ASSERT_TRUE(plain.has_value()) << plain.error().to_string();
    ASSERT_TRUE(atomic.has_value()) << atomic.error().to_string();
    EXPECT_EQ(dir_names(work), (std::vector<std::string>{"atomic.json", "plain.json"}));
    EXPECT_EQ(mode_of(work), 0755u);
    EXPECT_FALSE(fs::exists(config_dir()));
}

TEST_F(AuthFiles, SaveAndUpdateWriteSortedPrettyJson) {
    // Neither the directory nor the file exists yet, so the update starts from empty settings and
    // creates both with private modes.
    ASSERT_TRUE(auth::update_user_config({{"retries", 3}}).has_value());
    EXPECT_EQ(read_file(config_file()), "{\n  \"retries\": 3\n}\n");
    EXPECT_EQ(mode_of(config_dir()), 0700u);
    EXPECT_EQ(mode_of(config_file()), 0600u);
    // Members come out in byte order at every depth, so the upper-case "ORVEX_API_KEY" stands
    // before "flags", and "a" before "b" although the source text has them reversed.
    auth::Settings s{{"ORVEX_API_KEY", "k"}, {"retries", 3}, {"flags", orvex::test::parse(R"({"b":true,"a":false})")}};
    ASSERT_TRUE(auth::save_user_config(s).has_value());
    EXPECT_EQ(read_file(config_file()),
              "{\n  \"ORVEX_API_KEY\": \"k\",\n  \"flags\": {\n    \"a\": false,\n    \"b\": true\n  },\n"
              "  \"retries\": 3\n}\n");
    // A null in the update is stored as a null value; it does not delete the member. Members not
    // named in the update keep their values.
    auto merged = auth::update_user_config({{"retries", nullptr}, {"n", 1.5}});
    ASSERT_TRUE(merged.has_value());
    EXPECT_TRUE((*merged)["retries"].is_null());
    EXPECT_EQ((*merged)["ORVEX_API_KEY"], "k");
    // The returned settings are what a fresh read of the file gives, so a caller need not load it
    // again.
    EXPECT_EQ(*merged, *auth::load_user_config());
}

// ---------------------------------------------------------------- keys

TEST_F(AuthFiles, KeyLookupOrder) {
    EXPECT_EQ(auth::get_api_key(), std::nullopt);
    ASSERT_TRUE(auth::store_credentials({{"ORVEX_API_KEY", "stored"}, {"OTHER_KEY", " \t"}}).has_value());
    EXPECT_EQ(auth::get_api_key(), "stored");
    // The environment-only lookup does not fall back to the file, although a key is stored there.
    EXPECT_EQ(auth::get_api_key_from_env(), std::nullopt);

    // Blank in the Unicode sense (NO-BREAK SPACE, IDEOGRAPHIC SPACE) counts as absent.
    env::set("ORVEX_API_KEY", "\xC2\xA0\xE3\x80\x80 ");
    EXPECT_EQ(auth::get_api_key_from_env(), std::nullopt);
    EXPECT_EQ(auth::get_api_key(), "stored");

    env::set("ORVEX_API_KEY", " env-key ");
    // Blankness is only a test: a value that passes it is returned with its spaces, not trimmed.
    EXPECT_EQ(auth::get_api_key(), " env-key ");
    EXPECT_EQ(auth::get_api_key_from_env(), " env-key ");

    // Another name: only that variable and that member.
    EXPECT_EQ(auth::get_api_key(std::string("OTHER_KEY")), std::nullopt);
    env::set("OTHER_KEY", "o");
    EXPECT_EQ(auth::get_api_key(std::string("OTHER_KEY")), "o");

    // Not UTF-8 counts as unset.
    env::set("ORVEX_API_KEY", "\xff");
    EXPECT_EQ(auth::get_api_key(), "stored");

    // A malformed file gives no key, silently.
    write_file(config_file(), "{");
    env::unset("ORVEX_API_KEY");
    // The same malformed file is an error for load_credentials; the key lookup turns it into "no
    // key".
    EXPECT_EQ(auth::get_api_key(), std::nullopt);
}

// Up to eight bytes are hidden completely, one star per byte, so "é" gives two stars. Longer text
// shows its first eight bytes and "...", which means nine characters reveal all but the last.
TEST(AuthText, MaskStr) {
    EXPECT_EQ(auth::mask_str(""), "");
    EXPECT_EQ(auth::mask_str("abc"), "***");
    EXPECT_EQ(auth::mask_str("12345678"), "********");
    EXPECT_EQ(auth::mask_str("123456789"), "12345678...");
    EXPECT_EQ(auth::mask_str("\xC3\xA9"), "**");
    // The eighth byte ends inside "é": the cut moves back to the character's start.
    EXPECT_EQ(auth::mask_str("1234567\xC3\xA9xyz"), "1234567...");
}

TEST(AuthText, StatusText) {
    EXPECT_EQ(http::status_text(503), "503 Service Unavailable");
    EXPECT_EQ(http::status_text(401), "401 Unauthorized");
    EXPECT_EQ(http::status_text(429), "429 Too Many Requests");
    // A code without a registered phrase still yields a text, so the caller has no separate
    // failure to handle.
    EXPECT_EQ(http::status_text(599), "599 <unknown status code>");
}

// Strings pass through without quotes, null gives no value at all, and everything else becomes
// compact JSON with sorted members, so that any setting can serve as an environment variable.
TEST(AuthText, EnvText) {
    EXPECT_EQ(auth::env_text(json::Value("x")), "x");
    EXPECT_EQ(auth::env_text(json::Value(nullptr)), std::nullopt);
    EXPECT_EQ(auth::env_text(json::Value(true)), "true");
    EXPECT_EQ(auth::env_text(json::Value(42)), "42");
    EXPECT_EQ(auth::env_text(json::Value(-1.5)), "-1.5");
    EXPECT_EQ(auth::env_text(orvex::test::parse("[1, 2]")), "[1,2]");
    EXPECT_EQ(auth::env_text(orvex::test::parse(R"({"b": 1, "a": "s"})")), R"({"a":"s","b":1})");
}

TEST(AuthContainer, SelectEntry) {
    const std::string cwd = fs::current_path().string();
    // Only "a" and "b" can be compared: the number 99 is not a text time and "/elsewhere/d" is not
    // an object. Of the two, "b" has the later time.
    auto apps = orvex::test::parse(R"({
        "/elsewhere/a": {"last_used": "2024-01-02T00:00:00Z", "modal": {"app_name": "a"}},
        "/elsewhere/b": {"last_used": "2024-01-03T00:00:00Z", "modal": {"app_name": "b"}},
        "/elsewhere/c": {"last_used": 99, "modal": {"app_name": "c"}},
        "/elsewhere/d": "not an entry"
    })");
    EXPECT_EQ((*auth::select_container_entry(apps))["modal"]["app_name"], "b");

    // The current directory wins whatever the times say.
    apps[cwd] = orvex::test::parse(R"({"last_used": "", "modal": {"app_name": "here"}})");
    EXPECT_EQ((*auth::select_container_entry(apps))["modal"]["app_name"], "here");
    // ... but only when it is an object.
    apps[cwd] = "x";
    EXPECT_EQ((*auth::select_container_entry(apps))["modal"]["app_name"], "b");

    // Equal times: the first name wins. Missing times: nothing is chosen.
    auto tie = orvex::test::parse(R"({"/z": {"last_used": "t", "n": 2}, "/y": {"last_used": "t", "n": 1}})");
    EXPECT_EQ((*auth::select_container_entry(tie))["n"], 1);
    auto none = orvex::test::parse(R"({"/z": {"modal": {}}, "/y": {"last_used": ""}})");
    EXPECT_EQ(auth::select_container_entry(none), std::nullopt);
    EXPECT_EQ(auth::select_container_entry(json::Value::object()), std::nullopt);
}

// ---------------------------------------------------------------- device login helpers

TEST(AuthDevice, ParseAndExtract) {
    // Chains both steps as one call: a parse error is passed on as text, and a parsed answer is
    // moved into extract_credentials, which picks the key.
    auto creds = [](std::string_view body) -> std::expected<auth::Credentials, std::string> {
        auto r = auth::parse_device_auth_response(body);
        if (!r) return std::unexpected(r.error());
        return auth::extract_credentials(std::move(*r));
    };
    using C = auth::Credentials;
    // The top-level key goes before keys.orvex when both are usable.
    EXPECT_EQ(creds(R"({"orvex_api_key": "a", "keys": {"orvex": "b"}})"), C({{"ORVEX_API_KEY", "a"}}));
    EXPECT_EQ(creds(R"({"orvex_api_key": "", "keys": {"orvex": "b", "x": "y"}})"), C({{"ORVEX_API_KEY", "b"}}));
    // A null top-level key falls back to keys.orvex, whose spaces are kept as they are.
    EXPECT_EQ(creds(R"({"orvex_api_key": null, "keys": {"orvex": " s "}})"), C({{"ORVEX_API_KEY", " s "}}));
    // The answer may also be an array, read by position: first the key, then the map.
    EXPECT_EQ(creds(R"(["a", null])"), C({{"ORVEX_API_KEY", "a"}}));
    // Finding no usable key is not an error at this level; the result is an empty set, and the
    // poll is what turns it into a failure.
    EXPECT_EQ(creds(R"({"keys": {"other": "x"}, "extra": 1})"), C{});
    EXPECT_EQ(creds("{}"), C{});

    EXPECT_EQ(creds("null").error(), "invalid type: null, expected struct DeviceAuthResponse");
    // The answer carries a key: the reader names kinds, never a value.
    EXPECT_EQ(creds(R"({"keys": {"orvex": 5}})").error(), "invalid type: integer, expected a string");
    EXPECT_EQ(creds(R"({"keys": "sk-live-1"})").error(), "invalid type: string, expected a map");
    // Known members may appear once only, since with two keys it would be unclear which one
    // counts.
    EXPECT_EQ(creds(R"({"orvex_api_key": "a", "orvex_api_key": "b"})").error(), "duplicate field `orvex_api_key`");
    EXPECT_FALSE(creds("not json").has_value());
    // Unknown members may repeat.
    EXPECT_EQ(creds(R"({"x": 1, "x": 2, "orvex_api_key": "a"})"), C({{"ORVEX_API_KEY", "a"}}));
}

// time() drops the fraction of a second, so the window is one second wider below and two above to
// absorb rounding and a slow run.
TEST(AuthDevice, NowTimestampIsWallClock) {
    const double before = static_cast<double>(std::time(nullptr));
    const double t = auth::now_timestamp();
    EXPECT_GE(t, before - 1);
    EXPECT_LE(t, before + 2);
    EXPECT_EQ(auth::device_auth_base(std::string("http://h:1///")), "http://h:1");
    EXPECT_EQ(auth::device_auth_base(std::string("")), "");
}

// Sets the variable to an address that differs from the default, so the check fails if
// device_auth_base ever starts to read it.
TEST(AuthDevice, DefaultBaseIgnoresTheFrontEndVariable) {
    const auto saved = env::get_raw("ORVEX_FRONTEND_URL");
    env::set("ORVEX_FRONTEND_URL", "http://127.0.0.1:9/");
    // The default is stripped of trailing slashes here because device_auth_base does the same with
    // its result.
    std::string expected(urls::default_frontend_url());
    while (!expected.empty() && expected.back() == '/') expected.pop_back();
    EXPECT_EQ(auth::device_auth_base(std::nullopt), expected);
    if (saved) env::set("ORVEX_FRONTEND_URL", *saved);
    else env::unset("ORVEX_FRONTEND_URL");
}

// ---------------------------------------------------------------- a real HTTP server

struct SeenRequest {
    // head holds the request line and the headers, up to but without the blank line.
    std::string method, path, head, body;
};

// A tiny HTTP/1.1 server on 127.0.0.1: answers each request with the next scripted
// reply (the last one repeats), one request per connection.
class StubServer {
public:
    struct Reply {
        int status;
        std::string body;
    };

    // Needs at least one reply, since serve indexes the last one. Port 0 lets the system pick a
    // free port, which getsockname then reads back. The thread starts last, in the body, when the
    // socket listens and all members exist, including those declared after thread_.
    explicit StubServer(std::vector<Reply> replies) : replies_(std::move(replies)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The flag is set before the socket is shut down, so the loop ends whether the thread is
    // waiting in accept or still finishing a reply. The join comes before the members are
    // destroyed, because serve uses them.
    ~StubServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Returns a copy made under the lock, so a test can walk through it while the server thread
    // may still add requests.
    std::vector<SeenRequest> requests() {
        std::lock_guard g(mu_);
        return seen_;
    }

private:
    void serve() {
        while (!stop_) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::string data;
            char buf[4096];
            std::size_t header_end = std::string::npos;
            // TCP may deliver the head in pieces, so bytes are collected until the blank line
            // appears; searching the whole buffer finds it even when it is split across two reads.
            while (header_end == std::string::npos) {
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                data.append(buf, static_cast<std::size_t>(n));
                header_end = data.find("\r\n\r\n");
            }
            if (header_end == std::string::npos) {
                ::close(c);
                // The client left before sending a full head. Such a connection is not recorded
                // and uses up no scripted reply.
                continue;
            }
            std::string head = data.substr(0, header_end);
            std::size_t content_length = 0;
            std::string lower = head;
            // Header names are case-insensitive, so the search runs on a lower-case copy while the
            // recorded head keeps its original form.
            std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
            if (auto p = lower.find("content-length:"); p != std::string::npos)
                content_length = std::stoul(lower.substr(p + 15));
            // The last read may already hold part of the body, after the four bytes of the blank
            // line; the loop below fetches only what is still missing.
            std::string body = data.substr(header_end + 4);
            while (body.size() < content_length) {
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                body.append(buf, static_cast<std::size_t>(n));
            }
            SeenRequest r;
            std::istringstream first(head);
            first >> r.method >> r.path;
            r.head = head;
            r.body = body;
            Reply reply;
            {
                std::lock_guard g(mu_);
                seen_.push_back(r);
                // The request was just added, so size minus one is its own index. With two replies
                // the third request gives min(2, 1) = 1 and repeats the last one.
                reply = replies_[std::min(seen_.size() - 1, replies_.size() - 1)];
            }
            std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nContent-Type: application/json\r\n" +
                              "Content-Length: " + std::to_string(reply.body.size()) +
                              "\r\nConnection: close\r\n\r\n" + reply.body;
            ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
            ::close(c);
        }
    }

    std::vector<Reply> replies_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::vector<SeenRequest> seen_;
};

// A clock that moves only when the poll waits.
struct FakeTiming {
    std::chrono::nanoseconds t{0};
    std::vector<std::chrono::seconds> waits;

    // The hooks hold a pointer to this object, so it must outlive the poll that uses them. Waiting
    // records the duration and moves the clock at once, so 600 seconds of polling pass without
    // real delay.
    auth::PollTiming hooks() {
        auth::PollTiming h;
        h.now = [this] { return t; };
        h.wait = [this](std::chrono::milliseconds d) -> boost::asio::awaitable<void> {
            waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
            t += d;
            // Makes the lambda a coroutine, as the awaitable return type requires; it finishes
            // without waiting for anything.
            co_return;
        };
        return h;
    }
};

// Runs the coroutine to its end on the calling thread and returns its result. nullopt for interval
// or timeout leaves the choice to the defaults of the poll.
Result<auth::Credentials> poll(const std::string& base, FakeTiming& timing, std::optional<std::uint64_t> interval,
                               std::optional<std::uint64_t> timeout, std::string code = "dev-1") {
    return rt::block_on(auth::poll_device_token(base, std::move(code), interval, timeout, timing.hooks()));
}

TEST(AuthDevicePoll, PendingStatusesThenSuccessAtAFixedInterval) {
    // Five replies that are not a success, some with bodies that are not JSON, must all count as
    // "not yet". Even 429 leaves the interval unchanged.
    StubServer server({{400, "{}"}, {428, ""}, {500, "oops"}, {429, "{}"}, {403, ""},
                       {200, R"({"orvex_api_key": "sk-1", "keys": {"orvex": "other"}})"}});
    FakeTiming timing;
    auto r = poll(server.base() + "//", timing, 7, 3600);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(*r, (auth::Credentials{{"ORVEX_API_KEY", "sk-1"}}));
    // Six requests have five waits between them: the poll asks first and waits after, and a
    // success is not followed by a wait.
    EXPECT_EQ(timing.waits, std::vector<std::chrono::seconds>(5, std::chrono::seconds(7)));
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 6u);
    for (const auto& q : reqs) {
        EXPECT_EQ(q.method, "POST");
        EXPECT_EQ(q.path, "/api/auth/device/token");
        EXPECT_EQ(orvex::test::parse(q.body), orvex::test::parse(R"({"device_code": "dev-1"})"));
        std::string lower = q.head;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        // The user has no key at this point, so the request must not carry an authorization
        // header.
        EXPECT_EQ(lower.find("authorization:"), std::string::npos);
        EXPECT_NE(lower.find("content-type: application/json"), std::string::npos);
    }
}

TEST(AuthDevicePoll, GoneOrNotFoundEndsAtOnce) {
    for (int status : {404, 410}) {
        // The first reply shows that 500 is retried; the second ends the poll although its body
        // holds a key, because the status decides before the body is read.
        StubServer server({{500, ""}, {status, R"({"orvex_api_key": "ignored"})"}});
        FakeTiming timing;
        auto r = poll(server.base(), timing, std::nullopt, std::nullopt);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), CoreError::Kind::Authentication);
        EXPECT_EQ(r.error().to_string(), "authentication failed: device code expired or was revoked");
        EXPECT_EQ(server.requests().size(), 2u);
        EXPECT_EQ(timing.waits, std::vector<std::chrono::seconds>{std::chrono::seconds(3)});
    }
}

TEST(AuthDevicePoll, DeadlineIsCheckedBeforeEachAttempt) {
    StubServer server({{500, ""}});
    FakeTiming timing;
    // After the attempt at 10 seconds the poll waits until 15, finds that 12 has passed and stops.
    // The last wait is therefore counted, giving three requests and three waits.
    auto r = poll(server.base(), timing, 5, 12);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Timeout);
    EXPECT_EQ(r.error().to_string(), "timeout: device auth timed out before credentials were returned");
    EXPECT_EQ(server.requests().size(), 3u);  // at 0, 5 and 10 seconds
    EXPECT_EQ(timing.waits.size(), 3u);

    FakeTiming zero;
    // With a time-out of zero the deadline is reached at the start, so the poll ends before its
    // first request.
    r = poll(server.base(), zero, 5, 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Timeout);
    EXPECT_EQ(server.requests().size(), 3u);  // nothing more was sent
    EXPECT_TRUE(zero.waits.empty());

    // Defaults: 3-second interval, 600-second time-out.
    FakeTiming defaults;
    r = poll(server.base(), defaults, std::nullopt, std::nullopt);
    ASSERT_FALSE(r.has_value());
    // Attempts run at 0, 3, ... 597 seconds, which makes 200. At exactly 600 the deadline counts
    // as reached, so there is no further one.
    EXPECT_EQ(defaults.waits.size(), 200u);
    EXPECT_EQ(defaults.waits.front(), std::chrono::seconds(3));
}

TEST(AuthDevicePoll, UnreachableFrontEndKeepsPollingUntilTheDeadline) {
    std::string base;
    {
        // Borrows a port that was free a moment ago, so that connecting to it is refused once the
        // server is gone.
        StubServer gone({{200, "{}"}});
        base = gone.base();
    }  // the port is closed now
    FakeTiming timing;
    // A failed connection is treated like a pending status: the attempt at 6 seconds is followed
    // by a wait to 8, past the limit of 7.
    auto r = poll(base, timing, 2, 7);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Timeout);
    EXPECT_EQ(timing.waits.size(), 4u);  // attempts at 0, 2, 4 and 6 seconds
}

// A success status ends the poll whatever the body holds: asking again would not help, so each
// case sends one request and reports an Authentication error. Bodies that cannot be parsed get the
// "invalid JSON: " prefix; a valid answer without a key has its own message.
TEST(AuthDevicePoll, SuccessfulStatusWithoutUsableKeyIsAnError) {
    struct Case {
        std::string body;
        // Only the beginning is compared, because the rest of a syntax error is the wording of the
        // JSON parser.
        std::string message_start;
    };
    const std::vector<Case> cases = {
        {"{}", "device token response holds no API key"},
        {R"({"orvex_api_key": "", "keys": {"other": "x"}})", "device token response holds no API key"},
        {"null", "invalid JSON: invalid type: null, expected struct DeviceAuthResponse"},
        {"<html>", "invalid JSON: "},
        {R"({"keys": {"orvex": 1}})", "invalid JSON: invalid type: integer, expected a string"},
        {R"({"keys": {}, "keys": {"orvex": "k"}})", "invalid JSON: duplicate field `keys`"},
    };
    for (const auto& c : cases) {
        StubServer server({{200, c.body}});
        FakeTiming timing;
        auto r = poll(server.base(), timing, 1, 100);
        ASSERT_FALSE(r.has_value()) << c.body;
        EXPECT_EQ(r.error().kind(), CoreError::Kind::Authentication);
        EXPECT_TRUE(r.error().message().starts_with(c.message_start)) << c.body << " -> " << r.error().message();
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

// An interval of 0 is taken as given and not replaced by the default of 3 seconds. The wait hook
// is still called each time, with zero length, and 201 is accepted as a success just like 200.
TEST(AuthDevicePoll, ZeroIntervalAsksAgainAtOnce) {
    StubServer server({{500, ""}, {500, ""}, {201, R"({"keys": {"orvex": "k"}})"}});
    FakeTiming timing;
    auto r = rt::block_on(auth::poll_device_token(server.base(), "c", 0, 10, timing.hooks()));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->at("ORVEX_API_KEY"), "k");
    EXPECT_EQ(timing.waits, std::vector<std::chrono::seconds>(2, std::chrono::seconds(0)));
}

}  // namespace
