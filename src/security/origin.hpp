#pragma once

// Which browser origins may talk to the local API at all, and the CORS answer headers that let the
// browser hand an answer to the page. Whether a site may print is decided later, by its approval.

#include <string>
#include <vector>

#include "local_server/http.hpp"
#include "local_server/http_error.hpp"

namespace plomix::security {

inline constexpr std::string_view INVALID_ORIGIN = "invalid origin";

// The request's origin: the Origin header's text when it is an acceptable origin, the empty text
// when the request has no usable Origin, or a 403 "invalid local host" / "invalid origin"
// (recorded when made).
[[nodiscard]] local_server::HttpResult<std::string> check_browser_origin(
    const std::vector<local_server::Header>& headers);

// The response with "access-control-allow-origin" and "vary" set for `origin`, or unchanged when
// the origin is empty or no valid header value.
[[nodiscard]] local_server::Response cors_response(local_server::Response response,
                                                   const std::string& origin);

// The layer around every route: answers of a request with an accepted origin, whatever made
// them, carry the CORS headers.
[[nodiscard]] local_server::Handler cors_on_all(local_server::Handler inner);

// The handler of the CORS preflight (OPTIONS) of the routes that a page calls.
[[nodiscard]] runtime::Task<local_server::Response> preflight(local_server::Request request);

}  // namespace plomix::security
