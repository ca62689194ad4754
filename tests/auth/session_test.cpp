// The login session record and its storage in the real Secret Service of the test run.

#include "auth/session.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "config/config.hpp"
#include "support/secret_tool.hpp"
#include "util/json.hpp"

namespace plomix::auth {
namespace {

// Tests how a token response becomes a login session with absolute expiry times, how that session
// is written and read as JSON, and how it is saved, loaded and cleared in the Secret Service. The
// pure checks call the detail functions with an injected clock or duration, so every expected
// number is exact. The store fixture sends every store operation to a service name unique to the
// test, runs each asynchronous operation to completion, and compares the result with what
// secret-tool reads on its own. Store tests are skipped unless the private keyring is present.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Builds a valid pair with lifetimes of 300 and 86400 seconds; each bad case below changes exactly
// one field of it, so that field alone causes the refusal.
TokenResponse pair(std::uint64_t access_in = 300, std::uint64_t refresh_in = 86400) {
  TokenResponse r;
  r.access_token = "access";
  r.refresh_token = "refresh";
  r.access_token_expires_in = access_in;
  r.refresh_token_expires_in = refresh_in;
  r.token_type = "JWT";
  return r;
}

// The labels of the domain are reversed and joined with dots, then ".tray" is appended:
// "a.example.org" gives "org.example.a.tray", and a single label such as "localhost" only gets the
// suffix. The constant must match both the configured domain and the build macro.
TEST(CredentialService, IsTheReversedDomainFollowedByTray) {
  EXPECT_EQ(credential_service_for("plomix.ru"), "ru.plomix.tray");
  EXPECT_EQ(credential_service_for("a.example.org"), "org.example.a.tray");
  EXPECT_EQ(credential_service_for("localhost"), "localhost.tray");
  EXPECT_EQ(CREDENTIAL_SERVICE, credential_service_for(config::SERVICE_DOMAIN));
  EXPECT_EQ(CREDENTIAL_SERVICE, credential_service_for(PLOMIX_SERVICE_DOMAIN));
}

TEST(TokenResponseTest, IntoSessionChecksThePairBeforeTheClock) {
  // Only records that the clock was asked; the time it returns is fixed at 1000 so the expiries
  // below are exact.
  bool clock_read = false;
  auto clock = [&clock_read]() -> Result<std::uint64_t> {
    clock_read = true;
    return std::uint64_t{1000};
  };
  struct Case {
    std::string name;
    TokenResponse response;
  };
  std::vector<Case> bad;
  bad.push_back({"lower-case type", pair()});
  bad.back().response.token_type = "jwt";
  bad.push_back({"empty refresh token", pair()});
  bad.back().response.refresh_token.clear();
  bad.push_back({"empty access token", pair()});
  bad.back().response.access_token.clear();
  bad.push_back({"access lifetime 0", pair(0)});
  bad.push_back({"refresh lifetime 0", pair(300, 0)});
  // Every bad pair must fail with the same message, whichever field is wrong.
  for (auto& c : bad) {
    auto session = detail::into_session(std::move(c.response), clock);
    ASSERT_FALSE(session.ok()) << c.name;
    EXPECT_EQ(session.error(), "Сервер Plomix вернул неверную пару JWT") << c.name;
  }
  // No rejection read the clock, so into_session has to validate the pair before it asks for the
  // time.
  EXPECT_FALSE(clock_read);

  auto session = detail::into_session(pair(300, 86400), clock);
  ASSERT_TRUE(session.ok());
  // Expiry is clock plus lifetime: 1000 + 300 = 1300 and 1000 + 86400 = 87400.
  EXPECT_EQ(*session, (JwtSession{"access", "refresh", 1300, 87400}));

  // The sums saturate instead of wrapping: 1000 + kMax and 1000 + (kMax - 10) both exceed the
  // range, so both expiries become kMax.
  auto saturated = detail::into_session(pair(kMax, kMax - 10), clock);
  ASSERT_TRUE(saturated.ok());
  EXPECT_EQ(saturated->access_expires_at, kMax);
  EXPECT_EQ(saturated->refresh_expires_at, kMax);

  // A failing clock ends the conversion, and its own message is passed through unchanged.
  auto broken_clock = detail::into_session(
      pair(), []() -> Result<std::uint64_t> { return fail("Неверное системное время"); });
  ASSERT_FALSE(broken_clock.ok());
  EXPECT_EQ(broken_clock.error(), "Неверное системное время");
}

// With the real clock only bounds can be checked. The refresh expiry must be exactly 60 above the
// access expiry (120 - 60), so both expiries have to come from a single clock reading.
TEST(TokenResponseTest, IntoSessionCountsFromNow) {
  auto before = now_seconds();
  auto session = pair(60, 120).into_session();
  auto after = now_seconds();
  ASSERT_TRUE(before.ok() && session.ok() && after.ok());
  EXPECT_GE(session->access_expires_at, *before + 60);
  EXPECT_LE(session->access_expires_at, *after + 60);
  EXPECT_EQ(session->refresh_expires_at, session->access_expires_at + 60);
}

// Fractions are cut off, so 1999 ms gives 1 s and zero gives 0. Any instant before the epoch, even
// 1 ms before, is an error rather than being rounded to 0.
TEST(NowSeconds, DropsFractionsAndRefusesTimesBefore1970) {
  using namespace std::chrono;
  EXPECT_EQ(*detail::unix_seconds(duration_cast<system_clock::duration>(1999ms)), 1u);
  EXPECT_EQ(*detail::unix_seconds(system_clock::duration::zero()), 0u);
  auto before = detail::unix_seconds(duration_cast<system_clock::duration>(-1ms));
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error(), "Неверное системное время");
}

TEST(TokenResponseTest, ReadsOnlyWellFormedAnswers) {
  struct Case {
    std::string text;
    bool readable;
  };
  // Closes the object with a refresh lifetime and tokenType; the last case leaves it off, so a
  // missing tokenType is the only thing that makes that case fail.
  const std::string good_tail = R"(,"refreshTokenExpiresIn":10,"tokenType":"JWT"})";
  // Unknown keys such as "extra" are ignored; a negative, fractional or null value is refused.
  const Case cases[] = {
      {R"({"accessToken":"a","refreshToken":"r","accessTokenExpiresIn":5)" + good_tail, true},
      {R"({"accessToken":"a","refreshToken":"r","accessTokenExpiresIn":5,"extra":[1])" + good_tail,
       true},
      {R"({"accessToken":"a","refreshToken":"r","accessTokenExpiresIn":-5)" + good_tail, false},
      {R"({"accessToken":"a","refreshToken":"r","accessTokenExpiresIn":1.5)" + good_tail, false},
      {R"({"accessToken":null,"refreshToken":"r","accessTokenExpiresIn":5)" + good_tail, false},
      {R"({"accessToken":"a","refreshToken":"r","accessTokenExpiresIn":5,"refreshTokenExpiresIn":10})",
       false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json::parse<TokenResponse>(c.text).ok(), c.readable) << c.text;
}

TEST(JwtSessionTest, IsStoredAsCompactJsonInItsKeyOrder) {
  // The quote in the access token must come out escaped, and kMax must be written as the full
  // integer 18446744073709551615, with no rounding.
  JwtSession session{"a\"b", "r", 17, kMax};
  EXPECT_EQ(json::to_string(session),
            R"({"accessToken":"a\"b","refreshToken":"r","accessExpiresAt":17,)"
            R"("refreshExpiresAt":18446744073709551615})");
  struct Case {
    std::string text;
    bool readable;
  };
  // Key order does not matter and unknown keys are ignored; a missing key, a negative time, text
  // after the object and non-JSON are each refused.
  const Case cases[] = {
      {R"({"accessToken":"a","refreshToken":"r","accessExpiresAt":1,"refreshExpiresAt":2})", true},
      {R"({"refreshExpiresAt":2,"x":{},"accessExpiresAt":1,"refreshToken":"r","accessToken":"a"})",
       true},
      {R"({"accessToken":"a","refreshToken":"r","accessExpiresAt":1})", false},
      {R"({"accessToken":"a","refreshToken":"r","accessExpiresAt":-1,"refreshExpiresAt":2})",
       false},
      {R"({"accessToken":"a","refreshToken":"r","accessExpiresAt":1,"refreshExpiresAt":2} x)",
       false},
      {"not json", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json::parse<JwtSession>(c.text).ok(), c.readable) << c.text;
}

// Store operations on the real Secret Service, under a service name of this test alone.
class SessionStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip comes first, so nothing is renamed or created on a machine without the keyring.
    if (!testing::private_credential_store())
      GTEST_SKIP() << "needs the private keyring of scripts/test-env";
    // A name unique to this test keeps runs and leftover secrets from colliding, and nothing
    // touches the real session.
    service_ = testing::unique_service_name(std::string(CREDENTIAL_SERVICE));
    detail::use_credential_service_for_tests(service_);
    auto made = runtime::Runtime::create(2);
    ASSERT_TRUE(made.ok());
    runtime_ = std::move(*made);
  }
  // An empty name drops the override again, so tests that run later use the normal service.
  void TearDown() override { detail::use_credential_service_for_tests(""); }

  Result<std::optional<JwtSession>> load() {
    // block_on drives the asynchronous load on this runtime until it finishes; save and clear work
    // the same way.
    return runtime_->handle().block_on(load_session(runtime_->handle()));
  }
  Status save(JwtSession session) {
    return runtime_->handle().block_on(save_session(runtime_->handle(), std::move(session)));
  }
  Status clear() { return runtime_->handle().block_on(clear_session(runtime_->handle())); }
  std::optional<std::string> stored() {
    // Reads the raw secret through secret-tool under the "jwt-session" key, independently of the
    // code under test; it is nullopt when nothing is stored.
    return testing::secret_tool_lookup(service_, "jwt-session");
  }

  std::string service_;
  std::unique_ptr<runtime::Runtime> runtime_;
};

TEST_F(SessionStoreTest, ASavedSessionIsReadBackHereAndByAnotherProcess) {
  // A non-ASCII access token and the largest expiry check that the stored text round-trips
  // exactly.
  JwtSession session{"access-ключ", "refresh", 1700000000, kMax};
  ASSERT_TRUE(save(session).ok());

  EXPECT_EQ(stored(), json::to_string(session));
  auto loaded = load();
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(*loaded, session);
  // The item's label must be "jwt-session." followed by the service name.
  EXPECT_NE(
      testing::secret_tool_search(service_, "jwt-session").find("label = jwt-session." + service_),
      std::string::npos);

  // A session written by another process with a key this program does not know.
  ASSERT_TRUE(testing::secret_tool_store(
      service_, "jwt-session", "x",
      R"({"accessToken":"o","refreshToken":"p","accessExpiresAt":1,"refreshExpiresAt":2,"v":1})"));
  // A secret written elsewhere with the extra key "v" still loads, because unknown keys are
  // ignored.
  loaded = load();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, (JwtSession{"o", "p", 1, 2}));
}

// An empty store loads as ok with no session rather than as an error, and clearing with nothing
// stored also succeeds.
TEST_F(SessionStoreTest, NoStoredSessionLoadsAsNothingAndClearsFine) {
  auto loaded = load();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, std::nullopt);
  EXPECT_TRUE(clear().ok());

  ASSERT_TRUE(save({"a", "r", 1, 2}).ok());
  EXPECT_TRUE(clear().ok());
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_EQ(*load(), std::nullopt);
}

TEST_F(SessionStoreTest, ACorruptSessionStaysAndReadsAsCorrupt) {
  const std::vector<std::string> corrupt = {
      "not json", R"({"accessToken":"a","refreshToken":"r","accessExpiresAt":1})"};
  for (const auto& text : corrupt) {
    ASSERT_TRUE(testing::secret_tool_store(service_, "jwt-session", "x", text));
    // Loading twice shows that a failed load neither deletes nor repairs the secret; the check
    // below confirms that the text is unchanged.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto loaded = load();
      ASSERT_FALSE(loaded.ok()) << text;
      EXPECT_EQ(loaded.error(), "Сохранённая сессия Plomix повреждена") << text;
    }
    EXPECT_EQ(stored(), text);
  }
  // A secret that is not text at all cannot be read.
  ASSERT_TRUE(testing::secret_tool_store(service_, "jwt-session", "x", "\xff\xfe"));
  // Bytes that are not text give a read error, which is a different message from the one for a
  // corrupt session.
  auto loaded = load();
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error(), "Не удалось прочитать сессию Plomix");
}

TEST_F(SessionStoreTest, ASessionOverTheSizeLimitIsRefusedAndTheOldOneStays) {
  JwtSession old{"old", "r", 1, 2};
  ASSERT_TRUE(save(old).ok());
  // The JSON of a session with empty tokens is the fixed overhead, so padding the access token by
  // 1280 minus that size gives exactly 1280 bytes of serialized text.
  const std::string fixed_text = json::to_string(JwtSession{"", "", 1, 2});
  JwtSession fits{std::string(1280 - fixed_text.size(), 'a'), "", 1, 2};
  ASSERT_EQ(json::to_string(fits).size(), 1280u);
  ASSERT_TRUE(save(fits).ok());
  EXPECT_EQ(*load(), fits);

  // The old session is saved again so the final load can show that the refused save left it in
  // place.
  ASSERT_TRUE(save(old).ok());
  // One byte past the 1280 limit is refused with a storage error.
  JwtSession too_long{std::string(1281 - fixed_text.size(), 'a'), "", 1, 2};
  auto saved = save(too_long);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "Не удалось сохранить сессию в системном хранилище");
  EXPECT_EQ(*load(), old);
}

}  // namespace
}  // namespace plomix::auth
