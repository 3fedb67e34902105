// The shared connector: its start and connection wait, the watch of its child's exit,
// its leases and its idle timer.
#include "core/tunnels/connector.hpp"

#include "core/base/datetime.hpp"
#include "core/base/runtime.hpp"
#include "core/base/text.hpp"
#include "core/tunnels/cloudflared.hpp"
#include "core/tunnels/tasks.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>

#include <re2/re2.h>

#include <atomic>
#include <mutex>

namespace orvex::tunnels::connector {

namespace asio = boost::asio;
namespace cf = tunnels::cloudflared;
using types::ConnectorState;

// ---------------------------------------------------------------- the output lines

namespace {

struct ErrorPattern {
    const char* pattern;
    std::string_view label;
};
constexpr ErrorPattern error_patterns[] = {
    {"failed to connect", "Connection failed"}, {"invalid.*token", "Invalid token"},
    {"tunnel.*not.*found", "Tunnel not found"}, {"unauthorized", "Unauthorized"},
    {"rate.*limit", "Rate limited"},
};

// Compiled once, on first use, and kept.
const std::vector<std::unique_ptr<RE2>>& compiled_error_patterns() {
    static const auto* compiled = [] {
        auto* v = new std::vector<std::unique_ptr<RE2>>;
        for (const auto& p : error_patterns) v->push_back(std::make_unique<RE2>(p.pattern));
        return v;
    }();
    return *compiled;
}

}  // namespace

std::optional<std::string_view> error_label(std::string_view line) {
    const re2::StringPiece text(line.data(), line.size());
    const auto& compiled = compiled_error_patterns();
    for (std::size_t i = 0; i < compiled.size(); ++i)
        if (RE2::PartialMatch(text, *compiled[i])) return error_patterns[i].label;
    return std::nullopt;
}

std::optional<Decision> decide(const std::deque<std::string>& lines) {
    for (const auto& line : lines) {
        if (cf::is_connect_line(line)) return Decision{true, {}};
        if (auto label = error_label(line)) return Decision{false, std::string(*label)};
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- the connector record

struct TunnelConnector::Impl {
    explicit Impl(ConnectorOptions o) : options(std::move(o)) {}

    const ConnectorOptions options;
    rt::AsyncMutex op{"the tunnel connector"};

    mutable std::mutex mu;  // everything below
    std::optional<cf::ManagedProcess> process;
    std::shared_ptr<cf::LogRing> logs;  // the last child's output, kept until the next one starts
    std::uint64_t generation = 0;  // grows with every child taken in or out
    std::optional<std::string> token;
    ConnectorState state = ConnectorState::Stopped;
    std::optional<datetime::UtcTime> connected_at;
    std::optional<std::string> error;
    std::set<std::string> leases;
    BackgroundTask idle_timer;
    std::uint64_t idle_id = 0;  // grows with every timer armed or cancelled

    void cancel_idle_locked() {
        idle_timer.abort();
        idle_timer = {};
        ++idle_id;
    }

    // Takes the child out (the caller ends it), cancelling a pending idle timer.
    std::optional<cf::ManagedProcess> take_process_locked() {
        cancel_idle_locked();
        ++generation;
        return std::exchange(process, std::nullopt);
    }

    void stop_locked(std::optional<cf::ManagedProcess>& taken) {
        taken = take_process_locked();
        state = ConnectorState::Stopped;
        token.reset();
        leases.clear();
    }
};

namespace {

// Ends a child's group and waits for the child's end (so it is reaped), then stops
// its readers.
asio::awaitable<void> end_process(cf::ManagedProcess p) {
    if (!p.child->ours()) co_return;  // a forked copy of this process: not its child
    p.child->signal_group(SIGKILL);
    auto ended = co_await p.child->wait();
    (void)ended;  // the child is gone either way
    if (p.stdout_task) p.stdout_task->abort();
    if (p.stderr_task) p.stderr_task->abort();
}

// Watches one child: when it ends while it is the connected child, the connector is
// disconnected (exit status 0) or in error, with the exit in `error`. A start that is
// still waiting for the connection sees the exit itself.
asio::awaitable<void> watch_exit(std::weak_ptr<TunnelConnector::Impl> weak, std::uint64_t generation,
                                 std::shared_ptr<ChildProcess> child) {
    auto ended = co_await child->wait();
    auto impl = weak.lock();
    if (!impl) co_return;
    std::lock_guard g(impl->mu);
    if (impl->generation != generation || impl->state != ConnectorState::Connected) co_return;
    impl->state = ended && ended->success() ? ConnectorState::Disconnected : ConnectorState::Error;
    impl->error = fmt::format("cloudflared exited: {}", ended ? ended->to_string() : ended.error());
}

// The idle timer: after the idle time, stops the connector if no lease uses it then.
asio::awaitable<void> idle_stop(std::weak_ptr<TunnelConnector::Impl> weak, std::uint64_t id,
                                std::chrono::milliseconds idle, polling::PollTiming timing) {
    co_await timing.wait(idle);
    auto impl = weak.lock();
    if (!impl) co_return;
    auto guard = co_await impl->op.lock();
    std::optional<cf::ManagedProcess> taken;
    {
        std::lock_guard g(impl->mu);
        if (impl->idle_id != id) co_return;  // replaced or cancelled meanwhile
        impl->idle_timer = {};               // this task: no longer cancellable from outside
        ++impl->idle_id;
        if (!impl->leases.empty()) co_return;
        impl->stop_locked(taken);
    }
    guard.unlock();
    if (taken) co_await end_process(std::move(*taken));
}

// The connection wait: until a line decides, the child ends or the deadline passes;
// none when connected.
asio::awaitable<std::optional<TunnelError>> wait_connected(std::shared_ptr<ChildProcess> child,
                                                          std::shared_ptr<cf::LogRing> logs,
                                                          const polling::PollTiming& timing,
                                                          std::chrono::nanoseconds deadline) {
    for (;;) {
        if (timing.now() > deadline) co_return TunnelError::connector("timeout waiting for cloudflared connection");
        if (auto st = child->try_wait(); st && *st)
            co_return TunnelError::connector(fmt::format("cloudflared exited early: {}", (*st)->to_string()));
        auto decided = logs->scan([](const std::deque<std::string>& lines) { return decide(lines); });
        if (decided) {
            if (decided->connected) co_return std::nullopt;
            co_return TunnelError::connector(decided->error);
        }
        co_await timing.wait(std::chrono::milliseconds(100));
    }
}

bool child_running(const cf::ManagedProcess& p) {
    auto st = p.child->try_wait();
    return st && !*st;
}

}  // namespace

TunnelConnector::TunnelConnector(ConnectorOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

TunnelConnector::~TunnelConnector() {
    std::optional<cf::ManagedProcess> taken;
    {
        std::lock_guard g(impl_->mu);
        taken = impl_->take_process_locked();
    }
    if (taken) taken->kill_and_abort();  // reaped in the background when it has ended
}

rt::AsyncMutex& TunnelConnector::mutex() { return impl_->op; }

asio::awaitable<TunnelResult<void>> TunnelConnector::start(std::string token, std::chrono::milliseconds timeout) {
    auto impl = impl_;  // the coroutine keeps the record
    std::optional<cf::ManagedProcess> old;
    {
        std::lock_guard g(impl->mu);
        if (impl->state == ConnectorState::Connected && impl->token == token && impl->process &&
            child_running(*impl->process)) {
            impl->cancel_idle_locked();
            co_return TunnelResult<void>();
        }
        if (!impl->leases.empty() && impl->token && *impl->token != token) {
            std::string ids;
            // (The ids are the service's.)
            for (const auto& id : impl->leases) ids += (ids.empty() ? "" : ", ") + text::quote_word(id);
            co_return std::unexpected(TunnelError::connector(fmt::format(
                "the shared connector runs another tunnel token for open leases ({}); close them before opening a "
                "lease with a different token",
                ids)));
        }
        old = impl->take_process_locked();
        impl->state = ConnectorState::Stopped;
        impl->token = token;
    }
    if (old) co_await end_process(std::move(*old));

    auto exe = impl->options.locate ? impl->options.locate() : cf::get_cloudflared_path(true);
    if (!exe) {
        std::lock_guard g(impl->mu);
        impl->error = "cloudflared not found";
        co_return std::unexpected(TunnelError::config("cloudflared not found"));
    }
    std::vector<std::pair<std::string, std::string>> env;
    env.emplace_back(std::string(cf::token_env_name), token);
    auto spawned = co_await cf::spawn_process(cf::token_tunnel_args(*exe), std::move(env));
    if (!spawned) {
        std::lock_guard g(impl->mu);
        impl->error = spawned.error().message();
        co_return std::unexpected(TunnelError::connector(spawned.error().message()));
    }
    std::shared_ptr<ChildProcess> child = spawned->child;
    std::shared_ptr<cf::LogRing> logs = spawned->logs;
    std::uint64_t generation;
    {
        std::lock_guard g(impl->mu);
        impl->process = std::move(*spawned);
        impl->logs = logs;
        generation = ++impl->generation;
        impl->state = ConnectorState::Starting;
        impl->error.reset();
        impl->connected_at.reset();
    }
    auto watcher = watch_exit(impl, generation, child);
    asio::co_spawn(rt::runtime(), std::move(watcher), asio::detached);

    const polling::PollTiming& timing = impl->options.timing;
    const auto deadline = timing.now() + std::chrono::nanoseconds(timeout);
    std::optional<TunnelError> failure;
    std::exception_ptr interrupted;
    try {
        failure = co_await wait_connected(child, logs, timing, deadline);
    } catch (...) {
        interrupted = std::current_exception();
    }
    if (interrupted) {
        // The wait was cancelled (the caller gave up): the child goes too.
        std::lock_guard g(impl->mu);
        if (impl->generation == generation && impl->process) {
            impl->process->kill_and_abort();
            impl->process.reset();
            ++impl->generation;
        }
        impl->state = ConnectorState::Error;
        impl->error = "connector start cancelled";
        std::rethrow_exception(interrupted);
    }
    if (failure) {
        // The child this start made goes with it.
        std::optional<cf::ManagedProcess> mine;
        {
            std::lock_guard g(impl->mu);
            if (impl->generation == generation) {
                mine = std::exchange(impl->process, std::nullopt);
                ++impl->generation;
            }
            impl->state = ConnectorState::Error;
            impl->error = failure->message();
        }
        if (mine) co_await end_process(std::move(*mine));
        co_return std::unexpected(std::move(*failure));
    }
    std::lock_guard g(impl->mu);
    if (impl->generation == generation) {
        impl->state = ConnectorState::Connected;
        impl->connected_at = datetime::UtcTime::now();
    }
    co_return TunnelResult<void>();
}

void TunnelConnector::register_lease(std::string lease_id) {
    std::lock_guard g(impl_->mu);
    impl_->leases.insert(std::move(lease_id));
    impl_->cancel_idle_locked();
}

void TunnelConnector::unregister_lease(std::string_view lease_id) {
    std::lock_guard g(impl_->mu);
    if (auto it = impl_->leases.find(std::string(lease_id)); it != impl_->leases.end()) impl_->leases.erase(it);
    if (!impl_->leases.empty()) return;
    impl_->cancel_idle_locked();  // a timer it replaces is cancelled
    auto work = idle_stop(impl_, impl_->idle_id, impl_->options.idle_timeout, impl_->options.timing);
    impl_->idle_timer = BackgroundTask::spawn(std::move(work));
}

void TunnelConnector::cancel_idle_timer() {
    std::lock_guard g(impl_->mu);
    impl_->cancel_idle_locked();
}

asio::awaitable<void> TunnelConnector::stop() {
    auto impl = impl_;
    std::optional<cf::ManagedProcess> taken;
    {
        std::lock_guard g(impl->mu);
        impl->stop_locked(taken);
    }
    if (taken) co_await end_process(std::move(*taken));
}

types::ConnectorState TunnelConnector::state() const {
    std::lock_guard g(impl_->mu);
    return impl_->state;
}

types::ConnectorStatus TunnelConnector::status() const {
    std::lock_guard g(impl_->mu);
    types::ConnectorStatus s;
    s.state = impl_->state;
    if (impl_->process) s.pid = impl_->process->child->pid();
    s.connected_at = impl_->connected_at;
    s.error = impl_->error;
    return s;
}

std::vector<std::string> TunnelConnector::logs() const {
    std::shared_ptr<cf::LogRing> ring;
    {
        std::lock_guard g(impl_->mu);
        ring = impl_->logs;
    }
    return ring ? ring->lines() : std::vector<std::string>{};
}

std::set<std::string> TunnelConnector::leases() const {
    std::lock_guard g(impl_->mu);
    return impl_->leases;
}

bool TunnelConnector::idle_timer_armed() const {
    std::lock_guard g(impl_->mu);
    return static_cast<bool>(impl_->idle_timer) && !impl_->idle_timer.finished();
}

namespace {
// The connector of one process (a forked child's is its own; the parent's process and
// idle timer are never touched there).
std::atomic<rt::PerProcess<TunnelConnector>*> current_connector{nullptr};  // never destroyed
}  // namespace

TunnelConnector& get_connector() { return rt::owned_by_this_process(current_connector).value; }

}  // namespace orvex::tunnels::connector
