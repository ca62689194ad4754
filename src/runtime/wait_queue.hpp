#pragma once

// The suspended waits on one primitive (Notify, Semaphore, the channels, a task's end), in arrival
// order, with the lock that guards both the queue and the primitive's own state.
//
// A wait that its task abandons (cancellation) leaves the queue at once. A wait that had already
// been picked by a wake but not yet resumed when it was abandoned hands what it was given back
// through `abandoned_locked`, so that a permit or a notification is never lost.

#include <list>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/runtime.hpp"

namespace plomix::runtime::detail {

class WaitQueue;
struct WaitNode;

// The waits that a wake picked; they are resumed (posted to their own executors) when this object
// is destroyed. Declare it before the lock guard, so that the resumption happens after unlocking
// (resuming may run destructors that take the same lock).
class Wakeups {
 public:
  Wakeups() = default;
  Wakeups(const Wakeups&) = delete;
  Wakeups& operator=(const Wakeups&) = delete;
  ~Wakeups();

 private:
  friend class WaitQueue;
  std::vector<std::pair<std::shared_ptr<WaitQueue>, std::shared_ptr<WaitNode>>> picked_;
};

// A non-owning reference to the caller's check, run under the queue's lock.
class ReadyCheck {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, ReadyCheck>)
      ReadyCheck(F& check)  // NOLINT(google-explicit-constructor)
      : object_(static_cast<void*>(&check)), call_(&invoke<F>) {}

  bool operator()() const { return call_(object_); }

 private:
  template <class F>
  static bool invoke(void* object) {
    return (*static_cast<F*>(object))();
  }
  void* object_;
  bool (*call_)(void*);
};

class WaitQueue : public std::enable_shared_from_this<WaitQueue> {
 public:
  WaitQueue() = default;
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;
  virtual ~WaitQueue();

  // Suspends the calling task until a wake picks its wait. `ready` runs under the lock first and
  // again just before the task is queued; when it returns true the wait ends without a wake (it
  // may take what it waits for, such as a permit). Throws system_error(operation_aborted) when the
  // task is cancelled, also when it already was before the call (then `ready` is not run).
  static Task<void> wait(std::shared_ptr<WaitQueue> queue, ReadyCheck ready);

  // Picks the oldest wait; false when none waits. Under the lock.
  bool wake_one_locked(Wakeups& wakeups);
  // Picks every wait. Under the lock.
  void wake_all_locked(Wakeups& wakeups);
  [[nodiscard]] bool has_waiters_locked() const { return !waiters_.empty(); }

  // Guards the queue and the primitive's state.
  mutable std::mutex mutex;

 protected:
  // A picked wait was abandoned before it resumed: pass on what the wake gave it. Under the lock.
  virtual void abandoned_locked(Wakeups& wakeups);

 private:
  struct Impl;  // the wait operation, in the .cpp

  std::list<std::shared_ptr<WaitNode>> waiters_;
};

}  // namespace plomix::runtime::detail
