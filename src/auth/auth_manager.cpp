/*
 * Runs the user's login session against the auth service, turning each exchange into a user-facing
 * message or a stored session. Requests are JSON bodies that post_auth sends to the auth base with
 * the call name appended; it reports an AuthCall with an answer, a request that could not be
 * prepared, or no answer at all. access_token, refresh_if_present, login and logout each hold
 * lock_ across their whole load, network and save sequence, so a second caller waits and then sees
 * what the first one stored. status reads the stored session without the lock, and
 * run_refresh_loop repeats refresh_if_present forever.
 */
#include "auth/auth_manager.hpp"

#include <limits>
#include <utility>

#include "config/config.hpp"
#include "diagnostics/diagnostics.hpp"
#include "server_http/authorization.hpp"
#include "server_http/server_http.hpp"
#include "util/json.hpp"
#include "util/saturating.hpp"
#include "util/url.hpp"
#include "util/utf.hpp"

namespace plomix::auth {

namespace {

// User-facing failure texts: each failure path returns one of these rather than the underlying
// cause, except failures passed through from session loading, saving, clearing, the clock or
// into_session.
constexpr std::string_view kBadAuthBase = "Неверный адрес авторизации Plomix";
constexpr std::string_view kNoClient = "Не удалось создать HTTP-клиент Plomix";
constexpr std::string_view kNotLoggedIn = "Войдите в Plomix через окно настроек";
constexpr std::string_view kSessionExpired =
    "Сессия Plomix истекла. Войдите снова через окно настроек";
constexpr std::string_view kNoAuthServer = "Нет соединения с сервером авторизации Plomix";
constexpr std::string_view kSessionRevoked = "Сессия Plomix отозвана или истекла. Войдите снова";
constexpr std::string_view kAuthServerDown = "Сервер авторизации Plomix временно недоступен";
constexpr std::string_view kBadRefreshAnswer = "Сервер Plomix вернул неверный ответ обновления JWT";
constexpr std::string_view kNoCredentials = "Введите логин и пароль Plomix";
constexpr std::string_view kBadLoginAnswer = "Сервер Plomix вернул неверный ответ авторизации";
constexpr std::string_view kInvalidCredentials = "Неверный логин или пароль Plomix";
constexpr std::string_view kLoginRefused =
    "Не удалось войти в Plomix. Проверьте данные и доступ к аккаунту";
constexpr std::string_view kNoServerForLogout =
    "Нет соединения с сервером Plomix. Повторите выход позже";
constexpr std::string_view kLogoutUnconfirmed =
    "Сервер Plomix не подтвердил выход. Повторите позже";
constexpr std::string_view kUnprepared = "Не удалось подготовить запрос Plomix";

// kLoopSource and kLoopMessage label refresh-loop failures in diagnostics; kAuthPath is the ending
// that create requires of the auth base.
constexpr std::string_view kLoopSource = "Авторизация";
constexpr std::string_view kLoopMessage = "Обновление JWT: ";
constexpr std::string_view kAuthPath = "/auth/jwt/";

// The login, refresh and logout answers are read whole, bounded only by the client's time-out.
constexpr std::size_t kWholeBody = std::numeric_limits<std::size_t>::max();

// login holds the trimmed login; password is left untouched.
struct LoginRequest {
  std::string login;
  std::string password;
  std::optional<std::string> code;  // null when there is no two-factor code
};
// Members are written in the fixed order login, password, code.
void write_json(json::Writer& w, const LoginRequest& v) {
  w.begin_object();
  w.member("login", v.login);
  w.member("password", v.password);
  w.member("code", v.code);
  w.end_object();
}

struct RefreshRequest {
  std::string refresh_token;
};
// Both the refresh and the logout bodies are this single-member object.
void write_json(json::Writer& w, const RefreshRequest& v) {
  w.begin_object();
  w.member("refreshToken", v.refresh_token);
  w.end_object();
}

// The member of a refused login's body that names the reason; any other member is skipped.
struct LoginErrorBody {
  std::optional<std::string> error;
};
void read_json(json::Reader& r, LoginErrorBody& v) {
  r.read_struct("LoginErrorBody", {json::field("error", v.error)});
}

// Inclusive 2xx range: 200 and 299 count, 300 does not.
bool is_success(int status) {
  return status >= 200 && status <= 299;
}

// A call of the auth API: an answer with any status, the request that could not be prepared, or
// no answer at all.
struct AuthCall {
  // The default NoAnswer means a failed execute needs no extra assignment; response is set only
  // when the outcome is Answered.
  enum class Outcome { Answered, Unprepared, NoAnswer };
  Outcome outcome = Outcome::NoAnswer;
  std::optional<platform::http::Response> response;
};

// POSTs `body` to the auth base followed by `call` ("login", "refresh", "logout"), with the
// token in "Authorization" when one is given (only ever to the auth base's own origin).
runtime::Task<AuthCall> post_auth(platform::http::Client http, std::string auth_base,
                                  std::string_view call, std::string body,
                                  std::optional<std::string> token) {
  AuthCall out;
  auto service = url::parse(auth_base);
  // The call name is appended as text, not resolved as a relative URL: "…/auth/jwt/" + "refresh"
  // gives "…/auth/jwt/refresh".
  auto target = url::parse(auth_base + std::string(call));
  // When the target is not on the service's origin and a token is given, the call stops as
  // Unprepared before anything is sent.
  if (!service || !target || (token && !server_http::on_service_origin(*target, *service))) {
    out.outcome = AuthCall::Outcome::Unprepared;
    co_return out;
  }
  server_http::PreparedRequest prepared(http, "POST", std::move(*target));
  if (token)
    prepared.header(server_http::AUTHORIZATION_HEADER, server_http::authorization_value(*token));
  prepared.json_body(std::move(body));
  auto request = prepared.build();
  if (!request) {
    out.outcome = AuthCall::Outcome::Unprepared;
    co_return out;
  }
  auto answer = co_await http.execute(std::move(*request));
  // A failed execute leaves the outcome as NoAnswer.
  if (!answer)
    co_return out;
  out.outcome = AuthCall::Outcome::Answered;
  out.response.emplace(std::move(answer.value()));
  co_return out;
}

}  // namespace

// Both spellings of each code are accepted. For example, {"error":"error_2fa_required"} asks for a
// code. A missing "error", a body that does not parse, or an unknown code gives kLoginRefused.
LoginError login_error(std::string_view body) {
  auto parsed = json::parse<LoginErrorBody>(body);
  if (!parsed || !parsed->error)
    return LoginError::with_message(std::string(kLoginRefused));
  const std::string& code = *parsed->error;
  if (code == "2fa_required" || code == "error_2fa_required")
    return LoginError::two_factor_required();
  if (code == "invalid_credentials" || code == "error_invalid_credentials")
    return LoginError::with_message(std::string(kInvalidCredentials));
  return LoginError::with_message(std::string(kLoginRefused));
}

Result<std::shared_ptr<AuthManager>> AuthManager::create(std::string_view auth_base,
                                                         runtime::Handle runtime, Clock clock) {
  // The auth base is checked before the client is built, so a bad base never creates a client.
  if (!config::validate_api_base(auth_base, kAuthPath))
    return fail(std::string(kBadAuthBase));
  auto http = platform::http::Client::create({platform::http::SERVICE_TIMEOUT});
  if (!http)
    return fail(std::string(kNoClient));
  // An empty clock is replaced, so clock_ is always callable afterwards.
  if (!clock)
    clock = now_seconds;
  return std::make_shared<AuthManager>(std::string(auth_base), std::move(*http), std::move(runtime),
                                       std::move(clock));
}

AuthManager::AuthManager(std::string auth_base, platform::http::Client http,
                         runtime::Handle runtime, Clock clock)
    : auth_base_(std::move(auth_base)),
      http_(std::move(http)),
      runtime_(std::move(runtime)),
      clock_(std::move(clock)) {}

runtime::Task<Result<std::string>> AuthManager::access_token() {
  auto guard = co_await lock_.lock();
  auto loaded = co_await load_session(runtime_);
  if (!loaded)
    co_return loaded.failure();
  // The outer Result carries a read failure; an empty inner value means no session is stored.
  if (!*loaded)
    co_return fail(std::string(kNotLoggedIn));
  auto session = co_await refresh_if_needed(std::move(**loaded));
  if (!session)
    co_return session.failure();
  co_return std::move(session->access_token);
}

runtime::Task<Result<JwtSession>> AuthManager::refresh_if_needed(JwtSession session) {
  auto now = clock_();
  if (!now)
    co_return now.failure();
  // With now = 1000 and a margin of 120, a token expiring at 1121 is reused and one expiring at
  // 1120 is refreshed. saturating_add keeps a huge now from wrapping round to a small sum.
  if (session.access_expires_at > util::saturating_add(*now, REFRESH_MARGIN_SECONDS))
    co_return std::move(session);
  // A refresh token that expires exactly now already counts as expired, matching status(), which
  // needs now < refresh_expires_at.
  if (session.refresh_expires_at <= *now)
    co_return fail(std::string(kSessionExpired));

  std::string body = json::to_string(RefreshRequest{session.refresh_token});
  // A refresh sends no Authorization header; the refresh token travels only in the body.
  std::optional<std::string> no_token;
  auto call =
      co_await post_auth(http_, auth_base_, "refresh", std::move(body), std::move(no_token));
  if (call.outcome == AuthCall::Outcome::Unprepared)
    co_return fail(std::string(kUnprepared));
  if (call.outcome == AuthCall::Outcome::NoAnswer)
    co_return fail(std::string(kNoAuthServer));
  const int status = call.response->status();
  // A 4xx means the service rejected the refresh token. Any other non-2xx status, such as 503 or
  // 302, is reported as the server being down, and the body is not read.
  if (status >= 400 && status <= 499)
    co_return fail(std::string(kSessionRevoked));
  if (!is_success(status))
    co_return fail(std::string(kAuthServerDown));
  auto text = co_await server_http::read_limited(std::move(*call.response), kWholeBody);
  if (!text)
    co_return fail(std::string(kBadRefreshAnswer));
  auto answer = json::parse<TokenResponse>(*text);
  if (!answer)
    co_return fail(std::string(kBadRefreshAnswer));
  auto fresh = detail::into_session(std::move(*answer), clock_);
  if (!fresh)
    co_return fresh.failure();
  // A failed save loses the new pair; the old session stays stored.
  JwtSession to_store = *fresh;
  // Saving a copy keeps *fresh available for the return value. A failed save returns its failure
  // and never the new pair.
  auto saved = co_await save_session(runtime_, std::move(to_store));
  if (!saved)
    co_return saved.failure();
  co_return std::move(*fresh);
}

runtime::Task<Status> AuthManager::refresh_if_present() {
  auto guard = co_await lock_.lock();
  auto loaded = co_await load_session(runtime_);
  if (!loaded)
    co_return loaded.failure();
  // With no stored session a pass succeeds, so the loop records nothing while nobody is logged in.
  if (!*loaded)
    co_return Status{};
  auto session = co_await refresh_if_needed(std::move(**loaded));
  if (!session)
    co_return session.failure();
  co_return Status{};
}

runtime::Task<void> AuthManager::run_refresh_loop(std::shared_ptr<AuthManager> manager,
                                                  std::chrono::milliseconds pause) {
  for (;;) {
    auto pass = co_await manager->refresh_if_present();
    // A failed pass is only recorded; the loop keeps going and tries again after the pause.
    if (!pass) {
      std::string message(kLoopMessage);
      message += pass.error();
      diagnostics::record(kLoopSource, message);
    }
    // Counted from the end of the pass, so passes start at least `pause` apart.
    co_await runtime::sleep_for(pause);
  }
}

runtime::Task<Result<bool>> AuthManager::status() {
  auto loaded = co_await load_session(runtime_);
  if (!loaded)
    co_return loaded.failure();
  // No stored session is reported as logged out, not as an error.
  if (!*loaded)
    co_return false;
  auto now = clock_();
  if (!now)
    co_return now.failure();
  // A session whose access token has expired but whose refresh token has not still counts as
  // logged in.
  co_return *now < (*loaded)->refresh_expires_at;
}

runtime::Task<std::optional<LoginError>> AuthManager::login(std::string login, std::string password,
                                                            std::string code) {
  // The password is sent exactly as typed; login and code without surrounding white space.
  LoginRequest request{std::string(util::trim_whitespace(login)), std::move(password),
                       std::nullopt};
  // Empty credentials are refused before the lock is taken and before anything is sent.
  if (request.login.empty() || request.password.empty())
    co_return LoginError::with_message(std::string(kNoCredentials));
  const std::string_view trimmed_code = util::trim_whitespace(code);
  if (!trimmed_code.empty())
    request.code = std::string(trimmed_code);

  auto guard = co_await lock_.lock();
  std::string body = json::to_string(request);
  std::optional<std::string> no_token;
  auto call = co_await post_auth(http_, auth_base_, "login", std::move(body), std::move(no_token));
  if (call.outcome == AuthCall::Outcome::Unprepared)
    co_return LoginError::with_message(std::string(kUnprepared));
  if (call.outcome == AuthCall::Outcome::NoAnswer)
    co_return LoginError::with_message(std::string(kNoAuthServer));
  const int status = call.response->status();
  // The body is read before the status is judged because a refused login names its reason in it.
  // An unreadable body is treated as JSON null, which yields the generic refusal.
  auto text = co_await server_http::read_limited(std::move(*call.response), kWholeBody);
  if (!is_success(status))
    co_return login_error(text ? std::string_view(*text) : std::string_view("null"));
  if (!text)
    co_return LoginError::with_message(std::string(kBadLoginAnswer));
  auto answer = json::parse<TokenResponse>(*text);
  if (!answer)
    co_return LoginError::with_message(std::string(kBadLoginAnswer));
  auto session = detail::into_session(std::move(*answer), clock_);
  // Failures from into_session and save_session keep their own messages.
  if (!session)
    co_return LoginError::with_message(std::move(session).error());
  auto saved = co_await save_session(runtime_, std::move(*session));
  if (!saved)
    co_return LoginError::with_message(std::move(saved).error());
  co_return std::nullopt;
}

runtime::Task<Status> AuthManager::logout() {
  auto guard = co_await lock_.lock();
  auto loaded = co_await load_session(runtime_);
  if (!loaded)
    co_return loaded.failure();
  // With no stored session, logout succeeds without contacting the service.
  if (!*loaded)
    co_return Status{};
  // The stored access token is sent as stored, even when it has expired.
  std::string body = json::to_string(RefreshRequest{(*loaded)->refresh_token});
  std::optional<std::string> token = (*loaded)->access_token;
  auto call = co_await post_auth(http_, auth_base_, "logout", std::move(body), std::move(token));
  if (call.outcome == AuthCall::Outcome::Unprepared)
    co_return fail(std::string(kUnprepared));
  if (call.outcome == AuthCall::Outcome::NoAnswer)
    co_return fail(std::string(kNoServerForLogout));
  // On an unconfirmed logout the stored session stays, so the user can retry.
  if (!is_success(call.response->status()))
    co_return fail(std::string(kLogoutUnconfirmed));
  call.response.reset();
  // The stored session is cleared only after a 2xx answer; the result of clearing becomes the
  // result of the logout.
  co_return co_await clear_session(runtime_);
}

}  // namespace plomix::auth
