#pragma once

// Calls to the service: one prepared request is sent, its answer read within fixed size limits,
// and every failure becomes one line of Russian text that starts with the request's endpoint
// label (origin and path, never the query), ready to be shown or journalled by the caller. The
// module keeps no state; the request carries the client it is sent with.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http_client.hpp"
#include "runtime/runtime.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/url.hpp"

namespace plomix::server_http {

// Both limits are inclusive: a body of exactly this many bytes is read whole.
inline constexpr std::size_t ERROR_BODY_LIMIT = 64 * 1024;
inline constexpr std::size_t JSON_BODY_LIMIT = 32 * 1024 * 1024;

// A request as a caller builds it: the client to send it with and either the finished request or
// the first problem met while building it (such as a header value with a line break).
class PreparedRequest {
 public:
  PreparedRequest(platform::http::Client client, std::string method, url::Url url);

  // Adds a header; a name that is not a token or a value with CR, LF or NUL spoils the request.
  PreparedRequest& header(std::string_view name, std::string_view value);
  // Appends `name=value` to the query, form-encoded as browsers encode it.
  PreparedRequest& query(std::string_view name, std::string_view value);
  PreparedRequest& body(std::string bytes, std::string_view content_type);
  // A JSON text as the body, with "Content-Type: application/json".
  PreparedRequest& json_body(std::string text);
  template <class T>
  PreparedRequest& json(const T& record) {
    return json_body(json::to_string(record));
  }
  // The body is a stream: the client's total time-out ends with the headers, and each read of
  // the body waits at most `idle_limit`.
  PreparedRequest& streaming(
      std::chrono::milliseconds idle_limit = platform::http::STREAM_IDLE_LIMIT);

  [[nodiscard]] const platform::http::Client& client() const { return client_; }
  [[nodiscard]] const url::Url& url() const { return url_; }
  // The request ready for the client, or the problem met while preparing it.
  [[nodiscard]] Result<platform::http::Request> build() const;

 private:
  platform::http::Client client_;
  std::string method_;
  url::Url url_;
  std::vector<platform::http::Header> headers_;
  std::optional<std::string> body_;
  bool streaming_ = false;
  std::chrono::milliseconds idle_limit_ = platform::http::STREAM_IDLE_LIMIT;
  std::optional<std::string> problem_;
};

// Sends the request: the answer when its status is 200 to 299, else the failure text.
runtime::Task<Result<platform::http::Response>> send(PreparedRequest request);

// The whole body, or nothing when it is longer than `limit` bytes or cannot be read (the rest is
// then not read and the connection is closed). Consumes the response.
runtime::Task<std::optional<std::string>> read_limited(platform::http::Response response,
                                                       std::size_t limit);

// The service's error code in an error body: member "error" of a JSON object, 6 to 96 bytes of
// digits, lower-case ASCII letters and "_", starting with "error_".
[[nodiscard]] std::optional<std::string> error_code(std::string_view body);

// The endpoint label: the ASCII origin of the URL followed by its path.
[[nodiscard]] std::string endpoint(const platform::http::Response& response);
[[nodiscard]] std::string endpoint(const url::Url& address);

// "404 Not Found"; "599 <unknown status code>" for a code without a standard reason phrase.
[[nodiscard]] std::string status_text(int status);

namespace detail {
[[nodiscard]] std::string incomplete_text(const std::string& label, int status);
[[nodiscard]] std::string malformed_text(const std::string& label, int status);
}  // namespace detail

// Reads the body of an answer already received (at most JSON_BODY_LIMIT bytes) as T.
template <class T>
runtime::Task<Result<T>> response_json(platform::http::Response response) {
  const std::string label = endpoint(response);
  const int status = response.status();
  auto reading = read_limited(std::move(response), JSON_BODY_LIMIT);
  auto body = co_await std::move(reading);
  if (!body)
    co_return fail(detail::incomplete_text(label, status));
  auto parsed = json::parse<T>(*body);
  if (!parsed)
    co_return fail(detail::malformed_text(label, status));
  co_return std::move(*parsed);
}

// `send` followed by `response_json`.
template <class T>
runtime::Task<Result<T>> json(PreparedRequest request) {
  auto sending = send(std::move(request));
  auto response = co_await std::move(sending);
  if (!response)
    co_return response.failure();
  auto reading = response_json<T>(std::move(*response));
  co_return co_await std::move(reading);
}

}  // namespace plomix::server_http
