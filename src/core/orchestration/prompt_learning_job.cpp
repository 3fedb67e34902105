/*
 * Drives one prompt-learning job through a handle: it submits a configuration, asks for status or
 * results, pauses, cancels or resumes, and follows the event stream to its end. Requests about an
 * existing job go through a shared check that an id is known, so a handle made from a
 * configuration must be submitted first. Streaming folds each event into a tracker, then reads the
 * final status within what remains of the same time budget, trying a paired host after a 404.
 * Service status and tracker values are combined into one result, and the tracker also backs later
 * result queries.
 */
#include "core/orchestration/prompt_learning_job.hpp"

#include "core/api/jobs.hpp"
#include "core/api/routes.hpp"
#include "core/auth.hpp"
#include "core/base/diagnostics.hpp"
#include "core/endpoints.hpp"
#include "core/http.hpp"
#include "core/polling.hpp"
#include "core/streaming/sse.hpp"
#include "core/base/text.hpp"
#include "core/base/url.hpp"
#include "core/urls.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <utility>

#ifndef ORVEX_DEFAULT_PROD_STATUS_MIRROR_HOST
#define ORVEX_DEFAULT_PROD_STATUS_MIRROR_HOST "status.api.orvex.ai"
#endif
#ifndef ORVEX_DEFAULT_DEV_STATUS_MIRROR_HOST
#define ORVEX_DEFAULT_DEV_STATUS_MIRROR_HOST "status.api.dev.orvex.ai"
#endif

namespace orvex::orchestration::prompt_learning {

namespace asio = boost::asio;
using api::types::PolicyJobStatus;

// ---------------------------------------------------------------- results

namespace {

// Accepts a null pointer or a non-object, so lookups can be chained without checks in between. The
// returned pointer refers into `v` and lasts only as long as that value stays unchanged.
const json::Value* text_at(const json::Value* v, std::string_view key) {
    if (!v || !v->is_object()) return nullptr;
    auto it = v->find(key);
    if (it == v->end() || !it->is_string()) return nullptr;
    return &*it;
}

// Despite the name, the value found may have any type; the next lookup in the chain checks it.
const json::Value* object_at(const json::Value* v, std::string_view key) {
    if (!v || !v->is_object()) return nullptr;
    auto it = v->find(key);
    return it == v->end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::string> PromptLearningResult::get_system_prompt() const {
    if (!best_candidate) return std::nullopt;
    const json::Value* c = &*best_candidate;
    // The most specific place wins: "system_prompt", then "instruction", then
    // stages.main.instruction. A value that is not a text is passed over, but an empty text counts
    // as found.
    if (const auto* t = text_at(c, "system_prompt")) return t->get<std::string>();
    if (const auto* t = text_at(c, "instruction")) return t->get<std::string>();
    if (const auto* t = text_at(object_at(object_at(c, "stages"), "main"), "instruction")) return t->get<std::string>();
    return std::nullopt;
}

// Takes the status by value so its larger parts can be moved out. baseline_reward and raw are not
// set here; stream_until_complete fills them in.
PromptLearningResult PromptLearningResult::from_status(api::types::PromptLearningResult s) {
    PromptLearningResult r;
    r.job_id = std::move(s.job_id);
    r.status = s.status;
    r.best_reward = s.best_reward;
    r.best_candidate = std::move(s.best_candidate);
    r.lever_summary = std::move(s.lever_summary);
    r.sensor_frames = std::move(s.sensor_frames);
    r.lever_versions = std::move(s.lever_versions);
    r.best_lever_version = s.best_lever_version;
    // A count the service leaves out becomes 0, which can no longer be told from a reported 0.
    r.candidates_evaluated = s.candidates_evaluated.value_or(0);
    r.generations_completed = s.generations_completed.value_or(0);
    r.error = std::move(s.error);
    return r;
}

// ---------------------------------------------------------------- the mirrored status host

namespace {

// The host of a URL text as the URL parser writes it ("API.Example" -> "api.example");
// the text itself when it does not parse as one.
std::string canonical_host(std::string_view host) {
    auto u = url::Url::parse(fmt::format("https://{}/", host));
    if (u && u->host()) return std::string(*u->host());
    return std::string(host);
}

}  // namespace

// Built on the first call and shared from then on; C++ guarantees that concurrent first calls
// initialise a local static only once.
const StatusHosts& StatusHosts::builtin() {
    // Never destroyed: a call on another thread may read it while the process exits.
    static const StatusHosts& hosts = *new StatusHosts([] {
        // A default URL that does not parse gives an empty host, and mirrored_status_base_url
        // skips each pair with an empty side.
        auto host_of = [](std::string_view base) -> std::string {
            auto u = url::Url::parse(base);
            return u && u->host() ? std::string(*u->host()) : std::string();
        };
        // The values are positional: production API and mirror, then development API and mirror.
        // Swapping two of them would send lookups to the wrong host.
        return StatusHosts{host_of(urls::default_prod_backend_url()),
                           canonical_host(ORVEX_DEFAULT_PROD_STATUS_MIRROR_HOST),
                           host_of(urls::default_dev_backend_url()),
                           canonical_host(ORVEX_DEFAULT_DEV_STATUS_MIRROR_HOST)};
    }());
    return hosts;
}

// Finds the partner of the base URL's host, in either direction: an API host gives its mirror, a
// mirror gives its API host. Unknown hosts, other schemes and texts that do not parse give
// nullopt.
std::optional<std::string> mirrored_status_base_url(std::string_view base_url, const StatusHosts& hosts) {
    auto parsed = url::Url::parse(url::trim_trailing_slashes(base_url));
    if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https")) return std::nullopt;
    const auto host = parsed->host();
    if (!host || host->empty()) return std::nullopt;
    // Holds pointers so that no host is copied. The rows are tried in order and the first match
    // decides.
    const std::pair<const std::string*, const std::string*> table[] = {
        {&hosts.dev_mirror, &hosts.dev_api},
        {&hosts.prod_mirror, &hosts.prod_api},
        {&hosts.dev_api, &hosts.dev_mirror},
        {&hosts.prod_api, &hosts.prod_mirror},
    };
    for (const auto& [tested, replacement] : table) {
        // Hosts are compared in the parser's spelling, so a configured "API.Example" matches
        // "api.example". The port takes no part in the match.
        if (tested->empty() || replacement->empty() || *host != canonical_host(*tested)) continue;
        // The serialisation is scheme "://" [user [":" password] "@"] host [":" port]
        // path ...; only the host changes.
        std::string href = parsed->href();
        // Rebuilds what stands before the host to know its exact position. Searching for the host
        // text could hit the same text inside a user name or password.
        std::string prefix = parsed->scheme() + "://";
        if (!parsed->username().empty() || !parsed->password().empty()) {
            prefix += parsed->username();
            if (!parsed->password().empty()) prefix += ":" + parsed->password();
            prefix += "@";
        }
        // If the serialised URL does not begin with the expected text, no replacement is
        // attempted, as cutting at that offset would damage the URL.
        if (href.compare(0, prefix.size() + host->size(), prefix + std::string(*host)) != 0) return std::nullopt;
        std::string out = prefix + canonical_host(*replacement) + href.substr(prefix.size() + host->size());
        // The serialiser writes an empty path as "/"; the base had no trailing "/".
        return std::string(url::trim_trailing_slashes(out));
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- formatting

namespace detail {

namespace {

// For NaN and infinities only; a finite value would be shown as an infinity. NaN is tested first
// because it compares false with 0.
std::string non_finite_text(double v) {
    if (std::isnan(v)) return "NaN";
    return v < 0 ? "-inf" : "inf";
}

}  // namespace

std::string debug_float(double v) {
    if (!std::isfinite(v)) return non_finite_text(v);
    const double a = std::fabs(v);
    // Very large and very small magnitudes are written with an exponent. Zero is excluded
    // explicitly, since it is below 1e-4 but should not be written that way.
    if (a >= 1e16 || (a != 0 && a < 1e-4)) {
        char buf[64];
        // Without a precision, to_chars writes the shortest text that reads back as the same
        // double, which fits easily into 64 characters.
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
        std::string s(buf, end);
        // "1e-05" -> "1e-5", "2e+16" -> "2e16".
        const auto e = s.find('e');
        std::string mantissa = s.substr(0, e);
        std::string_view exp = std::string_view(s).substr(e + 1);
        bool negative = false;
        // A plus sign is dropped and a minus is remembered for the result: 1.5e300 is first
        // "1.5e+300" and ends as "1.5e300".
        if (!exp.empty() && (exp.front() == '+' || exp.front() == '-')) {
            negative = exp.front() == '-';
            exp.remove_prefix(1);
        }
        while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);
        return mantissa + "e" + (negative ? "-" : "") + std::string(exp);
    }
    return json::format_float(v);
}

// Writes 0.00001 as "Some(1e-5)" and a missing value as "None", so the log tells a missing reward
// from a reward of zero.
std::string debug_optional(const std::optional<double>& v) {
    return v ? "Some(" + debug_float(*v) + ")" : "None";
}

std::string debug_optional(const std::optional<std::string>& v) {
    if (!v) return "None";
    std::string out = "Some(\"";
    // Quotes and backslashes are passed as the characters to escape, so the text cannot end the
    // surrounding quotes early.
    text::append_escaped(out, text::quote_word(*v), "\\\"");
    out += "\")";
    return out;
}

// The inner braces take `digits` as the precision: 0.12345 with 3 digits gives "0.123". Non-finite
// values are handled first so they read the same as in debug_float.
std::string fixed(double v, int digits) {
    if (!std::isfinite(v)) return non_finite_text(v);
    return fmt::format("{:.{}f}", v, digits);
}

}  // namespace detail

// ---------------------------------------------------------------- stream requests

Result<std::chrono::milliseconds> stream_timeout(double timeout_secs) {
    const auto d = polling::seconds_argument("stream timeout", timeout_secs);
    if (!d) return std::unexpected(CoreError::invalid_input(d.error()));
    // Rounds up, so a positive time-out of less than a millisecond does not turn into zero.
    return std::chrono::ceil<std::chrono::milliseconds>(*d);
}

std::string event_stream_url(std::string_view base_url, std::string_view job_id) {
    return http::join_base_path(url::trim_trailing_slashes(base_url),
                                endpoints::offline_job(job_id) + std::string(endpoints::job_events) +
                                    std::string(endpoints::events_stream));
}

// ---------------------------------------------------------------- the handle

namespace {

// Turns the stream's outcome into the service's status type. There is no default case, so
// compilers that check enum switches can point out a new enumerator; the return after it covers
// values outside the enum.
PolicyJobStatus status_of(TerminalStatus s) {
    switch (s) {
        case TerminalStatus::Completed: return PolicyJobStatus::Succeeded;
        case TerminalStatus::Failed: return PolicyJobStatus::Failed;
        case TerminalStatus::Cancelled: return PolicyJobStatus::Cancelled;
        case TerminalStatus::Paused: return PolicyJobStatus::Paused;
    }
    return PolicyJobStatus::Failed;
}

// Paused counts as open although it can also end a stream. stream_until_complete then takes the
// terminal event's status, which gives Paused again if that event said so.
bool still_open(PolicyJobStatus s) {
    return s == PolicyJobStatus::Pending || s == PolicyJobStatus::Queued || s == PolicyJobStatus::Running ||
           s == PolicyJobStatus::Paused;
}

// A byte that no header value may hold: C0 controls other than tab, and DEL.
bool forbidden_header_byte(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

}  // namespace

// An absent job_id marks a job not submitted yet, and a null config means there is nothing to
// submit. Log lines go to diag::error_line unless lines_ is changed.
PromptLearningJob::PromptLearningJob(api::client::OrvexClient client, std::optional<std::string> job_id,
                                     std::optional<std::string> token, json::Value config)
    : client_(std::move(client)),
      job_id_(std::move(job_id)),
      container_worker_token_(std::move(token)),
      config_(std::move(config)),
      hosts_(StatusHosts::builtin()),
      lines_(&diag::error_line) {}

Result<PromptLearningJob> PromptLearningJob::create(std::optional<std::string> api_key,
                                                    std::optional<std::string> base_url,
                                                    std::optional<std::string> job_id,
                                                    std::optional<std::string> token, json::Value config) {
    // The lookup happens only when the caller passes no key at all; an empty key given explicitly
    // is not replaced.
    if (!api_key) api_key = auth::get_api_key();
    if (!api_key) return std::unexpected(CoreError::authentication("ORVEX_API_KEY not found"));
    auto client = api::client::OrvexClient::create(*api_key, base_url);
    if (!client) return std::unexpected(std::move(client.error()));
    return PromptLearningJob(std::move(*client), std::move(job_id), std::move(token), std::move(config));
}

Result<PromptLearningJob> PromptLearningJob::from_dict(json::Value config, std::optional<std::string> api_key,
                                                       std::optional<std::string> base_url,
                                                       std::optional<std::string> container_worker_token) {
    // No job id is passed, so submit() has to succeed before the other requests work.
    return create(std::move(api_key), std::move(base_url), std::nullopt, std::move(container_worker_token),
                  std::move(config));
}

Result<PromptLearningJob> PromptLearningJob::from_job_id(std::string job_id, std::optional<std::string> api_key,
                                                         std::optional<std::string> base_url) {
    // The nullptr becomes a JSON null configuration: the job already exists and its settings are
    // not known here.
    return create(std::move(api_key), std::move(base_url), std::move(job_id), std::nullopt, nullptr);
}

void PromptLearningJob::line(std::string_view text) const {
    // An empty callback silences the log lines.
    if (lines_) lines_(text);
}

// Shared entry check of the requests below. It returns a copy, which they can move into the call
// without touching the handle.
Result<std::string> PromptLearningJob::submitted_id() const {
    if (!job_id_) return std::unexpected(CoreError::validation("job not submitted yet"));
    return *job_id_;
}

asio::awaitable<Result<std::string>> PromptLearningJob::submit() {
    // A handle stands for one job. A second submission would lose the first id, so it is refused
    // before any request.
    if (job_id_) co_return std::unexpected(CoreError::validation("job already submitted"));
    if (config_.is_null()) co_return std::unexpected(CoreError::validation("no configuration provided"));
    auto id = co_await api::jobs::JobsClient(client_.http).submit_raw_with_worker_token(config_, container_worker_token_);
    // The id is stored only on success, so submit() can be called again after a failure.
    if (id) job_id_ = *id;
    co_return id;
}

asio::awaitable<Result<PromptLearningResult>> PromptLearningJob::get_status() const {
    auto id = submitted_id();
    if (!id) co_return std::unexpected(std::move(id.error()));
    auto status = co_await api::jobs::JobsClient(client_.http).get_status(std::move(*id));
    if (!status) co_return std::unexpected(std::move(status.error()));
    co_return PromptLearningResult::from_status(std::move(*status));
}

asio::awaitable<Result<PromptLearningResult>> PromptLearningJob::poll_until_complete(double timeout_secs,
                                                                                    double interval_secs,
                                                                                    polling::PollTiming timing) const {
    auto id = submitted_id();
    if (!id) co_return std::unexpected(std::move(id.error()));
    // The waiting is done by the jobs client; the handle adds the id check and converts the last
    // status. The tracker is not involved, so baseline_reward is not filled in.
    auto status = co_await api::jobs::JobsClient(client_.http)
                      .poll_until_complete(std::move(*id), timeout_secs, interval_secs, std::move(timing));
    if (!status) co_return std::unexpected(std::move(status.error()));
    co_return PromptLearningResult::from_status(std::move(*status));
}

asio::awaitable<Result<PromptResults>> PromptLearningJob::get_results() const {
    auto status = co_await get_status();
    if (!status) co_return std::unexpected(std::move(status.error()));
    PromptResults r;
    // Holds the prompt text picked by get_system_prompt, not the candidate's JSON.
    r.best_candidate = status->get_system_prompt();
    // The service's reward wins. Otherwise the value comes from the tracker, which reflects the
    // latest stream_until_complete on this handle.
    r.best_reward = status->best_reward ? status->best_reward : tracker_.progress().best_reward;
    r.lever_summary = std::move(status->lever_summary);
    r.sensor_frames = std::move(status->sensor_frames);
    r.lever_versions = std::move(status->lever_versions);
    r.best_lever_version = status->best_lever_version;
    co_return r;
}

// Like cancel and resume, fails without a request when no id is known. None of the three records
// anything in the handle, so the effect is seen through get_status.
asio::awaitable<Result<void>> PromptLearningJob::pause(std::optional<std::string> reason) const {
    auto id = submitted_id();
    if (!id) co_return std::unexpected(std::move(id.error()));
    co_return co_await api::jobs::JobsClient(client_.http).pause(std::move(*id), std::move(reason));
}

asio::awaitable<Result<void>> PromptLearningJob::cancel(std::optional<std::string> reason) const {
    auto id = submitted_id();
    if (!id) co_return std::unexpected(std::move(id.error()));
    co_return co_await api::jobs::JobsClient(client_.http).cancel(std::move(*id), std::move(reason));
}

asio::awaitable<Result<void>> PromptLearningJob::resume(std::optional<std::string> reason) const {
    auto id = submitted_id();
    if (!id) co_return std::unexpected(std::move(id.error()));
    co_return co_await api::jobs::JobsClient(client_.http).resume(std::move(*id), std::move(reason));
}

std::optional<std::string> PromptLearningJob::mirrored_status_base_url() const {
    return prompt_learning::mirrored_status_base_url(client_.base_url, hosts_);
}

asio::awaitable<Result<PromptLearningResult>> PromptLearningJob::stream_until_complete(double timeout_secs,
                                                                                      EventCallback on_event) {
    using detail::debug_optional;
    auto submitted = submitted_id();
    if (!submitted) co_return std::unexpected(std::move(submitted.error()));
    const std::string job_id = std::move(*submitted);
    const std::string shown_id = text::escape_controls(text::quote_word(job_id));  // the service's id
    // A time-out that cannot bound the request is refused before anything is written
    // or sent.
    auto timeout = stream_timeout(timeout_secs);
    if (!timeout) co_return std::unexpected(std::move(timeout.error()));
    // The call's budget, counted from here: the stream's time-out bounds the stream, and
    // the final status reads get what is left of it.
    const polling::PollTiming timing = polling::PollTiming::real();
    // Created before the stream opens, so time spent streaming counts against it. With a time-out
    // of 60 seconds and a stream of 50, about 10 remain for the final status reads.
    const polling::Budget budget(timing, *timeout);
    line(fmt::format("[PL] stream_until_complete: job={} timeout={}s\n", shown_id, detail::fixed(timeout_secs, 0)));
    // Comes before the id is placed in the request path by event_stream_url.
    if (auto ok = api::routes::check_job_id(job_id); !ok) co_return std::unexpected(std::move(ok.error()));
    const std::string authorization = "Bearer " + client_.http.api_key();
    // A line break inside the key would otherwise end the header and start another one. The
    // message leaves the key itself out.
    for (char c : authorization)
        if (forbidden_header_byte(static_cast<unsigned char>(c)))
            co_return std::unexpected(CoreError::validation("invalid api key"));
    http::HeaderList headers{{"Accept", "text/event-stream"}, {"Authorization", authorization}};

    auto opened =
        co_await sse::stream_sse_events(event_stream_url(client_.base_url, job_id), "GET", std::move(headers),
                                        std::nullopt, *timeout);
    if (!opened) co_return std::unexpected(std::move(opened.error()));

    // The stream is read from its start: the tracker folds this reading alone.
    tracker_ = ProgressTracker();
    std::uint64_t count = 0;
    std::optional<TerminalStatus> outcome;
    {
        sse::SseEventStream stream = std::move(*opened);  // closed when this block ends
        for (;;) {
            // try_next is asked first, and the coroutine awaits next() only when it yields
            // nothing.
            auto item = stream.try_next();
            if (!item) item = co_await stream.next();
            // `item` has three layers: an empty inner optional means the stream has ended, and an
            // error inside it means reading failed. A failed read ends the whole call, while a
            // plain end goes on to the outcome check.
            if (!*item) break;
            if (!**item) co_return std::unexpected(std::move((*item)->error()));
            const std::string_view data = text::trim((**item)->data);
            // A terminal event leaves the loop by itself, so reaching this marker means none was
            // seen and the call ends with the time-out error below.
            if (data == "[DONE]") break;
            json::Tree value;
            // Data that is not valid JSON leaves `value` at its default. It still passes through
            // the parser, is counted and reaches the callback.
            if (auto parsed = json::parse(data, EventParser::shape())) value = std::move(*parsed);
            ParsedEvent event = EventParser::parse(std::move(value));
            ++count;
            tracker_.update(event);
            const auto terminal = event.terminal;
            // Logs every fifth event and the terminal one: a stream whose twelfth event is
            // terminal logs events 5, 10 and 12.
            if (count % 5 == 0 || terminal) {
                const GEPAProgress& p = tracker_.progress();
                line(fmt::format(
                    "[PL] Event #{}: type={} category={} | tracker: best={} baseline={} candidates={} gens={}\n", count,
                    text::escape_controls(text::quote_word(event.event_type)), category_debug_text(event.category),
                    detail::fixed(p.best_reward, 3), debug_optional(p.baseline_reward), p.candidates_evaluated,
                    p.generations_completed));
            }
            // The callback also receives the terminal event, after the tracker has taken it in. It
            // runs inside the read loop, so a slow callback delays the next read.
            if (on_event) on_event(event);
            if (terminal) {
                line(fmt::format("[PL] Terminal event received: {} (category={})\n",
                                 text::escape_controls(text::quote_word(event.event_type)),
                                 category_debug_text(event.category)));
                outcome = terminal;
                break;
            }
        }
    }
    line(fmt::format("[PL] stream_until_complete: streaming finished, processed {} events\n", count));
    // Without a terminal event there is no outcome to fall back on, so the final status is not
    // requested.
    if (!outcome) co_return std::unexpected(CoreError::timeout("stream ended without terminal event"));

    line("[PL] Fetching final job status...\n");
    // A read that the budget ends (or that the spent budget never starts) is a status
    // that could not be read.
    Result<PromptLearningResult> fetched = std::unexpected(CoreError::timeout(fmt::format(
        "the final job status was not read within the time-out of {} seconds", polling::seconds_text(timeout_secs))));
    // The outer optional is empty when the budget ran out; `fetched` then keeps the time-out error
    // prepared above.
    if (auto read = co_await budget.bounded(get_status())) fetched = std::move(*read);
    const auto& cancel_state = co_await asio::this_coro::cancellation_state;
    if (!fetched && !cancelled(cancel_state)) {
        const HttpErrorInfo* info = fetched.error().http_info();
        // Only a 404 response leads to the paired host, since there the job may simply be unknown
        // to the first one. Time-outs and other errors do not.
        const bool not_found = fetched.error().kind() == CoreError::Kind::HttpResponse && info && info->status == 404;
        if (not_found) {
            if (auto mirror = mirrored_status_base_url()) {
                if (auto alt = api::client::OrvexClient::create(client_.http.api_key(), *mirror)) {
                    line(fmt::format("[PL] Final status fallback lookup via mirrored host: {}\n",
                                     text::escape_controls(*mirror)));
                    // Runs under the same budget as the first read, so the fallback does not
                    // extend the caller's time-out.
                    auto second = co_await budget.bounded(api::jobs::JobsClient(alt->http).get_status(job_id));
                    // If the second lookup fails as well, the first error stays in `fetched` and
                    // is the one reported.
                    if (second && *second) fetched = PromptLearningResult::from_status(std::move(**second));
                }
            }
        }
    }
    // A failed status read does not fail the call: it is logged, and the terminal event supplies
    // the status.
    if (!fetched) {
        // A call cancelled on its way ends with its cancellation.
        if (cancelled(cancel_state)) co_return std::unexpected(std::move(fetched.error()));
        line(fmt::format("[PL] Warning: failed to fetch final job status: {}\n",
                         text::escape_controls(fetched.error().to_string())));
    }

    // Without a status the terminal event decides, and the tracker gives the values.
    PolicyJobStatus status = fetched ? fetched->status : PolicyJobStatus::Pending;
    // The status may lag behind the stream: a fetched Running with a Completed event becomes
    // Succeeded. A fetched status that is already final is kept, even if the event says otherwise.
    if (!fetched || still_open(status)) {
        status = status_of(*outcome);
        line(fmt::format("[PL] Final status override from terminal event: {}\n", api::types::status_debug_name(status)));
    }
    // Taken before `fetched` is moved from, and before the tracker fills gaps, so this log line
    // shows what the service itself returned.
    const std::optional<double> fetched_best = fetched ? fetched->best_reward : std::nullopt;
    // Gives both branches of the conditional below the same type.
    const std::optional<std::string> no_error;
    line(fmt::format("[PL] Final status: status={} best_reward={} error={}\n", api::types::status_debug_name(status),
                     debug_optional(fetched_best), debug_optional(fetched ? fetched->error : no_error)));

    const GEPAProgress& p = tracker_.progress();
    PromptLearningResult result;
    // `fetched` must not be read after this move. Without a status only the job id is known at
    // this point.
    if (fetched) result = std::move(*fetched);
    else result.job_id = job_id;
    result.status = status;
    // The service's best reward has priority, and the tracker only fills a gap.
    if (!result.best_reward) result.best_reward = p.best_reward;
    result.baseline_reward = p.baseline_reward;
    // The counts and the baseline come from the tracker in every case, replacing counts the
    // service sent, so they match the events read in this call.
    result.candidates_evaluated = p.candidates_evaluated;
    result.generations_completed = p.generations_completed;
    result.raw = nullptr;
    line(fmt::format("[PL] RESULT: status={} best={} baseline={} candidates={} gens={}\n",
                     api::types::status_debug_name(result.status), debug_optional(result.best_reward),
                     debug_optional(result.baseline_reward), result.candidates_evaluated,
                     result.generations_completed));
    co_return result;
}

}  // namespace orvex::orchestration::prompt_learning
