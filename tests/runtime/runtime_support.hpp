#pragma once

// Helpers for tests that drive the runtime from the test thread: flags with bounded waits, a task
// that reports what became of it, and a way to hold a task's strand busy.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/runtime.hpp"

namespace plomix::runtime::runtime_test {

// Long enough never to run out on a loaded machine; a test only waits this long when it fails.
inline constexpr auto kBound = std::chrono::seconds(20);

// A one-way flag another thread waits for.
class Flag {
 public:
  void set() {
    std::lock_guard lock(mutex_);
    set_ = true;
    changed_.notify_all();
  }
  [[nodiscard]] bool wait(std::chrono::steady_clock::duration limit = kBound) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return set_; });
  }
  [[nodiscard]] bool is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool set_ = false;
};

inline std::unique_ptr<Runtime> make_runtime(std::size_t workers = 2, std::size_t blocking = 0) {
  auto created = Runtime::create(workers, blocking);
  EXPECT_TRUE(created.ok());
  return std::move(created).value();
}

inline bool is_cancellation(const boost::system::system_error& e) {
  return e.code() == boost::asio::error::operation_aborted;
}

// A task that runs `body` and reports how it ended. Declare probes before the runtime, so that
// the tasks it cancels at its end still find them.
class Probe {
 public:
  Flag started;  // the body is about to run, in the same turn of the task's strand
  Flag ended;
  std::atomic<bool> completed{false};
  std::atomic<bool> cancelled{false};

  // The task's strand while it runs, empty afterwards: a strand must not outlive the runtime.
  [[nodiscard]] boost::asio::any_io_executor strand() const {
    std::lock_guard lock(mutex_);
    return strand_;
  }

 private:
  friend Task<void> run_probe(Probe& probe, Task<void> body);
  mutable std::mutex mutex_;
  boost::asio::any_io_executor strand_;
};

inline Task<void> run_probe(Probe& probe, Task<void> body) {
  boost::asio::any_io_executor strand = co_await boost::asio::this_coro::executor;
  {
    std::lock_guard lock(probe.mutex_);
    probe.strand_ = std::move(strand);
  }
  probe.started.set();
  try {
    co_await std::move(body);
    probe.completed = true;
  } catch (const boost::system::system_error& e) {
    probe.cancelled = is_cancellation(e);
  }
  {
    std::lock_guard lock(probe.mutex_);
    probe.strand_ = {};
  }
  probe.ended.set();
}

// Waits until the task's current turn on its strand is over: whatever it did synchronously after
// `started` (such as queueing itself on a primitive) has happened.
inline void settle(const Probe& probe) {
  ASSERT_TRUE(probe.started.wait());
  boost::asio::any_io_executor strand = probe.strand();
  ASSERT_TRUE(strand);
  auto passed = std::make_shared<Flag>();
  boost::asio::post(strand, [passed] { passed->set(); });
  ASSERT_TRUE(passed->wait());
}

// Keeps a strand busy (one worker thread sits in it), so that what is posted to it queues up
// behind in order and runs once the hold is released.
class StrandHold {
 public:
  explicit StrandHold(const boost::asio::any_io_executor& strand) {
    boost::asio::post(strand, [flags = flags_] {
      flags->held.set();
      (void)flags->released.wait();
    });
    EXPECT_TRUE(flags_->held.wait());
  }
  StrandHold(const StrandHold&) = delete;
  StrandHold& operator=(const StrandHold&) = delete;
  ~StrandHold() { release(); }
  void release() { flags_->released.set(); }

 private:
  struct Flags {
    Flag held;
    Flag released;
  };
  std::shared_ptr<Flags> flags_ = std::make_shared<Flags>();
};

}  // namespace plomix::runtime::runtime_test
