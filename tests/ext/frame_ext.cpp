// Functions and classes of the companion test extension that exercise the call frame,
// the argument binding and conversions, and the class builder.
#include "testext.hpp"

#include "core/base/runtime.hpp"
#include "python/bridge/wait.hpp"

#include "core/base/async_mutex.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <new>
#include <stdexcept>
#include <thread>
#include <string>
#include <tuple>
#include <vector>

#include <link.h>
#include <unistd.h>

namespace orvex::testext {
namespace {

namespace asio = boost::asio;
using py::ref;

// ------------------------------------------------------------------ functions

const py::Function noargs{"noargs", "()", []() -> std::string { return "ok"; }};

const py::Function defaults{"defaults", "(a, b=None, c=30)",
    [](std::string a, std::optional<std::string> b, std::uint64_t c) {
        return std::tuple{a, b, c};
    }};

const py::Function optional_default{"optional_default", "(x=7)",
    [](std::optional<std::int64_t> x) { return x; }};

const py::Function typed{"typed", "(s, flag, i32, i64, u64, f)",
    [](std::string_view s, bool flag, std::int32_t i32, std::int64_t i64, std::uint64_t u64, double f) {
        return std::tuple{std::string(s), flag, i32, i64, u64, f};
    }};

// One argument of every integer width the conversions have.
const py::Function widths{"widths", "(i8=0, u8=0, i16=0, u16=0, i32=0, u32=0, i64=0, u64=0)",
    [](std::int8_t i8, std::uint8_t u8, std::int16_t i16, std::uint16_t u16, std::int32_t i32, std::uint32_t u32,
       std::int64_t i64, std::uint64_t u64) {
        return std::tuple{std::int64_t{i8}, std::uint64_t{u8}, std::int64_t{i16}, std::uint64_t{u16},
                          std::int64_t{i32}, std::uint64_t{u32}, i64, u64};
    }};

const py::Function containers{"containers", "(items, mapping, maybe=None)",
    [](std::vector<std::string> items, std::map<std::string, std::int64_t> mapping,
       std::optional<std::vector<double>> maybe) { return std::tuple{items, mapping, maybe}; }};

const py::Function json_echo{"json_echo", "(value)", [](json::Value value) { return value; }};

const py::Function json_default{"json_default", "(value=None)", [](json::Value value) { return value.dump(); }};

const py::Function raw{"raw", "(obj=None)", [](PyObject* obj) { return ref::borrow(obj); }};

const py::Function keywords{"keywords", "(a, /, b, *, c, d='x')",
    [](std::int64_t a, std::int64_t b, std::int64_t c, std::string d) { return std::tuple{a, b, c, d}; }};

const py::Function collect{"collect", "(a, *args, **kwargs)", [](std::int64_t a, PyObject* args, PyObject* kwargs) {
    return std::tuple{a, ref::borrow(args), ref::borrow(kwargs ? kwargs : Py_None)};
}};

const py::Function many_required{"many_required", "(a, b, c, d=1)",
    [](std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t d) { return a + b + c + d; }};

const py::Function fault{"fault", "()", []() -> int { throw std::runtime_error("invariant broken: value missing"); }};

const py::Function fault_empty{"fault_empty", "()", []() -> int { throw std::runtime_error(""); }};

const py::Function fault_nonstd{"fault_nonstd", "(x)", [](std::int64_t) -> int { throw 42; }};

const py::Function raise_value_error{"raise_value_error", "(text)",
    [](std::string text) -> int { py::raise(PyExc_ValueError, text); }};

const py::Function result_ok{"result_ok", "(x)", [](std::int64_t x) -> Result<std::int64_t> { return x * 2; }};

const py::Function value_error_from_result{"value_error_from_result", "(text)",
    [](std::string text) -> std::int64_t {
        Result<std::int64_t> r = std::unexpected(CoreError::validation(text));
        return py::unwrap(std::move(r), py::Raise::display);
    }};

asio::awaitable<std::int64_t> add_later(std::int64_t a, std::int64_t b) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
    co_return a + b;
}

asio::awaitable<std::int64_t> fail_later() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    throw std::logic_error("fault inside the coroutine");
}

const py::Function block_on_sum{"block_on_sum", "(a, b)",
    [](std::int64_t a, std::int64_t b) { return py::block_on(add_later(a, b)); }};

asio::awaitable<std::int64_t> ready(std::int64_t x) { co_return x; }

// A wait whose work is done at once: the cost of the wait itself.
const py::Function block_on_ready{"block_on_ready", "(x)", [](std::int64_t x) { return py::block_on(ready(x)); }};

const py::Function block_on_fault{"block_on_fault", "()", []() { return py::block_on(fail_later()); }};

asio::awaitable<std::int64_t> run_out_of_memory_later() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    throw std::bad_alloc();
}

// Memory that cannot be had, in the call's own frame and inside its blocking work.
const py::Function out_of_memory{"out_of_memory", "()", []() -> int { throw std::bad_alloc(); }};
const py::Function block_on_out_of_memory{"block_on_out_of_memory", "()",
    []() { return py::block_on(run_out_of_memory_later()); }};

// What the last `block_sleep` saw: "running", "finished" or "cancelled".
std::atomic<int> sleep_outcome{0};
// How many sleeps run now, and the most that ran at once since the last reset.
std::atomic<int> sleeps_running{0};
std::atomic<int> sleeps_max{0};

// Blocks on the runtime for `millis` and records how the sleep ended.
asio::awaitable<bool> sleep_for(std::int64_t millis) {
    sleep_outcome = 1;
    int now = ++sleeps_running;
    for (int seen = sleeps_max.load(); now > seen && !sleeps_max.compare_exchange_weak(seen, now);) {
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(millis));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    sleep_outcome = ec ? 3 : 2;
    --sleeps_running;
    co_return !ec;
}

const py::Function block_sleep{"block_sleep", "(millis)",
    [](std::int64_t millis) { return py::block_on(sleep_for(millis)); }};

const py::Function reset_sleep_stats{"reset_sleep_stats", "()", [] { sleeps_max = 0; }};
const py::Function max_concurrent_sleeps{"max_concurrent_sleeps", "()", []() -> std::int64_t { return sleeps_max.load(); }};

const py::Function last_sleep_outcome{"last_sleep_outcome", "()", []() -> std::string {
    switch (sleep_outcome.load()) {
        case 1: return "running";
        case 2: return "finished";
        case 3: return "cancelled";
        default: return "none";
    }
}};

// ---- waits whose work runs at once, waits midway, or leaves something behind

// `depth` nested coroutine calls, each taking a free lock: nothing ever waits.
asio::awaitable<std::int64_t> nested_steps(rt::AsyncMutex& lock, std::int64_t depth) {
    auto guard = co_await lock.lock();
    if (depth == 0) co_return 0;
    guard.unlock();
    co_return 1 + co_await nested_steps(lock, depth - 1);
}

// Work that never waits: its steps' count, and whether it ran on the calling thread.
const py::Function block_on_steps{"block_on_steps", "(depth)", [](std::int64_t depth) {
    const auto caller = std::this_thread::get_id();
    return py::block_on([](std::int64_t n, std::thread::id caller) -> asio::awaitable<std::tuple<std::int64_t, bool>> {
        rt::AsyncMutex lock;
        auto steps = co_await nested_steps(lock, n);
        co_return std::tuple{steps, std::this_thread::get_id() == caller};
    }(depth, caller));
}};

// A work that never waits and returns only once another Python thread has called
// `handshake_ack`: with the interpreter lock held meanwhile, that thread could not run
// (the work gives up after `limit_ms` and returns false).
std::atomic<bool> handshake_in{false};
std::atomic<bool> handshake_acked{false};
const py::Function handshake_entered{"handshake_entered", "()", []() { return handshake_in.load(); }};
const py::Function handshake_ack{"handshake_ack", "()", [] { handshake_acked = true; }};
const py::Function block_on_handshake{"block_on_handshake", "(limit_ms)", [](std::int64_t limit_ms) {
    handshake_acked = false;
    return py::block_on([](std::int64_t limit) -> asio::awaitable<bool> {
        handshake_in = true;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
        while (!handshake_acked && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        handshake_in = false;
        co_return handshake_acked.load();
    }(limit_ms));
}};

// Steps at once, then a timer, then I/O through a pipe watched by the runtime's reactor,
// then a lock held by a task on the runtime until its own timer has run: the bytes
// read and the steps taken, all on the calling thread.
const py::Function block_on_mixed{"block_on_mixed", "(millis)", [](std::int64_t millis) {
    const auto caller = std::this_thread::get_id();
    return py::block_on([](std::int64_t ms, std::thread::id caller) -> asio::awaitable<std::tuple<std::string, std::int64_t, bool>> {
        auto ex = co_await asio::this_coro::executor;
        bool here = std::this_thread::get_id() == caller;
        rt::AsyncMutex lock;
        std::int64_t steps = co_await nested_steps(lock, 3);
        asio::steady_timer timer(ex, std::chrono::milliseconds(ms));
        co_await timer.async_wait(asio::use_awaitable);
        here = here && std::this_thread::get_id() == caller;
        steps += co_await nested_steps(lock, 3);
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("no pipe");
        asio::posix::stream_descriptor in(ex, fds[0]), out(ex, fds[1]);
        std::string got(5, '\0');
        co_await asio::async_write(out, asio::buffer(std::string_view("hello")), asio::use_awaitable);
        co_await asio::async_read(in, asio::buffer(got), asio::use_awaitable);
        here = here && std::this_thread::get_id() == caller;
        // The lock passes to a task on the runtime, which keeps it for a while.
        auto held = co_await lock.lock();
        asio::co_spawn(rt::runtime(), [](rt::AsyncMutex::Guard g, std::int64_t ms) -> asio::awaitable<void> {
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
            co_await t.async_wait(asio::use_awaitable);
            g.unlock();
        }(std::move(held), ms), asio::detached);
        auto again = co_await lock.lock();
        here = here && std::this_thread::get_id() == caller;
        again.unlock();
        steps += co_await nested_steps(lock, 0) + 1;
        co_return std::tuple{got, steps, here};
    }(millis, caller));
}};

// Yields to the queue again and again (each step queues the next on the calling
// thread) until a timer's completion, queued by the runtime, has run: true when it ran
// while the steps went on.
const py::Function block_on_yield_until_timer{"block_on_yield_until_timer", "(millis)", [](std::int64_t millis) {
    return py::block_on([](std::int64_t ms) -> asio::awaitable<bool> {
        auto ex = co_await asio::this_coro::executor;
        auto fired = std::make_shared<bool>(false);
        asio::steady_timer timer(ex, std::chrono::milliseconds(ms));
        timer.async_wait([fired](boost::system::error_code) { *fired = true; });
        for (long i = 0; i < 100'000'000 && !*fired; ++i) co_await asio::post(ex, asio::use_awaitable);
        co_return *fired;
    }(millis));
}};

// Throws before it ever waits.
const py::Function block_on_fault_now{"block_on_fault_now", "()", []() {
    return py::block_on([]() -> asio::awaitable<std::int64_t> {
        rt::AsyncMutex lock;
        co_await nested_steps(lock, 2);
        throw std::logic_error("fault before any wait");
    }());
}};

// Steps at once, then a long sleep (for Ctrl-C).
const py::Function block_on_steps_then_sleep{"block_on_steps_then_sleep", "(millis)", [](std::int64_t millis) {
    return py::block_on([](std::int64_t ms) -> asio::awaitable<bool> {
        rt::AsyncMutex lock;
        co_await nested_steps(lock, 5);
        co_return co_await sleep_for(ms);
    }(millis));
}};

// Leaves a timer behind whose completion would run on the call's queue once the call
// has ended: it must never run (nor break later calls).
std::atomic<int> late_ran{0};
const py::Function late_handler_ran{"late_handler_ran", "()", []() -> std::int64_t { return late_ran.load(); }};
const py::Function block_on_leave_timer{"block_on_leave_timer", "(millis)", [](std::int64_t millis) {
    return py::block_on([](std::int64_t ms) -> asio::awaitable<std::int64_t> {
        auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
        timer->async_wait([timer](boost::system::error_code) { ++late_ran; });
        co_return ms;
    }(millis));
}};

const py::Function runtime_started{"runtime_started", "()", []() { return rt::runtime_started(); }};

// ------------------------------------------------------------------ classes

struct CounterPy {
    std::int64_t value = 0;
    std::int64_t step = 1;
    std::string label;
};

// One stateless argument-less lambda behind two method names.
auto counter_value = [](const CounterPy& self) { return self.value; };

const py::Class<CounterPy> Counter =
    py::Class<CounterPy>("Counter")
        .constructor("(start=0, *, step=1)",
                     [](std::int64_t start, std::int64_t step) { return CounterPy{start, step, ""}; })
        .method("incr", "($self, by=None)",
                [](CounterPy& self, std::optional<std::int64_t> by) {
                    self.value += by.value_or(self.step);
                    return self.value;
                })
        .method("value", "($self)", counter_value)
        .method("current", "($self)", counter_value)
        // Calls back into Python while reading / while changing the object.
        .method("read_while", "($self, callback)",
                [](const CounterPy& self, PyObject* callback) {
                    ref r = ref::checked(PyObject_CallNoArgs(callback));
                    return self.value;
                })
        .method("change_while", "($self, callback)",
                [](CounterPy& self, PyObject* callback) {
                    ref r = ref::checked(PyObject_CallNoArgs(callback));
                    return ++self.value;
                })
        .static_method("from_dict", "(payload)",
                       [](json::Value payload) -> Result<CounterPy> {
                           if (!payload.is_object() || !payload.contains("value") ||
                               !payload["value"].is_number_integer())
                               return std::unexpected(CoreError::invalid_input("payload needs an integer value"));
                           return CounterPy{payload["value"].get<std::int64_t>(), 1, ""};
                       })
        .class_method("kind", "($cls)",
                      [](PyObject* cls) { return ref::checked(PyObject_GetAttrString(cls, "__name__")); })
        .getter("step", [](const CounterPy& self) { return self.step; })
        .property("label", [](const CounterPy& self) { return self.label; },
                  [](CounterPy& self, std::string v) { self.label = std::move(v); })
        .repr([](const CounterPy& self) { return "Counter(" + std::to_string(self.value) + ")"; });

struct CountdownPy {
    std::int64_t n = 0;
    std::optional<std::int64_t> fail_at;
};

const py::Class<CountdownPy> Countdown =
    py::Class<CountdownPy>("Countdown")
        .constructor("(n, fail_at=None)",
                     [](std::int64_t n, std::optional<std::int64_t> fail_at) { return CountdownPy{n, fail_at}; })
        .iterator([](CountdownPy& self) -> std::optional<std::int64_t> {
            if (self.n <= 0) return std::nullopt;
            if (self.fail_at && *self.fail_at == self.n) throw std::runtime_error("countdown fault");
            return self.n--;
        });

// A class without a constructor: instances come from make_opaque.
struct OpaquePy {
    std::string tag;
};

const py::Class<OpaquePy> Opaque =
    py::Class<OpaquePy>("Opaque").getter("tag", [](const OpaquePy& self) { return self.tag; });

const py::Function make_opaque{"make_opaque", "(tag)", [](std::string tag) { return OpaquePy{std::move(tag)}; }};

const py::Function opaque_tag{"opaque_tag", "(obj)", [](const OpaquePy& obj) { return obj.tag; }};

// Attribute hooks over a JSON object, as record classes use them.
struct BagPy {
    json::Value fields = json::Value::object();
};

const py::Class<BagPy> Bag =
    py::Class<BagPy>("Bag")
        .constructor("(**kwargs)", [](PyObject* kwargs) { return BagPy{py::kwargs_to_value(kwargs)}; })
        .method("to_dict", "($self)", [](const BagPy& self) { return self.fields; })
        .getattr([](const BagPy& self, std::string_view name) -> json::Value {
            auto it = self.fields.find(std::string(name));
            if (it == self.fields.end())
                py::raise(PyExc_AttributeError, "'Bag' object has no attribute '" + std::string(name) + "'");
            return *it;
        })
        .setattr([](BagPy& self, std::string_view name, PyObject* value) {
            if (!value) {
                if (!self.fields.erase(std::string(name)))
                    py::raise(PyExc_AttributeError, std::string(name));
                return;
            }
            self.fields[std::string(name)] = py::value_from_pyobject(value);
        });

// ------------------------------------------------------------------ module initialisation

// A second single-phase module, initialised on demand, whose registration fails while
// `probe_fail` is set.
py::ModuleState probe_state;
PyModuleDef probe_def = {PyModuleDef_HEAD_INIT, "orvex_probe", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};
bool probe_fail = false;
int probe_fills = 0;

const py::Function probe_one{"probe_one", "()", []() { return 1; }};
const py::Function probe_two{"probe_two", "(x)", [](std::int64_t x) { return x; }};

void probe_fill(PyObject* module) {
    ++probe_fills;
    const py::Entry first[] = {probe_one};
    py::add_entries(module, first);
    if (probe_fail) py::raise(PyExc_RuntimeError, "registration failed");
    const py::Entry rest[] = {probe_two, Opaque};
    py::add_entries(module, rest);
}

const py::Function init_probe{"init_probe", "(fail)", [](bool fail) {
    probe_fail = fail;
    return ref::checked(py::init_single_phase(probe_state, probe_def, &probe_fill));
}};

const py::Function probe_fill_count{"probe_fill_count", "()", []() { return probe_fills; }};

// The files of the libraries with thread-local storage of which a worker of the runtime
// has no block of its own.
const py::Function worker_tls_unmade{"worker_tls_unmade", "()", []() {
    std::promise<std::vector<std::string>> found;
    auto answer = found.get_future();
    asio::post(rt::runtime(), [&found] {
        std::vector<std::string> names;
        ::dl_iterate_phdr(
            [](dl_phdr_info* info, std::size_t, void* out) {
                if (info->dlpi_tls_modid != 0 && info->dlpi_tls_data == nullptr)
                    static_cast<std::vector<std::string>*>(out)->emplace_back(info->dlpi_name);
                return 0;
            },
            &names);
        found.set_value(std::move(names));
    });
    return py::run_released([&] { return answer.get(); });
}};

// Starts the runtime (when it has not started yet) and says how many of its workers have
// not yet made their thread's state.
const py::Function runtime_workers_unprepared{"runtime_workers_unprepared", "()", []() {
    (void)rt::runtime();
    return static_cast<std::int64_t>(rt::detail::workers_unprepared());
}};

// Broken declarations, reported when they are registered.
const py::Function broken_arity{"broken_arity", "(a, b)", [](std::int64_t a) { return a; }};
const py::Function broken_none_default{"broken_none_default", "(a=None)", [](std::string a) { return a; }};
const py::Function broken_signature{"broken_signature", "(a, b=[])", [](std::int64_t, PyObject*) { return 0; }};
const py::Function broken_marker{"broken_marker", "($self, a)", [](std::int64_t a) { return a; }};
auto shared_lambda = [](std::int64_t a) { return a; };
const py::Function shared_first{"shared_first", "(a)", shared_lambda};
const py::Function shared_second{"shared_second", "(a)", shared_lambda};

const py::Function register_broken{"register_broken", "(kind)", [](std::string_view kind) {
    const py::Function* f = kind == "arity"          ? &broken_arity
                            : kind == "none_default" ? &broken_none_default
                            : kind == "signature"    ? &broken_signature
                            : kind == "marker"       ? &broken_marker
                            : kind == "shared_first" ? &shared_first
                                                     : &shared_second;
    ref module = ref::checked(PyModule_New("orvex_broken"));
    const py::Entry entries[] = {*f};
    py::add_entries(module.get(), entries);
    return module;
}};

}  // namespace

std::vector<py::Entry> frame_entries() {
    return {noargs,        defaults,        optional_default,  typed,         widths,
            containers,    json_echo,       json_default,      raw,
            keywords,      collect,         many_required,     fault,
            fault_empty,   fault_nonstd,    raise_value_error, result_ok,
            value_error_from_result,        block_on_sum,      last_sleep_outcome, reset_sleep_stats, max_concurrent_sleeps,
            block_on_fault, block_on_ready, block_sleep,    runtime_started,   Counter,
            out_of_memory, block_on_out_of_memory,
            Countdown,     Opaque,          make_opaque,       opaque_tag,
            Bag,           init_probe,      probe_fill_count,  register_broken,
            block_on_steps, handshake_entered, handshake_ack, block_on_handshake, block_on_mixed,
            block_on_fault_now, block_on_steps_then_sleep, late_handler_ran, block_on_leave_timer,
            block_on_yield_until_timer, worker_tls_unmade, runtime_workers_unprepared};
}

}  // namespace orvex::testext
