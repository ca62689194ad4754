#pragma once

// A counting semaphore for tasks: permits are handed out in the order the tasks asked for them.

#include <cstddef>
#include <memory>
#include <optional>

#include "runtime/runtime.hpp"

namespace plomix::runtime {

namespace detail {
struct SemaphoreState;
}  // namespace detail

// One permit of a Semaphore, given back when this is destroyed.
class SemaphorePermit {
 public:
  SemaphorePermit(SemaphorePermit&& other) noexcept = default;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;  // gives back the one it held
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit();

 private:
  friend class Semaphore;
  explicit SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state);
  void release();

  std::shared_ptr<detail::SemaphoreState> state_;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits = 1);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // A permit when one is free and nobody queues for one; never waits.
  [[nodiscard]] std::optional<SemaphorePermit> try_acquire();

  // Waits for a permit, first come first served. Cancel-safe: an abandoned wait leaves the queue,
  // and a permit it had been handed before it could resume goes on to the next waiter.
  Task<SemaphorePermit> acquire();

  [[nodiscard]] std::size_t available_permits() const;

 private:
  static Task<SemaphorePermit> acquire_from(std::shared_ptr<detail::SemaphoreState> state);

  std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace plomix::runtime
