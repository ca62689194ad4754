#pragma once

// The supervisor of the program's four long-running background tasks: the gateway loop, the
// service event stream, the token refresh scheduler and the document signing loop. It keys each
// task by the part of the configuration the task depends on, and on every published configuration
// restarts exactly the tasks whose part changed. It also owns the two wake-up signals through
// which the event stream and the gateway's keep-alive make those loops work at once.

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "config/config.hpp"
#include "runtime/notify.hpp"
#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"

namespace plomix::auth {
class AuthManager;
}  // namespace plomix::auth

namespace plomix::startup {

// The longest the supervisor waits for the gateway's pause of its previous settings.
inline constexpr std::chrono::milliseconds GATEWAY_PAUSE_LIMIT{3'000};

// The background tasks as the supervisor starts them, with the loops' own signatures. An empty
// entry is a loop this build does not have: its slot still follows its key but starts nothing.
struct WorkerTable {
  using Auth = std::shared_ptr<auth::AuthManager>;
  using Wakeup = std::shared_ptr<runtime::Notify>;
  using Organizations = std::vector<MarkingOrganization>;

  std::function<runtime::Task<void>(runtime::Handle, RemotePrintConfig, Auth, Wakeup)> gateway;
  // The remote-print section, the document signing flag, print and signature wake-ups.
  std::function<runtime::Task<void>(runtime::Handle, RemotePrintConfig, bool, Auth, Wakeup, Wakeup)>
      events;
  // The marking section and the tracked organisations.
  std::function<runtime::Task<void>(runtime::Handle, MarkingConfig, Organizations, Auth)> tokens;
  // The documents section and the whole organisation list.
  std::function<runtime::Task<void>(runtime::Handle, DocumentConfig, Organizations, Auth, Wakeup)>
      documents;
  // One "disabled" heartbeat for the previous remote-print settings.
  std::function<runtime::Task<void>(runtime::Handle, Auth, RemotePrintConfig)> gateway_pause;
};

// The loops this program has.
[[nodiscard]] WorkerTable production_workers();

// The organisations whose tokens are refreshed: those with a refresh flag set, in order.
[[nodiscard]] std::vector<MarkingOrganization> tracked_organizations(const Config& config);

// The supervisor's body. The first pass runs at once on the channel's current configuration; it
// ends when the channel closes, leaving the running tasks to go on with the settings they were
// started with.
runtime::Task<void> background_workers(runtime::Handle rt, runtime::WatchReceiver<Config> config_rx,
                                       std::shared_ptr<auth::AuthManager> auth,
                                       WorkerTable workers);
runtime::Task<void> background_workers(runtime::Handle rt, runtime::WatchReceiver<Config> config_rx,
                                       std::shared_ptr<auth::AuthManager> auth);

}  // namespace plomix::startup
