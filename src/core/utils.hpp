// Path, file and JSON utilities of the local configuration: the per-user directory
// and its fixed paths, executable and configuration-file lookups, file-type and
// hidden-path tests, private directories and atomically written private files,
// JSON files with comments, the import paths of a Python application and the
// log-line filter of the coding-agent tool. Nothing here keeps state.
#pragma once

#include "core/errors.hpp"
#include "core/base/files.hpp"
#include "core/base/json.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace orvex::utils {

namespace fs = std::filesystem;

// The errors of the platform's file services and the path texts (core/base/files.hpp).
using files::IoError;
using files::IoResult;
using files::path_text;

// ---------------------------------------------------------------- per-user paths

// `HOME` when set and not empty, else the account entry of the real user id, else ".".
fs::path home_dir();

fs::path orvex_home_dir();               // home / ".orvex-ai"
fs::path orvex_bin_dir();                // home / ".orvex-ai" / "bin"
fs::path orvex_user_config_path();       // home / ".orvex-ai" / "user_config.json"
fs::path orvex_container_config_path();  // home / ".orvex-ai" / "container_config.json"

// ---------------------------------------------------------------- lookups and tests

// The first `dir/name` over the entries of `PATH` that is a regular file.
std::optional<fs::path> get_bin_path(std::string_view name);

// True when `path` is a regular file whose extension equals `ext` ("." prepended
// when missing), letter case counting.
bool is_file_type(const fs::path& path, std::string_view ext);

// InvalidInput "{path} is not a {ext} file" unless `is_file_type`.
Result<void> validate_file_type(const fs::path& path, std::string_view ext);

// True when a component of `path` (below `root`, when the path lies under it)
// begins with ".".
bool is_hidden_path(const fs::path& path, const fs::path& root);

// home/home_subdir/filename if it exists, else dirname(bin)/filename if it exists.
std::optional<fs::path> find_config_path(const fs::path& bin, const fs::path& home_subdir,
                                         const fs::path& filename);

// Regular files of home/dir_name whose extension is exactly `ext` (no leading "."),
// in listing order.
std::vector<fs::path> get_home_config_file_paths(const fs::path& dir_name, std::string_view ext);

// Removes `file` and then `dir` recursively, when `file` lies inside `dir`, component
// by component, both read as the system reads them: made absolute, each link on the way
// followed, so that a ".." after a link leads to the parent of the link's target (as for
// rm). Nothing is removed through a symbolic link: a `dir` that is a link goes as the link
// alone, never its target or what lies below it (nor `file`, reached through that link;
// what is inside is judged against the target), a `dir` that a link on the way leads to is
// refused ("refusing to remove {}: it is reached through a symbolic link"), and links
// below `dir` go as links. A directory that is the file-system root, holds the home
// directory or is (or holds) the working directory (each found by device and inode, so "."
// and every other spelling count) is never removed. Refused, nothing is removed. The
// removal is a long step (core/base/interrupt.hpp): stopped for its caller, it ends where
// it is, what was removed staying removed.
Result<void> cleanup_paths(const fs::path& file, const fs::path& dir);

// ---------------------------------------------------------------- private files

// Creates `path` with its missing parents (default mode) and sets its own mode to
// 0700 (a failure of the mode change is ignored).
IoResult<void> ensure_private_dir(const fs::path& path);

// Creates `path` with its missing parents, each directory made here with mode 0700
// (before the umask); directories that exist already are left as they are. An
// existing file in the way fails (EEXIST).
IoResult<void> create_private_dirs(const fs::path& path);

// `length` random characters [A-Za-z0-9], for names that must not collide (not a
// secret).
std::string random_suffix(std::size_t length = 6);

// A new random UUID (version 4) as lower-case hyphenated text.
std::string random_uuid();

// Writes all of `data` to `fd` (interrupted writes resumed); 0, or the errno of the
// write that failed.
int write_all(int fd, std::string_view data);

// One step of an atomic write, for callers that report each step in their own words.
enum class AtomicStep : std::uint8_t { CreateTemp, Write, Sync, Rename };

struct AtomicWriteError {
    AtomicStep step;
    IoError error;
};

struct AtomicWriteOptions {
    // Name of the temporary file before its six random characters [A-Za-z0-9];
    // empty: the target's file name followed by ".".
    std::string temp_prefix;
    // Mode set on the temporary file after its creation (always created 0600) and on
    // the target after the rename; failures of the mode changes are ignored.
    std::uint32_t mode = 0600;
    // A failed flush to disk is an error (step Sync) instead of being ignored.
    bool fail_on_sync_error = false;
};

// Writes `content` to a fresh temporary file in the target's directory (created
// exclusively with mode 0600; up to 65536 names are tried, then "too many temporary
// files exist"), flushes it to disk and renames it over `path`. The directory must
// exist; a path without a file name is the caller's business. The temporary file
// is removed whenever a step after its creation fails. The errors of the creation
// and of the write name the temporary file (" at path \"...\"").
std::expected<void, AtomicWriteError> write_atomic(const fs::path& path, std::string_view content,
                                                   const AtomicWriteOptions& options = {});

// Replaces `path` atomically with `content`: the missing directories of its parent
// made private (`create_private_dirs`; an existing directory keeps its mode), then
// `write_atomic` with the given mode. A path without a parent (root, empty) writes
// nothing and succeeds.
IoResult<void> write_private_text(const fs::path& path, std::string_view content, std::uint32_t mode = 0600);

// Pretty JSON (two-space indent, keys as the value holds them, i.e. sorted, final
// newline) through `write_private_text` with mode 0600.
IoResult<void> write_private_json(const fs::path& path, const json::Value& value);

// Pretty JSON with its final newline: parents created (default mode), plain
// create-or-truncate write with the default file mode. Not atomic. A target that is no
// regular file (a FIFO, a device, a directory) is refused, naming it, before anything
// is written (opening it never blocks).
IoResult<void> create_and_write_json(const fs::path& path, const json::Value& value);

// ---------------------------------------------------------------- whole files

// The one reader of whole files (core/base/files.hpp): regular files only, opened without
// blocking, bounded, a long step.
using files::max_whole_file_bytes;
using files::read_whole_file;

// ---------------------------------------------------------------- JSON with comments

// The document in `path` after stripping comments; an empty object when the file is
// missing, unreadable, not UTF-8 or not valid JSON.
json::Tree load_json_to_value(const fs::path& path);

// Removes "//" line comments (keeping the line feed) and "/* */" block comments
// outside string literals.
std::string strip_json_comments(std::string_view text);

// ---------------------------------------------------------------- misc

// Import paths of a Python application: its directory, the package's parent when the
// directory holds "__init__.py", `repo_root`, then the entries of `PYTHONPATH`;
// empty texts and repeats skipped.
std::vector<std::string> compute_import_paths(const fs::path& app, const std::optional<fs::path>& repo_root);

// True for the noisy telemetry lines of the coding-agent tool.
bool should_filter_log_line(std::string_view line);

// The grandparent of the core library's source directory recorded at build time.
std::optional<fs::path> repo_root();

}  // namespace orvex::utils
