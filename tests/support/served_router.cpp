/*
 * Serves a local_server on a loopback port for tests. TestRuntime creates a runtime and shuts it
 * down when destroyed. ServedRouter binds port 0 through that runtime's handle, keeps the port the
 * system assigned and starts serving the router on it.
 */
#include "support/served_router.hpp"

#include <stdexcept>

#include "diagnostics/diagnostics.hpp"

namespace plomix::testing {

TestRuntime::TestRuntime() {
  auto created = runtime::Runtime::create(4);
  if (!created)
    throw std::runtime_error("runtime: " + created.error());
  runtime_ = std::move(created).value();
}

TestRuntime::~TestRuntime() {
  runtime_->shutdown();
}

local_server::Listener bind_free_port(const runtime::Handle& handle) {
  auto bound = handle.block_on(local_server::bind(0));
  if (!bound)
    throw std::runtime_error("bind: " + bound.error());
  return std::move(bound).value();
}

ServedRouter::ServedRouter(const runtime::Handle& handle, local_server::Handler router,
                           local_server::ServeLimits limits)
    : server_(std::make_unique<local_server::LocalServer>(handle, std::move(router), limits)) {
  local_server::Listener listener = bind_free_port(handle);
  // The port is read before start takes ownership of the listener.
  port_ = listener.port();
  server_->start(std::move(listener));
}

std::string ServedRouter::host() const {
  return "127.0.0.1:" + std::to_string(port_);
}

std::vector<std::pair<std::string, std::string>> ServedRouter::headers(
    const std::string& origin) const {
  std::vector<std::pair<std::string, std::string>> list{{"Host", host()}};
  // An empty origin leaves out the Origin header, for requests sent without one.
  if (!origin.empty())
    list.emplace_back("Origin", origin);
  return list;
}

std::size_t journal_count(std::string_view message) {
  // A line counts only when the message is the whole text after ": ", so "x" does not match a line
  // ending in ": yx".
  std::string suffix = ": " + std::string(message);
  std::size_t count = 0;
  for (const std::string& line : diagnostics::recent_errors()) {
    if (line.ends_with(suffix))
      ++count;
  }
  return count;
}

}  // namespace plomix::testing
