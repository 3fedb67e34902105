// Lines for the user: kept in the sink of the call under way on the writing thread, in
// order and with their streams, and dropped when a sink closes with lines it never
// handed on; written to the descriptors where no sink is open, only while descriptor 2
// is a standard stream, never waiting long.
#include "core/base/diagnostics.hpp"

#include "core/base/interrupt.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvex {
namespace {

using diag::Stream;

std::vector<std::pair<Stream, std::string>> taken(diag::CallLines& sink) {
    std::vector<std::pair<Stream, std::string>> out;
    for (diag::Line& line : sink.take()) out.emplace_back(line.stream, std::move(line.text));
    return out;
}

TEST(UtilsDiagnosticLines, WithoutASinkTheyGoToTheDescriptors) {
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    diag::error_line("[PL] one\n");
    diag::write(Stream::Out, "[task:vendor] two\n");
    diag::error_line("");  // nothing at all
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[task:vendor] two\n");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[PL] one\n");
    EXPECT_EQ(diag::written_here(), 0u);
    EXPECT_EQ(diag::open_here(), nullptr);
}

TEST(UtilsDiagnosticLines, ASinkKeepsThemInOrderWithTheirStreams) {
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    {
        diag::CallLines sink;
        EXPECT_EQ(diag::open_here(), &sink);
        diag::error_line("a\n");
        diag::write(Stream::Out, "b\n");
        diag::error_line("c\nd\n");
        EXPECT_EQ(diag::written_here(), 3u);
        EXPECT_EQ(taken(sink), (std::vector<std::pair<Stream, std::string>>{
                                   {Stream::Err, "a\n"}, {Stream::Out, "b\n"}, {Stream::Err, "c\nd\n"}}));
        EXPECT_TRUE(sink.empty());
        // The count goes on across takes: a wait compares it before and after a step.
        diag::error_line("e\n");
        EXPECT_EQ(diag::written_here(), 4u);
        EXPECT_EQ(taken(sink).size(), 1u);
    }
    EXPECT_EQ(diag::open_here(), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(UtilsDiagnosticLines, ANestedCallKeepsItsOwnAndTheOuterOneGoesOn) {
    diag::CallLines outer;
    diag::error_line("outer 1\n");
    {
        diag::CallLines inner;
        EXPECT_EQ(diag::written_here(), 0u);
        diag::error_line("inner\n");
        EXPECT_EQ(taken(inner), (std::vector<std::pair<Stream, std::string>>{{Stream::Err, "inner\n"}}));
    }
    EXPECT_EQ(diag::open_here(), &outer);
    diag::error_line("outer 2\n");
    EXPECT_EQ(taken(outer), (std::vector<std::pair<Stream, std::string>>{{Stream::Err, "outer 1\n"},
                                                                           {Stream::Err, "outer 2\n"}}));
}

TEST(UtilsDiagnosticLines, LinesNeverHandedOnAreDroppedAsTheSinkCloses) {
    // Their call's stream may have been None: the descriptor is no place for them.
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    {
        diag::CallLines sink;
        diag::error_line("first\n");
        diag::write(Stream::Out, "out\n");
        diag::error_line("second\n");
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(UtilsDiagnosticLines, LinesPutBackComeFirstAtTheNextTake) {
    diag::CallLines sink;
    diag::error_line("a\n");
    diag::error_line("b\n");
    std::vector<diag::Line> lines = sink.take();
    diag::error_line("c\n");
    lines.erase(lines.begin());
    sink.put_back(std::move(lines));
    EXPECT_EQ(taken(sink), (std::vector<std::pair<Stream, std::string>>{{Stream::Err, "b\n"}, {Stream::Err, "c\n"}}));
}

TEST(UtilsDiagnosticLines, OtherThreadsDoNotWriteIntoThisThreadsSink) {
    diag::CallLines sink;
    ::testing::internal::CaptureStderr();
    std::thread background([] { diag::error_line("[OrvexTunnel] ws disconnected; reconnecting\n"); });
    background.join();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[OrvexTunnel] ws disconnected; reconnecting\n");
    EXPECT_TRUE(sink.empty());
    EXPECT_EQ(diag::written_here(), 0u);
}


// ---------------------------------------------------------------- descriptor 2

using Clock = std::chrono::steady_clock;

// Puts `fd` on descriptor 2 for the scope's lifetime (close-on-exec there or not), and
// the test's own descriptor 2 back at its end.
class OnDescriptor2 {
public:
    OnDescriptor2(int fd, bool close_on_exec) : saved_(::dup(2)) {
        EXPECT_GE(saved_, 0);
        EXPECT_EQ(::dup3(fd, 2, close_on_exec ? O_CLOEXEC : 0), 2);
    }
    ~OnDescriptor2() {
        ::dup2(saved_, 2);
        ::close(saved_);
    }
    OnDescriptor2(const OnDescriptor2&) = delete;
    OnDescriptor2& operator=(const OnDescriptor2&) = delete;

private:
    int saved_;
};

std::string temp_path(const char* name) {
    return (std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()))).string();
}

std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// Fills what `fd` (a pipe's or a socket's writing end) holds, its flags as they were.
void fill(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    const std::string byte(1, 'x');
    while (::write(fd, byte.data(), 1) > 0) {
    }
    ::fcntl(fd, F_SETFL, flags);
}

TEST(UtilsDiagnosticDescriptor, OnlyAnInheritableDescriptor2TakesTheLines) {
    // A file the program opened for itself is close-on-exec; a standard stream, and one
    // put on descriptor 2 on purpose (dup2), is not.
    struct Case {
        const char* what;
        bool close_on_exec;
        std::string expected;
    };
    for (const Case& c : {Case{"put there by dup2", false, "[OrvexTunnel] a line\n"},
                          Case{"a file of the program's", true, ""}}) {
        SCOPED_TRACE(c.what);
        const std::string path = temp_path("diag-fd2");
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        {
            OnDescriptor2 on(fd, c.close_on_exec);
            diag::error_line("[OrvexTunnel] a line\n");
        }
        ::lseek(fd, 0, SEEK_SET);
        EXPECT_EQ(read_all(fd), c.expected);
        ::close(fd);
        ::unlink(path.c_str());
    }
}

TEST(UtilsDiagnosticDescriptor, AFileThatTakesTheNumberOfAClosedDescriptor2GetsNothing) {
    const int saved = ::dup(2);
    ASSERT_GE(saved, 0);
    ::close(2);
    diag::error_line("[OrvexTunnel] nowhere\n");  // closed: nothing, and nothing breaks
    const std::string path = temp_path("diag-reused");
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const bool took_2 = fd == 2;
    diag::error_line("[OrvexTunnel] not into the file\n");
    std::string held;
    if (fd >= 0) {
        ::lseek(fd, 0, SEEK_SET);
        held = read_all(fd);
    }
    ::dup2(saved, 2);  // closes the file where it took 2
    ::close(saved);
    if (fd >= 0 && !took_2) ::close(fd);
    ::unlink(path.c_str());
    EXPECT_TRUE(took_2);
    EXPECT_EQ(held, "");
}

TEST(UtilsDiagnosticDescriptor, APipeThatNobodyReadsCostsABoundedWaitAndKeepsItsFlags) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    fill(p[1]);
    const int flags = ::fcntl(p[1], F_GETFL);
    ASSERT_EQ(flags & O_NONBLOCK, 0);
    {
        OnDescriptor2 on(p[1], false);
        const auto start = Clock::now();
        diag::error_line("[PL] first\n");  // waits at most the bound, then gives up
        const auto first = Clock::now() - start;
        for (int i = 0; i < 50; ++i) diag::error_line("[PL] more\n");
        const auto all = Clock::now() - start;
        // Generous: one bound is 100 ms, and fifty of them would be 5 s.
        EXPECT_LT(first, std::chrono::seconds(2));
        EXPECT_LT(all, std::chrono::milliseconds(2500));
        // The pipe's description, which other processes share, still blocks.
        EXPECT_EQ(::fcntl(2, F_GETFL), flags);
        // Read again: the next line goes through whole.
        ::fcntl(p[0], F_SETFL, O_NONBLOCK);
        (void)read_all(p[0]);
        diag::error_line("[PL] read again\n");
        diag::error_line("[PL] and on\n");
    }
    ::close(p[1]);
    EXPECT_EQ(read_all(p[0]), "[PL] read again\n[PL] and on\n");
    ::close(p[0]);
}

TEST(UtilsDiagnosticDescriptor, APipeWithoutAReaderTakesNothingAndRaisesNoSignal) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    ::close(p[0]);
    {
        OnDescriptor2 on(p[1], false);
        diag::error_line("[OrvexTunnel] to nobody\n");  // SIGPIPE would end the test program
    }
    ::close(p[1]);
}

TEST(UtilsDiagnosticDescriptor, ASocketThatTakesNothingCostsABoundedWaitAndKeepsItsFlags) {
    int s[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s), 0);
    fill(s[1]);
    const int flags = ::fcntl(s[1], F_GETFL);
    {
        OnDescriptor2 on(s[1], false);
        const auto start = Clock::now();
        diag::error_line("[TunnelManager] stuck\n");
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
        EXPECT_EQ(::fcntl(2, F_GETFL), flags);
    }
    ::close(s[0]);
    ::close(s[1]);
}

TEST(UtilsDiagnosticDescriptor, ACallerThatWantsToStopEndsTheWait) {
    struct Stop final : rt::InterruptWatch {
        int asked = 0;
        bool interrupted() override {
            ++asked;
            return true;
        }
    } stop;
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    fill(p[1]);
    {
        OnDescriptor2 on(p[1], false);
        rt::InterruptScope scope(&stop);
        diag::write_to_descriptor(Stream::Err, "[PL] interrupted\n");
    }
    EXPECT_GT(stop.asked, 0);
    ::close(p[0]);
    ::close(p[1]);
}

TEST(UtilsDiagnosticDescriptor, AForgottenDescriptorIsNeverWrittenAgain) {
    // For good in the process that forgets it: in a child of its own.
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::alarm(20);
        ::dup2(p[1], 2);
        diag::error_line("before\n");
        diag::forget_descriptor(Stream::Err);
        diag::error_line("after\n");
        ::_exit(0);
    }
    ::close(p[1]);
    EXPECT_EQ(read_all(p[0]), "before\n");
    ::close(p[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace orvex
