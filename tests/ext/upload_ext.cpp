// The scrub of an upload error's excerpt, called directly (bench/bench_upload_scrub.py
// times it against a plain Python removal): no storage, no transfer.
#include "core/trace_upload_scrub.hpp"
#include "python/bridge/function.hpp"
#include "testext.hpp"

namespace orvex::testext {

namespace {

// upload_scrubbed_excerpt(body, url, chars=200): body is bytes, read in place.
const py::Function upload_scrubbed_excerpt{"upload_scrubbed_excerpt", "(body, url, chars=200)",
    [](PyObject* body, std::string url, std::size_t chars) -> std::string {
        char* data = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(body, &data, &size) != 0) throw py::error_already_set{};
        return trace_upload::scrubbed_excerpt(std::string_view(data, static_cast<std::size_t>(size)), url, chars);
    }};

}  // namespace

std::vector<py::Entry> upload_entries() { return {upload_scrubbed_excerpt}; }

}  // namespace orvex::testext
