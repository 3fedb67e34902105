// The state that each thread keeps for itself, made at the thread's first call into the
// module.
#pragma once

namespace orvex::rt {

// What a thread keeps for itself is made at its first call into the module, while memory
// is there, not in the middle of a later call: memory that cannot be had fails a call,
// but the loader and the C library end the process when they cannot have it for their
// own per-thread state. That is a thread's block of a library's thread-local storage,
// for each library loaded after the process started (the loader makes it at the
// thread's first use of it: "cannot allocate memory for thread-local data"), and the
// registration of a thread_local's destructor, made at the variable's first use.
//
// make_thread_state() makes the calling thread's blocks of every library loaded now and
// runs every maker registered with a ThreadStateMaker (one for each file whose
// thread_locals have destructors: it uses them). The runtime's workers run it as they
// start, and every entry point that the interpreter calls runs it at a thread's first
// call. It never throws: what it could not make is made at its first use, as before.
void make_thread_state() noexcept;

// A use of `p` that the compiler keeps though it has no other effect: a maker's first use
// of a thread_local.
inline void use(const void* p) noexcept { asm volatile("" : : "r"(p)); }

// Registers `make` with make_thread_state: a namespace-scope object, made while the
// module is loaded and kept until the process ends.
//
//     const rt::ThreadStateMaker make_cache{[] { rt::use(&thread_cache()); }};
class ThreadStateMaker {
public:
    explicit ThreadStateMaker(void (*make)()) noexcept;
    ThreadStateMaker(const ThreadStateMaker&) = delete;
    ThreadStateMaker& operator=(const ThreadStateMaker&) = delete;

private:
    friend void make_thread_state() noexcept;
    void (*make_)();
    const ThreadStateMaker* next_ = nullptr;
};

}  // namespace orvex::rt
