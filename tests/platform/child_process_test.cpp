/*
 * Tests `run_child`, which starts a program described by a `ChildCommand` and returns a
 * `ChildOutcome`. That outcome holds either a `ChildExit` with exit code, signal and both streams,
 * or a `ChildFailure` with a kind and the system message. The fixture's `command_for` writes each
 * test's shell body to a script in its own `TempDir`, with a 20 ms poll interval and a 10 s limit
 * that tests may shorten. `exited` unwraps a finished child for the assertions. The tests check
 * environment, input, captured streams, descriptor inheritance, time limits, process-group
 * cleanup, signal deaths, failed writes and start failures.
 */
#include "platform/child_process.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>

#include "support/stand_in.hpp"
#include "support/test_pki.hpp"

namespace plomix::platform {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

class ChildProcessTest : public ::testing::Test {
 protected:
  ChildCommand command_for(const std::string& body) {
    ChildCommand command;
    // The script's path is the program itself, run directly rather than through a shell.
    command.program = testing::write_script(folder_.path(), "child", body);
    command.poll_interval = 20ms;
    command.time_limit = 10s;
    return command;
  }
  std::string pid_file() const { return (folder_.path() / "pid").string(); }

  TempDir folder_;
};

// GoogleTest builds the streamed message only when the expectation fails, so
// `std::get<ChildFailure>` runs only when the outcome holds a failure. Returning an empty
// `ChildExit` then lets the caller's checks fail instead of throwing.
ChildExit exited(ChildOutcome outcome) {
  auto* exit = std::get_if<ChildExit>(&outcome);
  EXPECT_NE(exit, nullptr) << "the child did not run to its end: "
                           << std::get<ChildFailure>(outcome).system_message;
  return exit != nullptr ? std::move(*exit) : ChildExit{};
}

TEST_F(ChildProcessTest, PassesEnvironmentAndInputAndCollectsBothStreams) {
  ChildCommand command = command_for(
      R"sh(printf '%s|%s|%s' "$PLOMIX_ONE" "$HOME" "$(cat)"; printf 'to error' >&2; exit 7)sh");
  // `HOME` given here must override the inherited value, and the non-ASCII value must arrive
  // unchanged.
  command.extra_environment = {{"PLOMIX_ONE", "один"}, {"HOME", "/replaced"}};
  command.input = "input bytes";
  ChildExit exit = exited(run_child(command));
  EXPECT_EQ(exit.exit_code, 7);
  EXPECT_EQ(exit.output.bytes, "один|/replaced|input bytes");
  EXPECT_EQ(exit.error_output.bytes, "to error");
  EXPECT_EQ(exit.output.end, StreamEnd::Complete);
}

TEST_F(ChildProcessTest, InheritsOnlyItsThreeStandardStreams) {
  // A descriptor of ours that is not close-on-exec, as a socket or journal file could be.
  int leaked = ::dup(STDERR_FILENO);
  ASSERT_GE(leaked, 3);
  const std::string fd = "/proc/$$/fd/" + std::to_string(leaked);
  ChildCommand command =
      command_for("if [ -e " + fd + " ]; then printf open; else printf closed; fi; cat");
  ChildExit exit = exited(run_child(command));
  ::close(leaked);
  EXPECT_EQ(exit.output.bytes, "closed");  // and standard input reads as empty
}

TEST_F(ChildProcessTest, UncapturedErrorOutputGoesNowhere) {
  // Far more than a pipe holds: with nobody reading, the child would block on it.
  ChildCommand command = command_for("head -c 2000000 /dev/zero >&2; printf done");
  // Two megabytes to standard error with nobody reading a pipe would block the child, so the
  // expected "done" shows the stream is discarded.
  command.capture_error_output = false;
  ChildExit exit = exited(run_child(command));
  EXPECT_EQ(exit.exit_code, 0);
  EXPECT_EQ(exit.output.bytes, "done");
  EXPECT_TRUE(exit.error_output.bytes.empty());
}

TEST_F(ChildProcessTest, DrainsHugeOutputOnBothStreamsAndTakesHugeInput) {
  // Standard error is filled first and the child writes before it reads its input, so a runner
  // that read one stream at a time, or wrote before reading, would hang here.
  ChildCommand command = command_for(
      "head -c 3000000 /dev/zero | tr '\\0' e >&2; head -c 3000000 /dev/zero | tr '\\0' o; "
      "wc -c >&2");
  // Five million input bytes are read by `wc -c` only after both outputs are written, and its
  // count lands at the end of standard error.
  command.input = std::string(5'000'000, 'i');
  ChildExit exit = exited(run_child(command));
  EXPECT_EQ(exit.exit_code, 0);
  EXPECT_EQ(exit.output.bytes, std::string(3'000'000, 'o'));
  // Three million 'e' bytes, then the eight-byte line "5000000\n".
  ASSERT_EQ(exit.error_output.bytes.size(), 3'000'000 + std::string("5000000\n").size());
  EXPECT_EQ(exit.error_output.bytes.substr(3'000'000), "5000000\n");
}

TEST_F(ChildProcessTest, StopsAChildThatRunsOverItsLimitAndReapsIt) {
  ChildCommand command = command_for("echo $$ > " + pid_file() + "; printf partial; sleep 30");
  // 300 ms against a 30-second sleep: the run must take at least the limit and end well before the
  // sleep would.
  command.time_limit = 300ms;
  auto started = std::chrono::steady_clock::now();
  ChildOutcome outcome = run_child(command);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(std::holds_alternative<ChildFailure>(outcome));
  EXPECT_EQ(std::get<ChildFailure>(outcome).kind, ChildFailureKind::TimedOut);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 20s);
  int pid = testing::read_pid(pid_file());
  ASSERT_GT(pid, 0);
  // The stopped child must leave no zombie, so `run_child` waited for it after stopping it.
  EXPECT_TRUE(testing::reaped_child(pid));
}

TEST_F(ChildProcessTest, AChildThatEndsWithinItsLimitIsNotStopped) {
  ChildCommand command = command_for("sleep 0.3; printf finished");
  command.time_limit = 3s;
  ChildExit exit = exited(run_child(command));
  EXPECT_EQ(exit.exit_code, 0);
  EXPECT_EQ(exit.output.bytes, "finished");
}

TEST_F(ChildProcessTest, EndsWhatTheChildLeftRunningInItsGroup) {
  // The grandchild holds both pipes open; it goes with the child's process group.
  std::string grandchild = (folder_.path() / "grandchild").string();
  // The background sleep keeps both pipes open; reading them to their end would wait 30 seconds
  // unless the group is ended.
  ChildCommand command = command_for("sleep 30 & echo $! > " + grandchild + "; printf left");
  auto started = std::chrono::steady_clock::now();
  ChildExit exit = exited(run_child(command));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_EQ(exit.exit_code, 0);
  EXPECT_EQ(exit.output.bytes, "left");
  int pid = testing::read_pid(grandchild);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(testing::process_gone(pid));
}

TEST_F(ChildProcessTest, ReportsDeathBySignal) {
  ChildCommand command = command_for("echo $$ > " + pid_file() + "; kill -KILL $$");
  ChildExit exit = exited(run_child(command));
  EXPECT_FALSE(exit.exit_code.has_value());
  // Signal 9 is the KILL that the script sends to itself.
  EXPECT_EQ(exit.signal, 9);
  EXPECT_TRUE(testing::reaped_child(testing::read_pid(pid_file())));
}

TEST_F(ChildProcessTest, AFailedInputWriteKillsAndReapsTheChild) {
  // The child closes its input at once and then would sleep on; the write meets a closed pipe.
  ChildCommand command = command_for("echo $$ > " + pid_file() + "; exec 0<&-; sleep 30");
  command.input = std::string(8'000'000, 'x');
  auto started = std::chrono::steady_clock::now();
  ChildOutcome outcome = run_child(command);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  ASSERT_TRUE(std::holds_alternative<ChildFailure>(outcome));
  const auto& failure = std::get<ChildFailure>(outcome);
  EXPECT_EQ(failure.kind, ChildFailureKind::WriteInput);
  // The failure arrives as the "Broken pipe" message, and this test process keeps running
  // afterwards.
  EXPECT_EQ(failure.system_message, "Broken pipe");
  EXPECT_TRUE(testing::reaped_child(testing::read_pid(pid_file())));
}

TEST_F(ChildProcessTest, StartFailuresCarryTheSystemMessage) {
  struct Case {
    std::string program;
    std::string message;
  };
  std::string not_executable = (folder_.path() / "plain").string();
  testing::write_file(not_executable, "#!/bin/sh\n");
  // "sh" failing shows there is no PATH search. The empty name fails the same way, and a file
  // without execute permission gives "Permission denied".
  const Case cases[] = {
      {(folder_.path() / "missing").string(), "No such file or directory"},
      {"sh", "No such file or directory"},  // never looked up through PATH
      {"", "No such file or directory"},
      {not_executable, "Permission denied"},
  };
  for (const auto& c : cases) {
    ChildCommand command;
    command.program = c.program;
    ChildOutcome outcome = run_child(command);
    ASSERT_TRUE(std::holds_alternative<ChildFailure>(outcome)) << c.program;
    EXPECT_EQ(std::get<ChildFailure>(outcome).kind, ChildFailureKind::Start) << c.program;
    EXPECT_EQ(std::get<ChildFailure>(outcome).system_message, c.message) << c.program;
  }
}

TEST_F(ChildProcessTest, LeavesNoDescriptorOpen) {
  // Descriptors are counted around three runs, a normal end, a timeout and a failed start, so each
  // path must close everything it opened.
  int before = testing::open_descriptor_count();
  ChildCommand ordinary = command_for("cat; printf out; printf err >&2");
  ordinary.input = "in";
  (void)run_child(ordinary);
  ChildCommand timed_out = command_for("sleep 30");
  timed_out.time_limit = 100ms;
  (void)run_child(timed_out);
  ChildCommand missing;
  missing.program = (folder_.path() / "missing").string();
  (void)run_child(missing);
  EXPECT_EQ(testing::open_descriptor_count(), before);
}

}  // namespace
}  // namespace plomix::platform
