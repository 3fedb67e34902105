// The extension module orvex_ai_py: its init function and the one registration table
// (module_table.inc, which names each entry once).
#include "python/bridge/module.hpp"

namespace orvex::pyapi {

// The descriptors of the area files.
#define ORVEX_FUNCTION(name) extern const py::Function name;
#define ORVEX_CLASS(wrapper, name) \
    struct wrapper;                \
    extern const py::Class<wrapper> name;
#include "python/module_table.inc"
#undef ORVEX_FUNCTION
#undef ORVEX_CLASS

namespace {

void orvex_ai_py(PyObject* module) {
    const py::Entry table[] = {
#define ORVEX_FUNCTION(name) name,
#define ORVEX_CLASS(wrapper, name) name,
#include "python/module_table.inc"
#undef ORVEX_FUNCTION
#undef ORVEX_CLASS
    };
    py::add_entries(module, table);
}

}  // namespace
}  // namespace orvex::pyapi

ORVEX_PY_MODULE(orvex_ai_py, orvex::pyapi::orvex_ai_py)
