/*
 * Checks that the account logged in now is the one a gateway's remote-print section belongs to
 * before switching it on; resume gets the owner through a cabinet session and leaves the
 * comparison to resumed.
 */
#include "gateway_ui/resume.hpp"

#include <utility>

#include "auth/auth_manager.hpp"

namespace plomix::gateway_ui {

Result<RemotePrintConfig> resumed(RemotePrintConfig section, const cabinet::CabinetOwner& owner) {
  // Both the client and the user must match; if either differs, the section is refused and stays
  // as it was.
  if (owner.client_id != section.client_id || owner.user_id != section.user_id)
    return fail(std::string(OTHER_ACCOUNT));
  section.enabled = true;
  return section;
}

runtime::Task<Result<RemotePrintConfig>> resume(std::shared_ptr<auth::AuthManager> auth,
                                                RemotePrintConfig section) {
  auto session = co_await auth->cabinet();
  if (!session)
    co_return session.failure();
  auto owner = session->identity();
  if (!owner)
    co_return owner.failure();
  co_return resumed(std::move(section), *owner);
}

}  // namespace plomix::gateway_ui
