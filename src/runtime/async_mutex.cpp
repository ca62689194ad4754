/*
 * Builds the mutex on a semaphore with a single permit: holding the lock means holding that
 * permit, and AsyncMutexLock gives it back when it is destroyed.
 */
#include "runtime/async_mutex.hpp"

#include <utility>

namespace plomix::runtime {

Task<AsyncMutexLock> AsyncMutex::lock() {
  return lock_with(semaphore_.acquire());
}

Task<AsyncMutexLock> AsyncMutex::lock(std::chrono::steady_clock::duration patience,
                                      std::function<void()> on_long_wait) {
  // The first wait is bounded by timeout. When it yields no lock, on_long_wait runs once and a
  // second, unbounded lock() follows.
  auto waiting = timeout(patience, lock());
  std::optional<AsyncMutexLock> in_time = co_await std::move(waiting);
  if (in_time)
    co_return std::move(*in_time);
  on_long_wait();
  auto entering = lock();
  co_return co_await std::move(entering);
}

Task<AsyncMutexLock> AsyncMutex::lock_with(Task<SemaphorePermit> acquiring) {
  co_return AsyncMutexLock(co_await std::move(acquiring));
}

std::optional<AsyncMutexLock> AsyncMutex::try_lock() {
  auto permit = semaphore_.try_acquire();
  if (!permit)
    return std::nullopt;
  return AsyncMutexLock(std::move(*permit));
}

}  // namespace plomix::runtime
