/*
 * Hands out up to a fixed count of permits to tasks, using one shared WaitQueue state guarded by
 * its mutex. try_acquire and acquire both take through take_locked; acquire suspends in
 * WaitQueue::wait until that check succeeds. A SemaphorePermit keeps the state alive and returns
 * its permit when released, reassigned or destroyed.
 */
#include "runtime/semaphore.hpp"

#include <utility>

#include "runtime/wait_queue.hpp"

namespace plomix::runtime {
namespace detail {

struct SemaphoreState : WaitQueue {
  explicit SemaphoreState(std::size_t count) : permits(count) {}

  // A returned permit goes straight to the oldest waiter, so nobody can overtake the queue.
  void release_locked(Wakeups& wakeups) {
    if (!wake_one_locked(wakeups))
      ++permits;
  }

  bool take_locked() {
    // Refusing while anyone waits keeps arrival order: with one free permit and a task queued,
    // try_acquire returns nothing.
    if (permits == 0 || has_waiters_locked())
      return false;
    --permits;
    return true;
  }

  void abandoned_locked(Wakeups& wakeups) override { release_locked(wakeups); }

  std::size_t permits;
};

}  // namespace detail

SemaphorePermit::SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state)
    : state_(std::move(state)) {}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

SemaphorePermit::~SemaphorePermit() {
  release();
}

void SemaphorePermit::release() {
  if (!state_)
    return;
  // Moving state_ out first makes a later release, or the destructor after release, do nothing.
  auto state = std::move(state_);
  detail::Wakeups wakeups;
  std::lock_guard lock(state->mutex);
  state->release_locked(wakeups);
}

Semaphore::Semaphore(std::size_t permits)
    : state_(std::make_shared<detail::SemaphoreState>(permits)) {}

Semaphore::~Semaphore() = default;

std::optional<SemaphorePermit> Semaphore::try_acquire() {
  std::lock_guard lock(state_->mutex);
  if (!state_->take_locked())
    return std::nullopt;
  return SemaphorePermit(state_);
}

Task<SemaphorePermit> Semaphore::acquire() {
  return acquire_from(state_);
}

// Static and taking the state by value, so the waiting frame keeps the state alive even if the
// Semaphore goes first.
Task<SemaphorePermit> Semaphore::acquire_from(std::shared_ptr<detail::SemaphoreState> state) {
  auto take = [&] { return state->take_locked(); };
  co_await detail::WaitQueue::wait(state, take);
  co_return SemaphorePermit(state);
}

std::size_t Semaphore::available_permits() const {
  std::lock_guard lock(state_->mutex);
  return state_->permits;
}

}  // namespace plomix::runtime
