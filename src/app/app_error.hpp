#pragma once

// An error answer of the local API: its status and the message the page receives as
// {"error": message}. Making one records the message in the diagnostics journal.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "local_server/http.hpp"

namespace plomix::app {

// The journal source of every line the local API records.
inline constexpr std::string_view JOURNAL_SOURCE = "Локальный API";

class AppError {
 public:
  // Records `message` under "Локальный API".
  AppError(std::uint16_t status, std::string message);

  [[nodiscard]] std::uint16_t status() const { return status_; }
  [[nodiscard]] const std::string& message() const { return message_; }

  // The status with the compact JSON body {"error": message}.
  [[nodiscard]] local_server::Response to_response() const;

 private:
  std::uint16_t status_;
  std::string message_;
};

// A value or the AppError that answers the request instead.
template <class T>
class AppResult {
 public:
  AppResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}         // NOLINT
  AppResult(AppError error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  [[nodiscard]] bool ok() const { return state_.index() == 0; }
  [[nodiscard]] T& value() { return std::get<0>(state_); }
  [[nodiscard]] const T& value() const { return std::get<0>(state_); }
  [[nodiscard]] const AppError& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, AppError> state_;
};

}  // namespace plomix::app
