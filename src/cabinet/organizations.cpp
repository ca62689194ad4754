// The account's organisations: fetched through a cabinet session, filtered and ordered by id.

#include <algorithm>
#include <utility>

#include "cabinet/cabinet_session.hpp"
#include "diagnostics/diagnostics.hpp"

namespace plomix::cabinet {

namespace {

constexpr std::string_view kSource = "Организации";
constexpr std::string_view kBadUrl = "Неверный адрес организаций Plomix";
constexpr std::string_view kPath = "api/knowledge/getApplicationData";

// The organisations in use: a non-zero id, details present, not deleted; by id, ties in the
// service's order.
std::vector<AvailableOrganization> in_use(std::vector<AvailableOrganization> all) {
  std::erase_if(all, [](const AvailableOrganization& o) {
    return o.id == 0 || !o.organization || o.deleted;
  });
  std::stable_sort(
      all.begin(), all.end(),
      [](const AvailableOrganization& a, const AvailableOrganization& b) { return a.id < b.id; });
  return all;
}

}  // namespace

runtime::Task<Result<std::vector<AvailableOrganization>>> CabinetSession::organizations() const {
  Result<ApplicationData> data = fail(std::string(kBadUrl));
  auto target = base_.join(kPath);
  std::optional<server_http::PreparedRequest> request;
  if (target)
    request = detail::authorised_request(http_, "GET", std::move(*target), base_, token_);
  if (request)
    data = co_await server_http::json<ApplicationData>(std::move(*request));
  if (!data) {
    diagnostics::record(kSource, data.error());
    co_return data.failure();
  }
  auto& listed = data->user.client.client_organizations;
  co_return in_use(listed ? std::move(*listed) : std::vector<AvailableOrganization>{});
}

}  // namespace plomix::cabinet
