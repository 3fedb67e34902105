// Local files read whole, and the errors of the platform's file services: the one way
// every part of the system (the transport's trusted certificates as much as the
// configuration files) reads a file whole.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace orvex::files {

namespace fs = std::filesystem;

// An error of the platform's file services: its kind (an errno-style code) and its
// message text. The text is the platform's description of the code, possibly
// followed by " at path \"{}\"" naming the file that failed.
struct IoError {
    std::error_code code;
    std::string message;

    static IoError from_errno(int err);
    static IoError from_errno_at(int err, const fs::path& path);  // "... at path \"p\""
    static IoError from_code(std::error_code ec);

    const std::string& to_string() const { return message; }
};

template <class T>
using IoResult = std::expected<T, IoError>;

// Path as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const fs::path& p);

// The path as text in double quotes, as error texts name it.
std::string quoted_path(const fs::path& p);

// The error of a path that is no regular file, naming it and what it is (`mode` as stat
// gave it): "\"p\" is a named pipe (FIFO), not a regular file" (EISDIR for a directory,
// EINVAL otherwise).
IoError not_a_regular_file(const fs::path& path, ::mode_t mode);

// The most bytes that `read_whole_file` takes: no configuration, credential, certificate
// or TOML file comes near it.
inline constexpr std::size_t max_whole_file_bytes = std::size_t{64} << 20;

// The content of the file at `path`, read whole: the one way every local file is read
// whole. Only a regular file is read: anything else (a FIFO, a socket, a device, a
// directory, through links too) is refused before a byte is read, as is a file of more
// than `limit` bytes, each with an error that names the path; the file is opened without
// blocking, so nothing at the path can hold the caller. The read is a long step
// (core/base/interrupt.hpp): from Python with the interpreter lock released, answering Ctrl-C
// (an interrupted read fails with rt::interrupted_text). A failure to open or read gives
// the platform's error text (IoError::from_errno: "No such file or directory").
IoResult<std::string> read_whole_file(const fs::path& path, std::size_t limit = max_whole_file_bytes);

}  // namespace orvex::files
