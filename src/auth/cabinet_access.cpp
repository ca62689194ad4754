// AuthManager::cabinet: the cabinet session of the logged-in account, made afresh on every call,
// and the account's organisations through it.

#include <utility>

#include "auth/auth_manager.hpp"
#include "cabinet/cabinet_session.hpp"
#include "diagnostics/diagnostics.hpp"

namespace plomix::auth {

namespace {

constexpr std::string_view kSource = "Сервер кабинета";
constexpr std::string_view kBadAuthBase = "Неверный адрес авторизации Plomix";
constexpr std::string_view kBadUserUrl = "Неверный адрес пользователя Plomix";
constexpr std::string_view kNoCabinetHost = "Plomix не вернул сервер кабинета";
constexpr std::string_view kUserPath = "/auth/user";

}  // namespace

runtime::Task<Result<cabinet::CabinetSession>> AuthManager::cabinet() {
  auto session = co_await open_cabinet();
  if (!session)
    diagnostics::record(kSource, session.error());
  co_return session;
}

runtime::Task<Result<cabinet::CabinetSession>> AuthManager::open_cabinet() {
  // The session lock is taken and released inside access_token; nothing below runs under it.
  auto token = co_await access_token();
  if (!token)
    co_return token.failure();
  auto auth_url = url::parse(auth_base_);
  if (!auth_url)
    co_return fail(std::string(kBadAuthBase));
  auto user_url = auth_url->join(kUserPath);
  if (!user_url)
    co_return fail(std::string(kBadUserUrl));
  auto request =
      cabinet::detail::authorised_request(http_, "GET", std::move(*user_url), *auth_url, *token);
  if (!request)
    co_return fail(std::string(kBadUserUrl));
  auto response = co_await server_http::send(std::move(*request));
  if (!response)
    co_return response.failure();
  auto user = co_await server_http::response_json<cabinet::ApplicationUser>(std::move(*response));
  if (!user)
    co_return user.failure();
  if (!user->client.host)
    co_return fail(std::string(kNoCabinetHost));
  auto root = cabinet::cabinet_root(*auth_url, user->client.host->name);
  if (!root)
    co_return root.failure();
  std::optional<cabinet::CabinetOwner> owner;
  if (user->client.client_id && user->user_id)
    owner = cabinet::CabinetOwner{*user->client.client_id, *user->user_id};
  co_return cabinet::CabinetSession(owner, std::move(*token), std::move(*root), http_);
}

runtime::Task<Result<std::vector<cabinet::AvailableOrganization>>> AuthManager::organizations() {
  // A failure of cabinet() is recorded there, under its own source.
  auto session = co_await cabinet();
  if (!session)
    co_return session.failure();
  co_return co_await session->organizations();
}

}  // namespace plomix::auth
