// Python class and functions of the local job lifecycle: JobLifecycle and the two
// status-word functions.
#include "core/jobs.hpp"
#include "core/base/record.hpp"
#include "python/bridge/class.hpp"
#include "python/bridge/function.hpp"
#include "python/bridge/ordered.hpp"
#include "python/bridge/values.hpp"

namespace orvex::pyapi {

// One lifecycle per Python object. Every call runs with the interpreter lock held and
// returns at once: the transitions borrow the object exclusively, the readers shared.
struct JobLifecyclePy {
    // Held by value, so the lifecycle lives exactly as long as its Python object. The getters and
    // events() take a const self, and the four transitions take a mutable one.
    jobs::JobLifecycle lifecycle;
};

namespace {

// Both emitted() and events() build their dicts here, so an event has one shape whether it comes
// from the transition that made it or is read back later.
py::ref event_dict(const jobs::JobEvent& e) { return py::ordered_to_pyobject(record::to_ordered(e)); }

// The emitted event, or the refused transition's text as ValueError.
py::ref emitted(Result<jobs::JobEvent> r) { return event_dict(py::unwrap(std::move(r), py::Raise::display)); }

}  // namespace

// The extern matters: a const at namespace scope is otherwise local to its file, and the module's
// registration table refers to this descriptor by name.
extern const py::Class<JobLifecyclePy> JobLifecycle =
    py::Class<JobLifecyclePy>("JobLifecycle")
        .constructor("(job_id)", [](std::string job_id) { return JobLifecyclePy{jobs::JobLifecycle(std::move(job_id))}; })
        .getter("status", [](const JobLifecyclePy& self) { return jobs::status_word(self.lifecycle.status()); })
        .getter("job_id", [](const JobLifecyclePy& self) { return self.lifecycle.job_id(); })
        .getter("elapsed_seconds", [](const JobLifecyclePy& self) { return self.lifecycle.elapsed_seconds(); })
        .method("start", "($self, data=None, message=None)",
                [](JobLifecyclePy& self, PyObject* data, std::optional<std::string> message) {
                    // The data argument is converted before start_with_data is entered, so an
                    // error raised by the conversion leaves the lifecycle as it was. The same
                    // holds for complete and fail.
                    return emitted(self.lifecycle.start_with_data(py::optional_direct_arg(data), std::move(message)));
                })
        .method("complete", "($self, data=None, message=None)",
                [](JobLifecyclePy& self, PyObject* data, std::optional<std::string> message) {
                    return emitted(self.lifecycle.complete_with_message(py::optional_direct_arg(data), std::move(message)));
                })
        .method("fail", "($self, error=None, data=None)",
                [](JobLifecyclePy& self, std::optional<std::string> error, PyObject* data) {
                    // The order differs from start and complete: a single positional argument is
                    // the error text here, but the data there.
                    return emitted(self.lifecycle.fail_with_data(std::move(error), py::optional_direct_arg(data)));
                })
        .method("cancel", "($self, message=None)",
                [](JobLifecyclePy& self, std::optional<std::string> message) {
                    return emitted(self.lifecycle.cancel_with_message(std::move(message)));
                })
        .method("events", "($self)", [](const JobLifecyclePy& self) {
            // Each call builds a new list and converts each event again, so the cost grows with
            // the number of events, and a caller that edits the list does not touch the lifecycle.
            std::vector<py::ref> out;
            for (const auto& e : self.lifecycle.events()) out.push_back(event_dict(e));
            return out;
        });

extern const py::Function job_status_is_terminal{"job_status_is_terminal", "(status)",
    [](std::string_view status) {
        // An unknown word parses to nothing and the && then yields false, so False means either
        // not terminal or not a status. job_status_from_str tells the two apart by returning None
        // for the latter.
        auto s = jobs::parse_job_status(status);
        return s && jobs::is_terminal(*s);
    }};

extern const py::Function job_status_from_str{"job_status_from_str", "(status)",
    [](std::string_view status) -> std::optional<std::string_view> {
        auto s = jobs::parse_job_status(status);
        if (!s) return std::nullopt;
        // The word returned comes from status_word and not from the argument, so the view does not
        // depend on the caller's text.
        return jobs::status_word(*s);
    }};

}  // namespace orvex::pyapi
