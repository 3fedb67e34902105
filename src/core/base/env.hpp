// The process environment, behind one process-wide lock.
//
// Every read and write of environment variables in the system goes through these
// functions, so that a read never meets a variable half set. Nothing else may call
// getenv/setenv/unsetenv, and no library may be left to read the environment on its
// own (read the values here and hand them to the library explicitly).
//
// An embedding interpreter can take part (the Python module does, from its import on):
//   - its writer is told of every change that `set` and `unset` make, right after
//     setenv/unsetenv made it and under the same holding of the lock, so that the
//     interpreter's own view of the environment follows (Python's `os.environ` is a copy
//     taken at start-up: a bare setenv never reaches it). The Python writer acts only on
//     a thread that runs Python-facing code with the interpreter lock held (a helper
//     called synchronously from Python) and there writes `os.environ[name] = value` (or
//     pops the name), which Python code then sees in `os.environ` and `os.getenv`; on
//     the runtime's threads, in blocking work waited for with the interpreter lock
//     released, and in C++ tests, only the process environment changes, as without a
//     writer;
//   - its waiter is called when the lock is held by another thread, with the wait for
//     the lock to run: the Python waiter releases the interpreter lock around it when
//     the calling thread holds it, since the holder of the environment lock may be a
//     Python writer that needs the interpreter lock to finish.
// Core code needs nothing of this: it calls `set` and `unset` as always.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::env {

// The environment lock (recursive: a holder may call the functions below). A forked
// child starts with it free: a thread of the parent that held it does not exist there.
class Lock {
public:
    void lock();
    bool try_lock() { return mu_.try_lock(); }
    void unlock() { mu_.unlock(); }

private:
    std::recursive_mutex mu_;
};

// The lock itself, for a caller that reads or writes several variables as one step:
//     std::lock_guard g(env::lock());
Lock& lock();

// The raw value of a variable, or nothing when it is unset (a name holding a NUL byte
// names no variable).
std::optional<std::string> get_raw(std::string_view name);

// The value when it is set and valid UTF-8; otherwise nothing.
std::optional<std::string> get(std::string_view name);

// The value when it is set, valid UTF-8 and not blank after trimming white space.
std::optional<std::string> get_non_blank(std::string_view name);

// Every variable as "NAME=value" entries, in the environment's own order, read as one
// step (for handing the whole environment to a child process).
std::vector<std::string> snapshot();

// Set and unset, with the embedding interpreter's writer told (see above). A name or a
// value holding a NUL byte (text::fits_c_string) changes nothing: C would read it cut,
// and the environment can hold no such entry (callers check what they hand over).
void set(std::string_view name, std::string_view value);
void unset(std::string_view name);

// Sets the variable in the process environment only, without telling the writer: for
// a change that is meant for native code alone and must leave the interpreter's view
// (os.environ) as it is.
void set_native(std::string_view name, std::string_view value);

// The hooks of an embedding interpreter (see the top of this file).
struct Writer {
    // `name` was set to `*value`, or unset when `value` is null.
    void (*write)(std::string_view name, const std::string_view* value) = nullptr;
    // Runs `wait(arg)`, which blocks until the lock is had.
    void (*wait_for_lock)(void (*wait)(void*), void* arg) = nullptr;
};

// Installs the hooks (replacing earlier ones); a Writer{} removes them.
void set_writer(Writer writer);

}  // namespace orvex::env
