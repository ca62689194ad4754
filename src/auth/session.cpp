/*
 * Stores the login session as JSON in a single credential-store entry, and builds that entry's
 * service name by reversing the labels of the service domain. The load, save and clear tasks each
 * pack their store calls into a job for the runtime's blocking pool. The job captures the service
 * name when the task is created, so a later test override does not reach a task that already
 * exists. Each job's outcome is either its own result or a job failure, which becomes a fixed
 * failure text. Token answers become sessions through detail::into_session, which adds each expiry
 * interval to a clock reading.
 */
#include "auth/session.hpp"

#include <array>
#include <exception>
#include <limits>
#include <mutex>
#include <variant>

#include "config/config.hpp"
#include "platform/credentials.hpp"
#include "runtime/blocking_outcome.hpp"
#include "util/json.hpp"
#include "util/saturating.hpp"
#include "util/utf.hpp"

namespace plomix::auth {

namespace {

// These failure texts are returned unchanged as the text of each failure.
constexpr std::string_view kBadPair = "Сервер Plomix вернул неверную пару JWT";
constexpr std::string_view kBadClock = "Неверное системное время";
constexpr std::string_view kStoreUnavailable = "Недоступно системное хранилище учётных данных";
constexpr std::string_view kReadFailed = "Не удалось прочитать сессию Plomix";
constexpr std::string_view kCorrupt = "Сохранённая сессия Plomix повреждена";
constexpr std::string_view kReadJobFailed = "Не удалось прочитать системное хранилище";
constexpr std::string_view kSerializeFailed = "Не удалось сохранить сессию Plomix";
constexpr std::string_view kWriteFailed = "Не удалось сохранить сессию в системном хранилище";
constexpr std::string_view kOpenJobFailed = "Не удалось открыть системное хранилище";
constexpr std::string_view kDeleteFailed = "Не удалось удалить сессию из системного хранилища";

constexpr std::string_view kTokenType = "JWT";

// Reverses the labels of a domain name (a compile-time function, so the rule can be checked by
// static_assert below).
constexpr std::size_t kMaxServiceName = 256;
// A fixed-size buffer lets the name be built in a constexpr function; size counts the characters
// written so far.
struct ServiceName {
  std::array<char, kMaxServiceName> text{};
  std::size_t size = 0;
};

// For "a.b.c", the first pass copies "c" after the dot at 3, then "b", then "a" when no dot is
// left, which gives "c.b.a" and then "c.b.a.tray". The output is always domain.size() + 5
// characters long.
constexpr ServiceName reverse_domain_tray(std::string_view domain) {
  ServiceName out;
  // This writes with no bound check, so credential_service_for only calls it when the result fits
  // in kMaxServiceName.
  auto put = [&out](char c) { out.text[out.size++] = c; };
  std::size_t end = domain.size();
  for (;;) {
    // The search only looks at the part that has not been copied yet, which walks the labels from
    // right to left.
    const std::size_t dot = domain.substr(0, end).rfind('.');
    const std::size_t begin = dot == std::string_view::npos ? 0 : dot + 1;
    for (std::size_t i = begin; i < end; ++i)
      put(domain[i]);
    if (dot == std::string_view::npos)
      break;
    put('.');
    end = dot;
  }
  for (char c : std::string_view(".tray"))
    put(c);
  return out;
}

static_assert(std::string_view(reverse_domain_tray("plomix.ru").text.data(),
                               reverse_domain_tray("plomix.ru").size) == "ru.plomix.tray");

std::mutex& service_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::string& service_override() {
  static std::string name;
  return name;
}

using runtime::JobFailed;
using runtime::on_blocking_pool;

}  // namespace

// Derived once from the service domain; read only after start-up (never by another static
// initialiser).
const std::string_view CREDENTIAL_SERVICE = [] {
  // The function-local static owns the characters, so the string_view stays valid for the life of
  // the program.
  static const std::string name = credential_service_for(config::SERVICE_DOMAIN);
  return std::string_view(name);
}();

std::string credential_service_for(std::string_view domain) {
  // An empty domain, or one whose name with ".tray" would fill the 256-character buffer, yields an
  // empty name instead of overflowing it.
  if (domain.empty() || domain.size() + 5 >= kMaxServiceName)
    return {};
  auto name = reverse_domain_tray(domain);
  return std::string(name.text.data(), name.size);
}

void read_json(json::Reader& r, JwtSession& v) {
  // All four keys are required and use the same names that write_json emits, so a saved session
  // reads back equal to the original.
  r.read_struct("JwtSession", {json::required("accessToken", v.access_token),
                               json::required("refreshToken", v.refresh_token),
                               json::required("accessExpiresAt", v.access_expires_at),
                               json::required("refreshExpiresAt", v.refresh_expires_at)});
}

void write_json(json::Writer& w, const JwtSession& v) {
  w.begin_object();
  w.member("accessToken", v.access_token);
  w.member("refreshToken", v.refresh_token);
  w.member("accessExpiresAt", v.access_expires_at);
  w.member("refreshExpiresAt", v.refresh_expires_at);
  w.end_object();
}

void read_json(json::Reader& r, TokenResponse& v) {
  r.read_struct("TokenResponse",
                {json::required("accessToken", v.access_token),
                 json::required("refreshToken", v.refresh_token),
                 json::required("accessTokenExpiresIn", v.access_token_expires_in),
                 json::required("refreshTokenExpiresIn", v.refresh_token_expires_in),
                 json::required("tokenType", v.token_type)});
}

// This is callable only on an rvalue, so the token strings can be moved into the session and the
// live clock is now_seconds.
Result<JwtSession> TokenResponse::into_session() && {
  return detail::into_session(std::move(*this), now_seconds);
}

Result<std::uint64_t> now_seconds() {
  return detail::unix_seconds(std::chrono::system_clock::now().time_since_epoch());
}

runtime::Task<Result<std::optional<JwtSession>>> load_session(runtime::Handle runtime) {
  using Loaded = Result<std::optional<JwtSession>>;
  // The service name is read once, here, and copied into the job.
  auto job = [service = detail::session_service()]() -> Loaded {
    auto entry = platform::CredentialEntry::open(service, std::string(SESSION_USER));
    if (!entry)
      return fail(std::string(kStoreUnavailable));
    auto read = entry->read();
    // A missing entry means no stored session, which is a success carrying an empty optional.
    if (read.status == platform::CredentialStatus::Missing)
      return std::optional<JwtSession>();
    if (read.status != platform::CredentialStatus::Ok)
      return fail(std::string(kReadFailed));
    // A corrupt entry stays where it is: only a login or a logout replaces it.
    auto session = json::parse<JwtSession>(read.secret);
    if (!session)
      return fail(std::string(kCorrupt));
    return std::optional<JwtSession>(std::move(*session));
  };
  // The outcome holds either the job's Loaded result or the pool's failure to run the job.
  auto running = on_blocking_pool<Loaded>(runtime, std::move(job));
  auto outcome = co_await std::move(running);
  if (auto* loaded = std::get_if<Loaded>(&outcome))
    co_return std::move(*loaded);
  co_return fail(std::string(kReadJobFailed));
}

runtime::Task<Status> save_session(runtime::Handle runtime, JwtSession session) {
  // Serializing and checking UTF-8 happen before anything touches the store, so a session that
  // cannot be stored leaves the old entry untouched.
  std::string text = json::to_string(session);
  if (!util::is_valid_utf8(text))
    co_return fail(std::string(kSerializeFailed));
  auto job = [service = detail::session_service(), text = std::move(text)]() -> Status {
    auto entry = platform::CredentialEntry::open(service, std::string(SESSION_USER));
    if (!entry)
      return fail(std::string(kStoreUnavailable));
    if (!entry->write(text))
      return fail(std::string(kWriteFailed));
    return {};
  };
  auto running = on_blocking_pool<Status>(runtime, std::move(job));
  auto outcome = co_await std::move(running);
  if (auto* saved = std::get_if<Status>(&outcome))
    co_return std::move(*saved);
  co_return fail(std::string(kOpenJobFailed));
}

runtime::Task<Status> clear_session(runtime::Handle runtime) {
  auto job = [service = detail::session_service()]() -> Status {
    auto entry = platform::CredentialEntry::open(service, std::string(SESSION_USER));
    if (!entry)
      return fail(std::string(kStoreUnavailable));
    // Only Failed is an error here, so an entry that is already missing counts as cleared.
    auto removed = entry->remove();
    if (removed.status == platform::CredentialStatus::Failed)
      return fail(std::string(kDeleteFailed));
    return {};
  };
  auto running = on_blocking_pool<Status>(runtime, std::move(job));
  auto outcome = co_await std::move(running);
  if (auto* cleared = std::get_if<Status>(&outcome))
    co_return std::move(*cleared);
  co_return fail(std::string(kOpenJobFailed));
}

namespace detail {

Result<JwtSession> into_session(TokenResponse response,
                                const std::function<Result<std::uint64_t>()>& clock) {
  // The answer is checked in full before the clock is read, so a bad pair never calls the clock.
  if (response.token_type != kTokenType || response.access_token.empty() ||
      response.refresh_token.empty() || response.access_token_expires_in == 0 ||
      response.refresh_token_expires_in == 0)
    return fail(std::string(kBadPair));
  auto now = clock();
  if (!now)
    return now.failure();
  JwtSession session;
  session.access_token = std::move(response.access_token);
  session.refresh_token = std::move(response.refresh_token);
  // Saturating addition keeps an oversized interval at the largest uint64 value instead of
  // wrapping to an earlier time.
  session.access_expires_at = util::saturating_add(*now, response.access_token_expires_in);
  session.refresh_expires_at = util::saturating_add(*now, response.refresh_token_expires_in);
  return session;
}

Result<std::uint64_t> unix_seconds(std::chrono::system_clock::duration since_epoch) {
  // A clock reading before 1970 fails instead of becoming a huge unsigned number.
  if (since_epoch < std::chrono::system_clock::duration::zero())
    return fail(std::string(kBadClock));
  // duration_cast truncates toward zero, so 1.9 s after the epoch gives 1.
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

void use_credential_service_for_tests(std::string service) {
  std::lock_guard lock(service_mutex());
  service_override() = std::move(service);
}

std::string session_service() {
  std::lock_guard lock(service_mutex());
  // An empty override means no override, so the name derived from the domain is used.
  return service_override().empty() ? std::string(CREDENTIAL_SERVICE) : service_override();
}

}  // namespace detail

}  // namespace plomix::auth
