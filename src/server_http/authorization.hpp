#pragma once

// The "Authorization" header of every authorised call to the service, and the rule that keeps
// the access token on the service's own origin.

#include <string>
#include <string_view>

#include "util/url.hpp"

namespace plomix::server_http {

inline constexpr std::string_view AUTHORIZATION_HEADER = "Authorization";

// "JWT {token}" (one space after JWT).
[[nodiscard]] std::string authorization_value(std::string_view token);

// True when `target` is an https URL on exactly the origin of `service` (scheme, host and port).
// Checked before every request that carries the token.
[[nodiscard]] bool on_service_origin(const url::Url& target, const url::Url& service);

}  // namespace plomix::server_http
