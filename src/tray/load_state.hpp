#pragma once

// The state of a list the window loads through a job: not loaded (or being reloaded), loaded, or
// failed with the text that says why.

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "util/result.hpp"

namespace plomix::tray {

template <class T>
class LoadState {
 public:
  LoadState() = default;  // Absent

  [[nodiscard]] static LoadState absent() { return {}; }
  [[nodiscard]] static LoadState loaded(std::vector<T> list) {
    return LoadState(std::in_place_index<1>, std::move(list));
  }
  [[nodiscard]] static LoadState failed(std::string text) {
    return LoadState(std::in_place_index<2>, Failure{std::move(text)});
  }
  // A job's result: the list, or its failure text.
  [[nodiscard]] static LoadState from(Result<std::vector<T>> result) {
    if (!result)
      return failed(std::move(result).error());
    return loaded(std::move(result).value());
  }

  [[nodiscard]] bool is_absent() const { return state_.index() == 0; }
  // The list while loaded, else nullptr.
  [[nodiscard]] const std::vector<T>* list() const { return std::get_if<1>(&state_); }
  // The failure text while failed, else nullptr.
  [[nodiscard]] const std::string* failure() const {
    const Failure* failed = std::get_if<2>(&state_);
    return failed ? &failed->message : nullptr;
  }
  // The list while loaded, else an empty list (what the pages show and check against).
  [[nodiscard]] std::vector<T> list_or_empty() const {
    const std::vector<T>* items = list();
    return items ? *items : std::vector<T>{};
  }

  bool operator==(const LoadState& other) const {
    if (state_.index() != other.state_.index())
      return false;
    if (const auto* items = list())
      return *items == *other.list();
    if (const auto* text = failure())
      return *text == *other.failure();
    return true;
  }

 private:
  template <std::size_t I, class V>
  LoadState(std::in_place_index_t<I> index, V value) : state_(index, std::move(value)) {}

  std::variant<std::monostate, std::vector<T>, Failure> state_;
};

}  // namespace plomix::tray
