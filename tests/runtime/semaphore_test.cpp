/*
 * Checks Semaphore and AsyncMutex from the test thread. A permit gives its count back to the
 * semaphore when destroyed or overwritten. queue_up spawns a task that waits in acquire() and
 * settles it, so tasks join the queue in the order they are queued up. The tests check three
 * things: released permits go to queued acquirers in arrival order ahead of try_acquire; a
 * cancelled acquirer takes no permit even when one was already handed to it; and AsyncMutex
 * holders never overlap.
 */
#include "runtime/semaphore.hpp"

#include <algorithm>
#include <atomic>
#include <optional>

#include <gtest/gtest.h>

#include "runtime/async_mutex.hpp"
#include "runtime/runtime_support.hpp"

namespace plomix::runtime {
namespace {

using namespace std::chrono_literals;
using runtime_test::make_runtime;
using runtime_test::Probe;
using runtime_test::run_probe;
using runtime_test::settle;
using runtime_test::StrandHold;

// A queued acquirer: the task ends when it holds the permit, which the test then owns.
struct Acquirer {
  Probe probe;
  // Filled by the task when it gets the permit; resetting it gives the permit back.
  std::optional<SemaphorePermit> permit;
};

Task<void> acquire_into(Semaphore& semaphore, std::optional<SemaphorePermit>& slot) {
  slot.emplace(co_await semaphore.acquire());
}

// Returns only after the task's turn is over, so it is queued before the next call spawns another
// acquirer; the check that it has not ended assumes no permit is free.
TaskHandle queue_up(Handle handle, Semaphore& semaphore, Acquirer& acquirer) {
  TaskHandle task =
      handle.spawn(run_probe(acquirer.probe, acquire_into(semaphore, acquirer.permit)));
  settle(acquirer.probe);
  EXPECT_FALSE(acquirer.probe.ended.is_set());
  return task;
}

TEST(Semaphore, TryAcquireTakesOnlyAFreePermitAndThePermitGivesItBack) {
  Semaphore semaphore(2);
  std::optional<SemaphorePermit> a = semaphore.try_acquire();
  std::optional<SemaphorePermit> b = semaphore.try_acquire();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(semaphore.try_acquire());
  EXPECT_EQ(semaphore.available_permits(), 0U);

  *a = std::move(*b);  // gives back the permit `a` held; `b` is empty now
  EXPECT_EQ(semaphore.available_permits(), 1U);
  b.reset();
  // An emptied permit gives nothing back when destroyed.
  EXPECT_EQ(semaphore.available_permits(), 1U);
  a.reset();
  EXPECT_EQ(semaphore.available_permits(), 2U);
  // A default-constructed semaphore has one permit.
  EXPECT_EQ(Semaphore().available_permits(), 1U);
}

TEST(Semaphore, QueuedAcquiresAreServedInArrivalOrderAndTryAcquireDoesNotJumpTheQueue) {
  Semaphore semaphore;
  Acquirer first;
  Acquirer second;
  Acquirer third;
  auto rt = make_runtime();
  Handle handle = rt->handle();

  std::optional<SemaphorePermit> holder = semaphore.try_acquire();
  ASSERT_TRUE(holder);
  TaskHandle a = queue_up(handle, semaphore, first);
  TaskHandle b = queue_up(handle, semaphore, second);
  TaskHandle c = queue_up(handle, semaphore, third);

  holder.reset();
  ASSERT_TRUE(first.probe.ended.wait());
  EXPECT_TRUE(first.permit);
  // The released permit went straight to the first waiter, not into the free pool.
  EXPECT_FALSE(semaphore.try_acquire());
  first.permit.reset();
  ASSERT_TRUE(second.probe.ended.wait());
  EXPECT_TRUE(second.permit);
  // Only one permit exists, so the third waiter waits until the second lets go.
  EXPECT_FALSE(third.probe.ended.is_set());
  second.permit.reset();
  ASSERT_TRUE(third.probe.ended.wait());
  EXPECT_TRUE(third.permit);
  third.permit.reset();
  EXPECT_EQ(semaphore.available_permits(), 1U);
}

TEST(Semaphore, AnAcquireCancelledWhileQueuedLeavesTheQueue) {
  Semaphore semaphore;
  Acquirer gone;
  Acquirer next;
  auto rt = make_runtime();
  Handle handle = rt->handle();

  std::optional<SemaphorePermit> holder = semaphore.try_acquire();
  TaskHandle a = queue_up(handle, semaphore, gone);
  TaskHandle b = queue_up(handle, semaphore, next);
  // Cancelled while still queued, ahead of next.
  a.cancel();
  ASSERT_TRUE(gone.probe.ended.wait());
  EXPECT_TRUE(gone.probe.cancelled);

  // The release skips the cancelled acquirer and goes to the next one.
  holder.reset();
  ASSERT_TRUE(next.probe.ended.wait());
  EXPECT_TRUE(next.permit);
  next.permit.reset();
  EXPECT_EQ(semaphore.available_permits(), 1U);
}

TEST(Semaphore, APermitHandedToAnAcquireCancelledBeforeItResumedIsPassedOn) {
  struct Case {
    const char* name;
    bool another_waiter;
  };
  for (const Case& c :
       {Case{"to the next waiter", true}, Case{"back to the free permits", false}}) {
    SCOPED_TRACE(c.name);
    Semaphore semaphore;
    Acquirer abandoned;
    Acquirer next;
    auto rt = make_runtime();
    Handle handle = rt->handle();

    std::optional<SemaphorePermit> holder = semaphore.try_acquire();
    TaskHandle first = queue_up(handle, semaphore, abandoned);
    TaskHandle second;
    if (c.another_waiter)
      second = queue_up(handle, semaphore, next);
    {
      // The cancellation queues on the held strand before the resumption the release posts.
      StrandHold hold(abandoned.probe.strand());
      first.cancel();
      // Releasing hands the permit to the abandoned acquirer, whose resumption now queues behind
      // its cancellation.
      holder.reset();
    }
    ASSERT_TRUE(abandoned.probe.ended.wait());
    EXPECT_TRUE(abandoned.probe.cancelled);
    // The cancelled acquirer never stored the permit; it went on to next or back to the free
    // count.
    EXPECT_FALSE(abandoned.permit);
    if (c.another_waiter) {
      ASSERT_TRUE(next.probe.ended.wait());
      EXPECT_TRUE(next.permit);
      next.permit.reset();
    }
    // Whichever way it went, the single permit is free again at the end.
    EXPECT_EQ(semaphore.available_permits(), 1U);
  }
}

TEST(AsyncMutex, HoldersNeverOverlapAcrossSuspensionPoints) {
  AsyncMutex mutex;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> entries{0};
  // Four worker threads, so that tasks can run in parallel while they contend for the lock.
  auto rt = make_runtime(4);
  Handle handle = rt->handle();

  auto worker = [](AsyncMutex& m, std::atomic<int>& in, std::atomic<int>& peak,
                   std::atomic<int>& count) -> Task<void> {
    for (int i = 0; i < 25; ++i) {
      // The lock is held until it is destroyed at the end of each iteration.
      AsyncMutexLock lock = co_await m.lock();
      const int now = ++in;
      peak = std::max(peak.load(), now);
      co_await sleep_for(0ms);  // lets the other tasks run while the lock is held
      --in;
      ++count;
    }
  };
  TaskHandle tasks[] = {
      handle.spawn(worker(mutex, inside, most, entries)),
      handle.spawn(worker(mutex, inside, most, entries)),
      handle.spawn(worker(mutex, inside, most, entries)),
      handle.spawn(worker(mutex, inside, most, entries)),
  };
  for (TaskHandle& task : tasks)
    handle.block_on(task.join());
  // Four tasks times 25 iterations give 100 entries, and a peak of one means no two holders ever
  // overlapped.
  EXPECT_EQ(entries, 100);
  EXPECT_EQ(most, 1);

  std::optional<AsyncMutexLock> held = mutex.try_lock();
  ASSERT_TRUE(held);
  // A held lock refuses try_lock until it is released.
  EXPECT_FALSE(mutex.try_lock());
  held.reset();
  EXPECT_TRUE(mutex.try_lock());
}

}  // namespace
}  // namespace plomix::runtime
