#include "core/api/container_archive.hpp"

#include "core/base/diagnostics.hpp"
#include "core/base/interrupt.hpp"
#include "core/base/text.hpp"
#include "core/base/unique_fd.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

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

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

// The archive writer's sink: the tar stream compressed (gzip, level 6, no time stamp in
// the header) into one buffer. The compression is done here rather than by libarchive's
// own gzip filter so that an archive abandoned half-way (a failure, or its caller
// wanting it to stop) can still be closed cheaply: closing pads the open entry to the
// size its header declared, gigabytes of zeros for a large file, which a discarding
// sink drops unread. (An archive freed without closing, in a failed state, keeps its
// filters' memory: libarchive ends them only when it closes.)
class GzipSink {
public:
    GzipSink(std::string& out) : out_(out) {
        // 15 + 16: the deflate window of 32 KiB, written with a gzip header and trailer
        // (zlib's header has no name, no time stamp and the Unix system code).
        ready_ = deflateInit2(&zs_, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    }
    GzipSink(const GzipSink&) = delete;
    GzipSink& operator=(const GzipSink&) = delete;
    ~GzipSink() {
        if (ready_) deflateEnd(&zs_);
    }

    bool ready() const { return ready_; }
    // From now on every byte written is dropped (the archive is being let go of).
    void discard() { discarding_ = true; }

    // Compresses `length` bytes (finish: and ends the stream). False when zlib fails.
    bool write(const void* data, std::size_t length, bool finish) {
        if (discarding_) return true;
        zs_.next_in = static_cast<Bytef*>(const_cast<void*>(data));
        zs_.avail_in = static_cast<uInt>(length);
        for (;;) {
            Bytef piece[1 << 16];
            zs_.next_out = piece;
            zs_.avail_out = sizeof piece;
            const int r = deflate(&zs_, finish ? Z_FINISH : Z_NO_FLUSH);
            if (r == Z_STREAM_ERROR) return false;
            out_.append(reinterpret_cast<const char*>(piece), sizeof piece - zs_.avail_out);
            if (finish ? r == Z_STREAM_END : zs_.avail_in == 0 && zs_.avail_out != 0) return true;
        }
    }

private:
    std::string& out_;
    z_stream zs_{};
    bool ready_ = false;
    bool discarding_ = false;
};

// The writer's callback: libarchive hands it the tar stream piece by piece (a header, a
// chunk of a file as read, padding), none larger than one read chunk.
la_ssize_t append_output(struct archive* a, void* client, const void* buffer, size_t length) {
    if (!static_cast<GzipSink*>(client)->write(buffer, length, false)) {
        archive_set_error(a, EIO, "compression failed");
        return -1;
    }
    return static_cast<la_ssize_t>(length);
}

// An archive still open is closed into a discarding sink: nothing it writes then is
// kept or compressed, and libarchive lets go of all it holds.
struct ArchiveFree {
    GzipSink* sink;
    void operator()(struct archive* a) const {
        sink->discard();
        archive_write_free(a);
    }
};
struct EntryFree {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// One regular file to store: where to read it, the name it gets and what the walk found
// there (the file read is that one, or none).
struct PackFile {
    std::string source;  // the real path opened (a link's resolved target)
    std::string name;    // the entry name, relative to the root
    std::uint64_t size = 0;
    dev_t dev = 0;
    ino_t ino = 0;
};

// The walk ends early at the first listing that fails; the files before it are stored
// first, so the first failure in walk order is the one reported.
using PackItem = std::variant<PackFile, CoreError>;

CoreError interrupted() { return CoreError::internal(std::string(rt::interrupted_text)); }

std::string joined(const std::string& dir, const std::string& name) {
    return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

void warn_line(const WarningSink& warn, const std::string& line) {
    if (warn) {
        warn(line);
        return;
    }
    diag::error_line(line + "\n");
}

// An entry that was replaced between the walk's look at it and its opening (by a link,
// or by another file): skipped, never read.
void warn_changed(const WarningSink& warn, const std::string& name) {
    warn_line(warn, fmt::format("[orvex_ai_core] build context: skipped {}: it was replaced while the context was packed",
                                text::escape_controls(name)));
}

// `target`, a real path inside the root (`root_real`, open as `root_fd`), opened
// component by component from the root's descriptor, no link followed on the way: the
// directories as paths (O_PATH), the last component with `flags` (O_NOFOLLOW among
// them, so that a link there is opened as itself or refused). -1 with `err` set when a
// component is missing (ENOENT) or is no directory, a link included, by now (ENOTDIR,
// ELOOP).
int open_below_root(int root_fd, const std::string& root_real, const std::string& target, int flags, int& err) {
    std::string_view rest = std::string_view(target).substr(root_real == "/" ? 0 : root_real.size());
    while (rest.starts_with('/')) rest.remove_prefix(1);
    int fd = ::fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) err = errno;
    while (fd >= 0 && !rest.empty()) {
        const std::size_t slash = rest.find('/');
        const bool last = slash == std::string_view::npos;
        const std::string part(rest.substr(0, slash));
        rest.remove_prefix(last ? rest.size() : slash);
        while (rest.starts_with('/')) rest.remove_prefix(1);
        const int next = ::openat(fd, part.c_str(), rest.empty() ? flags : O_PATH | O_NOFOLLOW | O_CLOEXEC);
        err = errno;
        ::close(fd);
        fd = next;
        if (fd >= 0 && !rest.empty()) {
            struct stat st {};
            // A link here is opened as itself (O_PATH): it is never walked through.
            if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
                err = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
                ::close(fd);
                fd = -1;
            }
        }
    }
    return fd;
}

// The walk goes through directories by descriptor, each opened through its parent's
// without following a link, and checks that what it opened is what it looked at (device
// and inode): an entry swapped for a link meanwhile is skipped, never walked or read.
class ContextWalk {
public:
    ContextWalk(std::string root_real, const WarningSink& warn) : root_real_(std::move(root_real)), warn_(warn) {}

    // Lists the directory open as `fd` (its real path `real`, its relative name `rel`,
    // "" for the root) and everything below it. False once an error item was added
    // (the walk stops).
    bool add_dir_to_archive(int fd, const std::string& real, const std::string& rel, dev_t dev, ino_t ino) {
        ancestors_.emplace_back(dev, ino);
        bool ok = walk(fd, real, rel);
        ancestors_.pop_back();
        return ok;
    }

    // The root, opened from its real path.
    bool add_root(int root_fd, dev_t dev, ino_t ino) {
        root_fd_ = root_fd;
        return add_dir_to_archive(root_fd, root_real_, "", dev, ino);
    }

    std::vector<PackItem> items;
    std::uint64_t tar_bytes = 1024;  // the end marker

private:
    bool walk(int fd, const std::string& real, const std::string& rel) {
        std::vector<std::string> names;
        {
            const int listing = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
            std::unique_ptr<DIR, DirCloser> d(listing >= 0 ? ::fdopendir(listing) : nullptr);
            if (!d) {
                const int err = errno;
                if (listing >= 0) ::close(listing);
                return fail(CoreError::internal(fmt::format("failed to read dir: {}", errno_text(err))));
            }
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
        }
        // Byte order of the names: the listing order of the file system depends on how
        // the directory came to be, and the archive must not.
        std::sort(names.begin(), names.end());
        for (const std::string& n : names) {
            if (rt::interrupted()) return fail(interrupted());
            if (!add_entry(fd, real, rel, n)) return false;
        }
        return true;
    }

    bool add_entry(int dir_fd, const std::string& dir_real, const std::string& rel, const std::string& n) {
        const std::string name = rel.empty() ? n : rel + "/" + n;
        const std::string real = joined(dir_real, n);
        struct stat ls {};
        if (::fstatat(dir_fd, n.c_str(), &ls, AT_SYMLINK_NOFOLLOW) != 0) return true;  // unreadable metadata: skipped
        if (S_ISLNK(ls.st_mode)) return add_link(real, name);
        if (S_ISDIR(ls.st_mode)) {
            if (encloses(ls)) return true;
            UniqueFd child(::openat(dir_fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (child.get() < 0) {
                if (errno == ELOOP || errno == ENOTDIR) return changed(name);
                return fail(CoreError::internal(fmt::format("failed to read dir: {}", errno_text(errno))));
            }
            struct stat st {};
            if (::fstat(child.get(), &st) != 0 || st.st_dev != ls.st_dev || st.st_ino != ls.st_ino) return changed(name);
            return add_dir_to_archive(child.get(), real, name, st.st_dev, st.st_ino);
        }
        if (S_ISREG(ls.st_mode)) add_file(real, name, ls);
        return true;  // sockets, pipes, devices: skipped
    }

    // A link is followed when its target lies inside the root: the target is opened
    // from the root down, no link followed on the way (what `realpath` found may have
    // changed since), and walked or stored as what it is.
    bool add_link(const std::string& real, const std::string& name) {
        std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(real.c_str(), nullptr), &std::free);
        if (!resolved) return true;  // dangling, a loop of links, or unreadable: skipped
        std::string target = resolved.get();
        if (!inside_root(target)) {
            warn_line(warn_, fmt::format("[orvex_ai_core] build context: skipped symbolic link {} -> {}: its target is "
                                         "outside the context directory",
                                         text::escape_controls(name), text::escape_controls(target)));
            return true;
        }
        int err = 0;
        UniqueFd at(open_below_root(root_fd_, root_real_, target, O_PATH | O_NOFOLLOW | O_CLOEXEC, err));
        if (at.get() < 0) return err == ELOOP || err == ENOTDIR ? changed(name) : true;
        struct stat st {};
        if (::fstat(at.get(), &st) != 0) return true;
        if (S_ISLNK(st.st_mode)) return changed(name);  // its real path ends in a link now
        if (S_ISDIR(st.st_mode)) {
            // A directory that encloses this entry (reached again through a link or a
            // bind mount) is already being walked: walking it once more would never end.
            if (encloses(st)) return true;
            UniqueFd dir(::openat(at.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (dir.get() < 0) return fail(CoreError::internal(fmt::format("failed to read dir: {}", errno_text(errno))));
            return add_dir_to_archive(dir.get(), target, name, st.st_dev, st.st_ino);
        }
        if (S_ISREG(st.st_mode)) add_file(std::move(target), name, st);
        return true;
    }

    void add_file(std::string source, const std::string& name, const struct stat& st) {
        const auto size = static_cast<std::uint64_t>(st.st_size);
        // The header, a long-name entry (name, NUL, padded) when the name needs one,
        // and the contents padded to whole blocks.
        std::uint64_t bytes = 512 + (size + 511) / 512 * 512;
        if (name.size() >= 100) bytes += 512 + (name.size() + 1 + 511) / 512 * 512;
        tar_bytes += bytes;
        items.emplace_back(PackFile{std::move(source), name, size, st.st_dev, st.st_ino});
    }

    bool encloses(const struct stat& st) const {
        for (const auto& [dev, ino] : ancestors_)
            if (dev == st.st_dev && ino == st.st_ino) return true;
        return false;
    }

    bool inside_root(const std::string& target) const {
        if (root_real_ == "/") return true;
        return target == root_real_ ||
               (target.size() > root_real_.size() && target.starts_with(root_real_) && target[root_real_.size()] == '/');
    }

    bool changed(const std::string& name) {
        warn_changed(warn_, name);
        return true;
    }

    bool fail(CoreError e) {
        items.emplace_back(std::move(e));
        return false;
    }

    std::string root_real_;
    const WarningSink& warn_;
    int root_fd_ = -1;
    std::vector<std::pair<dev_t, ino_t>> ancestors_;
};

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

// Opens the files to pack from the context directory (its real path and a descriptor
// of it, open while it is packed) without following a link on the way. They come in
// walk order, so most lie in the directory of the one before: that directory is opened
// once (from the root, as open_below_root does) and kept for the next.
class PackRoot {
public:
    PackRoot(int fd, const std::string& real) : fd_(fd), real_(real) {}

    // `source` (a real path below the root) opened with `flags`; -1 with `err` as
    // open_below_root gives it.
    int open(const std::string& source, int flags, int& err) {
        const std::size_t slash = source.rfind('/');
        const std::string parent = source.substr(0, slash);
        if (dir_.get() < 0 || parent != dir_path_) {
            dir_path_.clear();
            UniqueFd at(open_below_root(fd_, real_, parent, O_PATH | O_NOFOLLOW | O_CLOEXEC, err));
            struct stat st {};
            if (at.get() < 0) return -1;
            if (::fstat(at.get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                err = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
                return -1;
            }
            dir_ = std::move(at);
            dir_path_ = parent;
        }
        const int file = ::openat(dir_.get(), source.c_str() + slash + 1, flags);
        err = errno;
        return file;
    }

private:
    int fd_;
    const std::string& real_;
    UniqueFd dir_;
    std::string dir_path_;
};

// Appends one file: its header from the opened file's own metadata, then its contents
// read in pieces (a file that shrank meanwhile is padded, one that grew is cut at the
// size of its header). The file opened must be the one the walk found (a regular file,
// the same device and inode, reached from the root without following a link on the
// way): one replaced meanwhile is skipped and named, never read.
Result<void> append_file(struct archive* a, archive_entry* entry, const PackFile& f, std::vector<char>& chunk,
                         PackRoot& root, const WarningSink& warn) {
    auto failed = [](std::string text) {
        return std::unexpected(CoreError::internal(fmt::format("failed to add file to archive: {}", text)));
    };
    int err = 0;
    UniqueFd fd(root.open(f.source, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW, err));
    if (fd.get() < 0) {
        if (err != ELOOP && err != ENOTDIR) return failed(errno_text(err));
        warn_changed(warn, f.name);  // a link on the way, or at the end, by now
        return {};
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return failed(errno_text(errno));
    if (!S_ISREG(st.st_mode) || st.st_dev != f.dev || st.st_ino != f.ino) {
        warn_changed(warn, f.name);
        return {};
    }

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
        if (rt::interrupted()) return std::unexpected(interrupted());
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
        const ssize_t got = ::read(fd.get(), chunk.data(), want);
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

    const std::string root_real = real.get();
    ContextWalk walk(root_real, warn);
    UniqueFd root(::open(root_real.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    {
        struct stat rs {};
        if (root.get() < 0)
            walk.items.emplace_back(CoreError::internal(fmt::format("failed to read dir: {}", errno_text(errno))));
        else if (::fstat(root.get(), &rs) != 0 || rs.st_dev != st.st_dev || rs.st_ino != st.st_ino)
            return std::unexpected(CoreError::invalid_input(fmt::format("context dir not found: {}", path)));
        else walk.add_root(root.get(), rs.st_dev, rs.st_ino);
    }

    std::string out;
    reserve_room(out, walk.tar_bytes);
    GzipSink sink(out);
    std::unique_ptr<struct archive, ArchiveFree> a(archive_write_new(), ArchiveFree{&sink});
    std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
    if (!a || !entry || !sink.ready())
        return std::unexpected(CoreError::internal("failed to write archive: out of memory"));
    auto setup_failed = [&] {
        return std::unexpected(CoreError::internal(fmt::format("failed to write archive: {}", archive_text(a.get()))));
    };
    // GNU tar headers; no padding of the stream beyond the end marker (the blocking of a
    // tape archive means nothing inside a compressed upload).
    if (archive_write_set_format_gnutar(a.get()) != ARCHIVE_OK) return setup_failed();
    if (archive_write_set_bytes_per_block(a.get(), 0) != ARCHIVE_OK) return setup_failed();
    if (archive_write_open2(a.get(), &sink, nullptr, &append_output, nullptr, nullptr) != ARCHIVE_OK)
        return setup_failed();

    std::vector<char> chunk(kReadChunk);
    PackRoot pack_root(root.get(), root_real);
    for (const PackItem& item : walk.items) {
        if (const auto* error = std::get_if<CoreError>(&item)) return std::unexpected(*error);
        if (rt::interrupted()) return std::unexpected(interrupted());
        if (auto r = append_file(a.get(), entry.get(), std::get<PackFile>(item), chunk, pack_root, warn); !r)
            return std::unexpected(std::move(r.error()));
    }
    // Closing writes the end marker; then the compressor is flushed, with the gzip trailer.
    if (archive_write_close(a.get()) != ARCHIVE_OK)
        return std::unexpected(CoreError::internal(fmt::format("failed to finish archive: {}", archive_text(a.get()))));
    if (!sink.write(nullptr, 0, true))
        return std::unexpected(CoreError::internal("failed to finish archive: compression failed"));
    return out;
}

}  // namespace orvex::api::container
