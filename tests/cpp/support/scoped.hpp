// What tests set up and take down again (a temporary directory, a variable), and the
// real files and processes they look at afterwards.
#pragma once

#include "core/base/env.hpp"
#include "support/eventually.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <list>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace orvex::testing {

// A fresh directory under the system's temporary directory, removed with everything in
// it (links are removed, not followed).
class TempDir {
public:
    explicit TempDir(std::string_view prefix = "orvex_test_") {
        std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

// Sets a variable (or unsets it, for none) for the test's duration; the old value comes
// back at the end.
class ScopedVar {
public:
    ScopedVar(std::string name, std::optional<std::string> value) : name_(std::move(name)), old_(env::get_raw(name_)) {
        if (value) env::set(name_, *value);
        else env::unset(name_);
    }
    ~ScopedVar() {
        if (old_) env::set(name_, *old_);
        else env::unset(name_);
    }
    ScopedVar(const ScopedVar&) = delete;
    ScopedVar& operator=(const ScopedVar&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Unsets each named variable for the test's duration; the old values come back at the
// end.
class ScopedUnset {
public:
    template <class Names>
    explicit ScopedUnset(const Names& names) {
        for (const auto& name : names) saved_.emplace_back(std::string(name), std::nullopt);
    }
    ScopedUnset(std::initializer_list<const char*> names) : ScopedUnset(std::vector<const char*>(names)) {}

private:
    std::list<ScopedVar> saved_;
};

// The whole content of a file; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the content of a file (created when missing).
inline void write_file(const std::filesystem::path& p, std::string_view content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

// Changes the working directory of this process for the test's duration (every
// thread's: for tests that start no work of their own meanwhile).
class ScopedChdir {
public:
    explicit ScopedChdir(const std::filesystem::path& to) : old_(std::filesystem::current_path()) {
        std::filesystem::current_path(to);
    }
    ~ScopedChdir() {
        std::error_code ec;
        std::filesystem::current_path(old_, ec);
    }
    ScopedChdir(const ScopedChdir&) = delete;
    ScopedChdir& operator=(const ScopedChdir&) = delete;

private:
    std::filesystem::path old_;
};

// Whether process `pid` has ended: gone, or a zombie waiting for its parent.
inline bool process_gone(pid_t pid) {
    const std::string stat = read_file(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
    if (stat.empty()) return true;
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// process_gone, waited for (a real wait, at most `limit`).
inline bool wait_gone(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return eventually([pid] { return process_gone(pid); }, limit);
}

}  // namespace orvex::testing
