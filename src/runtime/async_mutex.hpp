#pragma once

// A mutex for tasks that may be held across suspension points; waiters get it in arrival order.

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
  [[nodiscard]] std::optional<AsyncMutexLock> try_lock();

 private:
  static Task<AsyncMutexLock> lock_with(Task<SemaphorePermit> acquiring);

  Semaphore semaphore_{1};
};

}  // namespace plomix::runtime
