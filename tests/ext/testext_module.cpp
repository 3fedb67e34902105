// PyInit of the companion test extension orvex_ai_testext.
#include "testext.hpp"

namespace orvex::testext {

// Used when no values_ext.cpp defines the list.
__attribute__((weak)) std::vector<py::Entry> values_entries() { return {}; }

namespace {

void fill(PyObject* module) {
    // A new list must be added here as well as declared in testext.hpp, or its entries do not
    // reach the module; an empty list, such as the weak default, adds nothing.
    for (auto* list : {&frame_entries, &errors_entries, &values_entries, &records_entries, &pl_job_entries,
                      &container_entries, &container_deploy_entries,
                       &tunnels_entries, &relay_entries, &upload_entries}) {
        std::vector<py::Entry> entries = (*list)();
        py::add_entries(module, entries);
    }
}

py::ModuleState state;

// The method table stays null because fill supplies the functions and classes.
PyModuleDef definition = {PyModuleDef_HEAD_INIT, "orvex_ai_testext", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace orvex::testext

// The import system finds this symbol by name, so the part after PyInit_ must match the module's
// import name.
PyMODINIT_FUNC PyInit_orvex_ai_testext() {
    return orvex::py::init_single_phase(orvex::testext::state, orvex::testext::definition, &orvex::testext::fill);
}
