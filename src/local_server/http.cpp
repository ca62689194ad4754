/*
 * Helpers for the local API's request and response types: case-insensitive header lookup, the path
 * of a target, and a body that is either read through the server's reader or already held, as in a
 * test. set_header leaves one value per name.
 */
#include "local_server/http.hpp"

#include <algorithm>
#include <chrono>

#include "util/ascii.hpp"

namespace plomix::local_server {
const std::string* find_header(const std::vector<Header>& headers, std::string_view name) {
  for (const Header& header : headers) {
    if (util::equals_ignoring_ascii_case(header.name, name))
      return &header.value;
  }
  return nullptr;
}

std::string_view visible_ascii_or_empty(const std::string* value) {
  if (value == nullptr)
    return {};
  for (char c : *value) {
    auto byte = static_cast<unsigned char>(c);
    // One control byte other than tab, or one DEL or non-ASCII byte, rejects the whole value
    // rather than only part of it.
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E))
      return {};
  }
  return *value;
}

runtime::Task<void> until_client_left(ClientLeft client_left) {
  if (client_left)
    co_return co_await client_left();
  // Without a watcher, this sleeps a day at a time, so the task completes only when it is
  // cancelled.
  for (;;)
    co_await runtime::sleep_for(std::chrono::hours(24));
}

const std::string* Request::header(std::string_view name) const {
  return find_header(headers, name);
}

std::string_view Request::path() const {
  std::string_view path = target;
  // An absolute-form target ("http://host/path") names its path after the authority.
  if (!path.starts_with('/')) {
    std::size_t scheme_end = path.find("://");
    if (scheme_end != std::string_view::npos) {
      std::size_t slash = path.find('/', scheme_end + 3);
      path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
    }
  }
  return path.substr(0, path.find('?'));
}

bool Request::known_longer_than(std::size_t limit) const {
  if (!read_body)
    return body.size() > limit;
  // With a reader, only a declared length can tell; a chunked body never counts as known to be
  // longer.
  return declared_length && *declared_length > limit;
}

runtime::Task<std::optional<BodyFailure>> Request::receive_body(std::size_t limit) {
  if (!read_body) {
    if (body.size() > limit)
      co_return BodyFailure{true, "length limit exceeded"};
    co_return std::nullopt;
  }
  BodyRead read = co_await read_body(limit);
  // Cleared before the result is checked, so a second call, after success or failure, takes the
  // branch above and judges the body already held.
  read_body = nullptr;
  if (read.failure)
    co_return std::move(read.failure);
  body = std::move(read.body);
  co_return std::nullopt;
}

const std::string* Response::header(std::string_view name) const {
  return find_header(headers, name);
}

void Response::set_header(std::string_view name, std::string value) {
  std::erase_if(headers,
                [&](const Header& header) { return util::equals_ignoring_ascii_case(header.name, name); });
  headers.push_back(Header{std::string(name), std::move(value)});
}

Response Response::json(std::uint16_t status, std::string body) {
  Response response{status, {}, std::move(body)};
  response.set_header("content-type", "application/json");
  return response;
}

Response Response::text(std::uint16_t status, std::string body) {
  Response response{status, {}, std::move(body)};
  response.set_header("content-type", "text/plain; charset=utf-8");
  return response;
}

Response Response::empty(std::uint16_t status) {
  return Response{status, {}, {}};
}

}  // namespace plomix::local_server
