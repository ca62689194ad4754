// The session manager against the fake service (real HTTPS through its proxy) with the session
// kept in the test run's real Secret Service, under a service name of each test alone.

#include "auth/auth_manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "diagnostics/diagnostics.hpp"
#include "platform/credentials.hpp"
#include "support/fake_service.hpp"
#include "support/manager_fixture.hpp"
#include "support/secret_tool.hpp"
#include "util/json.hpp"

namespace plomix::auth {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::HostMode;

// The largest 64-bit value, used by the refresh and status cases to show that expiries at the top
// of the range neither wrap nor count as past.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// The fixture's fixed clock value; lifetimes from token_answer appear in the stored session as
// offsets from it, so lifetimes of 300 and 900 seconds become kNow + 300 and kNow + 900.
constexpr std::uint64_t kNow = testing::FIXED_NOW;

// The failure texts are compared verbatim: this one when no session is stored, kExpired when the
// refresh token has run out, kRevoked when the service refuses a refresh with a 4xx status, and
// kNoAuthServer when the service host cannot be reached.
const std::string kNotLoggedIn = "Войдите в Plomix через окно настроек";
const std::string kExpired = "Сессия Plomix истекла. Войдите снова через окно настроек";
const std::string kRevoked = "Сессия Plomix отозвана или истекла. Войдите снова";
const std::string kNoAuthServer = "Нет соединения с сервером авторизации Plomix";

using AuthManagerTest = testing::ManagerOnFakeService;
using testing::token_answer;

// Only an https address on the service domain or one of its subdomains, with the path ending in a
// slash and no query, is accepted. The domain followed by more host labels, a missing trailing
// slash, plain http, a non-URL and the empty string all fail with the same message.
TEST_F(AuthManagerTest, CreateAcceptsOnlyTheServiceAuthBase) {
  const std::string d = PLOMIX_SERVICE_DOMAIN;
  const std::string bad = "Неверный адрес авторизации Plomix";
  struct Case {
    std::string base;
    bool ok;
  };
  const Case cases[] = {
      {"https://" + d + "/auth/jwt/", true},
      {"https://id." + d + "/auth/jwt/", true},
      {"https://" + d + "/auth/jwt", false},
      {"https://" + d + "/auth/jwt/?x", false},
      {"http://" + d + "/auth/jwt/", false},
      {"https://other.example/auth/jwt/", false},
      {"https://" + d + ".other.example/auth/jwt/", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // On success the manager reports the base exactly as given, so an accepted address is not
    // normalised.
    auto made = AuthManager::create(c.base, runtime_->handle());
    ASSERT_EQ(made.ok(), c.ok) << c.base;
    if (c.ok)
      EXPECT_EQ((*made)->auth_base(), c.base);
    else
      EXPECT_EQ(made.error(), bad) << c.base;
  }
}

// The login is trimmed, including no-break and ideographic spaces. The password is sent untouched,
// even when it is all blanks. The code is trimmed, becomes JSON null when nothing is left, and
// keeps its inner space, as in "12 34".
TEST_F(AuthManagerTest, LoginSendsTrimmedFieldsAndStoresTheSession) {
  struct Case {
    std::string login, password, code;
    std::string body;
  };
  const Case cases[] = {
      {"  user@example.org \t", "pw", "",
       R"({"login":"user@example.org","password":"pw","code":null})"},
      {"user", "   ", "   ", R"({"login":"user","password":"   ","code":null})"},
      {"user", " p w ", " 123456\n", R"({"login":"user","password":" p w ","code":"123456"})"},
      {"\u00a0пользователь\u3000", "пароль", "12 34",
       R"({"login":"пользователь","password":"пароль","code":"12 34"})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Resetting the fake service lets requests_to see only this case's request; a distinct access
    // token per case proves that the stored session came from this login.
    service_.reset();
    const std::string access = "access-" + std::to_string(++n);
    service_.set_route("POST", "/auth/jwt/login", token_answer(access, "refresh", 300, 900));
    auto error = block_on(manager_->login(c.login, c.password, c.code));
    EXPECT_FALSE(error) << c.body << ": " << error->message;
    auto sent = requests_to("/auth/jwt/login");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, c.body);
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    EXPECT_EQ(sent[0].header("Authorization"), std::nullopt);
    EXPECT_EQ(stored(), (JwtSession{access, "refresh", kNow + 300, kNow + 900}));
  }
}

// A login that is blank after trimming, or an empty password, is refused before any request is
// made. A blank but non-empty password passes, as the previous test shows.
TEST_F(AuthManagerTest, LoginWithoutLoginOrPasswordSendsNothing) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "pw"}, {" \t ", "pw"}, {"user", ""}, {"", ""}};
  for (const auto& [login, password] : cases) {
    auto error = block_on(manager_->login(login, password, "123"));
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, LoginError::with_message("Введите логин и пароль Plomix"));
  }
  EXPECT_TRUE(service_.requests().empty());
}

// The refusal is chosen only from a string "error" member, matched case-sensitively, with or
// without the "error_" prefix, whatever the status: 2fa_required even on a 500. Any other code, a
// non-string value, a non-object body or HTML gives the generic text. A 200 with a malformed or
// empty body and a pair whose access lifetime is 0 get texts of their own.
TEST_F(AuthManagerTest, LoginRefusalsAreReadFromTheErrorMember) {
  const JwtSession old{"old", "old-refresh", kNow + 10, kNow + 20};
  // An older session is stored first, so the final check can show that no refusal replaced or
  // cleared it.
  store(old);
  const auto two_factor = LoginError::two_factor_required();
  const auto invalid = LoginError::with_message("Неверный логин или пароль Plomix");
  const auto generic =
      LoginError::with_message("Не удалось войти в Plomix. Проверьте данные и доступ к аккаунту");
  struct Case {
    std::string name;
    Answer answer;
    LoginError expected;
  };
  const Case cases[] = {
      {"2fa", Answer::json(401, R"({"error":"2fa_required"})"), two_factor},
      {"error_2fa", Answer::json(401, R"({"error":"error_2fa_required","detail":1})"), two_factor},
      {"2fa on 200-less 500", Answer::json(500, R"({"error":"2fa_required"})"), two_factor},
      {"invalid", Answer::json(401, R"({"error":"invalid_credentials"})"), invalid},
      {"error_invalid", Answer::json(403, R"({"error":"error_invalid_credentials"})"), invalid},
      {"upper case", Answer::json(401, R"({"error":"ERROR_2FA_REQUIRED"})"), generic},
      {"other code", Answer::json(401, R"({"error":"error_blocked"})"), generic},
      {"number", Answer::json(401, R"({"error":2})"), generic},
      {"no member", Answer::json(401, R"({"message":"invalid_credentials"})"), generic},
      {"array", Answer::json(401, R"(["invalid_credentials"])"), generic},
      {"string", Answer::json(401, R"("invalid_credentials")"), generic},
      {"html", Answer::text(401, "<html><body>error_2fa_required</body></html>"), generic},
      {"empty", Answer::text(502, ""), generic},
      {"bad token answer", Answer::json(200, R"({"accessToken":"a"})"),
       LoginError::with_message("Сервер Plomix вернул неверный ответ авторизации")},
      {"empty 200", Answer::text(200, ""),
       LoginError::with_message("Сервер Plomix вернул неверный ответ авторизации")},
      {"bad pair", token_answer("a", "r", 0, 10),
       LoginError::with_message("Сервер Plomix вернул неверную пару JWT")},
  };
  for (const auto& c : cases) {
    service_.set_route("POST", "/auth/jwt/login", c.answer);
    auto error = block_on(manager_->login("user", "pw", ""));
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(*error, c.expected) << c.name << ": " << error->message;
  }
  // login_error on its own, for a body that is not JSON at all.
  EXPECT_EQ(login_error("\xff"), generic);
  EXPECT_EQ(login_error("null"), generic);

  // A manager of its own, whose client has no connection open to the service yet.
  service_.set_host_mode(service_.domain(), HostMode::Unreachable);
  auto error = block_on(make_manager(auth_base())->login("user", "pw", ""));
  ASSERT_TRUE(error);
  // An unreachable host yields the connection text, not one of the refusal texts read from a body.
  EXPECT_EQ(*error, LoginError::with_message(kNoAuthServer));

  // No refusal touched the stored session.
  EXPECT_EQ(stored(), old);
}

// A refresh is sent when the access expiry is at most now + 120: kNow + 121 keeps "old", while
// kNow + 120 refreshes. No refresh is sent once the refresh expiry is at or before now. An access
// expiry of kMax keeps "old" even with a refresh expiry of 0, so the access check decides first.
TEST_F(AuthManagerTest, RefreshHappensOnlyWhenTheAccessTokenIsDue) {
  struct Case {
    std::string name;
    std::uint64_t now;
    std::uint64_t access_expires, refresh_expires;
    bool refreshes;
    std::string outcome;  // the token, or the failure text
  };
  const Case cases[] = {
      {"expires after now + 120", kNow, kNow + 121, kNow + 5000, false, "old"},
      {"expires at now + 120", kNow, kNow + 120, kNow + 5000, true, "new"},
      {"expired now", kNow, kNow, kNow + 5000, true, "new"},
      {"long expired", kNow, 0, kNow + 5000, true, "new"},
      {"refresh token expires now", kNow, kNow, kNow, false, kExpired},
      {"refresh token expired", kNow, kNow, kNow - 1, false, kExpired},
      {"refresh token lives one more second", kNow, kNow, kNow + 1, true, "new"},
      {"access at the largest value", kNow, kMax, 0, false, "old"},
      // now + 120 saturates instead of wrapping to a small number that would keep the session.
      {"now near the largest value", kMax - 60, 100, kMax, true, "new"},
  };
  for (const auto& c : cases) {
    service_.reset();
    service_.set_route("POST", "/auth/jwt/refresh", token_answer("new", "new-refresh", 300, 900));
    // The clock the manager reads for this case.
    now_ = c.now;
    const JwtSession old{"old", "old-refresh", c.access_expires, c.refresh_expires};
    store(old);
    EXPECT_EQ(token_text(), c.outcome) << c.name;
    auto sent = requests_to("/auth/jwt/refresh");
    ASSERT_EQ(sent.size(), c.refreshes ? 1u : 0u) << c.name;
    if (c.refreshes) {
      EXPECT_EQ(sent[0].body, R"({"refreshToken":"old-refresh"})") << c.name;
      EXPECT_EQ(sent[0].header("Authorization"), std::nullopt) << c.name;
      // The expected expiries saturate as the manager's must: with now = kMax - 60, now exceeds
      // kMax - 300, so both expiries are kMax instead of wrapping around.
      const std::uint64_t access_at = c.now > kMax - 300 ? kMax : c.now + 300;
      const std::uint64_t refresh_at = c.now > kMax - 900 ? kMax : c.now + 900;
      EXPECT_EQ(stored(), (JwtSession{"new", "new-refresh", access_at, refresh_at})) << c.name;
    } else {
      EXPECT_EQ(stored(), old) << c.name;
    }
  }
}

// Statuses from 400 to 499 read as a revoked session, while 500 and 302 read as a temporary
// outage. A 200 with a malformed or non-JSON body, or an empty refresh token, each has its own
// text. In every case the stored session stays as it was.
TEST_F(AuthManagerTest, AFailedRefreshKeepsTheStoredSession) {
  const JwtSession old{"old", "old-refresh", kNow, kNow + 5000};
  struct Case {
    std::string name;
    Answer answer;
    std::string text;
  };
  const Case cases[] = {
      {"401", Answer::json(401, R"({"error":"error_token_revoked"})"), kRevoked},
      {"400", Answer::text(400, ""), kRevoked},
      {"499", Answer::text(499, ""), kRevoked},
      {"500", Answer::text(500, ""), "Сервер авторизации Plomix временно недоступен"},
      {"302", Answer::text(302, ""), "Сервер авторизации Plomix временно недоступен"},
      {"bad body", Answer::json(200, R"({"accessToken":"a"})"),
       "Сервер Plomix вернул неверный ответ обновления JWT"},
      {"not json", Answer::text(200, "ok"), "Сервер Plomix вернул неверный ответ обновления JWT"},
      {"bad pair", token_answer("a", "", 10, 10), "Сервер Plomix вернул неверную пару JWT"},
  };
  for (const auto& c : cases) {
    // The access expiry is kNow, so every case is due and sends a refresh.
    store(old);
    service_.set_route("POST", "/auth/jwt/refresh", c.answer);
    EXPECT_EQ(token_text(), c.text) << c.name;
    EXPECT_EQ(stored(), old) << c.name;
  }
  // A revoked session still counts as logged in until its refresh token expires.
  EXPECT_EQ(*block_on(manager_->status()), true);

  service_.set_host_mode(service_.domain(), HostMode::Unreachable);
  auto unreachable = block_on(make_manager(auth_base())->access_token());
  ASSERT_FALSE(unreachable.ok());
  EXPECT_EQ(unreachable.error(), kNoAuthServer);
  EXPECT_EQ(stored(), old);
}

// With nothing stored, token access fails with kNotLoggedIn. Status is false, and
// refresh_if_present and logout both succeed, all without contacting the service.
TEST_F(AuthManagerTest, WithoutAStoredSessionNothingIsSent) {
  EXPECT_EQ(token_text(), kNotLoggedIn);
  EXPECT_EQ(*block_on(manager_->status()), false);
  EXPECT_TRUE(block_on(manager_->refresh_if_present()).ok());
  EXPECT_TRUE(block_on(manager_->logout()).ok());
  EXPECT_TRUE(service_.requests().empty());

  // Unparseable stored text makes token access and status fail with the corruption message. The
  // entry is read back straight from the Secret Service to show that it was neither removed nor
  // rewritten.
  store_text("{broken");
  EXPECT_EQ(token_text(), "Сохранённая сессия Plomix повреждена");
  auto status = block_on(manager_->status());
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "Сохранённая сессия Plomix повреждена");
  EXPECT_EQ(testing::secret_tool_lookup(service_name_, "jwt-session"), "{broken");
}

// Status is true only while the refresh expiry is strictly later than now: kNow + 1 is true, kNow
// is false. The access expiry of 0 plays no part.
TEST_F(AuthManagerTest, StatusComparesNowWithTheRefreshExpiry) {
  const std::pair<std::uint64_t, bool> cases[] = {
      {kNow + 1, true}, {kNow, false}, {kNow - 1, false}, {kMax, true}};
  for (const auto& [refresh_expires, logged_in] : cases) {
    store({"a", "r", 0, refresh_expires});
    EXPECT_EQ(*block_on(manager_->status()), logged_in) << refresh_expires;
  }
  // A clock that fails is passed to create; status returns the clock's own error unchanged and
  // sends nothing.
  auto broken_clock = AuthManager::create(auth_base(), runtime_->handle(), [] {
    return Result<std::uint64_t>(fail("Неверное системное время"));
  });
  auto status = block_on((*broken_clock)->status());
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "Неверное системное время");
  EXPECT_TRUE(service_.requests().empty());
}

// Logout sends "JWT" plus the stored access token as the Authorization header and the refresh
// token in the body. Only a 200, whatever its body, clears the stored session. Other statuses and
// an unreachable host each leave it in place with their own texts.
TEST_F(AuthManagerTest, LogoutClearsOnlyWhatTheServiceConfirmed) {
  // The access token is sent as stored even when it has expired.
  const JwtSession session{"expired-access", "the-refresh", 0, kNow + 5000};
  struct Case {
    std::string name;
    std::optional<Answer> answer;  // nothing: the service cannot be reached
    std::string outcome;           // "ok" or the failure
  };
  const Case cases[] = {
      {"500", Answer::text(500, ""), "Сервер Plomix не подтвердил выход. Повторите позже"},
      {"401", Answer::json(401, R"({"error":"error_x"})"),
       "Сервер Plomix не подтвердил выход. Повторите позже"},
      {"unreachable", std::nullopt, "Нет соединения с сервером Plomix. Повторите выход позже"},
      {"200", Answer::text(200, "whatever"), "ok"},
  };
  for (const auto& c : cases) {
    service_.reset();
    store(session);
    if (c.answer)
      service_.set_route("POST", "/auth/jwt/logout", *c.answer);
    else
      service_.set_host_mode(service_.domain(), HostMode::Unreachable);
    // A manager of its own for each case, so that no connection stays open from the last one.
    auto out = block_on(make_manager(auth_base())->logout());
    EXPECT_EQ(out ? "ok" : out.error(), c.outcome) << c.name;
    if (c.outcome == "ok") {
      EXPECT_EQ(stored(), std::nullopt);
      // manager_ is a different manager from the one that logged out, yet it reads the same stored
      // entry, so it sees the cleared session.
      EXPECT_EQ(*block_on(manager_->status()), false);
    } else {
      EXPECT_EQ(stored(), session) << c.name;
    }
    if (c.answer) {
      auto sent = requests_to("/auth/jwt/logout");
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].header("Authorization"), "JWT expired-access");
      EXPECT_EQ(sent[0].body, R"({"refreshToken":"the-refresh"})");
    }
  }
  // Nothing stored now: success without a request.
  service_.reset();
  EXPECT_TRUE(block_on(manager_->logout()).ok());
  EXPECT_TRUE(service_.requests().empty());
}

// The access token expires at kNow + 60, inside the 120-second window, so every caller finds the
// session due. The 300 ms delay keeps the refresh open while all eight calls arrive, yet the
// service must see exactly one request and every caller must receive "new".
TEST_F(AuthManagerTest, ConcurrentCallersOnADueSessionShareOneRefresh) {
  store({"old", "old-refresh", kNow + 60, kNow + 5000});
  Answer slow = token_answer("new", "new-refresh");
  slow.delay = 300ms;
  service_.set_route("POST", "/auth/jwt/refresh", slow);

  // The lock keeps the pushes apart if the tasks run on different threads.
  std::mutex mutex;
  std::vector<std::string> tokens;
  std::vector<runtime::TaskHandle> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.push_back(
        runtime_->handle().spawn([](std::shared_ptr<AuthManager> manager, std::mutex& m,
                                    std::vector<std::string>& out) -> runtime::Task<void> {
          auto token = co_await manager->access_token();
          std::lock_guard lock(m);
          // A failure is recorded as its text, so it shows up in the vector comparison instead of
          // being lost.
          out.push_back(token ? *token : token.error());
        }(manager_, mutex, tokens)));
  }
  // Every task is joined before the results are checked, so all eight entries are present.
  block_on([](std::vector<runtime::TaskHandle>& all) -> runtime::Task<void> {
    for (auto& task : all)
      co_await task.join();
  }(tasks));

  EXPECT_EQ(tokens, std::vector<std::string>(8, "new"));
  EXPECT_EQ(requests_to("/auth/jwt/refresh").size(), 1u);
}

// The refresh token expired at kNow, so each pass of the 100 ms loop fails with kExpired without
// contacting the service. The test waits up to 10 seconds for three journal lines under the
// authorisation heading.
TEST_F(AuthManagerTest, TheRefreshLoopRecordsEveryFailedPass) {
  store({"old", "old-refresh", kNow, kNow});
  auto loop = runtime_->handle().spawn(AuthManager::run_refresh_loop(manager_, 100ms));
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (journal("Авторизация").size() < 3 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(10ms);
  // The loop is cancelled before the lines are read; each line found must be exactly the failure
  // record.
  loop.cancel();
  auto lines = journal("Авторизация");
  ASSERT_GE(lines.size(), 3u);
  for (const auto& line : lines)
    EXPECT_EQ(line, "Обновление JWT: " + kExpired);
  EXPECT_TRUE(service_.requests().empty());
}

// The access token expires at kNow + 100, inside the 120-second window, so the first pass must
// refresh it.
TEST_F(AuthManagerTest, TheRefreshLoopRefreshesADueSessionAtOnce) {
  store({"old", "old-refresh", kNow + 100, kNow + 5000});
  service_.set_route("POST", "/auth/jwt/refresh", token_answer("new", "new-refresh", 300, 900));
  // The pause is long: only the first pass, which runs at once, can send the refresh.
  auto loop = runtime_->handle().spawn(AuthManager::run_refresh_loop(manager_, 1h));
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  // The loop runs on the runtime, so the test polls the stored session for up to 10 seconds.
  while (stored() != JwtSession{"new", "new-refresh", kNow + 300, kNow + 900} &&
         std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(stored(), (JwtSession{"new", "new-refresh", kNow + 300, kNow + 900}));
  EXPECT_EQ(requests_to("/auth/jwt/refresh").size(), 1u);
  // A successful pass writes nothing to the journal.
  EXPECT_TRUE(journal("Авторизация").empty());
}

}  // namespace
}  // namespace plomix::auth
