// The refresh of one marking token against the fake service: the two calls, the token date, every
// failure text with its journal line and history entry, the one-refresh lock and cancellation.

#include "marking/token_refresh.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "auth/session.hpp"
#include "marking/cryptopro.hpp"
#include "marking/refresh_fixture.hpp"
#include "marking/stand_in_signer.hpp"
#include "support/stand_in.hpp"
#include "support/test_pki.hpp"
#include "util/json.hpp"

namespace plomix::marking {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::CHALLENGE_PATH;
using testing::TOKEN_PATH;

// Journal source names under which failures of the two token kinds are recorded.
const std::string kCrptSource = "Честный знак";
const std::string kSuzSource = "СУЗ";

std::string date_text(const Result<std::uint64_t>& result) {
  return result ? "date " + std::to_string(*result) : result.error();
}

// 2024-05-01T05:30:00Z is 1714541400, and 08:30+03:00 is the same instant. Fractions are dropped,
// not rounded (.999 still gives …400). Instants before the epoch are refused, and parse errors
// pass through as the parser's text. The date is taken only from the field of the requested kind,
// even when the other field is present.
TEST(TokenDate, ParsingTheServicesDate) {
  struct Case {
    const char* what;
    std::optional<std::string> crpt;
    std::optional<std::string> suz;
    bool is_suz;
    std::string expected;
  };
  const Case cases[] = {
      {"with an offset", "2024-05-01T08:30:00+03:00", std::nullopt, false, "date 1714541400"},
      {"in UTC", "2024-05-01T05:30:00Z", std::nullopt, false, "date 1714541400"},
      {"a fraction is dropped", "2024-05-01T05:30:00.999Z", std::nullopt, false, "date 1714541400"},
      {"the epoch itself", "1970-01-01T00:00:00Z", std::nullopt, false, "date 0"},
      {"a second before 1970", "1969-12-31T23:59:59Z", std::nullopt, false,
       "Plomix вернул неверную дату токена"},
      {"without an offset", "2024-05-01T08:30:00", std::nullopt, false, "premature end of input"},
      {"a bare date", "2024-05-01", std::nullopt, false, "premature end of input"},
      {"not a date at all", "вчера", std::nullopt, false, "input contains invalid characters"},
      {"no date", std::nullopt, "2024-05-01T05:30:00Z", false,
       "Plomix не вернул дату получения токена"},
      {"SUZ reads its own date", "2020-01-01T00:00:00Z", "2024-05-01T05:30:00Z", true,
       "date 1714541400"},
      {"SUZ without its date, the other present", "2024-05-01T05:30:00Z", std::nullopt, true,
       "Plomix не вернул дату получения токена"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(date_text(token_date({c.crpt, c.suz}, c.is_suz)), c.expected) << c.what;
}

// All of the setup comes from RefreshOnFakeService; this fixture adds nothing.
class TokenRefreshTest : public testing::RefreshOnFakeService {};

TEST_F(TokenRefreshTest, TheTwoCallsForEachKindOfToken) {
  struct Case {
    bool is_suz;
    std::string query;
    const char* united;
    std::string answer;
  };
  const Case cases[] = {
      {false, "organizationId=42&isSuz=false", "true",
       R"({"tokenCreatedDate":"2024-05-01T05:30:00Z","suzTokenDate":null})"},
      {true, "organizationId=42&isSuz=true", "false",
       R"({"tokenCreatedDate":"2020-01-01T00:00:00Z","suzTokenDate":"2024-05-01T05:30:00Z","x":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // Each case starts from an empty request log and a clean history, both on disk and in memory.
    // Otherwise the first case's success would show up in the second case's checks.
    service_.reset();
    serve_cabinet();
    std::filesystem::remove(settings_ / "token-activity.json");
    token_activity::detail::reset_for_tests();
    // A new signer per case, so calls() counts only this case's signings.
    testing::TestSigner signer;
    // The challenge's extra field and the token answer's "x" show that unknown fields are ignored.
    service_.set_route("POST", CHALLENGE_PATH,
                       Answer::json(200, R"({"data":"вызов-1","uuid":"u-1","extra":true})"));
    service_.set_route("POST", TOKEN_PATH, Answer::json(200, c.answer));

    auto result =
        block_on(detail::refresh_with(signer.signer(), runtime_->handle(), client_, marking_,
                                      organization(42), manager_, c.is_suz, false));
    EXPECT_EQ(date_text(result), "date 1714541400");

    auto challenge = requests_to(CHALLENGE_PATH);
    ASSERT_EQ(challenge.size(), 1u);
    EXPECT_EQ(challenge[0].method, "POST");
    // The challenge call carries only authorization: no query and an empty body.
    EXPECT_EQ(challenge[0].query, std::nullopt);
    EXPECT_EQ(challenge[0].header("Authorization"), "JWT tok");
    EXPECT_EQ(challenge[0].body, "");

    auto token = requests_to(TOKEN_PATH);
    ASSERT_EQ(token.size(), 1u);
    EXPECT_EQ(token[0].method, "POST");
    EXPECT_EQ(token[0].query, c.query);
    EXPECT_EQ(token[0].header("Authorization"), "JWT tok");
    EXPECT_EQ(token[0].header("Content-Type"), "application/json");
    // The token body returns the signer's output for the challenge data together with the
    // challenge's uuid. united is true for the CRPT token and false for SUZ.
    EXPECT_EQ(token[0].body,
              std::string(R"({"data":"SIG:вызов-1","uuid":"u-1","united":)") + c.united + "}");

    // The challenge's data was signed with the organisation's certificate.
    auto signed_calls = signer.calls();
    ASSERT_EQ(signed_calls.size(), 1u);
    EXPECT_EQ(signed_calls[0].thumbprint, testing::THUMBPRINT);
    EXPECT_EQ(signed_calls[0].content, "вызов-1");

    // The history holds the service's date; nothing was journalled.
    auto activity = token_activity::snapshot(42, c.is_suz);
    EXPECT_EQ(activity.last_success_at, 1714541400u);
    EXPECT_EQ(activity.last_error, std::nullopt);
    EXPECT_FALSE(activity.in_progress);
    // The other kind's history for the same organisation stays at its default.
    EXPECT_EQ(token_activity::snapshot(42, !c.is_suz), token_activity::TokenActivity{});
    // A successful refresh journals nothing.
    EXPECT_TRUE(diagnostics::recent_errors().empty());
  }
}

TEST_F(TokenRefreshTest, EachFailureIsJournalledOnceAndKeptInTheHistory) {
  const std::string label = service_.origin() + CHALLENGE_PATH;
  const std::string token_label = service_.origin() + TOKEN_PATH;
  const std::string good_challenge = R"({"data":"d","uuid":"u"})";
  struct Case {
    const char* what;
    bool is_suz;
    Answer challenge;
    Answer token;
    std::optional<std::string> signing_failure;
    std::string expected;
    std::size_t signatures;
    // Set only by the last case that uses it.
    bool signing_job_fails = false;  // the signer throws: its job ends without a result
  };
  // Empty uuid or data stops the refresh before signing (0 signatures). HTTP failures are prefixed
  // with the call's full address and status, plus the answer's "error" field when present. Signing
  // failures keep the signer's text, and failures after signing show 1 signature.
  const Case cases[] = {
      {"an empty uuid", false, Answer::json(200, R"({"data":"d","uuid":""})"),
       Answer::json(200, "{}"), std::nullopt, "empty CRPT authentication challenge", 0},
      {"SUZ with empty data", true, Answer::json(200, R"({"data":"","uuid":"u"})"),
       Answer::json(200, "{}"), std::nullopt, "empty CRPT authentication challenge", 0},
      {"a challenge without uuid", false, Answer::json(200, R"({"data":"d"})"),
       Answer::json(200, "{}"), std::nullopt, label + ": HTTP 200 OK, неверный формат ответа", 0},
      {"a challenge refused", false, Answer::json(503, R"({"error":"error_marking_down"})"),
       Answer::json(200, "{}"), std::nullopt,
       label + ": HTTP 503 Service Unavailable, error_marking_down", 0},
      {"the signing fails", true, Answer::json(200, good_challenge), Answer::json(200, "{}"),
       "Подпись CryptoPro: нет ключа", "Подпись CryptoPro: нет ключа", 1},
      {"the signing job ends without a result", false, Answer::json(200, good_challenge),
       Answer::json(200, "{}"), std::nullopt, "CryptoPro signing task failed", 1, true},
      {"a token answer without its date", true, Answer::json(200, good_challenge),
       Answer::json(200, R"({"tokenCreatedDate":"2024-05-01T05:30:00Z"})"), std::nullopt,
       "Plomix не вернул дату получения токена", 1},
      {"a date before 1970", false, Answer::json(200, good_challenge),
       Answer::json(200, R"({"tokenCreatedDate":"1969-12-31T23:59:59Z"})"), std::nullopt,
       "Plomix вернул неверную дату токена", 1},
      {"a date without an offset", false, Answer::json(200, good_challenge),
       Answer::json(200, R"({"tokenCreatedDate":"2024-05-01T05:30:00"})"), std::nullopt,
       "premature end of input", 1},
      {"the token call refused", false, Answer::json(200, good_challenge),
       Answer::json(401, "<html>"), std::nullopt, token_label + ": HTTP 401 Unauthorized", 1},
  };
  std::uint64_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    diagnostics::detail::reset_for_tests();
    service_.set_route("POST", CHALLENGE_PATH, c.challenge);
    service_.set_route("POST", TOKEN_PATH, c.token);
    testing::TestSigner signer;
    if (c.signing_failure)
      signer.fail_with(*c.signing_failure);
    if (c.signing_job_fails)
      signer.throw_instead();
    // Each case uses a new organisation id, starting at 101, so histories from earlier cases
    // cannot mix in.
    ++id;
    auto result =
        block_on(detail::refresh_with(signer.signer(), runtime_->handle(), client_, marking_,
                                      organization(id), manager_, c.is_suz, false));
    EXPECT_EQ(date_text(result), c.expected);
    EXPECT_EQ(signer.calls().size(), c.signatures);
    EXPECT_EQ(journal(c.is_suz ? kSuzSource : kCrptSource), std::vector<std::string>{c.expected});
    EXPECT_EQ(diagnostics::recent_errors().size(), 1u);
    auto activity = token_activity::snapshot(id, c.is_suz);
    EXPECT_EQ(activity.last_error, c.expected);
    EXPECT_TRUE(activity.last_attempt_at && activity.last_error_at);
    EXPECT_EQ(activity.last_success_at, std::nullopt);
  }
}

TEST_F(TokenRefreshTest, FailuresBeforeTheChallengeAreTheCabinetsTexts) {
  // No session stored: the cabinet records its own line as well.
  ASSERT_TRUE(block_on(auth::clear_session(runtime_->handle())));
  auto nobody = block_on(refresh(5, false, false));
  ASSERT_FALSE(nobody);
  EXPECT_EQ(journal(kCrptSource), std::vector<std::string>{nobody.error()});
  EXPECT_EQ(journal("Сервер кабинета"), std::vector<std::string>{nobody.error()});
  EXPECT_EQ(token_activity::snapshot(5, false).last_error, nobody.error());

  // A marking API base that is not the service's /api/client/.
  diagnostics::detail::reset_for_tests();
  // A session with access valid for an hour after FIXED_NOW, so only the address check below can
  // fail.
  store({"tok", "ref", testing::FIXED_NOW + 3600, testing::FIXED_NOW + 86400});
  marking_.api_base = service_.origin() + "/api/other/";
  EXPECT_EQ(refresh_text(5, true), "Адрес API должен совпадать с адресом авторизации Plomix");
  EXPECT_EQ(journal(kSuzSource),
            std::vector<std::string>{"Адрес API должен совпадать с адресом авторизации Plomix"});
  EXPECT_EQ(challenges_asked(), 0u);
}

TEST_F(TokenRefreshTest, AManualRefreshDuringAnotherFailsAtOnceWithoutATrace) {
  service_.set_route("POST", CHALLENGE_PATH, Answer::json(200, R"({"data":"d","uuid":"u"})"));
  service_.set_route("POST", TOKEN_PATH,
                     Answer::json(200, R"({"tokenCreatedDate":"2024-05-01T05:30:00Z"})"));
  // The shared signer blocks until release(), so the first refresh holds the one-refresh lock
  // while it waits inside signing.
  signer_.hold();
  auto first = std::make_shared<testing::RefreshRun>();
  auto first_task = start(first, 1, false);
  ASSERT_TRUE(signer_.wait_for_calls(1));

  // Manual: refused at once (while the first still holds the signer: a manual refresh that
  // waited for its turn would not come back before the release), nothing recorded for its token.
  auto manual = std::async(std::launch::async, [&] { return refresh_text(2, true, true); });
  if (manual.wait_for(60s) != std::future_status::ready) {
    // Releases the signer before failing so the first refresh is not left blocked.
    signer_.release();
    FAIL() << "the manual refresh waited for the other";
  }
  EXPECT_EQ(manual.get(), "Другое обновление токена уже выполняется");
  EXPECT_EQ(token_activity::snapshot(2, true), token_activity::TokenActivity{});
  EXPECT_TRUE(diagnostics::recent_errors().empty());

  // Background: waits for its turn, then runs.
  auto second = std::make_shared<testing::RefreshRun>();
  auto second_task = start(second, 3, false);
  // A background refresh waits instead of failing. After 300ms it has asked no challenge and
  // recorded no attempt.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(second->done);
  EXPECT_EQ(challenges_asked(), 1u);
  EXPECT_FALSE(token_activity::snapshot(3, false).last_attempt_at);

  signer_.release();
  // Polls for up to 500 × 20ms = 10s for both refreshes to finish.
  for (int i = 0; i < 500 && !(first->done && second->done); ++i)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(first->done && second->done);
  EXPECT_EQ(date_text(*first->result), "date 1714541400");
  EXPECT_EQ(date_text(*second->result), "date 1714541400");
  EXPECT_EQ(challenges_asked(), 2u);
  // Once the lock is free, the manual SUZ refresh runs. The token answer has only
  // tokenCreatedDate, so the SUZ date is missing.
  EXPECT_EQ(refresh_text(2, true, true), "Plomix не вернул дату получения токена");
}

TEST_F(TokenRefreshTest, CancellingMidRefreshLeavesTheAbortTextAndFreesTheLock) {
  // The first challenge call hangs and the next one answers, so the refresh started here is stuck
  // mid-call.
  service_.set_route("POST", CHALLENGE_PATH,
                     {Answer::hang(), Answer::json(200, R"({"data":"d","uuid":"u"})")});
  service_.set_route("POST", TOKEN_PATH,
                     Answer::json(200, R"({"tokenCreatedDate":"2024-05-01T05:30:00Z"})"));
  auto run = std::make_shared<testing::RefreshRun>();
  auto task = start(run, 9, false);
  // Waits up to 500 × 10ms = 5s for the challenge to be asked.
  for (int i = 0; i < 500 && challenges_asked() == 0; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(challenges_asked(), 1u);
  EXPECT_TRUE(token_activity::snapshot(9, false).in_progress);

  // Cancelling records the abort text, clears in_progress and journals nothing. The run's own
  // result is never set.
  task.cancel();
  block_on(task.join());
  EXPECT_FALSE(run->done);
  auto activity = token_activity::snapshot(9, false);
  EXPECT_EQ(activity.last_error, "Операция прервана до получения ответа");
  EXPECT_FALSE(activity.in_progress);
  EXPECT_TRUE(diagnostics::recent_errors().empty());

  // The lock is free: even a manual refresh gets it at once.
  EXPECT_EQ(refresh_text(9, false, true), "date 1714541400");
  EXPECT_EQ(token_activity::snapshot(9, false).last_error, std::nullopt);
}

class TokenRefreshSignedTest : public testing::SignedRefreshOnFakeService {
 protected:
  // Uses the real helper signer unless another is given. The organisation carries the thumbprint
  // passed in.
  Result<std::uint64_t> refresh_signed(std::uint64_t id, bool is_suz, std::string thumbprint,
                                       detail::Signer sign = detail::cryptopro_signer()) {
    MarkingOrganization org{id, std::move(thumbprint), true, true};
    return block_on(detail::refresh_with(std::move(sign), runtime_->handle(), client_, marking_,
                                         org, manager_, is_suz, false));
  }
};

TEST_F(TokenRefreshSignedTest, TheServiceVerifiesTheAttachedSignatureOfItsChallenge) {
  const std::string thumbprint = store_certificate();
  serve_signed_tokens();

  EXPECT_EQ(date_text(refresh_signed(42, false, thumbprint)), "date 1714541400");
  // The SUZ date served here is 1714627800, one day (86400s) after the CRPT date.
  EXPECT_EQ(date_text(refresh_signed(42, true, thumbprint)), "date 1714627800");
  auto checks = service_.challenge_checks();
  ASSERT_EQ(checks.size(), 2u);
  for (const auto& check : checks) {
    EXPECT_TRUE(check.ok) << check.reason;
    // Each check records the service's own verification of the attached signature and the
    // challenge text it found inside.
    EXPECT_TRUE(check.content.starts_with("challenge-")) << check.content;
  }
  EXPECT_EQ(checks[0].query, "organizationId=42&isSuz=false");
  EXPECT_EQ(checks[1].query, "organizationId=42&isSuz=true");

  // A signature by a certificate of another authority is refused by the service.
  testing::TestPki stranger;
  testing::Leaf other = stranger.issue({{{"CN", "Чужой"}}});
  testing::write_file(testing::store_folder_in(data_ / "data") / "other.pem",
                      other.certificate_pem + stranger.intermediate_pem() + other.key_pem);
  // The helper signs with a certificate from a different authority, and the service refuses it
  // with 403 at the token call.
  EXPECT_EQ(date_text(refresh_signed(43, false, other.thumbprint)),
            service_.origin() + TOKEN_PATH + ": HTTP 403 Forbidden, error_signature_rejected");
  EXPECT_FALSE(service_.challenge_checks().back().ok);
}

TEST_F(TokenRefreshSignedTest, HelperFaultsEndTheRefreshWithTheirTexts) {
  service_.set_route("POST", CHALLENGE_PATH, Answer::challenge());
  service_.set_route("POST", TOKEN_PATH,
                     Answer::verified(Answer::json(200, R"({"tokenCreatedDate":null})")));

  // A certificate that is not in the store.
  const std::string missing =
      "Подпись CryptoPro: Выбранный сертификат не найден в хранилище пользователя Windows";
  // 40 characters of the right form, but no such certificate is in the store, so the refresh ends
  // with the helper's message.
  EXPECT_EQ(date_text(refresh_signed(1, false, "AB" + std::string(38, '0'))), missing);
  EXPECT_EQ(token_activity::snapshot(1, false).last_error, missing);
  EXPECT_EQ(journal(kCrptSource), std::vector<std::string>{missing});

  // A helper that fails with a message, and one that hangs past its time limit.
  auto stand_in = [&](const std::string& body, std::chrono::milliseconds limit) {
    // Writes a script named "helper" that drains its input first and then runs `body`.
    std::string program = testing::write_script(data_.path(), "helper", "cat >/dev/null\n" + body);
    // Captures program and limit by value because the signer outlives this call. Its static lock
    // is shared by every signer this lambda returns.
    return [program, limit](const std::string& thumbprint, const std::string& content) {
      static runtime::BrokenMutex<std::monostate> lock;
      return testing::sign_by_stand_in(lock, program, limit, thumbprint, content, false);
    };
  };
  EXPECT_EQ(date_text(refresh_signed(2, true, testing::THUMBPRINT,
                                     stand_in("echo 'Подпись CryptoPro: токен извлечён' >&2\n"
                                              "exit 1",
                                              10s))),
            "Подпись CryptoPro: токен извлечён");
  EXPECT_EQ(token_activity::snapshot(2, true).last_error, "Подпись CryptoPro: токен извлечён");
  // A 500ms limit against a 30s sleep ends in the timeout text.
  EXPECT_EQ(date_text(refresh_signed(3, false, testing::THUMBPRINT, stand_in("sleep 30", 500ms))),
            "CryptoPro signing timed out");
  EXPECT_EQ(journal(kSuzSource), std::vector<std::string>{"Подпись CryptoPro: токен извлечён"});
  // Failures are journalled by token kind in the order they happened.
  EXPECT_EQ(journal(kCrptSource),
            (std::vector<std::string>{missing, "CryptoPro signing timed out"}));
  // None of them reached the token call.
  EXPECT_TRUE(requests_to(TOKEN_PATH).empty());
}

}  // namespace
}  // namespace plomix::marking
