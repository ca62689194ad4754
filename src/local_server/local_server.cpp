/*
 * Runs the local API server. start replaces any earlier serve task with a new one for the
 * listener's port and wraps the router in a Host check. The handle and its task share a
 * SharedStatus under a mutex, and the task reports its failure there. A failure from a task for an
 * older port is journaled but does not change the status. set_error adds an error and leaves the
 * port as it is.
 */
#include "local_server/local_server.hpp"

#include "diagnostics/diagnostics.hpp"
#include "local_server/http_error.hpp"

namespace plomix::local_server {
namespace {

// Only a failed serve is reported; a serve that ends by cancellation returns success and leaves
// the status unchanged.
runtime::Task<void> serve_task(runtime::Handle runtime, Listener listener, Handler router,
                               ServeLimits limits, std::uint16_t port,
                               std::shared_ptr<SharedStatus> status) {
  Status served =
      co_await serve(std::move(runtime), std::move(listener), std::move(router), limits);
  if (!served)
    status->serve_failed(port, served.error());
}

// A coroutine of its own, so the Host check can return it as a Task without awaiting anything.
runtime::Task<Response> refuse_host() {
  co_return HttpError(403, std::string(INVALID_LOCAL_HOST)).to_response();
}

}  // namespace

std::string serve_failure_text(std::uint16_t port, std::string_view error) {
  return "Сервер на порту " + std::to_string(port) + " остановлен: " + std::string(error);
}

void SharedStatus::serve_failed(std::uint16_t port, std::string_view error) {
  std::string text = serve_failure_text(port, error);
  diagnostics::record(JOURNAL_SOURCE, text);
  std::lock_guard lock(mutex);
  // A task that a start on another port replaced no longer speaks for the status.
  if (status.port != port)
    return;
  status.error = std::move(text);
  status.port.reset();
}

Handler router_for_port(Handler router, std::uint16_t port) {
  std::string by_address = "127.0.0.1:" + std::to_string(port);
  std::string by_name = "localhost:" + std::to_string(port);
  // Not a coroutine itself: a request that passes is the router's task, without a frame of
  // this check around it.
  return [router = std::move(router), by_address = std::move(by_address),
          by_name = std::move(by_name)](Request request) -> runtime::Task<Response> {
    // A Host that is missing or holds a control or non-ASCII byte becomes empty and matches
    // neither allowed form. A Host without the port, such as "localhost", is refused as well.
    std::string_view host = visible_ascii_or_empty(request.header("host"));
    if (host != by_address && host != by_name)
      return refuse_host();
    return router(std::move(request));
  };
}

LocalServer::LocalServer(runtime::Handle runtime, Handler router, ServeLimits limits)
    : runtime_(std::move(runtime)),
      router_(std::move(router)),
      limits_(limits),
      shared_status_(std::make_shared<SharedStatus>()) {}

LocalServer::~LocalServer() {
  task_.cancel();
}

void LocalServer::start(Listener listener) {
  std::uint16_t port = listener.port();
  // The old task closes its listener when its cancellation reaches it.
  task_.cancel();
  task_ = runtime::TaskHandle();
  {
    std::lock_guard lock(shared_status_->mutex);
    // Clears any earlier error, so the status shows the new port with no error until this task
    // reports a failure.
    shared_status_->status = ServerStatus{std::nullopt, port};
  }
  task_ = runtime_.spawn(serve_task(runtime_, std::move(listener), router_for_port(router_, port),
                                    limits_, port, shared_status_));
}

ServerStatus LocalServer::status() const {
  std::lock_guard lock(shared_status_->mutex);
  return shared_status_->status;
}

void LocalServer::set_error(std::string text) {
  diagnostics::record(JOURNAL_SOURCE, text);
  std::lock_guard lock(shared_status_->mutex);
  shared_status_->status.error = std::move(text);
}

}  // namespace plomix::local_server
