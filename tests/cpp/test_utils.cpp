// Per-user paths, lookups, file tests, private directories and atomic private files,
// JSON files with comments, import paths and the log-line filter.
#include "core/base/env.hpp"
#include "core/utils.hpp"
#include "support/stop_after.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iostream>
#include <regex>
#include <set>
#include <thread>

namespace orvex {
namespace {

namespace fs = std::filesystem;
using utils::IoResult;

// Runs the path, file and JSON helpers against a real file system and checks return values
// together with what is left on disk: contents, modes and directory listings. The fixture makes a
// fresh directory under /tmp with a home inside it, points HOME there, and removes everything at
// the end. Steps a process cannot easily take back, such as a new user id or a file size limit,
// run in a forked child that reports through its exit status. Long operations are cut short by
// installing a stop counter for the current scope and calling the helper as usual.
std::string read_file(const fs::path& p) {
    // A file that cannot be opened reads as empty text, so a result of "" does not by itself show
    // that the file exists.
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The parent directory must already exist; the stream does not create it, and a failed open is not
// reported here.
void write_file(const fs::path& p, std::string_view content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

// Follows symbolic links. The failure value has bits outside the mask below, so it can never equal
// a real mode in a comparison.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0xFFFFFFFF;
    // Drops the file type bits: a regular file with st_mode 0100644 gives 0644.
    return st.st_mode & 07777;
}

// Lists direct children by name, hidden ones included, so a leftover temporary file shows up as an
// extra entry. A set is used because directory order is unspecified.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// Runs `body` in a forked child; true when it returned true.
bool in_child(const std::function<bool()>& body) {
    // The child inherits a copy of unwritten output; flushing first prevents the same text from
    // being printed by both processes.
    std::cout.flush();
    pid_t pid = ::fork();
    // The child must leave through _exit. Returning would let it go on running the remaining
    // tests, and a normal exit would run the parent's cleanup a second time.
    if (pid == 0) {
        bool ok = false;
        // An exception counts as failure; if it escaped, it would unwind into the test framework
        // inside the child.
        try {
            ok = body();
        } catch (...) {
        }
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal has no exit code and counts as failed.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A gtest expectation in the child would record its failure in memory that is lost at _exit, so
// this prints the failure and returns false instead. It fits only in a function or lambda that
// returns bool.
#define CHILD_CHECK(cond)                                                             \
    do {                                                                              \
        if (!(cond)) {                                                                \
            std::cerr << __FILE__ << ":" << __LINE__ << ": child check failed: " #cond \
                      << std::endl;                                                   \
            return false;                                                             \
        }                                                                             \
    } while (0)

// A temporary directory used as HOME; HOME, PATH and PYTHONPATH restored afterwards.
class UtilsTempHome : public ::testing::Test {
protected:
    void SetUp() override {
        // PATH is saved as well because the lookup test replaces it.
        for (auto v : {"HOME", "PATH", "PYTHONPATH"}) saved_.emplace_back(v, env::get_raw(v));
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable
        // array, not a pointer to a literal.
        char tmpl[] = "/tmp/orvex_utils_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = fs::path(tmpl);
        // Home sits one level below the root, which gives tests room for files outside it and
        // makes the root a directory that holds home.
        home_ = root_ / "home";
        fs::create_directory(home_);
        env::set("HOME", home_.native());
        env::unset("PYTHONPATH");
    }
    // Variables are restored first, then the tree goes. Unset variables were saved as empty
    // optionals and are unset again.
    void TearDown() override {
        for (auto& [k, v] : saved_) {
            if (v) env::set(k, *v);
            else env::unset(k);
        }
        std::error_code ec;
        // The owner needs full rights on the root to delete what is in it. The error code
        // overloads keep a failed cleanup from throwing.
        fs::permissions(root_, fs::perms::owner_all, ec);
        fs::remove_all(root_, ec);
    }

    fs::path root_, home_;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// ---------------------------------------------------------------- per-user paths

TEST_F(UtilsTempHome, PerUserPathsFollowHome) {
    EXPECT_EQ(utils::home_dir(), home_);
    EXPECT_EQ(utils::orvex_home_dir(), home_ / ".orvex-ai");
    EXPECT_EQ(utils::orvex_bin_dir(), home_ / ".orvex-ai" / "bin");
    EXPECT_EQ(utils::orvex_user_config_path(), home_ / ".orvex-ai" / "user_config.json");
    EXPECT_EQ(utils::orvex_container_config_path(), home_ / ".orvex-ai" / "container_config.json");
    EXPECT_FALSE(fs::exists(home_ / ".orvex-ai"));  // nothing is created

    // An empty HOME is treated like a missing one: the directory comes from the account entry of
    // the current user, not from an empty path.
    env::set("HOME", "");
    struct passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(utils::orvex_home_dir(), fs::path(pw->pw_dir) / ".orvex-ai");
}

TEST_F(UtilsTempHome, NoHomeAndNoAccountEntryUsesCurrentDirectory) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to take a user id without an account entry";
    // Giving up root cannot be undone in this process, so it happens in a child.
    EXPECT_TRUE(in_child([] {
        env::unset("HOME");
        CHILD_CHECK(::setuid(54321) == 0);
        // The case depends on this id having no account entry; otherwise the fallback to the
        // current directory would not be reached.
        CHILD_CHECK(::getpwuid(54321) == nullptr);
        // Paths compare component by component, so the leading "." is part of the expected result.
        CHILD_CHECK(utils::orvex_home_dir() == fs::path("./.orvex-ai"));
        CHILD_CHECK(utils::orvex_user_config_path() == fs::path("./.orvex-ai/user_config.json"));
        return true;
    }));
}

// ---------------------------------------------------------------- lookups

TEST_F(UtilsTempHome, GetBinPath) {
    // Without PATH there is no built-in list of directories to fall back on, so even sh is not
    // found.
    env::unset("PATH");
    EXPECT_FALSE(utils::get_bin_path("sh").has_value());

    fs::create_directories(root_ / "a" / "tool");  // a directory of the right name is skipped
    fs::create_directories(root_ / "b");
    // The lookup asks for a file, not for the execute bit, so this plain text file is a valid
    // match.
    write_file(root_ / "b" / "tool", "not even executable");
    fs::create_directories(root_ / "c");
    fs::create_symlink(root_ / "b" / "tool", root_ / "c" / "linked");
    env::set("PATH", (root_ / "a").native() + ":" + (root_ / "b").native() + ":" + (root_ / "c").native());
    EXPECT_EQ(utils::get_bin_path("tool"), root_ / "b" / "tool");
    // The path of the link itself is returned, not that of its target.
    EXPECT_EQ(utils::get_bin_path("linked"), root_ / "c" / "linked");
    EXPECT_FALSE(utils::get_bin_path("missing").has_value());

    // The variable is judged as a whole: one bad byte hides the valid entry after it too.
    env::set("PATH", "\xff:" + (root_ / "b").native());  // not UTF-8: absent
    EXPECT_FALSE(utils::get_bin_path("tool").has_value());

    // An empty entry is the current directory.
    fs::path work = root_ / "b";
    EXPECT_TRUE(in_child([work] {
        CHILD_CHECK(::chdir(work.c_str()) == 0);
        // This value splits into /nonexistent and two empty entries.
        env::set("PATH", "/nonexistent::");
        auto found = utils::get_bin_path("tool");
        // An empty entry joined with the name gives plain "tool", without a leading "./".
        CHILD_CHECK(found && *found == fs::path("tool"));
        return true;
    }));
}

TEST_F(UtilsTempHome, IsFileTypeAndValidate) {
    write_file(root_ / "a.JSON", "{}");
    write_file(root_ / "b.json", "{}");
    write_file(root_ / ".json", "{}");
    write_file(root_ / "c.tar.gz", "");
    write_file(root_ / "d.", "");
    fs::create_directory(root_ / "dir.json");
    // Links are followed, so a link to a regular file counts as a file under the link's own name.
    fs::create_symlink(root_ / "b.json", root_ / "link.json");
    struct Case {
        std::string file, ext;
        bool want;
    };
    // The extension is the text after the last dot, compared with case, and the argument may carry
    // a leading dot. So c.tar.gz matches gz but not tar.gz, and a.JSON does not match json.
    // Directories and missing paths fail whatever their name.
    for (const auto& c : std::vector<Case>{
             {"a.JSON", "json", false},
             {"a.JSON", ".JSON", true},
             {"a.JSON", "JSON", true},
             {"b.json", "json", true},
             {"b.json", ".json", true},
             {"b.json", "", false},
             {".json", "json", false},  // a name that only begins with a dot has no extension
             {"c.tar.gz", "gz", true},
             {"c.tar.gz", "tar.gz", false},
             {"d.", "", true},  // empty extension against "."
             {"dir.json", "json", false},
             {"link.json", "json", true},
             {"missing.json", "json", false},
         }) {
        EXPECT_EQ(utils::is_file_type(root_ / c.file, c.ext), c.want) << c.file << " " << c.ext;
    }
    EXPECT_TRUE(utils::validate_file_type(root_ / "b.json", "json").has_value());
    auto bad = utils::validate_file_type("x.txt", "json");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), CoreError::Kind::InvalidInput);
    // The message repeats the extension exactly as passed, with or without its dot, as the check
    // with ".json" below shows.
    EXPECT_EQ(bad.error().message(), "x.txt is not a json file");
    EXPECT_EQ(bad.error().to_string(), "invalid input: x.txt is not a json file");
    EXPECT_EQ(utils::validate_file_type("x.txt", ".json").error().message(), "x.txt is not a .json file");
}

// Works on the text of the path, so none of these paths has to exist.
TEST(Utils, IsHiddenPath) {
    struct Case {
        const char* path;
        const char* root;
        bool want;
    };
    // The root is removed if it is a prefix by component, then any remaining component that begins
    // with a dot makes the path hidden. For /rx/.a under /r nothing is removed, and .a decides. A
    // leading "." survives as a component, which is why ./a counts as hidden.
    for (auto c : std::vector<Case>{
             {"/r/a/.cache/b", "/r", true},
             {"/r/a/b", "/r", false},
             {"./a", "/r", true},
             {"/r", "/r", false},
             {"/r/", "/r", false},
             {"/r/./a", "/r", false},    // interior "." is not a component
             {"/r/a/../b", "/r", true},  // ".." is
             {"/.r/a", "/.r", false},    // the root part is dropped first
             {"/rx/a", "/r", false},     // prefix by component, not by text
             {"/rx/.a", "/r", true},
             {"a/.b/", "", true},
             {"/r//a//b/", "/r/", false},
             {".", "/r", true},
         }) {
        EXPECT_EQ(utils::is_hidden_path(c.path, c.root), c.want) << c.path << " under " << c.root;
    }
}

TEST_F(UtilsTempHome, FindConfigPath) {
    fs::create_directories(root_ / "bin");
    write_file(root_ / "bin" / "conf.toml", "");
    fs::path bin = root_ / "bin" / "tool";
    // The home directory has no .tool yet, so the file beside the binary is the fallback.
    EXPECT_EQ(utils::find_config_path(bin, ".tool", "conf.toml"), root_ / "bin" / "conf.toml");
    fs::create_directories(home_ / ".tool");
    fs::create_directory(home_ / ".tool" / "conf.toml");  // any kind of entry counts
    // Once the home entry exists it wins, although the file beside the binary is still there.
    EXPECT_EQ(utils::find_config_path(bin, ".tool", "conf.toml"), home_ / ".tool" / "conf.toml");
    EXPECT_FALSE(utils::find_config_path(bin, ".tool", "other.toml").has_value());
}

TEST_F(UtilsTempHome, GetHomeConfigFilePaths) {
    // A missing directory gives an empty list, not an error.
    EXPECT_TRUE(utils::get_home_config_file_paths("cfg", "json").empty());
    fs::path d = home_ / "cfg";
    fs::create_directories(d / "sub.json");
    write_file(d / "a.json", "");
    write_file(d / "b.JSON", "");
    write_file(d / "c.txt", "");
    write_file(d / ".json", "");
    fs::create_symlink(d / "a.json", d / "e.json");
    // The link has the right extension but leads nowhere, so it is not listed.
    fs::create_symlink(d / "missing", d / "dangling.json");
    auto got = utils::get_home_config_file_paths("cfg", "json");
    // Listing order is unspecified, hence the comparison as a set; the separate size check catches
    // duplicates that the set would swallow.
    std::set<fs::path> s(got.begin(), got.end());
    EXPECT_EQ(got.size(), 2u);
    // The directory sub.json, the upper-case b.JSON and the bare .json are left out, while the
    // link e.json is listed because it leads to a regular file.
    EXPECT_EQ(s, (std::set<fs::path>{d / "a.json", d / "e.json"}));
    // Here the extension must come without its dot, unlike in is_file_type.
    EXPECT_TRUE(utils::get_home_config_file_paths("cfg", ".json").empty());
}

// ---------------------------------------------------------------- cleanup_paths

TEST_F(UtilsTempHome, CleanupPathsRemovesFileAndDirectory) {
    fs::path d = root_ / "work";
    fs::create_directories(d / "deep");
    write_file(d / "deep" / "f", "x");
    write_file(d / "g", "x");
    // The file only has to lie inside the directory; the whole directory goes, including g, which
    // was not named.
    ASSERT_TRUE(utils::cleanup_paths(d / "deep" / "f", d).has_value());
    EXPECT_FALSE(fs::exists(d));
    // Missing paths inside are fine: removal failures are ignored.
    EXPECT_TRUE(utils::cleanup_paths(d / "f", d).has_value());
}

TEST_F(UtilsTempHome, CleanupPathsRefusesOutsideFiles) {
    fs::create_directories(root_ / "a");
    // The name begins with "a" on purpose: a comparison of text prefixes would take ab/f for a
    // file inside a.
    fs::create_directories(root_ / "ab");
    write_file(root_ / "ab" / "f", "x");
    auto r = utils::cleanup_paths(root_ / "ab" / "f", root_ / "a");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), CoreError::Kind::InvalidInput);
    EXPECT_EQ(r.error().message(), (root_ / "ab" / "f").string() + " is not inside " + (root_ / "a").string());
    // The check comes before any removal, so a refusal leaves both the file and the directory.
    EXPECT_TRUE(fs::exists(root_ / "ab" / "f"));
    EXPECT_TRUE(fs::exists(root_ / "a"));

    // Dot segments cannot climb out of the directory.
    fs::path sneaky = root_ / "a" / ".." / "ab" / "f";
    EXPECT_FALSE(utils::cleanup_paths(sneaky, root_ / "a").has_value());
    EXPECT_TRUE(fs::exists(root_ / "ab" / "f"));
    EXPECT_TRUE(fs::exists(root_ / "a"));

    // A symbolic link inside it is inside: it goes as a link, its target stays.
    fs::create_symlink(root_ / "ab" / "f", root_ / "a" / "link");
    EXPECT_TRUE(utils::cleanup_paths(root_ / "a" / "link", root_ / "a").has_value());
    EXPECT_EQ(read_file(root_ / "ab" / "f"), "x");
    // symlink_status does not follow links, so this shows that nothing is left at the path, not
    // even a broken link.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "a")));
}

TEST_F(UtilsTempHome, CleanupPathsRemovesNothingThroughALink) {
    // dir is a link to a directory: the link goes, the target and its files stay.
    fs::create_directories(root_ / "data" / "run" / "sub");
    write_file(root_ / "data" / "run" / "out.json", "keep");
    write_file(root_ / "data" / "run" / "sub" / "g", "keep");
    fs::create_directories(root_ / "runs");
    fs::create_directory_symlink(root_ / "data" / "run", root_ / "runs" / "current");
    ASSERT_TRUE(utils::cleanup_paths(root_ / "runs" / "current" / "out.json", root_ / "runs" / "current").has_value());
    // Without symlink_status a link whose target had been deleted would also look absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "runs" / "current")));
    EXPECT_EQ(read_file(root_ / "data" / "run" / "out.json"), "keep");
    EXPECT_EQ(read_file(root_ / "data" / "run" / "sub" / "g"), "keep");

    // A link to the home directory goes as a link too: nothing is refused, nothing lost.
    write_file(home_ / "f", "x");
    fs::create_directory_symlink(home_, root_ / "to-home");
    // The home directory under its own name is refused; what matters here is that the last
    // component is a link, and removing it leaves home alone.
    ASSERT_TRUE(utils::cleanup_paths(root_ / "to-home" / "f", root_ / "to-home").has_value());
    EXPECT_TRUE(fs::exists(home_ / "f"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "to-home")));

    // Within a real directory, a file that a linked subdirectory leads out to is no file
    // of it; the directory itself goes with the link as a link.
    fs::create_directories(root_ / "w");
    fs::create_directory_symlink(root_ / "data" / "run", root_ / "w" / "via");
    auto outside = utils::cleanup_paths(root_ / "w" / "via" / "out.json", root_ / "w");
    ASSERT_FALSE(outside.has_value());
    // Inside is decided after the linked subdirectory is resolved: w/via/out.json is really
    // data/run/out.json.
    EXPECT_NE(outside.error().message().find("is not inside"), std::string::npos);
    EXPECT_TRUE(fs::exists(fs::symlink_status(root_ / "w" / "via")));
    // The file w/f does not exist, yet its place inside w is enough for w to be removed.
    ASSERT_TRUE(utils::cleanup_paths(root_ / "w" / "f", root_ / "w").has_value());
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "w")));
    EXPECT_EQ(read_file(root_ / "data" / "run" / "out.json"), "keep");
}

TEST_F(UtilsTempHome, CleanupPathsReadsDotDotAfterALinkAsTheSystemDoes) {
    // work/L leads to far/away/dir: "work/L/.." is far/away, so "work/L/../sibling" is
    // far/away/sibling, a directory reached through the link: refused, nothing removed,
    // neither far/away/sibling nor work/sibling (the path read as text).
    for (const char* d : {"work/sibling", "far/away/dir", "far/away/sibling", "work/a/b", "work/a/sibling"})
        fs::create_directories(root_ / d);
    write_file(root_ / "work" / "sibling" / "f.txt", "text");
    write_file(root_ / "far" / "away" / "sibling" / "f.txt", "system");
    write_file(root_ / "work" / "a" / "sibling" / "f.txt", "inside");
    // A relative target is resolved from the directory that holds the link, so this leads from
    // work to far/away/dir.
    fs::create_directory_symlink("../far/away/dir", root_ / "work" / "L");
    // inner leads to work/a/b, so inner/.. is work/a and inner/../sibling is work/a/sibling, still
    // inside work.
    fs::create_directory_symlink("a/b", root_ / "work" / "inner");
    const fs::path w = root_ / "work";
    auto r = utils::cleanup_paths(w / "L" / ".." / "sibling" / "f.txt", w / "L" / ".." / "sibling");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), CoreError::Kind::InvalidInput);
    // The message shows the path as the caller wrote it, not as resolved.
    EXPECT_EQ(r.error().message(),
              "refusing to remove " + (w / "L" / ".." / "sibling").string() + ": it is reached through a symbolic link");
    // The file is judged where the system finds it: out through the link is outside.
    EXPECT_FALSE(utils::cleanup_paths(w / "L" / ".." / "sibling" / "f.txt", w).has_value());
    EXPECT_EQ(read_file(w / "sibling" / "f.txt"), "text");
    EXPECT_EQ(read_file(root_ / "far" / "away" / "sibling" / "f.txt"), "system");
    // A ".." after a link that stays inside a directory named without links: removed.
    ASSERT_TRUE(utils::cleanup_paths(w / "inner" / ".." / "sibling" / "f.txt", w).has_value());
    EXPECT_FALSE(fs::exists(fs::symlink_status(w)));
    // L was removed with work as a link, so what it led to is untouched.
    EXPECT_EQ(read_file(root_ / "far" / "away" / "sibling" / "f.txt"), "system");
}

TEST_F(UtilsTempHome, CleanupPathsRefusesRootAndHome) {
    write_file(home_ / "f", "x");
    // The last two name the same directory, once through a dot segment; it is refused because it
    // holds home.
    for (const fs::path& dir : {fs::path("/"), home_, home_ / ".." , root_}) {
        // The file does lie inside each of these directories, so the refusal comes from the
        // directory and not from the inside check.
        auto r = utils::cleanup_paths(home_ / "f", dir);
        ASSERT_FALSE(r.has_value()) << dir;
        EXPECT_EQ(r.error().kind(), CoreError::Kind::InvalidInput);
        EXPECT_TRUE(fs::exists(home_ / "f")) << dir;
    }
}

TEST_F(UtilsTempHome, CleanupPathsRefusesTheWorkingDirectoryAndWhatHoldsIt) {
    // "." and every other spelling of the working directory or of a directory above it
    // are refused as the root and the home directory are, and nothing is removed.
    const fs::path before = fs::current_path();
    fs::create_directories(root_ / "w" / "sub");
    write_file(root_ / "w" / "f", "x");
    write_file(root_ / "w" / "sub" / "g", "x");
    // This changes the working directory of the test process itself, so relative paths below are
    // read from w until it is set back at the end.
    fs::current_path(root_ / "w");
    struct Case {
        fs::path file, dir;
    };
    // From w, "../w" is w again and ".." is the root that holds it; absolute spellings are caught
    // as well. The first row also passes the directory itself as the file.
    for (const auto& c : std::vector<Case>{{".", "."},
                                           {"f", "."},
                                           {"./f", "./"},
                                           {"sub/g", "../w"},
                                           {root_ / "w" / "f", root_ / "w"},
                                           {root_ / "w" / "f", root_},
                                           {"f", ".."}}) {
        // The refusal must come before the first removal; the listings after the loop would show
        // even a single missing entry.
        auto r = utils::cleanup_paths(c.file, c.dir);
        ASSERT_FALSE(r.has_value()) << c.dir;
        EXPECT_EQ(r.error().kind(), CoreError::Kind::InvalidInput);
        EXPECT_NE(r.error().message().find("refusing to remove"), std::string::npos) << r.error().message();
    }
    EXPECT_EQ(utils::cleanup_paths(".", ".").error().message(),
              "refusing to remove .: it is the working directory or holds it");
    EXPECT_EQ(names_in(root_ / "w"), (std::set<std::string>{"f", "sub"}));
    EXPECT_EQ(names_in(root_ / "w" / "sub"), (std::set<std::string>{"g"}));
    // A directory beside it is no part of it.
    fs::create_directories(root_ / "other");
    write_file(root_ / "other" / "f", "x");
    EXPECT_TRUE(utils::cleanup_paths("../other/f", "../other").has_value());
    EXPECT_FALSE(fs::exists(root_ / "other"));
    // Set back before the fixture deletes the tree, or later tests would start in a directory that
    // no longer exists.
    fs::current_path(before);
}

TEST_F(UtilsTempHome, CleanupPathsStopsWhereItIsWhenItsCallerWantsItTo) {
    const fs::path d = root_ / "tree";
    // Four subdirectories with 400 files each make 1600 files, enough for the removal to be asked
    // several times whether to stop.
    for (int i = 0; i < 4; ++i) {
        fs::create_directories(d / ("sub" + std::to_string(i)));
        for (int j = 0; j < 400; ++j) write_file(d / ("sub" + std::to_string(i)) / std::to_string(j), "x");
    }
    auto files_left = [&] {
        std::size_t n = 0;
        for (const auto& e : fs::recursive_directory_iterator(d))
            if (e.is_regular_file()) ++n;
        return n;
    };
    {
        // Three questions are answered with go on and the fourth with stop, which is why the count
        // below is 4.
        orvex::testing::StopAfter stop(3);  // a few looks into the removal
        // The counter applies to this block only; the cleanup after it has to run to its end.
        rt::InterruptScope scope(&stop);
        auto r = utils::cleanup_paths(d / "sub0" / "0", d);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "interrupted");
        EXPECT_EQ(stop.asked, 4);  // it looked no more once it was told to stop
    }
    // What was removed stays removed; the rest, and the directory, are still there.
    const std::size_t left = files_left();
    EXPECT_GT(left, 0u);
    // Fewer than 1599 of 1600 means that at least two files were gone, so the stop came in the
    // middle of the tree and not right after the named file.
    EXPECT_LT(left, 1599u);
    // A second call finishes a half-removed tree, whether or not the file it names is still there.
    ASSERT_TRUE(utils::cleanup_paths(d / "sub1" / "0", d).has_value());
    EXPECT_FALSE(fs::exists(d));
}

// ---------------------------------------------------------------- whole files

TEST_F(UtilsTempHome, ReadWholeFileReadsRegularFilesOnly) {
    write_file(root_ / "f.txt", "content\n");
    write_file(root_ / "empty", "");
    auto got = utils::read_whole_file(root_ / "f.txt");
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, "content\n");
    // An empty file is a success with empty text, distinct from an error.
    EXPECT_EQ(utils::read_whole_file(root_ / "empty").value(), "");
    // Through a link to a regular file.
    fs::create_symlink(root_ / "f.txt", root_ / "link");
    EXPECT_EQ(utils::read_whole_file(root_ / "link").value(), "content\n");

    auto missing = utils::read_whole_file(root_ / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
    // A plain system failure carries just the system's text, while the refusals below also name
    // the path.
    EXPECT_EQ(missing.error().message, "No such file or directory");

    // Everything else is refused before a byte is read, naming the path; none of these
    // opens blocks (a FIFO without a writer, a socket, a device that never ends).
    ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
    fs::create_directory(root_ / "dir");
    // The link is followed to judge the type, but the message names the link, since that is the
    // path the caller gave.
    fs::create_symlink("/dev/zero", root_ / "zero");
    struct Case {
        fs::path path;
        std::string what;
    };
    for (const auto& c : std::vector<Case>{{root_ / "fifo", "a named pipe (FIFO)"},
                                           {root_ / "dir", "a directory"},
                                           {root_ / "zero", "a character device"},
                                           {"/dev/null", "a character device"}}) {
        auto r = utils::read_whole_file(c.path);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().message, "\"" + c.path.string() + "\" is " + c.what + ", not a regular file");
    }
    // A directory keeps its own error code, so callers can tell it apart without reading the
    // message.
    EXPECT_EQ(utils::read_whole_file(root_ / "dir").error().code, std::errc::is_a_directory);
}

TEST_F(UtilsTempHome, ReadWholeFileStopsAtItsBound) {
    write_file(root_ / "f", std::string(100, 'a'));
    // The bound is inclusive: 100 bytes pass with a bound of 100. With 99 the read fails and does
    // not return a shortened text.
    EXPECT_EQ(utils::read_whole_file(root_ / "f", 100).value().size(), 100u);
    auto r = utils::read_whole_file(root_ / "f", 99);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, std::errc::file_too_large);
    EXPECT_EQ(r.error().message, "\"" + (root_ / "f").string() +
                                     "\" is larger than 99 bytes, the most that is read of a file as a whole");
    // 64 shifted left by 20 is 67,108,864 bytes, or 64 MiB.
    EXPECT_EQ(utils::max_whole_file_bytes, std::size_t{64} << 20);
}

TEST_F(UtilsTempHome, ReadWholeFileStopsWhenItsCallerWantsItTo) {
    write_file(root_ / "f", std::string(3 << 20, 'a'));  // three pieces
    // One question is answered with go on and the next with stop, so the read ends with part of
    // the file taken in and returns an error, not that part.
    orvex::testing::StopAfter stop(1);
    rt::InterruptScope scope(&stop);
    auto r = utils::read_whole_file(root_ / "f");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, std::errc::interrupted);
    EXPECT_EQ(r.error().message, "interrupted");
    // So is every reader built on it: a JSON file with comments reads as nothing.
    write_file(root_ / "f.json", "{\"a\": 1}");
    // With zero the first question is already answered with stop.
    orvex::testing::StopAfter now(0);
    rt::InterruptScope at_once(&now);
    // This reader has no error result, so an interrupted read looks the same as a missing file: an
    // empty object.
    EXPECT_EQ(utils::load_json_to_value(root_ / "f.json"), json::Value::object());
}

TEST_F(UtilsTempHome, CreateAndWriteJsonRefusesWhatIsNoRegularFile) {
    // A FIFO with nobody reading it would hold a plain open for ever.
    ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
    // The type check has to happen without a blocking open, or this call would never return.
    auto r = utils::create_and_write_json(root_ / "fifo", json::Value{{"k", 1}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "\"" + (root_ / "fifo").string() + "\" is a named pipe (FIFO), not a regular file");
    auto dev = utils::create_and_write_json("/dev/null", 1);
    ASSERT_FALSE(dev);
    EXPECT_EQ(dev.error().message, "\"/dev/null\" is a character device, not a regular file");
    // An existing regular file is replaced whole (a longer old content does not linger).
    write_file(root_ / "f.json", std::string(100, ' '));
    ASSERT_TRUE(utils::create_and_write_json(root_ / "f.json", 1));
    // The file holds two bytes now; none of the 100 blanks is left.
    EXPECT_EQ(read_file(root_ / "f.json"), "1\n");
}

// ---------------------------------------------------------------- private dirs and files

TEST_F(UtilsTempHome, EnsurePrivateDir) {
    // The umask is fixed so that parent modes can be predicted: 0777 without 022 is 0755. It
    // belongs to the whole process and is put back below.
    mode_t old = ::umask(022);
    fs::path d = root_ / "p" / "q" / "r";
    ASSERT_TRUE(utils::ensure_private_dir(d).has_value());
    EXPECT_EQ(mode_of(d), 0700u);
    EXPECT_EQ(mode_of(root_ / "p"), 0755u);  // parents keep the default mode
    // Opens the directory to everybody, so the next call has to tighten an existing directory from
    // 0777 to 0700, not just create one.
    fs::permissions(d, fs::perms::all);
    ASSERT_TRUE(utils::ensure_private_dir(d).has_value());
    EXPECT_EQ(mode_of(d), 0700u);
    ::umask(old);

    write_file(root_ / "file", "");
    auto r = utils::ensure_private_dir(root_ / "file");
    ASSERT_FALSE(r.has_value());
    // A file at the path itself gives file_exists, while a file higher up in the path gives
    // not_a_directory.
    EXPECT_EQ(r.error().code, std::errc::file_exists);
    auto r2 = utils::ensure_private_dir(root_ / "file" / "sub");
    ASSERT_FALSE(r2.has_value());
    EXPECT_EQ(r2.error().code, std::errc::not_a_directory);
    EXPECT_EQ(r2.error().message, "Not a directory");
}

TEST_F(UtilsTempHome, WritePrivateTextCreatesPrivateFiles) {
    fs::path d = root_ / "d";
    // The parent d does not exist yet and is created on the way, with mode 0700.
    ASSERT_TRUE(utils::write_private_text(d / "x.txt", "hello", 0600).has_value());
    EXPECT_EQ(read_file(d / "x.txt"), "hello");
    EXPECT_EQ(mode_of(d), 0700u);
    EXPECT_EQ(mode_of(d / "x.txt"), 0600u);
    // The sole entry is the target, so the temporary file was renamed and not copied.
    EXPECT_EQ(names_in(d), std::set<std::string>{"x.txt"});

    // Replacing: new content and mode; an existing parent keeps its mode.
    fs::permissions(d, fs::perms::all);
    ASSERT_TRUE(utils::write_private_text(d / "x.txt", "second", 0644).has_value());
    EXPECT_EQ(read_file(d / "x.txt"), "second");
    EXPECT_EQ(mode_of(d / "x.txt"), 0644u);
    // Unlike ensure_private_dir, writing does not tighten a parent that was already there.
    EXPECT_EQ(mode_of(d), 0777u);
    fs::permissions(d, fs::perms::owner_all, fs::perm_options::replace);
    EXPECT_EQ(names_in(d), std::set<std::string>{"x.txt"});

    // A mode without the owner's write bit still gets the content written.
    ASSERT_TRUE(utils::write_private_text(d / "ro.txt", "ro", 0400).has_value());
    EXPECT_EQ(read_file(d / "ro.txt"), "ro");
    // The requested mode is exact: 0400 ends up on the file although its content had to be written
    // first.
    EXPECT_EQ(mode_of(d / "ro.txt"), 0400u);

    // No parent: nothing written, success.
    EXPECT_TRUE(utils::write_private_text("/", "x", 0600).has_value());
    EXPECT_TRUE(utils::write_private_text("", "x", 0600).has_value());
}

TEST_F(UtilsTempHome, WritePrivateTextBareNameUsesCurrentDirectory) {
    fs::path work = root_ / "cwd";
    fs::create_directory(work);
    // The mode is 0750 and not 0700, so a call that tightened the directory would be noticed.
    fs::permissions(work, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    // A child is used because changing the working directory would affect the whole test process.
    EXPECT_TRUE(in_child([work] {
        CHILD_CHECK(::chdir(work.c_str()) == 0);
        // A bare name has an empty parent path, which here stands for the current directory.
        CHILD_CHECK(utils::write_private_text("bare.txt", "b", 0600).has_value());
        CHILD_CHECK(read_file(work / "bare.txt") == "b");
        CHILD_CHECK(names_in(work) == std::set<std::string>{"bare.txt"});
        CHILD_CHECK(mode_of(work) == 0750u);  // the current directory's mode is left alone
        return true;
    }));
}

TEST_F(UtilsTempHome, WritePrivateTextFailuresLeaveNoTemporaryFile) {
    fs::path d = root_ / "d";
    // A file cannot be renamed over a directory, so the failure comes at the last step, when the
    // temporary file already exists and has to be removed.
    fs::create_directories(d / "target" / "inner");  // the target is a non-empty directory
    auto r = utils::write_private_text(d / "target", "x", 0600);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(names_in(d), std::set<std::string>{"target"});
    EXPECT_TRUE(fs::is_directory(d / "target" / "inner"));

    write_file(root_ / "plain", "");
    auto r2 = utils::write_private_text(root_ / "plain" / "x.txt", "x", 0600);
    ASSERT_FALSE(r2.has_value());
    EXPECT_EQ(r2.error().code, std::errc::file_exists);  // the parent exists and is no directory
    EXPECT_EQ(read_file(root_ / "plain"), "");
}

TEST_F(UtilsTempHome, WritePrivateTextWriteFailureKeepsOldContent) {
    fs::path d = root_ / "d";
    fs::create_directory(d);
    write_file(d / "x.txt", "old");
    EXPECT_TRUE(in_child([d] {
        ::signal(SIGXFSZ, SIG_IGN);
        // Both soft and hard limit are 4 bytes, so the longer text cannot be written in full. The
        // signal is ignored above because its default action would end the child before the error
        // is returned.
        struct rlimit lim {4, 4};
        CHILD_CHECK(::setrlimit(RLIMIT_FSIZE, &lim) == 0);
        auto r = utils::write_private_text(d / "x.txt", "much longer than four bytes", 0600);
        CHILD_CHECK(!r.has_value());
        CHILD_CHECK(r.error().code == std::errc::file_too_large);
        // The message names the temporary file: "<text> at path \"d/x.txt.XXXXXX\"".
        std::regex want("File too large at path \"" + (d / "x.txt").string() + "\\.[A-Za-z0-9]{6}\"");
        // The temporary name is the target name, a dot and six random characters, in the same
        // directory as the target.
        CHILD_CHECK(std::regex_match(r.error().message, want));
        return true;
    }));
    // The old text survives because the new one goes to a temporary file and replaces the target
    // only after a complete write.
    EXPECT_EQ(read_file(d / "x.txt"), "old");
    EXPECT_EQ(names_in(d), std::set<std::string>{"x.txt"});
}

TEST_F(UtilsTempHome, WritePrivateTextUnwritableDirectory) {
    // Root is not held back by permission bits, so the failure can be produced only after
    // switching to another user, and switching takes root.
    if (::getuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user id";
    fs::path d = root_ / "locked";
    fs::create_directory(d);
    fs::permissions(d, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
    // mkdtemp made the root private to its owner. Without this the other user would be stopped at
    // the root and never reach the locked directory.
    fs::permissions(root_, fs::perms::all);
    EXPECT_TRUE(in_child([d] {
        CHILD_CHECK(::setuid(54321) == 0);
        auto r = utils::write_private_text(d / "x.txt", "x", 0600);
        CHILD_CHECK(!r.has_value());
        CHILD_CHECK(r.error().code == std::errc::permission_denied);
        // Only the start is compared, since the rest of the temporary name is random.
        CHILD_CHECK(r.error().message.starts_with("Permission denied at path \"" + (d / "x.txt.").string()));
        return true;
    }));
    EXPECT_TRUE(fs::is_empty(d));
}

TEST_F(UtilsTempHome, WriteAtomicOptions) {
    fs::path d = root_ / "d";
    fs::create_directory(d);
    utils::AtomicWriteOptions opts;
    // With a prefix the temporary file is called .tmp plus six characters instead of taking the
    // target's name.
    opts.temp_prefix = ".tmp";
    opts.fail_on_sync_error = true;
    ASSERT_TRUE(utils::write_atomic(d / "c.json", "{}", opts).has_value());
    EXPECT_EQ(read_file(d / "c.json"), "{}");
    // No mode was set in the options, so 0600 is the default.
    EXPECT_EQ(mode_of(d / "c.json"), 0600u);

    fs::create_directories(d / "dir" / "x");
    auto r = utils::write_atomic(d / "dir", "{}", opts);
    ASSERT_FALSE(r.has_value());
    // The error says at which step it failed; here the temporary file was complete and only the
    // rename over a non-empty directory went wrong.
    EXPECT_EQ(r.error().step, utils::AtomicStep::Rename);
    EXPECT_EQ(names_in(d), (std::set<std::string>{"c.json", "dir"}));

    EXPECT_TRUE(in_child([d, opts] {
        ::signal(SIGXFSZ, SIG_IGN);
        // One byte is allowed and the JSON text has eight, so the write step fails and not the
        // rename.
        struct rlimit lim {1, 1};
        CHILD_CHECK(::setrlimit(RLIMIT_FSIZE, &lim) == 0);
        auto r = utils::write_atomic(d / "c.json", "{\"a\": 1}", opts);
        CHILD_CHECK(!r.has_value() && r.error().step == utils::AtomicStep::Write);
        // The pattern also fixes the place: the temporary file lies in the target's directory, as
        // a rename within one file system needs.
        std::regex want(".* at path \"" + d.string() + "/\\.tmp[A-Za-z0-9]{6}\"");
        CHILD_CHECK(std::regex_match(r.error().error.message, want));
        return true;
    }));
    EXPECT_EQ(read_file(d / "c.json"), "{}");
    EXPECT_EQ(names_in(d), (std::set<std::string>{"c.json", "dir"}));
}

TEST_F(UtilsTempHome, ConcurrentWritersNeverShowPartialFiles) {
    fs::path target = root_ / "d" / "shared.txt";
    // The two contents differ in letter and in length, so a cut-off or mixed file equals neither
    // of them.
    const std::string a(200000, 'a'), b(300000, 'b');
    ASSERT_TRUE(utils::write_private_text(target, a, 0600).has_value());
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!stop) {
            // A rename swaps the directory entry and leaves the opened file as it was, so one read
            // sees one whole version even if a writer finishes meanwhile.
            std::string got = read_file(target);
            if (got != a && got != b) ++bad;
        }
    });
    std::vector<std::thread> writers;
    // Two writers with 40 writes each compete for one target; a write that fails counts as bad,
    // just like a partial read.
    for (int w = 0; w < 2; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < 40; ++i)
                if (!utils::write_private_text(target, w ? b : a, 0600)) ++bad;
        });
    for (auto& t : writers) t.join();
    // Set only after the writers have ended, so the reader is watching during all 80 writes.
    stop = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
    // The competing writers used separate temporary files, and none of them is left.
    EXPECT_EQ(names_in(root_ / "d"), std::set<std::string>{"shared.txt"});
}

TEST_F(UtilsTempHome, WritePrivateJson) {
    // Lists of pairs that begin with a string become objects, other lists arrays. The keys are
    // given out of order to show the sorting.
    json::Value v = {{"b", {{"z", 1}, {"a", {1, 2.5, nullptr}}}}, {"a", "x\u00e9\""}, {"c", json::Value::object()}};
    fs::path p = home_ / ".orvex-ai" / "user_config.json";
    ASSERT_TRUE(utils::write_private_json(p, v).has_value());
    // Keys come out sorted, with two blanks of indentation and a final line feed; the accented
    // letter stays UTF-8, and only the quote is escaped.
    EXPECT_EQ(read_file(p),
              "{\n  \"a\": \"x\u00e9\\\"\",\n  \"b\": {\n    \"a\": [\n      1,\n      2.5,\n      null\n    ],\n"
              "    \"z\": 1\n  },\n  \"c\": {}\n}\n");
    EXPECT_EQ(mode_of(p), 0600u);
    EXPECT_EQ(mode_of(p.parent_path()), 0700u);
    // Reading the file back gives an equal value, so the layout loses nothing.
    EXPECT_EQ(utils::load_json_to_value(p), v);
}

TEST_F(UtilsTempHome, CreateAndWriteJson) {
    // With this mask a new file gets 0666 without 022, which is 0644, and new directories get
    // 0755. This writer uses ordinary modes, unlike write_private_json.
    mode_t old = ::umask(022);
    fs::path p = root_ / "n1" / "n2" / "out.json";
    ASSERT_TRUE(utils::create_and_write_json(p, json::Value{{"k", 1}}).has_value());
    EXPECT_EQ(read_file(p), "{\n  \"k\": 1\n}\n");
    EXPECT_EQ(mode_of(p), 0644u);
    EXPECT_EQ(mode_of(root_ / "n1" / "n2"), 0755u);
    ASSERT_TRUE(utils::create_and_write_json(p, json::Value::array()).has_value());
    EXPECT_EQ(read_file(p), "[]\n");
    ::umask(old);
    fs::create_directory(root_ / "isdir");
    auto r = utils::create_and_write_json(root_ / "isdir", 1);
    ASSERT_FALSE(r.has_value());
    // The directory is reported with the same code that reading one gives.
    EXPECT_EQ(r.error().code, std::errc::is_a_directory);
}

// ---------------------------------------------------------------- JSON with comments

TEST_F(UtilsTempHome, LoadJsonToValue) {
    struct Case {
        const char* name;
        std::string content;
        json::Value want;
    };
    for (const auto& c : std::vector<Case>{
             {"array", "[1, 2]", json::Value::array({1, 2})},
             {"scalar", " 3 ", 3},
             {"null", "null", nullptr},
             {"trailing comma", "{\"a\": 1,}", json::Value::object()},
             {"invalid", "{nope", json::Value::object()},
             {"empty", "", json::Value::object()},
             {"comments", "// head\n{\"a\": /* inline */ 1, // tail\n \"u\": \"http://x\"}\n/* end */",
              {{"a", 1}, {"u", "http://x"}}},
             {"not utf-8", "\"\xff\"", json::Value::object()},
         }) {
        write_file(root_ / "f.json", c.content);
        EXPECT_EQ(utils::load_json_to_value(root_ / "f.json"), c.want) << c.name;
    }
    // A missing file and a directory are not errors for the caller either; both read as an empty
    // object.
    EXPECT_EQ(utils::load_json_to_value(root_ / "missing.json"), json::Value::object());
    EXPECT_EQ(utils::load_json_to_value(root_), json::Value::object());
}

TEST(Utils, StripJsonComments) {
    struct Case {
        const char* name;
        std::string in, out;
    };
    for (const auto& c : std::vector<Case>{
             {"line comment keeps its line feed", "a // c\nb", "a \nb"},
             {"line comment at end", "a // c", "a "},
             {"block comment", "a /* c\n d */b", "a b"},
             {"block comment opening star", "a/*/b*/c", "ac"},
             {"unterminated block", "a /* c\n \"d\"", "a "},
             {"slash kept", "1 / 2", "1 / 2"},
             {"marker inside string", "\"http://x/*y*/\" // z", "\"http://x/*y*/\" "},
             {"escaped quote stays in string", R"("a\"//b" //c)", R"("a\"//b" )"},
             {"escaped backslash ends escape", R"("a\\" // c)", R"("a\\" )"},
             {"single quotes mean nothing", "'//' x", "'"},
             {"unicode kept", "\"\u00e9\" /* \u00e8 */ \u4e2d", "\"\u00e9\"  \u4e2d"},
             {"star slash outside comment", "*/", "*/"},
         }) {
        // The input need not be valid JSON; the function only tracks double-quoted strings and
        // comments.
        EXPECT_EQ(utils::strip_json_comments(c.in), c.out) << c.name;
    }
}

// ---------------------------------------------------------------- import paths, filter, repo root

TEST_F(UtilsTempHome, ComputeImportPaths) {
    fs::path p = root_ / "p";
    fs::create_directories(p / "pkg");
    write_file(p / "pkg" / "__init__.py", "");
    // This lists p a second time, an empty entry and /q twice.
    env::set("PYTHONPATH", p.string() + "::/q:/q");
    auto got = utils::compute_import_paths(p / "pkg" / "app.py", p);
    // The order is the file's own directory, the given root, then PYTHONPATH. Empty entries and
    // repeats are dropped, so just one /q is added.
    EXPECT_EQ(got, (std::vector<std::string>{(p / "pkg").string(), p.string(), "/q"}));

    env::unset("PYTHONPATH");
    EXPECT_EQ(utils::compute_import_paths(p / "app.py", std::nullopt), std::vector<std::string>{p.string()});
    // A bare file name has no directory to contribute, so the given root stands alone.
    EXPECT_EQ(utils::compute_import_paths("app.py", std::optional<fs::path>("/r")), std::vector<std::string>{"/r"});
    // When nothing else is found the list is "." and not empty.
    EXPECT_EQ(utils::compute_import_paths("/", std::nullopt), std::vector<std::string>{"."});
    // A relative directory stays relative and is not joined to the current one.
    EXPECT_EQ(utils::compute_import_paths("rel/dir/app.py", std::nullopt), std::vector<std::string>{"rel/dir"});
}

TEST(Utils, ShouldFilterLogLine) {
    struct Case {
        const char* line;
        bool want;
    };
    // A line is dropped if it contains one of the markers anywhere, without regard to case. The
    // event name has to be in double quotes to match, and output_text deltas pass because the
    // marker covers just the reasoning summary kind. Blank lines are kept.
    for (auto c : std::vector<Case>{
             {"", false},
             {" \t\u00a0 ", false},
             {"plain output", false},
             {"CODEX_OTEL something", true},
             {"x codex_otel::otel_event_manager: y", true},
             {"EVENT.KIND=response.reasoning_summary_text.delta", true},
             {"a event.name=\"codex.sse_event\" b", true},
             {"a event.name=codex.sse_event b", false},
             {"2024-01-02T03:04:05Z INFO Codex_Otel", true},
             {"event.kind=response.output_text.delta", false},
         }) {
        EXPECT_EQ(utils::should_filter_log_line(c.line), c.want) << c.line;
    }
}

TEST(Utils, RepoRoot) {
    auto r = utils::repo_root();
    ASSERT_TRUE(r.has_value());
    // Both sides are made canonical, so links or dot segments in either path do not matter.
    EXPECT_EQ(fs::weakly_canonical(*r), fs::weakly_canonical(ORVEX_SOURCE_DIR));
}

TEST(Utils, PathTextIsLossy) {
    // The invalid byte 0xff becomes the replacement character U+FFFD, ef bf bd in UTF-8. The
    // result is for display and cannot be used to open the file again.
    EXPECT_EQ(utils::path_text(fs::path("/a/\xff/b")), "/a/\xef\xbf\xbd/b");
}

}  // namespace
}  // namespace orvex
