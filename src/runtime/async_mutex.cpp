#include "runtime/async_mutex.hpp"

#include <utility>

namespace plomix::runtime {

Task<AsyncMutexLock> AsyncMutex::lock() {
  return lock_with(semaphore_.acquire());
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
