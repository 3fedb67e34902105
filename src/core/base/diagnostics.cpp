#include "core/base/diagnostics.hpp"

#include <cerrno>

#include <unistd.h>

namespace orvex::diag {

void write_to_descriptor(Stream stream, std::string_view text) noexcept {
    const int fd = stream == Stream::Out ? STDOUT_FILENO : STDERR_FILENO;
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

void write(Stream stream, std::string_view text) noexcept {
    if (text.empty()) return;
    CallLines* sink = detail::t_open;
    if (!sink) {
        write_to_descriptor(stream, text);
        return;
    }
    try {
        sink->lines_.push_back(Line{stream, std::string(text)});
    } catch (...) {
        // No memory to keep it: the line still reaches its reader, ahead of the ones
        // kept before it, which is the lesser harm than losing it.
        write_to_descriptor(stream, text);
        return;
    }
    ++sink->written_;
}

CallLines::~CallLines() {
    detail::t_open = outer_;
    for (const Line& line : lines_) write_to_descriptor(line.stream, line.text);
}

}  // namespace orvex::diag
