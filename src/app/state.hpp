#pragma once

// What every handler of the local API shares. It holds only shared references, so each request
// works on the same configuration reader and the same approved-sites store.

#include <memory>

#include "config/config.hpp"
#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"

namespace plomix::domains {
class DomainApprovals;
}

namespace plomix::app {

struct AppState {
  // The current configuration, read on each request.
  runtime::WatchReceiver<Config> config;
  std::shared_ptr<domains::DomainApprovals> approvals;
  // True in window mode: a site that is not approved yet waits for the user's answer; false in
  // headless mode, where it is refused at once.
  bool interactive = false;
  // Where listing and printing run: the runtime's blocking pool.
  runtime::Handle runtime;
};

}  // namespace plomix::app
