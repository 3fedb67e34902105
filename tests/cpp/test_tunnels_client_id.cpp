// The client instance id: read from its file in a private home directory, or made and
// stored; first users (threads, and processes of their own) that meet no file or an
// unusable one all end with the one id stored, also where hard links are refused.
#include "core/base/env.hpp"
#include "core/tunnels/orvex_tunnel.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvex {
namespace {

namespace fs = std::filesystem;
namespace ot = tunnels::orvex_tunnel;

std::atomic<int> refused_links{0};

// A file system without hard links, as link(2) answers there.
int refuse_link(const char*, const char*) {
    refused_links.fetch_add(1);
    errno = EPERM;
    return -1;
}

class TunnelsClientId : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = fs::temp_directory_path() / fmt::format("tunnel-id-{}-{}", ::getpid(), n_++);
        fs::create_directories(home_);
        old_ = env::get_raw("HOME");
        env::set("HOME", home_.string());
    }
    void TearDown() override {
        if (old_) env::set("HOME", *old_);
        else env::unset("HOME");
        fs::remove_all(home_);
    }
    fs::path dir() const { return home_ / ".orvex"; }
    fs::path file() const { return dir() / "client_instance_id"; }
    void write(std::string_view s) {
        fs::create_directories(dir());
        std::ofstream(file(), std::ios::binary | std::ios::trunc) << s;
    }
    std::string read() const {
        std::ifstream in(file(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The names in the directory (no temporary file may be left behind).
    std::set<std::string> entries() const {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(dir())) out.insert(e.path().filename().string());
        return out;
    }
    // The file holds `id`, as a regular file of mode 0600, beside the lock file only.
    void expect_stored(const std::string& id) const {
        EXPECT_EQ(read(), id);
        struct stat st {};
        ASSERT_EQ(::lstat(file().c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        const std::set<std::string> expected{"client_instance_id", ".client_instance_id.lock"};
        EXPECT_EQ(entries(), expected);
    }

    // What first users may find: no file, or one without a usable id.
    struct Start {
        const char* name;
        std::function<void(TunnelsClientId&)> make;
    };
    static std::vector<Start> starts() {
        return {
            {"no directory", [](TunnelsClientId&) {}},
            {"no file", [](TunnelsClientId& t) { fs::create_directories(t.dir()); }},
            {"7 bytes", [](TunnelsClientId& t) { t.write("client-"); }},
            {"empty", [](TunnelsClientId& t) { t.write(""); }},
            {"blanks", [](TunnelsClientId& t) { t.write(" \t\r\n  \n"); }},
            {"not UTF-8", [](TunnelsClientId& t) { t.write("\xff\xfe\xfd\xfc\xfb\xfa\xf9\xf8\xf7"); }},
            {"a FIFO", [](TunnelsClientId& t) {
                 fs::create_directories(t.dir());
                 ASSERT_EQ(::mkfifo(t.file().c_str(), 0600), 0);
             }},
            {"a link to nowhere", [](TunnelsClientId& t) {
                 fs::create_directories(t.dir());
                 fs::create_symlink(t.home_ / "nowhere", t.file());
             }},
        };
    }
    void reset(const Start& s) {
        fs::remove_all(dir());
        s.make(*this);
    }

    fs::path home_;
    std::optional<std::string> old_;
    static inline int n_ = 0;
};

const std::regex new_id_form("client-[0-9a-f]{16}");

// `n` threads released at once, each asking for the id; the ids they got.
std::vector<std::string> ids_from_threads(int n, const ot::IdStoreOptions& options) {
    const fs::path path = ot::client_instance_id_path();
    std::latch go(n);
    std::mutex mu;
    std::vector<std::string> ids;
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
        threads.emplace_back([&] {
            go.arrive_and_wait();
            auto id = ot::get_client_instance_id_at(path, options);
            std::lock_guard g(mu);
            ids.push_back(std::move(id));
        });
    for (auto& t : threads) t.join();
    return ids;
}

// `n` forked processes released at once (the pipe they wait on is closed), each asking
// for the id and writing it back; the ids they gave. Every child is waited for.
std::vector<std::string> ids_from_processes(int n, const ot::IdStoreOptions& options) {
    const fs::path path = ot::client_instance_id_path();
    int go[2];
    if (::pipe2(go, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
    struct Child {
        pid_t pid;
        int out;
    };
    std::vector<Child> children;
    for (int i = 0; i < n; ++i) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe";
            break;
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(go[1]);
            ::close(out[0]);
            char c;
            while (::read(go[0], &c, 1) < 0 && errno == EINTR) {
            }
            const std::string id = ot::get_client_instance_id_at(path, options);
            const bool ok = ::write(out[1], id.data(), id.size()) == static_cast<ssize_t>(id.size());
            ::_exit(ok ? 0 : 1);
        }
        ::close(out[1]);
        if (pid < 0) {
            ::close(out[0]);
            ADD_FAILURE() << "fork";
            break;
        }
        children.push_back({pid, out[0]});
    }
    ::close(go[0]);
    ::close(go[1]);  // all of them go
    std::vector<std::string> ids;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (const Child& c : children) {
        std::string id;
        char buf[256];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{c.out, POLLIN, 0};
            const int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                ADD_FAILURE() << "a child gave no id in time";
                ::kill(c.pid, SIGKILL);
                break;
            }
            const ssize_t got = ::read(c.out, buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            id.append(buf, static_cast<std::size_t>(got));
        }
        ::close(c.out);
        int status = 0;
        while (::waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
        ids.push_back(std::move(id));
    }
    return ids;
}

TEST_F(TunnelsClientId, NewIdIsStoredPrivately) {
    const std::string id = ot::get_client_instance_id();
    EXPECT_TRUE(std::regex_match(id, new_id_form)) << id;
    expect_stored(id);  // no line end, mode 0600
    EXPECT_EQ(ot::get_client_instance_id(), id);
    expect_stored(id);
}

TEST_F(TunnelsClientId, ExistingIds) {
    write("  client-abc \n");
    EXPECT_EQ(ot::get_client_instance_id(), "client-abc");  // 10 bytes: accepted, trimmed
    EXPECT_EQ(read(), "  client-abc \n");                    // and left as it is
    write("12345678");
    EXPECT_EQ(ot::get_client_instance_id(), "12345678");
    const std::string other = "client-0123456789abcdef0123456789abcdef";
    write(other);
    EXPECT_EQ(ot::get_client_instance_id(), other);
    for (const Start& s : starts()) {
        SCOPED_TRACE(s.name);
        reset(s);
        const std::string id = ot::get_client_instance_id();
        EXPECT_TRUE(std::regex_match(id, new_id_form)) << id;
        expect_stored(id);  // replaced (a link by a file: nothing is written where it pointed)
        EXPECT_FALSE(fs::exists(home_ / "nowhere"));
    }
}

// Threads and processes, each with hard links and without: every first user, whatever
// it found, returns the one id that the file then holds.
TEST_F(TunnelsClientId, FirstUsersConvergeOnOneId) {
    const ot::IdStoreOptions no_links{.link = &refuse_link};
    const struct {
        const char* name;
        std::function<std::vector<std::string>(const ot::IdStoreOptions&)> users;
    } ways[] = {
        {"8 threads", [](const ot::IdStoreOptions& o) { return ids_from_threads(8, o); }},
        {"6 processes", [](const ot::IdStoreOptions& o) { return ids_from_processes(6, o); }},
    };
    const ot::IdStoreOptions with_links;
    for (const auto& way : ways)
        for (const auto& [links, options] : {std::pair{"hard links", &with_links}, std::pair{"no hard links", &no_links}})
            for (const Start& s : starts()) {
                SCOPED_TRACE(fmt::format("{}, {}, {}", way.name, links, s.name));
                reset(s);
                const std::vector<std::string> ids = way.users(*options);
                ASSERT_FALSE(ids.empty());
                EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
                EXPECT_TRUE(std::regex_match(ids.front(), new_id_form)) << ids.front();
                expect_stored(ids.front());
            }
    EXPECT_GT(refused_links.load(), 0);  // the threads without links did take that way
}

// A lock held by a process that is stuck is waited for a bounded time; the id is then
// stored without it.
TEST_F(TunnelsClientId, StuckLockHolderIsNotWaitedForEver) {
    write("short");
    const int held = ::open((dir() / ".client_instance_id.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    ot::IdStoreOptions options;
    options.lock_wait = std::chrono::milliseconds(200);
    const auto start = std::chrono::steady_clock::now();
    const std::string id = ot::get_client_instance_id_at(file(), options);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    ::close(held);
    EXPECT_TRUE(std::regex_match(id, new_id_form)) << id;
    expect_stored(id);
    EXPECT_EQ(ot::get_client_instance_id(), id);
}

TEST_F(TunnelsClientId, NothingStoredWhenTheDirectoryCannotBeMade) {
    std::ofstream(dir()) << "a file where the directory should be";
    auto a = ot::get_client_instance_id();
    auto b = ot::get_client_instance_id();
    EXPECT_NE(a, b);
    EXPECT_TRUE(fs::is_regular_file(dir()));
}

TEST_F(TunnelsClientId, HomeFromTheUserDatabaseWhenHomeIsEmpty) {
    env::set("HOME", "");
    const passwd* pw = ::getpwuid(::getuid());
    ASSERT_TRUE(pw && pw->pw_dir);
    EXPECT_EQ(ot::client_instance_id_path(), fs::path(pw->pw_dir) / ".orvex" / "client_instance_id");
}

}  // namespace
}  // namespace orvex
