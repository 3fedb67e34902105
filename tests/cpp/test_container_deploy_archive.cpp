// The build context archive: real directory trees in a temporary directory, packed and
// read back with libarchive's reader (members, modes, contents, order) and checked
// byte by byte where the format is fixed (the gzip header, the tar stream's end).
#include "core/api/container_archive.hpp"
#include "core/base/interrupt.hpp"
#include "support/stop_after.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

using namespace orvex;
namespace deploy = orvex::api::container;

namespace {

struct ArchiveMember {
    std::string name;
    unsigned mode = 0;  // permission bits
    std::int64_t uid = 0, gid = 0, mtime = 0;
    std::string data;
    bool regular = false;
};

// The members of a tar.gz, read with libarchive; a read failure fails the test.
std::vector<ArchiveMember> read_members(const std::string& bytes) {
    std::vector<ArchiveMember> out;
    archive* a = archive_read_new();
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
    EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK) << archive_error_string(a);
    archive_entry* e = nullptr;
    int rc;
    while ((rc = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
        ArchiveMember m;
        m.name = archive_entry_pathname(e);
        m.mode = archive_entry_perm(e);
        m.uid = archive_entry_uid(e);
        m.gid = archive_entry_gid(e);
        m.mtime = archive_entry_mtime(e);
        m.regular = archive_entry_filetype(e) == AE_IFREG;
        char buf[8192];
        la_ssize_t n;
        while ((n = archive_read_data(a, buf, sizeof buf)) > 0) m.data.append(buf, static_cast<std::size_t>(n));
        out.push_back(std::move(m));
    }
    EXPECT_EQ(rc, ARCHIVE_EOF) << archive_error_string(a);
    archive_read_free(a);
    return out;
}

// The decompressed bytes of the gzip member (the raw tar stream).
std::string tar_stream(const std::string& bytes) {
    archive* a = archive_read_new();
    archive_read_support_filter_gzip(a);
    archive_read_support_format_raw(a);
    EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK);
    archive_entry* e = nullptr;
    std::string out;
    if (archive_read_next_header(a, &e) == ARCHIVE_OK) {
        char buf[8192];
        la_ssize_t n;
        while ((n = archive_read_data(a, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    }
    archive_read_free(a);
    return out;
}

std::vector<std::string> names(const std::vector<ArchiveMember>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms) out.push_back(m.name);
    return out;
}

// Removes a tree without following links and without building long paths (a test
// makes one deeper than PATH_MAX).
void remove_tree_at(int parent, const char* name) {
    int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd >= 0) {
        ::fchmod(fd, 0700);
        DIR* d = ::fdopendir(fd);
        std::vector<std::string> children;
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") children.push_back(n);
        }
        for (const auto& c : children) {
            if (::unlinkat(::dirfd(d), c.c_str(), 0) != 0) remove_tree_at(::dirfd(d), c.c_str());
        }
        ::closedir(d);
        ::unlinkat(parent, name, AT_REMOVEDIR);
    } else {
        ::unlinkat(parent, name, 0);
    }
}

// A scratch directory with the context directory "ctx" and a neighbour "outside".
class ContainerContextArchive : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/orvex_ctx_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        top_ = pattern;
        ctx_ = top_ + "/ctx";
        ASSERT_EQ(::mkdir(ctx_.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((top_ + "/outside").c_str(), 0755), 0);
        write(top_ + "/outside/secret.txt", "not for upload");
    }
    void TearDown() override { remove_tree_at(AT_FDCWD, top_.c_str()); }

    static void write(const std::string& path, const std::string& data, mode_t mode = 0644) {
        { std::ofstream(path, std::ios::binary) << data; }
        ::chmod(path.c_str(), mode);
    }
    void file(const std::string& rel, const std::string& data, mode_t mode = 0644) const { write(ctx_ + "/" + rel, data, mode); }
    void dir(const std::string& rel) const { ASSERT_EQ(::mkdir((ctx_ + "/" + rel).c_str(), 0755), 0); }
    void link(const std::string& target, const std::string& rel) const {
        ASSERT_EQ(::symlink(target.c_str(), (ctx_ + "/" + rel).c_str()), 0);
    }

    std::string pack(const std::string& path, std::vector<std::string>* warnings = nullptr) const {
        auto r = deploy::package_context(path, [warnings](const std::string& line) {
            if (warnings) warnings->push_back(line);
        });
        EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
        return r ? *r : std::string();
    }

    std::string top_, ctx_;
};

TEST_F(ContainerContextArchive, EmptyDirectoriesGiveOnlyTheEndMarkerInAGzipMemberWithoutNameOrTime) {
    for (bool with_subdirs : {false, true}) {
        if (with_subdirs) {
            dir("a");
            dir("a/b");
            dir(".hidden");
        }
        std::string bytes = pack(ctx_);
        ASSERT_GE(bytes.size(), 18u);
        EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x1f);
        EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 0x8b);
        EXPECT_EQ(bytes[2], 8);                         // deflate
        EXPECT_EQ(bytes[3], 0);                         // no name, comment or extra field
        EXPECT_EQ(bytes.substr(4, 4), std::string(4, '\0'));  // modification time 0
        std::string tar = tar_stream(bytes);
        EXPECT_EQ(tar, std::string(1024, '\0'));
        EXPECT_TRUE(read_members(bytes).empty());
    }
}

TEST_F(ContainerContextArchive, RegularFilesDepthFirstInNameOrderWithTheirMetadata) {
    file("b.txt", "bee", 0640);
    dir("a");
    file("a/z.sh", "#!/bin/sh\n", 0755);
    file("a/y", std::string(70000, 'y'));  // more than one read piece of the writer's blocks
    dir(".git");
    file(".git/HEAD", "ref: main\n");
    file(".env", "KEY=1\n", 0600);
    file("c", "");
    ASSERT_EQ(::mkfifo((ctx_ + "/pipe").c_str(), 0644), 0);  // skipped
    struct timeval times[2] = {{1700000000, 0}, {1700000000, 0}};
    ::utimes((ctx_ + "/b.txt").c_str(), times);

    auto members = read_members(pack(ctx_));
    EXPECT_EQ(names(members), (std::vector<std::string>{".env", ".git/HEAD", "a/y", "a/z.sh", "b.txt", "c"}));
    for (const auto& m : members) {
        EXPECT_TRUE(m.regular) << m.name;
        struct stat st {};
        ASSERT_EQ(::stat((ctx_ + "/" + m.name).c_str(), &st), 0);
        EXPECT_EQ(m.mode, st.st_mode & 07777) << m.name;
        EXPECT_EQ(m.uid, static_cast<std::int64_t>(st.st_uid));
        EXPECT_EQ(m.gid, static_cast<std::int64_t>(st.st_gid));
        EXPECT_EQ(m.mtime, static_cast<std::int64_t>(st.st_mtime));
    }
    EXPECT_EQ(members[0].mode, 0600u);
    EXPECT_EQ(members[3].mode, 0755u);
    EXPECT_EQ(members[4].mtime, 1700000000);
    EXPECT_EQ(members[2].data, std::string(70000, 'y'));
    EXPECT_EQ(members[4].data, "bee");
    EXPECT_EQ(members[5].data, "");
}

TEST_F(ContainerContextArchive, TheContextPathIsTakenAsGivenOrWithDotsAndSlashes) {
    dir("sub");
    file("sub/f", "x");
    const std::string want = pack(ctx_);
    EXPECT_EQ(names(read_members(want)), std::vector<std::string>{"sub/f"});
    EXPECT_EQ(pack(ctx_ + "/"), want);
    EXPECT_EQ(pack(ctx_ + "/."), want);
    EXPECT_EQ(pack(ctx_ + "//sub/.."), want);
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(ctx_.c_str()), 0);
    EXPECT_EQ(pack("."), want);
    EXPECT_EQ(pack("./"), want);
    ASSERT_EQ(::chdir(top_.c_str()), 0);
    EXPECT_EQ(pack("ctx"), want);
    ASSERT_EQ(::chdir(cwd), 0);
    // A link to the context directory is followed.
    ASSERT_EQ(::symlink(ctx_.c_str(), (top_ + "/via-link").c_str()), 0);
    EXPECT_EQ(pack(top_ + "/via-link"), want);
}

TEST_F(ContainerContextArchive, TheSameTreeGivesTheSameBytesWhateverTheOrderItWasMadeIn) {
    // Two trees with the same names, contents, modes and times, made in opposite
    // orders (so their directory listings differ).
    const std::vector<std::string> order = {"m", "a", "zz", "b", "k", "c"};
    const std::string second = top_ + "/second";
    ASSERT_EQ(::mkdir(second.c_str(), 0755), 0);
    struct timeval times[2] = {{1600000000, 0}, {1600000000, 0}};
    for (std::size_t i = 0; i < order.size(); ++i) {
        const std::string a = ctx_ + "/" + order[i], b = second + "/" + order[order.size() - 1 - i];
        write(a, "content of " + order[i]);
        write(b, "content of " + order[order.size() - 1 - i]);
        ::utimes(a.c_str(), times);
        ::utimes(b.c_str(), times);
    }
    const std::string one = pack(ctx_);
    EXPECT_EQ(pack(ctx_), one);
    EXPECT_EQ(pack(second), one);
    EXPECT_EQ(names(read_members(one)), (std::vector<std::string>{"a", "b", "c", "k", "m", "zz"}));
}

TEST_F(ContainerContextArchive, LongNamesAreStoredWhole) {
    const std::string long_dir(150, 'd'), long_file(200, 'f');
    dir(long_dir);
    file(long_dir + "/" + long_file, "deep");
    file(std::string(99, 'n'), "99");
    file(std::string(100, 'n'), "100");
    auto members = read_members(pack(ctx_));
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[0].name, long_dir + "/" + long_file);
    EXPECT_EQ(members[0].data, "deep");
    EXPECT_EQ(members[1].name, std::string(99, 'n'));
    EXPECT_EQ(members[2].name, std::string(100, 'n'));
}

TEST_F(ContainerContextArchive, LinksInsideTheRootAreFollowedAndTheOnesLeavingItAreSkippedWithAWarning) {
    file("real.txt", "real");
    dir("lib");
    file("lib/mod.py", "code");
    link("real.txt", "alias.txt");                      // a file inside: its contents under the link's name
    link("lib", "lib-link");                            // a directory inside: walked under the link's path
    link("missing", "dangling");                        // skipped without a word
    link(top_ + "/outside/secret.txt", "secret-link");  // outside: skipped and named
    link("../outside", "outside-dir");                  // outside: skipped and named
    link(top_ + "/ctx/lib/../real.txt", "roundabout");  // outside on its way, inside at its end: followed
    std::vector<std::string> warnings;
    auto members = read_members(pack(ctx_, &warnings));
    EXPECT_EQ(names(members), (std::vector<std::string>{"alias.txt", "lib/mod.py", "lib-link/mod.py", "real.txt",
                                                        "roundabout"}));
    EXPECT_EQ(members[0].data, "real");
    EXPECT_EQ(members[1].data, "code");
    EXPECT_EQ(members[4].data, "real");
    for (const auto& m : members) EXPECT_NE(m.data, "not for upload") << m.name;
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_NE(warnings[0].find("outside-dir -> " + top_ + "/outside"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[1].find("secret-link -> " + top_ + "/outside/secret.txt"), std::string::npos) << warnings[1];
    for (const auto& w : warnings) {
        EXPECT_TRUE(w.starts_with("[orvex_ai_core] build context: skipped symbolic link ")) << w;
        EXPECT_NE(w.find("outside the context directory"), std::string::npos) << w;
    }
}

TEST_F(ContainerContextArchive, AWarningNamesTheLinkOnOneLineWhateverItsName) {
    link(top_ + "/outside", "bad\nname");
    std::vector<std::string> warnings;
    EXPECT_TRUE(read_members(pack(ctx_, &warnings)).empty());
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].find('\n'), std::string::npos);
    EXPECT_NE(warnings[0].find("bad\\nname"), std::string::npos) << warnings[0];
}

TEST_F(ContainerContextArchive, CyclesOfDirectoryLinksAreWalkedOnce) {
    dir("a");
    file("a/f", "f");
    link("..", "a/up");       // back to the root
    link(".", "a/self");      // to itself
    dir("a/b");
    link("../../a", "a/b/back");  // to an enclosing directory
    // Two directories that lead into each other: each is walked under its own name and
    // once under the other's link, and the walk ends.
    dir("p");
    dir("q");
    file("p/pf", "p");
    file("q/qf", "q");
    link("../q", "p/to-q");
    link("../p", "q/to-p");
    link("loop2", "loop1");   // a loop of links: resolves to nothing, skipped
    link("loop1", "loop2");
    std::vector<std::string> warnings;
    auto members = read_members(pack(ctx_, &warnings));
    EXPECT_EQ(names(members), (std::vector<std::string>{"a/f", "p/pf", "p/to-q/qf", "q/qf", "q/to-p/pf"}));
    EXPECT_TRUE(warnings.empty());
}

TEST_F(ContainerContextArchive, BadContextPathsAreRefusedBeforeAnythingIsRead) {
    file("plain", "x");
    auto r = deploy::package_context(ctx_ + "/plain");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::InvalidInput);
    EXPECT_EQ(r.error().message(), "context path is not a directory: " + ctx_ + "/plain");
    for (const std::string& missing : {top_ + "/nope", std::string("")}) {
        r = deploy::package_context(missing);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), CoreError::Kind::InvalidInput);
        EXPECT_EQ(r.error().message(), "context dir not found: " + missing);
    }
    link(top_ + "/nowhere", "dangling-root");
    r = deploy::package_context(ctx_ + "/dangling-root");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "context dir not found: " + ctx_ + "/dangling-root");
}

TEST_F(ContainerContextArchive, ADirectoryThatCannotBeListedFailsThePacking) {
    // No descriptor left for the listing (this binds every user, root included).
    dir("sub");
    file("sub/f", "x");
    rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    const int lowest_free = ::dup(0);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit tight = before;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    auto r = deploy::package_context(ctx_);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Internal);
    EXPECT_EQ(r.error().message(), "failed to read dir: Too many open files");
}

TEST_F(ContainerContextArchive, FilesDeeperThanAPathCanNameAreStored) {
    // A path longer than the system takes: the walk goes through descriptors, so what
    // lies below it is looked at, opened and stored all the same, under its whole name.
    file("kept", "k");
    int fd = ::open(ctx_.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    const std::string component(250, 'x');
    for (int depth = 0; depth < 18; ++depth) {
        ASSERT_EQ(::mkdirat(fd, component.c_str(), 0755), 0);
        int next = ::openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(fd);
        ASSERT_GE(next, 0);
        fd = next;
    }
    ASSERT_EQ(::close(::openat(fd, "deep.txt", O_WRONLY | O_CREAT, 0644)), 0);
    ::close(fd);
    std::string deep;
    for (int depth = 0; depth < 18; ++depth) deep += component + "/";
    deep += "deep.txt";
    ASSERT_GT(deep.size(), std::size_t{PATH_MAX});
    auto members = read_members(pack(ctx_));
    EXPECT_EQ(names(members), (std::vector<std::string>{"kept", deep}));
}

using orvex::testing::StopAfter;  // a caller that wants the packing to stop after `after` looks

TEST_F(ContainerContextArchive, PackingStopsWhenItsCallerWantsItTo) {
    file("a.txt", "a");
    {
        std::ofstream big(ctx_ + "/big.bin", std::ios::binary);
        big.seekp((64 << 20) - 1);  // 64 MiB, sparse: many pieces
        big.put('\0');
    }
    for (int after : {0, 1, 3, 10}) {
        StopAfter watch(after);
        rt::InterruptScope scope(&watch);
        auto r = deploy::package_context(ctx_);
        ASSERT_FALSE(r) << after;
        EXPECT_EQ(r.error().kind(), CoreError::Kind::Internal);
        EXPECT_EQ(r.error().message(), "interrupted");
        // Once it answered true, at most one more look (before the next file), and no
        // piece of a file after it.
        EXPECT_LE(watch.asked, after + 2) << after;
    }
    // Without a watch, or with one that never stops it, the packing runs to its end.
    StopAfter never(1 << 30);
    rt::InterruptScope scope(&never);
    auto members = read_members(pack(ctx_));
    EXPECT_EQ(names(members), (std::vector<std::string>{"a.txt", "big.bin"}));
    EXPECT_GT(never.asked, 64);  // at least once per piece of the large file
}

// Runs `act` at the packing's `at`-th look for its caller: the walk looks once per entry
// (here 3: "d", "d/f.txt", "e.txt"), then the packing once per file before opening it and
// once per piece it reads, so the 4th look comes after the walk, just before "d/f.txt" is
// opened, and the 5th just before "e.txt" is.
struct ActAt final : rt::InterruptWatch {
    ActAt(int at, std::function<void()> act) : at(at), act(std::move(act)) {}
    int at;
    std::function<void()> act;
    int asked = 0;
    bool interrupted() override {
        if (++asked == at) act();
        return false;
    }
};

TEST_F(ContainerContextArchive, EntriesReplacedByLinksAfterTheWalkAreSkippedAndNamedNeverRead) {
    dir("d");
    file("d/f.txt", "inside");
    file("e.txt", "e");
    write(top_ + "/outside/f.txt", "not for upload");
    const std::string outside = top_ + "/outside";
    std::vector<std::string> warnings;
    {
        // The directory becomes a link out of the context: its file is not reached.
        ActAt swap(4, [&] {
            ASSERT_EQ(::rename((ctx_ + "/d").c_str(), (top_ + "/d.away").c_str()), 0);
            ASSERT_EQ(::symlink(outside.c_str(), (ctx_ + "/d").c_str()), 0);
        });
        rt::InterruptScope scope(&swap);
        auto members = read_members(pack(ctx_, &warnings));
        EXPECT_EQ(names(members), std::vector<std::string>{"e.txt"});
        EXPECT_EQ(swap.asked, 6);  // "d/f.txt" is not read, "e.txt" is (one piece)
    }
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "[orvex_ai_core] build context: skipped d/f.txt: it was replaced while the context was packed");
    ASSERT_EQ(::unlink((ctx_ + "/d").c_str()), 0);
    ASSERT_EQ(::rename((top_ + "/d.away").c_str(), (ctx_ + "/d").c_str()), 0);

    warnings.clear();
    {
        // The file becomes a link out of the context, then another file of the same name.
        ActAt swap(5, [&] {
            ASSERT_EQ(::unlink((ctx_ + "/e.txt").c_str()), 0);
            ASSERT_EQ(::symlink((outside + "/secret.txt").c_str(), (ctx_ + "/e.txt").c_str()), 0);
        });
        rt::InterruptScope scope(&swap);
        auto members = read_members(pack(ctx_, &warnings));
        EXPECT_EQ(names(members), std::vector<std::string>{"d/f.txt"});
    }
    ASSERT_EQ(::unlink((ctx_ + "/e.txt").c_str()), 0);
    {
        // Another file moved over it: not the one the walk admitted either.
        file("e.txt", "e");
        ActAt swap(5, [&] {
            write(top_ + "/e.new", "another file");
            ASSERT_EQ(::rename((top_ + "/e.new").c_str(), (ctx_ + "/e.txt").c_str()), 0);
        });
        rt::InterruptScope scope(&swap);
        auto members = read_members(pack(ctx_, &warnings));
        EXPECT_EQ(names(members), std::vector<std::string>{"d/f.txt"});
    }
    const std::string skipped = "[orvex_ai_core] build context: skipped e.txt: it was replaced while the context was packed";
    EXPECT_EQ(warnings, (std::vector<std::string>{skipped, skipped}));
}

TEST_F(ContainerContextArchive, UnreadableEntriesFailThePackingWithTheSystemsText) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    file("locked.txt", "x", 0000);
    auto r = deploy::package_context(ctx_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "failed to add file to archive: Permission denied");
    ::chmod((ctx_ + "/locked.txt").c_str(), 0644);
    dir("closed");
    ::chmod((ctx_ + "/closed").c_str(), 0000);
    r = deploy::package_context(ctx_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "failed to read dir: Permission denied");
}

}  // namespace
