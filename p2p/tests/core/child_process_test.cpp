/*
 * Runs short shell scripts as child processes and checks how the parent sees their lines, exit
 * codes and signals. Most tests start a child through shell(), consume its lines in order, then
 * wait for it or stop it. A read without a result means that time ran out or that the output
 * ended, and output_ended() tells which.
 */
#include "testing/child_process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <stdexcept>

namespace quibex::testing {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

ChildProcess shell(const std::string& script, const std::filesystem::path& dir = {}) {
  return ChildProcess("sh", {"-c", script}, dir);
}

TEST(ChildProcess, ReadsEachLineInOrderThenReportsTheEnd) {
  // printf interprets the escapes, so the child writes a CRLF ending, an empty line and a last
  // line without a newline.
  auto child = shell("printf 'one\\ntwo\\r\\n\\nlast'; exit 3");
  EXPECT_EQ(child.read_line(10s), "one");
  EXPECT_EQ(child.read_line(10s), "two");
  EXPECT_EQ(child.read_line(10s), "");
  EXPECT_EQ(child.read_line(10s), "last");
  EXPECT_EQ(child.read_line(10s), std::nullopt);
  EXPECT_TRUE(child.output_ended());
  EXPECT_EQ(child.wait(10s), 3);
  // stop() on a program that has already exited returns its own code.
  EXPECT_EQ(child.stop(), 3);
}

TEST(ChildProcess, WaitForLineSkipsToTheFirstMatch) {
  auto child = shell("echo a; echo b; echo target 1; echo target 2");
  auto found = child.wait_for_line([](std::string_view line) { return line.starts_with("target"); }, 10s);
  EXPECT_EQ(found, "target 1");
  EXPECT_EQ(child.read_line(10s), "target 2");
  EXPECT_EQ(child.wait_for_line([](std::string_view) { return true; }, 10s), std::nullopt);
}

TEST(ChildProcess, ReadingGivesUpAtItsLimitWhileTheProgramRuns) {
  // exec puts sleep in the shell's place, so the process that was started is the one sleeping.
  auto child = shell("exec sleep 30");
  const auto start = steady_clock::now();
  EXPECT_EQ(child.read_line(200ms), std::nullopt);
  EXPECT_EQ(child.wait(100ms), std::nullopt);
  EXPECT_FALSE(child.output_ended());
  // A death by signal is reported as 128 plus its number, as shells do.
  EXPECT_EQ(child.stop(), 128 + SIGTERM);
  EXPECT_LT(steady_clock::now() - start, 10s);
}

TEST(ChildProcess, StopKillsAProgramThatIgnoresSigterm) {
  // An ignored signal stays ignored across exec, so sleep ignores SIGTERM too. Waiting for "ready"
  // ensures that the trap is set before stop() runs.
  auto child = shell("trap '' TERM; echo ready; exec sleep 30");
  ASSERT_EQ(child.read_line(10s), "ready");
  const auto start = steady_clock::now();
  EXPECT_EQ(child.stop(300ms), 128 + SIGKILL);
  EXPECT_LT(steady_clock::now() - start, 10s);
}

TEST(ChildProcess, KeepsDrainingOutputThatNobodyReadsYet) {
  // Far more than a pipe holds: the program must still run to its end.
  auto child = shell("seq 1 200000");
  EXPECT_EQ(child.wait(30s), 0);
  EXPECT_EQ(child.read_line(1s), "1");
}

TEST(ChildProcess, RunsInTheGivenFolder) {
  // The temporary folder may be reached through a symbolic link, while pwd can print the resolved
  // path.
  const auto dir = std::filesystem::canonical(std::filesystem::temp_directory_path());
  auto child = shell("pwd", dir);
  EXPECT_EQ(child.read_line(10s), dir.string());
}

TEST(ChildProcess, ThrowsWhenTheProgramCannotStart) {
  EXPECT_THROW(ChildProcess("quibex-no-such-program", {}), std::runtime_error);
  EXPECT_THROW(ChildProcess("sh", {"-c", "true"}, "/nonexistent/quibex"), std::runtime_error);
}

}  // namespace
}  // namespace quibex::testing
