// The Host and Origin checks on any header values: the Host check of the listening port
// (local_server::router_for_port), security::check_browser_origin, the CORS headers and the
// preflight. They must never crash; only the two exact Host texts may reach the routes; an
// accepted origin must be the exact serialisation of an https origin or of an http origin of
// localhost or 127.0.0.1; and only an accepted origin appears in CORS headers.
//
// Input: a flag byte, then the Host value, the Origin value and the private-network request
// value, separated by line feeds. Flag bits: 1 no Host header, 2 no Origin header, 4 header
// names in capitals, 8 a second Host header after the first.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "local_server/http.hpp"
#include "local_server/local_server.hpp"
#include "security/origin.hpp"
#include "util/url.hpp"

namespace {

using plomix::local_server::Header;
using plomix::local_server::Request;
using plomix::local_server::Response;

constexpr std::uint16_t kPort = 17777;

Response run(plomix::runtime::Task<Response> task) {
  static boost::asio::io_context io;
  std::optional<Response> out;
  boost::asio::co_spawn(io, std::move(task), [&out](std::exception_ptr error, Response response) {
    if (error)
      std::abort();
    out = std::move(response);
  });
  io.restart();
  io.run();
  if (!out)
    std::abort();
  return std::move(*out);
}

std::string_view next_field(std::string_view& rest) {
  const std::size_t end = rest.find('\n');
  std::string_view field = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return field;
}

bool is_acceptable(const std::string& origin) {
  auto url = plomix::url::parse(origin);
  if (!url || url->origin() != origin)
    return false;
  return url->scheme == "https" ||
         (url->scheme == "http" && (url->host == "localhost" || url->host == "127.0.0.1"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return 0;
  const std::uint8_t flags = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string host(next_field(rest));
  const std::string origin(next_field(rest));
  const std::string private_network(next_field(rest));
  const bool capitals = (flags & 4) != 0;

  Request request;
  request.method = "OPTIONS";
  request.target = "/v1/print";
  if ((flags & 1) == 0)
    request.headers.push_back(Header{capitals ? "HOST" : "host", host});
  if ((flags & 8) != 0)
    request.headers.push_back(Header{"Host", "127.0.0.1:" + std::to_string(kPort)});
  if ((flags & 2) == 0)
    request.headers.push_back(Header{capitals ? "ORIGIN" : "Origin", origin});
  request.headers.push_back(Header{"access-control-request-private-network", private_network});
  const bool has_host = (flags & 1) == 0 || (flags & 8) != 0;
  const std::string first_host = (flags & 1) == 0 ? host : "127.0.0.1:" + std::to_string(kPort);

  // The Host check of the port: only the two exact texts reach the router.
  bool reached = false;
  auto inner = [&reached](Request) -> plomix::runtime::Task<Response> {
    reached = true;
    co_return Response::empty(204);
  };
  Response checked = run(plomix::local_server::router_for_port(inner, kPort)(request));
  const bool own_host = has_host && (first_host == "127.0.0.1:" + std::to_string(kPort) ||
                                     first_host == "localhost:" + std::to_string(kPort));
  if (reached != own_host || (!own_host && checked.status != 403))
    std::abort();

  auto accepted = plomix::security::check_browser_origin(request.headers);
  if (own_host && !accepted.ok() && accepted.error().message() == "invalid local host")
    std::abort();
  if (accepted.ok() && !accepted.value().empty() && !is_acceptable(accepted.value()))
    std::abort();

  Response preflight = run(plomix::security::preflight(request));
  const std::string* allowed = preflight.header("access-control-allow-origin");
  if (!accepted.ok()) {
    if (preflight.status != 403 || allowed != nullptr)
      std::abort();
  } else if (accepted.value().empty() ? allowed != nullptr
                                      : (allowed == nullptr || *allowed != accepted.value())) {
    std::abort();
  }
  return 0;
}
