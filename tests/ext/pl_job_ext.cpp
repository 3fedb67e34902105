// The prompt-learning job handle with a host table of the test's choosing, so that the
// stream loop's mirrored status read can be followed against the stand-in service on
// loopback host names.
#include "core/orchestration/prompt_learning_job.hpp"
#include "python/bridge/function.hpp"
#include "python/bridge/record_class.hpp"
#include "python/bridge/wait.hpp"
#include "testext.hpp"

namespace orvex::testext {

namespace {

namespace pl = orchestration::prompt_learning;

// pl_stream_with_status_hosts(job_id, api_key, base_url, hosts, timeout_secs=60.0):
// stream_until_complete of a handle made by from_job_id whose host table is `hosts`
// (production API, production mirror, development API, development mirror); the
// result as PromptLearningJob.stream_until_complete gives it.
const py::Function pl_stream_with_status_hosts{"pl_stream_with_status_hosts",
    "(job_id, api_key, base_url, hosts, timeout_secs=60.0)",
    [](std::string job_id, std::string api_key, std::string base_url, std::vector<std::string> hosts,
       double timeout_secs) -> py::ref {
        if (hosts.size() != 4) py::raise(PyExc_ValueError, "hosts: four host names");
        auto job = py::unwrap(pl::PromptLearningJob::from_job_id(job_id, api_key, base_url), py::Raise::display);
        job.set_status_hosts(pl::StatusHosts{hosts[0], hosts[1], hosts[2], hosts[3]});
        auto r = py::block_on(job.stream_until_complete(timeout_secs));
        return py::record_dict(py::unwrap(std::move(r), py::Raise::display));
    }};

}  // namespace

std::vector<py::Entry> pl_job_entries() { return {pl_stream_with_status_hosts}; }

}  // namespace orvex::testext
