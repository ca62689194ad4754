#pragma once

// An error answer of the local API: its status and the message the page receives as
// {"error": message}. Making one records the message in the diagnostics journal. The HTTP layer
// owns it, so that its own Host check and the layers and handlers above it answer alike.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "local_server/http.hpp"

namespace plomix::local_server {

// The journal source of every line the local API records.
inline constexpr std::string_view JOURNAL_SOURCE = "Локальный API";
// The answer to a request whose Host does not name this server.
inline constexpr std::string_view INVALID_LOCAL_HOST = "invalid local host";

class HttpError {
 public:
  // Records `message` under "Локальный API".
  HttpError(std::uint16_t status, std::string message);

  [[nodiscard]] std::uint16_t status() const { return status_; }
  [[nodiscard]] const std::string& message() const { return message_; }

  // The status with the compact JSON body {"error": message}.
  [[nodiscard]] Response to_response() const;

 private:
  std::uint16_t status_;
  std::string message_;
};

// A value or the HttpError that answers the request instead.
template <class T>
class HttpResult {
 public:
  HttpResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}          // NOLINT
  HttpResult(HttpError error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  [[nodiscard]] bool ok() const { return state_.index() == 0; }
  [[nodiscard]] T& value() { return std::get<0>(state_); }
  [[nodiscard]] const T& value() const { return std::get<0>(state_); }
  [[nodiscard]] const HttpError& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, HttpError> state_;
};

}  // namespace plomix::local_server
