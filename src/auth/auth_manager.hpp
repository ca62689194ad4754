#pragma once

// The session manager: the user's login to the service. One AuthManager is made at start-up from
// the configured auth base and shared by every subsystem. It hands out a valid access token
// (refreshing the stored session first when it is about to expire), reports the login state
// without touching the network, logs in and out, keeps the session fresh in a background loop,
// and opens cabinet sessions on the service client it owns.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/session.hpp"
#include "cabinet/cabinet_session.hpp"
#include "platform/http_client.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace plomix::auth {

// The access token is renewed when it expires within this many seconds.
inline constexpr std::uint64_t REFRESH_MARGIN_SECONDS = 120;
// The refresh loop's pause after the end of each pass.
inline constexpr std::chrono::milliseconds REFRESH_LOOP_PAUSE{60'000};

// Why a login did not succeed.
struct LoginError {
  enum class Kind {
    TwoFactorRequired,  // the service wants a two-factor code
    Message,            // `message` says why, in one line for the user
  };
  Kind kind = Kind::Message;
  std::string message;

  [[nodiscard]] static LoginError two_factor_required() { return {Kind::TwoFactorRequired, {}}; }
  [[nodiscard]] static LoginError with_message(std::string text) {
    return {Kind::Message, std::move(text)};
  }
  bool operator==(const LoginError&) const = default;
};

// The LoginError of a refused login from the answer's body: member "error" of a JSON object,
// compared exactly. A body that is not JSON counts as JSON null (the generic text).
[[nodiscard]] LoginError login_error(std::string_view body);

// The current time in Unix seconds, or the reason it cannot be read.
using Clock = std::function<Result<std::uint64_t>()>;

class AuthManager {
 public:
  // Checks the auth base (an address of the service ending with "/auth/jwt/") and builds the
  // service client. `clock` replaces now_seconds (for tests).
  [[nodiscard]] static Result<std::shared_ptr<AuthManager>> create(std::string_view auth_base,
                                                                   runtime::Handle runtime,
                                                                   Clock clock = {});

  AuthManager(const AuthManager&) = delete;
  AuthManager& operator=(const AuthManager&) = delete;

  // The auth base exactly as configured.
  [[nodiscard]] const std::string& auth_base() const { return auth_base_; }
  // The service client, shared with every cabinet session.
  [[nodiscard]] const platform::http::Client& http() const { return http_; }

  // The current access token, refreshing the stored session first when it is due.
  runtime::Task<Result<std::string>> access_token();

  // The session to use: `session` itself while its access token lives longer than the margin,
  // else a fresh one from the service, saved in place of the old. Nothing is ever cleared on a
  // failure. The manager's own callers hold its lock around this.
  runtime::Task<Result<JwtSession>> refresh_if_needed(JwtSession session);

  // One pass of the refresh loop: the stored session, if any, refreshed when due.
  runtime::Task<Status> refresh_if_present();

  // The background task: a pass at once, then a pass `pause` after the end of each pass; a
  // failed pass is recorded under "Авторизация". Never returns (ends when cancelled).
  static runtime::Task<void> run_refresh_loop(std::shared_ptr<AuthManager> manager,
                                              std::chrono::milliseconds pause = REFRESH_LOOP_PAUSE);

  // Whether someone is logged in (a stored session whose refresh token has not expired). Takes
  // no lock and sends nothing.
  runtime::Task<Result<bool>> status();

  // Logs in; nothing on success (the new session replaces any stored one). `code` is the
  // two-factor code, possibly empty.
  runtime::Task<std::optional<LoginError>> login(std::string login, std::string password,
                                                 std::string code);

  // Logs out at the service and, once the service confirmed it, deletes the stored session.
  runtime::Task<Status> logout();

  // A fresh cabinet session: the access token, then the current user from the service. Every
  // failure is also recorded under "Сервер кабинета".
  runtime::Task<Result<cabinet::CabinetSession>> cabinet();

  // The account's organisations through a fresh cabinet session.
  runtime::Task<Result<std::vector<cabinet::AvailableOrganization>>> organizations();

  // Use create, which checks the auth base first.
  AuthManager(std::string auth_base, platform::http::Client http, runtime::Handle runtime,
              Clock clock);

 private:
  runtime::Task<Result<cabinet::CabinetSession>> open_cabinet();

  std::string auth_base_;
  platform::http::Client http_;
  runtime::Handle runtime_;
  Clock clock_;
  runtime::AsyncMutex lock_;
};

}  // namespace plomix::auth
