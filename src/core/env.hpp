// The process environment, behind one process-wide lock.
//
// Every read and write of environment variables in the system goes through these
// functions, so that a read never meets a variable half set. Nothing else may call
// getenv/setenv/unsetenv, and no library may be left to read the environment on its
// own (read the values here and hand them to the library explicitly).
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::env {

// The lock itself, for a caller that reads or writes several variables as one step.
std::recursive_mutex& lock();

// The raw value of a variable, or nothing when it is unset.
std::optional<std::string> get_raw(std::string_view name);

// The value when it is set and valid UTF-8; otherwise nothing.
std::optional<std::string> get(std::string_view name);

// The value when it is set, valid UTF-8 and not blank after trimming white space.
std::optional<std::string> get_non_blank(std::string_view name);

// Every variable as "NAME=value" entries, in the environment's own order, read as one
// step (for handing the whole environment to a child process).
std::vector<std::string> snapshot();

void set(std::string_view name, std::string_view value);
void unset(std::string_view name);

}  // namespace orvex::env
