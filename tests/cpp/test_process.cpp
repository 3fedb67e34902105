// Child processes (core/base/process.hpp): what a child starts with (its streams, working
// directory, environment, program name, signal dispositions), its own process group,
// and the waits that kill that group on a time-out or a cancellation, through a pidfd
// and by looking.
#include "core/base/env.hpp"
#include "core/base/process.hpp"
#include "core/base/runtime.hpp"
#include "support/run.hpp"
#include "support/scoped.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace process_test {

using namespace orvex;
using namespace std::chrono_literals;
using orvex::testing::run;
using orvex::testing::TempDir;
using orvex::testing::wait_gone;
namespace asio = boost::asio;

process::SpawnOptions sh(std::string script) {
    process::SpawnOptions o;
    o.args = {"/bin/sh", "-c", std::move(script)};
    return o;
}

// The standard output of a command run to its end (which must succeed).
std::string output_of(process::SpawnOptions o) {
    auto r = run(process::run(std::move(o)));
    if (!r) throw std::runtime_error(r.error());
    EXPECT_TRUE(r->status.success()) << r->status.to_string();
    return r->stdout_bytes;
}

// One line read from a pipe (a blocking read, bounded by the writer's end).
std::string read_line(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

TEST(ProcessStatus, Texts) {
    EXPECT_EQ(process::ExitStatus({false, 1, false}).to_string(), "exit status: 1");
    EXPECT_EQ(process::ExitStatus({true, SIGKILL, false}).to_string(), "signal: 9 (SIGKILL)");
    EXPECT_EQ(process::ExitStatus({true, SIGSEGV, true}).to_string(), "signal: 11 (SIGSEGV) (core dumped)");
    EXPECT_EQ(process::ExitStatus({true, SIGTERM, false}).code(), -15);
    EXPECT_EQ(process::ExitStatus({false, 3, false}).code(), 3);
}

TEST(ProcessStart, StandardStreams) {
    // Null: standard input at its end at once, standard error discarded; Pipe: captured.
    auto o = sh("cat; echo out; echo err >&2");
    o.stdin_mode = process::Stdio::Null;
    o.stderr_mode = process::Stdio::Null;
    EXPECT_EQ(output_of(std::move(o)), "out\n");

    auto both = run(process::spawn(sh("echo out; echo err >&2")));
    ASSERT_TRUE(both) << both.error();
    ASSERT_TRUE(both->stdout_pipe && both->stderr_pipe);
    EXPECT_EQ(read_line(both->stdout_pipe.get()), "out");
    EXPECT_EQ(read_line(both->stderr_pipe.get()), "err");
    EXPECT_TRUE(run(both->child->wait())->success());

    // Null output: no pipe comes back.
    auto quiet = sh("echo out");
    quiet.stdout_mode = process::Stdio::Null;
    quiet.stderr_mode = process::Stdio::Null;
    auto q = run(process::spawn(std::move(quiet)));
    ASSERT_TRUE(q);
    EXPECT_FALSE(q->stdout_pipe);
    EXPECT_FALSE(q->stderr_pipe);
    EXPECT_TRUE(run(q->child->wait())->success());
}

TEST(ProcessStart, WorkingDirectoryByPathOrDescriptor) {
    TempDir a, b;
    auto by_path = sh("pwd -P");
    by_path.working_dir = a.str();
    EXPECT_EQ(output_of(std::move(by_path)), std::filesystem::canonical(a.path()).string() + "\n");

    const int fd = ::open(b.str().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto by_fd = sh("pwd -P");
    by_fd.working_dir = fd;
    EXPECT_EQ(output_of(std::move(by_fd)), std::filesystem::canonical(b.path()).string() + "\n");
    ::close(fd);

    auto missing = sh("true");
    missing.working_dir = (a.path() / "missing").string();
    auto r = run(process::spawn(std::move(missing)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No such file or directory");
}

TEST(ProcessStart, EnvironmentWholeOrAdded) {
    orvex::testing::ScopedVar parent("ORVEX_PROCESS_TEST_PARENT", "from-parent");
    // Added to this process's: the parent's variables stay, a name given wins.
    auto added = sh("echo \"$ORVEX_PROCESS_TEST_PARENT|$EXTRA\"");
    added.env = {{"EXTRA", "x"}};
    EXPECT_EQ(output_of(std::move(added)), "from-parent|x\n");
    auto over = sh("echo \"$ORVEX_PROCESS_TEST_PARENT\"");
    over.env = {{"ORVEX_PROCESS_TEST_PARENT", "given"}};
    EXPECT_EQ(output_of(std::move(over)), "given\n");

    // Given whole: nothing of this process's, the additions over it.
    process::SpawnOptions whole;
    whole.args = {"/usr/bin/env"};
    whole.environment = std::vector<std::string>{"A=1", "B=2"};
    whole.env = {{"B", "3"}, {"C", "4"}};
    EXPECT_EQ(output_of(std::move(whole)), "A=1\nB=3\nC=4\n");
}

TEST(ProcessStart, ProgramApartFromItsName) {
    auto o = sh("tr '\\0' ' ' < /proc/$$/cmdline");
    o.program = "/bin/sh";
    o.args[0] = "named-shell";
    EXPECT_EQ(output_of(std::move(o)).substr(0, 15), "named-shell -c ");

    process::SpawnOptions missing;
    missing.args = {"sh"};
    missing.program = "/nonexistent/sh";
    auto r = run(process::spawn(std::move(missing)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No such file or directory");
    auto none = run(process::spawn(process::SpawnOptions{}));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "no program given");
}

TEST(ProcessStart, ATextWithANulByteStartsNothing) {
    TempDir dir;
    const std::string marker = (dir.path() / "ran").string();
    const std::string nul("a\0b", 3);
    auto touching = [&] { return sh("touch " + marker); };
    std::vector<process::SpawnOptions> cases;
    cases.push_back(touching());
    cases.back().args.push_back(nul);  // an argument the script would not even read
    cases.push_back(touching());
    cases.back().env = {{"VALUE", nul}};
    cases.push_back(touching());
    cases.back().env = {{nul, "v"}};
    cases.push_back(touching());
    cases.back().program = "/bin/sh" + nul;
    cases.push_back(touching());
    cases.back().environment = std::vector<std::string>{"A=1", "B=" + nul};
    cases.push_back(touching());
    cases.back().working_dir = dir.str() + nul;
    for (auto& o : cases) {
        auto r = run(process::spawn(std::move(o)));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "embedded null byte");
    }
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_TRUE(output_of(touching()).empty());  // the same start without the NUL runs
    EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST(ProcessEnvironment, ANameOrValueWithANulByteIsNoVariable) {
    orvex::testing::ScopedVar var("ORVEX_PROCESS_TEST_NUL", "kept");
    const std::string name = std::string("ORVEX_PROCESS_TEST_NUL\0X", 25);
    EXPECT_EQ(env::get_raw(name), std::nullopt);  // not the variable its first part names
    env::set(name, "changed");
    env::set("ORVEX_PROCESS_TEST_NUL", std::string("a\0b", 3));
    env::unset(name);
    EXPECT_EQ(env::get_raw("ORVEX_PROCESS_TEST_NUL"), "kept");
}

// The ignored-signals mask of a child (as /proc shows it), while this process ignores
// SIGPIPE and SIGUSR2.
std::uint64_t ignored_in_child(bool all_default) {
    struct sigaction ign {}, old_pipe {}, old_usr2 {};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ign, &old_pipe);
    ::sigaction(SIGUSR2, &ign, &old_usr2);
    process::SpawnOptions o;
    o.args = {"grep", "^SigIgn:", "/proc/self/status"};
    o.all_signals_default = all_default;
    auto out = run(process::run(std::move(o)));
    ::sigaction(SIGPIPE, &old_pipe, nullptr);
    ::sigaction(SIGUSR2, &old_usr2, nullptr);
    if (!out) throw std::runtime_error(out.error());
    return std::stoull(out->stdout_bytes.substr(out->stdout_bytes.find(':') + 1), nullptr, 16);
}

TEST(ProcessStart, SignalDispositions) {
    const auto bit = [](int sig) { return std::uint64_t{1} << (sig - 1); };
    const std::uint64_t some = ignored_in_child(false);
    EXPECT_FALSE(some & bit(SIGPIPE));  // always back at its default
    EXPECT_TRUE(some & bit(SIGUSR2));   // left as this process has it
    const std::uint64_t all = ignored_in_child(true);
    EXPECT_FALSE(all & bit(SIGPIPE));
    EXPECT_FALSE(all & bit(SIGUSR2));
}

// A child in a group of its own that starts a grandchild in that group and prints the
// grandchild's pid; `exit_after` ends the child itself after that many seconds.
struct Family {
    std::shared_ptr<process::ChildProcess> child;
    pid_t grandchild = 0;
};

Family start_family(bool process_descriptor, const char* exit_after = "300") {
    auto o = sh(std::string("sleep 300 & echo $!; sleep ") + exit_after);
    o.new_process_group = true;
    o.process_descriptor = process_descriptor;
    o.stderr_mode = process::Stdio::Null;
    auto s = run(process::spawn(std::move(o)));
    if (!s) throw std::runtime_error(s.error());
    Family f;
    f.child = s->child;
    f.grandchild = static_cast<pid_t>(std::stoi(read_line(s->stdout_pipe.get())));
    return f;
}

TEST(ProcessGroup, OwnGroupAndItsSignal) {
    auto f = start_family(true);
    const auto pid = static_cast<pid_t>(*f.child->pid());
    EXPECT_EQ(::getpgid(pid), pid);
    EXPECT_EQ(::getpgid(f.grandchild), pid);
    EXPECT_TRUE(f.child->signal_group(SIGKILL));
    EXPECT_EQ(run(f.child->wait())->code(), -SIGKILL);
    EXPECT_TRUE(wait_gone(f.grandchild));

    // Ended at once (no wait runs): killed and reaped before end_group returns.
    auto g = start_family(true);
    g.child->end_group();
    EXPECT_FALSE(g.child->pid());
    auto status = g.child->try_wait();
    ASSERT_TRUE(status && *status);
    EXPECT_EQ((*status)->code(), -SIGKILL);
    EXPECT_TRUE(wait_gone(g.grandchild));
    g.child->end_group();  // nothing left to do

    // Once nobody is left in the group (the child and its keeper reaped), nothing is sent.
    auto o = sh("sleep 300");
    o.new_process_group = true;
    auto alone = run(process::spawn(std::move(o)));
    ASSERT_TRUE(alone);
    EXPECT_TRUE(alone->child->signal_group(SIGKILL));
    EXPECT_EQ(run(alone->child->wait())->code(), -SIGKILL);
    EXPECT_TRUE(orvex::testing::eventually([&] { return !alone->child->signal_group(SIGKILL); }, 10s));

    // Without a group of its own, the child alone is signalled.
    auto lone = run(process::spawn(sh("exec sleep 300")));
    ASSERT_TRUE(lone);
    EXPECT_NE(::getpgid(static_cast<pid_t>(*lone->child->pid())), static_cast<pid_t>(*lone->child->pid()));
    EXPECT_TRUE(lone->child->signal_group(SIGTERM));
    EXPECT_EQ(run(lone->child->wait())->code(), -SIGTERM);
}

// Both ways of seeing the end (a pidfd, or looking every 10 ms) give the same outcomes.
class ProcessGroupWait : public ::testing::TestWithParam<bool> {};

TEST_P(ProcessGroupWait, EndsInTimeOrKillsTheGroup) {
    auto quick = start_family(GetParam(), "0.05; exit 3");
    auto ended = run(quick.child->wait_or_kill_group(60s));
    ASSERT_TRUE(ended && *ended);
    EXPECT_EQ((*ended)->code(), 3);
    ::kill(quick.grandchild, SIGKILL);  // an end in time leaves the group alone

    auto slow = start_family(GetParam());
    const auto started = std::chrono::steady_clock::now();
    auto timed_out = run(slow.child->wait_or_kill_group(200ms));
    ASSERT_TRUE(timed_out);
    EXPECT_FALSE(*timed_out);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
    EXPECT_FALSE(slow.child->pid());  // reaped before the wait returned
    EXPECT_TRUE(wait_gone(slow.grandchild));
}

TEST_P(ProcessGroupWait, ACancelledWaitKillsTheGroup) {
    auto f = start_family(GetParam());
    asio::cancellation_signal signal;
    auto strand = asio::make_strand(rt::runtime());
    auto done = asio::co_spawn(strand, f.child->wait_or_kill_group(60s),
                               asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    asio::post(strand, [&signal] { signal.emit(asio::cancellation_type::terminal); });
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_THROW(done.get(), boost::system::system_error);
    EXPECT_FALSE(f.child->pid());
    EXPECT_TRUE(wait_gone(f.grandchild));
}

TEST_P(ProcessGroupWait, TheGroupIsReachedAfterTheChildIsReaped) {
    // The child ends on its own and is reaped; what it started lives on in its group,
    // which is still reached (through the pidfd, or by the id that the group's keeper
    // holds), never another group that took the id.
    auto f = start_family(GetParam(), "0");
    auto ended = run(f.child->wait());
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->code(), 0);
    EXPECT_FALSE(f.child->pid());
    EXPECT_FALSE(orvex::testing::process_gone(f.grandchild));
    EXPECT_FALSE(f.child->signal(SIGKILL));  // the child alone: reaped, never signalled
    EXPECT_TRUE(f.child->signal_group(SIGKILL));
    EXPECT_TRUE(wait_gone(f.grandchild));
}

INSTANTIATE_TEST_SUITE_P(Ways, ProcessGroupWait, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "ProcessDescriptor" : "Polling"; });

// The processes whose process group is `group`, with their state letters.
std::vector<std::pair<pid_t, char>> group_members(pid_t group) {
    std::vector<std::pair<pid_t, char>> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = orvex::testing::read_file(e.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state;
        long ppid, pgrp;
        if (rest >> state >> ppid >> pgrp && pgrp == group) out.emplace_back(std::stoi(name), state);
    }
    return out;
}

// The stopped members of the group `group`, once there is exactly one.
pid_t keeper_of(pid_t group) {
    std::vector<pid_t> stopped;
    const bool one = orvex::testing::eventually(
        [&] {
            stopped.clear();
            for (auto [member, state] : group_members(group))
                if (state == 'T') stopped.push_back(member);
            return stopped.size() == 1;
        },
        std::chrono::seconds(10));
    return one ? stopped.front() : 0;
}

TEST(ProcessGroup, AGroupThatDiesWithThisProcessHasAStoppedKeeper) {
    auto f = start_family(true);
    const auto pid = static_cast<pid_t>(*f.child->pid());
    const pid_t keeper = keeper_of(pid);
    ASSERT_GT(keeper, 0);
    EXPECT_NE(keeper, f.grandchild);
    EXPECT_EQ(::getpgid(keeper), pid);
    EXPECT_EQ(orvex::testing::read_file("/proc/" + std::to_string(keeper) + "/comm"), "sh\n");
    // Ending the group ends the keeper too, and reaps it: nothing of it is left.
    f.child->end_group();
    EXPECT_TRUE(wait_gone(f.grandchild));
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(keeper)));

    // Without the parent-death signal, no keeper.
    auto o = sh("exec sleep 300");
    o.new_process_group = true;
    o.die_with_parent = false;
    auto lone = run(process::spawn(std::move(o)));
    ASSERT_TRUE(lone);
    const auto lone_pid = static_cast<pid_t>(*lone->child->pid());
    EXPECT_EQ(group_members(lone_pid).size(), 1u);
    lone->child->end_group();
}

TEST(ProcessGroup, ADroppedHandleOfAnEndedChildEndsItsKeeper) {
    auto f = start_family(true, "0");
    const pid_t keeper = keeper_of(static_cast<pid_t>(f.child->original_pid()));
    ASSERT_GT(keeper, 0);
    ASSERT_TRUE(run(f.child->wait()));
    ::kill(f.grandchild, SIGKILL);
    f.child.reset();
    // Killed and reaped in the background: gone from the process table.
    EXPECT_TRUE(orvex::testing::eventually(
        [&] { return !std::filesystem::exists("/proc/" + std::to_string(keeper)); }, 10s));
}

TEST(ProcessOwner, AForkedCopyNeverTouchesTheChild) {
    auto f = start_family(true);
    ASSERT_TRUE(f.child->ours());
    const pid_t forked = ::fork();
    ASSERT_GE(forked, 0);
    if (forked == 0) {
        // Only async-signal-safe calls and the handle itself: a failed check is the
        // exit code.
        int bad = 0;
        if (f.child->ours()) bad |= 1;
        if (f.child->signal_group(SIGKILL)) bad |= 2;
        if (f.child->kill()) bad |= 4;
        if (f.child->pid()) bad |= 8;
        if (f.child->try_wait()) bad |= 16;
        f.child->end_group();
        ::_exit(bad);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(forked, &st, 0), forked);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    auto running = f.child->try_wait();
    ASSERT_TRUE(running);
    EXPECT_FALSE(*running);  // untouched
    EXPECT_FALSE(orvex::testing::process_gone(f.grandchild));
    f.child->end_group();
    EXPECT_TRUE(wait_gone(f.grandchild));
}

TEST(ProcessRef, SignalsGoThroughTheDescriptor) {
    // (exec: the signal ends the sleep itself, not a shell that would leave it behind.)
    auto child = run(process::spawn(sh("exec sleep 300")));
    ASSERT_TRUE(child);
    const auto pid = *child->child->pid();
    auto ref = process::ProcessRef::open(pid);
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref->pid(), pid);
    EXPECT_EQ(ref->owner(), ::getuid());
    EXPECT_FALSE(ref->exited());
    EXPECT_TRUE(ref->signal(SIGKILL));
    EXPECT_EQ(run(child->child->wait())->code(), -SIGKILL);
    // Ended and reaped: whoever holds the id next, nothing reaches it through this.
    EXPECT_TRUE(ref->exited());
    EXPECT_FALSE(ref->signal(SIGTERM));
    EXPECT_FALSE(ref->owner());

    EXPECT_EQ(process::ProcessRef::open(0).error(), ESRCH);
    EXPECT_EQ(process::ProcessRef::open(0x3fffffff).error(), ESRCH);
}

TEST(ProcessPath, OnlyAbsoluteEntriesOutsideTheRefusedDirectory) {
    TempDir tmp;
    namespace fs = std::filesystem;
    auto make = [&](const fs::path& file, fs::perms mode) {
        fs::create_directories(file.parent_path());
        orvex::testing::write_file(file, "#!/bin/sh\n");
        fs::permissions(file, mode);
    };
    const auto exec = fs::perms::owner_all;
    const auto plain = fs::perms::owner_read | fs::perms::owner_write;
    make(tmp.path() / "noexec" / "tool", plain);
    fs::create_directories(tmp.path() / "isdir" / "tool");
    make(tmp.path() / "ws" / "tool", exec);
    make(tmp.path() / "ws" / "bin" / "tool", exec);
    make(tmp.path() / "good" / "tool", exec);
    fs::create_directory_symlink(tmp.path() / "ws", tmp.path() / "link-to-ws");
    fs::create_directories(tmp.path() / "elsewhere");
    fs::create_symlink(tmp.path() / "ws" / "tool", tmp.path() / "elsewhere" / "tool");  // a link into ws
    const int ws = ::open((tmp.path() / "ws").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(ws, 0);
    orvex::testing::ScopedChdir here(tmp.path() / "ws");  // where an empty or relative entry would look

    const std::string t = tmp.str();
    struct Case {
        std::string path;
        bool refuse_ws;
        std::optional<std::string> found;
    };
    const std::vector<Case> cases = {
        {":" + t + "/good", true, t + "/good/tool"},        // the empty entry (here: ws) is skipped
        {".:bin:" + t + "/good", false, t + "/good/tool"},  // relative entries too, refused or not
        {t + "/noexec:" + t + "/isdir:" + t + "/good", true, t + "/good/tool"},
        {t + "/ws:" + t + "/good", false, t + "/ws/tool"},
        {t + "/ws:" + t + "/ws/bin:" + t + "/link-to-ws:" + t + "/elsewhere:" + t + "/good", true, t + "/good/tool"},
        {t + "/good/", true, t + "/good/tool"},
        {t + "/ws:", true, std::nullopt},
        {"", true, std::nullopt},
    };
    for (const auto& c : cases) {
        orvex::testing::ScopedVar path("PATH", c.path);
        EXPECT_EQ(process::find_on_path("tool", c.refuse_ws ? ws : -1), c.found) << c.path;
    }
    {
        orvex::testing::ScopedVar path("PATH", t + "/good");
        EXPECT_FALSE(process::find_on_path("good/tool"));  // a name, never a path
        EXPECT_FALSE(process::find_on_path(""));
    }
    {
        orvex::testing::ScopedVar path("PATH", std::nullopt);  // unset: the usual system places
        auto sh_path = process::find_on_path("sh");
        ASSERT_TRUE(sh_path);
        EXPECT_TRUE(sh_path->starts_with("/usr/") || sh_path->starts_with("/bin/")) << *sh_path;
    }
    ::close(ws);
}

}  // namespace process_test
