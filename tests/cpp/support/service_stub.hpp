// The stand-in service for C++ tests: tests/python/support/service_stub.py run as a
// child process. It prints "PORTS <first> <second>" and exits when its stdin closes.
#pragma once

#include "core/env.hpp"
#include "core/json.hpp"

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

// The values of a header in one of the stub's echo records ({"headers": [[name, value], ...]}),
// names compared without regard to case.
inline std::vector<std::string> header_values(const orvex::json::Value& rec, std::string_view name) {
    std::vector<std::string> out;
    for (const auto& h : rec.at("headers")) {
        std::string n = h.at(0).get<std::string>();
        if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            }))
            out.push_back(h.at(1).get<std::string>());
    }
    return out;
}

}  // namespace orvex::testing
