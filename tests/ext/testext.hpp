// The companion test extension orvex_ai_testext: each file of tests/ext exports the
// list of its functions and classes, and testext_module.cpp registers them all.
#pragma once

#include "python/bridge/module.hpp"

#include <vector>

namespace orvex::testext {

std::vector<py::Entry> frame_entries();   // frame_ext.cpp: the call frame and the class builder
std::vector<py::Entry> errors_entries();  // errors_ext.cpp: chosen core errors
std::vector<py::Entry> values_entries();  // values_ext.cpp, if present (an empty default exists)
std::vector<py::Entry> records_entries();  // records_ext.cpp: record classes with faces of their own
std::vector<py::Entry> pl_job_entries();            // pl_job_ext.cpp: the job handle with a host table of its own
std::vector<py::Entry> container_entries();         // container_ext.cpp: overrides with a short script time-out
std::vector<py::Entry> container_deploy_entries();  // container_deploy_ext.cpp: deployment waits on a clock of its own
std::vector<py::Entry> tunnels_entries();           // tunnels_ext.cpp: chosen tunnel errors
std::vector<py::Entry> relay_entries();             // relay_ext.cpp: the relay agent on shortened waits
std::vector<py::Entry> upload_entries();            // upload_ext.cpp: the upload error's scrub, called directly

}  // namespace orvex::testext
