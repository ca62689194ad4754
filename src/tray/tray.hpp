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

// The program holds the window mode in a module of its own beside the executable, opened only
// when the window mode runs, so that a headless run never loads GLFW, OpenGL and X11. The
// module's entry point calls run() with these and leaves its error in `outcome`.
struct RunArguments {
  std::shared_ptr<auth::AuthManager> auth;
  runtime::WatchSender<Config> config_tx;
  std::shared_ptr<domains::DomainApprovals> approvals;
  runtime::Handle runtime;
  std::unique_ptr<local_server::LocalServer> server;
  Status outcome;
};
inline constexpr const char* MODULE_FILE = "plomix-tray-window.so";
inline constexpr const char* ENTRY_POINT = "plomix_tray_run";
using EntryPoint = void(RunArguments&);

}  // namespace plomix::tray
