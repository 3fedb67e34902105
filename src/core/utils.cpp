#include "core/utils.hpp"

#include "core/base/env.hpp"
#include "core/base/interrupt.hpp"
#include "core/base/text.hpp"
#include "core/base/thread_state.hpp"
#include "core/base/unique_fd.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <re2/re2.h>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>

#ifndef ORVEX_CORE_SOURCE_DIR
#define ORVEX_CORE_SOURCE_DIR ""
#endif

namespace orvex::utils {
namespace {

// ---------------------------------------------------------------- path components
//
// Components as the configuration files are meant to be compared: a leading "/" is
// the root component, "." counts only at the start of a relative path, ".." is kept,
// empty pieces (repeated or trailing "/") are dropped. std::filesystem keeps
// interior "." and trailing empty names, so paths are split here instead.

enum class CompKind : std::uint8_t { Root, Cur, Parent, Normal };

struct Comp {
    CompKind kind;
    std::string_view text;  // "/", ".", ".." or the name
    std::size_t end;        // offset just past the component in the original text
};

std::vector<Comp> components(std::string_view s) {
    std::vector<Comp> out;
    std::size_t i = 0;
    if (!s.empty() && s[0] == '/') {
        out.push_back({CompKind::Root, "/", 1});
        i = 1;
    }
    bool first = out.empty();
    while (i <= s.size()) {
        std::size_t j = s.find('/', i);
        if (j == std::string_view::npos) j = s.size();
        std::string_view piece = s.substr(i, j - i);
        if (piece.empty()) {
            // repeated or trailing separator
        } else if (piece == ".") {
            if (first) out.push_back({CompKind::Cur, ".", j});
        } else if (piece == "..") {
            out.push_back({CompKind::Parent, "..", j});
        } else {
            out.push_back({CompKind::Normal, piece, j});
        }
        first = false;
        if (j == s.size()) break;
        i = j + 1;
    }
    return out;
}

// The final component when it is a name.
std::optional<std::string_view> file_name(std::string_view s) {
    auto comps = components(s);
    if (comps.empty() || comps.back().kind != CompKind::Normal) return std::nullopt;
    return comps.back().text;
}

// The path without its final component: nothing for the root or an empty path, ""
// for a single relative component.
std::optional<std::string_view> parent_of(std::string_view s) {
    auto comps = components(s);
    if (comps.empty() || comps.back().kind == CompKind::Root) return std::nullopt;
    if (comps.size() == 1) return s.substr(0, 0);
    return s.substr(0, comps[comps.size() - 2].end);
}

// The text after the last "." of the file name; none without a dot or for a name
// that only begins with one.
std::optional<std::string_view> extension_of(std::string_view s) {
    auto name = file_name(s);
    if (!name || *name == "..") return std::nullopt;
    auto dot = name->rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name->substr(dot + 1);
}

// True when `path` begins with `prefix`, component by component; `rest` receives
// the remaining components.
bool strip_prefix(const std::vector<Comp>& path, const std::vector<Comp>& prefix, std::vector<Comp>* rest) {
    if (prefix.size() > path.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (path[i].kind != prefix[i].kind || path[i].text != prefix[i].text) return false;
    if (rest) rest->assign(path.begin() + static_cast<std::ptrdiff_t>(prefix.size()), path.end());
    return true;
}

bool stat_is_file(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool stat_exists(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

bool stat_is_dir(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p, each directory made here with `mode` (before the umask); an existing
// directory is fine and left as it is.
int create_dir_all(const fs::path& p, ::mode_t mode = 0777) {
    if (p.empty()) return 0;
    if (::mkdir(p.c_str(), mode) == 0) return 0;
    int err = errno;
    if (err == EEXIST) return stat_is_dir(p) ? 0 : err;
    if (err != ENOENT) return err;
    auto parent = parent_of(p.native());
    if (!parent || parent->empty()) return err;
    if (int e = create_dir_all(fs::path(std::string(*parent)), mode)) return e;
    if (::mkdir(p.c_str(), mode) == 0) return 0;
    err = errno;
    if (err == EEXIST && stat_is_dir(p)) return 0;
    return err;
}


// The path made absolute against the current directory, its dot segments and repeated
// or trailing separators taken out as written: no link is resolved.
fs::path lexical(const fs::path& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    if (ec) abs = p;
    std::string s = abs.lexically_normal().native();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return fs::path(s);
}

// A path as the system reads it, from the root: the names of the directories on the way
// (none of them a link, where they exist) and of the entry it ends at.
struct Resolved {
    std::vector<std::string> names;
    bool through_link = false;  // a link was followed on the way
    bool exists = true;         // false past a component that is missing or no directory
};

// `path` resolved as the system resolves it: made absolute against the working directory
// (whose name holds no link), every link on the way replaced by its target, so that a
// ".." after a link leads to the parent of the link's target, not back to the link's own
// directory. The last component is the entry itself, not followed (as removing it
// does), unless `follow_last`. Past a component that is missing or no directory the rest
// is taken as written (no link can lie there). The errno of a path that no system call
// could resolve: more than 40 links on the way (ELOOP), no name for the working
// directory.
std::expected<Resolved, int> resolve(std::string_view path, bool follow_last) {
    Resolved r;
    auto push_pieces = [](std::vector<std::string>& todo, std::string_view text) {
        // In reverse, so that the first component is taken first (from the back).
        std::size_t end = text.size();
        while (end > 0) {
            std::size_t slash = text.rfind('/', end - 1);
            std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
            if (end > begin) todo.emplace_back(text.substr(begin, end - begin));
            if (slash == std::string_view::npos) break;
            end = slash;
        }
    };
    auto joined = [&r](std::string_view name) {
        std::string at;
        for (const auto& n : r.names) (at += '/') += n;
        (at += '/') += name;
        return at;
    };
    std::vector<std::string> todo;
    push_pieces(todo, path);
    if (!path.starts_with('/')) {
        std::error_code ec;
        const fs::path cwd = fs::current_path(ec);
        if (ec) return std::unexpected(ec.value());
        std::vector<std::string> cwd_todo;
        push_pieces(cwd_todo, cwd.native());
        r.names.assign(cwd_todo.rbegin(), cwd_todo.rend());
    }
    int links = 0;
    while (!todo.empty()) {
        std::string c = std::move(todo.back());
        todo.pop_back();
        if (c == ".") continue;
        if (c == "..") {
            if (!r.names.empty()) r.names.pop_back();
            continue;
        }
        const bool last = todo.empty();
        if (!r.exists || (last && !follow_last)) {
            r.names.push_back(std::move(c));
            continue;
        }
        const std::string at = joined(c);
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) {
            r.exists = false;
            r.names.push_back(std::move(c));
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            if (++links > 40) return std::unexpected(ELOOP);
            std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
            const ssize_t n = ::readlink(at.c_str(), target.data(), target.size());
            if (n < 0 || static_cast<std::size_t>(n) >= target.size()) {  // gone or changed meanwhile
                r.exists = false;
                r.names.push_back(std::move(c));
                continue;
            }
            target.resize(static_cast<std::size_t>(n));
            r.through_link = true;
            if (target.starts_with('/')) r.names.clear();
            push_pieces(todo, target);
            continue;
        }
        r.names.push_back(std::move(c));
        if (!last && !S_ISDIR(st.st_mode)) r.exists = false;
    }
    return r;
}

// True when `path` begins with `prefix`, name by name.
bool starts_with_names(const std::vector<std::string>& path, const std::vector<std::string>& prefix) {
    return prefix.size() <= path.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// The directory of the names, opened from the root without following a link on the way.
UniqueFd open_names(const std::vector<std::string>& names, std::size_t count) {
    UniqueFd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (std::size_t i = 0; at.get() >= 0 && i < count; ++i)
        at.reset(::openat(at.get(), names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return at;
}

using files::not_a_regular_file;

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// True when the directory `st` is the directory open as `at` or one that holds it (the
// root included), by device and inode: links to it or on the way to it count as it.
bool holds(UniqueFd at, const struct stat& st) {
    struct stat previous {};
    for (bool first = true; at.get() >= 0; first = false) {
        struct stat up {};
        if (::fstat(at.get(), &up) != 0) break;
        if (same_file(up, st)) return true;
        if (!first && same_file(up, previous)) break;  // the root is its own parent
        previous = up;
        at.reset(::openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    return false;
}

// True when the directory `st` is the home directory or one that holds it.
bool holds_home(const struct stat& st) {
    fs::path home = lexical(home_dir());
    UniqueFd at;
    for (;;) {  // the home directory, or its nearest ancestor that exists
        at.reset(::open(home.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (at || home == home.parent_path()) break;
        home = home.parent_path();
    }
    return holds(std::move(at), st);
}

// True when the directory `st` is the working directory or one that holds it.
bool holds_working_dir(const struct stat& st) {
    return holds(UniqueFd(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)), st);
}

// Every so many entries, a removal looks whether its caller wants it to stop.
bool removal_stopped(std::uint32_t& until_look) {
    if (--until_look != 0) return false;
    until_look = 256;
    return rt::interrupted();
}

// Removes everything below the directory open as `fd`, entry by entry through its
// descriptor: a directory is entered only when it is one when opened (never a link to
// one, which goes as a link); failures are ignored. False when it stopped for its caller
// (core/base/interrupt.hpp), where it was: what was removed stays removed, nothing else is
// touched.
bool remove_below(int fd, std::uint32_t& until_look) {
    std::vector<std::string> names;
    {
        const int listing = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        DIR* d = listing >= 0 ? ::fdopendir(listing) : nullptr;
        if (!d) {
            if (listing >= 0) ::close(listing);
            return true;
        }
        while (dirent* e = ::readdir(d)) {
            if (removal_stopped(until_look)) {
                ::closedir(d);
                return false;
            }
            std::string_view n = e->d_name;
            if (n != "." && n != "..") names.emplace_back(n);
        }
        ::closedir(d);
    }
    for (const std::string& n : names) {
        if (removal_stopped(until_look)) return false;
        struct stat st {};
        if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(st.st_mode)) {
            ::unlinkat(fd, n.c_str(), 0);
            continue;
        }
        UniqueFd child(::openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat opened {};
        if (child.get() >= 0 && ::fstat(child.get(), &opened) == 0 && same_file(opened, st) &&
            !remove_below(child.get(), until_look))
            return false;
        if (::unlinkat(fd, n.c_str(), AT_REMOVEDIR) != 0 && (errno == ENOTDIR || errno == ELOOP))
            ::unlinkat(fd, n.c_str(), 0);  // a link by now
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------- per-user paths

fs::path home_dir() {
    if (auto home = env::get_raw("HOME"); home && !home->empty()) return fs::path(*home);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    for (;;) {
        int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        break;
    }
    if (found && found->pw_dir && *found->pw_dir) return fs::path(found->pw_dir);
    return fs::path(".");
}

fs::path orvex_home_dir() { return home_dir() / ".orvex-ai"; }
fs::path orvex_bin_dir() { return orvex_home_dir() / "bin"; }
fs::path orvex_user_config_path() { return orvex_home_dir() / "user_config.json"; }
fs::path orvex_container_config_path() { return orvex_home_dir() / "container_config.json"; }

// ---------------------------------------------------------------- lookups and tests

std::optional<fs::path> get_bin_path(std::string_view name) {
    auto path = env::get("PATH");
    if (!path) return std::nullopt;
    std::string_view rest = *path;
    for (;;) {
        auto colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        fs::path candidate = fs::path(std::string(dir)) / fs::path(std::string(name));
        if (stat_is_file(candidate)) return candidate;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

bool is_file_type(const fs::path& path, std::string_view ext) {
    std::string want = ext.starts_with('.') ? std::string(ext) : "." + std::string(ext);
    if (!stat_is_file(path)) return false;
    auto got = extension_of(path.native());
    if (!got) return false;
    return "." + std::string(*got) == want;
}

Result<void> validate_file_type(const fs::path& path, std::string_view ext) {
    if (is_file_type(path, ext)) return {};
    return std::unexpected(CoreError::invalid_input(fmt::format("{} is not a {} file", path_text(path), ext)));
}

bool is_hidden_path(const fs::path& path, const fs::path& root) {
    auto comps = components(path.native());
    std::vector<Comp> rest;
    if (!strip_prefix(comps, components(root.native()), &rest)) rest = comps;
    for (const auto& c : rest)
        if (c.text.starts_with('.')) return true;
    return false;
}

std::optional<fs::path> find_config_path(const fs::path& bin, const fs::path& home_subdir, const fs::path& filename) {
    fs::path in_home = home_dir() / home_subdir / filename;
    if (stat_exists(in_home)) return in_home;
    auto parent = parent_of(bin.native());
    fs::path beside = fs::path(parent ? std::string(*parent) : std::string(".")) / filename;
    if (stat_exists(beside)) return beside;
    return std::nullopt;
}

std::vector<fs::path> get_home_config_file_paths(const fs::path& dir_name, std::string_view ext) {
    // A long step: a large directory (or a slow file system) answers Ctrl-C while it is
    // listed, looking before each entry (whose stat costs far more than the look);
    // stopped for its caller, it ends with what it found so far, which the call drops.
    return rt::long_step([&] {
        std::vector<fs::path> out;
        std::error_code ec;
        fs::directory_iterator it(home_dir() / dir_name, ec);
        if (ec) return out;
        for (fs::directory_iterator end; it != end; it.increment(ec)) {
            if (ec || rt::interrupted()) break;
            const fs::path& p = it->path();
            // The name first: only a name that matches costs a look at the file.
            const fs::path name = p.filename();
            auto got = extension_of(name.native());
            if (got && *got == ext && stat_is_file(p)) out.push_back(p);
        }
        return out;
    });
}

Result<void> cleanup_paths(const fs::path& file, const fs::path& dir) {
    // A long step: a large tree answers Ctrl-C while it is removed.
    return rt::long_step([&]() -> Result<void> {
        // Both paths read as the system reads them, so that "L/../sibling" with L a link is
        // the sibling of L's target, as it is for rm. The directory's own entry is not
        // followed (a link goes as the link), but what lies inside is judged against what
        // it leads to.
        const auto unresolved = [](const fs::path& p, int err) {
            return std::unexpected(
                CoreError::invalid_input(fmt::format("{} cannot be resolved: {}", path_text(p), std::strerror(err))));
        };
        const auto dir_entry = resolve(dir.native(), false);
        if (!dir_entry) return unresolved(dir, dir_entry.error());
        const auto dir_target = resolve(dir.native(), true);
        if (!dir_target) return unresolved(dir, dir_target.error());
        const auto file_entry = resolve(file.native(), false);
        if (!file_entry) return unresolved(file, file_entry.error());
        const auto& names = dir_entry->names;
        const bool inside = starts_with_names(file_entry->names, dir_target->names) || file_entry->names == names;
        if (!inside)
            return std::unexpected(
                CoreError::invalid_input(fmt::format("{} is not inside {}", path_text(file), path_text(dir))));
        auto refuse = [&] {
            return std::unexpected(CoreError::invalid_input(fmt::format(
                "refusing to remove {}: it is the file-system root or holds the home directory", path_text(dir))));
        };
        if (names.empty()) return refuse();
        // Nothing is removed through a link: a directory that only a link on the way leads
        // to is not removed, nor anything in it.
        if (dir_entry->through_link)
            return std::unexpected(CoreError::invalid_input(
                fmt::format("refusing to remove {}: it is reached through a symbolic link", path_text(dir))));
        // The file's names below the directory (none when the directory is a link, which
        // goes alone).
        std::vector<std::string_view> rest;
        if (starts_with_names(file_entry->names, names))
            rest.assign(file_entry->names.begin() + static_cast<std::ptrdiff_t>(names.size()), file_entry->names.end());

        // The directory's own entry, looked at in its parent without following it.
        const std::string& name = names.back();
        UniqueFd parent = open_names(names, names.size() - 1);
        if (parent.get() < 0) return {};  // nothing there to remove
        struct stat st {};
        if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
        if (!S_ISDIR(st.st_mode)) {
            // A link (to a directory or anything else) goes as a link, with nothing of what
            // it leads to; so does a plain file.
            ::unlinkat(parent.get(), name.c_str(), 0);
            return {};
        }
        UniqueFd d(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat opened {};
        if (d.get() < 0 || ::fstat(d.get(), &opened) != 0 || !same_file(opened, st)) {
            ::unlinkat(parent.get(), name.c_str(), 0);  // replaced by a link meanwhile: the link goes
            return {};
        }
        if (holds_home(opened)) return refuse();
        if (holds_working_dir(opened))
            return std::unexpected(CoreError::invalid_input(fmt::format(
                "refusing to remove {}: it is the working directory or holds it", path_text(dir))));

        // The file, reached from the directory without following a link on the way.
        if (!rest.empty()) {
            UniqueFd at(::fcntl(d.get(), F_DUPFD_CLOEXEC, 0));
            for (std::size_t i = 0; at.get() >= 0 && i + 1 < rest.size(); ++i) {
                const std::string part(rest[i]);
                at.reset(::openat(at.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            }
            if (at.get() >= 0) ::unlinkat(at.get(), std::string(rest.back()).c_str(), 0);
        }
        std::uint32_t until_look = 1;
        if (!remove_below(d.get(), until_look)) return std::unexpected(CoreError::internal(std::string(rt::interrupted_text)));
        ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR);
        return {};
    });
}

// ---------------------------------------------------------------- private files

IoResult<void> ensure_private_dir(const fs::path& path) {
    if (path.empty()) return {};
    if (int err = create_dir_all(path)) return std::unexpected(IoError::from_errno(err));
    ::chmod(path.c_str(), 0700);
    return {};
}

IoResult<void> create_private_dirs(const fs::path& path) {
    if (int err = create_dir_all(path, 0700)) return std::unexpected(IoError::from_errno(err));
    return {};
}

std::string random_suffix(std::size_t length) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 rng{[] {
        std::random_device rd;
        std::seed_seq seq{rd(), rd(), rd(), rd()};
        return std::mt19937_64(seq);
    }()};
    std::uniform_int_distribution<int> pick(0, 61);
    std::string s(length, 'A');
    for (auto& c : s) c = alphabet[pick(rng)];
    return s;
}

namespace {
boost::uuids::random_generator& uuid_generator() {
    thread_local boost::uuids::random_generator generate;
    return generate;
}

const rt::ThreadStateMaker make_uuid_generator{[] { rt::use(&uuid_generator()); }};
}  // namespace

std::string random_uuid() { return boost::uuids::to_string(uuid_generator()()); }

int write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

std::expected<void, AtomicWriteError> write_atomic(const fs::path& path, std::string_view content,
                                                   const AtomicWriteOptions& options) {
    auto parent = parent_of(path.native());
    fs::path dir = parent && !parent->empty() ? fs::path(std::string(*parent)) : fs::path(".");
    std::string prefix = options.temp_prefix;
    if (prefix.empty()) {
        auto name = file_name(path.native());
        prefix = std::string(name.value_or("")) + ".";
    }

    fs::path temp;
    int fd = -1;
    for (int attempt = 0; attempt < 65536; ++attempt) {
        temp = dir / (prefix + random_suffix());
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) break;
        int err = errno;
        if (err == EEXIST) continue;
        if (err == EINTR) {
            --attempt;
            continue;
        }
        return std::unexpected(AtomicWriteError{AtomicStep::CreateTemp, IoError::from_errno_at(err, temp)});
    }
    if (fd < 0)
        return std::unexpected(AtomicWriteError{
            AtomicStep::CreateTemp,
            IoError{std::make_error_code(std::errc::file_exists), "too many temporary files exist"}});

    auto fail = [&](AtomicStep step, IoError e) {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        return std::unexpected(AtomicWriteError{step, std::move(e)});
    };

    ::fchmod(fd, static_cast<mode_t>(options.mode));
    if (int err = write_all(fd, content)) return fail(AtomicStep::Write, IoError::from_errno_at(err, temp));
    if (::fsync(fd) != 0 && options.fail_on_sync_error) return fail(AtomicStep::Sync, IoError::from_errno(errno));
    if (::close(fd) != 0 && options.fail_on_sync_error) {
        fd = -1;
        return fail(AtomicStep::Sync, IoError::from_errno(errno));
    }
    fd = -1;
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail(AtomicStep::Rename, IoError::from_errno(errno));
    ::chmod(path.c_str(), static_cast<mode_t>(options.mode));
    return {};
}

IoResult<void> write_private_text(const fs::path& path, std::string_view content, std::uint32_t mode) {
    auto parent = parent_of(path.native());
    if (!parent) return {};
    // Only the directories made here are made private: an existing one may be shared
    // (the system's temporary directory) and keeps its mode.
    if (auto r = create_private_dirs(fs::path(std::string(*parent))); !r) return r;
    AtomicWriteOptions options;
    options.mode = mode;
    if (auto r = write_atomic(path, content, options); !r) return std::unexpected(std::move(r.error().error));
    return {};
}

IoResult<void> write_private_json(const fs::path& path, const json::Value& value) {
    return write_private_text(path, json::dump_pretty(value, true), 0600);
}

IoResult<void> create_and_write_json(const fs::path& path, const json::Value& value) {
    if (auto parent = parent_of(path.native()); parent && !parent->empty())
        if (int err = create_dir_all(fs::path(std::string(*parent)))) return std::unexpected(IoError::from_errno(err));
    std::string text = json::dump_pretty(value, true);
    // Opened without blocking (a FIFO without a reader would hold the open), and
    // truncated only once it is known to be a regular file.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
    if (!fd) {
        const int err = errno;
        struct stat st {};
        if (err == ENXIO && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            return std::unexpected(not_a_regular_file(path, st.st_mode));
        return std::unexpected(IoError::from_errno(err));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(not_a_regular_file(path, st.st_mode));
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    if (::ftruncate(fd.get(), 0) != 0) return std::unexpected(IoError::from_errno(errno));
    if (int err = write_all(fd.get(), text)) return std::unexpected(IoError::from_errno(err));
    if (::close(fd.release()) != 0) return std::unexpected(IoError::from_errno(errno));
    return {};
}

// ---------------------------------------------------------------- JSON with comments

json::Tree load_json_to_value(const fs::path& path) {
    // Read, checked and parsed in one long step (the reader answers Ctrl-C within a
    // document too).
    return rt::long_step([&]() -> json::Tree {
        auto data = read_whole_file(path);
        if (!data || !text::is_valid_utf8(*data)) return json::Value::object();
        auto v = json::parse(strip_json_comments(*data));
        if (!v) return json::Value::object();
        return std::move(*v);
    });
}

std::string strip_json_comments(std::string_view s) {
    enum class State { Normal, String, Line, Block };
    State state = State::Normal;
    bool escaped = false;
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        char next = i + 1 < s.size() ? s[i + 1] : '\0';
        switch (state) {
            case State::Normal:
                if (c == '"') {
                    out += c;
                    state = State::String;
                    escaped = false;
                } else if (c == '/' && next == '/') {
                    ++i;
                    state = State::Line;
                } else if (c == '/' && next == '*') {
                    ++i;
                    state = State::Block;
                } else {
                    out += c;
                }
                break;
            case State::String:
                out += c;
                if (escaped)
                    escaped = false;
                else if (c == '\\')
                    escaped = true;
                else if (c == '"')
                    state = State::Normal;
                break;
            case State::Line:
                if (c == '\n') {
                    out += c;
                    state = State::Normal;
                }
                break;
            case State::Block:
                if (c == '*' && next == '/') {
                    ++i;
                    state = State::Normal;
                }
                break;
        }
    }
    return out;
}

// ---------------------------------------------------------------- misc

std::vector<std::string> compute_import_paths(const fs::path& app, const std::optional<fs::path>& repo_root) {
    std::vector<std::string> out;
    auto add = [&](std::string t) {
        if (t.empty()) return;
        for (const auto& have : out)
            if (have == t) return;
        out.push_back(std::move(t));
    };
    auto app_parent = parent_of(app.native());
    std::string app_dir = app_parent ? std::string(*app_parent) : std::string(".");
    add(path_text(app_dir));
    if (stat_exists(fs::path(app_dir) / "__init__.py"))
        if (auto pkg_parent = parent_of(app_dir)) add(path_text(std::string(*pkg_parent)));
    if (repo_root) add(path_text(*repo_root));
    if (auto pp = env::get("PYTHONPATH")) {
        std::string_view rest = *pp;
        for (;;) {
            auto colon = rest.find(':');
            add(std::string(rest.substr(0, colon)));
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    return out;
}

bool should_filter_log_line(std::string_view line) {
    std::string_view trimmed = text::trim(line);
    if (trimmed.empty()) return false;
    std::string lower = text::to_lower(trimmed);
    static constexpr std::array<std::string_view, 4> markers = {
        "codex_otel::otel_event_manager",
        "event.kind=response.reasoning_summary_text.delta",
        "event.name=\"codex.sse_event\"",
        "codex_otel",
    };
    for (auto m : markers)
        if (lower.find(m) != std::string::npos) return true;
    // Never destroyed: a call on another thread may use it while the process exits.
    static const auto& patterns = *[] {
        auto* res = new std::vector<std::unique_ptr<RE2>>;  // never destroyed
        RE2::Options opts;
        opts.set_log_errors(false);
        for (const char* p : {R"((?i).*codex_otel::otel_event_manager.*)",
                              R"((?i).*event\.kind=response\.reasoning_summary_text\.delta.*)",
                              R"((?i).*event\.name="codex\.sse_event".*)",
                              R"((?i)^\d{4}-\d{2}-\d{2}t.*codex_otel.*)"}) {
            auto re = std::make_unique<RE2>(p, opts);
            if (re->ok()) res->push_back(std::move(re));
        }
        return res;
    }();
    re2::StringPiece input(trimmed.data(), trimmed.size());
    for (const auto& re : patterns)
        if (RE2::PartialMatch(input, *re)) return true;
    return false;
}

std::optional<fs::path> repo_root() {
    std::string_view src = ORVEX_CORE_SOURCE_DIR;
    auto up = parent_of(src);
    if (!up) return std::nullopt;
    auto up2 = parent_of(*up);
    if (!up2) return std::nullopt;
    return fs::path(std::string(*up2));
}

}  // namespace orvex::utils
