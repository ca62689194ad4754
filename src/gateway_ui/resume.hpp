#pragma once

// Switching remote printing on again for a gateway that is already registered. The gateway loop
// serves only the account the gateway was registered for, so the section is switched on only when
// the logged-in account is that one; otherwise the user learns it at once instead of seeing the
// gateway shown as running while the loop refuses it.

#include <memory>
#include <string_view>

#include "cabinet/cabinet_session.hpp"
#include "config/config.hpp"
#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace plomix::auth {
class AuthManager;
}  // namespace plomix::auth

namespace plomix::gateway_ui {

inline constexpr std::string_view OTHER_ACCOUNT =
    "Войдите в аккаунт, к которому привязан шлюз печати";

// The section switched on when `owner` is the account it was registered for, else OTHER_ACCOUNT.
[[nodiscard]] Result<RemotePrintConfig> resumed(RemotePrintConfig section,
                                                const cabinet::CabinetOwner& owner);

// The same against the account that is logged in now (a fresh cabinet session); a failure to
// reach the service passes on as its text.
runtime::Task<Result<RemotePrintConfig>> resume(std::shared_ptr<auth::AuthManager> auth,
                                                RemotePrintConfig section);

}  // namespace plomix::gateway_ui
