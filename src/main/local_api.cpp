/*
 * Binds the local API port and serves the application router, either on the calling thread until
 * serving fails or a stop signal arrives, or inside a LocalServer handed to the window. Both paths
 * bind through block_on before anything is served. In the headless path, serve_until_stopped races
 * the serve task against the process stop signal and turns only a serve error into a failure.
 */
#include "main/local_api.hpp"

#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "platform/process.hpp"

namespace plomix::startup {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

runtime::Task<Status> serve_until_stopped(runtime::Handle runtime, local_server::Listener listener,
                                          local_server::Handler router) {
  // The port is read before the listener is moved away, because both the port router and the
  // failure text need it.
  std::uint16_t port = listener.port();
  auto serving = local_server::serve(std::move(runtime), std::move(listener),
                                     local_server::router_for_port(std::move(router), port));
  auto stopped = platform::wait_for_stop_signal();
  auto ended = co_await (std::move(serving) || std::move(stopped));
  // Index 0 means serving ended first. Only a serving error is a failure; a stop signal, or
  // serving that ends cleanly, gives an empty Status.
  if (auto* served = std::get_if<0>(&ended); served != nullptr && !*served)
    co_return fail(local_server::serve_failure_text(port, served->error()));
  co_return Status{};
}

}  // namespace

Status serve_headless(const runtime::Handle& runtime, local_server::Handler router,
                      std::uint16_t port) {
  auto bound = runtime.block_on(local_server::bind(port));
  if (!bound)
    return bound.failure();
  return runtime.block_on(
      serve_until_stopped(runtime, std::move(bound).value(), std::move(router)));
}

std::unique_ptr<local_server::LocalServer> start_window_server(const runtime::Handle& runtime,
                                                               local_server::Handler router,
                                                               std::uint16_t port) {
  auto server = std::make_unique<local_server::LocalServer>(runtime, std::move(router));
  auto bound = runtime.block_on(local_server::bind(port));
  if (bound) {
    server->start(std::move(bound).value());
  } else {
    // The bind error is kept on the server instead of being returned, so the caller always gets a
    // server.
    server->set_error(bound.error());
  }
  return server;
}

}  // namespace plomix::startup
