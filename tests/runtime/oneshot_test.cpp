/*
 * Checks the one-shot channel. A sent value reaches a receiver exactly once, whether it was
 * already waiting or asks later, and a second send fails. Dropping the sender wakes a waiting
 * receiver with nothing, and dropping the receiver closes the channel. A receive abandoned by a
 * timeout leaves the channel open and keeps the value for a later receive.
 */
#include "runtime/oneshot.hpp"

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "runtime/runtime_support.hpp"

namespace plomix::runtime {
namespace {

using namespace std::chrono_literals;
using runtime_test::make_runtime;
using runtime_test::Probe;
using runtime_test::run_probe;
using runtime_test::settle;

// Stores what receive() returned into the outer optional, so an engaged outer with an empty inner
// tells a receive that ended with nothing from one that never ended.
Task<void> receive_into(OneShotReceiver<std::string>& receiver,
                        std::optional<std::optional<std::string>>& result) {
  result = co_await receiver.receive();
}

TEST(OneShot, TheValueReachesAWaitingOrALateReceiverOnce) {
  auto [waited_for, waiting] = oneshot_channel<std::string>();
  auto [sent_early, late] = oneshot_channel<std::string>();
  Probe probe;
  std::optional<std::optional<std::string>> result;
  auto rt = make_runtime();
  Handle handle = rt->handle();

  TaskHandle task = handle.spawn(run_probe(probe, receive_into(waiting, result)));
  settle(probe);
  EXPECT_FALSE(probe.ended.is_set());
  EXPECT_TRUE(waited_for.send("value"));
  ASSERT_TRUE(probe.ended.wait());
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "value");
  // The value was already delivered, so a second send is refused.
  EXPECT_FALSE(waited_for.send("again"));

  EXPECT_TRUE(sent_early.send("early"));
  EXPECT_EQ(handle.block_on(late.receive()), "early");
  EXPECT_EQ(handle.block_on(late.receive()), std::nullopt);  // taken already
}

TEST(OneShot, ASenderDroppedWithoutSendingWakesTheReceiverWithNothing) {
  auto [sender, receiver] = oneshot_channel<std::string>();
  // Moving the sender into a unique_ptr lets the test destroy it at a chosen moment, while the
  // receiver is waiting.
  auto owner = std::make_unique<OneShotSender<std::string>>(std::move(sender));
  Probe probe;
  std::optional<std::optional<std::string>> result;
  auto rt = make_runtime();
  Handle handle = rt->handle();

  TaskHandle task = handle.spawn(run_probe(probe, receive_into(receiver, result)));
  settle(probe);
  owner.reset();
  ASSERT_TRUE(probe.ended.wait());
  ASSERT_TRUE(result);               // the receive ended...
  EXPECT_EQ(*result, std::nullopt);  // ...with nothing
}

TEST(OneShot, ADroppedReceiverClosesTheChannel) {
  auto [sender, receiver] = oneshot_channel<std::string>();
  auto owner = std::make_unique<OneShotReceiver<std::string>>(std::move(receiver));
  EXPECT_FALSE(sender.is_closed());
  owner.reset();
  EXPECT_TRUE(sender.is_closed());
  EXPECT_FALSE(sender.send("nobody"));
}

TEST(OneShot, AnAbandonedReceiveLeavesTheValueForTheNextOne) {
  auto [sender, receiver] = oneshot_channel<std::string>();
  auto rt = make_runtime();
  Handle handle = rt->handle();

  // Nothing has been sent, so this receive runs out after 20ms and is abandoned.
  EXPECT_EQ(handle.block_on(timeout(20ms, receiver.receive())), std::nullopt);
  EXPECT_FALSE(sender.is_closed());
  EXPECT_TRUE(sender.send("kept"));
  EXPECT_EQ(handle.block_on(receiver.receive()), "kept");
}

}  // namespace
}  // namespace plomix::runtime
