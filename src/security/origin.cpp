/*
 * Screens requests to the local API by their Host and Origin headers, and adds CORS headers to the
 * answers. check_browser_origin is the one gate. Both cors_on_all, which wraps every route, and
 * preflight call it, and cors_response echoes the origin text it returns. A refused origin stops a
 * preflight with the error's response. For an ordinary request it only removes the CORS headers,
 * and the handler still runs.
 */
#include "security/origin.hpp"

#include <cstdint>
#include <string_view>

#include "util/url.hpp"

namespace plomix::security {
namespace {

using local_server::Header;
using local_server::Request;
using local_server::Response;

// An optional "+" and one or more decimal digits with a value from 1 to 65535.
bool is_port(std::string_view text) {
  // Example: "+8080" and "8080" both pass, while "0" and "65536" fail. The check after each digit
  // keeps the value at most 655359, so the 32-bit sum cannot overflow.
  if (text.starts_with('+'))
    text.remove_prefix(1);
  if (text.empty())
    return false;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535)
      return false;
  }
  return value != 0;
}

bool is_local_host(std::string_view host) {
  // The last colon splits the name from the port, so "localhost" without a port is refused, as is
  // any other name such as "[::1]:80".
  std::size_t colon = host.rfind(':');
  if (colon == std::string_view::npos)
    return false;
  std::string_view name = host.substr(0, colon);
  return (name == "127.0.0.1" || name == "localhost") && is_port(host.substr(colon + 1));
}

bool is_acceptable_origin(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed)
    return false;
  const url::Url& origin = *parsed;
  if (!origin.host)
    return false;
  // Plain http is allowed only for the two loopback names, while any https host passes this step.
  bool scheme_ok =
      origin.scheme == "https" ||
      (origin.scheme == "http" && (*origin.host == "localhost" || *origin.host == "127.0.0.1"));
  if (!scheme_ok)
    return false;
  // Only the exact serialisation passes: no path, user information, query, default port written
  // out, or letters in another case.
  std::string serialised = origin.scheme + "://" + *origin.host;
  if (origin.port)
    serialised += ":" + std::to_string(*origin.port);
  return serialised == text;
}

bool is_valid_header_value(std::string_view value) {
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    // Control bytes other than tab are refused, and so is DEL; bytes from 0x80 up pass this test.
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F)
      return false;
  }
  return true;
}

}  // namespace

local_server::HttpResult<std::string> check_browser_origin(const std::vector<Header>& headers) {
  std::string_view host =
      local_server::visible_ascii_or_empty(local_server::find_header(headers, "host"));
  if (!is_local_host(host))
    return local_server::HttpError(403, std::string(local_server::INVALID_LOCAL_HOST));

  std::string_view origin =
      local_server::visible_ascii_or_empty(local_server::find_header(headers, "origin"));
  // A request without an Origin header is accepted with an empty origin, which later adds no CORS
  // headers.
  if (origin.empty())
    return std::string();
  if (!is_acceptable_origin(origin))
    return local_server::HttpError(403, std::string(INVALID_ORIGIN));
  return std::string(origin);
}

Response cors_response(Response response, const std::string& origin) {
  if (origin.empty() || !is_valid_header_value(origin))
    return response;
  response.set_header("access-control-allow-origin", origin);
  response.set_header("vary", "Origin");
  return response;
}

local_server::Handler cors_on_all(local_server::Handler inner) {
  return [inner = std::move(inner)](Request request) -> runtime::Task<Response> {
    // A refused origin was recorded by the check; it only means that no CORS headers are added.
    auto checked = check_browser_origin(request.headers);
    std::string origin = checked.ok() ? std::move(checked.value()) : std::string();
    Response response = co_await inner(std::move(request));
    co_return cors_response(std::move(response), origin);
  };
}

runtime::Task<Response> preflight(Request request) {
  auto checked = check_browser_origin(request.headers);
  if (!checked.ok())
    co_return checked.error().to_response();
  Response response = cors_response(Response::empty(204), checked.value());
  response.set_header("access-control-allow-methods", "GET, POST, OPTIONS");
  response.set_header("access-control-allow-headers", "content-type");
  const std::string* private_network =
      local_server::find_header(request.headers, "access-control-request-private-network");
  // The private-network grant is sent only when the request asked for it with exactly "true",
  // compared case-sensitively.
  if (private_network != nullptr && *private_network == "true")
    response.set_header("access-control-allow-private-network", "true");
  co_return response;
}

}  // namespace plomix::security
