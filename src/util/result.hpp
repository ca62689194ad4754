#pragma once

// The value of an operation or the one line of text that says why it failed. Every module returns
// this across its borders instead of throwing.

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace plomix {

// The failure side of a Result: one line of text ready to show.
struct Failure {
  std::string message;
};

[[nodiscard]] inline Failure fail(std::string message) {
  return Failure{std::move(message)};
}

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  template <class U = T>
  requires std::is_constructible_v<T, U&&> &&
      (!std::is_same_v<std::decay_t<U>, Failure>)&&(!std::is_same_v<std::decay_t<U>, Result>)
          Result(U&& value)
      : state_(std::in_place_index<0>, std::forward<U>(value)) {}                  // NOLINT
  Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}  // NOLINT

  [[nodiscard]] bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(state_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(state_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(state_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  [[nodiscard]] const std::string& error() const& {
    assert(!ok());
    return std::get<1>(state_).message;
  }
  [[nodiscard]] std::string&& error() && {
    assert(!ok());
    return std::move(std::get<1>(state_).message);
  }
  // The failure, to hand on to a caller whose Result has another value type.
  [[nodiscard]] Failure failure() const { return Failure{error()}; }

  template <class U>
  [[nodiscard]] T value_or(U&& other) const& {
    return ok() ? value() : static_cast<T>(std::forward<U>(other));
  }

 private:
  std::variant<T, Failure> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  Result() = default;
  Result(Failure failure) : failure_(std::move(failure)), ok_(false) {}  // NOLINT

  [[nodiscard]] bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }

  [[nodiscard]] const std::string& error() const& {
    assert(!ok_);
    return failure_.message;
  }
  [[nodiscard]] std::string&& error() && {
    assert(!ok_);
    return std::move(failure_.message);
  }
  [[nodiscard]] Failure failure() const { return failure_; }

 private:
  Failure failure_;
  bool ok_ = true;
};

using Status = Result<void>;

}  // namespace plomix
