#include "runtime/notify.hpp"

#include <utility>

#include "runtime/wait_queue.hpp"

namespace plomix::runtime {
namespace detail {

struct NotifyState : WaitQueue {
  // Hands the notification to the oldest waiter, or keeps it as the one pending permit.
  void give_locked(Wakeups& wakeups) {
    if (!wake_one_locked(wakeups))
      permit = true;
  }

  void abandoned_locked(Wakeups& wakeups) override { give_locked(wakeups); }

  bool permit = false;  // never true while a task waits
};

}  // namespace detail

namespace {

Task<void> wait_for_notification(std::shared_ptr<detail::NotifyState> state) {
  auto take_permit = [&] { return std::exchange(state->permit, false); };
  co_await detail::WaitQueue::wait(state, take_permit);
}

}  // namespace

Notify::Notify() : state_(std::make_shared<detail::NotifyState>()) {}

Notify::~Notify() = default;

void Notify::notify_one() {
  detail::Wakeups wakeups;
  std::lock_guard lock(state_->mutex);
  state_->give_locked(wakeups);
}

Task<void> Notify::notified() {
  return wait_for_notification(state_);
}

}  // namespace plomix::runtime
