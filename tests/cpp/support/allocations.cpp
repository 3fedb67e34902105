#include "support/allocations.hpp"

#include <cstdlib>
#include <new>

namespace {

thread_local long t_allocations = -1;  // -1: not counted
thread_local long t_fail_from = -1;    // -1: nothing fails

void* counted_new(std::size_t n) noexcept {
    if (t_allocations >= 0 && ++t_allocations >= t_fail_from && t_fail_from > 0) return nullptr;
    return std::malloc(n ? n : 1);
}

// Counting (and failing) ends with the scope, however it is left.
struct Counting {
    explicit Counting(long fail_from) {
        t_allocations = 0;
        t_fail_from = fail_from;
    }
    ~Counting() {
        t_allocations = -1;
        t_fail_from = -1;
    }
    Counting(const Counting&) = delete;
    Counting& operator=(const Counting&) = delete;
};

}  // namespace

// Every form of the plain operators is replaced, so that whatever form allocates, the
// form that frees meets memory of the same allocator.
void* operator new(std::size_t n) {
    if (void* p = counted_new(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    if (void* p = counted_new(n)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted_new(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted_new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace orvex::test {

long allocations_of(const std::function<void()>& f) {
    long n = 0;
    {
        Counting counting(-1);
        f();
        n = t_allocations;
    }
    return n;
}

Ended with_memory_gone_from(long n, const std::function<void()>& f) {
    try {
        Counting counting(n);
        f();
    } catch (const std::bad_alloc&) {
        return Ended::out_of_memory;
    }
    return Ended::returned;
}

}  // namespace orvex::test
