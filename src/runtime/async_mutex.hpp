#pragma once

// A mutex for tasks that may be held across suspension points; waiters get it in arrival order.

#include <chrono>
#include <functional>
#include <optional>

#include "runtime/runtime.hpp"
#include "runtime/semaphore.hpp"

namespace plomix::runtime {

// Holds an AsyncMutex until destroyed.
class AsyncMutexLock {
 public:
  AsyncMutexLock(AsyncMutexLock&&) noexcept = default;
  AsyncMutexLock& operator=(AsyncMutexLock&&) noexcept = default;
  AsyncMutexLock(const AsyncMutexLock&) = delete;
  AsyncMutexLock& operator=(const AsyncMutexLock&) = delete;
  ~AsyncMutexLock() = default;

 private:
  friend class AsyncMutex;
  explicit AsyncMutexLock(SemaphorePermit permit) : permit_(std::move(permit)) {}
  SemaphorePermit permit_;
};

class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Cancel-safe like Semaphore::acquire.
  Task<AsyncMutexLock> lock();
  // The same, calling `on_long_wait` once when the mutex has not come within `patience`; the
  // wait then goes on without a limit.
  Task<AsyncMutexLock> lock(std::chrono::steady_clock::duration patience,
                            std::function<void()> on_long_wait);
  [[nodiscard]] std::optional<AsyncMutexLock> try_lock();

 private:
  static Task<AsyncMutexLock> lock_with(Task<SemaphorePermit> acquiring);

  Semaphore semaphore_{1};
};

}  // namespace plomix::runtime
