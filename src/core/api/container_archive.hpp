// The build context of a container deployment: a directory packed into the
// gzip-compressed tar archive that the deployment uploads (api/container.hpp).
#pragma once

#include "core/errors.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace orvex::api::container {

// Receives one diagnostic line (without its line break); the default writes it to
// standard error (diag::error_line, core/base/diagnostics.hpp).
using WarningSink = std::function<void(const std::string& line)>;

// The context directory packed into one gzip member (level 6, no file name, zero
// modification time) holding a GNU tar stream: every regular file below the
// directory, depth first and in byte order of the names within each directory, under
// its path relative to the directory ("a/b.txt"; long names through the GNU long-name
// entry), with its permission bits, owner and group ids, size and modification time;
// then the 1024-byte end marker. The same tree gives the same bytes.
//
// Symbolic links are followed: one to a file is stored as a file with the target's
// contents under the link's name, one to a directory walked under the link's path. A
// link whose target lies outside the context directory (after resolving every link
// on the way) is skipped and named in one warning line; a link back to a directory
// that encloses it is not walked again (each directory appears once on any path, so a
// cycle of links ends); a dangling link, a socket, a pipe or a device is skipped. The
// archive holds exactly what the walk admitted: directories are opened through their
// parent's descriptor and files by their real path, neither followed if it is a link
// by then, and what was opened must be what was walked (a regular file or directory,
// the same device and inode); an entry replaced meanwhile (by a link out of the
// directory, say) is skipped and named in one warning line, never read.
//
// Packing stops when its caller wants it to (rt::interrupted, looked at between entries
// and pieces of a file): Internal "interrupted", and nothing is returned to send.
//
// Errors: InvalidInput "context dir not found: {}" (the path's metadata cannot be read,
// links followed) and "context path is not a directory: {}"; Internal "failed to read
// dir: {}", "failed to read entry: {}", "failed to add file to archive: {}", "failed to
// finish archive: {}", "failed to finalize archive: {}" and "failed to write archive:
// {}" with the system's or the archive writer's text. The whole archive is built in
// memory, read file by file in pieces; nothing is sent here.
Result<std::string> package_context(std::string_view context_dir, const WarningSink& warn = {});

}  // namespace orvex::api::container
