/*
 * Builds error values for failed file calls and reads a regular file into a string under a size
 * bound. Each error pairs a code with a text, and the errors that name a path all quote it through
 * the same helper. The read checks the path, opens it, checks the open descriptor, then loops
 * until end of file. A failure at any point returns an error and drops what was read so far.
 */
#include "core/base/files.hpp"

#include "core/base/interrupt.hpp"
#include "core/base/text.hpp"
#include "core/base/unique_fd.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace orvex::files {

IoError IoError::from_errno(int err) {
    // The generic category lets callers compare the code with std::errc values.
    return {std::error_code(err, std::generic_category()), std::strerror(err)};
}

IoError IoError::from_errno_at(int err, const fs::path& path) {
    return {std::error_code(err, std::generic_category()),
            std::string(std::strerror(err)) + " at path " + quoted_path(path)};
}

IoError IoError::from_code(std::error_code ec) {
    return {ec, ec.message()};
}

std::string path_text(const fs::path& p) {
    return text::decode_utf8_lossy(p.native());
}

std::string quoted_path(const fs::path& p) {
    return "\"" + path_text(p) + "\"";
}

IoError not_a_regular_file(const fs::path& path, ::mode_t mode) {
    const char* what = S_ISDIR(mode)    ? "a directory"
                       : S_ISFIFO(mode) ? "a named pipe (FIFO)"
                       : S_ISSOCK(mode) ? "a socket"
                       : S_ISCHR(mode)  ? "a character device"
                       : S_ISBLK(mode)  ? "a block device"
                                        : nullptr;
    const int code = S_ISDIR(mode) ? EISDIR : EINVAL;
    // None of the kinds above matched, so the text only says what the path is not.
    if (!what)
        return {std::error_code(code, std::generic_category()), fmt::format("{} is not a regular file", quoted_path(path))};
    return {std::error_code(code, std::generic_category()),
            fmt::format("{} is {}, not a regular file", quoted_path(path), what)};
}

IoResult<std::string> read_whole_file(const fs::path& path, std::size_t limit) {
    return rt::long_step([&]() -> IoResult<std::string> {
        // Looked at before it is opened (opening a device may do something), and again
        // once open (the path may have changed meanwhile).
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
        if (!S_ISREG(st.st_mode)) return std::unexpected(not_a_regular_file(path, st.st_mode));
        // With O_NONBLOCK, a FIFO put at the path after the first check cannot hold the open until
        // a writer comes.
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!fd) return std::unexpected(IoError::from_errno(errno));
        if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
        // This tests the descriptor that is read from, and the size used below comes from the same
        // fstat.
        if (!S_ISREG(st.st_mode)) return std::unexpected(not_a_regular_file(path, st.st_mode));
        const auto too_large = [&] {
            return IoError{std::make_error_code(std::errc::file_too_large),
                           fmt::format("{} is larger than {} bytes, the most that is read of a file as a whole",
                                       quoted_path(path), limit)};
        };
        if (static_cast<std::uintmax_t>(st.st_size) > limit) return std::unexpected(too_large());
        constexpr std::size_t chunk = 1 << 20;
        std::string content;
        // The size only reserves room; the loop finds the real end, so a file that grew or shrank
        // still reads correctly.
        content.reserve(static_cast<std::size_t>(st.st_size));
        for (;;) {
            if (rt::interrupted())
                return std::unexpected(
                    IoError{std::make_error_code(std::errc::interrupted), std::string(rt::interrupted_text)});
            // One byte beyond the bound tells a file that grew past it.
            const std::size_t want = std::min(chunk, limit + 1 - content.size());
            const std::size_t at = content.size();
            content.resize(at + want);
            const ssize_t n = ::read(fd.get(), content.data() + at, want);
            if (n < 0) {
                const int err = errno;
                content.resize(at);
                // Goes back through the interrupt check before reading again.
                if (err == EINTR) continue;
                return std::unexpected(IoError::from_errno(err));
            }
            // Drops the unfilled tail after a short read, so the next one continues right behind
            // it.
            content.resize(at + static_cast<std::size_t>(n));
            if (n == 0) break;
            if (content.size() > limit) return std::unexpected(too_large());
        }
        return content;
    });
}

}  // namespace orvex::files
