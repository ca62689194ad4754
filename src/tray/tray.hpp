#pragma once

// The window mode's user interface: the tray icon with its menu, the settings window and the
// print-permission prompt, run on the calling (main) thread until "Выход" is chosen.

#include <memory>

#include "config/config.hpp"
#include "local_server/local_server.hpp"
#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"
#include "util/result.hpp"

namespace plomix::auth {
class AuthManager;
}
namespace plomix::domains {
class DomainApprovals;
}

namespace plomix::tray {

// Runs the window loop until it ends; the error when the loop cannot start (no display, no tray
// on the desktop, a picture that cannot be decoded). SIGINT and SIGTERM end it as "Выход" does.
[[nodiscard]] Status run(std::shared_ptr<auth::AuthManager> auth,
                         runtime::WatchSender<Config> config_tx,
                         std::shared_ptr<domains::DomainApprovals> approvals,
                         runtime::Handle runtime,
                         std::unique_ptr<local_server::LocalServer> server);

}  // namespace plomix::tray
