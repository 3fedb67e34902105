#include "core/net/http_transport.hpp"

#include "core/base/diagnostics.hpp"
#include "core/base/env.hpp"
#include "core/base/files.hpp"
#include "core/base/runtime.hpp"
#include "core/base/secrets.hpp"
#include "core/base/text.hpp"
#include "core/base/url.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <climits>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace asio = boost::asio;

namespace orvex::http {
namespace {

bool has_header(const HeaderList& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return text::iequals_ascii(h.first, name); });
}

void remove_header(HeaderList& headers, std::string_view name) {
    std::erase_if(headers, [&](const auto& h) { return text::iequals_ascii(h.first, name); });
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// libcurl's and OpenSSL's start-up, once: 0 not yet, 1 under way, 2 done.
std::atomic<int> curl_started{0};

// libcurl's start-up opens the file that SSLKEYLOGFILE names, to append the TLS keys
// to it, with a blocking open: a FIFO without a reader would hold the start-up (and the
// environment lock) for good, a device would be written to. Only a regular file, or a
// name where nothing is yet (a file to create), is left to it; for anything else the
// description of what it is (the variable is hidden from the start-up, and a line says
// so).
std::optional<std::string> unusable_keylog_file(const std::string& name) {
    struct stat st {};
    if (name.empty() || ::stat(name.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::nullopt;
    return files::not_a_regular_file(name, st.st_mode).message;
}

// Read the environment: done under its lock (which also makes it once).
void curl_global() {
    if (curl_started.load(std::memory_order_acquire) == 2) return;
    std::optional<std::string> keylog_refused;
    {
        std::lock_guard guard(env::lock());
        if (curl_started.load(std::memory_order_relaxed) == 2) return;
        curl_started.store(1, std::memory_order_relaxed);
        const auto keylog = env::get_raw("SSLKEYLOGFILE");
        if (keylog) keylog_refused = unusable_keylog_file(*keylog);
        // Hidden from the start-up alone (libcurl reads it nowhere else); the process's
        // environment and the interpreter's view of it stay as they were.
        if (keylog_refused) env::set_native("SSLKEYLOGFILE", "");
        // OpenSSL's own clean-up at exit frees what a thread still inside a handshake
        // uses (a daemon thread caught in a call, past the exit hook's bound): started
        // here first, OpenSSL leaves its memory to the end of the process instead. When
        // something else in the process started it earlier, this changes nothing.
        (void)::OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
        (void)curl_global_init(CURL_GLOBAL_DEFAULT);
        if (keylog_refused) env::set_native("SSLKEYLOGFILE", *keylog);
        curl_started.store(2, std::memory_order_release);
    }
    if (keylog_refused)
        diag::error_line(fmt::format("[orvex_ai_core] SSLKEYLOGFILE ignored: {}\n", *keylog_refused));
}

// A fork waits until a start-up under way has ended: a child forked in the middle of it
// would find libcurl's own start-up lock held for ever. The start-up waits for nothing
// (it holds the environment lock already), so the wait is short.
void finish_curl_start_before_fork() {
    while (curl_started.load(std::memory_order_acquire) == 1) std::this_thread::yield();
}

[[maybe_unused]] const int curl_fork_registered = ::pthread_atfork(&finish_curl_start_before_fork, nullptr, nullptr);

TransportError plain_error(std::string message) {
    TransportError e;
    e.message = std::move(message);
    return e;
}

// Appends `piece` to `body` unless the two would pass `limit` (false then, and nothing
// is appended). The room grows twice at a time, as the string would grow itself, until
// that would pass half the limit; then to the limit at once. A body near the limit so
// never takes a last copy into a buffer twice its size (what is reserved and not
// written takes no memory). Throws std::bad_alloc when no memory can be had.
bool append_within(std::string& body, std::string_view piece, std::size_t limit) {
    if (piece.size() > limit - std::min(body.size(), limit)) return false;
    if (piece.size() > body.capacity() - body.size()) {
        std::size_t room = std::max(body.size() + piece.size(), 2 * body.capacity());
        if (room > limit / 2) room = limit;
        body.reserve(room);
    }
    body.append(piece);
    return true;
}

// The failure of a body that outgrew the limit.
TransportError body_too_large(std::string_view url, std::size_t limit) {
    return plain_error(fmt::format("error reading response body for url ({}): body exceeds the limit of {} bytes",
                                   url::without_userinfo(url), limit));
}

// The failure of a body for which no memory could be had.
TransportError body_out_of_memory(std::string_view url) {
    TransportError e =
        plain_error(fmt::format("error reading response body for url ({}): out of memory", url::without_userinfo(url)));
    e.out_of_memory = true;
    return e;
}

// ---------------------------------------------------------------- URLs
//
// A URL is read once, by the project's URL parser, and libcurl is handed what that
// reading gives (url::request_form): the scheme, user information, host and port as
// serialised, then the path and query as the text writes them (no dot segment removed),
// never a fragment. libcurl's own parser reads some texts otherwise ("\\" inside the
// authority, several "@", escapes in the user information): given that form, whose
// authority any reader splits the same way, it connects to and authenticates with what
// the rest of the system (error texts included) takes the URL to say.

struct UrlParts {
    std::string full;    // what libcurl is handed (see above)
    std::string scheme;  // lower case
    std::string host;    // lower case, as serialised ("[::1]" for IPv6)
    std::string port;    // always filled (the default port of the scheme when none is given)
};

UrlParts parts_of(const url::Url& u, std::string full) {
    const auto port = u.port_or_known_default();
    return UrlParts{std::move(full), u.scheme(), std::string(u.hostname()), port ? std::to_string(*port) : std::string()};
}

// Reads `text` as an absolute URL (in its request form), or as a reference against
// `base` (a URL read before; the target in its serialisation, as a peer's Location is
// resolved). Any scheme parses; the caller decides which ones it accepts.
std::optional<UrlParts> read_url(std::string_view text, const std::string* base = nullptr) {
    if (!base) {
        auto u = url::Url::parse(text);
        if (!u) return std::nullopt;
        return parts_of(*u, url::request_form(*u, text));
    }
    auto b = url::Url::parse(*base);
    if (!b) return std::nullopt;
    // A peer's Location is bytes: taken as UTF-8, any invalid sequence as U+FFFD.
    const std::string repaired = text::is_valid_utf8(text) ? std::string() : text::decode_utf8_lossy(text);
    auto u = b->join(repaired.empty() ? text : std::string_view(repaired));
    if (!u) return std::nullopt;
    return parts_of(*u, u->serialize(true));
}

url::RecentUrls<UrlParts>& urls_read() {
    thread_local url::RecentUrls<UrlParts> read;
    return read;
}

const rt::ThreadStateMaker make_urls_read{[] { rt::use(&urls_read()); }};

// read_url(url), remembered for the last few URLs of this thread.
std::optional<UrlParts> read_request_url(const std::string& url) {
    if (const UrlParts* seen = urls_read().find(url)) return *seen;
    auto parts = read_url(url);
    if (parts) urls_read().remember(url, *parts);
    return parts;
}

bool allowed_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

bool same_origin(const UrlParts& a, const UrlParts& b) {
    return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

}  // namespace

bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (char ch : s) {
        unsigned char c = static_cast<unsigned char>(ch);
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

bool is_sensitive_header(std::string_view name) {
    const std::string lower = text::ascii_lower(name);
    static constexpr std::string_view words[] = {"cookie", "key", "token", "secret", "auth", "session", "signature"};
    for (const auto word : words)
        if (lower.find(word) != std::string::npos) return true;
    return lower == "x-user-id" || lower == "x-org-id";
}

std::optional<std::string_view> api_key_of_header(std::string_view name, std::string_view value) {
    const auto trimmed = [](std::string_view v) {
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
        return v;
    };
    const std::string lower = text::ascii_lower(name);
    if (lower == "x-api-key") {
        const std::string_view key = trimmed(value);
        if (key.empty()) return std::nullopt;
        return key;
    }
    if (lower != "authorization" && !lower.ends_with("-authorization")) return std::nullopt;
    constexpr std::string_view scheme = "bearer";
    value = trimmed(value);
    if (value.size() <= scheme.size() || !text::iequals_ascii(value.substr(0, scheme.size()), scheme)) return std::nullopt;
    if (value[scheme.size()] != ' ' && value[scheme.size()] != '\t') return std::nullopt;
    const std::string_view key = trimmed(value.substr(scheme.size()));
    if (key.empty()) return std::nullopt;
    return key;
}

bool redirect_turns_into_get(std::uint16_t status, std::string_view method) {
    return (status == 303 && method != "HEAD" && method != "GET") ||
           ((status == 301 || status == 302) && method == "POST");
}

bool is_valid_header_value(std::string_view value) {
    for (char ch : value) {
        unsigned char c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

namespace {

std::optional<std::string_view> first_header(const HeaderMap& headers, std::string_view name) {
    auto it = headers.find(text::ascii_lower(name));
    if (it == headers.end()) return std::nullopt;
    return std::string_view(it->second);
}

}  // namespace

std::optional<std::string_view> Response::header(std::string_view name) const { return first_header(headers, name); }

std::optional<std::string_view> StreamedResponse::header(std::string_view name) const {
    return first_header(headers, name);
}

std::size_t body_limit() {
    static const std::size_t limit = [] {
        std::size_t n = 0;
        if (auto v = env::get_non_blank("ORVEX_HTTP_BODY_LIMIT_BYTES")) {
            const std::string_view t = text::trim(*v);
            auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
            if (ec != std::errc() || end != t.data() + t.size()) n = 0;
        }
        return n > 0 && n < max_body_bytes ? n : max_body_bytes;
    }();
    return limit;
}

ProxyConfig ProxyConfig::from_env() {
    std::lock_guard guard(env::lock());
    auto first = [](std::initializer_list<std::string_view> names) -> std::optional<std::string> {
        for (auto name : names)
            if (auto v = env::get_non_blank(name)) return v;
        return std::nullopt;
    };
    // Under CGI, HTTP_PROXY is a request header set by the client: never a proxy.
    const bool cgi = env::get_raw("REQUEST_METHOD").has_value();
    ProxyConfig p;
    p.http = cgi ? first({"http_proxy", "all_proxy", "ALL_PROXY"})
                 : first({"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"});
    p.https = first({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
    p.no_proxy = first({"no_proxy", "NO_PROXY"});
    return p;
}

namespace detail {

// ---------------------------------------------------------------- streamed bodies

struct Core;

struct StreamState {
    Core* core = nullptr;  // the part of the pool that runs the transfer (kept by the engine)
    // The process whose pool runs the transfer: a forked child never reads the stream
    // (its connection is the parent's) nor touches its lock or its part of the pool.
    const std::uint64_t generation = rt::fork_generation();
    std::mutex mu;
    std::deque<std::string> chunks;
    std::size_t buffered = 0;
    std::size_t limit = 1 << 20;
    bool finished = false;
    bool paused = false;  // the transfer is paused until the reader takes data
    std::optional<TransportError> error;
    std::uint64_t transfer_id = 0;
    std::string url;  // for the text of a body that outgrows `read_all`
    // The reader waiting for data; called with true when its wait was cancelled.
    std::move_only_function<void(bool)> waiter;

    void wake(std::unique_lock<std::mutex>& lock) {
        auto w = std::move(waiter);
        waiter = nullptr;
        lock.unlock();
        if (w) w(false);
    }
};

// Runs `f` in a handler of the runtime, whose threads end the process on an exception
// that leaves a handler: what fails (memory that cannot be had) ends that step alone.
template <class F>
void no_throw(F&& f) noexcept {
    try {
        f();
    } catch (...) {
    }
}

// Work left for after libcurl's calls (see `Core`): completions, and finished exchanges
// to destroy. `inline_ok` is true when a completion may run its handler on the current
// thread (after a socket or timer event); after a call that starts, cancels or resumes
// a transfer, handlers are posted instead.
using Deferred = std::move_only_function<void(bool inline_ok)>;

// ---------------------------------------------------------------- one exchange

// The answer of one exchange (one hop of a request).
struct Hop {
    std::uint16_t status = 0;
    HeaderMap headers;
    std::string body;
    std::optional<std::string> redirect_to;  // resolved Location of a redirect to follow
    std::shared_ptr<StreamState> stream;     // streamed mode, once the headers are in
};

enum class Mode { Whole, Stream };

// Easy handles of finished exchanges, reset and kept for the next ones: making a handle
// costs more than resetting one. A reset handle keeps nothing of its last request.
class EasyPool {
public:
    EasyPool() = default;
    EasyPool(const EasyPool&) = delete;
    EasyPool& operator=(const EasyPool&) = delete;
    ~EasyPool() {
        for (CURL* e : spare_) curl_easy_cleanup(e);
    }

    CURL* take() {
        {
            std::lock_guard g(mu_);
            if (!spare_.empty()) {
                CURL* e = spare_.back();
                spare_.pop_back();
                return e;
            }
        }
        return curl_easy_init();
    }

    // Takes back a handle that is in no multi handle.
    void give_back(CURL* e) {
        curl_easy_reset(e);
        {
            std::lock_guard g(mu_);
            if (spare_.size() < kept) {
                spare_.push_back(e);
                return;
            }
        }
        curl_easy_cleanup(e);
    }

private:
    static constexpr std::size_t kept = 32;
    std::mutex mu_;
    std::vector<CURL*> spare_;
};

struct Exchange {
    std::uint64_t id = 0;
    Mode mode = Mode::Whole;
    bool follow_redirects = true;
    std::size_t stream_limit = 1 << 20;
    std::size_t body_limit = max_body_bytes;  // of a body held whole
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    curl_slist* resolve_list = nullptr;
    curl_mime* mime = nullptr;
    std::string url;
    std::string method;
    // The body libcurl sends: the request's one buffer, shared by all of its hops.
    std::shared_ptr<const std::string> request_body;
    // The trusted certificates each TLS context of the exchange takes (held as long as
    // the handle points at them).
    std::shared_ptr<const TrustedCertificates> trusted;
    char errbuf[CURL_ERROR_SIZE] = {};
    bool connected = false;
    bool in_multi = false;

    // The answer as it comes in.
    std::uint16_t status = 0;
    HeaderMap headers;
    std::string last_header;  // name of the last header line, for folded lines
    std::string body;
    bool discard_body = false;
    std::optional<std::string> redirect_to;
    // The hop was over with its header block (a redirect): the transfer was stopped
    // there on purpose, and the write error libcurl then reports is no failure.
    bool ended_at_headers = false;
    std::shared_ptr<StreamState> stream;
    // Why a callback stopped the transfer (libcurl then reports only a write error).
    std::optional<TransportError> failure;
    bool out_of_memory = false;  // a callback could not have the memory it needed

    // Takes the hop's outcome, once; `inline_ok` as for `Deferred`.
    std::move_only_function<void(TransportResult<Hop>, bool inline_ok)> complete;
    // Where `finish` leaves the completion: the engine's work for after its lock.
    std::vector<Deferred>* sink = nullptr;

    Core* core = nullptr;         // the part of the pool that runs it
    EasyPool* handles = nullptr;  // where `easy` came from and goes back to
    // The wait of the thread that sent it, when that thread waits for it itself: its
    // sockets are watched there rather than by the runtime's reactor.
    std::shared_ptr<rt::LentWait> lender;

    ~Exchange() {
        if (easy) handles->give_back(easy);
        if (mime) curl_mime_free(mime);
        if (header_list) curl_slist_free_all(header_list);
        if (resolve_list) curl_slist_free_all(resolve_list);
    }

    // Called on the pool's driver: the handler runs after libcurl's calls are done.
    // Should memory run out, `complete` stays here untouched (its allocations come
    // before anything is moved).
    void finish(TransportResult<Hop> r) {
        if (!complete) return;
        struct Outcome {
            std::move_only_function<void(TransportResult<Hop>, bool)> complete;
            TransportResult<Hop> result;
        };
        if (sink->size() == sink->capacity()) sink->reserve(std::max<std::size_t>(8, 2 * sink->capacity()));
        auto outcome = std::make_unique<Outcome>(std::move(complete), std::move(r));
        sink->push_back([o = std::move(outcome)](bool inline_ok) mutable { o->complete(std::move(o->result), inline_ok); });
        complete = nullptr;
    }

    // Stops the transfer from a callback with `e`, freeing the body held so far; the
    // callback then returns a value that makes libcurl end it (a write error).
    void fail(TransportError e) {
        std::string().swap(body);
        discard_body = true;
        if (!failure) failure = std::move(e);
    }

    // The same when memory ran out: the error text is made once the body is freed.
    void fail_out_of_memory() noexcept {
        std::string().swap(body);
        discard_body = true;
        out_of_memory = true;
    }

    // The error of a transfer that ended with `code`.
    TransportError failure_for(CURLcode code) const {
        if (failure) return *failure;
        if (out_of_memory) return body_out_of_memory(url);
        return error_for(code);
    }

    TransportError error_for(CURLcode code) const {
        TransportError e;
        const char* detail = errbuf[0] ? errbuf : curl_easy_strerror(code);
        std::string_view d(detail);
        while (!d.empty() && (d.back() == '\n' || d.back() == '\r')) d.remove_suffix(1);
        e.cause = std::string(d);
        e.message = fmt::format("error sending request for url ({}): {}", url::without_userinfo(url), d);
        e.is_timeout = code == CURLE_OPERATION_TIMEDOUT;
        switch (code) {
            case CURLE_COULDNT_CONNECT:
            case CURLE_COULDNT_RESOLVE_HOST:
            case CURLE_COULDNT_RESOLVE_PROXY:
            case CURLE_SSL_CONNECT_ERROR:
            case CURLE_PEER_FAILED_VERIFICATION:
            case CURLE_SSL_CERTPROBLEM:
            case CURLE_SSL_CIPHER:
            case CURLE_SSL_CACERT_BADFILE:
            case CURLE_SSL_ISSUER_ERROR:
            case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
            case CURLE_SSL_INVALIDCERTSTATUS:
            case CURLE_SSL_CRL_BADFILE:
            case CURLE_PROXY:
                e.is_connect = true;
                break;
            case CURLE_OPERATION_TIMEDOUT:
            case CURLE_SEND_ERROR:
            case CURLE_RECV_ERROR:
            case CURLE_GOT_NOTHING:
                // Failed before the connection was ready to carry the request.
                e.is_connect = !connected;
                break;
            default:
                break;
        }
        return e;
    }

    // True when the answer's headers announce no body at all (Content-Length: 0).
    bool announced_empty_body() const {
        auto length = first_header(headers, "content-length");
        return length && trim_ows(*length) == "0";
    }

    // False when the transfer must stop (`failure` says why, or `ended_at_headers`).
    bool end_of_header_block() {
        if (status < 200) return true;  // an informational answer; the real one follows
        if (follow_redirects &&
            (status == 301 || status == 302 || status == 303 || status == 307 || status == 308)) {
            if (auto loc = first_header(headers, "location")) {
                std::string location(*loc);
                if (auto target = read_url(location, &url)) {
                    redirect_to = target->full;
                    discard_body = true;
                    // A redirect's body is never waited for: the hop is over with its
                    // header block. Unless none follows (a HEAD, a length of 0), the
                    // transfer ends here, its connection with it, so that a body that
                    // stalls or never ends holds nothing up.
                    if (method == "HEAD" || announced_empty_body()) return true;
                    ended_at_headers = true;
                    return false;
                }
            }
        }
        // A body to hold whole that is announced longer than the limit is refused before
        // any of it comes (no body follows a HEAD, a 204 or a 304, whatever the length says).
        if (mode == Mode::Whole && method != "HEAD" && status != 204 && status != 304) {
            if (auto length = first_header(headers, "content-length")) {
                const std::string_view v = trim_ows(*length);
                std::uint64_t n = 0;
                auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
                const bool number =
                    !v.empty() && end == v.data() + v.size() && (ec == std::errc() || ec == std::errc::result_out_of_range);
                if (number && (ec != std::errc() || n > body_limit)) {
                    fail(body_too_large(url, body_limit));
                    return false;
                }
            }
        }
        if (mode == Mode::Stream && !stream) {
            auto st = std::make_shared<StreamState>();
            st->core = core;
            st->transfer_id = id;
            st->limit = stream_limit;
            st->url = url;
            Hop hop;
            hop.status = status;
            hop.headers = headers;
            hop.stream = st;
            finish(std::move(hop));
            stream = std::move(st);  // only once the request has it (else `done` reports the failure)
        }
        return true;
    }

    // One header line; false when the transfer must stop.
    bool take_header_line(std::string_view line) {
        if (line.starts_with("HTTP/")) {
            // A new answer begins (informational answers come first).
            headers.clear();
            last_header.clear();
            auto sp = line.find(' ');
            if (sp != std::string_view::npos && sp + 4 <= line.size()) {
                unsigned code = 0;
                bool digits = true;
                for (std::size_t i = sp + 1; i < sp + 4; ++i) {
                    if (line[i] < '0' || line[i] > '9') digits = false;
                    code = code * 10 + static_cast<unsigned>(line[i] - '0');
                }
                if (digits) status = static_cast<std::uint16_t>(code);
            }
            return true;
        }
        if (line == "\r\n" || line == "\n") return end_of_header_block();
        if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            // Obsolete line folding: continues the previous header's value.
            if (!last_header.empty()) {
                auto range = headers.equal_range(last_header);
                if (range.first != range.second) {
                    auto last = std::prev(range.second);
                    last->second += ' ';
                    last->second += trim_ows(line);
                }
            }
            return true;
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return true;
        std::string name = text::ascii_lower(line.substr(0, colon));
        headers.emplace(name, std::string(trim_ows(line.substr(colon + 1))));
        last_header = std::move(name);
        return true;
    }

    // One piece of the body: what libcurl is told (`len`, a pause, or 0 to stop).
    size_t take_body(const char* data, size_t len) {
        if (discard_body || len == 0) return len;
        if (mode == Mode::Whole || !stream) {
            if (append_within(body, std::string_view(data, len), body_limit)) return len;
            fail(body_too_large(url, body_limit));
            return 0;
        }
        auto& st = *stream;
        std::unique_lock lock(st.mu);
        // The reader has ended the transfer (a body over `read_all`'s limit) and its
        // cancellation is on the way: nothing more is kept.
        if (st.finished) return 0;
        if (st.buffered >= st.limit) {
            st.paused = true;
            return CURL_WRITEFUNC_PAUSE;  // libcurl keeps the data and offers it again
        }
        st.chunks.emplace_back(data, len);
        st.buffered += len;
        st.wake(lock);
        return len;
    }

    // libcurl's callbacks run inside libcurl's C frames: nothing may be thrown through
    // them. A failure (memory that cannot be had) stops the transfer with an error of
    // this request instead.
    static size_t on_header(char* data, size_t size, size_t n, void* self_) {
        auto* self = static_cast<Exchange*>(self_);
        const size_t len = size * n;
        try {
            return self->take_header_line(std::string_view(data, len)) ? len : 0;
        } catch (...) {
            self->fail_out_of_memory();
            return 0;
        }
    }

    static size_t on_body(char* data, size_t size, size_t n, void* self_) {
        auto* self = static_cast<Exchange*>(self_);
        try {
            return self->take_body(data, size * n);
        } catch (...) {
            self->fail_out_of_memory();
            return 0;
        }
    }

    static int on_prereq(void* self_, char*, char*, int, int) {
        static_cast<Exchange*>(self_)->connected = true;
        return CURL_PREREQFUNC_OK;
    }

    // The transfer has ended with `code`.
    void done(CURLcode code) {
        if (ended_at_headers && !failure && !out_of_memory) code = CURLE_OK;
        else if (code == CURLE_OK) {
            long rc = 0;
            if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &rc) == CURLE_OK && rc > 0)
                status = static_cast<std::uint16_t>(rc);
        }
        if (stream) {
            std::unique_lock lock(stream->mu);
            // (A stream the reader ended keeps the reader's failure.)
            if (!stream->finished) {
                stream->finished = true;
                if (code != CURLE_OK) stream->error = failure_for(code);
            }
            stream->wake(lock);
            return;
        }
        if (code != CURLE_OK) {
            finish(std::unexpected(failure_for(code)));
            return;
        }
        Hop hop;
        hop.status = status;
        hop.headers = std::move(headers);
        hop.body = std::move(body);
        hop.redirect_to = std::move(redirect_to);
        if (mode == Mode::Stream && !hop.redirect_to) {
            // The transfer ended before any header block closed (no body at all).
            hop.stream = std::make_shared<StreamState>();
            hop.stream->core = core;
            hop.stream->finished = true;
            hop.stream->transfer_id = id;
            hop.stream->url = url;
            if (!hop.body.empty()) {
                hop.stream->buffered = hop.body.size();
                hop.stream->chunks.push_back(std::move(hop.body));
                hop.body.clear();
            }
        }
        finish(std::move(hop));
    }

    // Fails the exchange (or its stream) without a libcurl code.
    void abort(const TransportError& e) {
        if (stream) {
            std::unique_lock lock(stream->mu);
            if (!stream->finished) {
                stream->finished = true;
                stream->error = e;
            }
            stream->wake(lock);
            return;
        }
        finish(std::unexpected(e));
    }
};

// ---------------------------------------------------------------- the event loop

// A socket that libcurl asked us to watch. It is registered with the runtime's reactor
// when the reactor first watches it, and leaves it while a waiting thread watches it.
// libcurl owns the descriptor: it leaves the reactor (released, never closed here)
// before libcurl closes it.
struct Watch final : rt::LentWait::Socket, std::enable_shared_from_this<Watch> {
    Watch(const asio::any_io_executor& ex, std::weak_ptr<Core> c) : sd(ex), core(std::move(c)) {}
    asio::posix::stream_descriptor sd;  // open while registered with the reactor
    std::weak_ptr<Core> core;
    curl_socket_t fd = CURL_SOCKET_BAD;
    std::uint64_t transfer = 0;  // the transfer that last asked for it
    // Opened through `on_open_socket`, so its closing is seen in `on_close_socket`: it
    // stays known while its connection waits idle in the pool.
    bool owned = false;
    // The identity of a socket that is not ours (a resolver's): a descriptor number
    // that was closed and reused is another socket.
    dev_t dev = 0;
    ino_t ino = 0;
    int what = 0;          // CURL_POLL_IN / OUT / INOUT, or 0 while idle
    bool reading = false;  // a wait for readability is pending in the reactor
    bool writing = false;
    bool gone = false;     // no longer watched: pending waits end without effect
    // The waiting thread that watches the socket instead of the reactor (that of the
    // transfer that uses it, see `Exchange::lender`).
    std::shared_ptr<rt::LentWait> lender;

    // As lent to `lender` (on its thread).
    void on_ready(rt::LentWait& from, short revents) override;
    void on_return(rt::LentWait& from) override;
};

// The pool of one transport: its multi handle, driven through libcurl's multi-socket
// interface from the shared runtime, with no thread of its own. The sockets libcurl
// asks for are watched by the runtime's reactor, except while the thread that sent the
// transfer using a socket waits for it itself (rt::LentWait): that thread then watches
// the socket and handles its events, so that an answer wakes the thread that waits for
// it and nobody else. A socket goes back to the reactor when its transfer ends or that
// thread stops waiting.
//
// A multi handle serves one thread at a time. Whatever must touch it (a socket or timer
// event, a new transfer, a cancel, a resume, the close) is an action given to `run`:
// the thread that finds the pool idle becomes its driver and runs the actions, its own
// and those that other threads hand in meanwhile; those return at once instead of
// waiting for a lock. Every libcurl call and callback thus runs on the driver, and the
// members below the driver's lock belong to it. Completions (and finished exchanges)
// are collected in `deferred` and run once the actions are done, outside libcurl: after
// a socket or timer event, a completion resumes its coroutine on the spot when that
// coroutine's executor allows it (dispatch); after a call from a request, it is posted.
struct Core : std::enable_shared_from_this<Core> {
    using Action = std::move_only_function<void()>;
    using WatchMap = std::unordered_map<curl_socket_t, std::shared_ptr<Watch>>;

    Core(asio::any_io_executor executor, CURLM* m) : ex(std::move(executor)), timer(ex), multi(m) {}

    ~Core() {
        // Normally `close` has run; a Core whose start failed half-way has no transfers.
        for (auto& [fd, w] : watches) w->sd.release();
        if (multi) curl_multi_cleanup(multi);
    }

    EasyPool handles;  // destroyed last: exchanges give their handles back to it
    asio::any_io_executor ex;

    // The driver's lock: guards only the queue and the driver's seat.
    std::mutex queue_mu;
    std::vector<Action> queue;
    bool driving = false;

    // The driver's.
    asio::steady_timer timer;
    CURLM* multi;
    bool closed = false;
    bool run_timeouts = false;  // libcurl asked for its time-outs to run at once
    bool timer_armed = false;
    std::uint64_t timer_generation = 0;
    std::chrono::steady_clock::time_point timer_at;
    WatchMap watches;
    std::unordered_set<curl_socket_t> owned;  // sockets opened by `on_open_socket`, not yet closed
    std::unordered_map<std::uint64_t, std::unique_ptr<Exchange>> active;
    std::vector<std::uint64_t> unwatchable;  // transfers whose socket could not be registered
    std::vector<Deferred> deferred;

    // Transfers handed in and not yet ended: how busy this part of the pool is.
    std::atomic<int> transfers{0};

    // Runs `action` on the driver (see above); `from_event` tells whether the caller is
    // a socket or timer event, outside any request's call.
    void run(Action action, bool from_event) {
        {
            std::lock_guard g(queue_mu);
            queue.push_back(std::move(action));
            if (driving) return;
            driving = true;
        }
        auto keep = shared_from_this();  // a completion may drop the last handle
        std::vector<Action> batch;
        for (;;) {
            {
                std::lock_guard g(queue_mu);
                batch.swap(queue);
            }
            // Callers are handlers of the runtime too: see `no_throw`.
            for (auto& a : batch) no_throw(a);
            batch.clear();
            if (!closed) {
                no_throw([this] {
                    settle();
                    collect();
                });
            }
            // The completions run off the driver's seat, so that the pool goes on
            // meanwhile; then the seat is taken again if work came in and nobody took it.
            std::vector<Deferred> work = std::move(deferred);
            deferred.clear();
            {
                std::lock_guard g(queue_mu);
                driving = false;
            }
            for (auto& d : work) no_throw([&] { d(from_event); });
            work.clear();
            std::lock_guard g(queue_mu);
            if (driving || queue.empty()) return;
            driving = true;
        }
    }

    // ---- libcurl's callbacks (on the driver)

    // libcurl's callbacks: nothing may be thrown through libcurl's C frames.
    static int on_socket(CURL* easy, curl_socket_t fd, int what, void* self, void*) {
        auto* core = static_cast<Core*>(self);
        try {
            core->watch(easy, fd, what);
        } catch (...) {
            // The socket cannot be watched: its transfer fails (see `collect`).
            Exchange* x = nullptr;
            curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&x));
            if (x) {
                try {
                    core->unwatchable.push_back(x->id);
                } catch (...) {
                }
            }
        }
        return 0;
    }

    static int on_timer(CURLM*, long ms, void* self) {
        // The time-out itself is read back with curl_multi_timeout after each batch of
        // actions (see `settle`); only "at once" needs noting here.
        if (ms == 0) static_cast<Core*>(self)->run_timeouts = true;
        return 0;
    }

    // Set on every transfer (CURLOPT_OPENSOCKETFUNCTION).
    static curl_socket_t on_open_socket(void* self, curlsocktype, curl_sockaddr* a) {
        curl_socket_t fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
        if (fd == CURL_SOCKET_BAD) return fd;
        try {
            static_cast<Core*>(self)->owned.insert(fd);
        } catch (...) {
            ::close(fd);  // not known as ours: not opened at all
            return CURL_SOCKET_BAD;
        }
        return fd;
    }

    // Set on every transfer (CURLOPT_CLOSESOCKETFUNCTION): a socket leaves the reactor
    // before its descriptor number can be reused.
    static int on_close_socket(void* self, curl_socket_t fd) {
        auto* core = static_cast<Core*>(self);
        core->owned.erase(fd);
        if (auto it = core->watches.find(fd); it != core->watches.end()) core->forget(it);
        return ::close(fd);
    }

    void forget(WatchMap::iterator it) {
        it->second->gone = true;
        it->second->sd.release();  // cancels its pending waits
        lend(*it->second, nullptr);
        watches.erase(it);
    }

    // Gives the watch of `w` to `lender` (none: the reactor's).
    void lend(Watch& w, std::shared_ptr<rt::LentWait> lender) {
        if (w.lender == lender) return;
        if (w.lender) w.lender->forget(w.fd);
        w.lender = std::move(lender);
        // While lent, the socket leaves the reactor, which would otherwise be woken by
        // its events too; waits pending there end without effect (see `on_ready`).
        if (w.lender && w.sd.is_open()) w.sd.release();
    }

    void watch(CURL* easy, curl_socket_t fd, int what) {
        auto it = watches.find(fd);
        if (what == CURL_POLL_REMOVE) {
            if (it == watches.end()) return;
            if (it->second->owned) {
                it->second->what = 0;  // idle in the pool: stays registered
                lend(*it->second, nullptr);
            } else {
                forget(it);
            }
            return;
        }
        const bool ours = owned.contains(fd);
        struct stat st {};
        const bool known = !ours && ::fstat(fd, &st) == 0;
        if (it != watches.end() && known && (it->second->dev != st.st_dev || it->second->ino != st.st_ino)) {
            forget(it);
            it = watches.end();
        }
        if (it == watches.end()) {
            auto w = std::make_shared<Watch>(ex, weak_from_this());
            w->fd = fd;
            w->owned = ours;
            if (known) {
                w->dev = st.st_dev;
                w->ino = st.st_ino;
            }
            it = watches.emplace(fd, std::move(w)).first;
        }
        Exchange* x = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&x));
        it->second->what = what;
        it->second->transfer = x ? x->id : 0;
        lend(*it->second, x ? x->lender : nullptr);
        arm(it->second);
    }

    // Watches the socket for what libcurl asks: through its lender when it has one that
    // still waits, else through the reactor.
    void arm(const std::shared_ptr<Watch>& w) {
        if (w->lender) {
            short events = 0;
            if (w->what & CURL_POLL_IN) events |= POLLIN;
            if (w->what & CURL_POLL_OUT) events |= POLLOUT;
            if (events == 0) return;
            if (w->lender->arm(w->fd, events, w)) return;
            w->lender = nullptr;  // it stopped waiting: the reactor watches from now on
        }
        if (!(w->what & (CURL_POLL_IN | CURL_POLL_OUT))) return;
        if (!w->sd.is_open()) {
            boost::system::error_code ec;
            w->sd.assign(w->fd, ec);
            if (ec) {
                if (w->transfer) unwatchable.push_back(w->transfer);
                return;
            }
        }
        using base = asio::posix::descriptor_base;
        if ((w->what & CURL_POLL_IN) && !w->reading) {
            w->reading = true;
            w->sd.async_wait(base::wait_read, [self = shared_from_this(), w](const boost::system::error_code& ec) {
                no_throw([&] { self->on_ready(w, CURL_CSELECT_IN, ec); });
            });
        }
        if ((w->what & CURL_POLL_OUT) && !w->writing) {
            w->writing = true;
            w->sd.async_wait(base::wait_write, [self = shared_from_this(), w](const boost::system::error_code& ec) {
                no_throw([&] { self->on_ready(w, CURL_CSELECT_OUT, ec); });
            });
        }
    }

    // ---- driving libcurl (on the driver)

    // Runs libcurl's due time-outs, then sets the timer to the next one.
    void settle() {
        int running = 0;
        for (int i = 0; i < 16 && run_timeouts; ++i) {
            run_timeouts = false;
            curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
        }
        long ms = -1;
        if (curl_multi_timeout(multi, &ms) != CURLM_OK || ms < 0) return;  // a stale timer only wakes us early
        auto at = std::chrono::steady_clock::now() + Millis(std::max(ms, 1L));
        if (timer_armed && timer_at <= at) return;  // fires early: `settle` sets it again then
        timer_armed = true;
        timer_at = at;
        const auto generation = ++timer_generation;
        timer.expires_at(at);
        timer.async_wait([self = shared_from_this(), generation](const boost::system::error_code&) {
            no_throw([&] {
                self->run(
                    [core = self.get(), generation] {
                        if (core->closed || generation != core->timer_generation) return;  // replaced by a nearer one
                        core->timer_armed = false;
                        core->run_timeouts = true;
                    },
                    true);
            });
        });
    }

    // Hands finished transfers to their exchanges and takes them out of the pool.
    void collect() {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            Exchange* x = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&x));
            CURLcode code = msg->data.result;
            if (!x) continue;
            auto id = x->id;
            x->done(code);
            remove(id);
        }
        for (auto id : std::exchange(unwatchable, {})) {
            if (auto it = active.find(id); it != active.end()) {
                it->second->abort(plain_error("could not watch the connection of the request"));
                remove(id);
            }
        }
    }

    void remove(std::uint64_t id) {
        auto it = active.find(id);
        if (it == active.end()) return;
        if (it->second->in_multi) curl_multi_remove_handle(multi, it->second->easy);
        it->second->in_multi = false;
        deferred.push_back([x = std::move(it->second)](bool) {});
        active.erase(it);
        transfers.fetch_sub(1, std::memory_order_relaxed);
    }

    void on_ready(std::shared_ptr<Watch> w, int event, const boost::system::error_code& ec) {
        run(
            [this, w = std::move(w), event, ec] {
                const bool in = event == CURL_CSELECT_IN;
                (in ? w->reading : w->writing) = false;
                if (closed || w->gone) return;
                // Cancelled when the socket was lent to a waiting thread; if that thread
                // has given it back meanwhile, the reactor takes it up again.
                if (ec == asio::error::operation_aborted) {
                    if (!w->lender) arm(w);
                    return;
                }
                // Lent meanwhile, or no longer asked for.
                if (w->lender || !(w->what & (in ? CURL_POLL_IN : CURL_POLL_OUT))) return;
                int running = 0;
                curl_multi_socket_action(multi, w->fd, ec ? event | CURL_CSELECT_ERR : event, &running);
                if (!w->gone) arm(w);
            },
            true);
    }

    // The socket lent to `lender` is ready (called on the lender's thread).
    void on_lent_ready(std::shared_ptr<Watch> w, const rt::LentWait* lender, short revents) {
        run(
            [this, w = std::move(w), lender, revents] {
                if (closed || w->gone || w->lender.get() != lender) return;  // no longer its socket
                int event = 0;
                if (revents & (POLLIN | POLLHUP)) event |= CURL_CSELECT_IN;
                if (revents & POLLOUT) event |= CURL_CSELECT_OUT;
                if (revents & (POLLERR | POLLNVAL)) event |= CURL_CSELECT_ERR;
                int running = 0;
                curl_multi_socket_action(multi, w->fd, event, &running);
                if (!w->gone) arm(w);  // watched once per arm: armed again for the next event
            },
            true);
    }

    // The thread to which the socket was lent stops waiting: the reactor takes it.
    void on_lent_return(std::shared_ptr<Watch> w, const rt::LentWait* lender) {
        run(
            [this, w = std::move(w), lender] {
                if (closed || w->gone || w->lender.get() != lender) return;
                w->lender = nullptr;
                arm(w);
            },
            false);
    }

    // ---- calls from requests and streams (any thread)

    void submit(std::unique_ptr<Exchange> x) {
        transfers.fetch_add(1, std::memory_order_relaxed);
        run(
            [this, x = std::move(x)]() mutable {
                x->sink = &deferred;
                if (closed || curl_multi_add_handle(multi, x->easy) != CURLM_OK) {
                    x->finish(std::unexpected(
                        plain_error(closed ? "the HTTP transport is closed" : "could not start the request")));
                    deferred.push_back([x = std::move(x)](bool) {});
                    transfers.fetch_sub(1, std::memory_order_relaxed);
                    return;
                }
                // libcurl asks for its time-outs to run at once: the request goes out
                // when this batch settles.
                x->in_multi = true;
                const auto id = x->id;
                active.emplace(id, std::move(x));
            },
            false);
    }

    void cancel(std::uint64_t id) {
        run(
            [this, id] {
                if (closed) return;
                if (auto it = active.find(id); it != active.end()) {
                    it->second->abort(plain_error("request cancelled"));
                    remove(id);
                }
            },
            false);
    }

    // Continues a transfer paused because its reader fell behind.
    void resume(std::uint64_t id) {
        run(
            [this, id] {
                if (closed) return;
                if (auto it = active.find(id); it != active.end()) curl_easy_pause(it->second->easy, CURLPAUSE_CONT);
            },
            false);
    }

    // Ends every transfer and closes the pool's connections.
    void close() {
        run(
            [this] {
                if (closed) return;
                closed = true;
                for (auto& [id, x] : active) {
                    x->abort(plain_error("the HTTP transport is closed"));
                    curl_multi_remove_handle(multi, x->easy);
                    x->in_multi = false;
                    deferred.push_back([x = std::move(x)](bool) {});
                }
                active.clear();
                curl_multi_cleanup(multi);  // closes the idle connections through `on_close_socket`
                multi = nullptr;
                for (auto& [fd, w] : watches) {
                    w->gone = true;
                    w->sd.release();
                    lend(*w, nullptr);
                }
                watches.clear();
                owned.clear();
                timer.cancel();
            },
            false);
    }
};

void Watch::on_ready(rt::LentWait& from, short revents) {
    if (auto c = core.lock()) c->on_lent_ready(shared_from_this(), &from, revents);
}

void Watch::on_return(rt::LentWait& from) {
    if (auto c = core.lock()) c->on_lent_return(shared_from_this(), &from);
}

// A transport's pool is made of up to `Engine::max_parts` parts (each a `Core`: its own
// multi handle, connections and driver), made one by one as the load asks for them. A
// request takes the first idle part, so a caller who waits for each answer before the
// next request always meets the same part and its kept-alive connections; concurrent
// requests spread over the parts, whose drivers then work side by side. There are as
// many as the process may run on cores (at most `max_parts`): threads that each wait for their
// own request then each drive a part of their own rather than queue for a shared one.
//
// The parts belong to the process that made them: a transport used in a process forked
// from that one makes parts of its own there, with connections of its own, and leaves
// its parent's as they are (never read, written, closed or taken out of the reactor:
// their sockets and the reactor's epoll set are the parent's too).
struct Engine {
    TransportSettings settings;
    ProxyConfig proxy;
    std::atomic<std::uint64_t> next_id{1};

    static constexpr std::size_t max_parts = 8;

    // The parts of one process.
    struct Parts {
        explicit Parts(std::uint64_t g) : generation(g) {}
        const std::uint64_t generation;
        std::mutex start_mu;
        std::optional<std::string> start_failure;  // the first part could not be made
        std::array<std::shared_ptr<Core>, max_parts> parts;
        std::atomic<std::size_t> part_count{0};  // parts[0 .. part_count) are set and stay
    };
    std::atomic<Parts*> current{nullptr};  // an earlier process's are never freed

    TrustConfig trust;
    // The certificates `trust` names, as read at the first https request (see
    // `trusted`): set once (state 2) and never changed again. (No lock: a fork in the
    // middle of the setting leaves the child reading for itself, never waiting.)
    std::atomic<int> trust_state{0};  // 0 none yet, 1 being set, 2 set
    std::shared_ptr<const TrustedCertificates> trusted_certificates;

    explicit Engine(TransportSettings s) : settings(std::move(s)) {
        proxy = settings.proxy ? *settings.proxy : ProxyConfig::from_env();
        trust = settings.trust ? *settings.trust : TrustConfig::from_env();
    }

    bool names_trust() const { return trust.ca_file || trust.ca_dir; }

    // The certificates that the environment names, which every TLS context of the
    // transport's connections takes (see `make_exchange`). Read once, at the first https
    // request, and kept for every later one; a failure is the request's, and the next
    // request reads again.
    TransportResult<std::shared_ptr<const TrustedCertificates>> trusted() {
        if (trust_state.load(std::memory_order_acquire) == 2) return trusted_certificates;
        auto read = TrustedCertificates::load(trust);
        if (!read) return std::unexpected(plain_error(std::move(read.error())));
        int none = 0;
        if (trust_state.compare_exchange_strong(none, 1, std::memory_order_acq_rel)) {
            trusted_certificates = *read;
            trust_state.store(2, std::memory_order_release);
        }
        return std::move(*read);
    }

    ~Engine() {
        Parts* own = rt::made_by_this_process(current);
        if (!own) return;  // none, or a parent's: left as they are
        for (std::size_t i = 0, n = own->part_count.load(); i < n; ++i) own->parts[i]->close();
        delete own;
    }

    static std::size_t part_limit() {
        static const std::size_t limit = std::clamp<std::size_t>(rt::available_cores(), 1, max_parts);
        return limit;
    }

    // The part of the pool for a new request (see above). The first part is made at the
    // first request; a failure to make it is that request's error, and every later one's.
    TransportResult<std::shared_ptr<Core>> pick() {
        Parts& own = rt::owned_by_this_process(current);
        const std::size_t n = own.part_count.load(std::memory_order_acquire);
        std::size_t least = 0;
        int least_load = INT_MAX;
        for (std::size_t i = 0; i < n; ++i) {
            int load = own.parts[i]->transfers.load(std::memory_order_relaxed);
            if (load == 0) return own.parts[i];
            if (load < least_load) {
                least = i;
                least_load = load;
            }
        }
        if (n < part_limit()) {
            std::lock_guard g(own.start_mu);
            const std::size_t now = own.part_count.load(std::memory_order_relaxed);
            if (now != n) return own.parts[now - 1];  // made meanwhile, and likely idle
            if (n == 0 && own.start_failure) return std::unexpected(plain_error(*own.start_failure));
            std::string failure;
            if (auto c = make_part(failure)) {
                own.parts[n] = c;
                own.part_count.store(n + 1, std::memory_order_release);
                return c;
            }
            if (n == 0) {
                own.start_failure = failure;
                return std::unexpected(plain_error(failure));
            }
        }
        return own.parts[least];
    }

    // A new part of the pool, or nullptr with the reason.
    std::shared_ptr<Core> make_part(std::string& failure) {
        asio::any_io_executor ex;
        try {
            ex = rt::runtime().get_executor();
        } catch (const std::exception& e) {
            failure = fmt::format("could not start the HTTP transport: {}", e.what());
            return nullptr;
        }
        curl_global();
        CURLM* multi = curl_multi_init();
        if (!multi) {
            failure = "could not create the HTTP connection pool";
            return nullptr;
        }
        auto c = std::make_shared<Core>(std::move(ex), multi);
        bool ok = curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Core::on_socket) == CURLM_OK &&
                  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, static_cast<void*>(c.get())) == CURLM_OK &&
                  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Core::on_timer) == CURLM_OK &&
                  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, static_cast<void*>(c.get())) == CURLM_OK;
        if (ok && settings.max_idle_connections > 0)
            ok = curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, settings.max_idle_connections) == CURLM_OK;
        if (!ok) {
            failure = "could not set up the HTTP connection pool";
            return nullptr;
        }
        return c;
    }

    static std::unique_ptr<BodyStream> make_stream(std::shared_ptr<Engine> engine,
                                                   std::shared_ptr<StreamState> state) {
        return std::unique_ptr<BodyStream>(new BodyStream(std::move(engine), std::move(state)));
    }
};

}  // namespace detail

namespace {

using detail::Engine;
using detail::Exchange;
using detail::Hop;
using detail::Mode;

// A request as it moves through its redirects.
struct Pending {
    std::string method;
    std::string url;
    UrlParts parts;
    HeaderList headers;
    std::shared_ptr<const std::string> body;  // none: no body
    std::optional<MultipartForm> multipart;
};

std::string escape_form_name(std::string_view s) {
    // The escaping of browsers for names in Content-Disposition.
    std::string out;
    for (char c : s) {
        if (c == '"') out += "%22";
        else if (c == '\r') out += "%0D";
        else if (c == '\n') out += "%0A";
        else out += c;
    }
    return out;
}

long clamp_ms(Millis ms) {
    auto c = ms.count();
    if (c < 1) return 1;  // libcurl reads 0 as "no limit"
    if (c > LONG_MAX) return LONG_MAX;
    return static_cast<long>(c);
}

// libcurl's hook into each new connection's TLS context: the trusted certificates of
// the exchange go into its store.
CURLcode add_trusted_certificates(CURL*, void* ssl_context, void* certificates) noexcept {
    const auto* trusted = static_cast<const TrustedCertificates*>(certificates);
    return trusted->add_to(static_cast<ssl_ctx_st*>(ssl_context)) ? CURLE_OK : CURLE_OUT_OF_MEMORY;
}

// Builds the libcurl handle of one hop. `timeout` is what is left of the request's time.
TransportResult<std::unique_ptr<Exchange>> make_exchange(Engine& engine, detail::Core& core, const Pending& p,
                                                         Mode mode, std::optional<Millis> timeout) {
    const auto& s = engine.settings;
    auto x = std::make_unique<Exchange>();
    x->id = engine.next_id.fetch_add(1);
    x->mode = mode;
    x->follow_redirects = s.max_redirects > 0;
    x->stream_limit = s.stream_buffer_limit;
    x->body_limit = body_limit();
    x->url = p.url;
    x->method = p.method;
    x->core = &core;
    x->handles = &core.handles;
    x->lender = rt::LentWait::current_shared();
    x->easy = x->handles->take();
    if (!x->easy) return std::unexpected(plain_error("could not create a request handle"));
    CURL* e = x->easy;

    bool ok = true;
    auto set = [&](CURLoption opt, auto value) { ok = ok && curl_easy_setopt(e, opt, value) == CURLE_OK; };
    set(CURLOPT_URL, x->url.c_str());
    set(CURLOPT_PRIVATE, static_cast<void*>(x.get()));
    set(CURLOPT_ERRORBUFFER, x->errbuf);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PATH_AS_IS, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // libcurl sends a request again when the kept-alive connection it went on dies
    // before the answer, and drops an empty query ("/x?" goes as "/x") when it does: a
    // URL with an empty query goes on a connection of its own, which is never retried.
    if (const auto q = x->url.find('?'); q != std::string::npos && (q + 1 == x->url.size() || x->url[q + 1] == '#'))
        set(CURLOPT_FRESH_CONNECT, 1L);
    if (timeout) set(CURLOPT_TIMEOUT_MS, clamp_ms(*timeout));
    if (s.connect_timeout) set(CURLOPT_CONNECTTIMEOUT_MS, clamp_ms(*s.connect_timeout));
    if (s.idle_lifetime) set(CURLOPT_MAXAGE_CONN, static_cast<long>(s.idle_lifetime->count()));
    set(CURLOPT_TCP_KEEPALIVE, s.tcp_keepalive ? 1L : 0L);
    if (s.tcp_keepalive) {
        set(CURLOPT_TCP_KEEPIDLE, static_cast<long>(s.tcp_keepalive_idle.count()));
    }
    set(CURLOPT_TCP_NODELAY, s.tcp_nodelay ? 1L : 0L);

    // Proxies: only what the settings say; "" stops libcurl from reading the environment.
    const std::optional<std::string>& proxy = p.parts.scheme == "https" ? engine.proxy.https : engine.proxy.http;
    set(CURLOPT_PROXY, (s.use_proxy && proxy) ? proxy->c_str() : "");
    set(CURLOPT_NOPROXY, (s.use_proxy && engine.proxy.no_proxy) ? engine.proxy.no_proxy->c_str() : "");

    // Trusted authorities named by the environment, handed over from memory: libcurl
    // (and OpenSSL under it) is never given a name of theirs to open, and adds the
    // certificates, parsed once, to the store of each connection's TLS context. What
    // the environment does not name stays the system's, by name (libcurl's bundle, its
    // hashed directory). (OpenSSL would read the variables itself only if libcurl had
    // not set its own.)
    if (engine.names_trust() && p.parts.scheme == "https") {
        auto trusted = engine.trusted();
        if (!trusted)
            return std::unexpected(plain_error(fmt::format("error sending request for url ({}): {}",
                                                           url::without_userinfo(p.url), trusted.error().message)));
        x->trusted = std::move(*trusted);
        set(CURLOPT_SSL_CTX_FUNCTION, &add_trusted_certificates);
        set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(const_cast<TrustedCertificates*>(x->trusted.get())));
        // A store shared between connections would take the certificates again and
        // again: each context has its own.
        set(CURLOPT_CA_CACHE_TIMEOUT, 0L);
        if (engine.trust.ca_file) set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
        if (engine.trust.ca_dir) set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }

    for (const auto& r : s.resolve) {
        std::string addr = r.address.find(':') != std::string::npos ? "[" + r.address + "]" : r.address;
        x->resolve_list = curl_slist_append(x->resolve_list, fmt::format("{}:{}:{}", r.host, r.port, addr).c_str());
    }
    if (x->resolve_list) set(CURLOPT_RESOLVE, x->resolve_list);

    // Headers: exactly the request's; libcurl's own additions are switched off.
    for (const auto& [name, value] : p.headers) {
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        x->header_list = curl_slist_append(x->header_list, line.c_str());
    }
    if (!has_header(p.headers, "Accept")) x->header_list = curl_slist_append(x->header_list, "Accept:");
    if (!has_header(p.headers, "Expect")) x->header_list = curl_slist_append(x->header_list, "Expect:");
    // libcurl labels every POST as a form, a body-less one too; only multipart keeps its own.
    if (!p.multipart && !has_header(p.headers, "Content-Type"))
        x->header_list = curl_slist_append(x->header_list, "Content-Type:");

    // Method and body.
    if (p.multipart) {
        x->mime = curl_mime_init(e);
        for (const auto& [name, value] : p.multipart->fields) {
            curl_mimepart* part = curl_mime_addpart(x->mime);
            ok = ok && curl_mime_name(part, name.c_str()) == CURLE_OK &&
                 curl_mime_data(part, value.data(), value.size()) == CURLE_OK;
        }
        for (const auto& f : p.multipart->files) {
            curl_mimepart* part = curl_mime_addpart(x->mime);
            ok = ok && curl_mime_data(part, f.bytes.data(), f.bytes.size()) == CURLE_OK;
            if (f.content_type) {
                ok = ok && curl_mime_name(part, f.field.c_str()) == CURLE_OK &&
                     curl_mime_filename(part, f.filename.c_str()) == CURLE_OK &&
                     curl_mime_type(part, f.content_type->c_str()) == CURLE_OK;
            } else {
                // Written here so that libcurl does not guess a type from the file name.
                curl_slist* ph = curl_slist_append(
                    nullptr, fmt::format("Content-Disposition: form-data; name=\"{}\"; filename=\"{}\"",
                                         escape_form_name(f.field), escape_form_name(f.filename))
                                 .c_str());
                ok = ok && curl_mime_headers(part, ph, 1) == CURLE_OK;
            }
        }
        set(CURLOPT_MIMEPOST, x->mime);
        if (p.method != "POST") set(CURLOPT_CUSTOMREQUEST, p.method.c_str());
    } else if (p.method == "HEAD") {
        // No body goes out (prepare refuses one) and none comes back.
        set(CURLOPT_NOBODY, 1L);
    } else if (p.body) {
        x->request_body = p.body;
        set(CURLOPT_POST, 1L);
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(x->request_body->size()));
        set(CURLOPT_POSTFIELDS, x->request_body->data());
        if (p.method != "POST") set(CURLOPT_CUSTOMREQUEST, p.method.c_str());
    } else if (p.method == "GET") {
        set(CURLOPT_HTTPGET, 1L);
    } else if (p.method == "POST") {
        set(CURLOPT_POST, 1L);
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        set(CURLOPT_POSTFIELDS, "");
    } else {
        set(CURLOPT_CUSTOMREQUEST, p.method.c_str());
    }
    if (x->header_list) set(CURLOPT_HTTPHEADER, x->header_list);

    set(CURLOPT_HEADERFUNCTION, &Exchange::on_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(x.get()));
    set(CURLOPT_WRITEFUNCTION, &Exchange::on_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(x.get()));
    set(CURLOPT_PREREQFUNCTION, &Exchange::on_prereq);
    set(CURLOPT_PREREQDATA, static_cast<void*>(x.get()));
    set(CURLOPT_OPENSOCKETFUNCTION, &detail::Core::on_open_socket);
    set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(&core));
    set(CURLOPT_CLOSESOCKETFUNCTION, &detail::Core::on_close_socket);
    set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(&core));
    if (!ok)
        return std::unexpected(
            plain_error(fmt::format("could not prepare the request for url ({})", url::without_userinfo(p.url))));
    return x;
}

struct CancelHop {
    std::weak_ptr<detail::Core> core;
    std::uint64_t id;
    void operator()(asio::cancellation_type) const {
        if (auto c = core.lock()) c->cancel(id);
    }
};

// Runs one hop in the pool and waits for it. The handler is resumed on the thread that
// saw the hop end when its executor allows it (dispatch), else posted to it.
asio::awaitable<TransportResult<Hop>> run_hop(const std::shared_ptr<detail::Core>& core, std::unique_ptr<Exchange> x) {
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(TransportResult<Hop>)>(
        [&core, &x](auto handler) {
            auto ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) slot.template emplace<CancelHop>(CancelHop{core, x->id});
            x->complete = [h = std::move(handler), ex](TransportResult<Hop> r, bool inline_ok) mutable {
                auto resume = [h = std::move(h), r = std::move(r)]() mutable {
                    asio::get_associated_cancellation_slot(h).clear();
                    std::move(h)(std::move(r));
                };
                if (inline_ok) asio::dispatch(ex, std::move(resume));
                else asio::post(ex, std::move(resume));
            };
            core->submit(std::move(x));
        },
        asio::use_awaitable);
}

TransportResult<Pending> prepare(const Engine& engine, Request&& req) {
    if (!is_token(req.method)) return std::unexpected(plain_error(fmt::format("invalid HTTP method: {:?}", req.method)));
    // libcurl reads the URL and the multipart names as C strings (the peer's Location
    // cannot hold a NUL: libcurl refuses a header line with one).
    if (!text::fits_c_string(req.url))
        return std::unexpected(plain_error(fmt::format("invalid URL: {}", text::embedded_nul)));
    auto parts = read_request_url(req.url);
    if (!parts) return std::unexpected(plain_error(fmt::format("invalid URL: {}", url::without_userinfo(req.url))));
    if (!allowed_scheme(parts->scheme))
        return std::unexpected(plain_error(fmt::format("URL scheme is not allowed: {}", parts->scheme)));

    // Default headers first, unless the request sets the same name; then the request's.
    HeaderList headers;
    for (const auto& h : engine.settings.default_headers)
        if (!has_header(req.headers, h.first)) headers.push_back(h);
    for (auto& h : req.headers) headers.push_back(std::move(h));
    for (const auto& [name, value] : headers) {
        if (!is_token(name)) return std::unexpected(plain_error(fmt::format("invalid header name: {:?}", name)));
        if (!is_valid_header_value(value))
            return std::unexpected(
                plain_error(fmt::format("invalid value for header {}: control characters are not allowed", name)));
        // Before it goes out: the server's echo of it is masked in every text shown.
        if (auto key = api_key_of_header(name, value)) secrets::note_api_key(*key);
    }
    if (req.multipart) {
        for (const auto& f : req.multipart->files)
            if (f.content_type && !is_valid_header_value(*f.content_type))
                return std::unexpected(plain_error("invalid content type of a multipart file part"));
        auto names_fit = [](const MultipartForm& form) {
            for (const auto& field : form.fields)
                if (!text::fits_c_string(field.first)) return false;
            for (const auto& f : form.files)
                if (!text::fits_c_string(f.field) || !text::fits_c_string(f.filename)) return false;
            return true;
        };
        if (!names_fit(*req.multipart))
            return std::unexpected(
                plain_error(fmt::format("invalid name of a multipart part: {}", text::embedded_nul)));
    }
    Pending p;
    p.method = std::move(req.method);
    p.url = parts->full;  // as read: what libcurl is handed, what the texts show
    p.parts = std::move(*parts);
    p.headers = std::move(headers);
    p.multipart = std::move(req.multipart);
    if (!p.multipart) {
        // The body is moved into the one buffer that every hop sends, never copied.
        if (req.shared_body) p.body = std::move(req.shared_body);
        else if (req.body) p.body = std::make_shared<const std::string>(std::move(*req.body));
    }
    if (p.method == "HEAD" && (p.multipart || (p.body && !p.body->empty())))
        return std::unexpected(plain_error("invalid request: a HEAD request carries no body"));
    return p;
}

// Turns `p` into the request that follows a redirect to `target`.
TransportResult<void> follow(Pending& p, std::uint16_t status, const std::string& target) {
    auto parts = read_url(target);
    if (!parts) return std::unexpected(plain_error(fmt::format("invalid redirect URL: {}", url::without_userinfo(target))));
    if (!allowed_scheme(parts->scheme))
        return std::unexpected(plain_error(fmt::format("redirect URL scheme is not allowed: {}", parts->scheme)));
    if (!same_origin(p.parts, *parts))
        std::erase_if(p.headers, [](const auto& h) { return is_sensitive_header(h.first); });
    if (redirect_turns_into_get(status, p.method)) {
        p.method = "GET";
        p.body.reset();
        p.multipart.reset();
        for (auto name : {"Content-Type", "Content-Length", "Content-Encoding", "Transfer-Encoding"})
            remove_header(p.headers, name);
    }
    p.url = parts->full;
    p.parts = std::move(*parts);
    return {};
}

using Clock = std::chrono::steady_clock;

// Sends `req`, following redirects; the last hop is returned.
asio::awaitable<TransportResult<std::pair<Hop, std::string>>> send_impl(std::shared_ptr<Engine> engine, Request req,
                                                                        Mode mode) {
    curl_global();
    const auto& s = engine->settings;
    // The request's own whole-request time-out, else the transport's.
    const std::optional<Millis> request_timeout = req.timeout ? req.timeout->total : s.request_timeout;
    auto prepared = prepare(*engine, std::move(req));
    if (!prepared) co_return std::unexpected(prepared.error());
    Pending p = std::move(*prepared);

    if (s.connect_timeout && s.connect_timeout->count() <= 0) {
        TransportError e = plain_error(
            fmt::format("error sending request for url ({}): connect timed out", url::without_userinfo(p.url)));
        e.cause = "connect timed out";
        e.is_connect = true;
        e.is_timeout = true;
        co_return std::unexpected(e);
    }
    // A deadline far beyond any real request is no deadline.
    std::optional<Clock::time_point> deadline;
    if (request_timeout && *request_timeout < std::chrono::hours(24 * 365 * 100))
        deadline = Clock::now() + *request_timeout;
    auto timed_out = [&] {
        TransportError e = plain_error(
            fmt::format("error sending request for url ({}): operation timed out", url::without_userinfo(p.url)));
        e.cause = "operation timed out";
        e.is_timeout = true;
        return e;
    };
    if (request_timeout && request_timeout->count() <= 0) co_return std::unexpected(timed_out());

    auto part = engine->pick();  // every hop of the request goes through the same part
    if (!part) co_return std::unexpected(part.error());
    const std::shared_ptr<detail::Core>& core = *part;

    for (int hops = 0;; ++hops) {
        std::optional<Millis> left;
        if (deadline) {
            left = std::chrono::duration_cast<Millis>(*deadline - Clock::now());
            if (left->count() <= 0) co_return std::unexpected(timed_out());
        }
        auto x = make_exchange(*engine, *core, p, mode, left);
        if (!x) co_return std::unexpected(x.error());
        auto hop = co_await run_hop(core, std::move(*x));
        if (!hop) co_return std::unexpected(hop.error());
        if (!hop->redirect_to) co_return std::pair{std::move(*hop), std::move(p.url)};
        if (hops >= s.max_redirects)
            co_return std::unexpected(plain_error(fmt::format("error following redirect for url ({}): too many redirects",
                                                              url::without_userinfo(p.url))));
        auto target = std::move(*hop->redirect_to);
        if (auto r = follow(p, hop->status, target); !r) co_return std::unexpected(r.error());
    }
}

asio::awaitable<TransportResult<Response>> send_whole(std::shared_ptr<Engine> engine, Request req) {
    auto r = co_await send_impl(engine, std::move(req), Mode::Whole);
    if (!r) co_return std::unexpected(r.error());
    Response out;
    out.status = r->first.status;
    out.headers = std::move(r->first.headers);
    out.body = std::move(r->first.body);
    out.url = std::move(r->second);
    co_return out;
}

}  // namespace

// ---------------------------------------------------------------- BodyStream

const char* const inherited_stream_error =
    "the response stream was opened before this process was forked from its parent and cannot be read here: "
    "open it again in this process";

bool BodyStream::opened_in_this_process() const { return state_->generation == rt::fork_generation(); }

BodyStream::BodyStream(std::shared_ptr<detail::Engine> engine, std::shared_ptr<detail::StreamState> state)
    : engine_(std::move(engine)), state_(std::move(state)) {}

BodyStream::~BodyStream() {
    if (state_->generation != rt::fork_generation()) {
        // Inherited through a fork: the transfer is the parent's to end. The state may
        // hold a reader of the parent's (a wait on its runtime): it is never destroyed.
        rt::leave_inherited(std::move(state_));
        return;
    }
    bool finished;
    {
        std::lock_guard g(state_->mu);
        finished = state_->finished;
    }
    if (!finished) state_->core->cancel(state_->transfer_id);
}

namespace {

struct CancelWait {
    std::weak_ptr<detail::StreamState> state;
    void operator()(asio::cancellation_type) const {
        auto st = state.lock();
        if (!st) return;
        std::unique_lock lock(st->mu);
        auto w = std::move(st->waiter);
        st->waiter = nullptr;
        lock.unlock();
        if (w) w(true);
    }
};

// Waits until the stream has data or has ended; true when the wait was cancelled.
asio::awaitable<bool> wait_for_data(std::shared_ptr<detail::StreamState> st) {
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
        [&st](auto handler) {
            auto ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto waiter = [h = std::move(handler), ex](bool cancelled) mutable {
                asio::post(ex, [h = std::move(h), cancelled]() mutable {
                    asio::get_associated_cancellation_slot(h).clear();
                    std::move(h)(cancelled);
                });
            };
            std::unique_lock lock(st->mu);
            if (!st->chunks.empty() || st->finished) {
                lock.unlock();
                waiter(false);
                return;
            }
            st->waiter = std::move(waiter);
            if (slot.is_connected()) slot.template emplace<CancelWait>(CancelWait{st});
        },
        asio::use_awaitable);
}

}  // namespace

asio::awaitable<TransportResult<std::optional<std::string>>> BodyStream::next() {
    auto st = state_;
    auto engine = engine_;
    if (st->generation != rt::fork_generation()) co_return std::unexpected(plain_error(inherited_stream_error));
    for (;;) {
        {
            std::unique_lock lock(st->mu);
            if (!st->chunks.empty()) {
                std::string chunk = std::move(st->chunks.front());
                st->chunks.pop_front();
                st->buffered -= chunk.size();
                bool resume = st->paused && st->buffered < st->limit;
                if (resume) st->paused = false;
                lock.unlock();
                if (resume) st->core->resume(st->transfer_id);
                co_return std::optional<std::string>(std::move(chunk));
            }
            if (st->finished) {
                if (st->error) co_return std::unexpected(*st->error);
                co_return std::optional<std::string>();
            }
        }
        if (co_await wait_for_data(st)) co_return std::unexpected(plain_error("read cancelled"));
    }
}

asio::awaitable<TransportResult<std::string>> BodyStream::read_all() {
    const std::size_t limit = body_limit();
    std::string out;
    for (;;) {
        auto chunk = co_await next();
        if (!chunk) co_return std::unexpected(chunk.error());
        if (!*chunk) co_return out;
        std::optional<TransportError> failure;
        try {
            if (append_within(out, **chunk, limit)) continue;
            failure = body_too_large(state_->url, limit);
        } catch (const std::bad_alloc&) {
        }
        // The transfer ends here and what was read is dropped; the stream reports the
        // failure from now on.
        std::string().swap(out);
        chunk->reset();
        if (!failure) failure = body_out_of_memory(state_->url);
        {
            std::lock_guard g(state_->mu);
            if (!state_->finished) {
                state_->finished = true;
                state_->error = *failure;
            }
            state_->chunks.clear();
            state_->buffered = 0;
        }
        state_->core->cancel(state_->transfer_id);
        co_return std::unexpected(std::move(*failure));
    }
}

// ---------------------------------------------------------------- HttpTransport

HttpTransport::HttpTransport(TransportSettings settings)
    : engine_(std::make_shared<detail::Engine>(std::move(settings))) {}

const TransportSettings& HttpTransport::settings() const { return engine_->settings; }

asio::awaitable<TransportResult<Response>> HttpTransport::send(Request request) const {
    return send_whole(engine_, std::move(request));
}

namespace {
asio::awaitable<TransportResult<StreamedResponse>> send_stream(std::shared_ptr<Engine> engine, Request req) {
    auto r = co_await send_impl(engine, std::move(req), Mode::Stream);
    if (!r) co_return std::unexpected(r.error());
    StreamedResponse out;
    out.status = r->first.status;
    out.headers = std::move(r->first.headers);
    out.url = std::move(r->second);
    out.body = Engine::make_stream(engine, std::move(r->first.stream));
    co_return out;
}
}  // namespace

asio::awaitable<TransportResult<StreamedResponse>> HttpTransport::send_streamed(Request request) const {
    return send_stream(engine_, std::move(request));
}

}  // namespace orvex::http
