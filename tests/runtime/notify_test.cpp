/*
 * Checks Notify as driven from the test thread. A notify_one with no waiter leaves one pending
 * permit however often it is repeated, and each notify_one wakes the earliest queued waiter. A
 * waiter that is cancelled never uses the notification up, whether it is still queued or has
 * already been handed it. Short 20ms timeouts appear only where a wait is expected to run out.
 */
#include "runtime/notify.hpp"

#include <gtest/gtest.h>

#include "runtime/runtime_support.hpp"

namespace plomix::runtime {
namespace {

using namespace std::chrono_literals;
using runtime_test::kBound;
using runtime_test::make_runtime;
using runtime_test::Probe;
using runtime_test::run_probe;
using runtime_test::settle;
using runtime_test::StrandHold;

TEST(Notify, NotificationsWithoutAWaiterStayPendingAsOnePermit) {
  Notify notify;
  auto rt = make_runtime();
  Handle handle = rt->handle();

  notify.notify_one();
  notify.notify_one();
  EXPECT_TRUE(handle.block_on(timeout(kBound, notify.notified())));
  EXPECT_FALSE(handle.block_on(timeout(20ms, notify.notified())));  // the second one did not count
}

TEST(Notify, EachNotificationWakesOneWaitingTaskInArrivalOrder) {
  Notify notify;
  Probe first;
  Probe second;
  auto rt = make_runtime();
  Handle handle = rt->handle();

  TaskHandle a = handle.spawn(run_probe(first, notify.notified()));
  // Waiting until the first task's turn is over puts it in the queue before the second one is
  // spawned, which fixes the arrival order.
  settle(first);
  TaskHandle b = handle.spawn(run_probe(second, notify.notified()));
  settle(second);

  notify.notify_one();
  ASSERT_TRUE(first.ended.wait());
  EXPECT_TRUE(first.completed);
  // One notification woke only the earliest waiter, so the second is still queued.
  EXPECT_FALSE(second.ended.is_set());
  notify.notify_one();
  ASSERT_TRUE(second.ended.wait());
  EXPECT_TRUE(second.completed);
  // Both notifications went to waiters: none is left pending.
  EXPECT_FALSE(handle.block_on(timeout(20ms, notify.notified())));
}

TEST(Notify, AWaitCancelledWhileQueuedTakesNothing) {
  Notify notify;
  Probe waiter;
  auto rt = make_runtime();
  Handle handle = rt->handle();

  TaskHandle task = handle.spawn(run_probe(waiter, notify.notified()));
  settle(waiter);
  task.cancel();
  ASSERT_TRUE(waiter.ended.wait());
  EXPECT_TRUE(waiter.cancelled);

  notify.notify_one();  // must not go to the abandoned wait
  // The notification became the pending permit, so a new wait completes at once.
  EXPECT_TRUE(handle.block_on(timeout(kBound, notify.notified())));
}

TEST(Notify, ANotificationHandedToAWaitCancelledBeforeItResumedIsPassedOn) {
  struct Case {
    const char* name;
    bool another_waiter;
  };
  for (const Case& c : {Case{"to the next waiter", true}, Case{"back as the permit", false}}) {
    SCOPED_TRACE(c.name);
    Notify notify;
    Probe abandoned;
    Probe next;
    auto rt = make_runtime();
    Handle handle = rt->handle();

    TaskHandle first = handle.spawn(run_probe(abandoned, notify.notified()));
    settle(abandoned);
    // Stays an empty handle in the case with no second waiter.
    TaskHandle second;
    if (c.another_waiter) {
      second = handle.spawn(run_probe(next, notify.notified()));
      settle(next);
    }
    {
      // With the first waiter's strand held, its cancellation queues there before the wake that
      // hands it the notification, and so runs first.
      StrandHold hold(abandoned.strand());
      first.cancel();
      notify.notify_one();
    }
    // Leaving the block released the hold, so the strand runs the cancellation first and then the
    // wake, which must find the wait abandoned.
    ASSERT_TRUE(abandoned.ended.wait());
    EXPECT_TRUE(abandoned.cancelled);
    if (c.another_waiter) {
      ASSERT_TRUE(next.ended.wait());
      EXPECT_TRUE(next.completed);
    } else {
      // With nobody else queued, the notification is stored as the permit that this wait then
      // takes.
      EXPECT_TRUE(handle.block_on(timeout(kBound, notify.notified())));
    }
  }
}

}  // namespace
}  // namespace plomix::runtime
