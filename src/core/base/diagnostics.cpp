#include "core/base/diagnostics.hpp"

#include "core/base/interrupt.hpp"
#include "core/base/secrets.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvex::diag {
namespace {

using Clock = std::chrono::steady_clock;

int descriptor_of(Stream stream) noexcept { return stream == Stream::Out ? STDOUT_FILENO : STDERR_FILENO; }

// What the process knows of one standard stream's descriptor. Trivially destroyed:
// threads may write lines while the process ends.
struct StandardStream {
    std::atomic<bool> ours{false};     // may be the process's standard stream (see the header)
    std::atomic<bool> stalled{false};  // the last write gave up waiting: the next ones do not wait
};
StandardStream g_streams[2];

StandardStream& state_of(Stream stream) noexcept { return g_streams[stream == Stream::Out ? 0 : 1]; }

// Open and inherited by the program's children: what a standard stream is, and what a
// file the program opened for itself (close-on-exec) is not.
bool inheritable(int fd) noexcept {
    const int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) == 0;
}

// Taken as the library is loaded: when the module is imported.
[[maybe_unused]] const bool g_loaded = [] {
    for (Stream s : {Stream::Out, Stream::Err}) state_of(s).ours.store(inheritable(descriptor_of(s)));
    return true;
}();

// A descriptor of our own, closed at the end of the scope.
struct Owned {
    int fd = -1;
    ~Owned() {
        if (fd >= 0) ::close(fd);
    }
};

enum class Way {
    Plain,     // a regular file: written as it is (it takes what it is given)
    NoWait,    // a pipe's description of our own, which does not block: poll, then write
    Send,      // a socket: sends that do not wait, wait on EAGAIN
    PollFirst  // anything else: wait until poll() says it takes more, then one piece
};

enum class Ready { Yes, Broken, Late };

// Waits until `fd` takes more, the deadline has passed (one look without waiting then)
// or the caller wants the step to stop (Late). Broken: nobody reads it any more (a
// write would raise SIGPIPE), or it is gone.
Ready wait_writable(int fd, Clock::time_point deadline) noexcept {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // Short slices, so that a caller who wants to stop is seen within one.
        const int slice = static_cast<int>(std::clamp<long long>(left, 0, 20));
        pollfd p{fd, POLLOUT, 0};
        const int r = ::poll(&p, 1, slice);
        if (r > 0) {
            if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return Ready::Broken;
            if (p.revents & POLLOUT) return Ready::Yes;
        }
        if (r < 0 && errno != EINTR) return Ready::Broken;
        if (rt::interrupted()) return Ready::Late;
        if (r == 0 && slice == 0) return Ready::Late;
    }
}

// True when all of `text` went; false when the descriptor refused it or did not take it
// within the deadline (`late` then).
bool write_within(int fd, Way way, std::string_view text, Clock::time_point deadline, bool& late) noexcept {
    while (!text.empty()) {
        std::size_t piece = text.size();
        if (way == Way::NoWait || way == Way::PollFirst) {
            const Ready ready = wait_writable(fd, deadline);
            if (ready != Ready::Yes) {
                late = ready == Ready::Late;
                return false;
            }
            // What a pipe or a terminal that says it takes more takes without blocking.
            if (way == Way::PollFirst) piece = std::min<std::size_t>(piece, PIPE_BUF);
        }
        const ssize_t n = way == Way::Send ? ::send(fd, text.data(), piece, MSG_DONTWAIT | MSG_NOSIGNAL)
                                           : ::write(fd, text.data(), piece);
        if (n > 0) {
            text.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) {
            if (rt::interrupted()) {
                late = true;
                return false;
            }
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (way != Way::Send) continue;  // another writer filled it first: wait again
            const Ready ready = wait_writable(fd, deadline);
            if (ready != Ready::Yes) {
                late = ready == Ready::Late;
                return false;
            }
            continue;
        }
        return false;
    }
    return true;
}

}  // namespace

void forget_descriptor(Stream stream) noexcept { state_of(stream).ours.store(false); }

void write_to_descriptor(Stream stream, std::string_view text) noexcept {
    StandardStream& state = state_of(stream);
    if (text.empty() || !state.ours.load()) return;
    const int standard = descriptor_of(stream);
    if (!inheritable(standard)) return;  // closed, or some file of the program's has its number
    // Whatever becomes of the number meanwhile, the write goes where it stood now.
    Owned dup{::fcntl(standard, F_DUPFD_CLOEXEC, 3)};
    if (dup.fd < 0) return;
    struct stat st{};
    if (::fstat(dup.fd, &st) != 0) return;
    Owned own;
    int fd = dup.fd;
    Way way = Way::PollFirst;
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
        way = Way::Plain;
    } else if (S_ISSOCK(st.st_mode)) {
        way = Way::Send;
    } else if (S_ISFIFO(st.st_mode)) {
        // A pipe opened again is a description of its own: not blocking it changes
        // nothing for the other processes that write the same pipe.
        char path[40];
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", dup.fd);
        own.fd = ::open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (own.fd >= 0) {
            fd = own.fd;
            way = Way::NoWait;
        }
    }
    const Clock::time_point deadline =
        state.stalled.load(std::memory_order_relaxed) ? Clock::now() : Clock::now() + descriptor_write_bound;
    bool late = false;
    if (write_within(fd, way, text, deadline, late)) state.stalled.store(false, std::memory_order_relaxed);
    else if (late) state.stalled.store(true, std::memory_order_relaxed);
}

void write(Stream stream, std::string_view text) noexcept {
    if (text.empty()) return;
    // A line may quote a peer, who may have echoed the caller's key.
    std::string line;
    try {
        line = secrets::mask_api_keys(text);
    } catch (...) {
        return;  // no memory to mask it: dropped, never shown unmasked
    }
    CallLines* sink = detail::t_open;
    if (!sink) {
        write_to_descriptor(stream, line);
        return;
    }
    try {
        sink->lines_.push_back(Line{stream, std::move(line)});
    } catch (...) {
        return;  // no memory to keep it: dropped (its call's stream may be None)
    }
    ++sink->written_;
}

void CallLines::put_back(std::vector<Line> lines) noexcept {
    if (lines_.empty()) {
        lines_ = std::move(lines);
        return;
    }
    try {
        lines_.insert(lines_.begin(), std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
    } catch (...) {
        // No memory to give them back: dropped.
    }
}

}  // namespace orvex::diag
