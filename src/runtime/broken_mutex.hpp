#pragma once

// A mutex around a value that becomes broken for good when a holder fails while holding it: its
// guard is destroyed by an exception unwinding the stack, or the holder marks it broken. A broken
// mutex is never handed out again.

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace plomix::runtime {

template <class T>
class BrokenMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (owner_ && std::uncaught_exceptions() > exceptions_)
        owner_->broken_.store(true);
    }  // unlocks after marking, so the next holder sees it

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

    // The holder failed in a way that left the value unusable.
    void mark_broken() { owner_->broken_.store(true); }

   private:
    friend class BrokenMutex;
    explicit Guard(BrokenMutex& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}

    BrokenMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;  // in flight when the lock was taken
  };

  BrokenMutex() = default;
  explicit BrokenMutex(T value) : value_(std::move(value)) {}
  BrokenMutex(const BrokenMutex&) = delete;
  BrokenMutex& operator=(const BrokenMutex&) = delete;

  // Waits for the lock; nothing when the mutex is broken.
  [[nodiscard]] std::optional<Guard> lock() {
    Guard guard(*this);
    if (broken_.load()) {
      guard.owner_ = nullptr;
      return std::nullopt;
    }
    return std::optional<Guard>(std::move(guard));
  }

  [[nodiscard]] bool is_broken() const { return broken_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> broken_{false};
  T value_{};
};

}  // namespace plomix::runtime
