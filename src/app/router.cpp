#include "app/router.hpp"

#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include "app/print_request.hpp"
#include "domains/domain_approvals.hpp"
#include "local_server/local_server.hpp"
#include "platform/memory.hpp"
#include "printing/printing.hpp"
#include "runtime/oneshot.hpp"
#include "security/origin.hpp"
#include "util/json.hpp"

namespace plomix::app {

const std::string_view VERSION = PLOMIX_VERSION;

namespace {

using local_server::Handler;
using local_server::Request;
using local_server::Response;
using Shared = std::shared_ptr<const AppState>;
namespace asio = boost::asio;

constexpr std::string_view kBodyFailurePrefix = "Failed to buffer the request body: ";

// True when the awaiting task is being cancelled: an exception then is the cancellation itself,
// not a failed job.
runtime::Task<bool> being_cancelled() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() != boost::asio::cancellation_type::none;
}

// Runs `job` on the blocking pool; its result, or nothing when the job itself failed (it threw).
// A cancelled request ends with the cancellation instead.
template <class F>
runtime::Task<std::optional<std::invoke_result_t<F&>>> run_blocking_job(const runtime::Handle& pool,
                                                                        F job) {
  std::optional<std::invoke_result_t<F&>> result;
  try {
    auto running = pool.spawn_blocking(std::move(job));
    result.emplace(co_await std::move(running));
  } catch (...) {
    result.reset();
  }
  if (!result && co_await being_cancelled())
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  co_return result;
}

std::string make_health_json(const Config& config) {
  json::Writer writer;
  writer.begin_object();
  writer.member("name", NAME);
  writer.member("version", VERSION);
  writer.member("marking_enabled", config.refresh_enabled());
  writer.member("documents_enabled", config.documents.enabled);
  writer.end_object();
  return writer.take();
}

// The health answer changes only with the configuration: each worker thread keeps the text it
// made for the configuration it saw last (held, so that a new one never has its address).
const std::string& health_json(std::shared_ptr<const Config> config) {
  thread_local std::shared_ptr<const Config> made_for;
  thread_local std::string text;
  if (config != made_for) {
    text = make_health_json(*config);
    made_for = std::move(config);
  }
  return text;
}

const std::string& version_json() {
  static const std::string text = [] {
    json::Writer writer;
    writer.begin_object();
    writer.member("name", NAME);
    writer.member("version", VERSION);
    writer.end_object();
    return writer.take();
  }();
  return text;
}

std::string printers_json(const std::vector<std::string>& printers) {
  json::Writer writer;
  writer.begin_object();
  writer.member("printers", printers);
  writer.end_object();
  return writer.take();
}

runtime::Task<Response> health(Shared state, Request request) {
  auto origin = security::check_browser_origin(request.headers);
  if (!origin.ok())
    co_return origin.error().to_response();
  co_return security::cors_response(Response::json(200, health_json(state->config.borrow())),
                                    origin.value());
}

runtime::Task<Response> version(Shared, Request request) {
  auto origin = security::check_browser_origin(request.headers);
  if (!origin.ok())
    co_return origin.error().to_response();
  Response response = security::cors_response(Response::json(200, version_json()), origin.value());
  response.set_header("cache-control", "no-store");
  co_return response;
}

runtime::Task<Response> printers(Shared state, Request request) {
  auto origin = security::check_browser_origin(request.headers);
  if (!origin.ok())
    co_return origin.error().to_response();
  if (auto refused = co_await require_domain_approval(*state, origin.value(), APPROVAL_WAIT,
                                                      request.client_left))
    co_return refused->to_response();

  auto list_job = [] { return printing::list_printers(); };
  auto listed = co_await run_blocking_job(state->runtime, std::move(list_job));
  if (!listed)
    co_return AppError(500, "printer enumeration failed").to_response();
  if (!*listed)
    co_return AppError(503, listed->error()).to_response();
  co_return security::cors_response(Response::json(200, printers_json(listed->value())),
                                    origin.value());
}

// A body over the limit gets the plain-text 413 "Failed to buffer the request body: length limit
// exceeded".
Response body_too_large() {
  return Response::text(413, std::string(kBodyFailurePrefix) + "length limit exceeded");
}

// Reads the body whole, at most 32 MiB; nothing, or the answer when it cannot be: 413 as above
// for a body over the limit, 400 "Failed to buffer the request body: {cause}" otherwise.
runtime::Task<std::optional<Response>> receive_body(Request& request) {
  auto failure = co_await request.receive_body(local_server::MAX_BODY_BYTES);
  if (!failure)
    co_return std::nullopt;
  if (failure->too_large)
    co_return body_too_large();
  co_return Response::text(400, std::string(kBodyFailurePrefix) + failure->cause);
}

// The site's approval is decided from the head, before the body is read or takes its share of
// the memory that bodies share: a site that waits for the user, or is refused, holds only its
// head. A body that the head declares longer than the limit is refused before anything else.
runtime::Task<Response> print(Shared state, Request request) {
  if (request.known_longer_than(local_server::MAX_BODY_BYTES))
    co_return body_too_large();
  auto origin = security::check_browser_origin(request.headers);
  if (!origin.ok())
    co_return origin.error().to_response();
  if (auto refused = co_await require_domain_approval(*state, origin.value(), APPROVAL_WAIT,
                                                      request.client_left))
    co_return refused->to_response();
  if (auto unread = co_await receive_body(request))
    co_return std::move(*unread);

  // Up to 32 MiB: the body's buffer becomes the payload's.
  auto order = read_print_request(std::move(request.body));
  if (!order)
    co_return AppError(400, "invalid print request").to_response();
  if (order->printer.empty() || order->copies < 1 || order->copies > MAX_COPIES)
    co_return AppError(400, "invalid printer or copy count").to_response();
  auto decoded = decode_print_data(std::move(order->data_base64));
  if (!decoded.ok())
    co_return decoded.error().to_response();
  auto data = std::make_shared<const std::string>(std::move(decoded.value()));
  if (data->empty() || data->size() > MAX_PRINT_BYTES)
    co_return AppError(413, "invalid print size").to_response();
  bool raw = order->format == printing::PrintFormat::Raw;
  if (!raw && !data->starts_with("%PDF-"))
    co_return AppError(400, "invalid PDF").to_response();

  auto print_job = [printer = order->printer, raw, data, copies = order->copies] {
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(data->data()),
                                        data->size());
    return printing::print(printer, raw, bytes, copies);
  };
  auto printed = co_await run_blocking_job(state->runtime, std::move(print_job));
  // The payload is the largest thing a request holds; once it is gone its pages go back to the
  // system, so that the resident size returns to idle after every large print.
  if (data->size() >= platform::LARGE_BLOCK_BYTES) {
    data.reset();
    platform::release_free_memory();
  }
  if (!printed)
    co_return AppError(500, "print task failed").to_response();
  if (!*printed)
    co_return AppError(503, printed->error()).to_response();
  co_return security::cors_response(Response::json(200, R"({"accepted":true})"), origin.value());
}

runtime::Task<Response> preflight(Shared, Request request) {
  co_return co_await security::preflight(std::move(request));
}

using Route = runtime::Task<Response> (*)(Shared, Request);

struct MethodRoute {
  std::string_view method;
  Route handler;
};

struct PathRoutes {
  std::string_view path;
  std::vector<MethodRoute> methods;
  std::string_view allow;
};

const std::vector<PathRoutes>& route_table() {
  static const std::vector<PathRoutes> table{
      {"/v1/health", {{"GET", health}}, "GET"},
      {"/v1/version", {{"GET", version}, {"OPTIONS", preflight}}, "GET,OPTIONS"},
      {"/v1/printers", {{"GET", printers}, {"OPTIONS", preflight}}, "GET,OPTIONS"},
      {"/v1/print", {{"POST", print}, {"OPTIONS", preflight}}, "POST,OPTIONS"},
  };
  return table;
}

// Routing comes first, so that an unknown path or method is answered 404 or 405 without its
// body being read; only the print route reads one.
runtime::Task<Response> dispatch(Shared state, Request request) {
  std::string_view path = request.path();
  for (const PathRoutes& routes : route_table()) {
    if (routes.path != path)
      continue;
    for (const MethodRoute& route : routes.methods) {
      if (route.method != request.method)
        continue;
      co_return co_await route.handler(std::move(state), std::move(request));
    }
    Response refused = Response::empty(405);
    refused.set_header("allow", std::string(routes.allow));
    co_return refused;
  }
  co_return Response::empty(404);
}

}  // namespace

Handler routes(std::shared_ptr<const AppState> state) {
  return
      [state = std::move(state)](Request request) { return dispatch(state, std::move(request)); };
}

Handler router(AppState state) {
  return security::cors_on_all(routes(std::make_shared<const AppState>(std::move(state))));
}

runtime::Task<std::optional<AppError>> require_domain_approval(
    const AppState& state, std::string origin, std::chrono::steady_clock::duration wait,
    local_server::ClientLeft client_left) {
  if (origin.empty())
    co_return AppError(403, "browser origin required");
  auto checked = state.approvals->check_or_wait(origin, state.interactive);
  if (!checked)
    co_return AppError(500, checked.error());
  if (std::holds_alternative<domains::ApprovalCheck::Approved>(checked->state))
    co_return std::nullopt;
  if (auto* waiting = std::get_if<domains::ApprovalCheck::Waiting>(&checked->state)) {
    // The receiving end lives in this frame: when the wait ends in any way it is dropped, and the
    // store forgets the waiter. A client that leaves ends the wait as well.
    auto executor = co_await asio::this_coro::executor;
    auto [order, answer_error, answer, left_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, runtime::timeout(wait, waiting->answer.receive()),
                           asio::deferred),
            asio::co_spawn(executor, local_server::until_client_left(std::move(client_left)),
                           asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::deferred);
    if (order[0] == 1) {
      if (left_error)
        std::rethrow_exception(left_error);
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    if (answer_error)
      std::rethrow_exception(answer_error);
    if (answer && *answer && **answer)
      co_return std::nullopt;
  }
  co_return AppError(403, "origin was not approved");
}

}  // namespace plomix::app
