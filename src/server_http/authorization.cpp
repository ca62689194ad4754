/*
 * Builds the "JWT" Authorization value, and allows a token-bearing URL only when it and the
 * service are both https with hosts and equal origins.
 */
#include "server_http/authorization.hpp"

namespace plomix::server_http {

std::string authorization_value(std::string_view token) {
  std::string value = "JWT ";
  value += token;
  return value;
}

bool on_service_origin(const url::Url& target, const url::Url& service) {
  return target.scheme == "https" && service.scheme == "https" && target.host && service.host &&
         target.origin() == service.origin();
}

}  // namespace plomix::server_http
