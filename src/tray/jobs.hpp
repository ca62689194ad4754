#pragma once

// The window's jobs: each runs as a task on the runtime or on its blocking pool with a clone of the
// result channel's sender, sends exactly one ResultEvent, then asks the window to repaint at once.
// Their handles are not kept: no job is cancelled or awaited by the window.

#include <cstdint>
#include <memory>
#include <string>

#include "config/config.hpp"
#include "local_server/local_server.hpp"
#include "runtime/runtime.hpp"
#include "tray/repaint.hpp"
#include "tray/result_event.hpp"

namespace plomix::auth {
class AuthManager;
}

namespace plomix::tray {

class Jobs {
 public:
  virtual ~Jobs() = default;

  // login-state: AuthManager::status → AuthStatus.
  virtual void check_auth(EventSender tx, std::uint64_t generation) = 0;
  // organisations: AuthManager::organizations → Organizations.
  virtual void organizations(EventSender tx, std::uint64_t generation) = 0;
  // certificates (blocking): certificates::list → Certificates.
  virtual void certificates(EventSender tx, std::uint64_t generation) = 0;
  // autostart-read (blocking) → AutostartState.
  virtual void refresh_autostart(EventSender tx) = 0;
  // autostart-change (blocking): the change, then the read → AutostartSaved.
  virtual void set_autostart(EventSender tx, bool enabled) = 0;
  // port: local_server::bind → PortApplied.
  virtual void apply_port(EventSender tx, std::uint16_t port) = 0;
  // token fetch: marking::refresh_tracked with a client of its own, manual → TokenFetched.
  virtual void manual_refresh(EventSender tx, MarkingConfig marking,
                              MarkingOrganization organization, TokenKind kind) = 0;
  // report (blocking): the support report for the server status taken now → Diagnostics.
  virtual void refresh_diagnostics(EventSender tx, local_server::ServerStatus status) = 0;
  // registration: registers this computer as a print gateway → GatewayRegistered.
  virtual void register_gateway(EventSender tx, RemotePrintConfig section,
                                std::uint64_t generation) = 0;
  // registration of a gateway registered before: switches `section` on once the logged-in account
  // is the one it belongs to (gateway_ui::resume) → GatewayRegistered.
  virtual void resume_gateway(EventSender tx, RemotePrintConfig section,
                              std::uint64_t generation) = 0;
  // login: AuthManager::login → Login.
  virtual void login(EventSender tx, std::string login, std::string password, std::string code) = 0;
  // logout: AuthManager::logout → Logout.
  virtual void logout(EventSender tx) = 0;
};

// The jobs as the running program starts them: on `runtime`, with `auth`, each followed by a
// request on `repaint`.
[[nodiscard]] std::unique_ptr<Jobs> runtime_jobs(runtime::Handle runtime,
                                                 std::shared_ptr<auth::AuthManager> auth,
                                                 RepaintHandle repaint);

}  // namespace plomix::tray
