#pragma once

// A CabinetSession is the program's authorised handle on the account's cabinet: the access
// token, the cabinet root URL (always on the auth base's origin), the owner ids of the account
// and the shared service client. A new one is made for every cycle or action and never cached;
// every request built through it carries the token and stays on the service's origin.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cabinet/records.hpp"
#include "platform/http_client.hpp"
#include "runtime/runtime.hpp"
#include "server_http/server_http.hpp"
#include "util/result.hpp"
#include "util/url.hpp"

namespace plomix::cabinet {

// The account that the cabinet belongs to.
struct CabinetOwner {
  std::uint64_t client_id = 0;
  std::uint64_t user_id = 0;

  bool operator==(const CabinetOwner&) const = default;
};

// The cabinet root for the cabinet server address `text` that the service named: the auth URL's
// origin followed by "/" or "/sbNN/"; else "Plomix вернул недопустимый адрес сервера кабинета".
[[nodiscard]] Result<url::Url> cabinet_root(const url::Url& auth_url, std::string_view text);

class CabinetSession {
 public:
  // `base` must be a cabinet root as cabinet_root gives it.
  CabinetSession(std::optional<CabinetOwner> owner, std::string token, url::Url base,
                 platform::http::Client http)
      : owner_(owner), token_(std::move(token)), base_(std::move(base)), http_(std::move(http)) {}

  // Present only when the service named both ids (either may still be 0).
  [[nodiscard]] const std::optional<CabinetOwner>& owner() const { return owner_; }
  // For callers with a client of their own that build the same "Authorization" header.
  [[nodiscard]] const std::string& token() const { return token_; }
  // The cabinet root: ends with "/", no user information, query or fragment.
  [[nodiscard]] const url::Url& base() const { return base_; }
  [[nodiscard]] const platform::http::Client& http() const { return http_; }

  // The URL of "api/" + `path` under the root. `path` is relative ("desktop-events", "a/b"):
  // no leading "/", none of "#%:?\", no "." or ".." segment.
  [[nodiscard]] Result<url::Url> endpoint(std::string_view path) const;

  // A request to endpoint(`path`) carrying the "Authorization" header; callers add the rest.
  [[nodiscard]] Result<server_http::PreparedRequest> get(std::string_view path) const;
  [[nodiscard]] Result<server_http::PreparedRequest> post(std::string_view path) const;

  // The configured API base `api_base` (which must be the auth base's origin with exactly
  // `expected_path`) moved under the cabinet root, as URL text.
  [[nodiscard]] Result<std::string> route_api_base(std::string_view api_base,
                                                   std::string_view expected_path) const;

  // The owner's (client id, user id), both non-zero; else "Plomix не вернул владельца кабинета".
  [[nodiscard]] Result<CabinetOwner> identity() const;

  // The account's organisations that are in use, ordered by id. Every failure is also recorded
  // under "Организации".
  runtime::Task<Result<std::vector<AvailableOrganization>>> organizations() const;

 private:
  [[nodiscard]] Result<server_http::PreparedRequest> request(std::string method,
                                                             std::string_view path) const;

  std::optional<CabinetOwner> owner_;
  std::string token_;
  url::Url base_;
  platform::http::Client http_;
};

namespace detail {
// A request carrying the token, refused (nothing) when `target` is not on `service`'s origin.
[[nodiscard]] std::optional<server_http::PreparedRequest> authorised_request(
    const platform::http::Client& http, std::string method, url::Url target,
    const url::Url& service, std::string_view token);
}  // namespace detail

}  // namespace plomix::cabinet
