// Where `cloudflared` is found, and its installation from the vendor's release metadata.
#include "core/tunnels/cloudflared.hpp"

#include "core/base/env.hpp"
#include "core/net/http_transport.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/base/url.hpp"
#include "core/utils.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <sys/stat.h>

#ifndef ORVEX_DEFAULT_CLOUDFLARED_RELEASES_URL
// Can be set at build time; at run time it serves only when the environment variable read in
// releases_base_url is unset or blank.
#define ORVEX_DEFAULT_CLOUDFLARED_RELEASES_URL "https://update.argotunnel.com/launcher"
#endif

namespace orvex::tunnels::cloudflared {
namespace {

constexpr std::string_view exe_name = "cloudflared";

// True for whatever stat can reach, a directory or a file without execute permission included.
// Links are followed, so a dangling one counts as absent.
bool path_exists(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

// HOME when it is set, not empty and valid UTF-8.
std::optional<std::string> home() {
    auto h = env::get("HOME");
    if (!h || h->empty()) return std::nullopt;
    return h;
}

TunnelError process_error(std::string_view step, std::string_view detail) {
    return TunnelError::process(fmt::format("{}: {}", step, detail));
}

// GET `url` over https only, following at most ten redirects, each to an https URL;
// the final answer must be 2xx. Failures carry `step` ("download failed").
Task<TunnelResult<http::Response>> get_checked(std::string url, std::chrono::milliseconds timeout,
                                               std::string_view step) {
    http::TransportSettings settings;
    settings.request_timeout = timeout;
    settings.connect_timeout = std::chrono::seconds(30);
    settings.max_redirects = 0;  // followed below, each one checked
    http::HttpTransport transport(std::move(settings));
    // `hops` is the number of redirects followed so far. The loop ends only by returning: a
    // redirect replaces `url` and goes round again, anything else is an answer or an error.
    for (int hops = 0;; ++hops) {
        // Parsed on each round, so a redirect target passes the same https test as the first URL
        // before a request goes to it.
        auto parsed = url::Url::parse(url);
        if (!parsed || parsed->scheme() != "https")
            co_return std::unexpected(
                process_error(step, fmt::format("not an https URL: {}", text::quote_word(url::without_userinfo(url)))));
        http::Request req;
        req.method = "GET";
        req.url = url;
        auto r = co_await transport.send(std::move(req));
        // (The URL may be the service's: the transport's text is quoted short when long.)
        if (!r) co_return std::unexpected(process_error(step, text::quote_body(r.error().message)));
        // 304 is no redirect, so it falls through to the status test below and is reported as
        // "HTTP 304".
        if (r->status >= 300 && r->status < 400 && r->status != 304) {
            auto location = r->header("location");
            if (!location) co_return std::unexpected(process_error(step, fmt::format("HTTP {} without a Location", r->status)));
            // Tested before following: after ten redirects `hops` is 10, so the eleventh response
            // is still accepted if it is final and refused if it redirects again.
            if (hops >= 10) co_return std::unexpected(process_error(step, "too many redirects"));
            // Resolved against the URL just requested, since a Location may be relative: "/b/file"
            // answered for a path "/a/x" keeps the host and replaces the path.
            auto next = parsed->join(*location);
            if (!next)
                co_return std::unexpected(
                    process_error(step, fmt::format("invalid redirect URL: {}",
                                                    text::quote_word(url::without_userinfo(*location)))));
            url = next->href();
            continue;
        }
        if (r->status < 200 || r->status > 299) co_return std::unexpected(process_error(step, fmt::format("HTTP {}", r->status)));
        co_return std::move(*r);
    }
}

bool is_sha256_hex(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// Gives 64 lower-case digits, the form the expected checksum is brought to before the two are
// compared as strings.
std::string sha256_hex(std::string_view bytes) {
    // A function-local static, so sodium_init runs once even when several threads arrive here
    // first.
    static const bool ready = sodium_init() >= 0;
    (void)ready;
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    std::string out;
    // The width of two keeps leading zeros: byte 10 becomes "0a", not "a".
    for (unsigned char b : digest) out += fmt::format("{:02x}", static_cast<unsigned>(b));
    return out;
}

}  // namespace

TunnelResult<fs::path> orvex_bin_dir() {
    auto h = home();
    if (!h) return std::unexpected(TunnelError::config("HOME not set"));
    return fs::path(*h) / ".orvex" / "bin";
}

// The first hit wins: the directory this code installs into, then PATH, then two fixed places,
// then "bin" under the home directory. `prefer_system` switches only the PATH step; the later
// places are tried either way.
std::optional<fs::path> get_cloudflared_path(bool prefer_system) {
    // Without a usable HOME this is an error value, and the search simply goes on to the next
    // place.
    if (auto dir = orvex_bin_dir()) {
        fs::path p = *dir / exe_name;
        if (path_exists(p)) return p;
    }
    if (prefer_system) {
        if (auto p = find_on_path(exe_name)) return fs::path(*p);
    }
    for (const char* fixed : {"/usr/local/bin/cloudflared", "/opt/homebrew/bin/cloudflared"})
        if (path_exists(fixed)) return fs::path(fixed);
    // Only under a known home: with HOME unset, "bin/cloudflared" would be a path in
    // whatever the working directory is.
    if (auto h = home()) {
        fs::path p = fs::path(*h) / "bin" / exe_name;
        if (path_exists(p)) return p;
    }
    return std::nullopt;
}

// Only searches and never installs; finding nothing is a configuration error here, while
// ensure_cloudflared_installed would go on to download.
Task<TunnelResult<fs::path>> require_cloudflared() {
    if (auto p = get_cloudflared_path(true)) co_return *p;
    co_return std::unexpected(TunnelError::config("cloudflared not found"));
}

std::string releases_base_url() {
    std::string base = env::get_non_blank("ORVEX_CLOUDFLARED_RELEASES_URL")
                           .value_or(std::string(ORVEX_DEFAULT_CLOUDFLARED_RELEASES_URL));
    // `b` is a view into `base`, so it is copied into a new string on return. Trailing slashes go
    // because the caller appends "/v1/...", which would otherwise follow a double slash.
    std::string_view b = text::trim(base);
    while (!b.empty() && b.back() == '/') b.remove_suffix(1);
    return std::string(b);
}

Task<TunnelResult<ReleaseInfo>> resolve_cloudflared_download_url() {
    const std::string url = fmt::format("{}/v1/{}/{}/versions/stable", releases_base_url(), "linux", "amd64");
    auto r = co_await get_checked(url, std::chrono::seconds(60), "cloudflared metadata fetch failed");
    if (!r) co_return std::unexpected(std::move(r.error()));
    auto doc = json::parse(r->body);
    if (!doc) co_return std::unexpected(process_error("cloudflared metadata parse failed", doc.error().message));
    const json::Value* link = json::find(*doc, "url");
    // The type is tested before get_ref, which needs a string. A link that is not https is
    // reported here as missing, before any download starts.
    if (!link || !link->is_string() || !link->get_ref<const std::string&>().starts_with("https://"))
        co_return std::unexpected(TunnelError::process("cloudflared metadata missing url"));
    ReleaseInfo info;
    info.url = link->get<std::string>();
    // An absent or null checksum leaves `sha256` unset, and the installer then makes no
    // comparison. A checksum of any other shape is an error, so a malformed one is not taken for
    // an absent one.
    if (const json::Value* sum = json::find(*doc, "checksum"); sum && !sum->is_null()) {
        if (!sum->is_string() || !is_sha256_hex(sum->get_ref<const std::string&>()))
            co_return std::unexpected(TunnelError::process("cloudflared metadata checksum is not a SHA-256 digest"));
        // Either letter case is accepted above, but sha256_hex writes lower case and the
        // comparison is exact.
        info.sha256 = text::ascii_lower(sum->get_ref<const std::string&>());
    }
    co_return info;
}

// Returns the file whole in memory, which lets the installer hash it before anything is written to
// disk.
Task<TunnelResult<std::string>> download_file(std::string url) {
    auto r = co_await get_checked(std::move(url), std::chrono::minutes(10), "download failed");
    if (!r) co_return std::unexpected(std::move(r.error()));
    // A successful answer can still have no body; installed, it would be an empty file that every
    // later search finds first.
    if (r->body.empty()) co_return std::unexpected(TunnelError::process("download failed: empty file"));
    co_return std::move(r->body);
}

// Without `force`, a copy found anywhere in the search is returned and nothing is fetched. With
// it, the search is skipped and the copy in the install directory is replaced; copies elsewhere
// stay untouched.
Task<TunnelResult<fs::path>> ensure_cloudflared_installed(bool force) {
    if (!force) {
        if (auto p = get_cloudflared_path(true)) co_return *p;
    }
    // The directory is settled before any request, so a missing HOME or a failed mkdir is reported
    // without a download.
    auto dir = orvex_bin_dir();
    if (!dir) co_return std::unexpected(std::move(dir.error()));
    std::error_code ec;
    // A directory that already exists is no error, and the error_code form reports failures
    // without throwing.
    fs::create_directories(*dir, ec);
    if (ec) co_return std::unexpected(process_error("mkdir failed", ec.message()));

    auto info = co_await resolve_cloudflared_download_url();
    if (!info) co_return std::unexpected(std::move(info.error()));
    auto bytes = co_await download_file(info->url);
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    // Compared before the write, so on a mismatch an earlier installed copy stays as it was.
    if (info->sha256) {
        std::string got = sha256_hex(*bytes);
        if (got != *info->sha256)
            co_return std::unexpected(TunnelError::process(
                fmt::format("download checksum mismatch: expected {}, got {}", *info->sha256, got)));
    }

    // A fresh file renamed into place: a running executable is never written over, and
    // nothing half-written is ever found by the search.
    const fs::path target = *dir / exe_name;
    utils::AtomicWriteOptions options;
    options.temp_prefix = "cloudflared-";
    // Execute permission for everyone, write permission for the owner only.
    options.mode = 0755;
    if (auto w = utils::write_atomic(target, *bytes, options); !w) {
        // A failure in any step other than the rename is reported as "write failed".
        const char* step = w.error().step == utils::AtomicStep::Rename ? "rename failed" : "write failed";
        co_return std::unexpected(process_error(step, w.error().error.to_string()));
    }
    // This is the place get_cloudflared_path looks in first, so later calls find this copy ahead
    // of one on PATH.
    co_return target;
}

}  // namespace orvex::tunnels::cloudflared
