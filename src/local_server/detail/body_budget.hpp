#pragma once

// The memory that request bodies may hold at once, shared by every connection of a server. A
// body takes its share before a byte of it is read and gives it back when its request has been
// answered; a body that does not fit waits for its turn, first come first served.

#include <cstddef>
#include <vector>

#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"
#include "runtime/semaphore.hpp"

namespace plomix::local_server::detail {

// A share of the budget, given back when dropped.
class BodyReservation {
 public:
  BodyReservation() = default;
  explicit BodyReservation(std::vector<runtime::SemaphorePermit> units)
      : units_(std::move(units)) {}

  [[nodiscard]] std::size_t units() const { return units_.size(); }

 private:
  std::vector<runtime::SemaphorePermit> units_;
};

class BodyBudget {
 public:
  // The budget is counted in units of this many bytes; every body takes at least one.
  static constexpr std::size_t UNIT_BYTES = std::size_t{1} << 20;

  explicit BodyBudget(std::size_t bytes);

  // Waits until `bytes` fit (a body larger than the whole budget takes all of it). Cancel-safe:
  // an abandoned wait holds nothing.
  runtime::Task<BodyReservation> reserve(std::size_t bytes);

  [[nodiscard]] std::size_t free_units() const { return memory_.available_permits(); }

 private:
  std::size_t units_;
  runtime::Semaphore memory_;
  // One reservation gathers its units at a time, so that two never hold parts of what each needs.
  runtime::AsyncMutex gathering_;
};

}  // namespace plomix::local_server::detail
