#include "core/base/thread_state.hpp"

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>

// The loader's: the calling thread's block of a module's thread-local storage, made at
// its first use.
extern "C" void* __tls_get_addr(void* index);

namespace orvex::rt {

namespace {
std::atomic<const ThreadStateMaker*> thread_state_makers{nullptr};

// The argument of __tls_get_addr: a module and an offset in its block.
struct TlsIndex {
    unsigned long module;
    unsigned long offset;
};

// The libraries with thread-local storage of which the calling thread has no block yet.
using Unmade = std::vector<std::pair<std::size_t, std::string>>;

int collect_unmade(dl_phdr_info* info, std::size_t size, void* out) {
    if (size < offsetof(dl_phdr_info, dlpi_tls_data) + sizeof info->dlpi_tls_data) return 1;
    // The program's own and those loaded with it have theirs in the thread's static block.
    if (info->dlpi_tls_modid == 0 || info->dlpi_tls_data != nullptr) return 0;
    if (info->dlpi_name == nullptr || *info->dlpi_name == '\0') return 0;
    try {
        static_cast<Unmade*>(out)->emplace_back(info->dlpi_tls_modid, info->dlpi_name);
    } catch (...) {
        return 1;
    }
    return 0;
}

// A fork while a thread of this process is in the loader's walk would leave the child
// with the loader's lock held for ever (by a thread that the child does not have), and
// its own threads' walks waiting on it: a fork waits for a walk under way to end, and no
// walk starts until the fork is done. (A fork made on the walking thread itself, from a
// signal handler, does not wait for it.)
std::mutex walking;
thread_local bool t_walking = false;
bool held_for_fork = false;  // by the forking thread, between the fork's steps

void before_fork() {
    if (t_walking) return;
    walking.lock();
    held_for_fork = true;
}

void after_fork() {
    if (!held_for_fork) return;
    held_for_fork = false;
    walking.unlock();
}

[[maybe_unused]] const int fork_guard_registered = ::pthread_atfork(&before_fork, &after_fork, &after_fork);

void make_library_blocks() {
    std::lock_guard walk(walking);
    t_walking = true;
    struct Done {
        ~Done() { t_walking = false; }
    } done;
    Unmade unmade;
    ::dl_iterate_phdr(&collect_unmade, &unmade);
    // Each block is made outside the walk (which holds a lock of the loader that an
    // unloading takes after the lock the making may take), with its library held open
    // meanwhile: one unloaded since the walk is not found again, and one of the same name
    // is not the one seen unless its module is.
    for (const auto& [module, name] : unmade) {
        void* handle = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
        if (!handle) continue;
        std::size_t now = 0;
        if (::dlinfo(handle, RTLD_DI_TLS_MODID, &now) == 0 && now == module) {
            TlsIndex index{module, 0};
            use(__tls_get_addr(&index));
        }
        ::dlclose(handle);
    }
}
}  // namespace

ThreadStateMaker::ThreadStateMaker(void (*make)()) noexcept : make_(make) {
    const ThreadStateMaker* head = thread_state_makers.load(std::memory_order_relaxed);
    do next_ = head;
    while (!thread_state_makers.compare_exchange_weak(head, this, std::memory_order_release, std::memory_order_relaxed));
}

void make_thread_state() noexcept {
    // Nothing here takes the interpreter lock: no forced unwind of the thread passes.
    try {
        make_library_blocks();
    } catch (...) {
    }
    for (const ThreadStateMaker* m = thread_state_makers.load(std::memory_order_acquire); m; m = m->next_) {
        try {
            m->make_();
        } catch (...) {
        }
    }
}

}  // namespace orvex::rt
