// The build context archive: the input is a program that makes a directory tree in a
// scratch directory (directories, files, long names, and symbolic links to files and
// directories inside the root, to directories that enclose the link, out of the root,
// and to nothing); the tree is packed twice and read back with libarchive's reader.
// Checks: the packing succeeds and gives the same bytes twice; every entry is a
// regular file whose name is unique and leads, links resolved, to a file inside the
// root with the same contents; nothing from outside the root is stored; and every
// regular file reachable through real directories is stored under its own name.
#include "core/api/container_archive.hpp"
#include "fuzz_check.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace deploy = orvex::api::container;

const std::string kSecret = "OUTSIDE THE ROOT";

void remove_tree_at(int parent, const char* name) {
    int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0) {
        ::unlinkat(parent, name, 0);
        return;
    }
    DIR* d = ::fdopendir(fd);
    std::vector<std::string> children;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") children.push_back(n);
    }
    for (const auto& c : children)
        if (::unlinkat(::dirfd(d), c.c_str(), 0) != 0) remove_tree_at(::dirfd(d), c.c_str());
    ::closedir(d);
    ::unlinkat(parent, name, AT_REMOVEDIR);
}

// The scratch directory of this process, made once.
const std::string& scratch() {
    static const std::string dir = [] {
        char pattern[] = "/tmp/orvex_fuzz_archive_XXXXXX";
        if (!::mkdtemp(pattern)) std::abort();
        std::string d = pattern;
        static std::string at_exit = d;
        std::atexit([] { remove_tree_at(AT_FDCWD, at_exit.c_str()); });
        return d;
    }();
    return dir;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Reader {
    const std::uint8_t* p;
    std::size_t n;
    std::uint8_t next() {
        if (n == 0) return 0;
        --n;
        return *p++;
    }
};

// Regular files reachable through real directories (links not followed), by relative
// name, with their contents.
void real_files(const std::string& dir, const std::string& rel, std::map<std::string, std::string>& out) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    for (const auto& n : names) {
        const std::string path = dir + "/" + n, name = rel.empty() ? n : rel + "/" + n;
        if (path.size() >= PATH_MAX) continue;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) real_files(path, name, out);
        else if (S_ISREG(st.st_mode)) out[name] = slurp(path);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string top = scratch() + "/run";
    const std::string root = top + "/ctx", outside = top + "/outside";
    remove_tree_at(AT_FDCWD, top.c_str());
    if (::mkdir(top.c_str(), 0755) != 0 || ::mkdir(root.c_str(), 0755) != 0 || ::mkdir(outside.c_str(), 0755) != 0)
        std::abort();
    std::ofstream(outside + "/secret") << kSecret;

    // Make the tree: directories (relative to the root, "" is the root) and files.
    std::vector<std::string> dirs{""}, files;
    Reader in{data, size};
    int made = 0;
    while (in.n > 0 && made < 40) {
        const std::uint8_t op = in.next();
        const std::string parent = dirs[in.next() % dirs.size()];
        std::string name;
        const std::uint8_t kind = in.next();
        if (kind % 16 == 0) name = std::string(100 + kind % 150, 'L') + std::to_string(made);  // long
        else if (kind % 16 == 1) name = "." + std::to_string(made);                          // hidden
        else name = std::string(1, static_cast<char>('a' + kind % 26)) + std::to_string(made);
        const std::string rel = parent.empty() ? name : parent + "/" + name;
        const std::string path = root + "/" + rel;
        if (path.size() >= PATH_MAX - 300) continue;
        ++made;
        switch (op % 8) {
            case 0:
            case 1:
                if (::mkdir(path.c_str(), 0755) == 0) dirs.push_back(rel);
                break;
            case 2:
            case 3:
                std::ofstream(path, std::ios::binary) << "contents of " << rel << std::string(in.next(), 'x');
                files.push_back(rel);
                break;
            case 4: {  // a link to a file or a directory inside, by absolute or relative path
                const std::uint8_t pick = in.next();
                std::string target = (pick & 1) && !files.empty() ? files[pick % files.size()] : dirs[pick % dirs.size()];
                target = (pick & 2) ? root + "/" + target : "/" + target;
                if (!(pick & 2)) {
                    // Relative to the link's directory: up to the root, then down.
                    std::string up;
                    for (char c : parent)
                        if (c == '/') up += "../";
                    target = (parent.empty() ? "." : up + "..") + target;
                }
                ::symlink(target.c_str(), path.c_str());
                break;
            }
            case 5: {  // a link to an enclosing directory
                std::string up = ".";
                for (std::uint8_t k = in.next() % 4; k > 0; --k) up += "/..";
                ::symlink(up.c_str(), path.c_str());
                break;
            }
            case 6:  // out of the root
                ::symlink((in.next() & 1) ? (outside + "/secret").c_str() : "../../outside", path.c_str());
                break;
            case 7:
                ::symlink("no-such-entry", path.c_str());
                break;
        }
    }

    auto packed = deploy::package_context(root, [](const std::string&) {});
    FUZZ_CHECK(packed.has_value(), packed.error().to_string());
    auto again = deploy::package_context(root, [](const std::string&) {});
    FUZZ_CHECK(again.has_value() && *again == *packed, "packing the same tree twice gave different bytes");
    FUZZ_CHECK(packed->size() < (std::size_t{64} << 20));

    char* real_root_c = ::realpath(root.c_str(), nullptr);
    FUZZ_CHECK(real_root_c != nullptr);
    const std::string real_root = real_root_c;
    std::free(real_root_c);

    archive* a = archive_read_new();
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
    FUZZ_CHECK(archive_read_open_memory(a, packed->data(), packed->size()) == ARCHIVE_OK, archive_error_string(a));
    std::set<std::string> seen;
    archive_entry* e = nullptr;
    int rc;
    while ((rc = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
        const std::string name = archive_entry_pathname(e);
        FUZZ_CHECK(archive_entry_filetype(e) == AE_IFREG, name);
        FUZZ_CHECK(seen.insert(name).second, "stored twice: " + name);
        FUZZ_CHECK(!name.empty() && name[0] != '/' && !name.starts_with("./"), name);
        std::string contents;
        char buf[4096];
        la_ssize_t n;
        while ((n = archive_read_data(a, buf, sizeof buf)) > 0) contents.append(buf, static_cast<std::size_t>(n));
        FUZZ_CHECK(contents != kSecret, "stored from outside the root: " + name);
        // A name made long by links followed on the way may be past what a path can
        // hold; the contents check above covers it.
        if (root.size() + 1 + name.size() >= PATH_MAX) continue;
        char* resolved = ::realpath((root + "/" + name).c_str(), nullptr);
        FUZZ_CHECK(resolved != nullptr, name);
        const std::string target = resolved;
        std::free(resolved);
        FUZZ_CHECK(target.starts_with(real_root + "/"), name + " -> " + target);
        FUZZ_CHECK(slurp(target) == contents, name);
    }
    FUZZ_CHECK(rc == ARCHIVE_EOF, archive_error_string(a));
    archive_read_free(a);

    std::map<std::string, std::string> expected;
    real_files(root, "", expected);
    for (const auto& [name, contents] : expected) FUZZ_CHECK(seen.count(name) == 1, "missing: " + name);

    remove_tree_at(AT_FDCWD, top.c_str());
    return 0;
}
