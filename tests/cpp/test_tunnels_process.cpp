// Child processes of the tunnels: spawning, output captured into the ring, exit status,
// waits, the two registries, and the quick and token tunnels' deadlines (on a fake
// clock, so that no test sleeps through a budget).
#include "core/base/env.hpp"
#include "core/tunnels/child.hpp"
#include "core/tunnels/cloudflared.hpp"
#include "support/poll_clock.hpp"
#include "support/run.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvex {
namespace {

namespace cf = tunnels::cloudflared;
namespace fs = std::filesystem;
using testing::run;
using namespace std::chrono_literals;

cf::ManagedProcess spawn_sh(const std::string& script, std::vector<std::pair<std::string, std::string>> env = {}) {
    auto p = run(cf::spawn_process({"/bin/sh", "-c", script}, std::move(env)));
    if (!p) throw std::runtime_error(p.error().to_string());
    return std::move(*p);
}

// Waits (a real wait, bounded) until both readers have reached the end of their streams.
void wait_readers(const cf::ManagedProcess& p) {
    // At most 2000 pauses of 5 ms, ten seconds; a process without a reader for a stream counts as
    // finished on it.
    for (int i = 0; i < 2000; ++i) {
        if ((!p.stdout_task || p.stdout_task->finished()) && (!p.stderr_task || p.stderr_task->finished())) return;
        std::this_thread::sleep_for(5ms);
    }
    FAIL() << "the readers did not finish";
}

tunnels::ExitStatus wait_exit(const cf::ManagedProcess& p) {
    auto r = run(p.child->wait());
    if (!r) throw std::runtime_error(r.error());
    return *r;
}

TEST(TunnelsProcess, BothStreamsGoIntoOneRing) {
    auto p = spawn_sh("echo out1; echo err1 >&2; printf 'no line feed'");
    EXPECT_EQ(wait_exit(p).code(), 0);
    wait_readers(p);
    auto lines = p.logs->lines();
    // The pipes are read independently, so out1 and err1 may arrive in either order; a multiset
    // compares the lines without it. The text without a line feed comes out at the end of its
    // stream.
    EXPECT_EQ(std::multiset<std::string>(lines.begin(), lines.end()),
              (std::multiset<std::string>{"out1", "err1", "no line feed"}));
}

TEST(TunnelsProcess, InvalidUtf8AndLargeOutputAreReadToTheEnd) {
    // seq writes over 500 KB, far more than a pipe holds by default, so the child can exit only if
    // the readers drain the pipe while wait_exit is still waiting.
    auto p = spawn_sh("printf 'a\\n\\377\\376\\nb\\n'; seq 1 100000");
    EXPECT_EQ(wait_exit(p).code(), 0);  // never blocked on a full pipe
    wait_readers(p);
    auto lines = p.logs->lines();
    ASSERT_EQ(lines.size(), 200u);
    EXPECT_EQ(lines.front(), "99801");
    EXPECT_EQ(lines.back(), "100000");
    auto q = spawn_sh("printf 'a\\n\\377\\376\\nb\\n'");
    wait_exit(q);
    wait_readers(q);
    EXPECT_EQ(q.logs->lines(), (std::vector<std::string>{"a", "\xEF\xBF\xBD\xEF\xBF\xBD", "b"}));
}

TEST(TunnelsProcess, EnvironmentAndDescriptors) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);  // inheritable, as a careless library's would be
    // Numbers far above the child's own descriptors (ls lists the one it reads the
    // directory through, 3 or so, which a low pipe end could share by chance).
    for (int& fd : fds) {
        // F_DUPFD gives the lowest free number from 500 up and leaves close-on-exec off, so the
        // copy would pass into a child unless the spawning code closes it.
        const int high = ::fcntl(fd, F_DUPFD, 500);
        ASSERT_GE(high, 500);
        ::close(fd);
        fd = high;
    }
    env::set("ORVEX_TEST_PARENT_VARIABLE", "from-parent");
    // The given value must win over the parent's: the child has to print overridden, not
    // from-parent.
    auto p = spawn_sh("echo \"$TUNNEL_TOKEN|$ORVEX_TEST_PARENT_VARIABLE\"; ls /proc/self/fd",
                      {{"TUNNEL_TOKEN", "tok"}, {"ORVEX_TEST_PARENT_VARIABLE", "overridden"}});
    env::unset("ORVEX_TEST_PARENT_VARIABLE");
    wait_exit(p);
    wait_readers(p);
    auto lines = p.logs->lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "tok|overridden");
    std::set<std::string> open(lines.begin() + 1, lines.end());
    EXPECT_FALSE(open.count(std::to_string(fds[0])));
    EXPECT_FALSE(open.count(std::to_string(fds[1])));
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(TunnelsProcess, StartFailures) {
    // No shell stands between here, so a failed exec comes back as a spawn error with the system's
    // text, not as a child that exits with a code.
    auto missing = run(cf::spawn_process({"/nonexistent/cloudflared"}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), tunnels::TunnelError::Kind::Process);
    EXPECT_EQ(missing.error().message(), "No such file or directory");
    // A plain file in spite of the variable's name; mode 0644 has no execute bit for anyone, so
    // the exec fails for root as well.
    auto dir = fs::temp_directory_path() / ("tunnel-noexec-" + std::to_string(::getpid()));
    { std::ofstream(dir) << "#!/bin/sh\n"; }
    ::chmod(dir.c_str(), 0644);
    auto noexec = run(cf::spawn_process({dir.string()}));
    ASSERT_FALSE(noexec);
    EXPECT_EQ(noexec.error().message(), "Permission denied");
    fs::remove(dir);
}

TEST(TunnelsProcess, ExitStatusesAndSignals) {
    auto p = spawn_sh("exit 3");
    EXPECT_EQ(wait_exit(p), (tunnels::ExitStatus{false, 3, false}));
    // Once the child is reaped, the system can give its number to an unrelated process, so the
    // handle no longer offers the number or signals it.
    EXPECT_FALSE(p.child->pid());  // reaped
    EXPECT_FALSE(p.child->kill());  // never signalled once reaped
    auto again = p.child->try_wait();
    ASSERT_TRUE(again && *again);
    EXPECT_EQ((*again)->code(), 3);

    auto q = spawn_sh("sleep 30");
    auto running = q.child->try_wait();
    ASSERT_TRUE(running);
    EXPECT_FALSE(*running);
    auto none = run(q.child->wait_for(50ms));
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);  // the time ran out; the child runs on
    EXPECT_TRUE(q.child->pid());
    EXPECT_TRUE(q.child->kill());
    // A death by signal gives the negated signal number, here -9. kill only sends the signal; this
    // wait reaps the child.
    EXPECT_EQ(wait_exit(q).code(), -SIGKILL);
    auto done = run(q.child->wait_for(std::nullopt));
    ASSERT_TRUE(done && *done);
    EXPECT_EQ((*done)->to_string(), "signal: 9 (SIGKILL)");
}

TEST(TunnelsRegistry, TrackedIdsAndStops) {
    auto a = cf::track_process(spawn_sh("sleep 30"));
    auto b = cf::track_process(spawn_sh("sleep 30"));
    // Ids are handed out in sequence, so this holds only while nothing else tracks a process
    // between the two calls.
    EXPECT_EQ(b, a + 1);
    EXPECT_TRUE(run(cf::stop_tracked(a)));
    auto twice = run(cf::stop_tracked(a));
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().to_string(), fmt::format("process error: process id {} not found", a));
    auto never = run(cf::stop_tracked(4242424242));
    ASSERT_FALSE(never);
    EXPECT_EQ(never.error().message(), "process id 4242424242 not found");
    EXPECT_TRUE(run(cf::stop_tracked(b)));
}

TEST(TunnelsRegistry, StoredProcesses) {
    auto p = spawn_sh("sleep 30");
    // The handle and pid are taken before the move, so that the child can still be waited for once
    // the registry has let it go.
    auto child = p.child;
    const auto pid = *child->pid();
    auto stored = cf::store_process(std::move(p));
    EXPECT_TRUE(std::regex_match(stored.id, std::regex("proc-[0-9a-f]{32}")));
    EXPECT_EQ(stored.pid, pid);
    auto found = cf::find_stored(stored.id);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->child, child);
    EXPECT_TRUE(cf::stop_stored(stored.id));
    EXPECT_FALSE(cf::stop_stored(stored.id));
    EXPECT_FALSE(cf::find_stored(stored.id));
    auto r = run(child->wait());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code(), -SIGKILL);

    auto ended = spawn_sh("true");
    wait_exit(ended);
    EXPECT_EQ(cf::store_process(std::move(ended)).pid, 0u);  // already reaped when stored
}

// A child that starts one of its own (in its group) and prints its pid first.
struct Family {
    cf::ManagedProcess process;
    pid_t grandchild = 0;
};

Family spawn_family() {
    Family f;
    // The shell prints the background sleep's pid and then waits; without the wait it would exit
    // and leave the grandchild running alone.
    f.process = spawn_sh("sleep 300 & echo $!; wait");
    const bool printed = orvex::testing::eventually(
        [&] { return f.process.logs->scan([](const auto& lines) { return !lines.empty(); }); }, 10s);
    if (!printed) throw std::runtime_error("no grandchild pid");
    f.grandchild = std::stoi(f.process.logs->lines().front());
    return f;
}

TEST(TunnelsRegistry, RegisteredChildrenCanAllBeEnded) {
    auto p = spawn_family();
    auto child = p.process.child;
    auto stored = cf::store_process(std::move(p.process));
    auto q = spawn_family();
    auto tracked_child = q.process.child;
    auto id = cf::track_process(std::move(q.process));
    // One call reaches both registries, but the tracked entry stays: stop_tracked below still
    // finds its id.
    cf::kill_registered_children();
    EXPECT_EQ(run(child->wait())->code(), -SIGKILL);
    EXPECT_EQ(run(tracked_child->wait())->code(), -SIGKILL);
    // A grandchild is not this process's to reap, so its end has to be observed from outside and
    // not by a wait.
    EXPECT_TRUE(orvex::testing::wait_gone(p.grandchild));
    EXPECT_TRUE(orvex::testing::wait_gone(q.grandchild));
    cf::stop_stored(stored.id);
    EXPECT_TRUE(run(cf::stop_tracked(id)));
}

TEST(TunnelsRegistry, EveryStopEndsTheChildsGroup) {
    auto a = spawn_family();
    const auto pid = static_cast<pid_t>(*a.process.child->pid());
    EXPECT_EQ(::getpgid(pid), pid);  // the child leads a group of its own
    EXPECT_EQ(::getpgid(a.grandchild), pid);
    auto id = cf::track_process(std::move(a.process));
    EXPECT_TRUE(run(cf::stop_tracked(id)));
    EXPECT_TRUE(orvex::testing::wait_gone(a.grandchild));

    auto b = spawn_family();
    auto stored = cf::store_process(std::move(b.process));
    EXPECT_TRUE(cf::stop_stored(stored.id));
    EXPECT_TRUE(orvex::testing::wait_gone(b.grandchild));

    auto c = spawn_family();
    c.process.kill_and_abort();
    EXPECT_TRUE(orvex::testing::wait_gone(c.grandchild));
}

TEST(TunnelsRegistry, AForkedCopySeesNoneOfItsParentsChildren) {
    auto f = spawn_family();
    auto child = f.process.child;
    auto stored = cf::store_process(std::move(f.process));
    auto tracked = cf::track_process(spawn_sh("sleep 300"));
    // fork copies the registries and the handle with their pids, so the copy knows the numbers of
    // processes that are not its children.
    const pid_t forked = ::fork();
    ASSERT_GE(forked, 0);
    if (forked == 0) {
        // One bit for each check, 1, 2 and 4, so the exit status tells which failed; a gtest
        // failure recorded in the copy would not reach the parent.
        int bad = 0;
        if (cf::find_stored(stored.id)) bad |= 1;
        if (cf::stop_stored(stored.id)) bad |= 2;
        // This has no result to look at; the parent checks below that the child and grandchild
        // still run.
        cf::kill_registered_children();
        if (child->signal_group(SIGKILL)) bad |= 4;
        ::_exit(bad);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(forked, &st, 0), forked);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    auto running = child->try_wait();
    ASSERT_TRUE(running);
    EXPECT_FALSE(*running);
    EXPECT_FALSE(orvex::testing::process_gone(f.grandchild));
    EXPECT_TRUE(cf::find_stored(stored.id));
    EXPECT_TRUE(cf::stop_stored(stored.id));
    EXPECT_TRUE(run(cf::stop_tracked(tracked)));
    EXPECT_TRUE(orvex::testing::wait_gone(f.grandchild));
}

TEST(TunnelsProcess, ALineWithoutLineFeedsIsCut) {
    // 1 MiB without a line feed, then a line: the ring holds pieces of 64 KiB and the
    // last line, and the reader never blocks.
    auto p = spawn_sh("head -c 1048576 /dev/zero | tr '\\0' x; echo; echo last");
    EXPECT_EQ(wait_exit(p).code(), 0);
    wait_readers(p);
    auto lines = p.logs->lines();
    // 1048576 / 65536 gives 16 full pieces; the line feed after the last one adds no empty line,
    // so "last" is the 17th.
    ASSERT_EQ(lines.size(), 17u);
    for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(lines[i], std::string(65536, 'x')) << i;
    EXPECT_EQ(lines[16], "last");
}

// ---------------------------------------------------------------- tunnels on the stand-in

// A home with the stand-in cloudflared, and a clock that moves only when waited on.
class TunnelsStandIn : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = fs::temp_directory_path() / fmt::format("tunnel-home-{}-{}", ::getpid(), counter_++);
        fs::create_directories(home_ / ".orvex" / "bin");
        fs::create_symlink(fs::path(ORVEX_SOURCE_DIR) / "tests/python/support/cloudflared_stub.py",
                           home_ / ".orvex" / "bin" / "cloudflared");
        // An unset HOME is remembered as nullopt, so TearDown can restore it to unset rather than
        // empty.
        old_home_ = env::get_raw("HOME");
        env::set("HOME", home_.string());
    }
    void TearDown() override {
        env::unset("CLOUDFLARED_STUB_PLAN");
        if (old_home_) env::set("HOME", *old_home_);
        else env::unset("HOME");
        fs::remove_all(home_);
    }

    fs::path home_;
    std::optional<std::string> old_home_;
    static inline int counter_ = 0;
};

TEST_F(TunnelsStandIn, QuickTunnelUrl) {
    auto t = run(cf::open_quick_tunnel(8000, 20.0));
    ASSERT_TRUE(t) << t.error().to_string();
    EXPECT_EQ(t->url, "https://stub-quick-tunnel.trycloudflare.com");
    EXPECT_TRUE(t->process.child->pid());
    t->process.kill_and_abort();
    EXPECT_EQ(run(t->process.child->wait())->code(), -SIGKILL);
}

TEST_F(TunnelsStandIn, ConnectionWaitTimesOutOnTheClockAndKillsTheChild) {
    // The plan prints one line that is no connect line, so only the deadline can end the wait.
    env::set("CLOUDFLARED_STUB_PLAN", R"({"steps": [{"err": "INF starting"}]})");
    orvex::testing::FakePollClock clock;
    auto r = run(cf::open_managed_tunnel_with_connection_wait("tok", 30.0, clock.timing()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "connector error: cloudflared connection timeout");
    EXPECT_GT(clock.t, 30s);
    EXPECT_LT(clock.t, 31s);  // 100 ms pauses, then the check
}

TEST_F(TunnelsStandIn, QuickTunnelTimeOutAndBadBudgets) {
    env::set("CLOUDFLARED_STUB_PLAN", R"({"steps": []})");
    orvex::testing::FakePollClock clock;
    auto r = run(cf::open_quick_tunnel(8000, 10.0, clock.timing()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "process error: timed out waiting for quick tunnel URL");
    // NaN compares false with whatever number it meets, so it could not serve as a deadline; it is
    // refused as a configuration error.
    auto nan = run(cf::open_quick_tunnel(8000, std::nan("")));
    ASSERT_FALSE(nan);
    EXPECT_EQ(nan.error().kind(), tunnels::TunnelError::Kind::Config);
}

TEST_F(TunnelsStandIn, NoExecutable) {
    fs::remove(home_ / ".orvex" / "bin" / "cloudflared");
    auto old_path = env::get_raw("PATH");
    // The home directory has no cloudflared at its top level, so one installed on the machine
    // cannot be found either.
    env::set("PATH", home_.string());
    auto r = run(cf::open_managed_tunnel("tok"));
    // Put back before the ASSERT, which would leave the test early on failure.
    if (old_path) env::set("PATH", *old_path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "tunnel config error: cloudflared not found");
}

}  // namespace
}  // namespace orvex
