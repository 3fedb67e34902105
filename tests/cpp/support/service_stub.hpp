// The stand-in service for C++ tests: tests/python/support/service_stub.py run as a
// child process. It prints "PORTS <first> <second>" and exits when its stdin closes.
#pragma once

#include "core/env.hpp"
#include "core/http_transport.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "support/json_text.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace orvex::testing {

class ServiceStub {
public:
    ServiceStub() {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::string script = std::string(ORVEX_SOURCE_DIR) + "/tests/python/support/service_stub.py";
        char* argv[] = {const_cast<char*>("python3"), script.data(), nullptr};
        int rc;
        {
            std::lock_guard g(orvex::env::lock());  // the child copies the environment
            rc = posix_spawnp(&pid_, "python3", &fa, nullptr, argv, environ);
        }
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        if (rc != 0) throw std::runtime_error("cannot start the stub server");
        stdin_fd_ = in[1];
        out_ = fdopen(out[0], "r");
        unsigned a = 0, b = 0;
        if (!out_ || fscanf(out_, "PORTS %u %u", &a, &b) != 2) throw std::runtime_error("stub server gave no ports");
        port1 = static_cast<std::uint16_t>(a);
        port2 = static_cast<std::uint16_t>(b);
    }
    ~ServiceStub() {
        close(stdin_fd_);  // the server exits when its stdin closes
        int st;
        waitpid(pid_, &st, 0);
        if (out_) fclose(out_);
    }
    ServiceStub(const ServiceStub&) = delete;
    ServiceStub& operator=(const ServiceStub&) = delete;

    std::string base(int which = 1) const {
        return "http://127.0.0.1:" + std::to_string(which == 1 ? port1 : port2);
    }

    std::uint16_t port1 = 0, port2 = 0;

private:
    pid_t pid_ = 0;
    int stdin_fd_ = -1;
    FILE* out_ = nullptr;
};

// One server for the whole test program.
inline ServiceStub& service_stub() {
    static ServiceStub s;
    return s;
}

// Shorthands: the one server, and the base URL of its first port.
inline ServiceStub& stub() { return service_stub(); }
inline std::string stub_base() { return service_stub().base(1); }

// The values of a header in one of the stub's echo records ({"headers": [[name, value], ...]}),
// names compared without regard to case.
inline std::vector<std::string> header_values(const orvex::json::Value& rec, std::string_view name) {
    std::vector<std::string> out;
    for (const auto& h : rec.at("headers")) {
        std::string n = h.at(0).get<std::string>();
        if (text::iequals_ascii(n, name)) out.push_back(h.at(1).get<std::string>());
    }
    return out;
}

// A request to one of the stub's control routes (/__log, /__script); the answer's JSON.
inline orvex::json::Value control_request(const std::string& method, const std::string& url,
                                          std::optional<std::string> body = std::nullopt) {
    orvex::http::HttpTransport t;
    orvex::http::Request req;
    req.method = method;
    req.url = url;
    if (body) {
        req.headers.emplace_back("Content-Type", "application/json");
        req.body = std::move(body);
    }
    auto r = orvex::rt::block_on(t.send(std::move(req)));
    if (!r) throw std::runtime_error("stub control request failed: " + r.error().message);
    return orvex::test::parse(r->body);
}

// The requests the server at `base` received since the last call.
inline orvex::json::Value stub_log(const std::string& base) { return control_request("GET", base + "/__log"); }

// Programs the answers of one route (service_stub.py, /__script).
inline void script(const std::string& base, std::string_view method, std::string_view path,
                   const orvex::json::Value& replies) {
    orvex::json::Value spec = {{"method", method}, {"path", path}, {"replies", replies}};
    control_request("POST", base + "/__script", orvex::json::dump(spec));
}

inline void reset_scripts(const std::string& base) { control_request("DELETE", base + "/__script"); }

}  // namespace orvex::testing
