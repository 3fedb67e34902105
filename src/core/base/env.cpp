#include "core/base/env.hpp"

#include "core/base/text.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

#include <pthread.h>

extern char** environ;

namespace orvex::env {
namespace {

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        unsigned cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        static constexpr unsigned min_by_len[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < min_by_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

std::atomic<void (*)(std::string_view, const std::string_view*)> g_write{nullptr};
std::atomic<void (*)(void (*)(void*), void*)> g_wait{nullptr};

// A wait for the lock through the embedding interpreter's waiter. The waiter may end
// the thread by an unwind after the lock was had (the Python waiter takes the
// interpreter lock back, and CPython ends a thread that does so while it finalizes):
// the lock is let go on that way out, so that it is never left held by a thread that
// is gone.
struct WaitedLock {
    std::recursive_mutex& mu;
    bool had = false;
    bool kept = false;
    ~WaitedLock() {
        if (had && !kept) mu.unlock();
    }
    static void take(void* self) {
        auto* w = static_cast<WaitedLock*>(self);
        w->mu.lock();
        w->had = true;
    }
};

}  // namespace

void Lock::lock() {
    if (mu_.try_lock()) return;
    if (auto wait = g_wait.load(std::memory_order_acquire)) {
        WaitedLock waited{mu_};
        wait(&WaitedLock::take, &waited);
        waited.kept = true;
        return;
    }
    mu_.lock();
}

namespace {

std::atomic<Lock*> made_lock{nullptr};

// A thread of the parent may have held the lock at a fork; in the child, which has only
// the thread that forked, nobody holds it: it is made anew there (as the C library does
// with its own locks; the handler only writes memory, so it is harmless in a child
// that is about to exec).
void reset_lock_in_child() {
    if (Lock* l = made_lock.load(std::memory_order_relaxed)) new (l) Lock();
}

[[maybe_unused]] const int reset_registered = ::pthread_atfork(nullptr, nullptr, &reset_lock_in_child);

}  // namespace

Lock& lock() {
    static Lock* mu = [] {
        auto* l = new Lock();  // never destroyed
        made_lock.store(l, std::memory_order_relaxed);
        return l;
    }();
    return *mu;
}

void set_writer(Writer writer) {
    g_write.store(writer.write, std::memory_order_release);
    g_wait.store(writer.wait_for_lock, std::memory_order_release);
}

std::optional<std::string> get_raw(std::string_view name) {
    if (!text::fits_c_string(name)) return std::nullopt;  // no variable has such a name
    std::lock_guard g(lock());
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

std::optional<std::string> get(std::string_view name) {
    auto v = get_raw(name);
    if (v && !valid_utf8(*v)) return std::nullopt;
    return v;
}

std::optional<std::string> get_non_blank(std::string_view name) {
    auto v = get(name);
    // Blank: nothing left after trimming Unicode White_Space at both ends.
    if (v && text::is_blank(*v)) return std::nullopt;
    return v;
}

std::vector<std::string> snapshot() {
    std::lock_guard g(lock());
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
    return out;
}

void set(std::string_view name, std::string_view value) {
    if (!text::fits_c_string(name) || !text::fits_c_string(value)) return;
    std::lock_guard g(lock());
    ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
    if (auto write = g_write.load(std::memory_order_acquire)) write(name, &value);
}

void set_native(std::string_view name, std::string_view value) {
    if (!text::fits_c_string(name) || !text::fits_c_string(value)) return;
    std::lock_guard g(lock());
    ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
}

void unset(std::string_view name) {
    if (!text::fits_c_string(name)) return;
    std::lock_guard g(lock());
    ::unsetenv(std::string(name).c_str());
    if (auto write = g_write.load(std::memory_order_acquire)) write(name, nullptr);
}

}  // namespace orvex::env
