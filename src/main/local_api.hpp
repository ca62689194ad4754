#pragma once

// The local API's part of start-up: binding the configured port and serving it, on the main
// thread in headless mode, or as the window's LocalServer.

#include <cstdint>
#include <memory>

#include "local_server/http.hpp"
#include "local_server/local_server.hpp"
#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace plomix::startup {

// Binds 127.0.0.1:port and serves the application router on it from this (the main) thread
// until serving fails or the process is asked to stop. A bind failure is the port text; a serve
// failure "Сервер на порту {port} остановлен: {error}".
[[nodiscard]] Status serve_headless(const runtime::Handle& runtime, local_server::Handler router,
                                    std::uint16_t port);

// The window's server: serving the port, or holding the bind failure as its status error (recorded
// under "Локальный API") so that the program goes on without a local API.
[[nodiscard]] std::unique_ptr<local_server::LocalServer> start_window_server(
    const runtime::Handle& runtime, local_server::Handler router, std::uint16_t port);

}  // namespace plomix::startup
