#include "python/bridge/env_writer.hpp"

#include "core/base/env.hpp"
#include "python/bridge/frame.hpp"
#include "python/bridge/wait.hpp"

#include <string_view>

namespace orvex::py {
namespace {

// A str for environment bytes, as os.environ decodes them (the file-system encoding
// with surrogateescape), so that the bytes reach setenv unchanged.
PyObject* env_text(std::string_view bytes) {
    return PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
}

// os.environ[name] = value, or os.environ.pop(name, None), after setenv/unsetenv made
// the change (os.environ's own putenv repeats it). Runs with the environment lock held;
// any pending exception is kept aside and put back, and a failure of the write (a name
// that os.environ refuses) is dropped. What a signal handler raises while the write runs
// Python code (a KeyboardInterrupt, a SystemExit) is not dropped: the call that made the
// change raises it at its end.
void write_through_os_environ(std::string_view name, const std::string_view* value) {
    if (!interpreter_lock_held()) return;
    Pending before = Pending::take();
    bool ok = false;
    if (ref os = attempt::import("os")) {
        if (ref environ = attempt::attr(os.get(), "environ")) {
            if (ref key = ref::steal(env_text(name))) {
                if (value) {
                    if (ref text = ref::steal(env_text(*value)))
                        ok = attempt::set_object_item(environ.get(), key.get(), text.get()) == 0;
                } else if (ref popped = attempt::call_method(environ.get(), "pop", key, Py_None)) {
                    ok = true;
                }
            }
        }
    }
    if (!ok && !skip_failure()) keep_for_call_end(Pending::take());
    before.restore();
}

// The holder of the environment lock may be a writer above that waits for the
// interpreter lock: wait without it.
void wait_for_env_lock(void (*wait)(void*), void* arg) {
    if (interpreter_lock_held()) {
        GilRelease released;
        wait(arg);
    } else {
        wait(arg);
    }
}

}  // namespace

void install_env_writer() noexcept {
    env::set_writer(env::Writer{&write_through_os_environ, &wait_for_env_lock});
}

}  // namespace orvex::py
