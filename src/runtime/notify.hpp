#pragma once

// A wake-up signal between tasks. A notification wakes the one task that waits or, when none
// waits, stays pending as a single permit that ends the next wait at once; further notifications
// before that wait are not counted.

#include <memory>

#include "runtime/runtime.hpp"

namespace plomix::runtime {

namespace detail {
struct NotifyState;
}  // namespace detail

class Notify {
 public:
  Notify();
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();

  // Waits for a notification (waiters are served in arrival order). Cancel-safe: an abandoned
  // wait takes nothing, and a notification it had been handed before it could resume goes on to
  // the next waiter or back as the pending permit.
  Task<void> notified();

 private:
  std::shared_ptr<detail::NotifyState> state_;
};

}  // namespace plomix::runtime
