#include "runtime/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace plomix::runtime::detail {
namespace {

using namespace std::chrono_literals;

// Holds every job that waits on it until it is opened.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits until `count` jobs wait at the gate (false after a generous bound).
  bool reached(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return waiting_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

template <class Condition>
bool eventually(Condition condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition())
      return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(BlockingPool, StartsThreadsOnlyWhenJobsNeedThemUpToItsLimit) {
  BlockingPool pool(3, 10s);
  EXPECT_EQ(pool.threads(), 0U) << "an idle pool holds no thread";

  Gate gate;
  std::atomic<int> done{0};
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(pool.post([&] {
      gate.wait();
      ++done;
    }));
  ASSERT_TRUE(gate.reached(3));
  EXPECT_EQ(pool.threads(), 3U) << "three jobs run at once, two wait for a free thread";
  gate.open();
  pool.join();
  EXPECT_EQ(done.load(), 5) << "queued jobs still run";
}

TEST(BlockingPool, ReusesAnIdleThreadAndEndsThreadsThatStayIdle) {
  BlockingPool pool(8, 1s);
  std::atomic<int> done{0};
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(pool.post([&] { ++done; }));
    // The job is done once its thread waits again.
    ASSERT_TRUE(eventually([&] { return done.load() == i + 1 && pool.idle_threads() == 1; }));
  }
  EXPECT_EQ(pool.threads(), 1U) << "one job after the other needs one thread";
  EXPECT_TRUE(eventually([&] { return pool.threads() == 0; }))
      << "a thread without work ends after the keep-alive";

  ASSERT_TRUE(pool.post([&] { ++done; }));
  pool.join();
  EXPECT_EQ(done.load(), 21) << "a job after the threads ended starts a new one";
}

// The pool tells once that it has shrunk back after a burst, also while a job still runs, and
// never for threads that end because the pool closes.
TEST(BlockingPool, SaysOnceWhenTheThreadsOfABurstHaveEnded) {
  struct Case {
    const char* what;
    int burst;           // jobs that run at once and end together
    bool keep_one_busy;  // one more job that runs on until the end
    bool close_first;    // the pool closes before the keep-alive ends
    int expected;
  };
  const Case cases[] = {
      {"a burst of five threads", 5, false, false, 1},
      {"a single job", 1, false, false, 1},
      {"a burst beside a job that runs on", 4, true, false, 1},
      {"a pool closed before its threads ran idle", 5, false, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<int> shrunk{0};
    Gate burst, busy;
    BlockingPool pool(8, c.close_first ? 10s : 200ms, {}, [&] { ++shrunk; });
    for (int i = 0; i < c.burst; ++i)
      ASSERT_TRUE(pool.post([&] { burst.wait(); }));
    if (c.keep_one_busy) {
      ASSERT_TRUE(pool.post([&] { busy.wait(); }));
    }
    ASSERT_TRUE(burst.reached(c.burst));
    burst.open();
    if (c.close_first) {
      pool.join();
    } else {
      const std::size_t left = c.keep_one_busy ? 1 : 0;
      ASSERT_TRUE(eventually([&] { return pool.threads() == left; }));
    }
    EXPECT_EQ(shrunk.load(), c.expected) << "told before the last spare thread is gone";
    busy.open();
  }
}

// A thread stays counted while it is inside on_shrunk, so a job posted then may find the pool
// full with nobody waiting: the job must still run, as soon as on_shrunk returns and at the
// latest when the pool closes. on_shrunk blocks here until the test lets it go, so the job is
// posted while every thread the pool has is inside it.
TEST(BlockingPool, RunsAJobPostedWhileItSaysItHasShrunk) {
  struct Case {
    const char* what;
    std::size_t max_threads;  // the first thread shrinks while the others are still busy
    bool at_join;             // the job is looked for after join(), not before
  };
  const Case cases[] = {
      {"one thread, inside on_shrunk; before join", 1, false},
      {"one thread, inside on_shrunk; at join", 1, true},
      {"two threads, the second ending while the first is inside; before join", 2, false},
      {"two threads, the second ending while the first is inside; at join", 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Gate told, busy;
    std::atomic<std::size_t> inside{0};
    std::atomic<bool> overlapped{false};
    BlockingPool pool(c.max_threads, 100ms, {}, [&] {
      if (++inside > 1)
        overlapped = true;
      told.wait();
      --inside;
    });
    // Expectations, not assertions, until both gates are open: the pool's destructor would
    // wait for ever for a job or an on_shrunk held at a closed gate.
    for (std::size_t i = 1; i < c.max_threads; ++i)
      EXPECT_TRUE(pool.post([&] { busy.wait(); }));
    EXPECT_TRUE(busy.reached(static_cast<int>(c.max_threads) - 1));
    EXPECT_TRUE(pool.post([] {}));
    EXPECT_TRUE(told.reached(1)) << "the thread of the quick job ran idle and shrank";
    busy.open();
    EXPECT_TRUE(eventually([&] { return pool.threads() == inside.load(); }))
        << "every thread the pool still has is inside on_shrunk";

    std::atomic<bool> ran{false};
    EXPECT_TRUE(pool.post([&] { ran = true; }));
    told.open();
    if (c.at_join) {
      pool.join();
    } else {
      EXPECT_TRUE(eventually([&] { return ran.load(); })) << "the job runs before the close";
      pool.join();
    }
    EXPECT_TRUE(ran.load()) << "queued jobs still run at the close";
    EXPECT_FALSE(overlapped.load()) << "on_shrunk never runs on two threads at once";
  }
}

TEST(BlockingPool, RefusesJobsOnceClosed) {
  BlockingPool pool(2, 10s);
  pool.join();
  bool ran = false;
  EXPECT_FALSE(pool.post([&] { ran = true; }));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace plomix::runtime::detail
