#pragma once

// A runtime of its own and a LocalServer serving a router on a free loopback port, for tests that
// talk to the real server over TCP.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "local_server/http.hpp"
#include "local_server/local_server.hpp"
#include "runtime/runtime.hpp"

namespace plomix::testing {

// A runtime for one test; shut down (every task cancelled) when the test ends.
class TestRuntime {
 public:
  TestRuntime();
  ~TestRuntime();
  [[nodiscard]] runtime::Handle handle() const { return runtime_->handle(); }

 private:
  std::unique_ptr<runtime::Runtime> runtime_;
};

// Binds a listener on a port the system picks (the bind itself also accepts 0).
[[nodiscard]] local_server::Listener bind_free_port(const runtime::Handle& handle);

class ServedRouter {
 public:
  // `router` is served with the Host check of its port around it, as start-up serves it.
  ServedRouter(const runtime::Handle& handle, local_server::Handler router,
               local_server::ServeLimits limits = {});

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] local_server::LocalServer& server() { return *server_; }
  // "127.0.0.1:{port}"
  [[nodiscard]] std::string host() const;
  // The Host header of this server and, when not empty, an Origin header.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> headers(
      const std::string& origin = "") const;

 private:
  std::unique_ptr<local_server::LocalServer> server_;
  std::uint16_t port_ = 0;
};

// The journal lines recorded since the last reset that end with ": {message}".
[[nodiscard]] std::size_t journal_count(std::string_view message);

}  // namespace plomix::testing
