// The environment writer of the module: changes that core code makes to the process
// environment from a Python thread (env::set / env::unset called synchronously by a
// Python-facing function) go through `os.environ`, so that Python code sees them in
// `os.environ` and `os.getenv`; waits for the environment lock release the interpreter
// lock. See core/base/env.hpp for the rules.
#pragma once

namespace orvex::py {

// Installs the writer (idempotent); called by the module's initialisation.
void install_env_writer() noexcept;

}  // namespace orvex::py
