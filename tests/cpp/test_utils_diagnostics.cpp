// Lines for the user: kept in the sink of the call under way on the writing thread, in
// order and with their streams; written to the descriptors where no sink is open, and
// when a sink closes with lines it never handed on.
#include "core/base/diagnostics.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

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

TEST(UtilsDiagnosticLines, LinesNeverHandedOnAreWrittenAsTheSinkCloses) {
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    {
        diag::CallLines sink;
        diag::error_line("first\n");
        diag::write(Stream::Out, "out\n");
        diag::error_line("second\n");
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "out\n");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "first\nsecond\n");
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

}  // namespace
}  // namespace orvex
