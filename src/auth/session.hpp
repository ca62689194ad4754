#pragma once

// The user's login to the service, kept as a JwtSession in one credential-store entry of the
// program ("jwt-session" under CREDENTIAL_SERVICE), never in a file. The store calls run on the
// runtime's blocking pool; these functions take no lock of their own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace plomix {

namespace json {
class Reader;
class Writer;
}  // namespace json

namespace auth {

// The program's credential-store service name: the service domain's labels in reverse order
// followed by ".tray" ("ru.plomix.tray" for "plomix.ru").
extern const std::string_view CREDENTIAL_SERVICE;
// The credential-store user name of the login session.
inline constexpr std::string_view SESSION_USER = "jwt-session";

// "plomix.ru" -> "ru.plomix.tray".
[[nodiscard]] std::string credential_service_for(std::string_view domain);

// The stored session; expiry times in Unix seconds.
struct JwtSession {
  std::string access_token;
  std::string refresh_token;
  std::uint64_t access_expires_at = 0;
  std::uint64_t refresh_expires_at = 0;

  bool operator==(const JwtSession&) const = default;
};
void read_json(json::Reader& reader, JwtSession& session);
void write_json(json::Writer& writer, const JwtSession& session);

// The answer of the service's login and refresh calls.
struct TokenResponse {
  std::string access_token;
  std::string refresh_token;
  std::uint64_t access_token_expires_in = 0;
  std::uint64_t refresh_token_expires_in = 0;
  std::string token_type;

  // The session this answer gives, with expiry times counted from now.
  [[nodiscard]] Result<JwtSession> into_session() &&;
};
void read_json(json::Reader& reader, TokenResponse& response);

// The current time in whole Unix seconds, or "Неверное системное время" before 1970.
[[nodiscard]] Result<std::uint64_t> now_seconds();

// The stored session; nothing when none is stored.
runtime::Task<Result<std::optional<JwtSession>>> load_session(runtime::Handle runtime);
// Replaces any stored session; a failed save leaves the old one in place.
runtime::Task<Status> save_session(runtime::Handle runtime, JwtSession session);
// Deletes the stored session; none stored counts as success.
runtime::Task<Status> clear_session(runtime::Handle runtime);

namespace detail {
// into_session with another clock.
[[nodiscard]] Result<JwtSession> into_session(TokenResponse response,
                                              const std::function<Result<std::uint64_t>()>& clock);
// now_seconds for a clock reading this far after 1970 (negative: before it).
[[nodiscard]] Result<std::uint64_t> unix_seconds(std::chrono::system_clock::duration since_epoch);
// Keeps the session of this process under another service name, so that tests running at the
// same time against one credential store never see each other's entries.
void use_credential_service_for_tests(std::string service);
// The service name the session is kept under.
[[nodiscard]] std::string session_service();
}  // namespace detail

}  // namespace auth
}  // namespace plomix
