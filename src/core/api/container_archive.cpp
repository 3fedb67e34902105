#include "core/api/container_archive.hpp"

#include "core/text.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

namespace orvex::api::container {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

// The file descriptor of one open file, closed on the way out.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

struct ArchiveFree {
    void operator()(struct archive* a) const { archive_write_free(a); }
};
struct EntryFree {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// One regular file to store: where to read it and the name it gets.
struct PackFile {
    std::string source;  // the path opened (a link's resolved target)
    std::string name;    // the entry name, relative to the root
    std::uint64_t size = 0;
};

// The walk ends early at the first listing that fails; the files before it are stored
// first, so the first failure in walk order is the one reported.
using PackItem = std::variant<PackFile, CoreError>;

class ContextWalk {
public:
    ContextWalk(std::string root_real, const WarningSink& warn) : root_real_(std::move(root_real)), warn_(warn) {}

    // Lists `dir` (its relative name `rel`, "" for the root) and everything below it.
    // False once an error item was added (the walk stops).
    bool add_dir_to_archive(const std::string& dir, const std::string& rel, dev_t dev, ino_t ino) {
        ancestors_.emplace_back(dev, ino);
        bool ok = walk(dir, rel);
        ancestors_.pop_back();
        return ok;
    }

    std::vector<PackItem> items;
    std::uint64_t tar_bytes = 1024;  // the end marker

private:
    bool walk(const std::string& dir, const std::string& rel) {
        std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
        if (!d) return fail(CoreError::internal(fmt::format("failed to read dir: {}", errno_text(errno))));
        std::vector<std::string> names;
        for (;;) {
            errno = 0;
            dirent* e = ::readdir(d.get());
            if (!e) {
                if (errno != 0)
                    return fail(CoreError::internal(fmt::format("failed to read entry: {}", errno_text(errno))));
                break;
            }
            std::string_view n = e->d_name;
            if (n == "." || n == "..") continue;
            names.emplace_back(n);
        }
        d.reset();
        // Byte order of the names: the listing order of the file system depends on how
        // the directory came to be, and the archive must not.
        std::sort(names.begin(), names.end());
        for (const std::string& n : names) {
            std::string path = dir.ends_with('/') ? dir + n : dir + "/" + n;
            std::string name = rel.empty() ? n : rel + "/" + n;
            if (!add_entry(path, name)) return false;
        }
        return true;
    }

    bool add_entry(const std::string& path, const std::string& name) {
        struct stat ls {};
        if (::lstat(path.c_str(), &ls) != 0) return true;  // unreadable metadata: skipped
        std::string source = path;
        struct stat st = ls;
        if (S_ISLNK(ls.st_mode)) {
            std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
            if (!real) return true;  // dangling, a loop of links, or unreadable: skipped
            std::string target = real.get();
            if (!inside_root(target)) {
                warn_line(fmt::format(
                    "[orvex_ai_core] build context: skipped symbolic link {} -> {}: its target is outside the "
                    "context directory",
                    text::escape_controls(name), text::escape_controls(target)));
                return true;
            }
            if (::stat(target.c_str(), &st) != 0) return true;
            source = std::move(target);
        }
        if (S_ISDIR(st.st_mode)) {
            // A directory that encloses this entry (reached again through a link or a
            // bind mount) is already being walked: walking it once more would never end.
            for (const auto& [dev, ino] : ancestors_)
                if (dev == st.st_dev && ino == st.st_ino) return true;
            return add_dir_to_archive(source, name, st.st_dev, st.st_ino);
        }
        if (S_ISREG(st.st_mode)) {
            const auto size = static_cast<std::uint64_t>(st.st_size);
            // The header, a long-name entry (name, NUL, padded) when the name needs one,
            // and the contents padded to whole blocks.
            std::uint64_t bytes = 512 + (size + 511) / 512 * 512;
            if (name.size() >= 100) bytes += 512 + (name.size() + 1 + 511) / 512 * 512;
            tar_bytes += bytes;
            items.emplace_back(PackFile{std::move(source), name, size});
        }
        return true;  // sockets, pipes, devices: skipped
    }

    bool inside_root(const std::string& target) const {
        if (root_real_ == "/") return true;
        return target == root_real_ ||
               (target.size() > root_real_.size() && target.starts_with(root_real_) && target[root_real_.size()] == '/');
    }

    bool fail(CoreError e) {
        items.emplace_back(std::move(e));
        return false;
    }

    void warn_line(const std::string& line) const {
        if (warn_) {
            warn_(line);
            return;
        }
        std::string out = line + "\n";
        std::fwrite(out.data(), 1, out.size(), stderr);
        std::fflush(stderr);
    }

    std::string root_real_;
    const WarningSink& warn_;
    std::vector<std::pair<dev_t, ino_t>> ancestors_;
};

// The archive writer's sink: the compressed bytes appended to one buffer.
la_ssize_t append_output(struct archive*, void* client, const void* buffer, size_t length) {
    static_cast<std::string*>(client)->append(static_cast<const char*>(buffer), length);
    return static_cast<la_ssize_t>(length);
}

// Room for the whole archive at once, so that it never moves while it grows: a move
// would hold the old and the new buffer at the same time. Pages of the room that are
// never written take no memory. Without room (too large to reserve) the buffer grows
// as usual.
void reserve_room(std::string& out, std::uint64_t tar_bytes) {
    // Deflate's worst case (stored blocks) plus the gzip header and trailer.
    const std::uint64_t bound = tar_bytes + tar_bytes / 1000 + (std::uint64_t{1} << 16);
    try {
        if (bound < out.max_size()) out.reserve(static_cast<std::size_t>(bound));
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
}

std::string archive_text(struct archive* a) {
    const char* s = archive_error_string(a);
    return s ? s : "unknown archive error";
}

constexpr std::size_t kReadChunk = std::size_t{1} << 20;

// Appends one file: its header from the opened file's own metadata, then its contents
// read in pieces (a file that shrank meanwhile is padded, one that grew is cut at the
// size of its header).
Result<void> append_file(struct archive* a, archive_entry* entry, const PackFile& f, std::vector<char>& chunk) {
    auto failed = [](std::string text) {
        return std::unexpected(CoreError::internal(fmt::format("failed to add file to archive: {}", text)));
    };
    Fd fd(::open(f.source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.fd < 0) return failed(errno_text(errno));
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0) return failed(errno_text(errno));
    if (!S_ISREG(st.st_mode)) return {};  // replaced since the walk: no longer a file

    archive_entry_clear(entry);
    archive_entry_copy_pathname(entry, f.name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, st.st_mode & 07777);
    archive_entry_set_uid(entry, static_cast<la_int64_t>(st.st_uid));
    archive_entry_set_gid(entry, static_cast<la_int64_t>(st.st_gid));
    archive_entry_set_size(entry, static_cast<la_int64_t>(st.st_size));
    archive_entry_set_mtime(entry, st.st_mtime, 0);
    if (archive_write_header(a, entry) != ARCHIVE_OK) return failed(archive_text(a));

    auto left = static_cast<std::uint64_t>(st.st_size);
    while (left > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
        const ssize_t got = ::read(fd.fd, chunk.data(), want);
        if (got < 0) {
            if (errno == EINTR) continue;
            return failed(errno_text(errno));
        }
        if (got == 0) break;
        if (archive_write_data(a, chunk.data(), static_cast<size_t>(got)) < 0) return failed(archive_text(a));
        left -= static_cast<std::uint64_t>(got);
    }
    if (archive_write_finish_entry(a) != ARCHIVE_OK) return failed(archive_text(a));
    return {};
}

}  // namespace

Result<std::string> package_context(std::string_view context_dir, const WarningSink& warn) {
    const std::string path(context_dir);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::unexpected(CoreError::invalid_input(fmt::format("context dir not found: {}", path)));
    if (!S_ISDIR(st.st_mode))
        return std::unexpected(CoreError::invalid_input(fmt::format("context path is not a directory: {}", path)));
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) return std::unexpected(CoreError::invalid_input(fmt::format("context dir not found: {}", path)));

    ContextWalk walk(real.get(), warn);
    walk.add_dir_to_archive(path, "", st.st_dev, st.st_ino);

    std::string out;
    reserve_room(out, walk.tar_bytes);
    std::unique_ptr<struct archive, ArchiveFree> a(archive_write_new());
    std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
    if (!a || !entry) return std::unexpected(CoreError::internal("failed to write archive: out of memory"));
    auto setup_failed = [&] {
        return std::unexpected(CoreError::internal(fmt::format("failed to write archive: {}", archive_text(a.get()))));
    };
    // GNU tar headers; no padding of the stream beyond the end marker (the blocking of a
    // tape archive means nothing inside a compressed upload).
    if (archive_write_set_format_gnutar(a.get()) != ARCHIVE_OK) return setup_failed();
    if (archive_write_add_filter_gzip(a.get()) != ARCHIVE_OK) return setup_failed();
    if (archive_write_set_filter_option(a.get(), "gzip", "compression-level", "6") != ARCHIVE_OK) return setup_failed();
    // No time stamp in the gzip header (a null value turns the option off).
    if (archive_write_set_filter_option(a.get(), "gzip", "timestamp", nullptr) != ARCHIVE_OK) return setup_failed();
    if (archive_write_set_bytes_per_block(a.get(), 0) != ARCHIVE_OK) return setup_failed();
    if (archive_write_open2(a.get(), &out, nullptr, &append_output, nullptr, nullptr) != ARCHIVE_OK)
        return setup_failed();

    std::vector<char> chunk(kReadChunk);
    for (const PackItem& item : walk.items) {
        if (const auto* error = std::get_if<CoreError>(&item)) return std::unexpected(*error);
        if (auto r = append_file(a.get(), entry.get(), std::get<PackFile>(item), chunk); !r)
            return std::unexpected(std::move(r.error()));
    }
    // Closing writes the end marker, then flushes the compressor and the gzip trailer.
    if (archive_write_close(a.get()) != ARCHIVE_OK)
        return std::unexpected(CoreError::internal(fmt::format("failed to finish archive: {}", archive_text(a.get()))));
    return out;
}

}  // namespace orvex::api::container
