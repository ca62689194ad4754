// The lock file against the program's child processes: however children are being started at
// the moment the lock is let go, another process can take it at once.

#include "platform/file_lock.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <variant>

#include "platform/browser.hpp"
#include "platform/linux/spawn.hpp"
#include "support/lock_probe.hpp"
#include "support/temp_dir.hpp"

namespace plomix::platform {
namespace {

using Held = std::shared_ptr<const LockedFile>;

// Starts children without pause until stopped: through the one spawn set-up (reaped here) and
// through the browser opener, with a stand-in opener that ends at once.
class ChildStarter {
 public:
  ChildStarter()
      : thread_([this] {
          for (std::size_t round = 0; !stop_; ++round) {
            if (round % 2 == 0) {
              detail::open_with("/bin/true", "https://example.org/");
            } else {
              int error = 0;
              const pid_t pid =
                  spawn_program("/bin/true", {}, child_environment(), SpawnStreams{}, false, error);
              while (pid > 0 && ::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
              }
            }
            started_ = round + 1;
          }
        }) {}
  ~ChildStarter() {
    stop_ = true;
    thread_.join();
  }
  ChildStarter(const ChildStarter&) = delete;
  ChildStarter& operator=(const ChildStarter&) = delete;

  [[nodiscard]] std::size_t started() const { return started_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> started_{0};
  std::thread thread_;
};

TEST(LockedFile, AnotherProcessTakesTheLockTheMomentItIsLetGoWhileChildrenAreStarted) {
  plomix::testing::TempDir dir;
  const auto file = dir / "remote-print-pending.lock";
  plomix::testing::LockProbe probe(file);
  ChildStarter starter;

  // Rounds of lock and release go on until this many children have been started meanwhile.
  constexpr std::size_t kChildren = 300;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int rounds = 0;
  int refused = 0;
  int not_taken = 0;
  while (starter.started() < kChildren && std::chrono::steady_clock::now() < give_up) {
    ++rounds;
    auto locked = LockedFile::lock(file);
    if (!std::holds_alternative<Held>(locked)) {
      ++not_taken;  // still held through a copy that the last round left in a child
      continue;
    }
    ASSERT_FALSE(probe.takes_lock()) << "the lock does not keep another process away";
    locked = LockedFile::Failed{};
    if (!probe.takes_lock())
      ++refused;
  }
  EXPECT_GE(starter.started(), kChildren);
  EXPECT_EQ(refused, 0) << "times the lock was still held right after it was let go, of " << rounds;
  EXPECT_EQ(not_taken, 0) << "times this process could not lock again, of " << rounds;
}

// A lock that every holder keeps for a moment is waited for, up to the waiter's limit.
TEST(LockedFile, AWaitingLockIsTakenWhenTheHolderLetsGoAndRefusedAfterItsLimit) {
  using namespace std::chrono_literals;
  plomix::testing::TempDir dir;
  const auto file = dir / "print-origins.lock";
  auto holder = LockedFile::lock(file);
  ASSERT_TRUE(std::holds_alternative<Held>(holder));

  auto refused = LockedFile::lock_within(file, 50ms);
  ASSERT_TRUE(std::holds_alternative<LockedFile::Failed>(refused));
  EXPECT_EQ(std::get<LockedFile::Failed>(refused).problem, LockedFile::Problem::Held);

  std::thread lets_go([&holder] {
    std::this_thread::sleep_for(100ms);
    holder = LockedFile::Failed{};
  });
  auto waited = LockedFile::lock_within(file, 30s);
  lets_go.join();
  EXPECT_TRUE(std::holds_alternative<Held>(waited));
}

}  // namespace
}  // namespace plomix::platform
