#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "diagnostics/diagnostics.hpp"
#include "platform/browser.hpp"
#include "platform/linux/spawn.hpp"
#include "support/stand_in.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace plomix::platform {
namespace {

using namespace std::chrono_literals;
using plomix::testing::read_file;
using plomix::testing::TempDir;
using plomix::testing::wait_until;
using plomix::testing::write_script;

// An opener that writes the one argument it got to "got", then stays until the file "go"
// appears, and at its end leaves its process id in "pid". `more` runs first.
std::string gated_opener(const TempDir& dir, const std::string& more = "") {
  const std::string d = dir.path().string();
  return write_script(dir.path(), "opener.sh",
                      more + "\nprintf '%s' \"$1\" > '" + d + "/got.tmp'\nmv '" + d +
                          "/got.tmp' '" + d + "/got'\nwhile [ ! -e '" + d +
                          "/go' ]; do sleep 0.02; done\necho $$ > '" + d + "/pid.tmp'\nmv '" + d +
                          "/pid.tmp' '" + d + "/pid'");
}

TEST(OpenInBrowser, HandsTheAddressOverAsOneArgumentWithoutWaiting) {
  TempDir dir;
  const auto opener = gated_opener(dir);
  // Shell syntax in the address must reach the opener untouched.
  const std::string url = "https://example.org/a?b=1&c=$(touch x);d `e` 'f'";

  // The call returns while the opener still waits for "go".
  auto opening = std::async(std::launch::async, [&] { detail::open_with(opener.c_str(), url); });
  ASSERT_EQ(opening.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(std::filesystem::exists(dir / "pid"));

  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(dir / "got"); }, 20s));
  EXPECT_EQ(read_file(dir / "got"), url);
  EXPECT_FALSE(std::filesystem::exists(dir / "x"));
  plomix::testing::write_file(dir / "go", "");
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(dir / "pid"); }, 20s));
}

TEST(OpenInBrowser, TheOpenerGetsOnlyTheStandardDescriptorsAndLeavesNoZombie) {
  TempDir dir;
  // A descriptor that a library left open to child programs, high enough that the shell never
  // takes its number for its own.
  constexpr int kLeft = 200;
  const int file = ::open((dir / "left-open").c_str(), O_RDONLY | O_CREAT, 0600);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::dup2(file, kLeft), kLeft);
  ::close(file);
  const std::string report = (dir / "descriptors").string();
  const auto opener = gated_opener(dir, "if [ -e /proc/$$/fd/" + std::to_string(kLeft) +
                                            " ]; then echo inherited > '" + report +
                                            "'; else echo none > '" + report + "'; fi");
  detail::open_with(opener.c_str(), "https://example.org/");
  ::close(kLeft);
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(dir / "got"); }, 20s));
  EXPECT_EQ(read_file(report), "none\n");

  // Once it has ended, nothing of it stays behind, not even an unreaped process entry.
  plomix::testing::write_file(dir / "go", "");
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(dir / "pid"); }, 20s));
  const int pid = plomix::testing::read_pid(dir / "pid");
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(
      wait_until([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }, 20s));
}

// The ids of this process's threads, or of its children (running or ended and not yet reaped).
std::set<int> threads_of_this_process() {
  std::set<int> threads;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    threads.insert(std::stoi(entry.path().filename().string()));
  return threads;
}
std::set<int> children_of_this_process() {
  std::set<int> children;
  const std::string parent = "PPid:\t" + std::to_string(::getpid());
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line == parent) {
        children.insert(std::stoi(name));
        break;
      }
    }
  }
  return children;
}

TEST(OpenInBrowser, AnOpenerThatCannotStartChangesNothing) {
  // A child of the test's own, in the same process group, that something waiting for any child
  // would block on and take.
  int error = 0;
  const pid_t own = spawn_program("/bin/sleep", {"600"}, child_environment(), {}, false, error);
  ASSERT_GT(own, 0) << error;
  diagnostics::detail::reset_for_tests();
  const std::set<int> threads = threads_of_this_process();
  const std::set<int> children = children_of_this_process();

  detail::open_with("/nonexistent/opener", "https://example.org/");

  // No report, and nothing stays behind: no process entry of the opener, no thread waiting for
  // one. A child that ends by itself, and a thread that reaps it, may come and go.
  EXPECT_TRUE(diagnostics::recent_errors().empty());
  const auto added = [](const std::set<int>& before, const std::set<int>& now) {
    std::vector<int> ids;
    std::set_difference(now.begin(), now.end(), before.begin(), before.end(),
                        std::back_inserter(ids));
    return ids;
  };
  EXPECT_TRUE(wait_until(
      [&] {
        return added(threads, threads_of_this_process()).empty() &&
               added(children, children_of_this_process()).empty();
      },
      20s))
      << "threads " << ::testing::PrintToString(added(threads, threads_of_this_process()))
      << ", children " << ::testing::PrintToString(added(children, children_of_this_process()));
  // The test's own child is still there for it to reap.
  ::kill(own, SIGKILL);
  int status = 0;
  EXPECT_EQ(::waitpid(own, &status, 0), own);
}

}  // namespace
}  // namespace plomix::platform
