// The token refresh scheduler: the renewal rule at its edges, and passes against the fake
// service with the pauses between them and the lines they leave.

#include "marking/scheduler.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "marking/refresh_fixture.hpp"

namespace plomix::marking {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::CHALLENGE_PATH;
using testing::TOKEN_PATH;

constexpr std::uint64_t kNow = 1'714'541'400;  // 2024-05-01T05:30:00Z
constexpr std::uint64_t kHour = 3600;

// The RFC 3339 text of `seconds` after kNow (negative: before).
std::string at(std::int64_t seconds) {
  // Adds `seconds` to kNow before formatting, so at(-3600) is the text of one hour before kNow,
  // which renewal_delay then reads back as a token 3600 s old.
  const auto t = std::chrono::system_clock::time_point(
      std::chrono::seconds(static_cast<std::int64_t>(kNow) + seconds));
  const std::time_t c = std::chrono::system_clock::to_time_t(t);
  char text[32];
  // gmtime keeps the text in UTC so that the trailing Z is true; the 32-byte buffer holds the 20
  // characters and the terminator.
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&c));
  return text;
}

// Builds organisation 1 with empty details as the cabinet would list it. The three optionals are
// the Chestny ZNAK date, the SUZ date and the SUZ client token flag, and the last two are absent
// unless given.
cabinet::AvailableOrganization listed(std::optional<std::string> crpt,
                                      std::optional<std::string> suz = std::nullopt,
                                      std::optional<bool> has_suz = std::nullopt) {
  cabinet::AvailableOrganization o;
  o.id = 1;
  o.organization = cabinet::OrganizationDetails{};
  o.token_created_date = std::move(crpt);
  o.suz_token_date = std::move(suz);
  o.has_suz_client_token = has_suz;
  return o;
}

TEST(RenewalDelay, TheRuleAtItsEdges) {
  struct Case {
    const char* what;
    cabinet::AvailableOrganization organization;
    bool is_suz;
    std::uint64_t interval_hours;
    std::uint64_t expected;
  };
  // Each expected delay is the interval, capped at nine hours, less the token's age, and never
  // below zero. For example, 12 h dated 8 h ago gives min(12, 9) - 8 = 1 h, and a date 1 h ahead
  // gives 8 + 1 = 9 h. A missing or unreadable date, or one without an offset, gives zero, so that
  // token is due at once.
  const Case cases[] = {
      {"interval 8 h, dated 7 h ago", listed(at(-7 * 3600)), false, 8, kHour},
      {"interval 8 h, dated exactly 8 h ago", listed(at(-8 * 3600)), false, 8, 0},
      {"interval 8 h, dated 9 h ago", listed(at(-9 * 3600)), false, 8, 0},
      {"interval 12 h is capped at 9 h", listed(at(-8 * 3600)), false, 12, kHour},
      {"interval 12 h, dated 9 h ago", listed(at(-9 * 3600)), false, 12, 0},
      {"interval 9 h equals the cap", listed(at(-3600)), false, 9, 8 * kHour},
      {"interval 1 h, dated now", listed(at(0)), false, 1, kHour},
      {"a date in the future", listed(at(3600)), false, 8, 9 * kHour},
      {"no date", listed(std::nullopt), false, 8, 0},
      {"a date without an offset", listed("2024-05-01T05:30:00"), false, 8, 0},
      {"a date before 1970", listed("1969-12-31T23:59:59Z"), false, 8, 0},
      {"not a date", listed("завтра"), false, 8, 0},
      {"SUZ reads its own date", listed(std::nullopt, at(-3600)), true, 8, 7 * kHour},
      {"SUZ without a SUZ client token is due", listed(at(0), at(0), false), true, 8, 0},
      {"SUZ with the flag absent: the date decides", listed(at(0), at(0)), true, 8, 8 * kHour},
      {"SUZ with the flag true: the date decides", listed(at(0), at(0), true), true, 8, 8 * kHour},
      {"the flag does not touch the Chestny ZNAK token", listed(at(0), at(0), false), false, 8,
       8 * kHour},
      {"SUZ without its date", listed(at(0), std::nullopt, true), true, 8, 0},
  };
  // For SUZ only, a false hasSuzClientToken makes the token due whatever its date; an absent or
  // true flag leaves the choice to the date.
  for (const Case& c : cases)
    EXPECT_EQ(renewal_delay(c.organization, c.is_suz, c.interval_hours, kNow), c.expected)
        << c.what;
  // A huge interval saturates instead of wrapping, and the cap still holds.
  EXPECT_EQ(renewal_delay(listed(at(0)), false, ~0ULL, kNow), RENEWAL_CAP_SECONDS);
}

// Records the scheduler's pauses and output; the first `free` pauses end at once, the next one
// lasts until the task is cancelled.
class PassLog {
 public:
  // `free` counts the pauses that return at once; each pause after them holds the pass.
  explicit PassLog(std::size_t free) : free_(free) {}

  // The clock always reads kNow, so the token ages in a pass depend only on the listed dates.
  detail::SchedulerWorld world(testing::TestSigner& signer) {
    detail::SchedulerWorld w;
    w.sign = signer.signer();
    w.now = [] { return kNow; };
    // The lambdas keep `this`, so a running task must be cancelled and joined before start()
    // replaces log_, as the pause-rule loop does.
    w.sleep = [this](std::chrono::seconds pause) { return sleep(this, pause); };
    w.print = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
    return w;
  }

  // Waits until `count` pauses were asked for.
  bool wait_for_pauses(std::size_t count) {
    // Polls for about 10 s (1000 × 10 ms).
    for (int i = 0; i < 1000; ++i) {
      if (pauses().size() >= count)
        return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::vector<std::chrono::seconds> pauses() {
    std::lock_guard lock(mutex_);
    return pauses_;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  // The pause is recorded before the free count is checked. With free_ = 1, the first pause
  // returns at once and the second sleeps 24 h, which in practice lasts until the task is
  // cancelled. This freezes the scheduler so the test can read pauses and requests without another
  // pass starting.
  static runtime::Task<void> sleep(PassLog* log, std::chrono::seconds pause) {
    bool free = false;
    {
      std::lock_guard lock(log->mutex_);
      log->pauses_.push_back(pause);
      free = log->pauses_.size() <= log->free_;
    }
    if (!free)
      co_await runtime::sleep_for(24h);
  }

  std::mutex mutex_;
  std::size_t free_;
  std::vector<std::chrono::seconds> pauses_;
  std::vector<std::string> lines_;
};

class SchedulerTest : public testing::RefreshOnFakeService {
 protected:
  void SetUp() override {
    RefreshOnFakeService::SetUp();
    if (IsSkipped())
      return;
    serve_marking();
  }

  // A challenge and a token answer dated kNow for every call.
  void serve_marking() {
    // The same answers serve every call, and both token dates equal kNow, so a refreshed token is
    // fresh and is due again only after a full interval.
    service_.set_route("POST", CHALLENGE_PATH, Answer::json(200, R"({"data":"d","uuid":"u"})"));
    service_.set_route("POST", TOKEN_PATH,
                       Answer::json(200, R"({"tokenCreatedDate":"2024-05-01T05:30:00Z",)"
                                         R"("suzTokenDate":"2024-05-01T05:30:00Z"})"));
  }

  // The account's organisations as the service lists them (JSON objects without "organization").
  void list(const std::vector<std::string>& entries) {
    // Joins the entries with commas into the JSON array the route returns.
    std::string items;
    for (const auto& entry : entries)
      items += (items.empty() ? "" : ",") + entry;
    service_.set_route(
        "GET", kListPath,
        Answer::json(200, R"({"user":{"client":{"clientOrganizations":[)" + items + "]}}}"));
  }
  // `more` is placed after "organization" inside the object, so it must begin with a comma.
  static std::string entry(std::uint64_t id, const std::string& more = "") {
    return R"({"id":)" + std::to_string(id) + R"(,"organization":{"name":"O"})" + more + "}";
  }

  // `free_passes` is the number of pauses that end at once. With the default of zero, only the
  // first pass runs.
  void start(std::vector<MarkingOrganization> tracked, std::size_t free_passes = 0) {
    log_.emplace(free_passes);
    task_ = runtime_->handle().spawn(detail::run_in(log_->world(signer_), runtime_->handle(),
                                                    marking_, std::move(tracked), manager_));
  }

  // The token calls' queries, in order.
  std::vector<std::string> token_queries() const {
    // A token call without a query shows as an empty string.
    std::vector<std::string> out;
    for (const auto& r : requests_to(TOKEN_PATH))
      out.push_back(r.query.value_or(""));
    return out;
  }

  // The organisation list route under the cabinet /sb07/; one request is made per pass.
  static constexpr char kListPath[] = "/sb07/api/knowledge/getApplicationData";
  std::optional<PassLog> log_;
  runtime::TaskHandle task_;
};

TEST_F(SchedulerTest, TokensWithoutADateAreRefreshedInTheFirstPass) {
  // Organisation 5 has no dates, so both its tokens are due. Organisation 6 has a SUZ date of
  // kNow, but its false client-token flag makes that token due anyway.
  list({entry(5), entry(6, R"(,"hasSuzClientToken":false,"suzTokenDate":")" + at(0) + "\"")});
  start({organization(5), organization(6, false, true)});
  ASSERT_TRUE(log_->wait_for_pauses(1));
  EXPECT_EQ(token_queries(),
            (std::vector<std::string>{"organizationId=5&isSuz=false", "organizationId=5&isSuz=true",
                                      "organizationId=6&isSuz=true"}));
  EXPECT_EQ(log_->lines(),
            (std::vector<std::string>{"Plomix.tray: refreshed marking token for organization 5",
                                      "Plomix.tray: refreshed SUZ token for organization 5",
                                      "Plomix.tray: refreshed SUZ token for organization 6"}));
  // Everything was refreshed: the pass sleeps the whole interval.
  EXPECT_EQ(log_->pauses(), std::vector<std::chrono::seconds>{8h});
  // One pass asked for the list once.
  EXPECT_EQ(requests_to(kListPath).size(), 1u);
  EXPECT_EQ(token_activity::snapshot(6, true).last_success_at, kNow);
  EXPECT_TRUE(diagnostics::recent_errors().empty());
}

// The cases cover the longest-interval cap, the nearest of two dates, and a mix of refreshed and
// waiting tokens.
TEST_F(SchedulerTest, ThePauseIsTheEarliestDueTimeOfTheTokensNotRefreshed) {
  struct Case {
    const char* what;
    std::uint64_t interval_hours;
    std::vector<std::string> listed;
    std::vector<MarkingOrganization> tracked;
    std::size_t refreshes;
    std::chrono::seconds pause;
  };
  // Third case: 10 h old against min(12, 9) = 9 h makes the token due. After the refresh it is
  // dated kNow, so the pause is the full 12 h. Fourth case: organisation 1 is refreshed, and
  // organisation 2's SUZ token, 3 h old, waits 8 - 3 = 5 h.
  const Case cases[] = {
      {"a token dated 7 h ago waits 1 h",
       8,
       {entry(1, R"(,"tokenCreatedDate":")" + at(-7 * 3600) + "\"")},
       {organization(1, true, false)},
       0,
       1h},
      {"the nearest of two tokens",
       8,
       {entry(1, R"(,"tokenCreatedDate":")" + at(-7 * 3600) + R"(","suzTokenDate":")" +
                     at(-6 * 3600) + "\"")},
       {organization(1)},
       0,
       1h},
      {"a refreshed token does not shorten the pause",
       12,
       {entry(1, R"(,"tokenCreatedDate":")" + at(-10 * 3600) + "\"")},
       {organization(1, true, false)},
       1,
       12h},
      {"a refreshed token beside one that waits",
       8,
       {entry(1), entry(2, R"(,"suzTokenDate":")" + at(-3 * 3600) + "\"")},
       {organization(1, true, false), organization(2, false, true)},
       1,
       5h},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // reset() drops routes and recorded requests, so the cabinet and marking routes are served
    // again before each case.
    service_.reset();
    serve_cabinet();
    serve_marking();
    marking_.interval_hours = c.interval_hours;
    list(c.listed);
    start(c.tracked);
    ASSERT_TRUE(log_->wait_for_pauses(1));
    EXPECT_EQ(log_->pauses(), std::vector<std::chrono::seconds>{c.pause});
    EXPECT_EQ(requests_to(TOKEN_PATH).size(), c.refreshes);
    // Joining before the next start() keeps the old task from touching the replaced log_.
    task_.cancel();
    block_on(task_.join());
  }
}

TEST_F(SchedulerTest, AFailedRefreshStillChecksTheOtherTokenAndRetriesAfterAMinute) {
  list({entry(5)});
  // Every signature fails, but the first challenge still gets a uuid. As the journals show, the
  // later challenges all get the empty one, so their refreshes fail before signing.
  signer_.fail_with("Подпись CryptoPro: нет ключа");
  service_.set_route("POST", CHALLENGE_PATH,
                     {Answer::json(200, R"({"data":"d","uuid":"u"})"),
                      Answer::json(200, R"({"data":"d","uuid":""})")});
  // One free pause gives a second pass; each failed pass pauses 60 s instead of the interval.
  start({organization(5)}, 1);
  ASSERT_TRUE(log_->wait_for_pauses(2));
  EXPECT_EQ(log_->pauses(), (std::vector<std::chrono::seconds>{60s, 60s}));
  EXPECT_TRUE(log_->lines().empty());
  // Two lines per failure: the refresh's own and the scheduler's with the organisation.
  EXPECT_EQ(journal("Честный знак"),
            (std::vector<std::string>{"Подпись CryptoPro: нет ключа",
                                      "Организация 5: Подпись CryptoPro: нет ключа",
                                      "empty CRPT authentication challenge",
                                      "Организация 5: empty CRPT authentication challenge"}));
  EXPECT_EQ(journal("СУЗ"),
            (std::vector<std::string>{"empty CRPT authentication challenge",
                                      "Организация 5: empty CRPT authentication challenge",
                                      "empty CRPT authentication challenge",
                                      "Организация 5: empty CRPT authentication challenge"}));
  // The SUZ activity keeps the latest failure text.
  EXPECT_EQ(token_activity::snapshot(5, true).last_error, "empty CRPT authentication challenge");
}

TEST_F(SchedulerTest, AnOrganisationTheAccountDoesNotListIsReportedEveryPass) {
  list({entry(5, R"(,"tokenCreatedDate":")" + at(0) + "\"")});
  // Organisation 5's token is dated kNow and is not due, yet each pass still pauses 60 s because
  // organisation 77 is missing from the list. Two free pauses give three passes and three list
  // requests.
  start({organization(77), organization(5, true, false)}, 2);
  ASSERT_TRUE(log_->wait_for_pauses(3));
  EXPECT_EQ(log_->pauses(), (std::vector<std::chrono::seconds>{60s, 60s, 60s}));
  const std::string line = "Организация 77 недоступна в кабинете Plomix";
  EXPECT_EQ(journal("Токены"), (std::vector<std::string>{line, line, line}));
  EXPECT_TRUE(requests_to(TOKEN_PATH).empty());
  EXPECT_EQ(requests_to(kListPath).size(), 3u);
}

TEST_F(SchedulerTest, WithoutTheOrganisationListThePassEndsAfterAMinute) {
  // A failing list ends the pass before any challenge, with a 60 s pause.
  service_.set_route("GET", kListPath, Answer::json(500, "{}"));
  start({organization(5)}, 1);
  ASSERT_TRUE(log_->wait_for_pauses(2));
  EXPECT_EQ(log_->pauses(), (std::vector<std::chrono::seconds>{60s, 60s}));
  const std::string line = "Проверка срока токенов: " + service_.origin() + kListPath +
                           ": HTTP 500 Internal Server Error";
  EXPECT_EQ(journal("Токены"), (std::vector<std::string>{line, line}));
  EXPECT_TRUE(requests_to(CHALLENGE_PATH).empty());
}

TEST_F(SchedulerTest, CancellingDuringARefreshLeavesTheAbortTextAndFreesTheLock) {
  list({entry(5)});
  // The first challenge never answers, so the task is still inside the refresh when it is
  // cancelled. The second answer serves the later manual refresh.
  service_.set_route("POST", CHALLENGE_PATH,
                     {Answer::hang(), Answer::json(200, R"({"data":"d","uuid":"u"})")});
  start({organization(5, true, false)});
  // Waits up to about 5 s for the hanging challenge to be asked.
  for (int i = 0; i < 500 && challenges_asked() == 0; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(challenges_asked(), 1u);

  task_.cancel();
  block_on(task_.join());
  // The cancelled refresh records the abort text as the token's last error, but adds nothing to
  // the recent errors and asks for no pause.
  EXPECT_EQ(token_activity::snapshot(5, false).last_error, "Операция прервана до получения ответа");
  EXPECT_TRUE(diagnostics::recent_errors().empty());
  EXPECT_TRUE(log_->pauses().empty());
  // A manual refresh after the cancel succeeds with the date kNow, which shows that the cancelled
  // refresh left nothing held that would block it.
  EXPECT_EQ(refresh_text(5, false, true), "date 1714541400");
}

}  // namespace
}  // namespace plomix::marking
