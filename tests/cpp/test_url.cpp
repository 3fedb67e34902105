// The URL parser, serialiser and form encoding, judged by Node's built-in WHATWG
// `URL` and `URLSearchParams` (tests/cpp/url_oracle.js run as a child process).
#include "core/base/url.hpp"

#include "core/base/json.hpp"
#include "support/json_text.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

using orvex::json::Value;
using orvex::url::EncodeSet;
using orvex::url::HostKind;
using orvex::url::QueryPair;
using orvex::url::Url;
using orvex::url::UrlError;
using Kind = UrlError::Kind;

std::string source_dir() {
    if (const char* env = std::getenv("ORVEX_SOURCE_DIR"); env != nullptr && *env != '\0') return env;
    return ORVEX_SOURCE_DIR;
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs the oracle script under node with `request` on stdin; fails the test when
// node is missing or the script fails.
Value run_oracle(const Value& request) {
    if (std::system("command -v node >/dev/null 2>&1") != 0) {
        ADD_FAILURE() << "node is not installed: the URL tests need Node's built-in URL as their oracle "
                         "(install the Debian package nodejs, see scripts/bootstrap.sh)";
        return Value();
    }
    const auto dir = std::filesystem::temp_directory_path() /
                     ("orvex_url_oracle_" + std::to_string(::getpid()) + "_" + std::to_string(std::rand()));
    std::filesystem::create_directories(dir);
    const auto in_path = dir / "in.json";
    const auto out_path = dir / "out.json";
    {
        std::ofstream out(in_path, std::ios::binary);
        out << orvex::json::dump(request);
    }
    const std::string script = source_dir() + "/tests/cpp/url_oracle.js";
    const std::string cmd = "node '" + script + "' < '" + in_path.string() + "' > '" + out_path.string() + "'";
    const int rc = std::system(cmd.c_str());
    const std::string text = read_file(out_path);
    std::filesystem::remove_all(dir);
    if (rc != 0) {
        ADD_FAILURE() << "the oracle script failed (exit status " << rc << "): " << cmd;
        return Value();
    }
    return orvex::test::parse(text);
}

struct Case {
    std::string input;
    std::optional<std::string> base;
    std::vector<std::pair<std::string, std::string>> set;  // oracle setter ops
    // The ops our setters refuse, as "op: reason" (Node's setters leave the URL as it
    // was there, without a word).
    std::vector<std::string> refused = {};
};

// What we make of a case, in the oracle's shape; the refused setter ops go to `refused`.
Value ours(const Case& c, std::optional<UrlError>* error = nullptr, std::vector<std::string>* refused = nullptr) {
    std::optional<Url> base;
    if (c.base) {
        auto b = Url::parse(*c.base);
        if (!b) {
            if (error) *error = b.error();
            return Value{{"ok", false}};
        }
        base = *b;
    }
    auto u = Url::parse(c.input, base ? &*base : nullptr);
    if (!u) {
        if (error) *error = u.error();
        return Value{{"ok", false}};
    }
    for (const auto& [op, value] : c.set) {
        const Url before = *u;
        std::expected<void, UrlError> r;
        if (op == "pathname") r = u->set_path(value);
        else if (op == "search" && value.empty()) u->clear_query();  // the Standard's "" removes it
        else if (op == "search") r = u->set_query(value);
        else if (op == "hash" && value.empty()) u->clear_fragment();
        else if (op == "hash") r = u->set_fragment(value);
        else if (op == "port") {
            if (value.empty()) r = u->set_port(std::nullopt);
            else r = u->set_port(static_cast<std::uint16_t>(std::stoul(value)));
        }
        if (!r) {
            EXPECT_EQ(*u, before) << op << " was refused, yet changed " << before.href();
            if (refused) refused->push_back(op + ": " + std::string(r.error().message()));
        }
    }
    const auto& q = u->query();
    const auto& f = u->fragment();
    return Value{
        {"ok", true},
        {"href", u->href()},
        {"protocol", u->scheme() + ":"},
        {"username", u->username()},
        {"password", u->password()},
        {"hostname", std::string(u->hostname())},
        {"port", u->port() ? std::to_string(*u->port()) : std::string()},
        {"pathname", u->path()},
        {"search", q && !q->empty() ? "?" + *q : std::string()},
        {"hash", f && !f->empty() ? "#" + *f : std::string()},
        {"origin", u->origin()},
    };
}

Value oracle_request(const std::vector<Case>& cases) {
    Value urls = Value::array();
    for (const auto& c : cases) {
        Value set = Value::array();
        for (const auto& [op, value] : c.set) set.push_back(Value::array({op, value}));
        urls.push_back(Value{{"input", c.input}, {"base", c.base ? Value(*c.base) : Value()}, {"set", set}});
    }
    return Value{{"urls", urls}};
}

void expect_same_as_oracle(const std::vector<Case>& cases) {
    const Value answer = run_oracle(oracle_request(cases));
    ASSERT_TRUE(answer.is_object() && answer["urls"].size() == cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::optional<UrlError> err;
        std::vector<std::string> refused;
        const Value mine = ours(cases[i], &err, &refused);
        EXPECT_EQ(refused, cases[i].refused) << "input: " << cases[i].input;
        // Node 20's URL accepts a relative reference containing "#" against a base
        // with an opaque path ("x#y" against "mailto:a" gives "mailto:a/x#y"); the
        // Standard refuses every reference not starting with "#" there (see
        // Url.OpaqueBaseTakesOnlyFragments).
        if (err && err->kind == Kind::RelativeUrlWithOpaqueBase && answer["urls"][i]["ok"] == true) continue;
        EXPECT_EQ(mine, answer["urls"][i]) << "input: " << cases[i].input
                                           << (cases[i].base ? "  base: " + *cases[i].base : std::string())
                                           << (err ? "  our error: " + std::string(err->message()) : std::string());
    }
}

const std::vector<Case>& parse_table() {
    static const std::vector<Case> cases = {
        // special schemes, default ports, empty path, case
        {"http://localhost:8000", {}, {}},
        {"HTTP://Example.COM:80/a", {}, {}},
        {"https://example.com:443", {}, {}},
        {"https://example.com:8443/x?y#z", {}, {}},
        {"ws://h:80/", {}, {}},
        {"wss://h:443/chat", {}, {}},
        {"ftp://h:21/f", {}, {}},
        {"http://h:0/", {}, {}},
        {"http://h:00080/", {}, {}},
        {"http://h:65535/", {}, {}},
        {"http://h:65536/", {}, {}},
        {"http://h:8x/", {}, {}},
        {"http://h:/", {}, {}},
        {"foo://h:80/", {}, {}},
        {"http://h:-1/", {}, {}},
        // spaces, controls, tabs and newlines
        {"  \t http://h/a b\n?c d#e f  ", {}, {}},
        {"ht\ntp://h/\tp", {}, {}},
        {"\x01http://h/\x1f", {}, {}},
        {"http://h/\x7f", {}, {}},
        // backslashes
        {"http:\\\\h\\a\\b", {}, {}},
        {"http:/\\/h/", {}, {}},
        {"foo:\\\\h\\a", {}, {}},
        {"http:h/x", {}, {}},
        {"http:///x", {}, {}},
        // userinfo
        {"http://user:pass@h/", {}, {}},
        {"http://user@h/", {}, {}},
        {"http://:pass@h/", {}, {}},
        {"http://:@h/", {}, {}},
        {"http://a@b@h/", {}, {}},
        {"http://us er:p@ss:w@h/", {}, {}},
        {"http://u%40x:p%3A@h/", {}, {}},
        {"http://ü:ö@h/", {}, {}},
        {"http://@h/", {}, {}},
        {"http://u@/", {}, {}},
        {"http://u@:80/", {}, {}},
        // IPv4 forms
        {"http://127.0.0.1/", {}, {}},
        {"http://127.1/", {}, {}},
        {"http://0x7f.1/", {}, {}},
        {"http://0x7F000001/", {}, {}},
        {"http://017700000001/", {}, {}},
        {"http://0177.0.0.1/", {}, {}},
        {"http://4294967295/", {}, {}},
        {"http://4294967296/", {}, {}},
        {"http://1.2.3.4./", {}, {}},
        {"http://1.2.3.4../", {}, {}},
        {"http://1.2.3.4.5/", {}, {}},
        {"http://1.2.3.256/", {}, {}},
        {"http://1.2.65536/", {}, {}},
        {"http://1.256.3.4/", {}, {}},
        {"http://0x/", {}, {}},
        {"http://0x.0x.0/", {}, {}},
        {"http://09/", {}, {}},
        {"http://08.1/", {}, {}},
        {"http://1.2.3.09/", {}, {}},
        {"http://a.1/", {}, {}},
        {"http://1.a/", {}, {}},
        {"http://%31%32%37.0.0.1/", {}, {}},
        {"http://０x7f.1/", {}, {}},
        {"http://999999999999999999999999/", {}, {}},
        {"http://0x00000000000000000000000000000001/", {}, {}},
        {"foo://127.1/", {}, {}},
        // IPv6
        {"http://[::1]/", {}, {}},
        {"http://[::1]:8080/", {}, {}},
        {"http://[0:0:0:0:0:0:0:1]/", {}, {}},
        {"http://[2001:DB8:0:0:1:0:0:1]/", {}, {}},
        {"http://[2001:db8::0:1:0:0:1]/", {}, {}},
        {"http://[1:0:0:2:0:0:0:3]/", {}, {}},
        {"http://[1:0:0:2:0:0:3:4]/", {}, {}},
        {"http://[::]/", {}, {}},
        {"http://[1::]/", {}, {}},
        {"http://[::ffff:192.168.0.1]/", {}, {}},
        {"http://[::1.2.3.4]/", {}, {}},
        {"http://[::1.2.3]/", {}, {}},
        {"http://[::1.2.3.4.5]/", {}, {}},
        {"http://[::1.2.3.04]/", {}, {}},
        {"http://[::1.2.3.256]/", {}, {}},
        {"http://[1:2:3:4:5:6:7:8:9]/", {}, {}},
        {"http://[1:2:3:4:5:6:7]/", {}, {}},
        {"http://[1::2::3]/", {}, {}},
        {"http://[:1]/", {}, {}},
        {"http://[1:]/", {}, {}},
        {"http://[12345::]/", {}, {}},
        {"http://[::1/", {}, {}},
        {"http://[::1]x/", {}, {}},
        {"http://[g::1]/", {}, {}},
        {"http://[1:2:3:4:5:6:1.2.3.4]/", {}, {}},
        {"http://[1:2:3:4:5:6:7:1.2.3.4]/", {}, {}},
        {"foo://[::1]/", {}, {}},
        {"foo://[::1/", {}, {}},
        {"http://::1:8000", {}, {}},
        // international domains
        {"http://ExAmPle.CoM/", {}, {}},
        {"http://bücher.de/", {}, {}},
        {"http://BÜCHER.de/", {}, {}},
        {"http://xn--bcher-kva.de/", {}, {}},
        {"http://XN--BCHER-KVA.de/", {}, {}},
        {"http://xn--a.com/", {}, {}},
        {"http://xn--/", {}, {}},
        {"http://faß.de/", {}, {}},
        {"http://ß.de/", {}, {}},
        {"http://日本語.jp/", {}, {}},
        {"http://例え.テスト/", {}, {}},
        {"http://ＥＸＡＭＰＬＥ．ｃｏｍ/", {}, {}},
        {"http://a\xE3\x80\x82" "b/", {}, {}},  // ideographic full stop
        {"http://\xC2\xAD/", {}, {}},              // soft hyphen only: maps to nothing
        {"http://a\xC2\xAD" "b.com/", {}, {}},
        {"http://\xE2\x80\x8D.com/", {}, {}},      // zero-width joiner without context
        {"http://\xD7\x90" "1.com/", {}, {}},      // bidi rule
        {"http://-x.com/", {}, {}},
        {"http://x-.com/", {}, {}},
        {"http://ab--c.com/", {}, {}},
        {"http://a..b/", {}, {}},
        {"http://.a/", {}, {}},
        {"http://a./", {}, {}},
        {"http://a_b.com/", {}, {}},
        {"http://a%41.com/", {}, {}},
        {"http://a%2eb/", {}, {}},
        {"http://%zz/", {}, {}},
        {"http://a%25b/", {}, {}},
        {"http://a%00b/", {}, {}},
        {"http://a%20b/", {}, {}},
        {"http://a b/", {}, {}},
        {"http://a<b/", {}, {}},
        {"http://a^b/", {}, {}},
        {"http://a|b/", {}, {}},
        {"http://a%7Cb/", {}, {}},
        {"http://%E2%98%83.com/", {}, {}},
        {"http://%FF.com/", {}, {}},
        {"http://\xEF\xBF\xBD.com/", {}, {}},
        {"http://☃.net/", {}, {}},
        {"http://a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r.s.t.u.v.w.x.y.z.a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r.s.t.u.v.w."
         "x.y.z.a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r.s.t.u.v.w.x.y.z.a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r.s.t.u.v.w.x.y."
         "z.a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q.r.s.t.u.v.w.x.y.z.com/",
         {}, {}},
        {"http://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.com/", {}, {}},
        {"http://:80/", {}, {}},
        {"http:///", {}, {}},
        {"http://", {}, {}},
        {"https:", {}, {}},
        // paths, dot segments, percent-encoding
        {"http://h/a/./b/../c", {}, {}},
        {"http://h/a/%2e/b/%2E%2e/c", {}, {}},
        {"http://h/a/.%2e/../..", {}, {}},
        {"http://h/..", {}, {}},
        {"http://h/a/..", {}, {}},
        {"http://h/a/.", {}, {}},
        {"http://h/a/b/../../../../c", {}, {}},
        {"http://h//a//b", {}, {}},
        {"http://h/a%2Fb", {}, {}},
        {"http://h/a^b{c}`d|e\"f<g>h", {}, {}},
        {"http://h/é/ü?é#é", {}, {}},
        {"http://h/%zz/%", {}, {}},
        {"http://h/a?b?c", {}, {}},
        {"http://h/?", {}, {}},
        {"http://h/#", {}, {}},
        {"http://h/?#", {}, {}},
        {"http://h/?q='\"<>`{}|#'\"<>`{}| ", {}, {}},
        {"foo://h/?q='\"<>`#x", {}, {}},
        {"http://h/#a#b", {}, {}},
        {"http://h/?a=1&b=2+3&c=%20", {}, {}},
        // non-special schemes
        {"mailto:someone@example.com", {}, {}},
        {"mailto:Some One <a@b>?subject=hi there#frag", {}, {}},
        {"data:text/plain,hello world", {}, {}},
        {"data:text/plain,a b ?x", {}, {}},
        {"javascript:alert(1)", {}, {}},
        {"urn:isbn:0451450523", {}, {}},
        {"foo://host/path", {}, {}},
        {"FOO://Host/Path", {}, {}},
        {"foo://h%41st/p", {}, {}},
        {"foo://a b/", {}, {}},
        {"foo://a%b/", {}, {}},
        {"foo://é/", {}, {}},
        {"foo://", {}, {}},
        {"foo:///x", {}, {}},
        {"foo:/x", {}, {}},
        {"foo:/.//x", {}, {}},
        {"foo://h/./a/../b", {}, {}},
        {"foo:a/../b", {}, {}},
        {"non-spec:/a/..//p", {}, {}},
        {"a+b-c.d:x", {}, {}},
        {"git+ssh://git@github.com/u/r.git", {}, {}},
        {"redis://u:p@h:6379/0", {}, {}},
        {"blob:https://a.com:8/uuid", {}, {}},
        {"blob:foo://a/b", {}, {}},
        {"1http://h/", {}, {}},
        // file URLs
        {"file:///etc/passwd", {}, {}},
        {"file://localhost/etc", {}, {}},
        {"file://LOCALHOST/etc", {}, {}},
        {"file://host/share/x", {}, {}},
        {"file:/x", {}, {}},
        {"file:x", {}, {}},
        {"file:", {}, {}},
        {"file://", {}, {}},
        {"file:///C:/Windows/../..", {}, {}},
        {"file:///C|/x", {}, {}},
        {"file:C|/x", {}, {}},
        {"file://C|/x", {}, {}},
        {"file://host/C|/x", {}, {}},
        {"file:///c:/a/../../b", {}, {}},
        {"file:\\\\server\\share\\f", {}, {}},
        {"file://127.1/x", {}, {}},
        {"file://[::1]/x", {}, {}},
        {"file://a:80/x", {}, {}},
        {"file://u@h/x", {}, {}},
        {"file:///x?q#f", {}, {}},
        {"FILE:///X", {}, {}},
        // relative references
        {"/v1", {}, {}},
        {"", {}, {}},
        {"x", std::string("http://h/a/b?q#f"), {}},
        {"", std::string("http://h/a/b?q#f"), {}},
        {"?y", std::string("http://h/a/b?q#f"), {}},
        {"#g", std::string("http://h/a/b?q#f"), {}},
        {"../c", std::string("http://h/a/b/"), {}},
        {"../../../../c", std::string("http://h/a/b"), {}},
        {"./", std::string("http://h/a/b"), {}},
        {"/abs", std::string("http://u:p@h:81/a/b"), {}},
        {"//other/x", std::string("http://h/a"), {}},
        {"\\\\other\\x", std::string("http://h/a"), {}},
        {"\\x", std::string("http://h/a/b"), {}},
        {"https:x", std::string("http://h/a/b"), {}},
        {"http:x", std::string("http://h/a/b"), {}},
        {"http:/x", std::string("http://h/a/b"), {}},
        {"http:", std::string("http://h/a/b?q"), {}},
        {"https://x/y", std::string("http://h/a"), {}},
        {"a b?c d", std::string("http://h/"), {}},
        {"x", std::string("foo://h/a/b"), {}},
        {"//x", std::string("foo://h/a/b"), {}},
        {"\\x", std::string("foo://h/a/b"), {}},
        {"x", std::string("foo:/a/b"), {}},
        {"x", std::string("mailto:a@b"), {}},
        {"#x", std::string("mailto:a@b?q"), {}},
        {"?x", std::string("mailto:a@b"), {}},
        {"x", std::string("file:///a/b"), {}},
        {"?q", std::string("file:///a/b"), {}},
        {"#f", std::string("file:///a/b?q"), {}},
        {"/x", std::string("file:///C:/a/b"), {}},
        {"x", std::string("file:///C:/a"), {}},
        {"..", std::string("file:///C:/"), {}},
        {"D:/y", std::string("file:///C:/a"), {}},
        {"//h2/x", std::string("file://h1/a"), {}},
        {"file:x", std::string("file:///a/b"), {}},
        {"file:", std::string("file:///a/b?q#f"), {}},
        {"file:/", std::string("file://h/C:/a"), {}},
        {"C|", std::string("file://h/a"), {}},
        {"x", std::string("http://[::1]:8/a"), {}},
        {"x", std::string("not a url"), {}},
    };
    return cases;
}

TEST(UrlOracle, ParseTableMatchesNode) { expect_same_as_oracle(parse_table()); }

// Random mixes of the pieces URLs are made of: every result (success or failure,
// href and every component) must agree with Node's.
TEST(UrlOracle, RandomMixesMatchNode) {
    static const char* const pieces[] = {
        "http:", "https:", "file:", "foo:", "ws:", "mailto:", "//", "/", "\\", ":", "@", "[", "]", "::", "1",
        "255", "0x1F", "08", ".", "..", "%2e", "%2E", "%", "41", "%zz", "?", "#", " ", "\t", "é", "ß", "xn--",
        "a", "B", "localhost", "C|", "c:", "8080", "&", "=", "+", "'", "\"", "<", "`", "{", "^", "|", "%00",
        "\xE3\x80\x82", "日本", "\xC2\xAD", "-", "_", "~",
    };
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
    std::uniform_int_distribution<int> len(1, 9);
    std::uniform_int_distribution<int> coin(0, 3);
    static const char* const bases[] = {"http://h/a/b?q#f", "file:///C:/x/y", "foo://h/p/q", "mailto:x"};
    std::vector<Case> cases;
    for (int i = 0; i < 3000; ++i) {
        Case c;
        const int k = len(rng);
        for (int j = 0; j < k; ++j) c.input += pieces[pick(rng)];
        if (coin(rng) == 0) c.base = bases[static_cast<std::size_t>(len(rng)) % std::size(bases)];
        cases.push_back(std::move(c));
    }
    expect_same_as_oracle(cases);
}

TEST(UrlOracle, SettersMatchNode) {
    using Ops = std::vector<std::pair<std::string, std::string>>;
    const std::vector<Case> cases = {
        {"http://h/a/b?q#f", {}, Ops{{"pathname", "/x/y"}}},
        {"http://h/a/b?q#f", {}, Ops{{"pathname", ""}}},
        {"http://h/a", {}, Ops{{"pathname", "no/slash"}}},
        {"http://h/a", {}, Ops{{"pathname", "/a b/%2e/../c?d#e"}}},
        {"http://h/a", {}, Ops{{"pathname", "\\x\\y"}}},
        {"foo://h/a", {}, Ops{{"pathname", ""}}},
        {"foo://h/a", {}, Ops{{"pathname", "x"}}},
        {"foo:/a", {}, Ops{{"pathname", "//x"}}},
        {"mailto:x", {}, Ops{{"pathname", "/y"}}, {"pathname: URL has an opaque path"}},
        {"data:text/plain,x?q", {}, Ops{{"pathname", "y"}, {"search", "r"}}, {"pathname: URL has an opaque path"}},
        {"file:///C:/a", {}, Ops{{"pathname", "/.."}}},
        {"http://h/a?b", {}, Ops{{"search", "x=1 2&y='#z"}}},
        {"foo://h/a?b", {}, Ops{{"search", "x='"}}},
        {"http://h/a", {}, Ops{{"search", "é"}}},
        {"http://h/a#b", {}, Ops{{"hash", "x y`#z"}}},
        {"http://h/a ?b#c", {}, Ops{{"search", ""}, {"hash", ""}}},
        // An opaque path left with neither query nor fragment loses its trailing spaces.
        {"data:text/plain,a b ?x", {}, Ops{{"search", ""}}},
        {"data:text/plain,a b #x", {}, Ops{{"hash", ""}}},
        {"data:text/plain,a b ?x#y", {}, Ops{{"search", ""}}},
        {"mailto:a  ?q#f", {}, Ops{{"hash", ""}, {"search", ""}}},
        {"http://h:81/a", {}, Ops{{"port", "80"}}},
        {"http://h/a", {}, Ops{{"port", "8080"}}},
        {"http://h:8080/a", {}, Ops{{"port", ""}}},
        {"https://h/a", {}, Ops{{"port", "443"}}},
        {"file:///a", {}, Ops{{"port", "8080"}}, {"port: URL cannot have a port"}},
        {"file://h/a", {}, Ops{{"port", ""}}, {"port: URL cannot have a port"}},
        {"mailto:x", {}, Ops{{"port", "8080"}}, {"port: URL cannot have a port"}},
        {"foo:///a", {}, Ops{{"port", "80"}}, {"port: URL cannot have a port"}},
        {"foo:/a", {}, Ops{{"port", "80"}, {"pathname", "/b"}}, {"port: URL cannot have a port"}},
        {"foo://h/a", {}, Ops{{"port", "80"}}},
        {"https://h/v1/chat/completions?x=1#f", {}, Ops{{"pathname", "/v1"}, {"hash", "g"}}},
    };
    expect_same_as_oracle(cases);
}

TEST(UrlOracle, FormUrlencodeMatchesUrlSearchParams) {
    const std::vector<std::vector<QueryPair>> tables = {
        {{"a", "1"}, {"b", "2"}},
        {{"since_seq", "-5"}, {"limit", "100"}},
        {{"q", "hello world"}, {"x", "a+b=c&d"}},
        {{"k", "*-._~!'()"}, {"sym", "$%&+,/:;=?@[\\]^`{|}"}},
        {{"é", "日本"}, {"emoji", "\xF0\x9F\x98\x80"}},
        {{"", ""}, {"=", "="}, {"", "x"}},
        {{"ctl", std::string("\x01\x7f\t\n\r ", 6)}},
        {{"k", "v"}, {"k", "w"}},
        {},
    };
    Value forms = Value::array();
    for (const auto& t : tables) {
        Value pairs = Value::array();
        for (const auto& [n, v] : t) pairs.push_back(Value::array({n, v}));
        forms.push_back(pairs);
    }
    const std::vector<std::string> parse_inputs = {
        "a=1&b=2", "a+b=c+d", "%41%zz=%e9", "%C3%A9=%E2%98%83", "&&a&=b&c==d&", "x=%FF%FE", "", "=", "k", "a=b=c",
    };
    Value parse = Value::array();
    for (const auto& s : parse_inputs) parse.push_back(s);
    const Value answer = run_oracle(Value{{"forms", forms}, {"form_parse", parse}});
    ASSERT_TRUE(answer.is_object() && answer["forms"].size() == tables.size() &&
                answer["form_parse"].size() == parse_inputs.size());
    for (std::size_t i = 0; i < tables.size(); ++i) {
        EXPECT_EQ(orvex::url::form_urlencode(tables[i]), answer["forms"][i].get<std::string>()) << "table " << i;
    }
    for (std::size_t i = 0; i < parse_inputs.size(); ++i) {
        Value mine = Value::array();
        for (const auto& [n, v] : orvex::url::form_urldecode(parse_inputs[i])) mine.push_back(Value::array({n, v}));
        EXPECT_EQ(mine, answer["form_parse"][i]) << "input: " << parse_inputs[i];
    }
}

// ------------------------------------------------------------ without the oracle

TEST(Url, FailureTexts) {
    struct F {
        const char* input;
        const char* base;
        Kind kind;
        const char* text;
    };
    const F cases[] = {
        {"/v1", nullptr, Kind::RelativeUrlWithoutBase, "relative URL without a base"},
        {"words with blanks", nullptr, Kind::RelativeUrlWithoutBase, "relative URL without a base"},
        {"x", "mailto:a", Kind::RelativeUrlWithOpaqueBase, "relative URL with a cannot-be-a-base base"},
        {"http://::1:8000", nullptr, Kind::EmptyHost, "empty host"},
        {"http://:80/", nullptr, Kind::EmptyHost, "empty host"},
        {"http://u@/", nullptr, Kind::EmptyHost, "empty host"},
        {"http://\xC2\xAD/", nullptr, Kind::EmptyHost, "empty host"},
        {"http://h:65536/", nullptr, Kind::InvalidPort, "invalid port number"},
        {"http://h:8x/", nullptr, Kind::InvalidPort, "invalid port number"},
        {"http://1.2.3.256/", nullptr, Kind::InvalidIpv4Address, "invalid IPv4 address"},
        {"http://4294967296/", nullptr, Kind::InvalidIpv4Address, "invalid IPv4 address"},
        {"http://09/", nullptr, Kind::InvalidIpv4Address, "invalid IPv4 address"},
        {"http://[::1/", nullptr, Kind::InvalidIpv6Address, "invalid IPv6 address"},
        {"http://[1::2::3]/", nullptr, Kind::InvalidIpv6Address, "invalid IPv6 address"},
        {"http://xn--a.com/", nullptr, Kind::IdnaError, "invalid international domain name"},
        {"http://\xE2\x80\x8D.com/", nullptr, Kind::IdnaError, "invalid international domain name"},
        {"http://%FF.com/", nullptr, Kind::IdnaError, "invalid international domain name"},
        {"http://a b/", nullptr, Kind::InvalidDomainCharacter, "invalid domain character"},
        {"http://a%25b/", nullptr, Kind::InvalidDomainCharacter, "invalid domain character"},
        {"foo://a b/", nullptr, Kind::InvalidDomainCharacter, "invalid domain character"},
        {"http://h/\xFF", nullptr, Kind::InvalidUtf8, "invalid UTF-8 in URL"},
        {"http://h/\xED\xA0\x80", nullptr, Kind::InvalidUtf8, "invalid UTF-8 in URL"},
    };
    for (const auto& c : cases) {
        std::optional<Url> base;
        if (c.base) base = *Url::parse(c.base);
        auto u = Url::parse(c.input, base ? &*base : nullptr);
        ASSERT_FALSE(u.has_value()) << c.input << " gave " << u->href();
        EXPECT_EQ(u.error().kind, c.kind) << c.input;
        EXPECT_EQ(u.error().message(), c.text) << c.input;
    }
}

TEST(Url, ComponentsAndKinds) {
    auto u = Url::parse("HTTPS://User:Pw@Example.COM:8443/a/b%20c?q=1#frag");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->scheme(), "https");
    EXPECT_TRUE(u->is_special());
    EXPECT_EQ(u->username(), "User");
    EXPECT_EQ(u->password(), "Pw");
    EXPECT_EQ(u->host_kind(), HostKind::Domain);
    EXPECT_EQ(u->host(), "example.com");
    EXPECT_EQ(u->host_and_port(), "example.com:8443");
    EXPECT_EQ(u->port(), 8443);
    EXPECT_EQ(u->path(), "/a/b%20c");
    ASSERT_EQ(u->path_segments().size(), 2u);
    EXPECT_EQ(u->path_segments()[1], "b%20c");
    EXPECT_EQ(u->query(), "q=1");
    EXPECT_EQ(u->fragment(), "frag");
    EXPECT_EQ(u->origin(), "https://example.com:8443");
    EXPECT_EQ(u->serialize(true), "https://User:Pw@example.com:8443/a/b%20c?q=1");

    auto v6 = Url::parse("http://[::1]/s/rt_abc");
    EXPECT_EQ(v6->host_kind(), HostKind::Ipv6);
    EXPECT_EQ(v6->hostname(), "[::1]");
    EXPECT_EQ(v6->port(), std::nullopt);
    EXPECT_EQ(v6->port_or_known_default(), 80);
    EXPECT_EQ(Url::parse("wss://h/")->port_or_known_default(), 443);
    EXPECT_EQ(Url::parse("ftp://h/")->port_or_known_default(), 21);
    EXPECT_EQ(Url::parse("foo://h/")->port_or_known_default(), std::nullopt);
    EXPECT_EQ(Url::parse("file:///x")->port_or_known_default(), std::nullopt);

    EXPECT_EQ(Url::parse("http://127.1/")->host_kind(), HostKind::Ipv4);
    EXPECT_EQ(Url::parse("http://127.1/")->hostname(), "127.0.0.1");
    EXPECT_EQ(Url::parse("foo://H%41/")->host_kind(), HostKind::Opaque);
    EXPECT_EQ(Url::parse("foo://H%41/")->hostname(), "H%41");

    auto file = Url::parse("file:///tmp/x");
    EXPECT_EQ(file->host_kind(), HostKind::Empty);
    EXPECT_EQ(file->host(), "");
    EXPECT_EQ(file->origin(), "null");

    auto mail = Url::parse("mailto:a@b?s=1");
    EXPECT_EQ(mail->host_kind(), HostKind::None);
    EXPECT_FALSE(mail->has_host());
    EXPECT_EQ(mail->host(), std::nullopt);
    EXPECT_TRUE(mail->has_opaque_path());
    EXPECT_TRUE(mail->path_segments().empty());
    EXPECT_EQ(mail->path(), "a@b");
    EXPECT_EQ(mail->origin(), "null");

    EXPECT_EQ(Url::parse("http://h/")->query(), std::nullopt);
    EXPECT_EQ(Url::parse("http://h/?")->query(), "");
}

TEST(Url, OpaqueBaseTakesOnlyFragments) {
    const auto base = Url::parse("mailto:a?q");
    ASSERT_TRUE(base);
    for (const char* ref : {"x", "x#y", "/x#y", "?z#y", "  x#y", ""}) {
        auto u = base->join(ref);
        ASSERT_FALSE(u) << ref << " gave " << u->href();
        EXPECT_EQ(u.error().kind, Kind::RelativeUrlWithOpaqueBase);
    }
    ASSERT_TRUE(base->join("#y"));
    EXPECT_EQ(base->join("#y")->href(), "mailto:a?q#y");
}

// The outputs that the backend and container URL helpers rely on.
TEST(Url, ServiceUrlShapes) {
    EXPECT_EQ(Url::parse("http://localhost:8000")->href(), "http://localhost:8000/");
    EXPECT_EQ(Url::parse("http://localhost:80")->href(), "http://localhost/");
    EXPECT_EQ(Url::parse("HTTP://LOCALHOST:8001/")->href(), "http://localhost:8001/");
    EXPECT_EQ(Url::parse("ftp://h")->scheme(), "ftp");

    auto u = Url::parse("https://h/api/v1/?q=1#f");
    EXPECT_TRUE(u->set_path(""));
    u->clear_query();
    u->clear_fragment();
    EXPECT_EQ(u->href(), "https://h/");

    auto inf = Url::parse("https://h/v1/chat/completions?x=1#f");
    EXPECT_TRUE(inf->set_path("/v1"));
    inf->clear_fragment();
    EXPECT_EQ(inf->href(), "https://h/v1?x=1");

    // A query set as text keeps a leading "?" and is encoded with the query set.
    auto q = Url::parse("http://h/p");
    EXPECT_TRUE(q->set_query("?a b"));
    EXPECT_EQ(q->href(), "http://h/p??a%20b");
    EXPECT_TRUE(q->set_query(""));
    EXPECT_EQ(q->href(), "http://h/p?");

    auto p = Url::parse("http://h:9/p");
    EXPECT_TRUE(p->set_port(80));
    EXPECT_EQ(p->href(), "http://h/p");
    EXPECT_EQ(Url::parse("file:///p")->set_port(80).error().kind, Kind::CannotHavePort);
    EXPECT_EQ(Url::parse("mailto:x")->set_port(80).error().kind, Kind::CannotHavePort);
}

// Text that is not UTF-8 has no WHATWG answer (a JavaScript string cannot hold it): the
// setters refuse it and leave the URL as it was, never set to something else (a path
// once went unchanged, a query was kept, and nothing said so).
TEST(Url, SettersRefuseTextThatIsNotUtf8) {
    const auto original = Url::parse("http://h/items/5?to=x#f").value();
    for (std::string_view bad : {"/items/5\xff", "\xc3", "/a\xed\xa0\x80", "\xf8\x88\x80\x80\x80"}) {
        Url u = original;
        auto path = u.set_path(bad);
        ASSERT_FALSE(path) << bad;
        EXPECT_EQ(path.error().kind, Kind::InvalidUtf8);
        EXPECT_EQ(path.error().message(), "invalid UTF-8 in URL");
        auto query = u.set_query(bad);
        ASSERT_FALSE(query);
        EXPECT_EQ(query.error().kind, Kind::InvalidUtf8);
        auto fragment = u.set_fragment(bad);
        ASSERT_FALSE(fragment);
        EXPECT_EQ(fragment.error().kind, Kind::InvalidUtf8);
        EXPECT_EQ(u, original) << bad;
    }
    // The opaque path is refused first, whatever the text.
    auto mail = Url::parse("mailto:x").value();
    EXPECT_EQ(mail.set_path("\xff").error().kind, Kind::OpaquePath);
    // Bytes a form encodes cannot fail.
    Url pairs = original;
    const std::pair<std::string_view, std::string_view> pair[] = {{"k\xff", "\xc3"}};
    pairs.append_query_pairs(pair);
    EXPECT_EQ(pairs.href(), "http://h/items/5?to=x&k%FF=%C3#f");
}

TEST(Url, QueryPairs) {
    auto u = Url::parse("http://h/p?a=1");
    const std::vector<QueryPair> pairs = {{"since_seq", "-5"}, {"q", "a b&c"}};
    u->append_query_pairs(pairs);
    EXPECT_EQ(u->href(), "http://h/p?a=1&since_seq=-5&q=a+b%26c");

    auto bare = Url::parse("http://h/p");
    bare->append_query_pairs(std::span<const QueryPair>());
    EXPECT_EQ(bare->href(), "http://h/p");
    const std::vector<std::pair<std::string_view, std::string_view>> views = {{"include_expired", "true"}};
    bare->append_query_pairs(views);
    EXPECT_EQ(bare->href(), "http://h/p?include_expired=true");

    auto empty_q = Url::parse("http://h/p?");
    empty_q->append_query_pairs(pairs);
    EXPECT_EQ(empty_q->href(), "http://h/p?since_seq=-5&q=a+b%26c");

    auto read = Url::parse("http://h/p?x=1&cid=trace%20a+b&&flag&cid=2");
    const std::vector<QueryPair> expected = {{"x", "1"}, {"cid", "trace a b"}, {"flag", ""}, {"cid", "2"}};
    EXPECT_EQ(read->query_pairs(), expected);
    EXPECT_TRUE(Url::parse("http://h/")->query_pairs().empty());
}

TEST(Url, PercentEncodeSets) {
    const std::string all = " \"#$%&'+,/:;<=>?@[\\]^`{|}~!*()-._\x01\x7f\xC3\xA9";
    struct S {
        EncodeSet set;
        const char* expected;
    };
    const S cases[] = {
        {EncodeSet::C0Control, " \"#$%&'+,/:;<=>?@[\\]^`{|}~!*()-._%01%7F%C3%A9"},
        {EncodeSet::Fragment, "%20%22#$%&'+,/:;%3C=%3E?@[\\]^%60{|}~!*()-._%01%7F%C3%A9"},
        {EncodeSet::Query, "%20%22%23$%&'+,/:;%3C=%3E?@[\\]^`{|}~!*()-._%01%7F%C3%A9"},
        {EncodeSet::SpecialQuery, "%20%22%23$%&%27+,/:;%3C=%3E?@[\\]^`{|}~!*()-._%01%7F%C3%A9"},
        {EncodeSet::Path, "%20%22%23$%&'+,/:;%3C=%3E%3F@[\\]^%60%7B|%7D~!*()-._%01%7F%C3%A9"},
        {EncodeSet::Userinfo,
         "%20%22%23$%&'+,%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E%60%7B%7C%7D~!*()-._%01%7F%C3%A9"},
        {EncodeSet::Component,
         "%20%22%23%24%25%26'%2B%2C%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E%60%7B%7C%7D~!*()-._%01%7F%C3%A9"},
        {EncodeSet::FormUrlencoded,
         "%20%22%23%24%25%26%27%2B%2C%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E%60%7B%7C%7D%7E%21*%28%29-._%01%7F%C3%A9"},
        {EncodeSet::NonUnreserved,
         "%20%22%23%24%25%26%27%2B%2C%2F%3A%3B%3C%3D%3E%3F%40%5B%5C%5D%5E%60%7B%7C%7D~%21%2A%28%29-._%01%7F%C3%A9"},
    };
    for (const auto& c : cases) EXPECT_EQ(orvex::url::percent_encode(all, c.set), c.expected) << int(c.set);
    EXPECT_EQ(orvex::url::percent_decode("%41%2f%zz%4"), "A/%zz%4");
    EXPECT_EQ(orvex::url::percent_decode("%C3%A9%FF"), "\xC3\xA9\xFF");
}

// Serialising and parsing again gives the same URL, and arbitrary bytes never
// crash the parser.
TEST(Url, ReparseIsStableAndBytesNeverCrash) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> len(0, 40);
    static const char* const prefixes[] = {"", "http://", "file://", "foo://", "https://[", "http://a@", "file:///C|"};
    int parsed = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string s = prefixes[static_cast<std::size_t>(i) % std::size(prefixes)];
        const int k = len(rng);
        for (int j = 0; j < k; ++j) {
            int b = byte(rng);
            // Mostly URL punctuation and letters, sometimes any byte.
            if (b < 200) b = "/\\:@[].%?#2eE.aA1x-  \t"[b % 22];
            s += static_cast<char>(b);
        }
        auto u = Url::parse(s);
        if (!u) continue;
        ++parsed;
        const std::string href = u->href();
        auto again = Url::parse(href);
        ASSERT_TRUE(again) << "href does not parse again: " << href;
        EXPECT_EQ(again->href(), href);
        EXPECT_EQ(*again, *u) << href;
    }
    EXPECT_GT(parsed, 500);
}

// The form an HTTP client sends: the authority as serialised, the path and query as the
// text writes them when a "/" ends its authority, else the serialisation's; no fragment.
TEST(Url, RequestForm) {
    using orvex::url::request_form;
    const std::pair<const char*, const char*> cases[] = {
        {"http://h/a/../b%2e/./c?q=a b#f", "http://h/a/../b%2e/./c?q=a b"},
        {"HTTP://U@ser:P@ss@EXAMPLE.com:80/x\\y", "http://U%40ser:P%40ss@example.com/x\\y"},
        {"  https://127.1:443/p  ", "https://127.0.0.1/p"},
        {"http://h:8\\a\\..\\b", "http://h:8/b"},                 // "\\" ends the authority
        {"http://h?q", "http://h/?q"},                              // no path written
        {"http://h", "http://h/"},
        {"http://u:p@h#f", "http://u:p@h/"},
        {"http:\\\\h/x/../y", "http://h/x/../y"},
        {"http://h/a\tb/../c", "http://h/c"},                      // a tab: the parser drops it
        {"ws://h/a/../b", "ws://h/a/../b"},
        {"foo://h/a/../b", "foo://h/b"},                            // not special: the serialisation
        {"file:///a/../b", "file:///b"},
    };
    for (const auto& [in, out] : cases) {
        auto u = Url::parse(in);
        ASSERT_TRUE(u) << in;
        EXPECT_EQ(request_form(*u, in), out) << in;
    }
}

// A URL shown in a message loses its user information and nothing else; any text is
// taken, one without an "@" comes back unchanged, and one whose user information the
// parser does not read loses all that may be taken for it.
TEST(Url, WithoutUserinfo) {
    using orvex::url::without_userinfo;
    const std::pair<const char*, const char*> cases[] = {
        {"http://user:pw@host/p?q#f", "http://host/p?q#f"},
        {"https://user@host:8443", "https://host:8443"},
        {"http://:pw@127.0.0.1:9/x", "http://127.0.0.1:9/x"},
        {"http://a@b@c/x", "http://c/x"},  // the last "@" before the path ends the user information
        {"HTTP://U:P@H/", "HTTP://H/"},
        {"  ws://u:p@relay/agent", "  ws://relay/agent"},
        {"http:\\\\u:p@h\\x", "http:\\\\h\\x"},  // backslashes as slashes, as the parser reads them
        {"http:u:p@h/x", "http:h/x"},
        {"ht\ttp://u:p@h/", "ht\ttp://h/"},
        {"foo://u:p@h/x", "foo://h/x"},
        {"http://host/p?x=a@b", "http://host/p?x=a@b"},  // an "@" past the authority stays
        {"http://host#@x", "http://host#@x"},
        {"http://u\\p@h", "http://u\\p@h"},  // "\\" ends a special authority: "p@h" is a path
        {"", ""},
        // Texts whose user information the parser does not read (no URL, or a URL with
        // no host to hold it) lose all that anyone may take for it, up to the last "@".
        {"http://user:pa\\ss-SECRET@127.0.0.1:9/", "http://127.0.0.1:9/"},
        {"http://user:p#ss@127.0.0.1:9/", "http://127.0.0.1:9/"},
        {"http://user:p/ss@127.0.0.1:9/x", "http://127.0.0.1:9/x"},
        {"http://user:p?ss@127.0.0.1:9/", "http://127.0.0.1:9/"},
        {"http://u:p@", "http://"},
        {"user:pw@127.0.0.1:8000/x", "user:127.0.0.1:8000/x"},
        {"foo:/u:p@h", "foo:/h"},
        {"file:///a@b", "file:///b"},
        {"mailto:someone@example.com", "mailto:example.com"},
        {"not a url @ all", " all"},
        {"  user@host:8000/x", "host:8000/x"},
        {"f@oo::1:@x", "x"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(without_userinfo(in), out) << in;

    // Every URL that parses parses the same way without its user information.
    std::mt19937 rng(45);
    static const char* const schemes[] = {"http://", "HTTPS:", "ws:\\\\", "foo://", "foo:", "file://", " http:/"};
    static const char* const pieces[] = {"//", "/", "\\", ":", "@", "@", "u", "p", "h", "[::1]", "?", "#",
                                         "%40", "1", ".", "\t", " "};
    std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
    std::uniform_int_distribution<int> len(1, 10);
    int with_userinfo = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string in = schemes[static_cast<std::size_t>(i) % std::size(schemes)];
        for (int j = len(rng); j > 0; --j) in += pieces[pick(rng)];
        auto u = Url::parse(in);
        if (!u || !u->is_special() || u->scheme() == "file") continue;
        auto stripped = Url::parse(without_userinfo(in));
        ASSERT_TRUE(stripped) << in;
        EXPECT_EQ(stripped->username(), "") << in;
        EXPECT_EQ(stripped->password(), "") << in;
        EXPECT_EQ(stripped->scheme(), u->scheme()) << in;
        EXPECT_EQ(stripped->host(), u->host()) << in;
        EXPECT_EQ(stripped->port(), u->port()) << in;
        EXPECT_EQ(stripped->path(), u->path()) << in;
        EXPECT_EQ(stripped->query(), u->query()) << in;
        EXPECT_EQ(stripped->fragment(), u->fragment()) << in;
        if (!u->username().empty() || !u->password().empty()) ++with_userinfo;
    }
    EXPECT_GT(with_userinfo, 300);
}

}  // namespace

// Only "/" at the end goes, every one of them; the rest of the text stays as it is.
TEST(Url, TrimTrailingSlashes) {
    using orvex::url::trim_trailing_slashes;
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"/", ""},
        {"///", ""},
        {"http://h/api/", "http://h/api"},
        {"http://h/api//", "http://h/api"},
        {"http://h/api", "http://h/api"},
        {"/a/b/", "/a/b"},
        {"a/ ", "a/ "},  // white space after the slash keeps it
        {"a\\", "a\\"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(trim_trailing_slashes(in), out) << in;
}
