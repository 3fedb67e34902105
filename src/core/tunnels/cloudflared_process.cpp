// Child processes of the tunnels: their output readers and the two registries.
#include "core/base/process.hpp"
#include "core/base/runtime.hpp"
#include "core/utils.hpp"
#include "core/tunnels/cloudflared.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <csignal>
#include <map>
#include <mutex>

#include <unistd.h>

namespace asio = boost::asio;

namespace orvex::tunnels::cloudflared {

using Strand = asio::strand<asio::thread_pool::executor_type>;

struct ReaderTask::State {
    explicit State(Strand s) : strand(std::move(s)) {}
    Strand strand;
    asio::cancellation_signal signal;  // used on the strand only
    std::atomic<bool> done{false};
};

void ReaderTask::abort() {
    auto st = state_;
    asio::post(st->strand, [st] {
        st->done = true;
        st->signal.emit(asio::cancellation_type::terminal);
    });
}

bool ReaderTask::finished() const { return state_->done.load(); }

void ManagedProcess::kill_and_abort() {
    // In a forked copy of this process the child is not its own: nothing is touched
    // (the readers run, if anywhere, in the process that started them).
    if (child && !child->ours()) return;
    if (child) child->signal_group(SIGKILL);
    if (stdout_task) stdout_task->abort();
    if (stderr_task) stderr_task->abort();
}

namespace {

// Reads one stream to its end (or until aborted), line by line into the ring. Read
// errors end it silently; the lines read stay.
asio::awaitable<void> read_lines(asio::posix::stream_descriptor pipe, std::shared_ptr<LogRing> ring,
                                 std::shared_ptr<ReaderTask::State> state) {
    LineSplitter splitter;
    auto push = [&](std::string line) { push_log(*ring, std::move(line)); };
    std::array<char, 8192> buf;
    for (;;) {
        boost::system::error_code ec;
        std::size_t n =
            co_await pipe.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        if (state->done) break;  // aborted: the ring is no longer touched
        if (n > 0) splitter.feed(std::string_view(buf.data(), n), push);
        if (ec) {
            if (ec == asio::error::eof) splitter.finish(push);
            break;
        }
    }
    state->done = true;
}

ReaderTask start_reader(UniqueFd fd, const std::shared_ptr<LogRing>& ring) {
    auto& pool = rt::runtime();
    auto state = std::make_shared<ReaderTask::State>(asio::make_strand(pool.get_executor()));
    asio::posix::stream_descriptor pipe(state->strand, fd.release());
    asio::co_spawn(state->strand, read_lines(std::move(pipe), ring, state),
                   asio::bind_cancellation_slot(state->signal.slot(), asio::detached));
    return ReaderTask(state);
}

}  // namespace

Task<TunnelResult<ManagedProcess>> spawn_process(std::vector<std::string> args,
                                                 std::vector<std::pair<std::string, std::string>> env) {
    SpawnOptions options;
    options.args = std::move(args);
    options.env = std::move(env);
    options.stdin_mode = Stdio::Inherit;
    options.stdout_mode = Stdio::Pipe;
    options.stderr_mode = Stdio::Pipe;
    // A group of its own: stopping the tunnel ends whatever it started too.
    options.new_process_group = true;
    auto spawned = co_await spawn_child(std::move(options));
    if (!spawned) co_return std::unexpected(std::move(spawned.error()));
    ManagedProcess p;
    p.child = std::move(spawned->child);
    p.logs = std::make_shared<LogRing>();
    if (spawned->stdout_pipe) p.stdout_task = start_reader(std::move(spawned->stdout_pipe), p.logs);
    if (spawned->stderr_pipe) p.stderr_task = start_reader(std::move(spawned->stderr_pipe), p.logs);
    co_return p;
}

// ---------------------------------------------------------------- the registries

namespace {

// The registries of one process. A process forked from the one that filled them
// starts with empty ones of its own: its parent's children are not its own (it never
// signals them), and their locks may have been held by a thread of the parent at the
// fork (it never takes them).
struct Registries {
    explicit Registries(std::uint64_t g) : generation(g) {}
    const std::uint64_t generation;

    std::mutex tracked_mu;
    std::map<std::uint64_t, std::shared_ptr<ManagedProcess>> tracked;

    std::mutex stored_mu;
    std::map<std::string, std::shared_ptr<ManagedProcess>, std::less<>> stored;
};

// Ids are never reused while the Python process lives, a forked child's included.
std::atomic<std::uint64_t> next_id{1};

std::atomic<Registries*> current{nullptr};

// This process's registries, made on first use; never destroyed (children may still be
// registered while this process ends), nor are a parent's in a forked child.
Registries& registries() { return rt::owned_by_this_process(current); }

// "proc-" and the 32 hexadecimal digits of a random UUID.
std::string new_process_id() {
    std::string hex = utils::random_uuid();
    std::erase(hex, '-');
    return "proc-" + hex;
}

}  // namespace

std::uint64_t track_process(ManagedProcess process) {
    const std::uint64_t id = next_id.fetch_add(1);
    auto& r = registries();
    auto entry = std::make_shared<ManagedProcess>(std::move(process));
    std::lock_guard g(r.tracked_mu);
    r.tracked.emplace(id, std::move(entry));
    return id;
}

Task<TunnelResult<void>> stop_tracked(std::uint64_t id) {
    auto& r = registries();
    std::shared_ptr<ManagedProcess> entry;
    {
        std::lock_guard g(r.tracked_mu);
        auto it = r.tracked.find(id);
        if (it == r.tracked.end()) co_return std::unexpected(TunnelError::process(fmt::format("process id {} not found", id)));
        entry = std::move(it->second);
        r.tracked.erase(it);
    }
    // The wait runs without the registry's lock: another stop (or a track) need not
    // wait for this child's end.
    entry->child->signal_group(SIGKILL);
    (void)co_await entry->child->wait();
    if (entry->stdout_task) entry->stdout_task->abort();
    if (entry->stderr_task) entry->stderr_task->abort();
    co_return TunnelResult<void>();
}

StoredProcess store_process(ManagedProcess process) {
    StoredProcess out;
    out.pid = process.child->pid().value_or(0);
    out.id = new_process_id();
    auto& r = registries();
    auto entry = std::make_shared<ManagedProcess>(std::move(process));
    std::lock_guard g(r.stored_mu);
    r.stored.emplace(out.id, std::move(entry));
    return out;
}

std::shared_ptr<ManagedProcess> find_stored(std::string_view id) {
    auto& r = registries();
    std::lock_guard g(r.stored_mu);
    auto it = r.stored.find(id);
    return it == r.stored.end() ? nullptr : it->second;
}

bool stop_stored(std::string_view id) {
    auto& r = registries();
    std::shared_ptr<ManagedProcess> entry;
    {
        std::lock_guard g(r.stored_mu);
        auto it = r.stored.find(id);
        if (it == r.stored.end()) return false;
        entry = std::move(it->second);
        r.stored.erase(it);
        entry->child->signal_group(SIGKILL);
    }
    // Dropped without waiting: the readers end when the pipes close, and the child is
    // reaped when it has ended.
    return true;
}

void kill_registered_children() {
    Registries* r = rt::made_by_this_process(current);
    if (!r) return;  // none of this process's
    {
        std::lock_guard g(r->tracked_mu);
        for (auto& [id, p] : r->tracked) p->child->signal_group(SIGKILL);
    }
    std::lock_guard g(r->stored_mu);
    for (auto& [id, p] : r->stored) p->child->signal_group(SIGKILL);
}

}  // namespace orvex::tunnels::cloudflared
