// A stand-in server of tests/python/support run as a child process:
// `python3 tests/python/support/<script> <args...>`. It announces where it listens in
// one line on its standard output (read with `announcement`) and exits when its
// standard input closes, which the destructor does before it waits for it.
#pragma once

#include "core/base/env.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace orvex::testing {

class StandIn {
public:
    explicit StandIn(std::string_view script, std::vector<std::string> args = {}) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::string path = std::string(ORVEX_SOURCE_DIR) + "/tests/python/support/" + std::string(script);
        std::vector<char*> argv = {const_cast<char*>("python3"), path.data()};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int rc;
        {
            std::lock_guard g(orvex::env::lock());  // the child copies the environment
            rc = ::posix_spawnp(&pid_, "python3", &fa, nullptr, argv.data(), environ);
        }
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        if (rc != 0) {
            ::close(in[1]);
            ::close(out[0]);
            throw std::runtime_error("cannot start the stand-in " + std::string(script));
        }
        stdin_fd_ = in[1];
        out_ = ::fdopen(out[0], "r");
        if (!out_) throw std::runtime_error("fdopen");
    }
    ~StandIn() {
        ::close(stdin_fd_);
        int st;
        ::waitpid(pid_, &st, 0);
        if (out_) std::fclose(out_);
    }
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    // Reads the announcement with fscanf(`format`, ...); throws `what` when it does not
    // match every field.
    template <class... Fields>
    void announcement(const char* format, const char* what, Fields*... fields) {
        if (std::fscanf(out_, format, fields...) != static_cast<int>(sizeof...(Fields))) throw std::runtime_error(what);
    }

private:
    pid_t pid_ = 0;
    int stdin_fd_ = -1;
    FILE* out_ = nullptr;
};

}  // namespace orvex::testing
