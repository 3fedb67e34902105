// Trace upload: the upload-URL answer, error conversion, URL scrubbing, sizes and the
// PUT's transport settings.
#include "core/errors.hpp"
#include "core/http.hpp"
#include "core/base/interrupt.hpp"
#include "core/base/json.hpp"
#include "core/trace_upload.hpp"
#include "support/json_text.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

namespace tu = orvex::trace_upload;
namespace http = orvex::http;
using orvex::CoreError;
using orvex::json::Value;

constexpr const char* kUrl = "http://svc/v1/traces/upload-url";

std::string answer_error(const std::string& body, std::uint16_t status = 200) {
    auto r = tu::read_upload_url_answer(status, kUrl, body);
    return r ? std::string("<read>") : r.error().to_string();
}

TEST(TracingUploadAnswer, Reads) {
    auto r = tu::read_upload_url_answer(
        200, kUrl,
        R"({"trace_id":"t","trace_ref":"r","upload_url":"https://s/k?sig=1","expires_in_seconds":600,"storage_key":"k","extra":[1]})");
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->trace_ref, "r");
    EXPECT_EQ(r->upload_url, "https://s/k?sig=1");
    EXPECT_EQ(r->expires_in_seconds, 600);
    EXPECT_FALSE(r->max_size_bytes);
    auto limited = tu::read_upload_url_answer(200, kUrl, R"(["t","r","u",1,"k",99])");
    ASSERT_TRUE(limited);
    EXPECT_EQ(*limited->max_size_bytes, 99);
    EXPECT_FALSE(tu::read_upload_url_answer(200, kUrl, R"(["t","r","u",1,"k",null])")->max_size_bytes);
    // Duplicate keys that name no field are of no concern.
    EXPECT_TRUE(tu::read_upload_url_answer(
        200, kUrl, R"({"x":1,"x":2,"trace_id":"t","trace_ref":"r","upload_url":"u","expires_in_seconds":1,"storage_key":"k"})"));
}

TEST(TracingUploadAnswer, Refusals) {
    struct Case {
        std::string body;
        std::string text;
    };
    // The answer carries a secret (the signed URL): the reader names kinds, never a
    // value, and no part of the body is shown.
    const std::vector<Case> cases = {
        {R"({"trace_id":"t","trace_ref":"r","upload_url":"u","expires_in_seconds":1})",
         "json parse error: missing field `storage_key`"},
        {"{}", "json parse error: missing field `trace_id`"},
        {R"(["t","r","u",1])", "json parse error: invalid length 4, expected struct UploadUrlResponse with 6 elements"},
        {R"("x")", "json parse error: invalid type: string, expected struct UploadUrlResponse"},
        {R"({"trace_id":"t","trace_ref":"r","upload_url":"u","expires_in_seconds":1.5,"storage_key":"k"})",
         "json parse error: invalid type: floating point, expected i64"},
        {R"({"trace_id":"t","trace_ref":"r","upload_url":["https://h/?sig=1"],"expires_in_seconds":1,"storage_key":"k"})",
         "json parse error: invalid type: sequence, expected a string"},
        {R"({"trace_id":"t","trace_ref":"r","upload_url":"u","expires_in_seconds":99999999999999999999,"storage_key":"k"})",
         "json parse error: invalid type: floating point, expected i64"},
        {R"({"trace_id":"t","trace_ref":"r","upload_url":"u","expires_in_seconds":18446744073709551615,"storage_key":"k"})",
         "json parse error: invalid value: integer, expected i64"},
        // A field given twice is ambiguous: refused.
        {R"({"trace_id":"t","trace_ref":"r","upload_url":"a","upload_url":"b","expires_in_seconds":1,"storage_key":"k"})",
         "json parse error: duplicate field `upload_url`"},
    };
    for (const auto& c : cases) EXPECT_EQ(answer_error(c.body), c.text) << c.body;
    EXPECT_EQ(answer_error("not json").rfind("json parse error: ", 0), 0u);
    // A status outside 200-299 is the response error, whatever the body.
    auto r = tu::read_upload_url_answer(401, kUrl, R"({"detail":"no"})");
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().kind(), http::HttpError::Kind::Response);
    EXPECT_EQ(r.error().detail()->status, 401);
    EXPECT_EQ(r.error().detail()->message, "request_failed");
    EXPECT_EQ(r.error().detail()->url, kUrl);
}

TEST(TracingUploadAnswer, RefusalsHideThePresignedQuery) {
    // The answer holds a presigned URL but is refused: its query never reaches the text,
    // even when the start of the body would cut the URL in the middle.
    const std::string body =
        R"({"trace_id":"t","upload_url":"https://store.example/b/key?X-Sig=SECRET123&X-Exp=9#frag","expires_in_seconds":1})";
    const std::string text = answer_error(body);
    EXPECT_EQ(text.find("SECRET123"), std::string::npos) << text;
    EXPECT_EQ(text.find("frag"), std::string::npos) << text;
    EXPECT_EQ(text, "json parse error: missing field `trace_ref`");
    // A URL in a misplaced field, and a body that is no JSON at all.
    EXPECT_EQ(answer_error(R"({"trace_id":"http://h/p?SECRET123"})").find("SECRET123"), std::string::npos);
    EXPECT_EQ(answer_error(R"({"upload_url":"https://h/p?SECRET123)").find("SECRET123"), std::string::npos);
    EXPECT_EQ(answer_error(R"({"trace_id":"t","trace_ref":"r","upload_url":5,"expires_in_seconds":1,"storage_key":"http://x/?SECRET123"})")
                  .find("SECRET123"),
              std::string::npos);
    // Only the start of a long body is scrubbed, and an upload URL of any scheme that
    // begins there is cut whole, though it runs on past the first 100 bytes.
    const std::string url = "s3://bucket/key?X-Sig=SECRET123";
    const std::string tail = R"(","trace_id":"t","pad":")" + std::string(1 << 20, 'p') + R"("})";
    for (std::size_t at : {40u, 54u, 60u}) {  // the URL ends before, at and after byte 100
        const std::string long_body = R"({"x":")" + std::string(at - 6, 'x') + R"(","upload_url":")" + url + tail;
        const std::string refused = answer_error(long_body);
        EXPECT_EQ(refused.find("SECRET"), std::string::npos) << refused;
        EXPECT_EQ(refused.find("X-Sig"), std::string::npos) << refused;
        EXPECT_LT(refused.size(), 200u);
    }
}

TEST(TracingUploadScrub, UrlForms) {
    EXPECT_EQ(tu::redact_url("https://s/p?a=1#f"), "https://s/p");
    EXPECT_EQ(tu::redact_url("https://s/p#f?x"), "https://s/p");
    EXPECT_EQ(tu::redact_url("https://s/p"), "https://s/p");
    const std::string url = "https://s.example/p?sig=XYZ#frag";
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"error sending request for url (https://s.example/p?sig=XYZ#frag): refused",
         "error sending request for url (https://s.example/p): refused"},
        {"seen ?sig=XYZ#frag and ?sig=XYZ and #frag", "seen  and  and "},
        {R"(<Url>https://other/x?token=1</Url>)", R"(<Url>https://other/x</Url>)"},
        {R"({"u":"http://a/b?c=d","v":"plain ? text"})", R"({"u":"http://a/b","v":"plain ? text"})"},
        {"no url here", "no url here"},
    };
    for (const auto& c : cases) EXPECT_EQ(tu::scrub_url(c.in, url), c.out) << c.in;
    EXPECT_EQ(tu::scrub_url("https://h/p?q", ""), "https://h/p");
}

// Every value of the signed query goes, in every spelling a server may echo: as sent,
// decoded, encoded again, JSON- or XML-escaped, one parameter alone; a short value only
// after its own name, so that other words of the text stay.
TEST(TracingUploadScrub, QueryValuesInEverySpelling) {
    const std::string url = "https://s.example/b/k?X-Cred=AKID%2F2024%2Fauto&X-Sig=abc%2B%2Fdef%3D%3D&X-Exp=600&SignedHeaders=host";
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"as sent: X-Sig=abc%2B%2Fdef%3D%3D.", "as sent: X-Sig=."},
        {"decoded: X-Sig=abc+/def==", "decoded: X-Sig="},
        {"lower-case escapes: abc%2b%2fdef%3d%3d", "lower-case escapes: "},
        {"encoded again: X-Sig%3Dabc%252B%252Fdef%253D%253D", "encoded again: X-Sig%3D"},
        {"encoded twice: X-Sig%253Dabc%25252B%25252Fdef%25253D%25253D&", "encoded twice: X-Sig%253D&"},
        {"three times: X-Sig%25253Dabc%2525252B%2525252Fdef%2525253D%2525253D.", "three times: X-Sig%25253D."},
        {"the query twice: X-Cred%253DAKID%25252F2024%25252Fauto%2526X-Exp%253D600",
         "the query twice: X-Cred%253D%2526X-Exp%253D"},
        {R"(json twice: "abc%25252B%25252Fdef%25253D%25253D")", R"(json twice: "")"},
        {R"(json: {"q":"X-Cred=AKID\/2024\/auto&X-Sig=abc+\/def=="})", R"(json: {"q":"X-Cred=&X-Sig="})"},
        {R"(json escapes: "abc+/def==")", R"(json escapes: "")"},
        {R"({"X-Sig": "abc+/def==", "X-Exp": "600", "SignedHeaders": "host"})",
         R"({"X-Sig": "", "X-Exp": "", "SignedHeaders": ""})"},
        {"<X-Exp>600</X-Exp><Signature>abc+/def==</Signature><Credential>AKID/2024/auto</Credential>",
         "<X-Exp></X-Exp><Signature></Signature><Credential></Credential>"},
        {"xml query: X-Cred=AKID%2F2024%2Fauto&amp;X-Exp=600&amp;SignedHeaders=host",
         "xml query: X-Cred=&amp;X-Exp=&amp;SignedHeaders="},
        // Short values stand alone untouched; so do longer names and values that only begin alike.
        {"Could not resolve host: s.example after 600 ms", "Could not resolve host: s.example after 600 ms"},
        {"X-Exp=6000 X-Sig=abc+/def==x", "X-Exp=6000 X-Sig=x"},
        {"the whole https://s.example/b/k?" + url.substr(url.find('?') + 1) + " here", "the whole https://s.example/b/k here"},
    };
    for (const auto& c : cases) EXPECT_EQ(tu::scrub_url(c.in, url), c.out) << c.in;

    // An excerpt: a spelling that begins within it goes whole, wherever it ends.
    const std::string body = std::string(190, 'x') + "abc%2B%2Fdef%3D%3D" + std::string(5000, 'y');
    const std::string shown = tu::scrubbed_excerpt(body, url, 200);
    EXPECT_EQ(shown, std::string(190, 'x') + std::string(10, 'y'));
    EXPECT_EQ(tu::scrubbed_excerpt("short abc+/def==", url, 200), "short ");
    // A body of echoes only, longer than the window scrubbed: what survives does not lie
    // well within the window, so nothing of it is shown.
    std::string echoes;
    while (echoes.size() < 100000) echoes += "abc%2B%2Fdef%3D%3D ";
    EXPECT_EQ(tu::scrubbed_excerpt(echoes, url, 200), tu::withheld_text);
    // The same echoes, all within the window: what is left of them is shown.
    EXPECT_EQ(tu::scrubbed_excerpt(echoes.substr(0, 19 * 100), url, 200), std::string(100, ' '));
}

// What a scrub does is bounded by the text and the URL: escapes are undone so many
// layers deep, the URL scrubbed against so long, and a text that cannot be told apart
// from a value within those bounds is withheld, never shown unscrubbed.
TEST(TracingUploadScrub, Bounds) {
    const std::string url = "https://s.example/k?X-Sig=abc%2B%2Fdef%3D%3D&X-Exp=600";
    // `s` percent-encoded `times` times more ("%41" -> "%2541" -> "%252541").
    const auto encode = [](std::string_view s, std::size_t times) {
        std::string out;
        for (const char c : s) {
            out += c;
            if (c == '%')
                for (std::size_t i = 0; i < times; ++i) out += "25";
        }
        return out;
    };
    // The value encoded once more per layer: removed while the layers are within the
    // bound, withheld beyond it.
    for (std::size_t times = 0; times <= tu::max_escape_depth; ++times)
        EXPECT_EQ(tu::scrub_url("<" + encode("X-Sig=abc%2B%2Fdef%3D%3D", times) + ">", url),
                  "<" + encode("X-Sig=", times) + ">")
            << times;
    EXPECT_EQ(tu::scrub_url("<" + encode("abc%2B%2Fdef%3D%3D", tu::max_escape_depth + 1) + ">", url),
              tu::withheld_text);
    // Deep escapes elsewhere, with no value in them, are withheld too (they might hide one).
    EXPECT_EQ(tu::scrub_url("deep " + encode("%41", tu::max_escape_depth), url), tu::withheld_text);
    EXPECT_EQ(tu::scrub_url("deep " + encode("%41", tu::max_escape_depth), "https://s.example/k"),
              "deep " + encode("%41", tu::max_escape_depth));

    // A value of many layers of "%25" in the URL: its fully decoded spelling is found
    // after its name (one pass, whatever the layers), its spelling as sent anywhere.
    const std::string deep_value = encode("%41", 4000);  // "%2525...2541"
    const std::string deep_url = "https://s.example/k?X-Sig=" + deep_value;
    ASSERT_LE(deep_url.size(), tu::max_scrubbed_url_bytes);
    EXPECT_EQ(tu::scrub_url("a X-Sig=A b", deep_url), "a X-Sig= b");
    EXPECT_EQ(tu::scrub_url("a " + deep_value + " b", deep_url), "a  b");
    EXPECT_EQ(tu::scrub_url("a " + deep_value.substr(0, 300) + " b", deep_url), tu::withheld_text);
    // Longer than the bound: nothing can be shown of a text to scrub of it, and the URL
    // quoted is cut.
    const std::string long_url = "https://s.example/k?X-Sig=" + encode("%41", 500000);
    EXPECT_EQ(tu::scrub_url("anything", long_url), tu::withheld_text);
    EXPECT_EQ(tu::scrubbed_excerpt("anything", long_url, 200), tu::withheld_text);
    EXPECT_EQ(tu::scrubbed_excerpt("", long_url, 200), "");
    const std::string long_path = "https://s.example/" + std::string(3 * tu::max_scrubbed_url_bytes, 'p');
    EXPECT_EQ(tu::redact_url(long_path + "?X-Sig=1").size(), tu::max_scrubbed_url_bytes + 3);
    EXPECT_TRUE(tu::redact_url(long_path + "?X-Sig=1").ends_with("pp..."));
    // Without a query there is nothing to tell apart: a long URL is no reason to withhold.
    EXPECT_EQ(tu::scrubbed_excerpt("denied", long_path, 200), "denied");

    // Many values, each removed where it stands, in one pass.
    std::string many = "https://s.example/k?";
    std::string echo;
    for (int i = 0; i < 600; ++i) {
        const std::string value = "v" + std::to_string(100000 + i) + "x";  // 8 bytes: anywhere
        many += "p" + std::to_string(i) + "=" + value + "&e" + std::to_string(i) + "=" + std::to_string(i) + "&";
        echo += value + "|e" + std::to_string(i) + "=" + std::to_string(i) + ";";
    }
    ASSERT_LE(many.size(), tu::max_scrubbed_url_bytes);
    std::string expected;
    for (int i = 0; i < 600; ++i) expected += "|e" + std::to_string(i) + "=;";
    EXPECT_EQ(tu::scrub_url(echo, many), expected);

    // A deadline that has passed: nothing is shown.
    EXPECT_EQ(tu::scrubbed_excerpt("X-Sig=abc+/def== and more", url, 200, std::chrono::steady_clock::now()),
              tu::withheld_text);
    EXPECT_EQ(tu::scrubbed_excerpt("X-Sig=abc+/def== and more", url, 200,
                                   std::chrono::steady_clock::now() + std::chrono::hours(1)),
              "X-Sig= and more");
}

// A scrub running on a thread whose caller wants it to stop (Ctrl-C) gives up at once.
TEST(TracingUploadScrub, StopsForItsCaller) {
    struct Interrupted final : orvex::rt::InterruptWatch {
        bool interrupted() override { return true; }
    } watch;
    const std::string url = "https://s.example/k?X-Sig=abc%2B%2Fdef%3D%3D";
    const std::string body = "denied X-Sig=abc+/def== " + std::string(1 << 20, 'x');
    {
        orvex::rt::InterruptScope scope(&watch);
        EXPECT_EQ(tu::scrubbed_excerpt(body, url, 200), tu::withheld_text);
        EXPECT_EQ(tu::scrub_url("X-Sig=abc+/def==", url), tu::withheld_text);
    }
    EXPECT_EQ(tu::scrubbed_excerpt(body, url, 200), "denied X-Sig= " + std::string(186, 'x'));
}

TEST(TracingUploadErrors, MapHttpError) {
    orvex::TransportError te;
    te.message = "boom";
    te.is_connect = true;
    const CoreError a = tu::map_http_error(http::HttpError::request(te));
    EXPECT_EQ(a.kind(), CoreError::Kind::Http);
    EXPECT_EQ(a.transport()->message, "boom");
    EXPECT_TRUE(a.transport()->is_connect);
    const CoreError b = tu::map_http_error(http::HttpError::response(http::HttpError::from_response(403, "http://u", "no")));
    EXPECT_EQ(b.kind(), CoreError::Kind::HttpResponse);
    EXPECT_EQ(b.http_info()->status, 403);
    EXPECT_EQ(b.http_info()->message, "request_failed");
    EXPECT_EQ(*b.http_info()->body_snippet, "no");
    const CoreError c = tu::map_http_error(http::HttpError::invalid_url("bad"));
    EXPECT_EQ(c.kind(), CoreError::Kind::Internal);
    EXPECT_EQ(c.message(), "invalid url: bad");
    const CoreError d = tu::map_http_error(http::HttpError::json_parse("x: y"));
    EXPECT_EQ(d.kind(), CoreError::Kind::Internal);
    EXPECT_EQ(d.message(), "json parse error: x: y");
}

TEST(TracingUploadClientLogic, SizesAndConstruction) {
    using C = tu::TraceUploadClient;
    EXPECT_EQ(*C::trace_size(Value::object()), 2u);
    EXPECT_EQ(*C::trace_size(orvex::test::parse(R"({"b":2,"a":1})")), 13u);  // {"a":1,"b":2}
    EXPECT_EQ(*C::trace_size(Value("é")), 4u);
    const Value t = orvex::test::parse(R"({"k":[1,2,3]})");
    EXPECT_FALSE(*C::should_upload(t, *C::trace_size(t)));
    EXPECT_TRUE(*C::should_upload(t, *C::trace_size(t) - 1));

    auto c = C::create("http://h:1/api///", "key", 120);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->base_url(), "http://h:1/api");
    EXPECT_EQ(c->timeout_secs(), 120u);
    EXPECT_EQ(c->client().abs_url(tu::upload_url_path), "http://h:1/api/v1/traces/upload-url");
    EXPECT_EQ(C::create("///", "", 1)->base_url(), "");
    auto bad = C::create("http://h", "bad\x01key", 1);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), CoreError::Kind::Internal);
    EXPECT_EQ(bad.error().message(), "failed to create http client: invalid api key characters");
}

TEST(TracingUploadClientLogic, PutTransportSettings) {
    const auto s = tu::upload_transport_settings(7);
    EXPECT_EQ(s.max_redirects, 0);
    EXPECT_TRUE(s.default_headers.empty());
    ASSERT_TRUE(s.request_timeout);
    EXPECT_EQ(s.request_timeout->count(), 7000);
    // A huge time-out does not overflow.
    EXPECT_GT(tu::upload_transport_settings(UINT64_MAX).request_timeout->count(), 0);
}

}  // namespace
