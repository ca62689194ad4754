// The pieces under the window that need no window: the result channel, the repaint request, the
// prompt's answers and the local time text.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "domains/domain_approvals.hpp"
#include "support/temp_dir.hpp"
#include "tray/event_channel.hpp"
#include "tray/prompt.hpp"
#include "tray/repaint.hpp"
#include "tray/widgets.hpp"

namespace plomix::tray {
namespace {

// Four threads each send 1000 values from their own range (sender s sends s*1000 to s*1000+999)
// through clones of one sender. After all of them join, the receiver drains the queue without
// waiting.
TEST(ResultChannel, ManySendersOneReceiverInOrderPerSender) {
  auto [tx, rx] = unbounded_channel<int>();
  constexpr int PER_SENDER = 1000;
  std::vector<std::thread> senders;
  for (int s = 0; s < 4; ++s) {
    senders.emplace_back([sender = tx.clone(), s] {
      for (int i = 0; i < PER_SENDER; ++i)
        EXPECT_TRUE(sender.send(s * PER_SENDER + i));
    });
  }
  for (auto& thread : senders)
    thread.join();
  std::vector<int> last(4, -1);
  int received = 0;
  while (std::optional<int> value = rx.try_receive()) {
    // Division recovers the sender, e.g. 2345 / 1000 = 2. Each value must exceed that sender's
    // previous one, which proves per-sender order while the senders interleave freely; together
    // with the count, it also rules out loss and duplicates.
    const int sender = *value / PER_SENDER;
    EXPECT_GT(*value, last[sender]);
    last[sender] = *value;
    ++received;
  }
  EXPECT_EQ(received, 4 * PER_SENDER);
}

TEST(ResultChannel, SendAfterTheReceiverIsGoneFailsAndReleasesTheValue) {
  auto [tx, rx] = unbounded_channel<std::shared_ptr<int>>();
  auto queued = std::make_shared<int>(1);
  EXPECT_TRUE(tx.send(queued));
  { auto gone = std::move(rx); }
  EXPECT_EQ(queued.use_count(), 1);  // what was queued is dropped with the receiver
  auto late = std::make_shared<int>(2);
  // A failed send must not keep the value either: its use count stays at 1.
  EXPECT_FALSE(tx.send(late));
  EXPECT_EQ(late.use_count(), 1);
}

// Requests made before connect and after disconnect do nothing. The copy shares the original's
// connection, so disconnecting the original silences the copy too, and only the one request in
// between counts.
TEST(RepaintHandle, RequestsAfterDisconnectReachNothing) {
  RepaintHandle repaint;
  std::atomic<int> wakes = 0;
  repaint.request();  // not connected yet
  repaint.connect([&] { ++wakes; });
  RepaintHandle copy = repaint;
  copy.request();
  repaint.disconnect();
  copy.request();
  EXPECT_EQ(wakes.load(), 1);
}

class PromptAnswers : public ::testing::Test {
 protected:
  // Loads an empty store in the temp folder and asks about ORIGIN, expecting to wait. The one-shot
  // answer receiver is kept so the question stays pending while a test answers the prompt.
  void SetUp() override {
    auto loaded = domains::DomainApprovals::load_from(dir / "print-origins.json");
    ASSERT_TRUE(loaded) << loaded.error();
    store = *loaded;
    auto checked = store->check_or_wait(ORIGIN, true);
    ASSERT_TRUE(checked);
    auto* waiting = std::get_if<domains::ApprovalCheck::Waiting>(&checked->state);
    ASSERT_NE(waiting, nullptr);
    answer.emplace(std::move(waiting->answer));
  }

  PromptRequest request() { return {channel.first.clone(), ORIGIN, "", store}; }

  static constexpr const char* ORIGIN = "https://shop.example";
  plomix::testing::TempDir dir;
  std::shared_ptr<domains::DomainApprovals> store;
  std::optional<runtime::OneShotReceiver<bool>> answer;
  std::pair<EventSender, EventReceiver> channel = unbounded_channel<ResultEvent>();
};

TEST_F(PromptAnswers, AllowStoresTheSiteAndClosesThePrompt) {
  PromptOutcome outcome = answer_prompt(request(), PromptAnswer::Allow);
  EXPECT_TRUE(outcome.close_prompt);
  EXPECT_TRUE(outcome.paint_main);
  EXPECT_FALSE(store->pending_origin().has_value());
  EXPECT_NE(plomix::testing::read_file(dir / "print-origins.json").find(ORIGIN), std::string::npos);
  EXPECT_FALSE(channel.second.try_receive().has_value());
}

TEST_F(PromptAnswers, RefuseAndCloseRememberNothing) {
  for (PromptAnswer refusal : {PromptAnswer::Refuse, PromptAnswer::Closed}) {
    // SetUp is rerun so each refusal starts from a new pending question in a fresh store.
    SetUp();
    PromptOutcome outcome = answer_prompt(request(), refusal);
    EXPECT_TRUE(outcome.close_prompt);
    EXPECT_TRUE(outcome.paint_main);
    EXPECT_FALSE(store->pending_origin().has_value());
    // Refusals are never written to disk: the file is not even created.
    EXPECT_FALSE(std::filesystem::exists(dir / "print-origins.json"));
  }
}

TEST_F(PromptAnswers, AnApprovalThatCannotBeSavedKeepsThePromptAndReportsTheText) {
  // The store's folder cannot be written: its file's place is taken by a folder.
  std::filesystem::create_directory(dir / "print-origins.json");
  // When saving fails, the prompt stays open, the origin stays pending, and the failure goes out
  // as a DomainDecisionFailed event with a text.
  PromptOutcome outcome = answer_prompt(request(), PromptAnswer::Allow);
  EXPECT_FALSE(outcome.close_prompt);
  EXPECT_TRUE(outcome.paint_main);
  EXPECT_EQ(store->pending_origin(), ORIGIN);
  std::optional<ResultEvent> event = channel.second.try_receive();
  ASSERT_TRUE(event.has_value());
  auto* failed = std::get_if<ResultEvent::DomainDecisionFailed>(&event->value);
  ASSERT_NE(failed, nullptr);
  EXPECT_FALSE(failed->text.empty());
}

TEST_F(PromptAnswers, ABrokenStoreLockIsShownAsTheStoreText) {
  // With the lock broken, even a refusal fails, and the event carries the store's error text.
  store->break_lock_for_tests();
  PromptOutcome outcome = answer_prompt(request(), PromptAnswer::Refuse);
  EXPECT_FALSE(outcome.close_prompt);
  std::optional<ResultEvent> event = channel.second.try_receive();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(std::get<ResultEvent::DomainDecisionFailed>(event->value).text,
            "Ошибка доступа к списку сайтов");
}

// Each case sets TZ and calls tzset so that local_time uses that zone. Seconds at 2^63 and above,
// and also 2^63 - 1, give the unknown-date text.
TEST(LocalTime, InTheComputersZone) {
  struct Case {
    const char* zone;
    std::uint64_t seconds;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"UTC", 0, "01.01.1970 00:00"},
      {"Europe/Moscow", 0, "01.01.1970 03:00"},
      {"UTC", 1'772'719'620, "05.03.2026 14:07"},
      {"Europe/Berlin", 1'782'900'000, "01.07.2026 12:00"},  // summer time
      {"UTC", std::uint64_t{1} << 63, "дата неизвестна"},
      {"UTC", ~std::uint64_t{0}, "дата неизвестна"},
      {"UTC", (std::uint64_t{1} << 63) - 1, "дата неизвестна"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.seconds));
    // ScopedEnv restores TZ at the end of its scope; the tzset after the loop re-reads it for
    // later tests.
    plomix::testing::ScopedEnv zone("TZ", c.zone);
    ::tzset();
    EXPECT_EQ(local_time(c.seconds), c.text);
  }
  ::tzset();
}

}  // namespace
}  // namespace plomix::tray
