// Container deployment with a clock of the test's own: the wait's 5-second pauses are
// recorded and pass at once, so a Python test follows a deployment through several
// status reads against the stand-in service without sleeping.
#include "core/api/client.hpp"
#include "core/api/container.hpp"
#include "python/bridge/errors.hpp"
#include "python/bridge/function.hpp"
#include "python/bridge/record_class.hpp"
#include "python/bridge/wait.hpp"
#include "testext.hpp"

#include <chrono>
#include <memory>
#include <vector>

namespace orvex::testext {

namespace {

// deploy_with_recorded_pauses(name, context_dir, backend_url, api_key, build_timeout_s=600.0):
// container_deploy_from_dir(name, "Dockerfile", context_dir, "run", wait_for_ready=True,
// ...) on a clock that moves only by the pauses; returns (the answer's dict, [each
// pause in ms]). Core errors are raised as the module raises them.
const py::Function deploy_with_recorded_pauses{"deploy_with_recorded_pauses",
    "(name, context_dir, backend_url, api_key, build_timeout_s=600.0)",
    [](std::string name, std::string context_dir, std::string backend_url, std::string api_key,
       double build_timeout_s) -> py::ref {
        struct Clock {
            std::chrono::nanoseconds t{0};
            std::vector<std::int64_t> pauses;
        };
        auto clock = std::make_shared<Clock>();
        polling::PollTiming timing;
        timing.now = [clock] { return clock->t; };
        timing.wait = [clock](std::chrono::milliseconds d) -> boost::asio::awaitable<void> {
            clock->pauses.push_back(d.count());
            clock->t += d;
            co_return;
        };
        auto client = api::client::resolve_orvex_client(api_key, backend_url);
        if (!client) {
            py::set_core_error(client.error());
            throw py::error_already_set{};
        }
        api::types::ContainerDeploySpec spec;
        spec.name = std::move(name);
        spec.dockerfile_path = "Dockerfile";
        spec.entrypoint = "run";
        api::container::ContainerDeployClient deploy(client->http, timing);
        auto r = py::block_on(deploy.deploy_from_dir(std::move(spec), std::move(context_dir), true, build_timeout_s));
        if (!r) {
            py::set_core_error(r.error());
            throw py::error_already_set{};
        }
        py::ref answer = py::record_dict(*r);
        py::ref pauses = py::to_py(clock->pauses);
        return py::ref::checked(PyTuple_Pack(2, answer.get(), pauses.get()));
    }};

}  // namespace

std::vector<py::Entry> container_deploy_entries() { return {deploy_with_recorded_pauses}; }

}  // namespace orvex::testext
