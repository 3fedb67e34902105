/*
 * Runs HTTP requests on libcurl's multi interface in a background thread and hands the outcomes
 * back to Boost.Asio coroutines. A request is checked, merged with the default headers and sent
 * hop by hop: a hop is one libcurl handle, queued under a mutex to the thread, with its result
 * posted to the waiting coroutine's executor. Redirects are followed here and not by libcurl, so
 * headers can be dropped when the origin changes and one deadline spans the hops. In streamed mode
 * a hop completes when its headers are in, and the body then flows through a locked buffer that
 * pauses and resumes the transfer.
 */
#include "core/http_transport.hpp"

#include "core/env.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

// GCC 12 reports asio's coroutine frame allocation as mismatched; it is not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace asio = boost::asio;

namespace orvex::http {
namespace {

// Touches A to Z alone and ignores the locale, so bytes of multi-byte characters pass through
// unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

bool has_header(const HeaderList& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

void remove_header(HeaderList& headers, std::string_view name) {
    std::erase_if(headers, [&](const auto& h) { return iequals(h.first, name); });
}

// The end is also stripped of CR and LF, because libcurl hands over header lines with their line
// ending still attached.
std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// libcurl's and OpenSSL's start-up read the environment: do it under the lock.
void curl_global() {
    // A function-local static runs its initialiser once, even when several threads arrive
    // together, so later calls cost almost nothing and the environment lock is taken only the
    // first time.
    static const CURLcode rc = [] {
        std::lock_guard guard(env::lock());
        return curl_global_init(CURL_GLOBAL_DEFAULT);
    }();
    (void)rc;
}

TransportError plain_error(std::string message) {
    TransportError e;
    e.message = std::move(message);
    return e;
}

// ---------------------------------------------------------------- URLs

struct UrlParts {
    std::string full;
    std::string scheme;  // lower case
    std::string host;    // lower case
    std::string port;    // always filled (default port of the scheme)
};

// libcurl allocates the string it returns, so it is copied and released with curl_free. A part
// that the URL does not have gives nullopt, like a failed read.
std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
    char* out = nullptr;
    if (curl_url_get(u, part, &out, flags) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
}

// Parses `url`, resolved against `base` when given. Any scheme parses; the caller
// decides which ones it accepts.
std::optional<UrlParts> parse_url(const std::string& url, const std::string* base = nullptr) {
    CURLU* u = curl_url();
    if (!u) return std::nullopt;
    std::optional<UrlParts> out;
    bool ok = true;
    // A handle that already holds a URL resolves the next one set on it. With a base path of /x/y,
    // a relative "z" therefore becomes /x/z, while an absolute URL replaces the base altogether.
    if (base) ok = curl_url_set(u, CURLUPART_URL, base->c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
    if (ok) ok = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
    if (ok) {
        auto full = url_part(u, CURLUPART_URL);
        auto scheme = url_part(u, CURLUPART_SCHEME);
        auto host = url_part(u, CURLUPART_HOST);
        // CURLU_DEFAULT_PORT fills in the scheme's port when the URL names none, so an https URL
        // without a port and one with :443 both give "443". same_origin compares these strings and
        // depends on it.
        auto port = url_part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
        if (full && scheme)
            out = UrlParts{*full, lower(*scheme), host ? lower(*host) : std::string(), port.value_or("")};
    }
    curl_url_cleanup(u);
    return out;
}

bool allowed_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

bool same_origin(const UrlParts& a, const UrlParts& b) {
    return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

}  // namespace

// Accepts the token characters of the HTTP grammar and refuses an empty string. As spaces, colons
// and line breaks are not among them, a method or header name that passes cannot spill into the
// rest of its line.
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

// Tab, the empty value and bytes from 0x80 up are accepted; other control characters, CR and LF
// among them, are refused. The unsigned cast matters: where char is signed, 0x80 and above would
// be negative and fall under the 0x20 test.
bool is_valid_header_value(std::string_view value) {
    for (char ch : value) {
        unsigned char c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

namespace {

// on_header stores names in lower case, so lowering the wanted name makes the lookup
// case-insensitive. The view points into the map and must not outlive the entry.
std::optional<std::string_view> first_header(const HeaderMap& headers, std::string_view name) {
    auto it = headers.find(lower(name));
    if (it == headers.end()) return std::nullopt;
    return std::string_view(it->second);
}

}  // namespace

std::optional<std::string_view> Response::header(std::string_view name) const { return first_header(headers, name); }
std::optional<std::string_view> StreamedResponse::header(std::string_view name) const {
    return first_header(headers, name);
}

ProxyConfig ProxyConfig::from_env() {
    // The lock is held across all the reads, so the settings come from one state of the
    // environment as far as other holders of this lock are concerned.
    std::lock_guard guard(env::lock());
    auto first = [](std::initializer_list<std::string_view> names) -> std::optional<std::string> {
        for (auto name : names)
            if (auto v = env::get_non_blank(name)) return v;
        return std::nullopt;
    };
    // Under CGI, HTTP_PROXY is a request header set by the client: never a proxy.
    const bool cgi = env::get_raw("REQUEST_METHOD").has_value();
    ProxyConfig p;
    // Only the upper-case HTTP_PROXY is left out here: a CGI server turns request headers into
    // upper-case HTTP_ variables, so the lower-case name cannot come from a client. In each list
    // the first name that yields a value wins.
    p.http = cgi ? first({"http_proxy", "all_proxy", "ALL_PROXY"})
                 : first({"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"});
    p.https = first({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
    p.no_proxy = first({"no_proxy", "NO_PROXY"});
    return p;
}

namespace detail {

// ---------------------------------------------------------------- streamed bodies

struct StreamState {
    // Guards the fields that the transport thread and the reader share. `limit` and `transfer_id`
    // are set before the state is handed over and stay fixed afterwards.
    std::mutex mu;
    std::deque<std::string> chunks;
    // The sum of the sizes of `chunks`; whoever adds or takes a chunk must adjust it under the
    // same lock, as pausing and resuming are decided from it.
    std::size_t buffered = 0;
    std::size_t limit = 1 << 20;
    bool finished = false;
    bool paused = false;  // the transfer is paused until the reader takes data
    std::optional<TransportError> error;
    std::uint64_t transfer_id = 0;
    // The reader waiting for data; called with true when its wait was cancelled.
    std::move_only_function<void(bool)> waiter;

    // Must be entered with `mu` held and returns with it released, so the caller may not touch
    // guarded fields afterwards. The waiter is taken out under the lock, which makes it run at
    // most once, and is called without the lock so that it may use the state itself.
    void wake(std::unique_lock<std::mutex>& lock) {
        auto w = std::move(waiter);
        waiter = nullptr;
        lock.unlock();
        if (w) w(false);
    }
};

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

// Owns the libcurl objects of one hop. libcurl keeps raw pointers to this object, its error buffer
// and its request body, so it must stay at one address for the whole transfer; it is therefore
// passed around by unique_ptr.
struct Exchange {
    std::uint64_t id = 0;
    Mode mode = Mode::Whole;
    bool follow_redirects = true;
    std::size_t stream_limit = 1 << 20;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    curl_slist* resolve_list = nullptr;
    curl_mime* mime = nullptr;
    std::string url;
    std::string method;
    // libcurl does not copy a body given through CURLOPT_POSTFIELDS, so these bytes must stay
    // unchanged until the transfer is over.
    std::string request_body;
    char errbuf[CURL_ERROR_SIZE] = {};
    // Set by on_prereq, which libcurl calls once a new or reused connection is ready and before
    // the request goes out. error_for uses it to tell connection failures from later ones.
    bool connected = false;
    bool in_multi = false;

    // The answer as it comes in.
    std::uint16_t status = 0;
    HeaderMap headers;
    std::string last_header;  // name of the last header line, for folded lines
    std::string body;
    // Set for a redirect that will be followed: its body is still read to the end but thrown away.
    bool discard_body = false;
    std::optional<std::string> redirect_to;
    std::shared_ptr<StreamState> stream;

    // Called once, on the transport thread, with the hop's outcome.
    std::move_only_function<void(TransportResult<Hop>)> complete;

    // The easy handle goes first because it still refers to the form and the lists. By now it must
    // already have left the multi handle, which Loop::remove and the shutdown path take care of.
    ~Exchange() {
        if (easy) curl_easy_cleanup(easy);
        if (mime) curl_mime_free(mime);
        if (header_list) curl_slist_free_all(header_list);
        if (resolve_list) curl_slist_free_all(resolve_list);
    }

    // Delivers the outcome at most once: the callback is moved out before it is called, so a later
    // call finds none and does nothing.
    void finish(TransportResult<Hop> r) {
        if (complete) {
            auto c = std::move(complete);
            complete = nullptr;
            c(std::move(r));
        }
    }

    TransportError error_for(CURLcode code) const {
        TransportError e;
        // The error buffer usually says more than the generic text for the code, which is used
        // only when libcurl left the buffer empty.
        const char* detail = errbuf[0] ? errbuf : curl_easy_strerror(code);
        std::string_view d(detail);
        while (!d.empty() && (d.back() == '\n' || d.back() == '\r')) d.remove_suffix(1);
        e.message = fmt::format("error sending request for url ({}): {}", url, d);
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

    void end_of_header_block() {
        if (status < 200) return;  // an informational answer; the real one follows
        if (follow_redirects &&
            (status == 301 || status == 302 || status == 303 || status == 307 || status == 308)) {
            if (auto loc = first_header(headers, "location")) {
                std::string location(*loc);
                // A relative Location is resolved against this hop's own URL. If the header is
                // missing or does not parse, the redirect answer is treated as final and the
                // caller gets it with its body.
                if (auto target = parse_url(location, &url)) {
                    redirect_to = target->full;
                    discard_body = true;
                    return;
                }
            }
        }
        // Completes the hop while the body is still to come. From here on the result of the
        // transfer is reported through the stream, since `complete` is used up; the `!stream` test
        // keeps a further header block from making a second stream.
        if (mode == Mode::Stream && !stream) {
            stream = std::make_shared<StreamState>();
            stream->transfer_id = id;
            stream->limit = stream_limit;
            Hop hop;
            hop.status = status;
            // Copied and not moved, because libcurl also passes trailer lines to on_header, which
            // may therefore still write to this map after the hop was handed over.
            hop.headers = headers;
            hop.stream = stream;
            finish(std::move(hop));
        }
    }

    // Called by libcurl with one complete header line at a time. Any return value other than the
    // full length would make libcurl fail the transfer, so lines that are ignored are also
    // reported as consumed.
    static size_t on_header(char* data, size_t size, size_t n, void* self_) {
        auto* self = static_cast<Exchange*>(self_);
        std::string_view line(data, size * n);
        if (line.starts_with("HTTP/")) {
            // A new answer begins (informational answers come first).
            self->headers.clear();
            self->last_header.clear();
            auto sp = line.find(' ');
            // Needs three characters after the first space. For "HTTP/1.1 204 No Content" the
            // space is at 8, the digits at 9 to 11, and the code builds up as 2, 20, 204. If one
            // is not a digit, the earlier status stays.
            if (sp != std::string_view::npos && sp + 4 <= line.size()) {
                unsigned code = 0;
                bool digits = true;
                for (std::size_t i = sp + 1; i < sp + 4; ++i) {
                    if (line[i] < '0' || line[i] > '9') digits = false;
                    code = code * 10 + static_cast<unsigned>(line[i] - '0');
                }
                if (digits) self->status = static_cast<std::uint16_t>(code);
            }
            return size * n;
        }
        if (line == "\r\n" || line == "\n") {
            self->end_of_header_block();
            return size * n;
        }
        if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            // Obsolete line folding: continues the previous header's value.
            if (!self->last_header.empty()) {
                // The continuation belongs to the last entry under that name: "a" followed by a
                // line holding a tab and "b" becomes "a b".
                auto range = self->headers.equal_range(self->last_header);
                if (range.first != range.second) {
                    auto last = std::prev(range.second);
                    last->second += ' ';
                    last->second += trim_ows(line);
                }
            }
            return size * n;
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return size * n;
        std::string name = lower(line.substr(0, colon));
        self->headers.emplace(name, std::string(trim_ows(line.substr(colon + 1))));
        self->last_header = std::move(name);
        return size * n;
    }

    static size_t on_body(char* data, size_t size, size_t n, void* self_) {
        auto* self = static_cast<Exchange*>(self_);
        const size_t len = size * n;
        if (self->discard_body || len == 0) return len;
        // Bytes that arrive in streamed mode before a stream exists are collected here too; done()
        // moves them into the stream it makes.
        if (self->mode == Mode::Whole || !self->stream) {
            self->body.append(data, len);
            return len;
        }
        auto& st = *self->stream;
        std::unique_lock lock(st.mu);
        // The limit is tested before the chunk is added, so the buffer may exceed it by one chunk.
        // With a limit of 1048576 and 1048575 bytes buffered, a chunk of 16384 is still taken,
        // giving 1064959, and the next one pauses the transfer.
        if (st.buffered >= st.limit) {
            // The flag is visible to the reader before libcurl has acted on the pause. This holds
            // together because a resume is only queued, and this same thread applies it after the
            // callback has returned.
            st.paused = true;
            return CURL_WRITEFUNC_PAUSE;  // libcurl keeps the data and offers it again
        }
        st.chunks.emplace_back(data, len);
        st.buffered += len;
        st.wake(lock);
        return len;
    }

    static int on_prereq(void* self_, char*, char*, int, int) {
        static_cast<Exchange*>(self_)->connected = true;
        return CURL_PREREQFUNC_OK;
    }

    // The transfer has ended with `code`.
    void done(CURLcode code) {
        if (code == CURLE_OK) {
            long rc = 0;
            if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &rc) == CURLE_OK && rc > 0)
                status = static_cast<std::uint16_t>(rc);
        }
        // The caller already has its hop, so the end or the error goes into the stream. Chunks
        // that are still buffered remain readable, and the reader meets the error only after them.
        if (stream) {
            std::unique_lock lock(stream->mu);
            stream->finished = true;
            if (code != CURLE_OK) stream->error = error_for(code);
            stream->wake(lock);
            return;
        }
        if (code != CURLE_OK) {
            finish(std::unexpected(error_for(code)));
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
            hop.stream->finished = true;
            hop.stream->transfer_id = id;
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
        // An end already recorded in the stream is kept, so aborting late does not turn a complete
        // body into an error. Without a stream, finish() ignores a second outcome in the same way.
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

// ---------------------------------------------------------------- the transport thread

struct Loop {
    std::optional<long> max_connects;
    // Guards `stopping` and the three queues below, through which other threads reach the
    // transport thread.
    std::mutex mu;
    bool stopping = false;
    CURLM* multi = nullptr;  // made by `start`, owned by the transport thread afterwards
    std::vector<std::unique_ptr<Exchange>> incoming;
    std::vector<std::uint64_t> cancels;
    std::vector<std::uint64_t> resumes;
    std::unordered_map<std::uint64_t, std::unique_ptr<Exchange>> active;  // transport thread only

    // The transport thread holds a reference to the loop while it runs, so the multi handle is
    // freed only after that thread has left loop() and emptied `active`, or when no thread was
    // ever started.
    ~Loop() {
        if (multi) curl_multi_cleanup(multi);
    }

    void wakeup() {
        // curl_multi_wakeup is the one multi function that libcurl allows from another thread
        // while the handle is in use; every other call on it here belongs to the transport thread
        // once that is running.
        if (multi) curl_multi_wakeup(multi);
    }

    void submit(std::unique_ptr<Exchange> x) {
        {
            std::lock_guard g(mu);
            if (!stopping) {
                incoming.push_back(std::move(x));
                x = nullptr;
            }
        }
        // Still set only when the loop is stopping. The request is then failed here, outside the
        // lock, so that its coroutine gets an outcome and does not wait forever.
        if (x) {
            x->finish(std::unexpected(plain_error("the HTTP transport is closed")));
            return;
        }
        wakeup();
    }

    // Only queues the id. An id whose transfer has already ended is not found in `active` and is
    // ignored, and after a stop nothing is queued because the loop aborts what is left itself.
    void cancel(std::uint64_t id) {
        {
            std::lock_guard g(mu);
            if (stopping) return;
            cancels.push_back(id);
        }
        wakeup();
    }

    void resume(std::uint64_t id) {
        {
            std::lock_guard g(mu);
            if (stopping) return;
            resumes.push_back(id);
        }
        wakeup();
    }

    void stop() {
        {
            std::lock_guard g(mu);
            stopping = true;
        }
        wakeup();
    }

    // The handle must leave the multi handle before the erase, which destroys the Exchange and
    // with it the easy handle.
    void remove(std::uint64_t id) {
        auto it = active.find(id);
        if (it == active.end()) return;
        if (it->second->in_multi) curl_multi_remove_handle(multi, it->second->easy);
        active.erase(it);
    }

    // Taking the pointer by value keeps the loop alive for as long as the thread runs, even if the
    // Engine is destroyed first.
    static void run(std::shared_ptr<Loop> self) { self->loop(); }

    void loop() {
        for (;;) {
            std::vector<std::unique_ptr<Exchange>> add;
            std::vector<std::uint64_t> cancel_ids, resume_ids;
            bool stop_now;
            {
                // The queues are swapped out under the lock and worked off without it, so other
                // threads can submit while libcurl runs, and callbacks can call cancel() or
                // resume() without a deadlock.
                std::lock_guard g(mu);
                add.swap(incoming);
                cancel_ids.swap(cancels);
                resume_ids.swap(resumes);
                stop_now = stopping;
            }
            // New requests come before cancels, so one that was submitted and cancelled within the
            // same round is found in `active` and properly aborted.
            for (auto& x : add) {
                if (stop_now) {
                    x->finish(std::unexpected(plain_error("the HTTP transport is closed")));
                    continue;
                }
                if (curl_multi_add_handle(multi, x->easy) != CURLM_OK) {
                    x->finish(std::unexpected(plain_error("could not start the request")));
                    continue;
                }
                x->in_multi = true;
                auto id = x->id;
                active.emplace(id, std::move(x));
            }
            for (auto id : cancel_ids) {
                auto it = active.find(id);
                if (it == active.end()) continue;
                it->second->abort(plain_error("request cancelled"));
                remove(id);
            }
            for (auto id : resume_ids) {
                auto it = active.find(id);
                // libcurl may offer the held data to on_body from inside this call, which is why
                // resumes are queued for this thread and not carried out by the reader.
                if (it != active.end()) curl_easy_pause(it->second->easy, CURLPAUSE_CONT);
            }
            if (stop_now) {
                // remove() is not used here because its erase would invalidate the running
                // iteration. The handles are detached one by one and the map is cleared
                // afterwards.
                for (auto& [id, x] : active) {
                    x->abort(plain_error("the HTTP transport is closed"));
                    curl_multi_remove_handle(multi, x->easy);
                    x->in_multi = false;
                }
                active.clear();
                return;
            }
            int running = 0;
            curl_multi_perform(multi, &running);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
                if (msg->msg != CURLMSG_DONE) continue;
                Exchange* x = nullptr;
                curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&x));
                // The result is copied out now because the message does not survive the removal of
                // its handle from the multi handle, which remove() does below.
                CURLcode code = msg->data.result;
                if (!x) continue;
                auto id = x->id;
                x->done(code);
                remove(id);
            }
            // Sleeps for at most 1000 ms and less when a socket, a libcurl timer or a wakeup
            // calls. A wakeup sent before the poll starts makes it return at once, so work queued
            // since the swap above is not left waiting.
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
    }
};

struct Engine {
    TransportSettings settings;
    ProxyConfig proxy;
    std::shared_ptr<Loop> loop = std::make_shared<Loop>();
    // Ids are counted up and not reused, so a late cancel or resume cannot hit another transfer.
    std::atomic<std::uint64_t> next_id{1};

    std::mutex start_mu;
    bool started = false;
    std::optional<std::string> start_failure;
    std::thread thread;

    explicit Engine(TransportSettings s) : settings(std::move(s)) {
        // Proxies named in the settings replace the environment's completely. The environment is
        // read once, here, and later changes to it have no effect on this engine.
        proxy = settings.proxy ? *settings.proxy : ProxyConfig::from_env();
        // Zero or less leaves the option unset, so libcurl's own connection cache size applies; it
        // does not switch the pool off.
        loop->max_connects = settings.max_idle_connections > 0
                                 ? std::optional<long>(settings.max_idle_connections)
                                 : std::nullopt;
    }

    ~Engine() {
        loop->stop();
        if (thread.joinable()) {
            // The last reference to the engine can be dropped on the transport thread itself, and
            // a thread cannot join itself.
            if (thread.get_id() == std::this_thread::get_id())
                thread.detach();  // the thread keeps its own reference to the loop
            else
                thread.join();
        }
    }

    // Makes the pool and its thread on first use.
    std::optional<std::string> ensure_started() {
        std::lock_guard g(start_mu);
        // The first attempt decides: a failure is remembered and returned to every later caller
        // without trying again.
        if (started) return start_failure;
        started = true;
        curl_global();
        CURLM* multi = curl_multi_init();
        if (!multi) {
            start_failure = "could not create the HTTP connection pool";
            return start_failure;
        }
        if (loop->max_connects) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, *loop->max_connects);
        // Must be set before the thread starts, since loop() uses it without a lock. Submitters
        // pass through this function and its mutex first, so they see it too.
        loop->multi = multi;
        try {
            thread = std::thread(&Loop::run, loop);
        } catch (const std::exception& e) {
            start_failure = fmt::format("could not start the HTTP transport thread: {}", e.what());
        }
        return start_failure;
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
    // The parsed form of `url`, used for the origin check and the proxy choice; follow() has to
    // change both together.
    UrlParts parts;
    HeaderList headers;
    std::optional<std::string> body;
    std::optional<MultipartForm> multipart;
};

std::string escape_form_name(std::string_view s) {
    // The escaping of browsers for names in Content-Disposition.
    std::string out;
    // A name such as a"b becomes a%22b. Left as it is, the quote would end the parameter early,
    // and a line break would end the header. The percent sign itself is not escaped.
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
    // Matters where long has 32 bits: 30 days are 2592000000 ms, above the maximum of 2147483647,
    // and are cut to that.
    if (c > LONG_MAX) return LONG_MAX;
    return static_cast<long>(c);
}

// Builds the libcurl handle of one hop. `timeout` is what is left of the request's time.
TransportResult<std::unique_ptr<Exchange>> make_exchange(Engine& engine, const Pending& p, Mode mode,
                                                         std::optional<Millis> timeout) {
    const auto& s = engine.settings;
    auto x = std::make_unique<Exchange>();
    x->id = engine.next_id.fetch_add(1);
    x->mode = mode;
    x->follow_redirects = s.max_redirects > 0;
    x->stream_limit = s.stream_buffer_limit;
    x->url = p.url;
    x->method = p.method;
    x->easy = curl_easy_init();
    if (!x->easy) return std::unexpected(plain_error("could not create a request handle"));
    CURL* e = x->easy;

    bool ok = true;
    // After the first failure the remaining options are skipped, and the check at the end reports
    // it. curl_easy_setopt is variadic, so values must already have the type libcurl reads, hence
    // the L suffixes and casts.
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
    // This is the time left for the whole request, so it shrinks with every redirect, while the
    // connect time-out below starts afresh for each hop.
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

    for (const auto& r : s.resolve) {
        // An address containing a colon is IPv6 and needs brackets: host h and port 443 give
        // h:443:[address]. Without them its colons would mix with those that separate the fields.
        std::string addr = r.address.find(':') != std::string::npos ? "[" + r.address + "]" : r.address;
        x->resolve_list = curl_slist_append(x->resolve_list, fmt::format("{}:{}:{}", r.host, r.port, addr).c_str());
    }
    if (x->resolve_list) set(CURLOPT_RESOLVE, x->resolve_list);

    // Headers: exactly the request's; libcurl's own additions are switched off.
    for (const auto& [name, value] : p.headers) {
        // libcurl takes "Name:" with nothing after it as an order to remove the header, and
        // "Name;" as a header to send with an empty value.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        x->header_list = curl_slist_append(x->header_list, line.c_str());
    }
    if (!has_header(p.headers, "Accept")) x->header_list = curl_slist_append(x->header_list, "Accept:");
    // Otherwise libcurl may add "Expect: 100-continue" to a larger upload and hold the body back
    // while it waits for the server's consent.
    if (!has_header(p.headers, "Expect")) x->header_list = curl_slist_append(x->header_list, "Expect:");
    // libcurl labels every POST as a form, a body-less one too; only multipart keeps its own.
    if (!p.multipart && !has_header(p.headers, "Content-Type"))
        x->header_list = curl_slist_append(x->header_list, "Content-Type:");

    // Method and body.
    if (p.multipart) {
        x->mime = curl_mime_init(e);
        for (const auto& [name, value] : p.multipart->fields) {
            curl_mimepart* part = curl_mime_addpart(x->mime);
            // curl_mime_data copies the bytes, so the form stays in Pending for another hop, such
            // as a 307, that has to send it again. The explicit size lets values contain null
            // bytes.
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
                // The final 1 passes ownership of the list to the part, so it is not freed here.
                ok = ok && curl_mime_headers(part, ph, 1) == CURLE_OK;
            }
        }
        set(CURLOPT_MIMEPOST, x->mime);
        if (p.method != "POST") set(CURLOPT_CUSTOMREQUEST, p.method.c_str());
    } else if (p.body) {
        x->request_body = *p.body;
        set(CURLOPT_POST, 1L);
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(x->request_body.size()));
        set(CURLOPT_POSTFIELDS, x->request_body.data());
        // The POST options are what makes libcurl send a body; the custom name then replaces only
        // the word in the request line, as for a PUT or PATCH.
        if (p.method != "POST") set(CURLOPT_CUSTOMREQUEST, p.method.c_str());
    } else if (p.method == "GET") {
        set(CURLOPT_HTTPGET, 1L);
    } else if (p.method == "HEAD") {
        set(CURLOPT_NOBODY, 1L);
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
    if (!ok) return std::unexpected(plain_error(fmt::format("could not prepare the request for url ({})", p.url)));
    return x;
}

// Runs wherever the cancellation is emitted and merely queues it; the coroutine still resumes
// through the hop's normal completion, with "request cancelled" or with the real outcome if that
// came first. The weak pointer keeps a stored handler from prolonging the loop's life.
struct CancelHop {
    std::weak_ptr<detail::Loop> loop;
    std::uint64_t id;
    void operator()(asio::cancellation_type) const {
        if (auto l = loop.lock()) l->cancel(id);
    }
};

// Runs one hop on the transport thread and waits for it.
asio::awaitable<TransportResult<Hop>> run_hop(std::shared_ptr<Engine> engine, std::unique_ptr<Exchange> x) {
    if (auto failure = engine->ensure_started()) co_return std::unexpected(plain_error(*failure));
    auto loop = engine->loop;
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(TransportResult<Hop>)>(
        [&loop, &x](auto handler) {
            // Tracked work keeps the caller's io_context from running out of work and returning
            // while the hop is in progress on the other thread.
            auto ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
            auto slot = asio::get_associated_cancellation_slot(handler);
            // Must come before submit(): that call gives `x` away, and the completion, which
            // clears the slot, could otherwise overtake the installation.
            if (slot.is_connected()) slot.template emplace<CancelHop>(CancelHop{loop, x->id});
            x->complete = [h = std::move(handler), ex](TransportResult<Hop> r) mutable {
                // `complete` runs on the transport thread, so the handler is posted to its own
                // executor and the coroutine never resumes inside a libcurl callback. The slot is
                // cleared first, so the cancel handler of a finished hop does not linger.
                asio::post(ex, [h = std::move(h), r = std::move(r)]() mutable {
                    asio::get_associated_cancellation_slot(h).clear();
                    std::move(h)(std::move(r));
                });
            };
            loop->submit(std::move(x));
        },
        asio::use_awaitable);
}

TransportResult<Pending> prepare(const Engine& engine, Request&& req) {
    if (!is_token(req.method)) return std::unexpected(plain_error(fmt::format("invalid HTTP method: {:?}", req.method)));
    auto parts = parse_url(req.url);
    if (!parts) return std::unexpected(plain_error(fmt::format("invalid URL: {}", req.url)));
    if (!allowed_scheme(parts->scheme))
        return std::unexpected(plain_error(fmt::format("URL scheme is not allowed: {}", parts->scheme)));

    // Default headers first, unless the request sets the same name; then the request's.
    HeaderList headers;
    // Names are compared without case, so a request's "user-agent" replaces a default
    // "User-Agent". Headers the request itself repeats are all kept.
    for (const auto& h : engine.settings.default_headers)
        if (!has_header(req.headers, h.first)) headers.push_back(h);
    for (auto& h : req.headers) headers.push_back(std::move(h));
    for (const auto& [name, value] : headers) {
        if (!is_token(name)) return std::unexpected(plain_error(fmt::format("invalid header name: {:?}", name)));
        if (!is_valid_header_value(value))
            return std::unexpected(
                plain_error(fmt::format("invalid value for header {}: control characters are not allowed", name)));
    }
    if (req.multipart) {
        for (const auto& f : req.multipart->files)
            if (f.content_type && !is_valid_header_value(*f.content_type))
                return std::unexpected(plain_error("invalid content type of a multipart file part"));
    }
    Pending p;
    p.method = std::move(req.method);
    p.url = std::move(req.url);
    p.parts = std::move(*parts);
    p.headers = std::move(headers);
    p.body = std::move(req.body);
    p.multipart = std::move(req.multipart);
    // A multipart form takes precedence over a plain body when a request carries both.
    if (p.multipart) p.body.reset();
    return p;
}

// Turns `p` into the request that follows a redirect to `target`.
TransportResult<void> follow(const Engine& engine, Pending& p, std::uint16_t status, const std::string& target) {
    auto parts = parse_url(target);
    if (!parts) return std::unexpected(plain_error(fmt::format("invalid redirect URL: {}", target)));
    if (!allowed_scheme(parts->scheme))
        return std::unexpected(plain_error(fmt::format("redirect URL scheme is not allowed: {}", parts->scheme)));
    // The comparison is with the previous hop, and removal is permanent: headers dropped on the
    // way from A to B stay dropped if B redirects back to A.
    if (!same_origin(p.parts, *parts))
        for (const auto& name : engine.settings.sensitive_headers) remove_header(p.headers, name);
    // A POST becomes a GET after 301, 302 or 303, and a PUT only after 303. With 307 and 308 the
    // method and body are kept and sent again.
    const bool to_get = (status == 303 && p.method != "HEAD" && p.method != "GET") ||
                        ((status == 301 || status == 302) && p.method == "POST");
    if (to_get) {
        p.method = "GET";
        p.body.reset();
        p.multipart.reset();
        // These headers describe the body that was just dropped and would be wrong on the GET.
        for (auto name : {"Content-Type", "Content-Length", "Content-Encoding", "Transfer-Encoding"})
            remove_header(p.headers, name);
    }
    p.url = target;
    p.parts = std::move(*parts);
    return {};
}

using Clock = std::chrono::steady_clock;

// Sends `req`, following redirects; the last hop is returned.
asio::awaitable<TransportResult<std::pair<Hop, std::string>>> send_impl(std::shared_ptr<Engine> engine, Request req,
                                                                        Mode mode) {
    // prepare() already parses URLs with libcurl, before ensure_started() is reached, so the
    // global start-up has to happen here.
    curl_global();
    auto prepared = prepare(*engine, std::move(req));
    if (!prepared) co_return std::unexpected(prepared.error());
    Pending p = std::move(*prepared);
    const auto& s = engine->settings;

    // Needs its own check because clamp_ms would turn zero into a limit of 1 ms and let the
    // request start.
    if (s.connect_timeout && s.connect_timeout->count() <= 0) {
        TransportError e = plain_error(fmt::format("error sending request for url ({}): connect timed out", p.url));
        e.is_connect = true;
        e.is_timeout = true;
        co_return std::unexpected(e);
    }
    // A deadline far beyond any real request is no deadline.
    std::optional<Clock::time_point> deadline;
    // The bound also keeps the addition from overflowing: 100 years are about 3.2e18 ns, while a
    // 64-bit nanosecond clock ends near 9.2e18.
    if (s.request_timeout && *s.request_timeout < std::chrono::hours(24 * 365 * 100))
        deadline = Clock::now() + *s.request_timeout;
    auto timed_out = [&] {
        TransportError e = plain_error(fmt::format("error sending request for url ({}): operation timed out", p.url));
        e.is_timeout = true;
        return e;
    };
    if (s.request_timeout && s.request_timeout->count() <= 0) co_return std::unexpected(timed_out());

    for (int hops = 0;; ++hops) {
        std::optional<Millis> left;
        if (deadline) {
            // The cast truncates, so less than one millisecond left counts as zero and times out
            // here.
            left = std::chrono::duration_cast<Millis>(*deadline - Clock::now());
            if (left->count() <= 0) co_return std::unexpected(timed_out());
        }
        // In streamed mode libcurl's limit goes on running after the headers, so the deadline also
        // covers the body, including time spent paused for a slow reader.
        auto x = make_exchange(*engine, p, mode, left);
        if (!x) co_return std::unexpected(x.error());
        auto hop = co_await run_hop(engine, std::move(*x));
        if (!hop) co_return std::unexpected(hop.error());
        if (!hop->redirect_to) co_return std::pair{std::move(*hop), std::move(p.url)};
        // With a maximum of 2, up to three requests are sent and a third redirect is the error.
        // With 0, make_exchange switches following off, so redirect_to stays empty and the
        // redirect answer itself is returned.
        if (hops >= s.max_redirects)
            co_return std::unexpected(plain_error(fmt::format("error following redirect for url ({}): too many redirects", p.url)));
        auto target = std::move(*hop->redirect_to);
        if (auto r = follow(*engine, p, hop->status, target); !r) co_return std::unexpected(r.error());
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

BodyStream::BodyStream(std::shared_ptr<detail::Engine> engine, std::shared_ptr<detail::StreamState> state)
    : engine_(std::move(engine)), state_(std::move(state)) {}

BodyStream::~BodyStream() {
    bool finished;
    {
        std::lock_guard g(state_->mu);
        finished = state_->finished;
    }
    // Dropping a body before its end cancels the transfer, which might otherwise stay paused with
    // no reader left. If the transfer has ended in the meantime, the cancel finds nothing.
    if (!finished) engine_->loop->cancel(state_->transfer_id);
}

namespace {

struct CancelWait {
    std::weak_ptr<detail::StreamState> state;
    void operator()(asio::cancellation_type) const {
        auto st = state.lock();
        if (!st) return;
        std::unique_lock lock(st->mu);
        // wake() takes the waiter under the same lock, so whichever comes first resumes the reader
        // and the other finds none. Only this wait ends; the transfer goes on and a later next()
        // can continue.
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
            // Checked again under the lock that also covers storing the waiter; a chunk that
            // arrived after next() looked would otherwise wake nobody. There is room for one
            // waiter, so a stream allows one pending next() at a time.
            if (!st->chunks.empty() || st->finished) {
                lock.unlock();
                waiter(false);
                return;
            }
            st->waiter = std::move(waiter);
            // Installed while the lock is still held, so the waiter cannot be taken, and its slot
            // cleared, before the cancel handler is in place.
            if (slot.is_connected()) slot.template emplace<CancelWait>(CancelWait{st});
        },
        asio::use_awaitable);
}

}  // namespace

asio::awaitable<TransportResult<std::optional<std::string>>> BodyStream::next() {
    // The copies live in the coroutine frame and keep the state and the engine alive while the
    // read is suspended.
    auto st = state_;
    auto engine = engine_;
    for (;;) {
        {
            std::unique_lock lock(st->mu);
            if (!st->chunks.empty()) {
                std::string chunk = std::move(st->chunks.front());
                st->chunks.pop_front();
                st->buffered -= chunk.size();
                // Clearing the flag with the decision gives one resume per pause. Until `buffered`
                // falls below the limit, the transfer stays paused.
                bool resume = st->paused && st->buffered < st->limit;
                if (resume) st->paused = false;
                lock.unlock();
                if (resume) engine->loop->resume(st->transfer_id);
                co_return std::optional<std::string>(std::move(chunk));
            }
            if (st->finished) {
                // Reached only when the chunks are used up. The error is copied, so further calls
                // return it again; an empty optional marks a normal end, and repeats likewise.
                if (st->error) co_return std::unexpected(*st->error);
                co_return std::optional<std::string>();
            }
        }
        if (co_await wait_for_data(st)) co_return std::unexpected(plain_error("read cancelled"));
    }
}

asio::awaitable<TransportResult<std::string>> BodyStream::read_all() {
    std::string out;
    for (;;) {
        auto chunk = co_await next();
        // An error discards what was collected so far. Chunks already taken through next() are not
        // part of the result either.
        if (!chunk) co_return std::unexpected(chunk.error());
        if (!*chunk) co_return out;
        out += **chunk;
    }
}

// ---------------------------------------------------------------- HttpTransport

HttpTransport::HttpTransport(TransportSettings settings)
    : engine_(std::make_shared<detail::Engine>(std::move(settings))) {}

const TransportSettings& HttpTransport::settings() const { return engine_->settings; }

asio::awaitable<TransportResult<Response>> HttpTransport::send(Request request) const {
    // Hands a copy of the engine pointer to a free coroutine, so the request does not depend on
    // this object while it runs; the transport may be destroyed before the answer arrives.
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
    // A final hop in streamed mode has a stream, made either when its headers closed or in done().
    // The body takes the engine along, so the transport thread lives on until the body is
    // released.
    out.body = Engine::make_stream(engine, std::move(r->first.stream));
    co_return out;
}
}  // namespace

asio::awaitable<TransportResult<StreamedResponse>> HttpTransport::send_streamed(Request request) const {
    return send_stream(engine_, std::move(request));
}

}  // namespace orvex::http
