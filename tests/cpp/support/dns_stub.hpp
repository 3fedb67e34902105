// The stand-in DNS server for C++ tests: tests/python/support/dns_stub.py run as a child
// process with a zone given as JSON; it prints "PORT <n>" and serves until its stdin closes.
#pragma once

#include "core/env.hpp"

#include <fmt/format.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>

extern char** environ;

namespace orvex::testing {

// tests/python/support/dns_stub.py as a child process; it serves until its stdin closes.
class DnsStandIn {
public:
    explicit DnsStandIn(const std::string& config) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::string script = std::string(ORVEX_SOURCE_DIR) + "/tests/python/support/dns_stub.py";
        std::string conf = config;
        char* argv[] = {const_cast<char*>("python3"), script.data(), conf.data(), nullptr};
        int rc;
        {
            std::lock_guard g(orvex::env::lock());
            rc = ::posix_spawnp(&pid_, "python3", &fa, nullptr, argv, environ);
        }
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        if (rc != 0) throw std::runtime_error("cannot start the DNS stand-in");
        stdin_fd_ = in[1];
        FILE* f = ::fdopen(out[0], "r");
        unsigned p = 0;
        if (!f || std::fscanf(f, "PORT %u", &p) != 1) throw std::runtime_error("the DNS stand-in gave no port");
        std::fclose(f);
        port = static_cast<std::uint16_t>(p);
    }
    ~DnsStandIn() {
        ::close(stdin_fd_);
        int st;
        ::waitpid(pid_, &st, 0);
    }
    std::string server() const { return fmt::format("127.0.0.1:{}", port); }

    std::uint16_t port = 0;

private:
    pid_t pid_ = 0;
    int stdin_fd_ = -1;
};

}  // namespace orvex::testing
