// The session refresh of the built program, run headless as a user would: its configuration in
// a private folder, the service reached through the fake's proxy, and the stored session in a
// Secret Service of the program's own (so that no other test sees its real credential entry).

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "auth/auth_manager.hpp"
#include "auth/session.hpp"
#include "config/config.hpp"
#include "support/fake_service.hpp"
#include "support/headless_program.hpp"
#include "support/program.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"
#include "util/json.hpp"

namespace plomix {
namespace {

using namespace std::chrono_literals;
using testing::Answer;

// plomix-tray --headless with the stored session in a keyring of its own.
class HeadlessWithOwnKeyring : public testing::HeadlessWithOwnKeyring {
 public:
  HeadlessWithOwnKeyring(const std::filesystem::path& dir, const std::string& stored_session,
                         testing::EnvChanges env)
      : testing::HeadlessWithOwnKeyring(write_config(dir), dir / "keyring",
                                        {{"jwt-session", stored_session}}, std::move(env)) {}

  std::optional<std::string> stored() const {
    return testing::HeadlessWithOwnKeyring::stored("jwt-session");
  }

  // Waits until the stored session satisfies `wanted` (true), or 10 s passed (false).
  template <class Predicate>
  bool wait_for_stored(Predicate wanted) const {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!wanted(stored())) {
      if (std::chrono::steady_clock::now() > give_up)
        return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

 private:
  static std::filesystem::path write_config(const std::filesystem::path& dir) {
    testing::write_file(dir / "settings" / "config.json",
                        testing::signed_in_config().to_file_text());
    return dir / "settings" / "config.json";
  }
};

class SessionRefreshProgram : public testing::SignedInProgramTest {
 protected:
  // A session whose access token is due (it expires within the refresh margin).
  std::string due_session() const { return stored_session("old-access", "old-refresh", 60); }
};

TEST_F(SessionRefreshProgram, ADueStoredSessionIsRefreshedAtStart) {
  service_.set_route(
      "POST", "/auth/jwt/refresh",
      Answer::json(200, R"({"accessToken":"new-access","refreshToken":"new-refresh",)"
                        R"("accessTokenExpiresIn":3600,)"
                        R"("refreshTokenExpiresIn":86400,"tokenType":"JWT"})"));
  HeadlessWithOwnKeyring run(dir_.path(), due_session(), service_.environment());
  auto started = run.wait_for_start();
  ASSERT_TRUE(started) << run.program().err_so_far();

  auto refreshed = [&] {
    for (const auto& r : service_.requests())
      if (r.method == "POST" && r.path == "/auth/jwt/refresh")
        return true;
    return false;
  };
  // At start, not after the refresh loop's pause of a minute (how soon is a matter for bench/).
  static_assert(auth::REFRESH_LOOP_PAUSE > 30s);
  ASSERT_TRUE(testing::wait_until(refreshed, 30s)) << run.program().err_so_far();

  auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"refreshToken":"old-refresh"})");

  // The new pair replaced the stored session.
  auth::JwtSession session;
  EXPECT_TRUE(run.wait_for_stored([&](const std::optional<std::string>& text) {
    auto read = text ? json::parse<auth::JwtSession>(*text) : fail("nothing stored");
    if (read)
      session = *read;
    return read && read->access_token == "new-access";
  })) << run.stored().value_or("nothing stored");
  EXPECT_EQ(session.refresh_token, "new-refresh");
  EXPECT_GE(session.access_expires_at, now_ + 3600);
  EXPECT_GE(session.refresh_expires_at, now_ + 86400);
}

TEST_F(SessionRefreshProgram, WithTheServiceGoneTheFailedPassIsJournalled) {
  auto env = service_.environment();
  // A proxy that refuses every connection: the service cannot be reached at all.
  env["HTTPS_PROXY"] = "http://127.0.0.1:" + std::to_string(service_.closed_port());
  env["https_proxy"] = env["HTTPS_PROXY"];
  const std::string stored = due_session();
  HeadlessWithOwnKeyring run(dir_.path(), stored, env);
  ASSERT_TRUE(run.wait_for_start()) << run.program().err_so_far();

  const std::string message =
      "Авторизация: Обновление JWT: Нет соединения с сервером авторизации "
      "Plomix\n";
  ASSERT_TRUE(run.program().wait_for_err(message, 10s)) << run.program().err_so_far();
  const std::regex line("(^|\n)Plomix\\.tray: [0-9]+ " + message);
  EXPECT_TRUE(std::regex_search(run.program().err_so_far(), line)) << run.program().err_so_far();

  // Nothing was cleared or replaced.
  EXPECT_EQ(run.stored(), stored);
}

}  // namespace
}  // namespace plomix
