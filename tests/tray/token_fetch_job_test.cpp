// The window's token fetch job as the program runs it: a client of its own, the real signing
// helper over a store made by the test authority, the fake service checking the signature, and
// the token panel reading the history the refresh left.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "marking/refresh_fixture.hpp"
#include "tray/jobs.hpp"
#include "tray/token_panel.hpp"

namespace plomix::tray {
namespace {

using testing::Answer;
using testing::CHALLENGE_PATH;

std::string at(std::uint64_t seconds) {
  return "@" + std::to_string(seconds);
}

std::string date_text(const Result<std::uint64_t>& result) {
  return result ? "date " + std::to_string(*result) : result.error();
}

class TokenFetchJob : public testing::SignedRefreshOnFakeService {
 protected:
  void SetUp() override {
    SignedRefreshOnFakeService::SetUp();
    if (IsSkipped())
      return;
    jobs_ = runtime_jobs(runtime_->handle(), manager_, repaint_);
  }

  // Starts the job and waits up to 20 s for the one event it sends.
  std::optional<ResultEvent::TokenFetched> fetch(std::uint64_t id, const std::string& thumbprint,
                                                 TokenKind kind) {
    jobs_->manual_refresh(channel_.first, marking_, MarkingOrganization{id, thumbprint, true, true},
                          kind);
    for (int i = 0; i < 2000; ++i) {
      if (std::optional<ResultEvent> event = channel_.second.try_receive()) {
        auto* fetched = std::get_if<ResultEvent::TokenFetched>(&event->value);
        EXPECT_NE(fetched, nullptr) << "another event came";
        return fetched ? std::optional(std::move(*fetched)) : std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no event";
    return std::nullopt;
  }

  RepaintHandle repaint_;
  std::pair<EventSender, EventReceiver> channel_ = unbounded_channel<ResultEvent>();
  std::unique_ptr<Jobs> jobs_;
};

TEST_F(TokenFetchJob, ASignedFetchReportsTheDateAndThePanelShowsIt) {
  const std::string thumbprint = store_certificate();
  serve_signed_tokens();
  const MarkingOrganization chosen{42, thumbprint, true, true};
  constexpr std::uint64_t kNow = 1'714'650'000;

  const struct {
    TokenKind kind;
    std::uint64_t date;
    std::string query;
  } cases[] = {
      {TokenKind::ChestnyZnak, 1'714'541'400, "organizationId=42&isSuz=false"},
      {TokenKind::Suz, 1'714'627'800, "organizationId=42&isSuz=true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const std::uint64_t revision = token_activity::success_revision();
    EXPECT_TRUE(token_panel(chosen, nullptr, c.kind,
                            token_activity::snapshot(42, c.kind == TokenKind::Suz), kNow, at)
                    .lines.at(1)
                    .text.starts_with("Дата получения токена отсутствует"));

    auto fetched = fetch(42, thumbprint, c.kind);
    ASSERT_TRUE(fetched);
    EXPECT_EQ(date_text(fetched->token_date), "date " + std::to_string(c.date));
    EXPECT_EQ(fetched->organization_id, 42u);
    EXPECT_EQ(fetched->kind, c.kind);
    EXPECT_TRUE(service_.challenge_checks().back().ok) << service_.challenge_checks().back().reason;
    EXPECT_EQ(service_.challenge_checks().back().query, c.query);
    // The window's reload rule sees the success.
    EXPECT_EQ(token_activity::success_revision(), revision + 1);

    const TokenPanel panel = token_panel(
        chosen, nullptr, c.kind, token_activity::snapshot(42, c.kind == TokenKind::Suz), kNow, at);
    ASSERT_GE(panel.lines.size(), 2u);
    EXPECT_EQ(panel.lines[1].text, "Последнее получение: " + at(c.date));
  }
}

TEST_F(TokenFetchJob, AFetchWhileAnotherRefreshRunsEndsAtOnceWithTheBusyText) {
  service_.set_route("POST", CHALLENGE_PATH, Answer::challenge());
  std::optional<runtime::SemaphorePermit> other = marking::REFRESH_LOCK.try_acquire();
  ASSERT_TRUE(other);

  auto fetched = fetch(7, testing::THUMBPRINT, TokenKind::Suz);
  ASSERT_TRUE(fetched);
  EXPECT_EQ(date_text(fetched->token_date), marking::REFRESH_BUSY);
  EXPECT_EQ(fetched->organization_id, 7u);
  EXPECT_EQ(fetched->kind, TokenKind::Suz);
  // It left no trace: nothing asked of the service, no history, no journal line.
  EXPECT_EQ(challenges_asked(), 0u);
  EXPECT_EQ(token_activity::snapshot(7, true), token_activity::TokenActivity{});
  EXPECT_TRUE(journal(std::string(marking::SUZ_SOURCE)).empty());

  // Once the other refresh is done, the next fetch goes through to the service.
  other.reset();
  fetched = fetch(7, "AB" + std::string(38, '0'), TokenKind::Suz);
  ASSERT_TRUE(fetched);
  EXPECT_EQ(date_text(fetched->token_date),
            "Подпись CryptoPro: Выбранный сертификат не найден в хранилище пользователя Windows");
  EXPECT_EQ(challenges_asked(), 1u);
  const TokenHistory history = token_activity::snapshot(7, true);
  EXPECT_EQ(history.last_error, date_text(fetched->token_date));
  EXPECT_FALSE(history.in_progress);
}

}  // namespace
}  // namespace plomix::tray
