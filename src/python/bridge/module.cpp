#include "python/bridge/module.hpp"

#include "python/bridge/env_writer.hpp"
#include "python/bridge/lines.hpp"
#include "python/bridge/wait.hpp"

#include "core/base/runtime.hpp"

#include <chrono>
#include <stdexcept>

namespace orvex::py {
namespace {

// How long the exit hook waits for the module's work under way to end.
constexpr std::chrono::milliseconds exit_bound{1000};

// The module's exit hook: run once the interpreter has finalized (no Python code runs
// any more), before the C library's exit handlers. From then on no thread starts a step
// of the module's work, and those under way get a bound to end (runtime.hpp, the end of
// the process).
void at_interpreter_exit() { rt::end_work_for_exit(exit_bound); }

// Registered once per process, at the first import.
void install_exit_hook() {
    static std::atomic<bool> installed{false};
    if (installed.exchange(true)) return;
    // Refused only when the interpreter's table of such hooks is full (32): the process
    // then ends as it did without one.
    (void)Py_AtExit(&at_interpreter_exit);
}

void append_to_all(PyObject* module, PyObject* name) {
    ref all = attempt::attr(module, "__all__");
    if (!all) {
        skip_or_throw(PyExc_AttributeError);
        all = list();
        set_attr(module, "__all__", all.get());
    }
    if (!PyList_Check(all.get())) raise(PyExc_TypeError, "`__all__` must be a list");
    if (PyList_Append(all.get(), name) < 0) throw std::runtime_error("could not append a name to `__all__`");
}

}  // namespace

void add_function(PyObject* module, CallableInfo& function) {
    check_callable(function);
    ref modname = ref::checked(PyModule_GetNameObject(module));
    ref fn = check_ref(attempt::new_function(&function.def, module, modname.get()));
    ref name = attr(fn.get(), "__name__");
    append_to_all(module, name.get());
    set_attr(module, name.get(), fn.get());
}

void add_class(PyObject* module, ClassInfo& cls) {
    PyTypeObject* type = class_type(&cls);
    ref name = ref::checked(PyUnicode_FromString(cls.name.c_str()));
    append_to_all(module, name.get());
    set_attr(module, name.get(), reinterpret_cast<PyObject*>(type));
}

void add_entries(PyObject* module, std::span<const Entry> entries) {
    for (const Entry& e : entries) {
        if (e.function) add_function(module, *e.function);
        else add_class(module, *e.cls);
    }
}

PyObject* init_single_phase(ModuleState& state, PyModuleDef& def, void (*fill)(PyObject* module)) {
    return guard([&]() -> ref {
        std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
        if (id == -1) {
            if (!PyErr_Occurred())
                set_error_text(PyExc_SystemError, "attempted to fetch exception but none was set");
            throw error_already_set{};
        }
        std::int64_t expected = -1;
        if (!state.interpreter.compare_exchange_strong(expected, id, std::memory_order_seq_cst) && expected != id)
            raise(PyExc_ImportError, std::string(def.m_name) +
                                         " does not support subinterpreters: it can only be imported once per "
                                         "process, in the interpreter that imported it first");
        if (state.module) return ref::borrow(state.module);
        install_env_writer();
        install_exit_hook();
        learn_standard_streams();
        detail::learn_main_thread();
        rt::set_step_runner(&detail::run_long_step);
        ref module = check_ref(attempt::new_module(&def));
        fill(module.get());  // on failure `module` is released and the cache stays empty
        state.module = ref(module).release();
        return module;
    });
}

}  // namespace orvex::py
