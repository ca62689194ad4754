/*
 * Checks the watch channel. Each receiver keeps its own record of the latest value it has seen,
 * and changed() waits until the sender's value is newer than that record, then marks it seen,
 * skipping values in between. The tests also cover copies and subscriptions getting independent
 * records, and borrow() leaving the record alone while borrow_and_update() marks the value seen.
 * Finally, changed() returns false once the sender is gone and nothing unseen is left.
 */
#include "runtime/watch.hpp"

#include <memory>
#include <optional>
#include <string>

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

// A task waiting for a change; `result` is what changed() returned.
struct ChangeWaiter {
  Probe probe;
  // Empty until changed() returns, so an engaged value shows that the wait ended.
  std::optional<bool> result;
};

Task<void> changed_into(WatchReceiver<std::string>& receiver, std::optional<bool>& result) {
  result = co_await receiver.changed();
}

// Returns once the waiting task's turn is over; the check that it has not ended holds only while
// the receiver has nothing unseen.
TaskHandle wait_for_change(Handle handle, WatchReceiver<std::string>& receiver,
                           ChangeWaiter& waiter) {
  TaskHandle task = handle.spawn(run_probe(waiter.probe, changed_into(receiver, waiter.result)));
  settle(waiter.probe);
  EXPECT_FALSE(waiter.probe.ended.is_set());
  return task;
}

TEST(Watch, ChangedWaitsForANewerValueAndSkipsTheOnesInBetween) {
  auto [sender, receiver] = watch_channel<std::string>("a");
  ChangeWaiter waiter;
  auto rt = make_runtime();
  Handle handle = rt->handle();

  EXPECT_EQ(*receiver.borrow(), "a");
  // The initial value counts as already seen.
  EXPECT_FALSE(receiver.has_changed());
  TaskHandle task = wait_for_change(handle, receiver, waiter);
  sender.send("b");
  ASSERT_TRUE(waiter.probe.ended.wait());
  EXPECT_EQ(waiter.result, true);
  EXPECT_EQ(*receiver.borrow(), "b");
  // The wait that returned true marked b as seen.
  EXPECT_FALSE(receiver.has_changed());

  sender.send("c");
  sender.send("d");
  EXPECT_TRUE(receiver.has_changed());
  EXPECT_EQ(*receiver.borrow(), "d");
  EXPECT_TRUE(receiver.has_changed());  // borrow() does not count as seen
  // d is already newer than the record, so changed() returns at once and marks it seen.
  EXPECT_TRUE(handle.block_on(receiver.changed()));
  EXPECT_FALSE(receiver.has_changed());
  // "c" was skipped: nothing newer is left.
  EXPECT_EQ(handle.block_on(timeout(20ms, receiver.changed())), std::nullopt);

  // That abandoned wait marked nothing seen.
  sender.send("e");
  // The timed-out wait marked nothing seen, so e shows as new.
  EXPECT_TRUE(receiver.has_changed());
  EXPECT_EQ(*receiver.borrow_and_update(), "e");
  EXPECT_FALSE(receiver.has_changed());
  EXPECT_EQ(*sender.borrow(), "e");
}

TEST(Watch, EveryReceiverSeesTheSameUpdateAndKeepsItsOwnRecord) {
  auto [sender, receiver] = watch_channel<std::string>("a");
  // A copy has its own record, separate from the receiver it was copied from.
  WatchReceiver<std::string> copy = receiver;
  WatchReceiver<std::string> subscribed = sender.subscribe();
  ChangeWaiter first;
  ChangeWaiter second;
  auto rt = make_runtime();
  Handle handle = rt->handle();

  TaskHandle a = wait_for_change(handle, receiver, first);
  TaskHandle b = wait_for_change(handle, copy, second);
  sender.send("b");
  ASSERT_TRUE(first.probe.ended.wait());
  ASSERT_TRUE(second.probe.ended.wait());
  // One send woke both waiters.
  EXPECT_EQ(first.result, true);
  EXPECT_EQ(second.result, true);
  EXPECT_EQ(*copy.borrow(), "b");

  EXPECT_TRUE(subscribed.has_changed());  // nobody waited on it, and it has not looked yet
  EXPECT_EQ(*subscribed.borrow_and_update(), "b");
  EXPECT_FALSE(sender.subscribe().has_changed());  // a new receiver has seen the current value
}

TEST(Watch, ChangedIsFalseOnceTheSenderIsGoneAndNothingNewerIsLeft) {
  auto [sender, receiver] = watch_channel<std::string>("a");
  auto owner = std::make_unique<WatchSender<std::string>>(std::move(sender));
  // Copied while a was current, so b stays unseen for this copy.
  WatchReceiver<std::string> unseen = receiver;
  ChangeWaiter first;
  ChangeWaiter last;
  auto rt = make_runtime();
  Handle handle = rt->handle();

  TaskHandle task = wait_for_change(handle, receiver, first);
  owner->send("b");
  ASSERT_TRUE(first.probe.ended.wait());
  EXPECT_EQ(first.result, true);
  // Queued with nothing unseen, so only the sender going away can end this wait.
  TaskHandle again = wait_for_change(handle, receiver, last);

  owner.reset();
  ASSERT_TRUE(last.probe.ended.wait());
  // The sender is gone and nothing newer was left, so changed() returns false.
  EXPECT_EQ(last.result, false);
  // A value sent before the sender went is still delivered, then the end.
  EXPECT_TRUE(handle.block_on(unseen.changed()));
  // After delivering b, the same receiver gets false; the last value stays readable.
  EXPECT_FALSE(handle.block_on(unseen.changed()));
  EXPECT_EQ(*unseen.borrow(), "b");
}

}  // namespace
}  // namespace plomix::runtime
