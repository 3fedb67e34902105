// Registration of functions and classes into a module, and the single-phase module
// initialisation shared by the extension and its test companion.
#pragma once

#include "python/bridge/class.hpp"
#include "python/bridge/function.hpp"

#include <atomic>
#include <cstdint>
#include <span>

namespace orvex::py {

// One line of a registration table: a function or a class.
struct Entry {
    CallableInfo* function = nullptr;
    ClassInfo* cls = nullptr;

    Entry(const Function& f) : function(&f.info()) {}
    template <class T>
    Entry(const Class<T>& c) : cls(c.info()) {}
};

// Registers one function: a builtin function object bound to the module (`__module__`
// is the module's name), its `__name__` appended to `__all__`, the attribute set.
void add_function(PyObject* module, CallableInfo& function);

// Registers one class: its type object (created now or taken from the first creation),
// its name appended to `__all__`, the attribute set.
void add_class(PyObject* module, ClassInfo& cls);

// Registers every entry in order; throws at the first failure (error_already_set with
// the interpreter's error; a broken declaration or a failed append to `__all__` is a
// fault and ends in PanicException).
void add_entries(PyObject* module, std::span<const Entry> entries);

// The process-wide initialisation state of one module.
struct ModuleState {
    std::atomic<std::int64_t> interpreter{-1};  // the first importing interpreter's id
    PyObject* module = nullptr;                 // the module once initialised; never released
};

// The module's init function (PyInit_<name>): the interpreter check (a second
// interpreter gets ImportError), the cached module (a repeated import returns the same
// object), else a fresh module from `def` filled by `fill`; a failure releases the new
// module and leaves the cache empty. Returns a new reference or null with an error set.
PyObject* init_single_phase(ModuleState& state, PyModuleDef& def, void (*fill)(PyObject* module));

}  // namespace orvex::py

// The init function of extension module `name` (single-phase initialisation, no
// per-module state), filled by `fill(module)`:
//     ORVEX_PY_MODULE(orvex_ai_py, orvex::pyapi::orvex_ai_py)
#define ORVEX_PY_MODULE(name, fill)                                                         \
    namespace {                                                                             \
    ::orvex::py::ModuleState orvex_module_state_##name;                                     \
    PyModuleDef orvex_module_definition_##name = {                                          \
        PyModuleDef_HEAD_INIT,                                                              \
        #name,   /* m_name */                                                               \
        "",      /* m_doc */                                                                \
        0,       /* m_size: no per-module state */                                          \
        nullptr, /* m_methods: functions are added one by one */                            \
        nullptr, /* m_slots: single-phase initialisation */                                 \
        nullptr,                                                                            \
        nullptr,                                                                            \
        nullptr,                                                                            \
    };                                                                                      \
    }                                                                                       \
    PyMODINIT_FUNC PyInit_##name() {                                                        \
        return ::orvex::py::init_single_phase(orvex_module_state_##name,                    \
                                              orvex_module_definition_##name, &fill);       \
    }
