// Child processes run with their output captured, and the lookup of a port's owner through ss.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/captured_process.hpp"
#include "platform/linux/ss_output.hpp"
#include "platform/port_owner.hpp"
#include "support/raw_http.hpp"
#include "support/served_router.hpp"
#include "support/temp_dir.hpp"

namespace plomix::platform {
namespace {

TEST(CapturedProcess, CapturesBothStreamsAndTheExitCode) {
  testing::TestRuntime runtime;
  // `block_on` drives the operation returned by `run_captured` on the test runtime until it
  // finishes.
  auto ran = runtime.handle().block_on(
      run_captured("/bin/sh", {"-c", "printf 'out\\nline'; printf err >&2; exit 3"}));
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->exit_code, 3);
  // Output is kept exactly: the inner newline stays and no trailing newline is added.
  EXPECT_EQ(ran->standard_output, "out\nline");
  EXPECT_EQ(ran->standard_error, "err");
}

TEST(CapturedProcess, ChildGetsEmptyInputAndEndsBySignal) {
  testing::TestRuntime runtime;
  // `cat` only ends if the child's standard input is empty or closed; otherwise this call would
  // hang.
  auto read_input = runtime.handle().block_on(run_captured("/bin/cat", {}));
  ASSERT_TRUE(read_input);
  EXPECT_EQ(read_input->exit_code, 0);
  EXPECT_EQ(read_input->standard_output, "");

  auto killed = runtime.handle().block_on(run_captured("/bin/sh", {"-c", "kill -9 $$"}));
  ASSERT_TRUE(killed);
  // A child ended by a signal reports no exit code at all, not a number.
  EXPECT_EQ(killed->exit_code, std::nullopt);
}

TEST(CapturedProcess, ProgramThatCannotStartFails) {
  testing::TestRuntime runtime;
  auto ran = runtime.handle().block_on(run_captured("/nonexistent/program", {}));
  ASSERT_FALSE(ran);
  // The error text must name the program that could not start.
  EXPECT_NE(ran.error().find("/nonexistent/program"), std::string::npos);
}

TEST(CapturedProcess, AbandonedChildIsKilledAndReaped) {
  testing::TestRuntime runtime;
  testing::TempDir dir;
  std::filesystem::path pid_file = dir / "pid";
  // The 300 ms timeout gives up on `run_captured` while the child still sleeps; dropping the
  // operation is expected to kill the child and reap it.
  auto waited = runtime.handle().block_on(runtime::timeout(
      std::chrono::milliseconds(300),
      run_captured("/bin/sh", {"-c", "echo $$ > '" + pid_file.string() + "'; exec sleep 30"})));
  EXPECT_FALSE(waited);
  std::string pid;
  std::ifstream(pid_file) >> pid;
  ASSERT_FALSE(pid.empty());
  // Killed and reaped: not even a zombie is left.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Killing and reaping happen asynchronously, so the test polls for up to five seconds; the
  // `/proc` entry goes only once the child is reaped.
  while (std::filesystem::exists("/proc/" + pid) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(std::filesystem::exists("/proc/" + pid));
}

TEST(SsOutput, OwnersOncePerProcessInOrder) {
  struct Case {
    std::string output;
    std::string expected;
  };
  // Each case pairs raw `ss` output with the expected owners, one "name (PID n)" line each, in
  // first-seen order. An owner repeated on a later socket line (nginx 11 and 10) appears once, and
  // escapes in names are kept as printed.
  const Case cases[] = {
      {"LISTEN 0      4096       127.0.0.1:17777      0.0.0.0:*    "
       "users:((\"python3\",pid=1234,fd=3))\n",
       "python3 (PID 1234)\n"},
      {"LISTEN 0 511 0.0.0.0:80 0.0.0.0:* users:((\"nginx\",pid=11,fd=6),(\"nginx\",pid=10,fd=6))\n"
       "LISTEN 0 511 [::]:80 [::]:* users:((\"nginx\",pid=11,fd=7),(\"nginx\",pid=10,fd=7))\n",
       "nginx (PID 11)\nnginx (PID 10)\n"},
      {"LISTEN 0 128 0.0.0.0:22 0.0.0.0:* users:((\"a \\\"b\\\",c\",pid=7,fd=3))\n",
       "a \\\"b\\\",c (PID 7)\n"},
      // A name may hold `",pid=`: the real name and pid are the last ones of the entry.
      {"LISTEN 0 128 0.0.0.0:22 0.0.0.0:* users:((\"sshd\",pid=1,\",pid=42,fd=3))\n",
       "sshd\",pid=1, (PID 42)\n"},
      {"LISTEN 0 128 0.0.0.0:22 0.0.0.0:* "
       "users:((\"a\",pid=1,fd=2)\",pid=5,fd=3),(\"nginx\",pid=6,fd=3))\n",
       "a\",pid=1,fd=2) (PID 5)\nnginx (PID 6)\n"},
      {"LISTEN 0 4096 127.0.0.1:17777 0.0.0.0:*\n", ""},  // another user's socket: no process
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(linux_ss::owners_from_ss_output(c.output), c.expected);
  }
}

TEST(PortOwnerLookup, NamesThisProgramForItsOwnListener) {
  testing::TestRuntime runtime;
  local_server::Listener held = testing::bind_free_port(runtime.handle());
  // Holding the listener keeps the port bound while its owner is looked up.
  auto owners = runtime.handle().block_on(port_owner_lookup(held.port()));
  ASSERT_TRUE(owners);
  // `/proc/self` resolves to this process's id as a decimal string.
  std::string pid = std::filesystem::read_symlink("/proc/self").string();
  EXPECT_EQ(*owners, "plomix_tests (PID " + pid + ")\n");
}

TEST(PortOwnerLookup, FreePortHasNoOwner) {
  testing::TestRuntime runtime;
  // A port with no listener yields an empty string, not an error.
  auto owners = runtime.handle().block_on(port_owner_lookup(testing::free_port()));
  ASSERT_TRUE(owners);
  EXPECT_EQ(*owners, "");
}

}  // namespace
}  // namespace plomix::platform
