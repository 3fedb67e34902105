// Child processes of the tunnel code: the shared facility (core/base/process.hpp) under the
// tunnels' names, its start failures as TunnelError::Process.
#pragma once

#include "core/base/process.hpp"
#include "core/tunnels/errors.hpp"

#include <boost/asio/awaitable.hpp>

namespace orvex::tunnels {

using process::ChildProcess;
using process::CommandOutput;
using process::ExitStatus;
using process::find_on_path;
using process::SpawnedChild;
using process::SpawnOptions;
using process::Stdio;
using process::UniqueFd;

// Starts a child on a worker thread of the shared runtime (process::spawn). A failure to
// start it (the program missing or not executable, no pipes) is TunnelError::Process
// with the system's text ("No such file or directory").
boost::asio::awaitable<TunnelResult<SpawnedChild>> spawn_child(SpawnOptions options);

// Runs a command to its end (process::run): its standard output read whole (when
// piped), its standard error as the options say (Pipe counts as Null). Errors as
// spawn_child, or TunnelError::Process with the text of a failed read or wait.
boost::asio::awaitable<TunnelResult<CommandOutput>> run_command(SpawnOptions options);

}  // namespace orvex::tunnels
